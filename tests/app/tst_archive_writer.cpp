// The archive's writer on its own thread: rows with their source records in
// the order asked, the look-ups by unique-id and by hash, one failure and
// nothing after it, the sync on the writer's thread and a file removed
// during the batch. Both engines where the store tests run them.
#include "app/ArchiveWriter.h"

#include "common/Compression.h"
#include "parse/ParsedMessage.h"
#include "row/MessageRow.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveVerify.h"
#include "store/MessageSources.h"
#include "TestServices.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

const QString kHost = QStringLiteral("pop.example");
const int kPort = 995;
const QString kLogin = QStringLiteral("arch");

// A new, empty archive of the engine a test row names: a file in a folder
// of its own, or a database of its own in the test cluster.
struct TestArchive
{
    explicit TestArchive(const QString &engine)
    {
        if (engine == QLatin1String("sqlite")) {
            const QString path = dir.filePath(QStringLiteral("archive.mdb"));
            if (createArchive(path, &error))
                location = path;
            return;
        }
        const auto server = TestServices::postgres();
        if (!server) {
            skipped = true;
            return;
        }
        const QString url = TestServices::createDatabase(*server, QStringLiteral("writer"), &error);
        if (!url.isEmpty() && createArchive(url, &error))
            location = url;
    }
    bool isFile() const { return !isArchiveUrl(location); }
    QTemporaryDir dir;
    QString location;
    QString error;
    bool skipped = false;
};

void engineRows()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Message n of the fixture mailbox as the server gives it.
QByteArray messageBytes(int n, const QByteArray &body = {})
{
    return QByteArrayLiteral("From: Sender ") + QByteArray::number(n)
        + QByteArrayLiteral(" <sender@example.org>\r\nTo: arch@example.com\r\nSubject: Message ")
        + QByteArray::number(n) + QByteArrayLiteral("\r\nDate: Mon, 3 Jun 2024 10:00:00 +0000\r\n\r\n")
        + (body.isEmpty() ? QByteArrayLiteral("Body of message ") + QByteArray::number(n) : body)
        + QByteArrayLiteral("\r\n");
}

struct Prepared
{
    MessageRow row;
    SourceRecord source;
};

// The row and source record the pass hands the writer for these bytes.
Prepared prepare(const QByteArray &raw, const QString &uid)
{
    Prepared p;
    p.source.uid = uid;
    p.source.listSize = raw.size();
    p.source.sha256 = QCryptographicHash::hash(raw, QCryptographicHash::Sha256);
    p.source.originalSize = raw.size();
    p.source.zstdOriginal = Compression::zstdCompress(raw);
    ParsedMessage pm;
    p.row = MakeMessageRowFromBytes(QByteArray(raw), pm, [](const QString &) {});
    return p;
}

// Every answer of a writer, in the order it came, as one line each.
struct Answers
{
    explicit Answers(ArchiveWriter &w)
    {
        QObject::connect(&w, &ArchiveWriter::opened, [this] { lines << QStringLiteral("opened"); });
        QObject::connect(&w, &ArchiveWriter::recordedFound, [this](const QList<int> &numbers) {
            QStringList n;
            for (int i : numbers)
                n << QString::number(i);
            lines << QStringLiteral("found ") + n.join(QLatin1Char(','));
        });
        QObject::connect(&w, &ArchiveWriter::stored,
                         [this](int number, ArchiveWriter::StoreOutcome outcome, const QString &sender,
                                const QString &mailTo) {
                             lines << QStringLiteral("%1 %2 %3 -> %4")
                                          .arg(outcome == ArchiveWriter::StoreOutcome::Stored
                                                   ? QStringLiteral("stored")
                                                   : QStringLiteral("present"))
                                          .arg(number)
                                          .arg(sender, mailTo);
                         });
        QObject::connect(&w, &ArchiveWriter::finished, [this](const QString &log) {
            syncedLog = log;
            lines << QStringLiteral("finished");
        });
        QObject::connect(&w, &ArchiveWriter::failed,
                         [this](const QString &reason) { lines << QStringLiteral("failed: ") + reason; });
        QObject::connect(&w, &ArchiveWriter::closed, [this] { lines << QStringLiteral("closed"); });
    }
    // Spins the event loop until the last answer starts with one of `ends`.
    bool waitFor(const QStringList &ends, int timeoutMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            for (const QString &e : ends) {
                if (!lines.isEmpty() && lines.last().startsWith(e))
                    return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(1);
        }
        return false;
    }
    bool waitForEnd() { return waitFor({QStringLiteral("finished"), QStringLiteral("failed"),
                                        QStringLiteral("closed")}); }
    QStringList lines;
    QString syncedLog;
};

