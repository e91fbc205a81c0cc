// The archive check: an archive built through the store, then changed by
// hand as a fault or a forger would, and the messages the check names, in a
// file and in PostgreSQL.
#include "TestServices.h"
#include "common/Compression.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/ArchiveVerify.h"
#include "store/DataControl.h"
#include "store/MessageOriginals.h"
#include "store/MessageSources.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The record set works on Subject alone, so store() sets that one field for each new row.
const QString RecordSource = QStringLiteral("Select Messages.Subject From Messages");

// Message i of the fixture: a dot-started line and 8-bit bytes among text.
QByteArray message(int i)
{
    // The header part is 43 bytes long for a one-digit i: 21 for the From line and 22 for the
    // Subject line with the blank line. Tests that change a byte by its index count on this
    // layout.
    QByteArray raw = "From: a@example.com\r\nSubject: Message " + QByteArray::number(i) + "\r\n\r\n";
    for (int line = 0; line < 40; ++line)
        raw += "Line " + QByteArray::number(line) + " of message " + QByteArray::number(i) + "\r\n";
    // In POP3 a line that starts with a dot gets a second one on the wire, so such a line shows
    // whether the stored bytes are kept exactly as they were given.
    raw += ".a line that began with a dot\r\n";
    // The length has to be passed: the bytes begin with a zero, where a plain C string would end,
    // and nothing of this line would be added.
    raw += QByteArray("\x00\xff\xfe\x80 binary\r\n", 14);
    return raw;
}

// Gives the raw 32 bytes. Where a test writes the digest into SQL itself, it turns it into hex
// first, as the Sha256 column is text.
QByteArray sha(const QByteArray &raw)
{
    return QCryptographicHash::hash(raw, QCryptographicHash::Sha256);
}

// Stores messages first..last through the record set, each with its record
// and (when `originals`) its original.
void store(const QString &path, int first, int last, bool originals = true)
{
    // Each call opens the archive anew and appends to it, so a test can call this several times on
    // one path with ranges that follow each other. The tests name messages by ID and expect
    // message i to get ID i, which holds when a new archive is filled from 1 without gaps.
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(RecordSource);
    dc.Refresh();
    MessageSources sources(dc.database(), "pop.example", 110, "bob");
    // Has to come before the first record is written. On an archive with the older form of the
    // side table this is also the step that upgrades it, which archiveFromBeforeTheChain relies
    // on.
    sources.ensureTable();
    Recordset &rs = dc.recordset();
    for (int i = first; i <= last; ++i) {
        const QByteArray raw = message(i);
        // The record starts without an original. With `originals` false it is handed on like this,
        // and the check later counts the message as one without an original.
        SourceRecord r{"uid-" + QString::number(i), raw.size(), sha(raw), {}, -1};
        if (originals) {
            r.zstdOriginal = Compression::zstdCompress(raw);
            r.originalSize = raw.size();
        }
        rs.AddNew();
        rs.setField("Subject", QStringLiteral("Message %1").arg(i));
        // The source record needs the ID of the row it belongs to, and that is known only once the
        // row is written, so it is recorded from the callback that Update calls with the new ID.
        rs.Update([&](qint64 id) { sources.record(id, r); });
    }
}

