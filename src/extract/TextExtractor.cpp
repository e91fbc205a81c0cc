// The dispatcher: what the bytes are decides which extractor reads them.
#include "extract/TextExtractor.h"

#include "extract/Charset.h"
#include "extract/ExtractInternal.h"

#include <new>
#include <stdexcept>

namespace ExtractDetail {

namespace {

// Binary is a recognised format that is not read; Unknown is bytes that matched nothing, the one
// case where extractAny() looks at the claimed type or name.
enum class Kind { Pdf, Zip, Rtf, Html, Xml, Text, Binary, EncryptedOffice, Unknown };

// Both strings are set for Binary and EncryptedOffice, only format for Pdf, Zip and Rtf, and
// neither for the text kinds or Unknown.
struct Sniffed {
    Kind kind = Kind::Unknown;
    QString format; // of a binary signature: "png", ...
    QString what;   // "a PNG image"
};

struct Signature {
    const char *magic;
    // Given by hand because several signatures contain zero bytes, where a C string length would
    // stop short: "MM\0*" counts 4, not 2.
    int size;
    int offset;
    const char *format;
    const char *what;
};

// Signatures that no text starts with.
constexpr Signature kStrongSignatures[] = {
    {"\x89PNG\r\n\x1a\n", 8, 0, "png", "a PNG image"},
    {"\xFF\xD8\xFF", 3, 0, "jpeg", "a JPEG image"},
    {"GIF87a", 6, 0, "gif", "a GIF image"},
    {"GIF89a", 6, 0, "gif", "a GIF image"},
    {"II*\0", 4, 0, "tiff", "a TIFF image"},
    {"MM\0*", 4, 0, "tiff", "a TIFF image"},
    {"8BPS", 4, 0, "psd", "a Photoshop-format image"},
    {"\0\0\1\0", 4, 0, "ico", "an icon"},
    {"\x7F" "ELF", 4, 0, "elf", "a program (ELF)"},
    {"\xCF\xFA\xED\xFE", 4, 0, "macho", "a program (Mach-O)"},
    {"\xCE\xFA\xED\xFE", 4, 0, "macho", "a program (Mach-O)"},
    {"\xCA\xFE\xBA\xBE", 4, 0, "class", "a program (Java class or Mach-O)"},
    {"\0asm", 4, 0, "wasm", "a program (WebAssembly)"},
    {"\x1F\x8B", 2, 0, "gzip", "a gzip file"},
    {"\xFD" "7zXZ\0", 6, 0, "xz", "an xz file"},
    {"\x28\xB5\x2F\xFD", 4, 0, "zstd", "a zstd file"},
    {"7z\xBC\xAF\x27\x1C", 6, 0, "7z", "a 7z archive"},
    {"Rar!\x1A\x07", 6, 0, "rar", "a RAR archive"},
    {"ustar", 5, 257, "tar", "a tar archive"},
    {"OggS", 4, 0, "ogg", "Ogg audio or video"},
    {"fLaC", 4, 0, "flac", "FLAC audio"},
    {"ID3\x02\0", 5, 0, "mp3", "MP3 audio"},
    {"ID3\x03\0", 5, 0, "mp3", "MP3 audio"},
    {"ID3\x04\0", 5, 0, "mp3", "MP3 audio"},
    {"ftyp", 4, 4, "isom", "a video or image (ISO media)"},
    {"\x1A\x45\xDF\xA3", 4, 0, "mkv", "a Matroska or WebM video"},
    {"MThd\0\0\0\x06", 8, 0, "midi", "a MIDI file"},
    {"%!PS", 4, 0, "ps", "a PostScript file"},
    {"SQLite format 3\0", 16, 0, "sqlite", "an SQLite database"},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8, 0, "cfb", "an old-style Office document (compound file)"},
};

// Signatures a text could start with: looked at only when the bytes are not text.
constexpr Signature kWeakSignatures[] = {
    {"MZ", 2, 0, "exe", "a Windows program"},
    {"BM", 2, 0, "bmp", "a BMP image"},
    {"BZh", 3, 0, "bzip2", "a bzip2 file"},
    {"MSCF", 4, 0, "cab", "a cabinet archive"},
};

// The length test comes first because sliced() must stay within the bytes. The tar mark at offset
// 257 needs at least 262 bytes; anything shorter simply does not match.
bool hasSignature(QByteArrayView bytes, const Signature &s)
{
    return bytes.size() >= s.offset + s.size && bytes.sliced(s.offset, s.size) == QByteArrayView(s.magic, s.size);
}

// Text may hold up to one control character per hundred bytes, but no zero byte unless it opens
// with a UTF-16 mark. In a full 8192-byte sample 81 pass (8100 <= 8192) and 82 do not. Bytes from
// 0x80 up are not counted, so UTF-8 and the 8-bit charsets pass. An empty sample is text.
bool looksLikeText(QByteArrayView sample)
{
    if (sample.startsWith("\xFF\xFE") || sample.startsWith("\xFE\xFF"))
        return true; // UTF-16 or UTF-32 with its byte-order mark
    qsizetype control = 0;
    for (char ch : sample) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == 0)
            return false;
        // 0x1B opens the shift sequences of the ISO-2022 charsets, so text in those is not counted
        // against the limit.
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v' && b != 0x1B && b != 0x1A)
            ++control;
    }
    return control * 100 <= sample.size();
}

