/*
 * Reads and writes mail kept one message per file, in folders of .eml files and in Maildirs.
 * Reading goes in two steps: the listing functions only collect and order paths, and
 * readMessageFile() later opens, checks and converts each one, so an odd entry is refused there
 * with a reason. That function and looksLikeMbox() both get at a file through openRegularFile().
 * MaildirWriter goes the other way: its open() makes the folders and sets the host part of the
 * names, so it has to succeed before write() is called. Messages have CR LF line ends in memory,
 * and the writer stores them with LF.
 */
#include "transfer/MailFiles.h"

#include "transfer/MailText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MailFiles {

namespace {

QString notRegularReason(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device, not a regular file");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket, not a regular file");
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder, not a message file");
    return QStringLiteral("it is not a regular file");
}

} // namespace

// On success `f` owns the descriptor and closes it with itself; on failure the descriptor is
// closed here and `reason` is set.
bool openRegularFile(QFile &f, QString *reason)
{
    // Opened without waiting (a FIFO would wait for a writer) and looked at
    // through the open descriptor, so what is read is what was looked at.
    const int fd = ::open(QFile::encodeName(f.fileName()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        *reason = e == ELOOP ? QStringLiteral("it cannot be read: its symbolic links lead round in a loop")
                             : QStringLiteral("it cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(e)));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = notRegularReason(st.st_mode);
        ::close(fd);
        return false;
    }
    // Not waiting was wanted for the open alone, so the flag is taken off again before anything is
    // read. A failing fcntl is passed over, as the file is known to be regular by now.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *reason = QStringLiteral("it cannot be read: %1").arg(f.errorString());
        ::close(fd);
        return false;
    }
    return true;
}

// A non-empty `reason` means refused, and `bytes` is then empty; callers test `reason` first.
FileMessage readMessageFile(const QString &path, qint64 maxBytes)
{
    FileMessage m;
    QFile f(path);
    if (!openRegularFile(f, &m.reason))
        return m;
    // Checked before reading, so a huge file is not loaded just to be refused. A file of exactly
    // `maxBytes` passes.
    if (f.size() > maxBytes) {
        m.reason = QStringLiteral("it is larger than the limit of %1 MB")
                       .arg(double(maxBytes) / (1024.0 * 1024.0), 0, 'f', 1);
        return m;
    }
    const QByteArray raw = f.readAll();
    // readAll() returns what it got even when reading breaks off, so only the error state tells a
    // cut message from a whole one.
    if (f.error() != QFileDevice::NoError) {
        m.reason = QStringLiteral("it cannot be read: %1").arg(f.errorString());
        return m;
    }
    m.reason = MailText::notMailReason(raw);
    if (!m.reason.isEmpty())
        return m;
    m.bytes = MailText::toCrlf(raw);
    // The limit is checked again because toCrlf() can lengthen the text: 100 bytes with ten lone
    // LFs become 110, which is over a limit of 105.
    if (m.bytes.size() > maxBytes) {
        m.bytes.clear();
        m.reason = QStringLiteral("it is larger than the limit of %1 MB")
                       .arg(double(maxBytes) / (1024.0 * 1024.0), 0, 'f', 1);
    }
    return m;
}

// A file that cannot be opened gives false, not an error; importPath() then hands it to
// readMessageFile(), which reports the reason.
bool looksLikeMbox(const QString &path)
{
    QFile f(path);
    QString reason;
    if (!openRegularFile(f, &reason))
        return false;
    return MailText::isFromLine(f.peek(5));
}

bool isMaildir(const QString &dir)
{
    // Either folder is enough, and tmp/ plays no part.
    const QDir d(dir);
    return QFileInfo(d.filePath(QStringLiteral("cur"))).isDir()
           || QFileInfo(d.filePath(QStringLiteral("new"))).isDir();
}

QStringList maildirFiles(const QString &dir)
{
    QStringList out;
    for (const char *sub : {"cur", "new"}) {
        QDir d(QDir(dir).filePath(QLatin1String(sub)));
        // Every entry but the hidden ones and folders: one that is no
        // message file (a FIFO, a device, a broken link) is refused by name
        // when it is read, not passed over without a word.
        const QStringList names = d.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden,
                                              QDir::Name);
        for (const QString &n : names) {
            if (!n.startsWith(QLatin1Char('.')))
                out << d.filePath(n);
        }
    }
    // Compared by file name, not by path, so that cur/ and new/ are merged into one sequence:
    // new/100.a comes before cur/200.b. Sorting whole paths would put all of cur/ first.
    std::sort(out.begin(), out.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).fileName() < QFileInfo(b).fileName();
    });
    return out;
}

// The flags after the marker change as a message is read or answered, while the part before it
// stays: "100.a.host:2,S" and "100.a.host:2,RS" both give "100.a.host". A name without a marker is
// returned whole.
QString maildirUniqueName(const QString &fileName)
{
    qsizetype cut = fileName.indexOf(QLatin1String(":2,"));
    if (cut < 0)
        cut = fileName.indexOf(QLatin1String("!2,"));
    return cut < 0 ? fileName : fileName.left(cut);
}

