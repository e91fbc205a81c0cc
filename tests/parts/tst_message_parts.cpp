// The MIME walk of a message's original: the parts listed from fixtures
// written here, their decoded bytes checked against the bytes each fixture
// encoded, hostile messages bounded by the limits, and the walk run from
// several threads at once.
#include "parts/MessageParts.h"

#include <QCryptographicHash>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Fixtures are written with "\n"; mail has "\r\n".
QByteArray crlf(QByteArray text)
{
    // The text must not contain "\r\n" yet: its "\n" would match again and the line would end in
    // "\r\r\n". That is why callers pass their plain literals through here and append
    // base64Lines() or another crlf() result outside the call.
    return text.replace("\n", "\r\n");
}

// Bytes that look like nothing: every value, NUL and 0xFF included.
QByteArray payload(int size, quint32 seed, QByteArray start = {})
{
    QByteArray bytes = start;
    // The start bytes count towards size, so payload(3000, 7, "%PDF-1.4\n") is 3000 bytes in
    // total, 9 of them given and 2991 generated. The same size, seed and start give the same bytes
    // on each run, so a failing fixture can be reproduced.
    while (bytes.size() < size) {
        // A linear congruential step that relies on quint32 wrapping modulo 2^32. The byte is
        // taken from the top of the state because the low bits of such a generator repeat after a
        // short period.
        seed = seed * 1664525u + 1013904223u;
        bytes.append(char(seed >> 24));
    }
    // Matters when start alone is longer than size: the loop is then skipped and start is cut.
    return bytes.left(size);
}

// 76 characters are the longest line MIME allows for base64 and hold 57 bytes. 3000 bytes become
// 4000 characters, so 52 full lines and one of 48. The last line also ends in CRLF, which lets a
// boundary line follow directly; empty input gives empty output.
QByteArray base64Lines(const QByteArray &bytes)
{
    const QByteArray b64 = bytes.toBase64();
    QByteArray out;
    for (qsizetype at = 0; at < b64.size(); at += 76)
        out += b64.mid(at, 76) + "\r\n";
    return out;
}

// Every byte outside 33..126, and '=', as =XX; soft breaks keep lines short.
QByteArray quotedPrintable(const QByteArray &bytes)
{
    QByteArray out;
    int column = 0;
    for (const char c : bytes) {
        const auto u = uchar(c);
        // Space, CR and LF fall outside the range and are escaped too, so the line breaks in the
        // output are soft breaks plus the one at the end, and no line ends in a bare space. Byte
        // 10 becomes "a", is padded to "0a", then upper-cased and prefixed to "=0A".
        const QByteArray piece = (u >= 33 && u <= 126 && u != '=')
                                     ? QByteArray(1, c)
                                     : "=" + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        // The piece is measured whole before it is added, so an =XX escape is not split over two
        // lines. With the "=" of the soft break a line reaches at most 73 characters, below the 76
        // that quoted-printable permits.
        if (column + piece.size() > 72) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += int(piece.size());
    }
    // The closing line break is not part of the data: in a multipart, the break before a boundary
    // line belongs to the boundary. A decoder that counted it would return two bytes too many.
    return out + "\r\n";
}

// Classic uuencoding: a "begin" line with mode and name, data lines of up to 45 bytes, a
// zero-length line and "end". Three bytes become four characters of six bits, so a full line has
// its length character and 60 data characters.
QByteArray uuencode(const QByteArray &bytes, const char *name)
{
    // Values 0 to 63 map to printable characters by adding 32, except that 0 becomes a backquote
    // instead of a space, because spaces at the end of a line are easily lost in mail.
    const auto uu = [](int v) { return char(v ? v + 32 : '`'); };
    QByteArray out = QByteArray("begin 644 ") + name + "\r\n";
    for (qsizetype at = 0; at < bytes.size(); at += 45) {
        const QByteArray line = bytes.mid(at, 45);
        // The length character says how many bytes of the line are real. 1000 bytes give 22 lines
        // of 45, marked "M" (45 + 32 = 77), and a last one of 10, marked "*" (42).
        out += uu(int(line.size()));
        for (qsizetype i = 0; i < line.size(); i += 3) {
            const int b0 = uchar(line[i]);
            // A last group with fewer than three bytes is filled up with zeros. The 10 bytes on
            // the final line of a 1000-byte input make four groups, 12 bytes with the filling, and
            // the length character tells the decoder to drop the two extra.
            const int b1 = i + 1 < line.size() ? uchar(line[i + 1]) : 0;
            const int b2 = i + 2 < line.size() ? uchar(line[i + 2]) : 0;
            out += uu(b0 >> 2);
            out += uu(((b0 << 4) | (b1 >> 4)) & 63);
            out += uu(((b1 << 2) | (b2 >> 6)) & 63);
            out += uu(b2 & 63);
        }
        out += "\r\n";
    }
    return out + "`\r\nend\r\n";
}

