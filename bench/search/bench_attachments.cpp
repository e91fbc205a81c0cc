// Attachment figures: an archive of N generated messages, each with one
// attachment (a PDF, a DOCX and an XLSX in turn, 20 to 100 KB: a few
// hundred words of text, the rest a picture, as such files carry),
// imported into an archive made as --create-archive makes one (the word
// index installed). Then, each beside a reference timed in the same run:
//
//   import  the rows alone (Importer, as --import stores them) against the
//           same import with the word index and the attachments brought up
//           to date at its end, phase by phase, and the program's own
//           --import of the same folder end to end;
//   walk    the indexer's walk alone (parts listed a second, rows written)
//           against readOriginal and listParts in a loop, nothing written;
//   text    the indexer's text step with 1 and with 2 extraction children
//           (texts a second, a second per child, texts per CPU second of
//           this process and its children) against extractText() in this
//           process on the same parts, so that the sandbox's cost shows;
//   sizes   the file and its pages by table (dbstat) before and after the
//           attachments are indexed.
//
// Prints the machine's load and cores, then a table. Driven by
// bench/search/attachments.sh; not a test.
//
//   bench_attachments DIR [N] [ROUNDS]
//
// DIR holds the mail folder (written anew each run, the same bytes for the
// same N) and the archives (removed at the end). Times are medians of
// ROUNDS (default 3) rounds, each on a fresh archive or a fresh copy.
#include "search/AttachmentIndex.h"
#include "search/SearchIndex.h"
#include "transfer/Import.h"

#include "extract/TextExtractor.h"
#include "parts/MessageParts.h"
#include "store/ArchiveDatabase.h"
#include "store/MessageOriginals.h"
#include "store/PartRecords.h"
#include "store/Sql.h"

#include "ExtractFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

// Ends the run from any depth with exit code 2. std::exit() does not unwind the callers, so their
// connections are not closed here and the work folder stays until the next run clears it.
[[noreturn]] void die(const QString &what)
{
    std::fprintf(stderr, "bench_attachments: %s\n", qPrintable(what));
    std::exit(2);
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    // Fields 0 to 2 of "0.52 0.58 0.59 1/467 12345" give "0.52 0.58 0.59", the averages over 1, 5
    // and 15 minutes.
    return QString::fromLatin1(f.readAll()).section(u' ', 0, 2);
}

// CPU seconds of this process (all threads) and of its children waited for.
double cpuSeconds()
{
    double s = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        s += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return s;
}

// Wall time and CPU time of one step. With several threads or child processes `cpu` can exceed
// `seconds`.
struct Timed
{
    double seconds = 0;
    double cpu = 0;
};

// Runs f() once and measures it. The CPU time of a child process is in the result only if f() has
// waited for that child to end, since cpuSeconds() sees no others.
template <class F>
Timed timed(F f)
{
    const double cpu0 = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    f();
    // A braced list is evaluated from left to right, so the clock is read before the second
    // cpuSeconds() call and the cost of that call stays out of the wall time.
    return {double(clock.nsecsElapsed()) / 1e9, cpuSeconds() - cpu0};
}

// Takes a copy because it sorts. {3, 1, 2} gives 2, {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an
// empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the documents -------------------------------------------------------------

// xorshift32: the same documents at every run.
struct Rng
{
    // The whole state. It must not be 0: shifts and XORs of 0 give 0 for ever, which is why the
    // constructor turns a seed of 0 into 1.
    quint32 x;
    explicit Rng(quint32 seed) : x(seed ? seed : 1) {}
    quint32 next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    // 0 to n - 1; n must be positive.
    int below(int n) { return int(next() % quint32(n)); }
};

// The words of the search benchmark's corpus, in their order: a document's
// text is stretches of it from random places, so that it reads (and
// compresses) like text.
QStringList corpusWords()
{
    QFile f(QStringLiteral(ORDENIX_SEARCH_CORPUS));
    if (!f.open(QIODevice::ReadOnly))
        die(QStringLiteral("cannot read %1").arg(f.fileName()));
    QStringList words = QString::fromUtf8(f.readAll()).split(QRegularExpression(QStringLiteral("\\s+")),
                                                             Qt::SkipEmptyParts);
    // The two encodings agree for ASCII alone: an accented letter is one byte in Latin-1 and two
    // in UTF-8, so its word is dropped. What stays has one byte per character in each of the
    // documents.
    words.removeIf([](const QString &w) { return w.toLatin1() != w.toUtf8(); }); // Latin-1 for the PDF's font
    if (words.size() < 100)
        die(QStringLiteral("the corpus is too short"));
    return words;
}

// `count` words in lines of about `perLine`, the message's own word first.
QStringList textLines(const QStringList &corpus, Rng &rng, int count, int perLine, const QString &ownWord)
{
    // The own word takes a place in the first line but is not part of `count`. With count 30 and
    // perLine 14 the lines hold the own word and 13 others, then 14, then the remaining 3.
    QStringList lines;
    QStringList line{ownWord};
    int at = rng.below(int(corpus.size()));
    for (int i = 0; i < count; ++i) {
        // One word in 40 on average starts a new stretch at a random place; in between, the corpus
        // is followed in order and wraps round at its end.
        if (rng.below(40) == 0)
            at = rng.below(int(corpus.size()));
        line << corpus[at];
        at = (at + 1) % int(corpus.size());
        if (line.size() >= perLine) {
            lines << line.join(u' ');
            line.clear();
        }
    }
    if (!line.isEmpty())
        lines << line.join(u' ');
    return lines;
}

// Random bytes hardly compress, so a picture made of them keeps its weight in any container, as
// real compressed pictures do.
QByteArray randomBytes(Rng &rng, qsizetype n)
{
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(rng.next() >> 24);
    return out;
}

