#pragma once
// The parts of each archived message, as a side view beside its row (the
// Messages columns and the fixed rules that fill them never change): what
// the MIME walk of its kept original found (src/parts), and the text of each
// attachment (src/extract). Written in the background after the rows are
// stored (AttachmentIndex in src/search), read by the search, --status and
// the details window. Tables created unquoted, so that the same SQL works in
// SQLite and PostgreSQL. A new archive has them from the start
// (archiveSchemaStatements); an older one gets them from ensurePartRecords()
// the first time the attachments are indexed.
//
//   PartScans     one row per message the walk has seen:
//     MessageID   INTEGER PRIMARY KEY (Messages.ID)
//     Parts       INTEGER NOT NULL: leaf parts listed
//     Attachments INTEGER NOT NULL: of them, attachments (a file name, or
//                 the disposition "attachment")
//     Problem     TEXT: why the walk stopped short, or "no original is kept"
//                 (then Parts = 0), or why the original could not be read
//                 (then Parts = 0 too), or NULL
//   MessageParts  one row per leaf part:
//     PartID       INTEGER PRIMARY KEY (PostgreSQL: an identity column, as
//                  BIGSERIAL); parts of one message have consecutive IDs in
//                  the order the walk listed them
//     MessageID    INTEGER NOT NULL
//     Path         TEXT NOT NULL ("1", "2.1": the MIME part number)
//     FileName     TEXT (decoded; NULL without one)
//     ContentType  TEXT NOT NULL (lower case)
//     Charset      TEXT (Content-Type's charset parameter, lower case; NULL
//                  without one): what the text extraction is told
//     Disposition  TEXT ("attachment", "inline" or NULL)
//     DecodedSize  INTEGER NOT NULL (-1 when not decoded: over the limit)
//     Sha256       BLOB / bytea (NULL when not decoded)
//     IsAttachment INTEGER NOT NULL (0 or 1)
//     Status       INTEGER NOT NULL (PartStatus)
//     Format       TEXT ("pdf", "docx", ... as the extractor read it)
//     Reason       TEXT (why not indexed: "not indexed: ...", plain; for an
//                  Indexed part whose text was cut at the extractor's limit,
//                  what was kept: "the text is longer than 1 MB: ...")
//     Content      TEXT (the extracted text; NULL unless Indexed)
//     UNIQUE (MessageID, Path), which is also the index on MessageID; an
//     index on (Status, PartID) for the parts still waiting and the counts.
// A message is waiting for the walk while it has no PartScans row (a
// message without an original gets one too, with its Problem); a part is
// waiting for its text while its Status is Waiting. A message deleted from
// Messages takes its rows with it (a trigger on Messages, AFTER DELETE).
#include "store/ArchiveEngine.h"

#include <QSqlDatabase>
#include <QStringList>

enum class PartStatus : int {
    Waiting = 0,      // listed; its text is still to be extracted
    Indexed = 1,      // Content holds its text
    Unsupported = 2,  // a format that is not read (Reason says which)
    Failed = 3,       // extraction failed, crashed, or hit a limit (Reason)
    NotNeeded = 4,    // the message's own body text (indexed with the
                      // message), or a forwarded message whose own parts
                      // are listed after it
};

// CREATE TABLE / INDEX / TRIGGER IF NOT EXISTS for both tables (PostgreSQL:
// the trigger's function too).
QStringList partRecordStatements(ArchiveEngine engine = ArchiveEngine::SQLite);

// Whether the archive has both tables. Throws DataError.
bool hasPartRecords(QSqlDatabase db);

// Creates the tables when missing (an archive made before they existed, or
// by another tool), in a write transaction of its own (or the caller's,
// when one is open on `db`). Does nothing, and writes nothing, when they
// are there. Throws DataError.
void ensurePartRecords(QSqlDatabase db);

// How many parts are in each state, and how many messages the walk has not
// seen yet (messages without a PartScans row).
struct PartCounts
{
    qint64 messagesWaiting = 0;
    qint64 waiting = 0;
    qint64 indexed = 0;
    qint64 unsupported = 0;
    qint64 failed = 0;
    qint64 notNeeded = 0;
};
// When the tables are missing every message is waiting for the walk and
// the part counts are zero. Throws DataError.
PartCounts partCounts(QSqlDatabase db);
