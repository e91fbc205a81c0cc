#pragma once
// The parts of each archived message, as a side view beside its row (the
// Messages columns and the fixed rules that fill them never change): what
// the MIME walk of its kept original found (src/parts), and the text of each
// attachment (src/extract). Written in the background after the rows are
// stored (AttachmentIndex in src/search), read by the search, --status and
// the details window. Tables created unquoted, so that the same SQL works in
// SQLite and PostgreSQL.
//
//   PartScans     one row per message the walk has seen:
//     MessageID   INTEGER PRIMARY KEY (Messages.ID)
//     Parts       INTEGER NOT NULL: leaf parts listed
//     Attachments INTEGER NOT NULL: of them, attachments (a file name, or
//                 the disposition "attachment")
//     Problem     TEXT: why the walk stopped short, or "no original is kept"
//                 (then Parts = 0), or NULL
//   MessageParts  one row per leaf part:
//     PartID       INTEGER PRIMARY KEY (PostgreSQL: BIGSERIAL)
//     MessageID    INTEGER NOT NULL
//     Path         TEXT NOT NULL ("1", "2.1": the MIME part number)
//     FileName     TEXT (decoded; NULL without one)
//     ContentType  TEXT NOT NULL (lower case)
//     Disposition  TEXT ("attachment", "inline" or NULL)
//     DecodedSize  INTEGER NOT NULL (-1 when not decoded: over the limit)
//     Sha256       BLOB / bytea (NULL when not decoded)
//     IsAttachment INTEGER NOT NULL (0 or 1)
//     Status       INTEGER NOT NULL (PartStatus)
//     Format       TEXT ("pdf", "docx", ... as the extractor read it)
//     Reason       TEXT (why not indexed: "not indexed: ...", plain)
//     Content      TEXT (the extracted text; NULL unless Indexed)
//     UNIQUE (MessageID, Path); an index on MessageID
// A message is waiting for the walk while it has no PartScans row; a part
// is waiting for its text while its Status is Waiting. A message deleted
// from Messages takes its rows with it (a trigger, or the next scan).
#include "store/ArchiveEngine.h"

#include <QSqlDatabase>
#include <QStringList>

enum class PartStatus : int {
    Waiting = 0,      // listed; its text is still to be extracted
    Indexed = 1,      // Content holds its text
    Unsupported = 2,  // a format that is not read (Reason says which)
    Failed = 3,       // extraction failed, crashed, or hit a limit (Reason)
    NotNeeded = 4,    // the message's own body text (indexed with the message)
};

// CREATE TABLE / INDEX IF NOT EXISTS for both tables.
QStringList partRecordStatements(ArchiveEngine engine = ArchiveEngine::SQLite);

// Creates the tables when missing (an archive made before they existed, or
// by another tool), in a write transaction of its own. Throws DataError.
void ensurePartRecords(QSqlDatabase db);

// How many parts are in each state, and how many messages the walk has not
// seen yet (messages with an original and no PartScans row).
struct PartCounts
{
    qint64 messagesWaiting = 0;
    qint64 waiting = 0;
    qint64 indexed = 0;
    qint64 unsupported = 0;
    qint64 failed = 0;
};
// Zero counts when the tables are missing. Throws DataError.
PartCounts partCounts(QSqlDatabase db);
