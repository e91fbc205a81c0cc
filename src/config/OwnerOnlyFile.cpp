/*
 * Opens a file for reading, judges it by its type, owner, rights and size, and only then reads it
 * into memory. The checks run in that order and the first that fails decides the answer, which
 * then carries no bytes. Messages are left to the caller, with fileKindText and permissionsText to
 * help word them.
 */
#include "config/OwnerOnlyFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes the descriptor on every way out of readOwnerOnlyFile. Copying is barred because two
// owners would close it twice.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

OwnerOnlyRead problem(OwnerOnlyRead::Problem p, int error = 0, mode_t mode = 0)
{
    OwnerOnlyRead r;
    r.problem = p;
    r.error = error;
    r.mode = mode;
    return r;
}

} // namespace

QString fileKindText(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO (named pipe)");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QString permissionsText(mode_t mode)
{
    // The mask drops the file type: 0100640 gives "640". Padding keeps three digits, so 0004 gives
    // "004".
    return QString::number(mode & 0777, 8).rightJustified(3, QLatin1Char('0'));
}

OwnerOnlyRead readOwnerOnlyFile(const QString &path, const OwnerOnlyRules &rules)
{
    using Problem = OwnerOnlyRead::Problem;
    const QByteArray name = QFile::encodeName(path);
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!rules.followSymlinks)
        flags |= O_NOFOLLOW;
    FileDescriptor fd(::open(name.constData(), flags));
    if (fd.get() < 0) {
        // Kept at once, because the stat call below may overwrite errno.
        const int err = errno;
        // A socket cannot be opened at all; say what it is all the same.
        struct stat st {};
        // lstat looks at the link itself, so a refused link is reported as one.
        const int found = rules.followSymlinks ? ::stat(name.constData(), &st) : ::lstat(name.constData(), &st);
        if (found == 0 && S_ISLNK(st.st_mode))
            return problem(Problem::SymbolicLink, err, st.st_mode);
        if (found == 0 && !S_ISREG(st.st_mode))
            return problem(Problem::NotRegular, err, st.st_mode);
        return problem(Problem::CannotRead, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return problem(Problem::CannotRead, errno);
    if (!S_ISREG(st.st_mode))
        return problem(Problem::NotRegular, 0, st.st_mode);
    if (rules.requireOwner && st.st_uid != ::geteuid()) {
        OwnerOnlyRead r = problem(Problem::OtherOwner, 0, st.st_mode);
        r.owner = st.st_uid;
        return r;
    }
    // Any bit for group or others refuses the file: 0640 leaves 040, 0600 leaves 0.
    if (st.st_mode & 077)
        return problem(Problem::OpenToOthers, 0, st.st_mode);
    if (st.st_size > rules.maxBytes)
        return problem(Problem::TooLarge, 0, st.st_mode);

    OwnerOnlyRead r;
    r.mode = st.st_mode;
    r.owner = st.st_uid;
    char buffer[4096];
    // The file may grow after fstat, so the limit is watched here too. At exactly maxBytes one
    // more read tells the end from excess.
    while (r.bytes.size() <= rules.maxBytes) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return problem(Problem::CannotRead, errno, st.st_mode);
        if (got == 0)
            break;
        r.bytes.append(buffer, qsizetype(got));
    }
    if (r.bytes.size() > rules.maxBytes)
        return problem(Problem::TooLarge, 0, st.st_mode);
    return r;
}
