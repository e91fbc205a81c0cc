#include "common/Compression.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace Compression {

namespace {

struct CCtxFree
{
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree
{
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

// Checks that `blob` is one whole frame and within the limit; its declared
// content size (or -1 when the frame does not say) in *declared.
bool checkFrame(const QByteArray &blob, qint64 maxBytes, qint64 *declared, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const size_t frame = ZSTD_findFrameCompressedSize(blob.constData(), size_t(blob.size()));
    if (ZSTD_isError(frame) || frame != size_t(blob.size()))
        return fail(QStringLiteral("the data is not one whole zstd frame"));
    const unsigned long long size = ZSTD_getFrameContentSize(blob.constData(), size_t(blob.size()));
    if (size == ZSTD_CONTENTSIZE_ERROR)
        return fail(QStringLiteral("the data is not one whole zstd frame"));
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
        *declared = -1;
        return true;
    }
    if (size > (unsigned long long)(std::max<qint64>(maxBytes, 0)))
        return fail(QStringLiteral("the data would expand to %1 bytes, more than the limit of %2")
                        .arg(size)
                        .arg(maxBytes));
    *declared = qint64(size);
    return true;
}

// Decompresses the frame in steps; `room(pos, &buf, &cap)` gives the buffer
// to write the next output into. Returns the bytes produced or -1.
template <typename Room>
qint64 decompressSteps(const QByteArray &blob, qint64 limit, Room room, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return qint64(-1);
    };
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx)
        throw std::bad_alloc();
    ZSTD_inBuffer in{blob.constData(), size_t(blob.size()), 0};
    qint64 produced = 0;
    for (;;) {
        char *buf = nullptr;
        size_t cap = 0;
        room(produced, &buf, &cap);
        ZSTD_outBuffer out{buf, cap, 0};
        const size_t inBefore = in.pos;
        const size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
        if (ZSTD_isError(r))
            return fail(QStringLiteral("the data is damaged (%1)").arg(QString::fromLatin1(ZSTD_getErrorName(r))));
        produced += qint64(out.pos);
        if (produced > limit)
            return fail(QStringLiteral("the data expands to more than %1 bytes").arg(limit));
        if (r == 0)
            return produced;   // the frame is complete
        if (out.pos == 0 && in.pos == inBefore) {
            if (cap == 0)
                return fail(QStringLiteral("the data expands to more than %1 bytes").arg(limit));
            return fail(QStringLiteral("the data ends before its frame does"));
        }
    }
}

} // namespace

QByteArray zstdCompress(const QByteArray &raw, int level)
{
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx)
        throw std::bad_alloc();
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);

    // One buffer of the worst-case size, filled in one go and cut to what
    // was written. Its pages are only touched as far as the frame reaches
    // (a large allocation is mapped lazily), and the cut moves no bytes when
    // little is left over; a buffer grown in steps, or pieces put together
    // at the end, would hold the frame twice for a moment.
    const size_t bound = ZSTD_compressBound(size_t(raw.size()));
    QByteArray frame(qsizetype(bound), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(cctx.get(), frame.data(), bound, raw.constData(), size_t(raw.size()));
    if (ZSTD_isError(written))
        throw std::bad_alloc();   // with a valid level and room for the worst case, only memory can fail
    frame.truncate(qsizetype(written));
    if (frame.capacity() - frame.size() > frame.size() / 8 + 4096)
        frame.squeeze();
    return frame;
}

std::optional<QByteArray> zstdDecompress(const QByteArray &blob, QString *error, qint64 maxBytes)
{
    qint64 declared = -1;
    if (!checkFrame(blob, maxBytes, &declared, error))
        return std::nullopt;
    const qint64 limit = declared >= 0 ? declared : maxBytes;
    // The first buffer is a guess from the blob's size; only once the frame
    // has filled it does it grow (to the declared size at once), so a small
    // blob that claims a large size gets no more than it produces.
    QByteArray out;
    out.resize(qsizetype(std::min<qint64>(limit, qint64(blob.size()) * 4 + 65536)));
    auto room = [&](qint64 pos, char **buf, size_t *cap) {
        if (pos == out.size() && out.size() < limit) {
            const qint64 grown = declared >= 0 ? declared : std::min<qint64>(limit, qint64(out.size()) * 2);
            out.resize(qsizetype(grown));
        }
        *buf = out.data() + pos;
        *cap = size_t(out.size() - pos);
    };
    const qint64 produced = decompressSteps(blob, limit, room, error);
    if (produced < 0)
        return std::nullopt;
    if (declared >= 0 && produced != declared) {
        if (error)
            *error = QStringLiteral("the data gives %1 bytes where its frame says %2").arg(produced).arg(declared);
        return std::nullopt;
    }
    out.truncate(qsizetype(produced));
    if (out.capacity() - out.size() > out.size() / 8)
        out.squeeze();
    return out;
}

qint64 zstdDecompressTo(const QByteArray &blob, const std::function<void(const char *, qsizetype)> &sink,
                        QString *error, qint64 maxBytes)
{
    qint64 declared = -1;
    if (!checkFrame(blob, maxBytes, &declared, error))
        return -1;
    const qint64 limit = declared >= 0 ? declared : maxBytes;
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    qint64 handed = 0;
    // Each step writes at the start of the buffer; what the previous step
    // wrote goes to the sink first.
    auto room = [&](qint64 pos, char **buf, size_t *cap) {
        if (pos > handed) {
            sink(buffer.data(), qsizetype(pos - handed));
            handed = pos;
        }
        *buf = buffer.data();
        *cap = buffer.size();
    };
    const qint64 produced = decompressSteps(blob, limit, room, error);
    if (produced < 0)
        return -1;
    if (produced > handed)
        sink(buffer.data(), qsizetype(produced - handed));
    if (declared >= 0 && produced != declared) {
        if (error)
            *error = QStringLiteral("the data gives %1 bytes where its frame says %2").arg(produced).arg(declared);
        return -1;
    }
    return produced;
}

} // namespace Compression
