/*
 * Turns a parsed query tree into the text query, SQL conditions and bound values that a search
 * engine runs. walk() goes down the tree and returns one SearchPiece a node; text, exclusions and
 * SQL stay apart in it until textOf() or sqlOf() has to fuse them. compileSearch() splits the
 * root's piece into its result, then goes over the tree again for the words to look for in the
 * parts and for the part a hit names. The order of the binds has to follow the order of the
 * placeholders at each step.
 */
#include "search/SearchCompiler.h"

namespace {

// The text query of a piece without SQL conditions.
QString textOf(const SearchPiece &p, const SearchDialect &d)
{
    // Callers check first that p.text is not empty, since the negatives need a text query to be
    // taken from.
    if (p.negatives.isEmpty())
        return p.text;
    return d.without(p.text, d.anyOf(p.negatives));
}

// The piece as one SQL condition.
QString sqlOf(const SearchPiece &p, const SearchDialect &d, QVariantList &binds)
{
    // The value of the text query is bound ahead of p.binds because its condition comes first. A
    // piece with negatives alone becomes a single condition: the row matches none of them.
    QStringList parts;
    if (!p.text.isEmpty()) {
        parts << d.matchCondition();
        binds << textOf(p, d);
    } else if (!p.negatives.isEmpty()) {
        parts << d.noMatchCondition();
        binds << d.anyOf(p.negatives);
    }
    parts += p.sql;
    binds += p.binds;
    return parts.size() == 1 ? parts.first() : u'(' + parts.join(QStringLiteral(" AND ")) + u')';
}

// An AND can carry its exclusions along unfused: a beside -b gives the text a and the negatives
// {b}, and textOf() makes "a without b" of them once a single text is needed.
SearchPiece walk(const SearchNode &n, const SearchDialect &d)
{
    switch (n.kind) {
    case SearchNode::Term:
        // PartType has to be tested first: it also differs from NotInParts and would otherwise go
        // to partTerm().
        if (n.part == SearchNode::PartType)
            return d.typeTerm(n);
        if (n.part != SearchNode::NotInParts)
            return d.partTerm(n);
        return n.address ? d.addressTerm(n) : d.textTerm(n);
    case SearchNode::HasAttachment:
        return d.hasAttachment();
    case SearchNode::Date:
        return d.dateTerm(n);
    case SearchNode::Not: {
        SearchPiece p;
        const SearchPiece c = walk(*n.children.first(), d);
        // A child without SQL stays in the text query: its whole text, its own negatives taken
        // off, becomes one negative here.
        if (c.sql.isEmpty() && !c.text.isEmpty()) {
            p.negatives << textOf(c, d);
        } else if (c.sql.isEmpty()) {
            // Not (all rows minus X): the rows matching X.
            p.text = c.negatives.size() == 1 ? c.negatives.first() : u'(' + d.anyOf(c.negatives) + u')';
        } else {
            // A row without a date gives NULL here and stays excluded.
            QVariantList binds;
            p.sql << QStringLiteral("NOT (%1)").arg(sqlOf(c, d, binds));
            p.binds = binds;
        }
        return p;
    }
    // The negatives of the children can be pooled: a row outside b and outside c is a row outside
    // "b or c". Conditions and binds are appended child by child, which keeps them in step.
    case SearchNode::And: {
        SearchPiece p;
        QStringList texts;
        for (const auto &child : n.children) {
            const SearchPiece c = walk(*child, d);
            if (!c.text.isEmpty())
                texts << c.text;
            p.negatives += c.negatives;
            p.sql += c.sql;
            p.binds += c.binds;
        }
        p.text = d.allOf(texts);
        return p;
    }
    case SearchNode::Or: {
        SearchPiece p;
        QList<SearchPiece> pieces;
        bool textOnly = true;
        for (const auto &child : n.children) {
            pieces << walk(*child, d);
            // A branch fits the text query when it has text and no SQL. In a OR -b the second
            // branch has negatives alone, so both branches are written as SQL conditions.
            if (!pieces.last().sql.isEmpty() || pieces.last().text.isEmpty())
                textOnly = false;
        }
        QStringList parts;
        if (textOnly) {
            for (const SearchPiece &c : pieces)
                parts << textOf(c, d);
            // anyOf() puts no brackets around its texts, and this text may end up beside others in
            // an AND.
            p.text = u'(' + d.anyOf(parts) + u')';
        } else {
            // sqlOf() appends each branch's values to p.binds as it writes the branch, so they
            // follow the order of the OR.
            for (const SearchPiece &c : pieces)
                parts << sqlOf(c, d, p.binds);
            p.sql << u'(' + parts.join(QStringLiteral(" OR ")) + u')';
        }
        return p;
    }
    }
    return {};
}

bool isPlainWord(const SearchNode &n)
{
    return n.kind == SearchNode::Term && n.part == SearchNode::NotInParts && n.column.isEmpty() && !n.address;
}

// partsText() of every plain word term.
void collectPartsText(const SearchNode &n, const SearchDialect &d, QStringList &out)
{
    // Terms below a Not are collected too, and a text that occurs twice is added once.
    if (isPlainWord(n)) {
        const QString text = d.partsText(n);
        if (!text.isEmpty() && !out.contains(text))
            out << text;
    }
    for (const auto &child : n.children)
        collectPartsText(*child, d, out);
}

// partLookup() of the terms under an even number of exclusions.
void collectLookups(const SearchNode &n, bool excluded, const SearchDialect &d, QStringList &sql,
                    QVariantList &binds)
{
    if (n.kind == SearchNode::Term && !excluded && (isPlainWord(n) || n.part != SearchNode::NotInParts)) {
        const SearchPiece p = d.partLookup(n);
        if (!p.sql.isEmpty()) {
            const QString condition = p.sql.size() == 1 ? p.sql.first() : u'(' + p.sql.join(QStringLiteral(" AND ")) + u')';
            sql << condition;
            binds += p.binds;
        }
    }
    // Each Not on the way down flips the flag: in a -(b -c) the terms a and c are looked up and b
    // is not.
    for (const auto &child : n.children)
        collectLookups(*child, excluded != (n.kind == SearchNode::Not), d, sql, binds);
}

// The file types of type: with more to them than the rule for any word T
// (Format T, a content type ".../T", a name ending ".T"): other names for
// the same type, their own content types and endings (SearchQuery.h).
struct FileType
{
    // Any one of these selects the entry. They are in lower case, as they are compared with
    // lower(p.Format), and serve as content subtypes and file endings as well.
    QStringList names;
    // Compared whole, unlike the names, which match what follows the slash.
    QStringList contentTypes;
    // Endings beyond the names, without their dot.
    QStringList endings;
    bool anyImage = false;
};

const QList<FileType> &fileTypes()
{
    static const QList<FileType> types = {
        {{"docx"}, {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}, {}},
        {{"xlsx"}, {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, {}},
        {{"pptx"}, {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}, {}},
        {{"doc"}, {"application/msword"}, {}},
        {{"xls"}, {"application/vnd.ms-excel"}, {}},
        {{"ppt"}, {"application/vnd.ms-powerpoint"}, {}},
        {{"odt"}, {"application/vnd.oasis.opendocument.text"}, {}},
        {{"ods"}, {"application/vnd.oasis.opendocument.spreadsheet"}, {}},
        {{"odp"}, {"application/vnd.oasis.opendocument.presentation"}, {}},
        {{"txt", "text"}, {"text/plain"}, {}},
        {{"htm", "html"}, {}, {}},
        {{"jpg", "jpeg"}, {}, {}},
        {{"zip"}, {"application/x-zip-compressed"}, {}},
        {{"image"}, {}, {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "svg"}, true},
    };
    return types;
}

// type:`type` over a part p, with its values in `binds`.
QString typeCondition(const QString &type, QVariantList &binds)
{
    // A word not in the table is its own single name. For pdf the values are pdf, %/pdf and %.pdf:
    // the format, the content type and the file name. Each value is bound right where its
    // placeholder is added, so a new condition must keep that order.
    FileType t{{type}, {}, {}};
    for (const FileType &known : fileTypes())
        if (known.names.contains(type))
            t = known;
    QStringList any;
    QStringList marks;
    for (const QString &name : t.names) {
        marks << QStringLiteral("?");
        binds << name;
    }
    any << QStringLiteral("lower(p.Format) IN (%1)").arg(marks.join(QStringLiteral(", ")));
    for (const QString &name : t.names) {
        any << QStringLiteral("p.ContentType LIKE ? ESCAPE '\\'");
        // The pattern starts with its own %, which mid(1) drops so that the slash can stand before
        // the escaped name: %pdf becomes %/pdf.
        binds << QStringLiteral("%/") + searchEndingPattern(name).mid(1);
    }
    for (const QString &contentType : t.contentTypes) {
        any << QStringLiteral("p.ContentType = ?");
        binds << contentType;
    }
    if (t.anyImage)
        any << QStringLiteral("p.ContentType LIKE 'image/%'");
    for (const QString &ending : t.names + t.endings) {
        any << QStringLiteral("lower(p.FileName) LIKE ? ESCAPE '\\'");
        binds << searchEndingPattern(u'.' + ending);
    }
    return QStringLiteral("(p.IsAttachment = 1 AND (%1))").arg(any.join(QStringLiteral(" OR ")));
}

} // namespace

QString searchEndingPattern(const QString &ending)
{
    QString pattern = ending.toLower();
    // The backslash goes first; later it would double the ones just put before % and _. An ending
    // 50%_A gives %50\%\_a.
    pattern.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("\\%")).replace(u'_', QStringLiteral("\\_"));
    return u'%' + pattern;
}

