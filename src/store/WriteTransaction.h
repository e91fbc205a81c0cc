#pragma once
// The archive's transactions, each an object that ends it: no BEGIN,
// COMMIT or ROLLBACK is written anywhere else.
//
//   WriteTransaction tx(db);      // begun with the writers' lock
//   ... statements ...
//   tx.commit();                  // throws DataError; the destructor rolls
//                                 // back a transaction not committed
//
// The writers' lock is the engine's (ArchiveEngine.h): SQLite's BEGIN
// IMMEDIATE; in PostgreSQL BEGIN and the archive's advisory lock, which
// every writer takes, so writers follow one another as they do in a file.
// A message's row transaction is begun with WriteTransaction::RowLock: in
// SQLite the same; in PostgreSQL BEGIN alone, the lock taken by
// lockWriters() (lockArchiveWriters()) when the row's record joins the hash
// chain, so rows of several writers go in side by side.
//
// A WriteTransaction begun on a connection that has one open already joins
// it: it begins nothing, its commit() and its destructor do nothing, and the
// outer one decides (the tables the search adds to an archive being made go
// into the transaction that makes it). Whether a connection has one open is
// known here (WriteTransaction::isOpenOn), not guessed.
//
// ReadSnapshot is the read-only counterpart: every statement until end()
// reads the same state of the archive.
#include <QSqlDatabase>
#include <QString>

class DatabaseEngine;

class WriteTransaction
{
public:
    enum Lock {
        WritersLock, // the writers' lock from the start
        RowLock,     // PostgreSQL: the lock only when lockWriters() is called
    };
    // Begins the transaction (or joins the one open on `db`). Throws
    // DataError when it cannot be begun or the lock cannot be had.
    explicit WriteTransaction(QSqlDatabase db, Lock lock = WritersLock);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    // Commits. Throws DataError when the database refuses; the transaction
    // is then rolled back (at once, or by the destructor). Joined: nothing.
    void commit();
    // Rolls back now (never throws). Joined: nothing.
    void rollback();
    // Takes the writers' lock if this transaction does not hold it yet
    // (PostgreSQL; held until the transaction ends). Throws DataError.
    void lockWriters();

    bool isOpen() const { return m_open; }
    // Whether this one joined a transaction begun before on its connection.
    bool joined() const { return m_outer != nullptr; }
    QSqlDatabase database() const { return m_db; }

    // Whether a WriteTransaction is open on `db`'s connection.
    static bool isOpenOn(const QSqlDatabase &db);
    // The transaction open on `db`'s connection (the outermost), or nullptr.
    static WriteTransaction *openOn(const QSqlDatabase &db);

private:
    // No longer open: `sql` (ROLLBACK, or nothing after a COMMIT) run.
    void end(const QString &sql);

    QSqlDatabase m_db;
    const DatabaseEngine &m_engine;
    WriteTransaction *m_outer = nullptr;
    bool m_open = false;
    bool m_locked = false;
};

// A part of the open write transaction that can be taken back alone (a
// savepoint): a row of a group that cannot be stored takes only itself back.
//
//   Savepoint row(db);        // SAVEPOINT; throws DataError
//   ... statements ...
//   row.release();            // kept; throws DataError
//   (or row.rollback(), or the destructor: taken back, never throws)
class Savepoint
{
public:
    explicit Savepoint(QSqlDatabase db);
    ~Savepoint();
    Savepoint(const Savepoint &) = delete;
    Savepoint &operator=(const Savepoint &) = delete;

    void release();
    void rollback();

private:
    QSqlDatabase m_db;
    bool m_open = false;
};

class ReadSnapshot
{
public:
    // Begins a read-only transaction that sees one state of the archive
    // (SQLite: a deferred transaction, whose first read fixes the state;
    // PostgreSQL: REPEATABLE READ READ ONLY). Throws DataError.
    explicit ReadSnapshot(QSqlDatabase db);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

    // Ends it. Throws DataError.
    void end();

private:
    QSqlDatabase m_db;
    bool m_open = false;
};
