#include "parts/MessageParts.h"

#include "common/Sha256.h"

#include <QSet>
#include <QStringList>

#include <gmime/gmime.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr qsizetype kChunk = 64 * 1024;

void setUpGMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref>;

struct FreeParserOptions {
    void operator()(GMimeParserOptions *options) const { g_mime_parser_options_free(options); }
};
struct FreeFormatOptions {
    void operator()(GMimeFormatOptions *options) const { g_mime_format_options_free(options); }
};
struct GFree {
    void operator()(char *text) const { g_free(text); }
};

QString text(const char *utf8)
{
    return utf8 ? QString::fromUtf8(utf8) : QString();
}

QString sizeText(qint64 bytes)
{
    constexpr qint64 mb = 1LL << 20;
    if (bytes >= mb && bytes % mb == 0)
        return QStringLiteral("%1 MB").arg(bytes / mb);
    return QStringLiteral("%1 bytes").arg(bytes);
}

bool isLineSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The line [begin, end) without its leading "--" and trailing white space,
// or a null view when it does not start with "--".
QByteArrayView delimiterToken(QByteArrayView data, qsizetype begin, qsizetype end)
{
    if (end - begin < 2 || data[begin] != '-' || data[begin + 1] != '-')
        return {};
    while (end > begin + 2 && isLineSpace(data[end - 1]))
        --end;
    return data.sliced(begin + 2, end - begin - 2);
}

// Calls line(begin, end) for each line of data from `from` (end excludes
// the '\n'); stops when it returns false.
template <typename Line>
void forEachLine(QByteArrayView data, qsizetype from, Line &&line)
{
    const qsizetype n = data.size();
    qsizetype pos = from;
    while (pos < n) {
        const void *nl = std::memchr(data.data() + pos, '\n', size_t(n - pos));
        const qsizetype end = nl ? static_cast<const char *>(nl) - data.data() : n;
        if (!line(pos, end))
            return;
        pos = end + 1;
    }
}

// The boundaries the message declares anywhere (a superset of those GMime
// reads). False when a declaration is in a form read here only roughly
// (RFC 2231 or encoded words): every "--" line is then counted.
bool declaredBoundaries(QByteArrayView data, QSet<QByteArray> *out)
{
    static const char word[] = "boundary";
    const qsizetype n = data.size();
    const qsizetype w = qsizetype(sizeof word) - 1;
    for (qsizetype i = 0; i + w < n; ++i) {
        if ((data[i] | 0x20) != 'b')
            continue;
        qsizetype k = 1;
        while (k < w && (data[i + k] | 0x20) == word[k])
            ++k;
        if (k < w)
            continue;
        qsizetype j = i + w;
        while (j < n && (data[j] == ' ' || data[j] == '\t'))
            ++j;
        if (j < n && data[j] == '*')
            return false;
        if (j >= n || data[j] != '=')
            continue;
        ++j;
        while (j < n && (isLineSpace(data[j]) || data[j] == '\n'))
            ++j;
        QByteArray value;
        if (j < n && data[j] == '"') {
            for (++j; j < n && data[j] != '"' && data[j] != '\n'; ++j) {
                if (data[j] == '\\' && j + 1 < n)
                    ++j;
                value += data[j];
            }
        } else {
            while (j < n && data[j] != ';' && data[j] != '\n' && data[j] != '\r')
                value += data[j++];
            const qsizetype space = value.indexOf(' ');
            if (space > 0)
                out->insert(value.left(space));
        }
        if (value.contains("=?"))
            return false;
        out->insert(value);
        out->insert(value.trimmed());
        i = j - 1;
    }
    return true;
}

