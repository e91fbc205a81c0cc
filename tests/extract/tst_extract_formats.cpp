// The extractors in process: each format's text, charsets, the sniffing
// that lets the bytes decide, and the limits the extractors keep.
#include "ExtractFixtures.h"

#include "extract/ExtractProtocol.h"
#include "extract/TextExtractor.h"

#include <QtTest>

using Status = ExtractedText::Status;
// Makes the two types known to Qt's meta-type system, which the data tables use to store their
// columns.
Q_DECLARE_METATYPE(ExtractedText::Status)
Q_DECLARE_METATYPE(ExtractLimits)

namespace {

// Goes through UTF-16 so that the bytes do not depend on the compiler's narrow character set.
QByteArray utf8(const char16_t *text)
{
    return QString::fromUtf16(text).toUtf8();
}

// Converts nothing: the bytes must already be in the charset. It stops at the first zero byte, so
// rows with zeros build their QByteArray with a length.
QByteArray koi8(const char *bytes)
{
    return QByteArray(bytes);
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table first, and the
// slot it is named after then runs once per row, fetching the columns by name. Slots without a
// table run once. The tests call the extractor directly and share no state.
class TestExtractFormats : public QObject {
    Q_OBJECT
private slots:
    void plainText_data();
    void plainText();
    void html_data();
    void html();
    void rtf_data();
    void rtf();
    void rtfNestingBound();
    void pdf_data();
    void pdf();
    void office_data();
    void office();
    void xmlRefusals_data();
    void xmlRefusals();
    void zipLimits_data();
    void zipLimits();
    void sniffing_data();
    void sniffing();
    void textLimit_data();
    void textLimit();
    void inputLimit();
    void protocol();
    void sizeText_data();
    void sizeText();
};

void TestExtractFormats::plainText_data()
{
    // The values of each row below must follow the order and the types of these columns.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("charset");
    QTest::addColumn<QString>("expected");

    QTest::newRow("KOI8-R") << koi8("\xf0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2") << "KOI8-R" << QString::fromUtf16(u"Привет мир");
    // Byte A4 is the euro sign in ISO-8859-15 but the general currency sign in ISO-8859-1, so the
    // row shows that the label is followed exactly.
    QTest::newRow("ISO-8859-15 euro") << QByteArray("Preis 5 \xa4") << "iso-8859-15" << QString::fromUtf16(u"Preis 5 €");
    // Bytes 93 and 94 are control codes in ISO-8859-1 and curly quotes in windows-1252. The quotes
    // are expected despite the label.
    QTest::newRow("ISO-8859-1 read as windows-1252") << QByteArray("\x93quoted\x94 caf\xe9") << "ISO-8859-1"
                                                     << QString::fromUtf16(u"“quoted” café");
    // This row and the next share a useless label and the expected text. The bytes decide: valid
    // UTF-8 is read as such, anything else as a single-byte charset.
    QTest::newRow("unknown charset, valid UTF-8") << utf8(u"Grüße") << "x-unheard-of" << QString::fromUtf16(u"Grüße");
    // The literal is split because "e" is a hex digit and would otherwise become part of the
    // escape before it.
    QTest::newRow("unknown charset, not UTF-8") << QByteArray("Gr\xfc\xdf" "e") << "x-unheard-of" << QString::fromUtf16(u"Grüße");
    QTest::newRow("no charset, not UTF-8") << QByteArray("na\xefve") << "" << QString::fromUtf16(u"naïve");
    QTest::newRow("us-ascii label on 8-bit text") << QByteArray("na\xefve") << "us-ascii" << QString::fromUtf16(u"naïve");
    QTest::newRow("us-ascii label on UTF-8") << utf8(u"naïve") << "us-ascii" << QString::fromUtf16(u"naïve");
    // The bad byte turns into one U+FFFD and the text on both sides survives.
    QTest::newRow("UTF-8 declared, a bad byte") << QByteArray("a\xff" "b") << "utf-8" << QString::fromUtf16(u"a\uFFFDb");
    // 82 A0 and 82 A2 are whole characters. The last byte, FD, starts none and must become U+FFFD
    // rather than vanish or fail the text.
    QTest::newRow("iconv charset, a bad byte") << QByteArray("\x82\xa0 \x82\xa2\xfd") << "Shift_JIS" << QString::fromUtf16(u"あ い\uFFFD");
    // The length 6 is needed because the UTF-16 text contains zero bytes.
    QTest::newRow("byte-order mark wins over label") << QByteArray("\xff\xfeH\0i\0", 6) << "koi8-r" << "Hi";
    QTest::newRow("label with iconv suffix refused") << utf8(u"ä") << "utf-8//TRANSLIT" << QString::fromUtf16(u"ä");
    QTest::newRow("line ends made LF") << QByteArray("a\r\nb\rc") << "" << "a\nb\nc";
}

void TestExtractFormats::plainText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, charset);
    QFETCH(QString, expected);
    // Type and file name are the same for all rows, so only the bytes and the charset label can
    // change the result.
    const ExtractedText r = extractText(bytes, QStringLiteral("text/plain"), charset, QStringLiteral("note.txt"));
    QCOMPARE(r.status, Status::Indexed);
    QCOMPARE(r.format, QStringLiteral("text"));
    QCOMPARE(r.text, expected);
}

