#pragma once
// The token endpoint's answer (authorization code, refresh token or device
// code grant): the tokens it gives, or what its error means to the program.
// No text made here contains a token.
#include <QByteArray>
#include <QString>

namespace OAuth {

enum class TokenOutcome {
    Granted,              // an access token came
    SignInAgain,          // invalid_grant: revoked, expired, password changed
    AuthorizationPending, // device flow: the user has not answered yet
    SlowDown,             // device flow: poll less often (+5 s)
    ExpiredToken,         // device flow: the device code ran out; start again
    AccessDenied,         // the user said no
    Failed,               // anything else; see reason
};

struct TokenResponse
{
    TokenOutcome outcome = TokenOutcome::Failed;
    QString accessToken;
    // A new refresh token when the server rotated it (the old one is then
    // dead); empty when it sent none and the old one stays.
    QString refreshToken;
    QString tokenType;
    QString scope;          // empty: the scope asked for
    qint64 expiresIn = -1;  // seconds; -1 when the server did not say
    QString error;          // the error code as sent ("invalid_grant"), if any
    QString reason;         // plain, for the log; empty when Granted
    // The endpoint was not reached or did not answer in time (outcome
    // Failed): worth trying again at the next check.
    bool networkFailure = false;
};

// Words the provider sent (an error's description, a user code), made fit
// for a reason: control characters blanked, spaces simplified, at most
// kMaxQuoted characters ("..." after).
constexpr qsizetype kMaxQuoted = 200;
QString plain(const QString &value);

// Reads the body of the token endpoint's answer with its HTTP status.
TokenResponse parseTokenResponse(int httpStatus, const QByteArray &body);

// The refresh token to keep after `response`: the rotated one if it came,
// else `current`.
QString refreshTokenToKeep(const QString &current, const TokenResponse &response);

// The device flow's polling interval after `outcome`: five seconds more for
// SlowDown, else unchanged (at least 5 s, the default of the device flow).
int nextPollInterval(int currentSeconds, TokenOutcome outcome);

} // namespace OAuth
