// The search in an SQLite archive: FTS5 tables over Messages, kept in step
// by triggers and caught up with before a search (SearchIndex.h), and the
// query run against them.
#include "search/SearchCompiler.h"
#include "search/SearchEngine.h"
#include "search/SearchIndex.h"

#include "store/ArchiveEngine.h"
#include "store/PartRecords.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>

#include <limits>
#include <optional>

namespace {

// ---- the query's leaves and operators: FTS5 MATCH expressions --------------

const QString InAddresses =
    QStringLiteral("r.MessageID IN (SELECT rowid FROM SearchAddresses WHERE SearchAddresses MATCH ?)");

// A user's text as an FTS5 string, with the * of a prefix.
QString quoted(const QString &text, bool prefix)
{
    QString t = text;
    t.replace(u'"', QStringLiteral("\"\""));
    return u'"' + t + u'"' + (prefix ? QStringLiteral("*") : QString());
}

// The messages with a part matching the bound MATCH expression over
// SearchParts; each part found by the index, its message by its PartID.
const QString InParts = QStringLiteral("r.MessageID IN (SELECT p.MessageID FROM SearchParts CROSS JOIN MessageParts p"
                                       " INDEXED BY SearchPartsOwners ON p.PartID = SearchParts.rowid"
                                       " WHERE SearchParts MATCH ?%1)");
// Whether the part p, the row of message r, matches the bound expression.
const QString PartMatches =
    QStringLiteral("EXISTS (SELECT 1 FROM SearchParts WHERE SearchParts MATCH ? AND SearchParts.rowid = p.PartID)");
const QString RowMatches =
    QStringLiteral("EXISTS (SELECT 1 FROM SearchText WHERE SearchText MATCH ? AND SearchText.rowid = %1)");
const QString EndsWith = QStringLiteral(" AND lower(p.FileName) LIKE ? ESCAPE '\\'");

class FtsDialect : public SearchDialect
{
public:
    // attachment: over SearchParts' Content, filename: over its FileName;
    // an ending's words first, then the name's end itself.
    SearchPiece partTerm(const SearchNode &n) const override
    {
        SearchPiece p;
        p.sql << InParts.arg(n.ending.isEmpty() ? QString() : EndsWith);
        p.binds << n.column + u':' + quoted(n.text, n.prefix);
        if (!n.ending.isEmpty())
            p.binds << searchEndingPattern(n.ending);
        return p;
    }
    QString partsText(const SearchNode &n) const override
    {
        return QStringLiteral("Content:") + quoted(n.text, n.prefix);
    }
    SearchPiece partLookup(const SearchNode &n) const override
    {
        if (n.part == SearchNode::PartType)
            return SearchDialect::partLookup(n);
        SearchPiece p;
        if (n.part == SearchNode::NotInParts) {
            p.sql << PartMatches << QStringLiteral("NOT ") + RowMatches.arg(QStringLiteral("p.MessageID"));
            p.binds << partsText(n) << quoted(n.text, n.prefix);
            return p;
        }
        p.sql << PartMatches + (n.ending.isEmpty() ? QString() : EndsWith);
        p.binds << n.column + u':' + quoted(n.text, n.prefix);
        if (!n.ending.isEmpty())
            p.binds << searchEndingPattern(n.ending);
        return p;
    }

    SearchPiece textTerm(const SearchNode &n) const override
    {
        SearchPiece p;
        p.text = (n.column.isEmpty() ? QString() : n.column + u':') + quoted(n.text, n.prefix);
        return p;
    }
    // Over SearchAddresses, whose tokens are whole addresses.
    SearchPiece addressTerm(const SearchNode &n) const override
    {
        SearchPiece p;
        p.sql << InAddresses;
        p.binds << n.column + u':' + quoted(n.text, n.prefix);
        return p;
    }
    QString allOf(const QStringList &texts) const override { return texts.join(QStringLiteral(" AND ")); }
    QString anyOf(const QStringList &texts) const override { return texts.join(QStringLiteral(" OR ")); }
    QString without(const QString &text, const QString &anyNegative) const override
    {
        return QStringLiteral("(%1 NOT (%2))").arg(text, anyNegative);
    }
    QString matchCondition() const override
    {
        return QStringLiteral("r.MessageID IN (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)");
    }
    QString noMatchCondition() const override
    {
        return QStringLiteral("r.MessageID NOT IN (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)");
    }
    QString addressCondition() const override { return InAddresses; }
};

// Every term a condition over r: a plain word in the row or in one of the
// message's parts, a field term in the row. Asked of each row (`bySets`
// false: the row's entry in SearchText, the parts of r by its MessageID and
// each part's entry in SearchParts), for a few messages at a time; or as
// sets selected once (`bySets`), for many.
class FtsExactDialect final : public FtsDialect
{
public:
    explicit FtsExactDialect(bool bySets) : m_bySets(bySets) {}
    SearchPiece textTerm(const SearchNode &n) const override
    {
        const SearchPiece row = FtsDialect::textTerm(n);
        const QString inRow = m_bySets ? matchCondition() : RowMatches.arg(QStringLiteral("r.MessageID"));
        SearchPiece p;
        if (!n.column.isEmpty()) {
            p.sql << inRow;
            p.binds << row.text;
            return p;
        }
        const QString inParts = m_bySets ? InParts.arg(QString())
                                         : QStringLiteral("EXISTS (SELECT 1 FROM MessageParts p CROSS JOIN SearchParts"
                                                          " ON SearchParts.rowid = p.PartID WHERE p.MessageID = r.MessageID"
                                                          " AND SearchParts MATCH ?)");
        p.sql << QStringLiteral("(%1 OR %2)").arg(inRow, inParts);
        p.binds << row.text << partsText(n);
        return p;
    }
    QString addressCondition() const override { return {}; }

private:
    bool m_bySets;
};

} // namespace

const SearchDialect &ftsSearchDialect()
{
    static const FtsDialect dialect;
    return dialect;
}

const SearchDialect &ftsExactSearchDialect()
{
    static const FtsExactDialect dialect(false);
    return dialect;
}

