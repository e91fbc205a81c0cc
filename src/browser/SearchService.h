#pragma once
// Searching the archive for the details window, away from the GUI thread.
//
// The window asks a SearchService for pages of hits; the answers come back
// as signals. Every request carries the generation of the search box's text
// it was made for: the window drops an answer whose generation is no longer
// the box's, and the threaded service skips a request that a newer one has
// overtaken before it started.
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>

class DataError;
class QThread;

struct SearchRequest {
    quint64 generation = 0;
    QString text;
    int offset = 0;
    int limit = 200;
    bool count = false; // also count every hit (a second answer follows)
};

struct SearchReply {
    enum Status {
        Hits,      // `ids` (newest first) from `offset` on; `more` when the page was full
        Count,     // `count` is the number of every hit
        NoIndex,   // the archive has no complete search index yet
        BadQuery,  // `error` says what and where
        Failed,    // `error` is a sentence for the operator
    };
    quint64 generation = 0;
    Status status = Hits;
    int offset = 0;
    QVector<qint64> ids;
    // Beside each of `ids`, the MIME part number of the attachment that
    // matched ("2", "1.3"; SearchHit::partPath), empty when none did.
    QVector<QString> parts;
    bool more = false;
    qint64 count = -1;
    QString error;
};

class SearchService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The archive searched from now on.
    virtual void setArchive(const QString &path) = 0;
    // Starts a search; answered() follows (twice with `count`).
    virtual void request(const SearchRequest &request) = 0;
    // The newest generation asked for; older requests not yet started are
    // skipped.
    virtual void supersede(quint64 generation) = 0;
    // Builds (or goes on building) the archive's search index; progress()
    // while it runs, built() at the end.
    virtual void buildIndex() = 0;
    // Asks a running build to stop after its current batch.
    virtual void cancelBuild() = 0;

signals:
    void answered(const SearchReply &reply);
    void progress(qint64 done, qint64 total);
    void built(bool ok, bool cancelled, const QString &error);
};

// The service the window uses: one worker thread with its own connection
// to the archive (a database connection serves only the thread that opened
// it).
class ThreadedSearchService final : public SearchService
{
    Q_OBJECT
public:
    explicit ThreadedSearchService(QObject *parent = nullptr);
    ~ThreadedSearchService() override;

    void setArchive(const QString &path) override;
    void request(const SearchRequest &request) override;
    void supersede(quint64 generation) override;
    void buildIndex() override;
    void cancelBuild() override;

    // Rows indexed per transaction while building.
    void setBuildBatch(int rows) { m_batch = rows; }

private:
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
    std::shared_ptr<std::atomic<quint64>> m_latest;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    int m_batch = 5000;
};

// A sentence for the operator about an index build that failed with
// `error`: the archive read-only, locked by another program (both told by
// the error's native code, never by its text), or else its reason after a
// plain head.
QString indexBuildFailureText(const DataError &error);
// The same for the data layer's `nativeCode` (SQLite's result code or
// PostgreSQL's SQLSTATE) and `reason`.
QString indexBuildFailureText(const QString &nativeCode, const QString &reason);