// Runs statements on the archive outside the store; `blob` is bound to each
// that has a parameter.
void tamper(const QString &path, const QStringList &statements, const QByteArray &blob = {})
{
    {
        // The connection and its queries live in an inner block because removeDatabase needs every
        // handle to the connection gone. Otherwise Qt warns that it is still in use, and the name
        // could not be reused cleanly by the next call.
        QSqlDatabase db = TestServices::rawConnection(path, "tamper");
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        for (const QString &sql : statements) {
            QSqlQuery q(db);
            QVERIFY2(q.prepare(sql), qPrintable(sql));
            // The blob is bound only where the text holds a question mark, as a bound value
            // without a parameter makes the statement fail. A statement passed here can therefore
            // not hold a question mark inside a literal.
            if (sql.contains('?'))
                q.addBindValue(blob);
            QVERIFY2(q.exec(), qPrintable(sql + ": " + q.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase("tamper");
}

} // namespace

// Each test builds its archive with store(), changes it with tamper() or SQL of its own, and then
// asks the store's reading side what it finds. Qt Test pairs a slot with the slot of the same name
// ending in _data and runs it once for each row given there.
class TestArchiveVerify : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void changesAreNamed_data();
    void changesAreNamed();
    void archiveFromBeforeTheChain();
    void storedOriginalReadsBack();
    void commandExitStatus_data();
    void commandExitStatus();

private:
    QTemporaryDir *m_dir = nullptr;
    QString m_path;
};

// Runs before every test and every data row, so that no case sees the changes of another. The
// archive made here is an empty file database; the PostgreSQL rows make their own.
void TestArchiveVerify::init()
{
    m_dir = new QTemporaryDir;
    m_path = m_dir->filePath("archive.db");
    QCOMPARE(createArchiveCommand(m_path), 0);
}

// Runs after each row, also after a failed one. Deleting the QTemporaryDir removes the directory
// with all files the test put there.
void TestArchiveVerify::cleanup()
{
    delete m_dir;
    m_dir = nullptr;
}

void TestArchiveVerify::changesAreNamed_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<QByteArray>("blob");
    // The IDs the report must name, compared as a whole list, so their order counts too.
    QTest::addColumn<QList<qint64>>("broken");
    // Only the start of the first problem line, so that a row can leave out the detail that
    // follows it. It is empty where no problem is expected.
    QTest::addColumn<QString>("firstProblem");
    // The number of messages that must still pass. It need not be six less the broken ones: with
    // message 3 fully removed and 4 broken, only 1, 2, 5 and 6 are left, which gives 4.
    QTest::addColumn<qint64>("intact");

    QByteArray altered = message(3);
    // Byte 60 is 17 bytes into the first body line, the space before the message number, and the
    // flipped bit makes it an exclamation mark. The size stays the same and the blob still
    // decompresses, so only the hash can tell the change.
    altered[60] = altered[60] ^ 0x01;
    QByteArray corrupt = Compression::zstdCompress(message(2));
    // Here the compressed bytes themselves are damaged, so the failure must show while
    // decompressing, before there is anything to hash.
    corrupt[corrupt.size() / 2] = corrupt[corrupt.size() / 2] ^ 0x55;
    // A well-formed SHA-256 in hex, only of other bytes, so the record is wrong by its value and
    // not by its form.
    const QString otherHash = QString::fromLatin1(sha("other bytes").toHex());

    // Each change on both engines: the check reads them alike.
    for (const char *engine : {"sqlite", "postgresql"}) {
        // The baseline: with no statements all six must pass, which shows that the problems in the
        // other rows come from the change and not from the fixture.
        QTest::addRow("%s: untouched", engine) << QString::fromLatin1(engine) << QStringList{} << QByteArray() << QList<qint64>{} << QString() << qint64(6);
        QTest::addRow("%s: a byte of an original changed, recompressed", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageOriginals SET Data = ? WHERE MessageID = 3"}
            << Compression::zstdCompress(altered) << QList<qint64>{3}
            << "Message 3: the original does not match its hash." << qint64(5);
        QTest::addRow("%s: a corrupt blob", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageOriginals SET Data = ? WHERE MessageID = 2"} << corrupt
            << QList<qint64>{2} << "Message 2: its original cannot be decompressed" << qint64(5);
        // Only 5 is expected, although 6 is chained after it: a changed record must not drag down
        // the ones behind it.
        QTest::addRow("%s: the hash of a record changed", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageSources SET Sha256 = '" + otherHash + "' WHERE MessageID = 5"}
            << QByteArray() << QList<qint64>{5} << "Message 5: its record does not follow" << qint64(5);
        // Nothing of message 3 is left to name, so the gap shows at 4, whose record no longer
        // finds the one it was chained to.
        QTest::addRow("%s: a message removed in the middle", engine) << QString::fromLatin1(engine)
            << QStringList{"DELETE FROM Messages WHERE ID = 3", "DELETE FROM MessageSources WHERE MessageID = 3",
                           "DELETE FROM MessageOriginals WHERE MessageID = 3"}
            << QByteArray() << QList<qint64>{4} << "Message 4: its record does not follow" << qint64(4);
        // Unlike the full removal, the original left behind still gives 3 away, so both 3 and its
        // follower 4 are named.
        QTest::addRow("%s: a record removed in the middle, its row and original left", engine) << QString::fromLatin1(engine)
            << QStringList{"DELETE FROM MessageSources WHERE MessageID = 3"} << QByteArray()
            << QList<qint64>{3, 4} << "Message 3: its original is kept, but it has no source record." << qint64(4);
        // Record 2 is parked at 100 so that no two records share a RecordID at any moment. The
        // order becomes 1, 3, 2, 4, 5, 6; the two that changed places are named, and 4 stays
        // intact although another record now stands before it.
        QTest::addRow("%s: two records swapped", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageSources SET RecordID = 100 WHERE MessageID = 2",
                           "UPDATE MessageSources SET RecordID = 2 WHERE MessageID = 3",
                           "UPDATE MessageSources SET RecordID = 3 WHERE MessageID = 2"}
            << QByteArray() << QList<qint64>{2, 3} << "Message 2: its record was moved" << qint64(4);
        // The same swap at the start of the chain, where the record now in first place was chained
        // to a predecessor.
        QTest::addRow("%s: the first two records swapped", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageSources SET RecordID = 100 WHERE MessageID = 1",
                           "UPDATE MessageSources SET RecordID = 1 WHERE MessageID = 2",
                           "UPDATE MessageSources SET RecordID = 2 WHERE MessageID = 1"}
            << QByteArray() << QList<qint64>{1, 2} << "Message 1: its record was moved" << qint64(4);
        // The same swap at the end, where the record now in last place is not the one the chain
        // head names.
        QTest::addRow("%s: the last two records swapped", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageSources SET RecordID = 100 WHERE MessageID = 5",
                           "UPDATE MessageSources SET RecordID = 5 WHERE MessageID = 6",
                           "UPDATE MessageSources SET RecordID = 6 WHERE MessageID = 5"}
            << QByteArray() << QList<qint64>{5, 6} << "Message 5: its record was moved" << qint64(4);
        // The order becomes 1, 3, 4, 2, 5, 6. Records 3 and 5 have new neighbours too, but only
        // the one that moved may be blamed, so five stay intact.
        QTest::addRow("%s: a record moved two places on", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageSources SET RecordID = 100 WHERE MessageID = 2",
                           "UPDATE MessageSources SET RecordID = 2 WHERE MessageID = 3",
                           "UPDATE MessageSources SET RecordID = 3 WHERE MessageID = 4",
                           "UPDATE MessageSources SET RecordID = 4 WHERE MessageID = 2"}
            << QByteArray() << QList<qint64>{2} << "Message 2: its record was moved" << qint64(5);
        // Left at 100, record 2 comes after all others. Message 6 is named as well, though it was
        // not touched, because its record is no longer the last one.
        QTest::addRow("%s: a record moved to the end", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageSources SET RecordID = 100 WHERE MessageID = 2"} << QByteArray()
            << QList<qint64>{2, 6} << "Message 2: its record was moved" << qint64(4);
        // The chain covers the archive time as well as the hash of the message. Both changed
        // records must be named, not just the first of the run, and 5 after them is intact again.
        QTest::addRow("%s: two records in a row changed", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageSources SET ArchivedAt = '2020-01-01T00:00:00Z' WHERE MessageID IN (3, 4)"}
            << QByteArray() << QList<qint64>{3, 4} << "Message 3: its record does not follow" << qint64(4);
        // No later record is left to fail here, so the chain before it looks complete. Only the
        // head, which still names 6 as the last, shows the loss.
        QTest::addRow("%s: the last message removed", engine) << QString::fromLatin1(engine)
            << QStringList{"DELETE FROM Messages WHERE ID = 6", "DELETE FROM MessageSources WHERE MessageID = 6",
                           "DELETE FROM MessageOriginals WHERE MessageID = 6"}
            << QByteArray() << QList<qint64>{6} << "Message 6: the chain head names its record as the last one" << qint64(5);
        QTest::addRow("%s: the last record removed", engine) << QString::fromLatin1(engine)
            << QStringList{"DELETE FROM MessageSources WHERE MessageID = 6"} << QByteArray() << QList<qint64>{6}
            << "Message 6: the chain head names its record as the last one" << qint64(5);
        // An empty chain hash is accepted for records older than the chain, but not for one that
        // stands between chained records.
        QTest::addRow("%s: a record taken out of the chain", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE MessageSources SET ChainHash = NULL WHERE MessageID = 4"} << QByteArray()
            << QList<qint64>{4} << "Message 4: its record was taken out of the chain." << qint64(5);
        // All records are in order and only the head is wrong. The mismatch is charged to the last
        // message, so 6 does not count as intact.
        QTest::addRow("%s: the head's length changed", engine) << QString::fromLatin1(engine)
            << QStringList{"UPDATE ArchiveChain SET Length = 5"} << QByteArray() << QList<qint64>{6}
            << "Message 6: the chain head counts 5 records where the chain has 6." << qint64(5);
        QTest::addRow("%s: the row of a record deleted", engine) << QString::fromLatin1(engine)
            << QStringList{"DELETE FROM Messages WHERE ID = 4"} << QByteArray() << QList<qint64>{4}
            << "Message 4: its record is kept, but its row is no longer in the archive." << qint64(5);
        // The extra original belongs to none of the six, so 99 is reported while all six still
        // count as intact.
        QTest::addRow("%s: an original of no message", engine) << QString::fromLatin1(engine)
            << QStringList{"INSERT INTO MessageOriginals (MessageID, Size, Codec, Data) VALUES (99, 3, 'zstd', ?)"}
            << Compression::zstdCompress("abc") << QList<qint64>{99}
            << "Message 99: its original is kept, but it has neither a row nor a source record." << qint64(6);
    }
}

void TestArchiveVerify::changesAreNamed()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, statements);
    QFETCH(QByteArray, blob);
    QFETCH(QList<qint64>, broken);
    QFETCH(QString, firstProblem);
    QFETCH(qint64, intact);

    QString path = m_path;
    QString error;
    if (engine == QLatin1String("postgresql")) {
        // Without a test cluster the PostgreSQL rows are skipped, not failed.
        const auto server = TestServices::postgres();
        if (!server)
            QSKIP("no PostgreSQL test cluster (run the tests through test.sh)");
        path = TestServices::createDatabase(*server, QStringLiteral("verify"), &error);
        // init() made only the file archive, so the new database needs its tables before store()
        // can use it.
        QVERIFY2(!path.isEmpty() && createArchive(path, &error), qPrintable(error));
    }
    store(path, 1, 6);
    tamper(path, statements, blob);

    const VerifyReport report = verifyArchive(path, nullptr, &error);
    // The error says that the check could not be carried out. Damage it finds goes into the report
    // and leaves the error empty, so this must hold for the broken archives too.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(report.broken == broken, qPrintable(report.problems.join('\n')));
    if (broken.isEmpty()) {
        QVERIFY(report.problems.isEmpty());
        QCOMPARE(report.messages, qint64(6));
        QCOMPARE(report.intact, qint64(6));
    } else {
        QVERIFY2(!report.problems.isEmpty() && report.problems.first().startsWith(firstProblem),
                 qPrintable(report.problems.join('\n')));
        // Every line names one of the broken messages.
        for (const QString &line : report.problems) {
            // From "Message 3: its record ..." the second word is "3:", and without its last
            // character it gives 3. A line of another form gives 0, which is in none of the lists,
            // so it fails as well.
            const qint64 id = line.section(' ', 1, 1).chopped(1).toLongLong();
            QVERIFY2(broken.contains(id), qPrintable(line));
        }
    }
    // The messages the change did not touch are still intact.
    QCOMPARE(report.intact, intact);
    // None of the changes takes away an original alone, so a damaged or orphaned one must not be
    // counted as missing.
    QCOMPARE(report.withoutOriginal, qint64(0));
}

void TestArchiveVerify::archiveFromBeforeTheChain()
{
    // An archive whose side table has its first form: records without a
    // chain, and no originals.
    const QString path = m_dir->filePath("older.db");
    {
        // The tables are made by hand because the store would create them in their present form.
        // The connection has its own block so that it is closed before the check opens the file.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "older");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        for (const char *sql : {
                 "PRAGMA journal_mode = WAL",
                 "CREATE TABLE Messages (ID INTEGER PRIMARY KEY AUTOINCREMENT, MailTo TEXT, MailFrom TEXT,"
                 " MailCC TEXT, Subject TEXT, MessageHeader TEXT, Category TEXT, DomainTo TEXT, DomainFrom TEXT,"
                 " MessageBody TEXT, MessageRecvDate TEXT, MessageSendDate TEXT, ReturnPath TEXT,"
                 " Attachment TEXT, RecvDate TEXT)",
                 "CREATE TABLE MessageSources (MessageID INTEGER NOT NULL, Host TEXT NOT NULL,"
                 " Port INTEGER NOT NULL, Login TEXT NOT NULL, UniqueID TEXT, ListSize INTEGER,"
                 " Sha256 TEXT NOT NULL, ArchivedAt TEXT NOT NULL, UNIQUE (Host, Port, Login, UniqueID),"
                 " UNIQUE (Host, Port, Login, Sha256))",
                 "CREATE INDEX MessageSourcesByMessage ON MessageSources (MessageID)"})
            QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        for (int i = 1; i <= 3; ++i) {
            QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (Subject) VALUES ('old %1')").arg(i)));
            // The values go in by position, so they must keep the column order of the table above.
            // The IDs 1 to 3 match the ones the Messages rows have just been given.
            QVERIFY(q.prepare("INSERT INTO MessageSources VALUES (?, 'pop.example', 110, 'bob', ?, 10, ?,"
                              " '2025-01-01T00:00:00Z')"));
            q.addBindValue(i);
            q.addBindValue(QStringLiteral("old-%1").arg(i));
            // The hashes are of the plain numbers "1" to "3". No original is kept to compare them
            // with, so they only have to differ, as the table demands.
            q.addBindValue(QString::fromLatin1(sha(QByteArray::number(i)).toHex()));
            QVERIFY(q.exec());
        }
    }
    QSqlDatabase::removeDatabase("older");

    QString error;
    VerifyReport report = verifyArchive(path, nullptr, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(report.messages, qint64(3));
    QCOMPARE(report.withoutOriginal, qint64(3));
    // Such records are neither intact nor broken: with no original and no chain there is nothing
    // to prove them by. They appear only in the count without an original.
    QCOMPARE(report.intact, qint64(0));
    QVERIFY(report.broken.isEmpty());
    QVERIFY(report.problems.isEmpty());

    // The pass upgrades the table in place; the old records stay outside the
    // chain, the new ones are chained with their originals.
    store(path, 4, 5);
    report = verifyArchive(path, nullptr, &error);
    QCOMPARE(report.messages, qint64(5));
    QCOMPARE(report.withoutOriginal, qint64(3));
    QCOMPARE(report.intact, qint64(2));
    QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join('\n')));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "older");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // Gives one "ID:flag" pair for each record, the flag being 1 when it has a chain hash. So
        // "3:0 4:1" marks the place where the chain begins, and shows that the upgrade did not
        // chain old records afterwards.
        QVERIFY(q.exec("SELECT group_concat(MessageID || ':' || (ChainHash IS NOT NULL), ' ')"
                       " FROM (SELECT * FROM MessageSources ORDER BY rowid)") && q.next());
        QCOMPARE(q.value(0).toString(), QString("1:0 2:0 3:0 4:1 5:1"));
        QVERIFY(q.exec("SELECT Length, LastMessageID FROM ArchiveChain") && q.next());
        // The head counts chained records only: 2 for messages 4 and 5, not 5 for the whole table.
        QCOMPARE(q.value(0).toLongLong(), qint64(2));
        QCOMPARE(q.value(1).toLongLong(), qint64(5));
    }
    QSqlDatabase::removeDatabase("older");

    // A message stored without an original is counted so, not broken.
    store(path, 6, 6, false);
    report = verifyArchive(path, nullptr, &error);
    // The three old messages and the new message 6.
    QCOMPARE(report.withoutOriginal, qint64(4));
    QVERIFY(report.broken.isEmpty());
}

