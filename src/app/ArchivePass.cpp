#include "app/ArchivePass.h"

#include "app/ArchiveWriter.h"
#include "app/CycleView.h"
#include "row/MessageRow.h"
#include "parse/Parsers.h"
#include "pop3/Pop3Client.h"
#include "store/MessageSources.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <algorithm>
#include <deque>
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

// The trusted unique-ids of messages 1..count, to be looked up.
QList<ArchiveCandidate> readListing(Pop3Client &pop, int count, Listing &listing)
{
    const size_t cells = size_t(qMax(count, 0)) + 1;
    listing = Listing{std::vector<char>(cells, 0), std::vector<char>(cells, 0)};
    QHash<QString, int> listed;
    for (int i = 1; i <= count; ++i) {
        pop.setCurrentMessage(i);
        const QString uid = pop.uniqueId();
        if (!uid.isEmpty())
            ++listed[uid];
    }
    QList<ArchiveCandidate> candidates;
    for (int i = 1; i <= count; ++i) {
        pop.setCurrentMessage(i);
        const QString uid = pop.uniqueId();
        if (uid.isEmpty() || listed.value(uid) != 1)
            continue;
        listing.trusted[size_t(i)] = 1;
        candidates.append(ArchiveCandidate{i, uid, pop.listSize(), true});
    }
    return candidates;
}

// One pass through a context: the archive opened by the writer (on its own
// thread), then message after message, each retrieved with its own request,
// made into its row here and stored by the writer; the sync and the proof
// before the deletions at the end, also the writer's. Nothing of the
// archive is written or synced on this thread.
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
        ArchiveWriter *writer = m_writer.get();
        connect(writer, &ArchiveWriter::opened, this, [this] { step([this] { opened(); }); });
        connect(writer, &ArchiveWriter::recordedFound, this,
                [this](const QList<int> &numbers) { step([this, numbers] { recordedFound(numbers); }); });
        connect(writer, &ArchiveWriter::stored, this,
                [this](int n, ArchiveWriter::StoreOutcome outcome, const QString &sender, const QString &to) {
                    step([this, n, outcome, sender, to] { stored(n, outcome, sender, to); });
                });
        connect(writer, &ArchiveWriter::flushed, this, [this] {
            if (m_failing)
                fail();
        });
        connect(writer, &ArchiveWriter::finished, this,
                [this](const QString &syncedLog) { step([this, syncedLog] { finished(syncedLog); }); });
        connect(writer, &ArchiveWriter::failed, this, [this](const QString &reason) {
            m_ctx.failureReason = reason;
            fail();
        });
    }

    void start()
    {
        step([this] {
            Pop3Client &pop = m_ctx.pop;
            m_writer->open(m_ctx.databasePath, pop.hostName(), pop.port(), pop.loginName());
        });
    }

