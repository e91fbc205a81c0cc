// kill -9 of `ordenix-server --headless --once` at random moments of a large
// batch over the test Dovecot, then a full run: every message ends up in the
// archive exactly once, the archive is intact, and the server is empty. And
// a kill while a group of rows is open (rows reported stored, not committed
// yet): nothing is deleted, the group's rows are not in the archive, and the
// rerun stores exactly the rest. And
// a kill inside the DELE batch (against the scripted server, which holds the
// replies back so the kill lands there), then a rerun: no new rows. And the
// archive file removed or replaced by another archive while a run is
// storing: nothing is deleted, the log says why, and a later run with an
// archive at the path again stores the batch there.
#include "FakePop3Server.h"
#include "TestServices.h"
#include "store/ArchiveDatabase.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>

namespace {

constexpr int BatchSize = 1500;
constexpr int Kills = 4;         // runs killed at a random moment before the full run

QByteArray message(int i)
{
    QByteArray body;
    const int lines = 100 + (i * 37) % 300;   // roughly 7-28 KB
    for (int l = 0; l < lines; ++l)
        body += "Line " + QByteArray::number(l) + " of message " + QByteArray::number(i)
              + " in the crash batch, padded to a realistic length.\r\n";
    return "Return-Path: <crash@example.com>\r\n"
           "Received: from mx by pop for <bob@example.org>; Fri, 5 Dec 1997 17:31:40 -0800\r\n"
           "From: crash@example.com\r\n"
           "To: bob@example.org\r\n"
           "Subject: Crash " + QByteArray::number(i) + "\r\n"
           "Date: Fri, 5 Dec 1997 17:31:42 -0800\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n"
           "\r\n-> Crash\r\n" + body;
}

// Empties the test mailbox of `user` and puts messages 1..count into it.
bool fillMailbox(const TestServices::Dovecot &dv, const QString &user, int count, QString *error)
{
    if (!TestServices::clearMailbox(dv, user)) {
        *error = QStringLiteral("the mailbox could not be emptied");
        return false;
    }
    for (int i = 1; i <= count; ++i) {
        if (!TestServices::putMessage(dv, user, message(i), error))
            return false;
    }
    return true;
}

struct ArchiveState
{
    bool intact = false;
    int rows = 0;
    int distinctSubjects = 0;
    int sources = 0;          // rows of the side table
    int sourcesOfRows = 0;    // of them, records of a row that exists
};

ArchiveState inspect(const QString &path)
{
    ArchiveState s;
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(path, "inspect", &error);
        if (db.isOpen()) {
            QSqlQuery q(db);
            s.intact = q.exec("PRAGMA integrity_check") && q.next() && q.value(0).toString() == "ok";
            if (q.exec("SELECT count(*), count(DISTINCT Subject) FROM Messages") && q.next()) {
                s.rows = q.value(0).toInt();
                s.distinctSubjects = q.value(1).toInt();
            }
            if (q.exec("SELECT count(*), count(m.ID) FROM MessageSources s"
                       " LEFT JOIN Messages m ON m.ID = s.MessageID") && q.next()) {
                s.sources = q.value(0).toInt();
                s.sourcesOfRows = q.value(1).toInt();
            }
        }
    }
    QSqlDatabase::removeDatabase("inspect");
    return s;
}

} // namespace

class TestArchiveCrash : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void killedPassLosesNothing();
    void killWithAGroupOpen();
    void killInsideTheDeleteBatch();
    void archiveFileChangedDuringTheRun_data();
    void archiveFileChangedDuringTheRun();

private:
    // Starts the program; when `killAt` > 0 kills it with SIGKILL once that
    // many messages were reported stored (and `delayMs` more), or once
    // `killWhen` holds (looked at every few milliseconds). Returns the exit
    // code (-1 killed).
    int runProgram(int killAt, int *storedSeen, int delayMs = 0,
                   const std::function<bool()> &killWhen = {}, const QStringList &extraArgs = {});
    // Points the settings at a server and an archive.
    bool writeSettings(const QString &host, int port, const QString &login, const QString &archive);

    std::optional<TestServices::Dovecot> m_dovecot;
    QString m_user;
    QTemporaryDir m_dir;
    QString m_archive;
    QString m_config;
    QProcessEnvironment m_env;
    QByteArray m_stderr;   // of the last run, for failure messages
    QByteArray m_stdout;   // of the last run
    // Called with the number of rows reported stored so far, after each
    // "Message from" line of the running program.
    std::function<void(int)> m_onStored;
};

