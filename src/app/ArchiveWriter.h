#pragma once
// The archive's writer for one check: the rows of the batch stored on a
// thread of their own, so the thread that talks to the server (and the
// window's event loop) never waits on the disk.
//
// An ArchiveWriter lives on the caller's thread; it owns a worker thread
// holding its own DataControl connection (a connection is opened, used and
// closed on that thread only). Every call below returns at once: it queues
// the request for the worker, which takes requests one at a time in the
// order they were made. Every answer is a signal emitted on the
// ArchiveWriter's own thread from its event loop, never from inside the
// call that asked for it.
//
// One batch is open() ... finish() (or close()). After failed() the batch
// is over: the requests made after it, and those queued before it that had
// not been taken yet, are dropped without an answer until the next open().
// Each failure is reported once.
//
// Rows are committed in groups: one transaction for up to GroupRows rows
// (or GroupBytes of messages, or GroupMs after its first row), each row in
// a savepoint of its own, so a row that cannot be stored, or one another
// writer stored meanwhile, takes only itself back. A message's stored()
// answer comes once its row is in the group (SQLite, whose writers' lock
// the group holds) or once its group is committed (PostgreSQL, where the
// lock is taken only while the group's records are linked); either way in
// the order the messages were given. A program killed with a group open
// loses that group's rows, none of which has been deleted from the server.
//
// Durability is as the pass has it: the archive is switched to WAL when it
// can be, groups are committed without a sync, the log is not copied into
// the file during the batch (no checkpoint inside a commit), and finish()
// commits the open group, makes every row committed so far durable and
// proves it is in the file at the archive's path
// (DataControl::syncCommitted) before finished() is emitted. Only after
// finished() may a message stored or found be deleted from the server.
// After that answer the worker copies the log into the file (a passive
// checkpoint) and closes the connection, while the caller goes on.
#include "row/MessageRow.h"
#include "store/MessageSources.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ArchiveFileChanged;
class QThread;

// A message of the listing, for findRecorded(): its number in the session,
// its UIDL unique-id (empty without one) and its LIST size (-1 without one).
// `trusted`: the unique-id was listed for this message only; an untrusted one
// is never looked up.
struct ArchiveCandidate
{
    int number = 0;
    QString uniqueId;
    qint64 listSize = -1;
    bool trusted = false;
};

class ArchiveWriter : public QObject
{
    Q_OBJECT
public:
    enum class StoreOutcome {
        Stored,          // a new row with its source record
        AlreadyPresent,  // the account has these bytes recorded (looked up)
        StoredMeanwhile, // found only at the store: another writer stored
                         // the same bytes since they were looked up
    };
    Q_ENUM(StoreOutcome)

    // The bounds of a group (see above). A caller that keeps no more than
    // GroupRows messages, nor GroupBytes of their originalSize, unanswered
    // never waits on the group's time.
    static constexpr int GroupRows = 64;
    static constexpr qint64 GroupBytes = qint64(16) << 20;
    static constexpr int GroupMs = 250;
    // PostgreSQL: the groups go to this many connections of the writer in
    // turn (each group one transaction), and are this many rows at most.
    static constexpr int Lanes = 4;
    static constexpr int LaneGroupRows = GroupRows / Lanes;

    // Starts the worker thread.
    explicit ArchiveWriter(QObject *parent = nullptr);
    // Closes the connection on the worker without a sync (rows committed
    // stay, as after a failed pass, and so do those of the open group) and
    // ends the thread. It waits for the request in hand to end; those not
    // taken yet are dropped.
    ~ArchiveWriter() override;

    // Opens the archive at `databasePath` (a file or a postgresql:// URL;
    // never creates one) for the account (host, port, login), switches a file
    // to WAL when it can and makes the MessageSources table when missing.
    // Answer: opened(), or failed(reason). A batch open before is closed
    // first as close() closes it (its answers not delivered yet are
    // dropped), without a closed() answer.
    void open(const QString &databasePath, const QString &host, int port, const QString &login);

    // Which of `candidates` are recorded for the account under their
    // unique-id and size (trusted ones only): the look-up before the first
    // RETR. Answer: recordedFound(numbers), in the order given, or
    // failed(reason).
    void findRecorded(const QList<ArchiveCandidate> &candidates);

    // Message `number`, retrieved: when the account has its bytes
    // (source.sha256) recorded already, nothing is written; else `row` with
    // `source` (its source record, original and chain link) in one
    // group, whose transaction is committed with it when `isLast` (without a
    // sync: finish() syncs). Answer: stored(number, outcome, row.logSender,
    // row.logMailTo), or failed(reason) (the rows taken before it are
    // committed first and answered). Pass the row and the record moved in:
    // the body and the original are then held once.
    void store(int number, MessageRow row, SourceRecord source, bool isLast);

    // Commits the open group now (without a sync) and answers its messages.
    // Answer: flushed(), or failed(reason).
    void flush();

    // The end of a batch that went through: the record set closed, every row
    // committed so far synced and proven to be in the file at the archive's
    // path, the connection closed. Answer: finished(syncedLog), the
    // write-ahead log synced (empty when none: another journal mode,
    // PostgreSQL), or failed(reason).
    void finish();

    // Ends the batch without a sync (after a failed or abandoned check):
    // the open group is committed, the connection closed; rows committed
    // stay. Answer: closed().
    // Answers still queued for the batch are dropped.
    void close();

    // For tests: runs on the thread that makes the sync, right after
    // finish()'s syncCommitted() returned. Set it before open().
    void setAfterSyncHook(std::function<void()> hook);

    // The reasons, as the pass words them (the fragment after "Error writing
    // to database.", before ReasonSentence).
    static QString writeFailedReason(const QString &databasePath, const QString &message);
    static QString fileChangedReason(const ArchiveFileChanged &e);

signals:
    void opened();
    void recordedFound(const QList<int> &numbers);
    void stored(int number, ArchiveWriter::StoreOutcome outcome, const QString &logSender,
                const QString &logMailTo);
    void flushed();
    void finished(const QString &syncedLog);
    // "the archive file %1 could not be written: %2", or, when the file (or
    // its write-ahead log) is no longer the one at the path, "the archive
    // file %1 was removed or moved away during the check, so no message was
    // deleted from the server" and its kin; "message %1 could not be
    // archived: ..." for another failure storing message %1.
    void failed(const QString &reason);
    void closed();

private:
    class Worker;
    // Runs `job` on the worker with the batch it belongs to.
    void post(std::function<void(quint64 batch)> job);
    // On this object's thread: `answer` runs unless `batch` has ended.
    void deliver(quint64 batch, std::function<void()> answer);

    QThread *m_thread = nullptr;
    Worker *m_worker = nullptr;   // lives on m_thread
    quint64 m_batch = 0;          // this object's thread only
};

Q_DECLARE_METATYPE(ArchiveCandidate)
