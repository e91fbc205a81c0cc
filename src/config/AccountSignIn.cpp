/*
 * Runs one sign-in at a time: start() picks the browser or device flow, both flows answer to one
 * shared handler, and a refresh token in that answer is written to the account's store before
 * finished goes out. The callbacks carry the generation they were made under and do nothing once
 * start() or cancel() has moved it on. A sign-in that cannot begin also reports through finished,
 * while cancel() itself emits nothing.
 */
#include "config/AccountSignIn.h"

#include <QPointer>
#include <QTimer>

struct AccountSignIn::Private
{
    int timeoutMs = 5 * 60 * 1000;
    int minimumIntervalSeconds = 5;
    // Bumped by every start and cancel: an answer of an earlier sign-in is
    // dropped.
    quint64 generation = 0;
    // Checked beside the generation: finishing does not bump that, so this flag is what stops a
    // second answer of the same sign-in.
    bool running = false;
    RefreshTokenAccount account;
    QString displayName;
    // The flows are children of the AccountSignIn; a QPointer turns null when its flow is deleted,
    // so the checks in dropFlows() hold.
    QPointer<OAuth::BrowserSignIn> browser;
    QPointer<OAuth::DeviceSignIn> device;
    // Held here because write() answers through a callback: a store local to the handler would be
    // gone when the handler returns.
    std::unique_ptr<OAuth::RefreshTokenStore> store;

    // Lets go of the flow without a further answer from it (`cancel`: it is
    // still running); deleted later, since this may run inside its own
    // signal.
    void dropFlows(QObject *receiver, bool cancel)
    {
        if (browser) {
            // Disconnected before cancel(), so nothing that cancel() may emit reaches the
            // receiver.
            QObject::disconnect(browser, nullptr, receiver, nullptr);
            if (cancel)
                browser->cancel();
            browser->deleteLater();
        }
        if (device) {
            QObject::disconnect(device, nullptr, receiver, nullptr);
            if (cancel)
                device->cancel();
            device->deleteLater();
        }
        // deleteLater() leaves the objects alive until the event loop runs, so the pointers are
        // cleared by hand; otherwise a second call would cancel the same flow again.
        browser.clear();
        device.clear();
    }
};

