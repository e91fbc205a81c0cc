#include "app/ArchiveWriter.h"

#include "store/DataControl.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QMetaObject>
#include <QSet>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QtGlobal>

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace {

// A write-ahead log grown past this during a batch is copied into the file
// between two groups (checkpoints are otherwise left until the batch is
// synced): the log never holds more than about this much.
constexpr qint64 WalBoundBytes = qint64(1) << 30;

} // namespace

// The worker's side: the connection, the account's sources, the group of
// rows open, and whether the batch has failed. Touched on the worker thread
// only.
class ArchiveWriter::Worker : public QObject
{
public:
    explicit Worker(ArchiveWriter *writer) : owner(writer) {}

    ArchiveWriter *const owner;
    std::unique_ptr<DataControl> db;
    std::unique_ptr<MessageSources> sources;
    QString databasePath;
    bool batchOver = true;   // no batch open, or it failed: requests are dropped
    int current = 0;         // the message in hand, for the reasons
    std::function<void()> afterSync;
    // Set by the ArchiveWriter's destructor: requests not taken yet are not.
    std::atomic<bool> ending{false};

    // A message taken, its answer not given yet.
    struct Held
    {
        int number = 0;
        StoreOutcome outcome = StoreOutcome::Stored;
        QString sender, mailTo;
        qint64 messageId = -1;
        SourceRecord source;     // to be linked (without its original)
        bool toLink = false;
    };
    // The group: rows stored in one open transaction, committed together.
    // SQLite holds the writers' lock for the whole group (BEGIN IMMEDIATE),
    // so each record is linked as its row is stored and answered at once;
    // PostgreSQL links the group's records when it commits, under the lock
    // taken then, and answers the group's messages then.
    std::optional<WriteTransaction> group;
    std::vector<Held> held;          // in the order taken
    QSet<QByteArray> toLinkSha;      // bytes of the group's rows not linked yet
    int groupRows = 0;
    qint64 groupBytes = 0;
    // Rows in the next group: 1 at the start of a batch, twice as many
    // after each group up to GroupRows, so that the first rows of a batch
    // are in the archive soon (a disk that fills, a lock that is lost early
    // take little back).
    int groupLimit = 1;
    quint64 groupBatch = 0;
    bool linkAtInsert = true;
    QTimer *groupTimer = nullptr;    // commits a group left open too long

    // Every answer held, delivered in order.
    void answer(quint64 batch)
    {
        std::vector<Held> out = std::exchange(held, {});
        for (const Held &h : out) {
            ArchiveWriter *w = owner;
            const int n = h.number;
            const StoreOutcome outcome = h.outcome;
            const QString sender = h.sender, to = h.mailTo;
            owner->deliver(batch, [w, n, outcome, sender, to] { emit w->stored(n, outcome, sender, to); });
        }
    }

    void openGroup(quint64 batch)
    {
        if (group)
            return;
        group.emplace(db->database(), WriteTransaction::RowLock);
        groupRows = 0;
        groupBytes = 0;
        groupBatch = batch;
        if (!groupTimer) {
            groupTimer = new QTimer(this);
            groupTimer->setSingleShot(true);
            QObject::connect(groupTimer, &QTimer::timeout, this, [this] { commitOnTime(); });
        }
        groupTimer->start(GroupMs);
    }

    // The group committed (PostgreSQL: its records linked first), then its
    // answers given. Throws what the database throws.
    void commitGroup(quint64 batch)
    {
        if (group) {
            if (groupTimer)
                groupTimer->stop();
            if (!linkAtInsert)
                linkGroup();
            group->commit();
            group.reset();
            toLinkSha.clear();
            groupLimit = qMin(groupLimit * 2, GroupRows);
            groupRows = 0;
            groupBytes = 0;
            if (db->walBytes() > WalBoundBytes)
                db->checkpoint();
        }
        answer(batch);
    }

