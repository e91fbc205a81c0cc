#include "search/ArchiveSearch.h"

#include "search/SearchIndex.h"

#include "common/TerminalOutput.h"
#include "common/TerminalProgress.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/SqlErrorText.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>

#include <limits>
#include <memory>

namespace {

// A match with at most this many rows is sorted whole. Above it the date
// index is read newest first in windows, and each window's rows are tested
// against the match with rowid ranges, which FTS5 answers by seeking.
constexpr int SortWholeLimit = 5000;
constexpr int FirstWindow = 2048;
constexpr int LargestWindow = 65536;
// IDs further apart than this within a window are looked up separately.
constexpr qint64 RangeGap = 4096;

const QString ByNewest = QStringLiteral("r.SentAt DESC, r.MessageID DESC");

QString andWhere(const SearchQuery &q)
{
    return q.whereSql().isEmpty() ? QString() : QStringLiteral(" AND ") + q.whereSql();
}

void setError(QString *error, const QSqlQuery &query)
{
    if (error)
        *error = sqlErrorText(query.lastError());
}

bool run(QSqlQuery &query, const QString &sql, const QVariantList &binds, QString *error)
{
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        setError(error, query);
        return false;
    }
    for (const QVariant &v : binds)
        query.addBindValue(v);
    if (!query.exec()) {
        setError(error, query);
        return false;
    }
    return true;
}

struct Candidate
{
    qint64 id;
    QVariant sentAt; // NULL: no readable date
};

// The number of rows of `table` matching, counted up to `cap` + 1.
qint64 matchCount(QSqlDatabase db, const QString &table, const QString &match, int cap, QString *error)
{
    QSqlQuery query(db);
    if (!run(query, QStringLiteral("SELECT count(*) FROM (SELECT rowid FROM %1"
                                   " WHERE %1 MATCH ? LIMIT ?)").arg(table),
             {match, cap + 1}, error)
        || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

bool readCandidates(QSqlQuery &query, QList<Candidate> &out, QString *error)
{
    while (query.next())
        out.append({query.value(0).toLongLong(), query.value(1)});
    if (query.lastError().isValid()) {
        setError(error, query);
        return false;
    }
    return true;
}

// The first `wanted` rows matching, newest first, read from the date index
// window by window.
bool walkByDate(QSqlDatabase db, const SearchQuery &q, qint64 wanted, QList<Candidate> &out,
                QString *error)
{
    const QString where = andWhere(q);
    // Rows with a date, then those without; each from where the last
    // window stopped.
    const QString dated = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchRows r INDEXED BY SearchRowsBySent"
                                         " WHERE r.SentAt IS NOT NULL AND (r.SentAt, r.MessageID) < (?, ?)%1"
                                         " ORDER BY %2 LIMIT ?")
                              .arg(where, ByNewest);
    const QString undated = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchRows r INDEXED BY SearchRowsBySent"
                                           " WHERE r.SentAt IS NULL AND r.MessageID < ?%1"
                                           " ORDER BY r.MessageID DESC LIMIT ?")
                                .arg(where);
    bool inDated = true;
    qint64 lastAt = std::numeric_limits<qint64>::max();
    qint64 lastId = std::numeric_limits<qint64>::max();
    int window = FirstWindow;
    QSqlQuery query(db);
    while (out.size() < wanted) {
        QVariantList binds;
        if (inDated)
            binds << lastAt << lastId;
        else
            binds << lastId;
        binds += q.binds();
        binds << window;
        QList<Candidate> rows;
        if (!run(query, inDated ? dated : undated, binds, error) || !readCandidates(query, rows, error))
            return false;
        if (rows.size() < window && inDated) {
            inDated = false;
            lastId = std::numeric_limits<qint64>::max();
        } else if (rows.isEmpty()) {
            break;
        }
        if (!rows.isEmpty()) {
            if (inDated || rows.last().sentAt.isNull()) {
                lastAt = rows.last().sentAt.toLongLong();
                lastId = rows.last().id;
            }
            // The window's IDs in ranges; the match read for each range.
            QList<qint64> ids;
            for (const Candidate &c : rows)
                ids << c.id;
            std::sort(ids.begin(), ids.end());
            QSet<qint64> matching;
            qsizetype from = 0;
            while (from < ids.size()) {
                qsizetype to = from;
                while (to + 1 < ids.size() && ids[to + 1] - ids[to] <= RangeGap)
                    ++to;
                if (!run(query, QStringLiteral("SELECT rowid FROM SearchText WHERE SearchText MATCH ?"
                                               " AND rowid BETWEEN ? AND ?"),
                         {q.matchExpression(), ids[from], ids[to]}, error))
                    return false;
                while (query.next())
                    matching.insert(query.value(0).toLongLong());
                if (query.lastError().isValid()) {
                    setError(error, query);
                    return false;
                }
                from = to + 1;
            }
            for (const Candidate &c : rows)
                if (matching.contains(c.id) && out.size() < wanted)
                    out.append(c);
        }
        window = std::min(window * 2, LargestWindow);
    }
    return true;
}

