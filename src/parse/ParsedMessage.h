#pragma once
#include <QString>

// The texts of the message being archived. Filled by the header parser
// (first seven fields) and the body parser (Category, MessageBody).
struct ParsedMessage {
    QString ReturnPath;
    QString ReceivedDate;
    QString DomainFrom;
    QString MailTo;
    QString DomainTo;
    QString MailCC;
    QString Attachment;
    QString Category;
    QString MessageBody;
};
