#include "pop3/Pop3ReplyReader.h"

#include <cstring>
#include <new>

void Pop3ReplyReader::compact()
{
    if (m_pos == 0)
        return;
    if (m_pos >= m_input.size())
        m_input.resize(0);  // keeps the room for the next read
    else
        m_input.remove(0, m_pos);
    m_pos = 0;
}

void Pop3ReplyReader::feed(const char *data, qsizetype size)
{
    if (size <= 0)
        return;
    compact();
    m_input.append(data, size);
}

Pop3ReplyReader::Result Pop3ReplyReader::readStatus(QByteArray *line)
{
    const qsizetype available = m_input.size() - m_pos;
    const char *base = m_input.constData() + m_pos;
    const void *lf = available > 0 ? std::memchr(base, '\n', size_t(available)) : nullptr;
    if (!lf)
        return available > kMaxStatusLine ? Result::StatusTooLong : Result::NeedMore;
    const qsizetype length = static_cast<const char *>(lf) - base + 1;
    if (length > kMaxStatusLine)
        return Result::StatusTooLong;
    *line = QByteArray(base, length);
    m_pos += length;
    if (m_pos == m_input.size())
        compact();
    return Result::Status;
}

void Pop3ReplyReader::beginBlock(qsizetype limit, qsizetype expected)
{
    m_inBlock = true;
    m_limit = limit;
    m_state = LineState::Start;
    m_block = QByteArray();
    if (expected > 0) {
        try {
            m_block.reserve(qMin(expected, limit));
        } catch (const std::bad_alloc &) {
            // Only a hint: the block grows as the bytes come.
        }
    }
}

// Ordinary lines (CR LF, no leading dot) are copied in runs, as they stand;
// only the lines that need a change are copied one by one.
Pop3ReplyReader::Result Pop3ReplyReader::readBlock()
{
    const char *const base = m_input.constData();
    const char *const end = base + m_input.size();
    const char *p = base + m_pos;
    auto overLimit = [this] { return m_block.size() > m_limit; };

    while (p < end) {
        switch (m_state) {
        case LineState::Start:
            if (*p == '.') {
                m_state = LineState::Dot;
                ++p;
                continue;
            }
            m_state = LineState::Middle;
            continue;
        case LineState::Dot:
            if (*p == '\n') {
                m_pos = (p + 1) - base;
                m_inBlock = false;
                return Result::BlockEnd;
            }
            if (*p == '\r') {
                m_state = LineState::DotCr;
                ++p;
                continue;
            }
            m_state = LineState::Middle;  // the dot was stuffing: dropped
            continue;
        case LineState::DotCr:
            if (*p == '\n') {
                m_pos = (p + 1) - base;
                m_inBlock = false;
                return Result::BlockEnd;
            }
            m_block.append('\r');  // ".\r" then more: the CR is content
            m_state = LineState::Middle;
            continue;
        case LineState::Middle: {
            const char *run = p;
            bool midLine = false;
            for (;;) {
                const void *found = std::memchr(p, '\n', size_t(end - p));
                if (!found) {
                    p = end;
                    midLine = true;
                    break;
                }
                const char *lf = static_cast<const char *>(found);
                // Before the run, the block's last byte is this line's own:
                // every completed line there ends in LF.
                const bool cr = lf > run ? lf[-1] == '\r' : m_block.endsWith('\r');
                if (!cr) {
                    m_block.append(run, lf - run);
                    m_block.append("\r\n", 2);
                    run = lf + 1;
                }
                p = lf + 1;
                // At the start of the next line: a dot there is for the
                // states above.
                if (p == end || *p == '.' || m_block.size() + (p - run) > m_limit)
                    break;
            }
            m_block.append(run, p - run);
            m_state = midLine ? LineState::Middle : LineState::Start;
            if (overLimit()) {
                m_pos = p - base;
                return Result::BlockTooLong;
            }
            continue;
        }
        }
    }
    m_pos = m_input.size();
    compact();
    return overLimit() ? Result::BlockTooLong : Result::NeedMore;
}

QByteArray Pop3ReplyReader::takeBlock()
{
    m_inBlock = false;
    m_state = LineState::Start;
    QByteArray out = std::move(m_block);
    m_block = QByteArray();
    return out;
}

void Pop3ReplyReader::clear()
{
    m_input.clear();
    m_pos = 0;
    m_inBlock = false;
    m_state = LineState::Start;
    m_block = QByteArray();
}
