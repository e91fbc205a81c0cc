#pragma once
// The attachments of the archived messages, listed and their text read in
// the background, into the side tables of store/PartRecords.h. Never on the
// archive's critical path: a check or an import stores its rows first, and
// the indexing comes after (on SearchCatchUp's thread after each check, at
// the end of --import, before --search when little is waiting).
//
// Two steps, each resumable from the tables alone (nothing is kept in
// memory between runs, so a kill at any point loses at most the batch
// under way, which its transaction takes back):
//
//  1. The walk. Messages without a PartScans row, in ID order, in batches:
//     each message's original is read (readOriginal) and its parts listed
//     (listParts) outside any transaction, then the batch's rows are
//     written in one short write transaction (a message another indexer
//     listed meanwhile, or one deleted meanwhile, is left out). Batches are
//     sized so that reading and listing one takes about `batchMs`, with a
//     pause of `pauseMs` after each. A message without an original gets
//     its PartScans row with Problem "no original is kept"; one whose
//     original cannot be read (damaged, not matching its hash) the reason.
//     Each part gets its Status at once:
//       - NotNeeded: the message's own body text (text/plain or text/html
//         that is no attachment, outside any forwarded message), and a
//         forwarded message (message/rfc822) whose own parts are listed
//         after it;
//       - Unsupported: image/*, audio/*, video/* ("not indexed: images are
//         not read", ...), no child started;
//       - Failed: a part known to be larger than `maxPartBytes`
//         ("not indexed: larger than 64 MB"), no child started;
//       - Indexed with an empty text: an empty part;
//       - Waiting: every other part (attachments, the text of forwarded
//         messages, parts of unknown types).
//  2. The text. Parts with Status Waiting, in PartID order: their bytes
//     (partContent of the original, at most `maxPartBytes`) given to
//     TextExtraction, at most `children` children at once, the results
//     written `resultsPerTransaction` to a short transaction (or after
//     `flushMs`). Extracted text -> Indexed (Content). Unsupported ->
//     Unsupported. Encrypted, Failed, and LimitReached without text ->
//     Failed. LimitReached with text (the extractor's 1 MB of text, or a
//     zip read in part) -> Indexed with that text kept, Reason saying what
//     was cut: the start of a long text is worth finding. Every Reason of a
//     part that is not Indexed begins "not indexed: " (the extractor's own
//     reasons keep their words). A part whose bytes cannot be had ->
//     Failed with the reason.
//
// Never fails a check, an import or a search: a database error ends the run
// with `ok` false and its reason (the rows committed stay, the rest waits
// for the next run). When the extractor program cannot be found, or could
// not be started (no process could be made), the run ends the same way and
// the parts stay Waiting.
//
// Threads: AttachmentIndexer works on the thread it lives on, which must run
// an event loop (the children are QProcesses); indexAttachments() gives it a
// QThread of its own (its run() is that thread's exec()) and waits for the
// thread to end, for the callers that wait (the terminal commands, the
// catch-up thread). No nested event loop anywhere.
#include "store/PartRecords.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>

#include <cstdio>
#include <functional>
#include <memory>

// How far a run got: counted in this run.
struct AttachmentProgress
{
    qint64 messagesListed = 0; // messages the walk wrote a PartScans row for
    qint64 messagesToList = 0; // messages without one when the run began
    qint64 partsRead = 0;      // parts whose text result was written
    qint64 partsToRead = 0;    // parts Waiting when the walk ended
};

// The children run by default: two, or one on a single core.
int defaultExtractionChildren();

struct AttachmentPace
{
    // The walk: messages of its first batch; with `batchMs` the next ones
    // are sized so that reading and listing a batch takes about that long
    // (its write transaction only inserts, and is much shorter).
    int batchMessages = 50;
    int batchMs = 250;
    // Waited after each batch of the walk, so that a writer waiting for the
    // archive has it before the next one (SQLite: longer than its 100 ms
    // sleep between two tries).
    int pauseMs = 120;
    // Extraction children at once (at least 1).
    int children = defaultExtractionChildren();
    // Text results written per transaction; one waiting longer than
    // `flushMs` is written with those before it.
    int resultsPerTransaction = 16;
    int flushMs = 1000;
    // The run stops after this long (0: no limit): children still running
    // are killed and their parts left Waiting. Not an error.
    int budgetMs = 0;
    // A part larger than this is not given to the extractor (the
    // extractor's own limit of what it reads).
    qint64 maxPartBytes = 64LL << 20;
    // An original larger than this is not read (then its problem is told).
    qint64 maxOriginalBytes = 1LL << 30;
    // The extractor program; empty: extractorProgram() (beside the running
    // program, then where it is installed).
    QString extractorProgram;
    // Asked on the indexer's thread before each step and at least every
    // 100 ms while children run: false stops the run ("Indexing cancelled"),
    // children killed, their parts left Waiting. Unset: never stops.
    std::function<bool()> keepGoing;
};