void TestExtractFormats::html_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("charset");
    QTest::addColumn<QString>("expected");

    // Three sources of characters meet here: raw bytes read by the meta charset (FC, DF, and 80 as
    // the euro sign), named references and numeric ones. The expected text also fixes the layout:
    // a line per block, a line break for br, a tab between cells.
    QTest::newRow("windows-1252 by meta, script and style dropped")
        << QByteArray("<!DOCTYPE html><html><head><meta charset=\"windows-1252\"><title>Rechnung</title>"
                      "<style>.x { color: red } body { margin: 0 }</style>"
                      "<script>var secret = \"<p>hidden</p>\";</script></head>"
                      "<body><p>Gr\xfc\xdf" "e &amp; &eacute;t&eacute; &#8364; &#x41;&#65; \x80</p>"
                      "<!-- a comment <p>secret</p> -->"
                      "<div>Zeile<br>zwei</div><table><tr><td>a</td><td>b</td></tr></table></body></html>")
        << "text/html" << ""
        << QString::fromUtf16(u"Rechnung\nGrüße & été € AA €\nZeile\nzwei\na\tb");
    QTest::newRow("ISO-8859-1 from the part, 0x80 as windows-1252")
        << QByteArray("<p>Preis 5 \x80</p>") << "text/html" << "ISO-8859-1" << QString::fromUtf16(u"Preis 5 €");
    // The body is UTF-8 while the meta tag claims KOI8-R. Following the tag would turn each umlaut
    // into two wrong characters.
    QTest::newRow("the part's charset wins over meta")
        << QByteArray("<html><head><meta charset=koi8-r></head><body>") + utf8(u"Grüße") + "</body></html>"
        << "text/html" << "utf-8" << QString::fromUtf16(u"Grüße");
    QTest::newRow("http-equiv content type")
        << QByteArray("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\"></head>"
                      "<body>\xf0\xd2\xc9\xd7\xc5\xd4</body></html>")
        << "text/html" << "" << QString::fromUtf16(u"Привет");
    // Outside pre, a run of blanks and newlines becomes one space; inside pre both are kept.
    QTest::newRow("white space collapsed, kept in pre")
        << QByteArray("<p>a   b\n   c</p><pre>x  y\nz</pre>") << "text/html" << "" << "a b c\nx  y\nz";
    // A script without an end tag swallows everything to the end of input, so its code does not
    // leak into the text.
    QTest::newRow("unterminated script drops the rest")
        << QByteArray("<p>ok</p><script>document.write('never ends')") << "text/html" << "" << "ok";
    // The two false end tags begin with the right name but go on, so matching a prefix would end
    // the script too early.
    QTest::newRow("script ends only at its own end tag")
        << QByteArray("<script>if (a</scripts) { x = '</scriptx>' }</script><p>after</p>") << "text/html" << "" << "after";
    // Zero, a number above 10FFFF, a surrogate and a number far too big for 32 bits each become
    // U+FFFD. The last must not wrap round to some valid character. 128 is read as windows-1252,
    // which makes it the euro sign.
    QTest::newRow("numeric references out of range")
        << QByteArray("<p>&#0; &#x110000; &#128; &#xD800; &#99999999999999999999;</p>") << "text/html" << ""
        << QString::fromUtf16(u"\uFFFD \uFFFD € \uFFFD \uFFFD");
    // The semicolon is optional for &amp but not for &euro, and a name that is not known stays as
    // written.
    QTest::newRow("unknown references kept as written")
        << QByteArray("<p>&notaname; &amp &euro &lt;b&gt;</p>") << "text/html" << "" << QString::fromUtf16(u"&notaname; & &euro <b>");
    // A ">" inside quotes does not end the tag; otherwise parts of the attributes would show up as
    // text.
    QTest::newRow("attributes with > and quotes")
        << QByteArray("<p title=\"a > b\" data-x='<p>'>inside</p><img alt=\"x\">") << "text/html" << "" << "inside";
    QTest::newRow("declared HTML without tags") << QByteArray("just &amp; text") << "text/html" << "" << "just & text";
    QTest::newRow("sniffed HTML declared octet-stream")
        << QByteArray("<html><body><h1>Title</h1><ul><li>one</li><li>two</li></ul></body></html>")
        << "application/octet-stream" << "" << "Title\none\ntwo";
}

void TestExtractFormats::html()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, contentType);
    QFETCH(QString, charset);
    QFETCH(QString, expected);
    const ExtractedText r = extractText(bytes, contentType, charset, QString());
    QCOMPARE(r.status, Status::Indexed);
    QCOMPARE(r.format, QStringLiteral("html"));
    QCOMPARE(r.text, expected);
    // Checked for every row, so new rows may use these words only in places that must be dropped,
    // never in expected text.
    for (const char *hidden : {"secret", "color", "hidden", "comment", "never"})
        QVERIFY2(!r.text.contains(QLatin1String(hidden)), hidden);
}

