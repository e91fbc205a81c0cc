#pragma once
// Opening and creating the SQLite archive. Opening never creates a file.
#include <QSqlDatabase>
#include <QString>

// Opens an existing archive under `connectionName`; on failure returns an
// invalid (closed) database and sets `error` to the data layer's message.
QSqlDatabase openArchiveConnection(const QString &path, const QString &connectionName,
                                   QString *error);

// --create-archive: creates an empty archive with the Messages table.
// Refuses an existing path (message on stderr). Returns the exit status.
int createArchiveCommand(const QString &path);
