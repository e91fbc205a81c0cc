// The program's command line as a user meets it: --help, --version,
// --status [--json] [--history [N]], and wrong use refused with exit status 2. Nothing here
// needs a display or a mail server; the archive password's round trip
// through the keyring runs when the test scripts' keyring and PostgreSQL
// cluster are there.
#include "TestServices.h"
#include "app/CheckState.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Starts the server binary as a child process and judges it from outside, by exit code, standard
// output and standard error. Qt Test calls init() before a test function and again before each
// data row, so every case begins with a fresh state folder. The tests of --status plant records by
// calling WriteCheckState in this process, and the child then reads them back, because both take
// the state folder from XDG_STATE_HOME. The slots ending in _data fill the tables that wrongUse()
// and status() fetch their rows from. The keyring test builds its own environment instead of going
// through run().
class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void helpListsEverything();
    void version();
    void wrongUse_data();
    void wrongUse();
    void statusWithoutRecord();
    void status_data();
    void status();
    void statusHistory();
    void archivePasswordFromTheKeyring();

private:
    using Run = TestServices::ProgramRun;
    // The environment is read anew at each call, so the child inherits the XDG_STATE_HOME that
    // init() has just set.
    Run run(const QStringList &args);
    // The same with standard output sent to /dev/full: every write fails.
    Run runIntoFullDevice(const QStringList &args);
    // Owns the folder of the running test. Replacing or destroying it removes the folder with
    // everything the program wrote there.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCommandLine::init()
{
    // The new folder is made before the assignment destroys the old one, so the two cannot share a
    // path, and a record left by one test is gone before the next. statusWithoutRecord() and the
    // start of statusHistory() depend on that.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The program and WriteCheckState below agree on the state file.
    qputenv("XDG_STATE_HOME", (m_dir->path() + QStringLiteral("/state")).toLocal8Bit());
}

TestCommandLine::Run TestCommandLine::run(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The texts compared in status() and statusHistory() contain clock times with "UTC". Fixing
    // the zone keeps them equal on a machine set to another one.
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    return TestServices::runProgram(QStringLiteral(ORDENIX_SERVER_BINARY), args, env, 30000);
}

// /dev/full opens like any file but fails a write with ENOSPC, which is where the expected "No
// space left on device" comes from. Standard error is still captured. No zone is set here, since
// the callers compare no times.
TestCommandLine::Run TestCommandLine::runIntoFullDevice(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return TestServices::runProgram(QStringLiteral(ORDENIX_SERVER_BINARY), args, env, 30000,
                                    QStringLiteral("/dev/full"));
}