// How much of the message GMime reads: all of it, unless more than `cap`
// lines open a part; then the bytes before the first line past the cap
// (without the line break before it, which belongs to that line).
qsizetype readableLength(QByteArrayView data, qsizetype cap)
{
    qsizetype dashLines = 0;
    forEachLine(data, 0, [&](qsizetype begin, qsizetype end) {
        if (!delimiterToken(data, begin, end).isNull())
            ++dashLines;
        return dashLines <= cap;
    });
    if (dashLines <= cap)
        return data.size();

    QSet<QByteArray> boundaries;
    const bool exact = declaredBoundaries(data, &boundaries);
    qsizetype opening = 0;
    qsizetype cut = data.size();
    forEachLine(data, 0, [&](qsizetype begin, qsizetype end) {
        const QByteArrayView token = delimiterToken(data, begin, end);
        if (token.isNull() || (exact && !boundaries.contains(token.toByteArray())))
            return true;
        if (++opening <= cap)
            return true;
        cut = begin;
        if (cut > 0 && data[cut - 1] == '\n')
            --cut;
        if (cut > 0 && data[cut - 1] == '\r')
            --cut;
        return false;
    });
    return cut;
}

// One parse of an original, read in place: the GByteArray only points at
// the QByteArray's bytes (GMime's memory stream reads them through it and,
// not owning it, never writes or frees them).
class Parsed
{
public:
    Parsed(const QByteArray &original, int maxParts)
    {
        setUpGMime();
        if (original.isEmpty()) {
            problems << QStringLiteral("the message is empty");
            return;
        }
        if (quint64(original.size()) > quint64(G_MAXUINT)) {
            problems << QStringLiteral("the message is too large to read its parts");
            return;
        }
        data = QByteArrayView(original);
        const qsizetype cap = 2 * qsizetype(qMax(maxParts, 0)) + 1000;
        const qsizetype length = readableLength(data, cap);
        if (length < data.size()) {
            problems << QStringLiteral("more than %1 lines open a part: the parts after byte %2 are not read")
                            .arg(cap)
                            .arg(length);
            truncated = true;
            data = data.first(length);
        }

        view = g_byte_array_new();
        view->data = reinterpret_cast<guint8 *>(const_cast<char *>(data.data()));
        view->len = guint(data.size());
        stream.reset(g_mime_stream_mem_new());
        g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), view);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);

        options.reset(g_mime_parser_options_new());
        g_mime_parser_options_set_warning_callback(options.get(), &Parsed::warned, this);
        parser.reset(g_mime_parser_new_with_stream(stream.get()));
        message.reset(g_mime_parser_construct_message(parser.get(), options.get()));
        if (!message)
            problems << QStringLiteral("no message could be read from the bytes");
    }

    ~Parsed()
    {
        message.reset();
        parser.reset();
        stream.reset();
        if (view) {
            view->data = nullptr;
            view->len = 0;
            g_byte_array_free(view, TRUE);
        }
    }

    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    GMimeObject *body() const { return message ? g_mime_message_get_mime_part(message.get()) : nullptr; }

    QByteArrayView data; // the bytes GMime read
    QStringList problems;
    bool truncated = false;

private:
    static void warned(gint64, GMimeParserWarning code, const gchar *, gpointer self)
    {
        auto *parsed = static_cast<Parsed *>(self);
        if (code == GMIME_CRIT_NESTING_OVERFLOW && !parsed->nestingOverflow) {
            parsed->nestingOverflow = true;
            parsed->truncated = true;
            parsed->problems << QStringLiteral("parts nested too deep for the MIME reader: the deepest are not read");
        }
    }

    GByteArray *view = nullptr;
    GPtr<GMimeStream> stream;
    std::unique_ptr<GMimeParserOptions, FreeParserOptions> options;
    GPtr<GMimeParser> parser;
    GPtr<GMimeMessage> message;
    bool nestingOverflow = false;
};

