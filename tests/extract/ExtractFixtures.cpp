/*
 * Builds sample documents in memory as byte arrays and writes nothing to disk. On the PDF side,
 * text lines become a content stream, pageObjects arranges the streams as a list whose positions
 * are the object numbers, and assemble joins the list and records where each object starts. The
 * Office and OpenDocument builders write their XML parts as strings and pass them as entries to
 * zip, which has libzip pack them into a memory buffer. The functions share no state beyond one
 * constant table, so they can be called in any order. Failures in zlib setup, in libzip or in
 * finding an entry to patch are thrown as std::runtime_error.
 */
#include "ExtractFixtures.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <zip.h>
#include <zlib.h>

#include <stdexcept>

namespace Fixtures {

namespace {

// Parentheses delimit a PDF string and the backslash escapes, so all three get a backslash:
// "Kilimanjaro (peak)" becomes "(Kilimanjaro \(peak\))". Text is reduced to Latin-1 first, so
// characters outside it do not survive.
QByteArray pdfString(const QString &text)
{
    QByteArray out = "(";
    for (char c : text.toLatin1()) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

QByteArray linesStream(const QStringList &lines)
{
    QByteArray s = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    for (const QString &line : lines)
        s += pdfString(line) + " Tj T*\n";
    s += "ET\n";
    return s;
}

// Objects numbered from 1, the xref table with their offsets, the trailer.
QByteArray assemble(const QList<QByteArray> &objects, const QByteArray &trailerExtra = {})
{
    // The second line is a PDF comment of bytes above 127, the customary sign to other programs
    // that the file is binary.
    QByteArray out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so the offset points at the first digit of "n 0
        // obj".
        offsets.append(out.size());
        // The number is the list position plus one. References written inside the objects rely on
        // this, so inserting an object in the middle would make the later ones point wrong.
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    // The count is one more than the objects because entry 0, the head of the free list, is part
    // of the table.
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // Each entry must be exactly 20 bytes, since readers find one by multiplication: 10 digits of
    // offset, a space, 5 of generation, a space, the letter, and a space with the newline as line
    // end.
    for (qsizetype off : offsets)
        out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
    // The catalog is named as object 1, so whoever builds the list must put it first.
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R " + trailerExtra + ">>\n";
    // A reader starts at the end of the file and goes from this number to the xref table.
    out += "startxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

QByteArray streamObject(const QByteArray &data, const QByteArray &extra = {})
{
    // The length counts the data alone, not the newline added before endstream. The data is
    // written as given, so it must already be compressed or encrypted if extra or the trailer says
    // so.
    return "<< /Length " + QByteArray::number(data.size()) + extra + " >>\nstream\n" + data + "\nendstream";
}

// Catalog, page tree, font, then one page and one content object per page.
QList<QByteArray> pageObjects(const QList<QByteArray> &contents, const QByteArray &contentExtra = {},
                              const QByteArray &extraPageEntries = {})
{
    QList<QByteArray> objects;
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    QByteArray kids;
    // Objects 1 to 3 are catalog, page tree and font, so page i is object 4 + 2 * i and its
    // content 5 + 2 * i. Two pages give pages 4 and 6 with contents 5 and 7.
    for (int i = 0; i < contents.size(); ++i)
        kids += QByteArray::number(4 + 2 * i) + " 0 R ";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(contents.size()) + " >>";
    objects << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    for (int i = 0; i < contents.size(); ++i) {
        // The references to 2 and 3 are fixed, which is why the page tree and the font must stay
        // the second and third object.
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents "
                       + QByteArray::number(5 + 2 * i) + " 0 R " + extraPageEntries + ">>";
        objects << streamObject(contents[i], contentExtra);
    }
    return objects;
}

// Fills up short passwords in padded and is itself encrypted for the /U entry. Readers use the
// same 32 bytes, so a changed byte would give keys that no longer fit.
const unsigned char kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                    0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                    0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

QByteArray padded(const QByteArray &password)
{
    // The result is 32 bytes for any input: a password of 6 bytes takes 26 from the table, one of
    // 40 bytes is cut and takes none.
    QByteArray out = password.left(32);
    out.append(reinterpret_cast<const char *>(kPadding), 32 - out.size());
    return out;
}

// RC4 is its own inverse, so the same call would decrypt. The key must not be empty, as its size
// is used as a divisor.
QByteArray rc4(const QByteArray &key, const QByteArray &data)
{
    unsigned char s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<unsigned char>(i);
    // Shuffles the table by the key. It only swaps, so s keeps each value from 0 to 255 exactly
    // once.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
        std::swap(s[i], s[j]);
    }
    QByteArray out(data.size(), Qt::Uninitialized);
    // Each data byte is combined by XOR with one byte of key stream, and the table goes on
    // changing meanwhile. The output is therefore as long as the input.
    for (qsizetype k = 0, i = 0, j = 0; k < data.size(); ++k) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        out[k] = char(static_cast<unsigned char>(data[k]) ^ s[(s[i] + s[j]) & 0xFF]);
    }
    return out;
}

QByteArray md5(const QByteArray &data)
{
    // Gives the 16 raw bytes, not hex; encryptedPdf shortens them to the key length it needs.
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

} // namespace

QByteArray pdf(const QList<QStringList> &pages)
{
    QList<QByteArray> contents;
    for (const QStringList &lines : pages)
        contents << linesStream(lines);
    return assemble(pageObjects(contents));
}

QByteArray pdfWithContent(const QByteArray &stream, bool deflated, const QByteArray &extraPageEntries)
{
    // The deflated flag only adds the /Filter entry and the stream goes in untouched. FlateDecode
    // expects zlib data, the format deflateRepeated makes.
    return assemble(pageObjects({stream}, deflated ? QByteArray(" /Filter /FlateDecode") : QByteArray(), extraPageEntries));
}

QByteArray encryptedPdf(const QStringList &lines, const QByteArray &userPassword, const QByteArray &ownerPassword)
{
    // The same value goes into the key and into /P below. A reader computes the key from /P, so
    // the two must stay equal.
    const qint32 permissions = -4;
    // A hash of a fixed text, so the file identifier and the keys made from it are the same on
    // each run.
    const QByteArray id = md5("ordenix test document");
    // The owner entry hides the padded user password under a key from the owner password; 5 bytes
    // are the 40 bits. It has to come first, because the file key hashes it.
    const QByteArray owner = rc4(md5(padded(ownerPassword)).left(5), padded(userPassword));
    QByteArray p(4, '\0');
    // Low byte first whatever the host's order: -4 becomes FC FF FF FF.
    qToLittleEndian(permissions, p.data());
    // The order of the parts is fixed by the standard handler: 32 bytes of password, 32 of owner
    // entry, 4 of permissions, 16 of identifier.
    const QByteArray key = md5(padded(userPassword) + owner + p + id).left(5);
    // A reader tests a password by deriving the key from it and comparing this entry, so it can
    // only be made once the key exists.
    const QByteArray user = rc4(key, QByteArray(reinterpret_cast<const char *>(kPadding), 32));

    QList<QByteArray> objects = pageObjects({linesStream(lines)});
    // Object 5 is the content stream: encrypted with its object key.
    const int number = 5;
    // The object key hashes the 5 bytes of the file key, the low 3 bytes of the object number and
    // 2 of its generation, here 05 00 00 and 00 00. The hash is cut to 10 bytes, the file key's
    // length plus 5.
    QByteArray objectKey = key;
    objectKey += char(number & 0xFF);
    objectKey += char((number >> 8) & 0xFF);
    objectKey += char((number >> 16) & 0xFF);
    objectKey += QByteArray(2, '\0');
    // Replaces the plain content that pageObjects put there; object 5 is at index 4.
    objects[number - 1] = streamObject(rc4(md5(objectKey).left(10), linesStream(lines)));
    // Appended last so that the numbers of the others stay: one page makes five objects, and this
    // becomes the sixth.
    objects << "<< /Filter /Standard /V 1 /R 2 /O <" + owner.toHex() + "> /U <" + user.toHex() + "> /P "
                   + QByteArray::number(permissions) + " >>";
    // Built after the append, so size() is the number of the encryption dictionary. The identifier
    // must be the one hashed into the key.
    const QByteArray trailer = "/Encrypt " + QByteArray::number(objects.size()) + " 0 R /ID [<" + id.toHex() + "> <"
                               + id.toHex() + ">] ";
    return assemble(objects, trailer);
}

// The unit must not be empty, since its size is a divisor. Memory holds one chunk of input and the
// compressed output, whatever count is.
QByteArray deflateRepeated(const QByteArray &prefix, const QByteArray &unit, qint64 count)
{
    z_stream z = {};
    if (deflateInit(&z, 1) != Z_OK)
        throw std::runtime_error("deflateInit");
    QByteArray out;
    char buffer[1 << 16];
    // Repeats until deflate leaves room in the buffer, the sign that it has nothing more to write
    // for this input. A single call could leave output pending.
    auto feed = [&](const QByteArray &data, int flush) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        z.avail_in = uInt(data.size());
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    };
    feed(prefix, Z_NO_FLUSH);
    // A chunk of whole units, fed again and again.
    const qint64 perChunk = std::max<qint64>(1, (1 << 20) / unit.size());
    // A unit of one byte gives 1048576 copies per chunk, one of three bytes 349525, and a unit
    // above 1 MB still one.
    const QByteArray chunk = unit.repeated(perChunk);
    qint64 left = count;
    while (left >= perChunk) {
        feed(chunk, Z_NO_FLUSH);
        left -= perChunk;
    }
    // Runs even when nothing is left over, because Z_FINISH writes the end of the stream and its
    // checksum. With a one-byte unit and count 2500000, two chunks go before it and 402848 copies
    // here.
    feed(unit.repeated(left), Z_FINISH);
    deflateEnd(&z);
    return out;
}

QByteArray zip(const QList<ZipEntry> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    // An in-memory source that grows as libzip writes to it.
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *za = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!za)
        throw std::runtime_error("zip_open_from_source");
    // zip_close gives up the archive's hold on the source. The extra reference keeps the buffer
    // alive to be read back.
    zip_source_keep(target);
    for (const ZipEntry &e : entries) {
        // The last argument 0 leaves the bytes with the entry. libzip reads them only in
        // zip_close, so entries must stay unchanged until then.
        zip_source_t *s = zip_source_buffer(za, e.data.constData(), zip_uint64_t(e.data.size()), 0);
        const zip_int64_t index = zip_file_add(za, e.name.toUtf8().constData(), s, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            throw std::runtime_error(zip_strerror(za));
        zip_set_file_compression(za, zip_uint64_t(index), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        if (e.encrypted && zip_file_set_encryption(za, zip_uint64_t(index), ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error(zip_strerror(za));
    }
    // Compression, encryption and writing take place here, so most errors in the data show only
    // now.
    if (zip_close(za) != 0)
        throw std::runtime_error("zip_close");
    QByteArray out;
    zip_stat_t st;
    zip_stat_init(&st);
    // The finished archive is read like a file: its size first, to allot the output, then open,
    // read and close.
    if (zip_source_stat(target, &st) != 0 || zip_source_open(target) != 0)
        throw std::runtime_error("zip_source_open");
    out.resize(qsizetype(st.size));
    const zip_int64_t got = zip_source_read(target, out.data(), st.size);
    zip_source_close(target);
    zip_source_free(target);
    if (got != zip_int64_t(st.size))
        throw std::runtime_error("zip_source_read");
    return out;
}

QByteArray withStatedSize(const QByteArray &zipBytes, const QString &name, quint32 size)
{
    QByteArray out = zipBytes;
    const QByteArray utf8 = name.toUtf8();
    int patched = 0;
    // Local header: name at 30, uncompressed size at 22. Central: name at 46, size at 24.
    for (const auto &[signature, nameAt, sizeAt] : {std::tuple{QByteArray("PK\x03\x04"), 30, 22},
                                                     std::tuple{QByteArray("PK\x01\x02"), 46, 24}}) {
        // The search goes on 4 bytes after each hit, past the signature. The name is compared
        // without its end, so a longer entry name that begins the same also matches.
        for (qsizetype at = out.indexOf(signature); at >= 0; at = out.indexOf(signature, at + 4)) {
            if (out.mid(at + nameAt, utf8.size()) == utf8) {
                qToLittleEndian(size, out.data() + at + sizeAt);
                ++patched;
            }
        }
    }
    // One local header and one central record are expected. A wrong name gives 0, an ambiguous one
    // more than 2, and both stop the test rather than leave it a half-patched file.
    if (patched != 2)
        throw std::runtime_error("entry not found to patch");
    return out;
}

QString noise(qsizetype count, char16_t first, int span, quint32 seed)
{
    QString out(count, Qt::Uninitialized);
    // Zero would stay zero through the shifts and XORs, so it is replaced; seeds 0 and 1 give the
    // same text.
    quint32 x = seed ? seed : 1;
    for (qsizetype i = 0; i < count; ++i) {
        // From seed 1 the three steps give 8193, 8193 and 270369. The remainder by 26 is 21, so
        // with the default range the text begins with "v".
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = QChar(char16_t(first + x % quint32(span)));
    }
    return out;
}

QByteArray xmlEscape(const QString &text)
{
    // The entities this makes (&lt; &gt; &amp; &quot;) are predefined in XML, so the parts need no
    // DTD.
    return text.toHtmlEscaped().toUtf8();
}

QByteArray docx(const QStringList &paragraphs, const QByteArray &documentXml)
{
    QByteArray body;
    for (const QString &p : paragraphs)
        body += "<w:p><w:r><w:t xml:space=\"preserve\">" + xmlEscape(p) + "</w:t></w:r></w:p>";
    // A given documentXml replaces the whole part and the paragraphs are ignored. It is not
    // escaped or checked, so tests can pass broken XML.
    const QByteArray document = !documentXml.isEmpty() ? documentXml
        : "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
              + body + "</w:body></w:document>";
    return zip({
        {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                                "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
        {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"},
        {"word/document.xml", document},
    });
}

QByteArray xlsx(const QStringList &sharedStrings, const QList<QStringList> &rowsOfCells)
{
    QByteArray sst = "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    for (const QString &s : sharedStrings)
        sst += "<si><t>" + xmlEscape(s) + "</t></si>";
    sst += "</sst>";
    // A cell "#n" is shared string n, "=x" an inline string, anything else a number.
    QByteArray rows;
    // Rows are numbered from 1. The cells carry no reference, so their column follows from their
    // order.
    int r = 1;
    for (const QStringList &cells : rowsOfCells) {
        rows += "<row r=\"" + QByteArray::number(r) + "\">";
        for (const QString &cell : cells) {
            // The index counts from 0 and is not checked against sharedStrings, which lets a test
            // point past the end of the table.
            if (cell.startsWith(u'#'))
                rows += "<c t=\"s\"><v>" + cell.mid(1).toUtf8() + "</v></c>";
            else if (cell.startsWith(u'='))
                rows += "<c t=\"inlineStr\"><is><t>" + xmlEscape(cell.mid(1)) + "</t></is></c>";
            else
                rows += "<c><v>" + xmlEscape(cell) + "</v></c>";
        }
        rows += "</row>";
        ++r;
    }
    const QByteArray sheet = "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
                             + rows + "</sheetData></worksheet>";
    return zip({
        {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
        {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>"},
        {"xl/sharedStrings.xml", sst},
        {"xl/worksheets/sheet1.xml", sheet},
    });
}

QByteArray pptx(const QList<QStringList> &slides)
{
    QList<ZipEntry> entries{
        {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
        {"ppt/presentation.xml", "<?xml version=\"1.0\"?><p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"/>"},
    };
    // Written in reverse, so that order by number and order in the zip differ.
    for (int i = int(slides.size()) - 1; i >= 0; --i) {
        QByteArray body;
        for (const QString &p : slides[i])
            body += "<a:p><a:r><a:t>" + xmlEscape(p) + "</a:t></a:r></a:p>";
        // The name counts from 1 while the list counts from 0: three slides are stored as slide3,
        // slide2, slide1.
        entries.append({QStringLiteral("ppt/slides/slide%1.xml").arg(i + 1),
                        "<?xml version=\"1.0\"?><p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
                            + body + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"});
    }
    return zip(entries);
}

QByteArray openDocument(const QString &kind, const QByteArray &contentXml, bool encryptedManifest)
{
    // The flag only adds an encryption-data element to the manifest; contentXml is written as
    // given in both cases.
    const QByteArray manifest = QByteArray("<?xml version=\"1.0\"?><manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
                                           "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\">")
                                + (encryptedManifest ? "<manifest:encryption-data manifest:checksum-type=\"SHA1/1K\"/>" : "")
                                + "</manifest:file-entry></manifest:manifest>";
    // The mimetype entry is first and stored uncompressed, as OpenDocument asks, so the type can
    // be read from the raw bytes near the start.
    return zip({
        {"mimetype", "application/vnd.oasis.opendocument." + kind.toUtf8(), true},
        {"META-INF/manifest.xml", manifest},
        {"content.xml", contentXml},
    });
}

} // namespace Fixtures
