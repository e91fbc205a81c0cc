/*
 * Checks what ZarvoParseBody leaves in MessageBody and Category for a given body and attachment
 * kind. Table rows pin down single outcomes: the category read after an arrow, then the cuts that
 * remove encoded blocks, separators and attachment sections. The last test joins random pieces
 * into bodies and compares the parser with ReferenceParseBody, which reaches mixtures of rules
 * that the rows do not. The kind has to be in the ParsedMessage before the parse, because it
 * decides whether and where text is removed.
 */
#include "ReferenceBody.h"
#include "parse/Parsers.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Attachment goes in before the call because the parser reads the kind from the same message it
// fills. Category starts with a value that no row expects, so a parser that left it untouched
// would fail the category test.
ParsedMessage parseBody(const QString &body, const QString &attachment)
{
    ParsedMessage pm;
    pm.Attachment = attachment;
    pm.Category = QStringLiteral("UNKNOWN");
    ZarvoParseBody(body, pm);
    return pm;
}

} // namespace

class TestBodyParser : public QObject {
    Q_OBJECT
private slots:
    void category_data();
    void category();
    void removal_data();
    void removal();
    void sameAsStepByStepRules();
};

void TestBodyParser::category_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("category");

    QTest::newRow("no arrow") << "Hello\r\nworld\r\n" << "No Category";
    // The category runs from the arrow up to the line feed and loses only its outer spaces. The CR
    // belongs to it, so the next row gives "one \r": the space before the CR is an inner one and
    // stays.
    QTest::newRow("word after two spaces") << "->  Sales\r\nbody\r\n" << "Sales\r";
    QTest::newRow("first arrow of the body") << "a -> one \r\n-> two\r\n" << "one \r";
    QTest::newRow("arrow then CR LF") << "->\r\nbody" << "\r";
    QTest::newRow("arrow then bare LF") << "->\nbody" << "";
    // The last line of a body without a line feed: the rest of the body.
    QTest::newRow("arrow on last line without line feed") << "text\r\n->  Support  " << "Support";
    QTest::newRow("arrow at the very end") << "text->" << "";
}

void TestBodyParser::category()
{
    QFETCH(QString, body);
    // Without a kind no cut applies, so the body must come back unchanged while the category is
    // still read.
    const ParsedMessage pm = parseBody(body, QString());
    QTEST(pm.Category, "category");
    QCOMPARE(pm.MessageBody, body);
}

void TestBodyParser::removal_data()
{
    QTest::addColumn<QString>("attachment");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");

    const QString uu600 = QStringLiteral("Hello\r\nbegin 600 file.txt\r\nM86)C9&5F\r\n`\r\nend\r\nBye\r\n");
    const QString marked = QStringLiteral(
        "a\r\nContent-Disposition: attachment; x\r\nDATA\r\n------=_P\r\nb =_NextPart_1 c =_NextPart_2 d\r\n");

    QTest::newRow("no kind: nothing removed") << "" << marked + uu600 << marked + uu600;
    QTest::newRow("kind Nil: nothing removed") << "Nil" << marked + uu600 << marked + uu600;

    // The cut runs from the line feed before "begin" through the word "end". The CR in front of it
    // and the CR LF behind it stay, hence CR CR LF after "Hello".
    QTest::newRow("begin 600 block removed, line breaks kept")
        << "Text" << uu600 << "Hello\r\r\nBye\r\n";
    QTest::newRow("two blocks removed")
        << "Text" << uu600 + "\r\nbegin 600 b\r\nxx\r\nend\r\nEnd" << "Hello\r\r\nBye\r\n\r\r\nEnd";
    QTest::newRow("other mode stays")
        << "Text" << "a\r\nbegin 644 f.txt\r\nxx\r\nend\r\nb" << "a\r\nbegin 644 f.txt\r\nxx\r\nend\r\nb";
    // The kind text at the 10th to 20th character (the CR counts as the first).
    QTest::newRow("other mode, kind at character 13")
        << "Multiple" << "a\r\nbegin 644 Multiple.doc\r\nxx\r\nend\r\nb" << "a\r\r\nb";
    // With the CR as character 1, "begin " fills 3 to 8, so the kind starts at 9 here. In the next
    // row one more letter moves it to 10, the first place that counts.
    QTest::newRow("kind at character 9 is not looked at")
        << "Text" << "a\r\nbegin Text\r\nxx\r\nend\r\nb" << "a\r\nbegin Text\r\nxx\r\nend\r\nb";
    QTest::newRow("kind at character 10")
        << "Text" << "a\r\nbegin xText\r\nxx\r\nend\r\nb" << "a\r\r\nb";
    QTest::newRow("other mode, kind at character 21 stays")
        << "Multiple" << "a\r\nbegin 644 12345678Multiple\r\nxx\r\nend\r\nb"
        << "a\r\nbegin 644 12345678Multiple\r\nxx\r\nend\r\nb";
    QTest::newRow("begin 600 stays when the kind occurs later")
        << "Text" << uu600 + "Text" << uu600 + "Text";
    QTest::newRow("first block kept stops the removal")
        << "Text" << "a\r\nbegin 644 f\r\nx\r\nend\r\nb\r\nbegin 600 g\r\ny\r\nend\r\nc"
        << "a\r\nbegin 644 f\r\nx\r\nend\r\nb\r\nbegin 600 g\r\ny\r\nend\r\nc";
    QTest::newRow("begin 600 without end line stays")
        << "Text" << "a\r\nbegin 600 f\r\nxx\r\nen\r\n" << "a\r\nbegin 600 f\r\nxx\r\nen\r\n";

    // Two separators make a pair: the text from "=_NextPart_1" through the "=_N" of the second
    // goes, which leaves "a extPart_2". The third has no partner and stays whole.
    QTest::newRow("separator pairs, unpaired third stays")
        << "Text" << "a =_NextPart_1 b =_NextPart_2 c =_NextPart_3 d"
        << "a extPart_2 c =_NextPart_3 d";
    // Two rules act in turn. Joining the pair gives "------ extPart_000_01_", which opens a
    // section that is cut up to "------=". The first dash of the section stays, so seven dashes
    // stand before the equals sign.
    QTest::newRow("joined separators are cut as a section")
        << "Multiple"
        << "pre\r\n------ =_NextPart_000_01\r\npart one\r\n------ =_NextPart_000_01_\r\n"
           "Content-Type: text/plain\r\n\r\nkept?\r\n------=_End\r\ntail"
        << "pre\r\n-------=_End\r\ntail";
    QTest::newRow("octet part ends the body after its first letter")
        << "Multiple"
        << "hello\r\nContent-type: APPLICATION/octet-stream\r\n\r\nQUFB\r\nContent-Disposition: attachment\r\n"
        << "hello\r\nC";

    // Attachment sections keep the whole rest from "------=" on.
    QTest::newRow("attachment section")
        << "Multiple" << "pre\r\nContent-Disposition: attachment; filename=a\r\n\r\nDATA\r\n------=_P1\r\nafter"
        << "pre\r\nC------=_P1\r\nafter";
    const QString longRest = QString(1000, u'r');
    // The marker text is 31 characters long, so the filler makes the section exactly 300 long,
    // against 1007 characters from the end marker on.
    QTest::newRow("rest longer than the cut section is kept whole")
        << "Multiple"
        << "pre content-disposition: ATTACHMENT" + QString(300 - 31, u'x') + "------=" + longRest
        << "pre c------=" + longRest;
    QTest::newRow("attachment section without end marker")
        << "Multiple" << "pre\r\nContent-Disposition: attachment\r\nDATA" << "pre\r\nC";
    QTest::newRow("several sections")
        << "Multiple"
        << "1 Content-Disposition: attachment A ------=2 Content-Disposition: attachment B ------=3"
        << "1 C------=2 C------=3";
    QTest::newRow("separator sections")
        << "Multiple" << "x ------ =_NextPart_9 data\r\n------=y" << "x -------=y";
}

