#include "app/ArchiveWriter.h"

#include "store/DataControl.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QMetaObject>
#include <QSet>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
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

// PostgreSQL: a connection of its own on a thread of its own. The groups
// of a batch go to the lanes in turn, so that the server stores several at
// once (each row's search words, its original, its commit); each group is
// one transaction, its records linked under the writers' lock at its end.
class ArchiveLane : public QObject
{
public:
    QThread thread;
    std::unique_ptr<DataControl> db;
    std::unique_ptr<MessageSources> sources;
};

// A group handed to a lane: its messages in order (a message found already
// stored rides along to keep its answer in place), what became of each,
// and how it ended.
struct ArchiveGroupJob
{
    struct Row
    {
        int number = 0;
        ArchiveWriter::StoreOutcome outcome = ArchiveWriter::StoreOutcome::Stored;
        QString sender, mailTo;
        bool toStore = false;
        MessageRow row;
        SourceRecord source;
    };
    std::vector<Row> rows;
    size_t answered = 0;            // rows answered: all of them, or those before the failed one
    std::exception_ptr error;       // the failure, at rows[answered] when a row's
    std::promise<void> promise;
    std::shared_future<void> done;
};

// The worker's side: the connection, the account's sources, the group of
// rows open, and whether the batch has failed. Touched on the worker thread
// only (the lanes' members on their own threads).
class ArchiveWriter::Worker : public QObject
{
public:
    explicit Worker(ArchiveWriter *writer) : owner(writer) {}

    ArchiveWriter *const owner;
    std::unique_ptr<DataControl> db;
    std::unique_ptr<MessageSources> sources;
    QString databasePath;
    QString host, login;
    int port = 0;
    bool batchOver = true;   // no batch open, or it failed: requests are dropped
    int current = 0;         // the message in hand, for the reasons
    std::function<void()> afterSync;
    // Set by the ArchiveWriter's destructor: requests not taken yet are not.
    std::atomic<bool> ending{false};

    // A message taken, its answer not given yet (SQLite).
    struct Held
    {
        int number = 0;
        StoreOutcome outcome = StoreOutcome::Stored;
        QString sender, mailTo;
    };
    // SQLite: the group is one open transaction on this connection, which
    // holds the writers' lock for the whole group (BEGIN IMMEDIATE): each
    // record is linked as its row is stored and answered at once.
    std::optional<WriteTransaction> group;
    std::vector<Held> held;          // in the order taken
    int groupRows = 0;
    qint64 groupBytes = 0;
    quint64 groupBatch = 0;
    // Rows in the next group: 1 at the start of a batch, twice as many
    // after each group up to the engine's bound, so that the first rows of
    // a batch are in the archive soon (a disk that fills, a lock that is
    // lost early take little back).
    int groupLimit = 1;
    QTimer *groupTimer = nullptr;    // commits a group left open too long

    // PostgreSQL: the rows of the next group, held here until it goes to a
    // lane; the groups handed to lanes, answered in order as they end.
    bool useLanes = false;
    std::vector<std::unique_ptr<ArchiveLane>> lanes;
    size_t nextLane = 0;
    std::shared_ptr<ArchiveGroupJob> collecting;
    std::deque<std::shared_ptr<ArchiveGroupJob>> inFlight;
    QSet<QByteArray> unlinkedSha;    // bytes of rows taken and not committed yet
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    int groupBound() const { return useLanes ? LaneGroupRows : GroupRows; }
    qint64 groupByteBound() const { return useLanes ? GroupBytes / Lanes : GroupBytes; }

    // Every answer held, delivered in order.
    void answer(quint64 batch)
    {
        std::vector<Held> out = std::exchange(held, {});
        for (const Held &h : out)
            answerOne(batch, h.number, h.outcome, h.sender, h.mailTo);
    }

    void answerOne(quint64 batch, int n, StoreOutcome outcome, const QString &sender, const QString &to)
    {
        ArchiveWriter *w = owner;
        owner->deliver(batch, [w, n, outcome, sender, to] { emit w->stored(n, outcome, sender, to); });
    }

    void startTimer(quint64 batch)
    {
        groupBatch = batch;
        if (!groupTimer) {
            groupTimer = new QTimer(this);
            groupTimer->setSingleShot(true);
            QObject::connect(groupTimer, &QTimer::timeout, this, [this] { commitOnTime(); });
        }
        groupTimer->start(GroupMs);
    }

