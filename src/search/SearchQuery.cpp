#include "search/SearchQuery.h"

#include "search/SearchTokens.h"

#include <QDateTime>
#include <QRegularExpression>

namespace {

using NodePtr = std::shared_ptr<SearchNode>;

// Thrown inside the parser only; becomes SearchQuery::error().
struct ParseError
{
    QString message;
};

// How deep parentheses may nest: the parser descends once per level, and a
// query of thousands of "(" would run it out of stack.
constexpr int MaxNesting = 64;

[[noreturn]] void fail(const QString &what, qsizetype index)
{
    throw ParseError{QStringLiteral("%1 at %2").arg(what).arg(index + 1)};
}

struct FieldInfo
{
    const char *name;
    const char *column; // nullptr: not a text field
};

const FieldInfo Fields[] = {
    {"from", "MailFrom"}, {"to", "MailTo"},          {"cc", "MailCC"},
    {"subject", "Subject"}, {"category", "Category"}, {"has", nullptr},
    {"before", nullptr},  {"after", nullptr},        {"on", nullptr},
};

const FieldInfo *fieldNamed(QStringView name)
{
    for (const FieldInfo &f : Fields)
        if (name.compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0)
            return &f;
    return nullptr;
}

bool hasWordCharacter(const QString &text)
{
    for (QChar c : text)
        if (c.isLetterOrNumber())
            return true;
    return false;
}

NodePtr makeNode(SearchNode::Kind kind)
{
    auto n = std::make_shared<SearchNode>();
    n->kind = kind;
    return n;
}

// The date of a before:/after:/on: value, or an invalid date.
QDate readDate(const QString &value, QDate today)
{
    static const QRegularExpression iso(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})$"));
    static const QRegularExpression relative(QStringLiteral("^-(\\d{1,5})([dwmy])$"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (const auto m = iso.match(value); m.hasMatch())
        return QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (value.compare(QLatin1String("today"), Qt::CaseInsensitive) == 0)
        return today;
    if (value.compare(QLatin1String("yesterday"), Qt::CaseInsensitive) == 0)
        return today.addDays(-1);
    if (const auto m = relative.match(value); m.hasMatch()) {
        const int n = m.captured(1).toInt();
        switch (m.captured(2).at(0).toLower().unicode()) {
        case 'd':
            return today.addDays(-n);
        case 'w':
            return today.addDays(-7 * qint64(n));
        case 'm':
            return today.addMonths(-n);
        default:
            return today.addYears(-n);
        }
    }
    return {};
}

class Parser
{
public:
    Parser(const QString &text, QDate todayDate) : s(text), today(todayDate) {}

    NodePtr parseAll()
    {
        NodePtr n = parseAnd();
        skipSpace();
        if (i < s.size()) // only a stray ")" stops parseAnd early
            fail(QStringLiteral("Unmatched \")\""), i);
        if (!n)
            fail(QStringLiteral("Nothing to search for"), 0);
        return n;
    }

private:
    const QString &s;
    QDate today;
    qsizetype i = 0;
    int depth = 0; // parentheses open around i

    static bool isSpace(QChar c) { return c.isSpace(); }
    bool atEnd() const { return i >= s.size(); }
    void skipSpace()
    {
        while (!atEnd() && isSpace(s[i]))
            ++i;
    }
    // True when the text at `at` is the operator OR (a word of its own).
    bool orAt(qsizetype at) const
    {
        if (at + 2 > s.size() || s[at] != u'O' || s[at + 1] != u'R')
            return false;
        return at + 2 == s.size() || isSpace(s[at + 2]) || s[at + 2] == u'(' || s[at + 2] == u')';
    }
    bool termEnd(qsizetype at) const
    {
        return at >= s.size() || isSpace(s[at]) || s[at] == u'(' || s[at] == u')';
    }

    // Terms side by side, up to the end or a ")" (left for the caller).
    NodePtr parseAnd()
    {
        QList<NodePtr> parts;
        for (;;) {
            skipSpace();
            if (atEnd() || s[i] == u')')
                break;
            if (orAt(i))
                fail(QStringLiteral("\"OR\" needs a term on each side"), i);
            if (NodePtr n = parseOr())
                parts.append(n);
        }
        if (parts.isEmpty())
            return nullptr;
        if (parts.size() == 1)
            return parts.first();
        NodePtr n = makeNode(SearchNode::And);
        n->children = parts;
        return n;
    }

    NodePtr parseOr()
    {
        QList<NodePtr> parts;
        if (NodePtr n = parseUnary())
            parts.append(n);
        for (;;) {
            const qsizetype save = i;
            skipSpace();
            if (!orAt(i)) {
                i = save;
                break;
            }
            const qsizetype orPos = i;
            i += 2;
            skipSpace();
            if (atEnd() || s[i] == u')' || orAt(i))
                fail(QStringLiteral("\"OR\" needs a term on each side"), orPos);
            if (NodePtr n = parseUnary())
                parts.append(n);
        }
        if (parts.isEmpty())
            return nullptr;
        if (parts.size() == 1)
            return parts.first();
        NodePtr n = makeNode(SearchNode::Or);
        n->children = parts;
        return n;
    }

    NodePtr parseUnary()
    {
        if (s[i] == u'-') {
            const qsizetype minusPos = i;
            ++i;
            if (termEnd(i) && (atEnd() || s[i] != u'('))
                fail(QStringLiteral("Nothing to exclude after \"-\""), minusPos);
            NodePtr inner = parsePrimary();
            if (!inner)
                return nullptr;
            NodePtr n = makeNode(SearchNode::Not);
            n->children = {inner};
            return n;
        }
        return parsePrimary();
    }

    NodePtr parsePrimary()
    {
        if (s[i] == u'(') {
            const qsizetype open = i;
            if (depth >= MaxNesting)
                fail(QStringLiteral("Parentheses nest deeper than %1 levels").arg(MaxNesting), open);
            ++i;
            ++depth;
            NodePtr inner = parseAnd();
            --depth;
            skipSpace();
            if (atEnd())
                fail(QStringLiteral("Unclosed parenthesis"), open);
            ++i; // the ")"
            if (!inner) {
                // "()" or a group of terms without letters: nothing to find.
                return nullptr;
            }
            return inner;
        }
        if (s[i] == u'"')
            return readPhrase(QString());

        const qsizetype start = i;
        qsizetype end = i;
        while (!termEnd(end))
            ++end;
        const QString word = s.mid(start, end - start);
        const qsizetype colon = word.indexOf(u':');
        if (colon > 0) {
            if (const FieldInfo *field = fieldNamed(QStringView(word).left(colon))) {
                i = start + colon + 1;
                return readField(*field, start);
            }
        }
        i = end;
        return textTerm(QString(), word);
    }

    // A "phrase" at i, with an optional * after it.
    NodePtr readPhrase(const QString &column)
    {
        const qsizetype open = i;
        const qsizetype close = s.indexOf(u'"', open + 1);
        if (close < 0)
            fail(QStringLiteral("Unclosed quote"), open);
        QString text = s.mid(open + 1, close - open - 1);
        i = close + 1;
        bool prefix = false;
        while (!atEnd() && s[i] == u'*') {
            prefix = true;
            ++i;
        }
        return makeTerm(column, text, prefix);
    }

    NodePtr readField(const FieldInfo &field, qsizetype fieldPos)
    {
        const QString name = QString::fromLatin1(field.name);
        if (field.column) {
            if (!atEnd() && s[i] == u'"')
                return readPhrase(QString::fromLatin1(field.column));
            const qsizetype start = i;
            while (!termEnd(i))
                ++i;
            if (i == start)
                fail(QStringLiteral("\"%1:\" needs a word or a \"phrase\"").arg(name), fieldPos);
            NodePtr n = textTerm(QString::fromLatin1(field.column), s.mid(start, i - start));
            const qsizetype at = n ? n->text.indexOf(u'@') : -1;
            if (at > 0 && name != QLatin1String("subject") && name != QLatin1String("category")) {
                // A whole address is one token; the start of one
                // ("joerg@", "joerg@exa") is looked up as a prefix, which
                // FTS5 answers more slowly.
                // Whole: a dot after the @ and two characters or more after
                // the last dot.
                const qsizetype dot = n->text.lastIndexOf(u'.');
                n->address = true;
                n->prefix = n->prefix || dot < at || n->text.size() - dot < 3;
            }
            return n;
        }
        const qsizetype start = i;
        while (!termEnd(i))
            ++i;
        const QString value = s.mid(start, i - start);
        if (name == QLatin1String("has")) {
            if (value.compare(QLatin1String("attachment"), Qt::CaseInsensitive) != 0
                && value.compare(QLatin1String("attachments"), Qt::CaseInsensitive) != 0)
                fail(QStringLiteral("\"has:\" knows only \"attachment\""), fieldPos);
            return makeNode(SearchNode::HasAttachment);
        }
        const QDate date = readDate(value, today);
        if (!date.isValid())
            fail(QStringLiteral("\"%1:\" needs a date like 2024-05-31, today, yesterday or -30d")
                     .arg(name),
                 fieldPos);
        NodePtr n = makeNode(SearchNode::Date);
        n->dateOp = name == QLatin1String("before") ? SearchNode::Before
            : name == QLatin1String("after")        ? SearchNode::After
                                                    : SearchNode::On;
        n->date = date;
        return n;
    }

    // A bare word (trailing * = prefix). Words without a letter or digit are
    // dropped: the index has no tokens for them.
    NodePtr textTerm(const QString &column, QString word)
    {
        bool prefix = false;
        while (word.endsWith(u'*')) {
            word.chop(1);
            prefix = true;
        }
        return makeTerm(column, word, prefix);
    }

    static NodePtr makeTerm(const QString &column, const QString &text, bool prefix)
    {
        if (!hasWordCharacter(text))
            return nullptr;
        NodePtr n = makeNode(SearchNode::Term);
        n->column = column;
        n->text = text;
        n->prefix = prefix;
        return n;
    }
};

// ---- compiling -------------------------------------------------------------

// The rows a subtree selects: those matching `fts` (all rows when empty),
// minus those matching any of `negFts`, that meet every one of `sql`.
struct Piece
{
    QString fts;
    QStringList negFts;
    QStringList sql;
    QVariantList binds; // for `sql`, in order
};

QString quoted(const QString &text)
{
    QString t = text;
    t.replace(u'"', QStringLiteral("\"\""));
    return u'"' + t + u'"';
}

// The FTS5 expression of a piece without SQL conditions.
QString ftsOf(const Piece &p)
{
    if (p.negFts.isEmpty())
        return p.fts;
    return QStringLiteral("(%1 NOT (%2))").arg(p.fts, p.negFts.join(QStringLiteral(" OR ")));
}

const QString InAddresses =
    QStringLiteral("r.MessageID IN (SELECT rowid FROM SearchAddresses WHERE SearchAddresses MATCH ?)");
const QString InText = QStringLiteral("r.MessageID IN (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)");
const QString NotInText =
    QStringLiteral("r.MessageID NOT IN (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)");

// The piece as one SQL condition.
QString sqlOf(const Piece &p, QVariantList &binds)
{
    QStringList parts;
    if (!p.fts.isEmpty()) {
        parts << InText;
        binds << ftsOf(p);
    } else if (!p.negFts.isEmpty()) {
        parts << NotInText;
        binds << p.negFts.join(QStringLiteral(" OR "));
    }
    parts += p.sql;
    binds += p.binds;
    return parts.size() == 1 ? parts.first() : u'(' + parts.join(QStringLiteral(" AND ")) + u')';
}

Piece compile(const SearchNode &n)
{
    Piece p;
    switch (n.kind) {
    case SearchNode::Term:
        if (n.address) {
            p.sql << InAddresses;
            p.binds << n.column + u':' + quoted(n.text) + (n.prefix ? QStringLiteral("*") : QString());
            break;
        }
        p.fts = (n.column.isEmpty() ? QString() : n.column + u':') + quoted(n.text)
            + (n.prefix ? QStringLiteral("*") : QString());
        break;
    case SearchNode::HasAttachment:
        p.sql << QStringLiteral("r.HasAttachment = 1");
        break;
    case SearchNode::Date: {
        const qint64 start = searchDayStart(n.date);
        const qint64 next = searchDayStart(n.date.addDays(1));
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
            p.binds << start << next;
            break;
        }
        break;
    }
    case SearchNode::Not: {
        const Piece c = compile(*n.children.first());
        if (c.sql.isEmpty() && !c.fts.isEmpty()) {
            p.negFts << ftsOf(c);
        } else if (c.sql.isEmpty()) {
            // Not (all rows minus X): the rows matching X.
            p.fts = c.negFts.size() == 1 ? c.negFts.first()
                                         : u'(' + c.negFts.join(QStringLiteral(" OR ")) + u')';
        } else {
            // A row without a date gives NULL here and stays excluded.
            QVariantList binds;
            p.sql << QStringLiteral("NOT (%1)").arg(sqlOf(c, binds));
            p.binds = binds;
        }
        break;
    }
    case SearchNode::And: {
        QStringList fts;
        for (const auto &child : n.children) {
            const Piece c = compile(*child);
            if (!c.fts.isEmpty())
                fts << c.fts;
            p.negFts += c.negFts;
            p.sql += c.sql;
            p.binds += c.binds;
        }
        p.fts = fts.join(QStringLiteral(" AND "));
        break;
    }
    case SearchNode::Or: {
        QList<Piece> pieces;
        bool textOnly = true;
        for (const auto &child : n.children) {
            pieces << compile(*child);
            if (!pieces.last().sql.isEmpty() || pieces.last().fts.isEmpty())
                textOnly = false;
        }
        if (textOnly) {
            QStringList fts;
            for (const Piece &c : pieces)
                fts << ftsOf(c);
            p.fts = u'(' + fts.join(QStringLiteral(" OR ")) + u')';
        } else {
            QStringList parts;
            for (const Piece &c : pieces)
                parts << sqlOf(c, p.binds);
            p.sql << u'(' + parts.join(QStringLiteral(" OR ")) + u')';
        }
        break;
    }
    }
    return p;
}

// ---- compiling for PostgreSQL ------------------------------------------------

// As Piece, with `ts` a tsquery text over r.Words.
struct PgPiece
{
    QString ts;
    QStringList negTs;
    QStringList sql;
    QVariantList binds;
};

const QString PgInWords = QStringLiteral("r.Words @@ to_tsquery('simple', SearchFold(?))");
const QString PgNotInWords = QStringLiteral("NOT (r.Words @@ to_tsquery('simple', SearchFold(?)))");
const QString PgInFields = QStringLiteral("r.Fields @@ to_tsquery('simple', SearchFold(?))");
// The lexemes of an address are taken as they are (no parser); folded and
// lower-cased as the index's SearchColumnAddresses() does.
const QString PgInAddresses = QStringLiteral("r.Addresses @@ CAST(lower(SearchFold(?)) AS tsquery)");

// The words of `text` that can be lexemes: one longer than 2046 bytes is in
// no index row (to_tsvector leaves it out) and tsquery refuses it.
QStringList pgWords(const QString &text, bool forAddresses)
{
    QStringList words = searchWords(text, forAddresses);
    words.removeIf([](const QString &w) { return w.toUtf8().size() > 2046; });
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

QString tsOf(const PgPiece &p)
{
    if (p.negTs.isEmpty())
        return p.ts;
    return QStringLiteral("(%1 & !(%2))").arg(p.ts, p.negTs.join(QStringLiteral(" | ")));
}

QString sqlOf(const PgPiece &p, QVariantList &binds)
{
    QStringList parts;
    if (!p.ts.isEmpty()) {
        parts << PgInWords;
        binds << tsOf(p);
    } else if (!p.negTs.isEmpty()) {
        parts << PgNotInWords;
        binds << p.negTs.join(QStringLiteral(" | "));
    }
    parts += p.sql;
    binds += p.binds;
    return parts.size() == 1 ? parts.first() : u'(' + parts.join(QStringLiteral(" AND ")) + u')';
}

PgPiece compilePg(const SearchNode &n)
{
    PgPiece p;
    switch (n.kind) {
    case SearchNode::Term: {
        if (n.address) {
            // Each token led by its column, as SearchColumnAddresses() makes
            // them; several (an address with separators around) must all be
            // there.
            const QString field = n.column == QLatin1String("MailFrom") ? QStringLiteral("from:")
                : n.column == QLatin1String("MailTo")                   ? QStringLiteral("to:")
                                                                        : QStringLiteral("cc:");
            QStringList tokens = pgWords(n.text, true);
            tokens.removeIf([&](const QString &t) { return (field + t).toUtf8().size() > 2046; });
            if (tokens.isEmpty()) {
                p.sql << QStringLiteral("FALSE");
                break;
            }
            QStringList parts;
            for (qsizetype i = 0; i < tokens.size(); ++i)
                parts << lexeme(field + tokens[i]) + (n.prefix && i == tokens.size() - 1 ? QStringLiteral(":*") : QString());
            p.sql << PgInAddresses;
            p.binds << parts.join(QStringLiteral(" & "));
            break;
        }
        const QStringList words = pgWords(n.text, false);
        if (words.isEmpty()) {
            p.sql << QStringLiteral("FALSE"); // no word the index could hold
            break;
        }
        if (n.column == QLatin1String("MailCC") || n.column == QLatin1String("Category")) {
            p.sql << PgInFields;
            p.binds << phrase(words, n.prefix, n.column == QLatin1String("MailCC") ? QStringLiteral("A")
                                                                                : QStringLiteral("B"));
            break;
        }
        const QString weight = n.column == QLatin1String("Subject") ? QStringLiteral("A")
            : n.column == QLatin1String("MailFrom")                 ? QStringLiteral("B")
            : n.column == QLatin1String("MailTo")                   ? QStringLiteral("C")
                                                                    : QString();
        p.ts = phrase(words, n.prefix, weight);
        break;
    }
    case SearchNode::HasAttachment:
    case SearchNode::Date: {
        // The same conditions over SearchRows as for SQLite.
        const Piece c = compile(n);
        p.sql = c.sql;
        p.binds = c.binds;
        break;
    }
    case SearchNode::Not: {
        const PgPiece c = compilePg(*n.children.first());
        if (c.sql.isEmpty() && !c.ts.isEmpty()) {
            p.negTs << tsOf(c);
        } else if (c.sql.isEmpty()) {
            p.ts = c.negTs.size() == 1 ? c.negTs.first() : u'(' + c.negTs.join(QStringLiteral(" | ")) + u')';
        } else {
            QVariantList binds;
            p.sql << QStringLiteral("NOT (%1)").arg(sqlOf(c, binds));
            p.binds = binds;
        }
        break;
    }
    case SearchNode::And: {
        QStringList ts;
        for (const auto &child : n.children) {
            const PgPiece c = compilePg(*child);
            if (!c.ts.isEmpty())
                ts << c.ts;
            p.negTs += c.negTs;
            p.sql += c.sql;
            p.binds += c.binds;
        }
        p.ts = ts.size() > 1 ? u'(' + ts.join(QStringLiteral(" & ")) + u')' : ts.join(QString());
        break;
    }
    case SearchNode::Or: {
        QList<PgPiece> pieces;
        bool textOnly = true;
        for (const auto &child : n.children) {
            pieces << compilePg(*child);
            if (!pieces.last().sql.isEmpty() || pieces.last().ts.isEmpty())
                textOnly = false;
        }
        if (textOnly) {
            QStringList ts;
            for (const PgPiece &c : pieces)
                ts << tsOf(c);
            p.ts = u'(' + ts.join(QStringLiteral(" | ")) + u')';
        } else {
            QStringList parts;
            for (const PgPiece &c : pieces)
                parts << sqlOf(c, p.binds);
            p.sql << u'(' + parts.join(QStringLiteral(" OR ")) + u')';
        }
        break;
    }
    }
    return p;
}

} // namespace

qint64 searchDayStart(QDate day)
{
    return QDateTime(day, QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
}

SearchQuery SearchQuery::parse(const QString &text, QDate today)
{
    SearchQuery q;
    try {
        q.m_tree = Parser(text, today).parseAll();
    } catch (const ParseError &e) {
        q.m_error = e.message;
        return q;
    }
    const Piece p = compile(*q.m_tree);
    QStringList where;
    if (!p.fts.isEmpty()) {
        q.m_match = ftsOf(p);
    } else if (!p.negFts.isEmpty()) {
        where << NotInText;
        q.m_binds << p.negFts.join(QStringLiteral(" OR "));
    }
    // The other conditions, for a search that starts from the address.
    QStringList rest = where;
    q.m_restBinds = q.m_binds;
    qsizetype bind = 0; // index into p.binds of the condition's first value
    for (const QString &condition : p.sql) {
        const qsizetype n = condition.count(u'?');
        if (condition == InAddresses && q.m_address.isEmpty()) {
            q.m_address = p.binds.at(bind).toString();
        } else {
            rest << condition;
            q.m_restBinds += p.binds.mid(bind, n);
        }
        bind += n;
    }
    q.m_restWhere = rest.join(QStringLiteral(" AND "));
    where += p.sql;
    q.m_binds += p.binds;
    q.m_where = where.join(QStringLiteral(" AND "));

    const PgPiece pg = compilePg(*q.m_tree);
    QStringList pgWhere;
    if (!pg.ts.isEmpty()) {
        q.m_pgWords = tsOf(pg);
    } else if (!pg.negTs.isEmpty()) {
        pgWhere << PgNotInWords;
        q.m_pgBinds << pg.negTs.join(QStringLiteral(" | "));
    }
    pgWhere += pg.sql;
    q.m_pgBinds += pg.binds;
    q.m_pgWhere = pgWhere.join(QStringLiteral(" AND "));
    return q;
}
