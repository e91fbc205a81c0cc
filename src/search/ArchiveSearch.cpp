/*
 * Runs a parsed query through the search engine of an archive connection and prints the hits for
 * the command line. runSearch() and countSearch() refuse an invalid query before the engine is
 * asked and turn a DataError into an error text. searchCommand() parses the query, opens its own
 * connection, builds the index when there is none, lets a small backlog of attachments be indexed
 * and only then searches. A failed open or build skips the rest, and the exit status tells the
 * outcome.
 */
#include "search/ArchiveSearch.h"

#include "search/AttachmentIndex.h"
#include "search/SearchEngine.h"
#include "search/SearchIndex.h"

#include "common/TerminalOutput.h"
#include "common/TerminalProgress.h"
#include "store/ArchiveDatabase.h"
#include "store/Sql.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <memory>

// A known send time is seconds since 1970 in UTC, so 86400 gives "1970-01-02 00:00:00"; without
// one the stored RecvDate text is returned unchanged.
QString searchHitDate(const QVariant &sentAt, const QVariant &recvDate)
{
    return sentAt.isNull() ? recvDate.toString()
                           : QDateTime::fromSecsSinceEpoch(sentAt.toLongLong(), Qt::UTC)
                                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QList<SearchHit> runSearch(QSqlDatabase db, const SearchQuery &q, int limit, int offset,
                           QString *error)
{
    if (!q.isValid()) {
        if (error)
            *error = q.error();
        return {};
    }
    try {
        // A negative limit or offset counts as 0.
        return searchEngineOf(db).hits(db, q, qMax(0, limit), qMax(0, offset));
    } catch (const DataError &e) {
        if (error)
            *error = e.message();
        return {};
    }
}

qint64 countSearch(QSqlDatabase db, const SearchQuery &q, QString *error)
{
    if (!q.isValid()) {
        if (error)
            *error = q.error();
        // -1 keeps a failed count apart from 0, which is a search without hits.
        return -1;
    }
    try {
        return searchEngineOf(db).count(db, q);
    } catch (const DataError &e) {
        if (error)
            *error = e.message();
        return -1;
    }
}

namespace {

// Tabs and line ends inside a value would split a hit into more columns or lines, so each becomes
// a blank; a subject "a", tab, "b" is printed as "a b".
QByteArray oneLine(QString text)
{
    for (QChar &c : text)
        if (c == u'\t' || c == u'\r' || c == u'\n')
            c = u' ';
    return text.toUtf8();
}

// The fifth column of a hit that names a part: "[in invoice.pdf]", or
// "[in part 1.2]" for a part without a file name; nothing otherwise.
QByteArray partColumn(const SearchHit &h)
{
    if (h.partPath.isEmpty())
        return {};
    const QString name = h.partFileName.isEmpty() ? QStringLiteral("part ") + h.partPath : h.partFileName;
    // The tab belongs to the column, so a hit without a part ends after its subject, with no empty
    // fifth column.
    return "\t[in " + oneLine(name) + ']';
}

// Before the search: the messages the walk has not seen and the parts
// whose text is not read yet (attachmentBacklog()) are indexed first when
// they are few (AttachmentIndex.h decides how few, and how long at most);
// what still waits is told on stderr.
void catchUpAttachments(const QString &archivePath, QSqlDatabase db)
{
    // A backlog that could not be counted comes back as -1 and prints nothing; the search goes on
    // either way.
    const qint64 waiting = catchUpAttachmentsBeforeSearch(archivePath, db);
    if (waiting > 0)
        std::fprintf(stderr,
                     "%lld messages or attachments are not indexed yet: the search does not see their text.\n",
                     static_cast<long long>(waiting));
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
    // Stays 3 on the paths that do not get as far as printing hits: no connection, no index, a
    // failed search.
    int status = 3;
    {
        // The block ends the life of db before removeDatabase() below, which Qt wants called only
        // when no QSqlDatabase object uses the connection.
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
                        // The total is known only at the first call. done is a running total while
                        // the bar takes steps: 50 and then 120 advance it by 50 and by 70.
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
            if (ready)
                catchUpAttachments(archivePath, db);
            if (ready) {
                const QList<SearchHit> hits = runSearch(db, q, limit, 0, &error);
                // The error text, not an empty list, marks a failure: no hits without an error is
                // the ordinary status 1.
                if (!error.isEmpty()) {
                    std::fprintf(stderr, "Search: %s\n", printableText(error).toLocal8Bit().constData());
                } else {
                    for (const SearchHit &h : hits) {
                        if (json) {
                            QJsonObject o{{QStringLiteral("id"), h.id},
                                          {QStringLiteral("date"), h.date},
                                          {QStringLiteral("from"), h.from},
                                          {QStringLiteral("subject"), h.subject}};
                            if (!h.partPath.isEmpty())
                                o.insert(QStringLiteral("part"),
                                         QJsonObject{{QStringLiteral("path"), h.partPath},
                                                     {QStringLiteral("fileName"),
                                                      h.partFileName.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                               : QJsonValue(h.partFileName)}});
                            std::fprintf(out, "%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
                        } else {
                            std::fprintf(out, "%lld\t%s\t%s\t%s%s\n", static_cast<long long>(h.id),
                                         oneLine(h.date).constData(), oneLine(h.from).constData(),
                                         oneLine(h.subject).constData(), partColumn(h).constData());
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
