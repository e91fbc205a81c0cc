#pragma once
// Where an archive lives: an SQLite file (a path) or a PostgreSQL database
// (a postgresql:// URL), and what differs between the two engines. Every
// other part of the store speaks SQL both engines understand and asks here
// for the rest.
//
// A URL names the server, the user and the database, never the password:
//   postgresql://user@host:port/dbname?sslmode=verify-full&connect_timeout=10
//   postgresql://user@%2Frun%2Fpostgresql/dbname   (a Unix socket folder)
// The password comes from the keyring (its own entry, see
// archivePasswordKey()), or libpq finds it in PGPASSFILE or ~/.pgpass. A URL
// that carries one is refused.
//
// In PostgreSQL the tables and columns are made without quotes, so they are
// folded to lower case; SQL written with the names as the schema spells them
// (Messages, MailTo) finds them unchanged.
#include "store/ArchiveDatabase.h"

#include <QMap>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

enum class ArchiveEngine { SQLite, PostgreSQL };

struct ArchiveLocation
{
    ArchiveEngine engine = ArchiveEngine::SQLite;
    QString path;                  // SQLite: the file
    QString host;                  // PostgreSQL: name, address or socket folder
    int port = 5432;
    QString user;
    QString database;
    QMap<QString, QString> params; // sslmode, connect_timeout, ... (libpq's names)
    QString text;                  // as given (never holds a password)

    bool isPostgres() const { return engine == ArchiveEngine::PostgreSQL; }
    // "user@host:port/database" or the path: for messages.
    QString displayName() const;
};

// Whether `text` is a PostgreSQL URL (postgresql:// or postgres://) rather
// than a path.
bool isArchiveUrl(const QString &text);

// The location `text` names; nullopt with `error` set for an empty text, a
// URL that cannot be read, one without a database name, or one that
// carries a password.
std::optional<ArchiveLocation> parseArchiveLocation(const QString &text, QString *error);

// The keyring key of a database's password: "archive-password:" +
// user@host:port/database.
QString archivePasswordKey(const ArchiveLocation &location);

// Where a PostgreSQL password is looked up before libpq's own files: the
// program sets the keyring here; returns an empty text when it holds none.
using ArchivePasswordSource = std::function<QString(const ArchiveLocation &)>;
void setArchivePasswordSource(ArchivePasswordSource source);
// What that source holds for `location` (empty: none, or no source set);
// a password kept for it (below) is given without asking the source.
QString archivePasswordFor(const ArchiveLocation &location);
// The window and the daemon read an archive's password at the start of a
// check without waiting, and keep what was read here: archivePasswordFor
// gives it from then on, from any thread. Only a password read is kept; a
// failed read is asked again at the next check.
void keepArchivePassword(const ArchiveLocation &location, const QString &password);
bool archivePasswordKept(const ArchiveLocation &location);

// ------------------------------------------------------------- the engines
//
// What differs between SQLite and PostgreSQL, in one object per engine:
// SqliteEngine (SqliteEngine.cpp) and PostgresEngine (PostgresEngine.cpp),
// both behind DatabaseEngine. The rest of the store and the transfer
// commands write SQL both understand and ask engineOf(db) for the rest;
// nothing else tells the engines apart.
class DatabaseEngine
{
public:
    virtual ~DatabaseEngine() = default;
    virtual ArchiveEngine kind() const = 0;
    bool isPostgres() const { return kind() == ArchiveEngine::PostgreSQL; }

    // The object of the caller's own for this engine, from one for each
    // (a layer above the store keeps its differences so, in one place).
    template <class T>
    const T &pick(const T &sqlite, const T &postgres) const
    {
        return isPostgres() ? postgres : sqlite;
    }

    // ---- Opening and creating (ArchiveDatabase.h)
    // Opens the existing archive at `location` (never creates anything);
    // an invalid database with `error` set on failure.
    virtual QSqlDatabase open(const ArchiveLocation &location, const QString &connectionName,
                              QString *error) const = 0;
    // Creates an empty archive there. False with `error` set on failure.
    virtual bool create(const ArchiveLocation &location, const ArchiveCreationHook &alsoCreate,
                        QString *error) const = 0;

    // ---- Transactions (WriteTransaction.h)
    // The statement that begins a write transaction; with `writersLock`
    // it holds the writers' lock from the start (SQLite's BEGIN IMMEDIATE
    // holds it either way).
    virtual QString beginWriteSql(bool writersLock) const = 0;
    // Takes the writers' lock inside the current transaction, or does
    // nothing where beginning it took it. Throws DataError.
    virtual void lockWriters(QSqlDatabase db) const = 0;
    // Whether a transaction begun without the lock holds it anyway.
    virtual bool beginTakesWritersLock() const = 0;
    // The statement that begins a read of one state of the archive.
    virtual QString beginSnapshotSql() const = 0;

    // ---- Schema (Schema.h, MessageSources.h, MessageOriginals.h)
    // Messages.ID: a counter that also takes IDs given explicitly.
    virtual QString messageIdColumn() const = 0;
    // MessageSources.RecordID: the order records were written in.
    virtual QString recordIdColumn() const = 0;
    // A whole number of 64 bits; bytes.
    virtual QString integerType() const = 0;
    virtual QString blobType() const = 0;
    // The statement that records the schema version.
    virtual QString schemaVersionStatement(int version) const = 0;
    // Whether the archive has the object `name` of `type` ("table",
    // "index", "trigger", "view"), or `table` the column. Throw DataError.
    virtual bool hasObject(QSqlDatabase db, const QString &type, const QString &name) const = 0;
    virtual bool hasColumn(QSqlDatabase db, const QString &table, const QString &column) const = 0;

