// The store's primitives on both engines: a write transaction ends in a
// rollback unless committed, joins one open on its connection, holds the
// writers' lock; failures are classified by the database's code (a busy
// SQLite, a read-only file or transaction, PostgreSQL's lock timeout); the
// statement helper throws with that code.
#include "TestServices.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/DataControl.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>

namespace {

// A new, empty archive of the row's engine, and connections to it.
struct Archive
{
    // Failure is reported through fields, not exceptions: `location` stays empty and `error` holds
    // the reason, or `skipped` is set when there is no PostgreSQL server. A test has to check both
    // before it opens a connection, which ENGINE_ARCHIVE does.
    explicit Archive(const QString &engine)
    {
        if (engine == QLatin1String("sqlite")) {
            location = dir.filePath(QStringLiteral("primitives.mdb"));
            if (!createArchive(location, &error))
                location.clear();
            return;
        }
        const auto server = TestServices::postgres();
        if (!server) {
            skipped = true;
            return;
        }
        const QString url = TestServices::createDatabase(*server, QStringLiteral("primitives"), &error);
        if (!url.isEmpty() && createArchive(url, &error))
            location = url;
    }
    ~Archive()
    {
        // The connections go before `dir` does, since a destructor's body runs ahead of its
        // members' destructors, so the SQLite file is closed when its folder is removed. Passing
        // false keeps database() from opening a closed connection again. The handles a test
        // declares after its Archive are already destroyed here, as removeDatabase() requires.
        for (const QString &name : std::as_const(names)) {
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }
    }

    // A connection of the code under test (openArchiveConnection).
    QSqlDatabase open()
    {
        // The name is recorded before the connection is opened, so the destructor also removes one
        // that failed to open.
        const QString name = nextName();
        QSqlDatabase db = openArchiveConnection(location, name, &error);
        if (!db.isOpen())
            qWarning("%s", qPrintable(error));
        return db;
    }
    // A plain connection, its SQLite options `sqliteOptions`.
    QSqlDatabase raw(const QString &sqliteOptions = QString(), const QString &sqliteUri = QString())
    {
        QSqlDatabase db = TestServices::rawConnection(location, nextName());
        if (db.driverName() == QLatin1String("QSQLITE")) {
            if (!sqliteUri.isEmpty())
                db.setDatabaseName(sqliteUri);
            // Name and options are only read by open(), so both are set before it.
            db.setConnectOptions(sqliteOptions);
        }
        if (!db.open())
            qWarning("%s", qPrintable(db.lastError().text()));
        return db;
    }
    qint64 rows()
    {
        // Counts over a new connection on each call, so it sees committed rows only, whatever
        // transaction the test still has open on its own connection. The -1 cannot be mistaken for
        // a count.
        QSqlDatabase db = raw();
        return Sql::scalar(db, QStringLiteral("SELECT count(*) FROM Messages")).value_or(-1).toLongLong();
    }

    QString nextName()
    {
        // Qt's connection names are global to the process, so the serial is shared by all
        // Archives: primitives-1, primitives-2 and so on, never used twice.
        static std::atomic<int> serial{0};
        names << QStringLiteral("primitives-%1").arg(++serial);
        return names.last();
    }

    QTemporaryDir dir;
    QString location;
    QString error;
    bool skipped = false;
    QStringList names;
};

// The handle is taken by value but refers to the same connection, so the row belongs to whatever
// transaction is open there; without one it is committed at once.
void insertRow(QSqlDatabase db, const QString &subject)
{
    Sql::exec(db, QStringLiteral("INSERT INTO Messages (Subject) VALUES (?)"), {subject});
}

void engineRows()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// The DataError `fn` throws; a test failure when it throws none.
std::optional<DataError> thrownBy(const std::function<void()> &fn)
{
    // Only DataError is caught; another exception type passes through and ends the test. By the
    // time the handler runs, the objects local to `fn` are destroyed, so a WriteTransaction in it
    // has already rolled back.
    try {
        fn();
    } catch (const DataError &e) {
        return e;
    }
    // An empty optional is all the caller gets here; it is the QVERIFY on the result that makes
    // the test fail.
    return std::nullopt;
}

} // namespace

