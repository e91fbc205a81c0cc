// The archive cycle against a small scripted POP3 server: validation,
// refused connections, what reaches the status log, the count event and
// the one-check-at-a-time rule.
#include "app/ArchiveCycle.h"
#include "app/CheckState.h"
#include "app/CycleView.h"
#include "app/ProgramEnd.h"

#include "store/ArchiveDatabase.h"

#include "FakePop3Server.h"
#include "TestServices.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Stands in for the window. Each call of the cycle is stored in a public field, and the tests read
// those fields once the check has ended. A check that stops before a certain step leaves that
// step's field as it was constructed, so an untouched field counts as proof that the step was not
// reached.
class RecordingView : public CycleView
{
public:
    // Text is joined without any separator, so each line end in the log is one the cycle wrote
    // itself. The tests rely on this when they compare "\r\n" exactly.
    void OutputText(const QString &sText) override { log += sText; }
    void messageBox(const QString &text) override { messages << text; }
    void setMessagesReceived(const QString &text) override { received = text; }
    void setLastChecked(const QString &text) override { lastChecked = text; }
    // The current state and the number of switches to busy are kept apart. A check that starts and
    // ends inside one call leaves busy false, which alone would look like a check that never
    // began; busyCount is then 1.
    void setBusy(bool b) override
    {
        busy = b;
        if (b)
            ++busyCount;
    }

    QString log;
    QStringList messages;
    // Filled by the count event. The tests of checks that fail before a usable count take an empty
    // string here to mean that no count was announced.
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
    // The part before the first space is kept: "PASS secret" becomes "PASS". Each command gives
    // exactly one entry, even an empty line, so an index in this list is also the index of the
    // same line in commands().
    for (const QByteArray &line : s.commands())
        out << QString::fromLatin1(line).section(QLatin1Char(' '), 0, 0).toUpper();
    return out;
}

// One cycle with a recording view, and the end of its check.
struct Check
{
    // The order of these three members matters. The view must exist when the cycle is constructed
    // with it, and the cycle when the spy connects to it. Destruction runs the other way, so the
    // view outlives the cycle.
    RecordingView view;
    ArchiveCycle cycle{view};
    // Connected as soon as the cycle exists, before any start. A check that is refused inside
    // CheckMail emits checkEnded before start returns, and that signal would be missed by a spy
    // created later.
    QSignalSpy ended{&cycle, &ArchiveCycle::checkEnded};

    // The scripted server speaks plain POP3: the tests of what happens
    // without TLS say so themselves.
    Check() { cycle.allowUnencryptedLogin = [] { return true; }; }

    // The port comes first and the host last, the other way round from CheckMail, so that a test
    // can leave out everything but the port. All four are strings, so a swapped pair compiles
    // without complaint.
    void start(const QString &portText, const QString &login = QStringLiteral("user"),
               const QString &password = QStringLiteral("secret"),
               const QString &host = QStringLiteral("127.0.0.1"))
    {
        cycle.CheckMail(host, portText, login, password);
    }
    // Waits for the check to end; true when it ended exactly once.
    bool waitForEnd(int timeoutMs = 15000)
    {
        // QSignalSpy::wait waits for a new signal and ignores those already recorded. Without this
        // test, a check that ended inside start would hold the caller for the whole timeout.
        if (ended.isEmpty())
            (void)ended.wait(timeoutMs);
        // A timeout gives 0 and a check that ended twice gives 2, and both are false. Because the
        // count runs on over several checks, a test that starts a second one with the same object
        // has to clear the spy first.
        return ended.count() == 1;
    }
    // Reads the bool that checkEnded carried the first time it was emitted. If nothing has ended
    // yet the answer is false, so a failed wait is not mistaken for a completed check.
    bool completed() const { return !ended.isEmpty() && ended.first().first().toBool(); }
};

} // namespace

// Records the program's end instead of ending it.
class RecordingEnd : public ProgramEnd
{
public:
    // Unlike a real end of the program, this returns to the caller. The cycle's event loop keeps
    // running afterwards, which lets a test look for anything that still happens after the exit.
    void endProgram(int exitCode) override { codes << exitCode; }
    QList<int> codes;
};

// Tests that speak POP3 build their own server and Check, so no session, log or signal count
// carries over from one to the next. Environment variables belong to the whole process and do
// carry over, which is why tests that redirect the state folder put the old value back.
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
    void refusedPassword_data();
    void refusedPassword();
    void secretsObtainedAtTheStartOfTheCheck_data();
    void secretsObtainedAtTheStartOfTheCheck();
    void secondCheckDuringACheckIsSkipped();
    void tlsFailureIsLoggedAndNoPasswordSent();
    void connectionLostAfterLogin();
    void failedPassDeletesNothing();
    void storedBatchIsDeleted_data();
    void storedBatchIsDeleted();
    void failedPassSaysWhy_data();
    void failedPassSaysWhy();
    void refusedMessageIsNamedAndRecorded();
    void noPasswordWithoutEncryption_data();
    void noPasswordWithoutEncryption();
    void unusableCountIsLogged_data();
    void unusableCountIsLogged();
    void duringRetrieving_data();
    void duringRetrieving();
    void signsInWithAccessToken_data();
    void signsInWithAccessToken();
    void refusedTokenEndsTheCheckOnce();
    void serverWithoutTheMechanisms();
    void noTokenNoConnection_data();
    void noTokenNoConnection();
};

// Qt Test runs this once before the first test. The 10000 ms given to the client lies below the
// 15000 ms that waitForEnd allows, so a client that times out still ends its check before the test
// gives up on it.
void TestArchiveCycle::initTestCase()
{
    // Keep the client's waits short where a test provokes them.
    qputenv("ORDENIX_POP3_TIMEOUT_MS", "10000");
}