// The encapsulated message's bytes in the original: from its first
// header to the line break before the next line that is a boundary of a
// multipart around it (GMime's own rule for where a part ends), or to the
// end. nullopt when GMime gives no place to start from.
std::optional<QByteArrayView> messageSpan(const Parsed &parsed, GMimeMessage *message,
                                          const QList<QByteArray> &boundaries)
{
    GMimeHeaderList *headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    if (!headers || g_mime_header_list_get_count(headers) == 0)
        return std::nullopt;
    GMimeHeader *first = g_mime_header_list_get_header_at(headers, 0);
    const gint64 start = first ? g_mime_header_get_offset(first) : -1;
    const char *rawName = first ? g_mime_header_get_raw_name(first) : nullptr;
    const QByteArrayView data = parsed.data;
    if (start < 0 || start >= data.size() || !rawName || !data.sliced(qsizetype(start)).startsWith(rawName))
        return std::nullopt;

    qsizetype end = data.size();
    if (!boundaries.isEmpty()) {
        forEachLine(data, qsizetype(start), [&](qsizetype begin, qsizetype lineEnd) {
            const QByteArrayView token = delimiterToken(data, begin, lineEnd);
            if (token.isNull())
                return true;
            for (const QByteArray &boundary : boundaries) {
                if (token == boundary
                    || (token.size() == boundary.size() + 2 && token.startsWith(boundary) && token.endsWith("--"))) {
                    end = begin;
                    if (end > start && data[end - 1] == '\n')
                        --end;
                    if (end > start && data[end - 1] == '\r')
                        --end;
                    return false;
                }
            }
            return true;
        });
    }
    return data.sliced(qsizetype(start), end - qsizetype(start));
}

// Feeds a leaf's decoded bytes to sink(const char *, qsizetype) in chunks
// until it returns false. `boundaries` are those of the multiparts around
// the leaf, innermost last.
template <typename Sink>
void decodeLeaf(const Parsed &parsed, GMimeObject *leaf, const QList<QByteArray> &boundaries, Sink &&sink)
{
    if (GMIME_IS_MESSAGE_PART(leaf)) {
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf));
        if (!message)
            return;
        if (const auto span = messageSpan(parsed, message, boundaries)) {
            for (qsizetype at = 0; at < span->size(); at += kChunk) {
                if (!sink(span->data() + at, qMin(kChunk, span->size() - at)))
                    return;
            }
            return;
        }
        // No header to start from: the message as GMime writes it again,
        // in the original's line endings.
        std::unique_ptr<GMimeFormatOptions, FreeFormatOptions> format(g_mime_format_options_new());
        if (parsed.data.indexOf("\r\n") >= 0)
            g_mime_format_options_set_newline_format(format.get(), GMIME_NEWLINE_FORMAT_DOS);
        GPtr<GMimeStream> out(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(message), format.get(), out.get());
        GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
        if (bytes && bytes->len > 0)
            sink(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
        return;
    }
    if (!GMIME_IS_PART(leaf))
        return;
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(leaf));
    GMimeStream *raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!raw)
        return;
    g_mime_stream_reset(raw);
    GPtr<GMimeStream> filtered;
    GMimeStream *source = raw;
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
        || encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        filtered.reset(g_mime_stream_filter_new(raw));
        GPtr<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
        source = filtered.get();
    }
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        const ssize_t got = g_mime_stream_read(source, buffer.get(), size_t(kChunk));
        if (got <= 0 || !sink(buffer.get(), qsizetype(got)))
            return;
    }
}

QString pathOf(const QString &prefix, int number)
{
    return prefix.isEmpty() ? QString::number(number) : prefix + u'.' + QString::number(number);
}

class Walker
{
public:
    Walker(const Parsed &parsed, const PartLimits &limits, PartList &out)
        : m_parsed(parsed), m_limits(limits), m_out(out), m_decodedLeft(qMax<qint64>(limits.maxDecodedBytes, 0))
    {
    }

    // The body of a message: a multipart's parts below prefix, or its one
    // part, prefix.1.
    void body(GMimeObject *root, const QString &prefix, int nesting, int depth)
    {
        if (!root)
            return;
        if (GMIME_IS_MULTIPART(root))
            children(GMIME_MULTIPART(root), prefix, nesting, depth);
        else
            part(root, pathOf(prefix, 1), nesting, depth);
    }

    void note(const QString &problem, bool truncates)
    {
        if (truncates)
            m_out.truncated = true;
        if (!m_problems.contains(problem))
            m_problems << problem;
    }

