// The program without a window: options, the password file, one check with
// --once (its status and what reaches standard output and standard error),
// and the end by a signal in the middle of a check.
#include "FakePop3Server.h"
#include "KeyringWait.h"
#include "TestServices.h"

#include "config/CredentialStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// The defaults describe a failure, so a Run that was never filled in (exit code -1, CrashExit)
// cannot pass a comparison with NormalExit or with exit code 0.
struct Run {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

} // namespace

// Each test builds its own world in a temporary directory: store() writes the settings,
// passwordFile() the password, and environment() points the child process at both. run() is for
// programs that end by themselves; tests that must act while the program is running use start()
// with a QProcess of their own. The scripted servers live in this process, so a test has to wait
// through the event loop or they stop answering.
class TestHeadless : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void badArguments_data();
    void badArguments();
    void passwordFileReadableByOthers_data();
    void passwordFileReadableByOthers();
    void nothingStored();
    void refusedConnection();
    void refusedLogin();
    void passwordFromTheKeyring();
    void signalEndsWithoutQuit();
    void countdownRepeatsChecks();
    void passwordFileReadAtEveryCheck();
    void keyringEntryAddedWhileRunning();
    void createArchive();
    void onceAgainstTestServer();
    void unencryptedLoginNeedsConsent();
    void unconfirmedQuitIsNoSuccess();
    void noCoreFile();

private:
    QProcessEnvironment environment() const;
    // Writes the settings; the scripted server speaks plain POP3, so the
    // login without TLS is allowed unless `allowUnencrypted` is false.
    void store(const QString &packed, bool allowUnencrypted = true);
    QString passwordFile(const QByteArray &password, QFile::Permissions mode);
    void start(QProcess &p, const QStringList &args, const QProcessEnvironment &env);
    Run run(const QStringList &args, QProcessEnvironment env = {}, int timeoutMs = 60000);

    // Holds settings, state, password file and archives of the current test; null until the first
    // init().
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls this before every test function and again for each data row. Replacing m_dir
// deletes the previous directory with its contents, so no settings or saved state pass from one
// row to the next.
void TestHeadless::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QProcessEnvironment TestHeadless::environment() const
{
    // The outer environment is the base, so the child still reaches the session bus, which the
    // keyring tests need. What could change a result is then overridden or removed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Must agree with the folder used in store(), which writes below "config" in the same
    // directory.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir->filePath(QStringLiteral("state")));
    // A value set in the caller's shell would otherwise reach each child.
    // passwordFileReadableByOthers() inserts its own after this call.
    env.remove(QStringLiteral("ORDENIX_PASSWORD_FILE"));
    // No display at all: a program that made a window would fail here.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Set explicitly because an inherited value such as "offscreen" would let a window open
    // without any display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("ORDENIX_POP3_TIMEOUT_MS"), QStringLiteral("20000"));
    return env;
}

