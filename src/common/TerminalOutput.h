#pragma once
// What the terminal commands print. Names from outside (file names, paths, words of the command line) as they
// are printed on a terminal or into a log: every control character written
// as an escape (\n, \r, \t, \x1b, \x85, \u2028), so a name cannot end a line and
// print a line of its own, nor send the terminal a command.
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>

inline QString printableText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u != 0x7f && !(u >= 0x80 && u < 0xa0) && u != 0x2028 && u != 0x2029) {
            out += c;
        } else if (u == u'\n') {
            out += QLatin1String("\\n");
        } else if (u == u'\r') {
            out += QLatin1String("\\r");
        } else if (u == u'\t') {
            out += QLatin1String("\\t");
        } else if (u < 0x100) {
            out += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

// Whether everything printed to `out` so far reached it (a full disk, a
// closed pipe, /dev/full would lose it without a word): flushed and its
// error state looked at. When not, a line on stderr says so.
inline bool outputWritten(FILE *out)
{
    // A write that failed before (a long text flushed on the way) left its
    // reason in errno; the flush's own failure replaces it.
    const int before = errno;
    const bool flushed = std::fflush(out) == 0;
    const int e = flushed ? before : errno;
    if (flushed && !std::ferror(out))
        return true;
    std::fprintf(stderr, "ordenix-server: the output could not be written: %s\n",
                 e != 0 ? std::strerror(e) : "write error");
    std::fflush(stderr);
    return false;
}