void TestCommandLine::helpListsEverything()
{
    const Run r = run({QStringLiteral("--help")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.err.isEmpty());
    const QList<QByteArray> mentioned = {
        "--headless", "--once", "--password-file FILE", "--allow-unencrypted-login",
        "--status", "--json", "--create-archive PATH|URL", "--copy-archive FROM TO",
        "--set-archive-password URL", "postgresql://", "debug", "--help", "--version",
        "--authorize", "--device", "--token-file FILE", "ORDENIX_TOKEN_FILE",
        "ORDENIX_PASSWORD_FILE", "ORDENIX_CA_FILE", "ORDENIX_POP3S_PORT",
        "ORDENIX_POP3_TIMEOUT_MS", "ORDENIX_MAX_MESSAGE_MB", "ORDENIX_CHMLIB",
        "largest message accepted, in MB (default 256)",
        "last-check.json", "Exit status:", "--history [N]", "checks.jsonl",
    };
    // Plain substring search: neither order nor layout of the help matters, but renaming an
    // option, a variable or one of the quoted phrases means changing the list too. The failure
    // message is the entry that was not found.
    for (const QByteArray &m : mentioned)
        QVERIFY2(r.out.contains(m), m.constData());
    // The line break and the spaces around the digit tie the match to a line of the exit status
    // list. A bare "1" would also be found in other numbers of the help.
    for (const char *code : {"\n  0  ", "\n  1  ", "\n  2  "})
        QVERIFY2(r.out.contains(code), code);
    // The short form has to print the same bytes as the long one.
    QCOMPARE(run({QStringLiteral("-h")}).out, r.out);
}

void TestCommandLine::version()
{
    const Run r = run({QStringLiteral("--version")});
    QCOMPARE(r.exitCode, 0);
    // Compared as a whole, line break included, so a new version number has to be entered here as
    // well.
    QCOMPARE(r.out, QByteArray("Ordenix Server 1.1.4\n"));
    QVERIFY(r.err.isEmpty());
}

// A row holds the arguments and a fragment of the expected message. wrongUse() looks for the
// fragment anywhere in standard error, so it may stop before the end of the sentence.
void TestCommandLine::wrongUse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("unknown long option") << QStringList{"--frobnicate"} << QByteArray("Unknown option --frobnicate");
    QTest::newRow("unknown option, headless") << QStringList{"--headless", "-x"} << QByteArray("Unknown option -x");
    QTest::newRow("unknown option, status") << QStringList{"--status", "-v"} << QByteArray("Unknown option -v");
    QTest::newRow("stray word") << QStringList{"--headless", "now"} << QByteArray("Unknown argument now");
    // The window lets Qt take its own options first; what is left is judged.
    QTest::newRow("window, Qt's option, then a stray word")
        << QStringList{"-platform", "offscreen", "now"} << QByteArray("Unknown argument now");
    QTest::newRow("window, Qt's option, then an unknown one")
        << QStringList{"-platform", "offscreen", "-bogus"} << QByteArray("Unknown option -bogus");
    // The second word differs in case only, so this also pins that "debug" is recognised in either
    // case.
    QTest::newRow("debug twice") << QStringList{"--headless", "debug", "DEBUG"} << QByteArray("debug is given more than once");
    QTest::newRow("json without status") << QStringList{"--json"} << QByteArray("--json needs --status");
    QTest::newRow("status with headless") << QStringList{"--status", "--headless"}
                                          << QByteArray("--status takes no other option than --json");
    QTest::newRow("unencrypted login without headless") << QStringList{"--allow-unencrypted-login"}
                                                        << QByteArray("--allow-unencrypted-login needs --headless");
    QTest::newRow("create-archive without path") << QStringList{"--create-archive"}
                                                 << QByteArray("--create-archive needs a value");
    QTest::newRow("copy-archive without its target") << QStringList{"--copy-archive", "a.mdb"}
                                                     << QByteArray("--copy-archive needs the archive to copy and");
    QTest::newRow("copy-archive with another command")
        << QStringList{"--copy-archive", "a.mdb", "b.mdb", "--headless"} << QByteArray("--copy-archive takes no other command");
    QTest::newRow("archive password for a file") << QStringList{"--set-archive-password", "/tmp/a.mdb"}
                                                 << QByteArray("needs a postgresql:// URL");
    // The user part "u:pw" carries the password. Such a URL is refused even though its scheme is
    // the right one.
    QTest::newRow("archive password URL with a password")
        << QStringList{"--set-archive-password", "postgresql://u:pw@h/db"} << QByteArray("holds a password");
    QTest::newRow("device without authorize") << QStringList{"--device"} << QByteArray("--device needs --authorize");
    QTest::newRow("authorize with headless") << QStringList{"--authorize", "--headless"}
                                             << QByteArray("--authorize takes no other option than --device");
    QTest::newRow("authorize with json") << QStringList{"--authorize", "--json"}
                                         << QByteArray("--authorize takes no other option than --device");
    QTest::newRow("token file with status") << QStringList{"--status", "--token-file", "/tmp/t"}
                                            << QByteArray("--token-file goes with the window, --headless or --authorize");
    QTest::newRow("token file without a value") << QStringList{"--headless", "--token-file"}
                                                << QByteArray("--token-file needs a value");
    QTest::newRow("history without status") << QStringList{"--history", "3"} << QByteArray("--history needs --status");
    QTest::newRow("history with headless") << QStringList{"--headless", "--history"}
                                           << QByteArray("--history needs --status");
    // Values joined to the option by "=". For "-2" the argument is --history=-2 and the message
    // has to contain "not -2". The row name needs a substitute word when the value has no
    // characters.
    for (const char *n : {"0", "-2", "abc", "3.5", ""}) {
        QTest::addRow("history %s", *n ? n : "empty")
            << QStringList{"--status", QStringLiteral("--history=") + QLatin1String(n)}
            << QByteArray("--history needs a whole number from 1 on, not ") + n;
    }
    // The word after --history is taken as its value and refused as such. It is not reported as an
    // unknown argument, as the stray word "now" is above.
    QTest::newRow("history not a number, next word") << QStringList{"--status", "--history", "ten"}
                                                     << QByteArray("--history needs a whole number from 1 on, not ten");
    // A value with a leading dash is still read as the number, not as an unknown option, and the
    // valid --json after it does not change the message.
    QTest::newRow("history negative, next word") << QStringList{"--status", "--history", "-1", "--json"}
                                                 << QByteArray("--history needs a whole number from 1 on, not -1");
}

void TestCommandLine::wrongUse()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    const Run r = run(args);
    QCOMPARE(r.exitCode, 2);
    // The complaint goes to standard error alone, so a caller reading standard output does not
    // take it for a result.
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY2(r.err.contains("Try 'ordenix-server --help'."), r.err.constData());
}

