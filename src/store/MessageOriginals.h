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

// How a stored original was checked: against the SHA-256 of its source
// record, or not at all (no record names the row).
enum class OriginalCheck { MatchesRecord, NoRecord };

// The stored original of Messages row `messageId`: nullopt when that row has
// none (archived before originals were kept). Never more than `maxBytes`
// is decompressed, whatever the row claims; the bytes are checked against
// the SHA-256 of the row's source record when it has one (`check` says
// whether it had). Throws DataError on a database error, a blob that does
// not decompress, an original larger than `maxBytes`, or one that does not
// match its record; its sentence begins "The original of message N".
std::optional<QByteArray> readOriginal(QSqlDatabase db, qint64 messageId, qint64 maxBytes = qint64(1) << 32,
                                       OriginalCheck *check = nullptr);