    // ---- Statements
    // A record source of the windows for this engine: [name] quoting made
    // plain in PostgreSQL.
    virtual QString recordSourceSql(const QString &sql) const = 0;
    // A table's name as the engine stores it: PostgreSQL folds a name made
    // without quotes to lower case.
    virtual QString storedTableName(const QString &name, bool quoted) const = 0;
    // The column that gives the order MessageSources records were written
    // in ("rowid" in SQLite, where old tables have no RecordID).
    virtual QString sourceRecordOrder() const = 0;
    // The operator that compares two values, NULL equal to NULL.
    virtual QString nullSafeEquals() const = 0;
    // The placeholder of a large text bound as its UTF-8 bytes.
    virtual QString utf8TextPlaceholder() const = 0;
    // What follows an INSERT into Messages for insertedId() to read the new
    // ID (empty: the driver's last insert ID).
    virtual QString insertIdSuffix() const = 0;
    // The ID the INSERT run in `q` gave its row.
    virtual qint64 insertedId(QSqlQuery &q) const = 0;
    // Whether a text value can hold U+0000 and bytes that are not text.
    virtual bool textHoldsAnyBytes() const = 0;

    // ---- Journal and syncing (DataControl.h)
    // Whether a commit is on the disk when it returns whatever the
    // connection's settings: PostgreSQL. Otherwise (an SQLite file) the
    // journal mode, the sync level and the file's identity are the
    // program's to keep.
    virtual bool commitIsDurable() const = 0;
    // Whether the archive's journal is a write-ahead log (SQLite's WAL
    // mode). Throws DataError.
    virtual bool journalIsWal(QSqlDatabase db) const = 0;
    // Switches the journal to a write-ahead log, kept in the file; false
    // when it stays as it was (a read-only file, another connection in
    // the way).
    virtual bool switchJournalToWal(QSqlDatabase db) const = 0;
    // Pages of write-ahead log after which a commit copies the log into
    // the file. Throws DataError.
    virtual void setWalCheckpointPages(QSqlDatabase db, int pages) const = 0;
    // How far a commit is synced: 1 to the operating system (the disk at
    // the next checkpoint or fully synced commit), 2 to the disk. Throws
    // DataError.
    virtual void setSyncLevel(QSqlDatabase db, int level) const = 0;
    // The file the connection writes (symbolic links resolved); empty
    // when there is none of the program's. Throws DataError.
    virtual QString archiveFileName(QSqlDatabase db) const = 0;
    // Makes every commit of the connection synced before it returns.
    virtual QString durableCommitsStatement() const = 0;
    // Statements after rows were inserted with their IDs given, so that the
    // counters give new rows higher ones (--copy-archive).
    virtual QStringList afterExplicitIdsStatements() const = 0;

    // ---- Search
    // The search's own differences (its index tables, the query compiler's
    // leaves) are kept in src/search, one object per engine, got with
    // engineOf(db).pick(sqliteSearch, postgresSearch): this header names no
    // search table, so that the store does not depend on the search.
};

// The engine of an open connection (its driver), and of a kind.
const DatabaseEngine &engineOf(const QSqlDatabase &db);
const DatabaseEngine &engineFor(ArchiveEngine kind);
// The two objects themselves (SqliteEngine.cpp, PostgresEngine.cpp).
const DatabaseEngine &sqliteEngine();
const DatabaseEngine &postgresEngine();

// The engine of an open connection.
ArchiveEngine archiveEngine(const QSqlDatabase &db);
inline bool isPostgres(const QSqlDatabase &db) { return archiveEngine(db) == ArchiveEngine::PostgreSQL; }

// The calls below are the older spelling of WriteTransaction
// (WriteTransaction.h), for callers that end their transactions themselves.

// Starts a write transaction that holds the archive's write lock until it
// ends: SQLite's BEGIN IMMEDIATE; in PostgreSQL BEGIN and a transaction-level
// advisory lock every writer of the archive takes, so writers (the rows, the
// hash chain's head, the search index's upkeep) follow one another as they
// do in a file. False, with `error` set, when it cannot be had.
bool beginWrite(QSqlDatabase db, QString *error);
// The same, throwing DataError.
void beginWriteOrThrow(QSqlDatabase db);

// A message's row transaction: in SQLite the same as beginWriteOrThrow(); in
// PostgreSQL BEGIN alone, the writers' lock taken later by
// lockArchiveWriters() when the row's record joins the hash chain. Rows of
// several writers are then inserted (and indexed for search) side by side,
// and only the chain's part of their transactions follows one another.
void beginRowWriteOrThrow(QSqlDatabase db);
// Takes the writers' lock inside the current transaction (PostgreSQL; it is
// held until the transaction ends, and taking it again is harmless). In
// SQLite the write transaction holds it already. Throws DataError.
void lockArchiveWriters(QSqlDatabase db);

// `sql` for the connection's engine: names quoted in [brackets] (which the
// record sources of the windows use) become plain names in PostgreSQL.
QString engineSql(const QSqlDatabase &db, const QString &sql);

// The column that gives the order in which MessageSources records were
// written ("rowid" in SQLite, where old tables have no RecordID).
QString sourceRecordOrder(const QSqlDatabase &db);
