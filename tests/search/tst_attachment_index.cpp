// The attachments of archived messages listed and their text read
// (search/AttachmentIndex.h) on real archives of both engines (PostgreSQL
// when the test cluster runs): messages stored with their originals by the
// import, as a check stores them, and read by the real sandboxed extractor.
#include "ExtractFixtures.h"
#include "EngineArchive.h"
#include "TestServices.h"
#include "search/AttachmentIndex.h"
#include "search/SearchCatchUp.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/PartRecords.h"
#include "store/Sql.h"
#include "transfer/Import.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>

namespace {

// ------------------------------------------------------------ the mails

QByteArray base64Lines(const QByteArray &data)
{
    // toBase64 gives one unbroken string, which the loop cuts into lines of 76 characters, the
    // last one shorter. Empty data gives no lines at all, which is how empty.dat gets a body of
    // zero bytes.
    const QByteArray flat = data.toBase64();
    QByteArray out;
    for (qsizetype i = 0; i < flat.size(); i += 76)
        out += flat.mid(i, 76) + "\r\n";
    return out;
}

// A leaf part: its headers, a blank line, its body (base64 when `binary`).
QByteArray leaf(const QByteArray &type, const QByteArray &fileName, const QByteArray &body, bool binary = false,
                const QByteArray &extraHeaders = {})
{
    // The caller's extraHeaders must end each line with CRLF, because the blank line that opens
    // the body is written straight after them. A caller that passes its own
    // Content-Transfer-Encoding, as notes.txt does, leaves `binary` false, or the part would carry
    // that header twice.
    QByteArray out = "Content-Type: " + type;
    if (!fileName.isEmpty())
        out += "; name=\"" + fileName + "\"\r\nContent-Disposition: attachment; filename=\"" + fileName + "\"";
    out += "\r\n" + extraHeaders;
    if (binary)
        out += "Content-Transfer-Encoding: base64\r\n";
    out += "\r\n";
    out += binary ? base64Lines(body) : body + "\r\n";
    return out;
}

// Puts a delimiter line before each part and the closing delimiter after the last. A part must end
// with CRLF itself, since the next delimiter has to start on a fresh line; leaf() and multipart()
// both end that way, and the message/rfc822 part of the fixture adds its own.
QByteArray multipart(const QByteArray &boundary, const QList<QByteArray> &parts)
{
    QByteArray out;
    for (const QByteArray &p : parts)
        out += "--" + boundary + "\r\n" + p;
    return out + "--" + boundary + "--\r\n";
}

// A whole message: its headers (the Content-Type line given, folded or not)
// and body.
QByteArray mail(const QByteArray &subject, const QByteArray &contentType, const QByteArray &body)
{
    static int minute = 0;
    ++minute;
    return "From: Sender <sender@example.org>\r\nTo: archive@example.org\r\nSubject: " + subject
           + "\r\nDate: Mon, 4 Jan 2027 10:" + QByteArray::number(minute % 60).rightJustified(2, '0')
           + ":00 +0000\r\nMessage-ID: <" + subject.toLower().replace(' ', '-') + "@example.org>\r\nMIME-Version: 1.0\r\n"
           + contentType + "\r\n\r\n" + body;
}

// The length 29 is given because the literal holds NUL bytes; without it QByteArray would end at
// the first of them.
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);
const QByteArray kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// A document with the right entry names whose main part unpacks to 8388608 bytes. verifyFixture
// expects it Failed, with a reason that names the limit of 100 times.
QByteArray zipBomb()
{
    // 8 MB of spaces deflate about a thousand times: refused on its stated size.
    return Fixtures::zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", QByteArray(8 << 20, ' ')}});
}

// The fixture: subject -> message. The archive gets them in this order
// (the files are named so), then a row without an original.
QList<QPair<QByteArray, QByteArray>> fixtureMails()
{
    QList<QPair<QByteArray, QByteArray>> out;
    // Content-Type folded before boundary=; an alternative body and five
    // attachments of as many kinds.
    out.append({"mixed", mail("mixed", "Content-Type: multipart/mixed;\r\n\tboundary=\"==outer==\"",
        multipart("==outer==", {
            "Content-Type: multipart/alternative; boundary=\"==alt==\"\r\n\r\n"
                + multipart("==alt==", {leaf("text/plain; charset=utf-8", {}, "Plain body of the mixed message"),
                                        leaf("text/html; charset=utf-8", {}, "<html><body><p>HTML body</p></body></html>")}),
            leaf("text/plain; charset=iso-8859-1", "notes.txt", "The notes mention quokkaplain and caf=E9.", false,
                 "Content-Transfer-Encoding: quoted-printable\r\n"),
            leaf("text/html", "page.html", "<html><body><p>the page says <b>wombathtml</b></p></body></html>"),
            leaf("image/png", "dot.png", kPng, true),
            leaf("application/pdf", "report.pdf", Fixtures::pdf({{"The report names numbatpdf"}}), true),
            leaf(kDocxType, "letter.docx", Fixtures::docx({"The letter names bilbydocx"}), true),
        }))});
    // File names and texts are numbered with three digits, p001.txt holding "tiny001", so
    // verifyFixture can tell each part's text from its neighbours'.
    QList<QByteArray> fifty;
    for (int i = 1; i <= 50; ++i) {
        const QByteArray n = QByteArray::number(i).rightJustified(3, '0');
        fifty << leaf("text/plain", "p" + n + ".txt", "tiny" + n);
    }
    out.append({"fifty", mail("fifty", "Content-Type: multipart/mixed; boundary=\"fifty\"", multipart("fifty", fifty))});
    // The order matters: the bomb comes first, so the two parts behind it show that one failed
    // part does not keep the rest of its message from being handled. empty.dat has no bytes to
    // read and still has to end as Indexed.
    out.append({"hostile", mail("hostile", "Content-Type: multipart/mixed; boundary=\"h\"",
        multipart("h", {leaf(kDocxType, "bomb.docx", zipBomb(), true),
                        leaf("application/octet-stream", "empty.dat", {}, true),
                        leaf("text/plain", "after.txt", "echidnaafter")}))});
    // A message inside a message. Its parts are listed below the part that carries it, as 2.1 and
    // 2.2, and the carrying part 2 has a row of its own. The first inner part has no file name,
    // the second has one.
    const QByteArray inner = "From: someone@example.net\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
                             + multipart("in", {leaf("text/plain", {}, "platypusinner body"),
                                                leaf("text/plain", "inner.txt", "dingoinner")});
    out.append({"forwarded", mail("forwarded", "Content-Type: multipart/mixed; boundary=\"fw\"",
        multipart("fw", {leaf("text/plain", {}, "See the message below."),
                         "Content-Type: message/rfc822\r\n\r\n" + inner + "\r\n"}))});
    // No multipart at all: the whole body is expected as one part with the path 1.
    out.append({"single", mail("single", "Content-Type: text/plain; charset=us-ascii", "Just a body.\r\n")});
    return out;
}