void TestExtractFormats::rtf_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("tables and info skipped, \\' and \\u")
        << QByteArray("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}}"
                      "{\\colortbl;\\red255\\green0\\blue0;}{\\stylesheet{\\s0 Normal;}}"
                      "{\\info{\\title Geheimtitel}{\\author Jemand}}{\\*\\generator Schreiber 1.0;}"
                      "\\pard M\\'e4rz \\u8364? 5\\par Zweite Zeile\\tab Ende}")
        << QString::fromUtf16(u"März € 5\nZweite Zeile\tEnde");
    // An escaped byte such as \'80 counts as one fallback unit, so both are skipped and "b" is the
    // next text.
    QTest::newRow("\\uc2 skips two fallback bytes") << QByteArray("{\\rtf1\\uc2 a\\u8364\\'80\\'80b}") << QString::fromUtf16(u"a€b");
    QTest::newRow("\\uc0 skips none") << QByteArray("{\\rtf1\\uc0 x\\u8364 y}") << QString::fromUtf16(u"x€y");
    // The setting ends with its group: inside, two question marks are skipped, and after the brace
    // the default of one applies again.
    QTest::newRow("\\uc is the group's") << QByteArray("{\\rtf1 {\\uc2 \\u228??}\\u246?}") << QString::fromUtf16(u"äö");
    QTest::newRow("negative \\u, a surrogate pair") << QByteArray("{\\rtf1 \\u-10179?\\u-8704?}") << QString::fromUtf16(u"😀");
    // The six bytes after the space are the raw data "}}}{{{"; the brace that follows closes the
    // picture. Counting the raw braces as groups would end the document early or lose "after".
    QTest::newRow("\\bin data unread") << QByteArray("{\\rtf1 before{\\pict\\pngblip\\bin6 }}}{{{}after}") << "beforeafter";
    QTest::newRow("\\ansicpg1251") << QByteArray("{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}") << QString::fromUtf16(u"Привет");
    // \'e9 and \'cf are read by different tables: the first by the document's code page, the
    // second by charset 204 of font f1, which is Cyrillic.
    QTest::newRow("font charset") << QByteArray("{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset204 Arial Cyr;}}"
                                                "\\f0 caf\\'e9 {\\f1 \\'cf\\'f0\\'e8}}")
                                  << QString::fromUtf16(u"café При");
    // The skip covers the whole group with the groups nested in it, and reading resumes at "b".
    QTest::newRow("unknown \\* destination skipped") << QByteArray("{\\rtf1 a{\\*\\unknowndest hidden{nested}}b}") << "ab";
    QTest::newRow("field result kept, instruction not")
        << QByteArray("{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"http://x.invalid\"}{\\fldrslt Linktext}}}") << "Linktext";
    // The optional hyphen \- leaves nothing, \_ gives a hyphen, and escaped braces and backslashes
    // come out as themselves.
    QTest::newRow("control symbols") << QByteArray("{\\rtf1 a\\~b\\-c\\_d \\{x\\}\\\\}") << "a bc-d {x}\\";
    QTest::newRow("text after the document's group is not read") << QByteArray("{\\rtf1 in}out") << "in";
}

void TestExtractFormats::rtf()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    const ExtractedText r = extractText(bytes, QStringLiteral("application/rtf"), QString(), QStringLiteral("a.rtf"));
    QCOMPARE(r.status, Status::Indexed);
    QCOMPARE(r.format, QStringLiteral("rtf"));
    QCOMPARE(r.text, expected);
    // As in html(), these words may not occur in any row's expected text, not even inside a longer
    // word.
    for (const char *hidden : {"Helvetica", "Normal", "Geheimtitel", "Jemand", "Schreiber", "hidden", "HYPERLINK", "out"})
        QVERIFY2(!r.text.contains(QLatin1String(hidden)), hidden);
}

void TestExtractFormats::rtfNestingBound()
{
    // 300 groups inside the outer one, with 301 closing braces, so the input is balanced and only
    // its depth, above the 256 allowed, can be the objection.
    const QByteArray deep = "{\\rtf1 start" + QByteArray(300, '{') + "deep" + QByteArray(301, '}');
    const ExtractedText r = extractText(deep, QString(), QString(), QString());
    QCOMPARE(r.status, Status::LimitReached);
    QVERIFY2(r.reason.contains(u"more than 256 groups"), qPrintable(r.reason));
    // What was read before the bound is kept, and the text beyond it is not.
    QCOMPARE(r.text, QStringLiteral("start"));
}

