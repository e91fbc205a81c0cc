#include "parse/Parsers.h"
#include "parse/TextOps.h"

using namespace TextOps;

// Every removal rule below is defined on the whole work text: find the first
// marker from position 1, cut, and search again from position 1. Done
// literally that costs one pass over the text per removed section, which is
// quadratic for big mail. Each rule is therefore run as one forward sweep
// that gives exactly the same text:
//
//   the work text is  out + src[r..]  where `out` is what the rule has
//   finalised and src[r..] the untouched rest of the text it started from.
//
// For every rule it holds that no marker begins inside `out` and none can
// reach across from `out` into the rest (the reason is noted at each rule),
// so "the first marker from position 1" is the first marker in src from r.
// Positions in the rules (1-based, over the work text) and 0-based indexes
// into src differ by a constant inside the rest, so distances between
// markers are the same in both.

namespace {

// Uuencoded blocks: the block from the line feed before "begin " through
// "end" goes; the carriage return before "begin " stays.
//
// After a cut `out` ends with that carriage return and the rest starts with
// the carriage return after "end". The marker CR LF "begin " has its only
// CR at its start, so no marker can begin in `out` or reach across.
QString removeUuencodedBlocks(const QString &src, const QString &attachment)
{
    static const QString beginMarker = QStringLiteral("\r\nbegin ");
    static const QString begin600 = QStringLiteral("begin 600");
    static const QString endMarker = QStringLiteral("\nend\r");

    QString out;
    qsizetype r = 0;

    // The search for the attachment text starts further on at every turn;
    // remember where it was last found so the text is read only once.
    qsizetype attFrom = -1; // where the last search started
    qsizetype attAt = -1;   // what it found (-1: nothing from attFrom on)
    auto findAttachment = [&](qsizetype from) {
        if (attFrom < 0 || from < attFrom || (attAt >= 0 && attAt < from)) {
            attFrom = from;
            attAt = from < src.size() ? IndexOf(src, attachment, from) : -1;
        }
        return attAt;
    };

    for (;;) {
        const qsizetype u = IndexOf(src, beginMarker, r); // U
        if (u < 0)
            break;
        // M: the attachment text from U + 9 on (1-based), i.e. from u + 9.
        qsizetype m = findAttachment(u + 9);
        if (m < 0)
            m = IndexOf(src, begin600, u);
        if (m < 0 || m - u >= 20)
            break;
        const qsizetype x = IndexOf(src, endMarker, m); // X, at the line feed
        if (x < 0)
            break;
        if (out.isEmpty())
            out.reserve(src.size());
        out.append(QStringView(src).mid(r, u - r + 1));
        r = x + 4; // the carriage return after "end"
    }
    if (r == 0)
        return src;
    out.append(QStringView(src).mid(r));
    return out;
}

// Separator pairs: from the first " =_NextPart" keep its space, drop the
// text up to the second one and that one's first four characters.
//
// After a cut `out` ends with that space and the rest starts with "extPart";
// the marker has its only space at its start, so none begins in `out` or
// reaches across.
QString removeSeparatorPairs(const QString &src)
{
    static const QString separator = QStringLiteral(" =_NextPart");

    QString out;
    qsizetype r = 0;
    for (;;) {
        const qsizetype q = IndexOf(src, separator, r); // Q
        if (q < 0)
            break;
        const qsizetype q2 = IndexOf(src, separator, q + 9); // from Q + 9
        if (q2 < 0)
            break;
        if (out.isEmpty())
            out.reserve(src.size());
        out.append(QStringView(src).mid(r, q - r + 1));
        r = q2 + 4;
    }
    if (r == 0)
        return src;
    out.append(QStringView(src).mid(r));
    return out;
}

// Sections that start at `marker` (any letter case): keep the marker's first
// character, drop everything up to the next "------=" (any letter case) and
// keep the whole rest from there on; without a "------=" the text ends with
// that first character.
//
// After a cut `out` ends with the marker's first character and the rest is
// empty or starts with "------=". None of the three markers can go on with
// "------=" past its first character: each has at most six hyphens in a row
// and then a character other than "=" ("Content-Disposition: attachment"
// has one hyphen followed by "D"). So no marker begins in `out` or reaches
// across.
QString removeSections(const QString &src, const QString &upperMarker)
{
    static const QString sectionEnd = QStringLiteral("------=");

    QString out;
    qsizetype r = 0;
    bool cutOnce = false;
    for (;;) {
        const qsizetype d = IndexOfUpper(src, upperMarker, r); // D
        if (d < 0)
            break;
        const qsizetype e = IndexOfUpper(src, sectionEnd, d); // E
        if (!cutOnce) {
            out.reserve(src.size());
            cutOnce = true;
        }
        out.append(QStringView(src).mid(r, d - r + 1));
        if (e < 0) {
            r = src.size();
            break;
        }
        r = e;
    }
    if (!cutOnce)
        return src;
    out.append(QStringView(src).mid(r));
    return out;
}

} // namespace

bool ZarvoParseBody(QString mbody, ParsedMessage &pm)
{
    QString &B = mbody;

    pm.Category = QStringLiteral("No Category");

    // Category line: the rest of the line after the first "->", trimmed;
    // on the last line of a body without a line feed, the rest of the body.
    const qsizetype G = InStr(1, B, u"->");
    if (G != 0) {
        const qsizetype N = InStr(G, B, u"\n");
        if (N == 0)
            pm.Category = Trim(Mid(B, G + 2));
        else
            pm.Category = Trim(Mid(B, G + 2, N - (G + 2)));
    }

    if (!pm.Attachment.isEmpty() && pm.Attachment != QLatin1String("Nil")) {
        B = removeUuencodedBlocks(B, pm.Attachment);
        B = removeSeparatorPairs(B);

        // Octet part: the body ends with the first letter of its content-type line.
        const qsizetype A = InStrAnyCase(1, B, u"Content-type: Application/Octet");
        if (A != 0)
            B = Left(B, A);

        B = removeSections(B, UpperCase(u"Content-Disposition: attachment"));
        B = removeSections(B, UpperCase(u"------ extPart_"));
        B = removeSections(B, UpperCase(u"------ =_NextPart_"));
    }

    pm.MessageBody = B;
    return true;
}