// The pace of the catch-up after a check (beside the archive's writers),
// and of the terminal commands (no pause; the same short transactions).
AttachmentPace backgroundAttachmentPace();
AttachmentPace terminalAttachmentPace();

// Called on the indexer's thread after each batch of the walk and each
// transaction of text results.
using AttachmentProgressFn = std::function<void(const AttachmentProgress &)>;

class AttachmentIndexer final : public QObject
{
    Q_OBJECT
public:
    // Works on `db`, a connection of this object's thread.
    AttachmentIndexer(QSqlDatabase db, const AttachmentPace &pace, QObject *parent = nullptr);
    // Kills the children; what was committed stays.
    ~AttachmentIndexer() override;
    AttachmentIndexer(const AttachmentIndexer &) = delete;
    AttachmentIndexer &operator=(const AttachmentIndexer &) = delete;

    void setProgress(AttachmentProgressFn progress);
    // Begins the run; returns at once. finished() comes once, from the
    // event loop. Called a second time: nothing.
    void start();
    AttachmentProgress progress() const;

signals:
    // The run has ended: everything listed and read (or the budget spent),
    // or `error` says why not.
    void finished(bool ok, const QString &error);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Runs the indexer over the archive at `location` on a thread of its own
// with its own connection, and waits for it to end. `progress` is called on
// that thread. False with `error` set when the archive cannot be opened or
// the run did not end well (see above).
bool indexAttachments(const QString &location, const AttachmentPace &pace, const AttachmentProgressFn &progress,
                      QString *error);

// What still waits: messages without a PartScans row and parts with Status
// Waiting (every message when the tables are missing); -1 on a database
// error. What a search weighs before catching up.
qint64 attachmentBacklog(QSqlDatabase db);

// The counts of the archive at `location` (--status), read with a
// connection of the caller's thread opened for this and closed; nothing is
// written (an archive without the tables has every message waiting). False
// with `error` set when it cannot be opened or read.
bool readAttachmentCounts(const QString &location, PartCounts *counts, QString *error);

// Before a terminal search: when at most `maxWaiting` messages and parts
// wait, indexes them (at most `budgetMs`; the archive at `location`, whose
// connection `db` is), so that the search finds their text. Returns what
// still waits afterwards (-1 when that cannot be told); the caller says so
// when it is not 0. Never throws; a failure leaves the rest waiting.
qint64 catchUpAttachmentsBeforeSearch(const QString &location, QSqlDatabase db, qint64 maxWaiting = 200,
                                      int budgetMs = 2000);

// For the end of --import: indexes everything waiting, with bars on `err`
// when it is a terminal and `progress` ("Listing attachments", then
// "Reading attachments"). A failure is told on `err` in one line; the rest
// is left to the next run.
void indexAttachmentsOnTerminal(const QString &location, FILE *err, bool progress);

// A catch-up of the attachments on a thread of its own, as SearchCatchUp
// does for the words: after each check. Asked while one runs, it runs again
// after it (once, however often asked). Both engines.
class AttachmentCatchUp final : public QObject
{
    Q_OBJECT
public:
    explicit AttachmentCatchUp(QObject *parent = nullptr);
    // Stops the run under way (its children killed, what it committed
    // stays) and waits for the thread.
    ~AttachmentCatchUp() override;
    AttachmentCatchUp(const AttachmentCatchUp &) = delete;
    AttachmentCatchUp &operator=(const AttachmentCatchUp &) = delete;

    // The pace of the runs started from now on (its keepGoing is the
    // object's own).
    void setPace(const AttachmentPace &pace);

    // Indexes the attachments of the archive at `location`. An empty
    // location: nothing. May be called from any thread.
    void start(const QString &location);
    // Whether a run is under way or waits to.
    bool busy() const;
    // How far the run under way (or the last one) got.
    AttachmentProgress progress() const;

signals:
    void finished(const QString &location, bool ok, const QString &error);

private:
    struct Private;
    std::shared_ptr<Private> d;
};
