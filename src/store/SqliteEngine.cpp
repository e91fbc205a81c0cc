// The SQLite archive: a file, its journal and sync level the program's to
// keep, the writers' lock SQLite's own (BEGIN IMMEDIATE).
#include "store/ArchiveEngine.h"

#include "store/ArchiveConnection.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/SqlErrorText.h"
#include "store/WriteTransaction.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The page size of the archives the program makes (SQLite's largest).
constexpr int NewArchivePageSize = 32768;

// SQLite URI of an existing file, opened for reading and writing but never
// created: "file:" + the absolute path, percent-encoded, + "?mode=rw".
QString archiveUri(const QString &path)
{
    const QString abs = QFileInfo(path).absoluteFilePath();
    return QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(abs, "/"))
        + QStringLiteral("?mode=rw");
}

void syncPath(const QByteArray &path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QSqlDatabase openSqlite(const QString &path, const QString &connectionName, QString *error)
{
    auto fail = [&](QSqlDatabase &db, const QString &why) { return openFailed(db, connectionName, why, error); };
    QSqlDatabase db = namedConnection(QStringLiteral("QSQLITE"), connectionName);
    if (!db.isValid())
        return fail(db, QStringLiteral("The SQLite driver is not available."));
    db.close();
    db.setDatabaseName(archiveUri(path));
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open())
        return fail(db, QStringLiteral("%1: %2").arg(path, sqlErrorText(db.lastError())));

    // Opening is lazy: reading the schema shows whether this is a database.
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
            const QString why = sqlErrorText(q.lastError());
            q.finish();
            q = QSqlQuery();
            return fail(db, QStringLiteral("%1: %2").arg(path, why));
        }
    }
    if (error)
        error->clear();
    return db;
}

bool createSqliteArchive(const QString &path, const ArchiveCreationHook &alsoCreate, QString *error)
{
    auto complain = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };

    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    struct stat st;
    if (::lstat(target.constData(), &st) == 0)
        return complain(QStringLiteral("%1 already exists; it was left unchanged.").arg(path));

    // The schema is built in a private file beside the target and moved into
    // place only if nothing has appeared there meanwhile.
    QByteArray temp = target + ".new-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return complain(QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    ::close(fd);
    auto removeTemp = [&] {
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            ::unlink((temp + suffix).constData());
    };

    const QString connectionName = QStringLiteral("ordenix-create-archive");
    QString failure;
    {
        QSqlDatabase db = openSqlite(QFile::decodeName(temp), connectionName, &failure);
        if (db.isOpen()) {
            // Large pages: a message's row, record and original take a few
            // pages rather than dozens, so a commit writes fewer frames to
            // the log. Set before the first write; an existing archive keeps
            // its own.
            {
                QSqlQuery q(db);
                if (!q.exec(QStringLiteral("PRAGMA page_size = %1").arg(NewArchivePageSize)))
                    failure = sqlErrorText(q.lastError());
            }
            // The schema is written with a rollback journal, whose commit
            // reports a full disk at once (a log that could not be copied
            // into the file at close would leave it without its tables).
            if (failure.isEmpty()) {
                try {
                    WriteTransaction tx(db);
                    failure = buildSchema(tx, archiveSchemaStatements(ArchiveEngine::SQLite), alsoCreate);
                } catch (const DataError &e) {
                    failure = e.message();
                }
            }
            // Then WAL, kept in the file: each row is committed cheaply and
            // synced in one go.
            if (failure.isEmpty()) {
                QSqlQuery q(db);
                if (!q.exec(QStringLiteral("PRAGMA journal_mode = WAL")))
                    failure = sqlErrorText(q.lastError());
                else if (!q.next() || q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
                    failure = QStringLiteral("the new archive could not be switched to WAL");
            }
            dropConnection(db, connectionName);
        }
    }
    if (!failure.isEmpty()) {
        removeTemp();
        return complain(QStringLiteral("cannot create %1: %2").arg(path, failure));
    }
    syncPath(temp, O_RDONLY);

    if (::link(temp.constData(), target.constData()) != 0) {
        const int linkErr = errno;
        if (linkErr == EEXIST) {
            removeTemp();
            return complain(QStringLiteral("%1 already exists; it was left unchanged.").arg(path));
        }
        // File systems without hard links: a rename that never replaces.
        if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0) {
            const int err = errno;
            removeTemp();
            if (err == EEXIST)
                return complain(QStringLiteral("%1 already exists; it was left unchanged.").arg(path));
            return complain(QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err))));
        }
    }
    removeTemp();
    syncPath(QFile::encodeName(info.absolutePath()), O_RDONLY | O_DIRECTORY);
    return true;
}


