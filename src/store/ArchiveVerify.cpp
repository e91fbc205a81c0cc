#include "store/ArchiveEngine.h"
#include "store/ArchiveVerify.h"

#include "common/Compression.h"
#include "common/Sha256.h"
#include "common/TerminalOutput.h"
#include "common/TerminalProgress.h"
#include "store/ArchiveDatabase.h"
#include "store/DataControl.h"
#include "store/MessageSources.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

namespace {

// Problems found so far, by message ID (rising, as the report lists them).
using Problems = std::map<qint64, QStringList>;

void note(Problems &problems, qint64 id, const QString &what)
{
    problems[id] << QStringLiteral("Message %1: %2").arg(id).arg(what);
}

QSqlQuery run(QSqlDatabase db, const QString &sql)
{
    return Sql::query(db, sql);
}

// How far around a record, in chain order, its true predecessor is looked
// for when the record before it is not: a swap or a short move shows as a
// move of the records involved, not as a break of every link after them.
constexpr qint64 Window = 16;

// One chained record, as read in chain order.
struct Link
{
    qint64 id = 0;
    ChainFields fields;
    QByteArray stored;         // its ChainHash (raw); recomputed for a record taken out
    bool takenOut = false;     // ChainHash NULL after chained records
    qint64 pred = 0;           // chain position of its true predecessor; -1 none (first); Unknown
};
constexpr qint64 Unknown = -2;

// Every chained record's link checked in the order the records were written,
// then the head against the last link. A record whose link does not follow
// from the record before it is looked up against the records near it: when
// it follows from one of those it is intact but out of place, and named only
// when the record after it does not follow from it either (so of two swapped
// records both are named, and the ones around them are not); when it follows
// from none it was changed, or the record before it was removed.
void checkChain(QSqlDatabase db, Problems &problems)
{
    // The head first: in PostgreSQL the records are read row by row, and a
    // second statement on the connection would end that reading.
    QByteArray head;
    qint64 headLength = -1, headId = -1;
    bool hasHead = false;
    if (archiveHasObject(db, QStringLiteral("table"), QStringLiteral("ArchiveChain"))) {
        QSqlQuery h = run(db, QStringLiteral("SELECT Head, Length, LastMessageID FROM ArchiveChain WHERE Id = 1"));
        if (h.next()) {
            hasHead = true;
            head = QByteArray::fromHex(h.value(0).toString().toLatin1());
            headLength = h.value(1).toLongLong();
            headId = h.value(2).toLongLong();
        }
    }
    QSqlQuery q = run(db, QStringLiteral(
        "SELECT s.MessageID, s.Host, s.Port, s.Login, s.UniqueID, s.ListSize, s.Sha256, s.ArchivedAt,"
        " s.ChainHash, EXISTS (SELECT 1 FROM Messages m WHERE m.ID = s.MessageID)"
        " FROM MessageSources s ORDER BY s.%1").arg(sourceRecordOrder(db)));

    const QByteArray zeros(32, '\0');
    std::deque<Link> window;   // records base .. base + size - 1 of the chain
    qint64 base = 0, loaded = 0, predsDone = 0, decided = 0;
    auto at = [&](qint64 i) -> Link & { return window[size_t(i - base)]; };
    auto follows = [&](const QByteArray &previous, const Link &l) {
        return chainLinkHash(previous, l.fields) == l.stored;
    };
    auto findPredecessor = [&](qint64 i) {
        Link &l = at(i);
        if (follows(i == 0 ? zeros : at(i - 1).stored, l)) {
            l.pred = i - 1;
            return;
        }
        if (i > 0 && follows(zeros, l)) {
            l.pred = -1;
            return;
        }
        const qint64 last = std::min(loaded - 1, i + Window);
        for (qint64 j = std::max(base, i - Window); j <= last; ++j) {
            if (j != i && j != i - 1 && follows(at(j).stored, l)) {
                l.pred = j;
                return;
            }
        }
        l.pred = Unknown;
    };
    bool linkProblem = false;
    auto decide = [&](qint64 i) {
        const Link &l = at(i);
        linkProblem = linkProblem || l.takenOut || l.pred != i - 1;
        if (l.takenOut) {
            note(problems, l.id, QStringLiteral("its record was taken out of the chain."));
        } else if (l.pred == Unknown) {
            note(problems, l.id, QStringLiteral("its record does not follow from the one before it in the chain "
                                                "(this record was changed, or the one before it was removed)."));
        } else if (l.pred != i - 1) {
            const bool leadsOn = i + 1 < loaded ? at(i + 1).pred == i : (hasHead && head == l.stored);
            if (!leadsOn)
                note(problems, l.id, QStringLiteral("its record was moved to another place in the chain."));
        }
    };
    auto advance = [&](bool all) {
        while (predsDone < loaded && (all || predsDone + Window < loaded))
            findPredecessor(predsDone++);
        while (decided < loaded && (decided + 1 < predsDone || (all && decided < predsDone)))
            decide(decided++);
        while (base < decided - Window - 1 && base < predsDone - Window - 1) {
            window.pop_front();
            ++base;
        }
    };

    qint64 lastId = -1;
    while (q.next()) {
        const qint64 id = q.value(0).toLongLong();
        if (!q.value(9).toBool())
            note(problems, id, QStringLiteral("its record is kept, but its row is no longer in the archive."));
        const bool chained = !q.value(8).isNull();
        if (!chained && loaded == 0)
            continue;   // written before the chain existed
        Link l;
        l.id = id;
        l.fields.messageId = id;
        l.fields.host = q.value(1).toString();
        l.fields.port = q.value(2).toLongLong();
        l.fields.login = q.value(3).toString();
        if (!q.value(4).isNull())
            l.fields.uniqueId = q.value(4).toString();
        if (!q.value(5).isNull())
            l.fields.listSize = q.value(5).toLongLong();
        l.fields.sha256Hex = q.value(6).toString();
        l.fields.archivedAt = q.value(7).toString();
        if (chained) {
            l.stored = QByteArray::fromHex(q.value(8).toString().toLatin1());
        } else {
            // Its link as it stood in its place, so the records after it
            // still follow.
            l.takenOut = true;
            l.stored = chainLinkHash(at(loaded - 1).stored, l.fields);
        }
        window.push_back(std::move(l));
        ++loaded;
        lastId = id;
        advance(false);
    }
    q.finish();
    const QByteArray lastStored = loaded > 0 ? at(loaded - 1).stored : QByteArray();
    advance(true);

    if (!hasHead) {
        if (loaded > 0)
            note(problems, lastId, QStringLiteral("the chain ends with its record, but the chain head is missing."));
        return;
    }
    if (head == lastStored) {
        // A record removed before the last one shows as a link that does
        // not follow; only a count changed by itself is named here.
        if (headLength != loaded && !linkProblem)
            note(problems, lastId, QStringLiteral("the chain head counts %1 records where the chain has %2.")
                                       .arg(headLength)
                                       .arg(loaded));
        return;
    }
    if (headId != lastId)
        note(problems, headId, QStringLiteral("the chain head names its record as the last one, but the chain "
                                              "does not end with it (it was removed or moved)."));
    else
        note(problems, headId, QStringLiteral("its record does not match the chain head."));
}

// One message's original hashed as it is decompressed; the problem, or an
// empty text when it matches.
QString checkOriginal(qint64 size, const QString &codec, const QByteArray &blob, const QString &sha256Hex)
{
    if (codec != QLatin1String("zstd"))
        return QStringLiteral("its original is stored as \"%1\", which cannot be read.").arg(codec);
    Sha256 hash;
    QString why;
    const qint64 produced = Compression::zstdDecompressTo(
        blob, [&hash](const char *data, qsizetype n) { hash.addData(data, n); }, &why,
        qMax<qint64>(size, 0));
    if (produced < 0)
        return QStringLiteral("its original cannot be decompressed: %1.").arg(why);
    if (produced != size)
        return QStringLiteral("its original has %1 bytes where %2 were stored.").arg(produced).arg(size);
    if (QString::fromLatin1(hash.result().toHex()).compare(sha256Hex, Qt::CaseInsensitive) != 0)
        return QStringLiteral("the original does not match its hash.");
    return {};
}

void checkMessages(QSqlDatabase db, bool sources, bool originals, FILE *progress, VerifyReport &report,
                   Problems &problems)
{
    {
        QSqlQuery c = run(db, QStringLiteral("SELECT count(*) FROM Messages"));
        report.messages = c.next() ? c.value(0).toLongLong() : 0;
    }
    const QString sha = sources
        ? QStringLiteral("(SELECT s.Sha256 FROM MessageSources s WHERE s.MessageID = m.ID ORDER BY s.%1 LIMIT 1)")
              .arg(sourceRecordOrder(db))
        : QStringLiteral("NULL");
    const QString original = originals
        ? QStringLiteral("o.Size, o.Codec, o.Data FROM Messages m LEFT JOIN MessageOriginals o ON o.MessageID = m.ID")
        : QStringLiteral("NULL, NULL, NULL FROM Messages m");
    // One row, and so one original, at a time.
    QSqlQuery q = run(db, QStringLiteral("SELECT m.ID, %1, %2 ORDER BY m.ID").arg(sha, original));
    TerminalProgress bar(QStringLiteral("Verifying"), report.messages, progress);
    while (q.next()) {
        const qint64 id = q.value(0).toLongLong();
        const bool hasOriginal = !q.value(4).isNull();
        qint64 bytes = 0;
        if (hasOriginal) {
            const qint64 size = q.value(2).toLongLong();
            bytes = size;
            if (q.value(1).isNull()) {
                note(problems, id, QStringLiteral("its original is kept, but it has no source record."));
            } else {
                const QString why = checkOriginal(size, q.value(3).toString(), q.value(4).toByteArray(),
                                                  q.value(1).toString());
                if (!why.isEmpty())
                    note(problems, id, why);
            }
        }
        if (problems.count(id) == 0) {
            if (hasOriginal)
                ++report.intact;
            else
                ++report.withoutOriginal;
        }
        bar.advance(1, bytes);
    }
    bar.finish();

    if (originals) {
        // Originals of neither a row nor a record.
        QString sql = QStringLiteral("SELECT o.MessageID FROM MessageOriginals o"
                                     " WHERE NOT EXISTS (SELECT 1 FROM Messages m WHERE m.ID = o.MessageID)");
        if (sources)
            sql += QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM MessageSources s WHERE s.MessageID = o.MessageID)");
        QSqlQuery o = run(db, sql + QStringLiteral(" ORDER BY o.MessageID"));
        while (o.next())
            note(problems, o.value(0).toLongLong(),
                 QStringLiteral("its original is kept, but it has neither a row nor a source record."));
    }
}

} // namespace