// Returns the raw 32 bytes, not hex, so that the result compares directly with
// MessagePart::sha256.
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// One line per part: path|file name|type|charset|disposition|content id|
// decoded size|att, text or -|message depth.
QString describe(const PartList &list)
{
    QStringList lines;
    for (const MessagePart &p : list.parts) {
        // The order of the tests decides: a text part that is also an attachment, such as the
        // dump.sql fixture, shows as "att". "text" therefore means text that is not an attachment,
        // and "-" is neither, such as an unnamed inline image.
        const QString kind = p.isAttachment() ? QStringLiteral("att") : p.isText() ? QStringLiteral("text") : QStringLiteral("-");
        // One arg() call takes the nine strings together and replaces the markers in a single
        // pass. With chained calls, a file name holding "%20" or "%8" could be taken for a marker
        // by a later call.
        lines << QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                     .arg(p.path, p.fileName, p.contentType, p.charset, p.disposition, p.contentId,
                          QString::number(p.decodedSize), kind, QString::number(p.messageDepth));
    }
    return lines.join(u'\n');
}

// What every listing must keep: each listed part with a size has a 32-byte
// hash, and partContent gives back exactly bytes of that size and hash.
// Long lists: their first and last few parts.
void checkContentMatchesListing(const QByteArray &original, const PartList &list)
{
    // The bound keeps the check short for the listings with thousands of parts, since partContent
    // is handed the whole original again for each part. A list of 10000 is checked at indexes 0 to
    // 3 and 9996 to 9999; a list of up to 8 is checked completely.
    constexpr qsizetype ends = 4;
    for (qsizetype i = 0; i < list.parts.size(); ++i) {
        // The jump happens once: with more than 8 parts, size - 4 is at least 5, so i does not
        // return to 4.
        if (i == ends && list.parts.size() > 2 * ends)
            i = list.parts.size() - ends;
        const MessagePart &p = list.parts[i];
        // A negative size marks a part that is listed but was not decoded because the byte limit
        // was passed. It must carry no hash either, and its content is not asked for.
        if (p.decodedSize < 0) {
            QVERIFY2(p.sha256.isEmpty(), qPrintable(p.path));
            continue;
        }
        QCOMPARE(p.sha256.size(), 32);
        QString error;
        const std::optional<QByteArray> bytes = partContent(original, p.path, &error);
        // The check macros return from this helper alone, not from the test that called it. The
        // failure is still recorded, but statements after the call go on running, so the tests
        // above make this their last step.
        QVERIFY2(bytes.has_value(), qPrintable(p.path + u": "_qs + error));
        QCOMPARE(bytes->size(), p.decodedSize);
        QCOMPARE(sha256(*bytes), p.sha256);
    }
}

// The two documents differ in seed, size and first line, so a walk that returned the outer
// attachment in place of the inner one would fail on both size and hash. The expected listings
// take their sizes from these constants.
const QByteArray kPdf = payload(3000, 7, "%PDF-1.4\n");
const QByteArray kInnerPdf = payload(2000, 11, "%PDF-1.5\n");

// contentTypeLines must already have CRLF and end with a line break, since the next thing appended
// is the blank line that closes the headers. The boundary is passed without its leading "--" and
// has to match the one named in those lines. The walk should find a 6-byte text as part 1 and kPdf
// as part 2.
QByteArray foldedMessage(const QByteArray &contentTypeLines, const QByteArray &boundary)
{
    return crlf("From: a@example.org\n"
                "To: b@example.org\n"
                "Subject: folded\n"
                "MIME-Version: 1.0\n")
           + contentTypeLines
           + crlf("\n"
                  "This is a multi-part message in MIME format.\n"
                  "--" + boundary + "\n"
                  "Content-Type: text/plain; charset=UTF-8\n"
                  "\n"
                  "Hello.\n"
                  "--" + boundary + "\n"
                  "Content-Type: application/pdf; name=\"report.pdf\"\n"
                  "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                  "Content-Transfer-Encoding: base64\n"
                  "\n")
           + base64Lines(kPdf) + crlf("--" + boundary + "--\n");
}

// A multipart/mixed message with one text part and then the parts given.
QByteArray mixed(const QByteArray &parts)
{
    // The given parts must use the boundary "b", start with their own "--b" line, have CRLF
    // already and end with a line break, because "--b--" follows directly. The text is listed as
    // part 1 with 5 bytes: the CRLF after "Body." belongs to the next boundary line. The first
    // part given is therefore part 2.
    return crlf("From: a@example.org\n"
                "Subject: parts\n"
                "MIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"b\"\n"
                "\n"
                "--b\n"
                "Content-Type: text/plain; charset=us-ascii\n"
                "\n"
                "Body.\n")
           + parts + crlf("--b--\n");
}

// Builds a part for mixed() out of header lines separated by "\n" and without a final break. The
// body is the single character "x", which is why the listings expect a decoded size of 1.
QByteArray attachedPart(const QByteArray &headers)
{
    return crlf("--b\n" + headers + "\n\nx\n");
}

// The forwarded message of the fixtures, without a line break at its end.
QByteArray innerMessage()
{
    return crlf("From: c@example.org\n"
                "Subject: inner\n"
                "MIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"inner-b\"\n"
                "\n"
                "--inner-b\n"
                "Content-Type: text/plain; charset=us-ascii\n"
                "\n"
                "Inner text.\n"
                "--inner-b\n"
                "Content-Type: application/pdf\n"
                "Content-Disposition: attachment; filename=\"inner.pdf\"\n"
                "Content-Transfer-Encoding: base64\n"
                "\n")
           + base64Lines(kInnerPdf) + "--inner-b--";
}

