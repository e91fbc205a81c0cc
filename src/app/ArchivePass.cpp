#include "app/ArchivePass.h"

#include "app/CycleView.h"
#include "row/MessageRow.h"
#include "parse/Parsers.h"
#include "pop3/Pop3Client.h"
#include "store/DataControl.h"
#include "store/MessageSources.h"

#include <QHash>
#include <QObject>
#include <QPointer>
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

// What the UIDL listing tells of messages 1..count. A unique-id listed once
// is trusted for this session; one the server gave to several messages names
// none of them: they are retrieved and judged by their bytes, and their
// records keep no unique-id. A message with a trusted unique-id recorded for
// the account with the same size is found without being retrieved (and is
// never requested ahead of time).
struct Listing {
    std::vector<char> trusted;
    std::vector<char> recorded;
};

Listing readListing(Pop3Client &pop, MessageSources &sources, int count)
{
    const size_t cells = size_t(qMax(count, 0)) + 1;
    Listing listing{std::vector<char>(cells, 0), std::vector<char>(cells, 0)};
    QHash<QString, int> listed;
    for (int i = 1; i <= count; ++i) {
        pop.setCurrentMessage(i);
        const QString uid = pop.uniqueId();
        if (!uid.isEmpty())
            ++listed[uid];
    }
    for (int i = 1; i <= count; ++i) {
        pop.setCurrentMessage(i);
        const QString uid = pop.uniqueId();
        if (uid.isEmpty() || listed.value(uid) != 1)
            continue;
        listing.trusted[size_t(i)] = 1;
        if (sources.hasUniqueId(uid, pop.listSize())) {
            listing.recorded[size_t(i)] = 1;
            pop.skipMessage(i);
        }
    }
    return listing;
}

// Why the pass stopped when the archive file was not where it was opened.
QString fileChangedReason(const ArchiveFileChanged &e)
{
    QString what;
    switch (e.kind()) {
    case ArchiveFileChanged::Kind::Removed:
        what = QStringLiteral("the archive file %1 was removed or moved away during the check");
        break;
    case ArchiveFileChanged::Kind::Replaced:
        what = QStringLiteral("the archive file %1 was replaced by another file during the check");
        break;
    case ArchiveFileChanged::Kind::LogRemoved:
        what = QStringLiteral("the archive's write-ahead log %1 was removed during the check");
        break;
    case ArchiveFileChanged::Kind::LogReplaced:
        what = QStringLiteral("the archive's write-ahead log %1 was replaced by another file during the check");
        break;
    }
    return what.arg(e.path()) + QStringLiteral(", so no message was deleted from the server");
}

// Message i, just retrieved: parsed, turned into its row by the row rules and
// stored with its source record in one transaction; its progress label,
// debug lines and "Message from" line.
void storeRetrieved(ArchivePassContext &ctx, DataControl &zarvoDB, MessageSources &sources, int i,
                    int MCount, bool uidTrusted)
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
    if (uidTrusted)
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
}

// One pass through a context: the archive opened, then message after
// message, each retrieved with its own request and stored when it has
// arrived; the sync and the proof before the deletions at the end.
class WritePass final : public QObject
{
public:
    WritePass(ArchivePassContext &ctx, int count, ArchiveStepDone done)
        : m_ctx(ctx), m_count(count), m_done(std::move(done))
    {
        connect(&ctx.pop, &Pop3Client::messageRetrieved, this, [this](int n) {
            if (n == m_current && m_waiting)
                step([this] { retrieved(); });
        });
        connect(&ctx.pop, &Pop3Client::retrieveFailed, this, [this](int n) {
            if (n == m_current && m_waiting)
                step([this] { notRetrieved(); });
        });
    }