const SearchDialect &ftsExactSetSearchDialect()
{
    static const FtsExactDialect dialect(true);
    return dialect;
}

// ---- the index ----------------------------------------------------------------

namespace {

const QString Columns = QStringLiteral("Subject, MailFrom, MailTo, MailCC, MessageBody, Attachment, Category");
const QString AddressColumns = QStringLiteral("MailFrom, MailTo, MailCC");

QString columnsOf(const QString &prefix, const QString &columns = Columns)
{
    QStringList out;
    for (const QString &c : columns.split(QStringLiteral(", ")))
        out << prefix + c;
    return out.join(QStringLiteral(", "));
}

// Whether the row `id` (an SQL expression) lies where the index holds rows:
// passed by the build, or added after the install and caught up with.
QString inZone(const QString &id)
{
    return QStringLiteral("EXISTS (SELECT 1 FROM SearchIndexState WHERE Id = 1"
                          " AND (%1 <= Done OR (%1 > Target AND %1 <= CaughtUp)))")
        .arg(id);
}

// SentAt from a RecvDate text: only "yyyy-MM-dd..." texts, never the zero
// date, and NULL when SQLite cannot read it.
QString sentAt(const QString &recvDate)
{
    return QStringLiteral("CASE WHEN %1 GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'"
                          " AND %1 <> '1899-12-30 00:00:00'"
                          " THEN CAST(strftime('%s', %1) AS INTEGER) END")
        .arg(recvDate);
}

// The Attachment column holds the first content type of the message
// ("Multiple", "application/pdf;", ...), "Text" for plain text, or nothing.
QString hasAttachment(const QString &attachment)
{
    return QStringLiteral("CASE WHEN %1 IS NULL OR trim(%1) = '' OR lower(trim(%1)) IN ('nil', 'unknown')"
                          " OR lower(trim(%1)) GLOB 'text*' THEN 0 ELSE 1 END")
        .arg(attachment);
}

// HasAttachment of the message `id` whose Attachment column is
// `attachment`: what the walk of its original found (PartScans), else (not
// walked yet, or its original could not be read) the column's answer.
QString rowHasAttachment(const QString &id, const QString &attachment)
{
    return QStringLiteral("COALESCE((SELECT CASE WHEN s.Parts = 0 AND s.Problem IS NOT NULL THEN NULL"
                          " WHEN s.Attachments > 0 THEN 1 ELSE 0 END FROM PartScans s WHERE s.MessageID = %1), %2)")
        .arg(id, hasAttachment(attachment));
}

QString rowValues(const QString &p)
{
    return QStringLiteral("%1ID, %2, %3").arg(p, sentAt(p + QStringLiteral("RecvDate")),
                                              rowHasAttachment(p + QStringLiteral("ID"), p + QStringLiteral("Attachment")));
}

// The index of the parts' text and file names (SearchParts, rowid =
// MessageParts.PartID), kept by triggers on MessageParts; and SearchRows'
// HasAttachment kept in step with the walk by triggers on PartScans.
QStringList partIndexStatements()
{
    const QString deleteOld = QStringLiteral("INSERT INTO SearchParts (SearchParts, rowid, Content, FileName)"
                                             " VALUES ('delete', old.PartID, old.Content, old.FileName);");
    const QString insertNew = QStringLiteral("INSERT INTO SearchParts (rowid, Content, FileName)"
                                             " VALUES (new.PartID, new.Content, new.FileName);");
    // A row of SearchRows is written again only while its message is there.
    const auto rescan = [](const QString &id) {
        return QStringLiteral("UPDATE SearchRows SET HasAttachment = COALESCE((SELECT %1 FROM Messages m"
                              " WHERE m.ID = SearchRows.MessageID), HasAttachment) WHERE MessageID = %2;")
            .arg(rowHasAttachment(QStringLiteral("m.ID"), QStringLiteral("m.Attachment")), id);
    };
    return {
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS SearchParts USING fts5(Content, FileName,"
                       " content='MessageParts', content_rowid='PartID', columnsize=0,"
                       " tokenize='unicode61 remove_diacritics 2')"),
        // The merges after each catch-up (mergePartsIndex) take two
        // segments of a level already, not four.
        QStringLiteral("INSERT INTO SearchParts (SearchParts, rank) VALUES ('usermerge', 2)"),
        // What the search reads of a part besides its text (its message,
        // file name and type), from this index's small pages instead of
        // the part's row with its text.
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchPartsOwners ON MessageParts"
                       " (PartID, MessageID, IsAttachment, FileName, ContentType, Format)"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchPartsInsert AFTER INSERT ON MessageParts BEGIN %1 END")
            .arg(insertNew),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchPartsDelete AFTER DELETE ON MessageParts BEGIN %1 END")
            .arg(deleteOld),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchPartsUpdate AFTER UPDATE OF PartID, Content, FileName"
                       " ON MessageParts BEGIN %1 %2 END")
            .arg(deleteOld, insertNew),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchScansInsert AFTER INSERT ON PartScans BEGIN %1 END")
            .arg(rescan(QStringLiteral("new.MessageID"))),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchScansUpdate AFTER UPDATE ON PartScans BEGIN %1 %2 END")
            .arg(rescan(QStringLiteral("old.MessageID")), rescan(QStringLiteral("new.MessageID"))),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchScansDelete AFTER DELETE ON PartScans BEGIN %1 END")
            .arg(rescan(QStringLiteral("old.MessageID"))),
    };
}

// After partIndexStatements() made the index anew: the parts listed before.
QStringList partIndexFillStatements()
{
    return {
        QStringLiteral("INSERT INTO SearchParts (SearchParts) VALUES ('rebuild')"),
        QStringLiteral("UPDATE SearchRows SET HasAttachment = (SELECT %1 FROM Messages m WHERE m.ID = SearchRows.MessageID)"
                       " WHERE MessageID IN (SELECT MessageID FROM PartScans)"
                       " AND MessageID IN (SELECT ID FROM Messages)")
            .arg(rowHasAttachment(QStringLiteral("m.ID"), QStringLiteral("m.Attachment"))),
    };
}

