#include "app/ArchiveWriter.h"

#include "store/DataControl.h"

#include <QMetaObject>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <exception>
#include <new>
#include <utility>

// The worker's side: the connection, the account's sources, and whether the
// batch has failed. Touched on the worker thread only.
class ArchiveWriter::Worker : public QObject
{
public:
    std::unique_ptr<DataControl> db;
    std::unique_ptr<MessageSources> sources;
    QString databasePath;
    bool batchOver = true;   // no batch open, or it failed: requests are dropped
    int current = 0;         // the message in hand, for the reasons
    std::function<void()> afterSync;
    // Set by the ArchiveWriter's destructor: requests not taken yet are not.
    std::atomic<bool> ending{false};

    void closeBatch()
    {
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
    m_worker = new Worker;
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
        StoreOutcome outcome = StoreOutcome::Stored;
        try {
            w->current = number;
            if (w->sources->hasHash(s.sha256)) {
                // The same bytes are in the archive (a server without
                // unique-ids, or one that gave the message a new one).
                outcome = StoreOutcome::AlreadyPresent;
            } else {
                // The last row of the batch is committed with a sync to
                // disk, which makes every earlier row durable too.
                if (isLast)
                    w->db->setDurableUpdates(true);
                MessageSources &sources = *w->sources;
                try {
                    StoreMessageRow(w->db->recordset(), r, [&](qint64 id) { sources.record(id, s); });
                } catch (const AlreadyArchived &) {
                    // Another writer of the archive stored the same bytes
                    // since they were looked up.
                    outcome = StoreOutcome::StoredMeanwhile;
                }
            }
        } catch (...) {
            payload.reset();
            const QString reason = w->failure(std::current_exception());
            deliver(batch, [this, reason] { emit failed(reason); });
            return;
        }
        const QString sender = r.logSender;
        const QString mailTo = r.logMailTo;
        // The body and the original go now, not when the answer is taken.
        payload.reset();
        deliver(batch, [this, number, outcome, sender, mailTo] {
            emit stored(number, outcome, sender, mailTo);
        });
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
        w->closeBatch();
        deliver(batch, [this, log] { emit finished(log); });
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
