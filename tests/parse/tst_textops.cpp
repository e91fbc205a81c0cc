/*
 * Checks the text operations that the parsers are built on: searches, cuts, trimming and case
 * mapping. InStr, InStrAnyCase and the cuts count positions from 1, and a search returns 0 for no
 * match; IndexOf and IndexOfUpper count from 0 and return -1. Fixed rows cover the edges, then
 * every search is compared with a plain scan over chosen and random texts. Case mapping works unit
 * by unit and keeps the length, so a position found in any letter case is valid in the original
 * text.
 */
#include "parse/TextOps.h"

#include <QtTest>

using namespace TextOps;

class TestTextOps : public QObject {
    Q_OBJECT
private slots:
    void search_data();
    void search();
    void searchRejectsStartBelowOne();
    void anyCaseSearchKeepsPositions_data();
    void anyCaseSearchKeepsPositions();
    void searchesMatchPlainScan_data();
    void searchesMatchPlainScan();
    void searchesMatchPlainScanOnRandomText();
    void cuts_data();
    void cuts();
    void cutFailures();
    void cutsNeverSplitSurrogatePairs_data();
    void cutsNeverSplitSurrogatePairs();
    void trimRemovesSpacesOnly();
    void caseMappingKeepsLength();
};

void TestTextOps::search_data()
{
    QTest::addColumn<qsizetype>("start");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<qsizetype>("expected");

    QTest::newRow("first from 1") << qsizetype(1) << "abcabc" << "bc" << qsizetype(2);
    // The start itself is a possible match: searching "bc" from 2 gives 2, and from 3 it gives 5.
    // A caller that wants the next match has to start at least one character further on.
    QTest::newRow("at the start counts") << qsizetype(2) << "abcabc" << "bc" << qsizetype(2);
    QTest::newRow("later start") << qsizetype(3) << "abcabc" << "bc" << qsizetype(5);
    QTest::newRow("not found") << qsizetype(1) << "abcabc" << "x" << qsizetype(0);
    QTest::newRow("letter case differs") << qsizetype(1) << "ABC" << "b" << qsizetype(0);
    QTest::newRow("start at last char") << qsizetype(3) << "abc" << "c" << qsizetype(3);
    // A start beyond the end is an ordinary miss and gives 0. Only a start below 1 is an error.
    QTest::newRow("start beyond end") << qsizetype(4) << "abc" << "c" << qsizetype(0);
    QTest::newRow("empty text") << qsizetype(1) << "" << "a" << qsizetype(0);
    QTest::newRow("pattern longer than text") << qsizetype(1) << "ab" << "abc" << qsizetype(0);
    // The text is longer than a signed 16-bit number can count, so a position kept in such a type
    // would come out wrong.
    QTest::newRow("beyond 32767") << qsizetype(1) << QString(40000, u'x') + u"@"_qs << "@"
                                  << qsizetype(40001);
}

void TestTextOps::search()
{
    QFETCH(qsizetype, start);
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QFETCH(qsizetype, expected);
    QCOMPARE(InStr(start, text, pattern), expected);
    // Patterns without letters find the same in any letter case.
    if (UpperCase(pattern) == pattern && UpperCase(text) == text)
        QCOMPARE(InStrAnyCase(start, text, pattern), expected);
}

void TestTextOps::searchRejectsStartBelowOne()
{
    // 0 is what a search returns for no match, so passing that result on as the next start throws
    // instead of quietly searching from the beginning.
    for (qsizetype start : {qsizetype(0), qsizetype(-1)}) {
        QVERIFY_THROWS_EXCEPTION(TextOpError, InStr(start, u"abc", u"a"));
        QVERIFY_THROWS_EXCEPTION(TextOpError, InStrAnyCase(start, u"abc", u"a"));
    }
    // The loop above has already shown that this call throws, so the check in the handler is
    // certain to run. The parsers' error text depends on this wording.
    try {
        InStr(0, u"abc", u"a");
    } catch (const TextOpError &e) {
        QCOMPARE(e.description(), QStringLiteral("Invalid procedure call or argument"));
    }
}

