#include "app/ArchivePass.h"

#include "app/CycleView.h"
#include "app/MessageRow.h"
#include "parse/Parsers.h"
#include "pop3/Pop3Client.h"
#include "store/DataControl.h"
#include "store/MessageSources.h"

#include <QtGlobal>

#include <exception>
#include <new>
#include <utility>

namespace {

const QString CRLF = QStringLiteral("\r\n");

// A number in signed decimal form: a blank before a number that is not
// negative.
QString signedText(int n)
{
    return n < 0 ? QString::number(n) : QStringLiteral(" ") + QString::number(n);
}

struct RetrieveFailed {};

// Messages 1..count whose unique-id and size are recorded for the account:
// marked in the result and never requested ahead of time.
std::vector<char> recordedByUniqueId(Pop3Client &pop, MessageSources &sources, int count)
{
    std::vector<char> recorded(size_t(qMax(count, 0)) + 1, 0);
    for (int i = 1; i <= count; ++i) {
        pop.setCurrentMessage(i);
        if (sources.hasUniqueId(pop.uniqueId(), pop.listSize())) {
            recorded[size_t(i)] = 1;
            pop.skipMessage(i);
        }
    }
    return recorded;
}

// Message i, just retrieved: parsed, turned into its row by the row rules and
// stored with its source record in one transaction; its progress label,
// debug lines and "Message from" line.
void storeRetrieved(ArchivePassContext &ctx, DataControl &zarvoDB, MessageSources &sources, int i,
                    int MCount)
{
    CycleView &view = ctx.view;
    Pop3Client &pop = ctx.pop;
    ParsedMessage &pm = ctx.parsed;
    Recordset &rs = zarvoDB.recordset();
    auto log = [&view](const QString &line) { view.OutputText(line + CRLF); };
    auto debugLog = [&](const QString &line) {
        if (ctx.debug)
            log(line);
    };
    const LogFn parserLog = [&view](const QString &text) { view.OutputText(text); };
    // The source record with the message as retrieved (compressed), moved
    // out of the client: held once, until the row's transaction is done.
    SourceRecord source;
    source.uid = pop.uniqueId();
    source.listSize = pop.listSize();
    source.sha256 = pop.sha256();
    source.originalSize = pop.originalSize();
    source.zstdOriginal = pop.takeOriginal();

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
    // The last row of the batch is committed with a sync to disk,
    // which makes every earlier row of the batch durable too.
    if (i == MCount)
        zarvoDB.setDurableUpdates(true);
    // The row, its source record, its original and its chain link in one
    // transaction.
    // Each value moves into the record set: the body is held once.
    StoreMessageRow(rs, row, [&](qint64 id) { sources.record(id, source); });
    source.zstdOriginal = QByteArray();

    log(QStringLiteral("Message from ") + row.logSender + QStringLiteral(" to ")
        + row.logMailTo + QStringLiteral("..."));
    view.yield();
}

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
    ctx.archivedCount = 0;
    ctx.alreadyPresent = 0;
    ctx.refused = 0;
    ctx.deletable.clear();
    ctx.failureReason.clear();
    int current = 0;

    try {
        DataControl zarvoDB;
        zarvoDB.setDatabaseName(ctx.databasePath);
        zarvoDB.setRecordSource(MessageRowRecordSource());
        zarvoDB.Refresh();
        // An archive made by another tool syncs every row in its rollback
        // journal; in WAL mode rows are committed cheaply and synced once
        // before the batch is deleted. When it cannot be switched it works
        // as before, only slower.
        zarvoDB.switchToWal();
        MessageSources sources(zarvoDB.database(), pop.hostName(), pop.port(), pop.loginName());
        sources.ensureTable();
        Recordset &rs = zarvoDB.recordset();

        // Messages recorded under their unique-id and size are not asked
        // for again (nor ahead of time).
        const std::vector<char> recorded = recordedByUniqueId(pop, sources, MCount);

        std::vector<int> deletable;
        int stored = 0;
        int present = 0;
        int refused = 0;
        for (int i = 1; i <= MCount; ++i) {
            current = i;
            if (recorded[size_t(i)]) {
                ++present;
                deletable.push_back(i);
                continue;
            }
            log(QStringLiteral("Adding to Ordenix Database"));
            rs.AddNew();

            pop.setCurrentMessage(i);
            if (!pop.retrieve()) {
                const Pop3Client::Failure why = pop.lastFailure();
                if (why != Pop3Client::Failure::ServerError && why != Pop3Client::Failure::TooLarge)
                    throw RetrieveFailed{};
                // Refused by the server, or over the size limit: it stays on
                // the server for the next check, the others go on.
                ++refused;
                log(ReasonSentence(QStringLiteral("Message %1 was not archived: %2")
                                       .arg(i)
                                       .arg(pop.lastFailureText())));
                view.yield();
                continue;
            }
            if (sources.hasHash(pop.sha256())) {
                // The same bytes are in the archive (a server without
                // unique-ids, or one that gave the message a new one).
                ++present;
                deletable.push_back(i);
                pop.takeBodyText();
                pop.takeOriginal();
                view.yield();
                continue;
            }
            try {
                storeRetrieved(ctx, zarvoDB, sources, i, MCount);
                ++stored;
            } catch (const AlreadyArchived &) {
                // Another writer of the archive (an instance set up alike)
                // stored it since it was looked up.
                ++present;
            }
            deletable.push_back(i);
        }

        rs.Close();
        // When the batch ended with a message not stored here, the rows
        // stored so far are synced now: only durable rows may be deleted.
        zarvoDB.syncCommitted();
        view.yield();
        log(QStringLiteral("All messages added to database."));
        if (present > 0)
            log(present == 1 ? QStringLiteral("1 message was already in the archive.")
                             : QStringLiteral("%1 messages were already in the archive.").arg(present));
        view.setMessagesReceived(signedText(MCount));
        ctx.archivedCount = stored;
        ctx.alreadyPresent = present;
        ctx.refused = refused;
        ctx.deletable = std::move(deletable);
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
    const int count = ctx.pop.messageCount();
    std::vector<int> numbers;
    if (ctx.archivedCount < 0) {
        for (int n = 1; n <= count; ++n)
            numbers.push_back(n);
    } else {
        for (int n : ctx.deletable) {
            if (n >= 1 && n <= count)
                numbers.push_back(n);
        }
    }
    // DELE in rising order, sent together rather than one round trip each.
    // A failed delete leaves its message for the next check; the session is
    // ended by the caller either way.
    ctx.allDeleted = numbers.empty() || ctx.pop.deleteMessages(numbers);
    return -1;
}
