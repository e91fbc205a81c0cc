// Several `ordenix-server --headless --once` processes writing into one
// archive at the same time, against the test Dovecot, each with its own
// settings and state folders:
//  - four processes, four mailboxes, one archive: every message stored
//    exactly once under its account, every mailbox emptied, --verify clean;
//  - two processes on the SAME mailbox, started together for several rounds:
//    both retrieve the same messages, and the one that comes second to a
//    message finds it stored (before or under the archive's write lock) and
//    counts it as already there instead of storing it again or failing.
//    Every message ends up in the archive exactly once, none is lost, both
//    processes end, and --verify is clean.
// Both run against a PostgreSQL database (the test cluster) and against one
// SQLite file.
//
// The mailboxes are the third to sixth logins of the test Dovecot, which
// other tests use too: ctest runs this test alone (RUN_SERIAL).
#include "TestServices.h"
#include "store/ArchiveDatabase.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int ProgramTimeoutMs = 40000;   // one round of processes, all of them

// Message `i` of the batch `tag`: a unique subject and Message-ID, a few KB
// of text; every ninth has a base64 part of about 120 KB so that the passes
// last long enough to overlap.
QByteArray message(const QString &tag, int i)
{
    const QByteArray id = tag.toUtf8() + '-' + QByteArray::number(i);
    QByteArray body;
    const int lines = 30 + (i * 53) % 120;
    for (int l = 0; l < lines; ++l)
        body += "Line " + QByteArray::number(l) + " of " + id
              + ", several writers share one archive and none stores it twice.\r\n";
    QByteArray head = "Return-Path: <writer@example.com>\r\n"
                      "From: Writer <writer@example.com>\r\n"
                      "To: archive@example.org\r\n"
                      "Subject: " + id + "\r\n"
                      "Message-ID: <" + id + "@example.com>\r\n"
                      "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\n";
    if (i % 9 != 0)
        return head + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + body;
    QByteArray blob;
    for (int k = 0; k < 90000; ++k)
        blob += char('a' + (k * 7 + i) % 26);
    QByteArray b64;
    const QByteArray all = blob.toBase64();
    for (qsizetype p = 0; p < all.size(); p += 76)
        b64 += all.mid(p, 76) + "\r\n";
    return head + "MIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b-" + id + "\"\r\n\r\n"
                  "--b-" + id + "\r\nContent-Type: text/plain\r\n\r\n" + body
         + "--b-" + id + "\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment; filename=\"" + id + ".bin\"\r\n\r\n"
         + b64 + "--b-" + id + "--\r\n";
}

// What a finished process left: its exit code (-1: crashed or killed) and
// its status log.
struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QString text() const { return QString::fromUtf8(out + err); }
};

// "N messages were already in the archive." of a status log (0 without).
int alreadyPresent(const QByteArray &log)
{
    static const QRegularExpression re(
        QStringLiteral("(\\d+) messages? (?:was|were) already in the archive\\."));
    const auto m = re.match(QString::fromUtf8(log));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

} // namespace

class TestConcurrentArchivers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fourMailboxesOneArchive_data();
    void fourMailboxesOneArchive();
    void twoWritersOneMailbox_data();
    void twoWritersOneMailbox();

private:
    void engines();
    // A new empty archive for `engine` ("postgresql" or "sqlite"), made by
    // the program's --create-archive: its URL or path (empty on failure).
    QString newArchive(const QString &engine, const QString &tag);
    // The folder of instance `n`: settings pointing at `login` and `archive`,
    // a password file, its own state folder. Returns its environment.
    QProcessEnvironment instance(int n, const QString &login, const QString &archive);
    // Starts one `--headless --once` process per environment at once and
    // waits for all of them (killed past the time limit).
    std::vector<Outcome> runTogether(const std::vector<QProcessEnvironment> &envs,
                                     const QStringList &extraArgs = {});
    // Subjects of the archive's rows recorded for `login`, sorted (with
    // repeats, if any).
    QStringList archivedSubjects(const QString &archive, const QString &login);
    // Totals over the whole archive; -1 when a query fails.
    struct Totals { int rows = -1; int sources = -1; int distinctSha = -1; int chainLength = -1; };
    Totals totals(const QString &archive);
    void verifyArchive(const QString &archive);
    void deliver(const QString &login, const QString &tag, int from, int to, QStringList *subjects);

    std::optional<TestServices::Dovecot> m_dovecot;
    std::optional<TestServices::Postgres> m_postgres;
    QStringList m_users;
    QTemporaryDir m_dir;
    QString m_binary;
};