// The walk numbers the outer text 1, the message/rfc822 part 2, and the inner message's own parts
// 2.1 and 2.2. The line break in front of "--outer-b--" belongs to that boundary, so the bytes of
// part 2 are exactly innerMessage(), which must stay without a final break for this to hold.
QByteArray forwardedMessage()
{
    return crlf("From: a@example.org\n"
                "Subject: Fwd: inner\n"
                "MIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"outer-b\"\n"
                "\n"
                "--outer-b\n"
                "Content-Type: text/plain\n"
                "\n"
                "See the forwarded message.\n"
                "--outer-b\n"
                "Content-Type: message/rfc822\n"
                "Content-Disposition: inline\n"
                "\n")
           + innerMessage() + crlf("\n--outer-b--\n");
}

// Messages each inside the next, `levels` deep; the deepest holds a text.
QByteArray nestedMessages(int levels)
{
    QByteArray message = crlf("From: z@example.org\nSubject: deepest\n\nBottom.");
    // Built from the inside out: the innermost wrapper gets the boundary named after the highest
    // level, the outermost gets "m1". The names must differ, or an inner boundary line would also
    // close the part around it. At each level the text is part 1 and the next message part 2, so
    // the path grows by ".2" per message.
    for (int level = levels; level > 0; --level) {
        const QByteArray boundary = "m" + QByteArray::number(level);
        message = crlf("From: z@example.org\n"
                       "Subject: level\n"
                       "Content-Type: multipart/mixed; boundary=" + boundary + "\n"
                       "\n"
                       "--" + boundary + "\n"
                       "Content-Type: text/plain\n"
                       "\n"
                       "Level.\n"
                       "--" + boundary + "\n"
                       "Content-Type: message/rfc822\n"
                       "\n")
                  + message + crlf("\n--" + boundary + "--");
    }
    return message;
}

// Writes the shortest parts possible: the blank line straight after "--t" means no headers, so
// each is listed with the default type text/plain and one byte of content. A part takes 10 bytes,
// so the reserve covers the whole message without growing again.
QByteArray tinyParts(int count)
{
    QByteArray message = crlf("From: a@example.org\nContent-Type: multipart/mixed; boundary=t\n\n");
    message.reserve(message.size() + count * 20);
    for (int i = 0; i < count; ++i)
        message += "--t\r\n\r\nx\r\n";
    return message + "--t--\r\n";
}

