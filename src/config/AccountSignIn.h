#pragma once
// Signing the account of the settings in: the browser or device flow of its
// provider, then the refresh token kept (RefreshTokenStoreFor). Shared by
// `--authorize` and the Properties dialog's "Sign In...". Runs from the
// event loop and ends with exactly one `finished`; nothing waits.
#include "config/OAuthSettings.h"
#include "config/RefreshTokens.h"
#include "oauth/SignIn.h"

#include <QObject>
#include <QUrl>

#include <memory>

class AccountSignIn : public QObject
{
    Q_OBJECT
public:
    enum class Flow { Browser, Device };

    explicit AccountSignIn(QObject *parent = nullptr);
    ~AccountSignIn() override;

    // The browser flow's time limit (default 5 minutes).
    void setTimeoutMs(int ms);
    // The device flow's lowest polling interval (default 5 s; tests lower it).
    void setMinimumIntervalSeconds(int seconds);

    // Starts signing in `account` (host and login of the settings) with
    // `provider`. The browser flow emits openAddress first, the device flow
    // showCode; then finished.
    void start(const OAuthProvider &provider, const RefreshTokenAccount &account, Flow flow);
    void cancel();

    enum class Outcome {
        SignedIn,     // the refresh token is kept
        Refused,      // access denied, or the server refused the grant
        TimedOut,     // no answer in time, or the device code expired
        StateMismatch,// a redirect not of this sign-in: nothing was exchanged
        NotKept,      // signed in, but the token could not be stored (reason)
        Failed,       // anything else (reason)
    };

signals:
    void openAddress(const QUrl &address);
    void showCode(const QUrl &verificationUri, const QString &userCode, const QUrl &verificationUriComplete);
    // `reason` is plain and names no token.
    void finished(AccountSignIn::Outcome outcome, const QString &reason);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