void TestConcurrentArchivers::initTestCase()
{
    m_dovecot = TestServices::dovecot();
    if (!m_dovecot)
        QSKIP("the test Dovecot is not running (ORDENIX_TEST_POP3_PORT unset)");
    if (m_dovecot->users.size() < 6)
        QSKIP("the test Dovecot has fewer than six logins (ORDENIX_DOVECOT_USERS)");
    m_users = m_dovecot->users.mid(2, 4);
    m_postgres = TestServices::postgres();
    if (m_postgres && qEnvironmentVariableIsEmpty("PGPASSFILE"))
        qputenv("PGPASSFILE", m_postgres->passFile.toLocal8Bit());
    QVERIFY(m_dir.isValid());
    m_binary = QStringLiteral(ORDENIX_SERVER_BINARY);
    for (const QString &user : std::as_const(m_users))
        QVERIFY(TestServices::clearMailbox(*m_dovecot, user));
}

void TestConcurrentArchivers::cleanupTestCase()
{
    if (m_dovecot) {
        for (const QString &user : std::as_const(m_users))
            TestServices::clearMailbox(*m_dovecot, user);
    }
}

void TestConcurrentArchivers::engines()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
}

QString TestConcurrentArchivers::newArchive(const QString &engine, const QString &tag)
{
    QString archive;
    if (engine == QLatin1String("postgresql")) {
        if (!m_postgres)
            return {};
        QString error;
        archive = TestServices::createDatabase(*m_postgres, QStringLiteral("conc_") + tag, &error);
        if (archive.isEmpty()) {
            qWarning("createDatabase: %s", qPrintable(error));
            return {};
        }
    } else {
        archive = m_dir.filePath(tag + QStringLiteral(".mdb"));
    }
    const TestServices::ProgramRun r = TestServices::runProgram(
        m_binary, {QStringLiteral("--create-archive"), archive}, QProcessEnvironment::systemEnvironment(),
        30000);
    if (r.exitCode != 0) {
        qWarning("--create-archive %s: exit %d: %s%s", qPrintable(archive), r.exitCode, r.out.constData(),
                 r.err.constData());
        return {};
    }
    return archive;
}