// Part 1 is a shallow text and part 2 starts a chain of multiparts, each being the first part of
// the one around it. The deepest text has the path "2" followed by ".1" once per level: 2.1.1 for
// a depth of 2.
QByteArray deepMultiparts(int depth)
{
    QByteArray head = crlf("From: a@example.org\nContent-Type: multipart/mixed; boundary=top\n\n"
                           "--top\nContent-Type: text/plain\n\nShallow.\n--top\n");
    QByteArray tail = crlf("Content-Type: text/plain\n\nDeep.\n");
    for (int i = 0; i < depth; ++i) {
        const QByteArray boundary = "d" + QByteArray::number(i);
        head += "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n--" + boundary + "\r\n";
    }
    // Closed in reverse order, the innermost first, since the end of an outer multipart also ends
    // what is still open inside it.
    for (int i = depth - 1; i >= 0; --i)
        tail += "--d" + QByteArray::number(i) + "--\r\n";
    return head + tail + "--top--\r\n";
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a slot with the suffix _data
// first, to fill the table for the slot of the same name. The listing and content slots check
// listParts and partContent against each other, the hostile and limit slots check where they stop,
// and the last slot repeats the walk in parallel.
class TestMessageParts : public QObject
{
    Q_OBJECT
private slots:
    void listing_data();
    void listing();
    void decodedBytes_data();
    void decodedBytes();
    void forwardedMessageBytesAreTheOriginals();
    void hostile_data();
    void hostile();
    void decodedBytesLimit();
    void contentErrors_data();
    void contentErrors();
    void contentPastMaxBytes();
    void severalThreadsAtOnce();
};

void TestMessageParts::listing_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("hasAttachment");

    const QString pdfSize = QString::number(kPdf.size());
    // The fields are in the order of describe(). The charset is expected in lower case although
    // the fixture writes UTF-8, and empty fields stand for headers the part does not have.
    const QString foldedParts = u"1||text/plain|utf-8|||6|text|0\n"
                                u"2|report.pdf|application/pdf||attachment||"_qs
                                + pdfSize + u"|att|0"_qs;
    QTest::newRow("Content-Type folded before boundary (tab)")
        << foldedMessage(crlf("Content-Type: multipart/mixed;\n\tboundary=\"----=_Part_17_1\"\n"), "----=_Part_17_1")
        << foldedParts << true;
    QTest::newRow("Content-Type folded before boundary (space, unquoted)")
        << foldedMessage(crlf("Content-Type: multipart/mixed;\n boundary=simple-17\n"), "simple-17") << foldedParts
        << true;
    QTest::newRow("Content-Type folded twice, boundary last")
        << foldedMessage(crlf("Content-Type: multipart/mixed;\n\ttype=\"text/plain\";\n\tboundary=\"b3\"\n"), "b3")
        << foldedParts << true;
    // Removing the CRs from the finished message cannot damage the PDF, because its bytes stand
    // there as base64. The expected sizes are therefore the same as with CRLF.
    QTest::newRow("same message with LF line endings")
        << foldedMessage(crlf("Content-Type: multipart/mixed;\n\tboundary=\"lf\"\n"), "lf").replace("\r\n", "\n")
        << u"1||text/plain|utf-8|||6|text|0\n2|report.pdf|application/pdf||attachment||"_qs + pdfSize + u"|att|0"_qs
        << true;

    // The three percent escapes are the UTF-8 bytes of one character, U+20AC, and %20 is a space.
    QTest::newRow("RFC 2231 filename with charset")
        << mixed(attachedPart("Content-Type: application/pdf\n"
                              "Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC%20invoice.pdf"))
        << u"1||text/plain|us-ascii|||5|text|0\n2|\u20AC invoice.pdf|application/pdf||attachment||1|att|0"_qs << true;
    // The trailing "*" in "*0*" marks just that piece as percent-encoded, and it names the charset
    // for the whole value, so %E4 is read as ISO-8859-1. The other two pieces are plain quoted
    // strings, and the three are joined in the order of their numbers.
    QTest::newRow("RFC 2231 continuations")
        << mixed(attachedPart("Content-Type: application/pdf\n"
                              "Content-Disposition: attachment;\n"
                              " filename*0*=ISO-8859-1''Rechnung%20M%E4;\n"
                              " filename*1=\"rz 2024\";\n"
                              " filename*2=\".pdf\""))
        << u"1||text/plain|us-ascii|||5|text|0\n2|Rechnung M\u00E4rz 2024.pdf|application/pdf||attachment||1|att|0"_qs
        << true;
    // Encoded words are not allowed inside a quoted parameter by the standard, but mail programs
    // write them, so the name is expected decoded: "_" becomes a space and =E4 the letter U+00E4.
    QTest::newRow("RFC 2047 encoded words in filename")
        << mixed(attachedPart("Content-Type: application/pdf\n"
                              "Content-Disposition: attachment; filename=\"=?ISO-8859-1?Q?Rechnung_M=E4rz.pdf?=\""))
        << u"1||text/plain|us-ascii|||5|text|0\n2|Rechnung M\u00E4rz.pdf|application/pdf||attachment||1|att|0"_qs
        << true;
    // The disposition field stays empty, yet the part counts as an attachment: a file name is
    // enough.
    QTest::newRow("name only in Content-Type")
        << mixed(attachedPart("Content-Type: application/octet-stream; name=\"data.bin\""))
        << u"1||text/plain|us-ascii|||5|text|0\n2|data.bin|application/octet-stream||||1|att|0"_qs << true;
    QTest::newRow("disposition filename wins over Content-Type name")
        << mixed(attachedPart("Content-Type: application/pdf; name=\"type-name.pdf\"\n"
                              "Content-Disposition: attachment; filename=\"disposition-name.pdf\""))
        << u"1||text/plain|us-ascii|||5|text|0\n2|disposition-name.pdf|application/pdf||attachment||1|att|0"_qs
        << true;
    // An unrecognised disposition is listed as "attachment", as the MIME rules ask, and the part
    // is expected to count as one even without a file name.
    QTest::newRow("unknown disposition is an attachment")
        << mixed(attachedPart("Content-Type: application/octet-stream\nContent-Disposition: X-Unknown"))
        << u"1||text/plain|us-ascii|||5|text|0\n2||application/octet-stream||attachment||1|att|0"_qs << true;
    QTest::newRow("type and charset in mixed case")
        << mixed(attachedPart("Content-Type: Text/HTML; Charset=\"UTF-8\""))
        << u"1||text/plain|us-ascii|||5|text|0\n2||text/html|utf-8|||1|text|0"_qs << false;

    // Three parts that the kinds must tell apart. The HTML is inline without a name, so it is
    // text; the PNG is inline too, but its file name makes it an attachment; the GIF has just a
    // Content-ID, so it is neither. Content IDs are listed without their angle brackets.
    QTest::newRow("inline image with a filename vs inline text body")
        << crlf("From: a@example.org\n"
                "Content-Type: multipart/related; boundary=\"rel\"\n"
                "\n"
                "--rel\n"
                "Content-Type: text/html; charset=utf-8\n"
                "Content-Disposition: inline\n"
                "\n"
                "<img src=\"cid:logo@example.org\">\n"
                "--rel\n"
                "Content-Type: image/png\n"
                "Content-Disposition: inline; filename=\"logo.png\"\n"
                "Content-ID: <logo@example.org>\n"
                "Content-Transfer-Encoding: base64\n"
                "\n"
                "iVBORw0KGgo=\n"
                "--rel\n"
                "Content-Type: image/gif\n"
                "Content-ID: <spacer@example.org>\n"
                "Content-Transfer-Encoding: base64\n"
                "\n"
                "R0lGODlh\n"
                "--rel--\n")
        << u"1||text/html|utf-8|inline||32|text|0\n"
           u"2|logo.png|image/png||inline|logo@example.org|8|att|0\n"
           u"3||image/gif|||spacer@example.org|6|-|0"_qs
        << true;

    const QString innerSize = QString::number(innerMessage().size());
    // Part 2 is inline and unnamed, so it is "-" itself. The message still has an attachment,
    // because 2.2 inside the forwarded message counts. Its size is that of the encapsulated
    // message as it stands, headers and base64 included, while 2.2 has the decoded 2000 bytes.
    QTest::newRow("forwarded message with its own attachment")
        << forwardedMessage()
        << u"1||text/plain||||26|text|0\n"
           u"2||message/rfc822||inline||"_qs
               + innerSize
               + u"|-|0\n"_qs
                 u"2.1||text/plain|us-ascii|||11|text|1\n"
                 u"2.2|inner.pdf|application/pdf||attachment||"_qs
               + QString::number(kInnerPdf.size()) + u"|att|1"_qs
        << true;
    // An inner message without multipart still gets a part number of its own, so its body is 1.1
    // at message depth 1. Here the outer part has a name, which makes the forwarded message itself
    // an attachment.
    const QByteArray note = crlf("From: c@example.org\nSubject: note\n\nShort note.");
    QTest::newRow("forwarded message that is not multipart")
        << crlf("From: a@example.org\n"
                "Content-Type: multipart/mixed; boundary=o\n"
                "\n"
                "--o\n"
                "Content-Type: message/rfc822; name=\"note.eml\"\n"
                "\n")
               + note + crlf("\n--o--\n")
        << u"1|note.eml|message/rfc822||||"_qs + QString::number(note.size())
               + u"|att|0\n1.1||text/plain||||11|text|1"_qs
        << true;

    QTest::newRow("one attachment, not multipart")
        << crlf("From: scanner@example.org\n"
                "Subject: scan\n"
                "MIME-Version: 1.0\n"
                "Content-Type: application/pdf; name=\"scan.pdf\"\n"
                "Content-Disposition: attachment; filename=\"scan.pdf\"\n"
                "Content-Transfer-Encoding: base64\n"
                "\n")
               + base64Lines(kPdf)
        << u"1|scan.pdf|application/pdf||attachment||"_qs + pdfSize + u"|att|0"_qs << true;
    // No boundary follows the text, so its final line break belongs to the content: 10 characters
    // and CRLF make 12 bytes. In the multipart fixtures the same break is not counted.
    QTest::newRow("plain message")
        << crlf("From: a@example.org\nSubject: hi\n\nJust text.\n")
        << u"1||text/plain||||12|text|0"_qs << false;
    // The size counts decoded bytes, not characters or encoded text: the first part is G, r, two
    // bytes for each of two letters, and e, which makes 7.
    QTest::newRow("multipart/alternative body only")
        << crlf("From: a@example.org\n"
                "Content-Type: multipart/alternative; boundary=alt\n"
                "\n"
                "--alt\n"
                "Content-Type: text/plain; charset=utf-8\n"
                "Content-Transfer-Encoding: quoted-printable\n"
                "\n"
                "Gr=C3=BC=C3=9Fe\n"
                "--alt\n"
                "Content-Type: text/html; charset=utf-8\n"
                "\n"
                "<p>Hi</p>\n"
                "--alt--\n")
        << u"1||text/plain|utf-8|||7|text|0\n2||text/html|utf-8|||9|text|0"_qs << false;
}