// PostgreSQL: the conditions of `q` over SearchRows r, and their binds.
QString pgWhere(const SearchQuery &q, QVariantList &binds)
{
    QStringList where;
    if (!q.wordsQuery().isEmpty()) {
        where << QStringLiteral("r.Words @@ to_tsquery('simple', SearchFold(?))");
        binds << q.wordsQuery();
    }
    if (!q.postgresWhere().isEmpty()) {
        where << q.postgresWhere();
        binds += q.postgresBinds();
    }
    return where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
}

// PostgreSQL: one statement; the planner picks the word indexes or the walk
// along SearchRowsBySent by what it knows of the words (ANALYZE after a
// build). The trigger keeps the index in step, so nothing is caught up
// first and no writer is waited for.
QList<SearchHit> runSearchPg(QSqlDatabase db, const SearchQuery &q, int limit, int offset, QString *error)
{
    QVariantList binds;
    const QString where = pgWhere(q, binds);
    QSqlQuery query(db);
    if (!run(query,
             QStringLiteral("SELECT r.MessageID, r.SentAt, m.MailFrom, m.Subject,"
                            " CASE WHEN r.SentAt IS NULL THEN m.RecvDate END"
                            " FROM SearchRows r JOIN Messages m ON m.ID = r.MessageID%1"
                            " ORDER BY r.SentAt DESC NULLS LAST, r.MessageID DESC LIMIT ? OFFSET ?")
                 .arg(where),
             binds + QVariantList{limit, offset}, error))
        return {};
    QList<SearchHit> hits;
    while (query.next()) {
        const QVariant sentAt = query.value(1);
        const QString date = sentAt.isNull()
            ? query.value(4).toString()
            : QDateTime::fromSecsSinceEpoch(sentAt.toLongLong(), Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        hits.append({query.value(0).toLongLong(), date, query.value(2).toString(), query.value(3).toString()});
    }
    if (query.lastError().isValid()) {
        setError(error, query);
        return {};
    }
    return hits;
}

} // namespace

// Indexes the rows written since the last search, without waiting for a
// writer that holds the archive (a check under way stores a row at a time):
// the search then runs on what is indexed already instead of waiting out
// the lock time-out. SQLite only: in PostgreSQL the trigger has indexed
// every committed row, and reading SearchRows waits for no writer.
static void catchUpWithoutWaiting(QSqlDatabase db)
{
    QSqlQuery q(db);
    int previous = -1;
    if (q.exec(QStringLiteral("PRAGMA busy_timeout")) && q.next())
        previous = q.value(0).toInt();
    q.finish();
    if (previous > 0)
        q.exec(QStringLiteral("PRAGMA busy_timeout = 0"));
    updateSearchIndex(db, nullptr);
    if (previous > 0)
        q.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(previous));
}

