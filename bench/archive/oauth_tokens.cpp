// The access token of a check, timed against the test authorization server
// (tests/support/oauth-server.py) on 127.0.0.1:
//
//   oauth_tokens URL [N]
//
// URL is the server's base address (http://127.0.0.1:PORT), N the calls of
// each kind (default 200). One sign-in through the code flow first (PKCE; the
// redirect is read, not followed), its refresh token kept in memory; then
// AccessTokens::obtain is called N times with the access token kept (no
// request: the answer comes from the event loop) and N times after forget()
// (each a refresh: one round trip to the token endpoint, the refresh token
// rotating and written to the store before the access token is used). Each
// call is timed from obtain() to its answer, one at a time.
//
// Prints the medians, their ratio, and the token client's requestsSent()
// for each kind. No token or code is printed.
#include "oauth/AccessTokens.h"
#include "oauth/AuthorizationRequest.h"
#include "oauth/Pkce.h"
#include "oauth/RefreshTokenStore.h"
#include "oauth/TokenClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace OAuth;

namespace {

const char kClientId[] = "ordenix-test";
const char kScope[] = "pop3 offline";

// The kept refresh token, and what the store was asked to do.
struct Kept
{
    QString token;
    int reads = 0;
    int writes = 0;
    QSet<QString> seen; // every token written (rotation gives a new one each time)
};

class MemoryRefreshTokens : public RefreshTokenStore
{
public:
    explicit MemoryRefreshTokens(Kept &kept) : m_kept(kept) {}
    void read(ReadDone done) override
    {
        ++m_kept.reads;
        ReadResult r;
        r.status = m_kept.token.isEmpty() ? Status::NotFound : Status::Ok;
        r.refreshToken = m_kept.token;
        QTimer::singleShot(0, [done, r] { done(r); });
    }
    void write(const QString &token, WriteDone done) override
    {
        ++m_kept.writes;
        m_kept.token = token;
        m_kept.seen.insert(token);
        QTimer::singleShot(0, [done] { done(Status::Ok, QString()); });
    }
    void remove(WriteDone done) override
    {
        m_kept.token.clear();
        QTimer::singleShot(0, [done] { done(Status::Ok, QString()); });
    }
    QString where() const override { return QStringLiteral("memory"); }

private:
    Kept &m_kept;
};

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "oauth_tokens: %s\n", qPrintable(why));
    std::fflush(stderr);
    std::_Exit(1);
}

double median(std::vector<qint64> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return (n % 2) ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
}

QString load()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() >= 3 ? QString::fromLatin1(parts[0] + ' ' + parts[1] + ' ' + parts[2]) : QStringLiteral("?");
}

class Bench
{
public:
    Bench(const QUrl &base, int n) : m_base(base), m_n(n)
    {
        m_config.clientId = QString::fromLatin1(kClientId);
        m_config.tokenUrl = base.resolved(QUrl(QStringLiteral("/token")));
        m_config.scope = QString::fromLatin1(kScope);
    }

    void start() { signIn(); }

private:
    // The code flow, as the browser would do it: the consent's redirect is
    // read for its code, which the sign-in's own client exchanges.
    void signIn()
    {
        const Pkce pkce = makePkce();
        AuthorizationRequest request;
        request.endpoint = m_base.resolved(QUrl(QStringLiteral("/authorize")));
        request.clientId = m_config.clientId;
        request.redirectPort = 1; // never contacted
        request.scope = m_config.scope;
        request.state = makeState();
        request.codeChallenge = pkce.challenge;
        QNetworkRequest get(authorizationUrl(request));
        get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = m_net.get(get);
        const QByteArray verifier = pkce.verifier;
        QObject::connect(reply, &QNetworkReply::finished, [this, reply, verifier] {
            reply->deleteLater();
            const QUrl location = reply->header(QNetworkRequest::LocationHeader).toUrl();
            const QString code = QUrlQuery(location).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
            if (code.isEmpty())
                fail(QStringLiteral("the authorization server gave no code (%1)").arg(reply->errorString()));
            m_signIn.exchangeCode(m_config, code, verifier, loopbackRedirectUri(1), [this](const TokenResponse &r) {
                if (r.outcome != TokenOutcome::Granted || r.refreshToken.isEmpty())
                    fail(QStringLiteral("the code was not exchanged: %1").arg(r.reason));
                m_kept.token = r.refreshToken;
                // The first refresh opens the way (name look-up, first
                // connection) and is not counted.
                obtain([this](const AccessTokens::Result &, qint64) { cachedRound(); });
            });
        });
    }

