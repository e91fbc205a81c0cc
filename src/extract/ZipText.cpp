// Zip files read from memory with libzip: Office Open XML (DOCX, XLSX,
// PPTX), OpenDocument (ODT, ODS, ODP, ODG) and plain zip files, whose
// entries are read as attachments of their own.
//
// Before any entry is inflated: the number of entries, every entry's ratio
// of stated to compressed size, and the stated sizes of what is to be read
// against what is left of the attachment's budget. While inflating: no
// entry gives more than its stated size, and the budget is counted down by
// what was actually inflated.
#include "extract/ExtractInternal.h"

#include <QStringList>

#include <zip.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace ExtractDetail {

namespace {

// An entry as the zip directory states it, copied out by stat(). The sizes are claims until read()
// has inflated the data.
struct ZipEntry {
    QString name;
    quint64 size = 0;
    quint64 compressedSize = 0;
    bool encrypted = false;
    bool directory = false;
};

// Stopped means goOn declined the entry, which is no failure. OverBudget is decided before the
// entry is opened, Lying when more data comes out than was stated, and Damaged when libzip cannot
// open or inflate the entry.
enum class ReadResult { Ok, Stopped, Encrypted, OverBudget, Lying, Damaged };

class ZipArchive {
public:
    // libzip reads straight from the given bytes without copying them, so they must outlive this
    // object. A failure leaves m_zip null and the reason in m_error; callers ask isOpen() first.
    explicit ZipArchive(const QByteArray &bytes)
    {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t *source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
        if (source) {
            m_zip = zip_open_from_source(source, ZIP_RDONLY, &error);
            // Only a successful open takes over the source, so after a failed one it is still ours
            // to free.
            if (!m_zip)
                zip_source_free(source);
        }
        if (!m_zip)
            m_error = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
    }
    ~ZipArchive()
    {
        // Closes without writing anything back, and releases the source too.
        if (m_zip)
            zip_discard(m_zip);
    }
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    bool isOpen() const { return m_zip != nullptr; }
    QString error() const { return m_error; }
    qint64 count() const { return m_zip ? zip_get_num_entries(m_zip, 0) : 0; }

    // Fills m_entries, which find(), numbered() and read() work from, so it has to run once before
    // them. An entry's position there is also its libzip index.
    bool stat()
    {
        const qint64 n = count();
        // extractZip has checked the count against maxZipEntries by now, which bounds this
        // allocation.
        m_entries.reserve(size_t(n));
        for (qint64 i = 0; i < n; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(m_zip, zip_uint64_t(i), 0, &st) != 0)
                return false;
            ZipEntry e;
            const char *name = zip_get_name(m_zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
            e.name = name ? QString::fromUtf8(name) : QString();
            // A size that is not stated counts as 0. read() then asks for one byte, and any data
            // at all makes the entry Lying.
            e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
            e.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
            e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
            e.directory = e.name.endsWith(u'/');
            m_entries.push_back(e);
        }
        return true;
    }
    const std::vector<ZipEntry> &entries() const { return m_entries; }