// Writes the mails as NNN.eml files into `folder`.
bool writeMails(const QString &folder, const QList<QPair<QByteArray, QByteArray>> &mails)
{
    // The result of mkpath is not looked at, because a folder that could not be made shows as a
    // failed open below.
    QDir().mkpath(folder);
    int i = 0;
    for (const auto &m : mails) {
        // The number is filled with zeros to four digits, which keeps the order by name equal to
        // the order of the list: 0002.eml sorts before 0010.eml. Each file is closed, and so
        // flushed, when `f` leaves scope at the end of its round.
        QFile f(QStringLiteral("%1/%2.eml").arg(folder).arg(++i, 4, 10, QLatin1Char('0')));
        if (!f.open(QIODevice::WriteOnly) || f.write(m.second) != m.second.size())
            return false;
    }
    return true;
}

// ------------------------------------------------------------ the archive

QString statusName(int status)
{
    switch (PartStatus(status)) {
    case PartStatus::Waiting: return QStringLiteral("Waiting");
    case PartStatus::Indexed: return QStringLiteral("Indexed");
    case PartStatus::Unsupported: return QStringLiteral("Unsupported");
    case PartStatus::Failed: return QStringLiteral("Failed");
    case PartStatus::NotNeeded: return QStringLiteral("NotNeeded");
    }
    // A value outside the enum is shown as its number, so a comparison of rows fails with the
    // stray value in its message.
    return QString::number(status);
}

// One row of MessageParts as the checks compare it, with the subject of its message in place of
// the message's ID and the status as a word.
struct PartRow
{
    QString subject;
    QString path;
    QString status;
    QString format;
    QString reason;
    QString content;
    // Kept apart from `content` because toString() turns both NULL and an empty text into an empty
    // string. The checks need the difference: NULL for a part whose text was not taken, an empty
    // text for a part that was indexed and had none.
    bool contentNull = true;
    bool isAttachment = false;
};

// The pace of a run from the terminal, with only the extractor replaced by the program whose path
// the build passes in.
AttachmentPace testPace()
{
    AttachmentPace pace = terminalAttachmentPace();
    pace.extractorProgram = QStringLiteral(ORDENIX_EXTRACT_PROGRAM);
    return pace;
}

// An archive of the row's engine with the mails imported, and a connection
// of the test's own to look at it.
struct TestArchive : EngineArchive
{
    explicit TestArchive(const QString &engine) : EngineArchive(engine, QStringLiteral("attachments")) {}

    // Stores the mails as --import does, each with its original.
    bool import(const QList<QPair<QByteArray, QByteArray>> &mails)
    {
        // Each call gets a new folder (mail-1, mail-2 and so on). statusShowsTheCounts imports
        // five mails and then two into one archive; in a shared folder the last three files of the
        // first import would still lie there and be read again.
        const QString folder = dir.filePath(QStringLiteral("mail-%1").arg(++folders));
        if (!writeMails(folder, mails))
            return false;
        Importer importer(location, 256LL << 20, stderr);
        if (!importer.open(&error))
            return false;
        // The importer reports trouble in the data by throwing DataError, which is turned into
        // `error` and false here. The counts are read only after finish().
        try {
            importer.importPath(folder);
            importer.finish();
        } catch (const DataError &e) {
            error = e.message();
            return false;
        }
        // Succeeds only if each mail given was imported. When the count falls short the result is
        // false without a text set in `error`.
        return importer.counts().imported == mails.size();
    }

    bool exec(const QString &sql)
    {
        QSqlQuery q(db);
        if (q.exec(sql))
            return true;
        error = q.lastError().text();
        return false;
    }

