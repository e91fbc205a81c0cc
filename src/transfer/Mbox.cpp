/*
 * Splits an mbox stream into messages and writes messages in that form. readLine() cuts lines out
 * of a buffer filled in chunks, and next() gathers them up to the following separator, undoing the
 * "From " quoting. Finding a separator ends one message and starts another, so `m_havePending`
 * carries that fact from one next() call to the following one. A refused message is still read to
 * its end, which keeps the reader in step for the next. MboxWriter::write() adds the separator,
 * the quoting and the closing empty line that next() takes away.
 */
#include "transfer/Mbox.h"

#include "transfer/MailText.h"

namespace {

constexpr qint64 ReadChunk = qint64(1) << 20;

QString sizeText(qint64 bytes)
{
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

} // namespace

MboxReader::MboxReader(QIODevice &in, qint64 maxMessageBytes) : m_in(in), m_max(maxMessageBytes)
{
}

// Sets `m_line` to the next line without its line end, or returns false at the end of the input.
// `m_line` is a view into `m_buf` and holds only until the next call. For a line too long to keep,
// `m_lineTooLong` is set, and just `m_lineBytes` and `m_lineStart` describe it.
bool MboxReader::readLine()
{
    m_lineTooLong = false;
    m_lineBytes = 0;
    // A line longer than the largest message cannot belong to one that is
    // taken: it is not held past that length, only counted to its end.
    const qint64 keep = m_max + 2;
    for (;;) {
        const qsizetype nl = m_buf.indexOf('\n', m_scan);
        if (nl >= 0) {
            m_line = QByteArrayView(m_buf).sliced(m_pos, nl - m_pos);
            m_lineBytes += m_line.size();
            m_pos = nl + 1;
            m_scan = m_pos;
            if (m_line.endsWith('\r')) {
                m_line.chop(1);
                --m_lineBytes;
            }
            return true;
        }
        if (m_eof) {
            // An overlong line may have been counted and dropped with nothing left in the buffer;
            // it still has to be reported as a line.
            if (m_pos >= m_buf.size() && !m_lineTooLong)
                return false;
            m_line = QByteArrayView(m_buf).sliced(m_pos);
            m_lineBytes += m_line.size();
            m_pos = m_buf.size();
            m_scan = m_pos;
            if (m_line.endsWith('\r')) {
                m_line.chop(1);
                --m_lineBytes;
            }
            return true;
        }
        if (m_buf.size() - m_pos > keep) {
            // The start of the line stays for the look at "From ".
            if (!m_lineTooLong)
                m_lineStart = m_buf.mid(m_pos, 5);
            m_lineTooLong = true;
            m_lineBytes += m_buf.size() - m_pos;
            m_buf.clear();
            m_pos = 0;
        } else {
            // Drops the lines already handed out and keeps the unfinished one, moved to the front.
            m_buf.remove(0, m_pos);
            m_pos = 0;
        }
        // Only the new bytes are looked through for the line end.
        m_scan = m_buf.size();
        const QByteArray more = m_in.read(ReadChunk);
        // A failed read also looks like the end here; importPath() asks the file for its error
        // once the loop is over.
        if (more.isEmpty())
            m_eof = true;
        m_bytesRead += more.size();
        m_buf += more;
    }
}

MboxReader::Item MboxReader::next()
{
    Item item;
    if (m_failed)
        return item;
    if (!m_started) {
        m_started = true;
        // Peeked, so the bytes are still there for readLine(); they serve to tell an empty file
        // and to choose the wording of the refusal.
        const QByteArray head = m_in.peek(4096);
        if (head.isEmpty() && m_in.atEnd()) {
            m_failed = true;
            item.status = Status::Failed;
            item.reason = QStringLiteral("the file is empty");
            return item;
        }
        // This consumes the first separator, so the loop below starts at the message's own first
        // line, as it does after each later separator.
        if (!readLine() || !MailText::isFromLine(m_lineTooLong ? QByteArrayView(m_lineStart) : m_line)) {
            m_failed = true;
            item.status = Status::Failed;
            item.reason = head.contains('\0')
                ? QStringLiteral("the file holds binary data (NUL bytes), not mail")
                : QStringLiteral("the file is not an mbox file (it does not begin with a \"From \" line)");
            return item;
        }
        m_havePending = true;
    }
    if (!m_havePending)
        return item;
    m_havePending = false;

    item.number = ++m_number;
    QByteArray &msg = item.bytes;
    qint64 size = 0;
    bool tooLarge = false;
    bool firstLine = true;
    bool notMail = false;
    bool binary = false;
    bool inHeader = true;
    bool prevEmpty = false;
    bool atEnd = false;
    for (;;) {
        if (!readLine()) {
            atEnd = true;
            break;
        }
        if (m_lineTooLong) {
            // A separator however long: its text is not used.
            if (prevEmpty && MailText::isFromLine(m_lineStart)) {
                // The separator is consumed already; the flag tells the next call that a message
                // follows.
                m_havePending = true;
                break;
            }
            // Otherwise only its length is known: the message is too large.
            size += m_lineBytes + 2;
            if (!tooLarge) {
                tooLarge = true;
                msg = QByteArray();
            }
            firstLine = false;
            inHeader = false;
            prevEmpty = false;
            continue;
        }
        // A "From " line counts as a separator only after an empty line; elsewhere it is kept as
        // text of the message.
        if (prevEmpty && MailText::isFromLine(m_line)) {
            m_havePending = true;
            break;
        }
        QByteArrayView line = m_line;
        if (firstLine) {
            notMail = !MailText::isHeaderField(line);
            firstLine = false;
        }
        if (line.isEmpty())
            inHeader = false;
        // Takes one '>' off, so ">>From x" becomes ">From x". The test for '>' is needed because
        // isQuotedFromLine() also accepts a bare "From ", which must not lose its first letter.
        if (line.startsWith('>') && MailText::isQuotedFromLine(line))
            line = line.sliced(1);
        if (line.contains('\0'))
            binary = true;
        // Counted with CR LF whatever the file has, so the limit applies to the form that is
        // handed out.
        size += line.size() + 2;
        // Two bytes of slack: the empty line before the next message is
        // counted here and taken off below.
        if (size > m_max + 2 && !tooLarge) {
            tooLarge = true;
            msg = QByteArray();
        }
        // Once the message is bound to be refused nothing more is gathered, but the lines are
        // still read and counted up to the separator.
        if (!tooLarge && !notMail && !binary) {
            msg.append(line);
            msg.append("\r\n", 2);
        }
        prevEmpty = line.isEmpty();
    }
    // The empty line before the next "From " line (or the last one of the
    // file) separates messages.
    if (prevEmpty) {
        size -= 2;
        if (!tooLarge)
            msg.chop(2);
    }

    // Refused unless every test below is passed. The order picks the reason: a lone empty line
    // also sets `notMail`, but is reported as an empty message.
    item.status = Status::Refused;
    if (size > m_max) {
        item.reason = QStringLiteral("message %1 is larger than the limit of %2").arg(item.number).arg(sizeText(m_max));
    } else if (binary) {
        item.reason = QStringLiteral("message %1 holds binary data (NUL bytes), not mail").arg(item.number);
    } else if (size <= 0) {
        item.reason = QStringLiteral("message %1 is empty").arg(item.number);
    } else if (notMail) {
        item.reason = QStringLiteral("message %1 is not a mail message (its first line is no header field)")
                          .arg(item.number);
    } else if (atEnd && inHeader) {
        item.reason = QStringLiteral("the file is truncated: it ends inside the header of message %1")
                          .arg(item.number);
    } else {
        item.status = Status::Message;
        return item;
    }
    msg = QByteArray();
    return item;
}

// Writes one message with LF line ends; false when the device takes fewer bytes than given.
bool MboxWriter::write(const QByteArray &message, const QDateTime &when)
{
    QByteArray out = MailText::fromLine(when);
    out.append('\n');
    // The sixteenth on top leaves room for added '>' characters, to spare the buffer from growing
    // again.
    out.reserve(out.size() + message.size() + message.size() / 16 + 2);
    qsizetype pos = 0;
    const qsizetype n = message.size();
    while (pos < n) {
        qsizetype nl = message.indexOf('\n', pos);
        const qsizetype end = nl < 0 ? n : nl;
        QByteArrayView line = QByteArrayView(message).sliced(pos, end - pos);
        if (line.endsWith('\r'))
            line.chop(1);
        // Lines quoted already get another '>' too, so ">From x" becomes ">>From x" and next() can
        // restore both forms exactly.
        if (MailText::isQuotedFromLine(line))
            out.append('>');
        out.append(line);
        out.append('\n');
        pos = end + 1;
    }
    // next() accepts a separator only after an empty line; without this one the following message
    // would run into this one.
    out.append('\n');
    return m_out.write(out) == out.size();
}
