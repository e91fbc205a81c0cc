// The archive cycle against a small scripted POP3 server: validation,
// refused connections, what reaches the status log, the count event and
// the one-check-at-a-time rule.
#include "app/ArchiveCycle.h"
#include "app/CycleView.h"

#ifdef ORDENIX_HAVE_STORE
#include "store/ArchiveDatabase.h"
#endif

#include "FakePop3Server.h"
#include "TestServices.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

class RecordingView : public CycleView
{
public:
    void OutputText(const QString &sText) override { log += sText; }
    void messageBox(const QString &text) override { messages << text; }
    void setMessagesReceived(const QString &text) override { received = text; }
    void setLastChecked(const QString &text) override { lastChecked = text; }
    void setBusy(bool b) override
    {
        busy = b;
        if (b)
            ++busyCount;
    }
    void yield() override { QCoreApplication::processEvents(); }

    QString log;
    QStringList messages;
    QString received;
    QString lastChecked;
    bool busy = false;
    int busyCount = 0;
};

QString port(const FakePop3Server &s)
{
    return QString::number(s.port());
}

// The command words the server received, in order, in upper case.
QStringList verbs(const FakePop3Server &s)
{
    QStringList out;
    for (const QByteArray &line : s.commands())
        out << QString::fromLatin1(line).section(QLatin1Char(' '), 0, 0).toUpper();
    return out;
}

// One cycle with a recording view, and the end of its check.
struct Check
{
    RecordingView view;
    ArchiveCycle cycle{view};
    QSignalSpy ended{&cycle, &ArchiveCycle::checkEnded};

    void start(const QString &portText, const QString &login = QStringLiteral("user"),
               const QString &password = QStringLiteral("secret"),
               const QString &host = QStringLiteral("127.0.0.1"))
    {
        cycle.CheckMail(host, portText, login, password);
    }
    // Waits for the check to end; true when it ended exactly once.
    bool waitForEnd(int timeoutMs = 15000)
    {
        (void)QTest::qWaitFor([this] { return !ended.isEmpty(); }, timeoutMs);
        return ended.count() == 1;
    }
    bool completed() const { return !ended.isEmpty() && ended.first().first().toBool(); }
};

} // namespace

class TestArchiveCycle : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void validation_data();
    void validation();
    void wsaErrorLine_data();
    void wsaErrorLine();
    void refusedConnection();
    void loginRepliesReachTheLogButNotTheCount();
    void refusedPassword();
    void secondCheckDuringACheckIsSkipped();
    void tlsFailureIsLoggedAndNoPasswordSent();
    void connectionLostAfterLogin();
#ifdef ORDENIX_HAVE_ARCHIVE
    void failedPassDeletesNothing();
#ifdef ORDENIX_HAVE_STORE
    void storedBatchIsDeleted_data();
    void storedBatchIsDeleted();
#endif
#endif
};

void TestArchiveCycle::initTestCase()
{
    // Keep the client's waits short where a test provokes them.
    qputenv("ORDENIX_POP3_TIMEOUT_MS", "10000");
}

void TestArchiveCycle::validation_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::newRow("nothing stored") << "" << "" << "" << "";
    QTest::newRow("no host") << "" << "PORT" << "u" << "p";
    QTest::newRow("no login") << "127.0.0.1" << "PORT" << "" << "p";
    QTest::newRow("no password") << "127.0.0.1" << "PORT" << "u" << "";
    QTest::newRow("port letters") << "127.0.0.1" << "abc" << "u" << "p";
    QTest::newRow("port 0") << "127.0.0.1" << "0" << "u" << "p";
    QTest::newRow("port 65536") << "127.0.0.1" << "65536" << "u" << "p";
    QTest::newRow("port negative") << "127.0.0.1" << "-110" << "u" << "p";
}

void TestArchiveCycle::validation()
{
    QFETCH(QString, host);
    QFETCH(QString, portText);
    QFETCH(QString, login);
    QFETCH(QString, password);
    FakePop3Server server;
    QVERIFY(server.listen());
    if (portText == QLatin1String("PORT"))
        portText = port(server);

    Check c;
    c.start(portText, login, password, host);

    // Refused at once, before any connection.
    QCOMPARE(c.view.messages, QStringList{
        QStringLiteral("The Host Name, Port, Login Name and Password fields are required.")});
    QCOMPARE(c.ended.count(), 1);
    QVERIFY(!c.completed());
    QVERIFY(!c.view.busy);
    QCOMPARE(c.view.busyCount, 1);
    QCOMPARE(c.cycle.LogPackets, 0);
    QVERIFY(!c.cycle.checkUnderWay());
    QTest::qWait(50);
    QCOMPARE(server.sessions(), 0);
    QVERIFY(c.view.log.isEmpty());
}

