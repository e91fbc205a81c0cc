#pragma once
// How far ahead of the message asked for the client requests messages.
// - The window starts at 8 messages and grows by one with every message
//   taken, up to 64: a long batch keeps the server busy, a short one asks
//   for little.
// - Beyond its start, the window is held to as many of the largest message
//   seen so far as fit in 64 MB in flight.
// - No new request while the messages received and not yet taken exceed
//   16 MB.
// - Requests go out in batches, once half the window has been used up.
// Pure arithmetic: the client says what is in flight, held or never to be
// asked for (over the size limit), and sends what nextBatch() returns.
#include <QtGlobal>

#include <functional>
#include <vector>

class Pop3PrefetchPolicy
{
public:
    static constexpr int kStartWindow = 8;
    static constexpr int kMaxWindow = 64;
    static constexpr qsizetype kFlightBudget = 64 * 1024 * 1024;
    static constexpr qsizetype kHeldBound = 16 * 1024 * 1024;

    void reset();

    // A message arrived whole and is held until taken.
    void arrived(qsizetype bytes);
    // A held message was taken or dropped.
    void released(qsizetype bytes);
    // The caller took a message; a good one widens the window.
    void taken(bool ok);

    int window() const { return m_window; }
    qsizetype held() const { return m_held; }
    // The window after the flight budget.
    int depth() const;

    // Messages to request after message `current` of `count`. `pending(m)`:
    // m is requested or held already; `excluded(m)`: m must never be
    // requested (the caller refuses it without asking the server).
    std::vector<int> nextBatch(int current, int count, const std::function<bool(int)> &pending,
                               const std::function<bool(int)> &excluded) const;

private:
    int m_window = kStartWindow;
    qsizetype m_held = 0;
    qsizetype m_largest = 0;  // largest message of this session
};
