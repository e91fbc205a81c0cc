// The [OAuth2] settings and their providers, the refresh token kept in the
// keyring or in the token file, and the account's sign-in against the test
// authorization server (tests/support/oauth-server.py).
#include "ConfigTestSupport.h"

#include "config/AccountSignIn.h"
#include "config/CredentialStore.h"
#include "config/OAuthSettings.h"
#include "config/RefreshTokens.h"
#include "oauth/AuthorizationRequest.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrlQuery>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Status = OAuth::RefreshTokenStore::Status;

// Must stand at global scope, since the macro specialises a template that lives outside the
// unnamed namespace below.
Q_DECLARE_METATYPE(Status)

namespace {

// The parameters come as provider, login, host, but the struct is filled as provider, host, login.
// The client id and token address are the same as in tokenJson, so a file made there belongs to
// this account when provider, host and login agree.
RefreshTokenAccount account(const QString &provider, const QString &login, const QString &host = QStringLiteral("pop.example.com"))
{
    return {provider, host, login, QStringLiteral("client-1"), QStringLiteral("https://auth.example.com/token")};
}

// Waits for the store's one answer and checks that it did not come inside
// the call and did not come twice.
template <typename Call, typename Result>
bool await(Call call, Result *out, QString *problem)
{
    // The callback holds its own share of the list, so an answer that arrives after this function
    // gave up still has somewhere valid to go. Result is deduced from `out`, and the callers'
    // generic lambdas receive the list through `auto`.
    auto answers = std::make_shared<QList<Result>>();
    call(answers);
    // No event loop has run yet, so anything in the list now was delivered from within the call
    // itself.
    if (!answers->isEmpty()) {
        *problem = QStringLiteral("answered inside the call");
        return false;
    }
    if (!QTest::qWaitFor([&] { return !answers->isEmpty(); }, KeyringWait::guardMs())) {
        *problem = QStringLiteral("no answer");
        return false;
    }
    QTest::qWait(20); // a second answer would be queued right behind the first
    // On every failing path `out` stays untouched, so the caller keeps its preset "(not answered)"
    // value, and `problem` says what went wrong.
    if (answers->size() != 1) {
        *problem = QStringLiteral("%1 answers").arg(answers->size());
        return false;
    }
    *out = answers->first();
    return true;
}

// The answer of a write or a remove, which both give a status and a reason. It starts as Failed so
// that a missing answer cannot pass for a success.
struct Written
{
    Status status = Status::Failed;
    QString reason;
};

// `problem` is written when the waiting goes wrong and is not cleared on success. A test can
// therefore make several calls with the same string and check once at the end that it is still
// empty.
OAuth::RefreshTokenStore::ReadResult readToken(OAuth::RefreshTokenStore &store, QString *problem)
{
    OAuth::RefreshTokenStore::ReadResult r;
    r.reason = QStringLiteral("(not answered)");
    await([&](auto answers) { store.read([answers](const auto &result) { answers->append(result); }); }, &r, problem);
    return r;
}

// Hands the token to the store and turns its callback into a return value. A refusal by the store
// comes back in the status and reason; `problem` speaks only of answers that came too early, too
// often or not at all.
Written writeToken(OAuth::RefreshTokenStore &store, const QString &token, QString *problem)
{
    Written w{Status::Failed, QStringLiteral("(not answered)")};
    await([&](auto answers) {
        store.write(token, [answers](Status s, const QString &why) { answers->append(Written{s, why}); });
    }, &w, problem);
    return w;
}

Written removeToken(OAuth::RefreshTokenStore &store, QString *problem)
{
    Written w{Status::Failed, QStringLiteral("(not answered)")};
    await([&](auto answers) {
        store.remove([answers](Status s, const QString &why) { answers->append(Written{s, why}); });
    }, &w, problem);
    return w;
}

// A file that cannot be opened gives the same empty array as an empty file, so callers compare
// with known content or look for a part of it.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns false unless all bytes were written and the mode was set, so a test can wrap it in
// QVERIFY and know its starting point is as described.
bool putFile(const QString &path, const QByteArray &bytes, mode_t mode)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    // The mode is set afterwards by chmod because a newly created file's mode is cut down by the
    // umask, and an existing file keeps its old mode when truncated. With chmod, 0644 is 0644 in
    // either case.
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Builds the token file by hand instead of through the store, so the reading side can be given
// files the store would not write. An empty token gives valid JSON that holds none.
QByteArray tokenJson(const QString &provider, const QString &host, const QString &login, const QString &token)
{
    QJsonObject o{{"version", 1}, {"provider", provider}, {"host", host}, {"login", login},
                  {"clientId", "client-1"}, {"tokenUrl", "https://auth.example.com/token"}, {"refreshToken", token}};
    // toJson() indents by default and so writes `"version": 1` with a blank after the colon; the
    // "version" row of refusedTokenFiles replaces exactly that text.
    return QJsonDocument(o).toJson();
}

// The names in a folder, dot files included.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Turns an outcome into text for failure messages. The switch has no default, which lets the
// compiler warn when the enum gains a value that is not named here.
QString outcomeName(AccountSignIn::Outcome o)
{
    switch (o) {
    case AccountSignIn::Outcome::SignedIn: return QStringLiteral("SignedIn");
    case AccountSignIn::Outcome::Refused: return QStringLiteral("Refused");
    case AccountSignIn::Outcome::TimedOut: return QStringLiteral("TimedOut");
    case AccountSignIn::Outcome::StateMismatch: return QStringLiteral("StateMismatch");
    case AccountSignIn::Outcome::NotKept: return QStringLiteral("NotKept");
    case AccountSignIn::Outcome::Failed: return QStringLiteral("Failed");
    }
    return QStringLiteral("?");
}

// The test authorization server on 127.0.0.1, stopped by its PID.
class AuthServer
{
public:
    // Starts the server and returns once its first output line has told the port, so url() and
    // provider() are usable only after a true result. `extra` is appended to the arguments, such
    // as "--deny" for a user who refuses.
    bool start(const QStringList &extra = {})
    {
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments(QStringList{QStringLiteral("-B"), QStringLiteral(ORDENIX_OAUTH_SERVER),
                                           QStringLiteral("--client-id"), QStringLiteral("ordenix-test"),
                                           QStringLiteral("--interval"), QStringLiteral("1")}
                               + extra);
        // The server's errors go straight to the test's own error output, which leaves standard
        // output to the port line.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray line;
        // The line may arrive in pieces, so they are joined until the newline is there. The wait
        // returns false when the server exits or stays quiet for 20 seconds, which ends the loop.
        while (!line.endsWith('\n')) {
            if (!m_process.waitForReadyRead(20000))
                return false;
            line += m_process.readLine();
        }
        if (!line.startsWith("PORT "))
            return false;
        // "PORT 40123" gives 40123 after the five characters of "PORT " are cut off. Text that is
        // no number gives 0, which the next line turns into a failed start.
        m_port = line.mid(5).trimmed().toInt();
        return m_port > 0;
    }
    // Asks the server to stop, allows it ten seconds and then kills it. The last wait collects the
    // process, since a QProcess should not be destroyed while its program runs. A server that
    // never started, or has already ended, has the id 0 and is left alone.
    ~AuthServer()
    {
        const qint64 pid = m_process.processId();
        if (pid > 0) {
            ::kill(pid_t(pid), SIGTERM);
            if (!m_process.waitForFinished(10000))
                ::kill(pid_t(pid), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)); }