    QStringList problems() const { return m_problems; }

private:
    void children(GMimeMultipart *multipart, const QString &path, int nesting, int depth)
    {
        const int count = g_mime_multipart_get_count(multipart);
        if (count == 0) {
            note(path.isEmpty() ? QStringLiteral("the message is a multipart without parts (its boundary never appears)")
                                : QStringLiteral("part %1 is a multipart without parts (its boundary never appears)").arg(path),
                 false);
            return;
        }
        if (nesting + 1 > m_limits.maxNesting) {
            note(QStringLiteral("parts nested more than %1 deep: the deeper ones are not listed").arg(m_limits.maxNesting),
                 true);
            return;
        }
        m_boundaries.append(QByteArray(g_mime_multipart_get_boundary(multipart)));
        for (int i = 0; i < count && !m_stopped; ++i)
            part(g_mime_multipart_get_part(multipart, i), pathOf(path, i + 1), nesting + 1, depth);
        m_boundaries.removeLast();
    }

    void part(GMimeObject *object, const QString &path, int nesting, int depth)
    {
        if (!object)
            return;
        if (GMIME_IS_MULTIPART(object)) {
            children(GMIME_MULTIPART(object), path, nesting, depth);
            return;
        }
        leaf(object, path, depth);
        if (m_stopped || !GMIME_IS_MESSAGE_PART(object))
            return;
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (!message)
            return;
        if (depth + 1 > m_limits.maxMessageDepth) {
            note(QStringLiteral("messages nested more than %1 deep: the parts of the deeper ones are not listed")
                     .arg(m_limits.maxMessageDepth),
                 true);
            return;
        }
        if (nesting + 1 > m_limits.maxNesting) {
            note(QStringLiteral("parts nested more than %1 deep: the deeper ones are not listed").arg(m_limits.maxNesting),
                 true);
            return;
        }
        body(g_mime_message_get_mime_part(message), path, nesting + 1, depth + 1);
    }

    void leaf(GMimeObject *object, const QString &path, int depth)
    {
        if (m_out.parts.size() >= m_limits.maxParts) {
            note(QStringLiteral("more than %1 parts: the rest are not listed").arg(m_limits.maxParts), true);
            m_stopped = true;
            return;
        }
        MessagePart p;
        p.path = path;
        p.messageDepth = depth;
        const char *fileName = g_mime_object_get_content_disposition_parameter(object, "filename");
        if (!fileName || !*fileName)
            fileName = g_mime_object_get_content_type_parameter(object, "name");
        p.fileName = text(fileName);
        if (GMimeContentType *type = g_mime_object_get_content_type(object)) {
            std::unique_ptr<char, GFree> mime(g_mime_content_type_get_mime_type(type));
            p.contentType = text(mime.get()).toLower();
            p.charset = text(g_mime_content_type_get_parameter(type, "charset")).trimmed().toLower();
        }
        if (p.contentType.isEmpty())
            p.contentType = QStringLiteral("text/plain");
        const QString disposition = text(g_mime_object_get_disposition(object)).trimmed().toLower();
        if (disposition == u"inline" || disposition.isEmpty())
            p.disposition = disposition;
        else
            p.disposition = QStringLiteral("attachment");
        p.contentId = text(g_mime_object_get_content_id(object));

        if (!m_overBudget) {
            Sha256 hash;
            qint64 size = 0;
            bool over = false;
            decodeLeaf(m_parsed, object, m_boundaries, [&](const char *bytes, qsizetype n) {
                if (n > m_decodedLeft - size) {
                    over = true;
                    return false;
                }
                hash.addData(bytes, n);
                size += n;
                return true;
            });
            if (over) {
                m_overBudget = true;
            } else {
                m_decodedLeft -= size;
                p.decodedSize = size;
                p.sha256 = hash.result();
            }
        }
        if (m_overBudget) {
            p.decodedSize = -1;
            note(QStringLiteral("more than %1 decoded: the later parts have no size or hash")
                     .arg(sizeText(m_limits.maxDecodedBytes)),
                 true);
        }
        m_out.parts.append(std::move(p));
    }

