/*
 * Turns the token endpoint's HTTP status and JSON body into one TokenResponse, and works out from
 * such a result which refresh token to keep and how long to wait before the next poll.
 * parseTokenResponse runs its checks in a fixed order (JSON, error member, status, then the
 * fields), and the first one that fails decides the outcome. No state is kept between calls. Text
 * from the server enters a reason only through plain().
 */
#include "oauth/TokenResponse.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace OAuth {

namespace {

constexpr int kDefaultInterval = 5;
constexpr int kSlowDownStep = 5;


TokenResponse failed(const QString &reason)
{
    TokenResponse response;
    response.outcome = TokenOutcome::Failed;
    response.reason = reason;
    return response;
}

// expires_in as a number of seconds, or a string of digits as some servers
// send it. -1: absent; -2: present but not a positive whole number.
qint64 readExpiresIn(const QJsonValue &value)
{
    // An explicit null counts as absent here, so it gives -1 and not the -2 that rejects the
    // answer.
    if (value.isUndefined() || value.isNull())
        return -1;
    if (value.isDouble()) {
        const double seconds = value.toDouble();
        // The upper bound keeps the cast to qint64 in range, and the floor test turns away
        // fractions: 3600 passes, 3599.5 and 0 give -2.
        if (seconds >= 1 && seconds < 1e12 && std::floor(seconds) == seconds)
            return qint64(seconds);
        return -2;
    }
    if (value.isString()) {
        bool ok = false;
        // ok is false for text that is not a whole number or overflows qint64, so "3600s" gives
        // -2, as "0" does through the range test.
        const qint64 seconds = value.toString().toLongLong(&ok);
        return ok && seconds >= 1 ? seconds : -2;
    }
    return -2;
}

TokenResponse errorResponse(int httpStatus, const QString &code, const QString &description)
{
    TokenResponse response;
    response.error = code;
    QString reason;
    // Codes are matched exactly, letter case included. The HTTP status has no say in the outcome;
    // it only appears in the text of the last branch.
    if (code == QLatin1StringView("invalid_grant")) {
        response.outcome = TokenOutcome::SignInAgain;
        reason = QStringLiteral("the provider refused the sign-in (revoked, expired, or the "
                                "password changed)");
    } else if (code == QLatin1StringView("authorization_pending")) {
        response.outcome = TokenOutcome::AuthorizationPending;
        reason = QStringLiteral("waiting for the sign-in to be approved");
    } else if (code == QLatin1StringView("slow_down")) {
        response.outcome = TokenOutcome::SlowDown;
        reason = QStringLiteral("the server asked to be polled less often");
    } else if (code == QLatin1StringView("expired_token")) {
        response.outcome = TokenOutcome::ExpiredToken;
        reason = QStringLiteral("the sign-in code expired before it was approved");
    } else if (code == QLatin1StringView("access_denied")) {
        response.outcome = TokenOutcome::AccessDenied;
        reason = QStringLiteral("the sign-in was refused");
    } else {
        response.outcome = TokenOutcome::Failed;
        reason = QStringLiteral("the token endpoint answered HTTP %1, error \"%2\"")
                     .arg(httpStatus)
                     .arg(plain(code));
    }
    // A missing or non-string description arrives as an empty string, and then no quoted part is
    // added.
    const QString said = plain(description);
    if (!said.isEmpty())
        reason += QStringLiteral(" (\"%1\")").arg(said);
    response.reason = reason;
    return response;
}

} // namespace

QString plain(const QString &value)
{
    QString text = value;
    // Control characters become spaces before simplified() runs, so words parted only by one stay
    // apart instead of being joined.
    for (QChar &c : text) {
        if (c.unicode() < 32 || c.unicode() == 127)
            c = u' ';
    }
    text = text.simplified();
    // The length is measured after simplifying, so blanks that vanish don't use up the limit. A
    // text of 201 characters comes out as 200 plus the three dots, 203 in all.
    if (text.size() > kMaxQuoted) {
        text.truncate(kMaxQuoted);
        text += QStringLiteral("...");
    }
    return text;
}

TokenResponse parseTokenResponse(int httpStatus, const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return failed(
            QStringLiteral("the token endpoint answered HTTP %1 without a JSON object").arg(httpStatus));
    }
    const QJsonObject object = document.object();

    // The error member is read before the status is judged: HTTP 400 with invalid_grant must give
    // SignInAgain, not a general failure, and an error sent with HTTP 200 is still an error.
    const QJsonValue error = object.value(QLatin1StringView("error"));
    if (!error.isUndefined()) {
        if (!error.isString() || error.toString().isEmpty()) {
            return failed(QStringLiteral("the token endpoint answered HTTP %1 with an unreadable error")
                              .arg(httpStatus));
        }
        return errorResponse(httpStatus, error.toString(),
                             object.value(QLatin1StringView("error_description")).toString());
    }
    if (httpStatus < 200 || httpStatus > 299)
        return failed(QStringLiteral("the token endpoint answered HTTP %1").arg(httpStatus));

    const QJsonValue accessToken = object.value(QLatin1StringView("access_token"));
    if (!accessToken.isString() || accessToken.toString().isEmpty())
        return failed(QStringLiteral("the token endpoint's answer has no access token"));
    const QJsonValue tokenType = object.value(QLatin1StringView("token_type"));
    if (!tokenType.isString())
        return failed(QStringLiteral("the token endpoint's answer has no token type"));
    if (tokenType.toString().compare(QLatin1StringView("Bearer"), Qt::CaseInsensitive) != 0) {
        return failed(QStringLiteral("the token endpoint gave a token of type \"%1\", not Bearer")
                          .arg(plain(tokenType.toString())));
    }
    const qint64 expiresIn = readExpiresIn(object.value(QLatin1StringView("expires_in")));
    // Only -2 rejects the answer; -1 goes on into the response as an unknown lifetime.
    if (expiresIn == -2)
        return failed(QStringLiteral("the token endpoint's answer has an unreadable expires_in"));
    const QJsonValue refreshToken = object.value(QLatin1StringView("refresh_token"));
    // Unlike expires_in, a null is refused here; only a member that is absent altogether passes,
    // and it becomes the empty string that refreshTokenToKeep takes as "not rotated".
    if (!refreshToken.isUndefined() && !refreshToken.isString())
        return failed(QStringLiteral("the token endpoint's answer has an unreadable refresh token"));
    const QJsonValue scope = object.value(QLatin1StringView("scope"));
    if (!scope.isUndefined() && !scope.isString())
        return failed(QStringLiteral("the token endpoint's answer has an unreadable scope"));

    // Filled only once every check has passed, so a failed answer never carries some of the
    // tokens.
    TokenResponse response;
    response.outcome = TokenOutcome::Granted;
    response.accessToken = accessToken.toString();
    response.refreshToken = refreshToken.toString();
    response.tokenType = tokenType.toString();
    response.scope = scope.toString();
    response.expiresIn = expiresIn;
    return response;
}

QString refreshTokenToKeep(const QString &current, const TokenResponse &response)
{
    if (response.outcome == TokenOutcome::Granted && !response.refreshToken.isEmpty())
        return response.refreshToken;
    return current;
}

int nextPollInterval(int currentSeconds, TokenOutcome outcome)
{
    // The minimum is applied before the step: 2 with SlowDown gives 10, and 10 gives 15. The
    // increases add up only if the caller passes each result back in as currentSeconds.
    const int interval = qMax(currentSeconds, kDefaultInterval);
    return outcome == TokenOutcome::SlowDown ? interval + kSlowDownStep : interval;
}

} // namespace OAuth
