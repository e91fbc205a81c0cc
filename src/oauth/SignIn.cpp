/*
 * Runs the two sign-ins as small state machines on the event loop, each ending in one
 * SignInResult. The browser one listens for the redirect, hands out the authorization address,
 * checks the returned state and has TokenClient exchange the code; the device one asks for a code
 * and polls until it is granted, refused or expired. In both, the phase drops events that come at
 * the wrong time, and the run number drops callbacks left from before the latest start or cancel.
 * finish() leads to a result, while reset() ends a run silently.
 */
#include "oauth/SignIn.h"

#include "oauth/AuthorizationRequest.h"
#include "oauth/LoopbackListener.h"
#include "oauth/Pkce.h"

#include <QPointer>
#include <QTimer>

#include <limits>

namespace OAuth {

namespace {

constexpr int kDefaultBrowserTimeoutMs = 5 * 60 * 1000;
constexpr int kDefaultMinimumInterval = 5;
// Network failures in a row while polling that are tried again at the next
// interval; the one after them ends the sign-in.
constexpr int kPollRetries = 3;

using Outcome = SignInResult::Outcome;


// Rounds up to whole seconds, at least one, and speaks of minutes only when they come out even:
// 300000 ms is "5 minutes", 90000 ms is "90 seconds" and 1 ms is "1 second".
QString duration(int ms)
{
    const int seconds = qMax(1, (ms + 999) / 1000);
    if (seconds % 60 == 0)
        return seconds == 60 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(seconds / 60);
    return seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
}

SignInResult result(Outcome outcome, const QString &reason)
{
    SignInResult r;
    r.outcome = outcome;
    r.reason = reason;
    return r;
}

// The tokens of a grant, or why they cannot be kept.
SignInResult signedIn(const TokenResponse &response)
{
    // The refresh token is what is kept between runs, so a grant without one counts as Failed, and
    // an access token that came with it is dropped.
    if (response.refreshToken.isEmpty()) {
        return result(Outcome::Failed, QStringLiteral("the token endpoint gave no refresh token, "
                                                      "so the sign-in cannot be kept"));
    }
    SignInResult r;
    r.outcome = Outcome::SignedIn;
    r.refreshToken = response.refreshToken;
    r.accessToken = response.accessToken;
    r.expiresIn = response.expiresIn;
    return r;
}

} // namespace

// ---------------------------------------------------------------------------
// The browser sign-in.

struct BrowserSignIn::Private
{
    // A run goes from Idle to Listening to Exchanging to Ended. It can reach Ended from any of the
    // earlier ones, as when an endpoint is refused before listening starts.
    enum class Phase { Idle, Listening, Exchanging, Ended };

    BrowserSignIn *q = nullptr;
    int timeoutMs = kDefaultBrowserTimeoutMs;
    quint64 run = 0; // bumped by every start and cancel: older callbacks are dropped
    Phase phase = Phase::Idle;
    ClientConfig config;
    QByteArray verifier;
    QByteArray state;
    QString redirectUri;
    QTimer timer;
    QPointer<LoopbackListener> listener;
    QPointer<TokenClient> client;

