#include "parse/TextOps.h"

#include <QChar>
#include <array>

TextOpError::TextOpError(Kind kind)
    : m_kind(kind)
    , m_what(kind == Overflow ? "Overflow" : "Invalid procedure call or argument")
{
}

QString TextOpError::description() const
{
    return QString::fromLatin1(m_what.c_str());
}

namespace TextOps {

namespace {

[[noreturn]] void invalidArgument()
{
    throw TextOpError(TextOpError::InvalidArgument);
}

struct CaseTables {
    std::array<char16_t, 0x10000> upper;
    std::array<char16_t, 0x10000> lower;
    // True for a unit that is the only one whose upper-case form it is:
    // in the upper-cased text it stands exactly where it stood before.
    std::array<bool, 0x10000> alone;
    CaseTables()
    {
        std::array<unsigned char, 0x10000> images{};
        for (unsigned u = 0; u < 0x10000; ++u) {
            const QChar c(static_cast<char16_t>(u));
            upper[u] = c.toUpper().unicode();
            lower[u] = c.toLower().unicode();
            if (images[upper[u]] < 2)
                ++images[upper[u]];
        }
        for (unsigned u = 0; u < 0x10000; ++u)
            alone[u] = upper[u] == u && images[u] == 1;
    }
};

const CaseTables &caseTables()
{
    static const CaseTables tables;
    return tables;
}

// True when a cut boundary between index i-1 and i would separate a high
// surrogate from its low surrogate.
bool splitsPair(QStringView text, qsizetype i)
{
    return i > 0 && i < text.size() && QChar::isHighSurrogate(text[i - 1].unicode())
        && QChar::isLowSurrogate(text[i].unicode());
}

// The cut [from, to) of text with both ends moved inwards off a surrogate pair.
QString cut(const QString &text, qsizetype from, qsizetype to)
{
    if (from >= to)
        return QString();
    if (splitsPair(text, from))
        ++from;
    if (splitsPair(text, to))
        --to;
    if (from >= to)
        return QString();
    return text.mid(from, to - from);
}

} // namespace

char16_t UpperUnit(char16_t unit)
{
    return caseTables().upper[unit];
}

namespace {

// The checks both searches share; `find` gives the 0-based hit or -1.
template <typename Find>
qsizetype searchFrom(qsizetype start, QStringView text, QStringView pattern, Find find)
{
    if (start < 1)
        invalidArgument();
    if (start > text.size())
        return 0;
    if (pattern.isEmpty())
        return start;
    const qsizetype i = find(start - 1);
    return i < 0 ? 0 : i + 1;
}

} // namespace

qsizetype InStr(qsizetype start, QStringView text, QStringView pattern)
{
    return searchFrom(start, text, pattern,
                      [&](qsizetype from) { return text.indexOf(pattern, from); });
}

qsizetype IndexOfUpper(QStringView text, QStringView upperPattern, qsizetype from)
{
    const qsizetype m = upperPattern.size();
    const qsizetype n = text.size();
    if (from < 0)
        from = 0;
    if (m == 0)
        return from <= n ? from : -1;
    if (m > n)
        return -1;
    const auto &tables = caseTables();
    const auto &up = tables.upper;
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const char16_t *p = reinterpret_cast<const char16_t *>(upperPattern.utf16());
    const qsizetype last = n - m;
    auto matchesAt = [&](qsizetype i) {
        for (qsizetype k = 0; k < m; ++k)
            if (up[t[i + k]] != p[k])
                return false;
        return true;
    };

    // A pattern character that only matches itself (punctuation such as ":"
    // or "=") can be looked for with the fast exact search; every hit is then
    // checked in full. Spaces and hyphens are common in mail and come last.
    qsizetype anchor = -1;
    for (qsizetype k = 0; k < m; ++k) {
        if (!tables.alone[p[k]])
            continue;
        if (p[k] != u' ' && p[k] != u'-') {
            anchor = k;
            break;
        }
        if (anchor < 0)
            anchor = k;
    }
    if (anchor >= 0) {
        const QChar a(p[anchor]);
        for (qsizetype j = from + anchor; j <= last + anchor;) {
            j = text.indexOf(a, j);
            if (j < 0 || j - anchor > last)
                return -1;
            if (matchesAt(j - anchor))
                return j - anchor;
            ++j;
        }
        return -1;
    }

    for (qsizetype i = from; i <= last; ++i)
        if (matchesAt(i))
            return i;
    return -1;
}

qsizetype InStrAnyCase(qsizetype start, QStringView text, QStringView pattern)
{
    return searchFrom(start, text, pattern, [&](qsizetype from) {
        return IndexOfUpper(text, UpperCase(pattern), from);
    });
}

QString Mid(const QString &text, qsizetype start, qsizetype length)
{
    if (start < 1 || length < 0)
        invalidArgument();
    const qsizetype from = start - 1;
    if (from >= text.size())
        return QString();
    const qsizetype room = text.size() - from;
    return cut(text, from, from + (length < room ? length : room));
}

QString Mid(const QString &text, qsizetype start)
{
    if (start < 1)
        invalidArgument();
    const qsizetype from = start - 1;
    if (from >= text.size())
        return QString();
    return cut(text, from, text.size());
}

QString Left(const QString &text, qsizetype n)
{
    if (n < 0)
        invalidArgument();
    if (n >= text.size())
        return text;
    return cut(text, 0, n);
}

QString Right(const QString &text, qsizetype n)
{
    if (n < 0)
        invalidArgument();
    if (n >= text.size())
        return text;
    return cut(text, text.size() - n, text.size());
}

QString Trim(const QString &text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && text[from] == u' ')
        ++from;
    while (to > from && text[to - 1] == u' ')
        --to;
    if (from == 0 && to == text.size())
        return text;
    return text.mid(from, to - from);
}

QString UpperCase(QStringView text)
{
    const auto &up = caseTables().upper;
    QString out(text.size(), Qt::Uninitialized);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < text.size(); ++i)
        o[i] = up[text[i].unicode()];
    return out;
}

QString LowerCase(QStringView text)
{
    const auto &low = caseTables().lower;
    QString out(text.size(), Qt::Uninitialized);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < text.size(); ++i)
        o[i] = low[text[i].unicode()];
    return out;
}

} // namespace TextOps