// "PORT" marks the rows that need a usable port. The real number is known only once the server
// listens, so validation() puts it in. In those rows the port is good and the emptied field alone
// causes the refusal.
void TestArchiveCycle::validation_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    const QString required =
        QStringLiteral("The Host Name, Port, Login Name and Password fields are required.");
    const QString badPort = QStringLiteral("The port must be a number from 1 to 65535.");
    QTest::newRow("nothing stored") << "" << "" << "" << "" << required;
    QTest::newRow("no host") << "" << "PORT" << "u" << "p" << required;
    QTest::newRow("no login") << "127.0.0.1" << "PORT" << "" << "p" << required;
    QTest::newRow("no password") << "127.0.0.1" << "PORT" << "u" << "" << required;
    QTest::newRow("port letters") << "127.0.0.1" << "abc" << "u" << "p" << badPort;
    QTest::newRow("port 0") << "127.0.0.1" << "0" << "u" << "p" << badPort;
    // The first number above the range. Cut down to 16 bits it would become 0, so the range has to
    // be tested on the full number, before it is narrowed to a port.
    QTest::newRow("port 65536") << "127.0.0.1" << "65536" << "u" << "p" << badPort;
    QTest::newRow("port negative") << "127.0.0.1" << "-110" << "u" << "p" << badPort;
    // A port of blanks counts as not filled in, so it gets the message about required fields and
    // not the one about the number.
    QTest::newRow("no port") << "127.0.0.1" << " " << "u" << "p" << required;
    // Two faults at once fix the order of the tests: missing fields are looked for before the
    // port's range, so the bad port 0 is not mentioned here.
    QTest::newRow("port 0, no login") << "127.0.0.1" << "0" << "" << "p" << required;
}

// There is no waitForEnd here on purpose. The refusal must be finished when CheckMail returns, so
// the box, the reason and the ended signal are all compared straight after start.
void TestArchiveCycle::validation()
{
    QFETCH(QString, host);
    QFETCH(QString, portText);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, message);
    FakePop3Server server;
    QVERIFY(server.listen());
    if (portText == QLatin1String("PORT"))
        portText = port(server);

    Check c;
    c.start(portText, login, password, host);

    // Refused at once, before any connection.
    QCOMPARE(c.view.messages, QStringList{message});
    QCOMPARE(c.cycle.lastReason(), message);
    QCOMPARE(c.ended.count(), 1);
    QVERIFY(!c.completed());
    QVERIFY(!c.view.busy);
    // Together with the line above, this shows that a refused check also passes through the busy
    // state: it was switched on once and was off again before start returned.
    QCOMPARE(c.view.busyCount, 1);
    QCOMPARE(c.cycle.LogPackets, 0);
    QVERIFY(!c.cycle.checkUnderWay());
    // Runs the event loop for a moment. A connection opened by mistake would otherwise still be
    // pending, and the session count below would be 0 for the wrong reason.
    QTest::qWait(50);
    QCOMPARE(server.sessions(), 0);
    QVERIFY(c.view.log.isEmpty());
}

// Each row gives the whole line, "\r\n" included, in the form number, symbolic name, text.
void TestArchiveCycle::wsaErrorLine_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("line");
    QTest::newRow("refused") << 61 << "WinSock error 61, WSAECONNREFUSED: Connection refused\r\n";
    // A number without an entry keeps the shape of the line: the name between the comma and the
    // colon stays empty and the text becomes "Unknown Error".
    QTest::newRow("unknown") << 5 << "WinSock error 5, : Unknown Error\r\n";
    // Negative numbers are looked up like the others and printed with their sign, so the lookup
    // must not treat everything below zero as unknown.
    QTest::newRow("negative") << -10000 << "WinSock error -10000, WSABASEERR: No Error\r\n";
    QTest::newRow("host") << 1001 << "WinSock error 1001, WSAHOST_NOT_FOUND: Host not found\r\n";
}

// Called on the class itself, without a cycle, a view or a server, since the line depends on
// nothing but the number.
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
        // The system picks a free port for the probe, and the end of this block closes it again.
        // The number then belongs to a port where nothing listens, so the connection is refused at
        // once and does not run into a timeout.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    Check c;
    c.start(QString::number(closedPort), QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QCOMPARE(c.view.log, QStringLiteral("WinSock error 61, WSAECONNREFUSED: Connection refused\r\n"));
    // A failed connect is told twice: the log gets the socket error and the box gets this general
    // text. The validation errors, by contrast, show a box and leave the log empty.
    QCOMPARE(c.view.messages, QStringList{QStringLiteral("Invalid socket number.")});
    QCOMPARE(c.cycle.LogPackets, -1);   // stays on after a failed connect
    QVERIFY(!c.view.busy);
}

// Every reply is given a text of its own, so that the log can be searched for each one separately.
// With "+OK 0 0" as the answer to STAT the check completes without retrieving anything.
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

    // The three positions are compared as a chain, which also catches a missing reply. If the USER
    // reply were absent, user would be -1, and -1 > 0 fails just as a wrong order would.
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
    // The check may report its end before the server has read the last command, so this polls
    // until QUIT arrives. The search for DELE comes after it, when the list of commands is
    // complete.
    QTRY_VERIFY(verbs(server).contains(QLatin1String("QUIT")));
    QVERIFY(!verbs(server).contains(QLatin1String("DELE")));
}

// A refused PASS is logged as the server said it, except for the password
// when the server repeats it (in any letter case): the log, the reason and
// last-check.json get it masked.
void TestArchiveCycle::refusedPassword_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain refusal") << QByteArray("-ERR [AUTH] Authentication failed.\r\n")
                                   << "-ERR [AUTH] Authentication failed.\r\n";
    // The reply repeats the password in three spellings, none of them exactly as sent, and each
    // must be replaced while the punctuation around it stays. The mask has 8 characters for a
    // password of 10, so it does not give the length away.
    QTest::newRow("password echoed")
        << QByteArray("-ERR password W0rng-Pa$s is wrong, w0rng-pa$s! (W0RNG-PA$S)\r\n")
        << "-ERR password ******** is wrong, ********! (********)\r\n";
}

