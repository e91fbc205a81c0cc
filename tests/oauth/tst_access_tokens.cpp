// The access token of each check against the test authorization server:
// kept in memory while it lives, refreshed when due, a rotated refresh token
// written before the access token is handed out, and the answers that mean
// "sign in again" or "try later".
#include "oauth/AccessTokens.h"
#include "oauth/AuthorizationRequest.h"
#include "oauth/Pkce.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <optional>

using namespace OAuth;

namespace {

// A store in memory; writes can be made to fail.
struct MemoryStore
{
    QString token;
    bool failWrites = false;
    int reads = 0;
    int writes = 0;
};

class MemoryRefreshTokens : public RefreshTokenStore
{
public:
    explicit MemoryRefreshTokens(MemoryStore &s) : m_s(s) {}
    void read(ReadDone done) override
    {
        ++m_s.reads;
        ReadResult r;
        r.status = m_s.token.isEmpty() ? Status::NotFound : Status::Ok;
        r.refreshToken = m_s.token;
        QTimer::singleShot(0, [done, r] { done(r); });
    }
    void write(const QString &token, WriteDone done) override
    {
        ++m_s.writes;
        const bool fail = m_s.failWrites;
        if (!fail)
            m_s.token = token;
        QTimer::singleShot(0, [done, fail] {
            done(fail ? Status::Failed : Status::Ok, fail ? QStringLiteral("the disk is full") : QString());
        });
    }
    void remove(WriteDone done) override
    {
        m_s.token.clear();
        QTimer::singleShot(0, [done] { done(Status::Ok, QString()); });
    }
    QString where() const override { return QStringLiteral("the test's store"); }

private:
    MemoryStore &m_s;
};

} // namespace

class TestAccessTokens : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void keptWhileItLivesThenRefreshed();
    void rotatedTokenKeptBeforeUse();
    void signInNeededOrTryLater_data();
    void signInNeededOrTryLater();

private:
    // A refresh token of the server's, got through the code flow.
    QString signIn();
    AccessTokens::Result obtain(AccessTokens &tokens, MemoryStore &store, const QString &account = QStringLiteral("a"),
                                const ClientConfig *config = nullptr);
    void revoke(const QString &token);

    QProcess m_server;
    QUrl m_base;
    ClientConfig m_config;
    qint64 m_now = 1'800'000'000;
};

void TestAccessTokens::initTestCase()
{
    m_server.setProgram(QStringLiteral("python3"));
    // Access tokens live an hour: the test's clock decides when they are due.
    m_server.setArguments({QStringLiteral(ORDENIX_OAUTH_SERVER), QStringLiteral("--client-id"),
                           QStringLiteral("ordenix-test")});
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start();
    QVERIFY(m_server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_server.canReadLine(), 20000);
    const QByteArray line = m_server.readLine().trimmed();
    QVERIFY2(line.startsWith("PORT "), line.constData());
    m_base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(line.mid(5))));
    m_config.clientId = QStringLiteral("ordenix-test");
    m_config.tokenUrl = m_base.resolved(QUrl(QStringLiteral("/token")));
    m_config.scope = QStringLiteral("pop3 offline");
}

void TestAccessTokens::cleanupTestCase()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
    }
}

QString TestAccessTokens::signIn()
{
    const Pkce pkce = makePkce();
    AuthorizationRequest request;
    request.endpoint = m_base.resolved(QUrl(QStringLiteral("/authorize")));
    request.clientId = m_config.clientId;
    request.redirectPort = 1;   // never contacted: the redirect is read, not followed
    request.scope = m_config.scope;
    request.state = makeState();
    request.codeChallenge = pkce.challenge;
    QNetworkAccessManager net;
    QNetworkRequest get(authorizationUrl(request));
    get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = net.get(get);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!done.wait(20000))
        return {};
    const QUrl location = reply->header(QNetworkRequest::LocationHeader).toUrl();
    reply->deleteLater();
    const QString code = QUrlQuery(location).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty())
        return {};
    TokenClient client;
    std::optional<TokenResponse> answer;
    client.exchangeCode(m_config, code, pkce.verifier, loopbackRedirectUri(1),
                        [&answer](const TokenResponse &r) { answer = r; });
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, 20000))
        return {};
    return answer && answer->outcome == TokenOutcome::Granted ? answer->refreshToken : QString();
}

AccessTokens::Result TestAccessTokens::obtain(AccessTokens &tokens, MemoryStore &store, const QString &account,
                                              const ClientConfig *config)
{
    std::optional<AccessTokens::Result> result;
    int calls = 0;
    tokens.obtain(account, config ? *config : m_config, std::make_unique<MemoryRefreshTokens>(store),
                  [&](const AccessTokens::Result &r) {
                      ++calls;
                      result = r;
                  });
    // Never inside the call.
    if (calls != 0)
        return {};
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000))
        return {};
    QTest::qWait(20);
    return calls == 1 ? *result : AccessTokens::Result{};
}

