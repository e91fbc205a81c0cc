/*
 * Checks ZarvoParseHeader, which fills a ParsedMessage from raw header text, and
 * CheckForAttachment2, which works out the attachment kind. The parser returns -1 on success and 0
 * on failure. It works through return path, received date, sender domain and recipient in that
 * order, so after a failure the fields already found keep their values and the later ones are
 * empty. The rows also fix results that look odd, such as untrimmed spaces or text taken from a
 * neighbouring line, because callers get exactly these values.
 */
#include "parse/Parsers.h"

#include <QtTest>

namespace {

// The line breaks go between the lines only. A list that ends in "" therefore gives a header whose
// last line is closed by CR LF, and a list without it leaves that line open, which some rows need.
QString crlf(std::initializer_list<const char *> lines)
{
    QStringList list;
    for (const char *line : lines)
        list << QString::fromUtf8(line);
    return list.join(u"\r\n");
}

// The second half is the description that a TextOpError carries, and the closing CR LF is part of
// the logged line.
const char *kParseError = "Error parsing header - Invalid procedure call or argument\r\n";

} // namespace

class TestHeaderParser : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void failureClearsPreviousMessage();
    void contentKind_data();
    void contentKind();
};

void TestHeaderParser::parse_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("returnPath");
    QTest::addColumn<QString>("receivedDate");
    QTest::addColumn<QString>("domainFrom");
    QTest::addColumn<QString>("mailTo");
    QTest::addColumn<QString>("domainTo");
    QTest::addColumn<QString>("mailCC");
    QTest::addColumn<QString>("attachment");

    const QString typical = crlf({
        "Return-Path: <alice@mail.example.com>",
        "Received: from mx.example.com by mail.example.org for <bob@example.org>; Fri, 5 Dec 1997 17:31:42 -0800",
        "From: Alice <alice@example.com>",
        "To: bob@example.org, carol@example.net",
        "Cc: dave@example.net",
        "Subject: hi",
        "Content-Type: text/plain; charset=us-ascii",
        "",
    });
    // The return path keeps the space after its colon, while the date and the recipients are
    // trimmed. The sender domain is the part between the at sign and the first dot of the return
    // path: "mail" here, where the From line would have given "example".
    QTest::newRow("typical header")
        << typical << -1 << " <alice@mail.example.com>" << "Fri, 5 Dec 1997 17:31:42 -0800"
        << "mail" << "bob@example.org, carol@example.net" << "example" << "dave@example.net" << "Text";

    // With a CR straight after the semicolon the date on the continued line is not reached. The
    // field then gets the text from the third character of "for <" through the semicolon, so it
    // starts with "r <".
    QTest::newRow("semicolon ends the trace line")
        << crlf({"Return-Path: <a@b.example>",
                 "Received: by mx for <bob@example.org>;",
                 "\tFri, 5 Dec 1997 17:31:42 -0800",
                 "To: bob@example.org",
                 ""})
        << -1 << " <a@b.example>" << "r <bob@example.org>;" << "b" << "bob@example.org" << "example"
        << "" << "";

    // A missing semicolon alone is no failure: the date stays empty and the parse goes on to the
    // recipient.
    QTest::newRow("for < without semicolon")
        << crlf({"Return-Path: <a@b.example>", "Received: by mx for <bob@example.org>", "To: x@y.z", ""})
        << -1 << " <a@b.example>" << "" << "b" << "x@y.z" << "y" << "" << "";

    // An address in brackets is taken whole, brackets included, instead of being cut at its first
    // dot.
    QTest::newRow("bracketed sender domain")
        << crlf({"Return-Path: <joe@[192.168.1.5]>", "To: bob@example.org", ""})
        << -1 << " <joe@[192.168.1.5]>" << "" << "[192.168.1.5]" << "bob@example.org" << "example"
        << "" << "";

    // Recipient routes: a "To:" that is not after a line feed is only found
    // by the "Reply-To:" route (first "To: " ten characters on) or in the trace.
    QTest::newRow("to at first character, reply-to route")
        << crlf({"To: first@example.org",
                 "Return-Path: <a@b.example>",
                 "Reply-To: r@s.example",
                 "X-Original-To: q@w.example",
                 ""})
        << -1 << " <a@b.example>" << "" << "example" << "q@w.example" << "w" << "" << "";
    // The recipient is everything after "for " up to the line end, so the date comes along with
    // the address. The domain is still cut out correctly as "example".
    QTest::newRow("to at first character, trace route")
        << crlf({"To: first@example.org",
                 "Return-Path: <a@b.example>",
                 "Received: by mx for <bob@example.org>; 5 Dec 1997 17:31:42",
                 ""})
        << -1 << " <a@b.example>" << "5 Dec 1997 17:31:42" << "example"
        << "<bob@example.org>; 5 Dec 1997 17:31:42" << "example" << "" << "";

    // Only the first line of the list is read, and its closing comma stays. The copy line has no
    // line end, so its value runs to the end of the text.
    QTest::newRow("continued recipient list, several dots, last lines without CR")
        << crlf({"Return-Path: <a@b.example>", "To:   x@mail.corp.example,  ", "\ty@z.example", "cc: list@host"})
        << -1 << " <a@b.example>" << "" << "b" << "x@mail.corp.example," << "mail" << "list@host" << "";

    QTest::newRow("recipient without dot, no copies")
        << crlf({"Return-Path: <a@b.example>", "To: root@localhost", "Subject: x", ""})
        << -1 << " <a@b.example>" << "" << "b" << "root@localhost" << "UNKNOWN" << "" << "";

    // The search for "cc: " ignores letter case and field borders, so it hits inside "X-BCC: ". It
    // uses up one space, and the second one stays in front of the value.
    QTest::newRow("recipient without at, copy inside a longer field name")
        << crlf({"Return-Path: <a@b.example>", "To: undisclosed-recipients:;", "X-BCC:  hidden@x.y", ""})
        << -1 << " <a@b.example>" << "" << "b" << "undisclosed-recipients:;" << "UNKNOWN"
        << " hidden@x.y" << "";

    // Failures: the parse stops, later fields stay empty.
    QTest::newRow("no return path")
        << crlf({"From: a@b.example", "To: c@d.example", ""}) << 0 << "" << "" << "" << "" << "" << "" << "";
    // Unlike the copy field, the return path is searched for in exact letter case.
    QTest::newRow("return path in another letter case")
        << crlf({"return-path: <a@b.example>", "To: c@d.example", ""})
        << 0 << "" << "" << "" << "" << "" << "" << "";
    QTest::newRow("return path without line end")
        << QStringLiteral("To: c@d.example\r\nReturn-Path: <a@b.example>")
        << 0 << "" << "" << "" << "" << "" << "" << "";
    QTest::newRow("semicolon without CR after it")
        << crlf({"Return-Path: <a@b.example>", "Received: by mx for <bob@example.org>; today"})
        << 0 << " <a@b.example>" << "" << "" << "" << "" << "" << "";
    // The trace line has the same form as in the row that succeeds without a semicolon. What makes
    // this one fail is the CR as the very first character of the header.
    QTest::newRow("for < without semicolon and CR at position 1")
        << QStringLiteral("\r\nReturn-Path: <a@b.example>\r\nReceived: for <x@y.z>\r\n")
        << 0 << " <a@b.example>" << "" << "" << "" << "" << "" << "";
    QTest::newRow("no at sign")
        << crlf({"Return-Path: <>", "To: nobody", ""}) << 0 << " <>" << "" << "" << "" << "" << "" << "";
    QTest::newRow("no dot after the at sign")
        << crlf({"Return-Path: <root@localhost>", "To: x", ""})
        << 0 << " <root@localhost>" << "" << "" << "" << "" << "" << "";
    // The domain is first cut at the dot, which stores "[10". The failure comes only afterwards,
    // when the closing bracket is looked for, so that value remains.
    QTest::newRow("bracket without closing bracket")
        << crlf({"Return-Path: <joe@[10.1>", "To: x@y.z", ""})
        << 0 << " <joe@[10.1>" << "" << "[10" << "" << "" << "" << "";
    QTest::newRow("no recipient by any route")
        << crlf({"Return-Path: <a@b.example>", "From: a@b.example", ""})
        << 0 << " <a@b.example>" << "" << "b" << "" << "" << "" << "";
}

