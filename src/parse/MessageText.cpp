#include "parse/MessageText.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Pop3Text {

QString decodeBytes(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    text = QString();  // freed before the second try: a large message is not held twice
    return QString::fromLatin1(bytes);
}

namespace {

// Length of the end of `bytes` that is the start of a UTF-8 sequence cut
// short (0 to 3 bytes): a lead byte followed by fewer continuation bytes
// than it announces.
qsizetype cutSequence(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    for (qsizetype back = 1; back <= 4 && back <= n; ++back) {
        const uchar c = uchar(bytes[n - back]);
        if ((c & 0xc0) == 0x80)
            continue;   // a continuation byte
        const qsizetype length = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
        return back < length ? back : 0;
    }
    return 0;
}

} // namespace

QString decodeBytes(const ByteSource &source, qsizetype size)
{
    // Either decoding gives at most one UTF-16 unit per byte (a four-byte
    // sequence gives two), so the text never grows past `size`; the decoder
    // asks for one unit more than a piece's length.
    QString text(size + 1, Qt::Uninitialized);
    QChar *const begin = text.data();
    QChar *out = begin;
    qsizetype seen = 0;
    auto take = [&](qsizetype n, qsizetype space) {
        seen += n;
        if (seen > size || (out - begin) + space > text.size())
            throw std::length_error("the source gave more bytes than it said");
    };

    // A decoder that keeps its state from piece to piece: a sequence split
    // between two pieces is decoded whole. One cut short by the end of the
    // bytes leaves no error behind, so the last bytes are looked at here.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    char tail[4];
    qsizetype tailSize = 0;
    source([&](QByteArrayView piece) {
        if (utf8.hasError() || piece.isEmpty())
            return;
        take(piece.size(), utf8.requiredSpace(piece.size()));
        out = utf8.appendToBuffer(out, piece);
        const qsizetype fresh = std::min<qsizetype>(piece.size(), 4);
        const qsizetype old = std::min<qsizetype>(tailSize, 4 - fresh);
        std::memmove(tail, tail + tailSize - old, size_t(old));
        std::memcpy(tail + old, piece.data() + piece.size() - fresh, size_t(fresh));
        tailSize = old + fresh;
    });
    if (!utf8.hasError() && cutSequence(QByteArrayView(tail, tailSize)) == 0) {
        text.truncate(out - begin);
        return text;
    }

    // Latin-1: the same buffer written again from the start.
    out = begin;
    seen = 0;
    source([&](QByteArrayView piece) {
        take(piece.size(), piece.size());
        for (char c : piece)
            *out++ = QChar(uchar(c));
    });
    text.truncate(out - begin);
    return text;
}

Parts splitMessage(const QString &message)
{
    Parts parts;
    if (message.startsWith(QLatin1String("\r\n"))) {
        parts.body = message.mid(2);
        return parts;
    }
    const qsizetype gap = message.indexOf(QLatin1String("\r\n\r\n"));
    if (gap < 0) {
        parts.header = message;
        return parts;
    }
    parts.header = message.left(gap + 2);
    parts.body = message.mid(gap + 4);
    return parts;
}

Parts splitMessage(QString &&message)
{
    const qsizetype gap = message.indexOf(QLatin1String("\r\n\r\n"));
    if (gap < 0 || message.startsWith(QLatin1String("\r\n")))
        return splitMessage(static_cast<const QString &>(message));
    Parts parts;
    parts.header = message.left(gap + 2);
    message.remove(0, gap + 4);  // in place: the body keeps the storage
    parts.body = std::move(message);
    return parts;
}

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// End of the line starting at `from`: index of its line feed (or of the end
// of the text), and the start of the next line.
void lineBounds(QStringView text, qsizetype from, qsizetype *contentEnd, qsizetype *next)
{
    qsizetype lf = text.indexOf(u'\n', from);
    if (lf < 0) {
        *contentEnd = text.size();
        *next = text.size();
        return;
    }
    *next = lf + 1;
    *contentEnd = (lf > from && text[lf - 1] == u'\r') ? lf - 1 : lf;
}

} // namespace

QString headerField(QStringView header, QStringView name)
{
    qsizetype pos = 0;
    while (pos < header.size()) {
        qsizetype end, next;
        lineBounds(header, pos, &end, &next);
        const QStringView line = header.mid(pos, end - pos);
        if (!line.isEmpty() && !isBlank(line[0]) && line.size() > name.size()
            && line.left(name.size()).compare(name, Qt::CaseInsensitive) == 0) {
            qsizetype colon = name.size();
            while (colon < line.size() && isBlank(line[colon]))
                ++colon;
            if (colon < line.size() && line[colon] == u':') {
                QString value = line.mid(colon + 1).toString();
                // Continuation lines: unfolding removes only the line break.
                pos = next;
                while (pos < header.size() && isBlank(header[pos])) {
                    lineBounds(header, pos, &end, &next);
                    value += header.mid(pos, end - pos);
                    pos = next;
                }
                return value.trimmed();
            }
        }
        pos = next;
    }
    return QString();
}