private:
    struct Shown
    {
        bool label = false;   // the progress label, else a text of the log
        QString text;
    };

    void log(const QString &line) { say({false, line + CRLF}); }

    // A line of the log (or the label), shown now unless a message before it
    // still waits for the writer's answer: then it waits behind it, so the
    // log reads in message order.
    void say(const Shown &shown)
    {
        if (m_slots.empty()) {
            show(shown);
            return;
        }
        if (m_slots.back().awaiting)
            m_slots.push_back(Slot{});
        m_slots.back().lines.append(shown);
    }

    void show(const Shown &s)
    {
        if (s.label)
            m_ctx.view.setMessagesReceived(s.text);
        else
            m_ctx.view.OutputText(s.text);
    }

    // The lines of the messages answered, up to the first one waiting.
    void flushSlots()
    {
        while (!m_slots.empty() && !m_slots.front().awaiting) {
            const QList<Shown> lines = std::move(m_slots.front().lines);
            m_slots.pop_front();
            for (const Shown &l : lines)
                show(l);
        }
    }

    // Whether another message may be handed to the writer before the ones
    // handed are answered.
    bool mayHandMore() const
    {
        return m_outstanding < ArchiveWriter::GroupRows && m_outstandingBytes < ArchiveWriter::GroupBytes;
    }

    void opened()
    {
        // Messages recorded under a unique-id listed once and their size
        // are not asked for again (nor ahead of time).
        m_writer->findRecorded(readListing(m_ctx.pop, m_count, m_listing));
    }

    void recordedFound(const QList<int> &numbers)
    {
        for (int n : numbers) {
            if (n >= 1 && n <= m_count) {
                m_listing.recorded[size_t(n)] = 1;
                m_ctx.pop.skipMessage(n);
            }
        }
        next();
    }

    // The next message not recorded yet is asked for; after the last one,
    // once every message handed to the writer is answered, the rows are
    // synced.
    void next()
    {
        if (m_failing)
            return;
        while (++m_current <= m_count) {
            const int i = m_current;
            if (m_listing.recorded[size_t(i)]) {
                ++m_present;
                m_deletable.push_back(i);
                continue;
            }
            log(QStringLiteral("Adding to Ordenix Database"));
            m_ctx.pop.setCurrentMessage(i);
            m_waiting = true;
            m_ctx.pop.retrieve();   // messageRetrieved or retrieveFailed
            return;
        }
        if (m_outstanding > 0) {
            // The last group's answers first (stored, then here again).
            if (!m_flushAsked) {
                m_flushAsked = true;
                m_writer->flush();
            }
            return;
        }
        if (m_finishAsked)
            return;
        m_finishAsked = true;
        if (m_ctx.syncing)
            m_ctx.syncing();
        // Every row about to be deleted from the server (stored here, or
        // by another writer) is synced now, and shown to be in the file at
        // the archive's path: only durable rows may be deleted.
        m_writer->finish();   // finished
    }

    // Message i, just retrieved: parsed and turned into its row by the row
    // rules, handed to the writer with its source record (one transaction).
    // Its progress label, debug lines and the parser's lines are shown once
    // the writer has stored it: a message whose bytes are archived already
    // shows none of them.
    void retrieved()
    {
        m_waiting = false;
        const int i = m_current;
        Pop3Client &pop = m_ctx.pop;
        ParsedMessage &pm = m_ctx.parsed;
        m_shown.clear();
        auto show = [this](const QString &text) { m_shown.append({false, text}); };
        auto debugLog = [&](const QString &line) {
            if (m_ctx.debug)
                show(line + CRLF);
        };
        const LogFn parserLog = show;
        // The source record with the message as retrieved (compressed), moved
        // out of the client: held once, until the row's transaction is done.
        SourceRecord source;
        if (m_listing.trusted[size_t(i)])
            source.uid = pop.uniqueId();
        source.listSize = pop.listSize();
        source.sha256 = pop.sha256();
        source.originalSize = pop.originalSize();
        source.zstdOriginal = pop.takeOriginal();

        debugLog(QStringLiteral("Called POP..."));
        m_shown.append({true, signedText(i) + QStringLiteral(" of ") + signedText(m_count)});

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
        // Each value moves into the writer: the body is held once. Its
        // lines wait for the answer; meanwhile the next message is asked
        // for, as long as the writer holds no more than a group unanswered.
        const qint64 weight = qMax<qint64>(source.originalSize, 0);
        m_slots.push_back(Slot{i, true, std::exchange(m_shown, {})});
        ++m_outstanding;
        m_outstandingBytes += weight;
        m_weights.push_back(weight);
        m_writer->store(i, std::move(row), std::move(source), i == m_count);   // stored
        if (mayHandMore())
            next();
        else
            m_blocked = true;
    }

    void stored(int n, ArchiveWriter::StoreOutcome outcome, const QString &sender, const QString &to)
    {
        // The answers come in the order the messages were handed over.
        auto slot = std::find_if(m_slots.begin(), m_slots.end(), [](const Slot &s) { return s.awaiting; });
        if (slot == m_slots.end() || slot->number != n)
            return;
        slot->awaiting = false;
        --m_outstanding;
        m_outstandingBytes -= m_weights.front();
        m_weights.pop_front();
        m_deletable.push_back(n);
        if (outcome == ArchiveWriter::StoreOutcome::StoredMeanwhile) {
            // Another writer of the archive (an instance set up alike)
            // stored the same bytes since they were looked up: what was
            // shown before the store stays, the row is not this pass's.
            ++m_present;
        } else if (outcome == ArchiveWriter::StoreOutcome::AlreadyPresent) {
            // The same bytes are in the archive (a server without unique-ids,
            // or one that gave the message a new one). A record under its unique-id and
            // size but of other bytes does not count: the bytes retrieved are
            // what is archived.
            ++m_present;
            slot->lines.clear();
        } else {
            ++m_stored;
            slot->lines.append({false, QStringLiteral("Message from ") + sender + QStringLiteral(" to ") + to
                                           + QStringLiteral("...") + CRLF});
        }
        flushSlots();
        if (m_failing)
            return;
        if (m_current > m_count) {
            next();   // the end of the batch, once every answer is in
        } else if (m_blocked && mayHandMore()) {
            m_blocked = false;
            next();
        }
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

    void finished(const QString &syncedLog)
    {
        m_ctx.syncedLog = syncedLog;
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
        // Found ones are counted as they are met, stored ones as answered.
        std::sort(m_deletable.begin(), m_deletable.end());
        m_ctx.deletable = std::move(m_deletable);
        end(-1);
    }

    // The label and the lines of the message the writer could not store:
    // the first one still waiting for its answer, or the one in hand.
    void showHeld()
    {
        flushSlots();
        QList<Shown> shown;
        if (!m_slots.empty())
            shown = std::move(m_slots.front().lines);
        else
            shown = std::exchange(m_shown, {});
        m_slots.clear();
        m_shown.clear();
        for (const Shown &s : shown)
            show(s);
    }

    // Runs one step; whatever it throws ends the pass as a failure.
    template <typename Fn>
    void step(Fn fn)
    {
        ArchivePassContext &ctx = m_ctx;
        try {
            fn();
            return;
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
        if (m_outstanding > 0 && !m_failing) {
            // The messages handed to the writer before this one are answered
            // first (their rows stay, as rows stored before a failure do),
            // then the failure is told: flushed.
            m_failing = true;
            m_waiting = false;
            m_writer->flush();
            return;
        }
        fail();
    }

    void fail()
    {
        m_waiting = false;
        m_failing = true;
        // A row the writer could not store: what was shown of it before the
        // store came first.
        showHeld();
        // Whatever the row held goes now, before the next check.
        m_ctx.parsed.MessageBody.clear();
        log(QStringLiteral("Error writing to database."));
        if (!m_ctx.failureReason.isEmpty())
            log(ReasonSentence(m_ctx.failureReason));
        end(0);
    }

    // The pass is over: the writer ended (after a failure without a sync:
    // rows committed stay), the result given. The context lets go of this
    // object afterwards.
    void end(int status)
    {
        disconnect(&m_ctx.pop, nullptr, this, nullptr);
        disconnect(m_writer.get(), nullptr, this, nullptr);
        // After a pass that went through, the writer copies the log into
        // the file and closes the archive on its own thread while the
        // deletions and QUIT go on: the context keeps it until then. After
        // a failure the archive is closed now.
        if (status == -1)
            m_ctx.endingWriter = std::shared_ptr<ArchiveWriter>(std::move(m_writer));
        m_writer.reset();
        ArchiveStepDone done = std::move(m_done);
        std::shared_ptr<void> self = std::move(m_ctx.step);   // alive until done has run
        if (done)
            done(status);
    }


    ArchivePassContext &m_ctx;
    const int m_count;
    ArchiveStepDone m_done;
    std::unique_ptr<ArchiveWriter> m_writer = std::make_unique<ArchiveWriter>();
    Listing m_listing;
    std::vector<int> m_deletable;
    QList<Shown> m_shown;   // of the message being made into its row
    // The lines of the messages handed to the writer and not answered yet
    // (awaiting), and the lines logged after each: shown in this order.
    struct Slot
    {
        int number = 0;
        bool awaiting = false;
        QList<Shown> lines;
    };
    std::deque<Slot> m_slots;
    int m_outstanding = 0;           // handed to the writer, not answered
    qint64 m_outstandingBytes = 0;
    std::deque<qint64> m_weights;    // of each of them, in order
    bool m_blocked = false;          // waiting for an answer before the next
    bool m_flushAsked = false;
    bool m_finishAsked = false;
    bool m_failing = false;          // a failure told once the writer answered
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
    ctx.endingWriter.reset();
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