void TestAccessTokens::revoke(const QString &token)
{
    QNetworkAccessManager net;
    QNetworkRequest post(m_base.resolved(QUrl(QStringLiteral("/revoke"))));
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("token"), QString::fromLatin1(QUrl::toPercentEncoding(token)));
    form.addQueryItem(QStringLiteral("client_id"), m_config.clientId);
    QNetworkReply *reply = net.post(post, form.toString(QUrl::FullyEncoded).toLatin1());
    QSignalSpy done(reply, &QNetworkReply::finished);
    QVERIFY(done.wait(20000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    reply->deleteLater();
}

// One round trip for a new token, none while it lives; due (the test's
// clock), dropped (the server refused it) or asked for another account, it
// is refreshed.
void TestAccessTokens::keptWhileItLivesThenRefreshed()
{
    MemoryStore store;
    store.token = signIn();
    QVERIFY(!store.token.isEmpty());
    AccessTokens tokens(nullptr, [this] { return m_now; });
    const int before = tokens.client().requestsSent();

    const AccessTokens::Result first = obtain(tokens, store);
    QCOMPARE(first.status, AccessTokens::Result::Status::Ok);
    QVERIFY(first.refreshed);
    QVERIFY(!first.accessToken.isEmpty());
    QCOMPARE(tokens.client().requestsSent(), before + 1);

    m_now += 50 * 60;   // 50 of its 60 minutes: still used
    const AccessTokens::Result kept = obtain(tokens, store);
    QCOMPARE(kept.status, AccessTokens::Result::Status::Ok);
    QVERIFY(!kept.refreshed);
    QCOMPARE(kept.accessToken, first.accessToken);
    QCOMPARE(tokens.client().requestsSent(), before + 1);
    QCOMPARE(store.reads, 1);

    // Another account never gets this one's token.
    const AccessTokens::Result other = obtain(tokens, store, QStringLiteral("b"));
    QVERIFY(other.refreshed);
    QVERIFY(other.accessToken != first.accessToken);

    m_now += 56 * 60;   // within 5 minutes of its end: refreshed
    const AccessTokens::Result due = obtain(tokens, store, QStringLiteral("b"));
    QVERIFY(due.refreshed);
    QVERIFY(due.accessToken != other.accessToken);

    tokens.forget();
    const AccessTokens::Result afterRefusal = obtain(tokens, store, QStringLiteral("b"));
    QVERIFY(afterRefusal.refreshed);
    QCOMPARE(tokens.client().requestsSent(), before + 4);
}

// The server rotates refresh tokens: the new one is written before the
// access token is given out. When it cannot be written the call fails, the
// new token is held in memory and written first at the next call (the old
// one in the store is spent), so no sign-in is lost.
void TestAccessTokens::rotatedTokenKeptBeforeUse()
{
    MemoryStore store;
    store.token = signIn();
    const QString original = store.token;
    AccessTokens tokens(nullptr, [this] { return m_now; });

    const AccessTokens::Result ok = obtain(tokens, store);
    QCOMPARE(ok.status, AccessTokens::Result::Status::Ok);
    QCOMPARE(store.writes, 1);
    QVERIFY(store.token != original);

    tokens.forget();
    store.failWrites = true;
    const QString spent = store.token;
    const AccessTokens::Result notKept = obtain(tokens, store);
    QCOMPARE(notKept.status, AccessTokens::Result::Status::Failed);
    QVERIFY(notKept.accessToken.isEmpty());
    QVERIFY2(notKept.reason.contains(QLatin1String("the disk is full")), qPrintable(notKept.reason));
    QCOMPARE(store.token, spent);

    store.failWrites = false;
    const int reads = store.reads;
    const AccessTokens::Result recovered = obtain(tokens, store);
    QCOMPARE(recovered.status, AccessTokens::Result::Status::Ok);
    QCOMPARE(store.reads, reads);   // the held token, not the spent one
    QVERIFY(store.token != spent);

    // The spent token is dead at the provider: using it means signing in again.
    MemoryStore old;
    old.token = spent;
    AccessTokens fresh(nullptr, [this] { return m_now; });
    QCOMPARE(obtain(fresh, old).status, AccessTokens::Result::Status::SignInNeeded);
}

void TestAccessTokens::signInNeededOrTryLater_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("requestSent");
    QTest::newRow("nothing kept") << "empty" << int(AccessTokens::Result::Status::SignInNeeded) << false;
    QTest::newRow("refresh token revoked") << "revoked" << int(AccessTokens::Result::Status::SignInNeeded) << true;
    QTest::newRow("token endpoint down") << "down" << int(AccessTokens::Result::Status::NotReached) << true;
}

void TestAccessTokens::signInNeededOrTryLater()
{
    QFETCH(QString, situation);
    QFETCH(int, status);
    QFETCH(bool, requestSent);
    MemoryStore store;
    ClientConfig config = m_config;
    if (situation != QLatin1String("empty"))
        store.token = signIn();
    if (situation == QLatin1String("revoked"))
        revoke(store.token);
    if (situation == QLatin1String("down"))
        config.tokenUrl = QUrl(QStringLiteral("http://127.0.0.1:9/token"));   // discard port: nothing listens
    const QString kept = store.token;
    AccessTokens tokens(nullptr, [this] { return m_now; });
    const AccessTokens::Result r = obtain(tokens, store, QStringLiteral("a"), &config);
    QCOMPARE(int(r.status), status);
    QVERIFY(r.accessToken.isEmpty());
    QVERIFY(!r.reason.isEmpty());
    QCOMPARE(tokens.client().requestsSent() > 0, requestSent);
    QCOMPARE(store.token, kept);   // nothing written
    if (!kept.isEmpty())
        QVERIFY2(!r.reason.contains(kept), qPrintable(r.reason));
}

QTEST_GUILESS_MAIN(TestAccessTokens)
#include "tst_access_tokens.moc"