// Compares the whole listing as one string, so a wrong order, a missing part or an extra one fails
// as plainly as a wrong field. None of these messages reaches a limit, hence no truncation and no
// problem text.
void TestMessageParts::listing()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expected);
    QFETCH(bool, hasAttachment);

    const PartList list = listParts(message);
    QCOMPARE(describe(list), expected);
    QCOMPARE(list.hasAttachment(), hasAttachment);
    QVERIFY(!list.truncated);
    QCOMPARE(list.problem, QString());
    checkContentMatchesListing(message, list);
}

void TestMessageParts::decodedBytes_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray big = payload(150 * 1024, 3, "%PDF-1.7\n");
    QTest::newRow("base64, 150 KB")
        << mixed(crlf("--b\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n") + base64Lines(big))
        << u"2"_qs << big;
    const QByteArray text = payload(5000, 5);
    // The encoder's soft breaks and its final line break must both vanish in decoding, while CR
    // and LF bytes of the payload, which are escaped, must survive.
    QTest::newRow("quoted-printable, every byte value")
        << mixed(crlf("--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: quoted-printable\n\n")
                 + quotedPrintable(text))
        << u"2"_qs << text;
    const QByteArray uu = payload(1000, 9);
    QTest::newRow("uuencode")
        << mixed(crlf("--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: x-uuencode\n\n")
                 + uuencode(uu, "file.bin"))
        << u"2"_qs << uu;
    // The CRLF between the words is content and stays; the last one belongs to the boundary and
    // goes. The literal is split before "e" because a hex escape takes in all hex digits that
    // follow, so \xDFe would be read as one oversized value.
    QTest::newRow("8bit stands as it is, CRLF kept")
        << mixed(crlf("--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n")
                 + "Gr\xFC\xDF" "e\r\nzwei\r\n")
        << u"2"_qs << QByteArray("Gr\xFC\xDF" "e\r\nzwei");
    QTest::newRow("base64 in the inner message")
        << forwardedMessage() << u"2.2"_qs << kInnerPdf;
}

void TestMessageParts::decodedBytes()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, path);
    QFETCH(QByteArray, bytes);

    const PartList list = listParts(message);
    const auto found = std::find_if(list.parts.cbegin(), list.parts.cend(),
                                    [&](const MessagePart &p) { return p.path == path; });
    // Returns from the test when the path is missing, so found is not dereferenced at the end of
    // the list. The message prints the listing that was found.
    QVERIFY2(found != list.parts.cend(), qPrintable(describe(list)));
    QCOMPARE(found->decodedSize, bytes.size());
    QCOMPARE(found->sha256, sha256(bytes));

    // Starts with text in it, so the check at the end proves that success clears the error and
    // does not just leave it alone.
    QString error = u"stale"_qs;
    const std::optional<QByteArray> content = partContent(message, path, &error);
    QVERIFY(content.has_value());
    QVERIFY(*content == bytes);
    QCOMPARE(error, QString());
}