// A macro and not a function, because QSKIP, QFETCH and QVERIFY2 must act in the test function
// itself: the first and last leave it by a return. It also declares `engine` in the test's scope,
// which readOnlyIsClassifiedByCode uses.
#define ENGINE_ARCHIVE(var)                                                                  \
    QFETCH(QString, engine);                                                                 \
    Archive var(engine);                                                                     \
    if (var.skipped)                                                                         \
        QSKIP("no PostgreSQL test cluster (run the tests through run-tests.sh)");            \
    QVERIFY2(!var.location.isEmpty(), qPrintable(var.error))

class TestStorePrimitives : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first and then runs the slot of the plain name once for
    // each row it added.
    void nativeCodesAreClassified_data();
    void nativeCodesAreClassified();
    void transactionRollsBackUnlessCommitted_data() { engineRows(); }
    void transactionRollsBackUnlessCommitted();
    void innerTransactionJoinsTheOpenOne_data() { engineRows(); }
    void innerTransactionJoinsTheOpenOne();
    void writersLockKeepsOtherWritersOut_data() { engineRows(); }
    void writersLockKeepsOtherWritersOut();
    // Without a _data slot: it runs once, on PostgreSQL only.
    void rowTransactionTakesTheLockWhenAsked();
    void readOnlyIsClassifiedByCode_data() { engineRows(); }
    void readOnlyIsClassifiedByCode();
    void statementHelperThrowsWithTheCode_data() { engineRows(); }
    void statementHelperThrowsWithTheCode();
    void snapshotReadsOneState_data() { engineRows(); }
    void snapshotReadsOneState();
    void messagesTableIsMadeFromTheColumnList();
};

void TestStorePrimitives::nativeCodesAreClassified_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("failure");
    QTest::addColumn<bool>("lockedByAnother");
    // The enum travels as an int, a type Qt Test can store in a column and print when a comparison
    // fails.
    const auto row = [](const char *name, const char *code, DataFailure f, bool locked) {
        QTest::newRow(name) << QString::fromLatin1(code) << int(f) << locked;
    };
    row("SQLITE_BUSY", "5", DataFailure::Busy, true);
    row("SQLITE_LOCKED", "6", DataFailure::Busy, true);
    // An extended SQLite code keeps its primary code in the low eight bits: 517 = 2 * 256 + 5 is
    // still busy, 1032 = 4 * 256 + 8 still read-only, 2067 = 8 * 256 + 19 still a constraint.
    row("SQLITE_BUSY_SNAPSHOT (extended)", "517", DataFailure::Busy, true);
    row("SQLITE_READONLY", "8", DataFailure::ReadOnly, false);
    row("SQLITE_READONLY_DBMOVED (extended)", "1032", DataFailure::ReadOnly, false);
    row("SQLITE_CONSTRAINT_UNIQUE (extended)", "2067", DataFailure::Constraint, false);
    row("SQLITE_FULL", "13", DataFailure::DiskFull, false);
    row("SQLITE_NOTADB", "26", DataFailure::NotADatabase, false);
    row("SQLITE_ERROR", "1", DataFailure::Other, false);
    // From here on the codes are PostgreSQL's, five characters long. Some are all digits, so being
    // a number does not make a code SQLite's: 23505 reduced to its low eight bits would be 209 and
    // miss Constraint.
    row("read-only transaction", "25006", DataFailure::ReadOnly, false);
    row("lock not available", "55P03", DataFailure::LockNotAvailable, true);
    // A deadlock has a failure of its own but still counts as locked by another.
    row("deadlock", "40P01", DataFailure::Deadlock, true);
    row("no active transaction", "25P01", DataFailure::NoActiveTransaction, false);
    row("in failed transaction", "25P02", DataFailure::InFailedTransaction, false);
    row("unique violation", "23505", DataFailure::Constraint, false);
    row("undefined table", "42P01", DataFailure::UndefinedObject, false);
    row("syntax error", "42601", DataFailure::Other, false);
    // An empty or non-numeric code must end as Other, without an exception.
    row("no code", "", DataFailure::Other, false);
    row("not a code", "busy", DataFailure::Other, false);
}