    void obtain(std::function<void(const AccessTokens::Result &, qint64)> then)
    {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        m_tokens.obtain(QStringLiteral("bench"), m_config, std::make_unique<MemoryRefreshTokens>(m_kept),
                        [timer, then](const AccessTokens::Result &r) {
                            const qint64 ns = timer->nsecsElapsed();
                            if (r.status != AccessTokens::Result::Status::Ok)
                                fail(QStringLiteral("no access token: %1").arg(r.reason));
                            then(r, ns);
                        });
    }

    void cachedRound()
    {
        m_requestsBeforeCached = m_tokens.client().requestsSent();
        cachedStep();
    }

    void cachedStep()
    {
        if (int(m_cached.size()) == m_n) {
            m_requestsCached = m_tokens.client().requestsSent() - m_requestsBeforeCached;
            m_requestsBeforeRefresh = m_tokens.client().requestsSent();
            m_writesBefore = m_kept.writes;
            m_seenBefore = int(m_kept.seen.size());
            refreshStep();
            return;
        }
        obtain([this](const AccessTokens::Result &r, qint64 ns) {
            if (r.refreshed)
                fail(QStringLiteral("a kept access token was refreshed"));
            m_cached.push_back(ns);
            cachedStep();
        });
    }

    void refreshStep()
    {
        if (int(m_refreshed.size()) == m_n) {
            m_requestsRefresh = m_tokens.client().requestsSent() - m_requestsBeforeRefresh;
            report();
            QCoreApplication::exit(0);
            return;
        }
        m_tokens.forget();
        obtain([this](const AccessTokens::Result &r, qint64 ns) {
            if (!r.refreshed)
                fail(QStringLiteral("an access token after forget() came without a refresh"));
            m_refreshed.push_back(ns);
            refreshStep();
        });
    }

    void report()
    {
        const double cachedUs = median(m_cached) / 1e3;
        const double refreshUs = median(m_refreshed) / 1e3;
        const int rotated = int(m_kept.seen.size()) - m_seenBefore;
        std::printf("Access tokens (bench/archive/oauth_tokens, AccessTokens::obtain against oauth-server.py over "
                    "http on 127.0.0.1; %d cores, load %s):\n",
                    QThread::idealThreadCount(), qPrintable(load()));
        std::printf("  kept:     %d calls, median %9.1f us, requests sent %d (%.2f per call)\n", m_n, cachedUs,
                    m_requestsCached, double(m_requestsCached) / m_n);
        std::printf("  refresh:  %d calls, median %9.1f us, requests sent %d (%.2f per call); refresh token "
                    "rotated %d times, written %d times\n",
                    m_n, refreshUs, m_requestsRefresh, double(m_requestsRefresh) / m_n, rotated,
                    m_kept.writes - m_writesBefore);
        std::printf("  refresh / kept: %.0fx\n", cachedUs > 0 ? refreshUs / cachedUs : 0.0);
        std::fflush(stdout);
    }

    QUrl m_base;
    int m_n;
    ClientConfig m_config;
    QNetworkAccessManager m_net;
    TokenClient m_signIn;
    AccessTokens m_tokens;
    Kept m_kept;
    std::vector<qint64> m_cached, m_refreshed;
    int m_requestsBeforeCached = 0, m_requestsCached = 0;
    int m_requestsBeforeRefresh = 0, m_requestsRefresh = 0;
    int m_writesBefore = 0, m_seenBefore = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: oauth_tokens http://127.0.0.1:PORT [N]\n");
        return 2;
    }
    const QUrl base(args[1]);
    QString why;
    if (!base.isValid() || !isAcceptableEndpoint(base.resolved(QUrl(QStringLiteral("/token"))), &why)) {
        std::fprintf(stderr, "oauth_tokens: not an address of the authorization server: %s\n", qPrintable(why));
        return 2;
    }
    bool ok = true;
    const int n = args.size() == 3 ? args[2].toInt(&ok) : 200;
    if (!ok || n < 1) {
        std::fprintf(stderr, "oauth_tokens: N must be a positive number\n");
        return 2;
    }
    Bench bench(base, n);
    QTimer::singleShot(0, [&bench] { bench.start(); });
    return app.exec();
}
