// The search in an SQLite archive: FTS5 tables over Messages.
#include "search/SearchCompiler.h"

namespace {

// ---- the query's leaves and operators: FTS5 MATCH expressions --------------

const QString InAddresses =
    QStringLiteral("r.MessageID IN (SELECT rowid FROM SearchAddresses WHERE SearchAddresses MATCH ?)");

// A user's text as an FTS5 string, with the * of a prefix.
QString quoted(const QString &text, bool prefix)
{
    QString t = text;
    t.replace(u'"', QStringLiteral("\"\""));
    return u'"' + t + u'"' + (prefix ? QStringLiteral("*") : QString());
}

class FtsDialect final : public SearchDialect
{
public:
    SearchPiece textTerm(const SearchNode &n) const override
    {
        SearchPiece p;
        p.text = (n.column.isEmpty() ? QString() : n.column + u':') + quoted(n.text, n.prefix);
        return p;
    }
    // Over SearchAddresses, whose tokens are whole addresses.
    SearchPiece addressTerm(const SearchNode &n) const override
    {
        SearchPiece p;
        p.sql << InAddresses;
        p.binds << n.column + u':' + quoted(n.text, n.prefix);
        return p;
    }
    QString allOf(const QStringList &texts) const override { return texts.join(QStringLiteral(" AND ")); }
    QString anyOf(const QStringList &texts) const override { return texts.join(QStringLiteral(" OR ")); }
    QString without(const QString &text, const QString &anyNegative) const override
    {
        return QStringLiteral("(%1 NOT (%2))").arg(text, anyNegative);
    }
    QString matchCondition() const override
    {
        return QStringLiteral("r.MessageID IN (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)");
    }
    QString noMatchCondition() const override
    {
        return QStringLiteral("r.MessageID NOT IN (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)");
    }
    QString addressCondition() const override { return InAddresses; }
};

} // namespace

const SearchDialect &ftsSearchDialect()
{
    static const FtsDialect dialect;
    return dialect;
}
