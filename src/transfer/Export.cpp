/*
 * Writes archived messages out as single .eml files, one mbox file or a Maildir. The parse
 * functions turn text into the bounds and ID ranges of ExportOptions; exportArchive opens the
 * archive, and Selection turns those options into pages of rows. destinationFree must agree before
 * a Sink for the chosen format is made. Each selected message is then read as its kept original or
 * rebuilt from its row and handed to the sink, whose close ends a complete run. A message that
 * cannot be read is counted and passed over, while a failing sink or page query stops the export.
 */
#include "transfer/Export.h"

#include "common/TerminalOutput.h"
#include "common/TerminalProgress.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/DataControl.h"
#include "store/MessageOriginals.h"
#include "store/SqlErrorText.h"
#include "transfer/MailFiles.h"
#include "transfer/MailText.h"
#include "transfer/Mbox.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int PageSize = 500;
// Zero-padded with the largest unit first, so two such strings compared as text stand in time
// order. parseDateBound writes its bounds in this form and exportArchive reads a row's RecvDate
// with it; the two have to stay the same.
const QString RecvDateForm = QStringLiteral("yyyy-MM-dd HH:mm:ss");

struct Selected {
    qint64 id;
    QString recvDate;
};

// The rows the options select, in ID order, a page at a time.
class Selection
{
public:
    Selection(QSqlDatabase db, const ExportOptions &o) : m_db(std::move(db)), m_o(o)
    {
        // Without IDs there is still one range, from 1 to the largest qint64, so the other methods
        // handle ranges alone. Given ranges must not overlap, as parseIdList ensures: a row in two
        // of them would be counted and exported twice.
        if (m_o.ids.isEmpty())
            m_ranges.append({1, std::numeric_limits<qint64>::max()});
        else
            m_ranges = m_o.ids;
    }

    // Uses the same condition as forEach, summed over the ranges, so the progress total agrees
    // with the rows visited as long as the archive does not change in between.
    qint64 count()
    {
        qint64 n = 0;
        QSqlQuery q(m_db);
        prepare(q, QStringLiteral("SELECT count(*) FROM Messages WHERE %1"));
        for (const auto &[first, last] : m_ranges) {
            // The condition is ID > ?, so the range 10-20 is bound as 9 and 20 to take in row 10.
            bind(q, first - 1, last);
            run(q);
            if (q.next())
                n += q.value(0).toLongLong();
            q.finish();
        }
        return n;
    }

    // Calls `fn` for each selected row; stops when it returns false.
    void forEach(const std::function<bool(const Selected &)> &fn)
    {
        QSqlQuery q(m_db);
        q.setForwardOnly(true);
        prepare(q, QStringLiteral("SELECT ID, RecvDate FROM Messages WHERE %1 ORDER BY ID LIMIT ")
                       + QString::number(PageSize));
        std::vector<Selected> page;
        for (const auto &[first, last] : m_ranges) {
            // Pages go on from the last ID seen and not from an OFFSET, so rows with gaps between
            // their IDs are neither skipped nor repeated. For the range 10-2000 the first query
            // asks for IDs above 9; if that page ends at ID 640, the next asks for IDs above 640.
            // An empty page ends the range.
            qint64 cursor = first - 1;
            for (;;) {
                bind(q, cursor, last);
                run(q);
                page.clear();
                while (q.next())
                    page.push_back({q.value(0).toLongLong(), q.value(1).toString()});
                // The page is held in memory and the query ended before `fn` runs, because `fn`
                // issues queries of its own on the same connection and may take long over each
                // message.
                q.finish();
                if (page.empty())
                    break;
                for (const Selected &s : page) {
                    if (!fn(s))
                        return;
                }
                cursor = page.back().id;
            }
        }
    }

private:
    void prepare(QSqlQuery &q, const QString &sql)
    {
        // A date condition is added only when its bound is set. bind() tests the same two fields
        // in the same order, since the placeholders are positional; a condition added here needs
        // its value there.
        const QString where = QStringLiteral("ID > ? AND ID <= ?")
                              + (m_o.since.isEmpty() ? QString() : QStringLiteral(" AND RecvDate >= ?"))
                              + (m_o.until.isEmpty() ? QString() : QStringLiteral(" AND RecvDate <= ?"));
        // `sql` must contain %1 where the condition belongs; arg() puts it in before the statement
        // is prepared.
        if (!q.prepare(sql.arg(where)))
            throw DataError(q.lastError());
    }
    void bind(QSqlQuery &q, qint64 after, qint64 last)
    {
        int i = 0;
        q.bindValue(i++, after);
        q.bindValue(i++, last);
        if (!m_o.since.isEmpty())
            q.bindValue(i++, m_o.since);
        if (!m_o.until.isEmpty())
            q.bindValue(i++, m_o.until);
    }
    static void run(QSqlQuery &q)
    {
        if (!q.exec())
            throw DataError(q.lastError());
    }