    // The match is exact, including case. Of entries with the same name the first is found; -1
    // means there is none.
    int find(const QString &name) const
    {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].name == name)
                return int(i);
        }
        return -1;
    }

    // Entries named prefix + number + suffix, in the order of their numbers.
    std::vector<int> numbered(const QString &prefix, const QString &suffix) const
    {
        std::vector<std::pair<qint64, int>> found;
        for (size_t i = 0; i < m_entries.size(); ++i) {
            const QString &name = m_entries[i].name;
            // The length test demands at least one character between prefix and suffix, and keeps
            // the length passed to sliced() below from going negative when the two overlap in a
            // short name.
            if (!name.startsWith(prefix) || !name.endsWith(suffix) || name.size() <= prefix.size() + suffix.size())
                continue;
            bool ok = false;
            // For "word/header12.xml" this is "12". A name with anything but a number there is
            // left out.
            const qint64 number = QStringView(name).sliced(prefix.size(), name.size() - prefix.size() - suffix.size()).toLongLong(&ok);
            if (ok && number >= 0)
                found.push_back({number, int(i)});
        }
        // Sorting by number puts sheet2 before sheet10, which sorting by name would not. Equal
        // numbers, such as 1 and 01, keep their directory order.
        std::sort(found.begin(), found.end());
        std::vector<int> out;
        for (const auto &f : found)
            out.push_back(f.second);
        return out;
    }

    // Inflates entry index into out, at most its stated size and at most
    // budget bytes (counted down by what was inflated). goOn, when given,
    // sees the first chunk and may stop the reading there.
    ReadResult read(int index, QByteArray &out, qint64 &budget, QString &why,
                    const std::function<bool(QByteArrayView)> &goOn = {})
    {
        out.clear();
        const ZipEntry &entry = m_entries[size_t(index)];
        if (entry.encrypted)
            return ReadResult::Encrypted;
        // A stated size of 2^63 or more turns negative in the cast and is refused here as well.
        // Past this line the stated size fits the budget, so counting down below cannot take the
        // budget under zero.
        if (qint64(entry.size) < 0 || qint64(entry.size) > budget)
            return ReadResult::OverBudget;
        zip_file_t *file = zip_fopen_index(m_zip, zip_uint64_t(index), 0);
        if (!file) {
            zip_error_t *error = zip_get_error(m_zip);
            const int code = zip_error_code_zip(error);
            // The message is copied before the error is cleared, because libzip owns the string.
            why = QString::fromUtf8(zip_error_strerror(error));
            zip_error_clear(m_zip);
            return (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD) ? ReadResult::Encrypted : ReadResult::Damaged;
        }
        const qint64 stated = qint64(entry.size);
        // At most 1 MiB is set aside up front, so a large stated size alone does not claim memory;
        // beyond that the array grows with the data that really arrives.
        out.reserve(qsizetype(std::min<qint64>(stated, 1 << 20)));
        ReadResult result = ReadResult::Ok;
        bool first = true;
        char chunk[65536];
        for (;;) {
            // One byte more than stated is asked for: it shows a size that lies.
            const qint64 want = std::min<qint64>(sizeof chunk, stated - out.size() + 1);
            // With 100000 bytes stated, full reads ask for 65536, then 34465. If 34464 come, the
            // total is exact and the next read asks for 1 byte, expecting the end. The request is
            // at least 1 each time, so a result of 0 means the end of the data.
            const zip_int64_t got = zip_fread(file, chunk, zip_uint64_t(want));
            if (got < 0) {
                why = QString::fromUtf8(zip_file_strerror(file));
                result = ReadResult::Damaged;
                break;
            }
            if (got == 0)
                break;
            // Tested before appending, so out does not grow past the stated size and the surplus
            // is not charged to the budget.
            if (out.size() + got > stated) {
                result = ReadResult::Lying;
                break;
            }
            out.append(chunk, qsizetype(got));
            budget -= got;
            // Asked once, with at most 65536 bytes. An empty entry ends the loop earlier and is Ok
            // without being asked about. What was inflated before a stop stays charged to the
            // budget.
            if (first && goOn) {
                first = false;
                if (!goOn(out)) {
                    result = ReadResult::Stopped;
                    break;
                }
            }
        }
        zip_fclose(file);
        return result;
    }

private:
    zip_t *m_zip = nullptr;
    QString m_error;
    std::vector<ZipEntry> m_entries;
};

// Long entry names are cut to 200 UTF-16 units, which keeps the reasons short.
QString quoted(const QString &name)
{
    return QStringLiteral("\u201C%1\u201D").arg(name.left(200));
}

