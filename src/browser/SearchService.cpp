/*
 * Runs searches and index builds in a thread of their own, so that the caller's thread does not
 * wait for the database. Calls are queued to a worker that owns one named connection, and its
 * results come back as signals emitted in the service's thread. Two atomics shared by both sides
 * bypass the queue: the newest generation, by which outdated searches are skipped, and a flag that
 * stops a build.
 */
#include "browser/SearchService.h"

#include "search/ArchiveSearch.h"
#include "search/SearchIndex.h"
#include "search/SearchQuery.h"
#include "store/ArchiveDatabase.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QThread>

#include <limits>

namespace {

// Trimmed first, so that white space after a full stop does not lead to a second one: "disk full"
// ends as "disk full.", while "disk full. " keeps the stop it has.
QString sentenceWithReason(const QString &head, const QString &reason)
{
    QString text = head + QStringLiteral(": ") + reason.trimmed();
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

// Lives in the service's thread and does every database step there.
class SearchWorker final : public QObject
{
public:
    SearchWorker(SearchService *service, std::shared_ptr<std::atomic<quint64>> latest,
                 std::shared_ptr<std::atomic<bool>> cancel)
        : m_service(service)
        , m_latest(std::move(latest))
        , m_cancel(std::move(cancel))
    {
        // Connection names are shared by the whole process, so each worker takes a number of its
        // own; two services would otherwise replace each other's connection.
        static QAtomicInt counter;
        m_connection = QStringLiteral("ordenix-search-window-%1").arg(counter.fetchAndAddRelaxed(1));
    }

    void setArchive(const QString &path)
    {
        // Only closed here: the next search or build opens the new path through database().
        closeDatabase();
        m_path = path;
    }

    // Answers with the hits and then, if asked for, their count; a failure before the hits is the
    // only reply. An outdated request gets none.
    void search(const SearchRequest &r)
    {
        // With 7 the newest, a request of 6 is dropped and one of 7 runs, so further pages of the
        // same search are still read.
        if (r.generation < m_latest->load())
            return; // a newer keystroke has arrived
        SearchReply reply;
        reply.generation = r.generation;
        reply.offset = r.offset;
        const SearchQuery q = SearchQuery::parse(r.text);
        if (!q.isValid()) {
            reply.status = SearchReply::BadQuery;
            reply.error = q.error();
            return send(reply);
        }
        QSqlDatabase db = database(&reply.error);
        if (!db.isOpen()) {
            reply.status = SearchReply::Failed;
            return send(reply);
        }
        if (!hasSearchIndex(db)) {
            reply.status = SearchReply::NoIndex;
            return send(reply);
        }
        QString error;
        // One more than asked: whether there is a next page.
        const QList<SearchHit> hits = runSearch(db, q, r.limit + 1, r.offset, &error);
        if (!error.isEmpty()) {
            reply.status = SearchReply::Failed;
            reply.error = sentenceWithReason(QStringLiteral("The search could not be run"), error);
            return send(reply);
        }
        // A limit of 200 reads up to 201 hits: if all 201 come, more is true and the loop below
        // passes on the first 200.
        reply.more = hits.size() > r.limit;
        for (qsizetype i = 0; i < hits.size() && i < r.limit; ++i) {
            reply.ids.append(hits.at(i).id);
            reply.parts.append(hits.at(i).partPath);
        }
        send(reply);

        // Checked again because the text may have changed while the hits were read, and counting
        // them is a second query.
        if (!r.count || r.generation < m_latest->load())
            return;
        SearchReply counted;
        counted.generation = r.generation;
        counted.status = SearchReply::Count;
        counted.count = countSearch(db, q, &error);
        if (counted.count < 0) {
            counted.status = SearchReply::Failed;
            counted.error = sentenceWithReason(QStringLiteral("The hits could not be counted"), error);
        }
        send(counted);
    }

    void build(int batch)
    {
        QString error;
        QSqlDatabase db = database(&error);
        if (!db.isOpen())
            return finishBuild(false, false, error);
        // The index is written into the archive: find out first whether it
        // can be written now. The write lock shows whether another program
        // holds it (SQLite: busy once its wait runs out; PostgreSQL: waited
        // for, as its writers hold it a row at a time); a table made and
        // rolled back whether the file (opened read-only when it is
        // write-protected) or the database user takes writes at all. What
        // kind of failure it is comes from the database's code.
        try {
            WriteTransaction probe(db);
            Sql::exec(db, QStringLiteral("CREATE TABLE SearchWriteCheck (x INTEGER)"));
            probe.rollback();
        } catch (const DataError &e) {
            return finishBuild(false, false, indexBuildFailureText(e));
        }
        const bool ok = buildSearchIndex(
            db,
            [this](qint64 done, qint64 total) {
                SearchService *s = m_service;
                QMetaObject::invokeMethod(
                    s, [s, done, total] { emit s->progress(done, total); }, Qt::QueuedConnection);
                // False asks the build to stop; the flag is set from the service's thread while
                // this one is busy.
                return !m_cancel->load();
            },
            &error, batch);
        // A cancel that comes too late to stop the build leaves it a success; one set when the
        // build ends without success is reported as cancelled, with no error text.
        const bool cancelled = !ok && m_cancel->load();
        finishBuild(ok, cancelled, ok || cancelled ? QString() : indexBuildFailureText(QString(), error));
    }

    void closeDatabase()
    {
        if (QSqlDatabase::contains(m_connection)) {
            {
                // The inner block ends this handle before removeDatabase(), which needs every
                // handle to the connection gone. The false keeps a closed connection from being
                // opened just to be closed.
                QSqlDatabase db = QSqlDatabase::database(m_connection, false);
                db.close();
            }
            QSqlDatabase::removeDatabase(m_connection);
        }
    }

private:
    // Reuses the open connection or opens one under the same name. On failure the handle returned
    // is closed and `error` says why, so callers test isOpen().
    QSqlDatabase database(QString *error)
    {
        if (QSqlDatabase::contains(m_connection)) {
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            if (db.isOpen())
                return db;
        }
        QString why;
        QSqlDatabase db = openArchiveConnection(m_path, m_connection, &why);
        if (!db.isOpen() && error)
            *error = sentenceWithReason(QStringLiteral("The archive could not be opened for searching"), why);
        return db;
    }

    void send(const SearchReply &reply)
    {
        SearchService *s = m_service;
        // The reply is copied into the queued call, as the caller's own is gone by the time it
        // runs. Calls queued from here arrive in order, the hits before their count.
        QMetaObject::invokeMethod(s, [s, reply] { emit s->answered(reply); }, Qt::QueuedConnection);
    }

    // Each return of build() passes through here, so that the receiver of built() can end its
    // progress display.
    void finishBuild(bool ok, bool cancelled, const QString &error)
    {
        SearchService *s = m_service;
        QMetaObject::invokeMethod(
            s, [s, ok, cancelled, error] { emit s->built(ok, cancelled, error); }, Qt::QueuedConnection);
    }

    SearchService *m_service;
    // Written by the service, only read here.
    std::shared_ptr<std::atomic<quint64>> m_latest;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    QString m_connection;
    QString m_path;
};

} // namespace

QString indexBuildFailureText(const DataError &error)
{
    // PostgreSQL's 42501: a database user without the right to create
    // tables, to the operator the same as an archive that takes no writes.
    if (error.readOnly() || error.nativeCode().trimmed() == QLatin1String("42501"))
        return QStringLiteral("The archive is read-only: it cannot be indexed.");
    if (error.lockedByAnother())
        return QStringLiteral("The archive is locked by another program.");
    return sentenceWithReason(QStringLiteral("The search index could not be built"), error.message());
}

// Goes through a DataError so that both overloads choose the sentence by the same tests.
QString indexBuildFailureText(const QString &nativeCode, const QString &reason)
{
    return indexBuildFailureText(DataError(reason, nativeCode));
}

ThreadedSearchService::ThreadedSearchService(QObject *parent)
    : SearchService(parent)
    , m_latest(std::make_shared<std::atomic<quint64>>(0))
    , m_cancel(std::make_shared<std::atomic<bool>>(false))
{
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("search"));
    // Made without a parent, since an object with one cannot be moved to another thread; the
    // destructor therefore deletes it.
    m_worker = new SearchWorker(this, m_latest, m_cancel);
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

ThreadedSearchService::~ThreadedSearchService()
{
    // Both are set before the blocking call below, which waits behind all that is queued: the
    // build is told to stop, and the highest generation makes waiting searches return at once.
    m_cancel->store(true);
    m_latest->store(std::numeric_limits<quint64>::max());
    auto *worker = static_cast<SearchWorker *>(m_worker);
    // The connection is closed in the thread that opened it.
    QMetaObject::invokeMethod(worker, [worker] { worker->closeDatabase(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    // After wait() nothing runs in the worker's thread any more, so it can be deleted from this
    // one.
    delete m_worker;
}

void ThreadedSearchService::setArchive(const QString &path)
{
    auto *worker = static_cast<SearchWorker *>(m_worker);
    // Takes its turn in the queue: requests made earlier still run on the old archive, later ones
    // on the new.
    QMetaObject::invokeMethod(worker, [worker, path] { worker->setArchive(path); }, Qt::QueuedConnection);
}

void ThreadedSearchService::request(const SearchRequest &r)
{
    // Raised before queueing, so that older searches still waiting are skipped when their turn
    // comes.
    supersede(r.generation);
    auto *worker = static_cast<SearchWorker *>(m_worker);
    QMetaObject::invokeMethod(worker, [worker, r] { worker->search(r); }, Qt::QueuedConnection);
}

void ThreadedSearchService::supersede(quint64 generation)
{
    quint64 seen = m_latest->load();
    // The value only rises: with 7 stored, a call with 5 changes nothing. A failed exchange
    // reloads `seen`, and the comparison is made again.
    while (seen < generation && !m_latest->compare_exchange_weak(seen, generation)) {
    }
}

void ThreadedSearchService::buildIndex()
{
    // Cleared here and not when the worker starts, so that a cancelBuild() made while the build is
    // still queued is not lost.
    m_cancel->store(false);
    auto *worker = static_cast<SearchWorker *>(m_worker);
    // Copied here, so that the worker does not read the service's member from its own thread.
    const int batch = m_batch;
    QMetaObject::invokeMethod(worker, [worker, batch] { worker->build(batch); }, Qt::QueuedConnection);
}

// Returns at once; the build sees the flag at its next progress call, and built() tells how it
// ended.
void ThreadedSearchService::cancelBuild() { m_cancel->store(true); }
