// --copy-archive: an archive written through the store (rows, source
// records, originals, the chain) copied into another, in each direction
// between the engines: the same rows under the same IDs, the same records
// and head, the archive check as clean on the copy as on the source; a copy
// that fails between batches or is killed (SIGKILL, in a child process)
// and run again; rows added to the source since a finished copy; targets
// that are refused; a source that is not there.
//
// Run with the argument --run-copy FROM TO BATCH, this program is the child
// that the kill test kills: it copies and exits 0 when the copy is done.
#include "TestServices.h"
#include "common/Compression.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveVerify.h"
#include "store/DataControl.h"
#include "store/MessageSources.h"
#include "transfer/CopyArchive.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <cstring>
#include <functional>

namespace {

enum class Engine { SQLite, PostgreSQL };

const QString MessagesSql = QStringLiteral(
    "SELECT ID, MailTo, MailFrom, MailCC, Subject, MessageHeader, Category, DomainTo, DomainFrom,"
    " MessageBody, MessageRecvDate, MessageSendDate, ReturnPath, Attachment, RecvDate FROM Messages ORDER BY ID");
const QString SourcesSql = QStringLiteral(
    "SELECT RecordID, MessageID, Host, Port, Login, UniqueID, ListSize, Sha256, ArchivedAt, ChainHash"
    " FROM MessageSources ORDER BY RecordID");
const QString OriginalsSql = QStringLiteral("SELECT MessageID, Size, Codec, Data FROM MessageOriginals"
                                            " ORDER BY MessageID");
const QString HeadSql = QStringLiteral("SELECT Head, Length, LastMessageID FROM ArchiveChain");

// Message i of a fixture, as it came from the server.
QByteArray original(int i)
{
    QByteArray raw = "From: sender" + QByteArray::number(i) + "@example.org\r\nTo: bob@example.net\r\n"
                     "Subject: Message " + QByteArray::number(i) + "\r\n\r\n";
    for (int line = 0; line < 20 + i % 7; ++line)
        raw += "Line " + QByteArray::number(line) + " of message " + QByteArray::number(i) + "\r\n";
    raw += QByteArray("\x00\xff binary\r\n", 10);
    return raw;
}

struct StoreOptions
{
    bool records = true;     // with a source record (and chain link)
    bool originals = true;   // and with its original
};

// Stores messages first..last through the store, as the archive pass does:
// a row through the record set, its record, original and chain link in the
// row's transaction. Message 2's body holds a U+0000; every third has no
// unique-id and no size. Returns the IDs.
QList<qint64> store(const QString &location, int first, int last, StoreOptions o = {})
{
    QList<qint64> ids;
    DataControl dc;
    dc.setDatabaseName(location);
    dc.setRecordSource(QStringLiteral("SELECT * FROM Messages"));
    dc.Refresh();
    MessageSources sources(dc.database(), QStringLiteral("pop.example"), 110, QStringLiteral("bob"));
    sources.ensureTable();
    Recordset &rs = dc.recordset();
    for (int i = first; i <= last; ++i) {
        const QByteArray raw = original(i);
        rs.AddNew();
        rs.setField(QStringLiteral("MailFrom"), QStringLiteral("sender%1@example.org").arg(i));
        rs.setField(QStringLiteral("MailTo"), QStringLiteral("bob@example.net"));
        rs.setField(QStringLiteral("Subject"), QStringLiteral("Message %1 \u00e4\u20ac").arg(i));
        QString body = QStringLiteral("Body of message %1").arg(i);
        if (i == 2)
            body += QChar(0) + QStringLiteral(" after a NUL");
        rs.setField(QStringLiteral("MessageBody"), body);
        rs.setField(QStringLiteral("RecvDate"), QStringLiteral("2024-01-%1 10:00:00").arg(1 + i % 28, 2, 10, QLatin1Char('0')));
        if (!o.records) {
            rs.Update();
        } else {
            SourceRecord r;
            if (i % 3 != 0) {
                r.uid = QStringLiteral("uid-%1").arg(i);
                r.listSize = raw.size();
            }
            r.sha256 = QCryptographicHash::hash(raw, QCryptographicHash::Sha256);
            if (o.originals) {
                r.zstdOriginal = Compression::zstdCompress(raw);
                r.originalSize = raw.size();
            }
            rs.Update([&](qint64 id) { sources.record(id, r); });
        }
        ids << rs.lastInsertId();
    }
    return ids;
}

// Runs `fn` on a connection of its own to the archive.
bool withArchive(const QString &location, const std::function<void(QSqlDatabase)> &fn)
{
    const QString name = QUuid::createUuid().toString();
    bool opened = false;
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(location, name, &error);
        if (db.isOpen()) {
            opened = true;
            fn(db);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return opened;
}

bool exec(const QString &location, const QString &sql, const QVariantList &binds = {})
{
    bool ok = false;
    withArchive(location, [&](QSqlDatabase db) {
        QSqlQuery q(db);
        ok = q.prepare(sql);
        for (const QVariant &v : binds)
            q.addBindValue(v);
        ok = ok && q.exec();
        if (!ok)
            qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    });
    return ok;
}

// The rows `sql` gives, each as its values joined (bytes in hex).
QStringList rows(const QString &location, const QString &sql)
{
    QStringList out;
    const bool opened = withArchive(location, [&](QSqlDatabase db) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            out << QStringLiteral("query failed: %1: %2").arg(sql, q.lastError().text());
            return;
        }
        while (q.next()) {
            QStringList values;
            for (int i = 0; i < q.record().count(); ++i) {
                const QVariant v = q.value(i);
                if (v.isNull())
                    values << QStringLiteral("<NULL>");
                else if (v.typeId() == QMetaType::QByteArray)
                    values << QStringLiteral("x") + QString::fromLatin1(v.toByteArray().toHex());
                else
                    values << v.toString();
            }
            out << values.join(QStringLiteral(" | "));
        }
    });
    if (!opened)
        out << QStringLiteral("archive did not open: ") + location;
    return out;
}

