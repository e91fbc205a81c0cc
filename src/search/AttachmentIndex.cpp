/*
 * Lists the parts of an archive's messages in the database and fills in the text that child
 * processes read from them. An AttachmentIndexer works in steps on its thread's event loop: the
 * walk writes rows for messages without a PartScans row, then the text phase takes the parts still
 * Waiting, starts extractions and writes their results in groups. The database holds the state
 * between runs, so a stopped run is taken up by the next one. indexAttachments() runs an indexer
 * on a thread with its own connection and waits for it; AttachmentCatchUp does this for queued
 * archives, one after another.
 */
#include "search/AttachmentIndex.h"

#include "common/TerminalOutput.h"
#include "common/TerminalProgress.h"
#include "extract/TextExtraction.h"
#include "parts/MessageParts.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/MessageOriginals.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace {

// taken() compares the start of a failed result's reason with these words to tell a child that
// never ran from a part that could not be read.
const char kStartFailed[] = "not indexed: the extraction program could not be started";

QString cancelledText()
{
    return QStringLiteral("Indexing cancelled");
}

// `reason` as a part's Reason: "not indexed: " and the words.
QString notIndexed(const QString &reason, const QString &otherwise)
{
    // An empty reason with "the extraction failed" as otherwise gives "not indexed: the extraction
    // failed"; a reason that already has the prefix is returned as it is, so the prefix is not
    // doubled.
    const QString r = reason.trimmed().isEmpty() ? otherwise : reason;
    if (r.startsWith(QLatin1String("not indexed")))
        return r;
    return QStringLiteral("not indexed: ") + r;
}

// A text for a column that may be NULL: NULL when empty. U+0000 never
// reaches a column (PostgreSQL's text cannot hold it).
QVariant textOrNull(QString text)
{
    // U+0000 goes before the test for emptiness, so a text made only of such characters becomes
    // NULL too.
    text.remove(QChar(0));
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

QVariant bytesOrNull(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(bytes);
}

// Types whose parts carry no text that is read: no child is started.
QString unreadFamily(const QString &contentType)
{
    if (contentType.startsWith(QLatin1String("image/")))
        return QStringLiteral("not indexed: images are not read");
    if (contentType.startsWith(QLatin1String("audio/")))
        return QStringLiteral("not indexed: audio is not read");
    if (contentType.startsWith(QLatin1String("video/")))
        return QStringLiteral("not indexed: videos are not read");
    return {};
}

// The part's row as the walk writes it.
struct ListedPart
{
    MessagePart part;
    // Waiting is what decide() leaves when no rule applies; it is the status that makes the text
    // phase pick the part up.
    PartStatus status = PartStatus::Waiting;
    QString reason;
};

struct ListedMessage
{
    qint64 id = 0;
    int attachments = 0;
    // Why the original or its parts could not be read in full; empty becomes NULL in PartScans.
    QString problem;
    std::vector<ListedPart> parts;
};

// The status the walk gives part `i` of `list`.
ListedPart decide(const PartList &list, qsizetype i, qint64 maxPartBytes)
{
    ListedPart row;
    row.part = list.parts[i];
    const MessagePart &p = row.part;
    // The first rule that fits wins. The message's own text parts need no row text, and neither
    // does a forwarded message whose inner parts are listed. Those follow it directly and carry
    // its path: "2.1" after "2" fits, "20" does not, because the dot is compared too. A forwarded
    // message with no inner parts goes on to the rules below like an ordinary attachment.
    const bool forwarded = p.contentType == QLatin1String("message/rfc822")
                           || p.contentType == QLatin1String("message/global");
    if (p.isText() && p.messageDepth == 0) {
        row.status = PartStatus::NotNeeded;
    } else if (forwarded && i + 1 < list.parts.size() && list.parts[i + 1].path.startsWith(p.path + u'.')) {
        row.status = PartStatus::NotNeeded;
    } else if (const QString family = unreadFamily(p.contentType); !family.isEmpty()) {
        row.status = PartStatus::Unsupported;
        row.reason = family;
    } else if (p.decodedSize > maxPartBytes) {
        // Decided from the listed size, so no child is started for it; a part of exactly
        // maxPartBytes still passes.
        row.status = PartStatus::Failed;
        row.reason = QStringLiteral("not indexed: larger than %1").arg(extractSizeText(maxPartBytes));
    } else if (p.decodedSize == 0) {
        row.status = PartStatus::Indexed; // nothing to read: an empty text
    }
    return row;
}

// A part waiting for its text.
struct WaitingPart
{
    qint64 partId = 0;
    qint64 messageId = 0;
    QString path;
    QString contentType;
    QString charset;
    QString fileName;
};

// A text result, to be written.
struct TextResult
{
    qint64 partId = 0;
    PartStatus status = PartStatus::Failed;
    QString format;
    QString reason;
    // Without a value the column becomes NULL; an empty string means the part was read and held no
    // text.
    std::optional<QString> content;
};

// Maps what a child reported to the part's row. Indexed results keep the child's reason as it
// stands, while the others get the "not indexed" prefix and, when the child gave no reason, words
// of their own.
TextResult resultOf(qint64 partId, const ExtractedText &r)
{
    using Status = ExtractedText::Status;
    TextResult t;
    t.partId = partId;
    t.format = r.format;
    switch (r.status) {
    case Status::Indexed:
        t.status = PartStatus::Indexed;
        t.content = r.text;
        t.reason = r.reason;
        break;
    case Status::LimitReached:
        // What was read before the limit is kept and found.
        if (!r.text.isEmpty()) {
            t.status = PartStatus::Indexed;
            t.content = r.text;
            t.reason = r.reason.isEmpty() ? QStringLiteral("only the text read before a limit is kept") : r.reason;
        } else {
            // A limit hit before any text was read leaves nothing to find, so the part counts as
            // failed.
            t.status = PartStatus::Failed;
            t.reason = notIndexed(r.reason, QStringLiteral("a limit of the extraction was reached"));
        }
        break;
    case Status::Encrypted:
        t.status = PartStatus::Failed;
        t.reason = notIndexed(r.reason, QStringLiteral("the attachment is encrypted"));
        break;
    case Status::Failed:
        t.status = PartStatus::Failed;
        t.reason = notIndexed(r.reason, QStringLiteral("the extraction failed"));
        break;
    case Status::Unsupported:
        t.status = PartStatus::Unsupported;
        t.reason = notIndexed(r.reason, QStringLiteral("a format whose text is not read"));
        break;
    }
    return t;
}

} // namespace

