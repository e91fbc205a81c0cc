/*
 * Runs archive queries in a thread of their own, so that the reader's thread does not wait for the
 * database. Requests travel as queued calls to the worker, which handles them one by one in the
 * order sent; each ends in one answer put in the mailbox. The answers come back either through the
 * event loop, by deliver(), or through takeAnswers(), which waits for them. The mailbox and its
 * lock are what the two threads share, and the counts of sent and delivered requests belong to the
 * reader's side.
 */
#include "browser/ArchiveReader.h"

#include "store/ArchiveDatabase.h"
#include "store/SqlErrorText.h"

#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

// The answers on their way from the worker to the reader. The reader is
// told of new ones while it exists (`owner`, cleared by its destructor
// under the lock).
struct ArchiveReader::Mailbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<ReadAnswer> answers;
    ArchiveReader *owner = nullptr;

    // The call to the reader is queued while the lock is held, so the destructor cannot clear
    // `owner` between the test and the use. If the reader goes away later, Qt drops the calls
    // still queued for it.
    void post(ReadAnswer answer)
    {
        const std::lock_guard<std::mutex> held(lock);
        answers.push_back(std::move(answer));
        arrived.notify_all();
        if (owner) {
            ArchiveReader *reader = owner;
            QMetaObject::invokeMethod(reader, [reader] { reader->deliver(); }, Qt::QueuedConnection);
        }
    }
};

namespace {

// Lives in the reader's thread and does every database step there.
class ReadWorker final : public QObject
{
public:
    explicit ReadWorker(std::shared_ptr<ArchiveReader::Mailbox> mailbox)
        : m_mailbox(std::move(mailbox))
    {
        static QAtomicInt counter;
        // Connection names are shared by the whole process, so a number keeps two readers apart.
        m_connection = QStringLiteral("ordenix-details-reader-%1").arg(counter.fetchAndAddRelaxed(1));
    }

    // Opens nothing yet: the next read or job does, through database(). Requests sent before the
    // change still read the old archive.
    void setArchive(const QString &path)
    {
        closeDatabase();
        m_path = path;
    }

    void read(const ReadQuery &query)
    {
        ReadAnswer answer;
        answer.ticket = query.ticket;
        run(query, &answer);
        m_mailbox->post(std::move(answer));
    }

    void runJob(quint64 ticket, const ReadJob &job)
    {
        ReadAnswer answer;
        answer.ticket = ticket;
        QSqlDatabase db = database(&answer.error);
        try {
            // The job itself has to set `ok` and the rows. If the archive did not open, the job is
            // skipped and the answer carries the error from database().
            if (db.isOpen())
                job(db, answer);
        } catch (const std::exception &e) {
            // A job's failure is its answer, never the end of the thread.
            answer.ok = false;
            answer.error = QString::fromUtf8(e.what());
        }
        m_mailbox->post(std::move(answer));
    }

    void closeDatabase()
    {
        if (!QSqlDatabase::contains(m_connection))
            return;
        {
            // This handle has to be gone before removeDatabase, which expects no copy in use;
            // hence the block around it.
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }

private:
    void run(const ReadQuery &query, ReadAnswer *answer)
    {
        QSqlDatabase db = database(&answer->error);
        if (!db.isOpen())
            return;
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.prepare(query.sql)) {
            answer->error = sqlErrorText(q.lastError());
            return;
        }
        for (const QVariant &v : query.binds)
            q.addBindValue(v);
        if (!q.exec()) {
            answer->error = sqlErrorText(q.lastError());
            return;
        }
        const int columns = q.record().count();
        while (q.next()) {
            QVector<QVariant> row(columns);
            for (int i = 0; i < columns; ++i)
                row[i] = q.value(i);
            answer->rows.append(std::move(row));
        }
        // next() returns false at the end of the rows and on a failure alike. After a failure the
        // rows read so far are dropped, so a partial result is not taken for a whole one.
        if (q.lastError().isValid()) {
            answer->error = sqlErrorText(q.lastError());
            answer->rows.clear();
            return;
        }
        answer->ok = true;
    }

    QSqlDatabase database(QString *error)
    {
        if (QSqlDatabase::contains(m_connection)) {
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            if (db.isOpen())
                return db;
        }
        return openArchiveConnection(m_path, m_connection, error);
    }

    std::shared_ptr<ArchiveReader::Mailbox> m_mailbox;
    QString m_connection;
    QString m_path;
};

} // namespace

ArchiveReader::ArchiveReader(QObject *parent)
    : QObject(parent)
    , m_mailbox(std::make_shared<Mailbox>())
{
    m_mailbox->owner = this;
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("details-reader"));
    m_worker = new ReadWorker(m_mailbox);
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

// Requests already queued are worked off first, since the blocking call takes its turn behind
// them; their answers reach no one.
ArchiveReader::~ArchiveReader()
{
    {
        const std::lock_guard<std::mutex> held(m_mailbox->lock);
        m_mailbox->owner = nullptr;
    }
    auto *worker = static_cast<ReadWorker *>(m_worker);
    // The connection is closed in the thread that opened it.
    QMetaObject::invokeMethod(worker, [worker] { worker->closeDatabase(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    // Deleted only after wait(), when the worker's thread no longer runs.
    delete m_worker;
}

void ArchiveReader::setArchive(const QString &path)
{
    auto *worker = static_cast<ReadWorker *>(m_worker);
    QMetaObject::invokeMethod(worker, [worker, path] { worker->setArchive(path); }, Qt::QueuedConnection);
}

void ArchiveReader::read(const ReadQuery &query)
{
    ++m_sent;
    auto *worker = static_cast<ReadWorker *>(m_worker);
    QMetaObject::invokeMethod(worker, [worker, query] { worker->read(query); }, Qt::QueuedConnection);
}

void ArchiveReader::run(quint64 ticket, ReadJob job)
{
    ++m_sent;
    auto *worker = static_cast<ReadWorker *>(m_worker);
    QMetaObject::invokeMethod(
        worker, [worker, ticket, job = std::move(job)] { worker->runJob(ticket, job); }, Qt::QueuedConnection);
}

void ArchiveReader::deliver()
{
    // Takes one answer per turn and emits it with the lock released, so a slot may send new
    // requests and the worker may post meanwhile.
    for (;;) {
        ReadAnswer answer;
        {
            const std::lock_guard<std::mutex> held(m_mailbox->lock);
            if (m_mailbox->answers.empty())
                return;
            answer = std::move(m_mailbox->answers.front());
            m_mailbox->answers.pop_front();
        }
        // Counted before the signal, so a slot that calls takeAnswers() does not wait for the
        // answer it is handling.
        ++m_delivered;
        emit answered(answer);
    }
}

// Waits without an event loop until each request sent has been delivered, or gives false when time
// runs out. With 3 sent and 1 delivered it goes on until 2 more have come. Calls to deliver()
// still queued afterwards find the mailbox empty and return.
bool ArchiveReader::takeAnswers(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (m_delivered < m_sent) {
        {
            std::unique_lock<std::mutex> held(m_mailbox->lock);
            // Each turn waits only for what is left of the one deadline, so several answers do not
            // add up to several timeouts.
            const bool came = m_mailbox->arrived.wait_for(held, std::chrono::milliseconds(deadline.remainingTime()),
                                                          [this] { return !m_mailbox->answers.empty(); });
            if (!came)
                return false;
        }
        deliver();
    }
    return true;
}