void TestBodyParser::removal()
{
    QFETCH(QString, attachment);
    QFETCH(QString, body);
    const ParsedMessage pm = parseBody(body, attachment);
    QTEST(pm.MessageBody, "expected");
}

// The parser sweeps each rule forward once instead of searching the whole
// text again after every cut; on any text it must give what the rules give
// when followed literally.
void TestBodyParser::sameAsStepByStepRules()
{
    // Whole markers are mixed with parts of markers, so that joining can also build one across a
    // seam: "------" and "=" give "------=". The last pieces are units with unusual case mapping,
    // a surrogate pair and half a pair.
    static const char16_t *const pieces[] = {
        u"\r\n", u"\r", u"\n", u" ", u"x", u"Text", u"Multiple", u"-", u"=", u"_",
        u"begin ", u"\r\nbegin ", u"\r\nbegin 6", u"\r\nbegin 600 f", u"\r\nbegin 644 ", u"begin 600", u"\nend\r", u"\r\nend\r\n",
        u" =_NextPart", u"------", u"------=", u"------ extPart_", u"------ =_NextPart_",
        u"Content-Disposition: attachment", u"CONTENT-disposition: Attachment",
        u"Content-type: Application/Octet", u"->", u"ß", u"\u0131", u"\U0001F600", u"\xD800",
    };
    // Several of these kinds also occur inside the pieces themselves, so the kind is often found
    // within or close to a marker.
    static const char16_t *const kinds[] = {u"Text", u"Multiple", u"x", u"-", u"begin", u"\r\n"};
    constexpr int pieceCount = int(std::size(pieces));

    // The fixed seed gives the same bodies on each run, so a failure can be repeated.
    QRandomGenerator rng(20261215);
    for (int round = 0; round < 3000; ++round) {
        QString body;
        const int n = rng.bounded(1, 40);
        for (int i = 0; i < n; ++i)
            body += QStringView(pieces[rng.bounded(pieceCount)]);
        const QString kind = QStringView(kinds[rng.bounded(int(std::size(kinds)))]).toString();

        ParsedMessage fast;
        fast.Attachment = kind;
        ZarvoParseBody(body, fast);
        ParsedMessage reference;
        reference.Attachment = kind;
        ReferenceParseBody(body, reference);
        // The input is printed before the comparison because a failing QCOMPARE leaves the
        // function at once, and its message would show only the two results.
        if (fast.MessageBody != reference.MessageBody || fast.Category != reference.Category) {
            qWarning() << "body" << body << "kind" << kind;
            QCOMPARE(fast.MessageBody, reference.MessageBody);
            QCOMPARE(fast.Category, reference.Category);
        }
    }
}

QTEST_APPLESS_MAIN(TestBodyParser)
#include "tst_bodyparser.moc"
