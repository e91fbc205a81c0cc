#pragma once
// Opening and creating the archive: an SQLite file or a PostgreSQL database
// (ArchiveEngine.h). Opening never creates anything.
#include <QSqlDatabase>
#include <QString>

#include <functional>

// Opens the existing archive at `location` (a path or a postgresql:// URL)
// under `connectionName`; on failure returns an invalid (closed) database
// and sets `error` to a sentence with the data layer's message.
QSqlDatabase openArchiveConnection(const QString &location, const QString &connectionName,
                                   QString *error);

// Tables made beside the archive's own when it is created (the search
// index), in the same transaction. False with `error` set to refuse.
using ArchiveCreationHook = std::function<bool(QSqlDatabase db, QString *error)>;

// Creates an empty archive: a new file (refused when the path exists), or
// the schema in an existing PostgreSQL database (refused when it holds a
// Messages table already). False with `error` set on failure.
bool createArchive(const QString &location, QString *error, const ArchiveCreationHook &alsoCreate = {});

// --create-archive: createArchive() with the failure on stderr. Returns the
// exit status.
int createArchiveCommand(const QString &location, const ArchiveCreationHook &alsoCreate = {});
