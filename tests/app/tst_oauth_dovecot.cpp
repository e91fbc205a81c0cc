// OAuth 2.0 sign-in end to end: the program itself (`--authorize`,
// `--headless --once`, `--status --json`) against the test authorization
// server and the Dovecot that takes its access tokens, both started by
// run-tests.sh. The browser sign-in (xdg-open runs the BROWSER this test
// writes, which follows the provider's redirect back to the program's
// listener with curl), the device sign-in approved by the test, the refresh
// token kept in a token file or in the keyring, a refresh token the provider
// refuses (rotated away, revoked, expired), the token endpoint down, a server
// without the mechanisms, and the POP3 client's answer to the failure
// challenge of a refused access token.
//
// Each test function signs in as a login of its own (the tests share the
// authorization server and the Dovecot with other suites): arch5 the
// browser sign-ins, arch6 the device sign-in and the refused refresh tokens,
// arch7 the token endpoint and the refused access token, arch8 the server
// without the mechanisms.
#include "Pop3TestUtil.h"
#include "TestServices.h"
#include "KeyringWait.h"
#include "config/RefreshTokens.h"
#include "pop3/Pop3Client.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace {

constexpr int kRunMs = 30000;   // guards against a hang only

QByteArray message(const QString &subject)
{
    return "From: Sender <sender@example.org>\r\n"
           "To: Archive <archive@example.org>\r\n"
           "Subject: " + subject.toUtf8() + "\r\n"
           "Date: Tue, 5 Jan 2027 10:00:00 +0000\r\n"
           "Message-ID: <" + QByteArray::number(qHash(subject)) + ".oauth@example.org>\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n"
           "\r\n"
           "Archived after an OAuth 2.0 sign-in.\r\n";
}

// Bytes of a file from `offset` on (a log grows while it is read).
QByteArray readFrom(const QString &path, qint64 offset)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return {};
    return f.readAll();
}

qint64 sizeOf(const QString &path)
{
    return QFileInfo(path).size();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<QByteArray> linesWith(const QByteArray &text, const QByteArray &needle)
{
    QList<QByteArray> found;
    for (const QByteArray &line : text.split('\n'))
        if (line.contains(needle))
            found << line;
    return found;
}

// What looks like a token or a SASL response in `text`, or the first of
// `secrets` found in it; empty when nothing. The provider's tokens are 43
// characters of base64url; a SASL response with a token in it is a long
// run of base64.
QString leakIn(const QByteArray &text, const QStringList &secrets)
{
    for (const QString &secret : secrets)
        if (!secret.isEmpty() && text.contains(secret.toUtf8()))
            return QStringLiteral("the token %1... itself").arg(secret.left(6));
    static const QRegularExpression tokenLike(QStringLiteral("[A-Za-z0-9_-]{40,}|[A-Za-z0-9+/]{60,}"));
    const QRegularExpressionMatch m = tokenLike.match(QString::fromUtf8(text));
    if (m.hasMatch())
        return QStringLiteral("token-like text \"%1\"").arg(m.captured(0));
    return {};
}

// The output of --authorize without the sign-in address, whose state and
// code challenge are no secrets but look like tokens.
QByteArray withoutAddresses(const QByteArray &out)
{
    QByteArray kept;
    for (const QByteArray &line : out.split('\n')) {
        const QByteArray t = line.trimmed();
        if (!t.startsWith("http") && !t.startsWith("(or open"))
            kept += line + '\n';
    }
    return kept;
}

// One account of the program: its own settings, state, archive and token
// file, and a browser that signs in as `login`.
struct Account
{
    QTemporaryDir dir;
    QString login;
    QString archive;
    QString tokenFile;
    QString ini;
    QString stateFile;
    QString browserCalls;
    QProcessEnvironment env;
};

} // namespace

class TestOAuthDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void browserSignInThenCheck_data();
    void browserSignInThenCheck();
    void keyringKeepsTheRefreshToken();
    void deviceSignIn();
    void refusedRefreshToken_data();
    void refusedRefreshToken();
    void tokenEndpointDown();
    void serverWithoutTheMechanisms();
    void refusedAccessTokenAnswersTheChallenge_data();
    void refusedAccessTokenAnswersTheChallenge();
    void authorizeWithoutProvider();