    QSqlDatabase m_db;
    // A reference, so the options must outlive the Selection. m_db is a handle to the caller's
    // connection and has to be gone before that connection is removed.
    const ExportOptions &m_o;
    QList<std::pair<qint64, qint64>> m_ranges;
};

// The archive's file and the files SQLite keeps beside it: what an export
// must never write over, however the destination names them.
class ArchiveFiles
{
public:
    explicit ArchiveFiles(const QString &archivePath)
    {
        // An archive at a URL has no local files to protect; both lists stay empty and holds() is
        // then false for each path.
        if (isArchiveUrl(archivePath))
            return;
        for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
            const QString name = archivePath + QLatin1String(suffix);
            // The name is kept even when the file does not exist yet, since SQLite may create a
            // -wal or -journal later. The device and inode are added for those that exist now,
            // which also catches a hard link under an unrelated name.
            m_names << resolved(name);
            struct stat st {};
            if (::stat(QFile::encodeName(name).constData(), &st) == 0)
                m_files.push_back({st.st_dev, st.st_ino});
        }
    }

    // `path` is one of them: the same file (a hard or a symbolic link to
    // it), or the name one of them has or will have.
    bool holds(const QString &path) const
    {
        struct stat st {};
        // stat follows symbolic links, so a link to the archive compares equal to the archive
        // itself. When nothing exists at `path`, the comparison of names below decides.
        if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
            for (const auto &[dev, ino] : m_files) {
                if (st.st_dev == dev && st.st_ino == ino)
                    return true;
            }
        }
        return m_names.contains(resolved(path));
    }

    static QString refusal(const QString &path)
    {
        return QStringLiteral("%1 is the archive or one of its files; nothing was written over it.").arg(path);
    }

private:
    // The absolute name with every symbolic link followed, as far as the
    // links and folders exist.
    static QString resolved(const QString &path)
    {
        QFileInfo info(path);
        // A link whose target is missing has no canonical path, so it is followed by hand, one
        // link at a time. The limit of 40 ends a loop of links.
        for (int hops = 0; hops < 40 && info.isSymLink(); ++hops) {
            if (info.exists())
                return info.canonicalFilePath();
            info = QFileInfo(info.symLinkTarget());
        }
        if (info.exists())
            return info.canonicalFilePath();
        // The file itself does not exist here, but its folder may be reached through a link: with
        // /data linked to /srv/mail, /data/a.db-wal becomes /srv/mail/a.db-wal. If the folder is
        // missing too, the plain absolute path is used.
        const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
        return (dir.isEmpty() ? info.absolutePath() : dir) + QLatin1Char('/') + info.fileName();
    }

    std::vector<std::pair<dev_t, ino_t>> m_files;
    QStringList m_names;
};

// A file being written, readable by its owner only whatever the umask.
bool ownerOnly(QFileDevice &f)
{
    // Needs an open file. fchmod sets the mode exactly, where a mode given at creation would be
    // cut by the umask; the sinks call it before the first message byte is written.
    return f.handle() >= 0 && ::fchmod(f.handle(), 0600) == 0;
}

// Shared by destinationFree and EmlSink, so the names checked beforehand are the names written:
// row 42 goes to 42.eml.
QString emlPath(const QString &dir, qint64 id)
{
    return QDir(dir).filePath(QString::number(id) + QStringLiteral(".eml"));
}

