#include "transfer/Import.h"

#include "row/MessageRow.h"
#include "common/Compression.h"
#include "common/Sha256.h"
#include "common/TerminalOutput.h"
#include "common/TerminalProgress.h"
#include "parse/TextOps.h"
#include "store/ArchiveEngine.h"
#include "store/DataControl.h"
#include "store/MessageSources.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"
#include "transfer/MailFiles.h"
#include "transfer/Mbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>

#include <deque>
#include <future>
#include <memory>
#include <new>
#include <optional>

namespace {

// The account under which imported messages are recorded: the host
// "import", port 0 and, as the login, the absolute path given.
const QString ImportHost = QStringLiteral("import");
constexpr int ImportPort = 0;

// Rows are committed in batches: a batch ends after this many messages or
// this many bytes of mail, whichever comes first. A killed import loses at
// most the batch under way, which a rerun stores.
constexpr int BatchMessages = 256;
constexpr qint64 BatchBytes = qint64(8) << 20;

} // namespace

struct Importer::Private {
    QString archivePath;
    qint64 maxBytes = 0;
    FILE *err = stderr;
    DataControl data;
    QThreadPool pool;   // makes messages ready while others are stored
    bool open = false;
    // The batch under way; rolled back when the import fails (or the
    // importer goes away) before it is committed.
    std::optional<WriteTransaction> batch;
    int batchMessages = 0;
    qint64 batchBytes = 0;

    void begin()
    {
        if (!batch)
            batch.emplace(data.database());
    }
    void removeRow(qint64 id)
    {
        Sql::exec(data.database(), QStringLiteral("DELETE FROM Messages WHERE ID = ?"), {id});
    }
    // Commits the batch; returns the number of messages it stored.
    int commit()
    {
        if (!batch)
            return 0;
        batch->commit();
        batch.reset();
        const int stored = batchMessages;
        batchMessages = 0;
        batchBytes = 0;
        return stored;
    }
};

Importer::Importer(const QString &archivePath, qint64 maxMessageBytes, FILE *err)
    : d(std::make_unique<Private>())
{
    d->archivePath = archivePath;
    d->maxBytes = maxMessageBytes;
    d->err = err;
}

Importer::~Importer()
{
    // A batch not committed (the import failed) is rolled back.
    d->batch.reset();
}

bool Importer::open(QString *error)
{
    try {
        if (!isArchiveUrl(d->archivePath) && !QFileInfo(d->archivePath).isFile()) {
            *error = QStringLiteral("The archive %1 does not exist.").arg(d->archivePath);
            return false;
        }
        d->data.setDatabaseName(d->archivePath);
        d->data.setRecordSource(MessageRowRecordSource());
        d->data.Refresh();
        d->data.switchToWal();
        MessageSources(d->data.database(), ImportHost, ImportPort, QString()).ensureTable();
        d->open = true;
        return true;
    } catch (const DataError &e) {
        *error = QStringLiteral("The archive %1 cannot be opened: %2").arg(d->archivePath, e.message());
        return false;
    }
}

QSqlDatabase Importer::database() const
{
    return d->data.database();
}

void Importer::finish()
{
    if (!d->open)
        return;
    m_counts.imported += d->commit();
    if (batchCommitted)
        batchCommitted(d->data.database());
    d->data.recordset().Close();
    d->data.syncCommitted();
}

