#pragma once
// The archive's schema, defined in this one place.
#include "store/ArchiveEngine.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Statements that turn an empty SQLite file or PostgreSQL database into an
// empty archive: the
// Messages table (ID counter, text columns without length limits, RecvDate
// as "yyyy-MM-dd HH:mm:ss" text), the schema version, and the side tables
// MessageSources with its chain head (see MessageSources.h) and
// MessageOriginals (see MessageOriginals.h).
QStringList archiveSchemaStatements(ArchiveEngine engine = ArchiveEngine::SQLite);

// Value of PRAGMA user_version written by archiveSchemaStatements() (in
// PostgreSQL: named in the comment on the Messages table).
constexpr int ArchiveSchemaVersion = 1;

// Whether the archive has the schema object `name` of `type` ("table",
// "index", "trigger", ...), and whether `table` has `column`, in either
// engine. Throw DataError.
bool archiveHasObject(QSqlDatabase db, const QString &type, const QString &name);
bool archiveHasColumn(QSqlDatabase db, const QString &table, const QString &column);

// The columns of Messages, in the schema's order, as it spells them: ID and
// the fourteen text columns after it. The one list the schema, the copy,
// the canonical names and the record sources are made from.
const QStringList &messageColumns();
// The same without ID.
const QStringList &messageTextColumns();
// The text columns joined by ", ", each after `prefix` ("m." gives
// "m.MailTo, m.MailFrom, ...").
QString messageColumnList(const QString &prefix = QString());

// The record source through which the archive pass and the import add
// rows: every text column of Messages, "Select Messages.MailTo, ... From
// Messages".
QString messageRecordSource();

// A column of Messages as the schema spells it ("mailto" -> "MailTo"); any
// other name unchanged.
QString canonicalColumnName(const QString &name);
