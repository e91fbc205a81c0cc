#pragma once
// The messages of a session between their RETR and the caller taking them:
// which are requested, which arrived (decoded on a worker thread meanwhile)
// or were refused, and their sizes as LIST gave them. Keeps the prefetch
// policy's count of the bytes held.
#include "parse/MessageText.h"
#include "pop3/Pop3Client.h"
#include "pop3/Pop3PrefetchPolicy.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QThreadPool>

#include <future>
#include <map>
#include <set>

class Pop3MessageStore
{
public:
    using Failure = Pop3Client::Failure;

    struct Outcome
    {
        Failure failure = Failure::None;
        QString failureText;
        Pop3Text::MessageTexts texts;  // when failure is None
        QByteArray sha256;             // of the bytes as retrieved, when failure is None
        QByteArray original;           // those bytes as one zstd frame, when failure is None
        qint64 originalSize = -1;      // their length
    };

    Pop3MessageStore();
    ~Pop3MessageStore();

    // A new session: everything goes.
    void reset();
    // The connection is gone: requests in flight will never be answered.
    // Messages already arrived stay.
    void connectionGone() { m_requested.clear(); }

    // LIST's reply; lines for messages beyond `count` are ignored.
    void setListing(const QByteArray &block, int count);
    // Lines of LIST's reply that are not empty (whether or not they could be
    // read as a message and its size).
    int listedLines() const { return m_listedLines; }
    // Size LIST gave for message n, or -1.
    qint64 listedSize(int n) const { return m_sizes.value(n, -1); }

    // UIDL's reply; lines for messages beyond `count`, and unique-ids that
    // are not 1 to 70 printable characters, are ignored.
    void setUniqueIds(const QByteArray &block, int count);
    // Unique-id UIDL gave for message n, or an empty text.
    QString uniqueId(int n) const { return m_uids.value(n); }

    // Messages the caller will not retrieve: never requested ahead.
    void skip(int n) { m_skipped.insert(n); }
    bool isSkipped(int n) const { return m_skipped.count(n) > 0; }

    void requested(int n) { m_requested.insert(n); }
    void unrequested(int n) { m_requested.erase(n); }  // dropped before it was sent
    bool isRequested(int n) const { return m_requested.count(n) > 0; }
    bool isHeld(int n) const { return m_held.count(n) > 0; }
    bool isPending(int n) const { return isRequested(n) || isHeld(n); }

    // Message n arrived whole: on the worker thread it is hashed, compressed
    // (the original kept) and decoded by decode() below.
    void arrived(int n, QByteArray raw);
    // Message n will not come: retrieving it fails with this.
    void failed(int n, Failure failure, const QString &text);
    // Messages before n are no longer wanted.
    void dropBefore(int n);
    // Takes held message n, waiting for its decoding when needed.
    Outcome take(int n);

    Pop3PrefetchPolicy &prefetch() { return m_prefetch; }

    struct Decoded
    {
        Pop3Text::MessageTexts texts;
        QByteArray sha256;
        QByteArray original;   // zstd frame of the raw bytes
        qint64 originalSize = -1;
    };
    // What the worker makes of a message's bytes: their hash and zstd frame,
    // then the texts. When the frame is larger than `frameBesideRaw`, the
    // bytes are let go before the texts are made, which are then decoded
    // from the frame in pieces: at the peak the bytes and the frame, or the
    // frame and the text, are held, never all three.
    static Decoded decode(QByteArray &&raw, qsizetype frameBesideRaw);

private:

    struct Held
    {
        Failure failure = Failure::None;
        QString failureText;
        qsizetype size = 0;                       // bytes received
        std::future<Decoded> texts;  // valid when failure is None
    };

    QHash<int, qint64> m_sizes;
    int m_listedLines = 0;
    QHash<int, QString> m_uids;
    std::set<int> m_skipped;
    std::set<int> m_requested;   // RETR queued or sent, reply not complete
    std::map<int, Held> m_held;  // complete (or refused), not yet taken
    Pop3PrefetchPolicy m_prefetch;
    // One thread: decoding only needs to keep ahead of the caller.
    QThreadPool m_decoder;
};