void TestHeadless::store(const QString &packed, bool allowUnencrypted)
{
    const QString folder = m_dir->filePath(QStringLiteral("config/ordenix"));
    QVERIFY(QDir().mkpath(folder));
    QFile ini(folder + QStringLiteral("/Ordenix Server.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[InternetMailProperties]\nciPackedProperties=\"" + packed.toUtf8() + "\"\n");
    if (allowUnencrypted)
        ini.write("[Connection]\nAllowUnencryptedLogin=true\n");
}

// The path is the same on every call and opening truncates the file, so a second call changes the
// password under a program that is already running; passwordFileReadAtEveryCheck() relies on that.
// Returns an empty string if the file cannot be opened.
QString TestHeadless::passwordFile(const QByteArray &password, QFile::Permissions mode)
{
    const QString path = m_dir->filePath(QStringLiteral("password"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    // The newline ends the line and is not part of the password: unencryptedLoginNeedsConsent()
    // expects exactly "PASS secret" at the server.
    f.write(password + '\n');
    f.close();
    // Set after writing, because a mode may lack write permission for the owner, as in the
    // world-readable row.
    f.setPermissions(mode);
    return path;
}

// Only launches the program; the caller waits for it to start and to end. An empty `env`, which is
// what {} gives, stands for environment(). The program is looked for beside the test binary, so
// both must be built into the same directory.
void TestHeadless::start(QProcess &p, const QStringList &args, const QProcessEnvironment &env)
{
    p.setProcessEnvironment(env.isEmpty() ? environment() : env);
    p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/ordenix-server"), args);
}

// Runs the program to its end and collects exit code and both outputs. If it does not start or
// takes longer than `timeoutMs`, the result is a Run with its default values and no output.
Run TestHeadless::run(const QStringList &args, QProcessEnvironment env, int timeoutMs)
{
    QProcess p;
    // Connected before the start, so the end of the process is recorded whenever it comes.
    QSignalSpy finished(&p, &QProcess::finished);
    start(p, args, env);
    Run r;
    // Waiting through the event loop keeps scripted servers of the test answering.
    if (!p.waitForStarted() || !finished.wait(timeoutMs)) {
        // The process has to be gone before `p` leaves scope, since a QProcess must not be
        // destroyed while its program runs.
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

void TestHeadless::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("unknown option") << QStringList{"--headless", "--bogus"} << QByteArray("Unknown option --bogus");
    QTest::newRow("once without headless") << QStringList{"--once"} << QByteArray("--once needs --headless");
    // The option comes last on purpose: with nothing behind it there is no value to take.
    QTest::newRow("password file without a name") << QStringList{"--headless", "--password-file"}
                                                   << QByteArray("--password-file needs a value");
}

void TestHeadless::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    const Run r = run(args);
    QCOMPARE(r.status, QProcess::NormalExit);
    // Status 2 tells a wrong command line from a check that failed, which ends with 1 in the other
    // tests.
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY(r.out.isEmpty());
}

void TestHeadless::passwordFileReadableByOthers_data()
{
    QTest::addColumn<bool>("byEnvironment");
    QTest::addColumn<int>("mode");
    // The two rows correspond to modes 0640 and 0404: one extra read bit, for the group or for
    // others, is enough for a refusal. The column is an int, hence the casts here and the
    // conversion back in the test.
    QTest::newRow("option, group-readable") << false << int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QTest::newRow("environment, world-readable") << true << int(QFile::ReadOwner | QFile::ReadOther);
}

// Both ways of naming the file, option and environment variable, must apply the same rule. No
// server is set up, because the refusal has to come before any connection.
void TestHeadless::passwordFileReadableByOthers()
{
    QFETCH(bool, byEnvironment);
    QFETCH(int, mode);
    store(QStringLiteral("127.0.0.1|110|user||1|"));
    const QString path = passwordFile("s3cret", QFile::Permissions(mode));
    QProcessEnvironment env = environment();
    QStringList args{QStringLiteral("--headless"), QStringLiteral("--once")};
    if (byEnvironment)
        env.insert(QStringLiteral("ORDENIX_PASSWORD_FILE"), path);
    else
        args << QStringLiteral("--password-file") << path;
    const Run r = run(args, env);
    QCOMPARE(r.status, QProcess::NormalExit);
    QVERIFY(r.exitCode != 0);
    QVERIFY(!r.err.isEmpty());
    // The error may speak about the file but must not quote what is in it.
    QVERIFY(!r.err.contains("s3cret"));
    QVERIFY(r.out.isEmpty());   // no check was started
}

// store() is not called and init() made a new directory, so the program finds no settings at all.
// With --once it must report this and end with 1 instead of waiting for the next check.
void TestHeadless::nothingStored()
{
    const Run r = run({QStringLiteral("--headless"), QStringLiteral("--once")});
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("The Host Name, Port, Login Name and Password fields are required.\n"),
             r.err.constData());
    QVERIFY(r.out.isEmpty());
}

void TestHeadless::refusedConnection()
{
    quint16 closedPort;
    {
        // Listening without a port number lets the system choose a free one. The probe closes at
        // the end of the block, so a connection to that port is then refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    store(QStringLiteral("127.0.0.1|%1|user||1|").arg(closedPort));
    const QString path = passwordFile("s3cret", QFile::ReadOwner | QFile::WriteOwner);
    const Run r = run({QStringLiteral("--headless"), QStringLiteral("--once"),
                       QStringLiteral("--password-file"), path});
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 1);
    // The comparison is exact: nothing but this line may reach the log. The log on standard output
    // ends its lines with CR LF, while the message on standard error below ends with LF alone.
    QCOMPARE(r.out, QByteArray("WinSock error 61, WSAECONNREFUSED: Connection refused\r\n"));
    QVERIFY2(r.err.contains("Invalid socket number.\n"), r.err.constData());
}

void TestHeadless::refusedLogin()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("archivist", "right");
    store(QStringLiteral("127.0.0.1|%1|archivist||1|").arg(server.port()));
    const QString path = passwordFile("wrong", QFile::ReadOwner | QFile::WriteOwner);
    const Run r = run({QStringLiteral("--headless"), QStringLiteral("--once"),
                       QStringLiteral("--password-file"), path});
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.startsWith("+OK fake POP3 ready\r\n"), r.out.constData());
    QVERIFY2(r.out.endsWith("\r\n") && r.out.contains("-ERR"), r.out.constData());
    // This searches for the password itself, which is the word "wrong", so the server's -ERR text
    // must not contain that word either.
    QVERIFY(!r.out.contains("wrong"));
    // STAT would be the first command after a login, so its absence shows that the session stopped
    // at the refusal.
    QVERIFY(!server.commands().contains("STAT"));
}

