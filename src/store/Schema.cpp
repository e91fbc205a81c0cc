#include "store/Schema.h"

#include "store/MessageOriginals.h"
#include "store/MessageSources.h"

QStringList archiveSchemaStatements()
{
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