void TestExtractFormats::pdf_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QStringList>("words");

    const QByteArray invoice = Fixtures::pdf({{"invoice 4711 Zanzibar"}, {"second page", "Kilimanjaro (peak)"}});
    QTest::newRow("two pages") << invoice << Status::Indexed
                               << QStringList{"invoice 4711 Zanzibar", "second page", "Kilimanjaro (peak)"};
    // The 7 bytes in front shift the whole file, so the offsets in the xref table are 7 too small
    // and the reader has to allow for that.
    QTest::newRow("junk before the header") << QByteArray("\x00\x01junk\n", 7) + invoice << Status::Indexed
                                            << QStringList{"Zanzibar"};
    // The extractor is given no password, so the file must be reported as encrypted, not as
    // broken.
    QTest::newRow("needs a password") << Fixtures::encryptedPdf({"locked words"}, "secret", "owner") << Status::Encrypted
                                      << QStringList{};
    QTest::newRow("encrypted, empty user password")
        << Fixtures::encryptedPdf({"restricted Zanzibar"}, "", "owner") << Status::Indexed << QStringList{"restricted Zanzibar"};
    // The first two fifths only: the xref table and the trailer, at the end of the file, are gone.
    QTest::newRow("truncated") << invoice.left(invoice.size() * 2 / 5) << Status::Failed << QStringList{};
}

void TestExtractFormats::pdf()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Status, status);
    QFETCH(QStringList, words);
    const ExtractedText r = extractText(bytes, QStringLiteral("application/pdf"), QString(), QStringLiteral("a.pdf"));
    QCOMPARE(r.status, status);
    QCOMPARE(r.format, QStringLiteral("pdf"));
    // Looks for the words instead of comparing the whole text, so that spacing and page breaks
    // stay open.
    for (const QString &w : words)
        QVERIFY2(r.text.contains(w), qPrintable(r.text));
    if (status == Status::Encrypted)
        QVERIFY2(r.reason.contains(u"password"), qPrintable(r.reason));
    // Every outcome other than Indexed has to come with a reason.
    if (status != Status::Indexed)
        QVERIFY(!r.reason.isEmpty());
}

void TestExtractFormats::office_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");

    // The fixture escapes "&" and "<", so the row also checks that references in the XML are
    // resolved.
    QTest::newRow("docx") << Fixtures::docx({"invoice 4711", "Zanzibar & Co <Ltd>"}) << "docx" << "invoice 4711\nZanzibar & Co <Ltd>";
    // The w:tab within w:tabs defines a tab stop and is not a character; only the one in the run
    // gives a tab. Choice and Fallback hold the same content twice, of which one may appear.
    // Deleted text and field instructions are dropped.
    const QByteArray wordXml =
        "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"><w:body>"
        "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
        "<w:r><w:t>Name</w:t></w:r><w:r><w:tab/><w:t>Wert</w:t></w:r></w:p>"
        "<w:p><mc:AlternateContent><mc:Choice><w:r><w:t>Box</w:t></w:r></mc:Choice>"
        "<mc:Fallback><w:r><w:t>Box</w:t></w:r></mc:Fallback></mc:AlternateContent></w:p>"
        "<w:p><w:r><w:delText>removed</w:delText><w:instrText>PAGE</w:instrText><w:t>Ende</w:t><w:br/><w:t>neu</w:t></w:r></w:p>"
        "</w:body></w:document>";
    QTest::newRow("docx tabs, fallback, deleted text") << Fixtures::docx({}, wordXml) << "docx" << "Name\tWert\nBox\nEnde\nneu";
    // "#7" points past the two shared strings. Such a cell leaves nothing behind, not even its
    // tab, so the third line is just "x".
    QTest::newRow("xlsx") << Fixtures::xlsx({"Kunde", "Zanzibar GmbH"}, {{"#0", "=Betrag"}, {"#1", "4711"}, {"#7", "=x"}})
                          << "xlsx" << "Kunde\tBetrag\nZanzibar GmbH\t4711\nx";
    // The fixture stores the slides in reverse, so reading in zip order would fail here. Slides
    // are set apart by a blank line, paragraphs by a newline.
    QTest::newRow("pptx slides in number order") << Fixtures::pptx({{"Erste Folie"}, {"Zweite", "Folie"}, {"Dritte"}}) << "pptx"
                                                 << "Erste Folie\n\nZweite\nFolie\n\nDritte";
    const QByteArray ns = "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                          "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                          "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
                          "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\"";
    // The tracked deletion keeps its old text in the file, and that must not be read. text:s with
    // a count of 3 stands for three spaces, which plain XML white space could not express.
    QTest::newRow("odt") << Fixtures::openDocument("text", "<?xml version=\"1.0\"?><office:document-content " + ns +
                                                   "><office:body><office:text>"
                                                   "<text:tracked-changes><text:changed-region><text:deletion><text:p>weg</text:p>"
                                                   "</text:deletion></text:changed-region></text:tracked-changes>"
                                                   "<text:h>Titel</text:h><text:p>Hallo<text:s text:c=\"3\"/>Welt<text:tab/>"
                                                   "<text:span>fett</text:span></text:p><text:p>Zweite<text:line-break/>Zeile</text:p>"
                                                   "</office:text></office:body></office:document-content>")
                         << "odt" << "Titel\nHallo   Welt\tfett\nZweite\nZeile";
    // The repeat count of 1000 yields the cell once, so a tiny file cannot blow up the text. Two
    // paragraphs in a cell are joined by a space, since a newline would look like a new row.
    QTest::newRow("ods") << Fixtures::openDocument("spreadsheet", "<?xml version=\"1.0\"?><office:document-content " + ns +
                                                   "><office:body><office:spreadsheet><table:table>"
                                                   "<table:table-row><table:table-cell><text:p>A1</text:p></table:table-cell>"
                                                   "<table:table-cell table:number-columns-repeated=\"1000\"><text:p>B1</text:p></table:table-cell></table:table-row>"
                                                   "<table:table-row><table:table-cell><text:p>A2</text:p></table:table-cell>"
                                                   "<table:table-cell><text:p>zwei</text:p><text:p>Zeilen</text:p></table:table-cell></table:table-row>"
                                                   "</table:table></office:spreadsheet></office:body></office:document-content>")
                         << "ods" << "A1\tB1\nA2\tzwei Zeilen";
    QTest::newRow("odp") << Fixtures::openDocument("presentation", "<?xml version=\"1.0\"?><office:document-content " + ns +
                                                   "><office:body><office:presentation><draw:page><draw:frame><draw:text-box>"
                                                   "<text:p>Folie eins</text:p></draw:text-box></draw:frame></draw:page>"
                                                   "</office:presentation></office:body></office:document-content>")
                         << "odp" << "Folie eins";
}