// The three tables filled from the rows of Messages m that `from` (a FROM
// clause with its WHERE) selects, with its values `binds`.
void fillFrom(QSqlDatabase db, const QString &from, const QVariantList &binds)
{
    Sql::exec(db,
              QStringLiteral("INSERT INTO SearchText (rowid, %1) SELECT m.ID, %2 FROM %3")
                  .arg(Columns, columnsOf(QStringLiteral("m.")), from),
              binds);
    Sql::exec(db,
              QStringLiteral("INSERT INTO SearchAddresses (rowid, %1) SELECT m.ID, %2 FROM %3")
                  .arg(AddressColumns, columnsOf(QStringLiteral("m."), AddressColumns), from),
              binds);
    Sql::exec(db,
              QStringLiteral("INSERT OR REPLACE INTO SearchRows (MessageID, SentAt, HasAttachment)"
                             " SELECT %1 FROM %2")
                  .arg(rowValues(QStringLiteral("m.")), from),
              binds);
}

// SQLite refuses BEGIN inside a transaction with SQLITE_ERROR (1): the
// statement is fixed, so that is its only failure besides the lock's
// (SQLITE_BUSY) and the file's.
bool transactionOpenAlready(const DataError &e)
{
    bool ok = false;
    const int code = e.nativeCode().toInt(&ok);
    return ok && (code & 0xff) == 1;
}

// PRAGMA busy_timeout set for as long as it lives, the connection's own
// setting back afterwards.
class BusyTimeout
{
public:
    BusyTimeout(QSqlDatabase db, int ms) : m_db(db)
    {
        m_previous = Sql::scalar(m_db, QStringLiteral("PRAGMA busy_timeout")).value_or(0).toInt();
        if (m_previous > 0)
            Sql::exec(m_db, QStringLiteral("PRAGMA busy_timeout = %1").arg(ms));
    }
    ~BusyTimeout()
    {
        if (m_previous > 0)
            QSqlQuery(m_db).exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(m_previous));
    }
    BusyTimeout(const BusyTimeout &) = delete;
    BusyTimeout &operator=(const BusyTimeout &) = delete;

private:
    QSqlDatabase m_db;
    int m_previous = 0;
};

// The batches of a catch-up: the rows of the next one, and the pacer asked
// after each (how long the batch held the archive, from its BEGIN on).
class Batches
{
public:
    Batches(int size, const CatchUpPacer &pacer) : m_size(std::max(1, size)), m_pacer(pacer) {}
    // The rows asked of the batch (the last one may hold fewer).
    int size() const { return m_size; }
    // The batch's transaction has the archive.
    void begin() { m_held.start(); }
    // After its commit: false to stop.
    bool next()
    {
        if (!m_pacer)
            return true;
        m_size = m_pacer(m_size, m_held.nsecsElapsed());
        return m_size > 0;
    }

private:
    int m_size;
    // A copy: an empty pacer is often passed as a temporary.
    const CatchUpPacer m_pacer;
    QElapsedTimer m_held;
};

// ---- the search ---------------------------------------------------------------

// A match with at most this many rows is sorted whole. Above it the date
// index is read newest first in windows, and each window's rows are tested
// against the match with rowid ranges, which FTS5 answers by seeking.
constexpr int SortWholeLimit = 5000;
constexpr int FirstWindow = 2048;
constexpr int LargestWindow = 65536;
// IDs further apart than this within a window are looked up separately.
constexpr qint64 RangeGap = 4096;
// The rows indexed to a transaction by the catch-up before a search.
constexpr int CatchUpBatch = 5000;

const QString ByNewest = QStringLiteral("r.SentAt DESC, r.MessageID DESC");

QString andWhere(const QString &where)
{
    return where.isEmpty() ? QString() : QStringLiteral(" AND ") + where;
}

QString whereClause(const QString &where)
{
    return where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where;
}

struct Candidate
{
    qint64 id;
    QVariant sentAt; // NULL: no readable date
};

// The number of rows of `table` matching, counted up to `cap` + 1.
qint64 matchCount(QSqlDatabase db, const QString &table, const QString &match, int cap)
{
    return Sql::scalar(db,
                       QStringLiteral("SELECT count(*) FROM (SELECT rowid FROM %1"
                                      " WHERE %1 MATCH ? LIMIT ?)").arg(table),
                       {match, cap + 1})
        .value_or(0)
        .toLongLong();
}

// The rows of `sql` with `binds`: ID and SentAt.
QList<Candidate> candidates(QSqlDatabase db, const QString &sql, const QVariantList &binds)
{
    QList<Candidate> out;
    QSqlQuery q = Sql::query(db, sql, binds);
    while (Sql::next(q))
        out.append({q.value(0).toLongLong(), q.value(1)});
    return out;
}

// The IDs of `ids` (sorted) that match `match`, read in ranges of IDs close
// together.
QSet<qint64> matchingAmong(QSqlDatabase db, const QString &match, const QList<qint64> &ids,
                           const QString &table = QStringLiteral("SearchText"))
{
    QSet<qint64> matching;
    qsizetype from = 0;
    while (from < ids.size()) {
        qsizetype to = from;
        while (to + 1 < ids.size() && ids[to + 1] - ids[to] <= RangeGap)
            ++to;
        QSqlQuery q = Sql::query(db,
                                 QStringLiteral("SELECT rowid FROM %1 WHERE %1 MATCH ?"
                                                " AND rowid BETWEEN ? AND ?").arg(table),
                                 {match, ids[from], ids[to]});
        while (Sql::next(q))
            matching.insert(q.value(0).toLongLong());
        from = to + 1;
    }
    return matching;
}

bool newestFirst(const Candidate &a, const Candidate &b)
{
    if (a.sentAt.isNull() != b.sentAt.isNull())
        return b.sentAt.isNull();
    if (!a.sentAt.isNull() && a.sentAt.toLongLong() != b.sentAt.toLongLong())
        return a.sentAt.toLongLong() > b.sentAt.toLongLong();
    return a.id > b.id;
}

