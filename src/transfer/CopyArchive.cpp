#include "transfer/CopyArchive.h"

#include "common/TerminalProgress.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/DataControl.h"
#include "store/MessageSources.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace {

const QString ProgressTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS ArchiveCopies ("
    " Source TEXT PRIMARY KEY,"
    " LastMessageID BIGINT NOT NULL,"
    " Finished INTEGER NOT NULL"
    ")");

// The target has rows that are not this source's copy, or is the source.
struct Refusal
{
    QString why;
};

// The source or the target cannot be opened or made.
struct Unreadable
{
    QString why;
};

using Sql::exec;
using Sql::scalar;

void run(QSqlDatabase db, const QString &sql)
{
    Sql::exec(db, sql);
}

std::unique_ptr<QSqlQuery> prepare(QSqlDatabase db, const QString &sql)
{
    return Sql::prepared(db, sql);
}

// The text that names an archive in the progress table and in messages:
// the absolute path of a file, user@host:port/database of a database.
QString identityOf(const QString &text)
{
    if (isArchiveUrl(text)) {
        QString error;
        const std::optional<ArchiveLocation> location = parseArchiveLocation(text, &error);
        if (!location)
            throw Unreadable{error};
        return location->displayName();
    }
    if (text.trimmed().isEmpty())
        throw Unreadable{QStringLiteral("No archive file is given.")};
    const QFileInfo info(text);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

bool hasTable(QSqlDatabase db, const QString &name)
{
    return archiveHasObject(db, QStringLiteral("table"), name);
}

// A text column's value as the target takes it: unchanged, except that
// PostgreSQL text holds no U+0000 (replaced by U+FFFD) and no byte string
// (read as UTF-8). `changed` is set when the value had to change.
QVariant textValue(QVariant v, const DatabaseEngine &target, bool *changed)
{
    if (target.textHoldsAnyBytes() || v.isNull())
        return v;
    if (v.typeId() == QMetaType::QByteArray) {
        v = QString::fromUtf8(v.toByteArray());
        *changed = true;
    } else if (v.typeId() != QMetaType::QString) {
        v = v.toString();
    }
    if (replaceNulCharacters(v))
        *changed = true;
    return v;
}

// How far the copy of one source into the target has come.
struct Progress
{
    bool present = false;
    qint64 lastMessageId = 0;
    bool finished = false;
};

class Copier
{
public:
    Copier(const QString &from, const QString &to, const CopyOptions &options, FILE *progress, CopyReport &report)
        : m_fromText(from), m_toText(to), m_options(options), m_progressOut(progress), m_report(report)
    {
        static std::atomic<int> serial{0};
        const int n = ++serial;
        m_sourceConnection = QStringLiteral("ordenix-copy-source-%1").arg(n);
        m_targetConnection = QStringLiteral("ordenix-copy-target-%1").arg(n);
    }

    ~Copier()
    {
        m_readMessages.reset();
        m_readRecords.reset();
        m_readOriginal.reset();
        m_insertMessage.reset();
        m_insertRecord.reset();
        m_insertOriginal.reset();
        for (QSqlDatabase *db : {&m_source, &m_target}) {
            if (db->isValid())
                db->close();
            *db = QSqlDatabase();
        }
        for (const QString &name : {m_sourceConnection, m_targetConnection}) {
            if (QSqlDatabase::contains(name))
                QSqlDatabase::removeDatabase(name);
        }
    }

    void copy()
    {
        m_sourceId = identityOf(m_fromText);
        m_targetId = identityOf(m_toText);
        if (m_sourceId == m_targetId)
            throw Refusal{QStringLiteral("%1 and %2 are the same archive.").arg(m_fromText, m_toText)};
        openSource();
        openTarget();
        readSourceBounds();

        // Before any write: a target that is not a copy of this source is
        // refused at once (and again inside each batch's write lock). Read
        // under the lock too, so that another copy's batch is seen whole.
        Progress p;
        {
            WriteTransaction look(m_target);
            p = readProgress();
            checkTarget(p);
            look.rollback();
        }
        if (p.present)
            m_report.resumedAfter = p.lastMessageId;
        const qint64 start = p.present ? p.lastMessageId : m_startCursor;
        if (p.present && p.finished && start >= m_bound) {
            m_report.outcome = CopyReport::Outcome::UpToDate;
            return;
        }

        TerminalProgress bar(QStringLiteral("Copying"), countMessages(start, m_bound), m_progressOut);
        m_bar = &bar;
        while (!batch()) {
        }
        m_bar = nullptr;
        bar.finish();
        m_report.outcome = CopyReport::Outcome::Copied;
    }

private:
    void openSource()
    {
        QString error;
        m_source = openArchiveConnection(m_fromText, m_sourceConnection, &error);
        if (!m_source.isOpen())
            throw Unreadable{error};
        if (!hasTable(m_source, QStringLiteral("Messages")))
            throw Unreadable{QStringLiteral("%1 is not an archive (it has no Messages table).").arg(m_fromText)};
        m_hasSources = hasTable(m_source, QStringLiteral("MessageSources"));
        m_hasChainColumn = m_hasSources
            && archiveHasColumn(m_source, QStringLiteral("MessageSources"), QStringLiteral("ChainHash"));
        m_hasOriginals = hasTable(m_source, QStringLiteral("MessageOriginals"));
        m_hasChain = hasTable(m_source, QStringLiteral("ArchiveChain"));
    }

    void openTarget()
    {
        const bool url = isArchiveUrl(m_toText);
        if (!url && !QFileInfo(m_toText).exists() && !QFileInfo(m_toText).isSymLink())
            makeTarget();
        QString error;
        m_target = openArchiveConnection(m_toText, m_targetConnection, &error);
        if (!m_target.isOpen())
            throw Unreadable{error};
        m_targetEngine = &engineOf(m_target);
        if (!hasTable(m_target, QStringLiteral("Messages"))) {
            if (!url)
                throw Unreadable{QStringLiteral("%1 exists but is not an archive (it has no Messages table).")
                                     .arg(m_toText)};
            // A database without the archive's tables: made into one.
            makeTarget();
        }
        // Side tables an older archive lacks.
        MessageSources(m_target, QString(), 0, QString()).ensureTable();
        // Each batch is on the disk when its commit returns.
        run(m_target, m_targetEngine->durableCommitsStatement());
    }

    void makeTarget()
    {
        QString error;
        if (createArchive(m_toText, &error, m_options.alsoCreate)) {
            m_report.created = true;
            return;
        }
        // Made meanwhile by another copy of the same source started at the
        // same time (or by --create-archive): taken as it is found.
        const bool madeMeanwhile = isArchiveUrl(m_toText)
            ? m_target.isOpen() && hasTable(m_target, QStringLiteral("Messages"))
            : QFileInfo::exists(m_toText);
        if (!madeMeanwhile)
            throw Unreadable{error};
    }

    // The source as it stands now, read in one statement (one snapshot):
    // the highest message ID any of its tables names, the lowest, and the
    // chain head. Rows archived later get higher IDs and are left for the
    // next run.
    void readSourceBounds()
    {
        QStringList highest{QStringLiteral("(SELECT max(ID) FROM Messages)")};
        QStringList lowest{QStringLiteral("(SELECT min(ID) FROM Messages)")};
        if (m_hasSources) {
            highest << QStringLiteral("(SELECT max(MessageID) FROM MessageSources)");
            lowest << QStringLiteral("(SELECT min(MessageID) FROM MessageSources)");
        }
        if (m_hasOriginals) {
            highest << QStringLiteral("(SELECT max(MessageID) FROM MessageOriginals)");
            lowest << QStringLiteral("(SELECT min(MessageID) FROM MessageOriginals)");
        }
        QStringList columns = highest + lowest;
        if (m_hasChain) {
            for (const char *c : {"Head", "Length", "LastMessageID"})
                columns << QStringLiteral("(SELECT %1 FROM ArchiveChain WHERE Id = 1)").arg(QLatin1String(c));
        }
        QSqlQuery q = Sql::query(m_source, QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")));
        if (!q.next())
            Sql::fail(q);
        const int n = int(highest.size());
        m_bound = 0;
        qint64 low = 1;
        for (int i = 0; i < n; ++i) {
            if (!q.isNull(i))
                m_bound = std::max(m_bound, q.value(i).toLongLong());
            if (!q.isNull(n + i))
                low = std::min(low, q.value(n + i).toLongLong());
        }
        // IDs start at 1; a row of another tool's below that is not left out.
        m_startCursor = std::min<qint64>(0, low - 1);
        if (m_hasChain && !q.isNull(2 * n)) {
            m_hasHead = true;
            m_head = q.value(2 * n).toString();
            m_headLength = q.value(2 * n + 1).toLongLong();
            m_headLastId = q.value(2 * n + 2).toLongLong();
        }
    }

    qint64 countMessages(qint64 after, qint64 upTo)
    {
        auto q = prepare(m_source, QStringLiteral("SELECT count(*) FROM Messages WHERE ID > ? AND ID <= ?"));
        q->addBindValue(after);
        q->addBindValue(upTo);
        exec(*q);
        return q->next() ? q->value(0).toLongLong() : 0;
    }

    Progress readProgress()
    {
        Progress p;
        if (!hasTable(m_target, QStringLiteral("ArchiveCopies")))
            return p;
        auto q = prepare(m_target, QStringLiteral("SELECT LastMessageID, Finished FROM ArchiveCopies WHERE Source = ?"));
        q->addBindValue(m_sourceId);
        exec(*q);
        if (q->next()) {
            p.present = true;
            p.lastMessageId = q->value(0).toLongLong();
            p.finished = q->value(1).toLongLong() != 0;
        }
        return p;
    }

    bool targetHasRows()
    {
        for (const char *table : {"Messages", "MessageSources", "MessageOriginals"}) {
            const QString name = QLatin1String(table);
            if (hasTable(m_target, name) && scalar(m_target, QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(name)))
                return true;
        }
        return false;
    }

    // A target without a progress row of this source must be empty; one
    // with it must hold no message above where the copy stands.
    void checkTarget(const Progress &p)
    {
        if (!p.present) {
            if (targetHasRows())
                throw Refusal{QStringLiteral("%1 already holds messages and is not a copy of %2; it was left "
                                             "unchanged.")
                                  .arg(m_toText, m_fromText)};
            return;
        }
        const std::optional<QVariant> highest = scalar(m_target, QStringLiteral("SELECT max(ID) FROM Messages"));
        if (highest && highest->toLongLong() > p.lastMessageId)
            throw Refusal{QStringLiteral("%1 holds messages (IDs above %2) that were not copied from %3; it "
                                         "was left unchanged.")
                              .arg(m_toText)
                              .arg(p.lastMessageId)
                              .arg(m_fromText)};
    }

    // The last message ID of the batch after `cursor`.
    qint64 batchEnd(qint64 cursor)
    {
        auto q = prepare(m_source, QStringLiteral("SELECT ID FROM Messages WHERE ID > ? AND ID <= ? ORDER BY ID"
                                                  " LIMIT 1 OFFSET ?"));
        q->addBindValue(cursor);
        q->addBindValue(m_bound);
        q->addBindValue(std::max(m_options.batchMessages, 1) - 1);
        exec(*q);
        return q->next() ? q->value(0).toLongLong() : m_bound;
    }

    // One batch in one write transaction of the target; true when it was
    // the last.
    bool batch()
    {
        WriteTransaction tx(m_target);
        qint64 upper = 0;
        bool last = false;
        qint64 messages = 0, sources = 0, originals = 0, changed = 0, bytes = 0;
        {
            run(m_target, ProgressTable);
            // Read again inside the write lock: another copy or a writer
            // may have been at the target since.
            const Progress p = readProgress();
            checkTarget(p);
            const qint64 cursor = p.present ? p.lastMessageId : m_startCursor;
            upper = std::max(cursor, batchEnd(cursor));
            last = upper >= m_bound;
            copyMessages(cursor, upper, messages, changed);
            if (m_hasSources)
                copyRecords(cursor, upper, sources, changed);
            if (m_hasOriginals)
                copyOriginals(cursor, upper, originals, bytes);
            if (last)
                writeHead();
            moveSequences();
            auto q = prepare(m_target, QStringLiteral(
                "INSERT INTO ArchiveCopies (Source, LastMessageID, Finished) VALUES (?, ?, ?)"
                " ON CONFLICT (Source) DO UPDATE SET LastMessageID = excluded.LastMessageID,"
                " Finished = excluded.Finished"));
            q->addBindValue(m_sourceId);
            q->addBindValue(upper);
            q->addBindValue(last ? 1 : 0);
            exec(*q);
            tx.commit();
        }
        m_report.messages += messages;
        m_report.sources += sources;
        m_report.originals += originals;
        m_report.changedRows += changed;
        if (m_bar)
            m_bar->advance(messages, bytes);
        if (m_options.afterBatch)
            m_options.afterBatch(upper);
        return last;
    }

    void copyMessages(qint64 after, qint64 upTo, qint64 &count, qint64 &changed)
    {
        if (!m_readMessages) {
            m_readMessages = prepare(m_source, QStringLiteral("SELECT ID, %1 FROM Messages WHERE ID > ? AND ID <= ?"
                                                              " ORDER BY ID")
                                                   .arg(messageColumnList()));
            QStringList marks(messageColumns().size(), QStringLiteral("?"));
            m_insertMessage = prepare(m_target, QStringLiteral("INSERT INTO Messages (ID, %1) VALUES (%2)")
                                                    .arg(messageColumnList(), marks.join(QStringLiteral(", "))));
        }
        QSqlQuery &out = *m_insertMessage;
        copyRows(*m_readMessages, after, upTo, out, [](int i) { return i >= 1; }, count, changed);
        for (int i = 0; i < int(messageColumns().size()); ++i)
            out.bindValue(i, QVariant());
    }

    // Each row `in` selects between `after` and `upTo` into `out`, column by
    // column; the columns `isText` names as the target takes them
    // (textValue). `changed` counts the rows that had to change.
    void copyRows(QSqlQuery &in, qint64 after, qint64 upTo, QSqlQuery &out, const std::function<bool(int)> &isText,
                  qint64 &count, qint64 &changed)
    {
        in.bindValue(0, after);
        in.bindValue(1, upTo);
        exec(in);
        const int columns = in.record().count();
        while (in.next()) {
            bool rowChanged = false;
            for (int i = 0; i < columns; ++i)
                out.bindValue(i, isText(i) ? textValue(in.value(i), *m_targetEngine, &rowChanged) : in.value(i));
            exec(out);
            out.finish();
            ++count;
            if (rowChanged)
                ++changed;
        }
        in.finish();
    }

    void copyRecords(qint64 after, qint64 upTo, qint64 &count, qint64 &changed)
    {
        if (!m_readRecords) {
            // The record's place in the chain: RecordID, or the rowid of a
            // table made before RecordID existed.
            const QString order = engineOf(m_source).sourceRecordOrder();
            m_readRecords = prepare(m_source, QStringLiteral(
                "SELECT %1, MessageID, Host, Port, Login, UniqueID, ListSize, Sha256, ArchivedAt, %2"
                " FROM MessageSources WHERE MessageID > ? AND MessageID <= ? ORDER BY %1")
                                                  .arg(order, m_hasChainColumn ? QStringLiteral("ChainHash")
                                                                               : QStringLiteral("NULL")));
            m_insertRecord = prepare(m_target, QStringLiteral(
                "INSERT INTO MessageSources (RecordID, MessageID, Host, Port, Login, UniqueID, ListSize, Sha256,"
                " ArchivedAt, ChainHash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        }
        // Host, Login, UniqueID, Sha256, ArchivedAt and ChainHash are texts.
        copyRows(*m_readRecords, after, upTo, *m_insertRecord,
                 [](int i) { return i == 2 || i == 4 || i == 5 || i == 7 || i == 8 || i == 9; }, count, changed);
    }

    // One original at a time: each can be large.
    void copyOriginals(qint64 after, qint64 upTo, qint64 &count, qint64 &bytes)
    {
        if (!m_readOriginal) {
            m_readOriginal = prepare(m_source, QStringLiteral(
                "SELECT MessageID, Size, Codec, Data FROM MessageOriginals WHERE MessageID > ? AND MessageID <= ?"
                " ORDER BY MessageID LIMIT 1"));
            m_insertOriginal = prepare(m_target, QStringLiteral(
                "INSERT INTO MessageOriginals (MessageID, Size, Codec, Data) VALUES (?, ?, ?, ?)"));
        }
        QSqlQuery &in = *m_readOriginal;
        QSqlQuery &out = *m_insertOriginal;
        qint64 cursor = after;
        for (;;) {
            in.bindValue(0, cursor);
            in.bindValue(1, upTo);
            exec(in);
            if (!in.next()) {
                in.finish();
                break;
            }
            cursor = in.value(0).toLongLong();
            out.bindValue(0, in.value(0));
            out.bindValue(1, in.value(1));
            out.bindValue(2, in.value(2));
            out.bindValue(3, in.value(3));
            in.finish();
            exec(out);
            out.finish();
            out.bindValue(3, QVariant());   // the blob is not kept until the next one
            bytes += std::max<qint64>(0, out.boundValue(1).toLongLong());
            ++count;
        }
    }

    // The source's chain head, or none when it has none.
    void writeHead()
    {
        if (!m_hasHead) {
            run(m_target, QStringLiteral("DELETE FROM ArchiveChain"));
            return;
        }
        auto q = prepare(m_target, chainHeadUpsertSql());
        q->addBindValue(m_head);
        q->addBindValue(m_headLength);
        q->addBindValue(m_headLastId);
        exec(*q);
    }

    // Rows were inserted with their IDs: the counters are moved past them
    // where the engine needs it, so rows archived into the copy get new ones.
    void moveSequences()
    {
        for (const QString &sql : m_targetEngine->afterExplicitIdsStatements())
            run(m_target, sql);
    }

    QString m_fromText, m_toText;
    const CopyOptions &m_options;
    FILE *m_progressOut;
    CopyReport &m_report;
    TerminalProgress *m_bar = nullptr;

    QString m_sourceConnection, m_targetConnection;
    QString m_sourceId, m_targetId;
    QSqlDatabase m_source, m_target;
    const DatabaseEngine *m_targetEngine = nullptr;
    bool m_hasSources = false, m_hasChainColumn = false, m_hasOriginals = false, m_hasChain = false;

    qint64 m_bound = 0;         // highest message ID of the source when the copy began
    qint64 m_startCursor = 0;   // below its lowest
    bool m_hasHead = false;
    QString m_head;
    qint64 m_headLength = 0, m_headLastId = 0;

    std::unique_ptr<QSqlQuery> m_readMessages, m_readRecords, m_readOriginal;
    std::unique_ptr<QSqlQuery> m_insertMessage, m_insertRecord, m_insertOriginal;
};

void print(FILE *to, const QString &text)
{
    const QByteArray line = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), to);
    std::fflush(to);
}

} // namespace

CopyReport copyArchive(const QString &from, const QString &to, const CopyOptions &options, FILE *progress)
{
    CopyReport report;
    try {
        Copier(from, to, options, progress, report).copy();
    } catch (const Refusal &r) {
        report.outcome = CopyReport::Outcome::Refused;
        report.error = r.why;
    } catch (const Unreadable &u) {
        report.outcome = CopyReport::Outcome::Unreadable;
        report.error = u.why;
    } catch (const DataError &e) {
        report.outcome = CopyReport::Outcome::Failed;
        report.error = e.message();
    }
    return report;
}

int copyArchiveCommand(const QString &from, const QString &to, FILE *progressOut,
                       const ArchiveCreationHook &alsoCreate)
{
    CopyOptions options;
    options.alsoCreate = alsoCreate;
    const CopyReport r = copyArchive(from, to, options, progressOut);
    using Outcome = CopyReport::Outcome;
    switch (r.outcome) {
    case Outcome::UpToDate:
        print(stdout, QStringLiteral("Nothing to copy: %1 already holds every message of %2.").arg(to, from));
        return 0;
    case Outcome::Copied:
        if (r.resumedAfter >= 0)
            print(stdout, QStringLiteral("Went on with the copy after message %1.").arg(r.resumedAfter));
        print(stdout, QStringLiteral("Copied %1 messages, %2 source records and %3 originals from %4 to %5.")
                          .arg(r.messages)
                          .arg(r.sources)
                          .arg(r.originals)
                          .arg(from, to));
        if (r.changedRows > 0)
            print(stdout, QStringLiteral("%1 rows held text PostgreSQL cannot store as it is (U+0000, or bytes "
                                         "that are not text); U+0000 was replaced by U+FFFD.")
                              .arg(r.changedRows));
        return 0;
    case Outcome::Refused:
        print(stderr, QStringLiteral("ordenix-server: cannot copy %1 to %2: %3").arg(from, to, r.error));
        return 1;
    case Outcome::Failed:
        print(stderr, QStringLiteral("ordenix-server: the copy of %1 to %2 stopped: %3").arg(from, to, r.error));
        if (r.messages > 0 || r.resumedAfter >= 0)
            print(stderr, QStringLiteral("ordenix-server: what was copied is kept; run the same command again "
                                         "to go on."));
        return 1;
    case Outcome::Unreadable:
        print(stderr, QStringLiteral("ordenix-server: cannot copy %1 to %2: %3").arg(from, to, r.error));
        return 2;
    }
    return 1;
}