// Follows one refused login through its three outputs, the log, lastReason() and the stored
// record, and then compares them with what went over the wire. The password must be absent from
// the first three and unchanged in the last.
void TestArchiveCycle::refusedPassword()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, logged);
    QTemporaryDir dir;
    const QByteArray stateHome = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")).toLocal8Bit());
    // A failing QVERIFY or QCOMPARE returns from the test function at once. The guard puts the
    // variable back on that path too, so later tests do not write their state into a folder that
    // is already deleted.
    auto restore = qScopeGuard([&] { qputenv("XDG_STATE_HOME", stateHome); });
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setReply("PASS", reply);
    Check c;
    c.start(port(server), QStringLiteral("arch"), QStringLiteral("w0rng-Pa$s"));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QVERIFY2(c.view.log.endsWith(logged), qPrintable(c.view.log));
    QVERIFY(!verbs(server).contains(QLatin1String("STAT")));
    QVERIFY(c.view.received.isEmpty());
    QVERIFY(!c.cycle.checkUnderWay());
    QVERIFY(c.cycle.lastLoginRefused());
    QVERIFY(server.commands().contains("PASS w0rng-Pa$s"));   // what was sent is the password itself

    QString error;
    const std::optional<CheckRecord> record = ReadCheckState(&error);
    QVERIFY2(record.has_value(), qPrintable(error));
    QCOMPARE(record->reason, c.cycle.lastReason());
    QVERIFY2(record->reason.contains(QLatin1String("-ERR")), qPrintable(record->reason));
    // Compares two yes/no answers: the stored reason carries the mask exactly in the row where the
    // log does. The plain refusal must therefore come through without any mask.
    QVERIFY2(record->reason.contains(QLatin1String("********")) == logged.contains(QLatin1String("********")),
             qPrintable(record->reason));
    // Searched without regard to case, because a copy in other letters, such as the server's
    // "W0RNG-PA$S", would reveal the password just as well.
    for (const QString &text : {c.view.log, record->reason})
        QVERIFY2(!text.contains(QLatin1String("w0rng-pa$s"), Qt::CaseInsensitive), qPrintable(text));
}

// The secrets come from obtainSecrets at the start of every check, which
// may answer later; what it could not read is a line of the log, and a
// missing password is then the check's reason (no box, no connection).
void TestArchiveCycle::secretsObtainedAtTheStartOfTheCheck_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("obtained");
    QTest::addColumn<QStringList>("problems");
    QTest::addColumn<int>("answerAfterMs");   // -1: at once
    QTest::addColumn<bool>("completed");
    // This text ends with a bracket and has no full stop. The test below expects the cycle to add
    // one in the log, while the reason keeps the text as it is.
    const QString locked = QStringLiteral(
        "The password could not be read from the credential store: the credential store did not answer "
        "within 10 seconds (is the keyring locked?)");
    const QString archive = QStringLiteral("The password of the archive u@db:5432/a could not be read");
    QTest::newRow("read later") << "" << "right" << QStringList() << 200 << true;
    QTest::newRow("at once") << "right" << "right" << QStringList() << -1 << true;
    QTest::newRow("fields' password replaced") << "stale" << "right" << QStringList() << 50 << true;
    // The one row that ends without a password, and so the one that must fail. A problem alone
    // does not stop a check: the rows after this one report a problem too, yet complete because a
    // password was obtained.
    QTest::newRow("keyring locked") << "" << "" << QStringList{locked} << 100 << false;
    QTest::newRow("archive's unreadable, login goes on")
        << "" << "right" << QStringList{archive} << 50 << true;
    // This problem already ends with a full stop, so the row shows that the log does not get a
    // second one.
    QTest::newRow("file unreadable, last one used")
        << "" << "right" << QStringList{QStringLiteral("The password file \"/p\" could not be read: gone.")}
        << -1 << true;
}

// The fake obtainSecrets notes which password it was given and answers at once or after a delay,
// depending on the row. The rest follows the answer through the log, the passwordObtained signal
// and the server, or shows that no session was opened.
void TestArchiveCycle::secretsObtainedAtTheStartOfTheCheck()
{
    QFETCH(QString, given);
    QFETCH(QString, obtained);
    QFETCH(QStringList, problems);
    QFETCH(int, answerAfterMs);
    QFETCH(bool, completed);
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("arch", "right");
    Check c;
    QStringList asked;
    c.cycle.obtainSecrets = [&](const QString &fields, ArchiveCycle::SecretsReady ready) {
        asked << fields;
        // Captured by value because a delayed answer runs after the hook has returned, when its
        // parameter ready no longer exists. References would be left dangling in every row with a
        // delay.
        auto answer = [=] { ready(obtained, problems); };
        // A negative delay calls ready from inside obtainSecrets, so the cycle has to cope with an
        // answer that arrives before its own call of the hook has returned.
        if (answerAfterMs < 0)
            answer();
        else
            QTimer::singleShot(answerAfterMs, &server, answer);
    };
    QSignalSpy obtainedSpy(&c.cycle, &ArchiveCycle::passwordObtained);
    c.start(port(server), QStringLiteral("arch"), given);
    QVERIFY(c.cycle.checkUnderWay());
    // A tick while the secrets are awaited is skipped like any other.
    c.start(port(server), QStringLiteral("arch"), given);
    // One entry after two starts: the skipped one did not ask for the secrets again. The entry is
    // also the password from the fields, handed over even when it is about to be replaced.
    QCOMPARE(asked, QStringList{given});
    QVERIFY(c.waitForEnd());
    QVERIFY2(c.completed() == completed, qPrintable(c.view.log));
    for (const QString &problem : problems) {
        // Builds the line expected in the log: "gone." stays as it is, while "(is the keyring
        // locked?)" gets a full stop.
        const QString line = problem.endsWith(QLatin1Char('.')) ? problem : problem + QLatin1Char('.');
        // Each problem is looked for at the very start of the log, before the greeting. This works
        // because no row has more than one problem; a row with two would need the position moved
        // on.
        QVERIFY2(c.view.log.startsWith(line + QLatin1String("\r\n")), qPrintable(c.view.log));
    }
    // The signal is expected only for a password that is both present and new. "stale" replaced by
    // "right" gives 1, "right" confirmed as "right" gives 0, and an empty answer gives 0.
    QCOMPARE(obtainedSpy.count(), (!obtained.isEmpty() && obtained != given) ? 1 : 0);
    if (!completed) {
        QCOMPARE(c.cycle.lastReason(), problems.first());
        QVERIFY(c.view.messages.isEmpty());
        QTest::qWait(50);
        QCOMPARE(server.sessions(), 0);
    } else {
        QVERIFY(server.commands().contains("PASS " + obtained.toUtf8()));
        QCOMPARE(server.sessions(), 1);
    }
    QVERIFY(!c.view.busy);
}

