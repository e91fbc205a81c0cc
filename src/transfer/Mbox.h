#pragma once
// The mbox file: messages one after the other, each begun by a "From "
// line. Read as a stream (one message held at a time); written in the
// mboxrd form.
#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QString>

// Reads the messages of an mbox file one by one. A "From " line starts a
// message at the start of the file or after an empty line; the one empty
// line before it belongs to the separator, not to the message. A line
// matching ^>+From loses one '>' (mboxrd quoting; in an mboxo file such
// lines were written as they stand and lose one '>' as well). Each message
// comes out with CR LF line ends and a final line end.
class MboxReader
{
public:
    enum class Status {
        Message,    // `bytes` holds the message
        Refused,    // this message is not taken (`reason`), the next one may be
        Failed,     // the file cannot be read on (`reason`); nothing follows
        End,        // no more messages
    };
    struct Item {
        Status status = Status::End;
        QByteArray bytes;
        qint64 number = 0;   // 1 for the file's first message
        QString reason;
    };

    // `maxMessageBytes`: a larger message is skipped without being held; no
    // more than about that much of one line is held either.
    MboxReader(QIODevice &in, qint64 maxMessageBytes);

    Item next();
    // Bytes of the file read so far.
    qint64 bytesRead() const { return m_bytesRead; }

private:
    // Into m_line (line end stripped); false at the end. A line over the
    // largest message is not held: m_lineTooLong is set, m_lineBytes counts
    // it and m_lineStart holds its first bytes.
    bool readLine();

    QIODevice &m_in;
    qint64 m_max;
    QByteArray m_buf;           // read ahead; lines are looked at in place
    qsizetype m_pos = 0;
    qsizetype m_scan = 0;       // m_buf before this holds no line end after m_pos
    bool m_eof = false;
    QByteArrayView m_line;      // valid until the next readLine()
    bool m_lineTooLong = false;
    qint64 m_lineBytes = 0;
    QByteArray m_lineStart;
    bool m_havePending = false; // m_line is a "From " line not yet used
    bool m_started = false;
    bool m_failed = false;
    qint64 m_number = 0;
    qint64 m_bytesRead = 0;
};

// Writes messages to an mbox file in the mboxrd form: a "From
// MAILER-DAEMON <date>" line, the message with LF line ends and any line
// matching ^>*From given one more '>', and an empty line after it.
class MboxWriter
{
public:
    explicit MboxWriter(QIODevice &out) : m_out(out) {}
    // `message`: the message's bytes (CR LF or LF line ends); `when`: the
    // date of its separator line. False when the device refuses the bytes.
    bool write(const QByteArray &message, const QDateTime &when);

private:
    QIODevice &m_out;
};
