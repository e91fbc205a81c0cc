#include "app/CheckState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Larger than any record we write by far; a bigger file is not ours.
constexpr qint64 kMaxStateBytes = 64 * 1024;

// The state file names the time "finished", the history "time".
QJsonObject toJson(const CheckRecord &r, const QString &timeKey = QStringLiteral("finished"))
{
    QJsonObject o;
    o.insert(timeKey, r.finished.toUTC().toString(Qt::ISODateWithMs));
    o.insert(QStringLiteral("completed"), r.completed);
    o.insert(QStringLiteral("reason"), r.reason);
    o.insert(QStringLiteral("archived"), r.archived);
    o.insert(QStringLiteral("alreadyPresent"), r.alreadyPresent);
    o.insert(QStringLiteral("refused"), r.refused);
    o.insert(QStringLiteral("signInNeeded"), r.signInNeeded);
    return o;
}

// JSON numbers arrive as doubles, so a count is accepted only when it is whole and fits an int: 3
// passes, while 3.5, -1 and a missing key fail. On failure *out keeps its value.
bool readCount(const QJsonObject &o, const char *key, int *out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The range tests come first because converting a double outside the range of qint64 is
    // undefined; the last test drops fractions, as 3.5 becomes 3 and differs.
    if (d < 0 || d > 2147483647.0 || d != double(qint64(d)))
        return false;
    *out = int(d);
    return true;
}

// Server texts end up in the reason: keep control characters (escape
// sequences, line breaks) out of the terminal.
QString printable(const QString &s)
{
    // Replaces one character by one blank, so the length stays the same; the format category also
    // covers invisible marks such as the ones that reverse the text direction.
    QString out = s;
    for (QChar &c : out) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char(' ');
    }
    return out;
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// A record from its JSON text; nothing, with `why` set, when it is not one
// we wrote. `timeKey` names its time.
std::optional<CheckRecord> parseRecord(const QByteArray &bytes, const QString &timeKey, QString *why)
{
    const auto notOurs = [why](const QString &text) {
        *why = text;
        return std::nullopt;
    };
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return notOurs(parseError.errorString());
    if (!doc.isObject())
        return notOurs(QStringLiteral("not a JSON object"));
    const QJsonObject o = doc.object();

    CheckRecord r;
    r.finished = QDateTime::fromString(o.value(timeKey).toString(), Qt::ISODateWithMs);
    if (!r.finished.isValid())
        return notOurs(QStringLiteral("no valid time in \"%1\"").arg(timeKey));
    const QJsonValue completed = o.value(QStringLiteral("completed"));
    if (!completed.isBool())
        return notOurs(QStringLiteral("\"completed\" is not true or false"));
    r.completed = completed.toBool();
    const QJsonValue reason = o.value(QStringLiteral("reason"));
    if (!reason.isUndefined() && !reason.isString())
        return notOurs(QStringLiteral("\"reason\" is not a text"));
    r.reason = reason.toString();
    if (!readCount(o, "archived", &r.archived))
        return notOurs(QStringLiteral("\"archived\" is not a count"));
    if (!readCount(o, "alreadyPresent", &r.alreadyPresent))
        return notOurs(QStringLiteral("\"alreadyPresent\" is not a count"));
    if (!readCount(o, "refused", &r.refused))
        return notOurs(QStringLiteral("\"refused\" is not a count"));
    // Absent in the records of older versions.
    const QJsonValue signInNeeded = o.value(QStringLiteral("signInNeeded"));
    if (!signInNeeded.isUndefined() && !signInNeeded.isBool())
        return notOurs(QStringLiteral("\"signInNeeded\" is not true or false"));
    r.signInNeeded = signInNeeded.toBool(false);
    return r;
}

} // namespace

namespace {

// ${XDG_STATE_HOME:-$HOME/.local/state}/ordenix
QString stateFolder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // The XDG base directory rules: a relative path is to be ignored.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/ordenix");
}

} // namespace

QString CheckStatePath()
{
    return stateFolder() + QStringLiteral("/last-check.json");
}

QString CheckHistoryPath()
{
    return stateFolder() + QStringLiteral("/checks.jsonl");
}

