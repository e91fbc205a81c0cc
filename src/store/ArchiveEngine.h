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
#include <QMap>
#include <QSqlDatabase>
#include <QString>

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

// The engine of an open connection.
ArchiveEngine archiveEngine(const QSqlDatabase &db);
inline bool isPostgres(const QSqlDatabase &db) { return archiveEngine(db) == ArchiveEngine::PostgreSQL; }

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
