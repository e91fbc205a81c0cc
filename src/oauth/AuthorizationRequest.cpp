#include "oauth/AuthorizationRequest.h"

#include <QUrlQuery>

namespace OAuth {

namespace {

// QUrlQuery takes its values encoded: everything but the unreserved
// characters is encoded here, so that no '+', '&', '=', '#' or '%' of a
// value is read as anything but itself.
void addItem(QUrlQuery &query, const QString &key, const QByteArray &value)
{
    query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(value))));
}

void addItem(QUrlQuery &query, const QString &key, const QString &value)
{
    query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
}

bool isLoopbackHost(const QString &host)
{
    return host == QLatin1StringView("127.0.0.1") || host == QLatin1StringView("::1")
        || host == QLatin1StringView("localhost");
}

bool refuse(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

} // namespace

QString loopbackRedirectUri(quint16 port)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

QUrl authorizationUrl(const AuthorizationRequest &request)
{
    QUrl url = request.endpoint;
    QUrlQuery query(url);
    addItem(query, QStringLiteral("response_type"), QStringLiteral("code"));
    addItem(query, QStringLiteral("client_id"), request.clientId);
    addItem(query, QStringLiteral("redirect_uri"), loopbackRedirectUri(request.redirectPort));
    addItem(query, QStringLiteral("scope"), request.scope);
    addItem(query, QStringLiteral("state"), request.state);
    addItem(query, QStringLiteral("code_challenge"), request.codeChallenge);
    addItem(query, QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    if (!request.loginHint.isEmpty())
        addItem(query, QStringLiteral("login_hint"), request.loginHint);
    url.setQuery(query);
    return url;
}

bool isAcceptableEndpoint(const QUrl &url, QString *reason)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return refuse(reason, QStringLiteral("the address is not a complete URL"));
    if (url.hasFragment())
        return refuse(reason, QStringLiteral("the address has a fragment (#...)"));
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1StringView("https"))
        return true;
    if (scheme == QLatin1StringView("http")) {
        if (isLoopbackHost(url.host().toLower()))
            return true;
        return refuse(reason, QStringLiteral("the address must begin with https:// "
                                             "(http:// only for this computer)"));
    }
    return refuse(reason, QStringLiteral("the address must begin with https://"));
}

} // namespace OAuth
