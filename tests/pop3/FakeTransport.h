#pragma once
// A Pop3Transport without a network: the test scripts the server's side.
// Every command line the client writes goes to `onCommand`, which queues the
// reply bytes with reply() or a generated stream with replyStream() (for
// replies too large to hold in the test). Reads hand out at most `chunk`
// bytes at a time when set, so replies can be split anywhere.
#include "pop3/Pop3Transport.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <cstring>
#include <deque>
#include <functional>

class FakeTransport : public Pop3Transport
{
public:
    // Fills `data` with `max` bytes of a stream at `offset`.
    using Generator = std::function<void(char *data, qint64 offset, qint64 max)>;

    QByteArray greeting = "+OK fake ready\r\n";
    std::function<void(FakeTransport &, const QByteArray &line)> onCommand;
    qint64 chunk = 0;          // > 0: at most this many bytes per read
    QList<QByteArray> commands;
    int tlsStartedAt = -1;     // commands.size() when startTls() came
    bool aborted = false;

    void reply(const QByteArray &bytes)
    {
        Segment s;
        s.bytes = bytes;
        s.total = bytes.size();
        m_segments.push_back(std::move(s));
        announce();
    }

    void replyStream(qint64 total, Generator generator)
    {
        Segment s;
        s.total = total;
        s.generator = std::move(generator);
        m_segments.push_back(std::move(s));
        announce();
    }

    void open(const QString &, quint16, bool, const QString &) override
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit ready();
                reply(greeting);
            },
            Qt::QueuedConnection);
    }

    void startTls() override
    {
        tlsStartedAt = int(commands.size());
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_encrypted = true;
                emit encrypted();
            },
            Qt::QueuedConnection);
    }

    void write(const QByteArray &bytes) override
    {
        m_out += bytes;
        qsizetype lf;
        while ((lf = m_out.indexOf("\r\n")) >= 0) {
            const QByteArray line = m_out.left(lf);
            m_out.remove(0, lf + 2);
            commands << line;
            if (onCommand)
                onCommand(*this, line);
        }
    }

    bool flush() override { return true; }
    qint64 bytesToWrite() const override { return 0; }

    qint64 bytesAvailable() const override
    {
        qint64 n = 0;
        for (const Segment &s : m_segments)
            n += s.total - s.pos;
        return chunk > 0 ? qMin(n, chunk) : n;
    }

    qint64 read(char *data, qint64 max) override
    {
        if (chunk > 0)
            max = qMin(max, chunk);
        qint64 done = 0;
        while (done < max && !m_segments.empty()) {
            Segment &s = m_segments.front();
            const qint64 n = qMin(max - done, s.total - s.pos);
            if (s.generator)
                s.generator(data + done, s.pos, n);
            else
                std::memcpy(data + done, s.bytes.constData() + s.pos, size_t(n));
            s.pos += n;
            done += n;
            if (s.pos == s.total)
                m_segments.pop_front();
        }
        return done;
    }

    bool poll() override { return false; }
    void abort() override
    {
        aborted = true;
        m_segments.clear();
    }
    bool isEncrypted() const override { return m_encrypted; }
    qintptr descriptor() const override { return 7; }

private:
    struct Segment
    {
        QByteArray bytes;
        Generator generator;
        qint64 total = 0;
        qint64 pos = 0;
    };

    void announce()
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!aborted && bytesAvailable() > 0)
                    emit readyRead();
            },
            Qt::QueuedConnection);
    }

    std::deque<Segment> m_segments;
    QByteArray m_out;
    bool m_encrypted = false;
};