// An answer to store() of message n: the outcome with the row's log texts.
QString answer(const QString &outcome, int n)
{
    const Prepared p = prepare(messageBytes(n), QString());
    QString line = QStringLiteral("%1 %2 %3 -> %4").arg(outcome).arg(n).arg(p.row.logSender, p.row.logMailTo);
    return line;
}
QString stored(int n)
{
    return answer(QStringLiteral("stored"), n);
}
QString present(int n)
{
    return answer(QStringLiteral("present"), n);
}

// The archive's rows: subject / unique-id / size / first 8 hex of the hash,
// in the order of their IDs.
QStringList archivedRows(const QString &location)
{
    QStringList rows;
    const QString name = QStringLiteral("writer-test-read");
    {
        QSqlDatabase db = TestServices::rawConnection(location, name);
        if (!db.open())
            return {QStringLiteral("cannot open: ") + db.lastError().text()};
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT m.Subject, s.UniqueID, s.ListSize, s.Sha256 FROM Messages m "
                                   "LEFT JOIN MessageSources s ON s.MessageID = m.ID ORDER BY m.ID")))
            return {QStringLiteral("cannot read: ") + q.lastError().text()};
        while (q.next()) {
            rows << QStringLiteral("%1/%2/%3/%4")
                        .arg(q.value(0).toString(),
                             q.value(1).isNull() ? QStringLiteral("NULL") : q.value(1).toString(),
                             q.value(2).toString(), q.value(3).toString().left(8));
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// Rows of Messages another connection sees committed.
int committedRows(const QString &location)
{
    int n = -1;
    const QString name = QStringLiteral("writer-test-count");
    {
        QSqlDatabase db = TestServices::rawConnection(location, name);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT count(*) FROM Messages")) && q.next())
                n = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return n;
}

// Spins the event loop for `ms`.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QString hex8(const QByteArray &raw)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(raw, QCryptographicHash::Sha256).toHex().left(8));
}

} // namespace

#define ENGINE_ARCHIVE(var)                                                                  \
    QFETCH(QString, engine);                                                                 \
    TestArchive var(engine);                                                                 \
    if (var.skipped)                                                                         \
        QSKIP("no PostgreSQL test cluster (run the tests through run-tests.sh)");            \
    QVERIFY2(!var.location.isEmpty(), qPrintable(var.error))

class TestArchiveWriter : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        // A connection used from a thread it does not belong to.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("does not belong to the calling thread")));
    }
    void batchIsStoredInOrderAndSyncedOnTheWriterThread_data() { engineRows(); }
    void batchIsStoredInOrderAndSyncedOnTheWriterThread();
    void messagesRecordedAreFound_data() { engineRows(); }
    void messagesRecordedAreFound();
    void aFailureIsReportedOnceAndNothingAfterIt_data() { engineRows(); }
    void aFailureIsReportedOnceAndNothingAfterIt();
    void openFailures_data();
    void openFailures();
    void archiveRemovedDuringTheBatch();
    void closeDropsTheBatchsAnswers();
    void theCallerGoesOnWhileTheArchiveIsBusy();
    void rowsAreCommittedInGroups_data() { engineRows(); }
    void rowsAreCommittedInGroups();
    void storedMeanwhileTakesOnlyItsOwnRow_data() { engineRows(); }
    void storedMeanwhileTakesOnlyItsOwnRow();
};

