#include "search/SearchCatchUp.h"

#include "search/AttachmentIndex.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"

#include <QAtomicInt>
#include <QSqlDatabase>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct SearchCatchUp::Private
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QString> queue; // the archives to catch up, each once
    bool running = false;      // a catch-up is under way
    bool stopping = false;
    CatchUpPace pace = SearchCatchUp::defaultPace();
    AttachmentCatchUp *attachments = nullptr; // the owner's child, outliving the thread
    QString connection;
    std::thread thread;

    // Waits `ms`; false when the object is going away.
    bool pause(int ms)
    {
        std::unique_lock lock(mutex);
        if (ms > 0)
            wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
        return !stopping;
    }

    void run(SearchCatchUp *owner)
    {
        for (;;) {
            QString location;
            CatchUpPace paced;
            {
                std::unique_lock lock(mutex);
                running = false;
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping)
                    return;
                location = queue.front();
                queue.pop_front();
                running = true;
                paced = pace;
            }
            paced.pause = [this](int ms) { return pause(ms); };
            QString error;
            bool ok = false;
            {
                QSqlDatabase db = openArchiveConnection(location, connection, &error);
                if (db.isOpen())
                    ok = catchUpSearchIndex(db, paced, &error);
                db.close();
            }
            QSqlDatabase::removeDatabase(connection);
            // The words first, then the attachments of the same rows.
            if (pause(0))
                attachments->start(location);
            QMetaObject::invokeMethod(
                owner, [owner, location, ok, error] { emit owner->finished(location, ok, error); },
                Qt::QueuedConnection);
        }
    }
};

SearchCatchUp::SearchCatchUp(QObject *parent) : QObject(parent), d(std::make_shared<Private>())
{
    static QAtomicInt counter;
    d->connection = QStringLiteral("ordenix-search-catch-up-%1").arg(counter.fetchAndAddRelaxed(1));
    d->attachments = new AttachmentCatchUp(this);
    d->thread = std::thread([p = d.get(), this] { p->run(this); });
}

SearchCatchUp::~SearchCatchUp()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->thread.join();
}

CatchUpPace SearchCatchUp::defaultPace()
{
    CatchUpPace pace;
    // About a quarter of a second a transaction, then a pause longer than
    // SQLite's longest sleep of a writer waiting for the archive.
    pace.batchRows = 500;
    pace.batchMs = 250;
    pace.pauseMs = 120;
    return pace;
}

void SearchCatchUp::setPace(const CatchUpPace &pace)
{
    std::lock_guard lock(d->mutex);
    d->pace = pace;
}

void SearchCatchUp::start(const QString &location)
{
    if (location.isEmpty())
        return;
    // PostgreSQL's words are indexed as the rows are written.
    if (isArchiveUrl(location)) {
        d->attachments->start(location);
        return;
    }
    {
        std::lock_guard lock(d->mutex);
        if (std::find(d->queue.begin(), d->queue.end(), location) != d->queue.end())
            return;
        d->queue.push_back(location);
    }
    d->wake.notify_all();
}

AttachmentCatchUp *SearchCatchUp::attachments() const
{
    return d->attachments;
}

bool SearchCatchUp::busy() const
{
    std::lock_guard lock(d->mutex);
    return d->running || !d->queue.empty();
}
