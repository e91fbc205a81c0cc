/*
 * Turns requests and replies into bytes and back, for both ends of the child's pipes. Each message
 * is a fixed header of little-endian integers followed by the strings whose sizes it gives. The
 * encoders cut strings to their bounds before writing the sizes, and the decoders refuse sizes
 * past the same bounds, so the two sides must change together. Fields are written and read
 * strictly in sequence, with no tags, which makes the order of the put and get calls the wire
 * format itself.
 */
#include "extract/ExtractProtocol.h"

#include <QtEndian>

#include <cstring>

namespace ExtractProtocol {

namespace {

constexpr char kRequestMagic[4] = {'O', 'X', 'Q', '1'};
constexpr char kReplyMagic[4] = {'O', 'X', 'A', '1'};

template <typename T>
void put(QByteArray &out, T value)
{
    const T le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&le), sizeof le);
}

// Reads one integer and moves p past it, so each call depends on the ones before it. The copy
// through memcpy is needed because p may not be aligned for T. The caller makes sure that enough
// bytes are left.
template <typename T>
T get(const char *&p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    p += sizeof value;
    return qFromLittleEndian(value);
}

// A negative value cast directly would become a huge one, which decodeRequestHeader refuses for a
// limit: -1 would arrive as 2^64 - 1. Here it becomes 0.
quint64 nonNegative(qint64 v)
{
    return v < 0 ? 0 : quint64(v);
}

quint32 nonNegative32(int v)
{
    return v < 0 ? 0 : quint32(v);
}

} // namespace

// These numbers are both the exit code and the status byte of a reply, and kStatuses in
// decodeReply maps them back by position. A value outside the enum counts as Failed.
int exitCodeOf(ExtractedText::Status status)
{
    switch (status) {
    case ExtractedText::Status::Indexed: return 0;
    case ExtractedText::Status::Unsupported: return 1;
    case ExtractedText::Status::Encrypted: return 2;
    case ExtractedText::Status::Failed: return 3;
    case ExtractedText::Status::LimitReached: return 4;
    }
    return 3;
}

QByteArray cutUtf8(const QByteArray &utf8, qint64 max)
{
    if (utf8.size() <= max)
        return utf8;
    // n is below the size here, so utf8[n], the first byte dropped, can be read. With the bytes 61
    // C3 A9 ("aé") and max 2, utf8[2] is a continuation byte, n goes back to 1 where C3 starts the
    // character, and "a" is left.
    qsizetype n = qsizetype(max < 0 ? 0 : max);
    // Back off continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
        --n;
    return utf8.left(n);
}

QByteArray encodeRequestHead(quint8 kind, const QString &contentType, const QString &charset,
                             const QString &fileName, const ExtractLimits &limits, qint64 bytesSize)
{
    const QByteArray type = cutUtf8(contentType.toUtf8(), kMaxContentTypeBytes);
    const QByteArray cs = cutUtf8(charset.toUtf8(), kMaxCharsetBytes);
    const QByteArray name = cutUtf8(fileName.toUtf8(), kMaxFileNameBytes);
    QByteArray out;
    out.reserve(kRequestHeaderSize + type.size() + cs.size() + name.size());
    out.append(kRequestMagic, 4);
    out.append(char(kind));
    out.append(3, '\0');
    put<quint32>(out, quint32(type.size()));
    put<quint32>(out, quint32(cs.size()));
    put<quint32>(out, quint32(name.size()));
    put<quint64>(out, nonNegative(bytesSize));
    put<quint64>(out, nonNegative(limits.maxInputBytes));
    put<quint64>(out, nonNegative(limits.maxTextBytes));
    put<quint64>(out, nonNegative(limits.maxZipTotalBytes));
    put<quint64>(out, nonNegative(limits.zipRatioFloorBytes));
    put<quint32>(out, nonNegative32(limits.maxZipEntries));
    put<quint32>(out, nonNegative32(limits.maxZipRatio));
    put<quint32>(out, nonNegative32(limits.maxZipDepth));
    put<quint32>(out, nonNegative32(limits.maxNestingDepth));
    // 4 magic bytes, kind and padding 4, three sizes 12, five u64 40 and four u32 16 make 76. A
    // new field must change kRequestHeaderSize too.
    Q_ASSERT(out.size() == kRequestHeaderSize);
    out.append(type);
    out.append(cs);
    out.append(name);
    return out;
}