    // Returns the first column of the first row, or -1 when the query fails or has no row. As -1
    // equals no expected count, a failed query cannot pass for an empty table, and the polling
    // loop in resumesAfterAKill takes it as "not yet".
    qint64 count(const QString &sql)
    {
        QSqlQuery q(db);
        if (!q.exec(sql) || !q.next())
            return -1;
        return q.value(0).toLongLong();
    }

    // Rows come in the order of PartID, so comparing them also checks the order in which the parts
    // were listed. A failed query gives an empty list; verifyDocuments therefore relies on its
    // counts, compared before it walks the rows.
    QList<PartRow> parts()
    {
        QList<PartRow> rows;
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT m.Subject, p.Path, p.Status, p.Format, p.Reason, p.Content, p.IsAttachment"
                                   " FROM MessageParts p JOIN Messages m ON m.ID = p.MessageID ORDER BY p.PartID")))
            return rows;
        while (q.next()) {
            PartRow r;
            r.subject = q.value(0).toString();
            r.path = q.value(1).toString();
            r.status = statusName(q.value(2).toInt());
            r.format = q.value(3).toString();
            r.reason = q.value(4).toString();
            r.contentNull = q.value(5).isNull();
            r.content = q.value(5).toString();
            r.isAttachment = q.value(6).toInt() != 0;
            rows << r;
        }
        return rows;
    }

    // subject -> "Parts Attachments Problem" of its PartScans row.
    std::map<QString, QString> scans()
    {
        // Keyed by subject, so two messages with one subject would leave a single entry. The
        // fixture's subjects are all different.
        std::map<QString, QString> out;
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT m.Subject, s.Parts, s.Attachments, s.Problem FROM PartScans s"
                                   " JOIN Messages m ON m.ID = s.MessageID")))
            return out;
        // A NULL Problem is written out as the word NULL, which keeps it apart from an empty text.
        while (q.next())
            out[q.value(0).toString()] = QStringLiteral("%1 %2 %3")
                                             .arg(q.value(1).toLongLong())
                                             .arg(q.value(2).toLongLong())
                                             .arg(q.value(3).isNull() ? QStringLiteral("NULL") : q.value(3).toString());
        return out;
    }

    // Number of mail folders made so far, raised before use.
    int folders = 0;
};

// Shared by the _data slots of the tests that run once for each engine.
void engineRows() { EngineArchive::rows(); }

// "path status format" of each part of the fixture, in the order listed.
QStringList expectedFixtureParts()
{
    // The order is depth first. A multipart container has no row of its own and only gives its
    // number to its children, hence 1.1 and 1.2 without a 1. Where Format is empty the line ends
    // in a blank, because shown() puts one between all four fields.
    QStringList rows = {
        "mixed 1.1 NotNeeded ",
        "mixed 1.2 NotNeeded ",
        "mixed 2 Indexed text",
        "mixed 3 Indexed html",
        "mixed 4 Unsupported ",
        "mixed 5 Indexed pdf",
        "mixed 6 Indexed docx",
    };
    for (int i = 1; i <= 50; ++i)
        rows << QStringLiteral("fifty %1 Indexed text").arg(i);
    // The bomb is listed with the format zip though its declared type is that of a DOCX. The empty
    // part has no format.
    rows << "hostile 1 Failed zip"
         << "hostile 2 Indexed "
         << "hostile 3 Indexed text"
         << "forwarded 1 NotNeeded "
         << "forwarded 2 NotNeeded "
         << "forwarded 2.1 Indexed text"
         << "forwarded 2.2 Indexed text"
         << "single 1 NotNeeded ";
    return rows;
}

// Must build exactly the form of expectedFixtureParts(). The four texts go into one arg() call,
// which replaces them in a single pass, so a % in a subject would not be taken for a placeholder.
QStringList shown(const QList<PartRow> &rows)
{
    QStringList out;
    for (const PartRow &r : rows)
        out << QStringLiteral("%1 %2 %3 %4").arg(r.subject, r.path, r.status, r.format);
    return out;
}

// The pointer goes into `rows` and is good only as long as that list lives unchanged. Null when no
// row has this subject and path.
const PartRow *find(const QList<PartRow> &rows, const QString &subject, const QString &path)
{
    for (const PartRow &r : rows)
        if (r.subject == subject && r.path == path)
            return &r;
    return nullptr;
}

