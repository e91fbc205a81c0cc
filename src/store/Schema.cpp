/*
 * Lists the statements that make an empty archive and answers whether a table, index or column
 * exists. The list is for a new database: Messages is created without IF NOT EXISTS, so running it
 * again fails at the first statement. Both lookups go through counts(), and ensureTable() decides
 * by them what to add.
 */
#include "store/Schema.h"

#include "store/DataControl.h"
#include "store/MessageOriginals.h"
#include "store/MessageSources.h"
#include "store/SqlErrorText.h"

#include <QSqlError>
#include <QSqlQuery>

QStringList archiveSchemaStatements()
{
    // AUTOINCREMENT keeps the ID of a deleted row from being given again, so a MessageID in a side
    // table cannot come to mean a later message.
    QStringList statements = {
        QStringLiteral("CREATE TABLE Messages ("
                       " ID INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " MailTo TEXT,"
                       " MailFrom TEXT,"
                       " MailCC TEXT,"
                       " Subject TEXT,"
                       " MessageHeader TEXT,"
                       " Category TEXT,"
                       " DomainTo TEXT,"
                       " DomainFrom TEXT,"
                       " MessageBody TEXT,"
                       " MessageRecvDate TEXT,"
                       " MessageSendDate TEXT,"
                       " ReturnPath TEXT,"
                       " Attachment TEXT,"
                       " RecvDate TEXT"
                       ")"),
        QStringLiteral("PRAGMA user_version = %1").arg(ArchiveSchemaVersion),
    };
    // Where each message came from and the message as it came, beside
    // Messages.
    statements += messageSourcesStatements();
    statements += messageOriginalsStatements();
    return statements;
}

namespace {

// A count(*) query with `binds`, true when it counts anything.
bool counts(QSqlDatabase db, const QString &sql, const QStringList &binds)
{
    QSqlQuery q(db);
    if (!q.prepare(sql))
        throw DataError(sqlErrorText(q.lastError()));
    for (const QString &b : binds)
        q.addBindValue(b);
    if (!q.exec())
        throw DataError(sqlErrorText(q.lastError()));
    // count(*) returns a row even when nothing matches, with 0 in it.
    return q.next() && q.value(0).toInt() > 0;
}

} // namespace

bool archiveHasObject(QSqlDatabase db, const QString &type, const QString &name)
{
    return counts(db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?"), {type, name});
}

bool archiveHasColumn(QSqlDatabase db, const QString &table, const QString &column)
{
    return counts(db, QStringLiteral("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?"), {table, column});
}
