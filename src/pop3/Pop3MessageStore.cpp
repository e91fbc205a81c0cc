#include "pop3/Pop3MessageStore.h"

#include "common/Compression.h"
#include "common/Sha256.h"

#include <QByteArrayView>

#include <exception>
#include <limits>
#include <memory>
#include <new>

namespace {

// Hashes, compresses and decodes one message's bytes. A frame up to this
// size is held beside the bytes while they are decoded; a larger one (mail
// that hardly compresses) would make the bytes, the frame and the text more
// than three times the message's size together, so the bytes are let go
// first and the text is decoded from the frame as it is decompressed.
constexpr qsizetype kFrameBesideRaw = qsizetype(8) << 20;

} // namespace

Pop3MessageStore::Decoded Pop3MessageStore::decode(QByteArray &&raw, qsizetype frameBesideRaw)
{
    Decoded d;
    d.sha256 = Sha256::hash(raw);
    d.originalSize = raw.size();
    d.original = Compression::zstdCompress(raw);
    if (d.original.size() <= frameBesideRaw) {
        d.texts = Pop3Text::decodeMessage(std::move(raw));
        return d;
    }
    raw = QByteArray();
    const QByteArray &frame = d.original;
    const qint64 size = d.originalSize;
    auto source = [&frame, size](const Pop3Text::ByteSink &sink) {
        QString why;
        const qint64 produced = Compression::zstdDecompressTo(
            frame, [&sink](const char *data, qsizetype n) { sink(QByteArrayView(data, n)); }, &why, size);
        // The frame was made a moment ago from these bytes: reading it back
        // fails only when zstd cannot allocate its window.
        if (produced != size)
            throw std::bad_alloc();
    };
    d.texts = Pop3Text::decodeMessage(source, qsizetype(size));
    return d;
}

Pop3MessageStore::Pop3MessageStore()
{
    m_decoder.setMaxThreadCount(1);
}

Pop3MessageStore::~Pop3MessageStore()
{
    // Dropping a future made from a promise does not block, unlike one from std::async, so the
    // waiting happens in waitForDone().
    m_held.clear();  // nobody waits for the tasks still running
    m_decoder.waitForDone();
}

void Pop3MessageStore::reset()
{
    m_sizes.clear();
    m_listedLines = 0;
    m_uids.clear();
    m_skipped.clear();
    m_requested.clear();
    m_held.clear();
    m_prefetch.reset();
}

void Pop3MessageStore::setListing(const QByteArray &block, int count)
{
    m_listedLines = 0;
    qsizetype pos = 0;
    while (pos < block.size()) {
        qsizetype end = block.indexOf('\n', pos);
        if (end < 0)
            end = block.size();
        const QByteArrayView line(block.constData() + pos, end - pos);
        pos = end + 1;
        if (!line.trimmed().isEmpty() && m_listedLines < std::numeric_limits<int>::max())
            ++m_listedLines;
        const qsizetype space = line.indexOf(' ');
        if (space <= 0)
            continue;
        bool okNumber = false, okSize = false;
        const int number = line.first(space).toInt(&okNumber);
        // Further fields (some servers add one) are ignored.
        const QByteArrayView rest = line.sliced(space + 1).trimmed();
        const qsizetype next = rest.indexOf(' ');
        const qint64 size = (next < 0 ? rest : rest.first(next)).toLongLong(&okSize);
        if (okNumber && number >= 1 && number <= count && okSize && size >= 0)
            m_sizes.insert(number, size);
    }
}

void Pop3MessageStore::setUniqueIds(const QByteArray &block, int count)
{
    qsizetype pos = 0;
    while (pos < block.size()) {
        qsizetype end = block.indexOf('\n', pos);
        if (end < 0)
            end = block.size();
        const QByteArrayView line = QByteArrayView(block.constData() + pos, end - pos).trimmed();
        pos = end + 1;
        const qsizetype space = line.indexOf(' ');
        if (space <= 0)
            continue;
        bool okNumber = false;
        const int number = line.first(space).toInt(&okNumber);
        const QByteArrayView uid = line.sliced(space + 1).trimmed();
        bool printable = !uid.isEmpty() && uid.size() <= 70;
        // A space inside the id fails this test too, so "2 ab cd" stores nothing for message 2.
        for (char c : uid)
            printable = printable && c >= 0x21 && c <= 0x7e;
        if (okNumber && number >= 1 && number <= count && printable)
            m_uids.insert(number, QString::fromLatin1(uid));
    }
}

void Pop3MessageStore::arrived(int n, QByteArray raw)
{
    m_requested.erase(n);
    Held h;
    h.size = raw.size();
    auto promise = std::make_shared<std::promise<Decoded>>();
    h.texts = promise->get_future();
    // The task owns its bytes and its promise, nothing of the store.
    m_decoder.start([promise, raw = std::move(raw)]() mutable {
        try {
            promise->set_value(decode(std::move(raw), kFrameBesideRaw));
        } catch (...) {
            raw = QByteArray();
            promise->set_exception(std::current_exception());
        }
    });
    m_prefetch.arrived(h.size);
    m_held[n] = std::move(h);
}

void Pop3MessageStore::failed(int n, Failure failure, const QString &text)
{
    m_requested.erase(n);
    Held h;
    h.failure = failure;
    h.failureText = text;
    // The size stays 0 and the future invalid, so dropping or taking this entry gives no bytes
    // back and take() must look at the failure first.
    m_held[n] = std::move(h);
}

void Pop3MessageStore::dropBefore(int n)
{
    // The map is ordered by number, so the loop can stop at the first entry to keep: with 3, 5 and
    // 9 held, dropBefore(6) leaves 9.
    for (auto it = m_held.begin(); it != m_held.end() && it->first < n;) {
        m_prefetch.released(it->second.size);
        it = m_held.erase(it);
    }
}

Pop3MessageStore::Outcome Pop3MessageStore::take(int n)
{
    Outcome out;
    auto it = m_held.find(n);
    if (it == m_held.end()) {
        // A message neither arrived nor refused is reported as a lost connection, with an empty
        // failure text.
        out.failure = Failure::ConnectionLost;
        return out;
    }
    Held h = std::move(it->second);
    // The entry and its byte count go before the wait below, so they are settled even when
    // decoding failed.
    m_held.erase(it);
    m_prefetch.released(h.size);
    m_prefetch.taken(h.failure == Failure::None);
    if (h.failure != Failure::None) {
        out.failure = h.failure;
        out.failureText = h.failureText;
        return out;
    }
    try {
        // Blocks until the worker has finished this message, and rethrows here what the task
        // caught.
        Decoded d = h.texts.get();
        out.texts = std::move(d.texts);
        out.sha256 = std::move(d.sha256);
        out.original = std::move(d.original);
        out.originalSize = d.originalSize;
    } catch (const std::bad_alloc &) {
        out.failure = Failure::OutOfMemory;
        out.failureText = QStringLiteral("there was not enough memory to decode message %1").arg(n);
    }
    return out;
}
