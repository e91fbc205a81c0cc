/*
 * Opening and creating both start by parsing the location, then hand over to the engine that the
 * parsed kind selects. The helpers above them deal with named Qt connections and run a new
 * archive's schema in one transaction. Failures travel back as text, through an error pointer or
 * as the returned string.
 */
#include "store/ArchiveDatabase.h"

#include "store/ArchiveConnection.h"
#include "store/ArchiveEngine.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <cstdio>

void dropConnection(QSqlDatabase &db, const QString &connectionName)
{
    db.close();
    // Qt wants no live handle on a connection when it is removed, so the caller's own handle is
    // emptied first. Copies held elsewhere would still count as in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

QSqlDatabase openFailed(QSqlDatabase &db, const QString &connectionName, const QString &why, QString *error)
{
    if (error)
        *error = why;
    if (db.isValid())
        dropConnection(db, connectionName);
    return QSqlDatabase();
}

QSqlDatabase namedConnection(const QString &driver, const QString &connectionName)
{
    // The false returns an existing connection without opening it; driver matters just for a new
    // name.
    return QSqlDatabase::contains(connectionName) ? QSqlDatabase::database(connectionName, false)
                                                  : QSqlDatabase::addDatabase(driver, connectionName);
}

QString buildSchema(WriteTransaction &tx, const QStringList &statements, const ArchiveCreationHook &alsoCreate)
{
    QSqlDatabase db = tx.database();
    try {
        for (const QString &statement : statements)
            Sql::exec(db, statement);
        if (alsoCreate) {
            QString why;
            if (!alsoCreate(db, &why)) {
                tx.rollback();
                return why;
            }
        }
        // The commit stays inside the try, so a DataError from it also rolls back and becomes the
        // result.
        tx.commit();
    } catch (const DataError &e) {
        tx.rollback();
        return e.message();
    }
    return {};
}

QSqlDatabase openArchiveConnection(const QString &location, const QString &connectionName,
                                   QString *error)
{
    const std::optional<ArchiveLocation> loc = parseArchiveLocation(location, error);
    if (!loc)
        return QSqlDatabase();
    return engineFor(loc->engine).open(*loc, connectionName, error);
}

bool createArchive(const QString &location, QString *error, const ArchiveCreationHook &alsoCreate)
{
    // Tested before parsing, so a blank option gets a message naming the option instead of the
    // parser's general one.
    if (location.trimmed().isEmpty()) {
        if (error)
            *error = QStringLiteral("--create-archive needs the path of the new archive.");
        return false;
    }
    const std::optional<ArchiveLocation> loc = parseArchiveLocation(location, error);
    if (!loc)
        return false;
    return engineFor(loc->engine).create(*loc, alsoCreate, error);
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