// Where the messages go, one after the other.
class Sink
{
public:
    virtual ~Sink() = default;
    // False, with *error set, ends the whole export. `when` is the row's RecvDate and is invalid
    // if that text does not have the expected form.
    virtual bool write(qint64 id, const QByteArray &message, const QDateTime &when, QString *error) = 0;
    // Called once, after the last message and only if no write failed. A sink that is destroyed
    // without it has been abandoned.
    virtual bool close(QString *error) = 0;
};

class EmlSink : public Sink
{
public:
    // Keeps a reference to `archive`, which must therefore outlive the sink; exportArchive
    // declares it first.
    EmlSink(QString dir, const ArchiveFiles &archive) : m_dir(std::move(dir)), m_archive(archive) {}
    bool write(qint64 id, const QByteArray &message, const QDateTime &, QString *error) override
    {
        const QString path = emlPath(m_dir, id);
        // destinationFree compares only the destination folder with the archive. One of the files
        // inside can still be the archive, through a link or by its name, and --force would
        // otherwise let it be replaced.
        if (m_archive.holds(path)) {
            *error = ArchiveFiles::refusal(path);
            return false;
        }
        QSaveFile f(path);
        // QSaveFile writes to a temporary file and renames it in commit(), so a failure at any of
        // these steps leaves an earlier file of that name as it was. A short write counts as a
        // failure.
        if (!f.open(QIODevice::WriteOnly) || !ownerOnly(f) || f.write(message) != message.size() || !f.commit()) {
            *error = QStringLiteral("%1 cannot be written: %2").arg(f.fileName(), f.errorString());
            return false;
        }
        return true;
    }
    bool close(QString *) override { return true; }

private:
    QString m_dir;
    const ArchiveFiles &m_archive;
};

// Gathers the messages in one QSaveFile, so the destination changes only when close() commits. If
// the export stops earlier, the temporary file is dropped and an mbox that stood there is kept.
// open() must succeed before the first write().
class MboxSink : public Sink
{
public:
    explicit MboxSink(const QString &path) : m_file(path), m_writer(m_file) {}
    bool open(QString *error)
    {
        const QString folder = QFileInfo(m_file.fileName()).absolutePath();
        if (!MailFiles::makePrivateFolder(folder)) {
            *error = QStringLiteral("The folder %1 cannot be made.").arg(folder);
            return false;
        }
        if (!m_file.open(QIODevice::WriteOnly) || !ownerOnly(m_file)) {
            *error = QStringLiteral("%1 cannot be written: %2").arg(m_file.fileName(), m_file.errorString());
            return false;
        }
        return true;
    }
    bool write(qint64, const QByteArray &message, const QDateTime &when, QString *error) override
    {
        if (!m_writer.write(message, when)) {
            *error = QStringLiteral("%1 cannot be written: %2").arg(m_file.fileName(), m_file.errorString());
            return false;
        }
        return true;
    }
    bool close(QString *error) override
    {
        if (!m_file.commit()) {
            *error = QStringLiteral("%1 cannot be written: %2").arg(m_file.fileName(), m_file.errorString());
            return false;
        }
        return true;
    }

private:
    // Declared before m_writer, which is constructed on it and must be destroyed first.
    QSaveFile m_file;
    MboxWriter m_writer;
};

// Hands the messages to MaildirWriter, which needs a successful open() first. Each message is
// finished within write(), so close() has nothing left to do and messages written before a failure
// stay.
class MaildirSink : public Sink
{
public:
    bool open(const QString &dir, QString *error) { return m_writer.open(dir, error); }
    bool write(qint64, const QByteArray &message, const QDateTime &, QString *error) override
    {
        return m_writer.write(message, error);
    }
    bool close(QString *) override { return true; }

private:
    MailFiles::MaildirWriter m_writer;
};

