/*
 * Installs, builds and catches up the search index through the engine of the connection, and
 * measures what is left to index. A build works through the ID range kept in the state row, one
 * transaction a batch, and then lets the engine catch up with later writes. The public functions
 * catch the DataError thrown below them and turn it into a return value, with the message in
 * `error` where they take one. A paced catch-up gets its batch sizes and pauses from pacerOf().
 */
#include "search/SearchIndex.h"

#include "search/SearchEngine.h"
#include "store/ArchiveEngine.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include "common/TerminalOutput.h"
#include "common/TerminalProgress.h"

#include <QThread>

#include <memory>

#include <algorithm>
#include <optional>

namespace {

// The state row: the rows (Done, Target] are left to the build.
struct IndexState
{
    qint64 target = 0;
    qint64 done = 0;
};

// The state row; nullopt when it is not there. Throws DataError, also when
// the table is missing.
std::optional<IndexState> readState(QSqlDatabase db)
{
    QSqlQuery q = Sql::query(db, QStringLiteral("SELECT Target, Done FROM SearchIndexState WHERE Id = 1"));
    if (!Sql::next(q))
        return std::nullopt;
    const IndexState state{q.value(0).toLongLong(), q.value(1).toLongLong()};
    // Ends the SELECT, so that it is not still open on the connection when a caller begins a write
    // transaction.
    q.finish();
    return state;
}

// The state row of an installed index; nullopt when the index is not
// installed.
std::optional<IndexState> installedState(QSqlDatabase db)
{
    // Asked first because readState() would throw on a missing table.
    if (!engineOf(db).hasObject(db, QStringLiteral("table"), QStringLiteral("SearchIndexState")))
        return std::nullopt;
    return readState(db);
}

// Installs the index when missing and indexes the rows not yet covered.
// False when `progress` stopped it. Throws DataError.
bool buildIndex(QSqlDatabase db, const std::function<bool(qint64, qint64)> &progress, int batchSize)
{
    const SearchEngine &engine = searchEngineOf(db);
    std::optional<IndexState> state = installedState(db);
    // An installed index without the attachments' part goes through install() too; the state is
    // read again afterwards, as install() may have written it.
    if (!state || !engine.partsIndexed(db)) {
        engine.install(db);
        state = readState(db);
        if (!state)
            throw DataError(QStringLiteral("The search index could not be installed."));
    }
    const qint64 target = state->target;
    qint64 done = state->done;
    const bool indexed = done < target;
    while (done < target) {
        // With Done 0, Target 1200 and batches of 500 the ranges are (0, 500], (500, 1000] and
        // (1000, 1200]. A batch size below 1 counts as 1, or the loop would not advance.
        const qint64 upTo = std::min(target, done + std::max(1, batchSize));
        WriteTransaction tx(db);
        // Done moves only forward, also when another build got further.
        const std::optional<IndexState> now = readState(db);
        // Read inside the transaction: if Done has moved since the last batch, this batch would
        // index rows already covered, so it gives up before writing.
        if (!now || now->done != done)
            throw DataError(QStringLiteral("The search index is being built by another program."));
        engine.indexRows(db, done, upTo);
        // In the same transaction as the rows, so a build broken off resumes at the first row not
        // indexed.
        Sql::exec(db, QStringLiteral("UPDATE SearchIndexState SET Done = ? WHERE Id = 1"), {upTo});
        tx.commit();
        done = upTo;
        // Asked after the commit: a stop keeps the batches done so far, and skips the catch-up
        // below.
        if (progress && !progress(done, target))
            return false;
    }
    engine.catchUp(db, batchSize);
    if (indexed)
        engine.finishBuild(db);
    return true;
}

// Returns false so that a handler can report and return in one statement.
bool failed(const DataError &e, QString *error)
{
    if (error)
        *error = e.message();
    return false;
}

} // namespace

const SearchEngine &searchEngineOf(const QSqlDatabase &db)
{
    return engineOf(db).pick(sqliteSearch(), postgresSearch());
}

bool installSearchIndex(QSqlDatabase db, QString *error)
{
    try {
        searchEngineOf(db).install(db);
    } catch (const DataError &e) {
        return failed(e, error);
    }
    return true;
}

bool hasSearchIndex(QSqlDatabase db)
{
    try {
        // A missing table throws and ends in the handler below; an index whose build is unfinished
        // does not count as one.
        const std::optional<IndexState> state = readState(db);
        return state && state->done >= state->target && searchEngineOf(db).partsIndexed(db);
    } catch (const DataError &) {
        return false; // not installed, or not readable: no index to search
    }
}

bool updateSearchIndex(QSqlDatabase db, QString *error, int batchSize)
{
    try {
        searchEngineOf(db).catchUp(db, std::max(1, batchSize));
    } catch (const DataError &e) {
        return failed(e, error);
    }
    return true;
}

