/*
 * Turns one retrieved message into the column values of its Messages row and adds that row to a
 * record set. Raw bytes are decoded, the header is parsed into a ParsedMessage, and
 * MakeMessageRow() then runs the body parser and applies defaults and length cuts while it appends
 * the values in order. The ParsedMessage is shared state: the header parser fills it, the body
 * parser adds to it, and the row rules rewrite it. Storing comes last and empties the row's
 * values.
 */
#include "row/MessageRow.h"

#include "parse/MessageText.h"
#include "parse/Parsers.h"
#include "parse/TextOps.h"
#include "store/DataControl.h"
#include "store/Schema.h"

namespace {

const QString CRLF = QStringLiteral("\r\n");

const QString MailToMoved = QStringLiteral("'MAIL TO' LIST TO LONG TO LIST HERE - MOVED TO TOP OF MESSAGE");
const QString MailCcMoved = QStringLiteral("CC LIST TO LONG TO LIST HERE - MOVED TO TOP OF MESSAGE");

// Lists of this many characters or more do not go into their column.
constexpr int ListLimit = 255;
constexpr int SenderLimit = 60;
constexpr int SubjectLimit = 100;
constexpr int CategoryLimit = 50;
constexpr int DateTextLimit = 50;
constexpr int ReturnPathLimit = 255;

} // namespace