VerifyReport verifyArchive(const QString &path, FILE *progress, QString *error)
{
    static std::atomic<int> serial{0};
    const QString connection = QStringLiteral("ordenix-verify-%1").arg(++serial);
    VerifyReport report;
    QString failure;
    {
        QSqlDatabase db = openArchiveConnection(path, connection, &failure);
        if (db.isOpen()) {
            try {
                if (!archiveHasObject(db, QStringLiteral("table"), QStringLiteral("Messages")))
                    throw DataError(QStringLiteral("%1 is not an archive (it has no Messages table).")
                                        .arg(parseArchiveLocation(path, nullptr)->displayName()));
                const bool sources = archiveHasObject(db, QStringLiteral("table"), QStringLiteral("MessageSources"));
                const bool originals = archiveHasObject(db, QStringLiteral("table"), QStringLiteral("MessageOriginals"));
                Problems problems;
                // The whole check reads one snapshot of the archive.
                ReadSnapshot snapshot(db);
                // A side table of the first form has no chain at all.
                if (sources && archiveHasColumn(db, QStringLiteral("MessageSources"), QStringLiteral("ChainHash")))
                    checkChain(db, problems);
                checkMessages(db, sources, originals, progress, report, problems);
                snapshot.end();
                for (const auto &[id, lines] : problems) {
                    report.broken << id;
                    report.problems += lines;
                }
            } catch (const DataError &e) {
                failure = e.message();
                report = VerifyReport();
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (error)
        *error = failure;
    return report;
}

int verifyArchiveCommand(const QString &path)
{
    auto print = [](FILE *to, const QString &text) {
        const QByteArray line = (text + QLatin1Char('\n')).toLocal8Bit();
        std::fwrite(line.constData(), 1, size_t(line.size()), to);
    };
    QString error;
    const VerifyReport report = verifyArchive(path, stderr, &error);
    const QString shownPath = printableText(path);
    if (!error.isEmpty()) {
        print(stderr, QStringLiteral("ordenix-server: cannot verify %1: %2").arg(shownPath, printableText(error)));
        std::fflush(stderr);
        return 2;
    }
    print(stdout, QStringLiteral("Archive: %1").arg(shownPath));
    print(stdout, QStringLiteral("Messages: %1").arg(report.messages));
    print(stdout, QStringLiteral("Intact: %1").arg(report.intact));
    print(stdout, QStringLiteral("Without original (archived before originals were kept): %1")
                      .arg(report.withoutOriginal));
    print(stdout, QStringLiteral("Broken: %1").arg(report.broken.size()));
    for (const QString &line : report.problems)
        print(stdout, line);
    const bool intact = report.broken.isEmpty() && report.problems.isEmpty();
    print(stdout, intact ? QStringLiteral("The archive is intact.")
                         : QStringLiteral("The archive is NOT intact."));
    // A report that was not written is no report: neither "intact" nor
    // "broken" can be said.
    if (!outputWritten(stdout))
        return 2;
    return intact ? 0 : 1;
}
