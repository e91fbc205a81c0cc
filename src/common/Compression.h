#pragma once
// zstd compression of whole messages: one frame per message, its content
// size written in the frame header. Decompression is bounded: a blob that
// claims (or turns out) to be larger than the limit is refused before its
// output is allocated, and output grows only as far as the frame really
// produces it.
#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace Compression {

// One zstd frame holding `raw`. Throws std::bad_alloc only.
QByteArray zstdCompress(const QByteArray &raw, int level = 3);

// The bytes held in `blob`. Empty optional and *error set (plain words) when
// the blob is not a whole zstd frame, or its content size is over maxBytes.
std::optional<QByteArray> zstdDecompress(const QByteArray &blob, QString *error,
                                         qint64 maxBytes = qint64(1) << 32);

// The same, the output handed to `sink` in pieces (at most a few hundred KB
// each) instead of being held whole: memory stays small whatever the size.
// Returns the number of bytes produced, or -1 with *error set.
qint64 zstdDecompressTo(const QByteArray &blob, const std::function<void(const char *, qsizetype)> &sink,
                        QString *error, qint64 maxBytes = qint64(1) << 32);

} // namespace Compression
