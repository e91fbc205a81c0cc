#pragma once
// The search index brought up to date beside the program's own work: after
// a check has stored rows, its own thread indexes them (catchUpSearchIndex)
// in batches that each hold the archive a short time, with a pause after
// each in which a writer waiting for the archive gets it. The first search
// afterwards has nothing left to index. Only SQLite archives: PostgreSQL's
// trigger indexes every row in its writer's transaction.
//
// After the words, the attachments: each start() also has the archive's
// attachments listed and their text read (AttachmentIndex.h) by the
// AttachmentCatchUp it owns, on that one's thread: for an SQLite archive
// once the word index has caught up, for a PostgreSQL archive at once. Its
// runs have their own busy() and finished(); the ones here are the words'.
#include "search/SearchIndex.h"

#include <QObject>
#include <QString>

#include <memory>

class AttachmentCatchUp;

class SearchCatchUp final : public QObject
{
    Q_OBJECT
public:
    explicit SearchCatchUp(QObject *parent = nullptr);
    // Stops after the batch under way (what it committed stays) and waits
    // for the thread.
    ~SearchCatchUp() override;
    SearchCatchUp(const SearchCatchUp &) = delete;
    SearchCatchUp &operator=(const SearchCatchUp &) = delete;

    // The pace of the catch-ups started from now on; `pace.pause` is the
    // object's own (a stop ends its wait).
    void setPace(const CatchUpPace &pace);
    static CatchUpPace defaultPace();

    // Catches up the index of the archive at `location` on the thread. Asked
    // while one runs, it runs again after it (once, however often asked).
    // A PostgreSQL URL: the attachments only. An empty location: nothing.
    void start(const QString &location);
    // Whether a catch-up of the words runs or waits to.
    bool busy() const;
    // The attachments' catch-up that follows each catch-up of the words
    // (a child of this object).
    AttachmentCatchUp *attachments() const;

signals:
    // A catch-up of `location` has ended: `ok`, or `error` says why not.
    void finished(const QString &location, bool ok, const QString &error);

private:
    struct Private;
    std::shared_ptr<Private> d;
};
