/*
 * Opens an archive under a named Qt connection, and creates new ones in either engine. Both jobs
 * parse the location first and branch on its engine, and creation goes through the same open
 * functions as later use. The schema and the caller's hook run in one transaction: for SQLite in a
 * temporary file that gets its final name last, for PostgreSQL under the writers' lock. Errors
 * travel as text, and inside the creation steps an empty text means success. Queries and handles
 * must be gone before their connection name is removed.
 */
#include "store/ArchiveDatabase.h"

#include "store/ArchiveEngine.h"
#include "store/DataControl.h"
#include "store/Schema.h"
#include "store/SqlErrorText.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SQLite URI of an existing file, opened for reading and writing but never
// created: "file:" + the absolute path, percent-encoded, + "?mode=rw".
QString archiveUri(const QString &path)
{
    // The path is encoded because a "?", "#" or "%" in it would otherwise be read as URI syntax;
    // slashes stay as they are. "/a b?.db" becomes "file:/a%20b%3F.db?mode=rw".
    const QString abs = QFileInfo(path).absoluteFilePath();
    return QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(abs, "/"))
        + QStringLiteral("?mode=rw");
}

// Clears the caller's handle too, since removeDatabase() expects that no handle or query still
// uses the connection. Queries on it have to be destroyed or reset before this is called.
void dropConnection(QSqlDatabase &db, const QString &connectionName)
{
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

void syncPath(const QByteArray &path, int flags)
{
    // fsync() works on the file, not on the descriptor that wrote it, so a fresh descriptor also
    // flushes what SQLite wrote earlier. A directory is synced the same way, with O_DIRECTORY in
    // `flags`.
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A failed open: the reason into `error`, the connection let go.
QSqlDatabase openFailed(QSqlDatabase &db, const QString &connectionName, const QString &why, QString *error)
{
    if (error)
        *error = why;
    if (db.isValid())
        dropConnection(db, connectionName);
    return QSqlDatabase();
}

// The connection `connectionName` of `driver`, made when missing.
QSqlDatabase namedConnection(const QString &driver, const QString &connectionName)
{
    // The false keeps database() from opening the connection with its old settings; the callers
    // close it, set it up anew and open it themselves.
    return QSqlDatabase::contains(connectionName) ? QSqlDatabase::database(connectionName, false)
                                                  : QSqlDatabase::addDatabase(driver, connectionName);
}

QSqlDatabase openPostgres(const ArchiveLocation &loc, const QString &connectionName, QString *error)
{
    auto fail = [&](QSqlDatabase &db, const QString &why) { return openFailed(db, connectionName, why, error); };
    QSqlDatabase db = namedConnection(QStringLiteral("QPSQL"), connectionName);
    if (!db.isValid())
        return fail(db, QStringLiteral("The PostgreSQL driver is not available (install libqt6sql6-psql)."));
    // A reused connection may still be open, and the settings below take effect only at the next
    // open().
    db.close();
    db.setHostName(loc.host);
    db.setPort(loc.port);
    db.setUserName(loc.user);
    db.setDatabaseName(loc.database);
    // The keyring's entry first; without one libpq reads PGPASSFILE or
    // ~/.pgpass itself.
    db.setPassword(archivePasswordFor(loc));
    QStringList options;
    QMap<QString, QString> params = loc.params;
    // A value from the URL wins; the defaults fill in only what it leaves out. Without a
    // connect_timeout an unreachable server could hold the caller for a long time.
    if (!params.contains(QStringLiteral("connect_timeout")))
        params.insert(QStringLiteral("connect_timeout"), QStringLiteral("10"));
    if (!params.contains(QStringLiteral("application_name")))
        params.insert(QStringLiteral("application_name"), QStringLiteral("ordenix-server"));
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        options << it.key() + QLatin1Char('=') + it.value();
    // Qt takes the options as one text split at ";". The location parser has already refused
    // values with ";", spaces or quotes, so one value cannot turn into two options.
    db.setConnectOptions(options.join(QLatin1Char(';')));
    const bool opened = db.open();
    // The handle keeps the password only for the attempt itself, whether that succeeds or not.
    // Opening the connection again has to go through this function, which sets it anew.
    db.setPassword(QString());
    if (!opened)
        return fail(db, QStringLiteral("%1: %2").arg(loc.displayName(), sqlErrorText(db.lastError()).trimmed()));
    QSqlQuery q(db);
    // Notices ("relation already exists, skipping") are not errors. Every
    // commit waits until it is on the server's disk, whatever the server's
    // default: a message is deleted from the mail server only after that.
    if (!q.exec(QStringLiteral("SET client_min_messages = warning"))
        || !q.exec(QStringLiteral("SET synchronous_commit = on"))) {
        // The reason is read before the query is reset, and the query is reset before fail()
        // removes the connection it uses.
        const QString why = sqlErrorText(q.lastError());
        q = QSqlQuery();
        return fail(db, QStringLiteral("%1: %2").arg(loc.displayName(), why));
    }
    if (error)
        error->clear();
    return db;
}

QSqlDatabase openSqlite(const QString &path, const QString &connectionName, QString *error)
{
    auto fail = [&](QSqlDatabase &db, const QString &why) { return openFailed(db, connectionName, why, error); };
    QSqlDatabase db = namedConnection(QStringLiteral("QSQLITE"), connectionName);
    if (!db.isValid())
        return fail(db, QStringLiteral("The SQLite driver is not available."));
    db.close();
    db.setDatabaseName(archiveUri(path));
    // Without QSQLITE_OPEN_URI the "file:" text would be taken as a plain file name and mode=rw
    // would have no effect. The busy timeout is in milliseconds: a locked database is retried for
    // up to five seconds before a statement fails.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open())
        return fail(db, QStringLiteral("%1: %2").arg(path, sqlErrorText(db.lastError())));

    // Opening is lazy: reading the schema shows whether this is a database.
    {
        // The query lives in its own block so that it ends before the handle is returned; on
        // failure it is finished and reset first, because fail() removes the connection.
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

} // namespace

QSqlDatabase openArchiveConnection(const QString &location, const QString &connectionName,
                                   QString *error)
{
    // A location that cannot be parsed has its reason put into `error` by the parser, so nothing
    // is added here.
    const std::optional<ArchiveLocation> loc = parseArchiveLocation(location, error);
    if (!loc)
        return QSqlDatabase();
    return loc->isPostgres() ? openPostgres(*loc, connectionName, error)
                             : openSqlite(loc->path, connectionName, error);
}

namespace {

// Runs `statements` and then `alsoCreate` in one transaction, begun by
// `begin` (empty: the caller began it), and commits it; the first failure
// is the result, with the transaction rolled back.
QString buildSchema(QSqlDatabase db, const QString &begin, const QStringList &statements,
                    const ArchiveCreationHook &alsoCreate)
{
    QString failure;
    QSqlQuery q(db);
    // Once a failure is recorded later calls execute nothing, so the loop needs no exit of its own
    // and the first reason is the one kept. finish() releases each statement before the next one,
    // the hook or the COMMIT runs.
    auto run = [&](const QString &sql) {
        if (failure.isEmpty() && !q.exec(sql))
            failure = sqlErrorText(q.lastError());
        q.finish();
    };
    if (!begin.isEmpty())
        run(begin);
    for (const QString &statement : statements)
        run(statement);
    // The hook comes after the archive's own statements and can refer to their tables. Its refusal
    // rolls those back as well.
    if (failure.isEmpty() && alsoCreate) {
        QString why;
        if (!alsoCreate(db, &why))
            failure = why;
    }
    // COMMIT goes through run(), so an error in it becomes the result like one in any statement
    // before it.
    if (failure.isEmpty())
        run(QStringLiteral("COMMIT"));
    else
        q.exec(QStringLiteral("ROLLBACK"));
    return failure;
}

bool createPostgresArchive(const ArchiveLocation &loc, const ArchiveCreationHook &alsoCreate, QString *error)
{
    const QString connectionName = QStringLiteral("ordenix-create-archive");
    QString failure;
    {
        // The handle stays inside this block and dropConnection() clears it at the end. If opening
        // failed, `failure` already holds the reason and the connection is already gone.
        QSqlDatabase db = openPostgres(loc, connectionName, &failure);
        if (db.isOpen()) {
            // Under the writers' lock: two creators, or a creator and a
            // writer, cannot both find the database empty.
            if (!beginWrite(db, &failure)) {
            } else {
                // The lookup can throw DataError. It is caught here and turned into text, so that
                // the transaction is still rolled back and the connection dropped below.
                try {
                    if (archiveHasObject(db, QStringLiteral("table"), QStringLiteral("Messages")))
                        failure = QStringLiteral("%1 already holds a Messages table; it was left unchanged.")
                                      .arg(loc.displayName());
                } catch (const DataError &e) {
                    failure = e.message();
                }
                if (failure.isEmpty()) {
                    // `begin` is empty because beginWrite() has already begun the transaction. The
                    // COMMIT or ROLLBACK in buildSchema() ends it and with it the writers' lock.
                    failure = buildSchema(db, QString(), archiveSchemaStatements(ArchiveEngine::PostgreSQL), alsoCreate);
                    if (!failure.isEmpty())
                        failure = QStringLiteral("cannot create the archive in %1: %2").arg(loc.displayName(), failure);
                } else {
                    // Nothing has been written at this point; the rollback ends the transaction
                    // and gives the lock back.
                    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
                }
            }
            dropConnection(db, connectionName);
        }
    }
    if (error)
        *error = failure;
    return failure.isEmpty();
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
    // lstat() does not follow links, so a symbolic link counts as existing even when its target is
    // missing. This is only an early answer; the link() below decides.
    if (::lstat(target.constData(), &st) == 0)
        return complain(QStringLiteral("%1 already exists; it was left unchanged.").arg(path));

    // The schema is built in a private file beside the target and moved into
    // place only if nothing has appeared there meanwhile.
    QByteArray temp = target + ".new-XXXXXX";
    // mkstemp() writes the unique name into `temp` and creates the file, readable by its owner
    // alone. The file has to exist because openSqlite() never creates one, and SQLite takes an
    // empty file as an empty database.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return complain(QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    ::close(fd);
    // Covers the file and the side files SQLite may leave next to it in either journal mode.
    auto removeTemp = [&] {
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            ::unlink((temp + suffix).constData());
    };

    const QString connectionName = QStringLiteral("ordenix-create-archive");
    QString failure;
    {
        QSqlDatabase db = openSqlite(QFile::decodeName(temp), connectionName, &failure);
        if (db.isOpen()) {
            // WAL lets each row be committed cheaply and synced in one go.
            {
                // The journal mode is set before buildSchema() begins, as it cannot be switched to
                // WAL inside a transaction. It is stored in the file, so later connections find it
                // there. The block ends the query first.
                QSqlQuery q(db);
                if (!q.exec(QStringLiteral("PRAGMA journal_mode = WAL")))
                    failure = sqlErrorText(q.lastError());
            }
            if (failure.isEmpty())
                failure = buildSchema(db, QStringLiteral("BEGIN"), archiveSchemaStatements(ArchiveEngine::SQLite), alsoCreate);
            // Closing the last connection moves the WAL's content into the main file. This must
            // come before the sync and the link, which deal with the main file alone.
            dropConnection(db, connectionName);
        }
    }
    if (!failure.isEmpty()) {
        removeTemp();
        return complain(QStringLiteral("cannot create %1: %2").arg(path, failure));
    }
    // Synced before it gets its name, so that after a crash the final name does not stand for a
    // half-written file.
    syncPath(temp, O_RDONLY);

    // link() fails with EEXIST rather than replace a file, so the check and the naming are one
    // step and a file made since the lstat() survives.
    if (::link(temp.constData(), target.constData()) != 0) {
        const int linkErr = errno;
        if (linkErr == EEXIST) {
            removeTemp();
            return complain(QStringLiteral("%1 already exists; it was left unchanged.").arg(path));
        }
        // File systems without hard links: a rename that never replaces.
        if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0) {
            // Saved at once, because the unlink() calls in removeTemp() can change errno.
            const int err = errno;
            removeTemp();
            if (err == EEXIST)
                return complain(QStringLiteral("%1 already exists; it was left unchanged.").arg(path));
            return complain(QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err))));
        }
    }
    // After link() this removes only the second name and the archive stays under the first. After
    // a rename the temporary name is already gone and the unlink() finds nothing.
    removeTemp();
    // The new name is an entry in the folder, which needs a sync of its own to survive a crash.
    syncPath(QFile::encodeName(info.absolutePath()), O_RDONLY | O_DIRECTORY);
    return true;
}

} // namespace

bool createArchive(const QString &location, QString *error, const ArchiveCreationHook &alsoCreate)
{
    // Checked ahead of the parser, which would also refuse a blank text, so that the message names
    // the option.
    if (location.trimmed().isEmpty()) {
        if (error)
            *error = QStringLiteral("--create-archive needs the path of the new archive.");
        return false;
    }
    const std::optional<ArchiveLocation> loc = parseArchiveLocation(location, error);
    if (!loc)
        return false;
    return loc->isPostgres() ? createPostgresArchive(*loc, alsoCreate, error)
                             : createSqliteArchive(loc->path, alsoCreate, error);
}

int createArchiveCommand(const QString &location, const ArchiveCreationHook &alsoCreate)
{
    QString error;
    if (createArchive(location, &error, alsoCreate))
        return 0;
    const QByteArray line = QStringLiteral("ordenix-server: %1\n").arg(error).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    return 1;
}