    void openGroup(quint64 batch)
    {
        if (group)
            return;
        group.emplace(db->database(), WriteTransaction::RowLock);
        groupRows = 0;
        groupBytes = 0;
        startTimer(batch);
    }

    // The open group ends: committed (SQLite), or handed to a lane
    // (PostgreSQL); its answers given as far as they are known. Throws what
    // the database throws.
    void commitGroup(quint64 batch)
    {
        if (groupTimer)
            groupTimer->stop();
        if (useLanes) {
            dispatch(batch);
            collect(batch, false);
            return;
        }
        if (group) {
            group->commit();
            group.reset();
            groupLimit = qMin(groupLimit * 2, groupBound());
            groupRows = 0;
            groupBytes = 0;
            if (db->walBytes() > WalBoundBytes)
                db->checkpoint();
        }
        answer(batch);
    }

    // Every group handed on ended and answered (PostgreSQL). Throws the
    // first group's failure.
    void drain(quint64 batch)
    {
        if (groupTimer)
            groupTimer->stop();
        dispatch(batch);
        collect(batch, true);
    }

    void openLanes()
    {
        for (int k = 0; k < Lanes; ++k) {
            auto lane = std::make_unique<ArchiveLane>();
            lane->thread.setObjectName(QStringLiteral("archive-lane-%1").arg(k));
            lane->moveToThread(&lane->thread);
            lane->thread.start();
            lanes.push_back(std::move(lane));
        }
    }

    // The lanes close their connections once their groups in hand ended.
    void closeLanes()
    {
        for (auto &lane : lanes) {
            ArchiveLane *l = lane.get();
            QMetaObject::invokeMethod(
                l,
                [l] {
                    l->sources.reset();
                    l->db.reset();
                    l->moveToThread(nullptr);
                    l->thread.quit();
                },
                Qt::QueuedConnection);
        }
        for (auto &lane : lanes)
            lane->thread.wait();
        lanes.clear();
        inFlight.clear();
        collecting.reset();
        unlinkedSha.clear();
    }