qint64 count(const QString &location, const QString &table)
{
    const QStringList r = rows(location, QStringLiteral("SELECT count(*) FROM %1").arg(table));
    return r.size() == 1 ? r.first().toLongLong() : -1;
}

// What a copy into `to` should hold of `rowsOfFrom`: the same, with U+0000
// as U+FFFD when `to` is a database.
QStringList asCopied(QStringList rowsOfFrom, Engine to)
{
    if (to == Engine::PostgreSQL) {
        for (QString &row : rowsOfFrom)
            row.replace(QChar(0), QChar(0xFFFD));
    }
    return rowsOfFrom;
}

// The archive check's report, as one comparable line.
// The target holds the source's rows, records, originals and chain head.
void sameRows(const QString &source, const QString &target, Engine to)
{
    QCOMPARE(rows(target, MessagesSql), asCopied(rows(source, MessagesSql), to));
    QCOMPARE(rows(target, SourcesSql), rows(source, SourcesSql));
    QCOMPARE(rows(target, OriginalsSql), rows(source, OriginalsSql));
    QCOMPARE(rows(target, HeadSql), rows(source, HeadSql));
}

QString verified(const QString &location)
{
    QString error;
    const VerifyReport r = verifyArchive(location, nullptr, &error);
    if (!error.isEmpty())
        return QStringLiteral("cannot verify: ") + error;
    return QStringLiteral("messages %1, intact %2, without original %3, problems: %4")
        .arg(r.messages)
        .arg(r.intact)
        .arg(r.withoutOriginal)
        .arg(r.problems.join(QStringLiteral("; ")));
}

CopyReport copy(const QString &from, const QString &to, const CopyOptions &o = {})
{
    return copyArchive(from, to, o, nullptr);
}

const char *outcomeName(CopyReport::Outcome o)
{
    switch (o) {
    case CopyReport::Outcome::Copied: return "Copied";
    case CopyReport::Outcome::UpToDate: return "UpToDate";
    case CopyReport::Outcome::Refused: return "Refused";
    case CopyReport::Outcome::Failed: return "Failed";
    case CopyReport::Outcome::Unreadable: return "Unreadable";
    }
    return "?";
}

} // namespace

Q_DECLARE_METATYPE(Engine)