// The message/rfc822 part's bytes are the encapsulated message exactly as it
// stands in the original, whatever the line endings.
void TestMessageParts::forwardedMessageBytesAreTheOriginals()
{
    for (const bool lf : {false, true}) {
        QByteArray message = forwardedMessage();
        QByteArray inner = innerMessage();
        // Message and expected bytes are converted alike. A walk that turned line endings into
        // CRLF on the way would pass the first round and fail this one.
        if (lf) {
            message.replace("\r\n", "\n");
            inner.replace("\r\n", "\n");
        }
        QString error;
        const std::optional<QByteArray> bytes = partContent(message, u"2"_qs, &error);
        QVERIFY2(bytes.has_value(), qPrintable(error));
        QCOMPARE(*bytes, inner);
        const PartList list = listParts(message);
        // Index 1 is the part with path "2". value() gives an empty part if the list is too short,
        // so the comparison fails instead of reading out of range.
        QCOMPARE(list.parts.value(1).sha256, sha256(inner));
    }
}

void TestMessageParts::hostile_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("expected"); // the first parts listed
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("truncated");
    QTest::addColumn<QString>("problem"); // a piece of it
    QTest::addColumn<QString>("last");    // the last path listed

    // One part past the limit: the first 10000 stay listed and truncated is set. The next row,
    // with exactly 10000, shows that the limit itself is still allowed.
    QTest::newRow("10,000 + 1 tiny parts")
        << tinyParts(10001) << u"1||text/plain||||1|text|0\n2||text/plain||||1|text|0"_qs << 10000 << true
        << u"more than 10000 parts: the rest are not listed"_qs << u"10000"_qs;
    QTest::newRow("10,000 tiny parts exactly") << tinyParts(10000) << u"1||text/plain||||1|text|0"_qs
                                               << 10000 << false << QString() << u"10000"_qs;
    // Both bounds are passed here, the one on listed parts and the one on lines that open a part;
    // the problem text must name the second. 10001 parts stay below 21000 such lines, so that row
    // reports the first bound instead.
    QTest::newRow("30,000 tiny parts: read up to a bound")
        << tinyParts(30000) << u"1||text/plain||||1|text|0"_qs << 10000 << true
        << u"more than 21000 lines open a part"_qs << u"10000"_qs;
    // Lines that start with "--" in a text (an SQL dump, a patch) open no
    // part and cut nothing short.
    QByteArray dump;
    for (int i = 0; i < 30000; ++i)
        dump += "-- comment " + QByteArray::number(i) + "\r\n";
    // 30000 lines are more than the 21000 allowed to open a part, so this passes only if lines
    // that match no boundary are left out of that count. The expected size is two less than the
    // dump because its last CRLF belongs to the next boundary.
    QTest::newRow("30,000 '--' lines in a text attachment")
        << mixed(crlf("--b\nContent-Type: text/plain; name=dump.sql\n\n") + dump
                 + crlf("--b\nContent-Type: application/pdf; name=last.pdf\n\nx\n"))
        << u"1||text/plain|us-ascii|||5|text|0\n2|dump.sql|text/plain||||"_qs + QString::number(dump.size() - 2)
               + u"|att|0\n3|last.pdf|application/pdf||||1|att|0"_qs
        << 3 << false << QString() << u"3"_qs;
    QTest::newRow("multiparts nested 1000 deep")
        << deepMultiparts(1000) << u"1||text/plain||||8|text|0"_qs << 1 << true
        << u"parts nested more than 64 deep: the deeper ones are not listed"_qs << u"1"_qs;
    // The limit counts the numbers in a path. With 64 inner multiparts the deepest text would have
    // 65 of them, 2 and then 64 times 1, and is dropped; with 63 it has exactly 64 and is listed.
    // Multiparts themselves get no line, which leaves a count of 1 here.
    QTest::newRow("multiparts nested 64 deep: the deepest part is past the limit")
        << deepMultiparts(64) << u"1||text/plain||||8|text|0"_qs << 1 << true
        << u"parts nested more than 64 deep: the deeper ones are not listed"_qs << u"1"_qs;
    QTest::newRow("multiparts nested 63 deep are all read")
        << deepMultiparts(63) << u"1||text/plain||||8|text|0\n2.1"_qs << 2 << false << QString()
        << u"2"_qs + QString(u".1"_qs).repeated(63);
    // Depths 0 to 3 contribute a text and a message each, which makes 8 parts, the last being
    // 2.2.2.2. That one is listed at depth 3 with its size, but its own parts would be at depth 4
    // and are left out.
    QTest::newRow("messages nested 10 deep")
        << nestedMessages(10) << u"1||text/plain||||6|text|0\n2||message/rfc822|"_qs << 8 << true
        << u"messages nested more than 3 deep: the parts of the deeper ones are not listed"_qs << u"2.2.2.2"_qs;
    // The last part runs to the end of the input and is not treated as an error: its four base64
    // characters decode to 3 bytes.
    QTest::newRow("missing end boundary")
        << crlf("From: a@example.org\nContent-Type: multipart/mixed; boundary=e\n\n"
                "--e\nContent-Type: text/plain\n\nFirst.\n"
                "--e\nContent-Type: application/pdf; name=cut.pdf\nContent-Transfer-Encoding: base64\n\nQUJD")
        << u"1||text/plain||||6|text|0\n2|cut.pdf|application/pdf||||3|att|0"_qs << 2 << false << QString() << QString();
    QTest::newRow("boundary that never appears")
        << crlf("From: a@example.org\nContent-Type: multipart/mixed; boundary=never\n\nText without parts.\n")
        << QString() << 0 << false << u"the message is a multipart without parts (its boundary never appears)"_qs
        << QString();
    // The expected text stops before the size, so the row does not fix how many bytes come out of
    // broken base64. What it does demand is that the part is listed and that partContent agrees
    // with the listing.
    QTest::newRow("bad base64")
        << mixed(crlf("--b\nContent-Type: application/pdf; name=bad.pdf\nContent-Transfer-Encoding: base64\n\n"
                      "!!!@@@###$$$\n\x01\x02\x03\n====QUJD====\n"))
        << u"1||text/plain|us-ascii|||5|text|0\n2|bad.pdf|application/pdf||"_qs << 2 << false << QString() << QString();
    QTest::newRow("headers only")
        << crlf("From: a@example.org\nSubject: nothing follows") << u"1||text/plain||||0|text|0"_qs << 1
        << false << QString() << QString();
    QTest::newRow("empty input") << QByteArray() << QString() << 0 << false << u"the message is empty"_qs << QString();
    // The length is given explicitly because a QByteArray made from a plain char pointer would end
    // at the first NUL. The -1 drops the terminator the compiler adds to the literal.
    static const char withNuls[] = "From: a\0b@example.org\r\nContent-Type: multipart/mixed; boundary=n\r\n\r\n"
                                   "--n\r\nContent-Type: text/plain\r\nX-\0: \0\r\n\r\nA\0B\r\n--n--\r\n";
    QTest::newRow("NUL bytes in headers and body")
        << QByteArray(withNuls, sizeof withNuls - 1) << u"1||text/plain||||3|text|0"_qs << 1 << false << QString()
        << QString();
    // A count of -1 means that neither the number of parts nor the problem text is checked. For
    // random bytes the row asks for an untruncated listing, message depths within the limit and
    // matching content.
    QTest::newRow("8-bit garbage") << payload(64 * 1024, 13) << QString() << -1 << false << QString() << QString();
    QTest::newRow("garbage after a multipart header")
        << crlf("Content-Type: multipart/mixed; boundary=g\n\n--g\n") + payload(64 * 1024, 17)
        << QString() << -1 << false << QString() << QString();
}

