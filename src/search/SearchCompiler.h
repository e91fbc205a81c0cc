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
// The attachments: attachment:, filename: and type: terms are conditions
// over r in both engines (partTerm(), typeTerm()). A plain word also holds
// for a message when one of its parts' text has it: PostgreSQL's r.Words
// holds those words too, so its text query needs nothing more; SQLite's
// SearchText cannot, so that engine's dialect gives partsText() for each
// plain word, and the search tests the messages of the parts they select
// against the query compiled by ftsExactSearchDialect(), where every word
// is a condition over the row and the parts (SqliteSearch.cpp). The part a
// hit names comes from partLookup() of each term not excluded.
//
// Pure: no database here. Every user word reaches the text query only
// through a dialect's quoting and the SQL only as a bound value; the SQL
// text is made of the dialects' fixed pieces.
#include "search/SearchQuery.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <utility>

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
    // attachment: and filename: (SearchNode::PartText, PartName): the
    // messages with a part whose text or file name matches.
    virtual SearchPiece partTerm(const SearchNode &term) const = 0;
    // type: over MessageParts, the same SQL in both engines.
    virtual SearchPiece typeTerm(const SearchNode &type) const;
    // A plain word term (no column, no address) as a text query over the
    // parts' index, or empty where the engine's text query covers the
    // parts already.
    virtual QString partsText(const SearchNode &) const { return {}; }

    // ---- The part a hit names
    // `term` (a plain word term, or one over the parts) as conditions over
    // one part p (MessageParts) of a hit: the part matches it, and for a
    // plain word the message's own text does not. No conditions: the term
    // names no part. This one answers type:.
    virtual SearchPiece partLookup(const SearchNode &term) const;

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
    // The dialect's partsText() of every plain word term, whichever its
    // sign, joined by its "or"; empty when there is none.
    QString partsText;
    // The plain word terms every hit has (the query, or a term beside the
    // others at its top, not excluded): each as the dialect's text query
    // (textTerm()) and its partsText(); only where the dialect gives those.
    QList<std::pair<QString, QString>> required;
    // The partsText() of the plain word terms no hit has anywhere (excluded
    // beside the others at the top of the query).
    QStringList excluded;
    // The conditions over a part p of a hit that make it the part named,
    // and their values; empty when no term names a part.
    QString partWhere;
    QVariantList partBinds;
};

CompiledSearch compileSearch(const SearchNode &tree, const SearchDialect &dialect);

const SearchDialect &ftsSearchDialect();
const SearchDialect &tsquerySearchDialect();
// SQLite: the query as conditions over r alone, a plain word holding in the
// message's row or in one of its parts: each condition asking the indexes
// about r, for few rows; and each asking for a set of rows once, for many.
const SearchDialect &ftsExactSearchDialect();
const SearchDialect &ftsExactSetSearchDialect();

// The LIKE pattern (with ESCAPE '\') of a file name ending with `ending`,
// compared with the name in lower case.
QString searchEndingPattern(const QString &ending);
