// The side tables of a message's parts (store/PartRecords.h) on both
// engines: made with every new archive, added to an older one without
// touching it when they are there, counted by state, one row per part, and
// gone with their message.
#include "EngineArchive.h"
#include "TestServices.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/PartRecords.h"
#include "store/Schema.h"
#include "store/Sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A new archive of the row's engine, open through the code under test.
struct TestArchive : EngineArchive
{
    explicit TestArchive(const QString &engine) : EngineArchive(engine, QStringLiteral("parts")) {}
};

void engineRows() { EngineArchive::rows(); }

bool execAll(QSqlDatabase db, const QStringList &statements)
{
    for (const QString &s : statements) {
        QSqlQuery q(db);
        if (!q.exec(s)) {
            qWarning() << s << q.lastError().text();
            return false;
        }
    }
    return true;
}

qint64 countOf(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

// Messages 1..n, each with a subject only.
QStringList messages(int n)
{
    QStringList out;
    for (int i = 1; i <= n; ++i)
        out << QStringLiteral("INSERT INTO Messages (ID, Subject) VALUES (%1, 'message %1')").arg(i);
    return out;
}

QString part(int message, const QString &path, PartStatus status)
{
    return QStringLiteral("INSERT INTO MessageParts (MessageID, Path, ContentType, DecodedSize, IsAttachment, Status)"
                          " VALUES (%1, '%2', 'application/pdf', 10, 1, %3)")
        .arg(message)
        .arg(path)
        .arg(int(status));
}

QString scan(int message, int parts)
{
    return QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments) VALUES (%1, %2, %2)")
        .arg(message)
        .arg(parts);
}

// The part-record objects of an archive, as an older one has none of them.
QStringList dropPartRecords(bool postgres)
{
    QStringList out = {QStringLiteral("DROP TABLE MessageParts"), QStringLiteral("DROP TABLE PartScans")};
    out << (postgres ? QStringLiteral("DROP TRIGGER PartRecordsDelete ON Messages")
                     : QStringLiteral("DROP TRIGGER PartRecordsDelete"));
    return out;
}

} // namespace

#define ENGINE_ARCHIVE(var) ENGINE_ARCHIVE_OF(TestArchive, var)

class TestPartRecords : public QObject
{
    Q_OBJECT
private slots:
    void newArchiveHasThem_data() { engineRows(); }
    void newArchiveHasThem();
    void addedToAnOlderArchive_data() { engineRows(); }
    void addedToAnOlderArchive();
    void countedByState_data() { engineRows(); }
    void countedByState();
    void onePartPerPath_data() { engineRows(); }
    void onePartPerPath();
    void goneWithTheirMessage_data() { engineRows(); }
    void goneWithTheirMessage();
};

// createArchive makes the tables and the trigger; the Messages table keeps
// exactly its columns.
void TestPartRecords::newArchiveHasThem()
{
    ENGINE_ARCHIVE(a);
    QVERIFY(hasPartRecords(a.db));
    QVERIFY(archiveHasObject(a.db, QStringLiteral("trigger"), QStringLiteral("PartRecordsDelete")));
    QVERIFY(archiveHasObject(a.db, QStringLiteral("index"), QStringLiteral("MessagePartsByStatus")));
    for (const char *column : {"Charset", "Content", "Reason", "Format", "Sha256", "IsAttachment"})
        QVERIFY2(archiveHasColumn(a.db, QStringLiteral("MessageParts"), QLatin1String(column)), column);
    QVERIFY(!archiveHasColumn(a.db, QStringLiteral("Messages"), QStringLiteral("Status")));
    for (const QString &column : messageColumns())
        QVERIFY(archiveHasColumn(a.db, QStringLiteral("Messages"), column));
    const QString columnCount = archiveEngine(a.db) == ArchiveEngine::SQLite
                                    ? QStringLiteral("SELECT count(*) FROM pragma_table_info('Messages')")
                                    : QStringLiteral("SELECT count(*) FROM information_schema.columns"
                                                     " WHERE table_schema = current_schema() AND table_name = 'messages'");
    QCOMPARE(countOf(a.db, columnCount), qint64(messageColumns().size()));
    const PartCounts empty = partCounts(a.db);
    QCOMPARE(empty.messagesWaiting + empty.waiting + empty.indexed + empty.failed + empty.unsupported, qint64(0));
}