// The parts of the index the bound MATCH expression selects, each with its
// message read from the small index SearchPartsOwners.
const QString PartsMatching = QStringLiteral(" FROM SearchParts CROSS JOIN MessageParts p INDEXED BY SearchPartsOwners"
                                             " ON p.PartID = SearchParts.rowid WHERE SearchParts MATCH ?");

// What selects the hits of one way to them: the match over SearchText
// that drives it (or empty), the address term that may drive it instead,
// and the conditions over r with their values, with and without that term
// (SearchQuery.h).
struct Route
{
    QString match;
    QString address;
    QString where;
    QVariantList binds;
    QString whereBesideAddress;
    QVariantList bindsBesideAddress;
};

// The hits by their rows alone: `q` as compiled, its plain words those of
// the rows. With `outsideParts` the hits among the messages without a part
// that matches any plain word of the query (not in temp.SearchPartHits),
// for which that is the whole answer.
Route rowsRoute(const SearchQuery &q, bool outsideParts = false)
{
    Route r;
    r.match = q.matchExpression();
    r.address = q.addressExpression();
    r.where = q.whereSql();
    r.binds = q.binds();
    r.whereBesideAddress = q.whereSqlBesideAddress();
    r.bindsBesideAddress = q.bindsBesideAddress();
    if (outsideParts) {
        const QString outside = QStringLiteral("r.MessageID NOT IN (SELECT MessageID FROM temp.SearchPartHits)");
        r.where = r.where.isEmpty() ? outside : r.where + QStringLiteral(" AND ") + outside;
        r.whereBesideAddress =
            r.whereBesideAddress.isEmpty() ? outside : r.whereBesideAddress + QStringLiteral(" AND ") + outside;
    }
    return r;
}

// The first `wanted` rows matching, newest first, read from the date index
// window by window.
QList<Candidate> walkByDate(QSqlDatabase db, const Route &q, qint64 wanted)
{
    const QString &where = q.where;
    // Rows with a date, then those without; each from where the last
    // window stopped.
    const QString dated = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchRows r INDEXED BY SearchRowsBySent"
                                         " WHERE r.SentAt IS NOT NULL AND (r.SentAt, r.MessageID) < (?, ?)%1"
                                         " ORDER BY %2 LIMIT ?")
                              .arg(andWhere(where), ByNewest);
    const QString undated = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchRows r INDEXED BY SearchRowsBySent"
                                           " WHERE r.SentAt IS NULL AND r.MessageID < ?%1"
                                           " ORDER BY r.MessageID DESC LIMIT ?")
                                .arg(andWhere(where));
    QList<Candidate> out;
    bool inDated = true;
    qint64 lastAt = std::numeric_limits<qint64>::max();
    qint64 lastId = std::numeric_limits<qint64>::max();
    int window = FirstWindow;
    while (out.size() < wanted) {
        QVariantList binds;
        if (inDated)
            binds << lastAt << lastId;
        else
            binds << lastId;
        binds += q.binds;
        binds << window;
        const QList<Candidate> rows = candidates(db, inDated ? dated : undated, binds);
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
            QList<qint64> ids;
            for (const Candidate &c : rows)
                ids << c.id;
            std::sort(ids.begin(), ids.end());
            const QSet<qint64> matching = matchingAmong(db, q.match, ids);
            for (const Candidate &c : rows)
                if (matching.contains(c.id) && out.size() < wanted)
                    out.append(c);
        }
        window = std::min(window * 2, LargestWindow);
    }
    return out;
}

// The rows of the page, newest first: from the address index when its
// term selects few rows, from the date order when nothing else drives the
// query, from the match sorted whole when it is small, else by the walk
// along the dates.
QList<Candidate> pageOf(QSqlDatabase db, const Route &q, int limit, int offset)
{
    const QString &match = q.match;
    const QString &address = q.address;
    const QVariantList page{limit, offset};
    if (!address.isEmpty() && matchCount(db, QStringLiteral("SearchAddresses"), address, SortWholeLimit) <= SortWholeLimit) {
        // A sender or recipient with few messages: those rows sorted, each
        // tested against the text match.
        const QString sql = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchAddresses CROSS JOIN SearchRows r"
                                           " ON r.MessageID = SearchAddresses.rowid WHERE SearchAddresses MATCH ?%1%2"
                                           " ORDER BY %3 LIMIT ? OFFSET ?")
                                .arg(match.isEmpty() ? QString()
                                                     : QStringLiteral(" AND EXISTS (SELECT 1 FROM SearchText WHERE"
                                                                      " SearchText MATCH ? AND SearchText.rowid = r.MessageID)"),
                                     andWhere(q.whereBesideAddress), ByNewest);
        QVariantList binds{address};
        if (!match.isEmpty())
            binds << match;
        return candidates(db, sql, binds + q.bindsBesideAddress + page);
    }
    if (match.isEmpty()) {
        // SQLite picks the date index or, for an address, the IDs it found.
        const QString sql = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchRows r"
                                           "%1 ORDER BY %2 LIMIT ? OFFSET ?")
                                .arg(whereClause(q.where), ByNewest);
        return candidates(db, sql, q.binds + page);
    }
    if (matchCount(db, QStringLiteral("SearchText"), match, SortWholeLimit) <= SortWholeLimit) {
        const QString sql = QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchText CROSS JOIN SearchRows r"
                                           " ON r.MessageID = SearchText.rowid WHERE SearchText MATCH ?%1"
                                           " ORDER BY %2 LIMIT ? OFFSET ?")
                                .arg(andWhere(q.where), ByNewest);
        return candidates(db, sql, QVariantList{match} + q.binds + page);
    }
    return walkByDate(db, q, qint64(limit) + offset).mid(offset);
}