SearchPiece SearchDialect::typeTerm(const SearchNode &n) const
{
    // One entry of p.sql may hold several placeholders; compileSearch() counts them to find the
    // entry's values.
    SearchPiece p;
    p.sql << QStringLiteral("r.MessageID IN (SELECT p.MessageID FROM MessageParts p WHERE %1)")
                 .arg(typeCondition(n.text, p.binds));
    return p;
}

// The same condition as in typeTerm(), but put to the part p itself instead of through a subquery
// over the message. For other terms the piece stays empty and collectLookups() passes over it.
SearchPiece SearchDialect::partLookup(const SearchNode &n) const
{
    SearchPiece p;
    if (n.part == SearchNode::PartType)
        p.sql << typeCondition(n.text, p.binds);
    return p;
}

SearchPiece SearchDialect::dateTerm(const SearchNode &n) const
{
    SearchPiece p;
    // Days are half-open ranges: After includes the day named, Before ends where it starts, and On
    // runs up to the start of the next day, which is asked of searchDayStart() again.
    const qint64 start = searchDayStart(n.date);
    switch (n.dateOp) {
    case SearchNode::Before:
        p.sql << QStringLiteral("r.SentAt < ?");
        p.binds << start;
        break;
    case SearchNode::After:
        p.sql << QStringLiteral("r.SentAt >= ?");
        p.binds << start;
        break;
    case SearchNode::On:
        p.sql << QStringLiteral("(r.SentAt >= ? AND r.SentAt < ?)");
        p.binds << start << searchDayStart(n.date.addDays(1));
        break;
    }
    return p;
}

