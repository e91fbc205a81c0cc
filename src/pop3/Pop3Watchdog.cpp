/*
 * Window and login timers run only between setAwaiting(true) and setAwaiting(false), and each
 * polls for bytes already arrived before it may emit timedOut(). Bytes given to received() add up
 * until startWindow() clears them, while the login timer carries its unspent time into the next
 * wait.
 */
#include "pop3/Pop3Watchdog.h"

#include <QPointer>

Pop3Watchdog::Pop3Watchdog(QObject *parent) : QObject(parent)
{
    m_window.setSingleShot(true);
    m_login.setSingleShot(true);
    connect(&m_window, &QTimer::timeout, this, &Pop3Watchdog::onWindowEnd);
    connect(&m_login, &QTimer::timeout, this, &Pop3Watchdog::onLoginEnd);
}

void Pop3Watchdog::startWindow()
{
    ++m_windowSerial;
    m_windowBytes = 0;
    m_window.start(m_timeoutMs);
}

void Pop3Watchdog::setAwaiting(bool awaiting)
{
    // Repeating the same state must not restart the window, or the time-out could be put off
    // forever.
    if (awaiting == m_awaiting)
        return;
    m_awaiting = awaiting;
    if (awaiting) {
        startWindow();
        if (m_loginActive) {
            m_loginClock.start();
            m_login.start(int(qMax<qint64>(m_loginLeftMs, 0)));
        }
        return;
    }
    m_window.stop();
    if (m_loginActive && m_login.isActive()) {
        // With 60000 ms left and 20000 spent, the next wait gets 40000; an overrun is raised to 0
        // there.
        m_loginLeftMs -= m_loginClock.elapsed();
        m_login.stop();
    }
}

void Pop3Watchdog::received(qint64 bytes)
{
    m_windowBytes += bytes;
}

void Pop3Watchdog::replyComplete()
{
    if (m_awaiting)
        startWindow();
}

void Pop3Watchdog::restartWindow()
{
    if (m_awaiting)
        startWindow();
}

void Pop3Watchdog::startLogin()
{
    m_loginActive = true;
    m_loginLeftMs = m_timeoutMs;
    if (m_awaiting) {
        m_loginClock.start();
        m_login.start(m_timeoutMs);
    }
}

void Pop3Watchdog::loginDone()
{
    m_loginActive = false;
    m_login.stop();
}

void Pop3Watchdog::stop()
{
    m_awaiting = false;
    m_window.stop();
    loginDone();
}

void Pop3Watchdog::onWindowEnd()
{
    const quint64 serial = m_windowSerial;
    // The poll may delete this object, so the guard is tested before any member is read.
    QPointer<Pop3Watchdog> guard(this);
    if (m_poll)
        m_poll();
    if (!guard || !m_awaiting || serial != m_windowSerial)
        return;  // done, or a reply completed meanwhile: a new window runs
    if (m_windowBytes >= kMinBytesPerWindow) {
        startWindow();
        return;
    }
    emit timedOut();
}

void Pop3Watchdog::onLoginEnd()
{
    QPointer<Pop3Watchdog> guard(this);
    if (m_poll)
        m_poll();
    // A reply completed by the poll does not suffice here: the login must be done or the wait
    // over.
    if (!guard || !m_loginActive || !m_awaiting)
        return;
    emit timedOut();
}