// The number of hits of `q`.
qint64 countOf(QSqlDatabase db, const Route &q)
{
    QString sql;
    QVariantList binds;
    if (!q.match.isEmpty()) {
        sql = QStringLiteral("SELECT count(*) FROM SearchText CROSS JOIN SearchRows r"
                             " ON r.MessageID = SearchText.rowid WHERE SearchText MATCH ?%1")
                  .arg(andWhere(q.where));
        binds << q.match;
    } else {
        sql = QStringLiteral("SELECT count(*) FROM SearchRows r%1").arg(whereClause(q.where));
    }
    return Sql::scalar(db, sql, binds + q.binds).value_or(0).toLongLong();
}

// ---- the hits that the parts' text makes ------------------------------------
//
// The messages with a part that a plain word of the query matches (X, in
// temp.SearchPartHits; only those with a rare word every hit has, when
// there is one) are left out of the rows' answer. Those among them
// that can be hits (C, in temp.SearchCandidates: for each word beside the
// others at the top of the query, those with it in their row or in a part,
// when fewer, and none with an excluded one in a part) are tested against
// the whole query (exactWhere()), each on its own: all of them when they
// are few, else read along the dates until the page is full. A count of
// many tests them against the same query written with sets
// (exactSetWhere()), which reads each word's rows once. Both tables are the
// connection's own (TEMP), written on a read-only archive too.

// Candidates tested all at once at most.
constexpr int FewCandidates = 2000;

// Rows read from the newest to the last of the rows' first hits at most,
// for the page found near them (pageNearRows).
constexpr int NearRowsLimit = 4096;

// Whether a part matches a plain word of the query (none without the
// parts' index: an index installed before it, in an archive that cannot be
// written, is searched by its rows).
bool partsCanMatch(QSqlDatabase db, const SearchQuery &q)
{
    return !q.partsExpression().isEmpty()
        && engineOf(db).hasObject(db, QStringLiteral("table"), QStringLiteral("SearchParts"))
        && Sql::scalar(db, QStringLiteral("SELECT 1 FROM SearchParts WHERE SearchParts MATCH ? LIMIT 1"),
                       {q.partsExpression()});
}

// Fills X and C of `q`; the number in C, or nullopt when no part matches a
// plain word of the query.
std::optional<qint64> partHitsOf(QSqlDatabase db, const SearchQuery &q)
{
    if (!partsCanMatch(db, q))
        return std::nullopt;
    for (const char *table : {"SearchPartHits", "SearchCandidates"}) {
        Sql::exec(db, QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS %1 (MessageID INTEGER PRIMARY KEY)")
                          .arg(QLatin1String(table)));
        Sql::exec(db, QStringLiteral("DELETE FROM temp.%1").arg(QLatin1String(table)));
    }
    // With a word every hit has that is in few rows and parts, X is needed
    // among those alone: every hit of the rows has it.
    std::optional<std::pair<QString, QString>> rare;
    for (const auto &word : q.requiredWords())
        if (matchCount(db, QStringLiteral("SearchText"), word.first, SortWholeLimit) <= SortWholeLimit
            && matchCount(db, QStringLiteral("SearchParts"), word.second, SortWholeLimit) <= SortWholeLimit) {
            rare = word;
            break;
        }
    if (rare)
        Sql::exec(db,
                  QStringLiteral("INSERT OR IGNORE INTO temp.SearchPartHits (MessageID) SELECT w.ID FROM"
                                 " (SELECT rowid AS ID FROM SearchText WHERE SearchText MATCH ?"
                                 " UNION SELECT p.MessageID%1) w WHERE EXISTS (SELECT 1 FROM MessageParts p"
                                 " CROSS JOIN SearchParts ON SearchParts.rowid = p.PartID WHERE p.MessageID = w.ID"
                                 " AND SearchParts MATCH ?)")
                      .arg(PartsMatching),
                  {rare->first, rare->second, q.partsExpression()});
    else
        Sql::exec(db, QStringLiteral("INSERT OR IGNORE INTO temp.SearchPartHits (MessageID) SELECT p.MessageID")
                          + PartsMatching,
                  {q.partsExpression()});
    Sql::exec(db, QStringLiteral("INSERT INTO temp.SearchCandidates (MessageID) SELECT MessageID FROM temp.SearchPartHits"));
    const auto size = [&] {
        return Sql::scalar(db, QStringLiteral("SELECT count(*) FROM temp.SearchCandidates")).value_or(0).toLongLong();
    };
    for (const QString &parts : q.excludedWords()) {
        // Each candidate's parts asked, or the word's parts read once.
        if (size() <= FewCandidates)
            Sql::exec(db, QStringLiteral("DELETE FROM temp.SearchCandidates WHERE EXISTS (SELECT 1 FROM MessageParts p"
                                         " CROSS JOIN SearchParts ON SearchParts.rowid = p.PartID"
                                         " WHERE p.MessageID = SearchCandidates.MessageID AND SearchParts MATCH ?)"),
                      {parts});
        else
            Sql::exec(db, QStringLiteral("DELETE FROM temp.SearchCandidates WHERE MessageID IN (SELECT p.MessageID%1)")
                              .arg(PartsMatching),
                      {parts});
    }
    for (const auto &[rows, parts] : q.requiredWords()) {
        const qint64 n = size();
        // A word of fewer rows than there are candidates (and not many)
        // narrows them.
        const int cap = int(std::min<qint64>(n - 1, SortWholeLimit));
        if (cap < 0 || matchCount(db, QStringLiteral("SearchText"), rows, cap) > cap)
            continue;
        Sql::exec(db, QStringLiteral("DELETE FROM temp.SearchCandidates WHERE MessageID NOT IN"
                                     " (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)"
                                     " AND MessageID NOT IN (SELECT p.MessageID%1)")
                          .arg(PartsMatching),
                  {rows, parts});
    }
    return size();
}

