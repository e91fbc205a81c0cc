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
    QTest::newRow("at the start counts") << qsizetype(2) << "abcabc" << "bc" << qsizetype(2);
    QTest::newRow("later start") << qsizetype(3) << "abcabc" << "bc" << qsizetype(5);
    QTest::newRow("not found") << qsizetype(1) << "abcabc" << "x" << qsizetype(0);
    QTest::newRow("letter case differs") << qsizetype(1) << "ABC" << "b" << qsizetype(0);
    QTest::newRow("start at last char") << qsizetype(3) << "abc" << "c" << qsizetype(3);
    QTest::newRow("start beyond end") << qsizetype(4) << "abc" << "c" << qsizetype(0);
    QTest::newRow("empty text") << qsizetype(1) << "" << "a" << qsizetype(0);
    QTest::newRow("pattern longer than text") << qsizetype(1) << "ab" << "abc" << qsizetype(0);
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
    for (qsizetype start : {qsizetype(0), qsizetype(-1)}) {
        QVERIFY_THROWS_EXCEPTION(TextOpError, InStr(start, u"abc", u"a"));
        QVERIFY_THROWS_EXCEPTION(TextOpError, InStrAnyCase(start, u"abc", u"a"));
    }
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
    QTest::newRow("false hits on the punctuation first")
        << u"a: b: \u017Fubject: x"_qs << "subject:" << qsizetype(7);
    QTest::newRow("punctuation too close to the end") << "subjec:" << "subject:" << qsizetype(0);
}

void TestTextOps::anyCaseSearchKeepsPositions()
{
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QFETCH(qsizetype, expected);
    QCOMPARE(InStrAnyCase(1, text, pattern), expected);
    QCOMPARE(InStr(1, UpperCase(text), UpperCase(pattern)), expected);
}

void TestTextOps::cuts_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("a");
    QTest::addColumn<qsizetype>("b");
    QTest::addColumn<QString>("expected");

    QTest::newRow("mid inside") << "mid" << "abcdef" << qsizetype(2) << qsizetype(3) << "bcd";
    QTest::newRow("mid past end") << "mid" << "abcdef" << qsizetype(5) << qsizetype(10) << "ef";
    QTest::newRow("mid start beyond end") << "mid" << "abc" << qsizetype(4) << qsizetype(1) << "";
    QTest::newRow("mid length 0") << "mid" << "abc" << qsizetype(2) << qsizetype(0) << "";
    QTest::newRow("mid to end") << "rest" << "abcdef" << qsizetype(3) << qsizetype(0) << "cdef";
    QTest::newRow("rest beyond end") << "rest" << "abc" << qsizetype(9) << qsizetype(0) << "";
    QTest::newRow("left") << "left" << "abcdef" << qsizetype(2) << qsizetype(0) << "ab";
    QTest::newRow("left 0") << "left" << "abc" << qsizetype(0) << qsizetype(0) << "";
    QTest::newRow("left all") << "left" << "abc" << qsizetype(7) << qsizetype(0) << "abc";
    QTest::newRow("right") << "right" << "abcdef" << qsizetype(2) << qsizetype(0) << "ef";
    QTest::newRow("right all") << "right" << "abc" << qsizetype(3) << qsizetype(0) << "abc";
}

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

    QTest::newRow("left would end on high half") << "left" << text << qsizetype(2) << qsizetype(0) << "a";
    QTest::newRow("left takes whole pair") << "left" << text << qsizetype(3) << qsizetype(0)
                                           << QStringLiteral("a") + pair;
    QTest::newRow("right would start on low half") << "right" << text << qsizetype(2) << qsizetype(0) << "b";
    QTest::newRow("mid ends inside pair") << "mid" << text << qsizetype(1) << qsizetype(2) << "a";
    QTest::newRow("mid starts inside pair") << "mid" << text << qsizetype(3) << qsizetype(2) << "b";
    QTest::newRow("rest starts inside pair") << "rest" << text << qsizetype(3) << qsizetype(0) << "b";
    QTest::newRow("mid is half a pair") << "mid" << text << qsizetype(2) << qsizetype(1) << "";
    QTest::newRow("mid whole pair") << "mid" << text << qsizetype(2) << qsizetype(2) << pair;
}

void TestTextOps::cutsNeverSplitSurrogatePairs()
{
    cuts();
}

void TestTextOps::trimRemovesSpacesOnly()
{
    QCOMPARE(Trim(u"  a b  "_qs), u"a b"_qs);
    QCOMPARE(Trim(u" \tword\r\n "_qs), u"\tword\r\n"_qs);
    QCOMPARE(Trim(u"    "_qs), QString());
    QCOMPARE(Trim(QString()), QString());
}

void TestTextOps::caseMappingKeepsLength()
{
    const QString text = u"Straße \u0131 \U0001F600!"_qs;
    const QString up = UpperCase(text);
    const QString low = LowerCase(text);
    QCOMPARE(up, u"STRAßE I \U0001F600!"_qs);
    QCOMPARE(low, u"straße \u0131 \U0001F600!"_qs);
    QCOMPARE(UpperUnit(u'q'), u'Q');
}

QTEST_APPLESS_MAIN(TestTextOps)
#include "tst_textops.moc"
