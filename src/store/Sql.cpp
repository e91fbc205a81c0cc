/*
 * Runs SQL for the data layer and turns each failure it detects into one exception type that
 * carries the database's native code. Queries run through query(), which the one-shot exec() and
 * scalar() build on, or through prepare(), bind() and exec() on a query the caller keeps. Failures
 * in these paths end in fail(), which throws DataError. The kind of failure is worked out from the
 * stored code only when asked for, by classifyNativeCode().
 */
#include "store/Sql.h"

#include "store/SqlErrorText.h"

#include <QSqlError>

DataFailure classifyNativeCode(const QString &nativeCode)
{
    const QString code = nativeCode.trimmed();
    // Length alone tells the engines apart, so this test comes before the numeric one: a SQLSTATE
    // such as 40001 is all digits and would otherwise be read as an SQLite number.
    if (code.size() == 5) {
        // PostgreSQL's SQLSTATE: two characters of class, three of condition.
        if (code == QLatin1String("55P03"))
            return DataFailure::LockNotAvailable;
        if (code == QLatin1String("40P01") || code == QLatin1String("40001"))
            return DataFailure::Deadlock;
        if (code == QLatin1String("25006"))
            return DataFailure::ReadOnly;
        if (code == QLatin1String("25P01"))
            return DataFailure::NoActiveTransaction;
        if (code == QLatin1String("25P02"))
            return DataFailure::InFailedTransaction;
        if (code == QLatin1String("25001"))
            return DataFailure::AlreadyInTransaction;
        if (code == QLatin1String("53100"))
            return DataFailure::DiskFull;
        if (code == QLatin1String("42P01") || code == QLatin1String("42703"))
            return DataFailure::UndefinedObject;
        // Whole classes are matched by prefix, so 23505 (unique violation) and 23502 (not null)
        // both give Constraint.
        if (code.startsWith(QLatin1String("23")))
            return DataFailure::Constraint;
        if (code.startsWith(QLatin1String("08")))
            return DataFailure::CannotOpen;
        return DataFailure::Other;
    }
    bool ok = false;
    const int value = code.toInt(&ok);
    // An empty code fails the conversion and ends here as Other.
    if (!ok || value <= 0)
        return DataFailure::Other;
    // SQLite: an extended result code carries its primary code in its low
    // byte (SQLITE_BUSY_SNAPSHOT is 5 | 2 << 8).
    switch (value & 0xff) {
    case 5:  // SQLITE_BUSY
    case 6:  // SQLITE_LOCKED
        return DataFailure::Busy;
    case 8:  // SQLITE_READONLY
        return DataFailure::ReadOnly;
    case 11: // SQLITE_CORRUPT
    case 26: // SQLITE_NOTADB
        return DataFailure::NotADatabase;
    case 13: // SQLITE_FULL
        return DataFailure::DiskFull;
    case 14: // SQLITE_CANTOPEN
        return DataFailure::CannotOpen;
    case 19: // SQLITE_CONSTRAINT
        return DataFailure::Constraint;
    default:
        return DataFailure::Other;
    }
}

DataError::DataError(const QString &message, const QString &nativeCode)
    : std::runtime_error(message.toStdString()), m_message(message), m_code(nativeCode)
{
}

DataError::DataError(const QSqlError &error)
    : DataError(sqlErrorText(error), error.nativeErrorCode())
{
}

DataError::DataError(const QString &message, const QSqlError &error)
    : DataError(message, error.nativeErrorCode())
{
}

bool DataError::lockedByAnother() const
{
    // A serialization failure (40001) counts too, since it is classified as Deadlock.
    const DataFailure f = failure();
    return f == DataFailure::Busy || f == DataFailure::LockNotAvailable || f == DataFailure::Deadlock;
}

namespace Sql {

void fail(QSqlQuery &q)
{
    // Copied before finish(), which clears the error of an active query.
    const QSqlError error = q.lastError();
    q.finish();
    throw DataError(error);
}

void prepare(QSqlQuery &q, const QString &sql)
{
    // Has to be set before the statement is prepared to take effect; rows can then be read only
    // once, in order.
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        fail(q);
}

QSqlQuery prepare(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    prepare(q, sql);
    return q;
}

std::unique_ptr<QSqlQuery> prepared(QSqlDatabase db, const QString &sql)
{
    auto q = std::make_unique<QSqlQuery>(db);
    prepare(*q, sql);
    return q;
}

void bind(QSqlQuery &q, const QVariantList &values)
{
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
}

void exec(QSqlQuery &q)
{
    if (!q.exec())
        fail(q);
}

QSqlQuery query(QSqlDatabase db, const QString &sql, const QVariantList &binds)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (binds.isEmpty()) {
        if (!q.exec(sql))
            fail(q);
        return q;
    }
    prepare(q, sql);
    bind(q, binds);
    exec(q);
    return q;
}

void exec(QSqlDatabase db, const QString &sql, const QVariantList &binds)
{
    QSqlQuery q = query(db, sql, binds);
    q.finish();
}

std::optional<QVariant> scalar(QSqlDatabase db, const QString &sql, const QVariantList &binds)
{
    QSqlQuery q = query(db, sql, binds);
    // A read error throws inside next(), so nullopt means no row or NULL, not a failure.
    if (!next(q) || q.isNull(0))
        return std::nullopt;
    // Taken before finish(), which gives up the result set.
    QVariant v = q.value(0);
    q.finish();
    return v;
}

bool next(QSqlQuery &q)
{
    if (q.next())
        return true;
    // QSqlQuery::next() returns false both at the end and on an error; only a valid last error
    // tells them apart.
    if (q.lastError().isValid())
        fail(q);
    return false;
}

} // namespace Sql
