#include "app/ArchivePass.h"

#include "app/CycleView.h"
#include "app/MessageRow.h"
#include "parse/Parsers.h"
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

            MessageTexts texts{pop.headerText(), pop.takeBodyText(), pop.senderText(),
                               pop.subjectText(), pop.dateText()};
            const int headerResult = ZarvoParseHeader(texts.header, pm, parserLog);
            debugLog(QStringLiteral("Parse Header Return: ") + signedText(headerResult));
            debugLog(QStringLiteral("Parsed Header..."));
            debugLog(QStringLiteral("Set Mail Recordset..."));
            debugLog(QStringLiteral("Extracted sender..."));
            debugLog(QStringLiteral("Extracted Mail From.."));
            debugLog(QStringLiteral("Extracted Message Header"));
            MessageRow row = MakeMessageRow(pm, std::move(texts));
            debugLog(QStringLiteral("Parsed Message Body..."));
            debugLog(QStringLiteral("Ready to extract date..."));
            debugLog(QStringLiteral("Extracted Date..."));
            // Each value moves into the record set: the body is held once.
            for (auto &[column, value] : row.values)
                rs.setField(column, std::move(value));
            row.values.clear();

            // The last row of the batch is committed with a sync to disk,
            // which makes every earlier row of the batch durable too: only
            // then may the caller delete the batch from the server.
            if (i == MCount)
                zarvoDB.setDurableUpdates(true);
            rs.Update();

            log(QStringLiteral("Message from ") + row.logSender + QStringLiteral(" to ")
                + row.logMailTo + QStringLiteral("..."));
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