void TestArchiveVerify::storedOriginalReadsBack()
{
    store(m_path, 1, 2);
    QString error;
    QSqlDatabase db = openArchiveConnection(m_path, "read-back", &error);
    QVERIFY2(db.isOpen(), qPrintable(error));
    QCOMPARE(readOriginal(db, 2), std::optional<QByteArray>(message(2)));
    // A message with no stored original gives an empty result. Exceptions are kept for originals
    // that are there but cannot be used.
    QCOMPARE(readOriginal(db, 7), std::optional<QByteArray>());
    {
        QSqlQuery q(db);
        // The blob is cut to six bytes that do not decompress, which has to raise a DataError and
        // not pass for a missing original.
        QVERIFY(q.exec("UPDATE MessageOriginals SET Data = x'28b52ffd0000' WHERE MessageID = 1"));
    }
    QVERIFY_THROWS_EXCEPTION(DataError, readOriginal(db, 1));
    // Starts at a value other than the expected one, so the comparison fails if the call leaves it
    // unset.
    OriginalCheck check = OriginalCheck::NoRecord;
    // The limit equals the size of the message, which shows that the limit itself is still
    // allowed.
    QVERIFY(readOriginal(db, 2, message(2).size(), &check));
    QCOMPARE(check, OriginalCheck::MatchesRecord);
    // The largest message bounds it, whatever the row claims.
    auto reason = [&](qint64 id, qint64 max) {
        try {
            readOriginal(db, id, max);
        } catch (const DataError &e) {
            return e.message();
        }
        return QStringLiteral("read");
    };
    // Message 2 is 958 bytes long, so a limit of 957 is the nearest one that must refuse it.
    QCOMPARE(reason(2, message(2).size() - 1),
             QStringLiteral("The original of message 2 claims %1 bytes, more than the largest message size of %2 bytes.")
                 .arg(message(2).size())
                 .arg(message(2).size() - 1));
    {
        // Other bytes than the record's hash, of the size the row says.
        QByteArray forged = message(2);
        // One byte is replaced in place, so the size in the row stays right and the size check
        // passes. Only the hash in the source record tells the two apart.
        forged[20] = 'X';
        QSqlQuery q(db);
        QVERIFY(q.prepare("UPDATE MessageOriginals SET Data = ? WHERE MessageID = 2"));
        q.addBindValue(Compression::zstdCompress(forged));
        QVERIFY(q.exec());
    }
    // The limit of 1 MiB is far above the message, so the refusal can only come from the hash.
    QCOMPARE(reason(2, qint64(1) << 20),
             QStringLiteral("The original of message 2 does not match the hash it was archived with."));
    db.close();
    // This handle lives as long as the function, so it is replaced by an empty one before the
    // connection is removed. The queries above have their own blocks for the same reason.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("read-back");
}

