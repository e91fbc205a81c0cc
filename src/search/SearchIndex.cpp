#include "search/SearchIndex.h"

#include "store/SqlErrorText.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

const QString Columns = QStringLiteral("Subject, MailFrom, MailTo, MailCC, MessageBody, Attachment, Category");

QString columnsOf(const QString &prefix)
{
    QStringList out;
    for (const QString &c : Columns.split(QStringLiteral(", ")))
        out << prefix + c;
    return out.join(QStringLiteral(", "));
}

// Whether the row `id` (an SQL expression) is one the index holds.
QString indexed(const QString &id)
{
    return QStringLiteral("(%1 > (SELECT Target FROM SearchIndexState WHERE Id = 1)"
                          " OR %1 <= (SELECT Done FROM SearchIndexState WHERE Id = 1))")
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
    const QString ftsInsertNew = QStringLiteral("INSERT INTO SearchText (rowid, %1) SELECT new.ID, %2 WHERE %3;")
                                     .arg(Columns, columnsOf(QStringLiteral("new.")), indexed(QStringLiteral("new.ID")));
    const QString ftsDeleteOld =
        QStringLiteral("INSERT INTO SearchText (SearchText, rowid, %1) SELECT 'delete', old.ID, %2 WHERE %3;")
            .arg(Columns, columnsOf(QStringLiteral("old.")), indexed(QStringLiteral("old.ID")));
    const QString rowsInsertNew =
        QStringLiteral("INSERT OR REPLACE INTO SearchRows (MessageID, SentAt, HasAttachment) VALUES (%1);")
            .arg(rowValues(QStringLiteral("new.")));
    return {
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS SearchText USING fts5(%1,"
                       " content='Messages', content_rowid='ID', columnsize=0,"
                       " tokenize='unicode61 remove_diacritics 2')")
            .arg(Columns),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchRows (MessageID INTEGER PRIMARY KEY,"
                       " SentAt INTEGER, HasAttachment INTEGER NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchRowsBySent ON SearchRows (SentAt)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchIndexState (Id INTEGER PRIMARY KEY CHECK (Id = 1),"
                       " Target INTEGER NOT NULL, Done INTEGER NOT NULL)"),
        QStringLiteral("INSERT OR IGNORE INTO SearchIndexState (Id, Target, Done)"
                       " SELECT 1, COALESCE(MAX(ID), 0), 0 FROM Messages"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesInsert AFTER INSERT ON Messages BEGIN %1 %2 END")
            .arg(ftsInsertNew, rowsInsertNew),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesDelete AFTER DELETE ON Messages BEGIN %1"
                       " DELETE FROM SearchRows WHERE MessageID = old.ID; END")
            .arg(ftsDeleteOld),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesUpdate AFTER UPDATE OF ID, %1, RecvDate"
                       " ON Messages BEGIN %2 %3"
                       " DELETE FROM SearchRows WHERE MessageID = old.ID AND old.ID <> new.ID; %4 END")
            .arg(Columns, ftsDeleteOld, ftsInsertNew, rowsInsertNew),
    };
}

bool hasSearchIndex(QSqlDatabase db)
{
    qint64 target = 0;
    qint64 done = 0;
    return readState(db, &target, &done) && done >= target;
}

bool buildSearchIndex(QSqlDatabase db, const std::function<bool(qint64, qint64)> &progress,
                      QString *error, int batchSize)
{
    auto failed = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    auto rollback = [&](const QString &why) {
        db.rollback();
        return failed(why);
    };

    qint64 target = 0;
    qint64 done = 0;
    if (!readState(db, &target, &done)) {
        if (!db.transaction())
            return failed(sqlErrorText(db.lastError()));
        QSqlQuery q(db);
        QString why;
        for (const QString &statement : searchIndexStatements())
            if (!exec(q, statement, &why))
                return rollback(why);
        if (!db.commit())
            return rollback(sqlErrorText(db.lastError()));
        if (!readState(db, &target, &done))
            return failed(QStringLiteral("The search index could not be installed."));
    }

    const QString fillText = QStringLiteral("INSERT INTO SearchText (rowid, %1) SELECT ID, %1 FROM Messages"
                                            " WHERE ID > ? AND ID <= ?")
                                 .arg(Columns);
    const QString fillRows = QStringLiteral("INSERT OR REPLACE INTO SearchRows (MessageID, SentAt, HasAttachment)"
                                            " SELECT %1 FROM Messages WHERE ID > ? AND ID <= ?")
                                 .arg(rowValues(QString()));
    bool merge = done < target;
    while (done < target) {
        const qint64 upTo = std::min(target, done + std::max(1, batchSize));
        if (!db.transaction())
            return failed(sqlErrorText(db.lastError()));
        {
            QSqlQuery q(db);
            for (const QString &sql : {fillText, fillRows}) {
                q.prepare(sql);
                q.addBindValue(done);
                q.addBindValue(upTo);
                if (!q.exec())
                    return rollback(sqlErrorText(q.lastError()));
            }
            // Done moves only forward, also when another build got further.
            q.prepare(QStringLiteral("UPDATE SearchIndexState SET Done = ? WHERE Id = 1 AND Done = ?"));
            q.addBindValue(upTo);
            q.addBindValue(done);
            if (!q.exec())
                return rollback(sqlErrorText(q.lastError()));
            if (q.numRowsAffected() != 1)
                return rollback(QStringLiteral("The search index is being built by another program."));
        }
        if (!db.commit())
            return rollback(sqlErrorText(db.lastError()));
        done = upTo;
        if (progress && !progress(done, target))
            return failed(QStringLiteral("Indexing cancelled"));
    }
    if (merge) {
        QSqlQuery q(db);
        QString why;
        if (!exec(q, QStringLiteral("INSERT INTO SearchText (SearchText) VALUES ('optimize')"), &why))
            return failed(why);
    }
    return true;
}