// The server holds back its greeting, so the first check is still connecting when the timer tries
// a second one. Breaking the session afterwards is what lets the first check end, which is why it
// does not count as completed.
void TestArchiveCycle::secondCheckDuringACheckIsSkipped()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.stallOn("GREETING");   // keeps the first check waiting in connect
    Check c;
    bool secondRan = false;
    // Set up before the first start and run by the event loop 100 ms later, in the middle of the
    // wait for the greeting. The inner timer leaves another 100 ms in which a second session would
    // show up at the server.
    QTimer::singleShot(100, &c.cycle, [&] {
        QVERIFY(c.cycle.checkUnderWay());
        c.start(port(server));   // must return at once without a second session
        secondRan = true;
        QTimer::singleShot(100, &server, [&] { server.abortSessions(); });
    });
    c.start(port(server));
    QVERIFY(c.waitForEnd());
    // A QVERIFY that fails in the timer's lambda leaves just the lambda, not this function. The
    // flag shows that the lambda got past its check and that the second start returned.
    QVERIFY(secondRan);
    QCOMPARE(server.sessions(), 1);
    QVERIFY(!c.completed());
    // Gives a late second checkEnded time to arrive. waitForEnd returned at the first one and
    // would not have seen it.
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
    // "TLS error: " has 11 characters and the closing "\r\n" has 2. A log that is no more than 13
    // longer than the position found would hold the prefix and no reason.
    QVERIFY(c.view.log.size() > at + 13);   // a reason follows
    // The login name is held back as well as the password: without a trusted connection neither
    // USER nor PASS may go out.
    for (const QByteArray &command : server.commands())
        QVERIFY2(!command.startsWith("PASS") && !command.startsWith("USER"), command.constData());
    QVERIFY(!c.cycle.checkUnderWay());
}

void TestArchiveCycle::connectionLostAfterLogin()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    // The login has succeeded by then and the count is the next thing asked for, so the loss falls
    // between the two: signed in, but with no number to announce.
    server.dropOn("STAT");
    Check c;
    c.start(port(server), QStringLiteral("user"), QStringLiteral("secret"));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    // The number is left open, since the way a dropped connection is reported is not the point
    // here. The test requires a socket error line, not a particular one.
    QVERIFY2(c.view.log.contains(QLatin1String("WinSock error ")), qPrintable(c.view.log));
    QVERIFY(c.view.received.isEmpty());   // no count event
    QVERIFY(!c.cycle.checkUnderWay());
}

// The rule behind this test is that a message may be deleted only after it is stored. The archive
// path lies in a folder that does not exist, so writing fails although the login and the count
// went well.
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
    // The count is announced before anything is retrieved or written, so it shows 2 even though
    // neither message reached the archive.
    QCOMPARE(c.view.received, QStringLiteral("2"));
}

// All rows store both messages and differ in how the server treats the deletions. The ending is
// matched as the start of the remaining log, so the last two rows leave out the server-dependent
// detail after the colon.
void TestArchiveCycle::storedBatchIsDeleted_data()
{
    QTest::addColumn<QByteArray>("deleReply");
    QTest::addColumn<QByteArray>("quitFault");   // "" / "ERR" / "DROP"
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("ending");
    const QString complete = QStringLiteral("Archiving Complete.\r\n*****************************\r\n");
    QTest::newRow("deletions accepted") << QByteArray("+OK deleted\r\n") << QByteArray() << true
                                        << complete;
    // Everything is stored, but the server keeps the batch: the check did
    // not complete (a --once run must not report success).
    QTest::newRow("deletions refused")
        << QByteArray("-ERR not now\r\n") << QByteArray() << false
        << QStringLiteral("Some messages stay on the server: the server refused to delete some "
                          "of the archived messages.\r\n");
    // Deletions take effect only with QUIT's +OK.
    const QString notApplied = QStringLiteral(
        "The deletions did not take effect, because the server did not confirm the end of the "
        "session: ");
    QTest::newRow("QUIT refused") << QByteArray("+OK deleted\r\n") << QByteArray("ERR") << false
                                  << notApplied;
    QTest::newRow("dropped before QUIT's reply")
        << QByteArray("+OK deleted\r\n") << QByteArray("DROP") << false << notApplied;
}

// The log is cut in two at a fixed block that must be the same in every row. What follows that
// block is the row's ending, which tells whether the deletions took effect.
void TestArchiveCycle::storedBatchIsDeleted()
{
    QFETCH(QByteArray, deleReply);
    QFETCH(QByteArray, quitFault);
    QFETCH(bool, completed);
    QFETCH(QString, ending);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);

    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("arch", "secret");
    // Two messages: the same bytes twice would be one message to the archive.
    auto message = [](const char *subject) {
        return "From: a@example.com\r\nTo: b@example.org\r\nSubject: " + QByteArray(subject)
               + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nbody line\r\n";
    };
    server.setMessages({message("s1"), message("s2")});
    server.setReply("DELE", deleReply);
    // In the first case the server answers QUIT with a refusal, in the second it hangs up without
    // answering. Both must be treated as deletions that were not applied, whatever DELE was
    // answered.
    if (quitFault == "ERR")
        server.setReply("QUIT", "-ERR cannot expunge\r\n");
    else if (quitFault == "DROP")
        server.dropOn("QUIT");
    Check c;
    c.cycle.databasePath = [archive] { return archive; };
    // Told once at the end, however the session ended (the index catches up).
    QStringList rowsStoredIn;
    c.cycle.rowsStored = [&rowsStoredIn](const QString &a) { rowsStoredIn << a; };
    c.start(port(server), QStringLiteral("arch"), QStringLiteral("secret"));
    QVERIFY(c.waitForEnd());
    QVERIFY2(c.completed() == completed, qPrintable(c.view.log));
    // Ties the two results together: a completed check leaves no reason and an incomplete one
    // always gives one.
    QCOMPARE(c.cycle.lastReason().isEmpty(), completed);
    // Two in every row, since storing is finished before the deletions begin. A server that keeps
    // its copies does not make the messages count as not archived.
    QCOMPARE(c.cycle.lastArchived(), 2);
    QCOMPARE(rowsStoredIn, QStringList{archive});

    const QString head = QStringLiteral(
        "All messages added to database.\r\n"
        "......\r\n"
        "Deleting messages from mail server.\r\n");
    const qsizetype at = c.view.log.indexOf(head);
    QVERIFY2(at >= 0, qPrintable(c.view.log));
    const QString rest = c.view.log.mid(at + head.size());
    QVERIFY2(rest.startsWith(ending), qPrintable(rest));
    QVERIFY2(rest.endsWith(QLatin1String("\r\n")), qPrintable(rest));
    // The successful ending has two lines, the message and the row of asterisks. A failed one must
    // be a single line, so nothing may be added after the reason.
    QCOMPARE(rest.count(QLatin1String("\r\n")), completed ? 2 : 1);
    QVERIFY(completed || !rest.contains(QLatin1String("Archiving Complete.")));
    QTRY_VERIFY(verbs(server).contains(QLatin1String("QUIT")));
    const QStringList sent = verbs(server);
    QCOMPARE(sent.count(QLatin1String("RETR")), 2);
    QCOMPARE(sent.count(QLatin1String("DELE")), 2);
    // The last DELE is compared with the first QUIT, which places both deletions before the end of
    // the session. POP3 applies deletions when the session is closed with QUIT, so a DELE after it
    // would have no effect.
    QVERIFY(sent.lastIndexOf(QLatin1String("DELE")) < sent.indexOf(QLatin1String("QUIT")));
    QVERIFY(!c.view.busy);
}

