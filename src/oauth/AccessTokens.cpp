#include "oauth/AccessTokens.h"

#include <QPointer>
#include <QTimer>

namespace OAuth {

struct AccessTokens::Private
{
    explicit Private(TokenLifetime::Clock c) : clock(std::move(c)), lifetime(clock) {}

    TokenClient client;
    TokenLifetime::Clock clock;
    TokenLifetime lifetime;
    QString account;          // whose access token is kept
    QString accessToken;
    // A rotated refresh token that could not be written yet.
    QString unwrittenAccount;
    QString unwrittenRefresh;
    quint64 generation = 0;   // changes when the kept token is dropped
};

AccessTokens::AccessTokens(QObject *parent, TokenLifetime::Clock clock)
    : QObject(parent), d(std::make_unique<Private>(std::move(clock)))
{
}

AccessTokens::~AccessTokens() = default;

TokenClient &AccessTokens::client() { return d->client; }

void AccessTokens::forget()
{
    d->accessToken.clear();
    d->account.clear();
    d->lifetime = TokenLifetime(d->clock);
    ++d->generation;
}

namespace {

using Status = AccessTokens::Result::Status;

AccessTokens::Result failure(Status status, const QString &reason)
{
    AccessTokens::Result r;
    r.status = status;
    r.reason = reason;
    return r;
}

// Everything a request needs until its answer: the store stays alive with it.
struct Request
{
    QString account;
    ClientConfig config;
    std::shared_ptr<RefreshTokenStore> store;
    AccessTokens::Done done;
};

} // namespace

void AccessTokens::obtain(const QString &account, const ClientConfig &config,
                          std::unique_ptr<RefreshTokenStore> store, Done done)
{
    QPointer<AccessTokens> self(this);
    auto request = std::make_shared<Request>(Request{account, config, std::move(store), std::move(done)});
    auto finish = [self, request](const Result &result) {
        if (self)
            request->done(result);
    };

    if (!d->accessToken.isEmpty() && d->account == account && d->lifetime.usable()) {
        d->lifetime.markUsed();
        Result r;
        r.status = Status::Ok;
        r.accessToken = d->accessToken;
        QTimer::singleShot(0, this, [finish, r] { finish(r); });
        return;
    }
    forget();

    // Writes `refresh` (rotated) before `granted` is handed out.
    auto keepThenUse = [self, request, finish](const TokenResponse &granted, const QString &refresh) {
        auto use = [self, request, finish, granted] {
            if (!self)
                return;
            self->d->account = request->account;
            self->d->accessToken = granted.accessToken;
            self->d->lifetime.obtained(granted.expiresIn);
            self->d->lifetime.markUsed();   // a token just obtained is used once, whatever its life
            Result r;
            r.status = Status::Ok;
            r.accessToken = granted.accessToken;
            r.refreshed = true;
            finish(r);
        };
        if (refresh.isEmpty()) {
            use();
            return;
        }
        request->store->write(refresh, [self, request, finish, refresh, use](RefreshTokenStore::Status status,
                                                                            const QString &reason) {
            if (!self)
                return;
            if (status != RefreshTokenStore::Status::Ok) {
                // The old refresh token is spent: the new one is held until
                // it can be written.
                self->d->unwrittenAccount = request->account;
                self->d->unwrittenRefresh = refresh;
                finish(failure(Status::Failed,
                               QStringLiteral("the new refresh token could not be kept in %1: %2")
                                   .arg(request->store->where(), reason)));
                return;
            }
            if (self->d->unwrittenAccount == request->account) {
                self->d->unwrittenAccount.clear();
                self->d->unwrittenRefresh.clear();
            }
            use();
        });
    };

    auto refreshWith = [self, request, finish, keepThenUse](const QString &refreshToken, bool unwritten) {
        if (!self)
            return;
        self->d->client.refresh(request->config, refreshToken,
                                [self, finish, keepThenUse, refreshToken, unwritten](const TokenResponse &r) {
                                    if (!self)
                                        return;
                                    switch (r.outcome) {
                                    case TokenOutcome::Granted: {
                                        QString keep = refreshTokenToKeep(QString(), r);
                                        // One held in memory is written now even when not rotated again.
                                        if (keep.isEmpty() && unwritten)
                                            keep = refreshToken;
                                        keepThenUse(r, keep);
                                        return;
                                    }
                                    case TokenOutcome::SignInAgain:
                                        finish(failure(Status::SignInNeeded, r.reason));
                                        return;
                                    default:
                                        finish(failure(r.networkFailure ? Status::NotReached : Status::Failed,
                                                       r.reason));
                                        return;
                                    }
                                });
    };

    if (d->unwrittenAccount == account && !d->unwrittenRefresh.isEmpty()) {
        const QString held = d->unwrittenRefresh;
        QTimer::singleShot(0, this, [refreshWith, held] { refreshWith(held, true); });
        return;
    }

    request->store->read([self, request, finish, refreshWith](const RefreshTokenStore::ReadResult &read) {
        if (!self)
            return;
        switch (read.status) {
        case RefreshTokenStore::Status::Ok:
            if (!read.refreshToken.isEmpty()) {
                refreshWith(read.refreshToken, false);
                return;
            }
            [[fallthrough]];
        case RefreshTokenStore::Status::NotFound:
            finish(failure(Status::SignInNeeded,
                           QStringLiteral("no refresh token is kept in %1 (the account has not signed in)")
                               .arg(request->store->where())));
            return;
        case RefreshTokenStore::Status::Failed:
            finish(failure(Status::Failed, QStringLiteral("the refresh token could not be read from %1: %2")
                                               .arg(request->store->where(), read.reason)));
            return;
        }
    });
}

} // namespace OAuth