void TestArchiveCycle::wsaErrorLine_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("line");
    QTest::newRow("refused") << 61 << "WinSock error 61, WSAECONNREFUSED: Connection refused\r\n";
    QTest::newRow("unknown") << 5 << "WinSock error 5, : Unknown Error\r\n";
    QTest::newRow("negative") << -10000 << "WinSock error -10000, WSABASEERR: No Error\r\n";
    QTest::newRow("host") << 1001 << "WinSock error 1001, WSAHOST_NOT_FOUND: Host not found\r\n";
}

void TestArchiveCycle::wsaErrorLine()
{
    QFETCH(int, number);
    QFETCH(QString, line);
    QCOMPARE(ArchiveCycle::wsaErrorLine(number), line);
}

void TestArchiveCycle::refusedConnection()
{
    quint16 closedPort;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    Check c;
    c.start(QString::number(closedPort), QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QCOMPARE(c.view.log, QStringLiteral("WinSock error 61, WSAECONNREFUSED: Connection refused\r\n"));
    QCOMPARE(c.view.messages, QStringList{QStringLiteral("Invalid socket number.")});
    QCOMPARE(c.cycle.LogPackets, -1);   // stays on after a failed connect
    QVERIFY(!c.view.busy);
}

void TestArchiveCycle::loginRepliesReachTheLogButNotTheCount()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setGreeting("+OK scripted server ready\r\n");
    server.setReply("USER", "+OK user accepted\r\n");
    server.setReply("PASS", "+OK logged in\r\n");
    server.setReply("STAT", "+OK 0 0\r\n");
    Check c;
    c.start(port(server), QStringLiteral("arch"), QStringLiteral("secret"));
    QVERIFY(c.waitForEnd());
    QVERIFY2(c.completed(), qPrintable(c.view.log));

    const qsizetype greeting = c.view.log.indexOf(QLatin1String("+OK scripted server ready\r\n"));
    const qsizetype user = c.view.log.indexOf(QLatin1String("+OK user accepted\r\n"));
    const qsizetype pass = c.view.log.indexOf(QLatin1String("+OK logged in\r\n"));
    QVERIFY2(greeting == 0 && user > greeting && pass > user, qPrintable(c.view.log));
    QVERIFY(!c.view.log.contains(QLatin1String("+OK 0 0")));
    QVERIFY(!c.view.log.contains(QLatin1String("secret")));
    QCOMPARE(c.view.received, QStringLiteral("0"));
    QVERIFY(!c.view.lastChecked.isEmpty());
    QVERIFY(!c.view.lastChecked.startsWith(QLatin1Char(' ')));
    QVERIFY(c.view.messages.isEmpty());
    QCOMPARE(c.cycle.LogPackets, 0);
    QVERIFY(!c.view.busy);
    // An empty mailbox: no pass, no deletion lines, but QUIT all the same.
    QVERIFY(!c.view.log.contains(QLatin1String("Deleting")));
    QTRY_VERIFY(verbs(server).contains(QLatin1String("QUIT")));
    QVERIFY(!verbs(server).contains(QLatin1String("DELE")));
}

void TestArchiveCycle::refusedPassword()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setReply("PASS", "-ERR [AUTH] Authentication failed.\r\n");
    Check c;
    c.start(port(server), QStringLiteral("arch"), QStringLiteral("wrong"));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QVERIFY2(c.view.log.endsWith(QLatin1String("-ERR [AUTH] Authentication failed.\r\n")),
             qPrintable(c.view.log));
    QVERIFY(!verbs(server).contains(QLatin1String("STAT")));
    QVERIFY(c.view.received.isEmpty());
    QVERIFY(!c.cycle.checkUnderWay());
}

void TestArchiveCycle::secondCheckDuringACheckIsSkipped()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.stallOn("GREETING");   // keeps the first check waiting in connect
    Check c;
    bool secondRan = false;
    QTimer::singleShot(100, &c.cycle, [&] {
        QVERIFY(c.cycle.checkUnderWay());
        c.start(port(server));   // must return at once without a second session
        secondRan = true;
        QTimer::singleShot(100, &server, [&] { server.abortSessions(); });
    });
    c.start(port(server));
    QVERIFY(c.waitForEnd());
    QVERIFY(secondRan);
    QCOMPARE(server.sessions(), 1);
    QVERIFY(!c.completed());
    QTest::qWait(100);
    QCOMPARE(c.ended.count(), 1);
}