QVariant MessageRow::value(const QString &column) const
{
    // The values are kept in the order they were set, not sorted, so this is a linear search; the
    // first entry of that name wins.
    for (const auto &[name, v] : values) {
        if (name.compare(column, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

bool MessageRow::has(const QString &column) const
{
    for (const auto &entry : values) {
        if (entry.first.compare(column, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

MessageRow MakeMessageRow(ParsedMessage &pm, MessageTexts &&texts)
{
    MessageRow row;
    auto set = [&row](const QString &column, QString value) {
        row.values.append({column, QVariant(value)});
    };

    // Lists too long for their columns go in front of the body, a notice in
    // their place.
    QString movedLists;
    // A list of 254 characters goes into its column; one of 255 leaves the notice there and is
    // added to movedLists with its label and a line end. MailTo is put first, so its list also
    // comes first in the body.
    auto putList = [&](const QString &column, const QString &list, const QString &notice,
                       const QString &label) {
        if (list.isEmpty())
            return;
        if (list.size() >= ListLimit) {
            set(column, notice);
            movedLists += label + list + CRLF;
        } else {
            set(column, list);
        }
    };
    putList(QStringLiteral("MailTo"), pm.MailTo, MailToMoved, QStringLiteral("Mail to: "));
    putList(QStringLiteral("MailCC"), pm.MailCC, MailCcMoved, QStringLiteral("CC: "));

    QString sender = std::move(texts.sender);
    // The cut comes before the trim, so a sender that starts with 60 blanks is cut to blanks only
    // and becomes "Unknown sender".
    if (sender.size() > SenderLimit)
        sender = TextOps::Left(sender, SenderLimit);
    if (TextOps::Trim(sender).isEmpty())
        sender = QStringLiteral("Unknown sender");
    set(QStringLiteral("MailFrom"), TextOps::Trim(sender));

    QString subject = std::move(texts.subject);
    if (subject.isEmpty())
        subject = QStringLiteral("Subject Unknown");
    if (subject.size() > SubjectLimit)
        subject = TextOps::Left(subject, SubjectLimit);
    set(QStringLiteral("Subject"), subject);

    set(QStringLiteral("MessageHeader"),
        texts.header.isEmpty() ? QStringLiteral("No Message Header") : std::move(texts.header));

    // Set before the parser runs: with an empty body the parser is skipped, and the row then gets
    // UNKNOWN and no body text left over in pm.
    pm.Category = QStringLiteral("UNKNOWN");
    pm.MessageBody.clear();
    // The body parser gets the client's body itself: for a large message
    // the parser's result is then the only full copy.
    if (!texts.body.isEmpty())
        ZarvoParseBody(std::exchange(texts.body, QString()), pm);

    if (pm.Category.size() > CategoryLimit)
        pm.Category = TextOps::Left(pm.Category, CategoryLimit);
    set(QStringLiteral("Category"), pm.Category.isEmpty() ? QStringLiteral("UNKNOWN") : pm.Category);
    set(QStringLiteral("DomainTo"), pm.DomainTo.isEmpty() ? QStringLiteral("UNKNOWN") : pm.DomainTo);
    set(QStringLiteral("DomainFrom"),
        pm.DomainFrom.isEmpty() ? QStringLiteral("UNKNOWN") : pm.DomainFrom);

    // Moved lists are kept even when the body is empty: they are the only
    // place the full lists are stored. The body moves into the row.
    if (!pm.MessageBody.isEmpty())
        set(QStringLiteral("MessageBody"), movedLists.isEmpty()
                                               ? std::exchange(pm.MessageBody, QString())
                                               : movedLists + std::exchange(pm.MessageBody, QString()));
    else if (!movedLists.isEmpty())
        set(QStringLiteral("MessageBody"), movedLists);

    QString dateText = std::move(texts.date);
    if (dateText.isEmpty())
        dateText = QStringLiteral("Date Unknown");
    // The message's own date text is tried first, then the date the parsers left in pm. This has
    // to happen before ReceivedDate gets its "Date Unknown" default below. RecvDate is set
    // whatever the outcome.
    QDateTime date = ParseMailDate(dateText);
    if (date == ZeroDate())
        date = ParseMailDate(pm.ReceivedDate);
    set(QStringLiteral("RecvDate"), ArchiveDateText(date));

    if (dateText.size() > DateTextLimit)
        dateText = TextOps::Left(dateText, DateTextLimit);
    dateText = TextOps::Trim(dateText);
    if (!dateText.isEmpty())
        set(QStringLiteral("MessageRecvDate"), dateText);

    if (pm.ReturnPath.isEmpty())
        pm.ReturnPath = QStringLiteral("Return Path");
    if (pm.ReceivedDate.isEmpty())
        pm.ReceivedDate = QStringLiteral("Date Unknown");
    pm.ReceivedDate = TextOps::Trim(pm.ReceivedDate);
    if (!pm.ReceivedDate.isEmpty())
        set(QStringLiteral("MessageSendDate"), pm.ReceivedDate);

    if (pm.ReturnPath.size() > ReturnPathLimit)
        pm.ReturnPath = TextOps::Left(pm.ReturnPath, ReturnPathLimit);
    set(QStringLiteral("ReturnPath"), pm.ReturnPath);

    if (pm.Attachment.contains(QLatin1String(": multipart")))
        pm.Attachment = QStringLiteral("Multi");
    // A lone colon names no type, so it counts as no attachment and the column is not set.
    if (pm.Attachment == QLatin1String(":"))
        pm.Attachment.clear();
    if (!pm.Attachment.isEmpty())
        set(QStringLiteral("Attachment"), pm.Attachment);

    row.logSender = sender;
    // The full list, even when the MailTo column holds only the notice.
    row.logMailTo = pm.MailTo;
    return row;
}

QString MessageRowRecordSource()
{
    return messageRecordSource();
}

MessageRow MakeMessageRowFromBytes(QByteArray &&raw, ParsedMessage &pm, const LogFn &parserLog)
{
    Pop3Text::MessageTexts decoded = Pop3Text::decodeMessage(std::move(raw));
    MessageTexts texts{std::move(decoded.header), std::move(decoded.body), std::move(decoded.sender),
                       std::move(decoded.subject), std::move(decoded.date)};
    // The header is parsed while texts still holds it: the next call moves it into the row.
    ZarvoParseHeader(texts.header, pm, parserLog);
    return MakeMessageRow(pm, std::move(texts));
}

qint64 StoreMessageRow(Recordset &rs, MessageRow &row, const std::function<void(qint64 id)> &alsoStore)
{
    rs.AddNew();
    for (auto &[column, value] : row.values)
        rs.setField(column, std::move(value));
    // The values were moved from, so the entries are dropped rather than left looking like a
    // usable row.
    row.values.clear();
    // The ID is asked for only after Update() has added the row.
    rs.Update(alsoStore);
    return rs.lastInsertId();
}
