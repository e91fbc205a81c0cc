#include "search/SearchIndex.h"

#include "store/SqlErrorText.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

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

QString rowValues(const QString &p)
{
    return QStringLiteral("%1ID, %2, %3").arg(p, sentAt(p + QStringLiteral("RecvDate")),
                                              hasAttachment(p + QStringLiteral("Attachment")));
}

bool exec(QSqlQuery &q, const QString &sql, QString *error)
{
    if (q.exec(sql))
        return true;
    if (error)
        *error = sqlErrorText(q.lastError());
    return false;
}

bool readState(QSqlDatabase db, qint64 *target, qint64 *done)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT Target, Done FROM SearchIndexState WHERE Id = 1")) || !q.next())
        return false;
    *target = q.value(0).toLongLong();
    *done = q.value(1).toLongLong();
    return true;
}

} // namespace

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

bool hasSearchIndex(QSqlDatabase db)
{
    qint64 target = 0;
    qint64 done = 0;
    return readState(db, &target, &done) && done >= target;
}

namespace {

// BEGIN IMMEDIATE: the write lock from the start, so that no other writer
// slips in between reading the state and writing the index.
bool beginWrite(QSqlDatabase db, QString *error)
{
    QSqlQuery q(db);
    return exec(q, QStringLiteral("BEGIN IMMEDIATE"), error);
}

bool endWrite(QSqlDatabase db, bool ok, QString *error)
{
    QSqlQuery q(db);
    if (ok)
        return exec(q, QStringLiteral("COMMIT"), error);
    q.exec(QStringLiteral("ROLLBACK"));
    return false;
}

// Runs `sql` with `binds`.
bool run(QSqlDatabase db, const QString &sql, const QVariantList &binds, QString *error)
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        if (error)
            *error = sqlErrorText(q.lastError());
        return false;
    }
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (q.exec())
        return true;
    if (error)
        *error = sqlErrorText(q.lastError());
    return false;
}

} // namespace

bool updateSearchIndex(QSqlDatabase db, QString *error, int batchSize)
{
    batchSize = std::max(1, batchSize);
    const QString fillText = QStringLiteral("INSERT INTO SearchText (rowid, %1) SELECT m.ID, %2 FROM %3")
                                 .arg(Columns, columnsOf(QStringLiteral("m.")));
    const QString fillAddresses = QStringLiteral("INSERT INTO SearchAddresses (rowid, %1) SELECT m.ID, %2 FROM %3")
                                      .arg(AddressColumns, columnsOf(QStringLiteral("m."), AddressColumns));
    const QString fillRows = QStringLiteral("INSERT OR REPLACE INTO SearchRows (MessageID, SentAt, HasAttachment)"
                                            " SELECT %1 FROM %2")
                                 .arg(rowValues(QStringLiteral("m.")));
    const QString pending = QStringLiteral("SearchPending p CROSS JOIN Messages m ON m.ID = p.MessageID"
                                           " WHERE p.MessageID <= ?");
    const QString tail = QStringLiteral("Messages m WHERE m.ID > ? AND m.ID <= ?");

    // Rows changed below CaughtUp, from the queue.
    for (;;) {
        {
            QSqlQuery q(db);
            if (!exec(q, QStringLiteral("SELECT 1 FROM SearchPending LIMIT 1"), error))
                return false;
            if (!q.next())
                break;
        }
        if (!beginWrite(db, error))
            return false;
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT COALESCE((SELECT MessageID FROM SearchPending ORDER BY MessageID"
                                 " LIMIT 1 OFFSET ?), (SELECT MAX(MessageID) FROM SearchPending))"));
        q.addBindValue(batchSize - 1);
        if (!q.exec() || !q.next()) {
            if (error)
                *error = sqlErrorText(q.lastError());
            return endWrite(db, false, error);
        }
        const QVariant upTo = q.value(0);
        q.finish();
        const bool ok = upTo.isNull()
            || (run(db, fillText.arg(pending), {upTo}, error) && run(db, fillAddresses.arg(pending), {upTo}, error)
                && run(db, fillRows.arg(pending), {upTo}, error)
                && run(db, QStringLiteral("DELETE FROM SearchPending WHERE MessageID <= ?"), {upTo}, error));
        if (!endWrite(db, ok, error))
            return false;
    }

    // Rows added above CaughtUp.
    for (;;) {
        qint64 caughtUp = 0;
        qint64 last = 0;
        {
            QSqlQuery q(db);
            if (!exec(q, QStringLiteral("SELECT CaughtUp, (SELECT MAX(ID) FROM Messages) FROM SearchIndexState"
                                        " WHERE Id = 1"),
                      error))
                return false;
            if (!q.next())
                return true;
            caughtUp = q.value(0).toLongLong();
            last = q.value(1).toLongLong();
        }
        if (last <= caughtUp)
            return true;
        if (!beginWrite(db, error))
            return false;
        const qint64 upTo = std::min(last, caughtUp + batchSize);
        // Within the transaction: only when no one else moved CaughtUp.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE SearchIndexState SET CaughtUp = ? WHERE Id = 1 AND CaughtUp = ?"));
        q.addBindValue(upTo);
        q.addBindValue(caughtUp);
        if (!q.exec()) {
            if (error)
                *error = sqlErrorText(q.lastError());
            return endWrite(db, false, error);
        }
        const bool mine = q.numRowsAffected() == 1;
        q.finish();
        const bool ok = !mine
            || (run(db, fillText.arg(tail), {caughtUp, upTo}, error)
                && run(db, fillAddresses.arg(tail), {caughtUp, upTo}, error)
                && run(db, fillRows.arg(tail), {caughtUp, upTo}, error));
        if (!endWrite(db, ok, error))
            return false;
    }
}

