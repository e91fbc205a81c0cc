#pragma once
// A sign-in: the authorization code flow through the user's browser (PKCE
// S256, a `state` checked in constant time, a loopback listener on
// 127.0.0.1 at a free port that takes exactly one request), or the device
// authorization grant (a code the user types on another device, polled at
// the server's interval, 5 s more on slow_down). Each runs from the event
// loop and ends with exactly one `finished`.
#include "oauth/TokenClient.h"

#include <QObject>
#include <QUrl>

#include <memory>

namespace OAuth {

struct SignInResult
{
    enum class Outcome {
        SignedIn,      // tokens came; refreshToken is the one to keep
        Refused,       // the user or the server said no (access_denied, an error)
        TimedOut,      // nobody answered in time, or the device code expired
        StateMismatch, // the redirect's state was not ours: the code was never exchanged
        Failed,        // network, listener or an unusable answer; see reason
    };
    Outcome outcome = Outcome::Failed;
    QString refreshToken;
    QString accessToken;     // used at once or dropped; never stored
    qint64 expiresIn = -1;
    QString reason;          // plain; never holds a code or token
};

class BrowserSignIn : public QObject
{
    Q_OBJECT
public:
    explicit BrowserSignIn(QObject *parent = nullptr);
    ~BrowserSignIn() override;

    // How long the user may take (default 5 minutes).
    void setTimeoutMs(int ms);

    // Starts listening and, once it does, emits addressReady with the
    // authorization address to open (from the event loop). A listener
    // that cannot start ends with finished(Failed).
    void start(const ClientConfig &config, const QUrl &authorizationEndpoint);
    // Ends it at once (no finished follows).
    void cancel();

signals:
    void addressReady(const QUrl &address);
    void finished(const OAuth::SignInResult &result);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

class DeviceSignIn : public QObject
{
    Q_OBJECT
public:
    explicit DeviceSignIn(QObject *parent = nullptr);
    ~DeviceSignIn() override;

    // The interval's lower bound, seconds (default 5; tests lower it).
    void setMinimumIntervalSeconds(int seconds);

    void start(const ClientConfig &config);
    void cancel();

signals:
    // What the user is to do: open `verificationUri` and type `userCode`.
    void codeReady(const QUrl &verificationUri, const QString &userCode, const QUrl &verificationUriComplete);
    void finished(const OAuth::SignInResult &result);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace OAuth