void TestHeadless::passwordFromTheKeyring()
{
    // The keyring is not part of the temporary directory, and this test overwrites and then
    // deletes the entry. It therefore runs only where the variable announces a keyring meant for
    // tests.
    if (qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING"))
        QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
    QString reason;
    QVERIFY2(KeyringWait::writePassword(QStringLiteral("from keyring"), &reason)
                 == CredentialStore::Status::Ok,
             qPrintable(reason));
    // Set up right after the write, so the entry is removed even when a later check leaves the
    // function early.
    auto forget = qScopeGuard([] { KeyringWait::deletePassword(nullptr); });

    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("archivist", "from keyring");
    store(QStringLiteral("127.0.0.1|%1|archivist||1|").arg(server.port()));
    // No password file: the program asks the Secret Service.
    const Run r = run({QStringLiteral("--headless"), QStringLiteral("--once")});
    QCOMPARE(r.status, QProcess::NormalExit);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY(server.commands().contains("STAT"));
    QVERIFY(!r.out.contains("from keyring"));
}

// In POP3 the server carries out deletions only after QUIT. A program stopped in the middle of a
// check must therefore drop the connection without sending it, and the mailbox stays as it was.
void TestHeadless::signalEndsWithoutQuit()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setMessages({"From: a@example.com\r\nSubject: s\r\n\r\nbody\r\n"});
    server.stallOn("STAT");
    store(QStringLiteral("127.0.0.1|%1|user||1|").arg(server.port()));
    const QString path = passwordFile("secret", QFile::ReadOwner | QFile::WriteOwner);

    QProcess p;
    QSignalSpy finished(&p, &QProcess::finished);
    QSignalSpy commands(&server, &FakePop3Server::commandReceived);
    start(p, {QStringLiteral("--headless"), QStringLiteral("--once"),
              QStringLiteral("--password-file"), path}, {});
    QVERIFY(p.waitForStarted());
    // STAT at the server means the login is over and the program is waiting for a reply, so the
    // signal arrives in the middle of a check.
    QTRY_VERIFY_WITH_TIMEOUT(server.commands().contains("STAT"), 20000);
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(finished.wait(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // 128 + 15 = 143, the shell's convention for an end by a signal. NormalExit above matters as
    // well: the program caught the signal and exited by itself, whereas the default action would
    // show as CrashExit.
    QCOMPARE(p.exitCode(), 128 + SIGTERM);
    // A QUIT sent at the last moment could still be on its way. The event loop runs for 200 ms, so
    // the server would record it before the next line looks.
    QTest::qWait(200);
    QVERIFY(!server.commands().contains("QUIT"));
    QCOMPARE(server.messages().size(), 1);
}

// Without --once the program keeps running and starts a check whenever the countdown ends, until a
// signal stops it.
void TestHeadless::countdownRepeatsChecks()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    // 0.005 minutes: 3 ms ticks, a check about every 0.3 s.
    store(QStringLiteral("127.0.0.1|%1|user||0.005|").arg(server.port()));
    const QString path = passwordFile("secret", QFile::ReadOwner | QFile::WriteOwner);

    QProcess p;
    QSignalSpy finished(&p, &QProcess::finished);
    start(p, {QStringLiteral("--headless"), QStringLiteral("--password-file"), path}, {});
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(server.sessions() >= 2, 20000);
    // Counted separately from the sessions, because the second session may have only just been
    // opened when the line above succeeds.
    QTRY_VERIFY_WITH_TIMEOUT(server.commands().count("QUIT") >= 2, 20000);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(finished.wait(20000));
    QCOMPARE(p.exitCode(), 128 + SIGINT);
    const QByteArray out = p.readAllStandardOutput();
    QVERIFY2(out.count("+OK fake POP3 ready\r\n") >= 2, out.constData());
    QVERIFY(p.readAllStandardError().isEmpty());
}

// The daemon reads its password file at every check: one fixed while it
// runs is used at the next check, which archives, without a restart; one
// that can no longer be read is said in the log, and the password read last
// is used.
void TestHeadless::passwordFileReadAtEveryCheck()
{
    const auto server = TestServices::dovecot();
    if (!server)
        QSKIP("No test mail server (ORDENIX_TEST_POP3_PORT unset)");
    // Takes the last mailbox but one, index 1 of three for example, so the server needs at least
    // two users.
    const QString user = server->users.at(server->users.size() - 2);
    QVERIFY(TestServices::clearMailbox(*server, user));
    auto message = [](int i) {
        return "From: Sender <sender@example.com>\r\nTo: archive@example.org\r\nSubject: fixed file "
               + QByteArray::number(i) + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n";
    };
    QVERIFY(TestServices::putMessage(*server, user, message(1)));
    const QString archive = m_dir->filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(run({QStringLiteral("--create-archive"), archive}).exitCode, 0);
    // 0.005 minutes: 3 ms ticks, a check about every 0.3 s.
    store(QStringLiteral("%1|%2|%3||0.005|%4").arg(server->host).arg(server->port).arg(user, archive));
    const QString path = passwordFile("not the password", QFile::ReadOwner | QFile::WriteOwner);
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("ORDENIX_CA_FILE"), server->caFile);

    QProcess p;
    QSignalSpy finished(&p, &QProcess::finished);
    start(p, {QStringLiteral("--headless"), QStringLiteral("--password-file"), path}, env);
    QVERIFY(p.waitForStarted());
    // Declared after `p` and `finished`, so it runs before they are destroyed and stops the daemon
    // when a check leaves the function early.
    auto stop = qScopeGuard([&] {
        // processId() is 0 once the program has ended, and kill(0, ...) would send the signal to
        // the test's own process group.
        if (p.state() != QProcess::NotRunning) {
            ::kill(pid_t(p.processId()), SIGINT);
            finished.wait(20000);
        }
    });
    QByteArray out;
    // Each read empties the process buffer, so the pieces are gathered in `out`. The QTRY macros
    // call this repeatedly and always search everything logged so far.
    auto readOut = [&] { return out += p.readAllStandardOutput(); };
    QTRY_VERIFY_WITH_TIMEOUT(readOut().contains("-ERR"), 20000);
    // The refused login must leave the message in the mailbox; it is the one archived after the
    // password is corrected.
    QCOMPARE(TestServices::mailboxCount(*server, user), 1);

    QVERIFY(!passwordFile(server->password.toUtf8(), QFile::ReadOwner | QFile::WriteOwner).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(readOut().contains("Archiving Complete.\r\n"), 30000);
    QCOMPARE(TestServices::mailboxCount(*server, user), 0);

    // Readable by others: refused, said, and the last password goes on.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QTRY_VERIFY_WITH_TIMEOUT(readOut().contains("is refused because other users can access it"), 20000);
    // `out` already contains this text from earlier checks, so only a higher count shows that
    // another archiving run was completed.
    const qsizetype completeBefore = out.count("Archiving Complete.");
    QVERIFY(TestServices::putMessage(*server, user, message(2)));
    QTRY_VERIFY_WITH_TIMEOUT(readOut().count("Archiving Complete.") > completeBefore, 30000);
    QCOMPARE(TestServices::mailboxCount(*server, user), 0);
    QCOMPARE(p.state(), QProcess::Running);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(finished.wait(20000));
    readOut();
    QVERIFY(!out.contains(server->password.toUtf8()) && !out.contains("not the password"));
    // While the daemon runs, refused logins and the refused password file belong in the log on
    // standard output; standard error stays empty. At the start of a --once run the refused file
    // is reported on standard error instead.
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(err.isEmpty(), err.constData());
}

// Started with no keyring entry (as before the keyring is unlocked at
// login), the daemon keeps checking and archives at the first check after
// the entry is there, without a restart.
void TestHeadless::keyringEntryAddedWhileRunning()
{
    if (qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING"))
        QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
    // An entry left behind by an earlier run would let the first check succeed, and the case under
    // test would never occur.
    QVERIFY(KeyringWait::deletePassword(nullptr) == CredentialStore::Status::Ok);
    auto forget = qScopeGuard([] { KeyringWait::deletePassword(nullptr); });
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("archivist", "added later");
    store(QStringLiteral("127.0.0.1|%1|archivist||0.005|").arg(server.port()));

    QProcess p;
    QSignalSpy finished(&p, &QProcess::finished);
    start(p, {QStringLiteral("--headless")}, {});
    QVERIFY(p.waitForStarted());
    auto stop = qScopeGuard([&] {
        if (p.state() != QProcess::NotRunning) {
            ::kill(pid_t(p.processId()), SIGINT);
            finished.wait(20000);
        }
    });
    // Checks run and find no password.
    QByteArray err;
    // Two messages prove that the daemon went on after the first check without a password. Each
    // read empties the buffer, so the text is added up in `err`.
    QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).count("Password fields are required.") >= 2, 20000);
    // Without a password the program must not even connect.
    QCOMPARE(server.sessions(), 0);

    QString reason;
    QVERIFY2(KeyringWait::writePassword(QStringLiteral("added later"), &reason) == CredentialStore::Status::Ok,
             qPrintable(reason));
    // The second STAT shows that checks continue after the first successful login.
    QTRY_VERIFY_WITH_TIMEOUT(server.commands().count("STAT") >= 2, 20000);
    QVERIFY(server.commands().contains("PASS added later"));
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(finished.wait(20000));
    QVERIFY(!p.readAllStandardOutput().contains("added later"));
}