class TestCopyArchive : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void copiesEveryRow_data() { directions(); }
    void copiesEveryRow();
    void resumesAfterFailedBatch_data() { directions(); }
    void resumesAfterFailedBatch();
    void resumesAfterKill_data() { directions(); }
    void resumesAfterKill();
    void twoCopiesAtOnce_data() { directions(); }
    void twoCopiesAtOnce();
    void sourceWrittenDuringTheCopy_data() { directions(); }
    void sourceWrittenDuringTheCopy();
    void targetWrittenDuringTheCopy_data() { directions(); }
    void targetWrittenDuringTheCopy();
    void recordsOfFirstFormKeepTheirOrder_data();
    void recordsOfFirstFormKeepTheirOrder();
    void bytesInATextColumn_data();
    void bytesInATextColumn();
    void refusesUnrelatedTarget_data() { directions(); }
    void refusesUnrelatedTarget();
    void missingSource_data();
    void missingSource();

private:
    void directions();
    // A new archive (made) or, with `make` false, a location where none is
    // yet: a file path, or a database without tables. Empty when the
    // cluster is not there (the test QSKIPs before).
    QString location(Engine engine, const QString &name, bool make = true);
    bool needsPostgres(std::initializer_list<Engine> engines);

    QTemporaryDir *m_dir = nullptr;
};

void TestCopyArchive::directions()
{
    QTest::addColumn<Engine>("from");
    QTest::addColumn<Engine>("to");
    QTest::newRow("sqlite to postgresql") << Engine::SQLite << Engine::PostgreSQL;
    QTest::newRow("postgresql to sqlite") << Engine::PostgreSQL << Engine::SQLite;
    QTest::newRow("sqlite to sqlite") << Engine::SQLite << Engine::SQLite;
}

bool TestCopyArchive::needsPostgres(std::initializer_list<Engine> engines)
{
    for (Engine e : engines) {
        if (e == Engine::PostgreSQL && !TestServices::postgres())
            return true;
    }
    return false;
}

QString TestCopyArchive::location(Engine engine, const QString &name, bool make)
{
    QString where;
    if (engine == Engine::SQLite) {
        where = m_dir->filePath(name + QStringLiteral(".db"));
    } else {
        QString error;
        where = TestServices::createDatabase(*TestServices::postgres(), QStringLiteral("copy_") + name, &error);
        if (where.isEmpty())
            qWarning("cannot make a database: %s", qPrintable(error));
    }
    if (make && !where.isEmpty()) {
        QString error;
        if (!createArchive(where, &error))
            qWarning("cannot make the archive %s: %s", qPrintable(where), qPrintable(error));
    }
    return where;
}

void TestCopyArchive::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
}

void TestCopyArchive::cleanup()
{
    delete m_dir;
    m_dir = nullptr;
}