// The newest `wanted` hits among the candidates.
QList<Candidate> partsPage(QSqlDatabase db, const SearchQuery &q, qint64 count, qint64 wanted)
{
    if (count == 0)
        return {};
    // Few: each tested, then sorted. Many: read along the date index,
    // each tested as it comes, until the page is full.
    const QString from = count <= FewCandidates
        ? QStringLiteral("temp.SearchCandidates x CROSS JOIN SearchRows r ON r.MessageID = x.MessageID")
        : QStringLiteral("SearchRows r INDEXED BY SearchRowsBySent");
    const QString among = count <= FewCandidates
        ? QString()
        : QStringLiteral("r.MessageID IN (SELECT MessageID FROM temp.SearchCandidates) AND ");
    return candidates(db, QStringLiteral("SELECT r.MessageID, r.SentAt FROM %1 WHERE %2%3 ORDER BY %4 LIMIT ?")
                              .arg(from, among, q.exactWhere(), ByNewest),
                      q.exactBinds() + QVariantList{wanted});
}

// The newest `wanted` hits of `q` found from the rows' own newest `wanted`
// hits (W), without X, when those are enough; nullopt when not. A message
// none of whose parts matches a plain word of the query is a hit exactly
// when its row is. So among the rows from the newest down to the last of
// W, the hits are those of W without such a part, and the messages with
// one that meet the whole query (exactWhere()), each tested on its own:
// the page when they are `wanted` or more. Read only when the last of W
// has a date and few rows lie before it (a common word).
// `rows` is set to W.
std::optional<QList<Candidate>> pageNearRows(QSqlDatabase db, const SearchQuery &q, int wanted,
                                            QList<Candidate> &rows)
{
    rows = pageOf(db, rowsRoute(q), wanted, 0);
    if (rows.isEmpty() || rows.size() < wanted || rows.last().sentAt.isNull())
        return std::nullopt;
    const QVariant lastAt = rows.last().sentAt;
    const qint64 lastId = rows.last().id;
    const QString upToLast = QStringLiteral(" WHERE r.SentAt >= ? AND (r.SentAt > ? OR r.MessageID >= ?)");
    const QVariantList upToLastBinds{lastAt, lastAt, lastId};
    const QList<Candidate> newer =
        candidates(db, QStringLiteral("SELECT r.MessageID, r.SentAt FROM SearchRows r INDEXED BY SearchRowsBySent%1"
                                      " ORDER BY %2 LIMIT ?")
                           .arg(upToLast, ByNewest),
                   upToLastBinds + QVariantList{NearRowsLimit + 1});
    if (newer.size() > NearRowsLimit)
        return std::nullopt;
    // The parts of those messages, and which of them match a plain word.
    QHash<qint64, qint64> messageOfPart;
    QList<qint64> partIds;
    {
        QSqlQuery parts = Sql::query(db,
                                     QStringLiteral("SELECT p.PartID, p.MessageID FROM SearchRows r INDEXED BY"
                                                    " SearchRowsBySent CROSS JOIN MessageParts p ON p.MessageID ="
                                                    " r.MessageID%1")
                                         .arg(upToLast),
                                     upToLastBinds);
        while (Sql::next(parts)) {
            partIds << parts.value(0).toLongLong();
            messageOfPart.insert(parts.value(0).toLongLong(), parts.value(1).toLongLong());
        }
    }
    std::sort(partIds.begin(), partIds.end());
    QSet<qint64> withPart;
    for (const qint64 part : matchingAmong(db, q.partsExpression(), partIds, QStringLiteral("SearchParts")))
        withPart.insert(messageOfPart.value(part));
    QSet<qint64> rowHits;
    for (const Candidate &c : rows)
        rowHits.insert(c.id);
    QList<Candidate> out;
    QSqlQuery exact = Sql::prepare(db, QStringLiteral("SELECT 1 FROM SearchRows r WHERE r.MessageID = ? AND %1")
                                           .arg(q.exactWhere()));
    for (const Candidate &c : newer) {
        if (out.size() >= wanted)
            break;
        bool hit = rowHits.contains(c.id);
        if (withPart.contains(c.id)) {
            Sql::bind(exact, QVariantList{c.id} + q.exactBinds());
            Sql::exec(exact);
            hit = exact.next();
            exact.finish();
        }
        if (hit)
            out.append(c);
    }
    if (out.size() < wanted)
        return std::nullopt;
    return out;
}

// The page of `q`'s hits. When no part matches a plain word of the query,
// the rows' answer is the whole one. Otherwise the hits are those of the
// rows among the other messages, and those of the candidates: the newest
// `limit` + `offset` of each, merged.
QList<Candidate> hitsPage(QSqlDatabase db, const SearchQuery &q, int limit, int offset)
{
    if (!partsCanMatch(db, q))
        return pageOf(db, rowsRoute(q), limit, offset);
    const int wanted = int(std::min<qint64>(qint64(limit) + offset, std::numeric_limits<int>::max()));
    QList<Candidate> rows;
    if (const std::optional<QList<Candidate>> near = pageNearRows(db, q, wanted, rows))
        return near->mid(offset, limit);
    const std::optional<qint64> parts = partHitsOf(db, q);
    if (!parts)
        return rows.mid(offset, limit);
    // Fewer than `wanted` rows' hits are all of them: those outside X kept.
    QList<Candidate> all;
    if (rows.size() < wanted) {
        QSqlQuery inX = Sql::prepare(db, QStringLiteral("SELECT 1 FROM temp.SearchPartHits WHERE MessageID = ?"));
        for (const Candidate &c : rows) {
            Sql::bind(inX, {c.id});
            Sql::exec(inX);
            if (!inX.next())
                all.append(c);
            inX.finish();
        }
    } else {
        all = pageOf(db, rowsRoute(q, true), wanted, 0);
    }
    all += partsPage(db, q, *parts, wanted);
    std::sort(all.begin(), all.end(), newestFirst);
    return all.mid(offset, limit);
}

qint64 hitsCount(QSqlDatabase db, const SearchQuery &q)
{
    const std::optional<qint64> parts = partHitsOf(db, q);
    if (!parts)
        return countOf(db, rowsRoute(q));
    qint64 n = countOf(db, rowsRoute(q, true));
    if (*parts > 0) {
        const bool few = *parts <= FewCandidates;
        n += Sql::scalar(db, QStringLiteral("SELECT count(*) FROM temp.SearchCandidates x CROSS JOIN SearchRows r"
                                            " ON r.MessageID = x.MessageID WHERE %1")
                                 .arg(few ? q.exactWhere() : q.exactSetWhere()),
                         few ? q.exactBinds() : q.exactSetBinds())
                 .value_or(0)
                 .toLongLong();
    }
    return n;
}