int defaultExtractionChildren()
{
    // One child on a single core, two on anything larger: 8 cores still give 2.
    return std::clamp(QThread::idealThreadCount(), 1, 2);
}

AttachmentPace backgroundAttachmentPace()
{
    return AttachmentPace();
}

AttachmentPace terminalAttachmentPace()
{
    AttachmentPace pace;
    // Somebody is waiting at the terminal, so the walk does not rest between batches and up to 32
    // results share a transaction.
    pace.pauseMs = 0;
    pace.resultsPerTransaction = 32;
    return pace;
}

// ------------------------------------------------------------ the indexer

struct AttachmentIndexer::Private
{
    enum class Phase { Walk, Text };

    AttachmentIndexer *q = nullptr;
    QSqlDatabase db;
    AttachmentPace pace;
    AttachmentProgressFn progressFn;
    AttachmentProgress progress;
    bool started = false;
    // Set once by end(). Steps already queued or called by a timer test it and return, so a run
    // reports its end a single time.
    bool ended = false;
    Phase phase = Phase::Walk;
    QTimer next; // the walk's next batch, after its pause
    QTimer poll; // a stop asked for, a budget spent, results waiting long
    QElapsedTimer clock;

    // The ID of the last message the walk dealt with; the next batch starts above it.
    qint64 walkCursor = 0;
    // Messages to ask for in the next batch; walkStep() adapts it to the time the last one took.
    int walkBatch = 50;

    std::unique_ptr<TextExtraction> extraction;
    // Extractions started whose result has not come back; startPart() raises it and taken() lowers
    // it.
    int running = 0;
    qint64 partCursor = 0;
    bool noMoreWaiting = false;
    std::deque<WaitingPart> todo;
    std::vector<TextResult> results;
    QElapsedTimer oldestResult;
    // Whether a textStep() is already on its way through the event loop.
    bool stepQueued = false;
    QString startFailure; // a child could not be started: the run ends
    // The original of the message whose parts are being read.
    qint64 cachedMessage = -1;
    // Without a value when the original could not be had; cachedProblem then says why.
    std::optional<QByteArray> cachedOriginal;
    QString cachedProblem;

    // A budget of 0 or below means no limit. The clock runs from start(), so the walk and the text
    // phase share one budget.
    bool budgetSpent() const { return pace.budgetMs > 0 && clock.elapsed() >= pace.budgetMs; }
    bool stopAsked() const { return pace.keepGoing && !pace.keepGoing(); }
    bool stopWanted() const { return stopAsked() || budgetSpent(); }

