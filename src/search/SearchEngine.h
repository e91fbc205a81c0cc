#pragma once
// What the search does differently in each engine, in one object each:
// the index's tables, triggers and statements, its build and its catch-up,
// and how a compiled query is run. SqliteSearch.cpp holds the FTS5 one,
// PostgresSearch.cpp the one over SearchRows' tsvectors; the query
// compiler's side of each engine (SearchCompiler.h) lives beside it.
// searchEngineOf() picks one from the connection; nothing else in the
// search tells the engines apart.
//
// Every call throws DataError (store/Sql.h) on a database failure; the
// functions of SearchIndex.h and ArchiveSearch.h turn it into their
// results.
#include "search/ArchiveSearch.h"
#include "search/SearchQuery.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <functional>

// Between two batches of a catch-up: told the rows asked of the batch just
// committed and how long its transaction held the archive (ns), returns
// the rows of the next batch, or 0 to stop there.
using CatchUpPacer = std::function<int(int rows, qint64 heldNs)>;

class SearchEngine
{
public:
    virtual ~SearchEngine() = default;

    // ---- The index (SearchIndex.h says what each engine keeps)
    // Installs the index's tables, triggers (and in PostgreSQL its
    // functions and indexes) when missing, in a write transaction of its
    // own, or in the caller's when one is open on `db`.
    virtual void install(QSqlDatabase db) const = 0;
    // Indexes what was written since the last time, `batchSize` rows to a
    // transaction (the first one, with `pacer` set, which sizes the others).
    // False when the pacer stopped it before the end.
    virtual bool catchUp(QSqlDatabase db, int batchSize, const CatchUpPacer &pacer = {}) const = 0;
    // The build's part of a batch: indexes the rows with IDs in
    // (after, upTo], inside the build's transaction.
    virtual void indexRows(QSqlDatabase db, qint64 after, qint64 upTo) const = 0;
    // After a build that indexed rows, and its catch-up.
    virtual void finishBuild(QSqlDatabase db) const = 0;
    // Whether every row is indexed as it is written (nothing is ever left
    // for a catch-up).
    virtual bool indexesAsRowsAreWritten() const = 0;
    // Whether the index of the attachments is installed: an index installed
    // before it existed gets it from install(), which a build runs for it.
    virtual bool partsIndexed(QSqlDatabase db) const = 0;

    // ---- The search (ArchiveSearch.h); `q` is valid, `limit` and `offset`
    // are not negative.
    virtual QList<SearchHit> hits(QSqlDatabase db, const SearchQuery &q, int limit, int offset) const = 0;
    virtual qint64 count(QSqlDatabase db, const SearchQuery &q) const = 0;
};

const SearchEngine &sqliteSearch();
const SearchEngine &postgresSearch();
// The one of `db`'s engine.
const SearchEngine &searchEngineOf(const QSqlDatabase &db);

// A hit's date as RecvDate holds it ("yyyy-MM-dd HH:mm:ss"): made from
// SentAt, or `recvDate` itself for a row without a readable date.
QString searchHitDate(const QVariant &sentAt, const QVariant &recvDate);
