/*
 * Turns the date text of a mail into a QDateTime and writes such values as archive text.
 * ParseMailDate strips the zone and a day name, then hands the rest to convertDateText, which
 * checks the tokens one by one with the helpers above it. Text that cannot be read becomes
 * ZeroDate rather than an invalid value, and ArchiveDateText uses the same substitute. The clock
 * reading is kept as written and merely labelled UTC, so 10:15 -0500 stays 10:15.
 */
#include "parse/Parsers.h"
#include "parse/TextOps.h"

#include <QDate>
#include <QStringList>
#include <QTime>

using namespace TextOps;

namespace {

// Accepts ASCII digits only, so the toInt calls that follow never see a sign or a space, which
// toInt itself would accept.
bool allDigits(QStringView s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

int monthNumber(QStringView s)
{
    static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (s.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return i + 1;
    return 0;
}

bool isDayName(QStringView s)
{
    static const char *const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun",
                                        "Monday", "Tuesday", "Wednesday", "Thursday",
                                        "Friday", "Saturday", "Sunday"};
    for (const char *name : names)
        if (s.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// h:mm or h:mm:ss with a one- or two-digit hour.
bool readTime(QStringView s, QTime &time)
{
    const auto parts = s.split(u':');
    if (parts.size() != 2 && parts.size() != 3)
        return false;
    if (parts[0].size() > 2 || !allDigits(parts[0]))
        return false;
    // split keeps empty parts, so 10::15 fails here on the size of its middle part.
    for (qsizetype i = 1; i < parts.size(); ++i)
        if (parts[i].size() != 2 || !allDigits(parts[i]))
            return false;
    const int h = parts[0].toInt();
    const int m = parts[1].toInt();
    const int sec = parts.size() == 3 ? parts[2].toInt() : 0;
    // Rules out 24:00 and also a leap second such as 23:59:60.
    if (!QTime::isValid(h, m, sec))
        return false;
    time = QTime(h, m, sec);
    return true;
}

// The text-to-date conversion: [day name[,]] day month year time, separated
// by spaces, with spaces allowed before and after. The day name is not
// checked against the date. No time zone is read or applied.
bool convertDateText(const QString &text, QDateTime &value)
{
    QStringList tokens = text.split(u' ', Qt::SkipEmptyParts);
    if (!tokens.isEmpty()) {
        QStringView first = tokens.first();
        if (first.endsWith(u','))
            first.chop(1);
        if (isDayName(first))
            tokens.removeFirst();
    }
    if (tokens.size() != 4)
        return false;

    const QString &dayText = tokens[0];
    const QString &yearText = tokens[2];
    if (dayText.size() > 2 || !allDigits(dayText))
        return false;
    const int month = monthNumber(tokens[1]);
    if (month == 0)
        return false;
    if ((yearText.size() != 2 && yearText.size() != 4) || !allDigits(yearText))
        return false;
    int year = yearText.toInt();
    // Two digits mean 1930 to 2029: 29 becomes 2029 and 30 becomes 1930. A four-digit text below
    // 100, such as 0024, is refused.
    if (yearText.size() == 2)
        year += year < 30 ? 2000 : 1900;
    else if (year < 100)
        return false;
    const int day = dayText.toInt();
    if (!QDate::isValid(year, month, day))
        return false;
    QTime time;
    if (!readTime(tokens[3], time))
        return false;
    value = QDateTime(QDate(year, month, day), time, Qt::UTC);
    return true;
}

} // namespace

QDateTime ZeroDate()
{
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0, 0), Qt::UTC);
}

QDateTime ParseMailDate(const QString &dateText)
{
    bool failed = false;
    QDateTime converted;
    try {
        QString T = Trim(dateText);

        // The zone part: everything from the first of these on goes.
        for (const char16_t *zone : {u"-", u"+", u"GMT", u"EST"}) {
            // Each search works on what the previous cut left, and P is 1-based: in "Tue, 5 Mar
            // 2024 10:15:00 -0500" the hyphen is at 26, so 25 characters stay. A hyphen inside the
            // date cuts there too, so 5-Mar-2024 ends as ZeroDate.
            const qsizetype P = InStr(1, T, zone);
            if (P != 0)
                T = Left(T, P - 1);
        }
        T = Trim(T);

        // A day name with its comma goes, with everything before it.
        for (const char16_t *day : {u"Sun,", u"Mon,", u"Tue,", u"Wed,", u"Thur,", u"Fri,", u"Sat,"}) {
            const QStringView marker(day);
            // For "Tue, 5 Mar 2024 10:15:00" P is 1 and the last 24 - 0 - 4 = 20 characters stay.
            // A name not listed, such as "Thu,", is left for convertDateText to drop.
            const qsizetype P = InStr(1, T, marker);
            if (P != 0)
                T = Right(T, T.size() - (P - 1) - marker.size());
        }

        if (!convertDateText(T, converted))
            failed = true;
    } catch (const TextOpError &) {
        failed = true;
    }
    return failed ? ZeroDate() : converted;
}

QString ArchiveDateText(const QDateTime &value)
{
    const QDateTime v = value.isValid() ? value : ZeroDate();
    const QDate d = v.date();
    const QTime t = v.time();
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(),
                             t.hour(), t.minute(), t.second());
}