// A PDF literal string: parentheses and backslashes inside it need a backslash, so a(b) becomes
// (a\(b\)). Unescaped, they could end the string early or change the characters after them.
QByteArray pdfString(const QString &text)
{
    QByteArray out = "(";
    for (const char c : text.toLatin1()) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

// A PDF: pages of text in Helvetica, each content stream deflated, and a
// picture (an RGB image of the given bytes, stored as they are) on the first.
QByteArray pdfDocument(const QStringList &lines, const QByteArray &picture)
{
    // The first baseline is at 760 and lines are 12 apart, so the 46th is at 760 - 45 * 12 = 220,
    // well inside the page height of 792.
    constexpr int LinesPerPage = 46;
    QList<QByteArray> contents;
    for (qsizetype first = 0; first < lines.size(); first += LinesPerPage) {
        // The list is still empty on the first page alone, so the picture is drawn once. q and Q
        // confine its scaling matrix to the picture; without them the text after it would be
        // scaled too.
        QByteArray s = contents.isEmpty() ? QByteArray("q 240 0 0 180 300 560 cm /Im1 Do Q\n") : QByteArray();
        s += "BT /F1 10 Tf 56 760 Td 12 TL\n";
        for (qsizetype i = first; i < std::min(lines.size(), first + LinesPerPage); ++i)
            s += pdfString(lines[i]) + " Tj T*\n";
        s += "ET\n";
        contents << qCompress(s, 6).mid(4); // a zlib stream: what /FlateDecode reads
    }
    const int pages = int(contents.size());
    // Object numbers are fixed ahead: 1 catalog, 2 page tree, 3 font, then a page and its content
    // in turn, the picture last. With 2 pages, the pages are 4 and 6, their contents 5 and 7, the
    // picture 8. The appends to `objects` must keep this order, since an object's number is its
    // index plus 1.
    const int imageObject = 4 + 2 * pages;
    QList<QByteArray> objects;
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    QByteArray kids;
    for (int i = 0; i < pages; ++i)
        kids += QByteArray::number(4 + 2 * i) + " 0 R ";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    objects << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    for (int i = 0; i < pages; ++i) {
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >>"
                   " /XObject << /Im1 " + QByteArray::number(imageObject) + " 0 R >> >> /Contents "
                       + QByteArray::number(5 + 2 * i) + " 0 R >>";
        objects << "<< /Length " + QByteArray::number(contents[i].size()) + " /Filter /FlateDecode >>\nstream\n"
                       + contents[i] + "\nendstream";
    }
    // The image is made of whole rows of 256 RGB pixels, 768 bytes each, and has at least one.
    // 50,000 bytes give 65 rows, 49,920 bytes, and the last 80 are dropped; fewer than 768 bytes
    // are filled up with zeros.
    const qsizetype height = std::max<qsizetype>(1, picture.size() / (256 * 3));
    const QByteArray pixels = picture.left(height * 256 * 3).leftJustified(height * 256 * 3, '\0');
    objects << "<< /Type /XObject /Subtype /Image /Width 256 /Height " + QByteArray::number(height)
                   + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " + QByteArray::number(pixels.size())
                   + " >>\nstream\n" + pixels + "\nendstream";

    QByteArray out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended: the cross-reference table needs the byte position
        // where the object begins.
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    // Entries have a fixed length of 20 bytes, line end included, so the blank before each line
    // feed is needed. Entry 0 is the head of the free list, hence the count of objects plus 1 here
    // and in /Size.
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype off : offsets)
        out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\n";
    out += "startxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

// The signature of a PNG followed by raw bytes: it cannot be decoded as an image and serves to
// give the document its weight.
QByteArray pngLike(const QByteArray &picture)
{
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + picture;
}

const QByteArray kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Style definitions as a word processor writes them (they deflate well).
QByteArray stylesXml()
{
    QByteArray s = kXmlHead + "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";
    for (int i = 0; i < 60; ++i)
        s += "<w:style w:type=\"paragraph\" w:styleId=\"Style" + QByteArray::number(i)
             + "\"><w:name w:val=\"Style " + QByteArray::number(i)
             + "\"/><w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing w:before=\"120\" w:after=\"60\"/></w:pPr>"
               "<w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr></w:style>";
    return s + "</w:styles>";
}

QByteArray docxDocument(const QStringList &lines, const QByteArray &picture)
{
    QByteArray body;
    for (const QString &p : lines)
        body += "<w:p><w:r><w:t xml:space=\"preserve\">" + Fixtures::xmlEscape(p) + "</w:t></w:r></w:p>";
    const QByteArray document = kXmlHead
        + "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body
        + "</w:body></w:document>";
    return Fixtures::zip({
        {"[Content_Types].xml",
         "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"png\" ContentType=\"image/png\"/>"
         "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\"?><Relationships"
         " xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"},
        {"word/document.xml", document},
        {"word/styles.xml", stylesXml()},
        {"word/media/image1.png", pngLike(picture), true},
    });
}

// A sheet of rows: a shared phrase, a number, an inline phrase.
QByteArray xlsxDocument(const QStringList &lines, const QByteArray &picture)
{
    QByteArray sst = "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    QByteArray rows;
    int shared = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        // Cuts at the first blank from the middle on: "alpha beta gamma delta" has 22 characters,
        // the search starts at 11, and the parts are "alpha beta gamma" and "delta". Without a
        // blank there, the whole line is the shared phrase and the inline one is empty.
        const qsizetype cut = line.indexOf(u' ', line.size() / 2);
        const QString first = cut < 0 ? line : line.left(cut);
        const QString second = cut < 0 ? QString() : line.mid(cut + 1);
        sst += "<si><t>" + Fixtures::xmlEscape(first) + "</t></si>";
        // The first cell refers to the shared string by its index. One <si> is added per row, in
        // the same pass, so `shared` matches the position in the table.
        rows += "<row r=\"" + QByteArray::number(i + 1) + "\"><c t=\"s\"><v>" + QByteArray::number(shared++)
                + "</v></c><c><v>" + QByteArray::number(1000 + 17 * i) + "</v></c><c t=\"inlineStr\"><is><t>"
                + Fixtures::xmlEscape(second) + "</t></is></c></row>";
    }
    sst += "</sst>";
    const QByteArray sheet = "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
                             "spreadsheetml/2006/main\"><sheetData>"
                             + rows + "</sheetData></worksheet>";
    return Fixtures::zip({
        {"[Content_Types].xml",
         "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
        {"xl/workbook.xml",
         "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>"},
        {"xl/sharedStrings.xml", sst},
        {"xl/worksheets/sheet1.xml", sheet},
        {"xl/media/image1.png", pngLike(picture), true},
    });
}

// The value is the index into the three arrays below and into those of FolderStats. document(),
// mail() and writeFolder() each derive it as i % 3, so a change to one must be made in all.
enum Kind { Pdf, Docx, Xlsx };
const char *const KindNames[] = {"PDF", "DOCX", "XLSX"};
const char *const KindTypes[] = {"application/pdf",
                                 "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                 "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
const char *const KindExtensions[] = {"pdf", "docx", "xlsx"};

// The attachment of message i: its size drawn from 20 to 100 KB, its text
// from 150 to 1,200 words; the picture makes up the rest of the size.
QByteArray document(const QStringList &corpus, int i, int *words)
{
    // Seeded from i alone, so message i has the same attachment whatever N is. The product wraps
    // round in unsigned 32-bit arithmetic.
    Rng rng(quint32(i) * 2654435761u + 17);
    const Kind kind = Kind(i % 3);
    const qsizetype target = (20 + rng.below(81)) * 1024;
    *words = 150 + rng.below(1051);
    // A word no other message has: message 3 is a PDF and gets "pdfword00003".
    const QString own =
        QStringLiteral("%1word%2").arg(QLatin1String(KindExtensions[kind])).arg(i, 5, 10, QLatin1Char('0'));
    const QStringList lines = textLines(corpus, rng, *words, kind == Xlsx ? 10 : 14, own);
    // `target` bytes are more than any picture needs, since the rest of the document takes a
    // share. Drawing them once lets each make() below cut its picture from the same bytes.
    const QByteArray picture = randomBytes(rng, target);
    const auto make = [&](qsizetype pictureBytes) {
        // At least 768 bytes, one row of the PDF's image.
        const QByteArray p = picture.left(std::max<qsizetype>(pictureBytes, 768));
        return kind == Pdf ? pdfDocument(lines, p) : kind == Docx ? docxDocument(lines, p) : xlsxDocument(lines, p);
    };
    // Twice: the picture's size is what the rest leaves of the target.
    qsizetype pictureBytes = target - make(0).size();
    QByteArray out = make(pictureBytes);
    // make(0) already held 768 bytes of picture, so the first estimate is that much too small.
    // With 10,000 bytes around a picture that goes in unchanged and a target of 51,200: 51,200 -
    // 10,768 = 40,432, which makes 50,432; the missing 768 bring the picture to 41,200 and the
    // document to 51,200. A PDF can end a little below, its image being cut to whole rows.
    pictureBytes += target - out.size();
    return make(pictureBytes);
}

QByteArray base64Lines(const QByteArray &data)
{
    const QByteArray flat = data.toBase64();
    QByteArray out;
    // Two bytes of line end for every 76 characters are 1/38 of the text.
    out.reserve(flat.size() + flat.size() / 38);
    // The last line, full or not, gets its CR LF too; mail() relies on that to start the closing
    // boundary on a line of its own.
    for (qsizetype i = 0; i < flat.size(); i += 76)
        out += flat.mid(i, 76) + "\r\n";
    return out;
}

QByteArray mail(int i, const QByteArray &attachment)
{
    // Must be the kind document() chose for the same i, as it sets the declared type and the file
    // name.
    const Kind kind = Kind(i % 3);
    const QByteArray n = QByteArray::number(i).rightJustified(5, '0');
    const QByteArray name = "document-" + n + "." + KindExtensions[kind];
    const QByteArray date = QByteArray::number(1 + i % 28) + " Mar 2027 " + QByteArray::number(8 + i % 10) + ":"
                            + QByteArray::number(i % 60).rightJustified(2, '0') + ":00 +0100";
    // The boundary is quoted because it contains "=". It cannot occur in the attachment: base64
    // has no "-", and a boundary line starts with two.
    return "From: Sender " + QByteArray::number(i % 50) + " <sender" + QByteArray::number(i % 50)
           + "@example.org>\r\nTo: archive@example.org\r\nSubject: Document " + n + " (" + KindNames[kind]
           + ")\r\nDate: Mon, " + date + "\r\nMessage-ID: <document-" + n
           + "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=b=" + n
           + "\"\r\n\r\n--=b=" + n + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nPlease find the "
           + KindNames[kind] + " attached, as discussed.\r\n\r\n--=b=" + n + "\r\nContent-Type: " + KindTypes[kind]
           + "; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" + name
           + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(attachment) + "--=b=" + n + "--\r\n";
}

// Figures by kind. The minima start at 2^40, above any document's size, so that the first document
// of a kind replaces them.
struct FolderStats
{
    qint64 minBytes[3] = {1LL << 40, 1LL << 40, 1LL << 40};
    qint64 maxBytes[3] = {0, 0, 0};
    qint64 sumBytes[3] = {0, 0, 0};
    qint64 sumWords[3] = {0, 0, 0};
    int count[3] = {0, 0, 0};
    qint64 mailBytes = 0;
};

FolderStats writeFolder(const QString &folder, int n)
{
    const QStringList corpus = corpusWords();
    FolderStats s;
    QDir().mkpath(folder);
    for (int i = 0; i < n; ++i) {
        int words = 0;
        const QByteArray doc = document(corpus, i, &words);
        const int k = i % 3;
        s.minBytes[k] = std::min<qint64>(s.minBytes[k], doc.size());
        s.maxBytes[k] = std::max<qint64>(s.maxBytes[k], doc.size());
        s.sumBytes[k] += doc.size();
        s.sumWords[k] += words;
        ++s.count[k];
        const QByteArray m = mail(i, doc);
        s.mailBytes += m.size();
        // Six digits with leading zeros, so that the order of the names is the order of the
        // messages.
        QFile f(QStringLiteral("%1/%2.eml").arg(folder).arg(i, 6, 10, QLatin1Char('0')));
        if (!f.open(QIODevice::WriteOnly) || f.write(m) != m.size())
            die(QStringLiteral("cannot write %1").arg(f.fileName()));
    }
    return s;
}

// ---- the archive ---------------------------------------------------------------

// A connection of this thread, closed and removed when it goes.
struct Connection
{
    explicit Connection(const QString &location)
    {
        // Qt knows connections by name, and adding a second one under a name in use replaces the
        // first. The counter lets several Connections exist at the same time.
        static int serial = 0;
        name = QStringLiteral("bench-attachments-%1").arg(++serial);
        QString error;
        db = openArchiveConnection(location, name, &error);
        if (!db.isOpen())
            die(error);
    }
    ~Connection()
    {
        // The order matters: removeDatabase() expects no handle to be left, so the member is
        // cleared first. Queries on `db` must be gone too, which holds when they are declared
        // after the Connection in the same scope or an inner one.
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    // The first column of the first row as a number. A statement that fails or gives no row ends
    // the run.
    qint64 scalar(const QString &sql) const
    {
        QSqlQuery q(db);
        if (!q.exec(sql) || !q.next())
            die(sql + QStringLiteral(": ") + q.lastError().text());
        return q.value(0).toLongLong();
    }
    QString name;
    QSqlDatabase db;
};

void removeArchive(const QString &path)
{
    // The side files go with the archive: a log or journal left behind could be applied to the
    // next archive of the same name. A missing file is no error here.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
}

void newArchive(const QString &path)
{
    removeArchive(path);
    QString error;
    if (!createArchive(path, &error, installSearchIndex)) // as --create-archive makes it
        die(error);
}

// The WAL folded into the file, so that it can be copied and measured.
void checkpoint(const QString &path)
{
    Connection c(path);
    QSqlQuery q(c.db);
    if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")))
        die(q.lastError().text());
}

void copyArchive(const QString &from, const QString &to)
{
    // The copy takes the main file alone, so rows still in the write-ahead log would be missing
    // from it.
    checkpoint(from);
    // QFile::copy() does not overwrite, so the target has to go first.
    removeArchive(to);
    if (!QFile::copy(from, to))
        die(QStringLiteral("cannot copy %1 to %2").arg(from, to));
}

// Bytes of each group of tables (with their indexes and FTS5 shadow
// tables), from dbstat; the file's size and its free pages.
struct Sizes
{
    qint64 fileBytes = 0;
    qint64 pageSize = 0;
    qint64 freeBytes = 0;
    std::map<QString, qint64> groups;
    // False if the SQLite in use was built without the dbstat table. `groups` is then empty, while
    // the file size and the free pages still hold.
    bool dbstat = true;
};

QString groupOf(const QString &table)
{
    // Tested before the shorter "Search" below, which would otherwise take in the attachments'
    // tables. The start of a label matters as well: main() adds up groups by it.
    if (table.startsWith(QLatin1String("SearchParts")))
        return QStringLiteral("SearchParts* (attachments' words)");
    if (table == QLatin1String("MessageParts") || table == QLatin1String("PartScans"))
        return QStringLiteral("MessageParts, PartScans");
    if (table.startsWith(QLatin1String("Search")))
        return QStringLiteral("Search* (the rows' words)");
    if (table == QLatin1String("MessageOriginals"))
        return table;
    if (table == QLatin1String("Messages"))
        return table;
    return QStringLiteral("other tables");
}

Sizes sizesOf(const QString &path)
{
    checkpoint(path);
    Sizes s;
    s.fileBytes = QFileInfo(path).size();
    Connection c(path);
    s.pageSize = c.scalar(QStringLiteral("PRAGMA page_size"));
    s.freeBytes = c.scalar(QStringLiteral("PRAGMA freelist_count")) * s.pageSize;
    // dbstat lists indexes under their own names. This map leads from an index to its table, and
    // from a table to itself, so that an index is counted in the group of its table.
    std::map<QString, QString> tableOf;
    {
        QSqlQuery q(c.db);
        if (!q.exec(QStringLiteral("SELECT name, tbl_name FROM sqlite_master")))
            die(q.lastError().text());
        while (q.next())
            tableOf[q.value(0).toString()] = q.value(1).toString();
    }
    QSqlQuery q(c.db);
    if (!q.exec(QStringLiteral("SELECT name, sum(pgsize) FROM dbstat GROUP BY name"))) {
        s.dbstat = false;
        return s;
    }
    while (q.next()) {
        const QString name = q.value(0).toString();
        const auto t = tableOf.find(name);
        const QString table = t == tableOf.end() ? name : t->second; // sqlite_schema has no row of its own
        s.groups[groupOf(table)] += q.value(1).toLongLong();
    }
    return s;
}

AttachmentPace benchPace(int children)
{
    // `children` above 0 sets the number of extraction processes; 0 leaves the number
    // terminalAttachmentPace() chose.
    AttachmentPace pace = terminalAttachmentPace(); // as --import indexes them
    pace.extractorProgram = QStringLiteral(ORDENIX_EXTRACT_PROGRAM);
    if (children > 0)
        pace.children = children;
    return pace;
}

// ---- the steps -------------------------------------------------------------------

struct ImportTimes
{
    // `imported` comes from the importer's own count; main() compares it with the number of files
    // written.
    Timed rows, words, attachments;
    qint64 imported = 0;
};

// Stores the folder as importCommand does, then brings the word index and
// the attachments up to date as --import does at its end, each timed.
// `between` is called after the words, before the attachments.
ImportTimes importWithPhases(const QString &archive, const QString &folder, const std::function<void()> &between)
{
    ImportTimes t;
    newArchive(archive);
    Importer importer(archive, 256LL << 20, stderr);
    t.rows = timed([&] {
        QString error;
        if (!importer.open(&error))
            die(error);
        try {
            importer.importPath(folder);
            importer.finish();
        } catch (const DataError &e) {
            die(e.message());
        }
    });
    t.imported = importer.counts().imported;
    // Made outside the clock; the timed part is the call on the importer's database.
    const auto words = searchIndexCatchUp(stderr, false);
    t.words = timed([&] { words(importer.database()); });
    // Runs between two timed steps, so that the copying and measuring main() does here counts in
    // neither.
    if (between)
        between();
    t.attachments = timed([&] { indexAttachmentsOnTerminal(archive, stderr, false); });
    return t;
}

Timed programImport(const QString &archive, const QString &folder, const QString &home)
{
    // The archive is made before the clock starts, as in importWithPhases(), so that neither
    // import time contains its creation.
    newArchive(archive);
    QProcess p;
    p.setProgram(QStringLiteral(ORDENIX_SERVER_BINARY));
    p.setArguments({QStringLiteral("--import"), folder, QStringLiteral("--archive"), archive});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Settings, state and data go to folders under `home`, such as home/XDG_CONFIG_HOME, so that
    // the program does not use those of the account running the benchmark.
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"})
        env.insert(QLatin1String(var), home + u'/' + QLatin1String(var));
    p.setProcessEnvironment(env);
    const Timed t = timed([&] {
        p.start();
        // -1 waits without a limit, since a large N can take longer than Qt's default of 30
        // seconds. Having waited is also what puts the program's CPU time into the result of
        // timed().
        if (!p.waitForStarted() || !p.waitForFinished(-1))
            die(QStringLiteral("ordenix-server --import did not run"));
    });
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        die(QStringLiteral("ordenix-server --import failed: ") + QString::fromLocal8Bit(p.readAllStandardError()));
    const QByteArray err = p.readAllStandardError();
    // Messages from a successful run are passed on and do not end the benchmark.
    if (!err.trimmed().isEmpty())
        std::fprintf(stderr, "ordenix-server --import said: %s\n", err.constData());
    return t;
}

struct WalkTimes
{
    double walkSeconds = 0; // start to the end of the walk (the text step not begun)
    qint64 parts = 0;
    qint64 messages = 0;
};

// The indexer's walk alone: stopped as the text step is about to begin.
WalkTimes walkOnly(const QString &archive)
{
    WalkTimes w;
    // Atomic, so that the progress callback and keepGoing may run on different threads.
    std::atomic<bool> walked = false;
    std::atomic<qint64> walkNs = 0;
    QElapsedTimer clock;
    AttachmentPace pace = benchPace(0);
    // Asks the indexer to stop once the progress callback below has seen the end of the walk.
    pace.keepGoing = [&walked] { return !walked.load(); };
    QString error;
    clock.start();
    const bool ok = indexAttachments(archive, pace,
                                     [&](const AttachmentProgress &p) {
                                         // The first report with parts to read marks the end of
                                         // the walk. Later reports must not move the time, hence
                                         // the test of `walked`; the time is stored before the
                                         // flag is set.
                                         if (!walked && p.partsToRead > 0) {
                                             walkNs = clock.nsecsElapsed();
                                             walked = true;
                                         }
                                     },
                                     &error);
    // Being stopped is the expected outcome, so here true is the failure: the indexer went through
    // the text step as well. Without `walked` it stopped for another reason, which `error` may
    // tell.
    if (ok || !walked)
        die(QStringLiteral("the walk did not stop where it should: ") + error);
    w.walkSeconds = double(walkNs.load()) / 1e9;
    Connection c(archive);
    w.parts = c.scalar(QStringLiteral("SELECT count(*) FROM MessageParts"));
    w.messages = c.scalar(QStringLiteral("SELECT count(*) FROM PartScans"));
    return w;
}

// readOriginal and listParts of every message, nothing written.
Timed listReference(const QString &archive, qint64 *parts, double *listingSeconds)
{
    Connection c(archive);
    qint64 listed = 0;
    qint64 listingNs = 0;
    const Timed t = timed([&] {
        // All IDs are collected first, so no result set is being stepped through while the
        // originals are read.
        std::vector<qint64> ids;
        QSqlQuery q(c.db);
        if (!q.exec(QStringLiteral("SELECT ID FROM Messages ORDER BY ID")))
            die(q.lastError().text());
        while (q.next())
            ids.push_back(q.value(0).toLongLong());
        for (const qint64 id : ids) {
            const std::optional<QByteArray> original = readOriginal(c.db, id);
            if (!original)
                die(QStringLiteral("message %1 has no original").arg(id));
            QElapsedTimer clock;
            clock.start();
            // The inner clock covers listParts() alone. What is left of the total is mostly
            // reading the originals from the archive.
            listed += listParts(*original).parts.size();
            listingNs += clock.nsecsElapsed();
        }
    });
    *parts = listed;
    *listingSeconds = double(listingNs) / 1e9;
    return t;
}

// Result of one text step. main() accepts it only with `indexed` equal to N and `other` at 0, so
// that runs which skipped work are not compared.
struct TextRun
{
    Timed t;
    qint64 indexed = 0;
    qint64 other = 0; // failed, unsupported or still waiting
};

TextRun textStep(const QString &archive, int children)
{
    TextRun r;
    QString error;
    // The archive must be a copy of the walked one: its parts are listed and waiting, so the time
    // is that of the text step. The counts are read after the clock has stopped.
    r.t = timed([&] {
        if (!indexAttachments(archive, benchPace(children), {}, &error))
            die(QStringLiteral("the text step failed: ") + error);
    });
    Connection c(archive);
    const PartCounts counts = partCounts(c.db);
    r.indexed = counts.indexed;
    r.other = counts.failed + counts.unsupported + counts.waiting;
    return r;
}

// The same parts read in this process: the original, the part's bytes,
// extractText(); nothing written.
struct ReferenceRun
{
    // `t` covers reading, decoding and extracting; `extractSeconds` is the share of extractText()
    // in it. `textBytes` counts the text as UTF-8.
    Timed t;
    double extractSeconds = 0;
    qint64 indexed = 0;
    qint64 other = 0;
    qint64 textBytes = 0;
};

ReferenceRun textReference(const QString &archive)
{
    ReferenceRun r;
    Connection c(archive);
    struct Waiting
    {
        qint64 message;
        QString path, type, charset, name;
    };
    // The list is read before the clock starts. Nothing changes a Status here, so the same archive
    // serves for every round.
    std::vector<Waiting> todo;
    {
        QSqlQuery q(c.db);
        if (!q.exec(QStringLiteral("SELECT MessageID, Path, ContentType, Charset, FileName FROM MessageParts"
                                   " WHERE Status = 0 ORDER BY PartID")))
            die(q.lastError().text());
        while (q.next())
            todo.push_back({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                            q.value(3).toString(), q.value(4).toString()});
    }
    ExtractLimits limits;
    qint64 extractNs = 0;
    r.t = timed([&] {
        // -1 makes the first part load its original. Parts of one message that follow each other
        // then share it and cost one read.
        qint64 cached = -1;
        std::optional<QByteArray> original;
        for (const Waiting &w : todo) {
            if (w.message != cached) {
                original = readOriginal(c.db, w.message);
                cached = w.message;
            }
            // A missing original and a part that cannot be taken from it both end as `other`,
            // which makes main() stop.
            const std::optional<QByteArray> bytes = original ? partContent(*original, w.path, nullptr) : std::nullopt;
            if (!bytes) {
                ++r.other;
                continue;
            }
            QElapsedTimer clock;
            clock.start();
            const ExtractedText t = extractText(*bytes, w.type, w.charset, w.name, limits);
            extractNs += clock.nsecsElapsed();
            if (t.status == ExtractedText::Status::Indexed) {
                ++r.indexed;
                r.textBytes += t.text.toUtf8().size();
            } else {
                ++r.other;
            }
        }
    });
    r.extractSeconds = double(extractNs) / 1e9;
    return r;
}

// One row of the main table. `ratio` is this step's time over that of its reference, so 1.00 means
// as fast and 2.00 twice as long.
void line(const char *what, double seconds, const QString &rate, const QString &reference, double ratio)
{
    std::printf("%-40s %9.2f  %-34s %-36s %6.2f\n", what, seconds, qPrintable(rate), qPrintable(reference), ratio);
}

QString perSecond(double count, double seconds, const char *unit)
{
    // 2000 texts in 8 s give "250 texts/s". The lower bound on the time avoids a division by zero.
    return QStringLiteral("%1 %2/s").arg(count / std::max(seconds, 1e-9), 0, 'f', 0).arg(QLatin1String(unit));
}

// Decimal megabytes: 1,500,000 bytes give "1.50 MB". The document sizes main() prints in KB are in
// units of 1024.
QString mb(qint64 bytes)
{
    return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_attachments DIR [N] [ROUNDS]\n");
        return 2;
    }
    const QString dir = QFileInfo(args[1]).absoluteFilePath();
    const int n = args.size() > 2 ? args[2].toInt() : 2000;
    const int rounds = std::max(1, args.size() > 3 ? args[3].toInt() : 3);
    // With three messages each kind occurs at least once, which the means per kind need as they
    // divide by its count. An N that is not a number reads as 0 and ends here too.
    if (n < 3)
        die(QStringLiteral("N must be at least 3"));
    const QString folder = dir + QStringLiteral("/mail-%1").arg(n);
    // Clears what a run that ended early may have left behind.
    QDir(dir + QStringLiteral("/work")).removeRecursively();
    QDir().mkpath(dir + QStringLiteral("/work"));
    const QString work = dir + QStringLiteral("/work");
    const QString loadBefore = loadAverage();
    std::printf("bench_attachments: %d messages, %d rounds; load average %s, %d cores (nproc %ld)\n", n, rounds,
                qPrintable(loadBefore), QThread::idealThreadCount(), sysconf(_SC_NPROCESSORS_ONLN));

    // The mail folder, kept for a later run with the same N.
    QDir(folder).removeRecursively();
    QElapsedTimer clock;
    clock.start();
    const FolderStats fs = writeFolder(folder, n);
    std::printf("mail folder %s: %s of .eml written in %.1f s\n", qPrintable(folder), qPrintable(mb(fs.mailBytes)),
                clock.elapsed() / 1000.0);
    for (int k = 0; k < 3; ++k)
        std::printf("  %-4s x %4d: %5.1f to %5.1f KB (mean %5.1f KB), mean %lld words\n", KindNames[k], fs.count[k],
                    fs.minBytes[k] / 1024.0, fs.maxBytes[k] / 1024.0, fs.sumBytes[k] / 1024.0 / fs.count[k],
                    static_cast<long long>(fs.sumWords[k] / fs.count[k]));
    std::fflush(stdout);

    // ---- the import, and the archive every later step starts from
    const QString base = work + QStringLiteral("/base.db");
    // The archive of round 1 is the one kept: its sizes and part counts are read after the loop.
    // Those of later rounds are removed at once.
    const QString indexed = work + QStringLiteral("/import-1.db");
    Sizes before, after;
    // One entry per round in each list; the table prints the medians.
    std::vector<double> rows, words, attachments, whole, program, programCpu;
    for (int r = 1; r <= rounds; ++r) {
        std::fprintf(stderr, "import, round %d of %d\n", r, rounds);
        const QString archive = work + QStringLiteral("/import-%1.db").arg(r);
        const ImportTimes t = importWithPhases(archive, folder, [&] {
            // At this point the archive has its rows and its word index but no attachments
            // indexed. That state is both the "before" of the sizes and the start of every walk.
            if (r == 1) {
                copyArchive(archive, base);
                before = sizesOf(base);
            }
        });
        if (t.imported != n)
            die(QStringLiteral("%1 of %2 messages imported").arg(t.imported).arg(n));
        rows.push_back(t.rows.seconds);
        words.push_back(t.words.seconds);
        attachments.push_back(t.attachments.seconds);
        whole.push_back(t.rows.seconds + t.words.seconds + t.attachments.seconds);
        if (r > 1)
            removeArchive(archive);
        const Timed p = programImport(work + QStringLiteral("/program.db"), folder, work);
        program.push_back(p.seconds);
        programCpu.push_back(p.cpu);
        removeArchive(work + QStringLiteral("/program.db"));
    }
    after = sizesOf(indexed);
    {
        Connection c(indexed);
        const PartCounts counts = partCounts(c.db);
        // One indexed part per message, its attachment, and none left over. The body is listed as
        // a part but is in none of these four counts.
        if (counts.indexed != n || counts.waiting + counts.failed + counts.unsupported != 0)
            die(QStringLiteral("after the import: %1 indexed, %2 waiting, %3 failed, %4 unsupported")
                    .arg(counts.indexed).arg(counts.waiting).arg(counts.failed).arg(counts.unsupported));
    }

    // ---- the walk, then the text on copies of the walked archive
    const QString walked = work + QStringLiteral("/walked.db");
    std::vector<double> walk, listRef, listOnly;
    qint64 parts = 0;
    for (int r = 1; r <= rounds; ++r) {
        std::fprintf(stderr, "walk, round %d of %d\n", r, rounds);
        const QString copy = work + QStringLiteral("/walk.db");
        // The walk writes its rows into the archive, so each round starts from a new copy of
        // `base`.
        copyArchive(base, copy);
        const WalkTimes w = walkOnly(copy);
        if (w.messages != n)
            die(QStringLiteral("the walk listed %1 of %2 messages").arg(w.messages).arg(n));
        walk.push_back(w.walkSeconds);
        parts = w.parts;
        // The first walked copy is kept: its parts are listed and waiting, which is where the text
        // step begins.
        if (r == 1)
            copyArchive(copy, walked);
        removeArchive(copy);
        qint64 refParts = 0;
        double listing = 0;
        // The reference only reads, so it can use `base` itself.
        listRef.push_back(listReference(base, &refParts, &listing).seconds);
        listOnly.push_back(listing);
        // The two times can be compared only if both sides found the same parts.
        if (refParts != parts)
            die(QStringLiteral("the reference listed %1 parts, the walk %2").arg(refParts).arg(parts));
    }

    // Keyed by the number of extraction children, 1 or 2.
    std::map<int, std::vector<double>> textSeconds, textCpu;
    std::vector<double> refSeconds, refCpu, refExtract;
    qint64 refText = 0;
    for (int r = 1; r <= rounds; ++r) {
        for (const int children : {1, 2}) {
            std::fprintf(stderr, "text with %d %s, round %d of %d\n", children, children > 1 ? "children" : "child", r,
                         rounds);
            const QString copy = work + QStringLiteral("/text.db");
            // A run leaves no part waiting, so each needs a fresh copy of the walked archive.
            // textReference() below changes nothing and reads `walked` directly.
            copyArchive(walked, copy);
            const TextRun t = textStep(copy, children);
            if (t.indexed != n || t.other != 0)
                die(QStringLiteral("%1 texts indexed of %2, %3 not").arg(t.indexed).arg(n).arg(t.other));
            textSeconds[children].push_back(t.t.seconds);
            textCpu[children].push_back(t.t.cpu);
            removeArchive(copy);
        }
        std::fprintf(stderr, "text in process, round %d of %d\n", r, rounds);
        const ReferenceRun ref = textReference(walked);
        if (ref.indexed != n || ref.other != 0)
            die(QStringLiteral("in process: %1 texts of %2, %3 not").arg(ref.indexed).arg(n).arg(ref.other));
        refSeconds.push_back(ref.t.seconds);
        refCpu.push_back(ref.t.cpu);
        refExtract.push_back(ref.extractSeconds);
        refText = ref.textBytes;
    }

    // ---- the table
    const double texts = n;
    std::printf("\n%d messages, %lld parts (a body and an attachment each), %s of text; medians of %d rounds\n", n,
                static_cast<long long>(parts), qPrintable(mb(refText)), rounds);
    std::printf("%-40s %9s  %-34s %-36s %s\n", "step", "seconds", "rate", "reference (same run)", "time/reference");
    const double ref1 = median(refSeconds);
    const double walkS = median(walk);
    const double listS = median(listRef);
    line("walk: the indexer, rows written", walkS, perSecond(parts, walkS, "parts"),
         QStringLiteral("read+list alone %1").arg(perSecond(parts, listS, "parts")), walkS / listS);
    line("  of the reference: listParts alone", median(listOnly), perSecond(parts, median(listOnly), "parts"), {},
         median(listOnly) / listS);
    for (const int children : {1, 2}) {
        const double s = median(textSeconds[children]);
        const double cpu = median(textCpu[children]);
        const QByteArray what = QStringLiteral("text: %1 child%2 (ordenix-extract)")
                                    .arg(children)
                                    .arg(children > 1 ? QStringLiteral("ren") : QString())
                                    .toUtf8();
        // With 2000 texts in 10 s and 2 children this prints 200 texts/s and 100 per child. The
        // rate per CPU second divides by the time of this process and the children together, so it
        // shows the cost of the work apart from how much of it ran side by side.
        line(what.constData(), s,
             QStringLiteral("%1, %2/child, %3/CPU s")
                 .arg(perSecond(texts, s, "texts"))
                 .arg(texts / s / children, 0, 'f', 0)
                 .arg(texts / cpu, 0, 'f', 0),
             QStringLiteral("in process %1").arg(perSecond(texts, ref1, "texts")), s / ref1);
    }
    line("text: in process (reference, 1 core)", ref1,
         QStringLiteral("%1, %2/CPU s").arg(perSecond(texts, ref1, "texts")).arg(texts / median(refCpu), 0, 'f', 0),
         QStringLiteral("of it extractText() %1 s").arg(median(refExtract), 0, 'f', 2), 1.0);
    const double rowsS = median(rows);
    // The median of the sums of each round, not the sum of the three medians. The shares printed
    // below therefore need not add up to 100 % with that of the rows.
    const double wholeS = median(whole);
    const double programS = median(program);
    line("import: rows alone (Importer)", rowsS, perSecond(n, rowsS, "msgs"), QStringLiteral("the reference"), 1.0);
    line("  + word index at the end", median(words), {},
         QStringLiteral("share of the whole %1 %").arg(100 * median(words) / wholeS, 0, 'f', 1), median(words) / rowsS);
    line("  + attachments at the end", median(attachments), {},
         QStringLiteral("share of the whole %1 %").arg(100 * median(attachments) / wholeS, 0, 'f', 1),
         median(attachments) / rowsS);
    line("  = rows, words and attachments", wholeS, perSecond(n, wholeS, "msgs"), QStringLiteral("rows alone"),
         wholeS / rowsS);
    line("ordenix-server --import (whole program)", programS,
         QStringLiteral("%1, %2 CPU s").arg(perSecond(n, programS, "msgs")).arg(median(programCpu), 0, 'f', 1),
         QStringLiteral("rows alone"), programS / rowsS);

    std::printf("\nsizes (SQLite, page %lld bytes)%s    %14s %14s %10s\n", static_cast<long long>(after.pageSize),
                after.dbstat ? "" : " (no dbstat here: file only)", "before", "after", "share");
    std::map<QString, qint64> allGroups = before.groups;
    // Adds groups that exist only after the indexing; try_emplace() leaves those already there
    // alone. Each group then gets one row, with 0 on the side where it is missing.
    for (const auto &[g, b] : after.groups)
        allGroups.try_emplace(g, 0);
    for (const auto &[g, b] : allGroups) {
        const qint64 a = after.groups.count(g) ? after.groups.at(g) : 0;
        const qint64 bb = before.groups.count(g) ? before.groups.at(g) : 0;
        // The share is of the file after indexing. Without dbstat both maps are empty and no such
        // row is printed.
        std::printf("  %-40s %14s %14s %9.1f%%\n", qPrintable(g), qPrintable(mb(bb)), qPrintable(mb(a)),
                    100.0 * double(a) / double(after.fileBytes));
    }
    std::printf("  %-40s %14s %14s\n", "free pages", qPrintable(mb(before.freeBytes)), qPrintable(mb(after.freeBytes)));
    std::printf("  %-40s %14s %14s %9.1f%%\n", "file", qPrintable(mb(before.fileBytes)),
                qPrintable(mb(after.fileBytes)), 100.0);
    // Adds up groups by the start of the label groupOf() gave them, so a label changed there
    // without its prefix here would count as 0 bytes.
    const auto groupBytes = [](const Sizes &s, const char *prefix) {
        qint64 sum = 0;
        for (const auto &[g, b] : s.groups)
            if (g.startsWith(QLatin1String(prefix)))
                sum += b;
        return sum;
    };
    const qint64 index = groupBytes(after, "MessageParts") + groupBytes(after, "SearchParts");
    // The index is given as a share of the file after indexing, the growth as a share of the file
    // before. The growth also includes free pages and changes in other tables, so the two byte
    // counts can differ.
    std::printf("attachments' index (MessageParts, PartScans, SearchParts*): %s, %.1f %% of the file; the file grew"
                " by %s (%.1f %%)\n",
                qPrintable(mb(index)), 100.0 * double(index) / double(after.fileBytes),
                qPrintable(mb(after.fileBytes - before.fileBytes)),
                100.0 * double(after.fileBytes - before.fileBytes) / double(before.fileBytes));
    std::printf("load average before %s, after %s; %d cores\n", qPrintable(loadBefore), qPrintable(loadAverage()),
                QThread::idealThreadCount());
    // Removes the archives and the folders the program wrote to; the mail folder beside them
    // stays.
    QDir(work).removeRecursively();
    return 0;
}
