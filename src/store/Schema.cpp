#include "store/Schema.h"

#include "store/ArchiveEngine.h"
#include "store/MessageOriginals.h"
#include "store/MessageSources.h"
#include "store/PartRecords.h"

const QStringList &messageColumns()
{
    static const QStringList columns = {
        QStringLiteral("ID"),
        QStringLiteral("MailTo"),          QStringLiteral("MailFrom"),        QStringLiteral("MailCC"),
        QStringLiteral("Subject"),         QStringLiteral("MessageHeader"),   QStringLiteral("Category"),
        QStringLiteral("DomainTo"),        QStringLiteral("DomainFrom"),      QStringLiteral("MessageBody"),
        QStringLiteral("MessageRecvDate"), QStringLiteral("MessageSendDate"), QStringLiteral("ReturnPath"),
        QStringLiteral("Attachment"),      QStringLiteral("RecvDate"),
    };
    return columns;
}

const QStringList &messageTextColumns()
{
    static const QStringList columns = messageColumns().mid(1);
    return columns;
}

QString messageColumnList(const QString &prefix)
{
    QStringList named;
    for (const QString &c : messageTextColumns())
        named << prefix + c;
    return named.join(QStringLiteral(", "));
}

QString messageRecordSource()
{
    return QStringLiteral("Select %1 From Messages").arg(messageColumnList(QStringLiteral("Messages.")));
}

QStringList archiveSchemaStatements(ArchiveEngine kind)
{
    const DatabaseEngine &engine = engineFor(kind);
    // The same columns in both engines: the ID the engine's counter, every
    // other one text without a length limit.
    QStringList columns{QStringLiteral("ID ") + engine.messageIdColumn()};
    for (const QString &c : messageTextColumns())
        columns << c + QStringLiteral(" TEXT");
    QStringList statements = {
        QStringLiteral("CREATE TABLE Messages ( ") + columns.join(QStringLiteral(", ")) + QStringLiteral(")"),
        engine.schemaVersionStatement(ArchiveSchemaVersion),
    };
    // Where each message came from and the message as it came, beside
    // Messages.
    statements += messageSourcesStatements(kind);
    statements += messageOriginalsStatements(kind);
    // The parts of each message and the text of its attachments, filled in
    // the background after the rows are stored (PartRecords.h).
    statements += partRecordStatements(kind);
    return statements;
}

bool archiveHasObject(QSqlDatabase db, const QString &type, const QString &name)
{
    return engineOf(db).hasObject(db, type, name);
}

bool archiveHasColumn(QSqlDatabase db, const QString &table, const QString &column)
{
    return engineOf(db).hasColumn(db, table, column);
}

QString canonicalColumnName(const QString &name)
{
    for (const QString &c : messageColumns()) {
        if (c.compare(name, Qt::CaseInsensitive) == 0)
            return c;
    }
    return name;
}