    void reset();
    void later(std::function<void()> call);
    void finish(const SignInResult &r);
    void onRedirect(const QMap<QString, QString> &parameters);
    void onExchanged(const TokenResponse &response);
};

void BrowserSignIn::Private::reset()
{
    // From here on, whatever was queued or sent under the old number finds a different one and
    // does nothing.
    ++run;
    phase = Phase::Idle;
    timer.stop();
    if (listener) {
        // Disconnected before it is stopped, so the old listener cannot report a redirect while it
        // waits to be deleted.
        listener->disconnect(q);
        listener->stop();
        listener->deleteLater();
    }
    // Deleting the client aborts its running request without a result; an answer that gets in
    // before that is stopped by the run number.
    if (client)
        client->deleteLater();
    listener.clear();
    client.clear();
    verifier.clear();
    state.clear();
}

void BrowserSignIn::Private::later(std::function<void()> call)
{
    // The number is taken when the call is queued and compared when it runs. If start() made it 1
    // and cancel() then made it 2, a call queued in between sees 1 against 2 and is dropped.
    const quint64 current = run;
    QTimer::singleShot(0, q, [this, current, call = std::move(call)] {
        if (current == run)
            call();
    });
}

// The one result, given from a turn of its own: whoever takes it may
// delete this object.
void BrowserSignIn::Private::finish(const SignInResult &r)
{
    // The first result wins; a later timeout or answer changes nothing.
    if (phase == Phase::Ended)
        return;
    phase = Phase::Ended;
    timer.stop();
    // A page already handed to respond() still goes out, since stop() aborts only a connection
    // that has not been answered.
    if (listener)
        listener->stop();
    verifier.clear();
    state.clear();
    // The run number is not raised here, so this queued result is delivered unless start() or
    // cancel() comes first.
    later([this, r] { emit q->finished(r); });
}

void BrowserSignIn::Private::onRedirect(const QMap<QString, QString> &parameters)
{
    if (phase != Phase::Listening)
        return;
    // The state first: an answer that is not ours is never acted on, error
    // or code.
    if (!stateMatches(state, parameters.value(QStringLiteral("state")).toUtf8())) {
        // The page is sent before finish(), which stops the listener and would abort a connection
        // still waiting for its answer. The order is the same in the branches below. The listener
        // has used up its one request by now, so the sign-in ends here and does not wait for
        // another redirect.
        listener->respond(QStringLiteral("The sign-in failed: this answer is not of the sign-in that "
                                         "was started."));
        finish(result(Outcome::StateMismatch,
                      QStringLiteral("the browser brought back an answer that is not of this sign-in "
                                     "(its state does not match); nothing was exchanged")));
        return;
    }
    const QString error = parameters.value(QStringLiteral("error"));
    // Presence is tested, not content, so an empty "error=" is a refusal too. It is looked at
    // before the code, so a redirect that carries both is not exchanged.
    if (parameters.contains(QStringLiteral("error"))) {
        listener->respond(QStringLiteral("The sign-in was refused."));
        QString reason;
        if (error == QLatin1StringView("access_denied")) {
            reason = QStringLiteral("the sign-in was refused in the browser");
        } else {
            reason = QStringLiteral("the authorization server refused the sign-in: error \"%1\"").arg(plain(error));
            const QString said = plain(parameters.value(QStringLiteral("error_description")));
            if (!said.isEmpty())
                reason += QStringLiteral(" (\"%1\")").arg(said);
        }
        finish(result(Outcome::Refused, reason));
        return;
    }
    const QString code = parameters.value(QStringLiteral("code"));
    // The listener lets a query through when it has any one of state, code or error, so a redirect
    // with only a matching state gets this far.
    if (code.isEmpty()) {
        listener->respond(QStringLiteral("The sign-in failed."));
        finish(result(Outcome::Failed, QStringLiteral("the browser brought back neither a code nor an error")));
        return;
    }
    listener->respond(QStringLiteral("The sign-in has reached Ordenix Server."));
    listener->stop();
    // The browser timeout covers the user's part only; the exchange is bounded by the client's own
    // timeout.
    timer.stop();
    phase = Phase::Exchanging;
    const quint64 current = run;
    // The verifier and the code are written into the form before exchangeCode() returns, so
    // clearing the verifier later does not affect the request.
    client->exchangeCode(config, code, verifier, redirectUri, [this, current](const TokenResponse &response) {
        if (current == run)
            onExchanged(response);
    });
}

void BrowserSignIn::Private::onExchanged(const TokenResponse &response)
{
    if (phase != Phase::Exchanging)
        return;
    switch (response.outcome) {
    case TokenOutcome::Granted:
        finish(signedIn(response));
        return;
    case TokenOutcome::SignInAgain:
        finish(result(Outcome::Refused, QStringLiteral("the token endpoint refused the authorization code "
                                                       "(invalid_grant): sign in again")));
        return;
    case TokenOutcome::AccessDenied:
        finish(result(Outcome::Refused, response.reason));
        return;
    // Pending, slow-down and expired answers belong to device polling; should one come for a code
    // exchange, it ends the sign-in as Failed.
    default:
        finish(result(Outcome::Failed, response.reason));
        return;
    }
}

BrowserSignIn::BrowserSignIn(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->q = this;
    d->timer.setSingleShot(true);
    // A timeout event that comes after the redirect was accepted is ignored, so it cannot end a
    // running exchange.
    connect(&d->timer, &QTimer::timeout, this, [this] {
        if (d->phase != Private::Phase::Listening)
            return;
        d->finish(result(Outcome::TimedOut, QStringLiteral("no sign-in came back from the browser within %1")
                                                .arg(duration(d->timeoutMs))));
    });
}

// Defined here because unique_ptr needs the complete Private to delete it, and the header only
// declares it.
BrowserSignIn::~BrowserSignIn() = default;

// Zero and negative values become 1 ms. A run already listening keeps the timer it was started
// with.
void BrowserSignIn::setTimeoutMs(int ms) { d->timeoutMs = qMax(1, ms); }

void BrowserSignIn::start(const ClientConfig &config, const QUrl &authorizationEndpoint)
{
    // Starting again drops a sign-in still running, and no finished() is emitted for it.
    d->reset();
    d->config = config;
    QString why;
    // Both endpoints are checked before a port is opened or the browser is sent anywhere, so an
    // unusable token endpoint shows before the user has signed in for nothing.
    if (!isAcceptableEndpoint(authorizationEndpoint, &why)) {
        d->finish(result(Outcome::Failed, QStringLiteral("the authorization endpoint %1 is not used: %2")
                                              .arg(authorizationEndpoint
                                                       .adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery
                                                                 | QUrl::RemoveFragment)
                                                       .toDisplayString(),
                                                   why)));
        return;
    }
    if (!isAcceptableEndpoint(config.tokenUrl, &why)) {
        d->finish(result(Outcome::Failed, QStringLiteral("the token endpoint %1 is not used: %2")
                                              .arg(config.tokenUrl
                                                       .adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery
                                                                 | QUrl::RemoveFragment)
                                                       .toDisplayString(),
                                                   why)));
        return;
    }
    d->listener = new LoopbackListener(this);
    if (!d->listener->listen(&why)) {
        d->finish(result(Outcome::Failed,
                         QStringLiteral("could not listen on 127.0.0.1 for the browser's answer: %1").arg(why)));
        return;
    }
    connect(d->listener, &LoopbackListener::redirected, this,
            [this](const QMap<QString, QString> &parameters) { d->onRedirect(parameters); });
    d->client = new TokenClient(this);

    const Pkce pkce = makePkce();
    // The verifier stays here until the exchange, and only its challenge goes into the address.
    // The server can then tell that whoever brings the code also started the sign-in.
    d->verifier = pkce.verifier;
    d->state = makeState();
    // OAuth requires the exchange to repeat the redirect address of the authorization request, so
    // both are made from the same port, read while the listener is still open.
    d->redirectUri = loopbackRedirectUri(d->listener->port());
    AuthorizationRequest request;
    request.endpoint = authorizationEndpoint;
    request.clientId = config.clientId;
    request.redirectPort = d->listener->port();
    request.scope = config.scope;
    request.state = d->state;
    request.codeChallenge = pkce.challenge;
    request.loginHint = config.loginHint;
    const QUrl address = authorizationUrl(request);

    d->phase = Private::Phase::Listening;
    d->timer.start(d->timeoutMs);
    // Emitted from a later turn, so a caller may connect to addressReady after start() returns,
    // and cancel() can still hold it back.
    d->later([this, address] { emit addressReady(address); });
}