// Refuses a destination that would lose files, before anything is written.
bool destinationFree(Selection &sel, const ExportOptions &o, const ArchiveFiles &archive, QString *error)
{
    const QFileInfo dest(o.dest);
    const QString forceHint = QStringLiteral(" Nothing was written; --force overwrites.");
    // Tested ahead of the format and of o.force, so --force cannot lift this refusal.
    if (archive.holds(o.dest)) {
        *error = ArchiveFiles::refusal(o.dest);
        return false;
    }
    switch (o.format) {
    case ExportOptions::Format::Mbox:
        // A destination of the wrong kind, here a folder and below a plain file, is refused even
        // with --force, which covers only existing messages and files.
        if (dest.isDir()) {
            *error = QStringLiteral("%1 is a folder, not an mbox file.").arg(o.dest);
            return false;
        }
        if (dest.exists() && !o.force) {
            *error = QStringLiteral("%1 exists already.").arg(o.dest) + forceHint;
            return false;
        }
        return true;
    case ExportOptions::Format::Maildir:
        if (dest.exists() && !dest.isDir()) {
            *error = QStringLiteral("%1 is a file, not a Maildir folder.").arg(o.dest);
            return false;
        }
        if (dest.isDir() && MailFiles::MaildirWriter::messageCount(o.dest) > 0 && !o.force) {
            *error = QStringLiteral("The Maildir %1 holds messages already. Nothing was written; "
                                    "--force adds to it.").arg(o.dest);
            return false;
        }
        return true;
    case ExportOptions::Format::Eml:
        break;
    }
    if (dest.exists() && !dest.isDir()) {
        *error = QStringLiteral("%1 is a file, not a folder.").arg(o.dest);
        return false;
    }
    // In a folder that does not exist yet no file can be in the way, and with --force existing
    // ones may be replaced; both cases save the pass over the selection below.
    if (!dest.isDir() || o.force)
        return true;
    qint64 taken = 0;
    QString first;
    // Looks for the file of each selected row, not for .eml files in general, so a folder holding
    // other messages is accepted. It goes through the whole selection to give the full number:
    // with three files present, the message names the first and "2 more".
    sel.forEach([&](const Selected &s) {
        const QString p = emlPath(o.dest, s.id);
        if (QFileInfo::exists(p)) {
            if (first.isEmpty())
                first = p;
            ++taken;
        }
        return true;
    });
    if (taken == 0)
        return true;
    *error = (taken == 1 ? QStringLiteral("%1 exists already.").arg(first)
                         : QStringLiteral("%1 and %2 more files exist already.").arg(first).arg(taken - 1))
             + forceHint;
    return false;
}

} // namespace

bool parseExportFormat(const QString &text, ExportOptions::Format *format, QString *error)
{
    const QString t = text.toLower();
    if (t == QLatin1String("eml"))
        *format = ExportOptions::Format::Eml;
    else if (t == QLatin1String("mbox"))
        *format = ExportOptions::Format::Mbox;
    else if (t == QLatin1String("maildir"))
        *format = ExportOptions::Format::Maildir;
    else {
        *error = QStringLiteral("Unknown export format %1 (eml, mbox or maildir)").arg(text);
        return false;
    }
    return true;
}

bool parseDateBound(const QString &text, bool endOfDay, QString *bound, QString *error)
{
    // The time is optional as a whole, and so are its seconds. The pattern checks digits and
    // separators only; 2024-02-30 or 25:00 passes it and is turned down by QDate or QTime below.
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4}-\\d{2}-\\d{2})(?:[ T](\\d{2}):(\\d{2})(?::(\\d{2}))?)?$"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    const QDate date = m.hasMatch() ? QDate::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd")) : QDate();
    QTime time;
    if (date.isValid()) {
        // Parts left out are filled towards the bound's side. As an upper bound, 2024-05-01
        // becomes 2024-05-01 23:59:59 and 2024-05-01T10:30 becomes 2024-05-01 10:30:59; as a lower
        // bound they end in 00:00:00 and 10:30:00.
        if (m.captured(2).isEmpty())
            time = endOfDay ? QTime(23, 59, 59) : QTime(0, 0, 0);
        else
            time = QTime(m.captured(2).toInt(), m.captured(3).toInt(),
                         m.captured(4).isEmpty() ? (endOfDay ? 59 : 0) : m.captured(4).toInt());
    }
    if (!date.isValid() || !time.isValid()) {
        *error = QStringLiteral("Not a date: %1 (YYYY-MM-DD, or YYYY-MM-DD HH:MM[:SS])").arg(text);
        return false;
    }
    *bound = QDateTime(date, time).toString(RecvDateForm);
    return true;
}