// The fixture's rows as a complete run leaves them: statuses, texts and
// reasons. A failure names what differs.
void verifyFixture(TestArchive &a)
{
    // A failed check in this helper returns from the helper only: the test is marked as failed,
    // but its caller goes on with the next line.
    const QList<PartRow> rows = a.parts();
    QCOMPARE(shown(rows), expectedFixtureParts());

    // `present` must occur in the part's text. `absent` must not, and null means there is nothing
    // to look for.
    struct Text { const char *subject, *path, *present, *absent; };
    // The byte E9 in notes.txt becomes é only if the quoted-printable coding is undone first and
    // the result is then read as iso-8859-1, so the first line checks both steps and their order.
    const Text texts[] = {
        {"mixed", "2", "quokkaplain and café", nullptr},     // iso-8859-1, quoted-printable
        {"mixed", "3", "wombathtml", "<b>"},                 // markup gone
        {"mixed", "5", "numbatpdf", nullptr},
        {"mixed", "6", "bilbydocx", nullptr},
        {"hostile", "3", "echidnaafter", nullptr},
        {"forwarded", "2.1", "platypusinner", nullptr},
        {"forwarded", "2.2", "dingoinner", nullptr},
    };
    for (const Text &t : texts) {
        const PartRow *r = find(rows, QLatin1String(t.subject), QLatin1String(t.path));
        QVERIFY2(r, t.path);
        QVERIFY2(r->content.contains(QString::fromUtf8(t.present)), qPrintable(t.subject + (u' ' + r->content)));
        if (t.absent)
            QVERIFY2(!r->content.contains(QLatin1String(t.absent)), qPrintable(r->content));
        QVERIFY2(r->reason.isEmpty(), qPrintable(r->reason));
    }
    // Each of the fifty has its own text, not a neighbour's.
    for (int i = 1; i <= 50; ++i) {
        // Path 7 must hold "tiny007". The text is trimmed because leaf() ends each body with a
        // line break.
        const PartRow *r = find(rows, QStringLiteral("fifty"), QString::number(i));
        QVERIFY(r);
        QCOMPARE(r->content.trimmed(), QStringLiteral("tiny%1").arg(i, 3, 10, QLatin1Char('0')));
        QVERIFY(r->isAttachment);
    }
    // The rows looked up from here on are used without a null check, since the comparison of the
    // whole list above has already shown that they exist.
    const PartRow *bomb = find(rows, QStringLiteral("hostile"), QStringLiteral("1"));
    QVERIFY(bomb->reason.startsWith(QLatin1String("not indexed: ")));
    QVERIFY2(bomb->reason.contains(QLatin1String("more than 100 times")), qPrintable(bomb->reason));
    QVERIFY(bomb->contentNull);
    const PartRow *image = find(rows, QStringLiteral("mixed"), QStringLiteral("4"));
    QCOMPARE(image->reason, QStringLiteral("not indexed: images are not read"));
    QVERIFY(image->contentNull);
    const PartRow *empty = find(rows, QStringLiteral("hostile"), QStringLiteral("2"));
    // The other side of contentNull: this part counts as read, so it has a text, and that text is
    // empty. QCOMPARE treats a null and an empty QString as equal, which is why the NULL is
    // checked on its own line.
    QVERIFY(!empty->contentNull);
    QCOMPARE(empty->content, QString());
    // Body texts are the row's own: nothing of theirs in Content.
    for (const PartRow &r : rows)
        if (r.status == QLatin1String("NotNeeded"))
            QVERIFY(r.contentNull && !r.isAttachment);

    const std::map<QString, QString> scans = a.scans();
    // Each value is "parts attachments problem": the mixed message has 7 rows, 5 of them
    // attachments. The entry "no original" is not made by fixtureMails(), so the caller must
    // insert that row before the run. It gets a scan row with no parts and the reason, and with
    // that no longer counts as waiting.
    const std::map<QString, QString> expected = {
        {"mixed", "7 5 NULL"},          {"fifty", "50 50 NULL"}, {"hostile", "3 3 NULL"},
        {"forwarded", "4 1 NULL"},      {"single", "1 0 NULL"},  {"no original", "0 0 no original is kept"},
    };
    QCOMPARE(scans, expected);
}

// Rows with distinct words in a PDF and a DOCX each: `count` messages.
QList<QPair<QByteArray, QByteArray>> documentMails(int count)
{
    // The number ties everything in a mail together: message 7 has the subject "documents 0007",
    // and its files hold pdfword0007 and docxword0007. A text stored with the wrong part or
    // message would show.
    QList<QPair<QByteArray, QByteArray>> out;
    for (int i = 0; i < count; ++i) {
        const QByteArray n = QByteArray::number(i).rightJustified(4, '0');
        const QByteArray subject = "documents " + n;
        out.append({subject, mail(subject, "Content-Type: multipart/mixed; boundary=\"d\"",
            multipart("d", {leaf("text/plain", {}, "See the two files."),
                            leaf("application/pdf", "r" + n + ".pdf", Fixtures::pdf({{"pdfword" + QString::fromLatin1(n)}}), true),
                            leaf(kDocxType, "l" + n + ".docx", Fixtures::docx({"docxword" + QString::fromLatin1(n)}), true)}))});
    }
    return out;
}

// Each of the document mails has its body NotNeeded and its two files
// indexed with their own words, each once.
void verifyDocuments(TestArchive &a, int count)
{
    // The archive must hold these mails and no others, as the counts are taken over whole tables.
    // For 120 mails that is 120 scans and 360 parts, 240 of them indexed and 120 not needed. A
    // part stored twice would break the sums.
    QCOMPARE(a.count(QStringLiteral("SELECT count(*) FROM PartScans")), qint64(count));
    QCOMPARE(a.count(QStringLiteral("SELECT count(*) FROM MessageParts")), qint64(3 * count));
    const PartCounts c = partCounts(a.db);
    QCOMPARE(c.waiting, qint64(0));
    QCOMPARE(c.messagesWaiting, qint64(0));
    QCOMPARE(c.indexed, qint64(2 * count));
    QCOMPARE(c.notNeeded, qint64(count));
    for (const PartRow &r : a.parts()) {
        // Takes what follows the first blank of the subject, so "documents 0007" gives "0007".
        const QString n = r.subject.section(u' ', 1);
        if (r.path == QLatin1String("2"))
            QVERIFY2(r.content.contains(QStringLiteral("pdfword") + n), qPrintable(r.subject + u' ' + r.content));
        else if (r.path == QLatin1String("3"))
            QVERIFY2(r.content.contains(QStringLiteral("docxword") + n), qPrintable(r.subject + u' ' + r.content));
        else
            QCOMPARE(r.status, QStringLiteral("NotNeeded"));
    }
}

} // namespace

