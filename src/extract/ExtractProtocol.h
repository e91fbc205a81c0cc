#pragma once
// What the parent and ordenix-extract say to each other over the child's
// standard input and output. Every length is bounded and checked before
// anything is allocated for it. Integers are little-endian.
//
// Request (stdin), header of kRequestHeaderSize bytes:
//   "OXQ1", kind (1 byte), 3 zero bytes,
//   u32 content type size, u32 charset size, u32 file name size, u64 bytes size,
//   u64 maxInputBytes, u64 maxTextBytes, u64 maxZipTotalBytes, u64 zipRatioFloorBytes,
//   u32 maxZipEntries, u32 maxZipRatio, u32 maxZipDepth, u32 maxNestingDepth,
// then the content type, charset and file name (UTF-8) and the bytes.
//
// Reply (stdout), header of kReplyHeaderSize bytes:
//   "OXA1", status (1 byte), 3 zero bytes, u32 format size, u32 reason size,
//   u32 text size; then format, reason and text (UTF-8).
//
// The child's exit code is exitCodeOf(status) after a reply, or one of the
// kExit codes without one.
#include "extract/ExtractedText.h"

#include <QByteArray>
#include <QString>

namespace ExtractProtocol {

constexpr int kMaxContentTypeBytes = 256;
constexpr int kMaxCharsetBytes = 64;
constexpr int kMaxFileNameBytes = 1024;
constexpr int kMaxFormatBytes = 32;
constexpr int kMaxReasonBytes = 1024;
// Whatever the request's limits say, the child reads no more than this.
constexpr qint64 kMaxInputBytes = 1LL << 30;
constexpr qint64 kMaxTextBytes = 256LL << 20;

constexpr int kRequestHeaderSize = 76;
constexpr int kReplyHeaderSize = 20;

// Kind 0 extracts. ordenix-extract refuses every other kind (kExitBadRequest);
// only the test build of the child knows others.
constexpr quint8 kKindExtract = 0;

constexpr int kExitBadArguments = 64;
constexpr int kExitBadRequest = 65;
constexpr int kExitSandboxFailed = 66;
constexpr int kExitOutOfMemory = 67;
constexpr int kExitReplyFailed = 68;

int exitCodeOf(ExtractedText::Status status);

struct RequestHeader {
    quint8 kind = kKindExtract;
    quint32 contentTypeSize = 0;
    quint32 charsetSize = 0;
    quint32 fileNameSize = 0;
    quint64 bytesSize = 0;
    ExtractLimits limits;
};

// The header and the three strings (each cut to its bound on a character
// boundary); the bytes go after it.
QByteArray encodeRequestHead(quint8 kind, const QString &contentType, const QString &charset,
                             const QString &fileName, const ExtractLimits &limits, qint64 bytesSize);

// False (with why) when the header is not one: wrong magic, a string or
// limit out of its bounds.
bool decodeRequestHeader(const char *data, RequestHeader &header, QString *why);

// The reply, format, reason and text cut to their bounds (text to maxTextBytes).
QByteArray encodeReply(const ExtractedText &text, qint64 maxTextBytes);

// The most a reply may be for a text bound.
qint64 replyBound(qint64 maxTextBytes);

enum class ReplyState { Incomplete, Complete, Malformed };
// Reads a reply from all the child wrote. Malformed: bad magic or status,
// sizes past their bounds, or bytes after its end.
ReplyState decodeReply(const QByteArray &data, qint64 maxTextBytes, ExtractedText &out);

// utf8 cut to at most max bytes, never inside a character.
QByteArray cutUtf8(const QByteArray &utf8, qint64 max);

} // namespace ExtractProtocol