SearchPiece SearchDialect::hasAttachment() const
{
    SearchPiece p;
    p.sql << QStringLiteral("r.HasAttachment = 1");
    return p;
}

CompiledSearch compileSearch(const SearchNode &tree, const SearchDialect &d)
{
    const SearchPiece p = walk(tree, d);
    CompiledSearch out;
    QStringList where;
    if (!p.text.isEmpty()) {
        out.text = textOf(p, d);
    } else if (!p.negatives.isEmpty()) {
        where << d.noMatchCondition();
        // Bound before p.binds, as its condition is the first in `where`.
        out.binds << d.anyOf(p.negatives);
    }
    // The other conditions, for a search that starts from the address.
    const QString addressCondition = d.addressCondition();
    QStringList rest = where;
    out.restBinds = out.binds;
    // The values of a condition are found by counting its question marks, so SQL pieces may hold a
    // ? as a placeholder and nothing else. With an On date before an address, the date takes
    // values 0 and 1 and the address is value 2.
    qsizetype bind = 0; // index into p.binds of the condition's first value
    for (const QString &condition : p.sql) {
        const qsizetype n = condition.count(u'?');
        // Just an address term that is a condition of its own can match here: below a Not or an Or
        // it is part of a longer string. A second address term stays among the rest.
        if (!addressCondition.isEmpty() && condition == addressCondition && out.address.isEmpty()) {
            out.address = p.binds.at(bind).toString();
        } else {
            rest << condition;
            out.restBinds += p.binds.mid(bind, n);
        }
        bind += n;
    }
    out.restWhere = rest.join(QStringLiteral(" AND "));
    where += p.sql;
    out.binds += p.binds;
    out.where = where.join(QStringLiteral(" AND "));
    QStringList partsText;
    collectPartsText(tree, d, partsText);
    out.partsText = d.anyOf(partsText);
    if (!out.partsText.isEmpty()) {
        // A query that is no AND is its own top. In a -b (c OR d), a is required and b excluded; c
        // and d go to neither list, since a hit may have just one of them.
        QList<const SearchNode *> top;
        if (tree.kind == SearchNode::And)
            for (const auto &child : tree.children)
                top << child.get();
        else
            top << &tree;
        for (const SearchNode *n : top) {
            if (isPlainWord(*n))
                out.required.append({d.textTerm(*n).text, d.partsText(*n)});
            else if (n->kind == SearchNode::Not && isPlainWord(*n->children.first()))
                out.excluded << d.partsText(*n->children.first());
        }
    }
    // The terms are alternatives: a part that meets the lookup of one term is enough to be named.
    QStringList lookups;
    collectLookups(tree, false, d, lookups, out.partBinds);
    out.partWhere = lookups.join(QStringLiteral(" OR "));
    return out;
}