// The second call must fail and leave the existing archive byte for byte as it was, since
// overwriting it would destroy archived mail.
void TestHeadless::createArchive()
{
    const QString archive = m_dir->filePath(QStringLiteral("new.mdb"));
    Run r = run({QStringLiteral("--create-archive"), archive});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(QFile::exists(archive));
    // Read inside a lambda so the file is closed again before the program is run on the same path.
    const QByteArray before = [&] {
        QFile f(archive);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    r = run({QStringLiteral("--create-archive"), archive});
    QVERIFY(r.exitCode != 0);
    QVERIFY(!r.err.isEmpty());
    QFile f(archive);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

void TestHeadless::onceAgainstTestServer()
{
    const auto server = TestServices::dovecot();
    if (!server)
        QSKIP("No test mail server (ORDENIX_TEST_POP3_PORT unset)");
    // The window test uses the last mailbox; this one takes the one before.
    const QString user = server->users.at(server->users.size() - 2);
    QVERIFY(TestServices::clearMailbox(*server, user));
    QVERIFY(TestServices::putMessage(*server, user,
        "From: Sender <sender@example.com>\r\nTo: archive@example.org\r\n"
        "Subject: headless check\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n"));

    const QString archive = m_dir->filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(run({QStringLiteral("--create-archive"), archive}).exitCode, 0);
    store(QStringLiteral("%1|%2|%3||5|%4").arg(server->host).arg(server->port).arg(user, archive));
    const QString path = passwordFile(server->password.toUtf8(), QFile::ReadOwner | QFile::WriteOwner);
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("ORDENIX_CA_FILE"), server->caFile);

    // "Debug" is a plain argument without dashes, and its capital letter is deliberate. It adds
    // lines such as "Called POP..." to the log, which the second run, without it, must not
    // contain.
    Run r = run({QStringLiteral("--headless"), QStringLiteral("--once"), QStringLiteral("--password-file"),
                 path, QStringLiteral("Debug")}, env);
    QCOMPARE(r.status, QProcess::NormalExit);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QVERIFY(r.out.startsWith("+OK"));
    QVERIFY(!r.out.contains(server->password.toUtf8()));
    QVERIFY2(r.out.contains("Called POP...\r\n"), r.out.constData());   // "debug" in any case
    QVERIFY(r.out.endsWith("Archiving Complete.\r\n*****************************\r\n"));
    QCOMPARE(TestServices::mailboxCount(*server, user), 0);

    // An empty mailbox is a completed check too; only the login is logged.
    r = run({QStringLiteral("--headless"), QStringLiteral("--once"), QStringLiteral("--password-file"),
             path}, env);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY(r.out.startsWith("+OK"));
    QVERIFY(!r.out.contains("Adding to Ordenix Database"));
    QVERIFY(!r.out.contains("Called POP..."));
}

// Without TLS the password goes only when the settings or the option allow it.
void TestHeadless::unencryptedLoginNeedsConsent()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    // With false, store() leaves out the AllowUnencryptedLogin setting, so there is no consent
    // from the settings.
    store(QStringLiteral("127.0.0.1|%1|user||1|").arg(server.port()), false);
    const QString path = passwordFile("secret", QFile::ReadOwner | QFile::WriteOwner);
    const QStringList once{QStringLiteral("--headless"), QStringLiteral("--once"),
                           QStringLiteral("--password-file"), path};
    Run r = run(once);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains("TLS error: ") && r.out.contains("password was not sent"),
             r.out.constData());
    // The program can end before the server in this process has read its last bytes, so QUIT is
    // awaited instead of checked once.
    QTRY_VERIFY(server.commands().contains("QUIT"));
    // The login name is held back too, not just the password.
    for (const QByteArray &command : server.commands())
        QVERIFY2(!command.startsWith("USER") && !command.startsWith("PASS"), command.constData());

    // Forgets the commands of the refused run, so that what follows is judged on the second run
    // alone.
    server.clearRecord();
    // The settings file is unchanged, so the consent comes from the option alone.
    r = run(once + QStringList{QStringLiteral("--allow-unencrypted-login")});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY(server.commands().contains("PASS secret"));
    QVERIFY(!r.out.contains("secret"));
    // A separate process reports on the check before it. This works because both runs get the same
    // state directory from environment().
    const Run status = run({QStringLiteral("--status"), QStringLiteral("--json")});
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(status.out.contains("\"completed\":true"), status.out.constData());
}