    // Passes the server's addresses through ResolveOAuthProvider as a user's custom settings would
    // be; plain http is accepted because the host is this machine. If resolving fails, the reason
    // is logged and an empty provider comes back, so the test fails at its sign-in.
    OAuthProvider provider() const
    {
        OAuthSettings s;
        s.provider = QStringLiteral("custom");
        s.clientId = QStringLiteral("ordenix-test");
        s.authorizationUrl = url(QStringLiteral("/authorize")).toString();
        s.tokenUrl = url(QStringLiteral("/token")).toString();
        s.deviceAuthorizationUrl = url(QStringLiteral("/device_authorization")).toString();
        s.scope = QStringLiteral("pop3");
        QString error;
        const std::optional<OAuthProvider> p = ResolveOAuthProvider(s, &error);
        if (!p)
            qWarning("%s", qPrintable(error));
        return p.value_or(OAuthProvider());
    }

private:
    QProcess m_process;
    int m_port = 0;
};

// A status of 0 means that no HTTP answer was had: either the time ran out or the connection
// failed before a status line.
struct HttpAnswer
{
    int status = 0;
    QByteArray body;
};

// Waits by running the event loop, so a test can call it from inside a slot, as deviceSignIn does,
// while the sign-in goes on. The reply is released through deleteLater in either case, finished or
// not.
HttpAnswer post(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &type, const QByteArray &body)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    QNetworkReply *reply = nam.post(request, body);
    HttpAnswer answer;
    if (QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000)) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
    }
    reply->deleteLater();
    return answer;
}

// Whether the test server still takes `refreshToken` (the one kept is the
// one the server gave).
bool serverTakesRefreshToken(QNetworkAccessManager &nam, const AuthServer &server, const QString &refreshToken)
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    form.addQueryItem(QStringLiteral("client_id"), QStringLiteral("ordenix-test"));
    // Encoded by hand first because QUrlQuery leaves a plus sign as it is, and a form decoder
    // reads that as a blank: "a+b" has to travel as "a%2Bb". Otherwise a good token could be
    // refused for how it was sent.
    form.addQueryItem(QStringLiteral("refresh_token"), QString::fromLatin1(QUrl::toPercentEncoding(refreshToken)));
    const HttpAnswer a = post(nam, server.url(QStringLiteral("/token")), "application/x-www-form-urlencoded",
                              form.query(QUrl::FullyEncoded).toUtf8());
    // The status alone is not enough: the answer must also carry an access token, which shows that
    // the refresh token was really exchanged.
    return a.status == 200 && QJsonDocument::fromJson(a.body).object().contains(QLatin1StringView("access_token"));
}

// What the user's browser does with the address: open it and follow the
// provider's redirect to the listener.
void openInBrowser(QNetworkAccessManager &nam, const QUrl &address)
{
    // Returns at once, and the request goes on in the event loop the test runs while it waits. The
    // access manager is the caller's and has to live that long; the reply deletes itself when
    // finished.
    QNetworkRequest request(address);
    // Follows the http redirect from the test server to the listener; under this policy a redirect
    // from https down to http would not be followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = nam.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

// Gathers what `finished` reported. The count is kept beside the values so that a test can tell no
// end, one end and a repeated end apart.
struct SignInEnd
{
    int count = 0;
    AccountSignIn::Outcome outcome = AccountSignIn::Outcome::Failed;
    QString reason;
};

} // namespace

class TestOAuthSettings : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FreshSettings> m_fresh;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Set when the run has a test keyring. Without it the one test that writes real keyring
    // entries is skipped.
    bool m_keyring = false;

    // The folder is new for each test, so no token file exists here until the test or the store
    // makes one.
    QString tokenPath() const { return m_dir->path() + QStringLiteral("/tokens.json"); }

    // Runs `sign` until it finished, then a little longer to see that it
    // finishes once.
    SignInEnd awaitEnd(AccountSignIn &sign, int ms)
    {
        // Shared with the connection, which stays in place after this function returns; a late
        // `finished` then still counts into valid memory. When the time runs out, the count in the
        // returned copy is 0, which callers check first. Connecting after start() loses nothing,
        // because `finished` is not emitted inside start().
        auto end = std::make_shared<SignInEnd>();
        connect(&sign, &AccountSignIn::finished, &sign, [end](AccountSignIn::Outcome o, const QString &reason) {
            ++end->count;
            end->outcome = o;
            end->reason = reason;
        });
        (void)QTest::qWaitFor([&] { return end->count > 0; }, ms);
        QTest::qWait(50);
        return *end;
    }