void TestExtractFormats::office()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, format);
    QFETCH(QString, expected);
    // Neither type nor name gives a hint, so the format must come from the bytes and the entries
    // of the zip.
    const ExtractedText r = extractText(bytes, QStringLiteral("application/octet-stream"), QString(), QString());
    QCOMPARE(r.status, Status::Indexed);
    QCOMPARE(r.format, format);
    QCOMPARE(r.text, expected);
}

void TestExtractFormats::xmlRefusals_data()
{
    QTest::addColumn<QByteArray>("documentXml");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("reason");

    // The two halves leave off inside a text run. Whatever is put between them would appear in the
    // extracted text if it were accepted.
    const QByteArray open = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>";
    const QByteArray close = "</w:t></w:r></w:p></w:body></w:document>";
    // Each of nine levels names the one below ten times, so &lol9; would expand to a billion
    // copies of "lol", about 3 GB. The document must be refused for having a DTD, before anything
    // is expanded.
    QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY lol" + QByteArray::number(i) + " \"";
        // The first level refers to the plain "lol", which has no number; the others to the level
        // before them.
        for (int k = 0; k < 10; ++k)
            laughs += "&lol" + (i > 1 ? QByteArray::number(i - 1) : QByteArray()) + ";";
        laughs += "\">";
    }
    laughs += "]>" + open + "&lol9;" + close;
    QTest::newRow("entity expansion (billion laughs)") << laughs << Status::Failed << "declares a DTD";
    QTest::newRow("external entity")
        << "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" + open + "&xxe;" + close
        << Status::Failed << "declares a DTD";
    // nbsp is an HTML name and not one of the five entities XML predefines, so without a
    // declaration the document is not well-formed.
    QTest::newRow("undeclared entity") << "<?xml version=\"1.0\"?>" + open + "&nbsp;" + close << Status::Failed << "not well-formed";
    // The 300 elements come on top of the 5 that open leaves unclosed, making 305 levels against
    // the 256 allowed. The tags are balanced, so depth is the only objection.
    QTest::newRow("nested past the bound")
        << "<?xml version=\"1.0\"?>" + open + QByteArray("<w:x>").repeated(300) + QByteArray("</w:x>").repeated(300) + close
        << Status::LimitReached << "more than 256 deep";
    QTest::newRow("not XML") << open + "unclosed" << Status::Failed << "not well-formed";
}

void TestExtractFormats::xmlRefusals()
{
    QFETCH(QByteArray, documentXml);
    QFETCH(Status, status);
    QFETCH(QString, reason);
    const ExtractedText r = extractText(Fixtures::docx({}, documentXml), QString(), QString(), QStringLiteral("a.docx"));
    QCOMPARE(r.status, status);
    QCOMPARE(r.format, QStringLiteral("docx"));
    QVERIFY2(r.reason.contains(reason), qPrintable(r.reason));
    // The reason must name the part of the package at fault, not only the fault.
    QVERIFY2(r.reason.contains(u"word/document.xml"), qPrintable(r.reason));
    // Neither expanded entities nor lines of a system's passwd file may reach the text.
    QVERIFY(!r.text.contains(u"lol"));
    QVERIFY(!r.text.contains(u"root:"));
}