bool buildSearchIndex(QSqlDatabase db, const std::function<bool(qint64, qint64)> &progress,
                      QString *error, int batchSize)
{
    try {
        if (!buildIndex(db, progress, batchSize)) {
            if (error)
                *error = QStringLiteral("Indexing cancelled");
            return false;
        }
    } catch (const DataError &e) {
        return failed(e, error);
    }
    return true;
}

namespace {

// The pacer of `pace`: the next batch's rows, after the pause.
CatchUpPacer pacerOf(const CatchUpPace &pace)
{
    // `pace` is captured by copy, so the pacer does not depend on the caller's object. Without a
    // batchMs the batches keep the size batchRows.
    return [pace](int rows, qint64 heldNs) {
        int next = std::max(1, pace.batchRows);
        if (pace.batchMs > 0) {
            // Rows at the last batch's rate, changed by a factor of 4 at most
            // a batch.
            const double wanted = double(rows) * pace.batchMs * 1e6 / double(std::max<qint64>(heldNs, 1));
            // For 500 rows and a batchMs of 250: held 125 ms gives 1000 rows; held 10 ms would
            // give 12500, cut to 2000; held 5 s would give 25, raised to 125. The lower limit
            // stays below or at the upper one for `rows` from 1 to 200000, as std::clamp requires.
            next = int(std::clamp(wanted, std::max(1.0, rows / 4.0), std::min(rows * 4.0, 50000.0)));
        }
        // Called even for a pause of 0 ms, so that a stop is noticed; its false becomes the 0 that
        // ends the catch-up.
        if (pace.pause)
            return pace.pause(std::max(0, pace.pauseMs)) ? next : 0;
        if (pace.pauseMs > 0)
            QThread::msleep(pace.pauseMs);
        return next;
    };
}

} // namespace

bool catchUpSearchIndex(QSqlDatabase db, const CatchUpPace &pace, QString *error)
{
    try {
        // An index not installed is no failure: there is nothing to catch up, and installing is
        // left to the build.
        if (searchEngineOf(db).indexesAsRowsAreWritten() || !installedState(db))
            return true;
        if (!searchEngineOf(db).catchUp(db, std::max(1, pace.batchRows), pacerOf(pace))) {
            if (error)
                *error = QStringLiteral("Indexing cancelled");
            return false;
        }
    } catch (const DataError &e) {
        return failed(e, error);
    }
    return true;
}

qint64 searchIndexBacklog(QSqlDatabase db)
{
    try {
        if (searchEngineOf(db).indexesAsRowsAreWritten() || !installedState(db))
            return 0;
        // The two-argument MAX is SQLite's; an engine that indexes in the writer's transaction has
        // returned above. A highest ID of 1200, CaughtUp 1000 and 3 pending rows give 203. Gaps in
        // the IDs are counted as rows, so this is an estimate.
        return Sql::scalar(db, QStringLiteral("SELECT MAX(COALESCE((SELECT MAX(ID) FROM Messages), 0) - CaughtUp, 0)"
                                              " + (SELECT count(*) FROM SearchPending)"
                                              " FROM SearchIndexState WHERE Id = 1"))
            .value_or(0)
            .toLongLong();
    } catch (const DataError &) {
        return -1;
    }
}

std::function<void(QSqlDatabase db)> searchIndexCatchUp(FILE *err, bool progress)
{
    // Shared by the copies of the returned function: after one failure is printed, later calls do
    // nothing.
    auto told = std::make_shared<bool>(false);
    return [err, told, progress](QSqlDatabase db) {
        if (*told)
            return;
        CatchUpPace pace;
        pace.batchRows = 5000;
        std::unique_ptr<TerminalProgress> bar;
        qint64 total = 0;
        qint64 shown = 0;
        if (progress && (total = searchIndexBacklog(db)) > 0) {
            bar = std::make_unique<TerminalProgress>(QStringLiteral("Indexing"), total);
            // Captures locals by reference, which holds because it is called during
            // catchUpSearchIndex() below, before they go. It shows progress instead of waiting,
            // and does not stop the run.
            pace.pause = [&](int) {
                const qint64 left = searchIndexBacklog(db);
                // Rows written meanwhile can raise the backlog, and a failed count gives -1; in
                // both cases the bar stays where it is.
                if (left >= 0 && total - left > shown) {
                    bar->advance(total - left - shown);
                    shown = total - left;
                }
                return true;
            };
        }
        QString error;
        const bool ok = catchUpSearchIndex(db, pace, &error);
        if (bar)
            bar->finish();
        if (!ok) {
            *told = true;
            std::fprintf(err, "The search index was not brought up to date (the next search does it): %s\n",
                         printableText(error).toLocal8Bit().constData());
        }
    };
}