bool buildSearchIndex(QSqlDatabase db, const std::function<bool(qint64, qint64)> &progress,
                      QString *error, int batchSize)
{
    auto failed = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };

    qint64 target = 0;
    qint64 done = 0;
    if (!readState(db, &target, &done)) {
        if (!beginWrite(db, error))
            return false;
        QSqlQuery q(db);
        bool ok = true;
        for (const QString &statement : searchIndexStatements())
            if (!(ok = exec(q, statement, error)))
                break;
        q.finish();
        if (!endWrite(db, ok, error))
            return false;
        if (!readState(db, &target, &done))
            return failed(QStringLiteral("The search index could not be installed."));
    }

    const QString fillText = QStringLiteral("INSERT INTO SearchText (rowid, %1) SELECT ID, %1 FROM Messages"
                                            " WHERE ID > ? AND ID <= ?")
                                 .arg(Columns);
    const QString fillAddresses = QStringLiteral("INSERT INTO SearchAddresses (rowid, %1) SELECT ID, %1 FROM Messages"
                                                 " WHERE ID > ? AND ID <= ?")
                                      .arg(AddressColumns);
    const QString fillRows = QStringLiteral("INSERT OR REPLACE INTO SearchRows (MessageID, SentAt, HasAttachment)"
                                            " SELECT %1 FROM Messages WHERE ID > ? AND ID <= ?")
                                 .arg(rowValues(QString()));
    const bool merge = done < target;
    while (done < target) {
        const qint64 upTo = std::min(target, done + std::max(1, batchSize));
        if (!beginWrite(db, error))
            return false;
        // Done moves only forward, also when another build got further.
        qint64 now = 0;
        qint64 stateTarget = 0;
        if (!readState(db, &stateTarget, &now) || now != done) {
            endWrite(db, false, error);
            return failed(QStringLiteral("The search index is being built by another program."));
        }
        const bool ok = run(db, fillText, {done, upTo}, error) && run(db, fillAddresses, {done, upTo}, error)
            && run(db, fillRows, {done, upTo}, error)
            && run(db, QStringLiteral("UPDATE SearchIndexState SET Done = ? WHERE Id = 1"), {upTo}, error);
        if (!endWrite(db, ok, error))
            return false;
        done = upTo;
        if (progress && !progress(done, target))
            return failed(QStringLiteral("Indexing cancelled"));
    }
    if (!updateSearchIndex(db, error, batchSize))
        return false;
    if (merge) {
        QSqlQuery q(db);
        if (!exec(q, QStringLiteral("INSERT INTO SearchText (SearchText) VALUES ('optimize')"), error)
            || !exec(q, QStringLiteral("INSERT INTO SearchAddresses (SearchAddresses) VALUES ('optimize')"), error))
            return false;
    }
    return true;
}