void TestExtractFormats::zipLimits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<ExtractLimits>("limits");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    const ExtractLimits defaults;
    using Fixtures::ZipEntry;
    const QByteArray contentTypes = "<?xml version=\"1.0\"?><Types/>";

    // 50 MB of spaces deflate some thousand times: refused on the stated sizes.
    QTest::newRow("zip bomb named .docx")
        << Fixtures::zip({{"[Content_Types].xml", contentTypes}, {"word/document.xml", QByteArray(50 << 20, ' ')}})
        << "report.docx" << defaults << Status::LimitReached << "zip" << "more than 100 times" << QStringList{} << QStringList{};

    // A well-formed document with 1 MB of text, so that nothing but the wrong size in its header
    // can make it fail.
    QByteArray big = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>"
                     + QByteArray(1 << 20, 'a') + "</w:t></w:r></w:p></w:body></w:document>";
    // Both headers state 1000 bytes and agree with each other. The excess shows only while the
    // entry is unpacked, so the reader has to count what comes out.
    QTest::newRow("entry larger than its header states")
        << Fixtures::withStatedSize(Fixtures::zip({{"[Content_Types].xml", contentTypes}, {"word/document.xml", big}}),
                                    "word/document.xml", 1000)
        << "a.docx" << defaults << Status::Failed << "docx" << "holds more than the 1000 bytes" << QStringList{} << QStringList{};

    // One entry above the limit. Stored uncompressed, they cannot run into the bound on
    // compression.
    QList<ZipEntry> many;
    for (int i = 0; i < 1001; ++i)
        many.append({QStringLiteral("f%1.txt").arg(i), "x", true});
    QTest::newRow("more than 1000 entries") << Fixtures::zip(many) << "many.zip" << defaults << Status::LimitReached << "zip"
                                            << "1001 entries" << QStringList{} << QStringList{};

    ExtractLimits small = defaults;
    // The total is lowered to 2 MB and the text limit raised to 8 MB, so that the zip total is
    // reached first. The first two entries hold 1048582 and 1048583 bytes, 13 more than the total,
    // so the third is not read.
    small.maxZipTotalBytes = 2 << 20;
    small.maxTextBytes = 8 << 20;
    QTest::newRow("entries past the total")
        << Fixtures::zip({{"one.txt", "first " + Fixtures::noise(1 << 20, u'a', 26, 1).toUtf8()},
                          {"two.txt", "second " + Fixtures::noise(1 << 20, u'a', 26, 2).toUtf8()}, {"three.txt", "third"}})
        << "three.zip" << small << Status::LimitReached << "zip" << "more than 2 MB" << QStringList{"one.txt", "first"}
        << QStringList{"third"};

    const QByteArray report = Fixtures::docx({"quarterly Zanzibar report"});
    QTest::newRow("docx inside a zip") << Fixtures::zip({{"readme.txt", "see the report"}, {"report.docx", report}})
                                       << "bundle.zip" << defaults << Status::Indexed << "zip" << ""
                                       << QStringList{"readme.txt", "see the report", "report.docx", "quarterly Zanzibar report"}
                                       << QStringList{};
    // One level deeper than the row above: the inner archive's entries are still listed by name,
    // but the document in it is no longer opened.
    QTest::newRow("docx inside a zip inside a zip")
        << Fixtures::zip({{"inner.zip", Fixtures::zip({{"report.docx", report}})}}) << "outer.zip" << defaults << Status::Indexed
        << "zip" << "" << QStringList{"inner.zip", "report.docx"} << QStringList{"quarterly"};
    // Zip encryption covers an entry's data but not its name, so the name can still be listed.
    QTest::newRow("encrypted entries only")
        << Fixtures::zip({{"secret.txt", "hidden words", false, true}}) << "s.zip" << defaults << Status::Encrypted << "zip"
        << "encrypted" << QStringList{"secret.txt"} << QStringList{"hidden words"};
    // One readable entry is enough for Indexed; the reason then says how many were left out.
    QTest::newRow("one entry of two encrypted")
        << Fixtures::zip({{"secret.txt", "hidden words", false, true}, {"open.txt", "open words"}}) << "s.zip" << defaults
        << Status::Indexed << "zip" << "1 of its entries are encrypted" << QStringList{"open words"} << QStringList{"hidden words"};
    // The content is not XML, so parsing it would end in Failed. Encrypted is possible only if the
    // manifest is looked at first.
    QTest::newRow("encrypted OpenDocument")
        << Fixtures::openDocument("text", "\x8f\x13 not xml", true) << "a.odt" << defaults << Status::Encrypted << "odt"
        << "encrypted" << QStringList{} << QStringList{};
    // The bytes decide over the file name, for the format as well as for the text.
    QTest::newRow("named .pdf, bytes a zip")
        << Fixtures::zip({{"notes.txt", "zip words Zanzibar"}}) << "invoice.pdf" << defaults << Status::Indexed << "zip" << ""
        << QStringList{"zip words Zanzibar"} << QStringList{};
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png += QByteArray(4000, '\x07');
    QTest::newRow("image entries listed, not read")
        << Fixtures::zip({{"photo.dat", png}, {"caption.txt", "a caption"}}) << "p.zip" << defaults << Status::Indexed << "zip"
        << "" << QStringList{"photo.dat", "a caption"} << QStringList{"PNG"};
}

void TestExtractFormats::zipLimits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, fileName);
    QFETCH(ExtractLimits, limits);
    QFETCH(Status, status);
    QFETCH(QString, format);
    QFETCH(QString, reason);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const ExtractedText r = extractText(bytes, QString(), QString(), fileName, limits);
    QCOMPARE(r.status, status);
    QCOMPARE(r.format, format);
    QVERIFY2(r.reason.contains(reason), qPrintable(r.reason));
    // On failure only the first 300 characters are printed, as some rows give megabytes of text.
    for (const QString &p : present)
        QVERIFY2(r.text.contains(p), qPrintable(p + QStringLiteral(" in ") + r.text.left(300)));
    for (const QString &a : absent)
        QVERIFY2(!r.text.contains(a), qPrintable(a));
}

