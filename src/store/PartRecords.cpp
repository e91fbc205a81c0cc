/*
 * Builds the SQL for the part tables and their delete trigger in either engine's dialect, applies
 * it to an archive that lacks them, and counts what is still to be done. The statement list is the
 * single source of the schema: ensurePartRecords() runs it in order, tables before the trigger
 * that names them. partCounts() can be called before that has happened, since it looks for the
 * tables first. No state is kept between calls beyond the constant trigger texts.
 */
#include "store/PartRecords.h"

#include "store/ArchiveEngine.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QSqlQuery>

namespace {

// A message deleted from Messages takes its parts with it: the trigger of
// each engine.
const QStringList &sqliteDeleteTrigger()
{
    static const QStringList statements = {
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS PartRecordsDelete AFTER DELETE ON Messages BEGIN"
                       " DELETE FROM MessageParts WHERE MessageID = old.ID;"
                       " DELETE FROM PartScans WHERE MessageID = old.ID;"
                       " END"),
    };
    return statements;
}

// The function is replaced on each run, but the trigger is created only after a look in
// pg_trigger. The names compared there are in lower case because PostgreSQL folds unquoted
// identifiers, so PartRecordsDelete is stored as partrecordsdelete. The result of an AFTER row
// trigger is ignored, hence RETURN NULL.
const QStringList &postgresDeleteTrigger()
{
    static const QStringList statements = {
        QStringLiteral("CREATE OR REPLACE FUNCTION PartRecordsDelete() RETURNS trigger LANGUAGE plpgsql AS $fn$"
                       " BEGIN"
                       "  DELETE FROM MessageParts WHERE MessageID = old.ID;"
                       "  DELETE FROM PartScans WHERE MessageID = old.ID;"
                       "  RETURN NULL;"
                       " END $fn$"),
        QStringLiteral("DO $do$ BEGIN"
                       " IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'partrecordsdelete'"
                       "  AND tgrelid = 'messages'::regclass) THEN"
                       "  CREATE TRIGGER PartRecordsDelete AFTER DELETE ON Messages"
                       "   FOR EACH ROW EXECUTE FUNCTION PartRecordsDelete();"
                       " END IF;"
                       " END $do$"),
    };
    return statements;
}

qint64 countOf(QSqlDatabase db, const QString &sql)
{
    return Sql::scalar(db, sql).value_or(0).toLongLong();
}

} // namespace

QStringList partRecordStatements(ArchiveEngine kind)
{
    const DatabaseEngine &engine = engineFor(kind);
    const QString integer = engine.integerType();
    // The placeholders are numbered separately in each statement: %1 is the integer type in
    // PartScans but the record ID column in MessageParts, where %2 is the integer type.
    QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS PartScans ("
                       " MessageID %1 PRIMARY KEY,"
                       " Parts %1 NOT NULL,"
                       " Attachments %1 NOT NULL,"
                       " Problem TEXT"
                       ")").arg(integer),
        QStringLiteral("CREATE TABLE IF NOT EXISTS MessageParts ("
                       " PartID %1,"
                       " MessageID %2 NOT NULL,"
                       " Path TEXT NOT NULL,"
                       " FileName TEXT,"
                       " ContentType TEXT NOT NULL,"
                       " Charset TEXT,"
                       " Disposition TEXT,"
                       " DecodedSize %2 NOT NULL,"
                       " Sha256 %3,"
                       " IsAttachment %2 NOT NULL,"
                       " Status %2 NOT NULL,"
                       " Format TEXT,"
                       " Reason TEXT,"
                       " Content TEXT,"
                       " UNIQUE (MessageID, Path)"
                       ")").arg(engine.recordIdColumn(), integer, engine.blobType()),
        QStringLiteral("CREATE INDEX IF NOT EXISTS MessagePartsByStatus ON MessageParts (Status, PartID)"),
    };
    statements += engine.pick(sqliteDeleteTrigger(), postgresDeleteTrigger());
    return statements;
}

bool hasPartRecords(QSqlDatabase db)
{
    return archiveHasObject(db, QStringLiteral("table"), QStringLiteral("PartScans"))
        && archiveHasObject(db, QStringLiteral("table"), QStringLiteral("MessageParts"));
}

void ensurePartRecords(QSqlDatabase db)
{
    // The trigger is looked for as well as the tables, so an archive that has both tables but no
    // trigger still gets it; the IF NOT EXISTS forms then pass over what is there.
    if (hasPartRecords(db) && archiveHasObject(db, QStringLiteral("trigger"), QStringLiteral("PartRecordsDelete")))
        return;
    WriteTransaction tx(db);
    for (const QString &statement : partRecordStatements(archiveEngine(db)))
        Sql::exec(db, statement);
    tx.commit();
}

PartCounts partCounts(QSqlDatabase db)
{
    PartCounts counts;
    // The query further down names PartScans and would fail without that table, so here all
    // messages are simply counted.
    if (!hasPartRecords(db)) {
        counts.messagesWaiting = countOf(db, QStringLiteral("SELECT count(*) FROM Messages"));
        return counts;
    }
    // Counted by matching IDs: with messages 1, 2 and 3 and a scan row for 2 only, two are
    // waiting. A scan row with a Problem also ends the wait.
    counts.messagesWaiting = countOf(db, QStringLiteral("SELECT count(*) FROM Messages m WHERE NOT EXISTS"
                                                        " (SELECT 1 FROM PartScans s WHERE s.MessageID = m.ID)"));
    // A status that no part has yields no row, so its count stays at the initial zero.
    QSqlQuery q = Sql::query(db, QStringLiteral("SELECT Status, count(*) FROM MessageParts GROUP BY Status"));
    while (Sql::next(q)) {
        const qint64 n = q.value(1).toLongLong();
        // A stored status outside the enum matches no case and is left out of the counts; a new
        // PartStatus value needs its own case and field here.
        switch (PartStatus(q.value(0).toInt())) {
        case PartStatus::Waiting:
            counts.waiting += n;
            break;
        case PartStatus::Indexed:
            counts.indexed += n;
            break;
        case PartStatus::Unsupported:
            counts.unsupported += n;
            break;
        case PartStatus::Failed:
            counts.failed += n;
            break;
        case PartStatus::NotNeeded:
            counts.notNeeded += n;
            break;
        }
    }
    return counts;
}
