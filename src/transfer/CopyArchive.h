#pragma once
// --copy-archive FROM TO: one archive copied into another, between the two
// engines (an SQLite file or a postgresql:// URL) or within one. Every row of
// Messages keeps its ID, every MessageSources record is copied as it is
// (its RecordID, in SQLite tables made before RecordID existed the rowid;
// its ChainHash, ArchivedAt, ...), every MessageOriginals row and the
// ArchiveChain head, so the copy passes the archive check exactly as the
// source does.
//
// The copy goes in batches of messages (their records and originals with
// them), each its own durably committed write transaction on the target,
// taken with the archive's write lock. The same transaction records how far
// the copy has come in the target's side table
//   ArchiveCopies (Source TEXT PRIMARY KEY, LastMessageID BIGINT NOT NULL,
//                  Finished INTEGER NOT NULL)
// (Source: the source's absolute path, or user@host:port/database), so a
// copy killed at any moment resumes after its last committed batch, with no
// row twice and none missing. A later run after a finished copy copies only
// the rows the source gained since.
//
// The source is read in ID order, a page at a time (one original at a
// time). What is copied is the source as it stood when the copy started:
// rows archived into it meanwhile have higher IDs and wait for the next run.
//
// The target is made when it is missing (a file that does not exist, a
// PostgreSQL database without a Messages table). A target that has rows is
// refused unless it is a copy of the same source, finished or not, with no
// rows of its own added since. PostgreSQL text cannot hold U+0000: in a
// PostgreSQL target it becomes U+FFFD (and a byte string in an SQLite text
// column becomes text); the rows so changed are counted.
#include "store/ArchiveDatabase.h"

#include <QString>

#include <cstdio>
#include <functional>

struct CopyOptions
{
    // Messages per transaction.
    int batchMessages = 200;
    // Called after each committed batch with the last message ID it covers.
    // What it throws (DataError) ends the copy as a failure, the batches
    // committed so far kept.
    std::function<void(qint64 lastMessageId)> afterBatch;
    // Tables made beside the archive's own when the target is made (as
    // --create-archive makes them).
    ArchiveCreationHook alsoCreate;
};

struct CopyReport
{
    enum class Outcome {
        Copied,      // every row of the source is in the target now
        UpToDate,    // a finished copy, and the source has no rows since
        Refused,     // the target is not a copy of this source, or is the source
        Failed,      // reading or writing failed part way; a rerun resumes
        Unreadable,  // the source, or the target, cannot be opened or made
    };
    Outcome outcome = Outcome::Failed;
    QString error;            // why, for every outcome but Copied and UpToDate
    bool created = false;     // the target was made by this copy
    qint64 resumedAfter = -1; // message ID an unfinished or finished copy went on after; -1: new copy
    qint64 messages = 0;      // rows of Messages copied by this run
    qint64 sources = 0;       // MessageSources records copied
    qint64 originals = 0;     // MessageOriginals rows copied
    qint64 changedRows = 0;   // rows whose text had to change for PostgreSQL
};

// Copies `from` into `to`. Progress through TerminalProgress when
// `progress` is a terminal (nullptr: none).
CopyReport copyArchive(const QString &from, const QString &to, const CopyOptions &options, FILE *progress);

// The command: a summary on stdout, the reason on stderr when it did not
// go through. Exit status:
//   0  the target holds every row of the source (copied now, or already)
//   1  refused (the target has rows and is not a copy of this source, or
//      it is the source itself), or the copy failed part way (the batches
//      committed are kept; running it again resumes)
//   2  the source or the target cannot be opened or made (a missing
//      source, a source that is not an archive, an unreachable database)
int copyArchiveCommand(const QString &from, const QString &to, FILE *progressOut,
                       const ArchiveCreationHook &alsoCreate = {});