    // Runs a step from the event loop: no exception leaves it (an error of
    // the database, or memory that ran out, ends the run).
    template <class Step>
    void guarded(Step step)
    {
        // bad_alloc is itself a std::exception, so it has to be caught before the general case to
        // get its own words.
        try {
            step();
        } catch (const DataError &e) {
            end(false, e.message());
        } catch (const std::bad_alloc &) {
            end(false, QStringLiteral("there is not enough memory"));
        } catch (const std::exception &e) {
            end(false, QString::fromLocal8Bit(e.what()));
        }
    }

    void report()
    {
        if (progressFn)
            progressFn(progress);
    }

    void end(bool ok, const QString &error)
    {
        if (ended)
            return;
        // Marked before the signal goes out, so that a slot that leads back here finds the run
        // ended.
        ended = true;
        next.stop();
        poll.stop();
        extraction.reset(); // kills children still running
        running = 0;
        emit q->finished(ok, error);
    }

    // Children killed, results in hand written, the run ended.
    void stopNow()
    {
        // The children go first, so no result arrives during the last flush. Their parts keep the
        // status Waiting and are read by a later run.
        extraction.reset();
        running = 0;
        try {
            flush();
        } catch (const DataError &e) {
            end(false, e.message());
            return;
        }
        // A stop that was asked for ends the run as cancelled; a spent budget is an ordinary end,
        // reported as success although parts may still wait.
        if (stopAsked())
            end(false, cancelledText());
        else
            end(true, QString());
    }

    void begin()
    {
        try {
            // Comes before partCounts() and the walk, both of which work on the part records.
            ensurePartRecords(db);
            const PartCounts counts = partCounts(db);
            progress.messagesToList = counts.messagesWaiting;
        } catch (const DataError &e) {
            end(false, e.message());
            return;
        }
        report();
        walkStep();
    }

    // ---- the walk

    std::vector<qint64> nextMessages()
    {
        // Selects by ID above the cursor rather than by offset, so rows added or deleted between
        // batches do not shift the next one. The PartScans test leaves out messages listed by
        // earlier runs.
        std::vector<qint64> ids;
        QSqlQuery qy = Sql::query(db,
                                  QStringLiteral("SELECT m.ID FROM Messages m WHERE m.ID > ? AND NOT EXISTS"
                                                 " (SELECT 1 FROM PartScans s WHERE s.MessageID = m.ID)"
                                                 " ORDER BY m.ID LIMIT ?"),
                                  {walkCursor, walkBatch});
        while (Sql::next(qy))
            ids.push_back(qy.value(0).toLongLong());
        return ids;
    }

    // Reads and lists one message without writing. A problem with this one original is kept in its
    // row, so the walk goes on and does not come back to the message at every run.
    ListedMessage list(qint64 id)
    {
        ListedMessage m;
        m.id = id;
        std::optional<QByteArray> original;
        try {
            original = readOriginal(db, id, pace.maxOriginalBytes);
        } catch (const DataError &e) {
            // A native code marks an error that came from the database itself; a DataError without
            // one concerns only this original.
            if (!e.nativeCode().isEmpty())
                throw; // the database's: the run ends
            m.problem = e.message();
            return m;
        } catch (const std::bad_alloc &) {
            // Not retried at every run: its row says why.
            m.problem = QStringLiteral("there was not enough memory to read the original");
            return m;
        }
        if (!original) {
            m.problem = QStringLiteral("no original is kept");
            return m;
        }
        const PartList parts = listParts(*original);
        m.problem = parts.problem;
        m.parts.reserve(size_t(parts.parts.size()));
        for (qsizetype i = 0; i < parts.parts.size(); ++i) {
            m.parts.push_back(decide(parts, i, pace.maxPartBytes));
            if (m.parts.back().part.isAttachment())
                ++m.attachments;
        }
        return m;
    }