QStringList emlFiles(const QString &dir)
{
    QDir d(dir);
    QStringList out;
    const QStringList names = d.entryList({QStringLiteral("*.eml"), QStringLiteral("*.EML")},
                                          QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &n : names)
        out << n;
    // Takes off the four characters of the ending, which the name filters guarantee; `ok` is false
    // when the rest is no number.
    auto number = [](const QString &name, bool *ok) {
        return name.left(name.size() - 4).toLongLong(ok);
    };
    std::sort(out.begin(), out.end(), [&](const QString &a, const QString &b) {
        bool okA = false, okB = false;
        const qint64 na = number(a, &okA), nb = number(b, &okB);
        // By value, so 2.eml comes before 10.eml, which a text comparison would turn round.
        if (okA && okB)
            return na < nb;
        if (okA != okB)
            return okA;
        return a < b;
    });
    out.removeDuplicates();
    // The folder is put in front only now, since the sorting above needs the bare names.
    for (QString &n : out)
        n = d.filePath(n);
    return out;
}

// Goes up until it meets a folder that exists, then makes the missing ones on the way back down.
// With /a present, /a/b/c makes /a/b and then /a/b/c; /a keeps the mode it has.
bool makePrivateFolder(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (QFileInfo(absolute).isDir())
        return true;
    const QString parent = QFileInfo(absolute).path();
    if (parent != absolute && !makePrivateFolder(parent))
        return false;
    const QByteArray name = QFile::encodeName(absolute);
    if (::mkdir(name.constData(), 0700) != 0)
        return QFileInfo(absolute).isDir();   // made by someone else meanwhile
    // The umask may have taken bits the owner needs.
    return ::chmod(name.constData(), 0700) == 0;
}

bool MaildirWriter::open(const QString &dir, QString *error)
{
    m_dir = dir;
    for (const char *sub : {"tmp", "new", "cur"}) {
        const QString path = QDir(dir).filePath(QLatin1String(sub));
        if (!makePrivateFolder(path)) {
            *error = QStringLiteral("the folder %1 cannot be made").arg(path);
            return false;
        }
    }
    // '/' and ':' would break the file name.
    m_host = QSysInfo::machineHostName();
    // Replaced by their octal codes, so "a:b" becomes "a\072b".
    m_host.replace(QLatin1Char('/'), QStringLiteral("\\057")).replace(QLatin1Char(':'), QStringLiteral("\\072"));
    if (m_host.isEmpty())
        m_host = QStringLiteral("localhost");
    return true;
}

bool MaildirWriter::write(const QByteArray &message, QString *error)
{
    // The name joins seconds, the milliseconds written as six digits of microseconds (5 ms gives
    // 005000), the process ID, a counter and the host. The counter keeps two messages of the same
    // millisecond apart.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Fixed widths: the names sort in the order the messages were written.
    const QString unique = QStringLiteral("%1.M%2P%3Q%4.%5")
                               .arg(now / 1000)
                               .arg((now % 1000) * 1000, 6, 10, QLatin1Char('0'))
                               .arg(::getpid())
                               .arg(++m_count, 9, 10, QLatin1Char('0'))
                               .arg(m_host);
    const QString tmp = QDir(m_dir).filePath(QStringLiteral("tmp/") + unique);
    const QString cur = QDir(m_dir).filePath(QStringLiteral("cur/") + unique + QStringLiteral(":2,S"));
    // Made 0600 at once (not first as the umask allows, then narrowed).
    const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("%1 cannot be written: %2").arg(tmp, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QFile f;
    // The umask also applies to the mode given to open(), so fchmod() restores any owner bit it
    // took.
    if (::fchmod(fd, 0600) != 0 || !f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        *error = QStringLiteral("%1 cannot be written: %2").arg(tmp, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        QFile::remove(tmp);
        return false;
    }
    const QByteArray lf = MailText::toLf(message);
    // QFile buffers what is written, so a full disk may show only at the flush; without it the
    // failure would be missed and a cut file moved into cur/.
    if (f.write(lf) != lf.size() || !f.flush()) {
        *error = QStringLiteral("%1 cannot be written: %2").arg(tmp, f.errorString());
        f.close();
        QFile::remove(tmp);
        return false;
    }
    f.close();
    // Closed and complete before it gets its final name. Each failure from here back to the
    // creation of the file removes it from tmp/.
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(cur).constData()) != 0) {
        *error = QStringLiteral("%1 cannot be moved into cur/").arg(tmp);
        QFile::remove(tmp);
        return false;
    }
    return true;
}

// Counts what maildirFiles() lists, so an entry that would be refused when read counts too; a
// missing folder gives 0.
qint64 MaildirWriter::messageCount(const QString &dir)
{
    return maildirFiles(dir).size();
}

} // namespace MailFiles
