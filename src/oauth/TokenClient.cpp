/*
 * Sends OAuth requests as form-encoded POSTs and turns the replies into token or device
 * authorization results. The public requests fill a Form and go through Private::post(), which
 * checks the endpoint, sets up TLS, limits time and size and boils the outcome down to an Answer.
 * An Answer that was reached is then parsed by its HTTP status and body; otherwise its reason is
 * passed on. Callbacks run in an event loop turn of their own and may delete the client, and
 * deleting it ends running requests without a callback.
 */
#include "oauth/TokenClient.h"

#include "common/ExtraCa.h"
#include "oauth/AuthorizationRequest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>

#include <cmath>
#include <set>

namespace OAuth {

namespace {

constexpr int kDefaultTimeoutMs = 30000;
constexpr qint64 kMaxAnswerBytes = 1024 * 1024;
constexpr int kDefaultDeviceInterval = 5;
const char kDeviceGrant[] = "urn:ietf:params:oauth:grant-type:device_code";


// The endpoint as a reason names it: no user information, query or fragment.
QString shown(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toDisplayString();
}

// Form encoding with every byte but the unreserved ones percent-encoded,
// so that '+', '&', '=' and '%' in a value are read back as themselves.
class Form
{
public:
    // Takes the plain value and encodes it here, so callers must not encode it first: "a+b&c" is
    // sent as "a%2Bb%26c".
    void add(const char *name, const QString &value)
    {
        if (!m_body.isEmpty())
            m_body += '&';
        m_body += QUrl::toPercentEncoding(QString::fromLatin1(name));
        m_body += '=';
        m_body += QUrl::toPercentEncoding(value);
    }
    void addClient(const ClientConfig &config)
    {
        add("client_id", config.clientId);
        // A client without a secret sends its id alone, not an empty secret.
        if (!config.clientSecret.isEmpty())
            add("client_secret", config.clientSecret);
    }
    const QByteArray &body() const { return m_body; }

private:
    QByteArray m_body;
};

// What came back from one request, before it is read as a token or device
// answer.
struct Answer
{
    // With this false, networkFailure tells whether another try makes sense. A refused endpoint, a
    // redirect or an oversized answer leaves both false, and device polling then gives up at once.
    bool reached = false;        // an HTTP answer came and may be read
    bool networkFailure = false; // not reached, or no answer in time
    int httpStatus = 0;
    QByteArray body;
    QString reason;              // when not reached
};

QString networkErrorText(QNetworkReply::NetworkError error, const QString &errorString,
                         const QList<QSslError> &sslErrors)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("the connection was closed before an answer came");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::SslHandshakeFailedError: {
        QStringList reasons;
        for (const QSslError &e : sslErrors)
            reasons << e.errorString();
        // Several certificates of one chain can give the same error text; it is then said once.
        reasons.removeDuplicates();
        return reasons.isEmpty() ? QStringLiteral("TLS handshake failed (%1)").arg(plain(errorString))
                                 : QStringLiteral("TLS: %1").arg(reasons.join(QLatin1String("; ")));
    }
    default:
        return plain(errorString);
    }
}

TokenResponse tokenFailure(const QString &reason, bool networkFailure)
{
    TokenResponse response;
    response.outcome = TokenOutcome::Failed;
    response.reason = reason;
    response.networkFailure = networkFailure;
    return response;
}

TokenResponse tokenResponseOf(const Answer &answer)
{
    if (!answer.reached)
        return tokenFailure(answer.reason, answer.networkFailure);
    // HTTP errors get here as well, because OAuth servers explain a refusal in the JSON body of a
    // 400 answer.
    return parseTokenResponse(answer.httpStatus, answer.body);
}

DeviceAuthorization deviceFailure(const QString &reason)
{
    // Only parseDeviceAuthorization() sets ok, at its very end, so a failure carries just the
    // reason.
    DeviceAuthorization authorization;
    authorization.reason = reason;
    return authorization;
}

DeviceAuthorization deviceAuthorizationOf(const Answer &answer)
{
    // The networkFailure flag is not passed on, so a device sign-in that cannot get its code ends
    // without another try.
    if (!answer.reached)
        return deviceFailure(answer.reason);
    return parseDeviceAuthorization(answer.httpStatus, answer.body);
}

// A whole positive number of seconds (a number, or a string of digits as
// some servers send it); 0 when absent, -1 when unreadable.
qint64 readSeconds(const QJsonValue &value)
{
    // A JSON null counts as absent. A zero that was really sent does not: it is below 1 and comes
    // out as -1.
    if (value.isUndefined() || value.isNull())
        return 0;
    if (value.isDouble()) {
        const double seconds = value.toDouble();
        // The upper bound keeps the result within an int, as callers cast it: 999999999 passes,
        // while 1.5 and 1000000000 give -1.
        if (seconds >= 1 && seconds < 1e9 && std::floor(seconds) == seconds)
            return qint64(seconds);
        return -1;
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 seconds = value.toString().toLongLong(&ok);
        return ok && seconds >= 1 && seconds < 1000000000 ? seconds : -1;
    }
    return -1;
}