namespace {

struct EncodedWord
{
    qsizetype start = 0;  // index of "=?"
    qsizetype end = 0;    // index after "?="
    QByteArray charset;   // lower case, language suffix removed
    QByteArray bytes;     // decoded octets
};

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

std::optional<QByteArray> decodeQ(QStringView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'_') {
            out.append(' ');
        } else if (c == u'=') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1].unicode());
            const int lo = hexValue(text[i + 2].unicode());
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.append(char(hi * 16 + lo));
            i += 2;
        } else if (c > 32 && c < 127) {
            out.append(char(c));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<QByteArray> decodeB(QStringView text)
{
    for (QChar c : text) {
        if (c.unicode() > 127)
            return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// An encoded word is at most this long ("=?" through "?=").
constexpr qsizetype kMaxEncodedWord = 75;

bool isWordBreak(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Parses one encoded word starting at `start` ("=?"); false when the text
// there is not a well-formed encoded word. The word must end within
// kMaxEncodedWord characters and before the first blank: nothing beyond
// that is looked at, so decoding a value is linear in its length.
bool parseWord(const QString &text, qsizetype start, EncodedWord *word)
{
    const qsizetype limit = qMin(text.size(), start + kMaxEncodedWord);
    qsizetype marks[4];  // the four '?' of "=?cs?E?data?="
    int found = 0;
    qsizetype i = start + 1;
    for (; i < limit && found < 4; ++i) {
        const QChar c = text[i];
        if (isWordBreak(c))
            return false;
        if (c == u'?')
            marks[found++] = i;
    }
    if (found < 4 || marks[3] + 1 >= limit || text[marks[3] + 1] != u'=')
        return false;
    const qsizetype csStart = start + 2;
    const qsizetype q1 = marks[1];
    if (q1 <= csStart || marks[2] != q1 + 2)
        return false;
    const QChar enc = text[q1 + 1].toUpper();
    if (enc != u'B' && enc != u'Q')
        return false;
    const qsizetype dataStart = q1 + 3;
    const qsizetype close = marks[3];
    const QStringView charset = QStringView(text).mid(csStart, q1 - csStart);
    const QStringView data = QStringView(text).mid(dataStart, close - dataStart);
    for (QChar c : charset) {
        if (c.isSpace() || c.unicode() > 127)
            return false;
    }
    for (QChar c : data) {
        if (c.isSpace() || c == u'?')
            return false;
    }
    auto bytes = enc == u'B' ? decodeB(data) : decodeQ(data);
    if (!bytes)
        return false;
    QByteArray cs = charset.toLatin1().toLower();
    const qsizetype star = cs.indexOf('*');  // RFC 2231 language suffix
    if (star >= 0)
        cs.truncate(star);
    if (cs.isEmpty())
        return false;
    word->start = start;
    word->end = close + 2;
    word->charset = cs;
    word->bytes = *bytes;
    return true;
}

std::optional<QString> decodeCharset(const QByteArray &charset, const QByteArray &bytes)
{
    if (charset == "us-ascii" || charset == "ascii")
        return QString::fromLatin1(bytes);
    QStringDecoder decoder(charset.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        return std::nullopt;
    return QString(decoder.decode(bytes));
}

bool onlyBlanks(QStringView text)
{
    for (QChar c : text) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

} // namespace

QString decodeEncodedWords(const QString &value)
{
    if (!value.contains(QLatin1String("=?")))
        return value;

    std::vector<EncodedWord> words;
    qsizetype pos = 0;
    while ((pos = value.indexOf(QLatin1String("=?"), pos)) >= 0) {
        EncodedWord word;
        if (parseWord(value, pos, &word)) {
            words.push_back(word);
            pos = word.end;
        } else {
            pos += 2;
        }
    }
    if (words.empty())
        return value;

    QString out;
    out.reserve(value.size());
    qsizetype copied = 0;  // everything before this index is handled
    bool previousDecoded = false;
    size_t i = 0;
    while (i < words.size()) {
        // A run: words of one charset with only white space between them.
        // Their octets are joined before decoding, so a character split over
        // two words comes out whole.
        size_t j = i + 1;
        QByteArray bytes = words[i].bytes;
        while (j < words.size() && words[j].charset == words[i].charset
               && onlyBlanks(QStringView(value).mid(words[j - 1].end,
                                                    words[j].start - words[j - 1].end))) {
            bytes += words[j].bytes;
            ++j;
        }
        const auto decoded = decodeCharset(words[i].charset, bytes);
        const QStringView gap = QStringView(value).mid(copied, words[i].start - copied);
        // White space between two decoded runs (other charsets) goes too.
        if (!(previousDecoded && decoded && onlyBlanks(gap)))
            out += gap;
        if (decoded)
            out += *decoded;
        else
            out += QStringView(value).mid(words[i].start, words[j - 1].end - words[i].start);
        copied = words[j - 1].end;
        previousDecoded = decoded.has_value();
        i = j;
    }
    out += QStringView(value).mid(copied);
    return out;
}

namespace {

MessageTexts textsOf(QString &&text)
{
    MessageTexts t;
    Parts parts = splitMessage(std::move(text));
    t.header = std::move(parts.header);
    t.body = std::move(parts.body);
    t.sender = decodeEncodedWords(headerField(t.header, u"From"));
    t.subject = decodeEncodedWords(headerField(t.header, u"Subject"));
    t.date = headerField(t.header, u"Date");
    return t;
}

} // namespace

MessageTexts decodeMessage(QByteArray &&raw)
{
    QString text = decodeBytes(raw);
    raw = QByteArray();
    return textsOf(std::move(text));
}

MessageTexts decodeMessage(const ByteSource &source, qsizetype size)
{
    return textsOf(decodeBytes(source, size));
}

} // namespace Pop3Text