void TestHeaderParser::parse()
{
    QFETCH(QString, header);
    QFETCH(int, result);

    ParsedMessage pm;
    QStringList log;
    // The callback collects what the parser logs, so the checks below can demand one line after a
    // failure and none after a success.
    const int got = ZarvoParseHeader(header, pm, [&](const QString &line) { log << line; });

    QCOMPARE(got, result);
    QTEST(pm.ReturnPath, "returnPath");
    QTEST(pm.ReceivedDate, "receivedDate");
    QTEST(pm.DomainFrom, "domainFrom");
    QTEST(pm.MailTo, "mailTo");
    QTEST(pm.DomainTo, "domainTo");
    QTEST(pm.MailCC, "mailCC");
    QTEST(pm.Attachment, "attachment");
    if (result == 0)
        QCOMPARE(log, QStringList{QString::fromLatin1(kParseError)});
    else
        QVERIFY(log.isEmpty());
}

void TestHeaderParser::failureClearsPreviousMessage()
{
    ParsedMessage pm;
    // All the fields the header parser owns start with old text. A parse that fails at its first
    // step must still empty them, or a message would show data of the one before it.
    pm.ReturnPath = pm.ReceivedDate = pm.DomainFrom = pm.MailTo = QStringLiteral("old");
    pm.DomainTo = pm.MailCC = pm.Attachment = QStringLiteral("old");
    pm.Category = QStringLiteral("kept");
    QCOMPARE(ZarvoParseHeader(QString(), pm, {}), 0); // no log callback bound: no crash
    for (const QString *f : {&pm.ReturnPath, &pm.ReceivedDate, &pm.DomainFrom, &pm.MailTo,
                             &pm.DomainTo, &pm.MailCC, &pm.Attachment})
        QVERIFY(f->isEmpty());
    // Category is filled by the body parser, so the header parser has to leave it alone.
    QCOMPARE(pm.Category, QStringLiteral("kept"));
}