// A verification address must be one the user may be sent to.
bool readVerificationUri(const QJsonValue &value, QUrl *url)
{
    if (!value.isString())
        return false;
    const QUrl parsed(value.toString(), QUrl::StrictMode);
    QString ignored;
    // The fragment is left out of the check only; the address handed back still has it.
    if (!parsed.isValid() || !isAcceptableEndpoint(parsed.adjusted(QUrl::RemoveFragment), &ignored))
        return false;
    *url = parsed;
    return true;
}

} // namespace

DeviceAuthorization parseDeviceAuthorization(int httpStatus, const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // The body is read before the HTTP status is judged, so that an error object in a 400 answer
    // can give a better reason than the bare number.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return deviceFailure(QStringLiteral("the device authorization endpoint answered HTTP %1 "
                                            "without a JSON object")
                                 .arg(httpStatus));
    }
    const QJsonObject object = document.object();
    const QJsonValue error = object.value(QLatin1StringView("error"));
    // An error member makes the answer a failure whatever the status, even 200. If it is not a
    // string, it is quoted as empty.
    if (!error.isUndefined()) {
        QString reason = QStringLiteral("the device authorization endpoint answered HTTP %1, error \"%2\"")
                             .arg(httpStatus)
                             .arg(plain(error.toString()));
        const QString said = plain(object.value(QLatin1StringView("error_description")).toString());
        if (!said.isEmpty())
            reason += QStringLiteral(" (\"%1\")").arg(said);
        return deviceFailure(reason);
    }
    if (httpStatus < 200 || httpStatus > 299)
        return deviceFailure(QStringLiteral("the device authorization endpoint answered HTTP %1").arg(httpStatus));

    const QJsonValue deviceCode = object.value(QLatin1StringView("device_code"));
    if (!deviceCode.isString() || deviceCode.toString().isEmpty())
        return deviceFailure(QStringLiteral("the device authorization endpoint's answer has no device code"));
    const QJsonValue userCode = object.value(QLatin1StringView("user_code"));
    // The code is for the user to read and type, so one that is empty after plain() or longer than
    // kMaxQuoted is refused here.
    if (!userCode.isString() || plain(userCode.toString()).isEmpty()
        || userCode.toString().size() > kMaxQuoted) {
        return deviceFailure(QStringLiteral("the device authorization endpoint's answer has no usable user code"));
    }
    DeviceAuthorization authorization;
    // Some servers spell it verification_url.
    QJsonValue uri = object.value(QLatin1StringView("verification_uri"));
    // The other spelling is tried only when the first is absent; one that is present but unusable
    // is not replaced by it.
    if (uri.isUndefined())
        uri = object.value(QLatin1StringView("verification_url"));
    if (!readVerificationUri(uri, &authorization.verificationUri)) {
        return deviceFailure(QStringLiteral("the device authorization endpoint's answer has no usable "
                                            "verification address"));
    }
    const QJsonValue complete = object.value(QLatin1StringView("verification_uri_complete"));
    // This address is optional, but a bad one fails the whole answer and is not quietly left out.
    if (!complete.isUndefined() && !readVerificationUri(complete, &authorization.verificationUriComplete)) {
        return deviceFailure(QStringLiteral("the device authorization endpoint's answer has an unusable "
                                            "verification_uri_complete"));
    }
    const qint64 expiresIn = readSeconds(object.value(QLatin1StringView("expires_in")));
    // The lifetime is required, so absent (0) and unreadable (-1) are refused alike.
    if (expiresIn <= 0)
        return deviceFailure(QStringLiteral("the device authorization endpoint's answer has no usable expires_in"));
    const qint64 interval = readSeconds(object.value(QLatin1StringView("interval")));
    if (interval < 0)
        return deviceFailure(QStringLiteral("the device authorization endpoint's answer has an unreadable interval"));

    authorization.ok = true;
    authorization.deviceCode = deviceCode.toString();
    authorization.userCode = plain(userCode.toString());
    authorization.expiresIn = int(expiresIn);
    // An absent interval becomes 5 s and a long one is cut to an hour: 7200 gives 3600.
    authorization.interval = interval == 0 ? kDefaultDeviceInterval : int(qMin<qint64>(interval, 3600));
    return authorization;
}

struct TokenClient::Private
{
    TokenClient *q = nullptr;
    QNetworkAccessManager *manager = nullptr;
    int timeoutMs = kDefaultTimeoutMs;
    int sent = 0;
    // Requests not yet finished. A reply is handled only while it is in this set, which is how the
    // destructor cuts off the rest.
    std::set<QNetworkReply *> replies;

