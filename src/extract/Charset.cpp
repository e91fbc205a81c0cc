#include "extract/Charset.h"

#include <QStringDecoder>

#include <cerrno>
#include <iconv.h>

namespace ExtractDetail {

namespace {

// windows-1252's 0x80..0x9F; the five bytes it leaves undefined keep their
// Latin-1 code points, as browsers do.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

qint64 utf8Length(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80)
        return 1;
    if (u < 0x800)
        return 2;
    if (QChar::isSurrogate(u))
        return 2; // four for the pair
    return 3;
}

// Cuts text where its UTF-8 passes maxUtf8Bytes, keeping surrogate pairs whole.
void cutToUtf8(QString &text, qint64 maxUtf8Bytes)
{
    if (maxUtf8Bytes < 0)
        return;
    qint64 used = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        used += utf8Length(text.at(i));
        if (used > maxUtf8Bytes) {
            if (i > 0 && text.at(i).isLowSurrogate())
                --i;
            text.truncate(i);
            return;
        }
    }
}

// A prefix of bytes long enough to give maxUtf8Bytes of text: every
// character of every charset here is at most four bytes and gives at least
// one byte of UTF-8.
QByteArrayView enoughOf(QByteArrayView bytes, qint64 maxUtf8Bytes)
{
    if (maxUtf8Bytes < 0 || bytes.size() / 4 <= maxUtf8Bytes)
        return bytes;
    return bytes.first(qsizetype(maxUtf8Bytes * 4 + 4));
}

QString qtDecode(QStringConverter::Encoding encoding, QByteArrayView bytes)
{
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

} // namespace

bool isValidUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        int more;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates, past U+10FFFF.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += more + 1;
    }
    return true;
}

QString decodeWindows1252(QByteArrayView bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    QChar *p = out.data();
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        *p++ = (b >= 0x80 && b < 0xA0) ? QChar(kWindows1252High[b - 0x80]) : QChar(b);
    }
    return out;
}

QString charsetLabel(const QString &label)
{
    QString name = label.trimmed().toLower();
    if (name.size() >= 2 && (name.front() == u'"' || name.front() == u'\'') && name.back() == name.front())
        name = name.mid(1, name.size() - 2).trimmed();
    if (name.isEmpty() || name.size() > 40)
        return {};
    for (QChar c : name) {
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'_'
                        || c == u':' || c == u'+' || c == u'(' || c == u')' || c == u'-';
        if (!ok)
            return {};
    }
    if (!name.front().isLetterOrNumber())
        return {};
    static const char *const kLatin1[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1",
                                          "cp819", "ibm819", "windows-1252", "cp1252", "x-cp1252"};
    for (const char *alias : kLatin1) {
        if (name == QLatin1String(alias))
            return QStringLiteral("windows-1252");
    }
    static const char *const kUnknown[] = {"us-ascii", "ascii", "ansi_x3.4-1968", "us", "unknown-8bit",
                                           "x-unknown", "unknown", "default", "x-user-defined"};
    for (const char *alias : kUnknown) {
        if (name == QLatin1String(alias))
            return {};
    }
    if (name == u"utf8")
        return QStringLiteral("utf-8");
    return name;
}

CharsetDecoder::CharsetDecoder(const QString &label)
{
    const QString name = charsetLabel(label);
    if (name.isEmpty())
        return;
    if (name == u"windows-1252")
        m_kind = Kind::Windows1252;
    else if (name == u"utf-8")
        m_kind = Kind::Utf8;
    else if (name == u"utf-16le")
        m_kind = Kind::Utf16Le;
    else if (name == u"utf-16be" || name == u"utf-16") // no BOM left: big-endian, as the standard says
        m_kind = Kind::Utf16Be;
    else if (name == u"utf-32le")
        m_kind = Kind::Utf32Le;
    else if (name == u"utf-32be" || name == u"utf-32")
        m_kind = Kind::Utf32Be;
    else {
        iconv_t cd = ::iconv_open("UTF-8", name.toLatin1().constData());
        if (cd == reinterpret_cast<iconv_t>(-1))
            return;
        m_iconv = cd;
        m_kind = Kind::Iconv;
    }
}

CharsetDecoder::~CharsetDecoder()
{
    if (m_iconv)
        ::iconv_close(static_cast<iconv_t>(m_iconv));
}

