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
// Triggers on Messages (AFTER INSERT, UPDATE, DELETE) record every change:
// an inserted or updated row goes into SearchPending, and an updated or
// deleted row leaves the index at once (its old text is needed for that).
// updateSearchIndex() indexes the pending rows in batches; runSearch() calls
// it first, so a search always sees every row. Indexing inside the insert
// trigger itself costs FTS5 a new segment for every committed row, about
// four times the cost of the row insert when each row is committed alone as
// the archive pass does; queuing the ID keeps the insert cost low.
//
// Rows that existed when the triggers were installed are indexed by
// buildSearchIndex() in batches; SearchIndexState holds how far it got
// (Done) and where it has to go (Target, the highest ID at install time).
// The triggers look only after rows whose ID is above Target or at most
// Done, so a half-built index stays consistent and a stopped build resumes
// where it stopped. A row is in the index when it is in that zone and not
// pending.
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

// CREATE ... IF NOT EXISTS statements for the tables and triggers above, and
// the state row. Run them in one transaction.
QStringList searchIndexStatements();

// Whether the index is installed and complete.
bool hasSearchIndex(QSqlDatabase db);

// Indexes the rows waiting in SearchPending, `batchSize` to a transaction.
bool updateSearchIndex(QSqlDatabase db, QString *error, int batchSize = 5000);

// Installs the index when missing and indexes the rows not yet covered, in
// batches of one transaction each. `progress(done, total)` is called after
// every batch (counts of message IDs); returning false stops the build,
// which then returns false with `error` set to "Indexing cancelled". Ends by
// indexing the pending rows and, after a build, merging the index's segments.
bool buildSearchIndex(QSqlDatabase db,
                      const std::function<bool(qint64 done, qint64 total)> &progress,
                      QString *error, int batchSize = 5000);