    using AnswerDone = std::function<void(const Answer &answer)>;
    void post(const QUrl &url, const QString &endpointName, const QByteArray &form, AnswerDone done);
    // The timer is tied to the client, so a queued call is dropped when the client is deleted
    // first.
    void later(std::function<void()> call) { QTimer::singleShot(0, q, std::move(call)); }
};

TokenClient::TokenClient(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
    d->q = this;
    d->manager = new QNetworkAccessManager(this);
    // A followed redirect could carry a code, token or client secret to an address that was not
    // checked, so post() reports redirects as failures.
    d->manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    d->manager->setCookieJar(nullptr);
}

TokenClient::~TokenClient()
{
    // Requests still running end without a result: whoever waited for them
    // is going away with this client.
    const std::set<QNetworkReply *> running = std::move(d->replies);
    // A set that was moved from is valid but its content is not specified, so it is emptied
    // explicitly.
    d->replies.clear();
    for (QNetworkReply *reply : running) {
        // Disconnected first, because abort() emits finished and its handler would work on a
        // client that is half gone.
        reply->disconnect();
        reply->abort();
        delete reply;
    }
    delete d;
}

// Holds for requests sent from now on; those under way keep their timer. The smallest timeout is 1
// ms.
void TokenClient::setTimeoutMs(int ms) { d->timeoutMs = qMax(1, ms); }
int TokenClient::timeoutMs() const { return d->timeoutMs; }
int TokenClient::requestsSent() const { return d->sent; }

// Sends one request and calls `done` with its Answer, also when nothing could be sent. The call
// comes in a later turn even then, so callers need not expect it before post() returns.
void TokenClient::Private::post(const QUrl &url, const QString &endpointName, const QByteArray &form,
                                AnswerDone done)
{
    QString why;
    if (!isAcceptableEndpoint(url, &why)) {
        Answer answer;
        // The three texts go into one arg() call, which fills them in a single pass, so a percent
        // sign in the address is not taken for a place marker.
        answer.reason = QStringLiteral("the %1 %2 is not used: %3").arg(endpointName, shown(url), why);
        later([done, answer] { done(answer); });
        return;
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Cache-Control", "no-store");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Answers carry tokens, so they are neither read from a cache nor saved to one; cookies and
    // remembered logins are kept out of the request as well.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    if (url.scheme().compare(QLatin1StringView("https"), Qt::CaseInsensitive) == 0) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        // When the extra certificates cannot be used, the request is not sent at all, and the
        // reason names the cause instead of a handshake error later.
        if (!trustExtraCaCertificates(tls, &why)) {
            Answer answer;
            answer.reason = QStringLiteral("the %1 %2 is not used: %3").arg(endpointName, shown(url), why);
            later([done, answer] { done(answer); });
            return;
        }
        request.setSslConfiguration(tls);
    }

    // Should the connection close before a byte of the answer came, the
    // HTTP stack sends the request once more. A code or a rotated refresh
    // token the server already took is then refused (invalid_grant), as it
    // would be at the next try anyway.
    QNetworkReply *reply = manager->post(request, form);
    // Counts requests handed to the network; those refused above are not among them.
    ++sent;
    replies.insert(reply);

    // What the reply has shown so far, kept beside it until it finishes.
    struct Progress
    {
        QByteArray body;
        bool timedOut = false;
        bool tooLarge = false;
        QList<QSslError> sslErrors;
    };
    // Shared by the handlers below, so it lives as long as the last of them.
    auto progress = std::make_shared<Progress>();

    // One limit for the whole exchange, from connecting to the last byte; data coming in does not
    // restart it. As the reply's child, the timer goes with it.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, progress] {
        // Set before abort(), which emits finished at once: that handler reads the flag to tell
        // this from other failures. The same order holds for tooLarge below.
        progress->timedOut = true;
        reply->abort();
    });
    timer->start(timeoutMs);

    // The errors are only noted for the reason text. They are not ignored, so the handshake still
    // fails.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [progress](const QList<QSslError> &errors) { progress->sslErrors += errors; });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress] {
        if (progress->tooLarge)
            return;
        const qint64 room = kMaxAnswerBytes - progress->body.size();
        // One byte more than fits is asked for, so an answer of exactly 1048576 bytes passes and
        // the next byte marks it as too large.
        progress->body += reply->read(room + 1);
        if (progress->body.size() > kMaxAnswerBytes) {
            progress->tooLarge = true;
            reply->abort();
        }
    });
    // Copied because setTimeoutMs() may change the value before the reason is written.
    const int timeout = timeoutMs;
    QObject::connect(reply, &QNetworkReply::finished, q,
                     [this, reply, progress, url, endpointName, timeout, done] {
        if (replies.erase(reply) == 0)
            return;
        // Takes what arrived since the last readyRead. After an abort of our own there is nothing
        // worth reading.
        if (!progress->tooLarge && !progress->timedOut)
            progress->body += reply->read(kMaxAnswerBytes + 1 - progress->body.size());
        if (progress->body.size() > kMaxAnswerBytes)
            progress->tooLarge = true;

        Answer answer;
        const QNetworkReply::NetworkError error = reply->error();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QString where = QStringLiteral("the %1 %2").arg(endpointName, shown(url));
        // Our own aborts are asked about first, because Qt reports them as a cancelled operation,
        // whose code lies in the range of connection errors tested further down.
        if (progress->tooLarge) {
            answer.reason = QStringLiteral("%1 gave an answer larger than %2 KB")
                                .arg(where)
                                .arg(kMaxAnswerBytes / 1024);
        } else if (progress->timedOut) {
            answer.networkFailure = true;
            // Rounded up to whole seconds, so a timeout of 1500 ms is given as 2 s.
            answer.reason = QStringLiteral("%1 could not be reached: no answer within %2 s")
                                .arg(where)
                                .arg(qMax(1, (timeout + 999) / 1000));
        } else if (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) {
            // Failures of the connection, TLS and proxies (the codes below
            // the content errors): the answer never came.
            answer.networkFailure = true;
            answer.reason = QStringLiteral("%1 could not be reached: %2")
                                .arg(where, networkErrorText(error, reply->errorString(), progress->sslErrors));
        } else if (!status.isValid()) {
            answer.networkFailure = true;
            answer.reason = QStringLiteral("%1 gave no HTTP answer").arg(where);
        } else if (status.toInt() >= 300 && status.toInt() <= 399) {
            answer.reason = QStringLiteral("%1 answered with a redirect (HTTP %2), which is not followed")
                                .arg(where)
                                .arg(status.toInt());
        } else {
            // Statuses such as 400 and 500 come here too: Qt's codes for them lie above the
            // connection errors, and their bodies are left to the parsers.
            answer.reached = true;
            answer.httpStatus = status.toInt();
            answer.body = progress->body;
        }
        // Deleted later and not at once, since this runs inside the reply's own signal.
        reply->deleteLater();
        // In a turn of its own, outside the reply's signal: `done` may
        // delete this client, and with it the reply.
        later([done, answer] { done(answer); });
    });
}

