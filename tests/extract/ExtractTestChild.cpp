// ordenix-extract-test: ordenix-extract with request kinds that misbehave
// on purpose, to show what the sandbox and the parent do about them. Built
// only here, never installed, never found by extractorProgram().
#include "ExtractTestKinds.h"

#include "extract/ExtractChild.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>

extern char **environ;

namespace {

// Reads errno, so it must run directly after the failing call. Any result from 0 up counts as
// success, whether a descriptor, a process id or plain 0; a failure gives the error's name, such
// as EPERM.
QString outcomeOf(int rc)
{
    if (rc >= 0)
        return QStringLiteral("ok");
    const char *name = strerrorname_np(errno);
    return QString::fromLatin1(name ? name : "?");
}

// Every call the filter answers with an error, one line each: "name result".
QString probe(const QString &victim)
{
    const QByteArray path = victim.toLocal8Bit();
    const QByteArray dir = QFileInfo(victim).absolutePath().toLocal8Bit();
    QStringList lines;
    auto line = [&lines](const char *name, int rc) { lines << QStringLiteral("%1 %2").arg(QLatin1String(name), outcomeOf(rc)); };
    // The calls run in sequence on one victim file, so one that got through would change later
    // answers: after a successful unlink, rename would report ENOENT.
    line("socket-inet", ::socket(AF_INET, SOCK_STREAM, 0));
    line("socket-unix", ::socket(AF_UNIX, SOCK_STREAM, 0));
    line("open-write", ::open(path.constData(), O_WRONLY));
    line("open-rdwr", ::open(path.constData(), O_RDWR));
    line("open-create", ::open((dir + "/created").constData(), O_RDONLY | O_CREAT, 0600));
    line("openat-truncate", ::openat(AT_FDCWD, path.constData(), O_RDONLY | O_TRUNC));
    line("creat", ::creat((dir + "/creat").constData(), 0600));
    line("unlink", ::unlink(path.constData()));
    line("rename", ::rename(path.constData(), (dir + "/renamed").constData()));
    line("mkdir", ::mkdir((dir + "/sub").constData(), 0700));
    line("chmod", ::chmod(path.constData(), 0777));
    line("truncate", ::truncate(path.constData(), 0));
    line("symlink", ::symlink(path.constData(), (dir + "/symlink").constData()));
    line("link", ::link(path.constData(), (dir + "/hardlink").constData()));
    const pid_t pid = ::fork();
    // If the fork is allowed, the copy must leave at once without clean-up, or it would go on and
    // answer the request a second time.
    if (pid == 0)
        ::_exit(0);
    line("fork", pid);
    // Signal 0 only asks whether signalling is permitted; the parent receives nothing.
    line("kill-parent", ::kill(::getppid(), 0));
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    line("raise-cpu-limit", ::setrlimit(RLIMIT_CPU, &unlimited));
    // Reading stays allowed: the libraries read their data files.
    const int fd = ::open(path.constData(), O_RDONLY);
    line("open-read", fd);
    if (fd >= 0)
        ::close(fd);
    return lines.join(u'\n');
}

// Returns true with result filled in. The looping kinds never come back, and the default returns
// false for a kind not listed here.
bool testKinds(const ChildRequest &request, ExtractedText &result)
{
    result.status = ExtractedText::Status::Indexed;
    result.format = QStringLiteral("test");
    switch (request.header.kind) {
    case TestKind::Probe:
        result.text = probe(request.fileName);
        return true;
    case TestKind::Exec:
        ::execl("/bin/true", "true", static_cast<char *>(nullptr));
        // execl returns only on failure, so -1 is passed to pick the errno branch.
        result.text = QStringLiteral("execl returned: %1").arg(outcomeOf(-1));
        return true;
    case TestKind::Ptrace:
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Reached whenever ptrace returns at all, whatever it answered.
        result.text = QStringLiteral("ptrace returned");
        return true;
    case TestKind::Loop: {
        // Without volatile the compiler could drop a loop that has no visible effect.
        volatile quint64 n = 0;
        for (;;)
            n = n + 1;
    }
    case TestKind::Sleep:
        // pause returns after a handled signal, hence the loop.
        for (;;)
            ::pause();
    case TestKind::Allocate:
        for (;;) {
            char *block = new char[16 << 20];
            // Writing to the block makes the system supply real pages instead of only reserving
            // addresses.
            std::memset(block, 1, 16 << 20);
        }
    case TestKind::Flood: {
        static char chunk[65536];
        std::memset(chunk, 'x', sizeof chunk);
        for (;;) {
            // A failed write, for instance to a closed pipe, is the one way out of this loop.
            if (::write(1, chunk, sizeof chunk) < 0)
                ::_exit(1);
        }
    }
    case TestKind::Crash:
        ::raise(SIGSEGV);
        // Reached only if the signal did not end the process.
        return false;
    case TestKind::Environment: {
        QStringList lines;
        for (char **e = environ; *e; ++e)
            lines << QString::fromLocal8Bit(*e);
        char cwd[4096] = {};
        lines << QStringLiteral("cwd=%1").arg(QString::fromLocal8Bit(::getcwd(cwd, sizeof cwd) ? cwd : "?"));
        int open = 0;
        // F_GETFD fails on a closed descriptor, so this counts the open ones, standard streams
        // included, below 1024.
        for (int fd = 0; fd < 1024; ++fd)
            open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
        lines << QStringLiteral("open-descriptors=%1").arg(open);
        result.text = lines.join(u'\n');
        return true;
    }
    // The length is passed because the literal contains zero bytes. Exit code 0 after a full write
    // means that the bytes alone, not the exit code, show the reply is bad.
    case TestKind::Garbage:
        ::_exit(::write(1, "OXA1\x00\x00\x00\x00\x09\x00\x00\x00", 12) == 12 ? 0 : 1);
    default:
        return false;
    }
}

} // namespace

int main(int argc, char **argv)
{
    return runExtractChild(argc, argv, testKinds);
}