QList<SearchHit> runSearch(QSqlDatabase db, const SearchQuery &q, int limit, int offset,
                           QString *error)
{
    if (!q.isValid()) {
        if (error)
            *error = q.error();
        return {};
    }
    limit = qMax(0, limit);
    offset = qMax(0, offset);
    if (isPostgres(db))
        return runSearchPg(db, q, limit, offset, error);
    // Rows written since the last search are indexed first. When that
    // cannot be done now (the archive is busy or read-only), the search
    // runs on what is indexed.
    catchUpWithoutWaiting(db);

    QList<Candidate> candidates;
    QSqlQuery query(db);
    const QString &match = q.matchExpression();
    const QString &address = q.addressExpression();
    qint64 fewAddressRows = -1;
    if (!address.isEmpty()
        && (fewAddressRows = matchCount(db, QStringLiteral("SearchAddresses"), address, SortWholeLimit, error)) < 0)
        return {};
    if (fewAddressRows >= 0 && fewAddressRows <= SortWholeLimit) {
        // A sender or recipient with few messages: those rows sorted, each
        // tested against the text match.
        const QString sql = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchAddresses CROSS JOIN SearchRows r"
                                           " ON r.MessageID = SearchAddresses.rowid WHERE SearchAddresses MATCH ?%1%2"
                                           " ORDER BY %3 LIMIT ? OFFSET ?")
                                .arg(match.isEmpty() ? QString()
                                                     : QStringLiteral(" AND EXISTS (SELECT 1 FROM SearchText WHERE"
                                                                      " SearchText MATCH ? AND SearchText.rowid = r.MessageID)"),
                                     q.whereSqlBesideAddress().isEmpty()
                                         ? QString()
                                         : QStringLiteral(" AND ") + q.whereSqlBesideAddress(),
                                     ByNewest);
        QVariantList binds{address};
        if (!match.isEmpty())
            binds << match;
        if (!run(query, sql, binds + q.bindsBesideAddress() + QVariantList{limit, offset}, error)
            || !readCandidates(query, candidates, error))
            return {};
    } else if (match.isEmpty()) {
        // SQLite picks the date index or, for an address, the IDs it found.
        const QString sql = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchRows r"
                                           "%1 ORDER BY %2 LIMIT ? OFFSET ?")
                                .arg(q.whereSql().isEmpty() ? QString() : QStringLiteral(" WHERE ") + q.whereSql(),
                                     ByNewest);
        if (!run(query, sql, q.binds() + QVariantList{limit, offset}, error)
            || !readCandidates(query, candidates, error))
            return {};
    } else {
        const qint64 n = matchCount(db, QStringLiteral("SearchText"), match, SortWholeLimit, error);
        if (n < 0)
            return {};
        if (n <= SortWholeLimit) {
            const QString sql = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchText CROSS JOIN SearchRows r"
                                               " ON r.MessageID = SearchText.rowid WHERE SearchText MATCH ?%1"
                                               " ORDER BY %2 LIMIT ? OFFSET ?")
                                    .arg(andWhere(q), ByNewest);
            if (!run(query, sql, QVariantList{match} + q.binds() + QVariantList{limit, offset}, error)
                || !readCandidates(query, candidates, error))
                return {};
        } else {
            if (!walkByDate(db, q, qint64(limit) + offset, candidates, error))
                return {};
            candidates = candidates.mid(offset);
        }
    }

    // The columns shown, by ID. The date text is made from SentAt, so
    // RecvDate, behind the body in the row, is read only for rows without a
    // readable date.
    QList<SearchHit> hits;
    if (!query.prepare(QStringLiteral("SELECT MailFrom, Subject, CASE WHEN ? THEN RecvDate END"
                                      " FROM Messages WHERE ID = ?"))) {
        setError(error, query);
        return {};
    }
    for (const Candidate &c : candidates) {
        query.addBindValue(c.sentAt.isNull());
        query.addBindValue(c.id);
        if (!query.exec()) {
            setError(error, query);
            return {};
        }
        if (!query.next())
            continue; // deleted meanwhile
        const QString date = c.sentAt.isNull()
            ? query.value(2).toString()
            : QDateTime::fromSecsSinceEpoch(c.sentAt.toLongLong(), Qt::UTC)
                  .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        hits.append({c.id, date, query.value(0).toString(), query.value(1).toString()});
    }
    return hits;
}

