/*
 * Limits the wait for server replies by three rules: too few bytes in a window, a deadline that
 * grows with the reply's size, and a budget for the whole login. setAwaiting() starts and ends the
 * wait, received() feeds the counters, and a single-shot timer runs check(), which polls once more
 * before it emits timedOut(). advance() must run before the counters or m_awaiting change, so that
 * elapsed time goes to the right reply.
 */
#include "pop3/Pop3Watchdog.h"

#include <QPointer>

#include <chrono>

namespace {

// A steady clock, so setting the system time cannot cause a time-out.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

Pop3Watchdog::Pop3Watchdog(QObject *parent) : QObject(parent), m_clock(steadyMs)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Pop3Watchdog::check);
}

void Pop3Watchdog::setClock(std::function<qint64()> nowMs)
{
    m_clock = nowMs ? std::move(nowMs) : std::function<qint64()>(steadyMs);
    // Another clock may have another origin, so the old reading cannot be compared.
    m_lastSeen = now();
}

qint64 Pop3Watchdog::tickMs() const
{
    // Often enough to tell a client that cannot read from a server that is slow.
    return qBound(qint64(10), qint64(m_timeoutMs) / 8, qint64(1000));
}

void Pop3Watchdog::advance()
{
    const qint64 t = now();
    if (m_awaiting) {
        // A longer gap means the event loop was held: the client could not
        // read, whatever the server sent.
        m_replyCountedMs += qBound(qint64(0), t - m_lastSeen, 2 * tickMs());
    }
    m_lastSeen = t;
}

void Pop3Watchdog::startWindow()
{
    m_windowStart = now();
    m_windowBytes = 0;
}

void Pop3Watchdog::startReply()
{
    m_replyCountedMs = 0;
    m_replyBytes = 0;
    m_replyExpected = 0;
}

qint64 Pop3Watchdog::replyBudgetMs() const
{
    const qint64 size = qMax(m_replyExpected, m_replyBytes);
    // Split into quotient and remainder so that the whole size is not multiplied by 1000. At rate
    // 1000, 2500 bytes add 2000 + 500 ms. m_rate must not be zero.
    return m_timeoutMs + size / m_rate * 1000 + size % m_rate * 1000 / m_rate;
}

void Pop3Watchdog::setAwaiting(bool awaiting)
{
    if (awaiting == m_awaiting)
        return;
    advance();
    if (!awaiting && m_loginActive)
        m_loginLeftMs -= now() - m_loginStart;
    m_awaiting = awaiting;
    if (awaiting) {
        startWindow();
        startReply();
        m_loginStart = now();
        schedule();
    } else {
        m_timer.stop();
    }
}

void Pop3Watchdog::received(qint64 bytes)
{
    advance();
    m_windowBytes += bytes;
    m_replyBytes += bytes;
}

void Pop3Watchdog::expectReply(qint64 bytes)
{
    m_replyExpected = qMax<qint64>(0, bytes);
}

// Starts afresh for the next reply while the wait goes on; the login budget keeps running.
void Pop3Watchdog::replyComplete()
{
    if (!m_awaiting)
        return;
    advance();
    startWindow();
    startReply();
    schedule();
}

void Pop3Watchdog::restartWindow()
{
    if (!m_awaiting)
        return;
    advance();
    startWindow();
    // A reply already under way keeps its deadline.
    if (m_replyBytes == 0)
        startReply();
    schedule();
}

void Pop3Watchdog::startLogin()
{
    m_loginActive = true;
    m_loginLeftMs = m_timeoutMs;
    m_loginStart = now();
    if (m_awaiting)
        schedule();
}

void Pop3Watchdog::loginDone()
{
    m_loginActive = false;
}

void Pop3Watchdog::stop()
{
    m_awaiting = false;
    m_timer.stop();
    startReply();
    loginDone();
}

bool Pop3Watchdog::due() const
{
    const qint64 t = now();
    return t - m_windowStart >= m_timeoutMs || m_replyCountedMs >= replyBudgetMs()
           || (m_loginActive && t - m_loginStart >= m_loginLeftMs);
}

void Pop3Watchdog::schedule()
{
    if (!m_awaiting) {
        m_timer.stop();
        return;
    }
    const qint64 t = now();
    qint64 wait = qMin(tickMs(), m_windowStart + m_timeoutMs - t);
    // Counted time runs no faster than the clock.
    wait = qMin(wait, replyBudgetMs() - m_replyCountedMs);
    if (m_loginActive)
        wait = qMin(wait, m_loginLeftMs - (t - m_loginStart));
    // A limit already passed gives 0 and fires at the next event loop turn.
    m_timer.start(int(qMax<qint64>(0, wait)));
}

void Pop3Watchdog::check()
{
    if (!m_awaiting)
        return;
    advance();
    if (!due()) {
        schedule();
        return;
    }
    // The poll callback may delete this object or end the wait.
    QPointer<Pop3Watchdog> guard(this);
    if (m_poll)
        m_poll();
    if (!guard || !m_awaiting)
        return;  // done meanwhile
    advance();
    const qint64 t = now();
    Rule rule = Rule::None;
    if (t - m_windowStart >= m_timeoutMs) {
        // Enough bytes arrived, so a new window opens instead of a time-out.
        if (m_windowBytes >= kMinBytesPerWindow)
            startWindow();
        else
            rule = Rule::Window;
    }
    if (rule == Rule::None && m_replyCountedMs >= replyBudgetMs())
        rule = Rule::Deadline;
    if (rule == Rule::None && m_loginActive && t - m_loginStart >= m_loginLeftMs)
        rule = Rule::Login;
    if (rule == Rule::None) {
        schedule();
        return;
    }
    // Stored before the signal so that slots can read it. The timer is not started again here.
    m_lastRule = rule;
    emit timedOut();
}