// Reads kRequestHeaderSize bytes from data without checking that they are there. On a refusal h
// may already hold the kind and sizes, but its limits are untouched. bytesSize is not judged here;
// runExtractChild compares it with the input bound.
bool decodeRequestHeader(const char *data, RequestHeader &h, QString *why)
{
    auto refuse = [why](const char *text) {
        if (why)
            *why = QString::fromLatin1(text);
        return false;
    };
    if (std::memcmp(data, kRequestMagic, 4) != 0)
        return refuse("not a request");
    const char *p = data + 4;
    h.kind = quint8(*p);
    p += 4;
    h.contentTypeSize = get<quint32>(p);
    h.charsetSize = get<quint32>(p);
    h.fileNameSize = get<quint32>(p);
    h.bytesSize = get<quint64>(p);
    const quint64 maxInput = get<quint64>(p);
    const quint64 maxText = get<quint64>(p);
    const quint64 maxZipTotal = get<quint64>(p);
    const quint64 ratioFloor = get<quint64>(p);
    const quint32 maxEntries = get<quint32>(p);
    const quint32 maxRatio = get<quint32>(p);
    const quint32 maxDepth = get<quint32>(p);
    const quint32 maxNesting = get<quint32>(p);
    if (h.contentTypeSize > kMaxContentTypeBytes || h.charsetSize > kMaxCharsetBytes || h.fileNameSize > kMaxFileNameBytes)
        return refuse("a name is too long");
    // Checked while still unsigned and at full width, so that the casts below can neither overflow
    // nor give a negative limit.
    if (maxInput > quint64(kMaxInputBytes) || maxText > quint64(kMaxTextBytes) || maxZipTotal > (quint64(1) << 40)
        || ratioFloor > (quint64(1) << 40) || maxEntries > 1000000 || maxRatio > 1000000 || maxDepth > 16
        || maxNesting > 100000)
        return refuse("a limit is out of its bounds");
    h.limits.maxInputBytes = qint64(maxInput);
    h.limits.maxTextBytes = qint64(maxText);
    h.limits.maxZipTotalBytes = qint64(maxZipTotal);
    h.limits.zipRatioFloorBytes = qint64(ratioFloor);
    h.limits.maxZipEntries = int(maxEntries);
    h.limits.maxZipRatio = int(maxRatio);
    h.limits.maxZipDepth = int(maxDepth);
    h.limits.maxNestingDepth = int(maxNesting);
    return true;
}

QByteArray encodeReply(const ExtractedText &text, qint64 maxTextBytes)
{
    const QByteArray format = cutUtf8(text.format.toUtf8(), kMaxFormatBytes);
    const QByteArray reason = cutUtf8(text.reason.toUtf8(), kMaxReasonBytes);
    // The child applies the same minimum as decodeReply, so a text that was cut still passes the
    // size check there.
    const QByteArray body = cutUtf8(text.text.toUtf8(), std::min(maxTextBytes, kMaxTextBytes));
    QByteArray out;
    out.reserve(kReplyHeaderSize + format.size() + reason.size() + body.size());
    out.append(kReplyMagic, 4);
    out.append(char(exitCodeOf(text.status)));
    out.append(3, '\0');
    put<quint32>(out, quint32(format.size()));
    put<quint32>(out, quint32(reason.size()));
    put<quint32>(out, quint32(body.size()));
    Q_ASSERT(out.size() == kReplyHeaderSize);
    out.append(format);
    out.append(reason);
    out.append(body);
    return out;
}

// For a text bound of 1000000 this is 20 + 32 + 1024 + 1000000 = 1001076 bytes.
qint64 replyBound(qint64 maxTextBytes)
{
    return kReplyHeaderSize + kMaxFormatBytes + kMaxReasonBytes + std::min(maxTextBytes, kMaxTextBytes);
}

ReplyState decodeReply(const QByteArray &data, qint64 maxTextBytes, ExtractedText &out)
{
    // A short reply is judged by as much of the magic as has come: "OX" may still grow into a
    // reply, "ab" cannot.
    if (data.size() < kReplyHeaderSize)
        return data.isEmpty() || std::memcmp(data.constData(), kReplyMagic, size_t(std::min<qsizetype>(4, data.size()))) == 0
                   ? ReplyState::Incomplete
                   : ReplyState::Malformed;
    if (std::memcmp(data.constData(), kReplyMagic, 4) != 0)
        return ReplyState::Malformed;
    // Through unsigned char, because a byte above 127 could otherwise be negative, pass the check
    // below and index before kStatuses.
    const int status = static_cast<unsigned char>(data[4]);
    if (status > 4)
        return ReplyState::Malformed;
    const char *p = data.constData() + 8;
    const quint32 formatSize = get<quint32>(p);
    const quint32 reasonSize = get<quint32>(p);
    const quint32 textSize = get<quint32>(p);
    if (formatSize > kMaxFormatBytes || reasonSize > kMaxReasonBytes || qint64(textSize) > std::min(maxTextBytes, kMaxTextBytes))
        return ReplyState::Malformed;
    // Added up in 64 bits. With sizes 4, 0 and 10 the total is 34: 33 bytes are Incomplete, 35 are
    // Malformed.
    const qint64 total = qint64(kReplyHeaderSize) + formatSize + reasonSize + textSize;
    if (data.size() < total)
        return ReplyState::Incomplete;
    if (data.size() > total)
        return ReplyState::Malformed;
    // In the order of the numbers exitCodeOf gives; the check against 4 above keeps the index
    // inside.
    static const ExtractedText::Status kStatuses[] = {
        ExtractedText::Status::Indexed, ExtractedText::Status::Unsupported, ExtractedText::Status::Encrypted,
        ExtractedText::Status::Failed, ExtractedText::Status::LimitReached,
    };
    // out is written only from here on, so an Incomplete or Malformed reply leaves it as it was.
    out.status = kStatuses[status];
    out.format = QString::fromUtf8(p, formatSize);
    p += formatSize;
    out.reason = QString::fromUtf8(p, reasonSize);
    p += reasonSize;
    out.text = QString::fromUtf8(p, textSize);
    return ReplyState::Complete;
}

} // namespace ExtractProtocol
