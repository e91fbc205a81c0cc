/*
 * Reads a search string with a recursive descent parser and compiles the resulting tree for
 * SQLite's FTS5 and for PostgreSQL. SearchQuery::parse() drives it: Parser walks the text once
 * with a shared position, each level handing back a node, or null for input that holds no
 * searchable word. Null nodes are dropped by the level above, and only a query left with none at
 * all is refused for it. Syntax errors leave the recursion as a ParseError, which parse() turns
 * into the query's error text. The finished tree then goes through compileSearch() once per
 * dialect, and the pieces are stored for the search engines to pick from.
 */
#include "search/SearchQuery.h"

#include "search/SearchCompiler.h"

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

// Leaves the whole recursion at once, so no caller has to check for an error. `index` is the
// 0-based offset into the query; the message shows it 1-based.
[[noreturn]] void fail(const QString &what, qsizetype index)
{
    throw ParseError{QStringLiteral("%1 at %2").arg(what).arg(index + 1)};
}

struct FieldInfo
{
    const char *name;
    const char *column; // nullptr: not a text field
};

// A field with a column takes a word or phrase. One with nullptr is told apart by its name in
// readField(), which treats a name it has no branch for as a date field, so a new entry here needs
// a branch there too.
const FieldInfo Fields[] = {
    {"from", "MailFrom"}, {"to", "MailTo"},          {"cc", "MailCC"},
    {"subject", "Subject"}, {"category", "Category"}, {"has", nullptr},
    {"before", nullptr},  {"after", nullptr},        {"on", nullptr},
    {"attachment", nullptr}, {"filename", nullptr},  {"type", nullptr},
};

// Null tells parsePrimary() that the text before the colon is no field, so "12:30" is searched as
// an ordinary word instead of being refused.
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
    // A well-formed but impossible date such as 2023-02-30 gives an invalid QDate here, which
    // readField() reports like any other unreadable value.
    if (const auto m = iso.match(value); m.hasMatch())
        return QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (value.compare(QLatin1String("today"), Qt::CaseInsensitive) == 0)
        return today;
    if (value.compare(QLatin1String("yesterday"), Qt::CaseInsensitive) == 0)
        return today.addDays(-1);
    if (const auto m = relative.match(value); m.hasMatch()) {
        // The pattern allows five digits at most, so neither toInt() nor the multiplication by 7
        // below can overflow.
        const int n = m.captured(1).toInt();
        switch (m.captured(2).at(0).toLower().unicode()) {
        case 'd':
            return today.addDays(-n);
        case 'w':
            return today.addDays(-7 * qint64(n));
        case 'm':
            // QDate moves to the last day of the month when the target month is shorter: -1m on 31
            // May gives 30 April.
            return today.addMonths(-n);
        // Only "y" is left, as the pattern admits no other letter.
        default:
            return today.addYears(-n);
        }
    }
    return {};
}

// Each parse function starts at `i` and leaves it behind what it consumed. parseAnd() calls
// parseOr(), that parseUnary(), that parsePrimary(), which returns to parseAnd() for a
// parenthesis. An object serves for one parse.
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
        // A query such as "&" or "()" parses without a syntax error but yields no node. Refusing
        // it here means the tree of a valid query is never null.
        if (!n)
            fail(QStringLiteral("Nothing to search for"), 0);
        return n;
    }