#define ENGINE_ARCHIVE(var) ENGINE_ARCHIVE_OF(TestArchive, var)

// Each slot that ends in _data supplies the rows for the test of the same name, which runs once
// per row. Each test builds its own archive, so none depends on what another left behind. The
// tests without engine rows use SQLite alone.
class TestAttachmentIndex : public QObject
{
    Q_OBJECT
private slots:
    void indexesEveryPart_data() { engineRows(); }
    void indexesEveryPart();
    void stopsWhenAskedAndGoesOn_data() { engineRows(); }
    void stopsWhenAskedAndGoesOn();
    void resumesAfterAKill_data() { engineRows(); }
    void resumesAfterAKill();
    void rowsAreStoredBeforeAnyPartIsRead_data() { engineRows(); }
    void rowsAreStoredBeforeAnyPartIsRead();
    void extractorMissingLeavesPartsWaiting();
    void searchCatchesUpWhenLittleWaits_data();
    void searchCatchesUpWhenLittleWaits();
    void statusShowsTheCounts_data() { engineRows(); }
    void statusShowsTheCounts();
    void figures();
};

// One run lists every part of every message and reads what can be read; a
// second run finds nothing left to do and writes no row again.
void TestAttachmentIndex::indexesEveryPart()
{
    ENGINE_ARCHIVE(a);
    QVERIFY2(a.import(fixtureMails()), qPrintable(a.error));
    // Written past the importer, so the message has no original from which its parts could be
    // listed. verifyFixture counts on this row.
    QVERIFY2(a.exec(QStringLiteral("INSERT INTO Messages (Subject, MailFrom) VALUES ('no original', 'x@example.org')")),
             qPrintable(a.error));
    // The backlog counts messages whose parts are not listed yet, not parts: five mails and the
    // row without an original.
    QCOMPARE(attachmentBacklog(a.db), qint64(6));

    QList<AttachmentProgress> seen;
    QString error;
    QVERIFY2(indexAttachments(a.location, testPace(), [&](const AttachmentProgress &p) { seen << p; }, &error),
             qPrintable(error));
    verifyFixture(a);
    QCOMPARE(attachmentBacklog(a.db), qint64(0));
    QVERIFY(!seen.isEmpty());
    QCOMPARE(seen.last().messagesToList, qint64(6));
    QCOMPARE(seen.last().messagesListed, qint64(6));
    // Waiting after the walk: the fifty, four of the mixed, two of the
    // hostile (the bomb and after.txt), two of the forwarded.
    QCOMPARE(seen.last().partsToRead, qint64(58));
    // The image and the empty file are not among the 58: of the 65 rows, 5 are bodies or carriers
    // that are not needed, and these two are settled without a text being read.
    QCOMPARE(seen.last().partsRead, qint64(58));

    // If the second run added a row, the highest PartID would rise.
    const qint64 lastPart = a.count(QStringLiteral("SELECT MAX(PartID) FROM MessageParts"));
    seen.clear();
    QVERIFY2(indexAttachments(a.location, testPace(), [&](const AttachmentProgress &p) { seen << p; }, &error),
             qPrintable(error));
    QCOMPARE(a.count(QStringLiteral("SELECT MAX(PartID) FROM MessageParts")), lastPart);
    // Neither figure can be negative, so a sum of 0 means both are 0. The run has to report at
    // least once even with nothing to do, as last() needs an entry.
    QCOMPARE(seen.last().messagesListed + seen.last().partsRead, qint64(0));
    verifyFixture(a);
}

// Stopped between two steps the run says so; what it committed stays, and
// the next run completes the rest exactly as one run would.
void TestAttachmentIndex::stopsWhenAskedAndGoesOn()
{
    ENGINE_ARCHIVE(a);
    QVERIFY2(a.import(fixtureMails()), qPrintable(a.error));
    QVERIFY(a.exec(QStringLiteral("INSERT INTO Messages (Subject, MailFrom) VALUES ('no original', 'x@example.org')")));
    AttachmentPace pace = testPace();
    pace.batchMessages = 2;
    pace.batchMs = 0; // batches of two messages
    // Small transactions make the first results, and with them the stop, come long before all 58
    // parts are read.
    pace.resultsPerTransaction = 4;
    // Shared by both sides of the run: the progress callback sets it and keepGoing reads it. Both
    // hold it by reference, and `pace` is used again for the second archive, so it has to outlive
    // both runs.
    bool stop = false;
    pace.keepGoing = [&stop] { return !stop; };
    AttachmentProgress last;
    QString error;
    // Stopped once the first results are in.
    QVERIFY(!indexAttachments(a.location, pace,
                              [&](const AttachmentProgress &p) {
                                  last = p;
                                  if (p.partsRead > 0)
                                      stop = true;
                              },
                              &error));
    QCOMPARE(error, QStringLiteral("Indexing cancelled"));
    const PartCounts between = partCounts(a.db);
    // A result can only come in once the walk is over, so all messages are listed although the
    // reading was cut short.
    QCOMPARE(between.messagesWaiting, qint64(0));
    QVERIFY2(between.waiting > 0 && between.waiting < 58, qPrintable(QString::number(between.waiting)));
    // Each part read has left Waiting for Indexed or Failed (the bomb), so the sum is taken over
    // both. If 4 parts were read, 54 still wait and 58 + 1 - 54 = 5: those four and the empty
    // part, which was Indexed without a read.
    QCOMPARE(between.indexed + between.failed, qint64(58 + 1 - between.waiting)); // + the empty part

    // Stopped in the walk, after its first batch: two messages listed.
    TestArchive b(engine);
    QVERIFY2(b.db.isOpen(), qPrintable(b.error));
    QVERIFY2(b.import(fixtureMails()), qPrintable(b.error));
    // Still true from the first run; left so, keepGoing would end this one before it listed
    // anything.
    stop = false;
    QVERIFY(!indexAttachments(b.location, pace,
                              [&](const AttachmentProgress &p) {
                                  if (p.messagesListed > 0)
                                      stop = true;
                              },
                              &error));
    // This archive has the five mails only, without the extra row: five less the batch of two
    // leaves three.
    QCOMPARE(partCounts(b.db).messagesWaiting, qint64(3));

    // `stop` is true again by now, so the old function would end the run at once. With an empty
    // function nothing asks it to stop.
    pace.keepGoing = {};
    QVERIFY2(indexAttachments(a.location, pace, {}, &error), qPrintable(error));
    verifyFixture(a);
}