void TestStorePrimitives::nativeCodesAreClassified()
{
    QFETCH(QString, code);
    QFETCH(int, failure);
    QFETCH(bool, lockedByAnother);
    QCOMPARE(int(classifyNativeCode(code)), failure);
    // The text plays no part: a message that says "locked" with another code.
    const DataError e(QStringLiteral("database is locked within a transaction"), code);
    QCOMPARE(int(e.failure()), failure);
    QCOMPARE(e.lockedByAnother(), lockedByAnother);
    QCOMPARE(e.nativeCode(), code);
}

// Ends a transaction in each possible way (scope left, exception, rollback, commit) and counts the
// rows over another connection after each.
void TestStorePrimitives::transactionRollsBackUnlessCommitted()
{
    ENGINE_ARCHIVE(archive);
    QSqlDatabase db = archive.open();
    QVERIFY(db.isOpen());

    {
        WriteTransaction tx(db);
        QVERIFY(tx.isOpen());
        QVERIFY(WriteTransaction::isOpenOn(db));
        // The open transaction is found by its connection, and what comes back is the very object
        // that opened it.
        QCOMPARE(WriteTransaction::openOn(db), &tx);
        insertRow(db, QStringLiteral("left"));
    }
    QVERIFY(!WriteTransaction::isOpenOn(db));
    QCOMPARE(archive.rows(), 0);

    // Ended by an exception: rolled back as well.
    QVERIFY(thrownBy([&] {
        WriteTransaction tx(db);
        insertRow(db, QStringLiteral("thrown"));
        // The first insert succeeds and this one throws, so commit() is never reached and the
        // unwinding destroys `tx` with a row pending.
        Sql::exec(db, QStringLiteral("INSERT INTO NoSuchTable VALUES (1)"));
        tx.commit();
    }));
    QVERIFY(!WriteTransaction::isOpenOn(db));
    QCOMPARE(archive.rows(), 0);

    {
        WriteTransaction tx(db);
        insertRow(db, QStringLiteral("rolled back"));
        tx.rollback();
        QVERIFY(!tx.isOpen());
        // Counted while `tx` still exists: the rollback takes effect at the call, not in the
        // destructor.
        QCOMPARE(archive.rows(), 0);
        tx.commit();   // nothing left to commit
    }
    QCOMPARE(archive.rows(), 0);

    {
        WriteTransaction tx(db);
        insertRow(db, QStringLiteral("kept"));
        tx.commit();
        QVERIFY(!tx.isOpen());
    }
    QCOMPARE(archive.rows(), 1);
    // The connection is left without a transaction: a statement outside one
    // is committed at once.
    insertRow(db, QStringLiteral("autocommit"));
    // One committed row plus this one; had the connection still been in a transaction, the other
    // connection would count 1.
    QCOMPARE(archive.rows(), 2);
}

void TestStorePrimitives::innerTransactionJoinsTheOpenOne()
{
    ENGINE_ARCHIVE(archive);
    QSqlDatabase db = archive.open();
    QVERIFY(db.isOpen());
    {
        WriteTransaction outer(db);
        {
            WriteTransaction inner(db);
            QVERIFY(inner.joined());
            QVERIFY(!outer.joined());
            insertRow(db, QStringLiteral("inner"));
            inner.commit();
        }
        // The inner commit committed nothing; the outer one is still open.
        QCOMPARE(WriteTransaction::openOn(db), &outer);
        // The inner row is written but not committed, so a second connection still counts 0.
        QCOMPARE(archive.rows(), 0);
        {
            // Asking for another kind of lock does not make it a transaction of its own; it joins
            // all the same. Its end without a commit must leave the outer one open.
            WriteTransaction inner(db, WriteTransaction::RowLock);
            insertRow(db, QStringLiteral("inner, not committed"));
        }
        QVERIFY(WriteTransaction::isOpenOn(db));
    }
    // Neither row stays, the one whose inner transaction was committed included: the outer one was
    // never committed, and it alone decides.
    QCOMPARE(archive.rows(), 0);

    {
        WriteTransaction outer(db);
        {
            WriteTransaction inner(db);
            insertRow(db, QStringLiteral("committed by the outer one"));
        }
        // The inner transaction ended without commit(), yet its row is kept. A joined transaction
        // that just goes out of scope does not undo its part, so code that needs the undo has to
        // end the outer one without a commit.
        outer.commit();
    }
    QCOMPARE(archive.rows(), 1);
}