private:
    std::unique_ptr<Account> account(const QString &login);
    bool writeSettings(const Account &a, const QString &host, int port, const QString &mechanism,
                       bool provider = true);
    TestServices::ProgramRun run(const Account &a, const QStringList &args,
                                 const QProcessEnvironment &extra = {});
    // --authorize (the browser flow) with the account's token file, or the
    // keyring when `keyring`.
    TestServices::ProgramRun authorize(const Account &a, bool keyring = false);
    TestServices::ProgramRun checkOnce(const Account &a, const QProcessEnvironment &extra = {});
    QJsonObject status(const Account &a);
    QJsonObject tokenFile(const QString &path);
    QString refreshToken(const QString &path) { return tokenFile(path).value("refreshToken").toString(); }
    // The authorization server's /admin and /admin/stats.
    QJsonObject http(const QByteArray &verb, const QString &path, const QJsonObject &body = {});
    QJsonObject admin(const QJsonObject &body) { return http("POST", "/admin", body); }
    int stat(const QString &name) { return http("GET", "/admin/stats").value(name).toInt(); }
    QStringList archivedSubjects(const QString &archive);
    // Waits until the OAuth Dovecot's log from `offset` on has a line with
    // `needle`.
    bool logShows(qint64 offset, const QByteArray &needle);

    std::optional<TestServices::Dovecot> m_dovecot;
    std::optional<TestServices::OAuthServer> m_server;
    QString m_log;
    QNetworkAccessManager m_net;
    QString m_httpError;   // of the last call to the authorization server
};

void TestOAuthDovecot::initTestCase()
{
    m_dovecot = TestServices::oauthDovecot();
    m_server = TestServices::oauthServer();
    if (!m_dovecot || !m_server)
        QSKIP("the OAuth 2.0 Dovecot and authorization server are not running (run through run-tests.sh)");
    for (const char *login : {"arch5", "arch6", "arch7", "arch8"})
        QVERIFY2(m_dovecot->users.contains(QLatin1String(login)), login);
    m_log = TestServices::oauthDovecotLog();
    QVERIFY2(QFileInfo::exists(m_log), qPrintable(m_log));
    http("GET", "/admin/stats");
    QVERIFY2(m_httpError.isEmpty(), qPrintable(m_httpError));
}