void TestExtractFormats::sniffing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("reason");

    // 7919 is odd, so its multiples pass through all 256 byte values, 16 times each, beginning 00,
    // EF, DE. That makes repeatable data that looks like no text.
    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary += char((i * 7919) & 0xFF);
    // The literals in this table that contain zero bytes are given a length, as they would
    // otherwise end at the first zero.
    QTest::newRow("PNG named .txt") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << "text/plain" << "a.txt"
                                    << Status::Unsupported << "png" << "a PNG image";
    // "\x7F" stands apart because the "E" after it is a hex digit.
    QTest::newRow("program") << QByteArray("\x7F" "ELF\x02\x01\x01\0\0\0", 10) << "application/octet-stream" << "tool"
                             << Status::Unsupported << "elf" << "a program";
    QTest::newRow("Windows program") << QByteArray("MZ\x90\0\x03\0\0\0", 8) + binary << "" << "setup.exe"
                                     << Status::Unsupported << "exe" << "a Windows program";
    // The same bytes are used in the next row. Claimed to be a PDF they count as Failed, with the
    // claim in the reason; without a claim they are Unsupported.
    QTest::newRow("no format, named .pdf") << binary << "application/pdf" << "report.pdf" << Status::Failed << "pdf"
                                           << "called a PDF, but its bytes are not one";
    QTest::newRow("no format, no claim") << binary << "application/octet-stream" << "blob" << Status::Unsupported << ""
                                         << "no format";
    // Behind the signature stands the stream name EncryptedPackage in UTF-16, 16 characters in 32
    // bytes. An encrypted Office file is known by this name; the next row has the same signature
    // without it and is only an old document.
    QByteArray cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    cfb += QByteArray(1000, '\0') + QByteArray("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);
    QTest::newRow("encrypted Office document") << cfb << "" << "a.docx" << Status::Encrypted << "cfb" << "encrypted";
    QTest::newRow("old Office document") << QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + QByteArray(1000, '\0') << ""
                                         << "a.doc" << Status::Unsupported << "cfb" << "compound file";
    // The mark stands at offset 14 in an ordinary sentence and must not make the text a PDF.
    QTest::newRow("text that speaks of %PDF-") << QByteArray("The header is %PDF-1.7, said the note.") << "text/plain" << ""
                                               << Status::Indexed << "text" << "";
    QTest::newRow("RTF declared as text") << QByteArray("{\\rtf1 words}") << "text/plain" << "a.txt" << Status::Indexed
                                          << "rtf" << "";
    QTest::newRow("XML") << QByteArray("<?xml version=\"1.0\"?><note><to>Tove</to><body>ok &amp; fine</body></note>") << ""
                         << "n.xml" << Status::Indexed << "xml" << "";
}

void TestExtractFormats::sniffing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, contentType);
    QFETCH(QString, fileName);
    QFETCH(Status, status);
    QFETCH(QString, format);
    QFETCH(QString, reason);
    const ExtractedText r = extractText(bytes, contentType, QString(), fileName);
    QCOMPARE(r.status, status);
    QCOMPARE(r.format, format);
    QVERIFY2(r.reason.contains(reason), qPrintable(r.reason));
    // An attachment that was not indexed must not bring along any text.
    if (status != Status::Indexed)
        QVERIFY(r.text.isEmpty());
}

void TestExtractFormats::textLimit_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    // Two-byte characters against an odd bound: the cut falls inside one.
    const QString umlauts(1 << 20, QChar(0xE4));
    // The text is 2 MB in UTF-8 against a bound of 524289 bytes: 262144 characters fill 524288,
    // and the next would need two bytes where one is left.
    QTest::newRow("plain text") << umlauts.toUtf8() << umlauts;
    QTest::newRow("HTML") << "<p>" + umlauts.toUtf8() + "</p>" << umlauts;
    // 64 letters from U+0410, each two bytes in UTF-8. Noise is used so that the document in the
    // zip does not compress far enough to be refused as a bomb.
    const QString cyrillic = Fixtures::noise(1 << 20, 0x0410, 64);
    QTest::newRow("docx") << Fixtures::docx({cyrillic}) << cyrillic;
    // Each face takes four bytes in UTF-8 and two units in a QString, so a wrong cut could also
    // leave half a surrogate pair. 131072 of them fit.
    const QString faces = QString::fromUtf16(u"😀").repeated(1 << 18);
    QTest::newRow("surrogate pairs") << faces.toUtf8() << faces;
}

void TestExtractFormats::textLimit()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    ExtractLimits limits;
    limits.maxTextBytes = (512 << 10) + 1;
    const ExtractedText r = extractText(bytes, QString(), QString(), QString(), limits);
    QCOMPARE(r.status, Status::LimitReached);
    QVERIFY2(r.reason.contains(u"longer than 512.0 KB"), qPrintable(r.reason));
    const qint64 size = r.text.toUtf8().size();
    // A character takes at most 4 bytes, so a cut between characters wastes at most 3. The lower
    // bound catches a text cut far shorter than needed.
    QVERIFY2(size <= limits.maxTextBytes && size > limits.maxTextBytes - 4, qPrintable(QString::number(size)));
    // The kept part must be the exact beginning, with no replacement character at the cut.
    QCOMPARE(r.text, text.left(r.text.size()));
}