// An archive made before the tables existed: every message waits for the
// walk; ensurePartRecords adds them, and once they are there it writes
// nothing (it succeeds on a connection that may not write).
void TestPartRecords::addedToAnOlderArchive()
{
    ENGINE_ARCHIVE(a);
    const bool postgres = archiveEngine(a.db) == ArchiveEngine::PostgreSQL;
    QVERIFY(execAll(a.db, dropPartRecords(postgres) + messages(3)));
    QVERIFY(!hasPartRecords(a.db));
    QCOMPARE(partCounts(a.db).messagesWaiting, qint64(3));
    QCOMPARE(partCounts(a.db).waiting, qint64(0));

    ensurePartRecords(a.db);
    QVERIFY(hasPartRecords(a.db));
    QVERIFY(archiveHasObject(a.db, QStringLiteral("trigger"), QStringLiteral("PartRecordsDelete")));
    QCOMPARE(partCounts(a.db).messagesWaiting, qint64(3));

    // Only the trigger missing (another tool dropped it): made again.
    QVERIFY(execAll(a.db, {dropPartRecords(postgres).last()}));
    ensurePartRecords(a.db);
    QVERIFY(archiveHasObject(a.db, QStringLiteral("trigger"), QStringLiteral("PartRecordsDelete")));

    QVERIFY(execAll(a.db, {postgres ? QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
                                    : QStringLiteral("PRAGMA query_only = ON")}));
    try {
        ensurePartRecords(a.db);
    } catch (const DataError &e) {
        QFAIL(qPrintable(QStringLiteral("ensurePartRecords wrote to a complete archive: ") + e.message()));
    }
    // The connection does refuse writes.
    QVERIFY_THROWS_EXCEPTION(DataError, Sql::exec(a.db, scan(1, 0)));
}

void TestPartRecords::countedByState()
{
    ENGINE_ARCHIVE(a);
    QVERIFY(execAll(a.db, messages(5)
                              + QStringList{
                                  scan(1, 3), part(1, "1", PartStatus::NotNeeded), part(1, "2", PartStatus::Indexed),
                                  part(1, "3", PartStatus::Waiting),
                                  scan(2, 4), part(2, "1", PartStatus::Unsupported), part(2, "2", PartStatus::Failed),
                                  part(2, "3", PartStatus::Failed), part(2, "4.1", PartStatus::Indexed),
                                  QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments, Problem)"
                                                 " VALUES (3, 0, 0, 'no original is kept')"),
                                  scan(4, 1), part(4, "1", PartStatus::Waiting)}));
    const PartCounts c = partCounts(a.db);
    QCOMPARE(c.messagesWaiting, qint64(1)); // message 5 only: 3 has its row without an original
    QCOMPARE(c.waiting, qint64(2));
    QCOMPARE(c.indexed, qint64(2));
    QCOMPARE(c.unsupported, qint64(1));
    QCOMPARE(c.failed, qint64(2));
    QCOMPARE(c.notNeeded, qint64(1));
}

// UNIQUE (MessageID, Path): a second row for one part is refused, and the
// failure is read from its code as a constraint.
void TestPartRecords::onePartPerPath()
{
    ENGINE_ARCHIVE(a);
    QVERIFY(execAll(a.db, messages(2) + QStringList{part(1, "2.1", PartStatus::Waiting)}));
    Sql::exec(a.db, part(2, "2.1", PartStatus::Waiting));
    try {
        Sql::exec(a.db, part(1, "2.1", PartStatus::Indexed));
        QFAIL("a second row for part 2.1 of message 1 was taken");
    } catch (const DataError &e) {
        QCOMPARE(e.failure(), DataFailure::Constraint);
    }
    QCOMPARE(countOf(a.db, QStringLiteral("SELECT count(*) FROM MessageParts")), qint64(2));
    // The part IDs are given by the table, in the order of the rows.
    QCOMPARE(countOf(a.db, QStringLiteral("SELECT count(DISTINCT PartID) FROM MessageParts")), qint64(2));
    QVERIFY(countOf(a.db, QStringLiteral("SELECT PartID FROM MessageParts WHERE MessageID = 1"))
            < countOf(a.db, QStringLiteral("SELECT PartID FROM MessageParts WHERE MessageID = 2")));
}

void TestPartRecords::goneWithTheirMessage()
{
    ENGINE_ARCHIVE(a);
    QVERIFY(execAll(a.db, messages(2)
                              + QStringList{scan(1, 2), part(1, "1", PartStatus::Indexed), part(1, "2", PartStatus::Waiting),
                                            scan(2, 1), part(2, "1", PartStatus::Failed),
                                            QStringLiteral("DELETE FROM Messages WHERE ID = 1")}));
    QCOMPARE(countOf(a.db, QStringLiteral("SELECT count(*) FROM MessageParts WHERE MessageID = 1")), qint64(0));
    QCOMPARE(countOf(a.db, QStringLiteral("SELECT count(*) FROM PartScans WHERE MessageID = 1")), qint64(0));
    QCOMPARE(countOf(a.db, QStringLiteral("SELECT count(*) FROM MessageParts WHERE MessageID = 2")), qint64(1));
    QCOMPARE(countOf(a.db, QStringLiteral("SELECT count(*) FROM PartScans WHERE MessageID = 2")), qint64(1));
    const PartCounts c = partCounts(a.db);
    QCOMPARE(c.messagesWaiting, qint64(0));
    QCOMPARE(c.failed, qint64(1));
    QCOMPARE(c.waiting + c.indexed, qint64(0));
}

QTEST_GUILESS_MAIN(TestPartRecords)
#include "tst_part_records.moc"