void TestHeaderParser::contentKind_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("kind");

    QTest::newRow("multipart") << "Content-Type: multipart/mixed; boundary=x\r\n" << "Multiple";
    QTest::newRow("plain text") << "CONTENT-TYPE: Text/Plain; charset=x\r\n" << "Text";
    // Apart from multipart and text/plain, the kind is the raw text up to the next space, so the
    // semicolon stays.
    QTest::newRow("other type keeps its semicolon") << "Content-type: text/html; charset=x\r\n"
                                                    << "text/html;";
    // The search for that space does not stop at a line end, so the name of the next field becomes
    // part of the kind.
    QTest::newRow("value at line end runs into the next line")
        << "Content-Type: image/gif\r\nX-Y: z\r\n" << "image/gif\r\nX-Y:";
    // The space may be at most the 101st character of the value. With 101 letters in front of it
    // the kind is "Unknown", with 100 letters in the next row it is found.
    QTest::newRow("no space within 101 characters")
        << "Content-Type: " + QString(101, u'a') + " b" << "Unknown";
    QTest::newRow("space as the 101st character")
        << "Content-Type: " + QString(100, u'a') + " b" << QString(100, u'a');
    QTest::newRow("no marker") << "Subject: hi\r\n" << "";
    QTest::newRow("empty header") << "" << "";
    QTest::newRow("content-type wins over an earlier attachment marker")
        << "X-MS-Attachment: zip x\r\nContent-Type: text/plain; x\r\n" << "Text";
    QTest::newRow("attachment marker") << "X-MS-Attachment: report.zip 1\r\n" << "report.zip";
    QTest::newRow("next part marker") << "------=_NextPart 000_01 rest\r\n" << "000_01";
    QTest::newRow("finfo marker") << "X -FInfo: mac data\r\n" << "mac";
    // 32767 is the largest signed 16-bit number; positions in a header must be able to go beyond
    // it.
    QTest::newRow("marker beyond 32767")
        << "X-Filler: " + QString(40000, u'f') + "\r\nContent-Type: multipart/alternative; b\r\n"
        << "Multiple";
}

void TestHeaderParser::contentKind()
{
    QFETCH(QString, header);
    QTEST(CheckForAttachment2(header), "kind");

    // The header parser stores the same kind, trimmed.
    ParsedMessage pm;
    // The two lines in front are what a successful parse needs, a return path with a domain and a
    // recipient. They contain none of the kind markers, so the kind still comes from the row.
    const QString full = "Return-Path: <a@b.example>\r\nTo: c@d.example\r\n" + header;
    QCOMPARE(ZarvoParseHeader(full, pm, {}), -1);
    QTEST(pm.Attachment, "kind");
}

QTEST_APPLESS_MAIN(TestHeaderParser)
#include "tst_headerparser.moc"
