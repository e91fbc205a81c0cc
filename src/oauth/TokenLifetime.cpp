/*
 * Decides from a token's age whether it may still be used. obtained() and restore() fill the same
 * fields, which usable() weighs against the injected clock.
 */
#include "oauth/TokenLifetime.h"

#include <QDateTime>

namespace OAuth {

TokenLifetime::TokenLifetime(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentSecsSinceEpoch(); }))
{
}

qint64 TokenLifetime::useFor(qint64 expiresIn)
{
    if (expiresIn <= 0)
        return 0;
    // The two rules meet without a jump: 599 s gives 299, 600 s gives 300.
    if (expiresIn < kShortLifetime)
        return expiresIn / 2;
    return expiresIn - kMargin;
}

void TokenLifetime::obtained(qint64 expiresIn)
{
    restore(m_clock(), expiresIn, false);
}

void TokenLifetime::restore(qint64 obtainedAt, qint64 expiresIn, bool used)
{
    m_have = true;
    m_obtainedAt = obtainedAt;
    m_expiresIn = expiresIn;
    m_used = used;
}

qint64 TokenLifetime::useUntil() const
{
    return m_obtainedAt + useFor(m_expiresIn);
}

bool TokenLifetime::usable() const
{
    if (!m_have)
        return false;
    // The first use skips the clock, so a token with useFor() of 0 passes once and fails after
    // markUsed().
    if (!m_used)
        return true;
    const qint64 now = m_clock();
    // A clock set back before the token was obtained proves nothing.
    return now >= m_obtainedAt && now < useUntil();
}

} // namespace OAuth
