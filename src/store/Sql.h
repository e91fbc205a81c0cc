#pragma once
// The one way the store, the search and the transfer commands fail, and the
// few calls every statement is made with.
//
//   DataError   every failure of the data layer: the reason as the status
//               log, the message boxes and the terminal show it
//               (sqlErrorText), and the database's own code
//               (QSqlError::nativeErrorCode(): SQLite's result code as a
//               number, PostgreSQL's five-character SQLSTATE). What kind of
//               failure it is (busy, read-only, lock not available, ...) is
//               read from that code, never from the text, which is the
//               server's and may be in any language.
//   Sql::       prepare, bind, exec, query, scalar and next over QSqlQuery,
//               each throwing DataError with the code on failure.
//
// Transactions are WriteTransaction and ReadSnapshot (WriteTransaction.h);
// what differs between the engines is asked of engineOf(db)
// (ArchiveEngine.h).
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <optional>
#include <stdexcept>

class QSqlError;

// What kind of failure a native code names. Codes of either engine map
// here: SQLite's primary result code (an extended code counts as its
// primary one), PostgreSQL's SQLSTATE.
enum class DataFailure {
    Other,               // anything else, and failures without a code
    Busy,                // SQLite: SQLITE_BUSY (5), SQLITE_LOCKED (6): another connection holds the lock
    LockNotAvailable,    // PostgreSQL 55P03: a lock_timeout or NOWAIT ran out
    Deadlock,            // PostgreSQL 40P01, 40001 (serialization failure)
    ReadOnly,            // SQLite: SQLITE_READONLY (8); PostgreSQL 25006 (read-only transaction)
    NoActiveTransaction, // PostgreSQL 25P01
    InFailedTransaction, // PostgreSQL 25P02: the transaction failed and ignores statements until its end
    AlreadyInTransaction,// PostgreSQL 25001
    Constraint,          // SQLite: SQLITE_CONSTRAINT (19); PostgreSQL class 23 (unique, not null, ...)
    DiskFull,            // SQLite: SQLITE_FULL (13); PostgreSQL 53100
    NotADatabase,        // SQLite: SQLITE_NOTADB (26), SQLITE_CORRUPT (11)
    CannotOpen,          // SQLite: SQLITE_CANTOPEN (14); PostgreSQL class 08 (connection)
    UndefinedObject,     // PostgreSQL 42P01 (table), 42703 (column); SQLite has no code of its own for these
};

// The kind of failure `nativeCode` names. A code of five characters is a
// SQLSTATE; a decimal number is an SQLite result code (never more than
// four digits). An empty or unknown code is Other.
DataFailure classifyNativeCode(const QString &nativeCode);

class DataError : public std::runtime_error
{
public:
    explicit DataError(const QString &message, const QString &nativeCode = QString());
    // The data layer's reason (sqlErrorText) and the native code of `error`.
    explicit DataError(const QSqlError &error);
    // The same reason under a sentence of the caller's: "<context>: <reason>"
    // is not made here; `message` replaces the reason, the code is kept.
    DataError(const QString &message, const QSqlError &error);

    QString message() const { return m_message; }
    // The database's code; empty when the failure is not the database's.
    QString nativeCode() const { return m_code; }
    DataFailure failure() const { return classifyNativeCode(m_code); }

    // Another writer holds what this one needs: SQLite busy or locked,
    // PostgreSQL's lock not available or a deadlock.
    bool lockedByAnother() const;
    bool readOnly() const { return failure() == DataFailure::ReadOnly; }

private:
    QString m_message;
    QString m_code;
};

namespace Sql {

// Throws DataError with the last error of `q` (its statement ended first,
// so that the connection is free for the next one).
[[noreturn]] void fail(QSqlQuery &q);

// A forward-only query on `db`, prepared with `sql`.
QSqlQuery prepare(QSqlDatabase db, const QString &sql);
void prepare(QSqlQuery &q, const QString &sql);
// The same, held on the heap (a statement prepared once and run for every
// row).
std::unique_ptr<QSqlQuery> prepared(QSqlDatabase db, const QString &sql);

// Binds `values` in order to the placeholders of a prepared query, from
// the first.
void bind(QSqlQuery &q, const QVariantList &values);

// Runs a prepared query (its bound values as they stand).
void exec(QSqlQuery &q);
// Runs `sql` on `db` with `binds` (prepared when there are any); the rows,
// if any, are dropped.
void exec(QSqlDatabase db, const QString &sql, const QVariantList &binds = {});
// Runs `sql` with `binds` and returns the query positioned before its first
// row, forward-only.
QSqlQuery query(QSqlDatabase db, const QString &sql, const QVariantList &binds = {});
// The first column of the first row of `sql` with `binds`: nullopt when
// there is no row or it is NULL.
std::optional<QVariant> scalar(QSqlDatabase db, const QString &sql, const QVariantList &binds = {});
// QSqlQuery::next(), but a failure while reading the next row (PostgreSQL
// sends rows one at a time; SQLite steps the statement) throws instead of
// looking like the end.
bool next(QSqlQuery &q);

} // namespace Sql