// What a read that did not give the entry means for the whole attachment;
// Indexed when the reading may go on without it.
Outcome readFailure(ReadResult result, const ZipEntry &entry, const QString &why, const QString &format, const Context &ctx)
{
    switch (result) {
    case ReadResult::Encrypted:
        return outcome(ExtractedText::Status::Encrypted, format, QStringLiteral("the zip entry %1 is encrypted").arg(quoted(entry.name)));
    case ReadResult::OverBudget:
        return outcome(ExtractedText::Status::LimitReached, format,
                       QStringLiteral("the zip entries would inflate to more than %1").arg(extractSizeText(ctx.limits.maxZipTotalBytes)));
    case ReadResult::Lying:
        return outcome(ExtractedText::Status::Failed, format,
                       QStringLiteral("the zip entry %1 holds more than the %2 its header states")
                           .arg(quoted(entry.name), extractSizeText(qint64(entry.size))));
    case ReadResult::Damaged:
        return outcome(ExtractedText::Status::Failed, format,
                       QStringLiteral("the zip entry %1 could not be read (%2)").arg(quoted(entry.name), why));
    case ReadResult::Ok:
    case ReadResult::Stopped:
        break;
    }
    return outcome(ExtractedText::Status::Indexed, format);
}

// The stated sizes of the entries to be read, against the budget.
bool fitsBudget(const ZipArchive &zip, const std::vector<int> &parts, const Context &ctx)
{
    // The cap of 2^62 keeps a huge stated size from turning negative in the cast, where it would
    // lower the total. Comparing after each addition ends the sum at the first entry that does not
    // fit.
    qint64 total = 0;
    for (int i : parts) {
        total += qint64(std::min<quint64>(zip.entries()[size_t(i)].size, quint64(1) << 62));
        if (total > *ctx.zipBytesLeft)
            return false;
    }
    return true;
}

// The reason names the configured total, although the comparison was with what earlier reads and
// enclosing zip files have left of it.
Outcome overBudget(const QString &format, const Context &ctx)
{
    return outcome(ExtractedText::Status::LimitReached, format,
                   QStringLiteral("the zip entries would inflate to more than %1").arg(extractSizeText(ctx.limits.maxZipTotalBytes)));
}

using PartReader = std::function<Outcome(const QByteArray &, const QString &)>;

// Reads the given parts in turn through readPart. A failure of the first
// (the main part) is the file's; later parts that fail are left out.
Outcome readParts(ZipArchive &zip, const std::vector<int> &parts, const QString &format, Context &ctx,
                  const PartReader &readPart)
{
    // Checked for all parts together, so a file that cannot be read whole within the budget is
    // refused before any of its parts is inflated.
    if (!fitsBudget(zip, parts, ctx))
        return overBudget(format, ctx);
    bool firstPart = true;
    for (int i : parts) {
        // A full sink is no failure here: the text so far stands and the result is Indexed.
        if (ctx.sink.full())
            break;
        const ZipEntry &entry = zip.entries()[size_t(i)];
        QByteArray xml;
        QString why;
        const ReadResult result = zip.read(i, xml, *ctx.zipBytesLeft, why);
        if (result != ReadResult::Ok) {
            Outcome failed = readFailure(result, entry, why, format, ctx);
            // A limit or a false size ends the reading at any part. An encrypted or damaged part
            // does so only in first place; later it is skipped.
            if (firstPart || failed.status == ExtractedText::Status::LimitReached || result == ReadResult::Lying)
                return failed;
            continue;
        }
        Outcome part = readPart(xml, entry.name);
        // The XML readers name a fixed format, for example "odt" for every OpenDocument kind, so
        // the caller's format replaces it.
        part.format = format;
        if (part.status != ExtractedText::Status::Indexed && (firstPart || part.status == ExtractedText::Status::LimitReached))
            return part;
        firstPart = false;
    }
    return outcome(ExtractedText::Status::Indexed, format);
}

// The order of parts is the order of the text: body, notes, comments, headers, footers. When the
// sink fills up, the body has gone in first. extractZip calls this only after finding
// word/document.xml, so the first index is valid.
Outcome readDocx(ZipArchive &zip, Context &ctx)
{
    std::vector<int> parts{zip.find(QStringLiteral("word/document.xml"))};
    for (const char *name : {"word/footnotes.xml", "word/endnotes.xml", "word/comments.xml"}) {
        const int i = zip.find(QLatin1String(name));
        if (i >= 0)
            parts.push_back(i);
    }
    for (const char *kind : {"word/header", "word/footer"}) {
        for (int i : zip.numbered(QLatin1String(kind), QStringLiteral(".xml")))
            parts.push_back(i);
    }
    return readParts(zip, parts, QStringLiteral("docx"), ctx, [&](const QByteArray &xml, const QString &name) {
        ctx.sink.paragraphBreak();
        return wordXmlText(xml, name, ctx);
    });
}

