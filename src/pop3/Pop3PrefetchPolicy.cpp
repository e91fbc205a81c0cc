/*
 * Decides how many messages to ask for ahead, from a window, the bytes held and the largest size
 * seen. arrived(), released() and taken() update those figures, depth() derives the limit from
 * them, and nextBatch() applies it.
 */
#include "pop3/Pop3PrefetchPolicy.h"

void Pop3PrefetchPolicy::reset()
{
    m_window = kStartWindow;
    m_held = 0;
    m_largest = 0;
}

void Pop3PrefetchPolicy::arrived(qsizetype bytes)
{
    m_held += bytes;
    m_largest = qMax(m_largest, bytes);
}

void Pop3PrefetchPolicy::released(qsizetype bytes)
{
    m_held = qMax<qsizetype>(0, m_held - bytes);
}

void Pop3PrefetchPolicy::taken(bool ok)
{
    if (ok && m_window < kMaxWindow)
        ++m_window;
}

int Pop3PrefetchPolicy::depth() const
{
    int depth = m_window;
    if (m_largest > 0 && depth > kStartWindow) {
        const qsizetype fit = kFlightBudget / m_largest;
        // With a window of 20, a largest message of 4 MB gives 16; one of 10 MB would fit 6 times
        // but is raised to 8.
        depth = int(qBound(qsizetype(kStartWindow), fit, qsizetype(depth)));
    }
    return depth;
}

std::vector<int> Pop3PrefetchPolicy::nextBatch(int current, int count,
                                               const std::function<bool(int)> &pending,
                                               const std::function<bool(int)> &excluded) const
{
    std::vector<int> batch;
    const int depth = this->depth();
    // Added in 64 bits so that a large `current` cannot overflow.
    const int last = int(qMin<qint64>(count, qint64(current) + depth));
    int ahead = 0;  // messages right after `current` that need no request
    while (current + ahead < last && (pending(current + ahead + 1) || excluded(current + ahead + 1)))
        ++ahead;
    // At message 10 of 100 with depth 8, `last` is 18: if 11 to 13 are pending, 14 to 18 are
    // requested, but with 14 pending as well nothing is.
    if (current + ahead >= last || ahead >= depth / 2)
        return batch;
    if (m_held > kHeldBound)
        return batch;
    for (int m = current + ahead + 1; m <= last; ++m) {
        if (!pending(m) && !excluded(m))
            batch.push_back(m);
    }
    return batch;
}
