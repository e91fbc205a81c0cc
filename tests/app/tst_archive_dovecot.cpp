// The archive cycle end to end against the real test Dovecot: a mixed
// mailbox is archived row by row and the server is left empty.
#include "tst_archive_common.h"

#include "TestServices.h"

#include <QTemporaryDir>

class TestArchiveDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void mixedMailboxEndToEnd();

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
    QCOMPARE(TestServices::mailboxCount(dv, m_user), mailbox.size());

    QTemporaryDir dir;
    const QString archive = dir.filePath("cozarvo.mdb");
    QCOMPARE(createArchiveCommand(archive), 0);
    RecordingView view;
    ArchiveCycle cycle(view);
    cycle.databasePath = [&] { return archive; };

    QVERIFY2(runCheck(cycle, dv.host, dv.port, m_user, dv.password), qPrintable(view.log));
    QVERIFY(view.boxes.isEmpty());

    QString why;
    QVERIFY2(logMatches(view.linesFrom("Adding to Ordenix Database"), expectedPassLog(mailbox), &why),
             qPrintable(why));
    const QList<Row> rows = readRows(archive);
    QCOMPARE(rows.size(), mailbox.size());
    for (int i = 0; i < rows.size(); ++i)
        QVERIFY2(rowMatches(rows.at(i), mailbox.at(i).row, &why),
                 qPrintable(QStringLiteral("message %1: %2").arg(i + 1).arg(why)));
    QCOMPARE(TestServices::mailboxCount(dv, m_user), 0);

    // The next check finds nothing and stores nothing.
    view.log.clear();
    QVERIFY(runCheck(cycle, dv.host, dv.port, m_user, dv.password));
    QVERIFY(!view.log.contains("Adding to Ordenix Database"));
    QCOMPARE(readRows(archive).size(), mailbox.size());
}

QTEST_GUILESS_MAIN(TestArchiveDovecot)
#include "tst_archive_dovecot.moc"
