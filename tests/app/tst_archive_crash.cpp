// kill -9 of `ordenix-server --headless --once` in the middle of a large
// batch, then a second run: every message ends up in the archive at least
// once, the archive is intact, and the server is empty.
#include "TestServices.h"
#include "store/ArchiveDatabase.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int BatchSize = 1500;
constexpr int KillAfter = 300;   // stored messages seen in the log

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

struct ArchiveState
{
    bool intact = false;
    int rows = 0;
    int distinctSubjects = 0;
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

private:
    // Starts the program; when `killAt` > 0 kills it with SIGKILL once that
    // many messages were reported stored. Returns the exit code (-1 killed).
    int runProgram(int killAt, int *storedSeen);

    std::optional<TestServices::Dovecot> m_dovecot;
    QString m_user;
    QTemporaryDir m_dir;
    QString m_archive;
    QProcessEnvironment m_env;
    QByteArray m_stderr;   // of the last run, for failure messages
};

void TestArchiveCrash::initTestCase()
{
    m_dovecot = TestServices::dovecot();
    if (!m_dovecot)
        QSKIP("the test Dovecot is not running (ORDENIX_TEST_POP3_PORT unset)");
    QVERIFY(m_dovecot->users.size() >= 2);
    m_user = m_dovecot->users.at(1);   // this test's own mailbox

    QProcess help;
    help.start(ORDENIX_SERVER_BINARY, {"--help"});
    QVERIFY(help.waitForFinished());
    const QByteArray usage = help.readAllStandardOutput() + help.readAllStandardError();
    if (!usage.contains("--headless") || !usage.contains("--password-file"))
        QSKIP("ordenix-server has no headless mode yet");

    const QString home = m_dir.filePath("home");
    const QString config = home + "/.config";
    QVERIFY(QDir().mkpath(config + "/ordenix"));
    m_archive = m_dir.filePath("cozarvo.mdb");
    QCOMPARE(createArchiveCommand(m_archive), 0);

    QFile ini(config + "/ordenix/Ordenix Server.ini");
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[InternetMailProperties]\nciPackedProperties=\""
              + QStringLiteral("%1|%2|%3||10|%4").arg(m_dovecot->host).arg(m_dovecot->port).arg(m_user, m_archive).toUtf8()
              + "\"\n");
    ini.close();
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

int TestArchiveCrash::runProgram(int killAt, int *storedSeen)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    int stored = 0;
    QByteArray pending;
    QEventLoop loop;
    connect(&p, &QProcess::readyReadStandardOutput, &loop, [&] {
        pending += p.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            stored += pending.startsWith("Message from ");
            pending.remove(0, nl + 1);
        }
        if (killAt > 0 && stored >= killAt && p.state() == QProcess::Running)
            p.kill();
    });
    connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    connect(&p, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            loop.quit();
    });
    p.start(ORDENIX_SERVER_BINARY, {"--headless", "--once", "--password-file", m_dir.filePath("password")});
    loop.exec();
    m_stderr = p.readAllStandardError();
    *storedSeen = stored;
    if (p.exitStatus() == QProcess::CrashExit)
        return -1;
    return p.exitCode();
}

void TestArchiveCrash::killedPassLosesNothing()
{
    const TestServices::Dovecot &dv = *m_dovecot;
    QVERIFY(TestServices::clearMailbox(dv, m_user));
    for (int i = 1; i <= BatchSize; ++i) {
        QString error;
        QVERIFY2(TestServices::putMessage(dv, m_user, message(i), &error), qPrintable(error));
    }

    int seen = 0;
    const int first = runProgram(KillAfter, &seen);
    QVERIFY2(first == -1, qPrintable(QStringLiteral("not killed mid-batch (exit %1 after %2 messages): %3")
                                         .arg(first).arg(seen).arg(QString::fromLocal8Bit(m_stderr))));
    QVERIFY(seen >= KillAfter);
    ArchiveState s = inspect(m_archive);
    QVERIFY(s.intact);
    // Every message reported stored is in the archive; none left the server.
    QVERIFY2(s.rows >= KillAfter, qPrintable(QString::number(s.rows)));
    QVERIFY(s.rows < BatchSize);
    QCOMPARE(TestServices::mailboxCount(dv, m_user), BatchSize);

    const int second = runProgram(0, &seen);
    QVERIFY2(second == 0, m_stderr.constData());
    QCOMPARE(seen, BatchSize);
    s = inspect(m_archive);
    QVERIFY(s.intact);
    QCOMPARE(s.distinctSubjects, BatchSize);
    QVERIFY(s.rows >= BatchSize);
    QCOMPARE(TestServices::mailboxCount(dv, m_user), 0);
}

QTEST_GUILESS_MAIN(TestArchiveCrash)
#include "tst_archive_crash.moc"
