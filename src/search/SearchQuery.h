#pragma once
// The search box's query language, parsed into a tree and compiled into an
// FTS5 MATCH expression plus an SQL WHERE fragment. Pure: no database here.
//
//   word  "a phrase"  prefix*          words anywhere in the indexed columns,
//                                      or in the text of one of the message's
//                                      attachments (each word on its own: one
//                                      may be in the body and one in a PDF; a
//                                      phrase lies within one of them)
//   from: to: cc: subject: category:   a word, prefix or "phrase" in one column;
//                                      from:/to:/cc: with a word containing @
//                                      find that address (joerg@example.org,
//                                      joerg@example.org*) or the addresses
//                                      starting with it (joerg@, joerg@exa)
//   attachment:                        a word, prefix or "phrase" in the text
//                                      of an attachment, not in the message's
//                                      own columns
//   filename:                          an attachment's file name: its words
//                                      (filename:invoice, filename:"tax 2023"),
//                                      the start of its last word
//                                      (filename:invoice*), or its ending
//                                      (filename:*.pdf: names ending ".pdf",
//                                      ASCII letters in any case)
//   type:                              an attachment of a file type (below)
//   has:attachment                     the message has an attachment (below)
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
// An attachment's text is searchable once it has been extracted (its part
// Indexed, store/PartRecords.h); its file name as soon as the message's
// parts are listed. An attachment is a part with a file name or the
// disposition "attachment" (MessageParts.IsAttachment).
//
// type:T (T is a word of letters, digits and . + -, in any case; a leading
// dot is dropped) holds for an attachment whose Format (what the extractor
// read it as) is T, or whose content type is "<anything>/T" or one of T's
// own types, or whose file name ends with "." and T or one of T's own
// endings:
//   pdf                 application/pdf, .pdf (by the rule alone)
//   docx xlsx pptx      their Office Open XML types
//   doc xls ppt         application/msword, application/vnd.ms-excel,
//                       application/vnd.ms-powerpoint
//   odt ods odp         their OpenDocument types
//   txt, text           text/plain, .txt
//   htm, html           text/html, .htm, .html
//   jpg, jpeg           image/jpeg, .jpg, .jpeg
//   zip                 application/zip, application/x-zip-compressed
//   image               every image/... type, .jpg .jpeg .png .gif .bmp .tif
//                       .tiff .webp .heic .svg
// So type:csv finds text/csv and .csv, type:png image/png and .png.
//
// has:attachment is decided by the walk of each message's original
// (PartScans): a message it has seen has an attachment when the walk found
// one (PartScans.Attachments > 0), whatever the Attachment column says (a
// folded Content-Type makes it "Unknown", a multipart/mixed message may
// hold none). A message the walk has not seen yet, or whose original it
// could not read (no parts and a Problem), is judged by the Attachment
// column as before: its first content type, not text. The walk comes after
// each check and before a terminal search when little is waiting
// (AttachmentIndex.h), so that answer is a stopgap of minutes.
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
#include <utility>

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
    // A term over the attachments alone: attachment: (PartText, `column`
    // "Content"), filename: (PartName, "FileName") and type: (PartType,
    // "Format", `text` the type in lower case), `column` naming the
    // MessageParts column it is read from.
    enum Part { NotInParts, PartText, PartName, PartType };
    Part part = NotInParts;
    // filename:*.ext: the ending the name must have (".pdf"); `text` holds
    // the ending's words, looked up in the index first.
    QString ending;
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

    // ---- The attachments (SearchIndex.h says what each engine indexes)
    // SQLite: the expression that selects from SearchParts the parts
    // matching any plain word term of the query, whichever its sign; empty
    // when there is none. For the other messages the words are those of
    // their row alone, and matchExpression() with whereSql() is the whole
    // answer; the messages of these parts are tested by exactWhere().
    QString partsExpression() const { return m_parts; }
    // SQLite: the whole query as conditions over r, a plain word holding
    // in the message's row or in one of its parts, with its binds.
    QString exactWhere() const { return m_exactWhere; }
    QVariantList exactBinds() const { return m_exactBinds; }
    // SQLite: the same, each word's rows and parts selected once (for many
    // messages at a time).
    QString exactSetWhere() const { return m_exactSetWhere; }
    QVariantList exactSetBinds() const { return m_exactSetBinds; }
    // SQLite: the plain words every hit has: each as the expression over
    // SearchText and the one over SearchParts.
    QList<std::pair<QString, QString>> requiredWords() const { return m_required; }
    // SQLite: the plain words no hit has, each as the expression over
    // SearchParts.
    QStringList excludedWords() const { return m_excluded; }
    // The conditions over one part p (MessageParts) of a hit that make it
    // the part the hit names: it meets an attachment:, filename: or type:
    // term, or holds a plain word the message's own text lacks, of a term
    // not excluded. Empty when the query has no such term. SQLite's, then
    // PostgreSQL's.
    QString partWhere() const { return m_partWhere; }
    QVariantList partBinds() const { return m_partBinds; }
    QString postgresPartWhere() const { return m_pgPartWhere; }
    QVariantList postgresPartBinds() const { return m_pgPartBinds; }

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
    QString m_parts;
    QString m_exactWhere;
    QVariantList m_exactBinds;
    QString m_exactSetWhere;
    QVariantList m_exactSetBinds;
    QList<std::pair<QString, QString>> m_required;
    QStringList m_excluded;
    QString m_partWhere;
    QVariantList m_partBinds;
    QString m_pgPartWhere;
    QVariantList m_pgPartBinds;
};

// Seconds since 1970-01-01 00:00 UTC of the start of `day` (UTC).
qint64 searchDayStart(QDate day);