QProcessEnvironment TestConcurrentArchivers::instance(int n, const QString &login, const QString &archive)
{
    const QString home = m_dir.filePath(QStringLiteral("instance-%1").arg(n));
    const QString config = home + QStringLiteral("/config");
    const QString state = home + QStringLiteral("/state");
    QDir().mkpath(config + QStringLiteral("/ordenix"));
    QDir().mkpath(state);
    QFile ini(config + QStringLiteral("/ordenix/Ordenix Server.ini"));
    if (ini.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ini.write("[InternetMailProperties]\nciPackedProperties=\""
                  + QStringLiteral("%1|%2|%3||10|%4")
                        .arg(m_dovecot->host)
                        .arg(m_dovecot->port)
                        .arg(login, archive)
                        .toUtf8()
                  + "\"\n");
        ini.close();
    }
    QFile pw(home + QStringLiteral("/password"));
    if (pw.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        pw.write(m_dovecot->password.toUtf8());
        pw.close();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_STATE_HOME"), state);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("ORDENIX_PASSWORD_FILE"), pw.fileName());
    env.insert(QStringLiteral("ORDENIX_CA_FILE"), m_dovecot->caFile);
    env.insert(QStringLiteral("ORDENIX_POP3_TIMEOUT_MS"), QStringLiteral("20000"));
    if (m_postgres)
        env.insert(QStringLiteral("PGPASSFILE"), qEnvironmentVariable("PGPASSFILE", m_postgres->passFile));
    return env;
}

std::vector<Outcome> TestConcurrentArchivers::runTogether(const std::vector<QProcessEnvironment> &envs,
                                                          const QStringList &extraArgs)
{
    std::vector<std::unique_ptr<QProcess>> processes;
    const QString logs = m_dir.filePath(QStringLiteral("logs"));
    QDir().mkpath(logs);
    for (size_t k = 0; k < envs.size(); ++k) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(envs[k]);
        // Into files: nobody has to read the pipes while the others run.
        p->setStandardOutputFile(logs + QStringLiteral("/out-%1").arg(k));
        p->setStandardErrorFile(logs + QStringLiteral("/err-%1").arg(k));
        processes.push_back(std::move(p));
    }
    for (auto &p : processes)
        p->start(m_binary, QStringList{QStringLiteral("--headless"), QStringLiteral("--once")} + extraArgs);
    QDeadlineTimer deadline(ProgramTimeoutMs);
    std::vector<Outcome> outcomes(processes.size());
    for (size_t k = 0; k < processes.size(); ++k) {
        QProcess &p = *processes[k];
        const bool ended = p.waitForFinished(int(qMax<qint64>(1, deadline.remainingTime())));
        if (!ended) {
            p.kill();
            p.waitForFinished(5000);
        } else if (p.exitStatus() == QProcess::NormalExit) {
            outcomes[k].exitCode = p.exitCode();
        }
        auto readAll = [](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        outcomes[k].out = readAll(logs + QStringLiteral("/out-%1").arg(k));
        outcomes[k].err = readAll(logs + QStringLiteral("/err-%1").arg(k));
        if (!ended)
            outcomes[k].err += "\n[did not end within " + QByteArray::number(ProgramTimeoutMs / 1000)
                             + " s; killed]\n";
    }
    return outcomes;
}

QStringList TestConcurrentArchivers::archivedSubjects(const QString &archive, const QString &login)
{
    QStringList subjects;
    const QString name = QStringLiteral("conc-subjects");
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(archive, name, &error);
        if (!db.isOpen()) {
            qWarning("open %s: %s", qPrintable(archive), qPrintable(error));
        } else {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT m.Subject FROM Messages m"
                                     " JOIN MessageSources s ON s.MessageID = m.ID WHERE s.Login = ?"));
            q.addBindValue(login);
            if (q.exec()) {
                while (q.next())
                    subjects << q.value(0).toString();
            } else {
                subjects << QStringLiteral("(query failed)");
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    subjects.sort();
    return subjects;
}

TestConcurrentArchivers::Totals TestConcurrentArchivers::totals(const QString &archive)
{
    Totals t;
    const QString name = QStringLiteral("conc-totals");
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(archive, name, &error);
        if (db.isOpen()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT count(*) FROM Messages")) && q.next())
                t.rows = q.value(0).toInt();
            if (q.exec(QStringLiteral("SELECT count(*), count(DISTINCT Sha256) FROM MessageSources"))
                && q.next()) {
                t.sources = q.value(0).toInt();
                t.distinctSha = q.value(1).toInt();
            }
            if (q.exec(QStringLiteral("SELECT Length FROM ArchiveChain WHERE Id = 1")) && q.next())
                t.chainLength = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return t;
}

void TestConcurrentArchivers::verifyArchive(const QString &archive)
{
    const TestServices::ProgramRun r = TestServices::runProgram(
        m_binary, {QStringLiteral("--verify"), archive}, QProcessEnvironment::systemEnvironment(), 60000);
    QVERIFY2(r.exitCode == 0, (QByteArray("--verify exit ") + QByteArray::number(r.exitCode) + ":\n"
                               + r.out + r.err).constData());
}

void TestConcurrentArchivers::deliver(const QString &login, const QString &tag, int from, int to,
                                      QStringList *subjects)
{
    for (int i = from; i <= to; ++i) {
        QString error;
        QVERIFY2(TestServices::putMessage(*m_dovecot, login, message(tag, i), &error), qPrintable(error));
        *subjects << tag + QLatin1Char('-') + QString::number(i);
    }
}

void TestConcurrentArchivers::fourMailboxesOneArchive_data() { engines(); }

void TestConcurrentArchivers::fourMailboxesOneArchive()
{
    QFETCH(QString, engine);
    if (engine == QLatin1String("postgresql") && !m_postgres)
        QSKIP("no test PostgreSQL cluster (ORDENIX_TEST_PG_PORT unset)");
    constexpr int PerMailbox = 90;
    const QString archive = newArchive(engine, QStringLiteral("four"));
    QVERIFY(!archive.isEmpty());

    std::vector<QProcessEnvironment> envs;
    QList<QStringList> expected;
    for (int k = 0; k < m_users.size(); ++k) {
        const QString &user = m_users.at(k);
        QVERIFY(TestServices::clearMailbox(*m_dovecot, user));
        QStringList subjects;
        deliver(user, QStringLiteral("four-%1-%2").arg(engine, user), 1, PerMailbox, &subjects);
        if (QTest::currentTestFailed())
            return;
        subjects.sort();
        expected << subjects;
        envs.push_back(instance(k, user, archive));
    }

    const std::vector<Outcome> outcomes = runTogether(envs);
    for (size_t k = 0; k < outcomes.size(); ++k) {
        const Outcome &o = outcomes[k];
        QVERIFY2(o.exitCode == 0, qPrintable(QStringLiteral("instance %1 (%2): exit %3\n%4")
                                                 .arg(k).arg(m_users.at(int(k))).arg(o.exitCode).arg(o.text())));
        QVERIFY2(o.out.contains("Archiving Complete."), qPrintable(o.text()));
    }
    int total = 0;
    for (int k = 0; k < m_users.size(); ++k) {
        const QString &user = m_users.at(k);
        QCOMPARE(TestServices::mailboxCount(*m_dovecot, user), 0);
        QCOMPARE(archivedSubjects(archive, user), expected.at(k));
        total += int(expected.at(k).size());
    }
    const Totals t = totals(archive);
    QCOMPARE(t.rows, total);
    QCOMPARE(t.sources, total);
    QCOMPARE(t.distinctSha, total);
    QCOMPARE(t.chainLength, total);
    verifyArchive(archive);
}

void TestConcurrentArchivers::twoWritersOneMailbox_data() { engines(); }

void TestConcurrentArchivers::twoWritersOneMailbox()
{
    QFETCH(QString, engine);
    if (engine == QLatin1String("postgresql") && !m_postgres)
        QSKIP("no test PostgreSQL cluster (ORDENIX_TEST_PG_PORT unset)");
    constexpr int Rounds = 3;
    constexpr int PerRound = 120;
    const QString user = m_users.first();
    const QString archive = newArchive(engine, QStringLiteral("same"));
    QVERIFY(!archive.isEmpty());
    QVERIFY(TestServices::clearMailbox(*m_dovecot, user));
    const std::vector<QProcessEnvironment> envs{instance(10, user, archive), instance(11, user, archive)};

    QStringList delivered;
    int seenTwice = 0;   // messages the second process to get to them found stored
    int underLock = 0;   // of them, found only at the store (the debug lines show it)
    for (int round = 1; round <= Rounds; ++round) {
        deliver(user, QStringLiteral("same-%1-r%2").arg(engine).arg(round), 1, PerRound, &delivered);
        if (QTest::currentTestFailed())
            return;
        const std::vector<Outcome> outcomes = runTogether(envs, {QStringLiteral("debug")});
        for (size_t k = 0; k < outcomes.size(); ++k) {
            const Outcome &o = outcomes[k];
            const QString what = QStringLiteral("round %1, instance %2: exit %3\n%4")
                                     .arg(round).arg(k).arg(o.exitCode).arg(o.text());
            // Both end on their own; a writer that comes second to a message
            // counts it as present: it never fails on the archive for it.
            QVERIFY2(o.exitCode == 0 || o.exitCode == 1, qPrintable(what));
            // A check that is not complete only because the other process
            // removed a message first (the server answers RETR with -ERR).
            if (o.exitCode == 1)
                QVERIFY2(o.out.contains(" was not archived: "), qPrintable(what));
            QVERIFY2(!o.out.contains("Error writing to database."), qPrintable(what));
            seenTwice += alreadyPresent(o.out);
            // A message taken to the store but not stored there ("Called
            // POP..." without its "Message from" line) was found stored by
            // the other process between the look-up and the write lock.
            underLock += int(o.out.count("Called POP...\r\n") - o.out.count("\r\nMessage from "));
        }
        // Whatever one of them left on the server (a message the other
        // removed under it) the next check takes.
        if (TestServices::mailboxCount(*m_dovecot, user) > 0) {
            const std::vector<Outcome> again = runTogether({envs.front()});
            QVERIFY2(again.front().exitCode == 0, qPrintable(again.front().text()));
        }
        QCOMPARE(TestServices::mailboxCount(*m_dovecot, user), 0);
        QStringList want = delivered;
        want.sort();
        QCOMPARE(archivedSubjects(archive, user), want);
    }
    // The two passes overlapped: otherwise this test proved nothing.
    QVERIFY2(seenTwice > 0, "the two processes never met on a message");
    qInfo("%d messages found stored by the other process, %d of them at the store", seenTwice, underLock);
    // With PostgreSQL the two wait for each other at the write lock on
    // almost every message, so the look-up inside the lock is what keeps
    // them from storing it twice here; in a file the race is rarer and
    // reported only.
    if (engine == QLatin1String("postgresql"))
        QVERIFY2(underLock > 0, "no message was found stored only at the store: the race was not run");
    const Totals t = totals(archive);
    QCOMPARE(t.rows, int(delivered.size()));
    QCOMPARE(t.sources, int(delivered.size()));
    QCOMPARE(t.distinctSha, int(delivered.size()));
    QCOMPARE(t.chainLength, int(delivered.size()));
    verifyArchive(archive);
}

QTEST_GUILESS_MAIN(TestConcurrentArchivers)
#include "tst_concurrent_archivers.moc"