void TestArchiveCrash::initTestCase()
{
    m_dovecot = TestServices::dovecot();
    if (!m_dovecot)
        QSKIP("the test Dovecot is not running (ORDENIX_TEST_POP3_PORT unset)");
    QVERIFY(m_dovecot->users.size() >= 2);
    m_user = m_dovecot->users.at(1);   // this test's own mailbox

    const QString home = m_dir.filePath("home");
    const QString config = home + "/.config";
    QVERIFY(QDir().mkpath(config + "/ordenix"));
    m_archive = m_dir.filePath("cozarvo.mdb");
    QCOMPARE(createArchiveCommand(m_archive), 0);

    m_config = config;
    QVERIFY(writeSettings(m_dovecot->host, m_dovecot->port, m_user, m_archive));
    QFile pw(m_dir.filePath("password"));
    QVERIFY(pw.open(QIODevice::WriteOnly));
    QVERIFY(pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    pw.write(m_dovecot->password.toUtf8());
    pw.close();

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("HOME", home);
    m_env.insert("XDG_CONFIG_HOME", config);
    m_env.insert("XDG_DATA_HOME", home + "/.local/share");
    m_env.insert("ORDENIX_CA_FILE", m_dovecot->caFile);
}

bool TestArchiveCrash::writeSettings(const QString &host, int port, const QString &login,
                                     const QString &archive)
{
    QFile ini(m_config + "/ordenix/Ordenix Server.ini");
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    ini.write("[InternetMailProperties]\nciPackedProperties=\""
              + QStringLiteral("%1|%2|%3||10|%4").arg(host).arg(port).arg(login, archive).toUtf8()
              + "\"\n");
    return ini.flush();
}

int TestArchiveCrash::runProgram(int killAt, int *storedSeen, int delayMs,
                                 const std::function<bool()> &killWhen, const QStringList &extraArgs)
{
    QProcess p;
    QTimer killTimer;
    killTimer.setSingleShot(true);
    connect(&killTimer, &QTimer::timeout, &p, [&p] {
        if (p.state() == QProcess::Running)
            p.kill();
    });
    QTimer watch;
    if (killWhen) {
        connect(&watch, &QTimer::timeout, &p, [&] {
            if (p.state() == QProcess::Running && killWhen())
                p.kill();
        });
        watch.start(5);
    }
    p.setProcessEnvironment(m_env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    int stored = 0;
    QByteArray pending;
    QEventLoop loop;
    connect(&p, &QProcess::readyReadStandardOutput, &loop, [&] {
        pending += p.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const bool storedLine = pending.startsWith("Message from ");
            stored += storedLine;
            m_stdout += pending.left(nl + 1);
            pending.remove(0, nl + 1);
            if (storedLine && m_onStored)
                m_onStored(stored);
        }
        if (killAt > 0 && stored >= killAt && p.state() == QProcess::Running
            && !killTimer.isActive()) {
            if (delayMs > 0)
                killTimer.start(delayMs);
            else
                p.kill();
        }
    });
    connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    connect(&p, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            loop.quit();
    });
    m_stdout.clear();
    p.start(ORDENIX_SERVER_BINARY, QStringList{"--headless", "--once", "--password-file",
                                               m_dir.filePath("password")} + extraArgs);
    loop.exec();
    m_stderr = p.readAllStandardError();
    m_stdout += pending + p.readAllStandardOutput();
    *storedSeen = stored;
    if (p.exitStatus() == QProcess::CrashExit)
        return -1;
    return p.exitCode();
}