// After a failed pass, the line after "Error writing to database." says why.
void TestArchiveCycle::failedPassSaysWhy_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reasonStart");
    QTest::addColumn<QString>("reasonPart");
    QTest::newRow("connection lost") << "DROP" << "Message 2 could not be retrieved: "
                                     << "the connection was lost";
    QTest::newRow("no archive") << "ARCHIVE" << "The archive file /nonexistent/ordenix/archive.mdb could not be written: "
                                << "";
}

// Takes the one line after the failure message and checks its start, its middle and its full stop.
// It is then compared with lastReason() from the second character on, so the first letter may
// differ in case between the log and the stored reason.
void TestArchiveCycle::failedPassSaysWhy()
{
    QFETCH(QString, fault);
    QFETCH(QString, reasonStart);
    QFETCH(QString, reasonPart);
    QTemporaryDir dir;
    QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);
    FakePop3Server server;
    QVERIFY(server.listen());
    const QByteArray message = "From: a@example.com\r\nSubject: s\r\n\r\nbody\r\n";
    server.setMessages({message, message, message});
    if (fault == QLatin1String("RETR"))
        server.failRetr(2);
    else if (fault == QLatin1String("DROP"))
        server.dropInRetr(2);
    else
        archive = QStringLiteral("/nonexistent/ordenix/archive.mdb");
    Check c;
    c.cycle.databasePath = [archive] { return archive; };
    c.start(port(server));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    const QString failure = QStringLiteral("Error writing to database.\r\n");
    const qsizetype at = c.view.log.indexOf(failure);
    QVERIFY2(at >= 0, qPrintable(c.view.log));
    // The text after the failure line is split at "\r\n" and the first piece kept, so later lines
    // of the log cannot satisfy the checks below.
    const QString reason = c.view.log.mid(at + failure.size()).section(QLatin1String("\r\n"), 0, 0);
    QVERIFY2(reason.startsWith(reasonStart) && reason.contains(reasonPart)
                 && reason.endsWith(QLatin1Char('.')),
             qPrintable(reason));
    // Some detail has to stand between the fixed beginning and the full stop. With nothing there,
    // the line would be just one character longer than reasonStart.
    QVERIFY(reason.size() > reasonStart.size() + 1);
    // The same reason, unformatted, for the state of the last check.
    QVERIFY2(reason.contains(c.cycle.lastReason().mid(1)), qPrintable(c.cycle.lastReason()));
    QVERIFY(!verbs(server).contains(QLatin1String("DELE")));
}

// A message the server refuses is named in the log and left on the server;
// the others are archived and deleted, and the check (not complete) records
// how many of each there were.
void TestArchiveCycle::refusedMessageIsNamedAndRecorded()
{
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);
    const QByteArray stateHome = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")).toLocal8Bit());
    auto restore = qScopeGuard([&] { qputenv("XDG_STATE_HOME", stateHome); });
    FakePop3Server server;
    QVERIFY(server.listen());
    auto message = [](int i) {
        return "From: a@example.com\r\nSubject: s" + QByteArray::number(i) + "\r\n\r\nbody\r\n";
    };
    // Three different subjects make three different messages. Identical ones would count as one in
    // the archive, and the counts of archived and already present below would change.
    server.setMessages({message(1), message(2), message(3)});
    server.failRetr(2);

    Check c;
    c.cycle.databasePath = [archive] { return archive; };
    c.start(port(server));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QVERIFY2(c.view.log.contains(QStringLiteral(
                 "Message 2 was not archived: the server answered \"-ERR no such message\" to RETR 2.\r\n")),
             qPrintable(c.view.log));
    QVERIFY(!c.view.log.contains(QLatin1String("Error writing to database.")));
    // The refused message does not stop the pass: the deletions still run for the messages that
    // were stored, and the last line gives the number left behind.
    QVERIFY(c.view.log.endsWith(QLatin1String(
        "Deleting messages from mail server.\r\n"
        "Some messages stay on the server: 1 message could not be archived.\r\n")));
    // Compared by content, not by number: messages 1 and 3 are gone and the one that remains is
    // the message that could not be retrieved. A deletion that got its numbers wrong would leave a
    // different one.
    QCOMPARE(server.messages(), QList<QByteArray>{message(2)});
    QCOMPARE(c.cycle.lastArchived(), 2);
    QCOMPARE(c.cycle.lastRefused(), 1);
    QCOMPARE(c.cycle.lastAlreadyPresent(), 0);

    QString error;
    const std::optional<CheckRecord> record = ReadCheckState(&error);
    QVERIFY2(record.has_value(), qPrintable(error));
    QVERIFY(!record->completed);
    // The stored reason is the bare phrase. The log wraps the same words in a sentence with "Some
    // messages stay on the server: " in front and a full stop behind.
    QCOMPARE(record->reason, QString("1 message could not be archived"));
    QCOMPARE(record->archived, 2);
    QCOMPARE(record->refused, 1);
    QCOMPARE(record->alreadyPresent, 0);
}

