#include "search/ArchiveSearch.h"

#include "search/SearchIndex.h"

#include "common/TerminalProgress.h"
#include "store/ArchiveDatabase.h"
#include "store/SqlErrorText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <memory>

namespace {

// A match with at most this many rows is sorted whole; above it the date
// index is walked newest first and each row tested against the match, which
// finds the first hits of a common word after a few rows.
constexpr int SortWholeLimit = 20000;

const QString ByNewest = QStringLiteral("r.SentAt DESC, r.MessageID DESC");

QString andWhere(const SearchQuery &q)
{
    return q.whereSql().isEmpty() ? QString() : QStringLiteral(" AND ") + q.whereSql();
}

bool bindAll(QSqlQuery &query, const QVariantList &values)
{
    for (const QVariant &v : values)
        query.addBindValue(v);
    return true;
}

bool prepared(QSqlQuery &query, const QString &sql, QString *error)
{
    if (query.prepare(sql))
        return true;
    if (error)
        *error = sqlErrorText(query.lastError());
    return false;
}

bool executed(QSqlQuery &query, QString *error)
{
    if (query.exec())
        return true;
    if (error)
        *error = sqlErrorText(query.lastError());
    return false;
}

// Whether the match of `q` has more than SortWholeLimit rows.
bool isCommon(QSqlDatabase db, const SearchQuery &q, bool *ok, QString *error)
{
    QSqlQuery query(db);
    *ok = prepared(query, QStringLiteral("SELECT count(*) FROM (SELECT rowid FROM SearchText"
                                         " WHERE SearchText MATCH ? LIMIT %1)")
                              .arg(SortWholeLimit + 1),
                   error);
    if (!*ok)
        return false;
    query.addBindValue(q.matchExpression());
    *ok = executed(query, error) && query.next();
    return *ok && query.value(0).toLongLong() > SortWholeLimit;
}

} // namespace

QList<SearchHit> runSearch(QSqlDatabase db, const SearchQuery &q, int limit, int offset,
                           QString *error)
{
    if (!q.isValid()) {
        if (error)
            *error = q.error();
        return {};
    }
    // The candidate IDs in order: from the text match sorted whole, or from
    // the date index filtered row by row.
    QString inner;
    QVariantList binds;
    const bool hasMatch = !q.matchExpression().isEmpty();
    bool ok = true;
    if (hasMatch && !isCommon(db, q, &ok, error)) {
        if (!ok)
            return {};
        inner = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchText CROSS JOIN SearchRows r"
                               " ON r.MessageID = SearchText.rowid WHERE SearchText MATCH ?%1"
                               " ORDER BY %2 LIMIT ? OFFSET ?")
                    .arg(andWhere(q), ByNewest);
        binds << q.matchExpression();
    } else {
        if (!ok)
            return {};
        QStringList conditions;
        if (hasMatch) {
            conditions << QStringLiteral("EXISTS (SELECT 1 FROM SearchText WHERE SearchText MATCH ?"
                                         " AND SearchText.rowid = r.MessageID)");
            binds << q.matchExpression();
        }
        if (!q.whereSql().isEmpty())
            conditions << q.whereSql();
        inner = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchRows r INDEXED BY SearchRowsBySent%1"
                               " ORDER BY %2 LIMIT ? OFFSET ?")
                    .arg(conditions.isEmpty() ? QString()
                                              : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND ")),
                         ByNewest);
    }
    binds += q.binds();
    binds << qMax(0, limit) << qMax(0, offset);

    // The date text is made from SentAt, so RecvDate, behind the body in the
    // row, is read only for rows without a readable date.
    const QString sql = QStringLiteral(
        "SELECT m.ID, COALESCE(strftime('%Y-%m-%d %H:%M:%S', h.SentAt, 'unixepoch'), m.RecvDate),"
        " m.MailFrom, m.Subject FROM (%1) AS h CROSS JOIN Messages m ON m.ID = h.MessageID"
        " ORDER BY h.SentAt DESC, h.MessageID DESC").arg(inner);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!prepared(query, sql, error))
        return {};
    bindAll(query, binds);
    if (!executed(query, error))
        return {};
    QList<SearchHit> hits;
    while (query.next())
        hits.append({query.value(0).toLongLong(), query.value(1).toString(),
                     query.value(2).toString(), query.value(3).toString()});
    if (query.lastError().isValid()) {
        if (error)
            *error = sqlErrorText(query.lastError());
        return {};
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
    QSqlQuery query(db);
    if (!prepared(query, sql, error))
        return -1;
    bindAll(query, binds);
    if (!executed(query, error) || !query.next())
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
        std::fprintf(stderr, "%s\n", qPrintable(q.error()));
        return 2;
    }
    const QString connection = QStringLiteral("ordenix-search");
    int status = 3;
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(archivePath, connection, &error);
        if (!db.isValid()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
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
                    std::fprintf(stderr, "Search index: %s\n", qPrintable(error));
            }
            if (ready) {
                const QList<SearchHit> hits = runSearch(db, q, limit, 0, &error);
                if (!error.isEmpty()) {
                    std::fprintf(stderr, "Search: %s\n", qPrintable(error));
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
                    std::fflush(out);
                    status = hits.isEmpty() ? 1 : 0;
                }
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return status;
}
