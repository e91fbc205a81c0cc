/*
 * Confines the calling process for good: enterSandbox() lowers its resource limits, gives up
 * gaining privileges, and last loads a seccomp filter over its system calls. The order is needed,
 * since the filter refuses any later change of limits. closeInheritedDescriptors() is a separate
 * step that belongs before it, because its fallback loop goes by the descriptor limit that
 * enterSandbox() lowers. A failure is reported through the return value and a text, and steps
 * already taken stay in force.
 */
#include "extract/Sandbox.h"

#include <seccomp.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace {

bool setLimit(int resource, rlim_t soft, rlim_t hard)
{
    const struct rlimit limit = {soft, hard};
    return ::setrlimit(resource, &limit) == 0;
}

struct Rule {
    const char *name;
    uint32_t action;
};

int syscallNumber(const char *name)
{
    return seccomp_syscall_resolve_name(name);
}

// Adds a rule for a system call this architecture has; one it lacks
// (open on some, say) needs none.
bool addRule(scmp_filter_ctx ctx, uint32_t action, const char *name, std::vector<scmp_arg_cmp> args = {})
{
    const int nr = syscallNumber(name);
    if (nr == __NR_SCMP_ERROR)
        return true;
    // Conditions given in one rule must all hold for it to match; without conditions the rule
    // matches each use of the call.
    const int rc = seccomp_rule_add_array(ctx, action, nr, unsigned(args.size()), args.empty() ? nullptr : args.data());
    return rc == 0;
}

// Builds a filter that allows what no rule names, then loads it. The ids and flags it compares are
// fixed when it is built, so it has to run in the very process it is meant for.
bool installFilter(QString *why)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) {
        *why = QStringLiteral("seccomp_init failed");
        return false;
    }
    const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
    // ENOSYS says that the kernel lacks the call, so the C library falls back from clone3 to
    // clone. The flags of clone3 and openat2 lie in memory, which a filter cannot read; those of
    // clone and openat are plain arguments it can test.
    const uint32_t absent = SCMP_ACT_ERRNO(ENOSYS);
    const uint32_t kill = SCMP_ACT_KILL_PROCESS;
    bool ok = true;
    static const char *const kDenied[] = {
        // the network
        "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4", "sendto", "sendmsg",
        "sendmmsg", "getsockopt", "setsockopt", "shutdown",
        // files and paths changed
        "creat", "unlink", "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir",
        "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "link", "linkat",
        "symlink", "symlinkat", "truncate", "ftruncate", "mknod", "mknodat", "utime", "utimes",
        "utimensat", "futimesat", "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr",
        "fremovexattr", "open_by_handle_at", "name_to_handle_at", "fallocate", "memfd_create",
        // new processes
        "fork", "vfork",
        // other processes, limits, the system
        "pidfd_open", "pidfd_send_signal", "pidfd_getfd", "rt_sigqueueinfo", "rt_tgsigqueueinfo", "setrlimit",
        "mount", "umount2", "pivot_root", "chroot", "swapon", "swapoff", "reboot", "sethostname",
        "setdomainname", "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "acct", "quotactl",
        "unshare", "setns", "bpf", "perf_event_open", "keyctl", "add_key", "request_key", "userfaultfd",
        "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "iopl", "ioperm",
        "io_uring_setup", "io_uring_enter", "io_uring_register", "fanotify_init", "inotify_init",
        "inotify_init1", "mq_open", "msgget", "shmget", "semget", "setuid", "setgid", "setreuid", "setregid",
        "setresuid", "setresgid", "setgroups", "setfsuid", "setfsgid", "capset", "personality",
        "move_pages", "migrate_pages", "mbind", "lookup_dcookie", "vhangup", "syslog",
    };
    // addRule() stands before "&& ok" so that it runs for each name even after a failure.
    for (const char *name : kDenied)
        ok = addRule(ctx, deny, name) && ok;
    for (const char *name : {"clone3", "openat2"})
        ok = addRule(ctx, absent, name) && ok;
    // These calls end the process at once and do not return an error.
    for (const char *name : {"execve", "execveat", "ptrace", "process_vm_readv", "process_vm_writev"})
        ok = addRule(ctx, kill, name) && ok;

    // Opening for writing, creating or truncating, whatever the path.
    for (unsigned flag : {unsigned(O_WRONLY), unsigned(O_RDWR), unsigned(O_CREAT), unsigned(O_TRUNC)}) {
        // Matches when (flags & flag) == flag, with one rule per flag because any one of them is
        // enough. O_WRONLY | O_CREAT is refused twice over, while a plain O_RDONLY, which is 0,
        // matches none.
        ok = addRule(ctx, deny, "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)}) && ok;
        ok = addRule(ctx, deny, "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)}) && ok;
    }
    // A thread may be made (clone with CLONE_THREAD), a process may not.
    ok = addRule(ctx, deny, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)}) && ok;
    // Signals to itself only (abort() raises SIGABRT through tgkill).
    const scmp_datum_t self = scmp_datum_t(::getpid());
    // The first argument of each is compared with this process's own id, and any other value is
    // refused.
    ok = addRule(ctx, deny, "kill", {SCMP_A0(SCMP_CMP_NE, self)}) && ok;
    ok = addRule(ctx, deny, "tkill", {SCMP_A0(SCMP_CMP_NE, self)}) && ok;
    ok = addRule(ctx, deny, "tgkill", {SCMP_A0(SCMP_CMP_NE, self)}) && ok;
    // Limits may be read (prlimit64 without a new limit), not set.
    ok = addRule(ctx, deny, "prlimit64", {SCMP_A2(SCMP_CMP_NE, 0)}) && ok;

    if (!ok) {
        seccomp_release(ctx);
        *why = QStringLiteral("a seccomp rule could not be added");
        return false;
    }
    // The kernel takes its own copy, so the context can be released whether or not loading worked.
    // The filter binds the calling thread and the threads it starts later. libseccomp returns a
    // negative errno, hence -rc below.
    const int rc = seccomp_load(ctx);
    seccomp_release(ctx);
    if (rc != 0) {
        *why = QStringLiteral("seccomp_load failed: %1").arg(QString::fromLocal8Bit(std::strerror(-rc)));
        return false;
    }
    return true;
}

} // namespace