class SqliteSearch final : public SearchEngine
{
public:
    void install(QSqlDatabase db) const override
    {
        // Inside the caller's transaction (the archive being created), the
        // statements join it and the caller ends it.
        std::optional<WriteTransaction> tx;
        try {
            tx.emplace(db);
        } catch (const DataError &e) {
            if (!transactionOpenAlready(e))
                throw;
        }
        // The parts' tables first: the index's triggers are on them.
        ensurePartRecords(db);
        const bool partsNew = !partsIndexed(db);
        for (const QString &statement : searchIndexStatements())
            Sql::exec(db, statement);
        for (const QString &statement : partIndexStatements())
            Sql::exec(db, statement);
        if (partsNew)
            for (const QString &statement : partIndexFillStatements())
                Sql::exec(db, statement);
        if (tx)
            tx->commit();
    }

    // Its last statement's index, made with the rest in one transaction.
    bool partsIndexed(QSqlDatabase db) const override
    {
        return engineOf(db).hasObject(db, QStringLiteral("table"), QStringLiteral("SearchParts"))
            && engineOf(db).hasObject(db, QStringLiteral("trigger"), QStringLiteral("SearchScansDelete"));
    }

    bool catchUp(QSqlDatabase db, int batchSize, const CatchUpPacer &pacer) const override
    {
        installPartsWhenMissing(db);
        Batches batches(batchSize, pacer);
        if (!catchUpQueue(db, batches) || !catchUpTail(db, batches))
            return false;
        mergePartsIndex(db);
        return true;
    }

    void indexRows(QSqlDatabase db, qint64 after, qint64 upTo) const override
    {
        fillFrom(db, QStringLiteral("Messages m WHERE m.ID > ? AND m.ID <= ?"), {after, upTo});
    }

    // The index's segments merged.
    // The triggers note what changed; the catch-up indexes it.
    bool indexesAsRowsAreWritten() const override { return false; }
    void finishBuild(QSqlDatabase db) const override
    {
        Sql::exec(db, QStringLiteral("INSERT INTO SearchText (SearchText) VALUES ('optimize')"));
        Sql::exec(db, QStringLiteral("INSERT INTO SearchAddresses (SearchAddresses) VALUES ('optimize')"));
    }

    QList<SearchHit> hits(QSqlDatabase db, const SearchQuery &q, int limit, int offset) const override
    {
        catchUpWithoutWaiting(db);
        const QList<Candidate> page = hitsPage(db, q, limit, offset);
        // The columns shown, by ID. The date text is made from SentAt, so
        // RecvDate, behind the body in the row, is read only for rows without
        // a readable date.
        QList<SearchHit> hits;
        QSqlQuery query = Sql::prepare(db, QStringLiteral("SELECT MailFrom, Subject, CASE WHEN ? THEN RecvDate END"
                                                          " FROM Messages WHERE ID = ?"));
        for (const Candidate &c : page) {
            Sql::bind(query, {c.sentAt.isNull(), c.id});
            Sql::exec(query);
            if (!query.next())
                continue; // deleted meanwhile
            SearchHit h;
            h.id = c.id;
            h.date = searchHitDate(c.sentAt, query.value(2));
            h.from = query.value(0).toString();
            h.subject = query.value(1).toString();
            hits.append(h);
        }
        query.finish();
        if (!q.partWhere().isEmpty()) {
            // The part each hit names: its first that meets a term. Every
            // term a part meets asks the parts' index, which holds a part's
            // text and file name, or is type: of an attachment: a part
            // with none of those (a message's own body) is passed over
            // before the index is asked.
            QSqlQuery part = Sql::prepare(db, QStringLiteral("SELECT p.Path, p.FileName FROM MessageParts p"
                                                             " WHERE p.MessageID = ? AND (p.Content IS NOT NULL"
                                                             " OR p.FileName IS NOT NULL OR p.IsAttachment = 1)"
                                                             " AND (%1) ORDER BY p.PartID LIMIT 1")
                                                  .arg(q.partWhere()));
            for (SearchHit &h : hits) {
                Sql::bind(part, QVariantList{h.id} + q.partBinds());
                Sql::exec(part);
                if (part.next()) {
                    h.partPath = part.value(0).toString();
                    h.partFileName = part.value(1).toString();
                }
                part.finish();
            }
        }
        return hits;
    }

    qint64 count(QSqlDatabase db, const SearchQuery &q) const override
    {
        catchUpWithoutWaiting(db);
        return hitsCount(db, q);
    }

private:
    // An index installed before the parts had theirs gets them: the rows'
    // values read the walk's table. Nothing without an index.
    void installPartsWhenMissing(QSqlDatabase db) const
    {
        if (!partsIndexed(db) && engineOf(db).hasObject(db, QStringLiteral("table"), QStringLiteral("SearchIndexState")))
            install(db);
    }

    // The parts' index, written a few texts to a transaction, holds many
    // small segments, each read by every look-up: some of them merged
    // after a catch-up (a bounded amount of work, none when there is
    // nothing to merge).
    static void mergePartsIndex(QSqlDatabase db)
    {
        if (!engineOf(db).hasObject(db, QStringLiteral("table"), QStringLiteral("SearchParts")))
            return;
        WriteTransaction tx(db);
        Sql::exec(db, QStringLiteral("INSERT INTO SearchParts (SearchParts, rank) VALUES ('merge', 500)"));
        tx.commit();
    }