// Redeems an authorization code. The verifier and redirect address must be those the authorization
// request was made with, or the server refuses the code.
void TokenClient::exchangeCode(const ClientConfig &config, const QString &code, const QByteArray &verifier,
                               const QString &redirectUri, TokenDone done)
{
    Form form;
    form.add("grant_type", QStringLiteral("authorization_code"));
    form.add("code", code);
    form.add("redirect_uri", redirectUri);
    form.add("code_verifier", QString::fromLatin1(verifier));
    form.addClient(config);
    d->post(config.tokenUrl, QStringLiteral("token endpoint"), form.body(),
            [done](const Answer &answer) { done(tokenResponseOf(answer)); });
}

void TokenClient::refresh(const ClientConfig &config, const QString &refreshToken, TokenDone done)
{
    // No scope is sent, which in OAuth asks for the scope granted before.
    Form form;
    form.add("grant_type", QStringLiteral("refresh_token"));
    form.add("refresh_token", refreshToken);
    form.addClient(config);
    d->post(config.tokenUrl, QStringLiteral("token endpoint"), form.body(),
            [done](const Answer &answer) { done(tokenResponseOf(answer)); });
}

void TokenClient::startDevice(const ClientConfig &config, DeviceDone done)
{
    Form form;
    form.addClient(config);
    // Without a configured scope the parameter is left out, so the choice is the server's.
    if (!config.scope.isEmpty())
        form.add("scope", config.scope);
    d->post(config.deviceAuthorizationUrl, QStringLiteral("device authorization endpoint"), form.body(),
            [done](const Answer &answer) { done(deviceAuthorizationOf(answer)); });
}

// Asks once; the pace and the repeats are the caller's. "Still pending" and "slow down" reach
// `done` as outcomes of their own, so the callback has to tell them from a final refusal.
void TokenClient::pollDevice(const ClientConfig &config, const QString &deviceCode, TokenDone done)
{
    Form form;
    form.add("grant_type", QString::fromLatin1(kDeviceGrant));
    form.add("device_code", deviceCode);
    form.addClient(config);
    d->post(config.tokenUrl, QStringLiteral("token endpoint"), form.body(),
            [done](const Answer &answer) { done(tokenResponseOf(answer)); });
}

} // namespace OAuth