namespace {

// "the provider" at the start of a sentence.
QString capitalized(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

QString deviceRefusedText(const QString &displayName)
{
    return QStringLiteral("%1 refuses the device sign-in for mail. Sign in on a machine with a browser: "
                          "forward the loopback port over SSH, or sign in on the desktop and copy the token file.")
        .arg(capitalized(displayName));
}

AccountSignIn::Outcome outcomeOf(OAuth::SignInResult::Outcome outcome)
{
    using In = OAuth::SignInResult::Outcome;
    using Out = AccountSignIn::Outcome;
    // Without a default label a compiler can warn when an enumerator is added and not mapped; the
    // return below the switch takes a value outside the list.
    switch (outcome) {
    case In::SignedIn: return Out::SignedIn;
    case In::Refused: return Out::Refused;
    case In::TimedOut: return Out::TimedOut;
    case In::StateMismatch: return Out::StateMismatch;
    case In::Failed: return Out::Failed;
    }
    return Out::Failed;
}

} // namespace

AccountSignIn::AccountSignIn(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
}

AccountSignIn::~AccountSignIn()
{
    // Must happen here, while d still exists: the child flows are destroyed only later, by the
    // QObject base.
    cancel();
}

void AccountSignIn::setTimeoutMs(int ms) { d->timeoutMs = ms; }

void AccountSignIn::setMinimumIntervalSeconds(int seconds) { d->minimumIntervalSeconds = seconds; }

void AccountSignIn::cancel()
{
    // Makes pending callbacks stale. A sign-in started under generation 1 and then cancelled
    // leaves 2 here, so its queued outcome or store answer compares 1 with 2 and is dropped.
    ++d->generation;
    d->running = false;
    d->dropFlows(this, true);
    d->store.reset();
}

void AccountSignIn::start(const OAuthProvider &provider, const RefreshTokenAccount &account, Flow flow)
{
    // Ends a sign-in still running, without a finished for it. The generation captured below must
    // be read after this call, which bumps it.
    cancel();
    d->running = true;
    d->account = account;
    d->displayName = provider.displayName.isEmpty() ? QStringLiteral("the provider") : provider.displayName;
    const quint64 generation = d->generation;

    // Ends this sign-in from the event loop, never inside start().
    auto finishLater = [this, generation](Outcome outcome, const QString &reason) {
        // With `this` as context the timer's call is dropped if the object is destroyed first.
        QTimer::singleShot(0, this, [this, generation, outcome, reason] {
            if (generation == d->generation && d->running) {
                d->running = false;
                emit finished(outcome, reason);
            }
        });
    };
    // The flow's one answer: the refresh token kept, then finished.
    auto take = [this, generation](const OAuth::SignInResult &result) {
        if (generation != d->generation || !d->running)
            return;
        // The flow has already answered, so it is only disconnected and deleted, not cancelled.
        d->dropFlows(this, false);
        // The state is cleared before the signal, so a slot connected to finished can call start()
        // again at once.
        auto finish = [this](Outcome outcome, const QString &reason) {
            d->running = false;
            d->store.reset();
            emit finished(outcome, reason);
        };
        if (result.outcome != OAuth::SignInResult::Outcome::SignedIn) {
            finish(outcomeOf(result.outcome), result.reason);
            return;
        }
        // Counts as a failure although the provider accepted the user: without this token there is
        // nothing to store.
        if (result.refreshToken.isEmpty()) {
            finish(Outcome::Failed, QStringLiteral("%1 gave no refresh token, so the sign-in cannot be kept "
                                                   "(does the scope include offline access?).")
                                        .arg(capitalized(d->displayName)));
            return;
        }
        d->store = RefreshTokenStoreFor(d->account);
        // Copied now, so the callback need not reach into d->store, which a cancel() may have
        // reset by then.
        const QString where = d->store->where();
        d->store->write(result.refreshToken,
                        [this, generation, where, finish](OAuth::RefreshTokenStore::Status status, const QString &reason) {
                            if (generation != d->generation || !d->running)
                                return;
                            if (status == OAuth::RefreshTokenStore::Status::Ok)
                                finish(Outcome::SignedIn, QStringLiteral("The sign-in is kept in %1.").arg(where));
                            else
                                finish(Outcome::NotKept, reason);
                        });
    };

    OAuth::ClientConfig config;
    config.clientId = provider.clientId;
    config.clientSecret = provider.clientSecret;
    config.tokenUrl = provider.tokenUrl;
    config.deviceAuthorizationUrl = provider.deviceAuthorizationUrl;
    config.scope = provider.scope;
    // The provider's page proposes the mailbox's own account.
    config.loginHint = account.login;

    if (flow == Flow::Browser) {
        if (provider.authorizationUrl.isEmpty()) {
            finishLater(Outcome::Failed, QStringLiteral("%1 has no authorization address to sign in with.")
                                             .arg(capitalized(d->displayName)));
            return;
        }
        // Stored in d and connected before its start(), so an answer given from inside that call
        // is still handled and dropFlows() finds the flow.
        auto *browser = new OAuth::BrowserSignIn(this);
        d->browser = browser;
        browser->setTimeoutMs(d->timeoutMs);
        connect(browser, &OAuth::BrowserSignIn::addressReady, this, &AccountSignIn::openAddress);
        connect(browser, &OAuth::BrowserSignIn::finished, this, take);
        browser->start(config, provider.authorizationUrl);
        return;
    }

    // Checked before the address, so a provider marked this way gets the refusal text whether or
    // not it has a device address.
    if (provider.deviceFlowRefused) {
        finishLater(Outcome::Failed, deviceRefusedText(d->displayName));
        return;
    }
    if (provider.deviceAuthorizationUrl.isEmpty()) {
        finishLater(Outcome::Failed, QStringLiteral("%1 has no device sign-in (the [OAuth2] key "
                                                    "DeviceAuthorizationUrl is empty); sign in with a browser instead.")
                                         .arg(capitalized(d->displayName)));
        return;
    }
    // Only the polling interval is passed on; the limit of setTimeoutMs() does not apply to this
    // flow.
    auto *device = new OAuth::DeviceSignIn(this);
    d->device = device;
    device->setMinimumIntervalSeconds(d->minimumIntervalSeconds);
    connect(device, &OAuth::DeviceSignIn::codeReady, this, &AccountSignIn::showCode);
    connect(device, &OAuth::DeviceSignIn::finished, this, take);
    device->start(config);
}
