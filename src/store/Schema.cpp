#include "store/Schema.h"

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
    // Where each message came from, beside Messages.
    statements += messageSourcesStatements();
    return statements;
}
