#include "parse/TextOps.h"

#include <QChar>
#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// How the units that can stand for one pattern unit are recognised in
// several text units at once: a text unit x can stand for it only if
// (x | bits) == value. `bits` is 0 when only the unit itself qualifies and
// 0x20 when it and the unit differing in bit 5 do (an ASCII letter in both
// cases). A unit that can be told apart neither way has no filter.
struct UnitFilter {
    char16_t bits = 0;
    char16_t value = 0;
};

enum FilterKind : unsigned char { NoFilter, ExactFilter, CaseBitFilter };

struct CaseTables {
    std::array<char16_t, 0x10000> upper;
    std::array<char16_t, 0x10000> lower;
    // For a unit v of an upper-cased pattern: how the text units u with
    // upper[u] == v can be found (see UnitFilter).
    std::array<FilterKind, 0x10000> filter;
    CaseTables()
    {
        // Whether some unit other than v / other than the bit-5 pair of v
        // upper-cases to v.
        std::vector<bool> notAlone(0x10000), notPair(0x10000);
        for (unsigned u = 0; u < 0x10000; ++u) {
            const QChar c(static_cast<char16_t>(u));
            upper[u] = c.toUpper().unicode();
            lower[u] = c.toLower().unicode();
            const unsigned v = upper[u];
            if (u != v)
                notAlone[v] = true;
            if (u != (v | 0x20u) && u != (v & ~0x20u))
                notPair[v] = true;
        }
        for (unsigned v = 0; v < 0x10000; ++v)
            filter[v] = !notAlone[v] ? ExactFilter : !notPair[v] ? CaseBitFilter : NoFilter;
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

namespace {

// The first i in [from, last] where the text units at i + a and i + b pass
// their filters and matchesAt(i) holds; -1 when there is none. The filters
// only rule positions out, matchesAt decides. Every text unit read lies
// below last + max(a, b) + 1, which the callers keep within the text.
template <typename MatchesAt>
qsizetype scan(const char16_t *t, qsizetype from, qsizetype last, qsizetype a, UnitFilter fa,
               qsizetype b, UnitFilter fb, MatchesAt matchesAt)
{
    qsizetype i = from;
#if defined(__SSE2__)
    // Eight positions per step: both filters on eight units each, then the
    // full comparison only where both passed.
    const __m128i bitsA = _mm_set1_epi16(static_cast<short>(fa.bits));
    const __m128i valueA = _mm_set1_epi16(static_cast<short>(fa.value));
    const __m128i bitsB = _mm_set1_epi16(static_cast<short>(fb.bits));
    const __m128i valueB = _mm_set1_epi16(static_cast<short>(fb.value));
    for (; last - i >= 7; i += 8) {
        const __m128i xa = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i + a));
        const __m128i xb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i + b));
        const __m128i pass = _mm_and_si128(_mm_cmpeq_epi16(_mm_or_si128(xa, bitsA), valueA),
                                           _mm_cmpeq_epi16(_mm_or_si128(xb, bitsB), valueB));
        // Two mask bits per position.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(pass));
        while (mask != 0) {
            const int bit = std::countr_zero(mask);
            if (matchesAt(i + bit / 2))
                return i + bit / 2;
            mask &= ~(3u << bit);
        }
    }
#endif
    for (; i <= last; ++i) {
        if ((t[i + a] | fa.bits) == fa.value && (t[i + b] | fb.bits) == fb.value && matchesAt(i))
            return i;
    }
    return -1;
}

// The searches' cases that need no scan, for a text of n units and a
// pattern of m: `from` below 0 counts as 0, an empty pattern is found at
// `from` when that lies within the text, and a pattern that cannot fit
// after `from` is not found. No value: the positions from..n-m need a scan.
std::optional<qsizetype> settleWithoutScan(qsizetype n, qsizetype m, qsizetype &from)
{
    if (from < 0)
        from = 0;
    if (m == 0)
        return from <= n ? from : -1;
    if (m > n || from > n - m)
        return -1;
    return std::nullopt;
}

} // namespace

qsizetype IndexOf(QStringView text, QStringView pattern, qsizetype from)
{
    const qsizetype m = pattern.size();
    const qsizetype n = text.size();
    if (const auto settled = settleWithoutScan(n, m, from))
        return *settled;
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const char16_t *p = reinterpret_cast<const char16_t *>(pattern.utf16());
    const UnitFilter first{0, p[0]};
    const UnitFilter lastUnit{0, p[m - 1]};
    return scan(t, from, n - m, 0, first, m - 1, lastUnit, [&](qsizetype i) {
        return std::equal(p, p + m, t + i);
    });
}

qsizetype InStr(qsizetype start, QStringView text, QStringView pattern)
{
    return searchFrom(start, text, pattern,
                      [&](qsizetype from) { return IndexOf(text, pattern, from); });
}

qsizetype IndexOfUpper(QStringView text, QStringView upperPattern, qsizetype from)
{
    const qsizetype m = upperPattern.size();
    const qsizetype n = text.size();
    if (const auto settled = settleWithoutScan(n, m, from))
        return *settled;
    const auto &tables = caseTables();
    const auto &up = tables.upper;
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const char16_t *p = reinterpret_cast<const char16_t *>(upperPattern.utf16());
    auto matchesAt = [&](qsizetype i) {
        for (qsizetype k = 0; k < m; ++k)
            if (up[t[i + k]] != p[k])
                return false;
        return true;
    };

    // Two pattern units filter the positions (see scan). Punctuation other
    // than spaces and hyphens is rare in mail and picked first, then letters
    // and digits, then spaces and hyphens; of equals the first one is a, the
    // last one b, so the two lie far apart.
    auto rank = [&](char16_t v) {
        if (tables.filter[v] == NoFilter)
            return 3;
        if (v == u' ' || v == u'-')
            return 2;
        if (tables.filter[v] == CaseBitFilter || QChar(v).isLetterOrNumber())
            return 1;
        return 0;
    };
    qsizetype a = -1;
    for (qsizetype k = 0; k < m; ++k)
        if (rank(p[k]) < 3 && (a < 0 || rank(p[k]) < rank(p[a])))
            a = k;
    if (a < 0) {
        // No unit of the pattern can be filtered: compare at every position.
        for (qsizetype i = from; i <= n - m; ++i)
            if (matchesAt(i))
                return i;
        return -1;
    }
    qsizetype b = a;
    for (qsizetype k = 0; k < m; ++k)
        if (k != a && rank(p[k]) < 3 && (b == a || rank(p[k]) <= rank(p[b])))
            b = k;
    auto filterFor = [&](char16_t v) {
        return tables.filter[v] == ExactFilter ? UnitFilter{0, v}
                                               : UnitFilter{0x20, static_cast<char16_t>(v | 0x20)};
    };
    return scan(t, from, n - m, a, filterFor(p[a]), b, filterFor(p[b]), matchesAt);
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

namespace {

// Every unit of `text` mapped through `table`: the length never changes.
QString mapUnits(QStringView text, const std::array<char16_t, 0x10000> &table)
{
    QString out(text.size(), Qt::Uninitialized);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < text.size(); ++i)
        o[i] = table[text[i].unicode()];
    return out;
}

} // namespace

QString UpperCase(QStringView text)
{
    return mapUnits(text, caseTables().upper);
}

QString LowerCase(QStringView text)
{
    return mapUnits(text, caseTables().lower);
}

} // namespace TextOps