// Without TLS the password is not sent unless the operator allowed it; the
// log says why.
void TestArchiveCycle::noPasswordWithoutEncryption_data()
{
    QTest::addColumn<QList<QByteArray>>("caps");
    QTest::newRow("no STLS offered") << QList<QByteArray>{"USER", "PIPELINING"};
    QTest::newRow("CAPA refused") << QList<QByteArray>{};
}

// Covers two ways of ending up without encryption: a server that lists its abilities without STLS,
// and one that gives no list. The result must be the same, because a missing answer is no
// permission to send the password openly.
void TestArchiveCycle::noPasswordWithoutEncryption()
{
    QFETCH(QList<QByteArray>, caps);
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCapabilities(caps);
    Check c;
    // Takes back the permission that Check's constructor gave. The cycle must read a missing hook
    // as "not allowed" and must not call it.
    c.cycle.allowUnencryptedLogin = nullptr;
    c.start(port(server));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QVERIFY2(c.view.log.contains(QLatin1String("TLS error: ")), qPrintable(c.view.log));
    QVERIFY2(c.view.log.contains(QLatin1String("password was not sent")), qPrintable(c.view.log));
    QVERIFY(c.cycle.lastReason().contains(QLatin1String("TLS error: ")));
    // The connection itself works, so the client still takes its leave properly. Waiting for QUIT
    // also makes sure that the loop below looks at the whole conversation.
    QTRY_VERIFY(verbs(server).contains(QLatin1String("QUIT")));
    for (const QByteArray &command : server.commands())
        QVERIFY2(!command.startsWith("PASS") && !command.startsWith("USER"), command.constData());
}

// A count that cannot be a number of messages ends the check with a line of
// its own.
void TestArchiveCycle::unusableCountIsLogged_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("negative") << QByteArray("+OK -1 0\r\n");
    QTest::newRow("letters") << QByteArray("+OK abc 0\r\n");
    // 99999999999 is a valid number but larger than 2147483647, the top of a 32-bit int. Cut down
    // to fit, it could pass for a believable count.
    QTest::newRow("beyond int") << QByteArray("+OK 99999999999 0\r\n");
    QTest::newRow("refused") << QByteArray("-ERR mailbox locked\r\n");
}

// All four replies must end in the same kind of line, whether STAT was refused or answered with
// nonsense. No count is announced and no RETR follows, since the number of messages to fetch is
// unknown.
void TestArchiveCycle::unusableCountIsLogged()
{
    QFETCH(QByteArray, reply);
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setReply("STAT", reply);
    Check c;
    c.start(port(server));
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    const QString line = QStringLiteral("The message count could not be read: ");
    QVERIFY2(c.view.log.contains(line), qPrintable(c.view.log));
    QVERIFY(c.view.log.endsWith(QLatin1String(".\r\n")));
    QVERIFY(c.view.received.isEmpty());   // no count event
    QVERIFY(!verbs(server).contains(QLatin1String("RETR")));
}
// What the user does while the check retrieves: "Update" (or a tick) is
// dropped and the check goes on to its end; Exit ends the program at once,
// the session dropped without QUIT, nothing deleted, nothing more logged.
void TestArchiveCycle::duringRetrieving_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("update") << "update";
    QTest::newRow("exit") << "exit";
}

// The server's commandReceived signal is used as the trigger, so the action falls into the
// retrieval without depending on timing. The two branches then check opposite results: the check
// carries on to its end, or it stops where it is.
void TestArchiveCycle::duringRetrieving()
{
    QFETCH(QString, action);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);
    FakePop3Server server;
    QVERIFY(server.listen());
    QList<QByteArray> batch;
    for (int i = 1; i <= 3; ++i)
        batch << "From: a@example.com\r\nTo: b@example.org\r\nSubject: s" + QByteArray::number(i)
                     + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nbody\r\n";
    server.setMessages(batch);
    Check c;
    RecordingEnd end;
    c.cycle.setProgramEnd(end);
    c.cycle.databasePath = [archive] { return archive; };
    QStringList stateAtRetr;
    QString logAtAction;
    connect(&server, &FakePop3Server::commandReceived, this, [&](const QByteArray &line) {
        if (!line.startsWith("RETR"))
            return;
        stateAtRetr << (c.cycle.state() == ArchiveCycle::State::Retrieving ? "retrieving" : "other");
        // The action is started by the first RETR alone; the later ones are just noted. Otherwise
        // the exit or the second check would be tried again for each further message.
        if (stateAtRetr.size() != 1)
            return;
        // From the event loop, as a click comes.
        QTimer::singleShot(0, &c.cycle, [&] {
            // Taken just before the action, so that the exit branch can show that the log did not
            // grow by a single character afterwards.
            logAtAction = c.view.log;
            if (action == "update")
                c.start(port(server));
            else
                c.cycle.endProgram(0);
        });
    });
    c.start(port(server));

    if (action == "update") {
        QVERIFY(c.waitForEnd());
        QVERIFY2(c.completed(), qPrintable(c.view.log));
        QCOMPARE(server.sessions(), 1);
        // One USER for one session: the dropped start neither opened a connection of its own nor
        // logged in again on the existing one.
        QCOMPARE(verbs(server).count(QLatin1String("USER")), 1);
        QCOMPARE(c.cycle.lastArchived(), 3);
        QVERIFY(server.messages().isEmpty());
        QTest::qWait(100);
        QCOMPARE(c.ended.count(), 1);
        QVERIFY(end.codes.isEmpty());
    } else {
        QTRY_COMPARE(end.codes, QList<int>{0});
        QVERIFY(!c.cycle.checkUnderWay());
        // The abandoned check gets 300 ms to betray itself. The comparisons below all expect that
        // something did not happen, and without the wait they would pass too early.
        QTest::qWait(300);
        // An exit is not the end of a check: checkEnded stays silent, so whatever listens to it
        // does not act on a check that was cut off.
        QCOMPARE(c.ended.count(), 0);
        QCOMPARE(c.view.log, logAtAction);   // nothing after the exit
        const QStringList sent = verbs(server);
        QVERIFY2(!sent.contains(QLatin1String("DELE")), qPrintable(sent.join(u' ')));
        QVERIFY2(!sent.contains(QLatin1String("QUIT")), qPrintable(sent.join(u' ')));
        QCOMPARE(server.messages(), batch);
    }
    // Tested before first() is called, which must not be used on an empty list. It also shows that
    // the action really was triggered by a RETR.
    QVERIFY(!stateAtRetr.isEmpty());
    QCOMPARE(stateAtRetr.first(), QStringLiteral("retrieving"));
}

