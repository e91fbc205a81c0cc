/*
 * Keeps one deque split at m_sent: entries below that index are written and await replies, the
 * rest are still to be written. takeWritable() moves the split forward as it hands out bytes, and
 * popFront() moves it back as replies are consumed. A change to an entry's sent flag must be
 * matched in m_sent.
 */
#include "pop3/Pop3CommandQueue.h"

void Pop3CommandQueue::push(Kind kind, const QByteArray &text, bool gated, int message)
{
    Command c;
    c.kind = kind;
    c.text = text;
    c.gated = gated;
    c.message = message;
    m_queue.push_back(std::move(c));
}

void Pop3CommandQueue::pushHeld(Kind kind, bool gated)
{
    Command c;
    c.kind = kind;
    c.gated = gated;
    c.held = true;
    m_queue.push_back(std::move(c));
}

bool Pop3CommandQueue::release(Kind kind, const QByteArray &text)
{
    // Written commands are skipped: takeWritable() stops at a held one, so none of them can be
    // held.
    for (size_t i = m_sent; i < m_queue.size(); ++i) {
        Command &c = m_queue[i];
        if (c.held && c.kind == kind) {
            c.text = text;
            c.held = false;
            return true;
        }
    }
    return false;
}

void Pop3CommandQueue::continueFront(Kind kind, const QByteArray &text)
{
    // An exchange alone on the wire: its command is the only one written.
    Q_ASSERT(m_sent == 1 && alone(m_queue.front().kind));
    Command &c = m_queue.front();
    c.kind = kind;
    c.text = text;
    // m_sent falls from 1 to 0, so the next takeWritable() sees no reply pending and writes the
    // entry even if it is gated.
    if (c.sent) {
        c.sent = false;
        --m_sent;
    }
}

void Pop3CommandQueue::pushGreeting()
{
    Command c;
    c.kind = Kind::Greeting;
    c.sent = true;
    // Goes first: nothing can have been written before the greeting.
    m_queue.push_front(std::move(c));
    ++m_sent;
}

QByteArray Pop3CommandQueue::takeWritable()
{
    QByteArray out;
    // An exchange alone on the wire is written only when nothing else is
    // awaited, so while it runs it is the front.
    if (m_sent > 0 && alone(m_queue.front().kind))
        return out;
    bool replyPending = m_sent > 0;
    for (size_t i = m_sent; i < m_queue.size(); ++i) {
        Command &c = m_queue[i];
        if (c.held)
            break;
        // With pipelining, ungated Stat and List followed by a gated Quit give Stat and List in
        // one call; Quit waits until both are popped.
        if ((c.gated || !m_pipelining || alone(c.kind)) && replyPending)
            break;
        out += c.text;
        c.sent = true;
        ++m_sent;
        replyPending = true;
        if (alone(c.kind))
            break;
    }
    return out;
}

Pop3CommandQueue::Command Pop3CommandQueue::popFront()
{
    // The queue must not be empty here.
    Command c = std::move(m_queue.front());
    m_queue.pop_front();
    if (c.sent)
        --m_sent;
    return c;
}

bool Pop3CommandQueue::contains(Kind kind) const
{
    for (const Command &c : m_queue) {
        if (c.kind == kind)
            return true;
    }
    return false;
}

std::vector<Pop3CommandQueue::Command> Pop3CommandQueue::dropUnsent()
{
    std::vector<Command> dropped;
    for (size_t i = m_sent; i < m_queue.size(); ++i)
        dropped.push_back(std::move(m_queue[i]));
    // Written commands stay, as their replies are still to come.
    m_queue.erase(m_queue.begin() + qsizetype(m_sent), m_queue.end());
    return dropped;
}

void Pop3CommandQueue::clear()
{
    m_queue.clear();
    m_sent = 0;
}