void TestArchiveWriter::batchIsStoredInOrderAndSyncedOnTheWriterThread()
{
    ENGINE_ARCHIVE(archive);
    ArchiveWriter writer;
    Answers answers(writer);
    std::atomic<QThread *> syncThread{nullptr};
    writer.setAfterSyncHook([&syncThread] { syncThread = QThread::currentThread(); });

    const int count = 5;
    writer.open(archive.location, kHost, kPort, kLogin);
    for (int n = 1; n <= count; ++n) {
        // Message 3 has no unique-id (one the server gave twice).
        Prepared p = prepare(messageBytes(n), n == 3 ? QString() : QStringLiteral("uid-%1").arg(n));
        writer.store(n, std::move(p.row), std::move(p.source), n == count);
    }
    writer.finish();
    // Never answered from inside a call.
    QVERIFY(answers.lines.isEmpty());
    QVERIFY(answers.waitForEnd());

    QStringList expected{QStringLiteral("opened")};
    for (int n = 1; n <= count; ++n)
        expected << stored(n);
    expected << QStringLiteral("finished");
    QCOMPARE(answers.lines, expected);

    QVERIFY(syncThread.load() != nullptr);
    QVERIFY(syncThread.load() != QThread::currentThread());
    if (archive.isFile())
        QCOMPARE(answers.syncedLog, archive.location + QStringLiteral("-wal"));
    else
        QCOMPARE(answers.syncedLog, QString());

    QStringList rows;
    for (int n = 1; n <= count; ++n) {
        const QByteArray raw = messageBytes(n);
        rows << QStringLiteral("Message %1/%2/%3/%4")
                    .arg(n)
                    .arg(n == 3 ? QStringLiteral("NULL") : QStringLiteral("uid-%1").arg(n))
                    .arg(raw.size())
                    .arg(hex8(raw));
    }
    QCOMPARE(archivedRows(archive.location), rows);

    // Each original matches its record and the chain is unbroken.
    QString error;
    const VerifyReport report = verifyArchive(archive.location, nullptr, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(report.messages, qint64(count));
    QCOMPARE(report.intact, qint64(count));
    QCOMPARE(report.problems, QStringList());
}

void TestArchiveWriter::messagesRecordedAreFound()
{
    ENGINE_ARCHIVE(archive);
    ArchiveWriter writer;
    Answers answers(writer);

    // The first check stores messages 1 and 2.
    writer.open(archive.location, kHost, kPort, kLogin);
    for (int n = 1; n <= 2; ++n) {
        Prepared p = prepare(messageBytes(n), QStringLiteral("uid-%1").arg(n));
        writer.store(n, std::move(p.row), std::move(p.source), n == 2);
    }
    writer.finish();
    QVERIFY(answers.waitForEnd());
    QCOMPARE(answers.lines.last(), QStringLiteral("finished"));
    answers.lines.clear();

    // The next one: which are recorded by unique-id and size, trusted only.
    const int s1 = int(messageBytes(1).size());
    const int s2 = int(messageBytes(2).size());
    const QList<ArchiveCandidate> listing{
        {1, QStringLiteral("uid-1"), s1, true},       // recorded
        {2, QStringLiteral("uid-2"), s2 + 1, true},   // another size
        {3, QStringLiteral("uid-2"), s2, false},      // listed twice: not trusted
        {4, QStringLiteral("uid-9"), s1, true},       // not recorded
        {5, QString(), -1, true},                     // no unique-id
        {6, QStringLiteral("uid-2"), s2, true},       // recorded
    };
    writer.open(archive.location, kHost, kPort, kLogin);
    writer.findRecorded(listing);
    // Message 2's bytes under a new unique-id: found by its hash. Under
    // another account they are stored.
    Prepared again = prepare(messageBytes(2), QStringLiteral("uid-new"));
    writer.store(2, std::move(again.row), std::move(again.source), false);
    Prepared fresh = prepare(messageBytes(7), QStringLiteral("uid-7"));
    writer.store(7, std::move(fresh.row), std::move(fresh.source), true);
    writer.finish();
    QVERIFY(answers.waitForEnd());
    QCOMPARE(answers.lines, (QStringList{QStringLiteral("opened"), QStringLiteral("found 1,6"),
                                         present(2), stored(7), QStringLiteral("finished")}));
    QCOMPARE(archivedRows(archive.location).size(), 3);

    answers.lines.clear();
    writer.open(archive.location, kHost, kPort + 1, kLogin);
    writer.findRecorded(listing);
    Prepared other = prepare(messageBytes(2), QStringLiteral("uid-2"));
    writer.store(2, std::move(other.row), std::move(other.source), true);
    writer.finish();
    QVERIFY(answers.waitForEnd());
    QCOMPARE(answers.lines, (QStringList{QStringLiteral("opened"), QStringLiteral("found "), stored(2),
                                         QStringLiteral("finished")}));
    QCOMPARE(archivedRows(archive.location).size(), 4);
}

void TestArchiveWriter::aFailureIsReportedOnceAndNothingAfterIt()
{
    ENGINE_ARCHIVE(archive);
    ArchiveWriter writer;
    Answers answers(writer);
    writer.open(archive.location, kHost, kPort, kLogin);
    Prepared first = prepare(messageBytes(1), QStringLiteral("uid-1"));
    writer.store(1, std::move(first.row), std::move(first.source), false);
    // A row the archive refuses: a column outside the record source.
    Prepared bad = prepare(messageBytes(2), QStringLiteral("uid-2"));
    bad.row.values.append({QStringLiteral("NoSuchColumn"), QStringLiteral("x")});
    writer.store(2, std::move(bad.row), std::move(bad.source), false);
    // Queued behind the failure: dropped, unanswered.
    Prepared third = prepare(messageBytes(3), QStringLiteral("uid-3"));
    writer.store(3, std::move(third.row), std::move(third.source), true);
    writer.findRecorded({{1, QStringLiteral("uid-1"), messageBytes(1).size(), true}});
    writer.finish();
    Prepared late = prepare(messageBytes(4), QStringLiteral("uid-4"));
    writer.store(4, std::move(late.row), std::move(late.source), true);
    writer.finish();
    QVERIFY(answers.waitFor({QStringLiteral("failed")}));
    // Everything asked before close() has been taken once closed() comes.
    writer.close();
    QVERIFY(answers.waitFor({QStringLiteral("closed")}));

    QCOMPARE(answers.lines.size(), 4);
    QCOMPARE(answers.lines.at(0), QStringLiteral("opened"));
    QCOMPARE(answers.lines.at(1), stored(1));
    const QString prefix = QStringLiteral("failed: the archive file %1 could not be written: ").arg(archive.location);
    QVERIFY2(answers.lines.at(2).startsWith(prefix), qPrintable(answers.lines.at(2)));
    QVERIFY2(answers.lines.at(2).size() > prefix.size(), "the data layer's reason is missing");
    QCOMPARE(answers.lines.at(3), QStringLiteral("closed"));
    // Row 1 was committed and stays; nothing of 2, 3 or 4.
    QCOMPARE(archivedRows(archive.location).size(), 1);

    // The next batch goes on as usual, and message 1 is known.
    answers.lines.clear();
    writer.open(archive.location, kHost, kPort, kLogin);
    writer.findRecorded({{1, QStringLiteral("uid-1"), messageBytes(1).size(), true}});
    Prepared retry = prepare(messageBytes(2), QStringLiteral("uid-2"));
    writer.store(2, std::move(retry.row), std::move(retry.source), true);
    writer.finish();
    QVERIFY(answers.waitForEnd());
    QCOMPARE(answers.lines, (QStringList{QStringLiteral("opened"), QStringLiteral("found 1"), stored(2),
                                         QStringLiteral("finished")}));
}

void TestArchiveWriter::openFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");   // empty: no file
    QTest::newRow("no file") << QStringLiteral("missing.mdb") << QByteArray();
    QTest::newRow("not a database") << QStringLiteral("text.mdb") << QByteArray("not an archive\n");
}

