#include "app/ArchivePass.h"

#include "app/CycleView.h"
#include "parse/Parsers.h"
#include "parse/TextOps.h"
#include "pop3/Pop3Client.h"
#include "store/DataControl.h"

#include <QtGlobal>

#include <exception>
#include <new>
#include <utility>

namespace {

const QString CRLF = QStringLiteral("\r\n");

// The record source through which the pass adds rows.
const QString PassRecordSource = QStringLiteral(
    "Select Messages.MailTo,Messages.MailFrom,Messages.MailCC,Messages.Subject,"
    "Messages.MessageHeader ,Messages.Category, Messages.DomainTo, Messages.DomainFrom, "
    "Messages.MessageBody,Messages.MessageRecvDate,Messages.MessageSendDate,"
    "Messages.ReturnPath,Messages.Attachment,Messages.RecvDate From Messages");

const QString MailToMoved = QStringLiteral("'MAIL TO' LIST TO LONG TO LIST HERE - MOVED TO TOP OF MESSAGE");
const QString MailCcMoved = QStringLiteral("CC LIST TO LONG TO LIST HERE - MOVED TO TOP OF MESSAGE");

// Lists of this many characters or more do not go into their column.
constexpr int ListLimit = 255;
constexpr int SenderLimit = 60;
constexpr int SubjectLimit = 100;
constexpr int CategoryLimit = 50;
constexpr int DateTextLimit = 50;
constexpr int ReturnPathLimit = 255;

// A number in signed decimal form: a blank before a number that is not
// negative.
QString signedText(int n)
{
    return n < 0 ? QString::number(n) : QStringLiteral(" ") + QString::number(n);
}

struct RetrieveFailed {};

} // namespace

QString ReasonSentence(const QString &fragment)
{
    QString out = fragment.trimmed();
    if (out.isEmpty())
        return out;
    out[0] = out[0].toUpper();
    if (!out.endsWith(QLatin1Char('.')))
        out += QLatin1Char('.');
    return out;
}