// Changes ASCII letters only and keeps the length, so UTF-8 sequences and offsets stay as they
// were.
QByteArray lowerAscii(QByteArrayView bytes)
{
    QByteArray out(bytes.data(), bytes.size());
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

bool isHtmlName(const QString &contentType, const QString &fileName)
{
    const QString type = contentType.trimmed().toLower();
    // Compared as prefixes, so parameters do no harm: "text/html; charset=utf-8" matches.
    return type.startsWith(u"text/html") || type.startsWith(u"application/xhtml")
           || fileName.endsWith(u".htm", Qt::CaseInsensitive) || fileName.endsWith(u".html", Qt::CaseInsensitive)
           || fileName.endsWith(u".xhtml", Qt::CaseInsensitive);
}

// Tells HTML, XML and plain text apart in a sample already taken for text, from its first 1024
// bytes. The marks are single-byte, so UTF-16 markup matches none of them and is Html only through
// its type or name.
Kind markupKind(QByteArrayView sample, const QString &contentType, const QString &fileName)
{
    QByteArray head = lowerAscii(sample.first(std::min<qsizetype>(sample.size(), 1024)));
    qsizetype start = 0;
    if (head.startsWith("\xEF\xBB\xBF"))
        start = 3;
    while (start < head.size() && (head[start] == ' ' || head[start] == '\t' || head[start] == '\r' || head[start] == '\n'))
        ++start;
    // start is at most head.size(), so a sample of nothing but blanks gives an empty lead and not
    // a bad slice.
    const QByteArrayView lead = QByteArrayView(head).sliced(start);
    const bool tagFirst = lead.startsWith("<");
    static const char *const kHtmlMarks[] = {"<!doctype html", "<html", "<head", "<body", "<meta ", "<title>",
                                             "<div", "<p>", "<br>", "<table", "<span"};
    bool htmlMark = false;
    // A mark may stand anywhere in the head, but it only counts below if the text also begins with
    // "<". A letter that mentions "<table" halfway stays Text.
    for (const char *mark : kHtmlMarks)
        htmlMark = htmlMark || head.contains(mark);
    // The two contains() tests together are the condition of the ?:, so XHTML behind an XML
    // declaration is Html. XML without a declaration is not recognised here and usually ends as
    // Text.
    if (lead.startsWith("<?xml"))
        return head.contains("<html") || head.contains("<!doctype html") ? Kind::Html : Kind::Xml;
    if (tagFirst && htmlMark)
        return Kind::Html;
    if (isHtmlName(contentType, fileName))
        return Kind::Html;
    return Kind::Text;
}

// The order of the tests decides: formats with an extractor, then signatures no text starts with,
// then the text test, and only then the short signatures that ordinary words could match. The type
// and name are used only to choose between kinds of text.
Sniffed sniff(QByteArrayView bytes, const QString &contentType, const QString &fileName)
{
    const QByteArrayView head = bytes.first(std::min<qsizetype>(bytes.size(), 1024));
    const QByteArrayView sample = bytes.first(std::min<qsizetype>(bytes.size(), 8192));
    // A PDF may have bytes before its header; a text that speaks of one is text.
    if (bytes.startsWith("%PDF-") || (head.indexOf("%PDF-") > 0 && !looksLikeText(sample)))
        return {Kind::Pdf, QStringLiteral("pdf"), {}};
    // The second form is the end-of-directory record, which is all that an empty zip holds.
    if (bytes.startsWith("PK\x03\x04") || bytes.startsWith("PK\x05\x06"))
        return {Kind::Zip, QStringLiteral("zip"), {}};
    if (bytes.startsWith("{\\rtf"))
        return {Kind::Rtf, QStringLiteral("rtf"), {}};
    for (const Signature &s : kStrongSignatures) {
        if (!hasSignature(bytes, s))
            continue;
        // An encrypted Office Open XML file is a compound file holding an
        // EncryptedPackage stream (its name in UTF-16 in the directory).
        if (QByteArrayView(s.format) == "cfb" && bytes.indexOf(QByteArrayView("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32)) >= 0)
            return {Kind::EncryptedOffice, QStringLiteral("cfb"), QStringLiteral("an encrypted Office document")};
        return {Kind::Binary, QString::fromLatin1(s.format), QString::fromLatin1(s.what)};
    }
    // Four bytes of "RIFF", four of length, four of form make the 12 needed. Other forms fall
    // through to the tests below.
    if (sample.size() >= 12 && sample.startsWith("RIFF")) {
        const QByteArrayView form = sample.sliced(8, 4);
        if (form == "WEBP")
            return {Kind::Binary, QStringLiteral("webp"), QStringLiteral("a WebP image")};
        if (form == "WAVE")
            return {Kind::Binary, QStringLiteral("wav"), QStringLiteral("WAV audio")};
        if (form == "AVI ")
            return {Kind::Binary, QStringLiteral("avi"), QStringLiteral("an AVI video")};
    }
    // Must stay ahead of the weak signatures: a note beginning "BMI" would otherwise be called a
    // BMP image.
    if (looksLikeText(sample))
        return {markupKind(sample, contentType, fileName), {}, {}};
    for (const Signature &s : kWeakSignatures) {
        if (hasSignature(bytes, s))
            return {Kind::Binary, QString::fromLatin1(s.format), QString::fromLatin1(s.what)};
    }
    return {Kind::Unknown, {}, {}};
}

// contentType is matched as a prefix, in lower case. extension is null in rows that repeat a
// format under another type.
struct Claim {
    const char *contentType;
    const char *extension;
    const char *format;
    const char *called;
};

constexpr Claim kClaims[] = {
    {"application/pdf", ".pdf", "pdf", "a PDF"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml", ".docx", "docx", "a DOCX file"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml", ".xlsx", "xlsx", "an XLSX file"},
    {"application/vnd.openxmlformats-officedocument.presentationml", ".pptx", "pptx", "a PPTX file"},
    {"application/vnd.oasis.opendocument.text", ".odt", "odt", "an ODT file"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods", "ods", "an ODS file"},
    {"application/vnd.oasis.opendocument.presentation", ".odp", "odp", "an ODP file"},
    {"application/rtf", ".rtf", "rtf", "an RTF file"},
    {"text/rtf", nullptr, "rtf", "an RTF file"},
    {"application/zip", ".zip", "zip", "a zip file"},
    {"application/x-zip-compressed", nullptr, "zip", "a zip file"},
};

// The readable format the attachment's type or name claims, if any.
const Claim *claimOf(const QString &contentType, const QString &fileName)
{
    const QString type = contentType.trimmed().toLower();
    for (const Claim &c : kClaims) {
        // Each row is tried by type and then by name, so the order of rows can outweigh the type:
        // "application/zip" with the name "a.docx" gives the DOCX row, which comes before the zip
        // one.
        if (!type.isEmpty() && type.startsWith(QLatin1String(c.contentType)))
            return &c;
        if (c.extension && fileName.endsWith(QLatin1String(c.extension), Qt::CaseInsensitive))
            return &c;
    }
    return nullptr;
}

} // namespace

// The name only sways Html against Text, which are both readable, so the answer rests on the bytes
// alone. An empty prefix counts as text. An encrypted Office document gives true although no text
// comes out of it, provided the prefix reaches the stream name sniff() looks for.
bool looksReadable(QByteArrayView prefix, const QString &fileName)
{
    switch (sniff(prefix, QString(), fileName).kind) {
    case Kind::Pdf:
    case Kind::Zip:
    case Kind::Rtf:
    case Kind::Html:
    case Kind::Xml:
    case Kind::Text:
    case Kind::EncryptedOffice:
        return true;
    case Kind::Binary:
    case Kind::Unknown:
        break;
    }
    return false;
}

Outcome extractPlainText(const QByteArray &bytes, const QString &charset, Context &ctx)
{
    // What the sink can still take: with a limit of 1000 and 200 used, room is 800 and the decoder
    // is given 804.
    const qint64 room = ctx.sink.limit() - ctx.sink.utf8Size();
    DecodedText decoded = decodeText(bytes, charset, QString(), room + 4);
    // Pairs go first; replacing single returns first would turn each CR LF into two line ends.
    // "a\r\nb\rc" becomes "a\nb\nc".
    decoded.text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    decoded.text.replace(u'\r', u'\n');
    // The text test saw only the first 8192 bytes, so zero characters can still turn up further
    // on.
    decoded.text.remove(QChar(0));
    ctx.sink.append(decoded.text);
    // Indexed even when the text was cut; extractText() looks at the sink and changes the status.
    return outcome(ExtractedText::Status::Indexed, QStringLiteral("text"));
}

Outcome extractAny(const QByteArray &bytes, const QString &contentType, const QString &charset,
                   const QString &fileName, Context &ctx)
{
    // The bytes outrank the type and name: plain text called report.pdf is read as text, and a PNG
    // image called report.pdf is Unsupported, not Failed.
    const Sniffed sniffed = sniff(bytes, contentType, fileName);
    switch (sniffed.kind) {
    case Kind::Pdf:
        return extractPdf(bytes, ctx);
    case Kind::Zip:
        return extractZip(bytes, ctx);
    case Kind::Rtf:
        return extractRtf(bytes, ctx);
    case Kind::Html:
        return extractHtml(bytes, charset, QStringLiteral("html"), ctx);
    case Kind::Xml:
        return extractHtml(bytes, charset, QStringLiteral("xml"), ctx);
    case Kind::Text:
        return extractPlainText(bytes, charset, ctx);
    case Kind::EncryptedOffice:
        return outcome(ExtractedText::Status::Encrypted, sniffed.format, QStringLiteral("the Office document is encrypted"));
    case Kind::Binary:
        return outcome(ExtractedText::Status::Unsupported, sniffed.format,
                       QStringLiteral("%1: not a format whose text is read").arg(sniffed.what));
    case Kind::Unknown:
        break;
    }
    // Reached only for Unknown. A claimed format makes it Failed, since the attachment should have
    // been readable; without a claim it is merely Unsupported.
    if (const Claim *claim = claimOf(contentType, fileName)) {
        return outcome(ExtractedText::Status::Failed, QString::fromLatin1(claim->format),
                       QStringLiteral("the attachment is called %1, but its bytes are not one").arg(QLatin1String(claim->called)));
    }
    return outcome(ExtractedText::Status::Unsupported, QString(), QStringLiteral("the bytes are of no format whose text is read"));
}

QString outOfMemoryReason()
{
    // A QStringLiteral is laid out at compile time, so making this string takes no heap memory
    // just after an allocation has failed.
    return QStringLiteral("the extraction ran out of memory");
}

} // namespace ExtractDetail

using namespace ExtractDetail;

ExtractedText extractText(const QByteArray &bytes, const QString &contentType, const QString &charset,
                          const QString &fileName, const ExtractLimits &limits)
{
    ExtractedText result;
    // An attachment of exactly maxInputBytes is still read.
    if (bytes.size() > limits.maxInputBytes) {
        result.status = ExtractedText::Status::LimitReached;
        result.reason = QStringLiteral("the attachment is %1, more than the %2 that are read")
                            .arg(extractSizeText(bytes.size()), extractSizeText(limits.maxInputBytes));
        return result;
    }
    // Declared outside the try block, so text gathered before an exception is still there for
    // take() below.
    TextSink sink(limits.maxTextBytes);
    // One allowance for the whole call: ctx holds its address, so whatever is taken off through
    // ctx is taken off here.
    qint64 zipBytesLeft = limits.maxZipTotalBytes;
    Context ctx{limits, sink, 0, &zipBytesLeft};
    Outcome o;
    // bad_alloc is itself a std::exception and has to be caught first, or running out of memory
    // would be reported as Failed instead of LimitReached.
    try {
        o = extractAny(bytes, contentType, charset, fileName, ctx);
    } catch (const std::bad_alloc &) {
        o = outcome(ExtractedText::Status::LimitReached, QString(), outOfMemoryReason());
    } catch (const std::exception &e) {
        o = outcome(ExtractedText::Status::Failed, QString(), QStringLiteral("the extraction failed (%1)").arg(QString::fromLocal8Bit(e.what())));
    }
    // Only a success is turned into LimitReached; an extractor that ended with another status
    // keeps its own reason.
    if (o.status == ExtractedText::Status::Indexed && sink.full()) {
        o.status = ExtractedText::Status::LimitReached;
        o.reason = textLimitReason(limits);
    }
    result.status = o.status;
    result.format = o.format;
    result.reason = o.reason;
    // Taken whatever the status, so a result that is LimitReached or Failed can still carry the
    // part that was read.
    result.text = sink.take();
    return result;
}

QString extractSizeText(qint64 bytes)
{
    struct Unit {
        qint64 size;
        const char *name;
    };
    static const Unit kUnits[] = {{1LL << 30, "GB"}, {1LL << 20, "MB"}, {1LL << 10, "KB"}};
    // Largest unit first, so the first that fits is used. 1073741824 gives "1 GB", 1536 gives "1.5
    // KB" and 1023 gives "1023 bytes". Rounding does not move up a unit: 1048575 gives "1024.0
    // KB".
    for (const Unit &u : kUnits) {
        if (bytes >= u.size) {
            if (bytes % u.size == 0)
                return QStringLiteral("%1 %2").arg(bytes / u.size).arg(QLatin1String(u.name));
            return QStringLiteral("%1 %2").arg(double(bytes) / double(u.size), 0, 'f', 1).arg(QLatin1String(u.name));
        }
    }
    return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
}

QString extractStatusName(ExtractedText::Status status)
{
    switch (status) {
    case ExtractedText::Status::Indexed: return QStringLiteral("Indexed");
    case ExtractedText::Status::Unsupported: return QStringLiteral("Unsupported");
    case ExtractedText::Status::Encrypted: return QStringLiteral("Encrypted");
    case ExtractedText::Status::Failed: return QStringLiteral("Failed");
    case ExtractedText::Status::LimitReached: return QStringLiteral("LimitReached");
    }
    // Reached only by a value that matches no enumerator, such as one cast from a number.
    return QStringLiteral("?");
}