void TestStorePrimitives::writersLockKeepsOtherWritersOut()
{
    ENGINE_ARCHIVE(archive);
    QSqlDatabase holder = archive.open();
    // The other writer waits no longer than it takes to see the lock held.
    QSqlDatabase other = archive.raw(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    QVERIFY(holder.isOpen() && other.isOpen());
    const bool postgres = engineOf(other).isPostgres();
    // The busy timeout is an SQLite option; PostgreSQL needs its own limit, or the second writer
    // would wait for a lock that this same thread holds and the test would hang.
    if (postgres)
        Sql::exec(other, QStringLiteral("SET lock_timeout = '200ms'"));

    {
        WriteTransaction tx(holder);
        insertRow(holder, QStringLiteral("holder"));
        // The constructor alone has to throw: by default the writers' lock is taken when the
        // transaction begins, not at its first write.
        const std::optional<DataError> refused = thrownBy([&] { WriteTransaction blocked(other); });
        QVERIFY(refused);
        QVERIFY2(refused->lockedByAnother(), qPrintable(refused->nativeCode() + QLatin1Char(' ') + refused->message()));
        QCOMPARE(int(refused->failure()), int(postgres ? DataFailure::LockNotAvailable : DataFailure::Busy));
        QCOMPARE(refused->nativeCode(), postgres ? QStringLiteral("55P03") : QStringLiteral("5"));
        // Nothing was left open on the other connection.
        QVERIFY(!WriteTransaction::isOpenOn(other));
        // A plain statement shows that the connection is usable. On PostgreSQL, a failed
        // transaction left open would refuse even this one with 25P02.
        QCOMPARE(Sql::scalar(other, QStringLiteral("SELECT 1")).value_or(0).toInt(), 1);
        // Committed before the block below, where `other` still has its short wait and would be
        // refused again.
        tx.commit();
    }
    // The lock is free again.
    {
        WriteTransaction tx(other);
        insertRow(other, QStringLiteral("other"));
        tx.commit();
    }
    QCOMPARE(archive.rows(), 2);
}

// Covers a transaction that starts with RowLock and asks for the writers' lock later, with the
// refusal of that request first and its success after.
void TestStorePrimitives::rowTransactionTakesTheLockWhenAsked()
{
    Archive archive(QStringLiteral("postgresql"));
    if (archive.skipped)
        QSKIP("no PostgreSQL test cluster (run the tests through run-tests.sh)");
    QVERIFY2(!archive.location.isEmpty(), qPrintable(archive.error));
    QSqlDatabase holder = archive.open();
    QSqlDatabase other = archive.open();
    Sql::exec(other, QStringLiteral("SET lock_timeout = '200ms'"));

    WriteTransaction tx(holder);
    {
        // Rows go in side by side while another writer holds the lock ...
        WriteTransaction row(other, WriteTransaction::RowLock);
        // This insert would run into the 200 ms limit if RowLock took the writers' lock at the
        // start, since `tx` holds it throughout the block.
        insertRow(other, QStringLiteral("side by side"));
        // ... until the row's transaction asks for it.
        const std::optional<DataError> refused = thrownBy([&] { row.lockWriters(); });
        QVERIFY(refused);
        QCOMPARE(refused->nativeCode(), QStringLiteral("55P03"));
        QCOMPARE(int(refused->failure()), int(DataFailure::LockNotAvailable));
        // The failed transaction ignores what follows until its end.
        const std::optional<DataError> ignored = thrownBy([&] { insertRow(other, QStringLiteral("ignored")); });
        QVERIFY(ignored);
        // After an error PostgreSQL refuses each further statement with its in-failed-transaction
        // code until the transaction ends, which happens when `row` goes out of scope.
        QCOMPARE(int(ignored->failure()), int(DataFailure::InFailedTransaction));
    }
    tx.commit();
    // `tx` wrote nothing and the side-by-side row went with its failed transaction, so the commit
    // leaves 0 rows.
    QCOMPARE(archive.rows(), 0);

    // Free: taken, and taken again harmlessly.
    WriteTransaction row(other, WriteTransaction::RowLock);
    insertRow(other, QStringLiteral("linked"));
    row.lockWriters();
    // The free function asks for the lock on the connection's open transaction. A transaction does
    // not wait for a lock it holds itself, so the 200 ms limit does not strike.
    lockArchiveWriters(other);
    row.commit();
    QCOMPARE(archive.rows(), 1);
}

void TestStorePrimitives::readOnlyIsClassifiedByCode()
{
    ENGINE_ARCHIVE(archive);
    QSqlDatabase db;
    if (engine == QLatin1String("sqlite")) {
        // Opened read-only, as a file without write permission is (the
        // tests may run as root, whom permissions do not stop).
        db = archive.raw(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=0"),
                         QStringLiteral("file:%1?mode=ro").arg(archive.location));
    } else {
        db = archive.open();
        // Applies to the later transactions of this session, the implicit one around a single
        // statement included. Other connections can still write.
        Sql::exec(db, QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
    }
    QVERIFY(db.isOpen());
    const std::optional<DataError> refused = thrownBy([&] { insertRow(db, QStringLiteral("read-only")); });
    QVERIFY(refused);
    QVERIFY2(refused->readOnly(), qPrintable(refused->nativeCode() + QLatin1Char(' ') + refused->message()));
    QCOMPARE(refused->nativeCode(), engine == QLatin1String("sqlite") ? QStringLiteral("8") : QStringLiteral("25006"));
    QVERIFY(!refused->lockedByAnother());
    QVERIFY(!refused->message().isEmpty());
    QCOMPARE(archive.rows(), 0);
}

void TestStorePrimitives::statementHelperThrowsWithTheCode()
{
    ENGINE_ARCHIVE(archive);
    QSqlDatabase db = archive.open();
    QVERIFY(db.isOpen());
    const bool postgres = engineOf(db).isPostgres();

    // A missing table: SQLite's generic error, PostgreSQL's own code.
    const std::optional<DataError> missing = thrownBy([&] { Sql::query(db, QStringLiteral("SELECT * FROM NoSuchTable")); });
    QVERIFY(missing);
    QCOMPARE(missing->nativeCode(), postgres ? QStringLiteral("42P01") : QStringLiteral("1"));
    // PostgreSQL folds unquoted names to lower case and SQLite reports them as written, so the
    // comparison ignores case.
    QVERIFY(missing->message().contains(QLatin1String("nosuchtable"), Qt::CaseInsensitive));

    // A second row of the same ID.
    insertRow(db, QStringLiteral("first"));
    // The archive is new and holds one row, so the highest ID is that row's.
    const qint64 id = Sql::scalar(db, QStringLiteral("SELECT max(ID) FROM Messages")).value().toLongLong();
    // An explicit ID is accepted on both engines, as PostgreSQL's column is GENERATED BY DEFAULT;
    // what fails here is the duplicate.
    const std::optional<DataError> twice = thrownBy(
        [&] { Sql::exec(db, QStringLiteral("INSERT INTO Messages (ID) VALUES (?)"), {id}); });
    QVERIFY(twice);
    QCOMPARE(int(twice->failure()), int(DataFailure::Constraint));

    // scalar: NULL and no row are both nothing; a value is itself.
    QVERIFY(!Sql::scalar(db, QStringLiteral("SELECT Category FROM Messages WHERE ID = ?"), {id}));
    // `id` is the highest ID, so `id + 1` matches no row.
    QVERIFY(!Sql::scalar(db, QStringLiteral("SELECT Subject FROM Messages WHERE ID = ?"), {id + 1}));
    QCOMPARE(Sql::scalar(db, QStringLiteral("SELECT Subject FROM Messages WHERE ID = ?"), {id}).value().toString(),
             QStringLiteral("first"));

    // A prepared statement run again with other values; next() to the end.
    auto insert = Sql::prepared(db, QStringLiteral("INSERT INTO Messages (Subject, Category) VALUES (?, ?)"));
    // The statement is prepared once; each round binds a full new set of values before it runs.
    for (const char *subject : {"second", "third"}) {
        Sql::bind(*insert, {QString::fromLatin1(subject), QStringLiteral("c")});
        Sql::exec(*insert);
    }
    // "first" was inserted without a category and does not match; ORDER BY makes the order the
    // inserts' own.
    QSqlQuery q = Sql::query(db, QStringLiteral("SELECT Subject FROM Messages WHERE Category = ? ORDER BY ID"),
                             {QStringLiteral("c")});
    QStringList seen;
    while (Sql::next(q))
        seen << q.value(0).toString();
    QCOMPARE(seen, QStringList({QStringLiteral("second"), QStringLiteral("third")}));
}

void TestStorePrimitives::snapshotReadsOneState()
{
    ENGINE_ARCHIVE(archive);
    QSqlDatabase reader = archive.open();
    QSqlDatabase writer = archive.open();
    QVERIFY(reader.isOpen() && writer.isOpen());
    // Reads through the reader's connection, so inside the snapshot while one is open.
    // archive.rows() would not do, as it uses a new connection.
    const auto count = [&] {
        return Sql::scalar(reader, QStringLiteral("SELECT count(*) FROM Messages")).value_or(-1).toLongLong();
    };
    insertRow(writer, QStringLiteral("before"));
    {
        ReadSnapshot snapshot(reader);
        // This read comes before the writer starts for a reason: either engine may fix a
        // transaction's view only at its first read, and a first count after the commit could then
        // be 2.
        QCOMPARE(count(), 1);
        {
            WriteTransaction tx(writer);
            insertRow(writer, QStringLiteral("during"));
            // The commit has to succeed while the snapshot is open: the reader does not hold the
            // writer up.
            tx.commit();
        }
        QCOMPARE(count(), 1);
        snapshot.end();
    }
    // With the snapshot ended, the same query on the same connection sees both rows.
    QCOMPARE(count(), 2);
}

void TestStorePrimitives::messagesTableIsMadeFromTheColumnList()
{
    // The statement SQLite keeps in the file (sqlite_master) is the one
    // archives have always been made with; only the ID differs by engine.
    const QString columns = QStringLiteral(
        " MailTo TEXT, MailFrom TEXT, MailCC TEXT, Subject TEXT, MessageHeader TEXT, Category TEXT,"
        " DomainTo TEXT, DomainFrom TEXT, MessageBody TEXT, MessageRecvDate TEXT, MessageSendDate TEXT,"
        " ReturnPath TEXT, Attachment TEXT, RecvDate TEXT)");
    QCOMPARE(archiveSchemaStatements(ArchiveEngine::SQLite).first(),
             QStringLiteral("CREATE TABLE Messages ( ID INTEGER PRIMARY KEY AUTOINCREMENT,") + columns);
    QCOMPARE(archiveSchemaStatements(ArchiveEngine::PostgreSQL).first(),
             QStringLiteral("CREATE TABLE Messages ( ID BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,") + columns);
    // The ID and the 14 text columns of the statement above. Adding a column changes this number,
    // the text above and the archives' layout together.
    QCOMPARE(messageColumns().size(), 15);
    QCOMPARE(messageColumns().first(), QStringLiteral("ID"));
    QCOMPARE(messageTextColumns(), messageColumns().mid(1));
    // "m.MailTo" is 8 characters, the separator 2 and "m.MailFrom" 10, which makes 20. The list
    // starts at MailTo, so the ID is not in it, and the prefix is put before each name.
    QCOMPARE(messageColumnList(QStringLiteral("m.")).left(20), QStringLiteral("m.MailTo, m.MailFrom"));
    for (const QString &c : messageColumns())
        QCOMPARE(canonicalColumnName(c.toLower()), c);
    // A name that is no column comes back unchanged instead of empty.
    QCOMPARE(canonicalColumnName(QStringLiteral("notacolumn")), QStringLiteral("notacolumn"));

    // The record source the rows are added through names every text column.
    Archive archive(QStringLiteral("sqlite"));
    QVERIFY2(!archive.location.isEmpty(), qPrintable(archive.error));
    DataControl dc;
    // The source and the database are set first, since Refresh() is what runs the one on the
    // other.
    dc.setDatabaseName(archive.location);
    dc.setRecordSource(messageRecordSource());
    dc.Refresh();
    QCOMPARE(dc.recordset().fieldNames(), messageTextColumns());
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestStorePrimitives)
#include "tst_store_primitives.moc"
