#pragma once
// Running a parsed query against an archive with the search index, and the
// command line's search.
#include "search/SearchQuery.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <cstdio>

struct SearchHit
{
    qint64 id = 0;
    QString date; // "yyyy-MM-dd HH:mm:ss" as RecvDate holds it
    QString from;
    QString subject;
    // The part of the message the hit names (SearchQuery::partWhere()): its
    // MIME part number ("2", "1.3") and its file name (empty without one);
    // the path is empty when no part matched a term.
    QString partPath;
    QString partFileName;
};

// The hits of `q`, newest first (by date, then by ID, both descending; rows
// without a readable date last), `limit` of them from `offset` on. On a
// database error returns nothing and sets `error` to the data layer's text.
QList<SearchHit> runSearch(QSqlDatabase db, const SearchQuery &q, int limit, int offset,
                           QString *error);

// The number of hits of `q`; -1 on a database error (`error` set).
qint64 countSearch(QSqlDatabase db, const SearchQuery &q, QString *error);

// Prints the newest `limit` hits of `query` in the archive at `archivePath`
// to `out`, one a line: ID, date, sender and subject separated by tabs, and
// for a hit that names a part (SearchHit) a fifth column "[in invoice.pdf]"
// ("[in part 1.2]" without a file name); or with `json` one JSON object a
// line: "id", "date", "from", "subject", and for a hit that names a part
// "part": {"path": "2", "fileName": "invoice.pdf"} (null without a name).
// Builds the index first when it is missing or unfinished (a progress bar
// on stderr when that is a terminal), and indexes the attachments waiting
// first when they are few (catchUpAttachmentsBeforeSearch).
// Returns 0 with hits (all of them written to `out`), 1 without, 2 for a
// query that cannot be read, 3 when the archive cannot be opened or
// searched or the hits could not be written; messages go to stderr.
int searchCommand(const QString &archivePath, const QString &query, int limit, bool json,
                  FILE *out);