    void start()
    {
        step([this] {
            m_db->setDatabaseName(m_ctx.databasePath);
            m_db->setRecordSource(MessageRowRecordSource());
            m_db->Refresh();
            // An archive made by another tool syncs every row in its rollback
            // journal; in WAL mode rows are committed cheaply and synced once
            // before the batch is deleted. When it cannot be switched it works
            // as before, only slower.
            m_db->switchToWal();
            Pop3Client &pop = m_ctx.pop;
            m_sources = std::make_unique<MessageSources>(m_db->database(), pop.hostName(), pop.port(),
                                                         pop.loginName());
            m_sources->ensureTable();
            // Messages recorded under a unique-id listed once and their size
            // are not asked for again (nor ahead of time).
            m_listing = readListing(pop, *m_sources, m_count);
            next();
        });
    }

private:
    void log(const QString &line) { m_ctx.view.OutputText(line + CRLF); }

    // The next message not recorded yet is asked for; after the last one the
    // rows are synced.
    void next()
    {
        while (++m_current <= m_count) {
            const int i = m_current;
            if (m_listing.recorded[size_t(i)]) {
                ++m_present;
                m_deletable.push_back(i);
                continue;
            }
            log(QStringLiteral("Adding to Ordenix Database"));
            m_db->recordset().AddNew();
            m_ctx.pop.setCurrentMessage(i);
            m_waiting = true;
            m_ctx.pop.retrieve();   // messageRetrieved or retrieveFailed
            return;
        }
        syncRows();
    }

    void retrieved()
    {
        m_waiting = false;
        Pop3Client &pop = m_ctx.pop;
        const int i = m_current;
        if (m_sources->hasHash(pop.sha256())) {
            // The same bytes are in the archive (a server without
            // unique-ids, or one that gave the message a new one). A
            // record under its unique-id and size but of other bytes
            // does not count: the bytes retrieved are what is archived.
            ++m_present;
            m_deletable.push_back(i);
            pop.takeBodyText();
            pop.takeOriginal();
            next();
            return;
        }
        try {
            storeRetrieved(m_ctx, *m_db, *m_sources, i, m_count, m_listing.trusted[size_t(i)] != 0);
            ++m_stored;
        } catch (const AlreadyArchived &) {
            // Another writer of the archive (an instance set up alike)
            // stored the same bytes since they were looked up.
            ++m_present;
        }
        m_deletable.push_back(i);
        next();
    }

    void notRetrieved()
    {
        m_waiting = false;
        Pop3Client &pop = m_ctx.pop;
        const Pop3Client::Failure why = pop.lastFailure();
        if (why != Pop3Client::Failure::ServerError && why != Pop3Client::Failure::TooLarge)
            throw RetrieveFailed{};
        // Refused by the server, or over the size limit: it stays on the
        // server for the next check, the others go on.
        ++m_refused;
        log(ReasonSentence(QStringLiteral("Message %1 was not archived: %2")
                               .arg(m_current)
                               .arg(pop.lastFailureText())));
        next();
    }

    void syncRows()
    {
        if (m_ctx.syncing)
            m_ctx.syncing();
        m_db->recordset().Close();
        // Every row about to be deleted from the server (stored here, or
        // by another writer) is synced now, and shown to be in the file at
        // the archive's path: only durable rows may be deleted.
        m_db->syncCommitted();
        m_ctx.syncedLog = m_db->lastSyncedLog();
        if (m_refused == 0)
            log(QStringLiteral("All messages added to database."));
        else if (m_refused < m_count)
            log(QStringLiteral("The other messages were added to the database."));
        else
            log(QStringLiteral("No message was added to the database."));
        if (m_present > 0)
            log(m_present == 1 ? QStringLiteral("1 message was already in the archive.")
                               : QStringLiteral("%1 messages were already in the archive.").arg(m_present));
        m_ctx.view.setMessagesReceived(signedText(m_count));
        m_ctx.archivedCount = m_stored;
        m_ctx.alreadyPresent = m_present;
        m_ctx.refused = m_refused;
        m_ctx.deletable = std::move(m_deletable);
        end(-1);
    }

