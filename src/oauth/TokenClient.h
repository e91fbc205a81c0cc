#pragma once
// The OAuth 2.0 client's requests to the provider, on QNetworkAccessManager:
// the authorization code exchanged for tokens (with the PKCE verifier), a
// refresh, and the device authorization grant (start, then poll). One
// request, one result: every call returns at once and `done` is called
// exactly once, from the event loop (never inside the call), also on a
// network failure or a time-out.
//
// Endpoints must pass isAcceptableEndpoint (https, or http to this machine);
// https certificates are checked against the system's store plus the PEM
// file named by ORDENIX_CA_FILE, as the POP3 server's are. No request or
// answer is logged; no text made here holds a code or a token.
#include "oauth/TokenResponse.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;

namespace OAuth {

struct ClientConfig
{
    QString clientId;
    QString clientSecret;        // optional; sent as client_secret when set
    QUrl tokenUrl;
    QUrl deviceAuthorizationUrl; // the device flow only
    QString scope;               // space-separated
    // The account to sign in (the mailbox), proposed to the provider's
    // sign-in page as login_hint; empty: none. Not sent to the token endpoint.
    QString loginHint;
};

// The device authorization endpoint's answer (RFC 8628 §3.2).
struct DeviceAuthorization
{
    bool ok = false;
    QString deviceCode;              // kept by the client, never shown
    QString userCode;                // shown to the user
    QUrl verificationUri;            // shown to the user
    QUrl verificationUriComplete;    // optional
    int expiresIn = 0;               // seconds
    int interval = 5;                // seconds between polls, as the server said (5 when it did not)
    QString reason;                  // plain, when not ok
};
DeviceAuthorization parseDeviceAuthorization(int httpStatus, const QByteArray &body);

class TokenClient : public QObject
{
    Q_OBJECT
public:
    explicit TokenClient(QObject *parent = nullptr);
    ~TokenClient() override;

    // How long one request may take (default 30 s); then it fails as a
    // network failure.
    void setTimeoutMs(int ms);
    int timeoutMs() const;

    using TokenDone = std::function<void(const TokenResponse &response)>;
    using DeviceDone = std::function<void(const DeviceAuthorization &authorization)>;

    // grant_type=authorization_code with code, redirect_uri, code_verifier.
    void exchangeCode(const ClientConfig &config, const QString &code, const QByteArray &verifier,
                      const QString &redirectUri, TokenDone done);
    // grant_type=refresh_token.
    void refresh(const ClientConfig &config, const QString &refreshToken, TokenDone done);
    // The device authorization request (client_id, scope).
    void startDevice(const ClientConfig &config, DeviceDone done);
    // grant_type=urn:ietf:params:oauth:grant-type:device_code.
    void pollDevice(const ClientConfig &config, const QString &deviceCode, TokenDone done);

    // Requests sent by this client (tests and benchmarks count round trips).
    int requestsSent() const;

private:
    struct Private;
    Private *d;
};

} // namespace OAuth
