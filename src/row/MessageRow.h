#pragma once
// The rules that turn one retrieved message into its row of Messages: which
// columns get a value, the length cuts, the defaults, lists too long for
// their column moved in front of the body. No I/O: the archive pass stores
// what this returns.
#include "parse/ParsedMessage.h"
#include "parse/Parsers.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <utility>

class Recordset;

// The texts the POP3 client gives for one message.
struct MessageTexts {
    QString header;
    QString body;     // moved in: a large body is never copied
    QString sender;
    QString subject;
    QString date;
};

struct MessageRow {
    // The columns that get a value, in the order they are set; a column not
    // listed keeps the table's default (NULL).
    QList<std::pair<QString, QVariant>> values;
    // As the "Message from ... to ..." line of the status log names them.
    QString logSender;
    QString logMailTo;

    // The value of a column (any letter case); invalid when not set.
    QVariant value(const QString &column) const;
    bool has(const QString &column) const;
};

// `pm` holds what the header parser made of texts.header. Runs the body
// parser on texts.body (its result moves into the row, so the body is held
// once), then applies the row rules. `pm` is left as the rules leave it
// (defaults filled in, the body taken out).
MessageRow MakeMessageRow(ParsedMessage &pm, MessageTexts &&texts);

// --- Storing one message (the archive pass and the import) -----------------

// The record source through which rows of Messages are added.
QString MessageRowRecordSource();

// One message's bytes (CR LF line ends, as a POP3 server gives them) into
// its row: decoded as the POP3 client decodes a retrieved message, its
// header parsed into `pm` (parser failures go to `parserLog`), then the row
// rules. The bytes are let go as soon as they are decoded.
MessageRow MakeMessageRowFromBytes(QByteArray &&raw, ParsedMessage &pm, const LogFn &parserLog);

// Adds `row` through `rs` (opened on MessageRowRecordSource()): its values
// move into the record set, so `row` keeps only its log texts. `alsoStore`
// runs inside the row's transaction with the new row's ID. Returns the ID.
// Throws DataError.
qint64 StoreMessageRow(Recordset &rs, MessageRow &row, const std::function<void(qint64 id)> &alsoStore);