namespace {

// A cycle that signs in with `token` (obtained at once, from the event loop)
// and records how often the server's refusal was passed on.
struct TokenCheck : Check
{
    // The answer the fake provider will give. A test fills it in before start, and may change it
    // between two checks, because it is read when the answer is delivered and not when the hook is
    // set.
    ArchiveCycle::TokenResult result;
    int obtained = 0;
    int refusals = 0;
    QStringList asked;   // host and login the token was asked for

    // Installs the three hooks of a token sign-in on top of what Check sets up. The hooks capture
    // this, so they are valid as long as the object stays where it was built.
    TokenCheck()
    {
        cycle.signsInWithToken = [] { return true; };
        cycle.obtainAccessToken = [this](const QString &host, const QString &login,
                                         ArchiveCycle::TokenReady ready) {
            ++obtained;
            asked << host + QLatin1Char(' ') + login;
            // The callback is copied into the timer because the hook's parameter is gone by the
            // time it runs. With the cycle as the timer's context, the answer is dropped if the
            // cycle is destroyed first.
            QTimer::singleShot(0, &cycle, [this, ready] { ready(result); });
        };
        cycle.accessTokenRefused = [this] { ++refusals; };
    }
};

// Points last-check.json into a folder of the test's own for its lifetime.
struct PrivateState
{
    QTemporaryDir dir;
    // Member initialisers run before the constructor's body, so this reads the old value before
    // the body replaces it. Assigned after the qputenv, it would save the test's own folder.
    QByteArray before = qgetenv("XDG_STATE_HOME");
    PrivateState() { qputenv("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")).toLocal8Bit()); }
    ~PrivateState() { qputenv("XDG_STATE_HOME", before); }
};

} // namespace

// With a provider set, the check logs in with AUTH and the access token
// instead of USER and PASS; the password field is not needed, the
// mechanism comes from the settings or else from CAPA, and neither the
// token nor the response reaches the log.
void TestArchiveCycle::signsInWithAccessToken_data()
{
    QTest::addColumn<int>("configured");
    QTest::addColumn<QByteArray>("saslLine");
    QTest::addColumn<QByteArray>("used");
    // With no mechanism configured the cycle chooses for itself. It takes OAUTHBEARER although the
    // server lists XOAUTH2 first, so the server's order does not decide.
    QTest::newRow("both offered, none set") << int(Pop3Sasl::Mechanism::None)
                                            << QByteArray("SASL PLAIN XOAUTH2 OAUTHBEARER") << QByteArray("OAUTHBEARER");
    QTest::newRow("XOAUTH2 set") << int(Pop3Sasl::Mechanism::XOAuth2) << QByteArray("SASL XOAUTH2 OAUTHBEARER")
                                 << QByteArray("XOAUTH2");
    // The configured mechanism is a preference, not a demand: OAUTHBEARER is set but not offered,
    // so the sign-in uses the XOAUTH2 that is.
    QTest::newRow("only XOAUTH2 offered") << int(Pop3Sasl::Mechanism::OAuthBearer) << QByteArray("SASL XOAUTH2")
                                          << QByteArray("XOAUTH2");
}

void TestArchiveCycle::signsInWithAccessToken()
{
    QFETCH(int, configured);
    QFETCH(QByteArray, saslLine);
    QFETCH(QByteArray, used);
    // Declared first and therefore destroyed last. The cycle is gone before the old state folder
    // is put back, so it cannot write into the real one at the end.
    PrivateState state;
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCapabilities({"USER", "UIDL", "PIPELINING", saslLine});
    server.setAccessToken("ya29.access-token-1");
    server.setMessages({"From: a@example.com\r\nSubject: one\r\n\r\nbody\r\n"});
    TokenCheck c;
    c.result.accessToken = QStringLiteral("ya29.access-token-1");
    c.result.mechanism = Pop3Sasl::Mechanism(configured);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("a.db"));
    QCOMPARE(createArchiveCommand(archive), 0);
    c.cycle.databasePath = [archive] { return archive; };
    // The password is left empty on purpose. Without a token provider the same fields would be
    // refused as incomplete before any connection.
    c.start(port(server), QStringLiteral("user"), QString());
    QVERIFY(c.waitForEnd());
    QVERIFY2(c.completed(), qPrintable(c.view.log));
    QCOMPARE(c.obtained, 1);
    QCOMPARE(c.asked, QStringList{QStringLiteral("127.0.0.1 user")});
    QCOMPARE(c.cycle.lastArchived(), 1);
    QVERIFY(!c.cycle.lastSignInNeeded());
    const QStringList words = verbs(server);
    QVERIFY2(!words.contains(QLatin1String("USER")) && !words.contains(QLatin1String("PASS")), qPrintable(words.join(u' ')));
    QVERIFY(server.commands().contains("AUTH " + used));
    QCOMPARE(server.saslResponses().size(), 1);
    QVERIFY(server.saslResponses().first().contains("auth=Bearer ya29.access-token-1"));
    QVERIFY2(c.view.log.contains(QLatin1String("+OK Logged in.")), qPrintable(c.view.log));
    QVERIFY(!c.view.log.contains(QLatin1String("ya29")));
    // The line after AUTH is the response in the form in which it was sent. It is looked up
    // through the index in words, which matches the index in commands(), and it must stay out of
    // the log, since the token can be read back from it.
    QVERIFY(!c.view.log.contains(QString::fromLatin1(server.commands().at(words.indexOf(QLatin1String("AUTH")) + 1))));
}