void TestMessageParts::hostile()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expected);
    QFETCH(int, count);
    QFETCH(bool, truncated);
    QFETCH(QString, problem);
    QFETCH(QString, last);

    const PartLimits limits;
    const PartList list = listParts(message, limits);
    // An empty expectation matches any listing. Failure output is cut to 2000 characters because a
    // listing can have 10000 lines.
    QVERIFY2(describe(list).startsWith(expected), qPrintable(describe(list).left(2000)));
    if (count >= 0)
        QCOMPARE(list.parts.size(), count);
    QCOMPARE(list.truncated, truncated);
    if (count >= 0 && problem.isEmpty())
        QCOMPARE(list.problem, QString());
    else if (count >= 0)
        QVERIFY2(list.problem.contains(problem), qPrintable(list.problem));
    // last() needs a non-empty list. The rows that give a path also give a count above 0, and that
    // comparison has already returned if the list came out short.
    if (!last.isEmpty())
        QCOMPARE(list.parts.last().path, last);
    for (const MessagePart &p : list.parts)
        QVERIFY(p.messageDepth <= limits.maxMessageDepth);
    checkContentMatchesListing(message, list);
}

// Past maxDecodedBytes the parts are still listed, without size or hash.
void TestMessageParts::decodedBytesLimit()
{
    const QByteArray first = payload(600, 1);
    const QByteArray second = payload(600, 2);
    const QByteArray message = mixed(crlf("--b\nContent-Type: application/octet-stream; name=one\n"
                                          "Content-Transfer-Encoding: base64\n\n")
                                     + base64Lines(first)
                                     + crlf("--b\nContent-Type: application/octet-stream; name=two\n"
                                            "Content-Transfer-Encoding: base64\n\n")
                                     + base64Lines(second)
                                     + crlf("--b\nContent-Type: text/plain; name=three\n\nthree\n"));
    PartLimits limits;
    limits.maxDecodedBytes = 1000;
    // The text and the first attachment add up to 605 bytes; the second would make 1205, over the
    // limit. The third attachment, with 5 bytes, would still fit after 605 but gets no size
    // either: once the limit is passed, decoding stops for the rest of the message.
    const PartList list = listParts(message, limits);
    QCOMPARE(describe(list), u"1||text/plain|us-ascii|||5|text|0\n"
                             u"2|one|application/octet-stream||||600|att|0\n"
                             u"3|two|application/octet-stream||||-1|att|0\n"
                             u"4|three|text/plain||||-1|att|0"_qs);
    QCOMPARE(list.parts[1].sha256, sha256(first));
    QVERIFY(list.parts[2].sha256.isEmpty());
    QVERIFY(list.truncated);
    QCOMPARE(list.problem, u"more than 1000 bytes decoded: the later parts have no size or hash"_qs);
    QVERIFY(list.hasAttachment());

    limits.maxDecodedBytes = 1210; // 5 + 600 + 600 + 5: all of it
    const PartList all = listParts(message, limits);
    QCOMPARE(all.parts[3].decodedSize, 5);
    QVERIFY(!all.truncated);
}