void TestCopyArchive::copiesEveryRow()
{
    QFETCH(Engine, from);
    QFETCH(Engine, to);
    if (needsPostgres({from, to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(from, QStringLiteral("source"));
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!source.isEmpty() && !target.isEmpty());

    // Rows from before records were kept, a gap in the IDs, rows from
    // before originals were kept, then rows with all of it.
    const QList<qint64> old = store(source, 1, 3, {false, false});
    QVERIFY(exec(source, QStringLiteral("DELETE FROM Messages WHERE ID = ?"), {old.at(1)}));
    store(source, 4, 5, {true, false});
    store(source, 6, 11);
    store(source, 2, 2);   // the U+0000 in a row with a record and an original

    const QString sourceCheck = verified(source);
    QVERIFY2(sourceCheck.endsWith(QStringLiteral("problems: ")), qPrintable(sourceCheck));

    const CopyReport r = copy(source, target);
    QVERIFY2(r.outcome == CopyReport::Outcome::Copied, qPrintable(outcomeName(r.outcome) + (": " + r.error)));
    QVERIFY(r.created);
    QCOMPARE(r.resumedAfter, qint64(-1));
    QCOMPARE(r.messages, qint64(11));
    QCOMPARE(r.sources, qint64(9));
    QCOMPARE(r.originals, qint64(7));
    // Only text going into PostgreSQL from a file can hold a U+0000 (the
    // store in PostgreSQL replaced it already): the one row left with it.
    QCOMPARE(r.changedRows, qint64(from == Engine::SQLite && to == Engine::PostgreSQL ? 1 : 0));

    const QStringList messages = rows(source, MessagesSql);
    QCOMPARE(messages.size(), 11);
    QCOMPARE(rows(target, MessagesSql), asCopied(messages, to));
    QCOMPARE(rows(target, SourcesSql), rows(source, SourcesSql));
    QCOMPARE(rows(target, OriginalsSql), rows(source, OriginalsSql));
    QCOMPARE(rows(target, HeadSql), rows(source, HeadSql));
    QCOMPARE(rows(target, HeadSql).size(), 1);
    QCOMPARE(verified(target), sourceCheck);

    // The copy is an archive like any other: the next row archived into it
    // gets an ID and a record after the copied ones and links on to the
    // copied chain.
    const qint64 lastId = rows(source, QStringLiteral("SELECT max(ID) FROM Messages")).value(0).toLongLong();
    const qint64 lastRecord =
        rows(source, QStringLiteral("SELECT max(RecordID) FROM MessageSources")).value(0).toLongLong();
    const QList<qint64> added = store(target, 12, 12);
    QCOMPARE(added.size(), 1);
    QVERIFY2(added.first() > lastId, qPrintable(QString::number(added.first())));
    QVERIFY(rows(target, QStringLiteral("SELECT max(RecordID) FROM MessageSources")).value(0).toLongLong()
            > lastRecord);
    const QString targetCheck = verified(target);
    QVERIFY2(targetCheck.startsWith(QStringLiteral("messages 12, intact 8,")) && targetCheck.endsWith("problems: "),
             qPrintable(targetCheck));

    // Now it holds a row of its own: it is no longer a copy to go on with.
    store(source, 13, 13);
    const CopyReport again = copy(source, target);
    QCOMPARE(outcomeName(again.outcome), "Refused");
    QVERIFY2(again.error.contains(QStringLiteral("not copied from")), qPrintable(again.error));
    QCOMPARE(count(target, QStringLiteral("Messages")), qint64(12));
}

void TestCopyArchive::resumesAfterFailedBatch()
{
    QFETCH(Engine, from);
    QFETCH(Engine, to);
    if (needsPostgres({from, to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(from, QStringLiteral("source"));
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!source.isEmpty() && !target.isEmpty());
    const QList<qint64> ids = store(source, 1, 9);

    // The second batch committed, then the copy stops.
    CopyOptions o;
    o.batchMessages = 2;
    int batches = 0;
    o.afterBatch = [&](qint64) {
        if (++batches == 2)
            throw DataError(QStringLiteral("stopped by the test"));
    };
    const CopyReport failed = copy(source, target, o);
    QCOMPARE(outcomeName(failed.outcome), "Failed");
    QCOMPARE(failed.error, QStringLiteral("stopped by the test"));
    QCOMPARE(failed.messages, qint64(4));
    QCOMPARE(rows(target, QStringLiteral("SELECT ID FROM Messages ORDER BY ID")),
             (QStringList{QString::number(ids[0]), QString::number(ids[1]), QString::number(ids[2]),
                          QString::number(ids[3])}));
    QCOMPARE(count(target, QStringLiteral("MessageSources")), qint64(4));
    QCOMPARE(count(target, QStringLiteral("MessageOriginals")), qint64(4));
    QCOMPARE(rows(target, QStringLiteral("SELECT LastMessageID, Finished FROM ArchiveCopies")),
             QStringList{QStringLiteral("%1 | 0").arg(ids[3])});

    // Run again: it goes on after the fourth message, each row once.
    o.afterBatch = {};
    const CopyReport resumed = copy(source, target, o);
    QVERIFY2(resumed.outcome == CopyReport::Outcome::Copied, qPrintable(resumed.error));
    QCOMPARE(resumed.resumedAfter, ids[3]);
    QCOMPARE(resumed.messages, qint64(5));
    sameRows(source, target, to);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(verified(target), verified(source));

    // Nothing new: nothing to do, nothing written.
    const CopyReport idle = copy(source, target, o);
    QCOMPARE(outcomeName(idle.outcome), "UpToDate");
    QCOMPARE(idle.messages, qint64(0));

    // Rows archived into the source since: only they are copied.
    store(source, 10, 12);
    const CopyReport more = copy(source, target, o);
    QVERIFY2(more.outcome == CopyReport::Outcome::Copied, qPrintable(more.error));
    QCOMPARE(more.resumedAfter, ids.last());
    QCOMPARE(more.messages, qint64(3));
    QCOMPARE(more.sources, qint64(3));
    sameRows(source, target, to);
    if (QTest::currentTestFailed())
        return;
    const QString check = verified(target);
    QCOMPARE(check, verified(source));
    QVERIFY2(check.startsWith(QStringLiteral("messages 12, intact 12,")), qPrintable(check));
    QCOMPARE(copyArchiveCommand(source, target, nullptr), 0);
}

void TestCopyArchive::resumesAfterKill()
{
    QFETCH(Engine, from);
    QFETCH(Engine, to);
    if (needsPostgres({from, to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(from, QStringLiteral("source"));
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!source.isEmpty() && !target.isEmpty());
    constexpr int Messages = 200;
    store(source, 1, Messages);

    // How far the child has come: -1 while the target has no progress yet.
    // One connection, opened once the target is there.
    const QString pollName = QUuid::createUuid().toString();
    auto progress = [&]() -> std::pair<qint64, bool> {
        QSqlDatabase db = QSqlDatabase::database(pollName, false);
        if (!db.isOpen()) {
            QString error;
            db = openArchiveConnection(target, pollName, &error);
            if (!db.isOpen())
                return {-1, false};
        }
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("SELECT LastMessageID, Finished FROM ArchiveCopies")) && q.next())
            return {q.value(0).toLongLong(), q.value(1).toInt() != 0};
        return {-1, false};
    };
    auto closePoll = qScopeGuard([&] {
        if (QSqlDatabase::contains(pollName)) {
            QSqlDatabase::database(pollName, false).close();
            QSqlDatabase::removeDatabase(pollName);
        }
    });

    // Each round the child is killed as soon as it has committed a few
    // batches more than the round before, so in the middle of the next one.
    constexpr qint64 KillEvery = 25;   // messages, five batches
    int kills = 0;
    int rounds = 0;
    bool done = false;
    qint64 seen = -1;
    while (!done && rounds < 60) {
        ++rounds;
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--run-copy"), source, target, QStringLiteral("5")});
        QVERIFY(child.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (child.state() == QProcess::NotRunning || child.waitForFinished(0)) {
                QCOMPARE(child.exitStatus(), QProcess::NormalExit);
                QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());
                done = true;
                break;
            }
            const auto [last, finished] = progress();
            if (!finished && last >= std::max<qint64>(seen, 0) + KillEvery) {
                child.kill();
                QVERIFY(child.waitForFinished(10000));
                seen = last;
                ++kills;
                break;
            }
            QVERIFY2(clock.elapsed() < 60000, "the copy made no progress");
            QThread::msleep(1);
        }
    }
    QVERIFY(done);
    QVERIFY2(kills >= 3, qPrintable(QStringLiteral("%1 kills").arg(kills)));
    qInfo("killed %d times in %d rounds", kills, rounds);

    QCOMPARE(count(target, QStringLiteral("Messages")), qint64(Messages));
    sameRows(source, target, to);
    if (QTest::currentTestFailed())
        return;
    const QString check = verified(target);
    QCOMPARE(check, verified(source));
    QVERIFY2(check.startsWith(QStringLiteral("messages %1, intact %1,").arg(Messages)), qPrintable(check));
}

// Two copies of one source into one missing target, started together: one
// makes the target, both take batches in turn under the write lock, each
// row is copied once.
void TestCopyArchive::twoCopiesAtOnce()
{
    QFETCH(Engine, from);
    QFETCH(Engine, to);
    if (needsPostgres({from, to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(from, QStringLiteral("source"));
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!source.isEmpty() && !target.isEmpty());
    store(source, 1, 80);

    QProcess first, second;
    for (QProcess *child : {&first, &second})
        child->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--run-copy"), source, target, QStringLiteral("5")});
    for (QProcess *child : {&first, &second}) {
        QVERIFY(child->waitForFinished(60000));
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QVERIFY2(child->exitCode() == 0, child->readAllStandardError().constData());
    }
    QCOMPARE(count(target, QStringLiteral("Messages")), qint64(80));
    sameRows(source, target, to);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(verified(target), verified(source));
}

// An archiver storing into the source while the copy runs: the copy holds
// the source as it was when it began (its chain head with it), and the
// next run brings the rest.
void TestCopyArchive::sourceWrittenDuringTheCopy()
{
    QFETCH(Engine, from);
    QFETCH(Engine, to);
    if (needsPostgres({from, to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(from, QStringLiteral("source"));
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!source.isEmpty() && !target.isEmpty());
    store(source, 1, 6);
    const QStringList before = rows(source, MessagesSql);
    const QStringList headBefore = rows(source, HeadSql);

    CopyOptions o;
    o.batchMessages = 2;
    int batches = 0;
    o.afterBatch = [&](qint64) {
        if (++batches == 1)
            store(source, 7, 8);
    };
    const CopyReport r = copy(source, target, o);
    QVERIFY2(r.outcome == CopyReport::Outcome::Copied, qPrintable(r.error));
    QCOMPARE(r.messages, qint64(6));
    QCOMPARE(count(source, QStringLiteral("Messages")), qint64(8));
    QCOMPARE(rows(target, MessagesSql), asCopied(before, to));
    QCOMPARE(rows(target, HeadSql), headBefore);
    QVERIFY(rows(source, HeadSql) != headBefore);
    const QString check = verified(target);
    QVERIFY2(check == QStringLiteral("messages 6, intact 6, without original 0, problems: "), qPrintable(check));

    const CopyReport rest = copy(source, target, o);
    QVERIFY2(rest.outcome == CopyReport::Outcome::Copied, qPrintable(rest.error));
    QCOMPARE(rest.messages, qint64(2));
    QCOMPARE(rows(target, MessagesSql), asCopied(rows(source, MessagesSql), to));
    QCOMPARE(rows(target, SourcesSql), rows(source, SourcesSql));
    QCOMPARE(rows(target, HeadSql), rows(source, HeadSql));
    QCOMPARE(verified(target), verified(source));
}

// An archiver pointed at the target while the copy runs: its row is not
// the source's, and the copy stops before its next batch instead of
// putting a second row under that ID.
void TestCopyArchive::targetWrittenDuringTheCopy()
{
    QFETCH(Engine, from);
    QFETCH(Engine, to);
    if (needsPostgres({from, to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(from, QStringLiteral("source"));
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!source.isEmpty() && !target.isEmpty());
    const QList<qint64> ids = store(source, 1, 6);

    CopyOptions o;
    o.batchMessages = 2;
    int batches = 0;
    QList<qint64> foreign;
    o.afterBatch = [&](qint64) {
        if (++batches == 1)
            foreign = store(target, 20, 20);
    };
    const CopyReport r = copy(source, target, o);
    QCOMPARE(outcomeName(r.outcome), "Refused");
    QVERIFY2(r.error.contains(QStringLiteral("not copied from")), qPrintable(r.error));
    QCOMPARE(r.messages, qint64(2));
    // The archiver's row got the next ID after the copied ones.
    QCOMPARE(foreign, QList<qint64>{ids[1] + 1});
    QCOMPARE(count(target, QStringLiteral("Messages")), qint64(3));
    QCOMPARE(rows(target, QStringLiteral("SELECT Subject FROM Messages WHERE ID = %1").arg(foreign.value(0))),
             QStringList{QStringLiteral("Message 20 \u00e4\u20ac")});
    QCOMPARE(outcomeName(copy(source, target).outcome), "Refused");
}

// The rows of a test that copies an SQLite archive into either engine.
static void targetEngines()
{
    QTest::addColumn<Engine>("to");
    QTest::newRow("to postgresql") << Engine::PostgreSQL;
    QTest::newRow("to sqlite") << Engine::SQLite;
}

void TestCopyArchive::recordsOfFirstFormKeepTheirOrder_data()
{
    targetEngines();
}

// An SQLite archive whose record table was made before RecordID existed
// (its chain column added later): the records' rowids become their
// RecordIDs, so the chain's order and the check are kept.
void TestCopyArchive::recordsOfFirstFormKeepTheirOrder()
{
    QFETCH(Engine, to);
    if (needsPostgres({to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(Engine::SQLite, QStringLiteral("source"));
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!source.isEmpty() && !target.isEmpty());
    QVERIFY(exec(source, QStringLiteral("DROP TABLE MessageSources")));
    QVERIFY(exec(source, QStringLiteral("CREATE TABLE MessageSources (MessageID INTEGER NOT NULL, Host TEXT NOT NULL,"
                                        " Port INTEGER NOT NULL, Login TEXT NOT NULL, UniqueID TEXT,"
                                        " ListSize INTEGER, Sha256 TEXT NOT NULL, ArchivedAt TEXT NOT NULL,"
                                        " UNIQUE (Host, Port, Login, UniqueID), UNIQUE (Host, Port, Login, Sha256))")));
    // A record of the first form (no chain), a rowid left unused, then
    // records written through the store (the chain column added then).
    QVERIFY(exec(source, QStringLiteral("INSERT INTO Messages (ID, Subject) VALUES (1, 'first form')")));
    QVERIFY(exec(source, QStringLiteral("INSERT INTO MessageSources (rowid, MessageID, Host, Port, Login, Sha256,"
                                        " ArchivedAt) VALUES (3, 1, 'pop.example', 110, 'bob', 'aa',"
                                        " '2020-01-01T00:00:00Z')")));
    store(source, 2, 5);
    const QStringList sourceRecords = rows(source, QStringLiteral(
        "SELECT rowid, MessageID, Host, Port, Login, UniqueID, ListSize, Sha256, ArchivedAt, ChainHash"
        " FROM MessageSources ORDER BY rowid"));
    QCOMPARE(sourceRecords.size(), 5);
    QVERIFY2(sourceRecords.first().startsWith(QStringLiteral("3 | 1 |")), qPrintable(sourceRecords.first()));
    const QString sourceCheck = verified(source);
    QVERIFY2(sourceCheck.startsWith(QStringLiteral("messages 5, intact 4, without original 1, problems: "))
                 && sourceCheck.endsWith(QStringLiteral("problems: ")),
             qPrintable(sourceCheck));

    const CopyReport r = copy(source, target);
    QVERIFY2(r.outcome == CopyReport::Outcome::Copied, qPrintable(r.error));
    QCOMPARE(rows(target, SourcesSql), sourceRecords);
    QCOMPARE(rows(target, HeadSql), rows(source, HeadSql));
    QCOMPARE(verified(target), sourceCheck);
}

void TestCopyArchive::bytesInATextColumn_data()
{
    targetEngines();
}

// A value another tool wrote into a text column of an SQLite archive as
// bytes: a file keeps it as it is; PostgreSQL text takes it as UTF-8, its
// U+0000 as U+FFFD, and the row is counted as changed.
void TestCopyArchive::bytesInATextColumn()
{
    QFETCH(Engine, to);
    if (needsPostgres({to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(Engine::SQLite, QStringLiteral("source"));
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!source.isEmpty() && !target.isEmpty());
    const QList<qint64> ids = store(source, 3, 4);
    QVERIFY(exec(source, QStringLiteral("UPDATE Messages SET Category = ? WHERE ID = ?"),
                 {QByteArray("A\xc3\xa4\x00" "B", 5), ids[1]}));
    const QString categories = QStringLiteral("SELECT Category FROM Messages ORDER BY ID");
    QCOMPARE(rows(source, categories), (QStringList{QStringLiteral("<NULL>"), QStringLiteral("x41c3a40042")}));

    const CopyReport r = copy(source, target);
    QVERIFY2(r.outcome == CopyReport::Outcome::Copied, qPrintable(r.error));
    if (to == Engine::PostgreSQL) {
        QCOMPARE(r.changedRows, qint64(1));
        QCOMPARE(rows(target, categories),
                 (QStringList{QStringLiteral("<NULL>"), QStringLiteral("A\u00e4\ufffdB")}));
    } else {
        QCOMPARE(r.changedRows, qint64(0));
        QCOMPARE(rows(target, categories), rows(source, categories));
    }
    QCOMPARE(verified(target), verified(source));
}

void TestCopyArchive::refusesUnrelatedTarget()
{
    QFETCH(Engine, from);
    QFETCH(Engine, to);
    if (needsPostgres({from, to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    const QString source = location(from, QStringLiteral("source"));
    const QString other = location(from, QStringLiteral("other"));
    const QString target = location(to, QStringLiteral("target"));
    QVERIFY(!source.isEmpty() && !other.isEmpty() && !target.isEmpty());
    store(source, 1, 3);
    store(other, 4, 4);

    // An archive of its own: refused, left as it was.
    store(target, 10, 11);
    const QStringList before = rows(target, MessagesSql);
    const CopyReport r = copy(source, target);
    QCOMPARE(outcomeName(r.outcome), "Refused");
    QVERIFY2(r.error.contains(QStringLiteral("already holds messages")), qPrintable(r.error));
    QCOMPARE(rows(target, MessagesSql), before);
    QCOMPARE(count(target, QStringLiteral("MessageSources")), qint64(2));
    QCOMPARE(copyArchiveCommand(source, target, nullptr), 1);

    // A copy of another archive: refused as well.
    const QString copyOfOther = location(to, QStringLiteral("copyofother"), false);
    QVERIFY(!copyOfOther.isEmpty());
    QCOMPARE(outcomeName(copy(other, copyOfOther).outcome), "Copied");
    const CopyReport second = copy(source, copyOfOther);
    QCOMPARE(outcomeName(second.outcome), "Refused");
    QCOMPARE(count(copyOfOther, QStringLiteral("Messages")), qint64(1));

    // An empty archive is taken; the source itself is not.
    const QString empty = location(to, QStringLiteral("empty"));
    QVERIFY(!empty.isEmpty());
    const CopyReport intoEmpty = copy(source, empty);
    QCOMPARE(outcomeName(intoEmpty.outcome), "Copied");
    QVERIFY(!intoEmpty.created);
    QCOMPARE(rows(empty, MessagesSql), asCopied(rows(source, MessagesSql), to));
    const CopyReport self = copy(source, source);
    QCOMPARE(outcomeName(self.outcome), "Refused");
    QCOMPARE(count(source, QStringLiteral("Messages")), qint64(3));
}

void TestCopyArchive::missingSource_data()
{
    QTest::addColumn<Engine>("from");
    QTest::addColumn<Engine>("to");
    QTest::newRow("missing file to sqlite") << Engine::SQLite << Engine::SQLite;
    QTest::newRow("missing file to postgresql") << Engine::SQLite << Engine::PostgreSQL;
    QTest::newRow("missing database to sqlite") << Engine::PostgreSQL << Engine::SQLite;
}

void TestCopyArchive::missingSource()
{
    QFETCH(Engine, from);
    QFETCH(Engine, to);
    if (needsPostgres({from, to}))
        QSKIP("No test PostgreSQL cluster (run through tests/support/run-tests.sh).");
    QString source;
    if (from == Engine::SQLite) {
        source = m_dir->filePath(QStringLiteral("nowhere.db"));
    } else {
        const TestServices::Postgres pg = *TestServices::postgres();
        source = QStringLiteral("postgresql://%1@127.0.0.1:%2/no_such_database").arg(pg.user).arg(pg.port);
    }
    const QString target = location(to, QStringLiteral("target"), false);
    QVERIFY(!target.isEmpty());

    const CopyReport r = copy(source, target);
    QCOMPARE(outcomeName(r.outcome), "Unreadable");
    QVERIFY(!r.error.isEmpty());
    QCOMPARE(copyArchiveCommand(source, target, nullptr), 2);
    // Nothing was made for it.
    if (to == Engine::SQLite)
        QVERIFY(!QFile::exists(target));
    else
        QCOMPARE(rows(target, QStringLiteral("SELECT count(*) FROM information_schema.tables"
                                             " WHERE table_name = 'messages'")),
                 QStringList{QStringLiteral("0")});
}

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--run-copy") == 0) {
        QCoreApplication app(argc, argv);
        CopyOptions o;
        o.batchMessages = QByteArray(argv[4]).toInt();
        const CopyReport r = copyArchive(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), o, nullptr);
        if (r.outcome == CopyReport::Outcome::Copied || r.outcome == CopyReport::Outcome::UpToDate)
            return 0;
        std::fprintf(stderr, "%s: %s\n", outcomeName(r.outcome), qPrintable(r.error));
        return 1;
    }
    QCoreApplication app(argc, argv);
    TestCopyArchive test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_copy_archive.moc"
