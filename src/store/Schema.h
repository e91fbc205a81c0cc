#pragma once
// The archive's schema, defined in this one place.
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Statements that turn an empty SQLite file into an empty archive: the
// Messages table (ID counter, text columns without length limits, RecvDate
// as "yyyy-MM-dd HH:mm:ss" text), the schema version, and the side tables
// MessageSources with its chain head (see MessageSources.h) and
// MessageOriginals (see MessageOriginals.h).
QStringList archiveSchemaStatements();

// Value of PRAGMA user_version written by archiveSchemaStatements().
constexpr int ArchiveSchemaVersion = 1;

// Whether the archive has the schema object `name` of `type` ("table",
// "index", ...), and whether `table` has `column`. Throw DataError.
bool archiveHasObject(QSqlDatabase db, const QString &type, const QString &name);
bool archiveHasColumn(QSqlDatabase db, const QString &table, const QString &column);
