/*
 * Keeps written and waiting commands in one deque, where the first m_sent entries are written and
 * the rest are not. push() adds to the unwritten end, takeWritable() moves the boundary forward,
 * popFront() takes the front entry off as its reply is handled, and dropUnsent() cuts away what
 * lies past the boundary.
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

void Pop3CommandQueue::pushGreeting()
{
    Command c;
    c.kind = Kind::Greeting;
    // Counts as written though it has no text, so a gated command behind it waits for the
    // greeting.
    c.sent = true;
    // Goes first: nothing can have been written before the greeting.
    m_queue.push_front(std::move(c));
    ++m_sent;
}

QByteArray Pop3CommandQueue::takeWritable()
{
    QByteArray out;
    // Also covers commands added by this very call: without pipelining and with nothing awaited,
    // two queued commands yield only the first.
    bool replyPending = m_sent > 0;
    for (size_t i = m_sent; i < m_queue.size(); ++i) {
        Command &c = m_queue[i];
        if ((c.gated || !m_pipelining) && replyPending)
            break;
        out += c.text;
        c.sent = true;
        ++m_sent;
        replyPending = true;
    }
    return out;
}

Pop3CommandQueue::Command Pop3CommandQueue::popFront()
{
    // The queue must not be empty, since front() on an empty deque is undefined.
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
    m_queue.erase(m_queue.begin() + qsizetype(m_sent), m_queue.end());
    return dropped;
}

void Pop3CommandQueue::clear()
{
    m_queue.clear();
    m_sent = 0;
}