qint64 countSearch(QSqlDatabase db, const SearchQuery &q, QString *error)
{
    if (!q.isValid()) {
        if (error)
            *error = q.error();
        return -1;
    }
    QString sql;
    QVariantList binds;
    if (isPostgres(db)) {
        QSqlQuery query(db);
        const QString where = pgWhere(q, binds);
        if (!run(query, QStringLiteral("SELECT count(*) FROM SearchRows r") + where, binds, error) || !query.next())
            return -1;
        return query.value(0).toLongLong();
    }
    if (!q.matchExpression().isEmpty()) {
        sql = QStringLiteral("SELECT count(*) FROM SearchText CROSS JOIN SearchRows r"
                             " ON r.MessageID = SearchText.rowid WHERE SearchText MATCH ?%1")
                  .arg(andWhere(q));
        binds << q.matchExpression();
    } else {
        sql = QStringLiteral("SELECT count(*) FROM SearchRows r%1")
                  .arg(q.whereSql().isEmpty() ? QString() : QStringLiteral(" WHERE ") + q.whereSql());
    }
    binds += q.binds();
    catchUpWithoutWaiting(db);
    QSqlQuery query(db);
    if (!run(query, sql, binds, error) || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

namespace {

QByteArray oneLine(QString text)
{
    for (QChar &c : text)
        if (c == u'\t' || c == u'\r' || c == u'\n')
            c = u' ';
    return text.toUtf8();
}

} // namespace

int searchCommand(const QString &archivePath, const QString &query, int limit, bool json, FILE *out)
{
    const SearchQuery q = SearchQuery::parse(query);
    if (!q.isValid()) {
        std::fprintf(stderr, "%s\n", printableText(q.error()).toLocal8Bit().constData());
        return 2;
    }
    const QString connection = QStringLiteral("ordenix-search");
    int status = 3;
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(archivePath, connection, &error);
        if (!db.isValid()) {
            std::fprintf(stderr, "%s\n", printableText(error).toLocal8Bit().constData());
        } else {
            bool ready = hasSearchIndex(db);
            if (!ready) {
                std::unique_ptr<TerminalProgress> bar;
                qint64 shown = 0;
                ready = buildSearchIndex(
                    db,
                    [&](qint64 done, qint64 total) {
                        if (!bar)
                            bar = std::make_unique<TerminalProgress>(QStringLiteral("Indexing"), total);
                        bar->advance(done - shown, 0);
                        shown = done;
                        return true;
                    },
                    &error);
                if (bar)
                    bar->finish();
                if (!ready)
                    std::fprintf(stderr, "Search index: %s\n", printableText(error).toLocal8Bit().constData());
            }
            if (ready) {
                const QList<SearchHit> hits = runSearch(db, q, limit, 0, &error);
                if (!error.isEmpty()) {
                    std::fprintf(stderr, "Search: %s\n", printableText(error).toLocal8Bit().constData());
                } else {
                    for (const SearchHit &h : hits) {
                        if (json) {
                            const QJsonObject o{{QStringLiteral("id"), h.id},
                                                {QStringLiteral("date"), h.date},
                                                {QStringLiteral("from"), h.from},
                                                {QStringLiteral("subject"), h.subject}};
                            std::fprintf(out, "%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
                        } else {
                            std::fprintf(out, "%lld\t%s\t%s\t%s\n", static_cast<long long>(h.id),
                                         oneLine(h.date).constData(), oneLine(h.from).constData(),
                                         oneLine(h.subject).constData());
                        }
                    }
                    // Hits that did not reach the output are no answer.
                    status = !outputWritten(out) ? 3 : hits.isEmpty() ? 1 : 0;
                }
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return status;
}