void TestArchiveCrash::killedPassLosesNothing()
{
    const TestServices::Dovecot &dv = *m_dovecot;
    {
        QString error;
        QVERIFY2(fillMailbox(dv, m_user, BatchSize, &error), qPrintable(error));
    }

    // Kills at random moments: after a random number of rows stored in that
    // run, and a random few milliseconds more (inside a RETR, a parse, a
    // commit). The seed is printed so that a failure can be rerun.
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("kill moments from seed %u", seed);
    QRandomGenerator random(seed);
    int killed = 0;
    int seen = 0;
    for (int k = 0; k < Kills; ++k) {
        const int killAt = random.bounded(20, 250);
        const int delayMs = random.bounded(0, 15);
        const int code = runProgram(killAt, &seen, delayMs);
        if (code != -1)
            break;   // the batch ended before the kill: the rest is the full run
        ++killed;
        const ArchiveState s = inspect(m_archive);
        qInfo("kill %d after %d new rows (+%d ms): %d rows in the archive", k + 1, seen, delayMs, s.rows);
        QVERIFY2(s.intact, qPrintable(QStringLiteral("after kill %1").arg(k + 1)));
        // Exactly once so far; every row has its source record; nothing left
        // the server.
        QCOMPARE(s.rows, s.distinctSubjects);
        QCOMPARE(s.sources, s.rows);
        QCOMPARE(s.sourcesOfRows, s.rows);
        QCOMPARE(TestServices::mailboxCount(dv, m_user), BatchSize);
    }
    QVERIFY2(killed >= 2, qPrintable(QStringLiteral("only %1 runs were killed mid-batch: %2")
                                          .arg(killed).arg(QString::fromLocal8Bit(m_stderr))));
    const int before = inspect(m_archive).rows;
    QVERIFY(before > 0 && before < BatchSize);

    const int full = runProgram(0, &seen);
    QVERIFY2(full == 0, m_stderr.constData());
    QCOMPARE(seen, BatchSize - before);   // only the missing ones are stored
    const ArchiveState s = inspect(m_archive);
    QVERIFY(s.intact);
    QCOMPARE(s.rows, BatchSize);
    QCOMPARE(s.distinctSubjects, BatchSize);
    QCOMPARE(s.sources, BatchSize);
    QCOMPARE(TestServices::mailboxCount(dv, m_user), 0);
}

void TestArchiveCrash::killWithAGroupOpen()
{
    // Groups of 1, 2, 4, ... 64 rows: rows 128-191 make one group. The kill
    // comes at once after the 150th row is reported stored, while that
    // group is open.
    constexpr int Count = 400;
    constexpr int KillAt = 150;
    const TestServices::Dovecot &dv = *m_dovecot;
    {
        QString error;
        QVERIFY2(fillMailbox(dv, m_user, Count, &error), qPrintable(error));
    }
    QTemporaryDir dir;
    const QString archive = dir.filePath("group.mdb");
    QCOMPARE(createArchiveCommand(archive), 0);
    QVERIFY(writeSettings(m_dovecot->host, m_dovecot->port, m_user, archive));
    auto restore = qScopeGuard([&] { writeSettings(m_dovecot->host, m_dovecot->port, m_user, m_archive); });

    int seen = 0;
    QCOMPARE(runProgram(KillAt, &seen), -1);
    QVERIFY(seen >= KillAt);
    const ArchiveState killed = inspect(archive);
    qInfo("killed after %d rows reported stored: %d rows in the archive", seen, killed.rows);
    QVERIFY(killed.intact);
    // Nothing was deleted, so nothing is lost: every message is still on
    // the server, whatever the archive holds.
    QCOMPARE(TestServices::mailboxCount(dv, m_user), Count);
    // The groups committed before the kill are there, each row once with
    // its source record; an open group's rows went with the program (on a
    // busy machine the kill may land only after that group committed, so
    // how many rows there are is not fixed).
    QVERIFY2(killed.rows > 0 && killed.rows < Count,
             qPrintable(QStringLiteral("%1 rows, %2 reported").arg(killed.rows).arg(seen)));
    QCOMPARE(killed.rows, killed.distinctSubjects);
    QCOMPARE(killed.sources, killed.rows);
    QCOMPARE(killed.sourcesOfRows, killed.rows);

    // The rerun stores exactly the messages not in the archive, and
    // empties the server.
    QVERIFY2(runProgram(0, &seen) == 0, m_stderr.constData());
    QCOMPARE(seen, Count - killed.rows);
    const ArchiveState s = inspect(archive);
    QVERIFY(s.intact);
    QCOMPARE(s.rows, Count);
    QCOMPARE(s.distinctSubjects, Count);
    QCOMPARE(s.sources, Count);
    QCOMPARE(s.sourcesOfRows, Count);
    QCOMPARE(TestServices::mailboxCount(dv, m_user), 0);
}

