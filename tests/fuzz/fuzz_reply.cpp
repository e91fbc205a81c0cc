// Fuzz target: the POP3 reply reader. The first byte gives the size of the
// pieces the input is fed in, the second the bound of each multi-line block;
// the rest is what a server sends. Replies are read as the client does: a
// status line, and after "+OK" a block. Every block must equal what the
// line-by-line rules give for the same bytes; status lines and the input
// held stay within their bounds; fed in pieces or at once, the reader sees
// the same replies.
#include "ReferenceReply.h"
#include "pop3/Pop3ReplyReader.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

using Result = Pop3ReplyReader::Result;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The replies read from `input` fed `piece` bytes at a time, as one list of
// tagged byte strings.
QList<QByteArray> readAll(const QByteArray &input, qsizetype piece, qsizetype limit)
{
    QList<QByteArray> events;
    Pop3ReplyReader reader;
    qsizetype fed = 0;
    qsizetype blockStart = 0;
    while (true) {
        Result r = Result::NeedMore;
        if (reader.inBlock()) {
            r = reader.readBlock();
            if (r == Result::BlockEnd) {
                const qsizetype end = fed - reader.buffered();
                const QByteArray block = reader.takeBlock();
                check(block.size() <= limit);
                const ReferenceBlock reference = referenceBlock(input.mid(blockStart, end - blockStart));
                check(reference.complete && reference.consumed == end - blockStart);
                check(reference.block == block);
                events << "B" + block;
                continue;
            }
            if (r == Result::BlockTooLong) {
                check(reader.blockSize() > limit);
                events << "L";
                return events;
            }
        } else {
            QByteArray line;
            r = reader.readStatus(&line);
            if (r == Result::Status) {
                check(line.size() <= Pop3ReplyReader::kMaxStatusLine && line.endsWith('\n')
                      && line.indexOf('\n') == line.size() - 1);
                events << "S" + line;
                if (line.startsWith("+OK")) {
                    reader.beginBlock(limit);
                    blockStart = fed - reader.buffered();
                }
                continue;
            }
            if (r == Result::StatusTooLong) {
                events << "T";
                return events;
            }
        }
        // Need more.
        check(reader.buffered() <= piece + Pop3ReplyReader::kMaxStatusLine);
        if (fed >= input.size())
            break;
        const qsizetype n = qMin(piece, input.size() - fed);
        reader.feed(input.constData() + fed, n);
        fed += n;
    }
    if (reader.inBlock())
        events << "P";  // a block still open at the end
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype piece = 1 + data[0] % 64;
    const qsizetype limit = 1 + qsizetype(data[1]) * 32;
    const QByteArray input(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const QList<QByteArray> inPieces = readAll(input, piece, limit);
    const QList<QByteArray> atOnce = readAll(input, qMax<qsizetype>(1, input.size()), limit);
    // A block that outgrows its bound may be noticed at a different byte,
    // but never a different reply.
    check(inPieces == atOnce);
    return 0;
}