void TestArchiveVerify::commandExitStatus_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    // The status tells a script what happened: 0 when all is intact, 1 when the check ran and
    // found damage, 2 when the path could not be checked as an archive.
    QTest::newRow("intact") << "intact" << 0;
    QTest::newRow("one message broken") << "broken" << 1;
    QTest::newRow("no such file") << "missing" << 2;
    QTest::newRow("not a database") << "text" << 2;
    QTest::newRow("a database without Messages") << "other" << 2;
}

void TestArchiveVerify::commandExitStatus()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QString path = m_path;
    // Done for every kind, but only "intact" and "broken" check this archive; the others point
    // `path` at another file. "intact" has no branch below, as it needs no change.
    store(m_path, 1, 3);
    if (kind == "broken") {
        // The blob decompresses without trouble but holds other bytes, so the damage is found by
        // comparing and not by a read error.
        tamper(m_path, {"UPDATE MessageOriginals SET Data = ? WHERE MessageID = 2"},
               Compression::zstdCompress("not the message"));
    } else if (kind == "missing") {
        path = m_dir->filePath("none.db");
    } else if (kind == "text") {
        path = m_dir->filePath("notes.txt");
        // The file object ends with this branch, which closes it and writes out its buffer before
        // the command reads the file.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    } else if (kind == "other") {
        path = m_dir->filePath("other.db");
        // Opening the path creates the file, and the one table makes it a real database that is no
        // archive.
        tamper(path, {"CREATE TABLE Something (A INTEGER)"});
    }
    QCOMPARE(verifyArchiveCommand(path), status);
    // SQLite creates a missing file when it opens one for writing. A check must not leave an empty
    // database behind at a mistyped path.
    QVERIFY(!QFile::exists(m_dir->filePath("none.db")));
}

// Runs the tests on a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestArchiveVerify)
#include "tst_archive_verify.moc"