    void linkGroup()
    {
        std::vector<MessageSources::PendingLink> links;
        for (const Held &h : held) {
            if (h.toLink)
                links.push_back({h.messageId, &h.source, false});
        }
        if (links.empty())
            return;
        sources->linkAll(links);
        size_t k = 0;
        for (Held &h : held) {
            if (!h.toLink)
                continue;
            h.toLink = false;
            if (!links[k++].linked) {
                // Another writer of the archive stored the same bytes since
                // they were looked up: this row goes, the others stay.
                current = h.number;
                Sql::exec(db->database(), QStringLiteral("DELETE FROM MessageOriginals WHERE MessageID = ?"),
                          {h.messageId});
                Sql::exec(db->database(), QStringLiteral("DELETE FROM Messages WHERE ID = ?"), {h.messageId});
                h.outcome = StoreOutcome::StoredMeanwhile;
            }
            h.source = SourceRecord();
        }
    }

    void commitOnTime()
    {
        if (batchOver || ending || !group)
            return;
        const quint64 batch = groupBatch;
        try {
            commitGroup(batch);
        } catch (...) {
            const QString reason = failure(std::current_exception());
            ArchiveWriter *w = owner;
            owner->deliver(batch, [w, reason] { emit w->failed(reason); });
        }
    }

    // After a row failed: the rows before it go in as they would have,
    // their answers given, when the archive takes them.
    void salvage(quint64 batch)
    {
        try {
            commitGroup(batch);
        } catch (...) {
            group.reset();
        }
        held.clear();
    }

    void closeBatch()
    {
        if (groupTimer)
            groupTimer->stop();
        // The rows of an open group stay, as rows committed before a failed
        // or abandoned check do; their answers are not given.
        if (group && !batchOver) {
            try {
                if (!linkAtInsert)
                    linkGroup();
                group->commit();
            } catch (const std::exception &e) {
                qWarning("Archive pass: the last rows could not be committed: %s", e.what());
            }
        }
        group.reset();
        held.clear();
        toLinkSha.clear();
        // The statements go before the connection they were prepared on.
        sources.reset();
        db.reset();
        batchOver = true;
    }