void TestArchiveWriter::openFailures()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (!content.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    ArchiveWriter writer;
    Answers answers(writer);
    writer.open(path, kHost, kPort, kLogin);
    Prepared p = prepare(messageBytes(1), QStringLiteral("uid-1"));
    writer.store(1, std::move(p.row), std::move(p.source), true);
    writer.finish();
    QVERIFY(answers.waitFor({QStringLiteral("failed")}));
    writer.close();
    QVERIFY(answers.waitFor({QStringLiteral("closed")}));
    QCOMPARE(answers.lines.size(), 2);
    QVERIFY2(answers.lines.at(0).startsWith(
                 QStringLiteral("failed: the archive file %1 could not be written: ").arg(path)),
             qPrintable(answers.lines.at(0)));
    // Never made by a failed open.
    QCOMPARE(QFile::exists(path), !content.isEmpty());
}

void TestArchiveWriter::archiveRemovedDuringTheBatch()
{
    TestArchive archive(QStringLiteral("sqlite"));
    QVERIFY2(!archive.location.isEmpty(), qPrintable(archive.error));
    ArchiveWriter writer;
    Answers answers(writer);
    writer.open(archive.location, kHost, kPort, kLogin);
    Prepared first = prepare(messageBytes(1), QStringLiteral("uid-1"));
    writer.store(1, std::move(first.row), std::move(first.source), false);
    QVERIFY(answers.waitFor({stored(1), QStringLiteral("failed")}));
    QCOMPARE(answers.lines.last(), stored(1));

    QVERIFY(QFile::remove(archive.location));
    Prepared last = prepare(messageBytes(2), QStringLiteral("uid-2"));
    writer.store(2, std::move(last.row), std::move(last.source), true);
    writer.finish();
    QVERIFY(answers.waitForEnd());
    QCOMPARE(answers.lines,
             (QStringList{QStringLiteral("opened"), stored(1), stored(2),
                          QStringLiteral("failed: the archive file %1 was removed or moved away during "
                                         "the check, so no message was deleted from the server")
                              .arg(archive.location)}));
    // The log of the removed file is set aside, not left for whatever file
    // is put at the path next.
    QVERIFY(!QFile::exists(archive.location + QStringLiteral("-wal")));
    QVERIFY(!QFile::exists(archive.location));
}

