/*
 * Converts line ends, judges whether bytes begin like a mail message, and recognises and builds
 * mbox "From " lines. The functions share no state and leave their input unchanged. On the way in,
 * readMessageFile calls notMailReason before toCrlf; on the way out, MaildirWriter calls toLf.
 */
#include "transfer/MailText.h"

#include <cstdio>
#include <cstring>

namespace MailText {

// "a\nb" becomes "a\r\nb\r\n": a last line without an end gets one, while empty input stays empty.
// Converting the result again changes nothing.
QByteArray toCrlf(QByteArrayView bytes)
{
    const char *data = bytes.data();
    const qsizetype n = bytes.size();
    QByteArray out;
    out.reserve(n + n / 16 + 2);
    qsizetype pos = 0;
    while (pos < n) {
        const void *hit = std::memchr(data + pos, '\n', size_t(n - pos));
        if (!hit) {
            out.append(data + pos, n - pos);
            out.append("\r\n", 2);
            break;
        }
        const qsizetype nl = static_cast<const char *>(hit) - data;
        if (nl > 0 && data[nl - 1] == '\r') {
            out.append(data + pos, nl + 1 - pos);
        } else {
            out.append(data + pos, nl - pos);
            out.append("\r\n", 2);
        }
        pos = nl + 1;
    }
    return out;
}

// Only the CR is skipped; its LF is copied with the next run. "a\r\nb\rc" becomes "a\nb\rc", and
// no final line end is added.
QByteArray toLf(QByteArrayView bytes)
{
    const char *data = bytes.data();
    const qsizetype n = bytes.size();
    QByteArray out;
    out.reserve(n);
    qsizetype pos = 0;
    while (pos < n) {
        const void *hit = std::memchr(data + pos, '\r', size_t(n - pos));
        if (!hit) {
            out.append(data + pos, n - pos);
            break;
        }
        const qsizetype cr = static_cast<const char *>(hit) - data;
        out.append(data + pos, cr - pos);
        if (cr + 1 >= n || data[cr + 1] != '\n')
            out.append('\r');   // a lone CR stays
        pos = cr + 1;
    }
    return out;
}

// Needs at least one printable, non-space ASCII character before the first colon: "Subject: hi"
// passes, "From bob" stops at the space and ":x" has no name.
bool isHeaderField(QByteArrayView line)
{
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ':')
            return i > 0;
        if (c < 33 || c > 126)
            return false;
    }
    return false;
}

QString notMailReason(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return QStringLiteral("it is empty");
    if (bytes.contains('\0'))
        return QStringLiteral("it holds binary data (NUL bytes), not mail");
    // Without an LF the whole input counts as the first line. A leading empty line or an mbox
    // "From " line is refused.
    qsizetype end = bytes.indexOf('\n');
    QByteArrayView first = end < 0 ? bytes : bytes.first(end);
    if (first.endsWith('\r'))
        first.chop(1);
    if (!isHeaderField(first))
        return QStringLiteral("it is not a mail message (its first line is no header field)");
    return {};
}

// No '>' at all also counts: "From x" and ">>From x" both match.
bool isQuotedFromLine(QByteArrayView line)
{
    qsizetype i = 0;
    while (i < line.size() && line[i] == '>')
        ++i;
    return line.sliced(i).startsWith("From ");
}

QByteArray fromLine(const QDateTime &when)
{
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // An invalid date has day 0, which would index before the start of the tables below.
    const QDateTime t = when.isValid() ? when : QDateTime::fromSecsSinceEpoch(0);
    const QDate d = t.date();
    const QTime tm = t.time();
    // The day is padded with a space, as in "Thu Jan  1 00:00:00 1970". The caller must add the
    // line end.
    char text[64];
    std::snprintf(text, sizeof text, "From MAILER-DAEMON %s %s %2d %02d:%02d:%02d %d", days[d.dayOfWeek() - 1],
                  months[d.month() - 1], d.day(), tm.hour(), tm.minute(), tm.second(), d.year());
    return QByteArray(text);
}

} // namespace MailText