// Closes every descriptor from 3 up and leaves standard input, output and error open.
void closeInheritedDescriptors()
{
#ifdef SYS_close_range
    // Falls through to the loop when the running kernel does not know the call.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    struct rlimit limit;
    // The loop tries at most 65536 numbers, also when the limit is infinite or cannot be read.
    // Closing a number that is not open does no harm.
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? int(std::min<rlim_t>(limit.rlim_cur, 65536))
                        : 65536;
    for (int fd = 3; fd < top; ++fd)
        ::close(fd);
}

// Returns true only when all required steps worked. After false the process may be partly
// confined, as nothing is rolled back. The why pointer may be null.
bool enterSandbox(const SandboxLimits &limits, QString *why)
{
    QString unused;
    if (!why)
        why = &unused;
    const rlim_t memory = rlim_t(limits.memoryBytes);
    // At least one second; a limit of 20 gives 20 soft and 21 hard, so SIGXCPU comes a second
    // before SIGKILL.
    const rlim_t cpu = rlim_t(limits.cpuSeconds < 1 ? 1 : limits.cpuSeconds);
    struct Step {
        int resource;
        rlim_t soft;
        rlim_t hard;
        const char *name;
    };
    // Soft and hard limits are equal except for processor time, so the process cannot raise them
    // again by itself. A file size of 0 stops files from growing but does not affect writing to a
    // pipe.
    const Step steps[] = {
        {RLIMIT_AS, memory, memory, "RLIMIT_AS"},
        {RLIMIT_CPU, cpu, cpu + 1, "RLIMIT_CPU"},
        {RLIMIT_FSIZE, 0, 0, "RLIMIT_FSIZE"},
        {RLIMIT_NOFILE, rlim_t(limits.openFiles), rlim_t(limits.openFiles), "RLIMIT_NOFILE"},
        {RLIMIT_CORE, 0, 0, "RLIMIT_CORE"},
        {RLIMIT_MEMLOCK, 0, 0, "RLIMIT_MEMLOCK"},
        {RLIMIT_MSGQUEUE, 0, 0, "RLIMIT_MSGQUEUE"},
    };
    for (const Step &step : steps) {
        if (!setLimit(step.resource, step.soft, step.hard)) {
            *why = QStringLiteral("%1: %2").arg(QLatin1String(step.name), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    setLimit(RLIMIT_NPROC, 0, 0); // refused by some systems; the filter stops new processes anyway
    // Without this the kernel refuses a seccomp filter from an unprivileged process.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *why = QStringLiteral("PR_SET_NO_NEW_PRIVS: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Keeps other processes of the same user from attaching to this one, and rules out core dumps.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        *why = QStringLiteral("PR_SET_DUMPABLE: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // This has to be last: the filter denies setrlimit, and prlimit64 with a new limit, which the
    // steps above depend on.
    return installFilter(why);
}