    // Runs one step; whatever it throws ends the pass as a failure.
    template <typename Fn>
    void step(Fn fn)
    {
        ArchivePassContext &ctx = m_ctx;
        try {
            fn();
            return;
        } catch (const ArchiveFileChanged &e) {
            qWarning("Archive pass: %s", qPrintable(e.message()));
            ctx.failureReason = fileChangedReason(e);
        } catch (const DataError &e) {
            qWarning("Archive pass: %s", qPrintable(e.message()));
            ctx.failureReason = QStringLiteral("the archive file %1 could not be written: %2")
                                    .arg(ctx.databasePath, e.message());
        } catch (const RetrieveFailed &) {
            ctx.failureReason = QStringLiteral("message %1 could not be retrieved: %2")
                                    .arg(m_current)
                                    .arg(ctx.pop.lastFailureText());
        } catch (const std::bad_alloc &) {
            ctx.failureReason = QStringLiteral("message %1 could not be archived: there is not "
                                               "enough memory for it").arg(m_current);
        } catch (const std::exception &e) {
            ctx.failureReason = QStringLiteral("message %1 could not be archived: %2")
                                    .arg(m_current)
                                    .arg(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            ctx.failureReason = QStringLiteral("message %1 could not be archived").arg(m_current);
        }
        m_waiting = false;
        // Whatever the row held goes now, before the next check.
        ctx.parsed.MessageBody.clear();
        log(QStringLiteral("Error writing to database."));
        if (!ctx.failureReason.isEmpty())
            log(ReasonSentence(ctx.failureReason));
        end(0);
    }

    // The pass is over: the archive closed, the result given. The context
    // lets go of this object afterwards.
    void end(int status)
    {
        disconnect(&m_ctx.pop, nullptr, this, nullptr);
        // The archive is closed before the result: as after a pass that
        // returned, the deletions and QUIT find it closed.
        m_sources.reset();
        m_db.reset();
        ArchiveStepDone done = std::move(m_done);
        std::shared_ptr<void> self = std::move(m_ctx.step);   // alive until done has run
        if (done)
            done(status);
    }

    ArchivePassContext &m_ctx;
    const int m_count;
    ArchiveStepDone m_done;
    std::unique_ptr<DataControl> m_db = std::make_unique<DataControl>();
    std::unique_ptr<MessageSources> m_sources;
    Listing m_listing;
    std::vector<int> m_deletable;
    int m_current = 0;
    bool m_waiting = false;
    int m_stored = 0;
    int m_present = 0;
    int m_refused = 0;
};

// The deletions of a pass: one batch, its result the server's answers.
class ScrubStep final : public QObject
{
public:
    ScrubStep(ArchivePassContext &ctx, ArchiveStepDone done) : m_ctx(ctx), m_done(std::move(done))
    {
        connect(&ctx.pop, &Pop3Client::deleted, this, [this](bool all) {
            disconnect(&m_ctx.pop, nullptr, this, nullptr);
            m_ctx.allDeleted = all;
            ArchiveStepDone finished = std::move(m_done);
            std::shared_ptr<void> self = std::move(m_ctx.step);
            if (finished)
                finished(-1);
        });
    }

private:
    ArchivePassContext &m_ctx;
    ArchiveStepDone m_done;
};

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

void ZarvoWriteToDB(ArchivePassContext &ctx, int MCount, ArchiveStepDone done)
{
    ctx.archivedCount = 0;
    ctx.alreadyPresent = 0;
    ctx.refused = 0;
    ctx.deletable.clear();
    ctx.failureReason.clear();
    ctx.syncedLog.clear();
    auto pass = std::make_shared<WritePass>(ctx, MCount, std::move(done));
    ctx.step = pass;
    pass->start();
}

void ZarvoScrub(ArchivePassContext &ctx, ArchiveStepDone done)
{
    ctx.view.setBusy(true);
    const int count = ctx.pop.messageCount();
    // Only what a pass through this context stored or found: without one
    // (archivedCount < 0) nothing is known to be in the archive.
    std::vector<int> numbers;
    if (ctx.archivedCount >= 0) {
        for (int n : ctx.deletable) {
            if (n >= 1 && n <= count)
                numbers.push_back(n);
        }
    }
    if (numbers.empty()) {
        ctx.allDeleted = true;
        if (done)
            done(-1);
        return;
    }
    // DELE in rising order, sent together rather than one round trip each.
    // A failed delete leaves its message for the next check; the session is
    // ended by the caller either way.
    ctx.step = std::make_shared<ScrubStep>(ctx, std::move(done));
    ctx.pop.deleteMessages(numbers);
}