void BrowserSignIn::cancel() { d->reset(); }

// ---------------------------------------------------------------------------
// The device sign-in.

struct DeviceSignIn::Private
{
    // A run goes from Idle to Starting while the code is asked for, then to Polling, then to
    // Ended. Ended can follow Starting directly when the request for a code fails.
    enum class Phase { Idle, Starting, Polling, Ended };

    DeviceSignIn *q = nullptr;
    int minimumInterval = kDefaultMinimumInterval;
    quint64 run = 0;
    Phase phase = Phase::Idle;
    ClientConfig config;
    QString deviceCode;
    int interval = kDefaultMinimumInterval; // seconds
    // Counts only network failures; another kind of answer sets it back to 0.
    int failuresInRow = 0;
    QTimer pollTimer;
    QTimer expiryTimer;
    QPointer<TokenClient> client;

    void reset();
    void later(std::function<void()> call);
    void finish(const SignInResult &r);
    void onStarted(const DeviceAuthorization &authorization);
    void scheduleNextPoll();
    void poll();
    void onPolled(const TokenResponse &response);
};

void DeviceSignIn::Private::reset()
{
    // Works as in the browser sign-in: the new number cuts off queued calls and answers of the
    // earlier run.
    ++run;
    phase = Phase::Idle;
    pollTimer.stop();
    expiryTimer.stop();
    if (client)
        client->deleteLater();
    client.clear();
    deviceCode.clear();
    failuresInRow = 0;
}

void DeviceSignIn::Private::later(std::function<void()> call)
{
    const quint64 current = run;
    QTimer::singleShot(0, q, [this, current, call = std::move(call)] {
        if (current == run)
            call();
    });
}

void DeviceSignIn::Private::finish(const SignInResult &r)
{
    if (phase == Phase::Ended)
        return;
    phase = Phase::Ended;
    pollTimer.stop();
    expiryTimer.stop();
    deviceCode.clear();
    // A poll still running is dropped with its client.
    if (client)
        client->deleteLater();
    client.clear();
    later([this, r] { emit q->finished(r); });
}

