/*
 * Begins and ends write transactions, read snapshots and savepoints. A process-wide table, keyed
 * by connection name, leads a second WriteTransaction on a connection to the first, to which it
 * passes lock requests and leaves the outcome. Flags set once the opening statement has succeeded
 * tell the destructors whether there is still something to take back. The free functions that
 * begin a transaction make no entry in that table, so their callers have to end it themselves.
 */
#include "store/WriteTransaction.h"

#include "store/ArchiveEngine.h"
#include "store/Sql.h"

#include <QHash>
#include <QSqlError>
#include <QSqlQuery>

#include <mutex>

namespace {

// The statements that end a transaction, in both engines.
const QString Commit = QStringLiteral("COMMIT");
const QString Rollback = QStringLiteral("ROLLBACK");

// The outermost WriteTransaction open on each connection, by its name.
std::mutex &registryMutex()
{
    static std::mutex m;
    return m;
}

QHash<QString, WriteTransaction *> &registry()
{
    static QHash<QString, WriteTransaction *> open;
    return open;
}

// Begins a write transaction on `db`, with the writers' lock when
// `writersLock`; nothing is left open when it throws.
void begin(QSqlDatabase db, const DatabaseEngine &engine, bool writersLock)
{
    Sql::exec(db, engine.beginWriteSql(writersLock));
    if (!writersLock)
        return;
    try {
        engine.lockWriters(db);
    } catch (const DataError &) {
        // The result of this ROLLBACK is ignored, so the caller gets the error that kept the lock
        // from being taken.
        QSqlQuery(db).exec(Rollback);
        throw;
    }
}

} // namespace

WriteTransaction::WriteTransaction(QSqlDatabase db, Lock lock)
    : m_db(std::move(db)), m_engine(engineOf(m_db))
{
    const QString name = m_db.connectionName();
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        m_outer = registry().value(name, nullptr);
    }
    if (m_outer) {
        m_open = true;
        if (lock == WritersLock)
            m_outer->lockWriters();
        return;
    }
    // An engine whose BEGIN already takes the lock counts as locked even for RowLock, so a later
    // lockWriters() sends nothing. Where beginTakesWritersLock() is false, RowLock leaves m_locked
    // false until lockWriters() succeeds.
    const bool writersLock = lock == WritersLock || m_engine.beginTakesWritersLock();
    begin(m_db, m_engine, lock == WritersLock);
    m_locked = writersLock;
    m_open = true;
    // Entered only after begin() succeeded: a constructor that throws runs no destructor, and the
    // entry would outlive the object.
    std::lock_guard<std::mutex> guard(registryMutex());
    registry().insert(name, this);
}

WriteTransaction::~WriteTransaction()
{
    rollback();
}

void WriteTransaction::end(const QString &sql)
{
    m_open = false;
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        const auto it = registry().constFind(m_db.connectionName());
        if (it != registry().constEnd() && it.value() == this)
            registry().erase(it);
    }
    if (!sql.isEmpty())
        QSqlQuery(m_db).exec(sql);
}

void WriteTransaction::commit()
{
    if (!m_open || m_outer) {
        m_open = false;
        return;
    }
    QSqlQuery q(m_db);
    if (q.exec(Commit)) {
        end(QString());
        return;
    }
    // Refused (SQLite: busy, or a deferred constraint): rolled back, so the
    // connection is left with no transaction open.
    const DataError why(q.lastError());
    // The error is already copied into `why`; the statement is finished before ROLLBACK runs on
    // the same connection.
    q.finish();
    end(Rollback);
    throw why;
}

void WriteTransaction::rollback()
{
    if (!m_open)
        return;
    if (m_outer) {
        m_open = false;
        return;
    }
    end(Rollback);
}

void WriteTransaction::lockWriters()
{
    if (m_outer) {
        m_outer->lockWriters();
        return;
    }
    if (m_locked)
        return;
    m_engine.lockWriters(m_db);
    // Set only after the engine call returned, so a lock that could not be had is not recorded as
    // held.
    m_locked = true;
}

bool WriteTransaction::isOpenOn(const QSqlDatabase &db)
{
    return openOn(db) != nullptr;
}

// The mutex covers the lookup alone; the pointer is not owned and is good only while that
// transaction is open.
WriteTransaction *WriteTransaction::openOn(const QSqlDatabase &db)
{
    std::lock_guard<std::mutex> guard(registryMutex());
    return registry().value(db.connectionName(), nullptr);
}

// ------------------------------------------------------------ ReadSnapshot

ReadSnapshot::ReadSnapshot(QSqlDatabase db)
    : m_db(std::move(db))
{
    Sql::exec(m_db, engineOf(m_db).beginSnapshotSql());
    m_open = true;
}

ReadSnapshot::~ReadSnapshot()
{
    if (m_open)
        QSqlQuery(m_db).exec(Rollback);
}

void ReadSnapshot::end()
{
    if (!m_open)
        return;
    m_open = false;
    Sql::exec(m_db, Commit);
}

// -------------------------------------- the older calls (ArchiveEngine.h)

bool beginWrite(QSqlDatabase db, QString *error)
{
    try {
        begin(db, engineOf(db), true);
    } catch (const DataError &e) {
        if (error)
            *error = e.message();
        return false;
    }
    return true;
}

void beginWriteOrThrow(QSqlDatabase db)
{
    begin(db, engineOf(db), true);
}

void beginRowWriteOrThrow(QSqlDatabase db)
{
    begin(db, engineOf(db), false);
}

// Goes through the open WriteTransaction when there is one, so that its m_locked records the lock
// and a second call sends nothing.
void lockArchiveWriters(QSqlDatabase db)
{
    if (WriteTransaction *tx = WriteTransaction::openOn(db)) {
        tx->lockWriters();
        return;
    }
    engineOf(db).lockWriters(db);
}

// Every Savepoint uses the same name, which both engines resolve to the newest one, so nested ones
// must end innermost first.
Savepoint::Savepoint(QSqlDatabase db)
    : m_db(db)
{
    Sql::exec(m_db, QStringLiteral("SAVEPOINT archive_part"));
    m_open = true;
}

Savepoint::~Savepoint()
{
    rollback();
}

void Savepoint::release()
{
    if (!m_open)
        return;
    m_open = false;
    Sql::exec(m_db, QStringLiteral("RELEASE SAVEPOINT archive_part"));
}

void Savepoint::rollback()
{
    if (!m_open)
        return;
    m_open = false;
    // Taken back and let go, so that the transaction goes on without it.
    QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK TO SAVEPOINT archive_part"));
    QSqlQuery(m_db).exec(QStringLiteral("RELEASE SAVEPOINT archive_part"));
}
