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
// the archive's zero date), and HasAttachment. Both are computed in SQL by
// the triggers, so rows written by any program get them.
//
// Triggers on Messages (AFTER INSERT, UPDATE, DELETE) keep both tables in
// step. Rows that existed when the triggers were installed are indexed by
// buildSearchIndex() in batches; SearchIndexState holds how far it got
// (Done) and where it has to go (Target, the highest ID at install time).
// A row is in the index when its ID is above Target or at most Done, and the
// triggers touch the index only for such rows, so a half-built index stays
// consistent and a stopped build resumes where it stopped.
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

// CREATE ... IF NOT EXISTS statements for the tables and triggers above, and
// the state row. Run them in one transaction.
QStringList searchIndexStatements();

// Whether the index is installed and complete.
bool hasSearchIndex(QSqlDatabase db);

// Installs the index when missing and indexes the rows not yet covered, in
// batches of one transaction each. `progress(done, total)` is called after
// every batch (counts of message IDs); returning false stops the build,
// which then returns false with `error` set to "Indexing cancelled". Ends by
// merging the index's segments.
bool buildSearchIndex(QSqlDatabase db,
                      const std::function<bool(qint64 done, qint64 total)> &progress,
                      QString *error, int batchSize = 5000);