QString CharsetDecoder::decode(QByteArrayView bytes, qint64 maxUtf8Bytes)
{
    QString text;
    switch (m_kind) {
    case Kind::Invalid:
        return {};
    case Kind::Windows1252:
        text = decodeWindows1252(enoughOf(bytes, maxUtf8Bytes));
        break;
    case Kind::Utf8:
        text = qtDecode(QStringConverter::Utf8, enoughOf(bytes, maxUtf8Bytes));
        break;
    case Kind::Utf16Le:
        text = qtDecode(QStringConverter::Utf16LE, enoughOf(bytes, maxUtf8Bytes));
        break;
    case Kind::Utf16Be:
        text = qtDecode(QStringConverter::Utf16BE, enoughOf(bytes, maxUtf8Bytes));
        break;
    case Kind::Utf32Le:
        text = qtDecode(QStringConverter::Utf32LE, enoughOf(bytes, maxUtf8Bytes));
        break;
    case Kind::Utf32Be:
        text = qtDecode(QStringConverter::Utf32BE, enoughOf(bytes, maxUtf8Bytes));
        break;
    case Kind::Iconv: {
        auto cd = static_cast<iconv_t>(m_iconv);
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr); // initial state
        QByteArray utf8;
        char buffer[16384];
        char *in = const_cast<char *>(bytes.data());
        size_t inLeft = size_t(bytes.size());
        static const char kReplacement[] = "\xEF\xBF\xBD";
        while (inLeft > 0 && (maxUtf8Bytes < 0 || utf8.size() <= maxUtf8Bytes)) {
            char *out = buffer;
            size_t outLeft = sizeof buffer;
            const size_t rc = ::iconv(cd, &in, &inLeft, &out, &outLeft);
            utf8.append(buffer, qsizetype(out - buffer));
            if (rc != size_t(-1))
                continue;
            if (errno == E2BIG)
                continue;
            // EILSEQ: a byte that is not of the charset; EINVAL: a character
            // cut short at the end. Either way one U+FFFD and on.
            utf8.append(kReplacement, 3);
            ++in;
            --inLeft;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        if (maxUtf8Bytes < 0 || utf8.size() <= maxUtf8Bytes) {
            char *out = buffer;
            size_t outLeft = sizeof buffer;
            ::iconv(cd, nullptr, nullptr, &out, &outLeft); // a stateful charset's closing bytes
            utf8.append(buffer, qsizetype(out - buffer));
        }
        text = QString::fromUtf8(utf8);
        break;
    }
    }
    cutToUtf8(text, maxUtf8Bytes);
    return text;
}

DecodedText decodeText(QByteArrayView bytes, const QString &declared, const QString &second, qint64 maxUtf8Bytes)
{
    struct Bom {
        const char *bytes;
        int size;
        const char *charset;
    };
    // UTF-32LE's mark starts with UTF-16LE's: it is looked at first.
    static const Bom kBoms[] = {
        {"\x00\x00\xFE\xFF", 4, "utf-32be"}, {"\xFF\xFE\x00\x00", 4, "utf-32le"},
        {"\xEF\xBB\xBF", 3, "utf-8"},        {"\xFE\xFF", 2, "utf-16be"},
        {"\xFF\xFE", 2, "utf-16le"},
    };
    for (const Bom &bom : kBoms) {
        if (bytes.startsWith(QByteArrayView(bom.bytes, bom.size))) {
            CharsetDecoder decoder(QLatin1String(bom.charset));
            return {decoder.decode(bytes.sliced(bom.size), maxUtf8Bytes), QString::fromLatin1(bom.charset).toUpper()};
        }
    }
    for (const QString &label : {declared, second}) {
        CharsetDecoder decoder(label);
        if (decoder.isValid())
            return {decoder.decode(bytes, maxUtf8Bytes), charsetLabel(label)};
    }
    const bool utf8 = isValidUtf8(bytes);
    CharsetDecoder decoder(utf8 ? QStringLiteral("utf-8") : QStringLiteral("windows-1252"));
    return {decoder.decode(bytes, maxUtf8Bytes), utf8 ? QStringLiteral("utf-8") : QStringLiteral("windows-1252")};
}

} // namespace ExtractDetail