namespace {

// One message made ready on a worker thread: everything but the storing.
struct Prepared {
    QString where;
    QString refusal;     // not empty: refused, nothing else is set
    qint64 size = 0;
    SourceRecord record;
    MessageRow row;
};

// A message file (`file` set) or a message's bytes, read, hashed,
// compressed and made into its row.
Prepared prepare(QByteArray bytes, const QString &file, const QString &uid, const QString &where,
                 qint64 maxBytes)
{
    Prepared p;
    p.where = where;
    if (!file.isEmpty()) {
        MailFiles::FileMessage m = MailFiles::readMessageFile(file, maxBytes);
        if (!m.reason.isEmpty()) {
            p.refusal = m.reason;
            return p;
        }
        bytes = std::move(m.bytes);
    }
    p.size = bytes.size();
    p.record.uid = uid;
    p.record.sha256 = Sha256::hash(bytes);
    p.record.originalSize = p.size;
    p.record.zstdOriginal = Compression::zstdCompress(bytes);
    ParsedMessage pm;
    try {
        p.row = MakeMessageRowFromBytes(std::move(bytes), pm, [](const QString &) {});
    } catch (const TextOpError &e) {
        // The parser gave up on this message (the pass would stop its batch
        // here); the import goes on with the next one.
        p.refusal = QStringLiteral("it could not be taken apart: %1").arg(QString::fromLocal8Bit(e.what()));
    }
    return p;
}

} // namespace