void TestTextOps::anyCaseSearchKeepsPositions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<qsizetype>("expected");

    QTest::newRow("mixed case") << "xx Content-TYPE: a" << "content-type:" << qsizetype(4);
    // A whole-string upper-casing would turn "ß" into "SS" and shift the match.
    QTest::newRow("sharp s before the match") << u"Straße cc: x"_qs << "CC: " << qsizetype(8);
    QTest::newRow("sharp s itself") << u"aßb"_qs << u"ß"_qs << qsizetype(2);
    QTest::newRow("dotless i maps to I") << u"\u0131d"_qs << "ID" << qsizetype(1);
    QTest::newRow("no match") << "abc" << "ABD" << qsizetype(0);
    // Each colon is a place where "subject:" might end. The first two have other text before them
    // and must be passed over, and the match starts with a long s, whose upper case is S.
    QTest::newRow("false hits on the punctuation first")
        << u"a: b: \u017Fubject: x"_qs << "subject:" << qsizetype(7);
    // The colon is the 7th character here but the 8th of the pattern, so a match would have to
    // begin before the text does.
    QTest::newRow("punctuation too close to the end") << "subjec:" << "subject:" << qsizetype(0);
}

void TestTextOps::anyCaseSearchKeepsPositions()
{
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QFETCH(qsizetype, expected);
    QCOMPARE(InStrAnyCase(1, text, pattern), expected);
    // Upper-casing both sides first and then searching exactly must give the same position. That
    // holds only while UpperCase changes no lengths.
    QCOMPARE(InStr(1, UpperCase(text), UpperCase(pattern)), expected);
}

namespace {

// The searches as defined, one position and one unit at a time, with no
// tables: 0-based, -1 when not found. In any case each unit of either side is
// upper-cased by QChar::toUpper.
qsizetype plainIndexOf(QStringView text, QStringView pattern, qsizetype from, bool anyCase)
{
    auto unit = [&](QChar c) { return anyCase ? c.toUpper().unicode() : c.unicode(); };
    // The bound keeps text[i + k] inside the text. An empty pattern passes the inner loop at once
    // and is found at from, even when from equals the length, but not beyond it.
    for (qsizetype i = from; i + pattern.size() <= text.size(); ++i) {
        qsizetype k = 0;
        while (k < pattern.size() && unit(text[i + k]) == unit(pattern[k]))
            ++k;
        if (k == pattern.size())
            return i;
    }
    return -1;
}

// Texts under test contain NUL, line breaks and half surrogate pairs, which a printed string would
// hide or damage, so messages show the units as hex numbers.
QString hexUnits(QStringView s)
{
    QStringList units;
    for (QChar c : s)
        units << QString::number(c.unicode(), 16);
    return units.join(u' ');
}

// Runs every search of text for pattern from every start and compares it with
// plainIndexOf; the first difference is returned as a message, or empty text.
QString compareWithPlainScan(const QString &text, const QString &pattern)
{
    const qsizetype n = text.size();
    // IndexOfUpper expects a pattern that is already in upper case, whereas InStrAnyCase gets the
    // pattern as it is.
    const QString upperPattern = UpperCase(pattern);
    // The range goes one past the end on purpose: from n is the place behind the last unit, and n
    // + 1 lies outside the text.
    for (qsizetype from = 0; from <= n + 1; ++from) {
        for (bool anyCase : {false, true}) {
            const qsizetype want = plainIndexOf(text, pattern, from, anyCase);
            const qsizetype got0 = anyCase ? IndexOfUpper(text, upperPattern, from) : IndexOf(text, pattern, from);
            // 1-based: a start beyond the end finds nothing, an empty pattern is found at the start.
            const qsizetype start = from + 1;
            // The two kinds of search differ for an empty pattern behind the last unit. In "abc"
            // IndexOf from 3 gives 3, but InStr from 4 gives 0. Elsewhere want + 1 turns the
            // 0-based position into a 1-based one and -1 into 0.
            const qsizetype want1 = start > n ? 0 : pattern.isEmpty() ? start : want + 1;
            const qsizetype got1 = anyCase ? InStrAnyCase(start, text, pattern) : InStr(start, text, pattern);
            if (got0 != want || got1 != want1)
                return QStringLiteral("%1 search from %2: got %3 / %4, plain scan %5 / %6; text [%7] pattern [%8]")
                    .arg(anyCase ? "any-case" : "exact").arg(from).arg(got0).arg(got1).arg(want).arg(want1)
                    .arg(hexUnits(text), hexUnits(pattern));
        }
        // Qt's own search serves as a second witness, so a mistake shared by IndexOf and the plain
        // scan would still show. It is asked only for starts inside the text or at its end.
        if (IndexOf(text, pattern, from) != (from <= n ? QStringView(text).indexOf(pattern, from) : -1))
            return QStringLiteral("exact search from %1 differs from QStringView::indexOf").arg(from);
    }
    return QString();
}

} // namespace