class SqliteEngine final : public DatabaseEngine
{
public:
    ArchiveEngine kind() const override { return ArchiveEngine::SQLite; }

    QSqlDatabase open(const ArchiveLocation &location, const QString &connectionName, QString *error) const override
    {
        return openSqlite(location.path, connectionName, error);
    }
    // A new file (refused when the path exists), built beside it and moved
    // into place.
    bool create(const ArchiveLocation &location, const ArchiveCreationHook &alsoCreate, QString *error) const override
    {
        return createSqliteArchive(location.path, alsoCreate, error);
    }

    QString beginWriteSql(bool) const override { return QStringLiteral("BEGIN IMMEDIATE"); }
    void lockWriters(QSqlDatabase) const override {}
    bool beginTakesWritersLock() const override { return true; }
    QString beginSnapshotSql() const override { return QStringLiteral("BEGIN"); }

    QString messageIdColumn() const override { return QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT"); }
    // Names the rowid, so that the records' order survives a VACUUM.
    QString recordIdColumn() const override { return QStringLiteral("INTEGER PRIMARY KEY"); }
    QString integerType() const override { return QStringLiteral("INTEGER"); }
    QString blobType() const override { return QStringLiteral("BLOB"); }
    QString schemaVersionStatement(int version) const override
    {
        return QStringLiteral("PRAGMA user_version = %1").arg(version);
    }
    bool hasObject(QSqlDatabase db, const QString &type, const QString &name) const override
    {
        return Sql::scalar(db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?"),
                           {type, name}).value_or(0).toInt() > 0;
    }
    bool hasColumn(QSqlDatabase db, const QString &table, const QString &column) const override
    {
        return Sql::scalar(db, QStringLiteral("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?"),
                           {table, column}).value_or(0).toInt() > 0;
    }

    QString recordSourceSql(const QString &sql) const override { return sql; }
    QString storedTableName(const QString &name, bool) const override { return name; }
    QString sourceRecordOrder() const override { return QStringLiteral("rowid"); }
    QString nullSafeEquals() const override { return QStringLiteral("IS"); }
    // The bytes taken as text by a cast.
    QString utf8TextPlaceholder() const override { return QStringLiteral("CAST(? AS TEXT)"); }
    QString insertIdSuffix() const override { return {}; }
    qint64 insertedId(QSqlQuery &q) const override { return q.lastInsertId().toLongLong(); }
    bool textHoldsAnyBytes() const override { return true; }

    bool commitIsDurable() const override { return false; }
    bool journalIsWal(QSqlDatabase db) const override
    {
        QSqlQuery q = Sql::query(db, QStringLiteral("PRAGMA journal_mode"));
        return q.next() && isWal(q.value(0));
    }
    bool switchJournalToWal(QSqlDatabase db) const override
    {
        QSqlQuery q(db);
        // Refused (read-only file, another connection in the way): the
        // reply names the mode unchanged, or the statement fails.
        return q.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && q.next() && isWal(q.value(0));
    }
    void setWalCheckpointPages(QSqlDatabase db, int pages) const override
    {
        // Fewer, larger checkpoints: each one syncs the log and the
        // database file, which costs more than the copying.
        Sql::exec(db, QStringLiteral("PRAGMA wal_autocheckpoint = %1").arg(pages));
    }
    void setSyncLevel(QSqlDatabase db, int level) const override
    {
        // NORMAL (1) in WAL mode: a commit reaches the operating system at
        // once and the disk at the next checkpoint or FULL commit. FULL (2):
        // every commit is synced before it returns.
        Sql::exec(db, QStringLiteral("PRAGMA synchronous = %1").arg(level));
    }
    QString archiveFileName(QSqlDatabase db) const override
    {
        QString file;
        QSqlQuery q = Sql::query(db, QStringLiteral("PRAGMA database_list"));
        while (q.next()) {
            if (q.value(1).toString() == QLatin1String("main"))
                file = q.value(2).toString();
        }
        return file;
    }
    QString durableCommitsStatement() const override { return QStringLiteral("PRAGMA synchronous = FULL"); }
    QStringList afterExplicitIdsStatements() const override { return {}; }

private:
    static bool isWal(const QVariant &mode)
    {
        return mode.toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    }
};

} // namespace

const DatabaseEngine &sqliteEngine()
{
    static const SqliteEngine engine;
    return engine;
}