    // Why the request failed, in the pass's words; the batch is over.
    QString failure(std::exception_ptr error)
    {
        QString reason;
        try {
            std::rethrow_exception(error);
        } catch (const ArchiveFileChanged &e) {
            qWarning("Archive pass: %s", qPrintable(e.message()));
            reason = fileChangedReason(e);
        } catch (const DataError &e) {
            qWarning("Archive pass: %s", qPrintable(e.message()));
            reason = writeFailedReason(databasePath, e.message());
        } catch (const std::bad_alloc &) {
            reason = QStringLiteral("message %1 could not be archived: there is not "
                                    "enough memory for it").arg(current);
        } catch (const std::exception &e) {
            reason = QStringLiteral("message %1 could not be archived: %2")
                         .arg(current)
                         .arg(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            reason = QStringLiteral("message %1 could not be archived").arg(current);
        }
        // Closing sets aside the log of a file found removed or replaced.
        group.reset();
        held.clear();
        closeBatch();
        return reason;
    }
};

QString ArchiveWriter::writeFailedReason(const QString &databasePath, const QString &message)
{
    return QStringLiteral("the archive file %1 could not be written: %2").arg(databasePath, message);
}

QString ArchiveWriter::fileChangedReason(const ArchiveFileChanged &e)
{
    QString what;
    switch (e.kind()) {
    case ArchiveFileChanged::Kind::Removed:
        what = QStringLiteral("the archive file %1 was removed or moved away during the check");
        break;
    case ArchiveFileChanged::Kind::Replaced:
        what = QStringLiteral("the archive file %1 was replaced by another file during the check");
        break;
    case ArchiveFileChanged::Kind::LogRemoved:
        what = QStringLiteral("the archive's write-ahead log %1 was removed during the check");
        break;
    case ArchiveFileChanged::Kind::LogReplaced:
        what = QStringLiteral("the archive's write-ahead log %1 was replaced by another file during the check");
        break;
    }
    return what.arg(e.path()) + QStringLiteral(", so no message was deleted from the server");
}

ArchiveWriter::ArchiveWriter(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<ArchiveCandidate>();
    qRegisterMetaType<QList<ArchiveCandidate>>();
    qRegisterMetaType<ArchiveWriter::StoreOutcome>();
    qRegisterMetaType<QList<int>>();
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("archive-writer"));
    m_worker = new Worker(this);
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

ArchiveWriter::~ArchiveWriter()
{
    // The connection is closed on the thread it was opened on, after the
    // request in hand; the requests queued behind it are not taken.
    Worker *worker = m_worker;
    QThread *thread = m_thread;
    worker->ending = true;
    QMetaObject::invokeMethod(
        worker,
        [worker, thread] {
            worker->closeBatch();
            delete worker->groupTimer;
            worker->groupTimer = nullptr;
            thread->quit();
        },
        Qt::QueuedConnection);
    m_thread->wait();
    delete m_worker;
    delete m_thread;
}

void ArchiveWriter::post(std::function<void(quint64 batch)> job)
{
    const quint64 batch = m_batch;
    Worker *w = m_worker;
    QMetaObject::invokeMethod(
        m_worker,
        [w, job = std::move(job), batch] {
            if (!w->ending)
                job(batch);
        },
        Qt::QueuedConnection);
}

void ArchiveWriter::deliver(quint64 batch, std::function<void()> answer)
{
    QMetaObject::invokeMethod(
        this,
        [this, batch, answer = std::move(answer)] {
            if (m_batch == batch)
                answer();
        },
        Qt::QueuedConnection);
}

void ArchiveWriter::setAfterSyncHook(std::function<void()> hook)
{
    Worker *w = m_worker;
    post([w, hook = std::move(hook)](quint64) { w->afterSync = hook; });
}

void ArchiveWriter::open(const QString &databasePath, const QString &host, int port,
                         const QString &login)
{
    ++m_batch;
    Worker *w = m_worker;
    post([this, w, databasePath, host, port, login](quint64 batch) {
        w->closeBatch();
        w->batchOver = false;
        w->databasePath = databasePath;
        w->current = 0;
        w->groupLimit = 1;
        try {
            w->db = std::make_unique<DataControl>();
            w->db->setDatabaseName(databasePath);
            w->db->setRecordSource(MessageRowRecordSource());
            w->db->Refresh();
            // An archive made by another tool syncs every row in its
            // rollback journal; in WAL mode rows are committed cheaply and
            // synced once before the batch is deleted. When it cannot be
            // switched it works as before, only slower.
            w->db->switchToWal();
            // The batch's commits only append to the log; it is copied into
            // the file once the batch is synced, away from the commits.
            w->db->holdCheckpoints(true);
            w->linkAtInsert = !w->db->database().driverName().startsWith(QLatin1String("QPSQL"));
            w->sources = std::make_unique<MessageSources>(w->db->database(), host, port, login);
            w->sources->ensureTable();
        } catch (...) {
            const QString reason = w->failure(std::current_exception());
            deliver(batch, [this, reason] { emit failed(reason); });
            return;
        }
        deliver(batch, [this] { emit opened(); });
    });
}

void ArchiveWriter::findRecorded(const QList<ArchiveCandidate> &candidates)
{
    Worker *w = m_worker;
    post([this, w, candidates](quint64 batch) {
        if (w->batchOver)
            return;
        QList<int> numbers;
        try {
            for (const ArchiveCandidate &c : candidates) {
                w->current = c.number;
                if (c.trusted && !c.uniqueId.isEmpty()
                    && w->sources->hasUniqueId(c.uniqueId, c.listSize))
                    numbers.append(c.number);
            }
        } catch (...) {
            const QString reason = w->failure(std::current_exception());
            deliver(batch, [this, reason] { emit failed(reason); });
            return;
        }
        deliver(batch, [this, numbers] { emit recordedFound(numbers); });
    });
}

void ArchiveWriter::store(int number, MessageRow row, SourceRecord source, bool isLast)
{
    Worker *w = m_worker;
    // Held by the job alone: the values move into the record set from here.
    auto payload = std::make_shared<std::pair<MessageRow, SourceRecord>>(std::move(row),
                                                                         std::move(source));
    post([this, w, number, payload, isLast](quint64 batch) mutable {
        if (w->batchOver)
            return;
        MessageRow &r = payload->first;
        SourceRecord &s = payload->second;
        try {
            w->current = number;
            Worker::Held h;
            h.number = number;
            h.sender = r.logSender;
            h.mailTo = r.logMailTo;
            if (w->sources->hasHash(s.sha256) || w->toLinkSha.contains(s.sha256)) {
                // The same bytes are in the archive (a server without
                // unique-ids, or one that gave the message a new one).
                h.outcome = StoreOutcome::AlreadyPresent;
            } else {
                w->openGroup(batch);
                QSqlDatabase db = w->db->database();
                // Each row in a savepoint of the group: a row that cannot be
                // stored takes only itself back.
                Sql::exec(db, QStringLiteral("SAVEPOINT archive_row"));
                auto rollbackRow = [&db] {
                    QSqlQuery(db).exec(QStringLiteral("ROLLBACK TO SAVEPOINT archive_row"));
                    QSqlQuery(db).exec(QStringLiteral("RELEASE SAVEPOINT archive_row"));
                };
                MessageSources &sources = *w->sources;
                const bool linkNow = w->linkAtInsert;
                try {
                    StoreMessageRow(w->db->recordset(), r, [&](qint64 id) {
                        h.messageId = id;
                        if (linkNow)
                            sources.record(id, s);
                        else
                            sources.storeOriginal(id, s);
                    });
                    Sql::exec(db, QStringLiteral("RELEASE SAVEPOINT archive_row"));
                } catch (const AlreadyArchived &) {
                    // Another writer of the archive stored the same bytes
                    // since they were looked up.
                    rollbackRow();
                    h.outcome = StoreOutcome::StoredMeanwhile;
                } catch (...) {
                    rollbackRow();
                    throw;
                }
                ++w->groupRows;
                w->groupBytes += qMax<qint64>(s.originalSize, 0);
                if (!linkNow && h.outcome == StoreOutcome::Stored) {
                    h.toLink = true;
                    w->toLinkSha.insert(s.sha256);
                    s.zstdOriginal = QByteArray();
                    h.source = std::move(s);
                }
            }
            // The body and the original go now, not when the answer is taken.
            payload.reset();
            w->held.push_back(std::move(h));
            if (w->linkAtInsert || !w->group)
                w->answer(batch);
            if (w->group && (isLast || w->groupRows >= w->groupLimit || w->groupBytes >= GroupBytes))
                w->commitGroup(batch);
        } catch (...) {
            payload.reset();
            const std::exception_ptr error = std::current_exception();
            w->salvage(batch);
            const QString reason = w->failure(error);
            deliver(batch, [this, reason] { emit failed(reason); });
            return;
        }
    });
}

void ArchiveWriter::flush()
{
    Worker *w = m_worker;
    post([this, w](quint64 batch) {
        if (w->batchOver)
            return;
        try {
            w->commitGroup(batch);
        } catch (...) {
            const QString reason = w->failure(std::current_exception());
            deliver(batch, [this, reason] { emit failed(reason); });
            return;
        }
        deliver(batch, [this] { emit flushed(); });
    });
}

void ArchiveWriter::finish()
{
    Worker *w = m_worker;
    post([this, w](quint64 batch) {
        if (w->batchOver)
            return;
        QString log;
        try {
            w->commitGroup(batch);
            w->db->recordset().Close();
            // Every row about to be deleted from the server (stored here,
            // or by another writer) is synced now, and shown to be in the
            // file at the archive's path: only durable rows may be deleted.
            w->db->syncCommitted();
            log = w->db->lastSyncedLog();
            if (w->afterSync)
                w->afterSync();
        } catch (...) {
            const QString reason = w->failure(std::current_exception());
            deliver(batch, [this, reason] { emit failed(reason); });
            return;
        }
        deliver(batch, [this, log] { emit finished(log); });
        // After the answer, while the caller deletes the batch: the log
        // copied into the file (every row in it is durable already), then
        // the connection closed.
        try {
            w->db->checkpoint();
        } catch (const std::exception &e) {
            qWarning("Archive pass: the write-ahead log was not copied into the archive: %s", e.what());
        }
        w->closeBatch();
    });
}

void ArchiveWriter::close()
{
    ++m_batch;
    Worker *w = m_worker;
    post([this, w](quint64 batch) {
        w->closeBatch();
        deliver(batch, [this] { emit closed(); });
    });
}
