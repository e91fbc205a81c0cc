// The search in a PostgreSQL archive: the SearchRows table of tsvectors.
#include "search/SearchCompiler.h"
#include "search/SearchTokens.h"

namespace {

// ---- the query's leaves and operators: tsquery texts -------------------------

// Longer words cannot be lexemes: to_tsvector leaves them out, and
// tsquery's input refuses them.
constexpr int PgLongestLexeme = 2046;

const QString PgInFields = QStringLiteral("r.Fields @@ to_tsquery('simple', SearchFold(?))");
// The lexemes of an address are taken as they are (no parser); folded and
// lower-cased as the index's SearchColumnAddresses() does.
const QString PgInAddresses = QStringLiteral("r.Addresses @@ CAST(lower(SearchFold(?)) AS tsquery)");

// The words of `text` that can be lexemes: one longer than 2046 bytes is in
// no index row (to_tsvector leaves it out) and tsquery refuses it.
QStringList pgWords(const QString &text, bool forAddresses)
{
    QStringList words = searchWords(text, forAddresses);
    words.removeIf([](const QString &w) { return w.toUtf8().size() > PgLongestLexeme; });
    return words;
}

// A lexeme in tsquery quotes.
QString lexeme(const QString &word)
{
    QString t = word;
    t.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("''"));
    return u'\'' + t + u'\'';
}

// The words as a phrase, the last one a prefix when asked, each limited to
// `weight` (empty: any).
QString phrase(const QStringList &words, bool prefix, const QString &weight)
{
    QStringList parts;
    for (qsizetype i = 0; i < words.size(); ++i) {
        QString label = i == words.size() - 1 && prefix ? QStringLiteral("*") : QString();
        label += weight;
        parts << lexeme(words[i]) + (label.isEmpty() ? QString() : u':' + label);
    }
    return parts.size() == 1 ? parts.first() : u'(' + parts.join(QStringLiteral(" <-> ")) + u')';
}

// A term no index row can match.
SearchPiece matchesNothing()
{
    SearchPiece p;
    p.sql << QStringLiteral("FALSE");
    return p;
}

class TsqueryDialect final : public SearchDialect
{
public:
    // subject:, from: and to: are the weights A, B and C of r.Words; cc: and
    // category: the weights A and B of r.Fields.
    SearchPiece textTerm(const SearchNode &n) const override
    {
        const QStringList words = pgWords(n.text, false);
        if (words.isEmpty())
            return matchesNothing(); // no word the index could hold
        SearchPiece p;
        if (n.column == QLatin1String("MailCC") || n.column == QLatin1String("Category")) {
            p.sql << PgInFields;
            p.binds << phrase(words, n.prefix, n.column == QLatin1String("MailCC") ? QStringLiteral("A")
                                                                                : QStringLiteral("B"));
            return p;
        }
        const QString weight = n.column == QLatin1String("Subject") ? QStringLiteral("A")
            : n.column == QLatin1String("MailFrom")                 ? QStringLiteral("B")
            : n.column == QLatin1String("MailTo")                   ? QStringLiteral("C")
                                                                    : QString();
        p.text = phrase(words, n.prefix, weight);
        return p;
    }
    // Each token led by its column, as SearchColumnAddresses() makes them;
    // several (an address with separators around) must all be there.
    SearchPiece addressTerm(const SearchNode &n) const override
    {
        const QString field = n.column == QLatin1String("MailFrom") ? QStringLiteral("from:")
            : n.column == QLatin1String("MailTo")                   ? QStringLiteral("to:")
                                                                    : QStringLiteral("cc:");
        QStringList tokens = pgWords(n.text, true);
        tokens.removeIf([&](const QString &t) { return (field + t).toUtf8().size() > PgLongestLexeme; });
        if (tokens.isEmpty())
            return matchesNothing();
        QStringList parts;
        for (qsizetype i = 0; i < tokens.size(); ++i)
            parts << lexeme(field + tokens[i]) + (n.prefix && i == tokens.size() - 1 ? QStringLiteral(":*") : QString());
        SearchPiece p;
        p.sql << PgInAddresses;
        p.binds << parts.join(QStringLiteral(" & "));
        return p;
    }
    QString allOf(const QStringList &texts) const override
    {
        return texts.size() > 1 ? u'(' + texts.join(QStringLiteral(" & ")) + u')' : texts.join(QString());
    }
    QString anyOf(const QStringList &texts) const override { return texts.join(QStringLiteral(" | ")); }
    QString without(const QString &text, const QString &anyNegative) const override
    {
        return QStringLiteral("(%1 & !(%2))").arg(text, anyNegative);
    }
    QString matchCondition() const override
    {
        return QStringLiteral("r.Words @@ to_tsquery('simple', SearchFold(?))");
    }
    QString noMatchCondition() const override
    {
        return QStringLiteral("NOT (r.Words @@ to_tsquery('simple', SearchFold(?)))");
    }
};

} // namespace

const SearchDialect &tsquerySearchDialect()
{
    static const TsqueryDialect dialect;
    return dialect;
}