// A refused token ends the check after one AUTH: no second try with it, no
// loop; the cycle hands the refusal on (the next check refreshes first) and
// the reason names the server's status, never the token.
void TestArchiveCycle::refusedTokenEndsTheCheckOnce()
{
    // The server knows another token than the one sent, so the sign-in itself is refused while
    // everything before it works. One refusal passed on and one AUTH sent together show that the
    // cycle leaves the remedy to the next check.
    PrivateState state;
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCapabilities({"USER", "UIDL", "SASL XOAUTH2"});
    server.setAccessToken("the-right-one");
    TokenCheck c;
    c.result.accessToken = QStringLiteral("ya29.stale-token");
    c.start(port(server), QStringLiteral("user"), QString());
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QCOMPARE(c.refusals, 1);
    QCOMPARE(verbs(server).count(QLatin1String("AUTH")), 1);
    QVERIFY(!verbs(server).contains(QLatin1String("STAT")));
    QVERIFY(c.cycle.lastLoginRefused());
    // The server's failure challenge was answered with an empty line.
    QCOMPARE(server.commands().mid(server.commands().indexOf("AUTH XOAUTH2") + 2, 1), QList<QByteArray>{""});
    QVERIFY2(c.view.log.contains(QLatin1String("-ERR [AUTH] Authentication failed.")), qPrintable(c.view.log));
    // The final -ERR line does not contain this word. It comes from the challenge the server sent
    // before it, so the cycle has to keep that answer until it builds the reason.
    QVERIFY2(c.cycle.lastReason().contains(QLatin1String("invalid_token")), qPrintable(c.cycle.lastReason()));
    const std::optional<CheckRecord> record = ReadCheckState();
    QVERIFY(record.has_value());
    for (const QString &text : {c.view.log, c.cycle.lastReason(), record->reason})
        QVERIFY2(!text.contains(QLatin1String("stale-token")), qPrintable(text));
    // A refused access token is not yet a case for the user, because a fresh one may still be
    // obtained. The flag is kept for the case where the provider's side says that a new sign-in is
    // needed.
    QVERIFY(!record->signInNeeded);
}

// A server that offers neither mechanism is told as the sign-in's failure,
// and no AUTH goes out.
void TestArchiveCycle::serverWithoutTheMechanisms()
{
    PrivateState state;
    FakePop3Server server;
    QVERIFY(server.listen());
    // SASL is offered, but with a mechanism that takes a password. The cycle must look at the
    // names in the list and not just at the presence of the word SASL.
    server.setCapabilities({"USER", "UIDL", "SASL PLAIN"});
    TokenCheck c;
    c.result.accessToken = QStringLiteral("tok");
    c.start(port(server), QStringLiteral("user"), QString());
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QVERIFY(!verbs(server).contains(QLatin1String("AUTH")));
    QVERIFY(verbs(server).contains(QLatin1String("QUIT")));
    QVERIFY2(c.view.log.contains(QLatin1String("The sign-in did not succeed: the server offers neither OAUTHBEARER "
                                               "nor XOAUTH2")),
             qPrintable(c.view.log));
    // The failed sign-in has to end the check there. A cycle that went on to STAT would add the
    // line about an unreadable message count and hide the real cause.
    QVERIFY(!c.view.log.contains(QLatin1String("message count")));
}

// Without an access token there is no connection at all. A refused refresh
// token (or none kept) is the loud "sign in again" state: one plain line
// naming the account and what to do, and last-check.json says so until a
// check completes; a provider that could not be reached is a plain failure.
void TestArchiveCycle::noTokenNoConnection_data()
{
    QTest::addColumn<bool>("signInNeeded");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("logged");
    QTest::newRow("refresh token refused") << true << QStringLiteral("the provider refused the refresh token")
                                           << QStringLiteral("must sign in again");
    QTest::newRow("token endpoint down")
        << false << QStringLiteral("the token endpoint http://127.0.0.1:9/token could not be reached")
        << QStringLiteral("could not be reached");
}

// Two checks run on the same cycle. The first gets a failure in place of a token and must stop
// before connecting; the second gets a token and must wipe out what the first one recorded.
void TestArchiveCycle::noTokenNoConnection()
{
    QFETCH(bool, signInNeeded);
    QFETCH(QString, failure);
    QFETCH(QString, logged);
    PrivateState state;
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCapabilities({"USER", "UIDL", "SASL XOAUTH2"});
    server.setAccessToken("tok");
    TokenCheck c;
    c.result.failure = failure;
    c.result.signInNeeded = signInNeeded;
    c.start(port(server), QStringLiteral("arch@example.com"), QString());
    QVERIFY(c.waitForEnd());
    QVERIFY(!c.completed());
    QCOMPARE(server.sessions(), 0);
    QCOMPARE(c.cycle.lastSignInNeeded(), signInNeeded);
    QVERIFY2(c.view.log.contains(logged), qPrintable(c.view.log));
    QVERIFY2(c.view.log.contains(QLatin1String("arch@example.com")), qPrintable(c.view.log));
    // The command to sign in again is named only when it would help. For a provider that cannot be
    // reached it would send the user the wrong way.
    QCOMPARE(c.view.log.contains(QLatin1String("ordenix-server --authorize")), signInNeeded);
    // Exactly one line for the whole check: the failure is not followed by a second message about
    // the connection or the login.
    QCOMPARE(c.view.log.count(QLatin1Char('\n')), 1);
    QVERIFY(c.view.messages.isEmpty());
    std::optional<CheckRecord> record = ReadCheckState();
    QVERIFY(record.has_value());
    // Read back from the stored record and not from the cycle, so the state is also there for a
    // program that did not run the check itself.
    QCOMPARE(record->signInNeeded, signInNeeded);
    QVERIFY(FormatCheckState(*record, true).contains(signInNeeded ? QLatin1String("\"signInNeeded\":true")
                                                                   : QLatin1String("\"signInNeeded\":false")));

    // With a token again, the next check completes and the state is cleared.
    c.result = {};
    // The reset above matters as much as the token: it removes the failure text and the
    // signInNeeded flag left from the first check.
    c.result.accessToken = QStringLiteral("tok");
    // Both waitForEnd and completed depend on this. With the old signal still recorded, the wait
    // would return at once and completed would report the first check's result.
    c.ended.clear();
    c.start(port(server), QStringLiteral("user"), QString());
    QVERIFY(c.waitForEnd());
    QVERIFY2(c.completed(), qPrintable(c.view.log));
    record = ReadCheckState();
    QVERIFY(record.has_value() && !record->signInNeeded);
}

// Starts the tests with an event loop but without a GUI, so no display is needed. The .moc file
// has to be included after it because the class with Q_OBJECT is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestArchiveCycle)
#include "tst_archivecycle.moc"
