#pragma once
// The archive pass: turns the waiting batch into rows of Messages, and
// marks the batch deleted once every row is stored. No widgets, and no
// waiting: each step starts with a call and ends with its result, handed to
// a callback from the event loop, while the event loop runs in between.
#include "parse/ParsedMessage.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CycleView;
class Pop3Client;

struct ArchivePassContext {
    Pop3Client &pop;
    CycleView &view;
    ParsedMessage &parsed;   // refilled for every message
    QString databasePath;    // read anew for every pass
    bool debug = false;      // the ten progress lines per message
    // Set by ZarvoWriteToDB: how many messages of the batch it stored as new
    // rows (0 after a failure); -1 while no pass has run through this
    // context, in which case ZarvoScrub deletes nothing.
    int archivedCount = -1;
    // Set by ZarvoScrub: true when the server accepted every DELE.
    bool allDeleted = false;
    // Set by ZarvoWriteToDB after a failure: why, in plain words (logged
    // as the line after "Error writing to database.").
    QString failureReason{};
    // Set by ZarvoWriteToDB after a pass that ran through: messages found
    // in the archive already (not stored again), and messages the server
    // refused or that were over the size limit (left on the server).
    int alreadyPresent = 0;
    int refused = 0;
    // The messages ZarvoScrub deletes: every one stored or already present,
    // all durable in the archive, in rising order. Never a refused one.
    std::vector<int> deletable{};
    // Set by ZarvoWriteToDB after a pass that ran through: the archive's
    // write-ahead log it synced before the deletions (empty when the
    // archive has none: another journal mode, PostgreSQL).
    QString syncedLog{};
    // Called when the pass has stored its rows and syncs them before the
    // deletions (unset: nothing).
    std::function<void()> syncing{};
    // The archive writer of the last pass that went through, ending its
    // batch on its own thread (the log copied into the file, the archive
    // closed) while the deletions go on; dropped by the next pass or with
    // the context, which waits for it.
    std::shared_ptr<void> endingWriter{};
    // The step under way through this context (ZarvoWriteToDB or
    // ZarvoScrub), until its result. Dropping it drops the step: no further
    // effect, no result.
    std::shared_ptr<void> step{};
};

// The result of a step: ZarvoWriteToDB's status, ZarvoScrub's -1.
using ArchiveStepDone = std::function<void(int status)>;

// -1 when the pass went through messages 1..MCount: each one stored (with
// its source record, made durable), found in the archive already, or
// refused by the server (logged, left on the server). A message retrieved
// is found by the SHA-256 of its bytes only; one not retrieved, by its
// unique-id and size, when UIDL listed that unique-id once. Before it
// returns -1 every row it is about to have deleted is synced and proven to
// be in the file at the archive's path. 0 after an error
// (a database failure, a lost connection), which has been logged as "Error
// writing to database." and its reason; rows stored before it stay and are
// recognised by the next check.
// The pass starts here; the status goes to `done` once, from the event
// loop. Each message is retrieved with its own request and made into its
// row when it has arrived; the archive writer (ArchiveWriter, on a thread of
// its own) opens the archive, looks messages up, stores the rows and syncs
// them, so nothing of the archive is written on the caller's thread. The
// event loop runs between the steps.
void ZarvoWriteToDB(ArchivePassContext &ctx, int MCount, ArchiveStepDone done);

// Marks the pass's deletable messages deleted (with no pass run through the
// context: none); `done` gets -1 once the server has answered (ctx.allDeleted
// set), or before this returns when there is nothing to delete.
void ZarvoScrub(ArchivePassContext &ctx, ArchiveStepDone done);

// A reason in plain words ("the connection was lost") as a sentence of the
// status log: first letter upper case, a full stop at the end.
QString ReasonSentence(const QString &fragment);