void TestArchiveCycle::tlsFailureIsLoggedAndNoPasswordSent()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.enableTls(TestServices::fakeServerCert(), TestServices::fakeServerKey());
    // The server's certificate is not signed by the CA the client trusts.
    qputenv("ORDENIX_CA_FILE", TestServices::unrelatedCa().toUtf8());
    Check c;
    c.start(port(server), QStringLiteral("user"), QStringLiteral("secret"));
    QVERIFY(c.waitForEnd());
    qunsetenv("ORDENIX_CA_FILE");
    QVERIFY(!c.completed());
    const qsizetype at = c.view.log.indexOf(QLatin1String("TLS error: "));
    QVERIFY2(at >= 0, qPrintable(c.view.log));
    QVERIFY(c.view.log.endsWith(QLatin1String("\r\n")));
    QVERIFY(c.view.log.size() > at + 13);   // a reason follows
    for (const QByteArray &command : server.commands())
        QVERIFY2(!command.startsWith("PASS") && !command.startsWith("USER"), command.constData());
    QVERIFY(!c.cycle.checkUnderWay());
}

void TestArchiveCycle::connectionLostAfterLogin()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.dropOn("STAT");
    Check c;
    c.start(port(server), QStringLiteral("user"), QStringLiteral("secret"));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QVERIFY2(c.view.log.contains(QLatin1String("WinSock error ")), qPrintable(c.view.log));
    QVERIFY(c.view.received.isEmpty());   // no count event
    QVERIFY(!c.cycle.checkUnderWay());
}

#ifdef ORDENIX_HAVE_ARCHIVE
void TestArchiveCycle::failedPassDeletesNothing()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("arch", "secret");
    const QByteArray message = "From: a@example.com\r\nSubject: s\r\n\r\nbody\r\n";
    server.setMessages({message, message});
    Check c;
    c.cycle.databasePath = [] { return QStringLiteral("/nonexistent/ordenix/archive.mdb"); };
    c.start(port(server), QStringLiteral("arch"), QStringLiteral("secret"));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QVERIFY2(c.view.log.contains(QLatin1String("Error writing to database.\r\n")), qPrintable(c.view.log));
    QVERIFY(!c.view.log.contains(QLatin1String("Deleting messages from mail server.")));
    QTRY_VERIFY(verbs(server).contains(QLatin1String("QUIT")));
    QVERIFY(!verbs(server).contains(QLatin1String("DELE")));
    QCOMPARE(c.view.received, QStringLiteral("2"));
}

#ifdef ORDENIX_HAVE_STORE
void TestArchiveCycle::storedBatchIsDeleted_data()
{
    QTest::addColumn<QByteArray>("deleReply");
    QTest::addColumn<bool>("completed");
    QTest::newRow("deletions accepted") << QByteArray("+OK deleted\r\n") << true;
    // Everything is stored, but the server keeps the batch: the check did
    // not complete (a --once run must not report success).
    QTest::newRow("deletions refused") << QByteArray("-ERR not now\r\n") << false;
}

void TestArchiveCycle::storedBatchIsDeleted()
{
    QFETCH(QByteArray, deleReply);
    QFETCH(bool, completed);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);

    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("arch", "secret");
    const QByteArray message = "From: a@example.com\r\nTo: b@example.org\r\nSubject: s\r\n"
                               "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nbody line\r\n";
    server.setMessages({message, message});
    server.setReply("DELE", deleReply);
    Check c;
    c.cycle.databasePath = [archive] { return archive; };
    c.start(port(server), QStringLiteral("arch"), QStringLiteral("secret"));
    QVERIFY(c.waitForEnd());
    QVERIFY2(c.completed() == completed, qPrintable(c.view.log));

    const QString tail = QStringLiteral(
        "All messages added to database.\r\n"
        "......\r\n"
        "Deleting messages from mail server.\r\n"
        "Archiving Complete.\r\n"
        "*****************************\r\n");
    QVERIFY2(c.view.log.endsWith(tail), qPrintable(c.view.log));
    QTRY_VERIFY(verbs(server).contains(QLatin1String("QUIT")));
    const QStringList sent = verbs(server);
    QCOMPARE(sent.count(QLatin1String("RETR")), 2);
    QCOMPARE(sent.count(QLatin1String("DELE")), 2);
    QVERIFY(sent.lastIndexOf(QLatin1String("DELE")) < sent.indexOf(QLatin1String("QUIT")));
    QVERIFY(!c.view.busy);
}
#endif
#endif

QTEST_GUILESS_MAIN(TestArchiveCycle)
#include "tst_archivecycle.moc"