// Deletions count only once the server confirmed QUIT.
void TestHeadless::unconfirmedQuitIsNoSuccess()
{
    const QString archive = m_dir->filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(run({QStringLiteral("--create-archive"), archive}).exitCode, 0);
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setMessages({"From: a@example.com\r\nSubject: s\r\n\r\nbody\r\n"});
    // The message is fetched and marked for deletion as usual, and only the final confirmation
    // fails. The check must then count as failed, although the archive already has the message.
    server.setReply("QUIT", "-ERR cannot expunge\r\n");
    store(QStringLiteral("127.0.0.1|%1|user||1|%2").arg(server.port()).arg(archive));
    const QString path = passwordFile("secret", QFile::ReadOwner | QFile::WriteOwner);
    const Run r = run({QStringLiteral("--headless"), QStringLiteral("--once"),
                       QStringLiteral("--password-file"), path});
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(!r.out.contains("Archiving Complete."), r.out.constData());
    QVERIFY2(r.out.contains("The deletions did not take effect"), r.out.constData());
    QCOMPARE(server.messages().size(), 1);

    // Monitoring sees the same: not completed, and why.
    const Run status = run({QStringLiteral("--status")});
    // The status of --status tells whether the report could be given, not how the check went: 0
    // here, after a check that ended with 1.
    QCOMPARE(status.exitCode, 0);
    // "Archived: 1" beside "not completed" is intended: the message was stored, but it also
    // remains on the server.
    QVERIFY2(status.out.contains("not completed: the server answered") && status.out.contains("QUIT")
                 && status.out.contains("Archived:        1"),
             status.out.constData());
}