    // The batch's rows in one transaction; the messages written.
    qint64 write(const std::vector<ListedMessage> &batch)
    {
        // The scan row and its part rows share a transaction: a message with a scan row is skipped
        // by later walks, so it must not appear there without its parts.
        WriteTransaction tx(db);
        auto check = Sql::prepared(db, QStringLiteral("SELECT (SELECT count(*) FROM Messages WHERE ID = ?),"
                                                      " (SELECT count(*) FROM PartScans WHERE MessageID = ?)"));
        auto scan = Sql::prepared(db, QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments, Problem)"
                                                     " VALUES (?, ?, ?, ?)"));
        auto part = Sql::prepared(
            db, QStringLiteral("INSERT INTO MessageParts (MessageID, Path, FileName, ContentType, Charset, Disposition,"
                               " DecodedSize, Sha256, IsAttachment, Status, Reason, Content)"
                               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        qint64 written = 0;
        for (const ListedMessage &m : batch) {
            Sql::bind(*check, {m.id, m.id});
            Sql::exec(*check);
            if (!Sql::next(*check))
                continue;
            const bool present = check->value(0).toLongLong() > 0;
            const bool listed = check->value(1).toLongLong() > 0;
            // Ends the result so that the statement can be bound again for the next message.
            check->finish();
            // Deleted meanwhile, or listed by another indexer.
            if (!present || listed)
                continue;
            Sql::bind(*scan, {m.id, qint64(m.parts.size()), m.attachments, textOrNull(m.problem)});
            Sql::exec(*scan);
            for (const ListedPart &r : m.parts) {
                const MessagePart &p = r.part;
                // The walk gives Indexed only to parts of size 0. They get an empty text, while
                // the other parts get NULL until, or unless, a text is read.
                const bool emptyText = r.status == PartStatus::Indexed;
                Sql::bind(*part, {m.id, p.path, textOrNull(p.fileName),
                                  p.contentType.isEmpty() ? QStringLiteral("text/plain") : p.contentType,
                                  textOrNull(p.charset), textOrNull(p.disposition), p.decodedSize,
                                  bytesOrNull(p.sha256), p.isAttachment() ? 1 : 0, int(r.status),
                                  textOrNull(r.reason),
                                  emptyText ? QVariant(QStringLiteral("")) : QVariant(QMetaType::fromType<QString>())});
                Sql::exec(*part);
            }
            ++written;
        }
        tx.commit();
        // May be less than the batch size, as messages deleted or listed meanwhile are left out.
        return written;
    }

    // Handles one batch and then returns to the event loop; the timer brings the next one. When no
    // unseen message is left it passes on to the text phase.
    void walkStep()
    {
        if (ended)
            return;
        if (stopWanted()) {
            stopNow();
            return;
        }
        try {
            const std::vector<qint64> ids = nextMessages();
            if (ids.empty()) {
                beginText();
                return;
            }
            QElapsedTimer listing;
            listing.start();
            std::vector<ListedMessage> batch;
            batch.reserve(ids.size());
            for (const qint64 id : ids) {
                // A stop between two messages keeps those already listed: the shorter batch is
                // still written below.
                if (stopWanted())
                    break;
                batch.push_back(list(id));
            }
            // At least 1, as it is the divisor of the batch size below.
            const qint64 listedNs = std::max<qint64>(listing.nsecsElapsed(), 1);
            if (!batch.empty()) {
                progress.messagesListed += write(batch);
                // The last message listed, not the last one selected, so a batch cut short loses
                // nothing. It also moves past messages that write() skipped.
                walkCursor = batch.back().id;
                report();
            }
            if (pace.batchMs > 0 && !batch.empty()) {
                const double rows = double(batch.size());
                // Scales the batch towards batchMs of listing time, by no more than a factor of 4
                // a step. With batchMs at 50, 50 messages that took 100 ms give 25; had they taken
                // 1 ms, the result 2500 would be held to 200.
                const double wanted = rows * pace.batchMs * 1e6 / double(listedNs);
                walkBatch = int(std::clamp(wanted, std::max(1.0, rows / 4.0), std::min(rows * 4.0, 5000.0)));
            }
        } catch (const DataError &e) {
            end(false, e.message());
            return;
        }
        if (stopWanted()) {
            stopNow();
            return;
        }
        // Goes through the timer even with no pause, so the event loop gets its turn between
        // batches.
        next.start(std::max(0, pace.pauseMs));
    }

    // ---- the text

    void beginText()
    {
        phase = Phase::Text;
        try {
            // Counted after the walk, so it covers the parts just listed and those left over from
            // earlier runs.
            progress.partsToRead = partCounts(db).waiting;
        } catch (const DataError &e) {
            end(false, e.message());
            return;
        }
        report();
        // Tested before the program is looked for: an archive with nothing to read ends well even
        // where the extractor is not installed.
        if (progress.partsToRead == 0) {
            end(true, QString());
            return;
        }
        const QString program = pace.extractorProgram.isEmpty() ? extractorProgram() : pace.extractorProgram;
        if (program.isEmpty()) {
            end(false, QStringLiteral("The text of %1 attachments cannot be read: the program ordenix-extract "
                                      "was not found.")
                           .arg(progress.partsToRead));
            return;
        }
        extraction = std::make_unique<TextExtraction>();
        extraction->setProgram(program);
        ExtractLimits limits;
        // The same limit that decide() and partContent() use, so a part let through there is not
        // refused by the child for its size.
        limits.maxInputBytes = pace.maxPartBytes;
        extraction->setLimits(limits);
        textStep();
    }

    void refill()
    {
        QSqlQuery qy = Sql::query(db,
                                  QStringLiteral("SELECT PartID, MessageID, Path, ContentType, Charset, FileName"
                                                 " FROM MessageParts WHERE Status = ? AND PartID > ?"
                                                 " ORDER BY PartID LIMIT 64"),
                                  {int(PartStatus::Waiting), partCursor});
        while (Sql::next(qy)) {
            WaitingPart w;
            w.partId = qy.value(0).toLongLong();
            w.messageId = qy.value(1).toLongLong();
            w.path = qy.value(2).toString();
            w.contentType = qy.value(3).toString();
            w.charset = qy.value(4).toString();
            w.fileName = qy.value(5).toString();
            partCursor = w.partId;
            todo.push_back(std::move(w));
        }
        noMoreWaiting = todo.empty();
    }

    void add(TextResult result)
    {
        // The clock tells the age of the oldest unwritten result, so it restarts only when the
        // list was empty.
        if (results.empty())
            oldestResult.start();
        results.push_back(std::move(result));
    }

    void flush()
    {
        if (results.empty())
            return;
        WriteTransaction tx(db);
        // The test on Status leaves a part alone that another indexer has finished meanwhile.
        auto update = Sql::prepared(db, QStringLiteral("UPDATE MessageParts SET Status = ?, Format = ?, Reason = ?,"
                                                       " Content = ? WHERE PartID = ? AND Status = ?"));
        for (const TextResult &r : results) {
            Sql::bind(*update, {int(r.status), textOrNull(r.format), textOrNull(r.reason),
                                r.content ? QVariant(QString(*r.content).remove(QChar(0)))
                                          : QVariant(QMetaType::fromType<QString>()),
                                r.partId, int(PartStatus::Waiting)});
            Sql::exec(*update);
        }
        tx.commit();
        progress.partsRead += qint64(results.size());
        // Cleared only after the commit, so a failed write does not count its results as read.
        results.clear();
        report();
    }

    // Starts the extraction of `w`, or adds its result when it has none
    // to be read. Throws DataError on the database's errors.
    void startPart(const WaitingPart &w)
    {
        // Parts come in PartID order, and the walk writes a message's parts together, so those of
        // one message tend to follow each other. Keeping the last original saves reading it again
        // for each of them, and a failed read is remembered the same way.
        if (cachedMessage != w.messageId) {
            cachedMessage = w.messageId;
            cachedOriginal.reset();
            cachedProblem.clear();
            try {
                cachedOriginal = readOriginal(db, w.messageId, pace.maxOriginalBytes);
                if (!cachedOriginal)
                    cachedProblem = QStringLiteral("no original is kept");
            } catch (const DataError &e) {
                if (!e.nativeCode().isEmpty())
                    throw;
                cachedProblem = e.message();
            } catch (const std::bad_alloc &) {
                cachedProblem = QStringLiteral("there was not enough memory to read the original");
            }
        }
        // Used by the two early returns below, which add a result without starting a child;
        // running is then not raised.
        TextResult failed;
        failed.partId = w.partId;
        failed.status = PartStatus::Failed;
        if (!cachedOriginal) {
            failed.reason = notIndexed(cachedProblem, QStringLiteral("the original cannot be read"));
            add(std::move(failed));
            return;
        }
        QString why;
        std::optional<QByteArray> bytes = partContent(*cachedOriginal, w.path, &why, pace.maxPartBytes);
        if (!bytes) {
            failed.reason = notIndexed(why, QStringLiteral("the part cannot be read"));
            add(std::move(failed));
            return;
        }
        ExtractionRequest request;
        request.bytes = std::move(*bytes);
        request.contentType = w.contentType;
        request.charset = w.charset;
        request.fileName = w.fileName;
        // Raised before the call, so that taken() finds this extraction counted whenever its
        // result arrives. The ID is captured by value because w does not live that long.
        ++running;
        extraction->extract(request, [this, id = w.partId](const ExtractedText &r) { guarded([&] { taken(id, r); }); });
    }

    // The result of part `id`'s child.
    void taken(qint64 id, const ExtractedText &r)
    {
        // A child that could not be started leaves no result, so the part's row stays Waiting.
        // startFailure then keeps textStep() from starting more.
        --running;
        if (r.status == ExtractedText::Status::Failed && r.reason.startsWith(QLatin1String(kStartFailed))) {
            // No process could be made: the part waits for the next run.
            if (startFailure.isEmpty())
                startFailure = QStringLiteral("The text of the attachments could not be read: ") + r.reason;
        } else {
            add(resultOf(id, r));
        }
        // Queued rather than called, so a result does not run a second textStep() inside one that
        // is still starting parts.
        queueStep();
    }

    void queueStep()
    {
        // Several results that arrive together share one step.
        if (stepQueued || ended)
            return;
        stepQueued = true;
        QMetaObject::invokeMethod(q, [this] { guarded([this] { textStep(); }); }, Qt::QueuedConnection);
    }

    void textStep()
    {
        // Cleared first, so that a result taken during this step can queue the next one.
        stepQueued = false;
        if (ended)
            return;
        if (stopWanted()) {
            stopNow();
            return;
        }
        try {
            const int children = std::max(1, pace.children);
            // Fills the free places. A part that fails before a child is started leaves running as
            // it was, so a long row of such parts is worked off in this loop; that is why it also
            // flushes and looks for a stop.
            while (startFailure.isEmpty() && running < children) {
                if (todo.empty() && !noMoreWaiting)
                    refill();
                if (todo.empty())
                    break;
                const WaitingPart w = std::move(todo.front());
                todo.pop_front();
                startPart(w);
                if (int(results.size()) >= std::max(1, pace.resultsPerTransaction))
                    flush();
                if (stopWanted()) {
                    stopNow();
                    return;
                }
            }
            // Results are written when there are enough for a transaction, when no child is left
            // to bring more, or when the oldest has waited flushMs. At 32 per transaction, 5
            // results wait while a child runs and are written at once when none does.
            if (!results.empty()
                && (int(results.size()) >= std::max(1, pace.resultsPerTransaction) || running == 0
                    || oldestResult.elapsed() >= pace.flushMs))
                flush();
            // Waits for the children still running, whose results were written just above, before
            // the run ends with the failure.
            if (running == 0 && !startFailure.isEmpty()) {
                end(false, startFailure);
                return;
            }
            // With children still running nothing is done here: each result queues another step.
            if (running == 0 && todo.empty() && noMoreWaiting)
                end(true, QString());
        } catch (const DataError &e) {
            end(false, e.message());
        }
    }

    // Looks in while the children are at work and no step is due, so a stop or a spent budget does
    // not have to wait for a result.
    void polled()
    {
        if (ended)
            return;
        if (stopWanted()) {
            stopNow();
            return;
        }
        if (phase == Phase::Text && !results.empty() && oldestResult.elapsed() >= pace.flushMs)
            queueStep();
    }
};