namespace {

// The state folder, made private when it has to be created.
bool ensureFolder(const QString &path, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (QFileInfo::exists(folder))
        return true;
    if (!QDir().mkpath(folder)) {
        setError(error, QStringLiteral("The folder %1 could not be created.").arg(folder));
        return false;
    }
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

bool writeStateFile(const CheckRecord &r, QString *error)
{
    const QString path = CheckStatePath();
    if (!ensureFolder(path, error))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        setError(error, QStringLiteral("The state file %1 could not be written: %2").arg(path, file.errorString()));
        return false;
    }
    // Applies to the file written beside the old one, so the renamed file
    // is never readable by others, not even for a moment.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(QJsonDocument(toJson(r)).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        setError(error, QStringLiteral("The state file %1 could not be written: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

} // namespace

bool WriteCheckState(const CheckRecord &r, QString *error)
{
    return writeStateFile(r, error) && AppendCheckHistory(r, error);
}

std::optional<CheckRecord> ReadCheckState(QString *error)
{
    const QString path = CheckStatePath();
    QFile file(path);
    if (!file.exists()) {
        setError(error, QStringLiteral("No check has been recorded yet (%1 does not exist).").arg(path));
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("The state file %1 could not be read: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    const QByteArray bytes = file.read(kMaxStateBytes + 1);
    const auto notOurs = [&](const QString &why) {
        setError(error, QStringLiteral("The state file %1 is damaged (%2); the next check replaces it.").arg(path, why));
        return std::nullopt;
    };
    if (bytes.size() > kMaxStateBytes)
        return notOurs(QStringLiteral("too large"));

    QString why;
    std::optional<CheckRecord> r = parseRecord(bytes, QStringLiteral("finished"), &why);
    if (!r)
        return notOurs(why);
    return r;
}

bool ClearSignInNeeded(QString *error)
{
    std::optional<CheckRecord> r = ReadCheckState();
    if (!r || !r->signInNeeded)
        return true;
    r->signInNeeded = false;
    // The same check, not another one: the history is left as it is.
    return writeStateFile(*r, error);
}

QString FormatCheckState(const CheckRecord &r, bool json)
{
    if (json)
        return QString::fromUtf8(QJsonDocument(toJson(r)).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');

    QString outcome;
    if (r.completed)
        outcome = QStringLiteral("completed");
    else if (r.reason.isEmpty())
        outcome = QStringLiteral("not completed");
    else
        outcome = QStringLiteral("not completed: ") + printable(r.reason);

    QString text = QStringLiteral("Last check:      %1\n"
                                  "Outcome:         %2\n"
                                  "Archived:        %3\n"
                                  "Already present: %4\n"
                                  "Refused:         %5\n")
                       .arg(r.finished.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")), outcome)
                       .arg(r.archived)
                       .arg(r.alreadyPresent)
                       .arg(r.refused);
    if (r.signInNeeded)
        text += QStringLiteral("Sign-in:         needed: sign in again with File > Properties > Sign In..., "
                               "or ordenix-server --authorize\n");
    return text;
}

QString CheckOutcomeText(const CheckRecord &r)
{
    if (r.completed)
        return QStringLiteral("completed");
    if (r.signInNeeded)
        return QStringLiteral("sign-in needed");
    return QStringLiteral("not completed");
}

// --- The history of checks -------------------------------------------------

namespace {

// No line of a record is shorter: below this many bytes a line the file
// cannot hold the lines that would make it too long, so they are not counted.
constexpr qint64 kSmallestLineBytes = 100;
// Of a history larger than this (not one we wrote) only the end is read.
constexpr qint64 kMaxHistoryReadBytes = 64 * 1024 * 1024;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= n;
    }
    return true;
}

// Reads `size` bytes from the start of the file; empty on failure.
QByteArray readWhole(int fd, qint64 size, bool *ok)
{
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(size - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    *ok = done == size;
    return bytes;
}

// The line breaks in the file's first `size` bytes, read in blocks.
qint64 countLines(int fd, qint64 size)
{
    char block[64 * 1024];
    qint64 lines = 0;
    for (qint64 at = 0; at < size;) {
        const ssize_t n = ::pread(fd, block, sizeof block, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        lines += std::count(block, block + n, '\n');
        at += n;
    }
    return lines;
}

// Replaces the history (open as `fd`, locked, `size` bytes, ending in a line
// break) with its newest `keep` lines, atomically.
bool keepNewest(int fd, qint64 size, const QString &path, int keep, QString *error)
{
    const auto fail = [&](const QString &why) {
        setError(error, QStringLiteral("The check history %1 could not be shortened: %2").arg(path, why));
        return false;
    };
    bool ok = false;
    const QByteArray all = readWhole(fd, size, &ok);
    if (!ok)
        return fail(systemError());
    // Back from the last line break, which ends the newest line.
    qsizetype start = 0;
    int seen = 0;
    for (qsizetype i = all.size() - 2; i >= 0; --i) {
        if (all.at(i) == '\n' && ++seen == keep) {
            start = i + 1;
            break;
        }
    }
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return fail(out.errorString());
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    out.write(all.constData() + start, all.size() - start);
    if (!out.commit())
        return fail(out.errorString());
    return true;
}

} // namespace

bool AppendCheckHistory(const CheckRecord &r, QString *error, int cap)
{
    const QString path = CheckHistoryPath();
    if (!ensureFolder(path, error))
        return false;
    const auto fail = [&](const QString &why) {
        setError(error, QStringLiteral("The check history %1 could not be written: %2").arg(path, why));
        return false;
    };
    const QByteArray name = QFile::encodeName(path);
    const QByteArray line = QJsonDocument(toJson(r, QStringLiteral("time"))).toJson(QJsonDocument::Compact) + '\n';
    // A process that shortens the file renames a new one over it; one that
    // waited for the lock meanwhile opens the new file and tries again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return fail(systemError());
        const auto closeFile = qScopeGuard([fd] { ::close(fd); });
        // Held only while a line is written, or the file shortened.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR)
                return fail(systemError());
        }
        struct stat opened, named;
        if (::fstat(fd, &opened) != 0)
            return fail(systemError());
        if (::stat(name.constData(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
            continue;
        if (!S_ISREG(opened.st_mode))
            return fail(QStringLiteral("it is not a regular file"));
        if ((opened.st_mode & 07777) != 0600 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            return fail(systemError());

        QByteArray bytes = line;
        // A line cut short (the program ended while writing it) stays apart
        // from the next one.
        char last = '\n';
        if (opened.st_size > 0 && ::pread(fd, &last, 1, opened.st_size - 1) == 1 && last != '\n')
            bytes.prepend('\n');
        if (!writeAll(fd, bytes))
            return fail(systemError());

        const qint64 size = qint64(opened.st_size) + bytes.size();
        if (cap < 1)
            return true;
        const qint64 shortenAt = qint64(cap) + qMax(1, cap / 10);
        if (size < shortenAt * kSmallestLineBytes || countLines(fd, size) < shortenAt)
            return true;
        return keepNewest(fd, size, path, cap, error);
    }
    return fail(QStringLiteral("it was replaced again and again while it was written"));
}

QList<CheckRecord> ReadCheckHistory(int count, QString *error)
{
    const QString path = CheckHistoryPath();
    QFile file(path);
    if (!file.exists()) {
        setError(error, QStringLiteral("No check has been recorded yet (%1 does not exist).").arg(path));
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("The check history %1 could not be read: %2").arg(path, file.errorString()));
        return {};
    }
    const qint64 size = file.size();
    const bool tailOnly = size > kMaxHistoryReadBytes;
    if (tailOnly)
        file.seek(size - kMaxHistoryReadBytes);
    const QByteArray bytes = file.read(kMaxHistoryReadBytes);
    qsizetype end = bytes.size();
    // Its first line, when only the end is read, is part of one.
    const qsizetype first = tailOnly ? bytes.indexOf('\n') + 1 : 0;

    QList<CheckRecord> records;
    QString why;
    while (end > first && (count <= 0 || records.size() < count)) {
        qsizetype start = bytes.lastIndexOf('\n', end - 1);
        start = start < first ? first : start + 1;
        const QByteArray line = bytes.mid(start, end - start).trimmed();
        end = start > first ? start - 1 : first;
        if (line.isEmpty())
            continue;
        if (std::optional<CheckRecord> r = parseRecord(line, QStringLiteral("time"), &why))
            records.append(*r);
    }
    return records;
}

QString FormatHistoryLine(const CheckRecord &r, bool json)
{
    if (json)
        return QString::fromUtf8(QJsonDocument(toJson(r, QStringLiteral("time"))).toJson(QJsonDocument::Compact))
            + QLatin1Char('\n');
    QString line = QStringLiteral("%1  %2  archived %3, already present %4, refused %5")
                       .arg(r.finished.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")),
                            CheckOutcomeText(r))
                       .arg(r.archived)
                       .arg(r.alreadyPresent)
                       .arg(r.refused);
    if (!r.completed && !r.reason.isEmpty())
        line += QStringLiteral(": ") + printable(r.reason);
    return line + QLatin1Char('\n');
}