void TestExtractFormats::inputLimit()
{
    // 100 MB of plain letters: valid text in itself, so only the size can be the reason for
    // refusing it.
    const QByteArray huge(100 << 20, 'a');
    const ExtractedText r = extractText(huge, QStringLiteral("text/plain"), QString(), QStringLiteral("big.txt"));
    QCOMPARE(r.status, Status::LimitReached);
    QCOMPARE(r.reason, QStringLiteral("the attachment is 100 MB, more than the 64 MB that are read"));
    QVERIFY(r.text.isEmpty());
}

void TestExtractFormats::protocol()
{
    using namespace ExtractProtocol;
    // The fields hold different values, so two of them swapped in the encoding would show.
    ExtractedText t;
    t.status = Status::LimitReached;
    t.format = QStringLiteral("pdf");
    t.reason = QStringLiteral("the text is longer");
    t.text = QString::fromUtf16(u"Grüße ") + QString(100, u'x');

    const QByteArray reply = encodeReply(t, 1 << 20);
    ExtractedText back;
    QCOMPARE(decodeReply(reply, 1 << 20, back), ReplyState::Complete);
    QCOMPARE(back.status, t.status);
    QCOMPARE(back.format, t.format);
    QCOMPARE(back.reason, t.reason);
    QCOMPARE(back.text, t.text);
    // One byte missing means that the reader may wait for more, while one byte too many can never
    // become a valid reply. The two states must therefore be told apart.
    QCOMPARE(decodeReply(reply.left(reply.size() - 1), 1 << 20, back), ReplyState::Incomplete);
    QCOMPARE(decodeReply(reply + "x", 1 << 20, back), ReplyState::Malformed);
    QCOMPARE(decodeReply(reply, 50, back), ReplyState::Malformed); // text past the reader's bound
    QByteArray badStatus = reply;
    // The byte at offset 4 carries the status, and 9 is not an accepted value. A changed reply
    // layout has to be followed here.
    badStatus[4] = 9;
    QCOMPARE(decodeReply(badStatus, 1 << 20, back), ReplyState::Malformed);
    QCOMPARE(decodeReply("HTTP/1.1 200", 1 << 20, back), ReplyState::Malformed);

    // The writer cuts the text to the bound, never inside a character.
    const QByteArray cut = encodeReply(t, 3);
    // "Gr" takes 2 of the 3 bytes and the umlaut needs 2, so it is left out whole and the reply
    // still decodes as complete.
    QCOMPARE(decodeReply(cut, 3, back), ReplyState::Complete);
    QCOMPARE(back.text, QStringLiteral("Gr"));

    ExtractLimits limits;
    limits.maxTextBytes = 12345;
    // The content type of 300 characters is longer than allowed and must be cut to
    // kMaxContentTypeBytes. The 99 only announces the attachment's size; its bytes are not part of
    // the head.
    const QByteArray head = encodeRequestHead(0, QString(300, u'a'), QStringLiteral("utf-8"), QStringLiteral("a.pdf"), limits, 99);
    RequestHeader h;
    QVERIFY(decodeRequestHeader(head.constData(), h, nullptr));
    QCOMPARE(h.contentTypeSize, quint32(kMaxContentTypeBytes));
    QCOMPARE(h.bytesSize, quint64(99));
    QCOMPARE(h.limits.maxTextBytes, qint64(12345));
    // The fixed header, the cut content type, then 5 bytes each for "utf-8" and "a.pdf".
    QCOMPARE(head.size(), kRequestHeaderSize + kMaxContentTypeBytes + 5 + 5);
    QByteArray longName = head;
    // Overwrites a 32-bit size field in place with 5000, which is more than accepted. The offset
    // 16 depends on the header layout.
    qToLittleEndian<quint32>(5000, longName.data() + 16);
    QString why;
    // The same header was accepted before the change, so the size alone causes the refusal, and a
    // reason has to be given.
    QVERIFY(!decodeRequestHeader(longName.constData(), h, &why));
    QVERIFY(!why.isEmpty());
}

void TestExtractFormats::sizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // The column is qint64, so the values are written as 64-bit numbers; Qt Test stops at a value
    // of another type.
    QTest::newRow("GB") << (1LL << 30) << "1 GB";
    QTest::newRow("MB") << (64LL << 20) << "64 MB";
    // 3 * 2^19 is 1572864 bytes, one and a half times 2^20. Whole multiples are printed without a
    // fraction.
    QTest::newRow("fraction") << (3LL << 19) << "1.5 MB";
    QTest::newRow("KB") << (100LL << 10) << "100 KB";
    // Below 1024, so it stays in bytes: the units are powers of two.
    QTest::newRow("bytes") << qint64(1000) << "1000 bytes";
}

void TestExtractFormats::sizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(extractSizeText(bytes), text);
}

// Uses a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestExtractFormats)
#include "tst_extract_formats.moc"
