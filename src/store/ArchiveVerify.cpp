#include "store/ArchiveVerify.h"

#include "common/Compression.h"
#include "common/TerminalProgress.h"
#include "store/ArchiveDatabase.h"
#include "store/DataControl.h"
#include "store/MessageSources.h"
#include "store/SqlErrorText.h"

#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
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
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(sql))
        throw DataError(sqlErrorText(q.lastError()));
    return q;
}

bool hasTable(QSqlDatabase db, const QString &name)
{
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?")))
        throw DataError(sqlErrorText(q.lastError()));
    q.addBindValue(name);
    if (!q.exec())
        throw DataError(sqlErrorText(q.lastError()));
    return q.next() && q.value(0).toInt() > 0;
}

// Every chained record's link recomputed from the one before it (in the
// order the records were written), then the head against the last link.
void checkChain(QSqlDatabase db, Problems &problems)
{
    QSqlQuery q = run(db, QStringLiteral(
        "SELECT s.MessageID, s.Host, s.Port, s.Login, s.UniqueID, s.ListSize, s.Sha256, s.ArchivedAt,"
        " s.ChainHash, EXISTS (SELECT 1 FROM Messages m WHERE m.ID = s.MessageID)"
        " FROM MessageSources s ORDER BY s.rowid"));
    QByteArray previous(32, '\0');
    QString lastHex;
    qint64 length = 0;
    qint64 lastId = -1;
    while (q.next()) {
        const qint64 id = q.value(0).toLongLong();
        if (!q.value(9).toBool())
            note(problems, id, QStringLiteral("its record is kept, but its row is no longer in the archive."));
        if (q.value(8).isNull()) {
            // Records from before the chain come before every chained one.
            if (length > 0)
                note(problems, id, QStringLiteral("its record was taken out of the chain."));
            continue;
        }
        ChainFields f;
        f.messageId = id;
        f.host = q.value(1).toString();
        f.port = q.value(2).toLongLong();
        f.login = q.value(3).toString();
        if (!q.value(4).isNull())
            f.uniqueId = q.value(4).toString();
        if (!q.value(5).isNull())
            f.listSize = q.value(5).toLongLong();
        f.sha256Hex = q.value(6).toString();
        f.archivedAt = q.value(7).toString();
        const QString stored = q.value(8).toString();
        if (QString::fromLatin1(chainLinkHash(previous, f).toHex()) != stored) {
            note(problems, id, QStringLiteral("its record does not follow from the one before it in the chain "
                                              "(this record was changed, or one before it was removed or moved)."));
        }
        previous = QByteArray::fromHex(stored.toLatin1());
        lastHex = stored;
        lastId = id;
        ++length;
    }
    q.finish();

    if (!hasTable(db, QStringLiteral("ArchiveChain")))
        return;
    QSqlQuery h = run(db, QStringLiteral("SELECT Head, Length, LastMessageID FROM ArchiveChain WHERE Id = 1"));
    if (!h.next()) {
        if (length > 0)
            note(problems, lastId, QStringLiteral("the chain ends with its record, but the chain head is missing."));
        return;
    }
    const QString head = h.value(0).toString();
    const qint64 headLength = h.value(1).toLongLong();
    const qint64 headId = h.value(2).toLongLong();
    if (head == lastHex && headLength == length)
        return;
    if (headId != lastId)
        note(problems, headId, QStringLiteral("the chain head names its record as the last one, but the chain "
                                              "ends before it (its record was removed)."));
    else
        note(problems, headId, QStringLiteral("its record does not match the chain head."));
}

// One message's original hashed as it is decompressed; the problem, or an
// empty text when it matches.
QString checkOriginal(qint64 size, const QString &codec, const QByteArray &blob, const QString &sha256Hex)
{
    if (codec != QLatin1String("zstd"))
        return QStringLiteral("its original is stored as \"%1\", which cannot be read.").arg(codec);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QString why;
    const qint64 produced = Compression::zstdDecompressTo(
        blob, [&hash](const char *data, qsizetype n) { hash.addData(QByteArrayView(data, n)); }, &why,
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
        ? QStringLiteral("(SELECT s.Sha256 FROM MessageSources s WHERE s.MessageID = m.ID ORDER BY s.rowid LIMIT 1)")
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
                if (!hasTable(db, QStringLiteral("Messages")))
                    throw DataError(QStringLiteral("%1 is not an archive (it has no Messages table).").arg(path));
                const bool sources = hasTable(db, QStringLiteral("MessageSources"));
                const bool originals = hasTable(db, QStringLiteral("MessageOriginals"));
                Problems problems;
                // The whole check reads one snapshot of the archive.
                run(db, QStringLiteral("BEGIN"));
                if (sources)
                    checkChain(db, problems);
                checkMessages(db, sources, originals, progress, report, problems);
                run(db, QStringLiteral("COMMIT"));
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
    if (!error.isEmpty()) {
        print(stderr, QStringLiteral("ordenix-server: cannot verify %1: %2").arg(path, error));
        std::fflush(stderr);
        return 2;
    }
    print(stdout, QStringLiteral("Archive: %1").arg(path));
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
    std::fflush(stdout);
    return intact ? 0 : 1;
}