void TestArchiveWriter::closeDropsTheBatchsAnswers()
{
    TestArchive archive(QStringLiteral("sqlite"));
    QVERIFY2(!archive.location.isEmpty(), qPrintable(archive.error));
    ArchiveWriter writer;
    Answers answers(writer);
    writer.open(archive.location, kHost, kPort, kLogin);
    Prepared first = prepare(messageBytes(1), QStringLiteral("uid-1"));
    writer.store(1, std::move(first.row), std::move(first.source), false);
    writer.close();
    QVERIFY(answers.waitFor({QStringLiteral("closed")}));
    // The answers of the batch closed are not delivered ...
    QCOMPARE(answers.lines, QStringList{QStringLiteral("closed")});
    // ... but the row committed before the close stays.
    QCOMPARE(archivedRows(archive.location).size(), 1);

    // A writer destroyed with a batch open closes it on its thread; the
    // row it committed stays.
    {
        ArchiveWriter other;
        Answers otherAnswers(other);
        other.open(archive.location, kHost, kPort, kLogin);
        Prepared second = prepare(messageBytes(2), QStringLiteral("uid-2"));
        other.store(2, std::move(second.row), std::move(second.source), false);
        QVERIFY(otherAnswers.waitFor({stored(2), QStringLiteral("failed")}));
        QCOMPARE(otherAnswers.lines.last(), stored(2));
    }
    QCOMPARE(archivedRows(archive.location).size(), 2);
}

