#pragma once
// The search box's query language, parsed into a tree and compiled into an
// FTS5 MATCH expression plus an SQL WHERE fragment. Pure: no database here.
//
//   word  "a phrase"  prefix*          words anywhere in the indexed columns
//   from: to: cc: subject: category:   a word, prefix or "phrase" in one column;
//                                      from:/to:/cc: with a word containing @
//                                      find that address (joerg@example.org,
//                                      joerg@example.org*) or the addresses
//                                      starting with it (joerg@, joerg@exa)
//   has:attachment
//   before:D  after:D  on:D            D = YYYY-MM-DD, today, yesterday,
//                                      -30d, -2w, -6m, -1y (days, weeks,
//                                      months, years before today)
//   -term                              excludes a term or a field term
//   a OR b                             either; terms side by side must all
//                                      hold, and OR binds closer: "x a OR b"
//                                      is x and (a or b)
//   ( ... )                            grouping, at most 64 levels deep
//
// Words without a letter or digit ("&", "*") are left out, as the index has
// no tokens for them.
//
// after:D means on D or later, before:D means earlier than D, on:D that very
// day, all in the archive's time (dates are stored as UTC without a zone).
// Rows whose date could not be read never match a date term, excluded or not.
//
// Every user word reaches the MATCH expression only as a quoted FTS5 string
// and reaches SQL only as a bound value; the WHERE text is built from fixed
// pieces alone.
//
// The same tree is also compiled for PostgreSQL's text search over the
// SearchRows table (see SearchIndex.h): a tsquery text with every word a
// quoted lexeme (prefix 'word':*, phrase 'a' <-> 'b', subject:/from:/to:
// as the weights A/B/C of r.Words, cc:/category: over r.Fields, whole
// addresses over r.Addresses as 'from:joerg@example.org'), bound as a value
// and read by to_tsquery or a cast, never written into the SQL text.
//
// Both come from one walk of the tree (SearchCompiler.h), which asks each
// engine's dialect for its terms and its text operators.
#include <QDate>
#include <QList>
#include <QString>
#include <QVariantList>

#include <memory>

struct SearchNode
{
    enum Kind { Term, Date, HasAttachment, Not, And, Or };
    enum DateOp { Before, After, On };

    Kind kind = Term;
    // Term: the FTS5 column (empty: every column), the text and whether the
    // last word is a prefix.
    QString column;
    QString text;
    bool prefix = false;
    // from:, to: or cc: with an address or the start of one ("joerg@"):
    // looked up in the address index, the start of one as a prefix.
    bool address = false;
    // Date
    DateOp dateOp = On;
    QDate date;
    // Not, And, Or
    QList<std::shared_ptr<SearchNode>> children;
};

class SearchQuery
{
public:
    // `today` anchors today, yesterday and the relative dates.
    static SearchQuery parse(const QString &text, QDate today = QDate::currentDate());

    bool isValid() const { return m_error.isEmpty(); }
    // "Unclosed quote at 12": what went wrong and the 1-based character
    // position where it was noticed.
    QString error() const { return m_error; }
    const std::shared_ptr<SearchNode> &tree() const { return m_tree; }

    // The expression that selects the candidate rows from the SearchText
    // table; empty when the query has no positive text term to drive it.
    QString matchExpression() const { return m_match; }
    // Further conditions over the alias `r` (the SearchRows table), with `?`
    // placeholders for binds(); empty when there are none.
    QString whereSql() const { return m_where; }
    QVariantList binds() const { return m_binds; }
    // The match against SearchAddresses of an address term that every hit
    // must meet (one side by side with the rest, not excluded, not in an
    // OR), or empty. whereSql() holds it as well; a search may start from
    // the rows it selects when they are few.
    QString addressExpression() const { return m_address; }
    // whereSql() and binds() without that address term.
    QString whereSqlBesideAddress() const { return m_restWhere; }
    QVariantList bindsBesideAddress() const { return m_restBinds; }

    // PostgreSQL: the tsquery text over r.Words that every hit matches
    // (bind it to to_tsquery('simple', SearchFold(?))); empty when the query
    // has no positive word term.
    QString wordsQuery() const { return m_pgWords; }
    // PostgreSQL: further conditions over the alias `r` (SearchRows) with
    // `?` placeholders for postgresBinds(); empty when there are none.
    QString postgresWhere() const { return m_pgWhere; }
    QVariantList postgresBinds() const { return m_pgBinds; }

private:
    QString m_error;
    std::shared_ptr<SearchNode> m_tree;
    QString m_match;
    QString m_where;
    QVariantList m_binds;
    QString m_address;
    QString m_restWhere;
    QVariantList m_restBinds;
    QString m_pgWords;
    QString m_pgWhere;
    QVariantList m_pgBinds;
};

// Seconds since 1970-01-01 00:00 UTC of the start of `day` (UTC).
qint64 searchDayStart(QDate day);
