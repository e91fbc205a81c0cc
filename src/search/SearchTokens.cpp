/*
 * Decides which characters end a word from one table of ranges and applies it in two forms that
 * must agree: a test on single characters, used to split text, and a bracket expression for a
 * regular expression. The address form leaves the same five characters out of both. A change to
 * the table or to those five therefore reaches both forms at once.
 */
#include "search/SearchTokens.h"

#include <QStringView>

namespace {

struct Range
{
    char32_t first, last;
};

// Characters inside a word although in a range below are taken out by
// isSearchSeparator(): ª µ º, superscript digits and vulgar fractions stay
// in the Latin-1 block's gaps.
constexpr Range Separators[] = {
    {0x01, 0x2F},    {0x3A, 0x40},    {0x5B, 0x60},    {0x7B, 0x7F},    {0x80, 0xA9},
    {0xAB, 0xB1},    {0xB4, 0xB4},    {0xB6, 0xB8},    {0xBB, 0xBB},    {0xBF, 0xBF},
    {0xD7, 0xD7},    {0xF7, 0xF7},    {0x2000, 0x206F}, {0x20A0, 0x20CF}, {0x2190, 0x245F},
    {0x2500, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3003}, {0x3008, 0x3020}, {0x3030, 0x3030},
    {0xFE30, 0xFE6F}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65},
    {0x1F000, 0x1FAFF},
};

bool keptInAddress(char32_t c)
{
    return c == u'.' || c == u'@' || c == u'-' || c == u'_' || c == u'+';
}

QString escape(char32_t c)
{
    return c <= 0xFFFF ? QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'))
                       : QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
}

} // namespace

bool isSearchSeparator(char32_t c, bool forAddresses)
{
    if (forAddresses && keptInAddress(c))
        return false;
    for (const Range &r : Separators)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

QString searchSeparatorClass(bool forAddresses)
{
    QString out = QStringLiteral("[");
    for (const Range &r : Separators) {
        // Split the range around the characters an address keeps.
        char32_t from = r.first;
        for (char32_t c = r.first; c <= r.last + 1; ++c) {
            const bool end = c > r.last || (forAddresses && keptInAddress(c));
            if (!end)
                continue;
            if (c > from)
                out += c - 1 == from ? escape(from) : escape(from) + u'-' + escape(c - 1);
            from = c + 1;
        }
    }
    return out + u']';
}

QStringList searchWords(const QString &text, bool forAddresses)
{
    QStringList words;
    QString word;
    // Goes by code points, so a surrogate pair from the emoji block is tested as one character.
    for (char32_t c : QStringView(text).toUcs4()) {
        if (isSearchSeparator(c, forAddresses)) {
            // Adjacent or leading separators add no empty words.
            if (!word.isEmpty())
                words << std::exchange(word, QString());
        } else {
            word += QString::fromUcs4(&c, 1);
        }
    }
    if (!word.isEmpty())
        words << word;
    return words;
}