std::unique_ptr<Account> TestOAuthDovecot::account(const QString &login)
{
    auto a = std::make_unique<Account>();
    a->login = login;
    const QString home = a->dir.filePath("home");
    const QString config = home + "/.config";
    const QString state = home + "/.local/state";
    QDir().mkpath(config + "/ordenix");
    QDir().mkpath(state);
    a->ini = config + "/ordenix/Ordenix Server.ini";
    a->stateFile = state + "/ordenix/last-check.json";
    a->archive = a->dir.filePath("archive.mdb");
    a->tokenFile = a->dir.filePath("token.json");
    a->browserCalls = a->dir.filePath("browser-calls");

    // The browser: the provider consents at once (for the login the
    // address names), curl follows its redirect to the program.
    const QString browser = a->dir.filePath("browser");
    QFile script(browser);
    if (script.open(QIODevice::WriteOnly)) {
        script.write("#!/bin/sh\n"
                     "echo called >> '" + QFile::encodeName(a->browserCalls) + "'\n"
                     "exec curl -s -o /dev/null -L \"$1\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    a->env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"ORDENIX_TOKEN_FILE", "ORDENIX_POP3S_PORT", "DISPLAY", "WAYLAND_DISPLAY"})
        a->env.remove(QLatin1String(name));
    a->env.insert("HOME", home);
    a->env.insert("XDG_CONFIG_HOME", config);
    a->env.insert("XDG_STATE_HOME", state);
    a->env.insert("XDG_DATA_HOME", home + "/.local/share");
    a->env.insert("ORDENIX_CA_FILE", m_dovecot->caFile);
    a->env.insert("BROWSER", browser);
    return a;
}

bool TestOAuthDovecot::writeSettings(const Account &a, const QString &host, int port, const QString &mechanism,
                                     bool provider)
{
    QFile ini(a.ini);
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    ini.write("[InternetMailProperties]\nciPackedProperties=\""
              + QStringLiteral("%1|%2|%3||10|%4").arg(host).arg(port).arg(a.login, a.archive).toUtf8() + "\"\n");
    if (provider) {
        const QString url = m_server->url;
        ini.write(QStringLiteral("[OAuth2]\nProvider=custom\nClientId=%1\nAuthorizationUrl=%2/authorize\n"
                                 "TokenUrl=%2/token\nDeviceAuthorizationUrl=%2/device_authorization\n"
                                 "Scope=pop3 offline\nMechanism=%3\n")
                      .arg(m_server->clientId, url, mechanism)
                      .toUtf8());
    }
    return ini.flush();
}

TestServices::ProgramRun TestOAuthDovecot::run(const Account &a, const QStringList &args,
                                               const QProcessEnvironment &extra)
{
    QProcessEnvironment env = a.env;
    env.insert(extra);
    // As TestServices::runProgram, but what a run that hung had written is
    // kept for the failure's message.
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(ORDENIX_SERVER_BINARY, args);
    TestServices::ProgramRun r;
    const bool ended = p.waitForFinished(kRunMs);
    if (!ended) {
        p.kill();
        p.waitForFinished();
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    if (!ended)
        r.err += "\n(killed: no end within the time allowed)";
    else if (p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    return r;
}

TestServices::ProgramRun TestOAuthDovecot::authorize(const Account &a, bool keyring)
{
    return run(a, keyring ? QStringList{"--authorize"} : QStringList{"--authorize", "--token-file", a.tokenFile});
}

TestServices::ProgramRun TestOAuthDovecot::checkOnce(const Account &a, const QProcessEnvironment &extra)
{
    return run(a, {"--headless", "--once", "--token-file", a.tokenFile}, extra);
}

QJsonObject TestOAuthDovecot::status(const Account &a)
{
    const TestServices::ProgramRun r = run(a, {"--status", "--json"});
    return QJsonDocument::fromJson(r.out).object();
}

QJsonObject TestOAuthDovecot::tokenFile(const QString &path)
{
    return QJsonDocument::fromJson(readAll(path)).object();
}

QJsonObject TestOAuthDovecot::http(const QByteArray &verb, const QString &path, const QJsonObject &body)
{
    QNetworkRequest request(QUrl(m_server->url + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = verb == "POST" ? m_net.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact))
                                          : m_net.get(request);
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    guard.start(kRunMs);
    if (!reply->isFinished())
        loop.exec();
    const QByteArray answer = reply->isFinished() ? reply->readAll() : QByteArray();
    m_httpError = !reply->isFinished() ? QStringLiteral("%1 %2: no answer").arg(verb, path)
                  : reply->error() != QNetworkReply::NoError
                      ? QStringLiteral("%1 %2: %3").arg(verb, path, reply->errorString())
                      : QString();
    if (!m_httpError.isEmpty())
        qWarning("%s", qPrintable(m_httpError));
    reply->deleteLater();
    return QJsonDocument::fromJson(answer).object();
}

QStringList TestOAuthDovecot::archivedSubjects(const QString &archive)
{
    QStringList subjects;
    {
        QSqlDatabase db = TestServices::rawConnection(archive, "subjects");
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec("SELECT Subject FROM Messages ORDER BY ID"))
                while (q.next())
                    subjects << q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase("subjects");
    return subjects;
}

bool TestOAuthDovecot::logShows(qint64 offset, const QByteArray &needle)
{
    // Dovecot's log process writes the line shortly after the session.
    return QTest::qWaitFor([&] { return readFrom(m_log, offset).contains(needle); }, 15000);
}

void TestOAuthDovecot::browserSignInThenCheck_data()
{
    QTest::addColumn<QString>("mechanism");     // the setting
    QTest::addColumn<QString>("expected");      // what Dovecot logs
    QTest::addColumn<bool>("implicitTls");
    QTest::newRow("XOAUTH2, STLS") << "XOAUTH2" << "XOAUTH2" << false;
    QTest::newRow("OAUTHBEARER, STLS") << "OAUTHBEARER" << "OAUTHBEARER" << false;
    QTest::newRow("automatic, POP3S") << "" << "OAUTHBEARER" << true;
}

// A browser sign-in keeps the refresh token in the token file, and the check
// after it logs in with the mechanism set, archives the mailbox and empties
// it; no token shows anywhere but in that file.
void TestOAuthDovecot::browserSignInThenCheck()
{
    QFETCH(QString, mechanism);
    QFETCH(QString, expected);
    QFETCH(bool, implicitTls);
    const TestServices::Dovecot &dv = *m_dovecot;
    auto a = account("arch5");
    QVERIFY(a->dir.isValid());
    const int port = implicitTls ? dv.pop3sPort : dv.port;
    QVERIFY(port > 0);
    QVERIFY(writeSettings(*a, dv.host, port, mechanism));
    QCOMPARE(run(*a, {"--create-archive", a->archive}).exitCode, 0);
    QVERIFY(TestServices::clearMailbox(dv, a->login));
    const QStringList subjects = {"Signed in " + mechanism + " 1", "Signed in " + mechanism + " 2"};
    for (const QString &s : subjects)
        QVERIFY(TestServices::putMessage(dv, a->login, message(s)));

    const TestServices::ProgramRun signIn = authorize(*a);
    QVERIFY2(signIn.exitCode == 0, signIn.out + signIn.err);
    QVERIFY(signIn.out.contains("To sign in, open this address"));
    // The provider is told which mailbox signs in.
    QVERIFY2(signIn.out.contains("&login_hint=arch5"), signIn.out.constData());
    QVERIFY2(linesWith(signIn.out, "Signed in").value(0).contains("arch5 at " + dv.host.toUtf8()),
             signIn.out.constData());
    QCOMPARE(readAll(a->browserCalls), QByteArray("called\n"));

    // The token file: mode 0600, the refresh token and what it is used
    // with, nothing more.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(a->tokenFile).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    const QJsonObject kept = tokenFile(a->tokenFile);
    QStringList keys = kept.keys();
    keys.sort();
    QCOMPARE(keys, (QStringList{"clientId", "host", "login", "provider", "refreshToken", "tokenUrl", "version"}));
    QCOMPARE(kept.value("version").toInt(), 1);
    QCOMPARE(kept.value("provider").toString(), QStringLiteral("custom"));
    QCOMPARE(kept.value("host").toString(), dv.host);
    QCOMPARE(kept.value("login").toString(), a->login);
    QCOMPARE(kept.value("clientId").toString(), m_server->clientId);
    QCOMPARE(kept.value("tokenUrl").toString(), m_server->url + "/token");
    const QString first = kept.value("refreshToken").toString();
    QVERIFY(!first.isEmpty());

    const qint64 logOffset = sizeOf(m_log);
    QProcessEnvironment extra;
    if (implicitTls)
        extra.insert("ORDENIX_POP3S_PORT", QString::number(dv.pop3sPort));
    const TestServices::ProgramRun check = checkOnce(*a, extra);
    QVERIFY2(check.exitCode == 0, check.out + check.err);
    QVERIFY2(check.out.contains("+OK Logged in."), check.out.constData());
    // STLS on the plain port; none on the POP3S port.
    QCOMPARE(check.out.contains("Begin TLS"), !implicitTls);
    QVERIFY2(logShows(logOffset, "Login: user=<arch5>, method=" + expected.toUtf8() + ","),
             readFrom(m_log, logOffset).constData());

    QCOMPARE(archivedSubjects(a->archive), subjects);
    QCOMPARE(TestServices::mailboxCount(dv, a->login), 0);
    const QJsonObject last = status(*a);
    QCOMPARE(last.value("completed").toBool(), true);
    QCOMPARE(last.value("archived").toInt(), subjects.size());
    QCOMPARE(last.value("signInNeeded").toBool(), false);

    // The check refreshed the access token: the rotated refresh token was
    // kept. No token in any output, the settings or the state file.
    const QString second = refreshToken(a->tokenFile);
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    const QStringList secrets = {first, second};
    const QList<std::pair<const char *, QByteArray>> texts = {
        {"--authorize output", withoutAddresses(signIn.out + signIn.err)},
        {"check output", check.out + check.err},
        {"settings", readAll(a->ini)},
        {"last-check.json", readAll(a->stateFile)},
    };
    for (const auto &[where, text] : texts) {
        const QString leak = leakIn(text, secrets);
        QVERIFY2(leak.isEmpty(), qPrintable(QStringLiteral("%1 in %2").arg(leak, where)));
    }
}

// Without a token file the refresh token goes to the keyring, and the check
// reads it (and keeps the rotated one) there.
void TestOAuthDovecot::keyringKeepsTheRefreshToken()
{
    if (qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING"))
        QSKIP("no keyring in this session (run-tests.sh starts one)");
    const TestServices::Dovecot &dv = *m_dovecot;
    auto a = account("arch5");
    QVERIFY(writeSettings(*a, dv.host, dv.port, QString()));
    QCOMPARE(run(*a, {"--create-archive", a->archive}).exitCode, 0);
    QVERIFY(TestServices::clearMailbox(dv, a->login));
    QVERIFY(TestServices::putMessage(dv, a->login, message("Kept in the keyring")));

    const QString key = RefreshTokenKey({"custom", dv.host, a->login, m_server->clientId, m_server->url + "/token"});
    auto removeEntry = [&key] {
        QString reason;
        return KeyringWait::detail::waitForWrite(
            [&](CredentialStore::WriteDone done) { CredentialStore::deletePasswordInBackground(key, done); }, &reason);
    };
    QCOMPARE(removeEntry(), CredentialStore::Status::Ok);
    auto cleanup = qScopeGuard([&] { removeEntry(); });

    const TestServices::ProgramRun signIn = authorize(*a, true);
    QVERIFY2(signIn.exitCode == 0, signIn.out + signIn.err);
    const CredentialStore::ReadResult stored = KeyringWait::readPassword(key);
    QVERIFY2(stored.status == CredentialStore::Status::Ok, qPrintable(stored.reason));
    QVERIFY(!stored.password.isEmpty());
    // No file of the account's home (nor anything else of this test's
    // folder) holds it.
    for (QDirIterator it(a->dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        QVERIFY2(!readAll(path).contains(stored.password.toUtf8()), qPrintable(path));
    }

    const TestServices::ProgramRun check = run(*a, {"--headless", "--once"});
    QVERIFY2(check.exitCode == 0, check.out + check.err);
    QCOMPARE(archivedSubjects(a->archive), QStringList{"Kept in the keyring"});
    const CredentialStore::ReadResult rotated = KeyringWait::readPassword(key);
    QVERIFY2(rotated.status == CredentialStore::Status::Ok, qPrintable(rotated.reason));
    QVERIFY(!rotated.password.isEmpty());
    QVERIFY(rotated.password != stored.password);
    for (const QByteArray &text : {withoutAddresses(signIn.out + signIn.err), check.out + check.err,
                                   readAll(a->ini), readAll(a->stateFile)}) {
        const QString leak = leakIn(text, {stored.password, rotated.password});
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
    }
}

// The device flow: the program shows the code, the test approves it at the
// provider, the program keeps the token and the check archives.
void TestOAuthDovecot::deviceSignIn()
{
    const TestServices::Dovecot &dv = *m_dovecot;
    auto a = account("arch6");
    QVERIFY(writeSettings(*a, dv.host, dv.port, QString()));
    QCOMPARE(run(*a, {"--create-archive", a->archive}).exitCode, 0);
    QVERIFY(TestServices::clearMailbox(dv, a->login));
    QVERIFY(TestServices::putMessage(dv, a->login, message("Signed in on a device")));

    QProcess p;
    QProcessEnvironment env = a->env;
    env.remove("BROWSER");
    p.setProcessEnvironment(env);
    QByteArray out;
    QString userCode;
    QString approval;
    connect(&p, &QProcess::readyReadStandardOutput, this, [&] {
        out += p.readAllStandardOutput();
        if (!userCode.isEmpty())
            return;
        // The code is the line after "enter the code", on its own.
        const QList<QByteArray> lines = out.split('\n');
        for (int i = 0; i + 2 < lines.size(); ++i) {
            if (!lines.at(i).contains("enter the code"))
                continue;
            for (int j = i + 1; j + 1 < lines.size(); ++j) {
                if (!lines.at(j).trimmed().isEmpty()) {
                    userCode = QString::fromUtf8(lines.at(j).trimmed());
                    break;
                }
            }
        }
        if (userCode.isEmpty())
            return;
        const QJsonObject answer = admin({{"approve", userCode}, {"login", a->login}});
        approval = answer.contains("deny") ? QStringLiteral("approved") : QStringLiteral("not approved");
    });
    p.start(ORDENIX_SERVER_BINARY, {"--authorize", "--device", "--token-file", a->tokenFile});
    QVERIFY(p.waitForStarted());
    auto stop = qScopeGuard([&p] {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
    });
    QVERIFY(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, kRunMs));
    out += p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(QRegularExpression("^[A-Z]{4}-[A-Z]{4}$").match(userCode).hasMatch(), out.constData());
    QCOMPARE(approval, QStringLiteral("approved"));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 0, out + err);
    QVERIFY(out.contains(m_server->url.toUtf8() + "/device"));
    QVERIFY2(linesWith(out, "Signed in").value(0).contains("arch6 at " + dv.host.toUtf8()), out.constData());
    QVERIFY(!QFileInfo::exists(a->browserCalls));
    const QString kept = refreshToken(a->tokenFile);
    QVERIFY(!kept.isEmpty());

    const TestServices::ProgramRun check = checkOnce(*a);
    QVERIFY2(check.exitCode == 0, check.out + check.err);
    QCOMPARE(archivedSubjects(a->archive), QStringList{"Signed in on a device"});
    QCOMPARE(TestServices::mailboxCount(dv, a->login), 0);
    for (const QByteArray &text : {withoutAddresses(out + err), check.out + check.err}) {
        const QString leak = leakIn(text, {kept, refreshToken(a->tokenFile)});
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
    }
}

void TestOAuthDovecot::refusedRefreshToken_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("rotated away: a copy of the file before the check") << "rotated";
    QTest::newRow("revoked at the provider") << "revoked";
    QTest::newRow("expired at the provider") << "expired";
}

// A refresh token the provider refuses (invalid_grant): no connection, exit
// 1, signInNeeded, one line that names the account and says to sign in
// again. A new sign-in clears the state and the next check completes.
void TestOAuthDovecot::refusedRefreshToken()
{
    QFETCH(QString, how);
    const TestServices::Dovecot &dv = *m_dovecot;
    auto a = account("arch6");
    QVERIFY(writeSettings(*a, dv.host, dv.port, QString()));
    QCOMPARE(run(*a, {"--create-archive", a->archive}).exitCode, 0);
    QVERIFY(TestServices::clearMailbox(dv, a->login));
    const TestServices::ProgramRun signIn = authorize(*a);
    QVERIFY2(signIn.exitCode == 0, signIn.out + signIn.err);

    QString tokenFile = a->tokenFile;
    if (how == "rotated") {
        const QString copy = a->dir.filePath("token-before.json");
        QVERIFY(QFile::copy(a->tokenFile, copy));
        const TestServices::ProgramRun first = checkOnce(*a);
        QVERIFY2(first.exitCode == 0, first.out + first.err);
        QVERIFY(refreshToken(a->tokenFile) != refreshToken(copy));
        tokenFile = copy;
    } else if (how == "revoked") {
        const TestServices::ProgramRun first = checkOnce(*a);
        QVERIFY2(first.exitCode == 0, first.out + first.err);
        QVERIFY(admin({{"revoke_login", a->login}}).value("ended").toInt() > 0);
    } else {
        QVERIFY(admin({{"expire_refresh", a->login}}).value("ended").toInt() > 0);
    }

    QVERIFY(TestServices::putMessage(dv, a->login, message("After signing in again " + how)));
    const qint64 logOffset = sizeOf(m_log);
    const int refreshes = stat("token.refresh_token");
    const TestServices::ProgramRun refused = run(*a, {"--headless", "--once", "--token-file", tokenFile});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY(stat("token.refresh_token") > refreshes);
    const QList<QByteArray> lines = linesWith(refused.out, "sign in again");
    QVERIFY2(lines.size() == 1, refused.out.constData());
    QVERIFY2(lines.first().contains("arch6 at " + dv.host.toUtf8()), lines.first().constData());
    QVERIFY2(lines.first().contains("--authorize"), lines.first().constData());
    // No token, no connection.
    QVERIFY2(!refused.out.contains("+OK"), refused.out.constData());
    QJsonObject last = status(*a);
    QCOMPARE(last.value("completed").toBool(), false);
    QCOMPARE(last.value("signInNeeded").toBool(), true);
    QVERIFY(last.value("reason").toString().contains("sign in again"));
    QCOMPARE(TestServices::mailboxCount(dv, a->login), 1);

    // Signing in again clears it; the next check archives.
    const TestServices::ProgramRun again =
        run(*a, {"--authorize", "--token-file", tokenFile});
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    QCOMPARE(status(*a).value("signInNeeded").toBool(), false);
    const TestServices::ProgramRun check = run(*a, {"--headless", "--once", "--token-file", tokenFile});
    QVERIFY2(check.exitCode == 0, check.out + check.err);
    last = status(*a);
    QCOMPARE(last.value("completed").toBool(), true);
    QCOMPARE(last.value("signInNeeded").toBool(), false);
    QCOMPARE(archivedSubjects(a->archive), QStringList{"After signing in again " + how});
    // Dovecot saw this login once since the refused run: the check after
    // the new sign-in.
    QVERIFY(logShows(logOffset, "Login: user=<arch6>"));
    QCOMPARE(linesWith(readFrom(m_log, logOffset), "user=<arch6>").size(), 1);
}

// The token endpoint down (503 with an HTML page): the check ends before
// any connection, with a plain line and no sign-in needed, and the refresh
// token is untouched; once it is up again the next check completes.
void TestOAuthDovecot::tokenEndpointDown()
{
    const TestServices::Dovecot &dv = *m_dovecot;
    auto a = account("arch7");
    QVERIFY(writeSettings(*a, dv.host, dv.port, QString()));
    QCOMPARE(run(*a, {"--create-archive", a->archive}).exitCode, 0);
    QVERIFY(TestServices::clearMailbox(dv, a->login));
    QVERIFY(TestServices::putMessage(dv, a->login, message("After the outage")));
    const TestServices::ProgramRun signIn = authorize(*a);
    QVERIFY2(signIn.exitCode == 0, signIn.out + signIn.err);
    const QString kept = refreshToken(a->tokenFile);

    const QJsonObject down = admin({{"token_endpoint_down", QJsonArray{a->login}}});
    auto up = qScopeGuard([this] { admin({{"token_endpoint_down", false}}); });
    QCOMPARE(down.value("token_endpoint_down").toArray(), QJsonArray{a->login});
    const int unavailable = stat("token.unavailable");
    const qint64 logOffset = sizeOf(m_log);
    const TestServices::ProgramRun failed = checkOnce(*a);
    QCOMPARE(failed.exitCode, 1);
    QVERIFY(stat("token.unavailable") > unavailable);
    QVERIFY2(!failed.out.contains("+OK"), failed.out.constData());   // no connection
    const QList<QByteArray> lines = linesWith(failed.out, "arch7");
    QVERIFY2(lines.size() == 1, failed.out.constData());
    QVERIFY2(!lines.first().contains('<') && !lines.first().contains("sign in again"), lines.first().constData());
    QVERIFY2(lines.first().contains("503"), lines.first().constData());
    QJsonObject last = status(*a);
    QCOMPARE(last.value("completed").toBool(), false);
    QCOMPARE(last.value("signInNeeded").toBool(), false);
    QCOMPARE(refreshToken(a->tokenFile), kept);
    QCOMPARE(TestServices::mailboxCount(dv, a->login), 1);

    up.dismiss();
    QCOMPARE(admin({{"token_endpoint_down", false}}).value("token_endpoint_down").toBool(true), false);
    const TestServices::ProgramRun check = checkOnce(*a);
    QVERIFY2(check.exitCode == 0, check.out + check.err);
    QCOMPARE(archivedSubjects(a->archive), QStringList{"After the outage"});
    QCOMPARE(status(*a).value("completed").toBool(), true);
    QVERIFY(logShows(logOffset, "Login: user=<arch7>"));
    QCOMPARE(linesWith(readFrom(m_log, logOffset), "user=<arch7>").size(), 1);
}

// The password Dovecot offers neither mechanism: with a good token the
// check ends after CAPA, says why, and sends no AUTH.
void TestOAuthDovecot::serverWithoutTheMechanisms()
{
    const std::optional<TestServices::Dovecot> plain = TestServices::dovecot();
    if (!plain)
        QSKIP("the password Dovecot is not running (ORDENIX_TEST_POP3_PORT unset)");
    const QString plainLog = qEnvironmentVariable("ORDENIX_TEST_DOVECOT_DIR") + "/dovecot.log";
    QVERIFY2(QFileInfo::exists(plainLog), qPrintable(plainLog));
    auto a = account("arch8");
    QVERIFY(writeSettings(*a, plain->host, plain->port, QString()));
    QCOMPARE(run(*a, {"--create-archive", a->archive}).exitCode, 0);
    const TestServices::ProgramRun signIn = authorize(*a);
    QVERIFY2(signIn.exitCode == 0, signIn.out + signIn.err);

    const qint64 offset = sizeOf(plainLog);
    const TestServices::ProgramRun check = checkOnce(*a);
    QCOMPARE(check.exitCode, 1);
    QVERIFY2(check.out.contains("+OK Dovecot"), check.out.constData());   // it did connect
    QVERIFY2(check.out.contains("the server offers neither OAUTHBEARER nor XOAUTH2"), check.out.constData());
    QVERIFY2(!check.out.contains("-ERR"), check.out.constData());
    const QJsonObject last = status(*a);
    QCOMPARE(last.value("completed").toBool(), false);
    QCOMPARE(last.value("signInNeeded").toBool(), false);
    QVERIFY2(last.value("reason").toString().contains("offers neither OAUTHBEARER nor XOAUTH2"),
             qPrintable(last.value("reason").toString()));
    // The session ended with QUIT before any AUTH. (Other suites use this
    // Dovecot at the same time; none of them tries a mechanism it lacks.)
    QVERIFY(QTest::qWaitFor([&] { return readFrom(plainLog, offset).contains("Aborted login by logging out (no auth attempts"); },
                            15000));
    QVERIFY2(!readFrom(plainLog, offset).contains("unsupported auth mechanism"), readFrom(plainLog, offset).constData());
}

void TestOAuthDovecot::refusedAccessTokenAnswersTheChallenge_data()
{
    QTest::addColumn<int>("mechanism");
    QTest::addColumn<QString>("status");   // what the challenge says
    QTest::newRow("XOAUTH2") << int(Pop3Sasl::Mechanism::XOAuth2) << "401";
    QTest::newRow("OAUTHBEARER") << int(Pop3Sasl::Mechanism::OAuthBearer) << "invalid_token";
}

// An access token Dovecot refuses: its failure challenge is answered as the
// mechanism wants, the -ERR after it ends the exchange, the reason carries
// the challenge's status and the session ends with QUIT.
void TestOAuthDovecot::refusedAccessTokenAnswersTheChallenge()
{
    QFETCH(int, mechanism);
    QFETCH(QString, status);
    const TestServices::Dovecot &dv = *m_dovecot;
    qputenv("ORDENIX_CA_FILE", dv.caFile.toLocal8Bit());
    const QString token = QStringLiteral("not-a-token-of-this-provider");
    const QByteArray name = Pop3Sasl::mechanismName(Pop3Sasl::Mechanism(mechanism));

    Pop3Client client;
    ClientRecord record(client);
    client.setHostName(dv.host);
    client.setPort(dv.port);
    client.setLoginName("arch7");
    client.setAccessToken(token);
    client.setSaslMechanism(Pop3Sasl::Mechanism(mechanism));
    client.setTimeoutMs(kHangGuardMs);
    QVERIFY(Sync::connectToServer(client) > 0);
    QVERIFY(client.isEncrypted());
    const qint64 offset = sizeOf(m_log);

    Sync::Result answered;
    connect(&client, &Pop3Client::authAnswered, answered.context(), [&answered](bool ok) { answered.set(ok); });
    client.authenticate();
    QCOMPARE(answered.wait("authenticate"), false);
    QCOMPARE(client.authMechanism(), Pop3Sasl::Mechanism(mechanism));
    QCOMPARE(client.lastFailure(), Pop3Client::Failure::ServerError);
    QVERIFY2(client.lastFailureText().contains(status), qPrintable(client.lastFailureText()));
    QVERIFY(!client.lastFailureText().contains(token));
    // The challenge (base64 of a JSON object) came, then, once answered,
    // the refusal.
    const QString packets = record.packets.join(QString());
    const qsizetype challenge = record.packets.indexOf(QRegularExpression("^\\+ eyJ[A-Za-z0-9+/=]+\r\n$"));
    QVERIFY2(challenge > 0, qPrintable(packets));
    QVERIFY2(record.packets.value(challenge + 1).startsWith("-ERR [AUTH] Authentication failed."), qPrintable(packets));
    QVERIFY(!packets.contains(token));
    QTRY_VERIFY_WITH_TIMEOUT(!client.inSession(), kHangGuardMs);
    QCOMPARE(record.sessionFailed, 1);
    QCOMPARE(record.errors, QList<int>());
    QCOMPARE(record.tlsErrors, QStringList());

    // Dovecot: one failed attempt with this mechanism, ended by the client's
    // QUIT, no protocol error.
    QVERIFY2(logShows(offset, "method=" + name), readFrom(m_log, offset).constData());
    const QList<QByteArray> lines = linesWith(readFrom(m_log, offset), "user=<arch7>, method=" + name);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains("Aborted login by logging out (auth failed, 1 attempts"),
             lines.first().constData());
    for (const QByteArray &line : linesWith(readFrom(m_log, offset), "arch7"))
        QVERIFY2(!line.contains("rotocol"), line.constData());
}

// --authorize with no provider set is wrong use: exit 2, no browser, no
// token file.
void TestOAuthDovecot::authorizeWithoutProvider()
{
    auto a = account("arch8");
    QVERIFY(writeSettings(*a, m_dovecot->host, m_dovecot->port, QString(), false));
    const TestServices::ProgramRun r = authorize(*a);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("No OAuth 2.0 provider is set"), r.err.constData());
    QVERIFY(!QFileInfo::exists(a->browserCalls));
    QVERIFY(!QFileInfo::exists(a->tokenFile));
}

QTEST_GUILESS_MAIN(TestOAuthDovecot)
#include "tst_oauth_dovecot.moc"