// The shared strings must be read before the sheets, because a cell of type "s" holds only an
// index into them: the value 3 stands for the fourth string. Both kinds of part go through one
// reader, which fills strings from the first and looks them up for the rest.
Outcome readXlsx(ZipArchive &zip, Context &ctx)
{
    const QString format = QStringLiteral("xlsx");
    std::vector<int> parts;
    const int shared = zip.find(QStringLiteral("xl/sharedStrings.xml"));
    if (shared >= 0)
        parts.push_back(shared);
    for (int i : zip.numbered(QStringLiteral("xl/worksheets/sheet"), QStringLiteral(".xml")))
        parts.push_back(i);
    // No sheets, with or without shared strings, is a readable workbook without text.
    if (parts.empty() || (shared >= 0 && parts.size() == 1))
        return outcome(ExtractedText::Status::Indexed, format);
    QStringList strings;
    return readParts(zip, parts, format, ctx, [&](const QByteArray &xml, const QString &name) {
        if (name == u"xl/sharedStrings.xml")
            return sharedStringsXml(xml, name, ctx, strings);
        ctx.sink.paragraphBreak();
        return sheetXmlText(xml, name, strings, ctx);
    });
}

// Slides are read in the order of the numbers in their names. A presentation without slides is
// Indexed with no text.
Outcome readPptx(ZipArchive &zip, Context &ctx)
{
    const std::vector<int> slides = zip.numbered(QStringLiteral("ppt/slides/slide"), QStringLiteral(".xml"));
    if (slides.empty())
        return outcome(ExtractedText::Status::Indexed, QStringLiteral("pptx"));
    return readParts(zip, slides, QStringLiteral("pptx"), ctx, [&](const QByteArray &xml, const QString &name) {
        ctx.sink.paragraphBreak();
        return slideXmlText(xml, name, ctx);
    });
}

// An empty result means the entry names no OpenDocument type, and extractZip then goes on to read
// a plain zip file.
QString openDocumentFormat(QByteArrayView mimetype)
{
    const QByteArrayView prefix("application/vnd.oasis.opendocument.");
    if (!mimetype.startsWith(prefix))
        return {};
    // Trimming allows for a line end after the type. Comparing only the start lets variants
    // through: "text-template" is read as odt. Kinds not listed below become "odf" and are still
    // read through content.xml.
    const QByteArrayView kind = mimetype.sliced(prefix.size()).trimmed();
    if (kind.startsWith("text"))
        return QStringLiteral("odt");
    if (kind.startsWith("spreadsheet"))
        return QStringLiteral("ods");
    if (kind.startsWith("presentation"))
        return QStringLiteral("odp");
    if (kind.startsWith("graphics"))
        return QStringLiteral("odg");
    return QStringLiteral("odf");
}

Outcome readOpenDocument(ZipArchive &zip, const QString &format, Context &ctx)
{
    const int manifest = zip.find(QStringLiteral("META-INF/manifest.xml"));
    const int content = zip.find(QStringLiteral("content.xml"));
    if (content < 0)
        return outcome(ExtractedText::Status::Failed, format, QStringLiteral("the OpenDocument file has no content.xml"));
    std::vector<int> parts{content};
    // The manifest joins the list only for this sum, so that both entries are known to fit before
    // either is inflated. readParts later checks content.xml again against what the manifest left.
    if (manifest >= 0)
        parts.insert(parts.begin(), manifest);
    if (!fitsBudget(zip, parts, ctx))
        return overBudget(format, ctx);
    // The manifest is looked at before content.xml, so that encrypted content is reported as
    // Encrypted instead of failing as malformed XML. Without a manifest this check is skipped.
    if (manifest >= 0) {
        QByteArray xml;
        QString why;
        const ReadResult result = zip.read(manifest, xml, *ctx.zipBytesLeft, why);
        if (result != ReadResult::Ok)
            return readFailure(result, zip.entries()[size_t(manifest)], why, format, ctx);
        // OpenDocument encrypts the parts itself; the manifest says so.
        if (xml.contains("encryption-data"))
            return outcome(ExtractedText::Status::Encrypted, format, QStringLiteral("the OpenDocument file is encrypted"));
    }
    return readParts(zip, {content}, format, ctx, [&](const QByteArray &xml, const QString &name) {
        return openDocumentXmlText(xml, name, ctx);
    });
}