void TestTextOps::searchesMatchPlainScan_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    // The any-case result from position 1, 0 when not found.
    QTest::addColumn<qsizetype>("anyCase");

    // 37 is four blocks of eight and five units more, so a needle behind it starts at index 37 and
    // one of seven units reaches over index 40. As a 1-based position that start is 38.
    const QString pad(37, u'x'); // puts what follows across an eight-unit block boundary
    QTest::newRow("needle ends the text") << pad + u"------="_qs << "------=" << qsizetype(38);
    QTest::newRow("needle one unit short at the end") << pad + u"------"_qs << "------=" << qsizetype(0);
    QTest::newRow("letters at the very end") << pad + u"Attachment"_qs << "ATTACHMENT" << qsizetype(38);
    QTest::newRow("dotless i stands for I") << pad + u"DıSPOSITION:"_qs << "disposition:" << qsizetype(38);
    QTest::newRow("long s stands for S") << pad + u"ſubject:"_qs << "SUBJECT:" << qsizetype(38);
    // The Kelvin sign looks like K and has k as its lower case, but it is its own upper case.
    // Since only upper-case forms are compared, it does not match.
    QTest::newRow("Kelvin sign is not K") << pad + u"Key:"_qs << "key:" << qsizetype(0);
    // Both characters have the Greek capital mu as their upper case, so they match although
    // neither is the other's upper case.
    QTest::newRow("micro sign and mu are one letter") << pad + u"µ"_qs << u"μ"_qs << qsizetype(38);
    // ASCII letters differ between the cases only in bit 5. A search that simply ignored this bit
    // would take these characters, and NUL and space below, for equal.
    QTest::newRow("@ and ` differ only in bit 5") << pad + u"`b"_qs << "@B" << qsizetype(0);
    QTest::newRow("[ and { differ only in bit 5") << pad + u"{:"_qs << "[:" << qsizetype(0);
    QTest::newRow("NUL is not a space") << pad + QString(QChar(0)) + u"a"_qs << " A" << qsizetype(0);
    QTest::newRow("accented letter pair") << pad + u"café:"_qs << u"CAFÉ:"_qs << qsizetype(38);
    QTest::newRow("surrogate pair found")
        << pad + u"a😀b"_qs << u"😀B"_qs << qsizetype(39);
    // The search compares single units and does not look at pairs, so it can return a position in
    // the middle of one: the emoji begins at 38 and its second half is at 39.
    QTest::newRow("lone low surrogate matches half a pair")
        << pad + u"😀"_qs << QString(QChar(0xDE00)) << qsizetype(39);
    QTest::newRow("sharp s is not SS") << pad + u"straße"_qs << "STRASSE" << qsizetype(0);
    // The group "-----=" is one dash short, so the equals sign at 21 is a false hit and the match
    // begins at 23.
    QTest::newRow("false hits before the match")
        << u"a: b: c:d: x-: -----= ------=x"_qs << "------=" << qsizetype(23);
    QTest::newRow("pattern longer than text") << u"abc"_qs << "abcd" << qsizetype(0);
    QTest::newRow("empty text") << QString() << "a" << qsizetype(0);
}