    // Rows changed below CaughtUp, from the queue. False when the pacer
    // stopped it.
    static bool catchUpQueue(QSqlDatabase db, Batches &batches)
    {
        const QString pending = QStringLiteral("SearchPending p CROSS JOIN Messages m ON m.ID = p.MessageID"
                                               " WHERE p.MessageID <= ?");
        while (Sql::scalar(db, QStringLiteral("SELECT 1 FROM SearchPending LIMIT 1"))) {
            WriteTransaction tx(db);
            batches.begin();
            const std::optional<QVariant> upTo =
                Sql::scalar(db,
                            QStringLiteral("SELECT COALESCE((SELECT MessageID FROM SearchPending ORDER BY MessageID"
                                           " LIMIT 1 OFFSET ?), (SELECT MAX(MessageID) FROM SearchPending))"),
                            {batches.size() - 1});
            if (upTo) {
                fillFrom(db, pending, {*upTo});
                Sql::exec(db, QStringLiteral("DELETE FROM SearchPending WHERE MessageID <= ?"), {*upTo});
            }
            tx.commit();
            if (!batches.next())
                return false;
        }
        return true;
    }

    // Rows added above CaughtUp. False when the pacer stopped it.
    static bool catchUpTail(QSqlDatabase db, Batches &batches)
    {
        for (;;) {
            qint64 caughtUp = 0;
            qint64 last = 0;
            {
                QSqlQuery q = Sql::query(db, QStringLiteral("SELECT CaughtUp, (SELECT MAX(ID) FROM Messages)"
                                                            " FROM SearchIndexState WHERE Id = 1"));
                if (!Sql::next(q))
                    return true;
                caughtUp = q.value(0).toLongLong();
                last = q.value(1).toLongLong();
            }
            if (last <= caughtUp)
                return true;
            WriteTransaction tx(db);
            batches.begin();
            const qint64 upTo = std::min(last, caughtUp + batches.size());
            // Within the transaction: only when no one else moved CaughtUp.
            QSqlQuery q = Sql::query(db, QStringLiteral("UPDATE SearchIndexState SET CaughtUp = ? WHERE Id = 1"
                                                        " AND CaughtUp = ?"),
                                     {upTo, caughtUp});
            const bool mine = q.numRowsAffected() == 1;
            q.finish();
            if (mine)
                fillFrom(db, QStringLiteral("Messages m WHERE m.ID > ? AND m.ID <= ?"), {caughtUp, upTo});
            tx.commit();
            if (!batches.next())
                return false;
        }
    }

    // Indexes the rows written since the last search, without waiting for a
    // writer that holds the archive (a check under way stores a row at a
    // time): the search then runs on what is indexed already instead of
    // waiting out the lock time-out. When the rows cannot be indexed now
    // (the archive is busy or read-only), the search runs on what is
    // indexed; any other failure is the search's own to meet and report.
    void catchUpWithoutWaiting(QSqlDatabase db) const
    {
        try {
            const BusyTimeout noWait(db, 0);
            installPartsWhenMissing(db);
            Batches batches(CatchUpBatch, {});
            if (catchUpQueue(db, batches))
                catchUpTail(db, batches);
        } catch (const DataError &) {
        }
    }
};

} // namespace

// The statements of the index for SQLite: CREATE ... IF NOT EXISTS.
QStringList searchIndexStatements()
{
    const QString indexedOld = inZone(QStringLiteral("old.ID"))
        + QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM SearchPending WHERE MessageID = old.ID)");
    const QString ftsDeleteOld =
        QStringLiteral("INSERT INTO SearchText (SearchText, rowid, %1) SELECT 'delete', old.ID, %2 WHERE %3;"
                       " INSERT INTO SearchAddresses (SearchAddresses, rowid, %4) SELECT 'delete', old.ID, %5 WHERE %3;"
                       " DELETE FROM SearchPending WHERE MessageID = old.ID;"
                       " DELETE FROM SearchRows WHERE MessageID = old.ID;")
            .arg(Columns, columnsOf(QStringLiteral("old.")), indexedOld, AddressColumns,
                 columnsOf(QStringLiteral("old."), AddressColumns));
    const QString queueNew = QStringLiteral("INSERT OR IGNORE INTO SearchPending (MessageID) SELECT new.ID WHERE %1;")
                                 .arg(inZone(QStringLiteral("new.ID")));
    return {
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS SearchText USING fts5(%1,"
                       " content='Messages', content_rowid='ID', columnsize=0,"
                       " tokenize='unicode61 remove_diacritics 2')")
            .arg(Columns),
        // Whole addresses as single tokens, for from:, to: and cc: with an
        // address or its start ("joerg@"): a look-up of one token instead
        // of a phrase of words that are in nearly every row.
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS SearchAddresses USING fts5(%1,"
                       " content='Messages', content_rowid='ID', columnsize=0,"
                       " tokenize=\"unicode61 remove_diacritics 2 tokenchars '.@-_+'\")")
            .arg(AddressColumns),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchRows (MessageID INTEGER PRIMARY KEY,"
                       " SentAt INTEGER, HasAttachment INTEGER NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchRowsBySent ON SearchRows (SentAt)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchPending (MessageID INTEGER PRIMARY KEY)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchIndexState (Id INTEGER PRIMARY KEY CHECK (Id = 1),"
                       " Target INTEGER NOT NULL, Done INTEGER NOT NULL, CaughtUp INTEGER NOT NULL)"),
        QStringLiteral("INSERT OR IGNORE INTO SearchIndexState (Id, Target, Done, CaughtUp)"
                       " SELECT 1, COALESCE(MAX(ID), 0), 0, COALESCE(MAX(ID), 0) FROM Messages"),
        // New rows get IDs above CaughtUp and need no trigger; this one is for
        // rows inserted with an ID of their own below it.
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesInsert AFTER INSERT ON Messages WHEN %1"
                       " BEGIN INSERT OR IGNORE INTO SearchPending (MessageID) VALUES (new.ID); END")
            .arg(inZone(QStringLiteral("new.ID"))),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesDelete AFTER DELETE ON Messages BEGIN %1 END")
            .arg(ftsDeleteOld),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesUpdate AFTER UPDATE OF ID, %1, RecvDate"
                       " ON Messages BEGIN %2 %3 END")
            .arg(Columns, ftsDeleteOld, queueNew),
    };
}

const SearchEngine &sqliteSearch()
{
    static const SqliteSearch engine;
    return engine;
}