private:
    // A reference, not a copy: the text must outlive the parser.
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
        // Upper case only, so "or" is an ordinary word. The character before `at` is not looked
        // at; callers ask only where a term would start.
        if (at + 2 > s.size() || s[at] != u'O' || s[at + 1] != u'R')
            return false;
        return at + 2 == s.size() || isSpace(s[at + 2]) || s[at + 2] == u'(' || s[at + 2] == u')';
    }
    // A quote or a colon does not end a term, so a quote counts as one only at the start of a term
    // or of a field's value.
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
            // parseOr() is entered on a character that is neither a space nor ")", and always
            // consumes at least that one, so the loop ends even when it returns null.
            if (NodePtr n = parseOr())
                parts.append(n);
        }
        if (parts.isEmpty())
            return nullptr;
        // A single part is returned as it is, so And and Or nodes made by the parser have at least
        // two children.
        if (parts.size() == 1)
            return parts.first();
        NodePtr n = makeNode(SearchNode::And);
        n->children = parts;
        return n;
    }

    NodePtr parseOr()
    {
        QList<NodePtr> parts;
        // A side without a searchable word is dropped rather than making the whole OR fail: "& OR
        // invoice" becomes just invoice.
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
            // Besides reporting a missing side, this guarantees parseUnary() a character to read,
            // as it looks at s[i] without checking for the end.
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

    // Needs `i` on the first character of a term. Only one "-" is taken as the operator; in "--a"
    // the second belongs to the word.
    NodePtr parseUnary()
    {
        if (s[i] == u'-') {
            const qsizetype minusPos = i;
            ++i;
            // termEnd() is also true at "(", which has to be let through so that "-(a b)" excludes
            // a group.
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
            // Checked before descending, so the limit bounds the recursion itself. `depth` falls
            // again after each group, so groups side by side do not add up.
            if (depth >= MaxNesting)
                fail(QStringLiteral("Parentheses nest deeper than %1 levels").arg(MaxNesting), open);
            ++i;
            ++depth;
            NodePtr inner = parseAnd();
            --depth;
            skipSpace();
            if (atEnd())
                fail(QStringLiteral("Unclosed parenthesis"), open);
            // parseAnd() stops only at the end or at a ")", and the end was ruled out just above.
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
        // Greater than 0, so a word starting with a colon has no field name and stays a plain
        // word.
        if (colon > 0) {
            if (const FieldInfo *field = fieldNamed(QStringView(word).left(colon))) {
                // Back to just after the colon, not to the end of `word`: a quoted value may
                // contain spaces, where `word` was cut off. For "from:joerg" at 0 the colon is at
                // 4 and reading resumes at 5.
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
        // The next quote always closes the phrase; there is no way to escape one inside it.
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

    // Expects `i` just after the colon. `fieldPos` is where the field name starts, so errors about
    // the value point at the name.
    NodePtr readField(const FieldInfo &field, qsizetype fieldPos)
    {
        const QString name = QString::fromLatin1(field.name);
        if (field.column) {
            if (!atEnd() && s[i] == u'"')
                return readPhrase(QString::fromLatin1(field.column));
            const qsizetype start = i;
            while (!termEnd(i))
                ++i;
            // No space may follow the colon: "from: joerg" fails here instead of searching for
            // joerg everywhere.
            if (i == start)
                fail(QStringLiteral("\"%1:\" needs a word or a \"phrase\"").arg(name), fieldPos);
            NodePtr n = textTerm(QString::fromLatin1(field.column), s.mid(start, i - start));
            // Quoted values returned earlier and are never treated as addresses. With "@" in first
            // place, as in "@example.org", the term also remains a plain word search.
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
        if (name == QLatin1String("attachment") || name == QLatin1String("filename"))
            return readPartField(name, fieldPos);
        // An empty value needs no check of its own, as each branch below rejects it with its own
        // message.
        const qsizetype start = i;
        while (!termEnd(i))
            ++i;
        const QString value = s.mid(start, i - start);
        if (name == QLatin1String("type"))
            return typeTerm(value, fieldPos);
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
        // Only before, after and on can get this far, so the last case needs no test.
        n->dateOp = name == QLatin1String("before") ? SearchNode::Before
            : name == QLatin1String("after")        ? SearchNode::After
                                                    : SearchNode::On;
        n->date = date;
        return n;
    }

    // attachment: and filename: with a word, a "phrase" or a prefix; for
    // filename: also *.ext, an ending.
    NodePtr readPartField(const QString &name, qsizetype fieldPos)
    {
        const bool inName = name == QLatin1String("filename");
        // Turns a general term into one over the attachments. A null from a value without letters
        // or digits passes through and is dropped further up.
        const auto inParts = [&](NodePtr n) {
            if (n) {
                n->part = inName ? SearchNode::PartName : SearchNode::PartText;
                n->column = inName ? QStringLiteral("FileName") : QStringLiteral("Content");
            }
            return n;
        };
        if (!atEnd() && s[i] == u'"')
            return inParts(readPhrase(QString()));
        const qsizetype start = i;
        while (!termEnd(i))
            ++i;
        if (i == start)
            fail(QStringLiteral("\"%1:\" needs a word or a \"phrase\"").arg(name), fieldPos);
        const QString value = s.mid(start, i - start);
        // A leading * has a meaning for filename: alone. For attachment: it stays in the text, and
        // a value of nothing but * is dropped by textTerm().
        if (!inName || !value.startsWith(u'*'))
            return inParts(textTerm(QString(), value));
        // *.ext: the ending, with a word in it and no other *.
        const QString ending = value.mid(1);
        if (!ending.startsWith(u'.') || ending.contains(u'*') || !hasWordCharacter(ending))
            fail(QStringLiteral("\"filename:\" needs a name, the start of one (invoice*) or an ending (*.pdf)"),
                 fieldPos);
        // Not null, since `ending` was just found to hold a letter or digit. "*.tar.gz" gives the
        // text "tar.gz" and the ending ".tar.gz".
        NodePtr n = inParts(makeTerm(QString(), ending.mid(1), false));
        n->ending = ending;
        return n;
    }

    // type:T, T a word of letters, digits and . + - (a leading dot dropped).
    static NodePtr typeTerm(const QString &value, qsizetype fieldPos)
    {
        static const QRegularExpression shape(QStringLiteral("^[a-z0-9][a-z0-9.+-]*$"));
        // Lowered before the check, as the pattern accepts lower case only. One dot is removed, so
        // "..pdf" still starts with a dot and is refused.
        QString type = value.toLower();
        if (type.startsWith(u'.'))
            type.remove(0, 1);
        if (!shape.match(type).hasMatch())
            fail(QStringLiteral("\"type:\" needs a file type like pdf, docx or image"), fieldPos);
        NodePtr n = makeNode(SearchNode::Term);
        n->part = SearchNode::PartType;
        n->column = QStringLiteral("Format");
        n->text = type;
        return n;
    }

    // A bare word (trailing * = prefix). Words without a letter or digit are
    // dropped: the index has no tokens for them.
    NodePtr textTerm(const QString &column, QString word)
    {
        // Several stars count as one: "inv**" is the prefix inv.
        bool prefix = false;
        while (word.endsWith(u'*')) {
            word.chop(1);
            prefix = true;
        }
        return makeTerm(column, word, prefix);
    }

    // Words and phrases both end up here, so this one check decides which terms are dropped. An
    // empty column stands for all of them.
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

} // namespace

qint64 searchDayStart(QDate day)
{
    // Reckoned in UTC, so the machine's time zone and daylight saving do not shift the limits:
    // 1970-01-02 is 86400.
    return QDateTime(day, QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
}

SearchQuery SearchQuery::parse(const QString &text, QDate today)
{
    SearchQuery q;
    try {
        q.m_tree = Parser(text, today).parseAll();
    } catch (const ParseError &e) {
        // The query goes back with no tree and empty expressions, so callers must check isValid()
        // before they use tree().
        q.m_error = e.message;
        return q;
    }
    const CompiledSearch fts = compileSearch(*q.m_tree, ftsSearchDialect());
    q.m_match = fts.text;
    q.m_where = fts.where;
    q.m_binds = fts.binds;
    q.m_address = fts.address;
    q.m_restWhere = fts.restWhere;
    q.m_restBinds = fts.restBinds;
    const CompiledSearch pg = compileSearch(*q.m_tree, tsquerySearchDialect());
    q.m_pgWords = pg.text;
    q.m_pgWhere = pg.where;
    q.m_pgBinds = pg.binds;
    q.m_parts = fts.partsText;
    q.m_partWhere = fts.partWhere;
    q.m_partBinds = fts.partBinds;
    q.m_pgPartWhere = pg.partWhere;
    q.m_pgPartBinds = pg.partBinds;
    // Without a plain word that attachments could match, the exact forms stay empty and the two
    // extra compilations are saved.
    if (!q.m_parts.isEmpty()) {
        const CompiledSearch exact = compileSearch(*q.m_tree, ftsExactSearchDialect());
        q.m_exactWhere = exact.where;
        q.m_exactBinds = exact.binds;
        const CompiledSearch sets = compileSearch(*q.m_tree, ftsExactSetSearchDialect());
        q.m_exactSetWhere = sets.where;
        q.m_exactSetBinds = sets.binds;
        // Taken from the first FTS5 compilation, not from the exact ones, but filled only along
        // with them.
        q.m_required = fts.required;
        q.m_excluded = fts.excluded;
    }
    return q;
}