bool parseIdList(const QString &text, QList<std::pair<qint64, qint64>> *ranges, QString *error)
{
    QList<std::pair<qint64, qint64>> got;
    const QStringList parts = text.split(QLatin1Char(','));
    // An empty part, as in "5,,7", would give a message that shows nothing, so the whole text is
    // quoted instead.
    auto bad = [&](const QString &part) {
        *error = QStringLiteral("Not a list of message IDs: %1 (e.g. 5,7,10-20)").arg(part.isEmpty() ? text : part);
        return false;
    };
    // At most 18 digits, which always fit in a qint64, so toLongLong cannot overflow. The dash is
    // captured on its own to tell "5" (one row) from "5-" (5 and all later rows).
    static const QRegularExpression form(QStringLiteral("^(\\d{1,18})(?:(-)(\\d{1,18})?)?$"));
    for (const QString &raw : parts) {
        const QString part = raw.trimmed();
        const QRegularExpressionMatch m = form.match(part);
        if (!m.hasMatch())
            return bad(part);
        const qint64 first = m.captured(1).toLongLong();
        const qint64 last = m.captured(2).isEmpty() ? first
                            : m.captured(3).isEmpty() ? std::numeric_limits<qint64>::max()
                                                      : m.captured(3).toLongLong();
        if (first < 1 || last < first)
            return bad(part);
        got.append({first, last});
    }
    // Sorted by first ID, each range can only touch or overlap the last merged one.
    // "21-30,5,10-20" sorts to 5-5, 10-20, 21-30; since 21 <= 20 + 1 the last two join, giving 5-5
    // and 10-30.
    std::sort(got.begin(), got.end());
    QList<std::pair<qint64, qint64>> merged;
    for (const auto &r : got) {
        // An open end is tested first because adding 1 to the largest qint64 would overflow. It
        // takes in whatever ranges follow.
        if (!merged.isEmpty()
            && (merged.back().second == std::numeric_limits<qint64>::max() || r.first <= merged.back().second + 1))
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.append(r);
    }
    *ranges = merged;
    return true;
}

// The marker field goes first so that it becomes part of the header. The lone CR LF after the
// header makes the empty line, which relies on the converted header ending with a line end itself.
QByteArray reconstructedMessage(const QString &header, const QString &body)
{
    QByteArray out("X-Ordenix-Reconstructed: yes\r\n");
    out += MailText::toCrlf(header.toUtf8());
    out += "\r\n";
    out += MailText::toCrlf(body.toUtf8());
    return out;
}

