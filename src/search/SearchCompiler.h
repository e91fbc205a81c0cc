#pragma once
// The one walk of a parsed query (SearchQuery.h) into what an engine runs.
// The walk decides how the parts of a query combine: which parts can stay
// in the engine's text query (FTS5 MATCH, PostgreSQL's tsquery), which
// become SQL conditions over SearchRows r, and how an exclusion or an OR
// of both kinds is written. What a term is in an engine's text query, and
// how that engine writes "and", "or" and "but not" in it, is asked of a
// SearchDialect: ftsSearchDialect() (SqliteSearch.cpp) and
// tsquerySearchDialect() (PostgresSearch.cpp).
//
// Pure: no database here. Every user word reaches the text query only
// through a dialect's quoting and the SQL only as a bound value; the SQL
// text is made of the dialects' fixed pieces.
#include "search/SearchQuery.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

// The rows a subtree selects: those matching `text` (all rows when empty),
// minus those matching any of `negatives`, that meet every one of `sql`.
struct SearchPiece
{
    QString text;
    QStringList negatives;
    QStringList sql;
    QVariantList binds; // for `sql`, in order
};

class SearchDialect
{
public:
    virtual ~SearchDialect() = default;

    // ---- The leaves
    // A word, a "phrase" or a prefix, in every column or in one (a field
    // term): SearchNode::Term without `address`.
    virtual SearchPiece textTerm(const SearchNode &term) const = 0;
    // from:/to:/cc: with an address or the start of one.
    virtual SearchPiece addressTerm(const SearchNode &term) const = 0;
    // before:/after:/on: and has:attachment are conditions over SearchRows,
    // which both engines hold with the same columns.
    virtual SearchPiece dateTerm(const SearchNode &date) const;
    virtual SearchPiece hasAttachment() const;

    // ---- The engine's text query
    // Texts side by side: all must hold (none: empty).
    virtual QString allOf(const QStringList &texts) const = 0;
    // Texts joined by the engine's "or", without brackets around them.
    virtual QString anyOf(const QStringList &texts) const = 0;
    // `text` but not `anyNegative`.
    virtual QString without(const QString &text, const QString &anyNegative) const = 0;

    // ---- SQL conditions over r with one placeholder for a text query
    virtual QString matchCondition() const = 0;
    virtual QString noMatchCondition() const = 0;
    // The condition of an address term that may drive a search (the rows it
    // selects read first when they are few), or empty when the engine's
    // search does not start from addresses.
    virtual QString addressCondition() const { return {}; }
};

// A query compiled for one engine.
struct CompiledSearch
{
    // The text query every hit matches; empty when no positive text term
    // drives the query.
    QString text;
    // The further conditions over r, with `?` for `binds`.
    QString where;
    QVariantList binds;
    // The driving address term's bound value (see addressCondition()), and
    // `where` and `binds` without it.
    QString address;
    QString restWhere;
    QVariantList restBinds;
};

CompiledSearch compileSearch(const SearchNode &tree, const SearchDialect &dialect);

const SearchDialect &ftsSearchDialect();
const SearchDialect &tsquerySearchDialect();