// The real program imports a folder and is killed while it reads the
// attachments; a second run takes up from the tables and every part ends
// indexed exactly once.
void TestAttachmentIndex::resumesAfterAKill()
{
    ENGINE_ARCHIVE(a);
    // Gives 240 files to read, enough that many still wait when the kill comes after the first
    // few.
    constexpr int Count = 120;
    const QString folder = a.dir.filePath(QStringLiteral("documents"));
    QVERIFY(writeMails(folder, documentMails(Count)));

    QProcess p;
    p.setProgram(QStringLiteral(ORDENIX_SERVER_BINARY));
    p.setArguments({QStringLiteral("--import"), folder, QStringLiteral("--archive"), a.location});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The program runs without a display, and its settings folder lies in the test's own
    // directory, so the user's settings are neither read nor changed.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), a.dir.filePath(QStringLiteral("config")));
    p.setProcessEnvironment(env);
    p.start();
    QVERIFY(p.waitForStarted());
    const auto indexed = [&] {
        // Compares the stored number, not the enum, so the 1 has to stay the value of
        // PartStatus::Indexed.
        return a.count(QStringLiteral("SELECT count(*) FROM MessageParts WHERE Status = 1"));
    };
    QElapsedTimer clock;
    clock.start();
    // Polls over the test's own connection while the other process writes. count() gives -1 while
    // the query fails, which keeps the loop waiting. It ends at six texts, when the program ends,
    // or after two minutes; in that last case the check for at least six texts fails below.
    while (indexed() < 6 && p.state() == QProcess::Running && clock.elapsed() < 120000)
        QTest::qWait(10);
    QVERIFY2(p.state() == QProcess::Running, "the import ended before it could be killed");
    // On Unix this is SIGKILL, which a process cannot catch: it has no chance to save or tidy up,
    // so only what was committed remains. QProcess reports such an end as CrashExit.
    p.kill();
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);

    const PartCounts killed = partCounts(a.db);
    QCOMPARE(killed.messagesWaiting, qint64(0));
    QVERIFY(killed.indexed >= 6);
    QVERIFY2(killed.waiting > 0, "every part was read before the kill");
    // Each of the 240 files is either done or still waiting. The kill must not leave one marked
    // Failed or missing from the table.
    QCOMPARE(killed.indexed + killed.waiting, qint64(2 * Count));

    QString error;
    QVERIFY2(indexAttachments(a.location, testPace(), {}, &error), qPrintable(error));
    verifyDocuments(a, Count);
}

// A check (or an import) stores its rows and nothing more: the parts are
// listed and read afterwards, by the catch-up that follows it.
void TestAttachmentIndex::rowsAreStoredBeforeAnyPartIsRead()
{
    ENGINE_ARCHIVE(a);
    QVERIFY2(a.import(documentMails(4)), qPrintable(a.error));
    QCOMPARE(a.count(QStringLiteral("SELECT count(*) FROM Messages")), qint64(4));
    QCOMPARE(a.count(QStringLiteral("SELECT count(*) FROM MessageOriginals")), qint64(4));
    QCOMPARE(a.count(QStringLiteral("SELECT count(*) FROM PartScans")), qint64(0));
    QCOMPARE(a.count(QStringLiteral("SELECT count(*) FROM MessageParts")), qint64(0));
    QCOMPARE(partCounts(a.db).messagesWaiting, qint64(4));

    SearchCatchUp catchUp;
    AttachmentPace pace = backgroundAttachmentPace();
    // The background pace with a short pause, so the test need not sit through the usual ones.
    pace.pauseMs = 1;
    pace.extractorProgram = QStringLiteral(ORDENIX_EXTRACT_PROGRAM);
    // The pace and the spy are set up before start(), so the run uses this pace and its signal
    // cannot be missed.
    catchUp.attachments()->setPace(pace);
    QSignalSpy done(catchUp.attachments(), &AttachmentCatchUp::finished);
    catchUp.start(a.location);
    // Runs the event loop until the signal arrives, for at most 60 seconds. The signal carries the
    // archive's location, whether the run succeeded, and the error text.
    QVERIFY(done.wait(60000));
    QCOMPARE(done[0][0].toString(), a.location);
    QVERIFY2(done[0][1].toBool(), qPrintable(done[0][2].toString()));
    QVERIFY(!catchUp.attachments()->busy());
    // Two files in each of the four mails; the bodies are not read.
    QCOMPARE(catchUp.attachments()->progress().partsRead, qint64(8));
    verifyDocuments(a, 4);
}

