/*
 * Checks ParseMailDate, which turns the date text of a mail header into a QDateTime, and
 * ArchiveDateText, which writes such a value as "yyyy-MM-dd HH:mm:ss". The rows send text through
 * both functions, so one expected string covers date and time together. Text that cannot be read
 * is no error but gives the zero date, 1899-12-30 00:00:00. The remaining tests show that the
 * result depends neither on time zone nor locale, and check the zero date and the year padding
 * directly.
 */
#include "parse/Parsers.h"

#include <QtTest>

class TestDateParser : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void sameValueWhateverZoneAndLocale();
    void zeroDateAndArchiveText();
};

void TestDateParser::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // archive text of the result

    const QString zero = QStringLiteral("1899-12-30 00:00:00");

    // Zone parts are cut off and never applied; the day name goes with its comma.
    QTest::newRow("negative offset") << "Fri, 5 Dec 1997 17:31:42 -0800" << "1997-12-05 17:31:42";
    // The clock time stays 10:02:11 as written. The offsets and zone names in these rows are
    // dropped, so two mails from different zones are not brought to a common time.
    QTest::newRow("GMT") << "Mon, 8 Dec 1997 10:02:11 GMT" << "1997-12-08 10:02:11";
    QTest::newRow("EST") << "Wed, 10 Dec 1997 08:15:00 EST" << "1997-12-10 08:15:00";
    QTest::newRow("positive offset") << "Sat, 6 Dec 1997 23:59:59 +1000" << "1997-12-06 23:59:59";
    QTest::newRow("Thur with comma") << "Thur, 4 Dec 1997 09:00:00 -0500" << "1997-12-04 09:00:00";
    QTest::newRow("no day name, no zone") << "5 Dec 1997 17:31:42" << "1997-12-05 17:31:42";
    QTest::newRow("Thu is left for the conversion") << "Thu, 4 Dec 1997 09:00:00 -0500" << "1997-12-04 09:00:00";
    QTest::newRow("Date Unknown") << "Date Unknown" << zero;
    QTest::newRow("empty") << "" << zero;
    QTest::newRow("spaces only") << "   " << zero;

    // Further forms the conversion reads.
    QTest::newRow("without seconds") << "Tue, 9 Dec 1997 07:05 -0000" << "1997-12-09 07:05:00";
    QTest::newRow("two-digit year 97") << "9 Dec 97 07:05:01" << "1997-12-09 07:05:01";
    QTest::newRow("two-digit year 05") << "9 Dec 05 07:05:01" << "2005-12-09 07:05:01";
    // This row and the next mark the turn of the century window: 29 becomes 2029 and 30 becomes
    // 1930.
    QTest::newRow("two-digit year 29 and 30") << "1 Jan 29 00:00:00" << "2029-01-01 00:00:00";
    QTest::newRow("two-digit year 30") << "1 Jan 30 00:00:00" << "1930-01-01 00:00:00";
    QTest::newRow("padded day, one-digit hour, extra spaces") << "Sun,  05 Dec 1997  7:31:42 GMT"
                                                               << "1997-12-05 07:31:42";
    QTest::newRow("leap day") << "29 Feb 2000 12:00:00" << "2000-02-29 12:00:00";

    // Cuts that destroy the date, and texts the conversion rejects.
    QTest::newRow("hyphenated date loses its month")
        << "5-Dec-1997 17:31:42" << zero;
    QTest::newRow("day marker in the middle drops what is before it")
        << "garbage Mon, 8 Dec 1997 10:02:11" << "1997-12-08 10:02:11";
    // The same date with GMT is read further up. Zone names are matched in exact letter case, and
    // one that stays in the text makes the conversion fail.
    QTest::newRow("lower-case zone name is not cut") << "Mon, 8 Dec 1997 10:02:11 gmt" << zero;
    QTest::newRow("other zone name is not cut") << "Mon, 8 Dec 1997 10:02:11 PST" << zero;
    QTest::newRow("lower-case day name with zone left") << "mon, 8 Dec 1997 10:02:11 UT" << zero;
    QTest::newRow("no time") << "8 Dec 1997" << zero;
    QTest::newRow("unknown month") << "8 Dez 1997 10:02:11" << zero;
    QTest::newRow("no such day") << "31 Nov 1997 10:02:11" << zero;
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 in the leap
    // day row has one.
    QTest::newRow("not a leap year") << "29 Feb 1900 10:02:11" << zero;
    QTest::newRow("hour 24") << "8 Dec 1997 24:00:00" << zero;
    QTest::newRow("three-digit year") << "8 Dec 199 10:02:11" << zero;
    QTest::newRow("numeric date") << "12/08/1997 10:02:11" << zero;
    QTest::newRow("trailing word") << "8 Dec 1997 10:02:11 (PDT)" << zero;
}

void TestDateParser::parse()
{
    QFETCH(QString, text);
    QTEST(ArchiveDateText(ParseMailDate(text)), "expected");
}

void TestDateParser::sameValueWhateverZoneAndLocale()
{
    const QString text = QStringLiteral("Sun, 30 Mar 1997 02:30:00 +0100");
    // 02:30 on that day does not exist in central European local time.
    const QByteArray oldTz = qgetenv("TZ");
    const QLocale oldLocale;
    QString seen;
    // The zones lie on both sides of UTC, and Kathmandu adds an offset that is not a whole number
    // of hours.
    for (const char *tz : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kathmandu"}) {
        qputenv("TZ", tz);
        tzset();
        // German and Japanese month names differ from the English "Mar" in the text, so a
        // conversion that used the default locale would fail here.
        for (const char *loc : {"C", "de_DE", "ja_JP"}) {
            QLocale::setDefault(QLocale(QString::fromLatin1(loc)));
            const QDateTime value = ParseMailDate(text);
            QCOMPARE(value.date(), QDate(1997, 3, 30));
            QCOMPARE(value.time(), QTime(2, 30, 0));
            QCOMPARE(ArchiveDateText(value), QStringLiteral("1997-03-30 02:30:00"));
        }
    }
    QLocale::setDefault(oldLocale);
    // qgetenv gives a null array for a variable that was not set. Unsetting it again differs from
    // setting it to empty text.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

void TestDateParser::zeroDateAndArchiveText()
{
    QCOMPARE(ZeroDate().date(), QDate(1899, 12, 30));
    QCOMPARE(ZeroDate().time(), QTime(0, 0, 0));
    // An invalid QDateTime is written as the zero date instead of empty text.
    QCOMPARE(ArchiveDateText(QDateTime()), QStringLiteral("1899-12-30 00:00:00"));
    // The year is padded to four digits. UTC keeps historical local offsets out of a date this
    // old.
    QCOMPARE(ArchiveDateText(QDateTime(QDate(812, 1, 2), QTime(3, 4, 5), Qt::UTC)),
             QStringLiteral("0812-01-02 03:04:05"));
}

QTEST_APPLESS_MAIN(TestDateParser)
#include "tst_dateparser.moc"