void Importer::importPath(const QString &path, TerminalProgress *progress)
{
    const QFileInfo info(path);
    const QString login = info.absoluteFilePath();
    auto refuse = [this](const QString &where, const QString &why) {
        ++m_counts.refused;
        const QByteArray line = (printableText(where) + QStringLiteral(": ") + printableText(why)).toLocal8Bit();
        std::fprintf(d->err, "%s\n", line.constData());
        std::fflush(d->err);
    };
    if (!info.exists()) {
        refuse(path, info.isSymLink() ? QStringLiteral("it is a symbolic link that leads nowhere, or round in a loop")
                                      : QStringLiteral("no such file or folder"));
        return;
    }

    MessageSources sources(d->data.database(), ImportHost, ImportPort, login);
    Recordset &rs = d->data.recordset();

    // Messages are made ready on worker threads and stored here in the
    // order they were read; a few are in flight at a time, bounded in count
    // and in bytes.
    QThreadPool &pool = d->pool;
    const size_t maxInFlight = size_t(qMax(2, pool.maxThreadCount()) * 2);
    constexpr qint64 MaxInFlightBytes = qint64(64) << 20;
    struct InFlight {
        std::future<Prepared> ready;
        qint64 bytes;
    };
    std::deque<InFlight> inFlight;
    qint64 inFlightBytes = 0;

    auto store = [&](Prepared &&p) {
        if (!p.refusal.isEmpty()) {
            refuse(p.where, p.refusal);
            if (progress)
                progress->advance(1, p.size);
            return;
        }
        // Looked up under the write lock: another writer cannot store the
        // same message between the look-up and this batch's commit.
        d->begin();
        if (sources.hasHashAnyAccount(p.record.sha256)) {
            ++m_counts.present;
        } else {
            // The bytes decide: other bytes under a Maildir name recorded
            // before (a copied or restored folder) are another message,
            // recorded without the name.
            if (!p.record.uid.isEmpty() && sources.hasUniqueId(p.record.uid, p.record.listSize))
                p.record.uid.clear();
            // The row and its record go into the batch's transaction
            // together: both are committed, or neither.
            const qint64 id = StoreMessageRow(rs, p.row, {});
            try {
                sources.record(id, p.record);
                ++d->batchMessages;
                d->batchBytes += p.size;
            } catch (const AlreadyArchived &) {
                // Stored meanwhile after all: found, and its row taken out
                // of the batch again.
                d->removeRow(id);
                ++m_counts.present;
            }
            if (d->batchMessages >= BatchMessages || d->batchBytes >= BatchBytes) {
                m_counts.imported += d->commit();
                if (batchCommitted)
                    batchCommitted(d->data.database());
            }
        }
        if (progress)
            progress->advance(1, p.size);
    };
    auto storeOldest = [&] {
        InFlight oldest = std::move(inFlight.front());
        inFlight.pop_front();
        inFlightBytes -= oldest.bytes;
        store(oldest.ready.get());
    };
    // Waits for every message in flight, also when storing one fails.
    auto drain = [&] {
        try {
            while (!inFlight.empty())
                storeOldest();
        } catch (...) {
            for (InFlight &f : inFlight)
                f.ready.wait();
            inFlight.clear();
            throw;
        }
    };
    auto submit = [&](QByteArray &&bytes, const QString &file, const QString &uid, const QString &where) {
        const qint64 bytesHeld = file.isEmpty() ? bytes.size() : QFileInfo(file).size();
        while (!inFlight.empty()
               && (inFlight.size() >= maxInFlight || inFlightBytes + bytesHeld > MaxInFlightBytes))
            storeOldest();
        auto promise = std::make_shared<std::promise<Prepared>>();
        inFlight.push_back({promise->get_future(), bytesHeld});
        inFlightBytes += bytesHeld;
        pool.start([promise, bytes = std::move(bytes), file, uid, where, max = d->maxBytes]() mutable {
            try {
                promise->set_value(prepare(std::move(bytes), file, uid, where, max));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    };

    try {
        if (info.isDir()) {
            if (MailFiles::isMaildir(path)) {
                for (const QString &file : MailFiles::maildirFiles(path))
                    submit({}, file, MailFiles::maildirUniqueName(QFileInfo(file).fileName()), file);
            } else {
                const QStringList files = MailFiles::emlFiles(path);
                if (files.isEmpty())
                    refuse(path, QStringLiteral("the folder is no Maildir and holds no .eml files"));
                for (const QString &file : files)
                    submit({}, file, QString(), file);
            }
            drain();
            return;
        }
        if (!info.isFile()) {
            // A FIFO or a device could be read without end.
            refuse(path, QStringLiteral("it is not a regular file"));
            return;
        }
        if (!MailFiles::looksLikeMbox(path)) {
            submit({}, path, QString(), path);
            drain();
            return;
        }
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            refuse(path, QStringLiteral("it cannot be read: %1").arg(f.errorString()));
            return;
        }
        MboxReader reader(f, d->maxBytes);
        for (;;) {
            MboxReader::Item item = reader.next();
            if (item.status == MboxReader::Status::End)
                break;
            if (item.status == MboxReader::Status::Failed) {
                drain();
                refuse(path, item.reason);
                break;
            }
            if (item.status == MboxReader::Status::Refused) {
                // In the order read: the messages before it are stored first.
                drain();
                refuse(path, item.reason);
                continue;
            }
            submit(std::move(item.bytes), QString(), QString(),
                   QStringLiteral("%1: message %2").arg(path).arg(item.number));
        }
        drain();
        if (f.error() != QFileDevice::NoError)
            refuse(path, QStringLiteral("reading stopped: %1").arg(f.errorString()));
    } catch (...) {
        for (InFlight &f : inFlight)
            f.ready.wait();
        throw;
    }
}

int importCommand(const QStringList &paths, const QString &archivePath, qint64 maxMessageBytes,
                  const std::function<void(QSqlDatabase db)> &afterImport)
{
    Importer importer(archivePath, maxMessageBytes);
    QString error;
    if (!importer.open(&error)) {
        std::fprintf(stderr, "%s\n", printableText(error).toLocal8Bit().constData());
        return 1;
    }
    bool failed = false;
    {
        TerminalProgress progress(QStringLiteral("Importing"), -1);
        try {
            for (const QString &p : paths)
                importer.importPath(p, &progress);
            importer.finish();
        } catch (const DataError &e) {
            failed = true;
            error = e.message();
        } catch (const std::bad_alloc &) {
            failed = true;
            error = QStringLiteral("there is not enough memory");
        } catch (const std::exception &e) {
            failed = true;
            error = QString::fromLocal8Bit(e.what());
        }
        progress.finish();
    }
    if (!failed && afterImport)
        afterImport(importer.database());
    if (failed)
        std::fprintf(stderr, "The archive %s could not be written: %s\n",
                     printableText(archivePath).toLocal8Bit().constData(), printableText(error).toLocal8Bit().constData());
    const ImportCounts c = importer.counts();
    std::printf("%lld imported, %lld already present, %lld refused\n", static_cast<long long>(c.imported),
                static_cast<long long>(c.present), static_cast<long long>(c.refused));
    const bool written = outputWritten(stdout);
    return (failed || c.refused > 0 || !written) ? 1 : 0;
}