// The process holds the password: it must never write a core file.
void TestHeadless::noCoreFile()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    // Stalling keeps the program alive after the login, when it already holds the password, so its
    // limits can be read from /proc, which exists on Linux.
    server.stallOn("STAT");
    store(QStringLiteral("127.0.0.1|%1|user||1|").arg(server.port()));
    const QString path = passwordFile("secret", QFile::ReadOwner | QFile::WriteOwner);
    QProcess p;
    QSignalSpy finished(&p, &QProcess::finished);
    start(p, {QStringLiteral("--headless"), QStringLiteral("--once"),
              QStringLiteral("--password-file"), path}, {});
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(server.commands().contains("STAT"), 20000);
    QFile limits(QStringLiteral("/proc/%1/limits").arg(p.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QByteArray text = limits.readAll();
    const qsizetype at = text.indexOf("Max core file size");
    QVERIFY(at >= 0);
    // A line "Max core file size   0   0   bytes" becomes seven fields once the spaces are
    // reduced: four words of the name, then the soft limit at index 4 and the hard limit at 5.
    // Both must be 0, because a process may raise its soft limit up to the hard one.
    const QList<QByteArray> fields = text.mid(at).split('\n').first().simplified().split(' ');
    // "Max core file size <soft> <hard> bytes"
    QVERIFY2(fields.size() >= 6 && fields.at(4) == "0" && fields.at(5) == "0", text.constData());
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(finished.wait(20000));
}

// Creates a QCoreApplication, so the test needs no display either, yet has the event loop for its
// servers and the application path that start() uses.
QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