// Without a program to read them the parts stay Waiting (not Failed): the
// run ends with the reason, and a run with the program reads them.
void TestAttachmentIndex::extractorMissingLeavesPartsWaiting()
{
    TestArchive a(QStringLiteral("sqlite"));
    QVERIFY2(a.db.isOpen(), qPrintable(a.error));
    QVERIFY2(a.import(documentMails(3)), qPrintable(a.error));
    AttachmentPace pace = testPace();
    // First a path where there is no file, then a file that exists but is no program. The second
    // round finds the parts already listed by the first and must leave them just as they were.
    for (const QString &program : {a.dir.filePath(QStringLiteral("no-such-extractor")), QStringLiteral("/etc/hostname")}) {
        pace.extractorProgram = program;
        QString error;
        QVERIFY(!indexAttachments(a.location, pace, {}, &error));
        QVERIFY2(error.contains(QLatin1String("could not be started")), qPrintable(error));
        const PartCounts c = partCounts(a.db);
        QCOMPARE(c.waiting, qint64(6));
        QCOMPARE(c.failed + c.indexed, qint64(0));
        // The three bodies are settled already, which shows that the listing was done and kept
        // although the reading could not begin.
        QCOMPARE(c.notNeeded, qint64(3));
    }
    QString error;
    QVERIFY2(indexAttachments(a.location, testPace(), {}, &error), qPrintable(error));
    verifyDocuments(a, 3);
}

void TestAttachmentIndex::searchCatchesUpWhenLittleWaits_data()
{
    // `maxWaiting` is the most messages the search may catch up on first; `left` is the number
    // still waiting that the call should return.
    QTest::addColumn<qint64>("maxWaiting");
    QTest::addColumn<qint64>("left");
    QTest::newRow("little waits: caught up") << qint64(200) << qint64(0);
    // Three messages wait and the limit is two, so all three are expected to be left.
    QTest::newRow("too much waits: left") << qint64(2) << qint64(3);
}

void TestAttachmentIndex::searchCatchesUpWhenLittleWaits()
{
    QFETCH(qint64, maxWaiting);
    QFETCH(qint64, left);
    TestArchive a(QStringLiteral("sqlite"));
    QVERIFY2(a.db.isOpen(), qPrintable(a.error));
    QVERIFY2(a.import(documentMails(3)), qPrintable(a.error));
    QCOMPARE(attachmentBacklog(a.db), qint64(3));
    // The search's own connection stays open meanwhile.
    QCOMPARE(catchUpAttachmentsBeforeSearch(a.location, a.db, maxWaiting, 60000), left);
    if (left == 0)
        verifyDocuments(a, 3);
    else
        QCOMPARE(a.count(QStringLiteral("SELECT count(*) FROM PartScans")), qint64(0));
}

