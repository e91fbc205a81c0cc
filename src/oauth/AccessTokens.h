#pragma once
// The access token of each check. One is kept in memory (never stored) and
// used until TokenLifetime says it is due; then the refresh token is read
// from its store and exchanged for a new one at the token endpoint. A
// rotated refresh token is written to the store before the new access token
// is used; if it cannot be written, it is held in memory and written first
// at the next call, and this call fails.
//
// One request, one result: obtain() returns at once and `done` is called
// exactly once from the event loop.
#include "oauth/RefreshTokenStore.h"
#include "oauth/TokenClient.h"
#include "oauth/TokenLifetime.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace OAuth {

class AccessTokens : public QObject
{
    Q_OBJECT
public:
    explicit AccessTokens(QObject *parent = nullptr, TokenLifetime::Clock clock = {});
    ~AccessTokens() override;

    struct Result
    {
        enum class Status {
            Ok,           // accessToken is to be used now
            SignInNeeded, // no refresh token kept, or the provider refused it (invalid_grant)
            NotReached,   // the token endpoint could not be reached: try at the next check
            Failed,       // the store failed, or another error of the endpoint
        };
        Status status = Status::Failed;
        QString accessToken;
        bool refreshed = false;  // a round trip to the token endpoint was made
        QString reason;          // plain, never holds a token
    };
    using Done = std::function<void(const Result &result)>;

    // The access token for `account` (any text naming provider, host and
    // login: a token kept for another account is never given out), whose
    // refresh token lives in `store`.
    void obtain(const QString &account, const ClientConfig &config,
                std::unique_ptr<RefreshTokenStore> store, Done done);

    // The server refused the token it was given: the next obtain()
    // refreshes.
    void forget();

    TokenClient &client();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace OAuth