void TestArchiveWriter::theCallerGoesOnWhileTheArchiveIsBusy()
{
    TestArchive archive(QStringLiteral("sqlite"));
    QVERIFY2(!archive.location.isEmpty(), qPrintable(archive.error));
    ArchiveWriter writer;
    Answers answers(writer);
    writer.open(archive.location, kHost, kPort, kLogin);
    QVERIFY(answers.waitFor({QStringLiteral("opened"), QStringLiteral("failed")}));
    QCOMPARE(answers.lines, QStringList{QStringLiteral("opened")});

    // Another writer holds the archive's write lock: the row waits for it.
    const QString name = QStringLiteral("writer-test-blocker");
    {
        QSqlDatabase blocker = TestServices::rawConnection(archive.location, name);
        QVERIFY2(blocker.open(), qPrintable(blocker.lastError().text()));
        QSqlQuery q(blocker);
        QVERIFY2(q.exec(QStringLiteral("BEGIN IMMEDIATE")), qPrintable(q.lastError().text()));

        Prepared p = prepare(messageBytes(1), QStringLiteral("uid-1"));
        QElapsedTimer held;
        held.start();
        writer.store(1, std::move(p.row), std::move(p.source), true);
        writer.finish();
        // Queued, not waited on: a store that waited would wait for the
        // lock (seconds, or for ever).
        QVERIFY2(held.elapsed() < 1000, qPrintable(QString::number(held.elapsed())));
        // The caller's event loop runs on meanwhile.
        int ticks = 0;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
        tick.start();
        while (held.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCOMPARE(answers.lines, QStringList{QStringLiteral("opened")});
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));

        QVERIFY2(q.exec(QStringLiteral("COMMIT")), qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(name);
    QVERIFY(answers.waitForEnd());
    QCOMPARE(answers.lines, (QStringList{QStringLiteral("opened"), stored(1), QStringLiteral("finished")}));
}

void TestArchiveWriter::rowsAreCommittedInGroups()
{
    ENGINE_ARCHIVE(archive);
    ArchiveWriter writer;
    Answers answers(writer);
    writer.open(archive.location, kHost, kPort, kLogin);
    // Groups of 1, 2, 4, ... rows: messages 1, then 2-3, then 4-7, of which
    // only 4 and 5 come. Nothing here asks for a commit.
    for (int n = 1; n <= 5; ++n) {
        Prepared p = prepare(messageBytes(n), QStringLiteral("uid-%1").arg(n));
        writer.store(n, std::move(p.row), std::move(p.source), false);
    }
    QElapsedTimer wait;
    wait.start();
    while (!answers.lines.contains(stored(3)) && wait.elapsed() < 20000)
        spin(5);
    QVERIFY2(answers.lines.contains(stored(3)), qPrintable(answers.lines.join(QLatin1Char('\n'))));
    spin(40);
    // The two first groups are committed, the third is open: another
    // connection sees three rows. (SQLite has answered 4 and 5 as their rows
    // went into the open group; PostgreSQL answers them when it commits.)
    QCOMPARE(committedRows(archive.location), 3);
    // A group left open is committed after its time, without a sync.
    QVERIFY(answers.waitFor({stored(5), QStringLiteral("failed")}));
    spin(ArchiveWriter::GroupMs + 150);
    QCOMPARE(committedRows(archive.location), 5);
    writer.finish();
    QVERIFY(answers.waitForEnd());
    QStringList expected{QStringLiteral("opened")};
    for (int n = 1; n <= 5; ++n)
        expected << stored(n);
    expected << QStringLiteral("finished");
    QCOMPARE(answers.lines, expected);
    QCOMPARE(archivedRows(archive.location).size(), 5);
}

void TestArchiveWriter::storedMeanwhileTakesOnlyItsOwnRow()
{
    ENGINE_ARCHIVE(archive);
    const bool postgres = !archive.isFile();
    ArchiveWriter writer;
    Answers answers(writer);
    writer.open(archive.location, kHost, kPort, kLogin);
    Prepared first = prepare(messageBytes(1), QStringLiteral("uid-1"));
    writer.store(1, std::move(first.row), std::move(first.source), false);
    QVERIFY(answers.waitFor({stored(1), QStringLiteral("failed")}));
    spin(40);   // its group of one committed
    QCOMPARE(committedRows(archive.location), 1);

    // Another writer holds the writers' lock and records message 2's bytes,
    // not committed yet: the look-up before the store does not see them.
    const QString name = QStringLiteral("writer-test-other");
    {
        QSqlDatabase other = TestServices::rawConnection(archive.location, name);
        QVERIFY2(other.open(), qPrintable(other.lastError().text()));
        QSqlQuery q(other);
        QVERIFY2(q.exec(postgres ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE")),
                 qPrintable(q.lastError().text()));
        if (postgres)
            QVERIFY2(q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(0x6f7264656e6978LL)),
                     qPrintable(q.lastError().text()));
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO MessageSources (MessageID, Host, Port, Login, Sha256, ArchivedAt)"
                                         " VALUES (999, ?, ?, ?, ?, '2024-06-03T10:00:00Z')")));
        q.addBindValue(kHost);
        q.addBindValue(kPort);
        q.addBindValue(kLogin);
        q.addBindValue(QString::fromLatin1(
            QCryptographicHash::hash(messageBytes(2), QCryptographicHash::Sha256).toHex()));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));

        // Messages 2 and 3 make one group (SQLite: 2 waits for the lock
        // before its row; PostgreSQL: both rows go in, their links wait).
        for (int n = 2; n <= 3; ++n) {
            Prepared p = prepare(messageBytes(n), QStringLiteral("uid-%1").arg(n));
            writer.store(n, std::move(p.row), std::move(p.source), n == 3);
        }
        writer.finish();
        spin(200);
        QCOMPARE(answers.lines, (QStringList{QStringLiteral("opened"), stored(1)}));
        QVERIFY2(q.exec(QStringLiteral("COMMIT")), qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(name);
    QVERIFY(answers.waitForEnd());
    // 2 was found stored by the other writer at the store; 3, in the same
    // group, stays.
    QCOMPARE(answers.lines, (QStringList{QStringLiteral("opened"), stored(1), present(2), stored(3),
                                         QStringLiteral("finished")}));
    const QStringList rows = archivedRows(archive.location);
    QCOMPARE(rows.size(), 2);
    QVERIFY2(rows.at(0).startsWith(QStringLiteral("Message 1/uid-1/")), qPrintable(rows.join(QLatin1Char(' '))));
    QVERIFY2(rows.at(1).startsWith(QStringLiteral("Message 3/uid-3/")), qPrintable(rows.join(QLatin1Char(' '))));
    // Nothing of the row taken back is left beside it.
    const QString count = QStringLiteral("writer-test-originals");
    {
        QSqlDatabase db = TestServices::rawConnection(archive.location, count);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM MessageOriginals")) && q.next());
        QCOMPARE(q.value(0).toInt(), 2);
    }
    QSqlDatabase::removeDatabase(count);
}

QTEST_GUILESS_MAIN(TestArchiveWriter)
#include "tst_archive_writer.moc"