    const Parsed &m_parsed;
    const PartLimits &m_limits;
    PartList &m_out;
    qint64 m_decodedLeft;
    QList<QByteArray> m_boundaries;
    QStringList m_problems;
    bool m_stopped = false;
    bool m_overBudget = false;
};

// The object at a path, with the boundaries of the multiparts around it.
class Finder
{
public:
    explicit Finder(QList<int> numbers) : m_numbers(std::move(numbers)) {}

    GMimeObject *inBody(GMimeObject *root, qsizetype at)
    {
        if (!root || at >= m_numbers.size())
            return nullptr;
        if (GMIME_IS_MULTIPART(root))
            return child(GMIME_MULTIPART(root), at);
        return m_numbers[at] == 1 ? inPart(root, at + 1) : nullptr;
    }

    QList<QByteArray> boundaries;

private:
    GMimeObject *child(GMimeMultipart *multipart, qsizetype at)
    {
        const int index = m_numbers[at] - 1;
        if (index >= g_mime_multipart_get_count(multipart))
            return nullptr;
        boundaries.append(QByteArray(g_mime_multipart_get_boundary(multipart)));
        return inPart(g_mime_multipart_get_part(multipart, index), at + 1);
    }

    GMimeObject *inPart(GMimeObject *object, qsizetype at)
    {
        if (!object || at == m_numbers.size())
            return object;
        if (GMIME_IS_MULTIPART(object))
            return child(GMIME_MULTIPART(object), at);
        if (GMIME_IS_MESSAGE_PART(object)) {
            GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            return message ? inBody(g_mime_message_get_mime_part(message), at) : nullptr;
        }
        return nullptr;
    }

    QList<int> m_numbers;
};

} // namespace

bool MessagePart::isAttachment() const
{
    return !fileName.isEmpty() || disposition == u"attachment";
}

bool MessagePart::isText() const
{
    return !isAttachment() && (contentType == u"text/plain" || contentType == u"text/html");
}

bool PartList::hasAttachment() const
{
    for (const MessagePart &part : parts) {
        if (part.isAttachment())
            return true;
    }
    return false;
}

PartList listParts(const QByteArray &original, const PartLimits &limits)
{
    PartList list;
    const Parsed parsed(original, limits.maxParts);
    Walker walker(parsed, limits, list);
    walker.body(parsed.body(), QString(), 0, 0);
    QStringList problems = parsed.problems;
    problems << walker.problems();
    list.truncated = list.truncated || parsed.truncated;
    list.problem = problems.join(QStringLiteral("; "));
    return list;
}

std::optional<QByteArray> partContent(const QByteArray &original, const QString &path, QString *error,
                                      qint64 maxBytes)
{
    const auto fail = [&](const QString &reason) -> std::optional<QByteArray> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    QList<int> numbers;
    for (const QString &piece : path.split(u'.')) {
        bool ok = false;
        const int number = piece.toInt(&ok);
        if (!ok || number < 1 || piece.startsWith(u'+'))
            return fail(QStringLiteral("\"%1\" is not a part number").arg(path));
        numbers.append(number);
    }

    const Parsed parsed(original, PartLimits{}.maxParts);
    Finder finder(numbers);
    GMimeObject *object = finder.inBody(parsed.body(), 0);
    if (!object)
        return fail(QStringLiteral("the message has no part %1").arg(path));
    if (GMIME_IS_MULTIPART(object))
        return fail(QStringLiteral("part %1 is a multipart: it has no content of its own").arg(path));

    QByteArray bytes;
    bool over = false;
    decodeLeaf(parsed, object, finder.boundaries, [&](const char *data, qsizetype n) {
        if (n > maxBytes - bytes.size()) {
            over = true;
            return false;
        }
        bytes.append(data, n);
        return true;
    });
    if (over)
        return fail(QStringLiteral("part %1 is larger than %2").arg(path, sizeText(maxBytes)));
    if (error)
        error->clear();
    return bytes;
}