int ZarvoWriteToDB(ArchivePassContext &ctx, int MCount)
{
    CycleView &view = ctx.view;
    Pop3Client &pop = ctx.pop;
    ParsedMessage &pm = ctx.parsed;
    auto log = [&view](const QString &line) { view.OutputText(line + CRLF); };
    auto debugLog = [&](const QString &line) {
        if (ctx.debug)
            log(line);
    };
    const LogFn parserLog = [&view](const QString &text) { view.OutputText(text); };
    ctx.archivedCount = 0;
    ctx.failureReason.clear();
    int current = 0;

    try {
        DataControl zarvoDB;
        zarvoDB.setDatabaseName(ctx.databasePath);
        zarvoDB.setRecordSource(PassRecordSource);
        zarvoDB.Refresh();
        Recordset &rs = zarvoDB.recordset();

        for (int i = 1; i <= MCount; ++i) {
            current = i;
            log(QStringLiteral("Adding to Ordenix Database"));
            rs.AddNew();

            pop.setCurrentMessage(i);
            if (!pop.retrieve())
                throw RetrieveFailed{};
            debugLog(QStringLiteral("Called POP..."));

            view.setMessagesReceived(signedText(i) + QStringLiteral(" of ") + signedText(MCount));

            const int headerResult = ZarvoParseHeader(QString(pop.headerText()), pm, parserLog);
            debugLog(QStringLiteral("Parse Header Return: ") + signedText(headerResult));
            debugLog(QStringLiteral("Parsed Header..."));

            // Lists too long for their columns go in front of the body, a
            // notice in their place.
            QString movedLists;
            auto putList = [&](const QString &column, const QString &list, const QString &notice,
                               const QString &label) {
                if (list.isEmpty())
                    return;
                if (list.size() >= ListLimit) {
                    rs.setField(column, notice);
                    movedLists += label + list + CRLF;
                } else {
                    rs.setField(column, list);
                }
            };
            putList(QStringLiteral("MailTo"), pm.MailTo, MailToMoved, QStringLiteral("Mail to: "));
            debugLog(QStringLiteral("Set Mail Recordset..."));

            QString sender = pop.senderText();
            debugLog(QStringLiteral("Extracted sender..."));

            putList(QStringLiteral("mailcc"), pm.MailCC, MailCcMoved, QStringLiteral("CC: "));

            if (sender.size() > SenderLimit)
                sender = TextOps::Left(sender, SenderLimit);
            if (TextOps::Trim(sender).isEmpty())
                sender = QStringLiteral("Unknown sender");
            rs.setField(QStringLiteral("MailFrom"), TextOps::Trim(sender));
            debugLog(QStringLiteral("Extracted Mail From.."));

            QString subject = pop.subjectText();
            if (subject.isEmpty())
                subject = QStringLiteral("Subject Unknown");
            if (subject.size() > SubjectLimit)
                subject = TextOps::Left(subject, SubjectLimit);
            rs.setField(QStringLiteral("Subject"), subject);

            const QString header = pop.headerText();
            rs.setField(QStringLiteral("MessageHeader"),
                        header.isEmpty() ? QStringLiteral("No Message Header") : header);
            debugLog(QStringLiteral("Extracted Message Header"));

            pm.Category = QStringLiteral("UNKNOWN");
            pm.MessageBody.clear();
            // The body is taken from the client, not copied: for a large
            // message the parser's result is then the only full copy.
            QString body = pop.takeBodyText();
            if (!body.isEmpty())
                ZarvoParseBody(std::move(body), pm);
            body = QString();
            debugLog(QStringLiteral("Parsed Message Body..."));

            if (pm.Category.size() > CategoryLimit)
                pm.Category = TextOps::Left(pm.Category, CategoryLimit);
            rs.setField(QStringLiteral("category"),
                        pm.Category.isEmpty() ? QStringLiteral("UNKNOWN") : pm.Category);

            rs.setField(QStringLiteral("domainto"),
                        pm.DomainTo.isEmpty() ? QStringLiteral("UNKNOWN") : pm.DomainTo);
            rs.setField(QStringLiteral("domainfrom"),
                        pm.DomainFrom.isEmpty() ? QStringLiteral("UNKNOWN") : pm.DomainFrom);

            // Moved lists are kept even when the body is empty: they are the
            // only place the full lists are stored.
            // The body moves into the row: for a large message it is then
            // held once, and the store can let it go as it writes it.
            if (!pm.MessageBody.isEmpty())
                rs.setField(QStringLiteral("MessageBody"),
                            movedLists.isEmpty() ? std::exchange(pm.MessageBody, QString())
                                                 : QString(movedLists + pm.MessageBody));
            else if (!movedLists.isEmpty())
                rs.setField(QStringLiteral("MessageBody"), movedLists);

            QString dateText = pop.dateText();
            if (dateText.isEmpty())
                dateText = QStringLiteral("Date Unknown");
            debugLog(QStringLiteral("Ready to extract date..."));

            QDateTime date = ParseMailDate(dateText);
            debugLog(QStringLiteral("Extracted Date..."));
            if (date == ZeroDate())
                date = ParseMailDate(pm.ReceivedDate);
            rs.setField(QStringLiteral("recvdate"), ArchiveDateText(date));

            if (dateText.size() > DateTextLimit)
                dateText = TextOps::Left(dateText, DateTextLimit);
            dateText = TextOps::Trim(dateText);
            if (!dateText.isEmpty())
                rs.setField(QStringLiteral("MessageRecvDate"), dateText);

            if (pm.ReturnPath.isEmpty())
                pm.ReturnPath = QStringLiteral("Return Path");
            if (pm.ReceivedDate.isEmpty())
                pm.ReceivedDate = QStringLiteral("Date Unknown");
            pm.ReceivedDate = TextOps::Trim(pm.ReceivedDate);
            if (!pm.ReceivedDate.isEmpty())
                rs.setField(QStringLiteral("MessageSendDate"), pm.ReceivedDate);

            if (pm.ReturnPath.size() > ReturnPathLimit)
                pm.ReturnPath = TextOps::Left(pm.ReturnPath, ReturnPathLimit);
            rs.setField(QStringLiteral("ReturnPath"), pm.ReturnPath);

            if (pm.Attachment.contains(QLatin1String(": multipart")))
                pm.Attachment = QStringLiteral("Multi");
            if (pm.Attachment == QLatin1String(":"))
                pm.Attachment.clear();
            if (!pm.Attachment.isEmpty())
                rs.setField(QStringLiteral("Attachment"), pm.Attachment);

            // The last row of the batch is committed with a sync to disk,
            // which makes every earlier row of the batch durable too: only
            // then may the caller delete the batch from the server.
            if (i == MCount)
                zarvoDB.setDurableUpdates(true);
            rs.Update();

            log(QStringLiteral("Message from ") + sender + QStringLiteral(" to ") + pm.MailTo
                + QStringLiteral("..."));
            view.yield();
        }

        rs.Close();
        view.yield();
        log(QStringLiteral("All messages added to database."));
        view.setMessagesReceived(signedText(MCount));
        ctx.archivedCount = qMax(MCount, 0);
        return -1;
    } catch (const DataError &e) {
        qWarning("Archive pass: %s", qPrintable(e.message()));
        ctx.failureReason = QStringLiteral("the archive file %1 could not be written: %2")
                                .arg(ctx.databasePath, e.message());
    } catch (const RetrieveFailed &) {
        ctx.failureReason = QStringLiteral("message %1 could not be retrieved: %2")
                                .arg(current)
                                .arg(pop.lastFailureText());
    } catch (const std::bad_alloc &) {
        ctx.failureReason = QStringLiteral("message %1 could not be archived: there is not "
                                           "enough memory for it").arg(current);
    } catch (const std::exception &e) {
        ctx.failureReason = QStringLiteral("message %1 could not be archived: %2")
                                .arg(current)
                                .arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ctx.failureReason = QStringLiteral("message %1 could not be archived").arg(current);
    }
    // Whatever the row held goes now, before the next check.
    pm.MessageBody.clear();
    log(QStringLiteral("Error writing to database."));
    if (!ctx.failureReason.isEmpty())
        log(ReasonSentence(ctx.failureReason));
    return 0;
}

int ZarvoScrub(ArchivePassContext &ctx)
{
    ctx.view.setBusy(true);
    int count = ctx.pop.messageCount();
    if (ctx.archivedCount >= 0)
        count = qMin(count, ctx.archivedCount);
    // DELE 1 .. count in rising order, sent together rather than one round
    // trip each. A failed delete leaves its message for the next check; the
    // session is ended by the caller either way.
    ctx.allDeleted = count < 1 || ctx.pop.deleteMessages(1, count);
    return -1;
}
