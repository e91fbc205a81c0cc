#pragma once
// How long an access token is used before it is refreshed. A token that
// lives 10 minutes or more is used until 5 minutes before it expires; one
// that lives less, until half its lifetime has passed. A token just obtained
// is always used once, whatever its lifetime (also when the server gave
// none: it is then refreshed before the next use).
//
// Times are seconds since the epoch (UTC) from a clock passed in, so that
// the rule holds across runs when the token is kept.
#include <QtGlobal>

#include <functional>

namespace OAuth {

class TokenLifetime
{
public:
    using Clock = std::function<qint64()>;

    static constexpr qint64 kMargin = 5 * 60;
    static constexpr qint64 kShortLifetime = 10 * 60;

    // Default clock: QDateTime::currentSecsSinceEpoch.
    explicit TokenLifetime(Clock clock = {});

    // A token was obtained now that lives `expiresIn` seconds (-1: unknown).
    void obtained(qint64 expiresIn);
    // The same, for a token kept from before: obtained at `obtainedAt`, and
    // whether it has been used since.
    void restore(qint64 obtainedAt, qint64 expiresIn, bool used);

    // Whether the token may be used now; a token never obtained may not.
    bool usable() const;
    // The token is used (call after usable() said yes).
    void markUsed() { m_used = true; }

    // Until when (seconds since the epoch) it is used after its first use.
    qint64 useUntil() const;
    qint64 obtainedAt() const { return m_obtainedAt; }
    bool used() const { return m_used; }

    // The pure rule: the seconds after it is obtained during which a token
    // of `expiresIn` seconds (-1: unknown) is used.
    static qint64 useFor(qint64 expiresIn);

private:
    Clock m_clock;
    bool m_have = false;
    bool m_used = false;
    qint64 m_obtainedAt = 0;
    qint64 m_expiresIn = -1;
};

} // namespace OAuth