private Q_SLOTS:
    void initTestCase()
    {
        keepAwayFromRealKeyring();
        m_keyring = !qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING");
        qRegisterMetaType<AccountSignIn::Outcome>();
    }
    // The chosen token file and the environment variable belong to the whole process and would
    // carry over from the test before, so both are emptied along with the new folders.
    void init()
    {
        m_fresh = std::make_unique<FreshSettings>();
        m_dir = std::make_unique<QTemporaryDir>();
        SetTokenFile(QString());
        qunsetenv("ORDENIX_TOKEN_FILE");
        // The process id in the key, such as "oauth-4711", keeps two runs that share one keyring
        // from seeing each other's entry.
        CredentialStore::setEntry(QStringLiteral("Ordenix Server test"),
                                  QStringLiteral("oauth-%1").arg(QCoreApplication::applicationPid()));
    }
    // Runs after a failed test too, so the process-wide token file and keyring entry are put back
    // here rather than at the end of each test.
    void cleanup()
    {
        SetTokenFile(QString());
        CredentialStore::setEntry(CredentialStore::defaultService(), CredentialStore::defaultKey());
        // The "locked" folder exists only in the read-only row of failedWriteKeepsOldFile. For the
        // other tests this chmod finds nothing and its failure does not matter.
        if (m_dir) {
            // Let a test's read-only folder be removed.
            ::chmod(QFile::encodeName(m_dir->path() + QStringLiteral("/locked")).constData(), 0700);
        }
        m_dir.reset();
        m_fresh.reset();
    }

    // --- the providers -------------------------------------------------------

    void resolveProvider_data()
    {
        QTest::addColumn<QStringList>("given"); // provider, clientId, tenant, authorization, token, device, scope, mechanism
        QTest::addColumn<QString>("error");     // empty: resolves; else a part of the error
        QTest::addColumn<QStringList>("expected"); // authorization, token, device, scope, mechanism, refused

        const QString gAuth = "https://accounts.google.com/o/oauth2/v2/auth";
        const QString gToken = "https://oauth2.googleapis.com/token";
        const QString gDevice = "https://oauth2.googleapis.com/device/code";
        const QString ms = "https://login.microsoftonline.com/%1/oauth2/v2.0/";
        // Puts the tenant into the common address and adds the three endpoints: "common" gives
        // ".../common/oauth2/v2.0/authorize" and likewise "token" and "devicecode", in the order
        // `expected` wants.
        auto msUrls = [&](const QString &tenant) {
            return QStringList{ms.arg(tenant) + "authorize", ms.arg(tenant) + "token", ms.arg(tenant) + "devicecode"};
        };
        const QStringList none;

        QTest::newRow("google") << QStringList{"google", "id", "", "", "", "", "", ""} << ""
                                << QStringList{gAuth, gToken, gDevice, GoogleScope(), "", "refused"};
        // One row for three rules: the provider's name is matched without blanks or case, a scope
        // of one's own replaces the default, and the address keys have no effect for a provider
        // with fixed addresses.
        QTest::newRow("Google, any case, its own scope, custom addresses not read")
            << QStringList{" GOOGLE ", "id", "", "http://evil.example/a", "http://evil.example/t", "", "https://mail.google.com/ openid", ""}
            << "" << QStringList{gAuth, gToken, gDevice, "https://mail.google.com/ openid", "", "refused"};
        QTest::newRow("microsoft, common tenant") << QStringList{"Microsoft", "id", "", "", "", "", "", ""} << ""
                                                  << msUrls("common") + QStringList{MicrosoftScope(), "", ""};
        QTest::newRow("microsoft, tenant name")
            << QStringList{"microsoft", "id", "contoso.onmicrosoft.com", "", "", "", "", ""} << ""
            << msUrls("contoso.onmicrosoft.com") + QStringList{MicrosoftScope(), "", ""};
        QTest::newRow("microsoft, tenant GUID")
            << QStringList{"microsoft", "id", "9188040d-6c67-4c5b-b112-36a304b66dad", "", "", "", "", ""} << ""
            << msUrls("9188040d-6c67-4c5b-b112-36a304b66dad") + QStringList{MicrosoftScope(), "", ""};
        // The tenant becomes a segment of the address path, and these values would change the
        // shape of that address: a slash adds segments, "?" begins a query, "#" a fragment, and
        // ".." steps up. The error has to name the key instead of an address being built from
        // them.
        for (const char *hostile : {"evil/../x", "a?b", "a#b", "..", ".", "a b", "a%2Fb", "x@evil.example", "ä"}) {
            QTest::newRow(qPrintable(QStringLiteral("microsoft, tenant \"%1\" refused").arg(QString::fromUtf8(hostile))))
                << QStringList{"microsoft", "id", QString::fromUtf8(hostile), "", "", "", "", ""}
                << "The [OAuth2] key Tenant" << none;
        }
        QTest::newRow("custom, https")
            << QStringList{"custom", "id", "", "https://a.example/auth", "https://a.example/token",
                           "https://a.example/device", "mail offline", ""}
            << "" << QStringList{"https://a.example/auth", "https://a.example/token", "https://a.example/device", "mail offline", "", ""};
        // An empty device address is no error. The provider resolves without it, and a device
        // sign-in is turned down later, as deviceSignInNotOffered shows.
        QTest::newRow("custom, http to this machine, no device flow")
            << QStringList{"custom", "id", "", "http://127.0.0.1:8080/auth", "http://localhost:8080/token", "", "mail", ""}
            << "" << QStringList{"http://127.0.0.1:8080/auth", "http://localhost:8080/token", "", "mail", "", ""};
        QTest::newRow("custom, http to ::1")
            << QStringList{"custom", "id", "", "http://[::1]:9/auth", "http://[::1]:9/token", "http://[::1]:9/dev", "mail", ""}
            << "" << QStringList{"http://[::1]:9/auth", "http://[::1]:9/token", "http://[::1]:9/dev", "mail", "", ""};
        QTest::newRow("custom, http token address elsewhere")
            << QStringList{"custom", "id", "", "https://a.example/auth", "http://a.example/token", "", "mail", ""}
            << "The [OAuth2] key TokenUrl must be an https address (or http on this machine)." << none;
        QTest::newRow("custom, http authorization address elsewhere")
            << QStringList{"custom", "id", "", "http://a.example/auth", "https://a.example/token", "", "mail", ""}
            << "The [OAuth2] key AuthorizationUrl must be an https address (or http on this machine)." << none;
        QTest::newRow("custom, http device address elsewhere")
            << QStringList{"custom", "id", "", "https://a.example/auth", "https://a.example/token", "http://10.0.0.1/d", "mail", ""}
            << "The [OAuth2] key DeviceAuthorizationUrl must be an https address (or http on this machine)." << none;
        QTest::newRow("custom, another scheme")
            << QStringList{"custom", "id", "", "https://a.example/auth", "ftp://a.example/token", "", "mail", ""}
            << "The [OAuth2] key TokenUrl" << none;
        QTest::newRow("custom, not an address")
            << QStringList{"custom", "id", "", "https://a.example/auth", "token", "", "mail", ""}
            << "The [OAuth2] key TokenUrl" << none;
        QTest::newRow("custom, a fragment")
            << QStringList{"custom", "id", "", "https://a.example/auth#x", "https://a.example/token", "", "mail", ""}
            << "The [OAuth2] key AuthorizationUrl" << none;
        QTest::newRow("custom without authorization address")
            << QStringList{"custom", "id", "", "", "https://a.example/token", "", "mail", ""}
            << "The [OAuth2] key AuthorizationUrl" << none;
        QTest::newRow("custom without token address")
            << QStringList{"custom", "id", "", "https://a.example/auth", "", "", "mail", ""}
            << "The [OAuth2] key TokenUrl" << none;
        // The scope here is a single blank, which counts as empty. A custom provider has no
        // default scope to fall back on, unlike the two named ones.
        QTest::newRow("custom without scope")
            << QStringList{"custom", "id", "", "https://a.example/auth", "https://a.example/token", "", " ", ""}
            << "The [OAuth2] key Scope" << none;
        QTest::newRow("google without client id") << QStringList{"google", " ", "", "", "", "", "", ""}
                                                  << "The [OAuth2] key ClientId" << none;
        QTest::newRow("custom without client id")
            << QStringList{"custom", "", "", "https://a.example/auth", "https://a.example/token", "", "mail", ""}
            << "The [OAuth2] key ClientId" << none;
        QTest::newRow("unknown provider") << QStringList{"yahoo", "id", "", "", "", "", "", ""}
                                          << "The [OAuth2] key Provider" << none;
        QTest::newRow("no provider") << QStringList{"", "id", "", "", "", "", "", ""}
                                     << "the [OAuth2] key Provider is empty" << none;
        // The mechanism is trimmed and put in capitals, so " xoauth2 " becomes "XOAUTH2". Left
        // empty, as in the rows above, it stays empty in the result.
        QTest::newRow("mechanism xoauth2") << QStringList{"google", "id", "", "", "", "", "", " xoauth2 "} << ""
                                           << QStringList{gAuth, gToken, gDevice, GoogleScope(), "XOAUTH2", "refused"};
        QTest::newRow("mechanism OAuthBearer") << QStringList{"microsoft", "id", "", "", "", "", "", "OAuthBearer"} << ""
                                               << msUrls("common") + QStringList{MicrosoftScope(), "OAUTHBEARER", ""};
        QTest::newRow("mechanism PLAIN") << QStringList{"google", "id", "", "", "", "", "", "PLAIN"}
                                         << "The [OAuth2] key Mechanism" << none;
    }
    void resolveProvider()
    {
        QFETCH(QStringList, given);
        QFETCH(QString, error);
        QFETCH(QStringList, expected);
        // The positions in `given` and `expected` follow the order noted beside the columns; a new
        // field has to be added to the rows and to both lists here.
        OAuthSettings s;
        s.provider = given[0];
        s.clientId = given[1];
        s.tenant = given[2];
        s.authorizationUrl = given[3];
        s.tokenUrl = given[4];
        s.deviceAuthorizationUrl = given[5];
        s.scope = given[6];
        s.mechanism = given[7];
        QString why;
        const std::optional<OAuthProvider> p = ResolveOAuthProvider(s, &why);
        if (!error.isEmpty()) {
            QVERIFY2(!p, qPrintable(p ? p->tokenUrl.toString() : QString()));
            QVERIFY2(why.contains(error), qPrintable(why));
            // The error is shown to the user as a full sentence, so it must end with a full stop
            // even where the row compares only a part of it.
            QVERIFY2(why.endsWith(QLatin1Char('.')), qPrintable(why));
            return;
        }
        QVERIFY2(p, qPrintable(why));
        QCOMPARE(p->clientId, given[1].trimmed());
        QCOMPARE(p->authorizationUrl.toString(), expected[0]);
        QCOMPARE(p->tokenUrl.toString(), expected[1]);
        QCOMPARE(p->deviceAuthorizationUrl.toString(), expected[2]);
        QCOMPARE(p->scope, expected[3]);
        QCOMPARE(p->mechanism, expected[4]);
        // The sixth expected entry is the word "refused" or empty. Only the Google rows carry it,
        // since they have a device address and still must not offer that flow.
        QCOMPARE(p->deviceFlowRefused, expected[5] == QLatin1String("refused"));
        // Whatever resolves must also pass the check the OAuth code itself makes on addresses, so
        // that settings and sign-in do not disagree about what is acceptable.
        for (const QUrl &u : {p->authorizationUrl, p->tokenUrl})
            QVERIFY(OAuth::isAcceptableEndpoint(u));
    }

    // --- the INI file --------------------------------------------------------

    void iniRoundTrip()
    {
        // The packed settings and the unencrypted-login flag are neighbours in the same file. They
        // are stored first so that the later checks can show that writing the [OAuth2] group
        // leaves them as they were.
        m_fresh->storePacked(QStringLiteral("pop.example.com|995|arch1||10|/srv/archive.db"));
        QVERIFY(SetAllowUnencryptedLogin(true));
        QVERIFY(!OAuthSignInConfigured());
        // With nothing stored yet, reading gives the default-constructed settings rather than an
        // error.
        QCOMPARE(ReadOAuthSettings(), OAuthSettings());

        OAuthSettings s;
        s.provider = QStringLiteral("microsoft");
        s.clientId = QStringLiteral("9e5f94bc-e8a4-4e73-b8be-63364c29d753");
        // Commas, semicolons and the number sign have a meaning in INI files; a bare comma, for
        // one, makes QSettings read a list. The value must come back as a single unchanged string.
        s.clientSecret = QStringLiteral("desktop, not=secret; #1");
        s.tenant = QStringLiteral("contoso.onmicrosoft.com");
        s.authorizationUrl = QStringLiteral("https://a.example/auth?x=1&y=2");
        s.tokenUrl = QStringLiteral("https://a.example/token");
        s.deviceAuthorizationUrl = QStringLiteral("https://a.example/device");
        s.scope = QStringLiteral("https://outlook.office.com/POP.AccessAsUser.All offline_access");
        s.mechanism = QStringLiteral("XOAUTH2");
        QString error;
        QVERIFY2(WriteOAuthSettings(s, &error), qPrintable(error));
        QCOMPARE(ReadOAuthSettings(), s);
        QVERIFY(OAuthSignInConfigured());

        const QString ini = m_fresh->iniPath(QStringLiteral("Ordenix Server"));
        {
            // Reads the file directly to pin the key names users edit by hand, which a round trip
            // through the same two functions would not notice. The braces end this object's life
            // before the file is written again.
            QSettings raw(ini, QSettings::IniFormat);
            QCOMPARE(raw.value(QStringLiteral("OAuth2/Provider")).toString(), s.provider);
            QCOMPARE(raw.value(QStringLiteral("OAuth2/DeviceAuthorizationUrl")).toString(), s.deviceAuthorizationUrl);
            QCOMPARE(raw.value(QStringLiteral("Connection/AllowUnencryptedLogin")).toString(), QStringLiteral("true"));
        }
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("pop.example.com|995|arch1||10|/srv/archive.db"));

        // Emptied values leave the file; the others and the other groups stay.
        OAuthSettings fewer = s;
        fewer.tenant.clear();
        fewer.clientSecret.clear();
        // Blanks count as empty: the key disappears from the file and reads back as "". That is
        // why the expected copy is cleared after the write and before the comparison.
        fewer.mechanism = QStringLiteral("  ");
        QVERIFY2(WriteOAuthSettings(fewer, &error), qPrintable(error));
        fewer.mechanism.clear();
        QCOMPARE(ReadOAuthSettings(), fewer);
        {
            QSettings raw(ini, QSettings::IniFormat);
            raw.beginGroup(QStringLiteral("OAuth2"));
            QVERIFY(!raw.contains(QStringLiteral("Tenant")));
            QVERIFY(!raw.contains(QStringLiteral("ClientSecret")));
            QVERIFY(!raw.contains(QStringLiteral("Mechanism")));
            QVERIFY(raw.contains(QStringLiteral("ClientId")));
        }
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("pop.example.com|995|arch1||10|/srv/archive.db"));
        QVERIFY(AllowUnencryptedLogin());

        // A value edited by hand is read with its blanks removed.
        {
            QSettings raw(ini, QSettings::IniFormat);
            // Written to the file at the latest when `raw` is destroyed at the end of this block,
            // so ReadOAuthSettings below finds it.
            raw.setValue(QStringLiteral("OAuth2/Provider"), QStringLiteral("  Google "));
        }
        QCOMPARE(ReadOAuthSettings().provider, QStringLiteral("Google"));

        // Nothing provider-like left: password login again.
        QVERIFY(WriteOAuthSettings(OAuthSettings(), &error));
        // Whether sign-in is configured follows from what is stored: writing empty settings is
        // enough to turn it off again, with the packed settings still in place.
        QVERIFY(!OAuthSignInConfigured());
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("pop.example.com|995|arch1||10|/srv/archive.db"));
    }

    void iniWriteFailureIsReported()
    {
        // A file where the settings folder should be.
        QFile blocker(m_fresh->path() + QStringLiteral("/ordenix"));
        // An ordinary file with the folder's name keeps the folder from being made. Unlike removed
        // permissions, this also works when the test runs as root.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        OAuthSettings s;
        s.provider = QStringLiteral("google");
        QString error;
        QVERIFY(!WriteOAuthSettings(s, &error));
        QVERIFY2(error.startsWith(QStringLiteral("The settings could not be stored: ")), qPrintable(error));
    }

    // --- where the token is kept --------------------------------------------

    void storeChoice()
    {
        // The key holds the provider in small letters, then login and host, so "Google" and
        // "google" find the same entry while two logins at one host have separate ones.
        QCOMPARE(RefreshTokenKey(account(QStringLiteral("Google"), QStringLiteral("arch1"))),
                 QStringLiteral("oauth2-refresh:google:arch1@pop.example.com"));
        QCOMPARE(TokenFilePath(), QString());
        // The choice is checked from the weakest to the strongest: with neither set the keyring is
        // used, then the environment variable names a file, then SetTokenFile overrides that.
        QCOMPARE(RefreshTokenStoreFor(account("google", "arch1"))->where(), QStringLiteral("the keyring"));

        const QString fromEnvironment = m_dir->path() + QStringLiteral("/env.json");
        qputenv("ORDENIX_TOKEN_FILE", QFile::encodeName(fromEnvironment));
        QCOMPARE(TokenFilePath(), fromEnvironment);
        QCOMPARE(RefreshTokenStoreFor(account("google", "arch1"))->where(), fromEnvironment);

        // --token-file wins, made absolute.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        // A relative name is resolved when it is set, not when it is used. The old working folder
        // is restored before the check, and "sub/../given.json" must still mean given.json in the
        // test's folder, though "sub" does not exist.
        SetTokenFile(QStringLiteral("sub/../given.json"));
        QDir::setCurrent(before);
        QCOMPARE(TokenFilePath(), m_dir->path() + QStringLiteral("/given.json"));
        QCOMPARE(RefreshTokenStoreFor(account("google", "arch1"))->where(), m_dir->path() + QStringLiteral("/given.json"));
        // An empty name withdraws the choice, and the environment variable counts again.
        SetTokenFile(QString());
        QCOMPARE(TokenFilePath(), fromEnvironment);
    }

    void keyringRoundTrip()
    {
        if (!m_keyring)
            QSKIP("needs the test keyring (tests/support/run-tests.sh)");
        // The two accounts differ in the login alone, so anything that keeps their tokens apart
        // must come from the login in the key.
        const RefreshTokenAccount a = account(QStringLiteral("google"), QStringLiteral("arch1"));
        const RefreshTokenAccount b = account(QStringLiteral("google"), QStringLiteral("arch2"));
        auto storeA = KeyringRefreshTokens(a);
        auto storeB = KeyringRefreshTokens(b);
        QCOMPARE(storeA->where(), QStringLiteral("the keyring"));
        QString problem;

        // An account without an entry is NotFound, not Failed: a missing token is an ordinary
        // state and must stay distinct from a keyring that does not work.
        QCOMPARE(readToken(*storeA, &problem).status, Status::NotFound);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        Written w = writeToken(*storeA, QStringLiteral("refresh-of-a"), &problem);
        QVERIFY2(w.status == Status::Ok && problem.isEmpty(), qPrintable(w.reason + problem));
        // Reads the entry through the credential store under the computed key, which proves where
        // the token went and not merely that the same store can read it back.
        QCOMPARE(KeyringWait::readPassword(RefreshTokenKey(a)).password, QStringLiteral("refresh-of-a"));

        // The other account sees nothing of it, and keeps its own.
        QCOMPARE(readToken(*storeB, &problem).status, Status::NotFound);
        w = writeToken(*storeB, QStringLiteral("refresh-of-b"), &problem);
        QCOMPARE(w.status, Status::Ok);
        OAuth::RefreshTokenStore::ReadResult r = readToken(*storeA, &problem);
        QCOMPARE(r.status, Status::Ok);
        QCOMPARE(r.refreshToken, QStringLiteral("refresh-of-a"));

        // A rotated token replaces the kept one.
        QCOMPARE(writeToken(*storeA, QStringLiteral("rotated-of-a"), &problem).status, Status::Ok);
        QCOMPARE(readToken(*storeA, &problem).refreshToken, QStringLiteral("rotated-of-a"));

        QCOMPARE(removeToken(*storeA, &problem).status, Status::Ok);
        QCOMPARE(readToken(*storeA, &problem).status, Status::NotFound);
        // Removing what is gone counts as success, because the state asked for is reached.
        QCOMPARE(removeToken(*storeA, &problem).status, Status::Ok); // already gone
        r = readToken(*storeB, &problem);
        QCOMPARE(r.refreshToken, QStringLiteral("refresh-of-b"));
        QCOMPARE(removeToken(*storeB, &problem).status, Status::Ok);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The pop3 password entry is another entry and was never touched.
        QCOMPARE(KeyringWait::readPassword().status, CredentialStore::Status::NotFound);
    }

    void storeGoneDropsItsAnswer()
    {
        // The counter is shared so that an answer arriving after the block would be counted, not
        // written to a dead variable. The store is destroyed before any event loop runs, so its
        // queued answer is still outstanding at that moment and has to be dropped.
        auto called = std::make_shared<int>(0);
        {
            auto store = FileRefreshTokens(tokenPath(), account("google", "arch1"));
            store->write(QStringLiteral("t"), [called](Status, const QString &) { ++*called; });
        }
        // Gives a queued answer the chance to arrive; without running the event loop the count
        // would be 0 in any case and prove nothing.
        QTest::qWait(50);
        QCOMPARE(*called, 0);
        // It was written all the same.
        QVERIFY(fileBytes(tokenPath()).contains("\"refreshToken\""));
    }

    // --- the token file -------------------------------------------------------

    void tokenFileWrittenPrivately()
    {
        const RefreshTokenAccount a = account(QStringLiteral("Microsoft"), QStringLiteral("arch1@example.com"));
        auto store = FileRefreshTokens(tokenPath(), a);
        QCOMPARE(store->where(), tokenPath());
        QString problem;
        QCOMPARE(readToken(*store, &problem).status, Status::NotFound);

        // An existing file readable by others is replaced by one that is not,
        // whatever the umask.
        QVERIFY(putFile(tokenPath(), "old", 0644));
        // With a umask of 0 the system takes no permission bits away, so the 0600 found below must
        // have been asked for by the store. The umask belongs to the whole process and is
        // therefore put back before any check can return.
        const mode_t oldMask = ::umask(0);
        const Written w = writeToken(*store, QStringLiteral("refresh/+=token"), &problem);
        ::umask(oldMask);
        QVERIFY2(w.status == Status::Ok && problem.isEmpty(), qPrintable(w.reason + problem));

        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link in its place would not pass as the
        // regular file behind it.
        QCOMPARE(::lstat(QFile::encodeName(tokenPath()).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        // The mask 07777 takes in the set-id and sticky bits as well, so nothing beyond reading
        // and writing by the owner may be set.
        QCOMPARE(int(st.st_mode & 07777), 0600);
        QCOMPARE(entriesOf(m_dir->path()), QStringList{QStringLiteral("tokens.json")}); // no temporary left

        const QJsonObject o = QJsonDocument::fromJson(fileBytes(tokenPath())).object();
        QStringList keys = o.keys();
        keys.sort();
        // The exact list of keys is compared, so a new entry in the file fails here until someone
        // decides that it may be stored. The loop after it insists that no key speaks of an access
        // token.
        QCOMPARE(keys, (QStringList{"clientId", "host", "login", "provider", "refreshToken", "tokenUrl", "version"}));
        for (const QString &k : keys)
            QVERIFY2(!k.contains(QLatin1String("access"), Qt::CaseInsensitive), qPrintable(k));
        QCOMPARE(o.value("version").toInt(), 1);
        QCOMPARE(o.value("provider").toString(), QStringLiteral("microsoft"));
        QCOMPARE(o.value("host").toString(), a.host);
        QCOMPARE(o.value("login").toString(), a.login);
        QCOMPARE(o.value("clientId").toString(), a.clientId);
        QCOMPARE(o.value("tokenUrl").toString(), a.tokenUrl);
        QCOMPARE(o.value("refreshToken").toString(), QStringLiteral("refresh/+=token"));

        // Read back, by another store of the same account (host in any case).
        RefreshTokenAccount same = a;
        // "POP.EXAMPLE.COM" must find the token stored for "pop.example.com", since host names do
        // not differ by case.
        same.host = a.host.toUpper();
        auto again = FileRefreshTokens(tokenPath(), same);
        const OAuth::RefreshTokenStore::ReadResult r = readToken(*again, &problem);
        QVERIFY2(r.status == Status::Ok, qPrintable(r.reason + problem));
        QCOMPARE(r.refreshToken, QStringLiteral("refresh/+=token"));

        // No token is no write.
        QCOMPARE(writeToken(*store, QString(), &problem).status, Status::Failed);
        QCOMPARE(readToken(*store, &problem).refreshToken, QStringLiteral("refresh/+=token"));

        // Removed, and removing again is no failure.
        QCOMPARE(removeToken(*store, &problem).status, Status::Ok);
        QVERIFY(!QFile::exists(tokenPath()));
        QCOMPARE(removeToken(*store, &problem).status, Status::Ok);
        QCOMPARE(readToken(*store, &problem).status, Status::NotFound);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void failedWriteKeepsOldFile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reasonPart");
        QTest::newRow("the disk takes no more bytes") << "size limit" << "could not be written";
        QTest::newRow("the folder is not writable") << "read-only folder" << "could not be written";
    }
    void failedWriteKeepsOldFile()
    {
        QFETCH(QString, how);
        QFETCH(QString, reasonPart);
        const RefreshTokenAccount a = account("google", "arch1");
        QString folder = m_dir->path();
        if (how == QLatin1String("read-only folder")) {
            // Permission bits do not hold root back, so the write would succeed and the row would
            // test nothing.
            if (::geteuid() == 0)
                QSKIP("root writes into a read-only folder all the same");
            folder += QStringLiteral("/locked");
            QVERIFY(QDir().mkpath(folder));
        }
        const QString path = folder + QStringLiteral("/tokens.json");
        auto store = FileRefreshTokens(path, a);
        QString problem;
        // Both rows begin with a successful write while nothing is in the way; its bytes are what
        // must survive the failed one.
        QCOMPARE(writeToken(*store, QStringLiteral("the-old-token"), &problem).status, Status::Ok);
        const QByteArray before = fileBytes(path);

        Written w;
        if (how == QLatin1String("size limit")) {
            // Files of this process may hold 16 bytes: the write of the new
            // file fails part way (EFBIG instead of SIGXFSZ).
            struct rlimit old {};
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
            // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it
            // lets the write return an error the store can report.
            auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = old;
            // Lowers the soft limit alone. The hard limit keeps its value, and that allows an
            // ordinary user to raise the soft one again afterwards.
            small.rlim_cur = 16;
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
            // The limit applies to all files this process writes, test logs included, so it
            // surrounds this single call. It is lifted before the old signal handler returns, so
            // no write meets the limit with the default handling in place.
            w = writeToken(*store, QStringLiteral("the-new-token-which-is-longer"), &problem);
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        } else {
            // 0500 still lets the folder be entered and listed, but no file can be created or
            // renamed in it. The old token file itself stays readable.
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
            w = writeToken(*store, QStringLiteral("the-new-token"), &problem);
            ::chmod(QFile::encodeName(folder).constData(), 0700);
        }
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(w.status, Status::Failed);
        QVERIFY2(w.reason.contains(path) && w.reason.contains(reasonPart), qPrintable(w.reason));
        // "token-" occurs in the longer new token and not in the path or in the phrase "token
        // file", so it catches a leaked token where a search for plain "token" would match the
        // message itself.
        QVERIFY2(!w.reason.contains(QLatin1String("token-")), qPrintable(w.reason));
        QCOMPARE(fileBytes(path), before);
        // One name in the folder means that the failed attempt also cleared away any temporary
        // file it had begun.
        QCOMPARE(entriesOf(folder), QStringList{QStringLiteral("tokens.json")});
        QCOMPARE(readToken(*store, &problem).refreshToken, QStringLiteral("the-old-token"));
    }

    void writeRefusesWhatIsNotAFile()
    {
        QString problem;
        // The folder is not made.
        const QString missing = m_dir->path() + QStringLiteral("/no-such-folder/tokens.json");
        // The store is a temporary that lives to the end of this full expression, which includes
        // the waiting inside writeToken. It is therefore still there when its answer arrives.
        Written w = writeToken(*FileRefreshTokens(missing, account("google", "arch1")), QStringLiteral("t"), &problem);
        QCOMPARE(w.status, Status::Failed);
        QVERIFY2(w.reason.contains(missing) && w.reason.contains(QLatin1String("folder")), qPrintable(w.reason));
        QVERIFY(!QFile::exists(m_dir->path() + QStringLiteral("/no-such-folder")));

        // A symbolic link stays a link, its target untouched.
        const QString target = m_dir->path() + QStringLiteral("/target");
        QVERIFY(putFile(target, "mine", 0600));
        QVERIFY(QFile::link(target, tokenPath()));
        w = writeToken(*FileRefreshTokens(tokenPath(), account("google", "arch1")), QStringLiteral("t"), &problem);
        QCOMPARE(w.status, Status::Failed);
        QVERIFY2(w.reason.contains(tokenPath()) && w.reason.contains(QLatin1String("symbolic link")), qPrintable(w.reason));
        // These two checks cover two different mistakes: renaming a new file over the path would
        // replace the link, and writing through it would change the target.
        QVERIFY(QFileInfo(tokenPath()).isSymLink());
        QCOMPARE(fileBytes(target), QByteArray("mine"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void refusedTokenFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reasonPart");
        QTest::newRow("readable by others") << "0644" << "permissions 644";
        QTest::newRow("readable by the group") << "0640" << "permissions 640";
        QTest::newRow("a symbolic link to a good file") << "symlink" << "symbolic link";
        QTest::newRow("a folder") << "folder" << "is a folder";
        QTest::newRow("a FIFO") << "fifo" << "FIFO";
        QTest::newRow("100 KB") << "large" << "too large";
        QTest::newRow("another provider") << "provider" << "is for another account (microsoft, arch1 at pop.example.com)";
        QTest::newRow("another login") << "login" << "is for another account (google, arch2 at pop.example.com)";
        QTest::newRow("another host") << "host" << "is for another account (google, arch1 at pop.other.example)";
        QTest::newRow("not JSON") << "text" << "JSON";
        QTest::newRow("JSON without a token") << "notoken" << "holds no refresh token";
        QTest::newRow("another version") << "version" << "version";
        QTest::newRow("of another user") << "owner" << "another user";
    }
    // Each kind starts from a file that would be accepted and changes one thing, so the refusal
    // can be traced to that one thing. The reason must name the file and must not contain the
    // token.
    void refusedTokenFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reasonPart);
        const QString path = tokenPath();
        const QByteArray name = QFile::encodeName(path);
        const QString token = QStringLiteral("kept-refresh-token");
        const QByteArray good = tokenJson("google", "pop.example.com", "arch1", token);
        if (kind == "0644" || kind == "0640") {
            // The row's name is also the mode, read as octal: "0640" gives 416, which is 0640. The
            // content is good, so the permissions are the sole ground for refusing it.
            QVERIFY(putFile(path, good, kind.toInt(nullptr, 8)));
        } else if (kind == "symlink") {
            // The link's target is a proper file with mode 0600; what is refused is the link and
            // not what it leads to.
            QVERIFY(putFile(path + ".real", good, 0600));
            QVERIFY(QFile::link(path + ".real", path));
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "fifo") {
            // A plain blocking open of a FIFO for reading waits until a writer comes, and here
            // none does. The store has to notice the type without getting stuck, or the read ends
            // as "no answer".
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        } else if (kind == "large") {
            QByteArray big = good;
            // The 102400 blanks go in right after the opening brace, where JSON allows them. The
            // document stays valid and only its size is wrong.
            big.insert(1, QByteArray(100 * 1024, ' '));
            QVERIFY(putFile(path, big, 0600));
        } else if (kind == "provider") {
            QVERIFY(putFile(path, tokenJson("Microsoft", "pop.example.com", "arch1", token), 0600));
        } else if (kind == "login") {
            QVERIFY(putFile(path, tokenJson("google", "pop.example.com", "arch2", token), 0600));
        } else if (kind == "host") {
            QVERIFY(putFile(path, tokenJson("google", "pop.other.example", "arch1", token), 0600));
        } else if (kind == "text") {
            // The bare token as text, as if someone had pasted it into the file. A parser's
            // message that quotes its input would show the token, which the last check of this
            // test rules out.
            QVERIFY(putFile(path, token.toUtf8() + "\n", 0600));
        } else if (kind == "notoken") {
            QVERIFY(putFile(path, tokenJson("google", "pop.example.com", "arch1", QString()), 0600));
        } else if (kind == "version") {
            QByteArray other = good;
            other.replace("\"version\": 1", "\"version\": 2");
            // Guards the replacement above: if the JSON were laid out differently nothing would be
            // replaced, and the row would be testing a good file.
            QVERIFY(other != good);
            QVERIFY(putFile(path, other, 0600));
        } else if (kind == "owner") {
            if (::geteuid() != 0)
                QSKIP("only root can give a file to another user");
            QVERIFY(putFile(path, good, 0600));
            // The mode is still 0600, and root can read the file all the same, so the refusal has
            // to come from comparing the owner.
            QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        }

        auto store = FileRefreshTokens(path, account("google", "arch1"));
        QString problem;
        const OAuth::RefreshTokenStore::ReadResult r = readToken(*store, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(r.status, Status::Failed);
        QVERIFY(r.refreshToken.isEmpty());
        QVERIFY2(r.reason.contains(QStringLiteral("the token file \"%1\"").arg(path)), qPrintable(r.reason));
        QVERIFY2(r.reason.contains(reasonPart), qPrintable(r.reason));
        QVERIFY2(!r.reason.contains(token), qPrintable(r.reason));
    }

    // --- signing in --------------------------------------------------------------

    void browserSignIn_data()
    {
        QTest::addColumn<bool>("deny");
        // The outcome travels as an int, which QFETCH can handle without a metatype for the enum.
        QTest::addColumn<int>("outcome");
        QTest::newRow("consent") << false << int(AccountSignIn::Outcome::SignedIn);
        QTest::newRow("access denied") << true << int(AccountSignIn::Outcome::Refused);
    }
    void browserSignIn()
    {
        QFETCH(bool, deny);
        QFETCH(int, outcome);
        AuthServer server;
        QVERIFY(server.start(deny ? QStringList{QStringLiteral("--deny")} : QStringList()));
        SetTokenFile(tokenPath());
        // The account is written out because its client id and token address must be those of this
        // server. The same account reads the token back below, since a token file belonging to
        // another account is refused.
        const RefreshTokenAccount a{QStringLiteral("custom"), QStringLiteral("127.0.0.1"), QStringLiteral("arch1"),
                                    QStringLiteral("ordenix-test"), server.url(QStringLiteral("/token")).toString()};

        QNetworkAccessManager nam;
        AccountSignIn sign;
        sign.setTimeoutMs(60000);
        QList<QUrl> opened;
        // Stands in for the program that would open a browser: the address is fetched at once, and
        // the redirect brings the answer to the sign-in's own listener.
        connect(&sign, &AccountSignIn::openAddress, &sign, [&](const QUrl &address) {
            opened << address;
            openInBrowser(nam, address);
        });
        sign.start(server.provider(), a, AccountSignIn::Flow::Browser);
        const SignInEnd end = awaitEnd(sign, 60000);
        QCOMPARE(end.count, 1);
        QVERIFY2(int(end.outcome) == outcome, qPrintable(outcomeName(end.outcome) + QStringLiteral(": ") + end.reason));
        // The address is handed out once, for consent and denial alike.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(opened.first().path(), QStringLiteral("/authorize"));

        if (deny) {
            // A denied sign-in must not leave a token file behind, not even an empty one.
            QVERIFY(!QFile::exists(tokenPath()));
            return;
        }
        QVERIFY2(end.reason.contains(tokenPath()), qPrintable(end.reason));
        QString problem;
        const OAuth::RefreshTokenStore::ReadResult kept = readToken(*FileRefreshTokens(tokenPath(), a), &problem);
        QVERIFY2(kept.status == Status::Ok, qPrintable(kept.reason + problem));
        // The success message says where the token was kept, but must not show the token.
        QVERIFY(!end.reason.contains(kept.refreshToken));
        QVERIFY(serverTakesRefreshToken(nam, server, kept.refreshToken));
    }

    void deviceSignIn()
    {
        AuthServer server;
        QVERIFY(server.start());
        SetTokenFile(tokenPath());
        const RefreshTokenAccount a{QStringLiteral("custom"), QStringLiteral("127.0.0.1"), QStringLiteral("arch1"),
                                    QStringLiteral("ordenix-test"), server.url(QStringLiteral("/token")).toString()};
        QNetworkAccessManager nam;
        AccountSignIn sign;
        // The server is started with an interval of one second. Lowering the sign-in's own minimum
        // to match keeps the polling, and so the test, short.
        sign.setMinimumIntervalSeconds(1);
        QStringList codes;
        QList<QUrl> shown;
        int approved = 0;
        connect(&sign, &AccountSignIn::showCode, &sign, [&](const QUrl &uri, const QString &userCode, const QUrl &) {
            codes << userCode;
            shown << uri;
            // The user, on another device.
            const QByteArray body = QJsonDocument(QJsonObject{{"approve", userCode}}).toJson(QJsonDocument::Compact);
            // The approval is posted from within the slot, and post() runs the event loop while it
            // waits. The count is checked at the end, so a failed approval shows up as such and
            // not merely as a sign-in that did not succeed.
            if (post(nam, server.url(QStringLiteral("/admin")), "application/json", body).status == 200)
                ++approved;
        });
        sign.start(server.provider(), a, AccountSignIn::Flow::Device);
        const SignInEnd end = awaitEnd(sign, 90000);
        QCOMPARE(end.count, 1);
        QVERIFY2(end.outcome == AccountSignIn::Outcome::SignedIn, qPrintable(outcomeName(end.outcome) + ": " + end.reason));
        QCOMPARE(codes.size(), 1);
        QCOMPARE(approved, 1);
        QCOMPARE(shown.first(), server.url(QStringLiteral("/device")));
        QString problem;
        const OAuth::RefreshTokenStore::ReadResult kept = readToken(*FileRefreshTokens(tokenPath(), a), &problem);
        QVERIFY2(kept.status == Status::Ok, qPrintable(kept.reason + problem));
        QVERIFY(serverTakesRefreshToken(nam, server, kept.refreshToken));
    }

    void deviceSignInNotOffered_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QStringList>("reasonParts");
        QTest::newRow("google refuses it for mail")
            << "google" << QStringList{"Google refuses the device sign-in", "browser", "SSH", "token file"};
        QTest::newRow("custom without its address") << "custom" << QStringList{"DeviceAuthorizationUrl"};
    }
    void deviceSignInNotOffered()
    {
        QFETCH(QString, provider);
        QFETCH(QStringList, reasonParts);
        OAuthSettings s;
        s.provider = provider;
        s.clientId = QStringLiteral("id");
        // These addresses matter to the custom row alone; for "google" the fixed ones are used. No
        // server is started, since the sign-in is expected to fail without needing one.
        s.authorizationUrl = QStringLiteral("http://127.0.0.1:9/authorize");
        s.tokenUrl = QStringLiteral("http://127.0.0.1:9/token");
        s.scope = QStringLiteral("mail");
        QString error;
        const std::optional<OAuthProvider> p = ResolveOAuthProvider(s, &error);
        // Both rows resolve without an error. The refusal is the sign-in's, at the moment the
        // device flow is asked for, so the same settings remain usable with a browser.
        QVERIFY2(p, qPrintable(error));
        SetTokenFile(tokenPath());

        AccountSignIn sign;
        int codes = 0;
        connect(&sign, &AccountSignIn::showCode, &sign, [&] { ++codes; });
        auto end = std::make_shared<SignInEnd>();
        // Connected before start(), unlike in awaitEnd, so that an end reported inside the call
        // would be counted and caught by the check right after it.
        connect(&sign, &AccountSignIn::finished, &sign, [end](AccountSignIn::Outcome o, const QString &reason) {
            ++end->count;
            end->outcome = o;
            end->reason = reason;
        });
        sign.start(*p, account(provider, "arch1"), AccountSignIn::Flow::Device);
        QCOMPARE(end->count, 0); // never inside start()
        QTRY_COMPARE(end->count, 1);
        QTest::qWait(50);
        QCOMPARE(end->count, 1);
        QCOMPARE(end->outcome, AccountSignIn::Outcome::Failed);
        for (const QString &part : reasonParts)
            QVERIFY2(end->reason.contains(part), qPrintable(end->reason));
        // The user must not be shown a code for a flow that cannot work.
        QCOMPARE(codes, 0);
        QVERIFY(!QFile::exists(tokenPath()));
    }

    void signedInButNotKept()
    {
        AuthServer server;
        QVERIFY(server.start());
        // The folder does not exist and the store does not make it, so the sign-in itself succeeds
        // and the write that follows fails.
        const QString unwritable = m_dir->path() + QStringLiteral("/no-such-folder/tokens.json");
        SetTokenFile(unwritable);
        const RefreshTokenAccount a{QStringLiteral("custom"), QStringLiteral("127.0.0.1"), QStringLiteral("arch1"),
                                    QStringLiteral("ordenix-test"), server.url(QStringLiteral("/token")).toString()};
        QNetworkAccessManager nam;
        AccountSignIn sign;
        sign.setTimeoutMs(60000);
        connect(&sign, &AccountSignIn::openAddress, &sign, [&](const QUrl &address) { openInBrowser(nam, address); });
        sign.start(server.provider(), a, AccountSignIn::Flow::Browser);
        const SignInEnd end = awaitEnd(sign, 60000);
        QCOMPARE(end.count, 1);
        // NotKept is separate from Failed because the provider did give a token; the reason must
        // name the path so that the user can see what to put right.
        QVERIFY2(end.outcome == AccountSignIn::Outcome::NotKept, qPrintable(outcomeName(end.outcome) + ": " + end.reason));
        QVERIFY2(end.reason.contains(unwritable), qPrintable(end.reason));
        QVERIFY(!QFile::exists(unwritable));
    }
};

// No widgets are used, so a QCoreApplication is enough and the test runs without a display. The
// sign-in announces its address and code by signals, which the tests answer themselves.
QTEST_GUILESS_MAIN(TestOAuthSettings)
#include "tst_oauth_settings.moc"