bool exportArchive(const QString &archivePath, const ExportOptions &o, ExportCounts *counts, QString *error,
                   FILE *err, bool showProgress)
{
    *counts = ExportCounts();
    // Qt keeps connections by name for the whole process, and a new UUID keeps this one apart from
    // others that are open.
    const QString connection = QStringLiteral("export-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ok = false;
    {
        QSqlDatabase db = openArchiveConnection(archivePath, connection, error);
        if (!db.isOpen()) {
            *error = QStringLiteral("The archive %1 cannot be opened: %2").arg(archivePath, *error);
        } else {
            try {
                Selection sel(db, o);
                const ArchiveFiles archive(archivePath);
                // Comes before any sink is made, since making one already creates folders or opens
                // files.
                ok = destinationFree(sel, o, archive, error);
                std::unique_ptr<Sink> sink;
                if (ok) {
                    switch (o.format) {
                    case ExportOptions::Format::Eml:
                        ok = MailFiles::makePrivateFolder(o.dest);
                        if (!ok)
                            *error = QStringLiteral("The folder %1 cannot be made.").arg(o.dest);
                        sink = std::make_unique<EmlSink>(o.dest, archive);
                        break;
                    case ExportOptions::Format::Mbox: {
                        auto m = std::make_unique<MboxSink>(o.dest);
                        ok = m->open(error);
                        sink = std::move(m);
                        break;
                    }
                    case ExportOptions::Format::Maildir: {
                        auto m = std::make_unique<MaildirSink>();
                        ok = m->open(o.dest, error);
                        sink = std::move(m);
                        break;
                    }
                    }
                }
                if (ok) {
                    const qint64 total = sel.count();
                    TerminalProgress progress(QStringLiteral("Exporting"), total,
                                              showProgress ? stderr : nullptr);
                    QSqlQuery rowQuery(db);
                    if (!rowQuery.prepare(QStringLiteral("SELECT MessageHeader, MessageBody FROM Messages WHERE ID = ?")))
                        throw DataError(rowQuery.lastError());
                    sel.forEach([&](const Selected &s) {
                        QByteArray message;
                        try {
                            OriginalCheck check = OriginalCheck::NoRecord;
                            std::optional<QByteArray> original = readOriginal(db, s.id, o.maxMessageBytes, &check);
                            // An original without a source record has no hash to be compared with.
                            // It is counted as failed rather than exported unchecked, and it is
                            // not replaced by a rebuilt message either.
                            if (original && check == OriginalCheck::NoRecord)
                                throw DataError(QStringLiteral("its original has no source record to check it "
                                                               "against (see --verify)"));
                            if (original) {
                                message = std::move(*original);
                            } else {
                                // Reached when readOriginal returns nothing without throwing: the
                                // message is rebuilt from the row's header and body.
                                rowQuery.bindValue(0, s.id);
                                if (!rowQuery.exec())
                                    throw DataError(rowQuery.lastError());
                                if (rowQuery.next())
                                    message = reconstructedMessage(rowQuery.value(0).toString(),
                                                                   rowQuery.value(1).toString());
                                rowQuery.finish();
                                ++counts->reconstructed;
                            }
                        } catch (const DataError &e) {
                            // Only this message is given up: returning true moves on to the next
                            // row, and the progress still advances so that it can reach its total.
                            // A DataError thrown by the paging itself goes to the outer handler
                            // and ends the export.
                            ++counts->failed;
                            std::fprintf(err, "Message %lld was not exported: %s\n", static_cast<long long>(s.id),
                                         printableText(e.message()).toLocal8Bit().constData());
                            progress.advance(1);
                            return true;
                        }
                        const QDateTime when = QDateTime::fromString(s.recvDate, RecvDateForm);
                        // The sink has set `error`. Returning false stops forEach, and `ok` keeps
                        // close() from being called, so a partial mbox is not committed.
                        if (!sink->write(s.id, message, when, error)) {
                            ok = false;
                            return false;
                        }
                        ++counts->exported;
                        progress.advance(1, message.size());
                        return true;
                    });
                    progress.finish();
                    QString closeError;
                    // For an mbox this is the commit that puts the file in place, so its failure
                    // fails the export although each write succeeded.
                    if (ok && !sink->close(&closeError)) {
                        ok = false;
                        *error = closeError;
                    }
                }
            } catch (const DataError &e) {
                ok = false;
                *error = QStringLiteral("The archive %1 cannot be read: %2").arg(archivePath, e.message());
            }
        }
        db.close();
    }
    // Must stay outside the block above: Qt requires that no QSqlDatabase or QSqlQuery on the
    // connection is left when it is removed, and the block's end destroys them.
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

int exportCommand(const QString &archivePath, const ExportOptions &o)
{
    ExportCounts c;
    QString error;
    const bool ok = exportArchive(archivePath, o, &c, &error);
    if (!ok)
        std::fprintf(stderr, "%s\n", printableText(error).toLocal8Bit().constData());
    // An export that stopped part way still reports its counts if messages had gone to the sink;
    // one refused at the start prints the error alone.
    if (ok || c.exported > 0)
        std::printf("%lld exported (%lld rebuilt from their rows), %lld failed\n",
                    static_cast<long long>(c.exported), static_cast<long long>(c.reconstructed),
                    static_cast<long long>(c.failed));
    const bool written = outputWritten(stdout);
    // exportArchive returns true even when single messages failed, so c.failed is tested as well.
    // A false result from outputWritten for the summary also gives 1.
    return (ok && c.failed == 0 && written) ? 0 : 1;
}