    // The group collected so far goes to the next lane.
    void dispatch(quint64 batch)
    {
        if (!collecting)
            return;
        std::shared_ptr<ArchiveGroupJob> job = std::move(collecting);
        collecting.reset();
        job->done = job->promise.get_future().share();
        groupLimit = qMin(groupLimit * 2, groupBound());
        groupRows = 0;
        groupBytes = 0;
        inFlight.push_back(job);
        const bool anyToStore = std::any_of(job->rows.begin(), job->rows.end(),
                                            [](const ArchiveGroupJob::Row &r) { return r.toStore; });
        if (!anyToStore) {
            job->answered = job->rows.size();
            job->promise.set_value();
            return;
        }
        // The rows' IDs taken here, in the order of the messages, although
        // the lanes store the groups side by side.
        std::vector<ArchiveGroupJob::Row *> toStore;
        for (ArchiveGroupJob::Row &r : job->rows) {
            if (r.toStore)
                toStore.push_back(&r);
        }
        QSqlQuery ids = Sql::query(db->database(),
                                   QStringLiteral("SELECT nextval(pg_get_serial_sequence('messages', 'id'))"
                                                  " FROM generate_series(1, ?) AS n ORDER BY n"),
                                   {qint64(toStore.size())});
        std::vector<qint64> taken;
        while (ids.next())
            taken.push_back(ids.value(0).toLongLong());
        ids.finish();
        if (taken.size() != toStore.size())
            throw DataError(QStringLiteral("The archive gave %1 new IDs for %2 rows.").arg(taken.size()).arg(toStore.size()));
        std::sort(taken.begin(), taken.end());
        for (size_t i = 0; i < toStore.size(); ++i)
            toStore[i]->row.values.append({QStringLiteral("ID"), QVariant(taken[i])});
        if (lanes.empty())
            openLanes();
        ArchiveLane *lane = lanes[nextLane++ % lanes.size()].get();
        const QString path = databasePath, h = host, l = login;
        const int p = port;
        std::shared_ptr<std::atomic<bool>> stop = cancelled;
        Worker *self = this;
        QMetaObject::invokeMethod(
            lane,
            [lane, job, path, h, p, l, stop, self, batch] {
                if (!*stop)
                    storeGroup(*lane, *job, path, h, p, l);
                else
                    job->answered = 0;
                job->promise.set_value();
                // The answers are given on the worker's thread, in order.
                QMetaObject::invokeMethod(self, [self, batch] { self->collectLater(batch); },
                                          Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }

    // On a lane's thread: the group in one transaction, each row in a
    // savepoint of its own; the records linked under the writers' lock at
    // the end, a row whose bytes another writer stored meanwhile taken
    // out. A row that cannot be stored ends the group: the rows before it
    // are committed.
    static void storeGroup(ArchiveLane &lane, ArchiveGroupJob &job, const QString &path,
                           const QString &host, int port, const QString &login)
    {
        job.answered = 0;
        try {
            if (!lane.db) {
                lane.db = std::make_unique<DataControl>();
                lane.db->setDatabaseName(path);
                // The ID among the columns: it is given, in message order.
                lane.db->setRecordSource(QStringLiteral("Select Messages.ID, %1 From Messages")
                                             .arg(messageColumnList(QStringLiteral("Messages."))));
                lane.db->Refresh();
                lane.sources = std::make_unique<MessageSources>(lane.db->database(), host, port, login);
            }
            QSqlDatabase db = lane.db->database();
            WriteTransaction tx(db, WriteTransaction::RowLock);
            std::vector<qint64> ids(job.rows.size(), -1);
            size_t end = job.rows.size();
            for (size_t i = 0; i < job.rows.size(); ++i) {
                ArchiveGroupJob::Row &r = job.rows[i];
                if (!r.toStore)
                    continue;
                Savepoint part(db);
                try {
                    StoreMessageRow(lane.db->recordset(), r.row, [&](qint64 id) {
                        ids[i] = id;
                        lane.sources->storeOriginal(id, r.source);
                    });
                    part.release();
                } catch (...) {
                    part.rollback();
                    job.error = std::current_exception();
                    end = i;
                    break;
                }
                // The body and the original go now.
                r.row = MessageRow();
                r.source.zstdOriginal = QByteArray();
            }
            std::vector<MessageSources::PendingLink> links;
            std::vector<size_t> at;
            for (size_t i = 0; i < end; ++i) {
                if (job.rows[i].toStore) {
                    links.push_back({ids[i], &job.rows[i].source, false});
                    at.push_back(i);
                }
            }
            if (!links.empty())
                lane.sources->linkAll(links);
            for (size_t k = 0; k < links.size(); ++k) {
                if (links[k].linked)
                    continue;
                // Another writer of the archive stored the same bytes since
                // they were looked up: this row goes, the others stay.
                Sql::exec(db, QStringLiteral("DELETE FROM MessageOriginals WHERE MessageID = ?"), {links[k].messageId});
                Sql::exec(db, QStringLiteral("DELETE FROM Messages WHERE ID = ?"), {links[k].messageId});
                job.rows[at[k]].outcome = StoreOutcome::StoredMeanwhile;
            }
            tx.commit();
            job.answered = end;
        } catch (...) {
            job.answered = 0;
            job.error = std::current_exception();
        }
    }

    void collectLater(quint64 batch)
    {
        if (batchOver || ending)
            return;
        try {
            collect(batch, false);
        } catch (...) {
            failWith(batch, std::current_exception());
        }
    }

    // The groups ended, from the oldest on (waiting for each when `wait`):
    // their answers given in order; the first failure thrown.
    void collect(quint64 batch, bool wait)
    {
        while (!inFlight.empty()) {
            std::shared_ptr<ArchiveGroupJob> job = inFlight.front();
            if (!wait && job->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return;
            job->done.wait();
            inFlight.pop_front();
            for (size_t i = 0; i < job->rows.size(); ++i) {
                const ArchiveGroupJob::Row &r = job->rows[i];
                if (i < job->answered || !r.toStore)
                    unlinkedSha.remove(r.source.sha256);
                if (i < job->answered)
                    answerOne(batch, r.number, r.outcome, r.sender, r.mailTo);
            }
            if (job->error) {
                current = job->answered < job->rows.size() ? job->rows[job->answered].number : current;
                std::rethrow_exception(job->error);
            }
        }
    }

    void failWith(quint64 batch, std::exception_ptr error)
    {
        const QString reason = failure(error);
        ArchiveWriter *w = owner;
        owner->deliver(batch, [w, reason] { emit w->failed(reason); });
    }

    void commitOnTime()
    {
        if (batchOver || ending)
            return;
        const quint64 batch = groupBatch;
        try {
            commitGroup(batch);
        } catch (...) {
            failWith(batch, std::current_exception());
        }
    }

    // After a row failed (SQLite): the rows before it go in as they would
    // have, their answers given, when the archive takes them.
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
        // or abandoned check do; their answers are not given. (Groups with
        // a lane end there; rows not handed to one yet are not stored.)
        if (group && !batchOver) {
            try {
                group->commit();
            } catch (const std::exception &e) {
                qWarning("Archive pass: the last rows could not be committed: %s", e.what());
            }
        }
        group.reset();
        held.clear();
        if (!batchOver && useLanes) {
            try {
                dispatch(groupBatch);
            } catch (...) {
            }
        }
        closeLanes();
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
        // Groups not begun by a lane are not begun.
        *cancelled = true;
        group.reset();
        held.clear();
        collecting.reset();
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
    return e.happened() + QStringLiteral(" during the check, so no message was deleted from the server");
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
            worker->closeLanes();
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
        w->nextLane = 0;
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
            w->useLanes = w->db->database().driverName().startsWith(QLatin1String("QPSQL"));
            w->host = host;
            w->port = port;
            w->login = login;
            w->cancelled = std::make_shared<std::atomic<bool>>(false);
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
            // The answers of the rows asked for before come first.
            if (w->useLanes)
                w->drain(batch);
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
            const bool present = w->sources->hasHash(s.sha256) || w->unlinkedSha.contains(s.sha256);
            const qint64 weight = qMax<qint64>(s.originalSize, 0);
            if (w->useLanes) {
                // The row waits here for its group, which a lane stores.
                if (!w->collecting && (!present || !w->inFlight.empty())) {
                    w->collecting = std::make_shared<ArchiveGroupJob>();
                    w->startTimer(batch);
                }
                if (!w->collecting) {
                    // Nothing before it waits for an answer.
                    w->answerOne(batch, number, StoreOutcome::AlreadyPresent, r.logSender, r.logMailTo);
                    return;
                }
                ArchiveGroupJob::Row entry;
                entry.number = number;
                entry.sender = r.logSender;
                entry.mailTo = r.logMailTo;
                // The same bytes are in the archive (a server without
                // unique-ids, or one that gave the message a new one).
                entry.outcome = present ? StoreOutcome::AlreadyPresent : StoreOutcome::Stored;
                entry.toStore = !present;
                if (!present) {
                    w->unlinkedSha.insert(s.sha256);
                    entry.row = std::move(r);
                    entry.source = std::move(s);
                    ++w->groupRows;
                    w->groupBytes += weight;
                }
                payload.reset();
                w->collecting->rows.push_back(std::move(entry));
                if (isLast || w->groupRows >= w->groupLimit || w->groupBytes >= w->groupByteBound())
                    w->commitGroup(batch);
                else
                    w->collect(batch, false);
                return;
            }
            Worker::Held h;
            h.number = number;
            h.sender = r.logSender;
            h.mailTo = r.logMailTo;
            if (present) {
                // The same bytes are in the archive (a server without
                // unique-ids, or one that gave the message a new one).
                h.outcome = StoreOutcome::AlreadyPresent;
            } else {
                w->openGroup(batch);
                QSqlDatabase db = w->db->database();
                // Each row in a savepoint of the group: a row that cannot be
                // stored takes only itself back.
                Savepoint part(db);
                MessageSources &sources = *w->sources;
                try {
                    StoreMessageRow(w->db->recordset(), r, [&](qint64 id) { sources.record(id, s); });
                    part.release();
                } catch (...) {
                    part.rollback();
                    try {
                        throw;
                    } catch (const AlreadyArchived &) {
                        // Another writer of the archive stored the same
                        // bytes since they were looked up.
                        h.outcome = StoreOutcome::StoredMeanwhile;
                    }
                }
                ++w->groupRows;
                w->groupBytes += weight;
            }
            // The body and the original go now, not when the answer is taken.
            payload.reset();
            w->held.push_back(std::move(h));
            w->answer(batch);
            if (w->group && (isLast || w->groupRows >= w->groupLimit || w->groupBytes >= w->groupByteBound()))
                w->commitGroup(batch);
        } catch (...) {
            payload.reset();
            const std::exception_ptr error = std::current_exception();
            if (!w->useLanes)
                w->salvage(batch);
            w->failWith(batch, error);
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
            if (w->useLanes)
                w->drain(batch);
            else
                w->commitGroup(batch);
        } catch (...) {
            w->failWith(batch, std::current_exception());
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
            if (w->useLanes)
                w->drain(batch);
            else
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
