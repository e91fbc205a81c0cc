#pragma once
// The archive's full-text index, kept in step by the database itself.
//
// SearchText: an FTS5 table over Subject, MailFrom, MailTo, MailCC,
// MessageBody, Attachment and Category, with Messages as its external
// content (rowid = Messages.ID). It stores only the index, not a second copy
// of the text; the columns are read from Messages when needed. Words are
// split by the unicode61 tokenizer with diacritics removed, so addresses
// become their parts: "joerg@example.org" is the words joerg, example, org,
// and from:joerg@ or from:example.org find it as a word or a phrase.
//
// SearchRows: one row per message with SentAt, the message's date in seconds
// since 1970 UTC (from RecvDate, the date line of the message as the archive
// stores it, "yyyy-MM-dd HH:mm:ss"; NULL when that text is no such date or is
// the archive's zero date), and HasAttachment. Both are computed in SQL, so
// rows written by any program get them.
//
// What is not yet in the index is known without work at insert time:
//  - rows that existed when the index was installed: IDs in (Done, Target],
//    indexed by buildSearchIndex() in batches (resumable: Done is stored
//    with each batch);
//  - rows added since: IDs above CaughtUp (new rows always get higher IDs);
//  - rows changed or inserted with an ID of their own below CaughtUp: the
//    SearchPending queue, filled by the triggers on Messages (AFTER INSERT,
//    UPDATE, DELETE). An updated or deleted row also leaves the index at
//    once, from the trigger, as its old text is needed for that.
// updateSearchIndex() indexes the queue and the rows above CaughtUp in
// batches; runSearch() calls it first, so a search sees every row, whichever
// program wrote it. So that this costs the first search after many new rows
// nothing, the writers catch up right after they stored their rows:
// catchUpSearchIndex() in paced batches, on the thread of a SearchCatchUp
// after each check, and at the end of --import (searchIndexCatchUp). Indexing inside an insert trigger instead costs FTS5 a
// new segment for every committed row, about four times the row insert
// itself when each row is committed alone as the archive pass does.
//
// A row is in the index when its ID is at most Done or in (Target,
// CaughtUp], and it is not queued.
//
// The attachments (store/PartRecords.h: MessageParts, PartScans, written in
// the background by AttachmentIndex.h) are indexed as they are written:
// SearchParts is an FTS5 table over MessageParts' Content and FileName with
// MessageParts as its external content (rowid = PartID), kept by triggers
// on MessageParts (AFTER INSERT, UPDATE OF PartID, Content, FileName,
// DELETE); a part is found by its text once that is written (Indexed), by
// its name from its listing on. Triggers on PartScans keep SearchRows'
// HasAttachment in step with the walk (SearchQuery.h says how it is
// decided). A search starts from the rows; the messages with a part that
// a plain word of the query matches are tested against the whole query
// one by one (SqliteSearch.cpp).
//
// In a PostgreSQL archive the index is SearchRows alone, one row per
// message with SentAt, HasAttachment and the message's words as tsvectors
// (GIN indexes; see PostgresSearch.cpp for what each holds), written by a
// trigger on Messages (AFTER INSERT, UPDATE, DELETE) in the writer's own
// transaction, so there is nothing to catch up with before a search.
// Words are split as SearchTokens.h says and folded by the 'simple'
// configuration; accents are removed with the server's own Unicode
// normalisation when the database is UTF-8 (no extension needed; else
// they stay, and "cafe" does not find "café" as it does in SQLite). Rows
// that existed when the index was installed, (Done, Target] in
// SearchIndexState, are indexed by buildSearchIndex() as in SQLite.
// Its attachments: SearchParts, one row per part of MessageParts with its
// text and its file name as tsvectors (GIN indexes), written by a trigger
// on MessageParts; the words of a message's parts with text also follow
// its own in its row's Words (a gap between them, as many as a tsvector's
// 1 MB holds), so that a plain word finds them through the same index; a
// trigger on PartScans keeps HasAttachment in step with the walk.
//
// Both engines install the attachments' index with the rest (and their
// tables from store/PartRecords.h when missing); an index installed before
// it had it is not complete (hasSearchIndex() is false) until a build adds
// it, with the parts listed before.
//
// Each engine's tables, triggers, build and catch-up are in one place:
// SqliteSearch.cpp and PostgresSearch.cpp (SearchEngine.h). These
// functions turn the DataError of a failure into `error`.
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

// CREATE ... IF NOT EXISTS statements for SQLite's tables and triggers
// above, and the state row. Run them in one transaction.
QStringList searchIndexStatements();

// Installs the index's tables, triggers (and in PostgreSQL its functions
// and indexes) in one write transaction (beginWrite), when missing: for a
// new archive right after it is made, so that its index is complete from
// the first row on. Idempotent; rows already in the archive are left to
// buildSearchIndex(). Called inside a transaction of the caller's (the
// archive's creation), it runs in that one and leaves its end to the
// caller. False with `error` set on a database error.
bool installSearchIndex(QSqlDatabase db, QString *error);

// Whether the index is installed and complete, the attachments' with it.
bool hasSearchIndex(QSqlDatabase db);

// Indexes the queued rows and those above CaughtUp, `batchSize` to a
// transaction (SQLite; nothing to do in PostgreSQL).
bool updateSearchIndex(QSqlDatabase db, QString *error, int batchSize = 5000);

// Installs the index when missing and indexes the rows not yet covered, in
// batches of one transaction each. `progress(done, total)` is called after
// every batch (counts of message IDs); returning false stops the build,
// which then returns false with `error` set to "Indexing cancelled". Ends by
// indexing the pending rows and, after a build, merging the index's segments
// (PostgreSQL: gathering the planner's figures on SearchRows).
bool buildSearchIndex(QSqlDatabase db,
                      const std::function<bool(qint64 done, qint64 total)> &progress,
                      QString *error, int batchSize = 5000);

// How a catch-up beside the archive's writers shares the archive with them.
struct CatchUpPace
{
    // Rows of the first batch. With `batchMs` the next ones are sized so
    // that each transaction holds the archive about that long; else each
    // has `batchRows`.
    int batchRows = 1000;
    int batchMs = 0;
    // Waited after each batch: longer than a writer waiting for the archive
    // sleeps between two tries (SQLite: 100 ms at most), so that it has the
    // archive before the next batch, and is delayed by one batch at most.
    // `pause(ms)` waits and returns false to stop there (also called with 0
    // when `pauseMs` is 0); unset: a plain sleep.
    int pauseMs = 0;
    std::function<bool(int ms)> pause;
};

// Indexes the rows written since the index last caught up, as a search does
// first, in batches of one transaction each (each stores how far it got, so
// a killed catch-up loses at most its batch under way). Nothing to do when
// the index is not installed, nor in PostgreSQL. False with `error` set on
// a database error, or to "Indexing cancelled" when `pace.pause` stopped it.
bool catchUpSearchIndex(QSqlDatabase db, const CatchUpPace &pace, QString *error);

// The rows a search would index first: those above CaughtUp and the queued
// ones (0 in PostgreSQL and without an index); -1 on a database error.
qint64 searchIndexBacklog(QSqlDatabase db);

// For a writer that indexes the rows it stored itself: catches the index up
// at once, in full batches without pauses; with `progress` a bar
// ("Indexing") on stderr when that is a terminal. A failure is told on `err`
// once; the rows are then left to the next search. --import calls it once,
// at its end: called after each of its batches instead it made the import
// of 40,000 messages 37 % slower, against 26 % for the indexing at the end
// (bench/search).
std::function<void(QSqlDatabase db)> searchIndexCatchUp(FILE *err, bool progress);