void TestCommandLine::statusWithoutRecord()
{
    for (const QStringList &args : {QStringList{"--status"}, QStringList{"--status", "--json"}}) {
        const Run r = run(args);
        // Status 1, not 2: the command line is right, there is just nothing to show. With --json
        // too, standard output stays empty instead of holding an empty object.
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.err.contains("No check has been recorded yet"), r.err.constData());
    }
}

void TestCommandLine::status_data()
{
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QByteArray>("outcomeLine");
    QTest::newRow("completed") << true << QString() << QByteArray("Outcome:         completed\n");
    QTest::newRow("not completed") << false << QStringLiteral("the server did not answer in time")
                                   << QByteArray("Outcome:         not completed: the server did not answer in time\n");
}

// The order of the steps matters: the record is written once, shown as text, as JSON and into the
// full device, and only then overwritten with damaged content.
void TestCommandLine::status()
{
    QFETCH(bool, completed);
    QFETCH(QString, reason);
    QFETCH(QByteArray, outcomeLine);
    CheckRecord rec;
    rec.finished = QDateTime(QDate(2026, 12, 16), QTime(9, 30, 0), Qt::UTC);
    rec.completed = completed;
    rec.reason = reason;
    rec.archived = 42;
    rec.alreadyPresent = 2;
    rec.refused = 1;
    QString error;
    // Runs in the test process. Without a successful write the child would report a missing
    // record, so the error text is shown here at the cause.
    QVERIFY2(WriteCheckState(rec, &error), qPrintable(error));

    const Run text = run({QStringLiteral("--status")});
    QCOMPARE(text.exitCode, 0);
    QCOMPARE(text.out, QByteArray("Last check:      2026-12-16 09:30:00 UTC\n") + outcomeLine
                           + "Archived:        42\nAlready present: 2\nRefused:         1\n");

    const Run json = run({QStringLiteral("--status"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 0);
    QJsonParseError e;
    const QJsonObject o = QJsonDocument::fromJson(json.out, &e).object();
    // On a parse error the document is null and the object empty, so this check comes before the
    // fields are compared.
    QCOMPARE(e.error, QJsonParseError::NoError);
    QCOMPARE(o.value("finished").toString(), QStringLiteral("2026-12-16T09:30:00.000Z"));
    // The default is the opposite of the expected value: if the key were missing or not a boolean,
    // a row with completed = true would read false and fail.
    QCOMPARE(o.value("completed").toBool(!completed), completed);
    QCOMPARE(o.value("reason").toString(), reason);
    QCOMPARE(o.value("archived").toInt(), 42);
    QCOMPARE(o.value("alreadyPresent").toInt(), 2);
    QCOMPARE(o.value("refused").toInt(), 1);
    // The record leaves this field at its default. Reading with true as the fallback makes a
    // missing key fail instead of passing as false.
    QCOMPARE(o.value("signInNeeded").toBool(true), false);

    // A status that could not be written is not shown: no success.
    for (const QStringList &args : {QStringList{"--status"}, QStringList{"--status", "--json"}}) {
        const Run full = runIntoFullDevice(args);
        QCOMPARE(full.exitCode, 1);
        QVERIFY2(full.err.contains("ordenix-server: the output could not be written: No space left on device\n"),
                 full.err.constData());
    }

    // A damaged record is reported, not shown.
    QFile f(CheckStatePath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // An object cut off after its first key, which no JSON parser accepts.
    f.write("{\"finished\":");
    // Closing flushes the buffered bytes to disk before the child opens the file.
    f.close();
    const Run damaged = run({QStringLiteral("--status")});
    QCOMPARE(damaged.exitCode, 1);
    QVERIFY(damaged.out.isEmpty());
    QVERIFY2(damaged.err.contains("is damaged"), damaged.err.constData());
}

// The last checks, newest first, as lines or JSON objects; N defaults to 20.
void TestCommandLine::statusHistory()
{
    // Has to run before the loop below writes the first record.
    const Run none = run({QStringLiteral("--status"), QStringLiteral("--history")});
    QCOMPARE(none.exitCode, 1);
    QVERIFY2(none.err.contains("No check has been recorded yet"), none.err.constData());

    // 25 records, more than the default of 20, so that the default limit shows. Record i finishes
    // at 09:00 plus i minutes and has i messages archived, which identifies it in the output: the
    // newest is 09:25 with 25.
    for (int i = 1; i <= 25; ++i) {
        CheckRecord rec;
        rec.finished = QDateTime(QDate(2026, 12, 16), QTime(9, 0, 0), Qt::UTC).addSecs(60 * i);
        // Only the second newest check fails, so it lies within the three newest and both line
        // forms are seen.
        rec.completed = i != 24;
        rec.reason = rec.completed ? QString() : QStringLiteral("the server did not answer in time");
        rec.archived = i;
        QString error;
        QVERIFY2(WriteCheckState(rec, &error), qPrintable(error));
    }

    const Run three = run({QStringLiteral("--status"), QStringLiteral("--history"), QStringLiteral("3")});
    QCOMPARE(three.exitCode, 0);
    QVERIFY(three.err.isEmpty());
    QCOMPARE(three.out, QByteArray("2026-12-16 09:25:00 UTC  completed  archived 25, already present 0, refused 0\n"
                                   "2026-12-16 09:24:00 UTC  not completed  archived 24, already present 0, refused 0: "
                                   "the server did not answer in time\n"
                                   "2026-12-16 09:23:00 UTC  completed  archived 23, already present 0, refused 0\n"));

    const Run json = run({QStringLiteral("--status"), QStringLiteral("--json"), QStringLiteral("--history=3")});
    QCOMPARE(json.exitCode, 0);
    QList<QByteArray> lines = json.out.split('\n');
    // One object per line, each ended by a line break. Splitting therefore leaves an empty last
    // piece, which is checked and removed before the lines are counted.
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QJsonParseError e;
        const QJsonObject o = QJsonDocument::fromJson(lines.at(i), &e).object();
        QCOMPARE(e.error, QJsonParseError::NoError);
        QCOMPARE(o.value("archived").toInt(), 25 - i);
        QCOMPARE(o.value("time").toString(), QStringLiteral("2026-12-16T09:%1:00.000Z").arg(25 - i));
        QCOMPARE(o.value("completed").toBool(), i != 1);
    }

    // Without N: the last 20. More than there are: all of them.
    const Run twenty = run({QStringLiteral("--status"), QStringLiteral("--history")});
    QCOMPARE(twenty.exitCode, 0);
    QCOMPARE(twenty.out.count('\n'), 20);
    // Twenty lines from record 25 downwards end at 25 - 20 + 1 = 6.
    QVERIFY(twenty.out.endsWith("archived 6, already present 0, refused 0\n"));
    // The options come in the other order here, with --status last, and the result is the same.
    QCOMPARE(run({QStringLiteral("--history"), QStringLiteral("100"), QStringLiteral("--status")}).out.count('\n'), 25);

    // --status alone still shows the last check only.
    const Run last = run({QStringLiteral("--status")});
    QCOMPARE(last.exitCode, 0);
    QVERIFY(last.out.startsWith("Last check:      2026-12-16 09:25:00 UTC\n"));

    const Run full = runIntoFullDevice({QStringLiteral("--status"), QStringLiteral("--history")});
    QCOMPARE(full.exitCode, 1);
}

// --set-archive-password keeps the password in the keyring; a later
// command finds it there with no pgpass file to fall back on.
void TestCommandLine::archivePasswordFromTheKeyring()
{
    const auto server = TestServices::postgres();
    // Both services are needed: the cluster to ask for a password and the keyring to keep it.
    if (!server || qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING"))
        QSKIP("needs the test scripts' keyring and PostgreSQL cluster");
    QString error;
    const QString url = TestServices::createDatabase(*server, QStringLiteral("keyring"), &error);
    QVERIFY2(!url.isEmpty(), qPrintable(error));
    // run() keeps the inherited environment, including a PGPASSFILE if one is set. The restricted
    // environment below is used only once the archive exists.
    QCOMPARE(run({QStringLiteral("--create-archive"), url}).exitCode, 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("PGPASSFILE"));
    env.insert(QStringLiteral("HOME"), m_dir->path());   // no ~/.pgpass either
    // Used before and after the password is stored, with the same URL and environment, so the
    // keyring entry is what can make the difference.
    auto verify = [&] { return TestServices::runProgram(QStringLiteral(ORDENIX_SERVER_BINARY),
                                                        {QStringLiteral("--verify"), url}, env, 30000); };
    Run r = verify();
    // Has to fail first. If this passed, a password would be coming from somewhere else and the
    // success at the end would prove nothing about the keyring.
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("password"), r.err.constData());

    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORDENIX_SERVER_BINARY), {QStringLiteral("--set-archive-password"), url});
    QVERIFY(p.waitForStarted());
    // The password goes in through standard input, so it does not appear among the process
    // arguments. The line break ends it, and closing the channel gives the program end of file.
    p.write(server->password.toUtf8() + '\n');
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    // The program must not echo what it was given.
    QVERIFY(!p.readAllStandardOutput().contains(server->password.toUtf8()));

    r = verify();
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("The archive is intact."), r.out.constData());
}

// Creates a QCoreApplication only, so the test process itself needs no display. The child gets the
// offscreen platform from run().
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
