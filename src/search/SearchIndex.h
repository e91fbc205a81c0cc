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
// program wrote it. Indexing inside an insert trigger instead costs FTS5 a
// new segment for every committed row, about four times the row insert
// itself when each row is committed alone as the archive pass does.
//
// A row is in the index when its ID is at most Done or in (Target,
// CaughtUp], and it is not queued.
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
//
// Each engine's tables, triggers, build and catch-up are in one place:
// SqliteSearch.cpp and PostgresSearch.cpp (SearchEngine.h). These
// functions turn the DataError of a failure into `error`.
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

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

// Whether the index is installed and complete.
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
