#include "transfer/MailText.h"

#include <cstdio>

namespace MailText {

QByteArray toCrlf(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 32 + 2);
    char prev = 0;
    for (const char c : bytes) {
        if (c == '\n' && prev != '\r')
            out.append('\r');
        out.append(c);
        prev = c;
    }
    if (!out.isEmpty() && !out.endsWith('\n'))
        out.append("\r\n");
    return out;
}

QByteArray toLf(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (bytes[i] == '\r' && i + 1 < n && bytes[i + 1] == '\n')
            continue;
        out.append(bytes[i]);
    }
    return out;
}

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
    qsizetype end = bytes.indexOf('\n');
    QByteArrayView first = end < 0 ? bytes : bytes.first(end);
    if (first.endsWith('\r'))
        first.chop(1);
    if (!isHeaderField(first))
        return QStringLiteral("it is not a mail message (its first line is no header field)");
    return {};
}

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
    const QDateTime t = when.isValid() ? when : QDateTime::fromSecsSinceEpoch(0);
    const QDate d = t.date();
    const QTime tm = t.time();
    char text[64];
    std::snprintf(text, sizeof text, "From MAILER-DAEMON %s %s %2d %02d:%02d:%02d %d", days[d.dayOfWeek() - 1],
                  months[d.month() - 1], d.day(), tm.hour(), tm.minute(), tm.second(), d.year());
    return QByteArray(text);
}

} // namespace MailText
