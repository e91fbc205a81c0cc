#pragma once
// The message as it came from the server, kept beside its row: one row of
// MessageOriginals per Messages row archived since originals are kept, its
// bytes (CRLF line ends, dot-stuffing undone) compressed as one zstd frame.
// Written by MessageSources::record() in the row's own transaction; rows
// archived before have none.
#include "store/ArchiveEngine.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QStringList>

#include <optional>

// CREATE TABLE IF NOT EXISTS for the originals table.
QStringList messageOriginalsStatements(ArchiveEngine engine = ArchiveEngine::SQLite);

// The stored original of Messages row `messageId`: nullopt when that row has
// none (archived before originals were kept); throws DataError on a database
// error or a blob that does not decompress.
std::optional<QByteArray> readOriginal(QSqlDatabase db, qint64 messageId);