void DeviceSignIn::Private::onStarted(const DeviceAuthorization &authorization)
{
    if (phase != Phase::Starting)
        return;
    if (!authorization.ok) {
        finish(result(Outcome::Failed, authorization.reason));
        return;
    }
    deviceCode = authorization.deviceCode;
    // The server's interval may lengthen the wait but not shorten it below the minimum: 3 from the
    // server with a minimum of 5 gives 5.
    interval = qMax(minimumInterval, authorization.interval);
    phase = Phase::Polling;
    // Computed in 64 bits and capped, because QTimer takes an int of milliseconds. A lifetime of
    // 3000000 s would be 3000000000 ms, above the limit of 2147483647, so the timer then fires
    // after about 24.8 days.
    expiryTimer.start(int(qMin<qint64>(qint64(authorization.expiresIn) * 1000, std::numeric_limits<int>::max())));
    scheduleNextPoll();
    const QUrl uri = authorization.verificationUri;
    const QString userCode = authorization.userCode;
    const QUrl complete = authorization.verificationUriComplete;
    later([this, uri, userCode, complete] { emit q->codeReady(uri, userCode, complete); });
}

void DeviceSignIn::Private::scheduleNextPoll()
{
    // The timer fires once and is started again only after an answer has been handled, so two
    // polls do not overlap and the interval counts from the last answer.
    pollTimer.start(interval * 1000);
}

void DeviceSignIn::Private::poll()
{
    if (phase != Phase::Polling || !client)
        return;
    const quint64 current = run;
    client->pollDevice(config, deviceCode, [this, current](const TokenResponse &response) {
        if (current == run)
            onPolled(response);
    });
}

void DeviceSignIn::Private::onPolled(const TokenResponse &response)
{
    if (phase != Phase::Polling)
        return;
    // Even "still pending" shows that the server was reached, so the row of network failures ends
    // there.
    if (!(response.outcome == TokenOutcome::Failed && response.networkFailure))
        failuresInRow = 0;
    switch (response.outcome) {
    case TokenOutcome::Granted:
        finish(signedIn(response));
        return;
    case TokenOutcome::AuthorizationPending:
        scheduleNextPoll();
        return;
    case TokenOutcome::SlowDown:
        // The new interval is stored, so it also holds for the polls after the next one.
        interval = qMax(minimumInterval, nextPollInterval(interval, response.outcome));
        scheduleNextPoll();
        return;
    case TokenOutcome::ExpiredToken:
        finish(result(Outcome::TimedOut, response.reason));
        return;
    case TokenOutcome::AccessDenied:
        finish(result(Outcome::Refused, response.reason));
        return;
    case TokenOutcome::SignInAgain:
        finish(result(Outcome::Refused, QStringLiteral("the token endpoint refused the device code "
                                                       "(invalid_grant): sign in again")));
        return;
    case TokenOutcome::Failed:
        // The count goes up only for network failures, since && stops before it otherwise. The
        // first three are tried again, the fourth makes it 4 and ends the sign-in.
        if (response.networkFailure && ++failuresInRow <= kPollRetries) {
            scheduleNextPoll();
            return;
        }
        finish(result(Outcome::Failed, response.reason));
        return;
    }
}

DeviceSignIn::DeviceSignIn(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->q = this;
    d->pollTimer.setSingleShot(true);
    // Never early: a poll before the interval is answered with slow_down.
    d->pollTimer.setTimerType(Qt::PreciseTimer);
    d->expiryTimer.setSingleShot(true);
    connect(&d->pollTimer, &QTimer::timeout, this, [this] { d->poll(); });
    // Ends the sign-in by the local clock even when polls get no answer; finish() then drops a
    // poll still under way. The server's own expired answer leads to the same outcome.
    connect(&d->expiryTimer, &QTimer::timeout, this, [this] {
        if (d->phase != Private::Phase::Polling)
            return;
        d->finish(result(Outcome::TimedOut, QStringLiteral("the sign-in code expired before it was approved")));
    });
}

DeviceSignIn::~DeviceSignIn() = default;

// Zero is allowed and leaves the pace to the server's interval; negative values become zero.
void DeviceSignIn::setMinimumIntervalSeconds(int seconds) { d->minimumInterval = qMax(0, seconds); }

void DeviceSignIn::start(const ClientConfig &config)
{
    d->reset();
    d->config = config;
    d->client = new TokenClient(this);
    d->phase = Private::Phase::Starting;
    const quint64 current = d->run;
    // The endpoint is not checked here: the client does that before sending and reports a refusal
    // through this callback, so it ends as Failed in onStarted().
    d->client->startDevice(config, [this, current](const DeviceAuthorization &authorization) {
        if (current == d->run)
            d->onStarted(authorization);
    });
}

void DeviceSignIn::cancel() { d->reset(); }

} // namespace OAuth