AttachmentIndexer::AttachmentIndexer(QSqlDatabase db, const AttachmentPace &pace, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->q = this;
    d->db = db;
    d->pace = pace;
    d->walkBatch = std::max(1, pace.batchMessages);
    d->next.setSingleShot(true);
    connect(&d->next, &QTimer::timeout, this, [this] { d->guarded([this] { d->walkStep(); }); });
    // A stop is noticed within about this time when the event loop is free.
    d->poll.setInterval(100);
    connect(&d->poll, &QTimer::timeout, this, [this] { d->guarded([this] { d->polled(); }); });
}

AttachmentIndexer::~AttachmentIndexer()
{
    // The extraction goes before the rest of Private, which its callbacks use.
    d->extraction.reset();
}

void AttachmentIndexer::setProgress(AttachmentProgressFn progress)
{
    d->progressFn = std::move(progress);
}

void AttachmentIndexer::start()
{
    // An indexer runs once; a second call does nothing.
    if (d->started)
        return;
    d->started = true;
    d->clock.start();
    d->poll.start();
    // Queued, so finished() is not emitted before start() has returned, even when the first step
    // fails.
    QMetaObject::invokeMethod(this, [this] { d->guarded([this] { d->begin(); }); }, Qt::QueuedConnection);
}

AttachmentProgress AttachmentIndexer::progress() const
{
    return d->progress;
}