// --status shows the settings' archive's counts after the record, as a
// line and as the key "attachments"; an archive that cannot be read is
// said so and the record shown all the same.
void TestAttachmentIndex::statusShowsTheCounts()
{
    ENGINE_ARCHIVE(a);
    QVERIFY2(a.import(fixtureMails()), qPrintable(a.error));
    QString error;
    QVERIFY2(indexAttachments(a.location, testPace(), {}, &error), qPrintable(error));
    // These come after the run, so they count as two messages not yet listed. Their six parts
    // appear in no other figure, as no rows exist for them yet.
    QVERIFY2(a.import(documentMails(2)), qPrintable(a.error)); // two not yet listed

    const QString config = a.dir.filePath(QStringLiteral("config"));
    const QString state = a.dir.filePath(QStringLiteral("state"));
    QVERIFY(QDir().mkpath(config + QStringLiteral("/ordenix")) && QDir().mkpath(state + QStringLiteral("/ordenix")));
    // Writes the settings with `archive` as the last field of the packed line. Opening for writing
    // empties the file, so a second call replaces the archive. The file is closed when the lambda
    // returns, before the program reads it.
    const auto settings = [&](const QString &archive) {
        QFile f(config + QStringLiteral("/ordenix/Ordenix Server.ini"));
        return f.open(QIODevice::WriteOnly)
               && f.write(QStringLiteral("[InternetMailProperties]\nciPackedProperties=\"pop.example.org|110|u||5|%1\"\n")
                              .arg(archive)
                              .toUtf8())
                      > 0;
    };
    QFile record(state + QStringLiteral("/ordenix/last-check.json"));
    QVERIFY(record.open(QIODevice::WriteOnly));
    record.write(R"({"finished":"2026-12-16T09:30:00.000Z","completed":true,"reason":"","archived":7,)"
                 R"("alreadyPresent":0,"refused":0,"signInNeeded":false})");
    // Closed here so that the record is on disk before the program is started.
    record.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_STATE_HOME"), state);
    // The time in the record is printed in local time, so the zone is fixed to make the expected
    // text hold on any machine.
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    const auto run = [&](const QStringList &args) {
        return TestServices::runProgram(QStringLiteral(ORDENIX_SERVER_BINARY), args, env, 30000);
    };

    QVERIFY(settings(a.location));
    const auto text = run({QStringLiteral("--status")});
    QCOMPARE(text.exitCode, 0);
    // The start and the end of the output are compared, which leaves the line between "Archived"
    // and "Refused" unchecked.
    QVERIFY2(text.out.startsWith("Last check:      2026-12-16 09:30:00 UTC\nOutcome:         completed\n"
                                 "Archived:        7\n"),
             text.out.constData());
    // Indexed: 57 texts and the empty part; unsupported: the image; failed: the bomb.
    QVERIFY2(text.out.endsWith("Refused:         0\nAttachments:     58 indexed, 0 waiting, 1 unsupported, 1 failed; "
                               "2 messages not yet listed\n"),
             text.out.constData());
    const auto json = run({QStringLiteral("--status"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 0);
    // Output that is not JSON gives an empty object, and the comparison with 7 then fails.
    const QJsonObject o = QJsonDocument::fromJson(json.out).object();
    QCOMPARE(o.value("archived").toInt(), 7);
    const QJsonObject counts = o.value("attachments").toObject();
    QCOMPARE(counts.value("indexed").toInteger(), qint64(58));
    QCOMPARE(counts.value("waiting").toInteger(), qint64(0));
    QCOMPARE(counts.value("unsupported").toInteger(), qint64(1));
    QCOMPARE(counts.value("failed").toInteger(), qint64(1));
    QCOMPARE(counts.value("messagesWaiting").toInteger(), qint64(2));

    // A file that is not there (and is not made), a database that is not.
    const bool postgres = isArchiveUrl(a.location);
    // For a server archive the part after the last slash, the database name, is replaced by one
    // that does not exist. For SQLite it is a path in the test's directory where no file was made.
    const QString goneArchive = postgres ? a.location.section(u'/', 0, -2) + QStringLiteral("/ordenix_no_such_database")
                                  : a.dir.filePath(QStringLiteral("gone.db"));
    QVERIFY(settings(goneArchive));
    const auto gone = run({QStringLiteral("--status")});
    QCOMPARE(gone.exitCode, 0);
    QVERIFY2(gone.out.contains("Archived:        7\n"), gone.out.constData());
    QVERIFY2(gone.out.contains("\nAttachments:     unknown, the archive could not be read: "), gone.out.constData());
    // Six lines in all: the record's five and one for the attachments. An error text that ran over
    // several lines would raise the count.
    QCOMPARE(gone.out.count('\n'), 6);
    // SQLite makes a missing file when it opens one for writing, so this checks that asking for
    // the status leaves nothing behind.
    QVERIFY(postgres || !QFile::exists(goneArchive));
    const auto goneJson = run({QStringLiteral("--status"), QStringLiteral("--json")});
    QVERIFY(!QJsonDocument::fromJson(goneJson.out).object().value("attachments").toObject().value("error").toString().isEmpty());
}

// Figures (with ORDENIX_ATTACHMENT_FIGURES=N set): N messages with a small
// PDF and a small DOCX each, listed and read; parts listed a second and
// texts read a second per child.
void TestAttachmentIndex::figures()
{
    // Gives 0 when the variable is not set or is no number, and the test is then skipped.
    const int count = qEnvironmentVariableIntValue("ORDENIX_ATTACHMENT_FIGURES");
    if (count <= 0)
        QSKIP("set ORDENIX_ATTACHMENT_FIGURES=N for the figures");
    TestArchive a(QStringLiteral("sqlite"));
    QVERIFY2(a.db.isOpen(), qPrintable(a.error));
    QVERIFY2(a.import(documentMails(count)), qPrintable(a.error));
    QElapsedTimer clock;
    // Time at which the listing ended, -1 until it is known. It is taken from the first report
    // that has parts to read, and later reports leave it alone.
    qint64 walkEnd = -1;
    AttachmentPace pace = testPace();
    clock.start();
    QString error;
    QVERIFY2(indexAttachments(a.location, pace,
                              [&](const AttachmentProgress &p) {
                                  if (walkEnd < 0 && p.partsToRead > 0)
                                      walkEnd = clock.elapsed();
                              },
                              &error),
             qPrintable(error));
    // Taken before the results are verified, so the checks do not count as reading time.
    const qint64 total = clock.elapsed();
    verifyDocuments(a, count);
    // Both times are at least 1 ms, which keeps the divisions below from dividing by zero.
    const double walkS = std::max<qint64>(walkEnd, 1) / 1000.0;
    const double textS = std::max<qint64>(total - walkEnd, 1) / 1000.0;
    // For 100 messages listed in 0.5 s and read in 4 s by 2 children: 300 parts make 600 parts/s,
    // and 200 texts make 50 texts/s, 25 per child.
    qInfo("%d messages, %d parts listed in %.2f s: %.0f parts/s; %d texts read in %.2f s by %d children: "
          "%.1f texts/s, %.1f per child",
          count, 3 * count, walkS, 3 * count / walkS, 2 * count, textS, pace.children, 2 * count / textS,
          2 * count / textS / pace.children);
}

// Makes a main() with a QCoreApplication: no display is needed, but there is an event loop for the
// signal waits and the child processes. The .moc file is included below because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAttachmentIndex)
#include "tst_attachment_index.moc"
