#pragma once
// Reads of the archive for the message details window, away from the
// window's thread: one worker thread with its own connection to the archive
// (a database connection serves only the thread that opened it), as the
// search service has. Every query is answered, in the order sent, through
// answered() in the thread of the reader; the caller drops answers made for
// a state of its own it has left since. Besides statements, a job of the
// caller's own can be run there with the worker's connection (run()).
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>

class QThread;

struct ReadQuery {
    quint64 ticket = 0; // the caller's, given back with the answer
    QString sql;        // a statement with `?` placeholders, as the archive's engine takes it
    QVariantList binds;
};

struct ReadAnswer {
    quint64 ticket = 0;
    bool ok = false;
    QString error;                   // the data layer's reason when not ok
    QVector<QVector<QVariant>> rows; // every row of the result, its columns in order
    QVariant value;                  // what a job gave back (run())
};

// A job for the reader's thread: it reads through `db` (the worker's own
// connection, open) and fills `answer` (ok, error, rows or value; the
// ticket is set). It must not touch objects of the caller's thread.
using ReadJob = std::function<void(QSqlDatabase db, ReadAnswer &answer)>;

class ArchiveReader : public QObject
{
    Q_OBJECT
public:
    explicit ArchiveReader(QObject *parent = nullptr);
    // Waits for the query under way (if any) to end: the connection is
    // closed in its own thread.
    ~ArchiveReader() override;

    // The archive read from now on; its connection is opened at the next
    // query. An empty path closes it.
    void setArchive(const QString &path);
    void read(const ReadQuery &query);
    // Runs `job` on the reader's thread, in turn with the queries; its
    // answer comes through answered() with `ticket`. When the archive
    // cannot be opened the job is not run and the answer has the reason.
    void run(quint64 ticket, ReadJob job);
    // Queries sent and not yet answered.
    int pending() const { return int(m_sent - m_delivered); }
    // Waits for the answers of every query sent (and of those their answers
    // lead to) and hands them out now, without the event loop; false when
    // `timeoutMs` went by first. For tests and measurements: the window
    // itself never waits for the archive.
    bool takeAnswers(int timeoutMs = 10000);

    // The answers on their way from the worker thread (ArchiveReader.cpp).
    struct Mailbox;

signals:
    void answered(const ReadAnswer &answer);

private:
    // Hands out the answers that have come in.
    void deliver();

    std::shared_ptr<Mailbox> m_mailbox;
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
    quint64 m_sent = 0;
    quint64 m_delivered = 0;
};
