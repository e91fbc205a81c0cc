#pragma once
// Framing of POP3 replies: bytes in, status lines and multi-line blocks out.
// No sockets, no event loop, no signals: the client feeds what it read and
// pulls replies in the order of its commands.
//
// A status line is returned with its line end as received. A multi-line
// block is returned dot-unstuffed, without its final "." line, every line
// ending in CR LF (a bare LF becomes CR LF, a CR elsewhere stays as it is).
// Block bytes are moved out of the input as they arrive, so the input holds
// at most one part line of a status reply plus what was fed last.
#include <QByteArray>

class Pop3ReplyReader
{
public:
    // A status line (CR LF included) longer than this is not POP3.
    static constexpr qsizetype kMaxStatusLine = 64 * 1024;

    enum class Result {
        NeedMore,       // nothing complete yet; feed more bytes
        Status,         // a status line was taken
        BlockEnd,       // the block's final "." line arrived: takeBlock()
        StatusTooLong,  // a status line passed kMaxStatusLine
        BlockTooLong,   // the block passed its limit (the reply is not over)
    };

    // Appends received bytes.
    void feed(const char *data, qsizetype size);
    void feed(const QByteArray &bytes) { feed(bytes.constData(), bytes.size()); }

    // Takes the next status line into *line. Not while a block is open.
    Result readStatus(QByteArray *line);

    // Opens a block (after the +OK of a multi-line reply). `limit` bounds the
    // decoded bytes; `expected` is room reserved at once (the caller bounds
    // it: it is usually the server's word; when there is no room, the block
    // grows as the bytes come).
    void beginBlock(qsizetype limit, qsizetype expected = 0);
    bool inBlock() const { return m_inBlock; }
    // Moves the buffered bytes into the open block.
    Result readBlock();
    // The completed block; the reader is ready for the next status line.
    QByteArray takeBlock();
    // Bytes of the open block so far.
    qsizetype blockSize() const { return m_block.size(); }

    // Forgets everything buffered and any open block (a new session, or the
    // clear text that must not count after STLS).
    void clear();
    // Input bytes not yet taken.
    qsizetype buffered() const { return m_input.size() - m_pos; }

private:
    // Where the block parser stands within the current line.
    enum class LineState {
        Start,      // at the first byte of a line
        Dot,        // the line began with "." (dropped unless it ends here)
        DotCr,      // the line began with ".\r"
        Middle,     // inside a line
    };

    void compact();

    QByteArray m_input;
    qsizetype m_pos = 0;     // first byte of m_input not yet taken
    bool m_inBlock = false;
    qsizetype m_limit = 0;
    LineState m_state = LineState::Start;
    QByteArray m_block;
};