void TestArchiveCrash::killInsideTheDeleteBatch()
{
    // The scripted server holds back its reply to DELE, so the kill comes
    // while the batch is being deleted: the session ends without QUIT and
    // the server keeps every message.
    constexpr int Count = 60;
    FakePop3Server server;
    QVERIFY(server.listen());
    QList<QByteArray> batch;
    for (int i = 1; i <= Count; ++i)
        batch << message(i);
    server.setMessages(batch);
    server.delayReply("DELE", 3000);
    const QString archive = m_dir.filePath("dele.mdb");
    QCOMPARE(createArchiveCommand(archive), 0);
    const QByteArray password = "secret";
    QFile pw(m_dir.filePath("password"));
    QVERIFY(pw.open(QIODevice::ReadOnly));
    const QByteArray dovecotPassword = pw.readAll();
    pw.close();
    QVERIFY(pw.open(QIODevice::WriteOnly | QIODevice::Truncate));
    pw.write(password);
    pw.close();
    QVERIFY(writeSettings("127.0.0.1", server.port(), "user", archive));
    auto restore = qScopeGuard([&] {
        writeSettings(m_dovecot->host, m_dovecot->port, m_user, m_archive);
        if (pw.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            pw.write(dovecotPassword);
            pw.close();
        }
    });

    int seen = 0;
    const int first = runProgram(0, &seen, 0, [&] { return server.commands().contains("DELE 1"); },
                                 {"--allow-unencrypted-login"});
    QVERIFY2(first == -1, m_stderr.constData());
    QCOMPARE(seen, Count);
    QVERIFY(server.commands().contains("DELE 1"));
    QVERIFY(!server.commands().contains("QUIT"));
    QCOMPARE(server.messages().size(), Count);
    QCOMPARE(inspect(archive).rows, Count);

    // The rerun retrieves nothing, stores nothing and empties the server.
    server.delayReply("DELE", 0);
    server.clearRecord();
    const int second = runProgram(0, &seen, 0, {}, {"--allow-unencrypted-login"});
    QVERIFY2(second == 0, m_stderr.constData());
    QCOMPARE(seen, 0);
    for (const QByteArray &c : server.commands())
        QVERIFY2(!c.startsWith("RETR"), c.constData());
    const ArchiveState s = inspect(archive);
    QVERIFY(s.intact);
    QCOMPARE(s.rows, Count);
    QCOMPARE(s.distinctSubjects, Count);
    QVERIFY(server.messages().isEmpty());
}

void TestArchiveCrash::archiveFileChangedDuringTheRun_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("what");   // how the reason names it
    QTest::newRow("archive file removed") << "remove" << "was removed or moved away during the check";
    QTest::newRow("another archive renamed over it") << "rename over"
                                                     << "was replaced by another file during the check";
}

void TestArchiveCrash::archiveFileChangedDuringTheRun()
{
    QFETCH(QString, fault);
    QFETCH(QString, what);
    constexpr int Count = 120;
    constexpr int ChangeAt = 25;   // rows stored when the file goes
    const TestServices::Dovecot &dv = *m_dovecot;
    {
        QString error;
        QVERIFY2(fillMailbox(dv, m_user, Count, &error), qPrintable(error));
    }
    QTemporaryDir dir;
    const QString archive = dir.filePath("changed.mdb");
    const QString other = dir.filePath("other.mdb");
    QCOMPARE(createArchiveCommand(archive), 0);
    QCOMPARE(createArchiveCommand(other), 0);
    QVERIFY(writeSettings(m_dovecot->host, m_dovecot->port, m_user, archive));
    auto restore = qScopeGuard([&] {
        m_onStored = {};
        writeSettings(m_dovecot->host, m_dovecot->port, m_user, m_archive);
    });
    bool changed = false;
    m_onStored = [&](int stored) {
        if (stored < ChangeAt || changed)
            return;
        changed = true;
        if (fault == "remove")
            QFile::remove(archive);
        else
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(archive).constData());
    };

    int seen = 0;
    const int code = runProgram(0, &seen);
    QVERIFY(changed);
    QVERIFY2(code == 1, m_stderr.constData());
    QCOMPARE(TestServices::mailboxCount(dv, m_user), Count);
    const QString log = QString::fromUtf8(m_stdout);
    const QString reason = QStringLiteral("The archive file %1 %2, so no message was deleted from the server.")
                               .arg(archive, what);
    QVERIFY2(log.contains("Error writing to database.\n" + reason) || log.contains("Error writing to database.\r\n" + reason),
             qPrintable(log.right(600)));
    QVERIFY(!log.contains("Archiving Complete."));
    QVERIFY(!log.contains("Deleting messages"));

    // An archive at the path again: the next run stores the whole batch
    // there and empties the mailbox.
    m_onStored = {};
    if (fault == "remove")
        QCOMPARE(createArchiveCommand(archive), 0);
    QVERIFY2(runProgram(0, &seen) == 0, m_stderr.constData());
    QVERIFY2(seen == Count, m_stdout.right(800).constData());
    const ArchiveState s = inspect(archive);
    QVERIFY(s.intact);
    QCOMPARE(s.rows, Count);
    QCOMPARE(s.distinctSubjects, Count);
    QCOMPARE(TestServices::mailboxCount(dv, m_user), 0);
}

QTEST_GUILESS_MAIN(TestArchiveCrash)
#include "tst_archive_crash.moc"