void TestTextOps::searchesMatchPlainScan()
{
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QFETCH(qsizetype, anyCase);
    // The fixed number guards against a mistake that the plain scan and the search might share.
    // The scan below then repeats the search from every start.
    QCOMPARE(InStrAnyCase(1, text, pattern), anyCase);
    const QString difference = compareWithPlainScan(text, pattern);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestTextOps::searchesMatchPlainScanOnRandomText()
{
    // Units chosen to trip a search that filters positions: letters in both
    // cases, units that upper-case to an ASCII letter, units that differ from
    // a letter or from each other only in bit 5, units with several
    // lower-case forms, surrogates, the markers' punctuation and line breaks.
    const char16_t alphabet[] = {
        u'a', u'A', u'c', u'C', u'i', u'I', u's', u'S', u'k', u'K', u't', u'T', u'0',
        0x0131, 0x0130, 0x017F, 0x212A, 0x00DF, 0x00E9, 0x00C9, 0x00B5, 0x03BC, 0x039C,
        u'@', u'`', u'[', u'{', 0x0000, u' ', u'-', u'=', u':', u'_', u'/', u'\r', u'\n',
        0xD83D, 0xDE00, 0xDC00, 0xDBFF, 0xFFFF, 0x0140, 0x0160};
    const qsizetype alphabetSize = qsizetype(std::size(alphabet));
    QRandomGenerator rng(20261215);
    auto randomText = [&](qsizetype length) {
        QString s(length, Qt::Uninitialized);
        for (qsizetype i = 0; i < length; ++i)
            s[i] = QChar(alphabet[rng.bounded(alphabetSize)]);
        return s;
    };
    // Each unit swapped at random for another one of the same upper-case
    // form (from the alphabet), so the pattern still matches in any case.
    auto recase = [&](QString s) {
        for (QChar &c : s) {
            const char16_t want = c.toUpper().unicode();
            for (int tries = 0; tries < 8; ++tries) {
                const QChar other(alphabet[rng.bounded(alphabetSize)]);
                if (other.toUpper().unicode() == want) {
                    c = other;
                    break;
                }
            }
        }
        return s;
    };

    for (int round = 0; round < 6000; ++round) {
        // Most texts have fewer than 48 units, because comparing from every start makes the cost
        // grow at least with the square of the length. The last 200 rounds allow up to 399 units.
        const qsizetype n = rng.bounded(round < 5800 ? 48 : 400);
        const QString text = randomText(n);
        QString pattern;
        switch (rng.bounded(4)) {
        case 0: // a piece of the text, often its very end, in another letter case
        case 1: {
            // An empty text has no piece to take. The pattern stays empty, and that case is
            // compared like the others.
            if (n == 0)
                break;
            // The piece has 1 to 12 units, but no more than the text. In about a third of the
            // draws it is placed at the very end, where a search that reads in blocks has to
            // handle a remainder.
            const qsizetype m = 1 + rng.bounded(qMin<qsizetype>(n, 12));
            const qsizetype at = rng.bounded(3) == 0 ? n - m : rng.bounded(n - m + 1);
            pattern = text.mid(at, m);
            if (rng.bounded(2))
                pattern = recase(pattern);
            break;
        }
        // Short random patterns have a fair chance of occurring in the text by accident, possibly
        // at several places. The longer ones below mostly test misses, and they can also be empty.
        case 2:
            pattern = randomText(1 + rng.bounded(4));
            break;
        default:
            pattern = randomText(rng.bounded(10));
            break;
        }
        const QString difference = compareWithPlainScan(text, pattern);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
}

void TestTextOps::cuts_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("a");
    QTest::addColumn<qsizetype>("b");
    QTest::addColumn<QString>("expected");

    QTest::newRow("mid inside") << "mid" << "abcdef" << qsizetype(2) << qsizetype(3) << "bcd";
    // A length that reaches past the end is cut down to what is there: from 5 only "ef" is left of
    // "abcdef", although 10 characters were asked for.
    QTest::newRow("mid past end") << "mid" << "abcdef" << qsizetype(5) << qsizetype(10) << "ef";
    QTest::newRow("mid start beyond end") << "mid" << "abc" << qsizetype(4) << qsizetype(1) << "";
    QTest::newRow("mid length 0") << "mid" << "abc" << qsizetype(2) << qsizetype(0) << "";
    QTest::newRow("mid to end") << "rest" << "abcdef" << qsizetype(3) << qsizetype(0) << "cdef";
    // A start beyond the end gives empty text, not an error, just like a search that starts there.
    QTest::newRow("rest beyond end") << "rest" << "abc" << qsizetype(9) << qsizetype(0) << "";
    QTest::newRow("left") << "left" << "abcdef" << qsizetype(2) << qsizetype(0) << "ab";
    QTest::newRow("left 0") << "left" << "abc" << qsizetype(0) << qsizetype(0) << "";
    QTest::newRow("left all") << "left" << "abc" << qsizetype(7) << qsizetype(0) << "abc";
    QTest::newRow("right") << "right" << "abcdef" << qsizetype(2) << qsizetype(0) << "ef";
    QTest::newRow("right all") << "right" << "abc" << qsizetype(3) << qsizetype(0) << "abc";
}

// Maps the name in the op column to a call. "rest" is Mid without a length, and b is used by "mid"
// alone; a name that is not listed ends up in Right.
static QString applyCut(const QString &op, const QString &text, qsizetype a, qsizetype b)
{
    if (op == u"mid")
        return Mid(text, a, b);
    if (op == u"rest")
        return Mid(text, a);
    if (op == u"left")
        return Left(text, a);
    return Right(text, a);
}

void TestTextOps::cuts()
{
    QFETCH(QString, op);
    QFETCH(QString, text);
    QFETCH(qsizetype, a);
    QFETCH(qsizetype, b);
    QFETCH(QString, expected);
    QCOMPARE(applyCut(op, text, a, b), expected);
}

void TestTextOps::cutFailures()
{
    // Position 0 does not exist in 1-based counting, so it throws even with a valid length.
    // Negative lengths throw too, whereas length 0 is allowed and gives empty text.
    QVERIFY_THROWS_EXCEPTION(TextOpError, Mid(u"abc"_qs, 0, 1));
    QVERIFY_THROWS_EXCEPTION(TextOpError, Mid(u"abc"_qs, 1, -1));
    QVERIFY_THROWS_EXCEPTION(TextOpError, Mid(u"abc"_qs, 0));
    QVERIFY_THROWS_EXCEPTION(TextOpError, Left(u"abc"_qs, -1));
    QVERIFY_THROWS_EXCEPTION(TextOpError, Right(u"abc"_qs, -1));
    // A negative length fails even where the start lies beyond the end.
    QVERIFY_THROWS_EXCEPTION(TextOpError, Mid(u"abc"_qs, 10, -2));
}

void TestTextOps::cutsNeverSplitSurrogatePairs_data()
{
    // "a" + U+1F600 (two units) + "b": units a, hi, lo, b.
    const QString text = QStringLiteral("a") + QString::fromUcs4(U"\U0001F600") + u"b"_qs;
    const QString pair = QString::fromUcs4(U"\U0001F600");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("a");
    QTest::addColumn<qsizetype>("b");
    QTest::addColumn<QString>("expected");

    // Two units would be "a" and the first half of the pair. The half is dropped, so a cut can
    // return fewer units than asked for, and callers must not work out positions from the
    // requested length.
    QTest::newRow("left would end on high half") << "left" << text << qsizetype(2) << qsizetype(0) << "a";
    QTest::newRow("left takes whole pair") << "left" << text << qsizetype(3) << qsizetype(0)
                                           << QStringLiteral("a") + pair;
    QTest::newRow("right would start on low half") << "right" << text << qsizetype(2) << qsizetype(0) << "b";
    QTest::newRow("mid ends inside pair") << "mid" << text << qsizetype(1) << qsizetype(2) << "a";
    // Units 3 and 4 are the second half and "b". The half at the front is dropped, and the cut is
    // not filled up with further text.
    QTest::newRow("mid starts inside pair") << "mid" << text << qsizetype(3) << qsizetype(2) << "b";
    QTest::newRow("rest starts inside pair") << "rest" << text << qsizetype(3) << qsizetype(0) << "b";
    // The only unit asked for is half a pair, so nothing is left.
    QTest::newRow("mid is half a pair") << "mid" << text << qsizetype(2) << qsizetype(1) << "";
    QTest::newRow("mid whole pair") << "mid" << text << qsizetype(2) << qsizetype(2) << pair;
}

void TestTextOps::cutsNeverSplitSurrogatePairs()
{
    // QFETCH reads the data of the test that is running, so calling cuts() here checks the
    // surrogate rows. It works because both tables have the same columns.
    cuts();
}

void TestTextOps::trimRemovesSpacesOnly()
{
    QCOMPARE(Trim(u"  a b  "_qs), u"a b"_qs);
    // The tab and the line break stay, and they also shield whatever is on their inner side. This
    // is why parsed values can still end in CR.
    QCOMPARE(Trim(u" \tword\r\n "_qs), u"\tword\r\n"_qs);
    QCOMPARE(Trim(u"    "_qs), QString());
    QCOMPARE(Trim(QString()), QString());
}

void TestTextOps::caseMappingKeepsLength()
{
    const QString text = u"Straße \u0131 \U0001F600!"_qs;
    const QString up = UpperCase(text);
    const QString low = LowerCase(text);
    // The sharp s has no upper case of a single unit, so it stays, and the emoji's two units pass
    // through unchanged. The mapping is not reversible: the dotless i becomes I, whose lower case
    // is a plain i.
    QCOMPARE(up, u"STRAßE I \U0001F600!"_qs);
    QCOMPARE(low, u"straße \u0131 \U0001F600!"_qs);
    QCOMPARE(UpperUnit(u'q'), u'Q');
}

QTEST_APPLESS_MAIN(TestTextOps)
#include "tst_textops.moc"