// Names whose entries are not even inflated to be looked at.
bool isKnownBinaryName(const QString &name)
{
    static const char *const kBinary[] = {
        ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp", ".heic", ".ico",
        ".mp3", ".wav", ".ogg", ".flac", ".m4a", ".aac", ".mp4", ".mov", ".avi", ".mkv", ".webm",
        ".exe", ".dll", ".so", ".o", ".a", ".bin", ".iso", ".img", ".dmg", ".class", ".jar",
        ".gz", ".tgz", ".bz2", ".xz", ".7z", ".rar", ".zst", ".ttf", ".otf", ".woff", ".woff2",
    };
    // Only the end of the name counts, in any case, so "PHOTO.JPG" matches. A match costs nothing
    // from the inflating budget.
    for (const char *ext : kBinary) {
        if (name.endsWith(QLatin1String(ext), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// A plain zip file: each entry's name on a line, then its text when it is
// of a format that is read.
Outcome readPlainZip(ZipArchive &zip, Context &ctx)
{
    const QString format = QStringLiteral("zip");
    int encrypted = 0;
    int read = 0;
    const auto &entries = zip.entries();
    for (size_t i = 0; i < entries.size() && !ctx.sink.full(); ++i) {
        const ZipEntry &entry = entries[i];
        if (entry.directory)
            continue;
        // The name goes in before any test of the entry, so encrypted, binary and unreadable
        // entries can still be found by name.
        ctx.sink.paragraphBreak();
        ctx.sink.append(entry.name);
        ctx.sink.lineBreak();
        if (entry.encrypted) {
            ++encrypted;
            continue;
        }
        if (isKnownBinaryName(entry.name))
            continue;
        QByteArray data;
        QString why;
        // looksReadable judges the first chunk, so an entry it turns down is not inflated any
        // further.
        const ReadResult result = zip.read(int(i), data, *ctx.zipBytesLeft, why, [&](QByteArrayView prefix) {
            return looksReadable(prefix, entry.name);
        });
        // One unreadable entry does not spoil the others; only its name is kept.
        if (result == ReadResult::Stopped || result == ReadResult::Damaged)
            continue;
        if (result == ReadResult::Encrypted) {
            ++encrypted;
            continue;
        }
        // What is left is OverBudget or Lying, and either one ends the whole file.
        if (result != ReadResult::Ok)
            return readFailure(result, entry, why, format, ctx);
        // The inner read shares this sink, budget and zip depth through ctx, so a zip file inside
        // this one draws on the same limits. Its text lands right below the name written above.
        const Outcome inner = extractAny(data, QString(), QString(), entry.name, ctx);
        // The entry's name is put before the inner reason, so with nested zip files the reason
        // reads as a path to the entry that hit the limit.
        if (inner.status == ExtractedText::Status::LimitReached)
            return outcome(ExtractedText::Status::LimitReached, format, QStringLiteral("%1: %2").arg(entry.name.left(200), inner.reason));
        if (inner.status == ExtractedText::Status::Encrypted)
            ++encrypted;
        else if (inner.status == ExtractedText::Status::Indexed)
            ++read;
    }
    // The file counts as Encrypted only when no entry was read. With three encrypted entries and
    // one read it is Indexed, and the reason mentions the three.
    if (encrypted > 0 && read == 0)
        return outcome(ExtractedText::Status::Encrypted, format, QStringLiteral("the zip file's entries are encrypted"));
    if (encrypted > 0)
        return outcome(ExtractedText::Status::Indexed, format, QStringLiteral("%1 of its entries are encrypted and were not read").arg(encrypted));
    return outcome(ExtractedText::Status::Indexed, format);
}

} // namespace

// The checks run from cheap to costly: depth, opening, entry count, directory, ratios. Only then
// is an entry inflated, first of all to settle the format.
Outcome extractZip(const QByteArray &bytes, Context &ctx)
{
    QString format = QStringLiteral("zip");
    // zipDepth counts the zip files already open around this one. With a limit of 2, the outer
    // file (0) and one inside it (1) are opened, and one inside that (2) is not.
    if (ctx.zipDepth >= ctx.limits.maxZipDepth) {
        return outcome(ExtractedText::Status::Unsupported, format,
                       QStringLiteral("a zip file inside %1 others is not opened").arg(ctx.zipDepth));
    }
    ZipArchive zip(bytes);
    if (!zip.isOpen())
        return outcome(ExtractedText::Status::Failed, format, QStringLiteral("the zip file could not be read (%1)").arg(zip.error()));
    const qint64 count = zip.count();
    if (count > ctx.limits.maxZipEntries) {
        return outcome(ExtractedText::Status::LimitReached, format,
                       QStringLiteral("the zip file has %1 entries, more than the %2 that are read").arg(count).arg(ctx.limits.maxZipEntries));
    }
    if (!zip.stat())
        return outcome(ExtractedText::Status::Failed, format, QStringLiteral("the zip file's directory could not be read"));
    for (const ZipEntry &entry : zip.entries()) {
        // Small entries may have any ratio, since even a very high one yields little data.
        if (entry.directory || qint64(entry.size) <= ctx.limits.zipRatioFloorBytes)
            continue;
        // The zero test comes first because it guards the division. The division drops the
        // remainder: with a limit of 100, 1009 bytes from 10 give 100 and pass, while 1010 give
        // 101 and are refused.
        if (entry.compressedSize == 0 || entry.size / entry.compressedSize > quint64(ctx.limits.maxZipRatio)) {
            return outcome(ExtractedText::Status::LimitReached, format,
                           QStringLiteral("the zip entry %1 would inflate from %2 to %3, more than %4 times")
                               .arg(quoted(entry.name), extractSizeText(qint64(entry.compressedSize)),
                                    extractSizeText(qint64(std::min<quint64>(entry.size, quint64(1) << 62))))
                               .arg(ctx.limits.maxZipRatio));
        }
    }

    // Raises the depth for everything read below and restores it on each of the returns, so
    // entries read after a nested zip file see the right depth.
    struct DepthGuard {
        int &depth;
        explicit DepthGuard(int &d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(ctx.zipDepth);

    // Office files are tried first, by their main part. A zip file with [Content_Types].xml but
    // none of these parts goes on to the tests below.
    if (zip.find(QStringLiteral("[Content_Types].xml")) >= 0) {
        if (zip.find(QStringLiteral("word/document.xml")) >= 0)
            return readDocx(zip, ctx);
        if (zip.find(QStringLiteral("xl/workbook.xml")) >= 0)
            return readXlsx(zip, ctx);
        if (zip.find(QStringLiteral("ppt/presentation.xml")) >= 0)
            return readPptx(zip, ctx);
    }
    const int mimetype = zip.find(QStringLiteral("mimetype"));
    // Anything over 256 bytes is not taken for a type name and is not inflated here. A mimetype
    // entry that cannot be read is no failure either: the file is then read as a plain zip file.
    if (mimetype >= 0 && zip.entries()[size_t(mimetype)].size <= 256) {
        QByteArray type;
        QString why;
        if (zip.read(mimetype, type, *ctx.zipBytesLeft, why) == ReadResult::Ok) {
            format = openDocumentFormat(type);
            if (!format.isEmpty())
                return readOpenDocument(zip, format, ctx);
        }
    }
    return readPlainZip(zip, ctx);
}

} // namespace ExtractDetail
