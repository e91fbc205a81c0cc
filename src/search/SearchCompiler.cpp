#include "search/SearchCompiler.h"

namespace {

// The text query of a piece without SQL conditions.
QString textOf(const SearchPiece &p, const SearchDialect &d)
{
    if (p.negatives.isEmpty())
        return p.text;
    return d.without(p.text, d.anyOf(p.negatives));
}

// The piece as one SQL condition.
QString sqlOf(const SearchPiece &p, const SearchDialect &d, QVariantList &binds)
{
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

SearchPiece walk(const SearchNode &n, const SearchDialect &d)
{
    switch (n.kind) {
    case SearchNode::Term:
        return n.address ? d.addressTerm(n) : d.textTerm(n);
    case SearchNode::HasAttachment:
        return d.hasAttachment();
    case SearchNode::Date:
        return d.dateTerm(n);
    case SearchNode::Not: {
        SearchPiece p;
        const SearchPiece c = walk(*n.children.first(), d);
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
            if (!pieces.last().sql.isEmpty() || pieces.last().text.isEmpty())
                textOnly = false;
        }
        QStringList parts;
        if (textOnly) {
            for (const SearchPiece &c : pieces)
                parts << textOf(c, d);
            p.text = u'(' + d.anyOf(parts) + u')';
        } else {
            for (const SearchPiece &c : pieces)
                parts << sqlOf(c, d, p.binds);
            p.sql << u'(' + parts.join(QStringLiteral(" OR ")) + u')';
        }
        return p;
    }
    }
    return {};
}

} // namespace

SearchPiece SearchDialect::dateTerm(const SearchNode &n) const
{
    SearchPiece p;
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
        out.binds << d.anyOf(p.negatives);
    }
    // The other conditions, for a search that starts from the address.
    const QString addressCondition = d.addressCondition();
    QStringList rest = where;
    out.restBinds = out.binds;
    qsizetype bind = 0; // index into p.binds of the condition's first value
    for (const QString &condition : p.sql) {
        const qsizetype n = condition.count(u'?');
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
    return out;
}
