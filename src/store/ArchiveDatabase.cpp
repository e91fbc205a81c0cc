#include "store/ArchiveDatabase.h"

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
    const QString abs = QFileInfo(path).absoluteFilePath();
    return QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(abs, "/"))
        + QStringLiteral("?mode=rw");
}

void dropConnection(QSqlDatabase &db, const QString &connectionName)
{
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

void syncPath(const QByteArray &path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

QSqlDatabase openArchiveConnection(const QString &path, const QString &connectionName,
                                   QString *error)
{
    auto fail = [&](QSqlDatabase &db, const QString &why) {
        if (error)
            *error = why;
        if (db.isValid())
            dropConnection(db, connectionName);
        return QSqlDatabase();
    };

    QSqlDatabase none;
    if (path.trimmed().isEmpty())
        return fail(none, QStringLiteral("No archive file is set."));

    QSqlDatabase db = QSqlDatabase::contains(connectionName)
        ? QSqlDatabase::database(connectionName, false)
        : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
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

int createArchiveCommand(const QString &path)
{
    auto complain = [&](const QString &text) {
        const QByteArray line = QStringLiteral("ordenix-server: %1\n").arg(text).toLocal8Bit();
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        return 1;
    };

    if (path.isEmpty())
        return complain(QStringLiteral("--create-archive needs the path of the new archive."));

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
        QString error;
        QSqlDatabase db = openArchiveConnection(QFile::decodeName(temp), connectionName, &error);
        if (!db.isOpen()) {
            failure = error;
        } else {
            QSqlQuery q(db);
            auto run = [&](const QString &sql) {
                if (failure.isEmpty() && !q.exec(sql))
                    failure = sqlErrorText(q.lastError());
                q.finish();
            };
            // WAL lets each row be committed cheaply and synced in one go.
            run(QStringLiteral("PRAGMA journal_mode = WAL"));
            run(QStringLiteral("BEGIN"));
            for (const QString &statement : archiveSchemaStatements())
                run(statement);
            run(QStringLiteral("COMMIT"));
            q = QSqlQuery();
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
    return 0;
}