// Three kinds of refusal, each with its own wording: a well-formed path that leads to no part, a
// path to a multipart, and a string that is no path at all. Part numbers start at 1, so "0"
// belongs to the last kind. The nested message has the leaves 1 and 2.1, with 2 as the multipart
// between.
void TestMessageParts::contentErrors_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");

    const QByteArray plain = crlf("From: a@example.org\n\nText.\n");
    const QByteArray nested = crlf("From: a@example.org\nContent-Type: multipart/mixed; boundary=o\n\n"
                                   "--o\nContent-Type: text/plain\n\nA.\n"
                                   "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
                                   "--i\nContent-Type: text/plain\n\nB.\n--i--\n--o--\n");
    QTest::newRow("past the last part") << nested << u"3"_qs << u"the message has no part 3"_qs;
    QTest::newRow("below a leaf") << plain << u"1.1"_qs << u"the message has no part 1.1"_qs;
    QTest::newRow("second part of a plain message") << plain << u"2"_qs << u"the message has no part 2"_qs;
    QTest::newRow("past an inner multipart's parts") << nested << u"2.2"_qs << u"the message has no part 2.2"_qs;
    QTest::newRow("a multipart") << nested << u"2"_qs << u"part 2 is a multipart: it has no content of its own"_qs;
    QTest::newRow("zero") << nested << u"0"_qs << u"\"0\" is not a part number"_qs;
    QTest::newRow("empty") << nested << QString() << u"\"\" is not a part number"_qs;
    QTest::newRow("two dots") << nested << u"2..1"_qs << u"\"2..1\" is not a part number"_qs;
    QTest::newRow("not a number") << nested << u"x"_qs << u"\"x\" is not a part number"_qs;
    QTest::newRow("signed") << nested << u"+1"_qs << u"\"+1\" is not a part number"_qs;
    QTest::newRow("empty message") << QByteArray() << u"1"_qs << u"the message has no part 1"_qs;
}

void TestMessageParts::contentErrors()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, path);
    QFETCH(QString, error);

    QString reason;
    QVERIFY(!partContent(message, path, &reason).has_value());
    QCOMPARE(reason, error);
    // The error pointer may be null: the call must then fail in the same way without writing a
    // reason.
    QVERIFY(!partContent(message, path, nullptr).has_value());
}

void TestMessageParts::contentPastMaxBytes()
{
    const QByteArray bytes = payload(10000, 21);
    const QByteArray message =
        mixed(crlf("--b\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n") + base64Lines(bytes));
    QString error;
    // The limit applies to decoded bytes and includes its own value: 9999 refuses the 10000-byte
    // part and 10000 returns it. The base64 text of that part is over 13000 characters long, so a
    // limit on the encoded form would fail the second call.
    QVERIFY(!partContent(message, u"2"_qs, &error, 9999).has_value());
    QCOMPARE(error, u"part 2 is larger than 9999 bytes"_qs);
    const std::optional<QByteArray> exact = partContent(message, u"2"_qs, &error, 10000);
    QVERIFY(exact.has_value());
    QVERIFY(*exact == bytes);
}

// Several threads walking messages at once see what one thread sees.
void TestMessageParts::severalThreadsAtOnce()
{
    const QList<QByteArray> messages = {
        forwardedMessage(),
        foldedMessage(crlf("Content-Type: multipart/mixed;\n\tboundary=\"th\"\n"), "th"),
        mixed(attachedPart("Content-Type: application/pdf\n"
                           "Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC%20invoice.pdf")),
        mixed(attachedPart("Content-Type: application/pdf\n"
                           "Content-Disposition: attachment; filename=\"=?ISO-8859-1?Q?Rechnung_M=E4rz.pdf?=\"")),
        nestedMessages(5),
    };
    QStringList expected;
    // The expected results are computed on one thread before the others start. The hash of the
    // last part is added because describe() does not show hashes, so a decoder disturbed by
    // another thread would be noticed.
    for (const QByteArray &m : messages)
        expected << describe(listParts(m)) + QString::fromLatin1(listParts(m).parts.last().sha256.toHex());

    std::atomic<int> mismatches{0};
    // Must equal the number of threads started below. If it were higher, the count would not reach
    // zero and the threads would wait forever.
    std::atomic<int> waiting{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which is valid since the threads are joined before these locals
        // go out of scope.
        threads.emplace_back([&, t] {
            // All start together, so that the walks overlap.
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int round = 0; round < 300; ++round) {
                // Adding t makes the threads begin with different messages, so that different
                // inputs are walked at the same time. Over 300 rounds each thread visits each of
                // the five messages 60 times.
                const qsizetype i = (round + t) % messages.size();
                const PartList list = listParts(messages[i]);
                if (describe(list) + QString::fromLatin1(list.parts.last().sha256.toHex()) != expected[i])
                    ++mismatches;
                // messages[0] is the forwarded message, whose part 2.2 holds kInnerPdf. An empty
                // optional differs from the bytes, so a failed call counts as a mismatch too.
                if (partContent(messages[0], u"2.2"_qs, nullptr) != kInnerPdf)
                    ++mismatches;
            }
        });
    }
    // Joining comes first for two reasons: the count is final only when the threads have ended,
    // and destroying a std::thread that is still joinable terminates the program. Mismatches are
    // counted and checked here because a check macro inside the lambda would just return from that
    // thread.
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(mismatches.load(), 0);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file and not in a header.
QTEST_GUILESS_MAIN(TestMessageParts)
#include "tst_message_parts.moc"
