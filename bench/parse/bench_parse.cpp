// Timed runs of the message parsers on big mail. Prints figures; with
// --check also runs the body rules literally (one whole-text search per
// turn) and compares the results.
#include "ReferenceBody.h"
#include "parse/Parsers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <algorithm>
#include <cstdio>

namespace {

// A body of about `targetChars` characters with `blocks` uuencoded blocks and
// `sections` attachment sections spread evenly through ordinary text.
QString makeBigBody(qsizetype targetChars, int blocks, int sections)
{
    const QString textLine = QStringLiteral("Lorem ipsum dolor sit amet, consectetur adipiscing elit 0123456789.\r\n");
    const QString uuLine = QStringLiteral("M86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7I!0D-$149'2$E*2TQ-3D]045)3\r\n");
    const QString b64Line = QStringLiteral("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\r\n");
    // The larger count sets the number of units, and at least one count must be above zero because
    // the size is divided by it. 20,000,000 characters with 200 of each give units of 100,000.
    const int units = std::max(blocks, sections);
    const qsizetype perUnit = targetChars / units;

    QString body;
    body.reserve(targetChars + perUnit);
    body += QStringLiteral("->  Benchmark\r\n");
    for (int i = 0; i < units; ++i) {
        const qsizetype unitStart = body.size();
        // The marks inside a unit count from its start: with 100,000 characters, text runs to
        // 20,000, the uuencoded block to 50,000 and the section to just before the end.
        const qsizetype textEnd = unitStart + perUnit / 5;
        // Tested before a line is added, so a part may pass its mark by less than one line.
        while (body.size() < textEnd)
            body += textLine;
        if (i < blocks) {
            body += QStringLiteral("\r\nbegin 600 file%1.bin\r\n").arg(i);
            const qsizetype blockEnd = unitStart + perUnit / 2;
            while (body.size() < blockEnd)
                body += uuLine;
            body += QStringLiteral("`\r\nend\r\n");
        }
        if (i < sections) {
            // One arg() call fills both places marked %1, so the boundary and the file name carry
            // the same number.
            body += QStringLiteral("------=_Part_%1\r\nContent-Type: application/pdf\r\n"
                                   "Content-Disposition: attachment; filename=\"doc%1.pdf\"\r\n\r\n")
                        .arg(i);
            // Leaves four text lines' worth of room for the closing boundary and the three lines
            // of text after it, so units stay close to their planned size.
            const qsizetype sectionEnd = unitStart + perUnit - textLine.size() * 4;
            while (body.size() < sectionEnd)
                body += b64Line;
            body += QStringLiteral("------=_Part_%1--\r\n").arg(i);
        }
        for (int k = 0; k < 3; ++k)
            body += textLine;
    }
    return body;
}

// One mail with a single attachment of `dataBytes` bytes of (deterministic)
// random data in base64, 76-character lines, the way mail programs send it.
// The attachment is not an octet part, so the body rules read the whole
// base64 text looking for their markers.
QString makeBase64AttachmentBody(qsizetype dataBytes)
{
    // Leaving the bytes unset saves a pass over them; the loop below writes each one.
    QByteArray data(dataBytes, Qt::Uninitialized);
    // The state of this xorshift generator must not start at zero, because shifts and XORs of zero
    // stay zero. A fixed start gives the same attachment in all runs.
    quint32 x = 2463534242u;
    for (char &c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    const QByteArray b64 = data.toBase64();
    const QString boundary = QStringLiteral("----=_NextPart_000_0012_01D2A3B4.C5D6E7F0");
    QString body;
    body.reserve(b64.size() * 2 + 1000);
    body += QStringLiteral("This is a multi-part message in MIME format.\r\n\r\n--") + boundary
        + QStringLiteral("\r\nContent-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
                         "Content-Transfer-Encoding: 7bit\r\n\r\n-> Reports\r\n"
                         "Here is the quarterly report.\r\n\r\n--")
        + boundary
        + QStringLiteral("\r\nContent-Type: application/pdf;\r\n\tname=\"report.pdf\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment;\r\n\tfilename=\"report.pdf\"\r\n\r\n");
    for (qsizetype i = 0; i < b64.size(); i += 76) {
        // The last line takes what is left: 750,000 bytes make 1,000,000 base64 characters, which
        // is 13,157 full lines and one of 68.
        body += QLatin1StringView(b64.constData() + i, std::min<qsizetype>(76, b64.size() - i));
        body += QStringLiteral("\r\n");
    }
    body += QStringLiteral("\r\n--") + boundary + QStringLiteral("--\r\n\r\n");
    return body;
}

// Goes through nanoseconds because elapsed() counts whole milliseconds, too coarse for the single
// mail, whose times are printed to three decimals.
double millis(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// The best run is the one least disturbed by other work on the machine; the gap between it and the
// mean shows how noisy the runs were.
struct Timing
{
    // Larger than any real run, so the first one replaces it.
    double best = 1e18;   // ms
    double mean = 0;      // ms
};

// ZarvoParseBody on `body` `runs` times, each time from a fresh message whose
// header parse found `attachment`; `pm` keeps the last result.
Timing timeBodyParse(const QString &body, const QString &attachment, int runs, ParsedMessage &pm)
{
    Timing timing;
    double total = 0;
    for (int i = 0; i < runs; ++i) {
        // Resetting the message happens before the clock starts, so the figures cover the parse
        // alone.
        pm = ParsedMessage();
        pm.Attachment = attachment;
        QElapsedTimer t;
        t.start();
        ZarvoParseBody(body, pm);
        const double ms = millis(t);
        timing.best = std::min(timing.best, ms);
        total += ms;
    }
    // runs must be above zero, for this division and for best to hold a real time.
    timing.mean = total / runs;
    return timing;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool check = app.arguments().contains(QStringLiteral("--check"));

    const QString body = makeBigBody(20 * 1000 * 1000, 200, 200);
    std::printf("body: %lld characters (%.1f MB as UTF-16), 200 uuencoded blocks, 200 attachment sections\n",
                static_cast<long long>(body.size()), double(body.size()) * 2 / 1e6);

    ParsedMessage pm;
    const int runs = 5;
    const Timing big = timeBodyParse(body, QStringLiteral("Multiple"), runs, pm);
    // Characters per millisecond divided by 1000 are millions per second: 20,000,000 in 50 ms
    // print as 400.
    std::printf("ZarvoParseBody: best %.1f ms, mean %.1f ms over %d runs (%.0f M characters/s); "
                "kept %lld characters, category \"%s\"\n",
                big.best, big.mean, runs, double(body.size()) / big.best / 1e3,
                static_cast<long long>(pm.MessageBody.size()), qPrintable(pm.Category.trimmed()));

    // Looks at the result of the last timed run. A count above zero means that some blocks were
    // kept in the body.
    const int blocksLeft = int(pm.MessageBody.count(QStringLiteral("\r\nbegin 600 ")));
    const int sectionsLeft = int(pm.MessageBody.count(QStringLiteral("attachment; filename")));
    std::printf("left in the body: %d uuencoded blocks, %d attachment sections\n", blocksLeft, sectionsLeft);

    // One ordinary mail with a 1 MB base64 attachment, parsed many times.
    const QString mail = makeBase64AttachmentBody(750 * 1000);
    // Declared outside the block because the --check part compares it later.
    ParsedMessage mailPm;
    {
        const int mailRuns = 200;
        const Timing small = timeBodyParse(mail, QStringLiteral("report.pdf"), mailRuns, mailPm);
        std::printf("ZarvoParseBody, 1 MB base64 attachment (%lld characters): best %.3f ms, mean %.3f ms "
                    "over %d runs; kept %lld characters\n",
                    static_cast<long long>(mail.size()), small.best, small.mean, mailRuns,
                    static_cast<long long>(mailPm.MessageBody.size()));
    }

    // A big header: many trace lines, the markers far from the start.
    QString header = QStringLiteral("Return-Path: <alice@mail.example.com>\r\n");
    // Puts about a million characters of trace lines ahead of the recipient, Cc and content type
    // lines, so a search for those has to cross them.
    while (header.size() < 1000 * 1000)
        header += QStringLiteral("Received: from relay.example.net by mx.example.org; Fri, 5 Dec 1997 17:31:42 -0800\r\n");
    header += QStringLiteral("Received: by mx for <bob@example.org>; Fri, 5 Dec 1997 17:31:42 -0800\r\n"
                             "To: bob@example.org\r\nCc: carol@example.net\r\n"
                             "Content-Type: multipart/mixed; boundary=x\r\n");
    {
        ParsedMessage h;
        QElapsedTimer t;
        t.start();
        // A single run, so this figure is noisier than the body timings.
        const int result = ZarvoParseHeader(header, h, {});
        std::printf("ZarvoParseHeader: %.2f ms for a %lld-character header (result %d, kind %s)\n",
                    millis(t), static_cast<long long>(header.size()), result, qPrintable(h.Attachment));
    }

    {
        // A full date, one with a two-digit year and a zone name, and one that is no date at all,
        // taken in turn so that the average covers all three.
        const QStringList dates = {QStringLiteral("Fri, 5 Dec 1997 17:31:42 -0800"),
                                   QStringLiteral("Thur, 4 Dec 97 09:00 EST"),
                                   QStringLiteral("Date Unknown")};
        const int n = 300000;
        QElapsedTimer t;
        t.start();
        qint64 sum = 0;
        // Adding up the days keeps the calls from being optimised away, and the printed sum
        // changes if a date starts to parse to another day. An invalid date adds 0.
        for (int i = 0; i < n; ++i)
            sum += ParseMailDate(dates[i % dates.size()]).date().day();
        std::printf("ParseMailDate: %.2f us per call (%d calls, checksum %lld)\n",
                    millis(t) * 1000 / n, n, static_cast<long long>(sum));
    }

    if (check) {
        // The reference has to start from the same Attachment value as the timed run, or the two
        // results could not be compared.
        ParsedMessage ref;
        ref.Attachment = QStringLiteral("Multiple");
        QElapsedTimer t;
        t.start();
        ReferenceParseBody(body, ref);
        const double ms = millis(t);
        // Compares the body and the category; other fields of the message are not looked at.
        const bool same = ref.MessageBody == pm.MessageBody && ref.Category == pm.Category;
        std::printf("literal rules: %.1f ms; results identical: %s\n", ms, same ? "yes" : "NO");
        ParsedMessage mailRef;
        mailRef.Attachment = QStringLiteral("report.pdf");
        ReferenceParseBody(mail, mailRef);
        const bool mailSame = mailRef.MessageBody == mailPm.MessageBody && mailRef.Category == mailPm.Category;
        std::printf("1 MB base64 attachment, literal rules: results identical: %s\n", mailSame ? "yes" : "NO");
        // A difference in either mail fails the run, so a script can rely on the exit code.
        // Without --check the program returns 0 whatever the figures are.
        if (!same || !mailSame)
            return 1;
    }
    return 0;
}