// ------------------------------------------------------- waiting callers

namespace {

// The indexer on a thread of its own, whose event loop is this thread's
// exec(); its own connection, opened and closed on it.
class IndexerThread final : public QThread
{
public:
    IndexerThread(const QString &location, const AttachmentPace &pace, const AttachmentProgressFn &progress)
        : m_location(location), m_pace(pace), m_progress(progress)
    {
    }

    // Written on the indexer's thread and read by indexAttachments() only after wait(), so they
    // need no lock.
    bool ok = false;
    QString error;

protected:
    void run() override
    {
        // Connection names are shared by the whole process, so each run takes a number of its own.
        static QAtomicInt counter;
        const QString name = QStringLiteral("ordenix-attachments-%1").arg(counter.fetchAndAddRelaxed(1));
        {
            QSqlDatabase db = openArchiveConnection(m_location, name, &error);
            if (db.isOpen()) {
                // Made inside run(), so the indexer and its timers belong to this thread. It is
                // destroyed before the connection is closed, and the block ends before
                // removeDatabase().
                AttachmentIndexer indexer(db, m_pace);
                indexer.setProgress(m_progress);
                QObject::connect(&indexer, &AttachmentIndexer::finished, &indexer,
                                 [this](bool done, const QString &why) {
                                     ok = done;
                                     error = why;
                                     quit();
                                 });
                indexer.start();
                // Returns when finished() calls quit(). A connection that did not open skips this
                // and leaves ok false with the reason in error.
                exec();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

private:
    QString m_location;
    AttachmentPace m_pace;
    AttachmentProgressFn m_progress;
};

} // namespace

// Blocks the calling thread until the run has ended. progress is called on the indexer's thread,
// but while the caller waits here, so it may refer to the caller's local variables.
bool indexAttachments(const QString &location, const AttachmentPace &pace, const AttachmentProgressFn &progress,
                      QString *error)
{
    IndexerThread thread(location, pace, progress);
    thread.start();
    thread.wait();
    if (error)
        *error = thread.ok ? QString() : thread.error;
    return thread.ok;
}

qint64 attachmentBacklog(QSqlDatabase db)
{
    try {
        const PartCounts counts = partCounts(db);
        // 3 messages not yet walked and 5 parts waiting give 8. A message counts as one here,
        // although the walk may turn it into several waiting parts.
        return counts.messagesWaiting + counts.waiting;
    } catch (const DataError &) {
        return -1;
    }
}

bool readAttachmentCounts(const QString &location, PartCounts *counts, QString *error)
{
    static QAtomicInt counter;
    const QString name = QStringLiteral("ordenix-attachment-counts-%1").arg(counter.fetchAndAddRelaxed(1));
    // counts is written only on success; on failure the caller's values stay as they were.
    bool ok = false;
    {
        QString why;
        QSqlDatabase db = openArchiveConnection(location, name, &why);
        if (db.isOpen()) {
            try {
                *counts = partCounts(db);
                ok = true;
            } catch (const DataError &e) {
                why = e.message();
            }
        }
        if (error)
            *error = ok ? QString() : why;
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

qint64 catchUpAttachmentsBeforeSearch(const QString &location, QSqlDatabase db, qint64 maxWaiting, int budgetMs)
{
    const qint64 waiting = attachmentBacklog(db);
    // Passes on -1 for a count that failed and 0 for nothing to do. A backlog above maxWaiting is
    // returned untouched, so the search is not held up.
    if (waiting <= 0 || waiting > maxWaiting)
        return waiting;
    AttachmentPace pace = terminalAttachmentPace();
    // At least 1 ms, because a budget of 0 would mean no limit at all.
    pace.budgetMs = std::max(1, budgetMs);
    QString error;
    indexAttachments(location, pace, {}, &error); // a failure leaves the rest waiting
    // Counted again, since the budget may have run out or the walk may have found new parts.
    return attachmentBacklog(db);
}

void indexAttachmentsOnTerminal(const QString &location, FILE *err, bool progress)
{
    std::unique_ptr<TerminalProgress> listing;
    std::unique_ptr<TerminalProgress> reading;
    qint64 listed = 0;
    qint64 read = 0;
    // Runs on the indexer's thread while this one waits in indexAttachments(). partsToRead stays 0
    // during the walk and so tells which bar is meant.
    const auto show = [&](const AttachmentProgress &p) {
        if (!progress)
            return;
        if (p.partsToRead == 0) {
            if (p.messagesToList > 0) {
                if (!listing)
                    listing = std::make_unique<TerminalProgress>(QStringLiteral("Listing attachments"),
                                                                 p.messagesToList, err);
                // The progress holds running totals while the bar takes steps, so the last total
                // shown is subtracted.
                listing->advance(p.messagesListed - listed);
                listed = p.messagesListed;
            }
            return;
        }
        if (listing)
            listing->finish();
        if (!reading)
            reading = std::make_unique<TerminalProgress>(QStringLiteral("Reading attachments"), p.partsToRead, err);
        reading->advance(p.partsRead - read);
        read = p.partsRead;
    };
    QString error;
    const bool ok = indexAttachments(location, terminalAttachmentPace(), show, &error);
    if (listing)
        listing->finish();
    if (reading)
        reading->finish();
    if (!ok)
        std::fprintf(err, "The attachments were not all indexed (the next check or search goes on): %s\n",
                     printableText(error).toLocal8Bit().constData());
}

// --------------------------------------------------- the catch-up thread

struct AttachmentCatchUp::Private
{
    // Guards queue, running, pace and progress, which the owner's thread and the worker share.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<QString> queue;
    bool running = false;
    // Atomic, because the indexer's thread reads it through keepGoing without the mutex.
    std::atomic<bool> stopping{false};
    AttachmentPace pace = backgroundAttachmentPace();
    AttachmentProgress progress;
    std::thread thread;

    void run(AttachmentCatchUp *owner)
    {
        for (;;) {
            QString location;
            AttachmentPace paced;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping)
                    return;
                location = queue.front();
                queue.pop_front();
                // Set under the lock that takes the location out of the queue, so busy() does not
                // see a moment with neither.
                running = true;
                // The run works on a copy: setPace() takes effect from the next archive on.
                paced = pace;
                progress = AttachmentProgress();
            }
            // Replaces any keepGoing set through setPace(), so the destructor can end a run under
            // way.
            paced.keepGoing = [this] { return !stopping.load(); };
            QString error;
            const bool ok = indexAttachments(
                location, paced,
                [this](const AttachmentProgress &p) {
                    std::lock_guard lock(mutex);
                    progress = p;
                },
                &error);
            {
                // Not busy any more once finished() is on its way.
                std::lock_guard lock(mutex);
                running = false;
            }
            // A run cut off by the destructor is not worth a warning.
            if (!ok && !stopping)
                qWarning("The attachments of %s were not all indexed: %s", qPrintable(printableText(location)),
                         qPrintable(printableText(error)));
            // Posted to the owner's thread, where finished() is then emitted.
            QMetaObject::invokeMethod(
                owner, [owner, location, ok, error] { emit owner->finished(location, ok, error); },
                Qt::QueuedConnection);
        }
    }
};

AttachmentCatchUp::AttachmentCatchUp(QObject *parent) : QObject(parent), d(std::make_shared<Private>())
{
    // The plain pointers stay valid for the thread because the destructor joins it before d goes.
    d->thread = std::thread([p = d.get(), this] { p->run(this); });
}

AttachmentCatchUp::~AttachmentCatchUp()
{
    {
        std::lock_guard lock(d->mutex);
        // Set under the mutex: otherwise the worker could test it, miss the change and then sleep
        // through the wake-up. Archives still queued are dropped, and join() waits for the current
        // run to stop.
        d->stopping = true;
    }
    d->wake.notify_all();
    d->thread.join();
}

void AttachmentCatchUp::setPace(const AttachmentPace &pace)
{
    std::lock_guard lock(d->mutex);
    d->pace = pace;
}

void AttachmentCatchUp::start(const QString &location)
{
    if (location.isEmpty())
        return;
    {
        std::lock_guard lock(d->mutex);
        // Looks only at archives still waiting. One being indexed right now is queued again, so
        // that messages added since its walk are seen.
        if (std::find(d->queue.begin(), d->queue.end(), location) != d->queue.end())
            return;
        d->queue.push_back(location);
    }
    d->wake.notify_all();
}

bool AttachmentCatchUp::busy() const
{
    std::lock_guard lock(d->mutex);
    return d->running || !d->queue.empty();
}

AttachmentProgress AttachmentCatchUp::progress() const
{
    std::lock_guard lock(d->mutex);
    // Keeps the last run's figures until the next one starts and resets them.
    return d->progress;
}
