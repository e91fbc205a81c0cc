// The archive cycle end to end against the real test Dovecot: a mixed
// mailbox is archived row by row and the server is left empty; after a pass
// that failed half way, the next one retrieves only what is missing.
#include "tst_archive_common.h"

#include "TestServices.h"

#include <QTemporaryDir>

// Puts a fixture mailbox on a real Dovecot, runs the archive cycle over it in this process, and
// compares the rows, the log and the server's message count with what each fixture message says it
// should give. initTestCase() finds the server and picks the login, and a skip there skips the
// other tests too. Both tests use that one mailbox, so each clears it before filling it, while the
// archive lives in a temporary folder of its own per test. The second test makes the archive
// refuse a row, then lifts the fault and runs the same cycle again.
class TestArchiveDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void mixedMailboxEndToEnd();
    void rerunRetrievesOnlyWhatIsMissing();

private:
    std::optional<TestServices::Dovecot> m_dovecot;
    QString m_user;
};

void TestArchiveDovecot::initTestCase()
{
    m_dovecot = TestServices::dovecot();
    if (!m_dovecot)
        QSKIP("the test Dovecot is not running (ORDENIX_TEST_POP3_PORT unset)");
    // This test's own mailbox: the first login of the list.
    QVERIFY(!m_dovecot->users.isEmpty());
    m_user = m_dovecot->users.first();
    // The cycle runs inside this process, so the CA file is handed over in the test's own
    // environment.
    qputenv("ORDENIX_CA_FILE", m_dovecot->caFile.toLocal8Bit());
}

void TestArchiveDovecot::mixedMailboxEndToEnd()
{
    const TestServices::Dovecot &dv = *m_dovecot;
    QVERIFY(TestServices::clearMailbox(dv, m_user));
    const QList<FixtureMessage> mailbox = mixedMailbox();
    for (const FixtureMessage &m : mailbox) {
        QString error;
        QVERIFY2(TestServices::putMessage(dv, m_user, m.raw, &error), qPrintable(error));
    }
    // Without this count the zero at the end would also hold for a mailbox that never received its
    // messages.
    QCOMPARE(TestServices::mailboxCount(dv, m_user), mailbox.size());

    QTemporaryDir dir;
    const QString archive = dir.filePath("cozarvo.mdb");
    QCOMPARE(createArchiveCommand(archive), 0);
    RecordingView view;
    ArchiveCycle cycle(view);
    // The lambda refers to archive, which is declared before the cycle and so outlives it.
    cycle.databasePath = [&] { return archive; };

    QVERIFY2(runCheck(cycle, dv.host, dv.port, m_user, dv.password), qPrintable(view.log));
    QVERIFY(view.boxes.isEmpty());

    QString why;
    QVERIFY2(logMatches(view.linesFrom("Adding to Ordenix Database"), expectedPassLog(mailbox), &why),
             qPrintable(why));
    const QList<Row> rows = readRows(archive);
    QCOMPARE(rows.size(), mailbox.size());
    // Row i is compared with message i, so this checks the order of storing as well as the
    // contents.
    for (int i = 0; i < rows.size(); ++i)
        QVERIFY2(rowMatches(rows.at(i), mailbox.at(i).row, &why),
                 qPrintable(QStringLiteral("message %1: %2").arg(i + 1).arg(why)));
    QCOMPARE(TestServices::mailboxCount(dv, m_user), 0);

    // The next check finds nothing and stores nothing.
    view.log.clear();
    // An empty mailbox counts as a successful check, and the log was cleared so that only this run
    // is looked at.
    QVERIFY(runCheck(cycle, dv.host, dv.port, m_user, dv.password));
    QVERIFY(!view.log.contains("Adding to Ordenix Database"));
    QCOMPARE(readRows(archive).size(), mailbox.size());
}

void TestArchiveDovecot::rerunRetrievesOnlyWhatIsMissing()
{
    const TestServices::Dovecot &dv = *m_dovecot;
    QVERIFY(TestServices::clearMailbox(dv, m_user));
    const QList<FixtureMessage> mailbox = mixedMailbox();
    for (const FixtureMessage &m : mailbox)
        QVERIFY(TestServices::putMessage(dv, m_user, m.raw));

    QTemporaryDir dir;
    const QString archive = dir.filePath("cozarvo.mdb");
    QCOMPARE(createArchiveCommand(archive), 0);
    // The archive refuses the fourth row (as a full disk would).
    auto sql = [&](const QString &statement) {
        bool ok = false;
        {
            QString error;
            QSqlDatabase db = openArchiveConnection(archive, "fault", &error);
            QSqlQuery q(db);
            ok = db.isOpen() && q.exec(statement);
        }
        // The connection and its query went out of scope with the inner block; Qt warns when a
        // connection still in use is removed.
        QSqlDatabase::removeDatabase("fault");
        return ok;
    };
    // The trigger sits on the side table, not on Messages: with three records present the fourth
    // insert aborts. That exactly three rows are found afterwards shows that the fourth message's
    // row was taken back with its record.
    QVERIFY(sql("CREATE TRIGGER refuse_fourth BEFORE INSERT ON MessageSources"
                " WHEN (SELECT count(*) FROM MessageSources) = 3"
                " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    RecordingView view;
    ArchiveCycle cycle(view);
    cycle.databasePath = [&] { return archive; };
    QVERIFY(!runCheck(cycle, dv.host, dv.port, m_user, dv.password));
    QCOMPARE(readRows(archive).size(), 3);
    // Three messages are stored by now, yet none is deleted, because deleting waits for the whole
    // batch.
    QCOMPARE(TestServices::mailboxCount(dv, m_user), mailbox.size());

    QVERIFY(sql("DROP TRIGGER refuse_fourth"));
    view.log.clear();
    QVERIFY2(runCheck(cycle, dv.host, dv.port, m_user, dv.password), qPrintable(view.log));
    QCOMPARE(cycle.lastAlreadyPresent(), 3);
    QCOMPARE(cycle.lastArchived(), mailbox.size() - 3);
    // The line appears once per message stored in this run, so the three already known must not
    // add to it.
    QCOMPARE(view.log.count("Adding to Ordenix Database"), mailbox.size() - 3);
    QVERIFY(view.log.contains("3 messages were already in the archive."));
    // Every message once, in the server's order, each with Dovecot's
    // unique-id in its source record.
    const QList<Row> rows = readRows(archive);
    QCOMPARE(rows.size(), mailbox.size());
    QString why;
    for (int i = 0; i < rows.size(); ++i)
        QVERIFY2(rowMatches(rows.at(i), mailbox.at(i).row, &why),
                 qPrintable(QStringLiteral("message %1: %2").arg(i + 1).arg(why)));
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(archive, "uids", &error);
        QSqlQuery q(db);
        // DISTINCT counts a shared id once and leaves out NULL, so the total reaches the mailbox
        // size only if no two messages share an id.
        QVERIFY(q.exec("SELECT count(DISTINCT UniqueID) FROM MessageSources WHERE UniqueID <> ''") && q.next());
        QCOMPARE(q.value(0).toInt(), mailbox.size());
    }
    QSqlDatabase::removeDatabase("uids");
    QCOMPARE(TestServices::mailboxCount(dv, m_user), 0);
}

QTEST_GUILESS_MAIN(TestArchiveDovecot)
#include "tst_archive_dovecot.moc"
