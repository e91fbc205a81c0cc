#pragma once
// The walls ordenix-extract puts up around itself before it reads a byte
// of its request. Linux only.
//
// Resource limits: address space (RLIMIT_AS) as given; processor time
// (RLIMIT_CPU) as given, SIGXCPU then SIGKILL a second later; no file
// written (RLIMIT_FSIZE 0); 32 open files; no core file; no new process
// (RLIMIT_NPROC 0, which the kernel does not apply to root); no locked
// memory, no message queues.
// prctl: no new privileges; not dumpable (no debugger, no core).
// seccomp (libseccomp, everything else allowed):
//   - EPERM: sockets and what is done with them (socket, socketpair,
//     connect, bind, listen, accept, send*), every open for writing
//     (open/openat with O_WRONLY, O_RDWR, O_CREAT or O_TRUNC; creat),
//     every change to a path or file (unlink, rename, mkdir, rmdir, chmod,
//     chown, link, symlink, truncate, ftruncate, mknod, utime*, *xattr),
//     new processes (fork, vfork, clone without CLONE_THREAD), signals to
//     any process but itself, raising a limit, and what no extraction
//     needs (mount, namespaces, io_uring, bpf, keyrings, modules, ...);
//   - ENOSYS: clone3 and openat2 (their flags cannot be looked into; the C
//     library falls back to clone and openat);
//   - the process is killed (SIGSYS): execve, execveat, ptrace,
//     process_vm_readv/writev.
#include <QString>
#include <QtGlobal>

struct SandboxLimits {
    qint64 memoryBytes = 1LL << 30;
    int cpuSeconds = 20;
    int openFiles = 32;
};

// Puts up the walls; false (with why) when one of them could not be.
// RLIMIT_NPROC is tried and its failure ignored.
bool enterSandbox(const SandboxLimits &limits, QString *why);

// Closes every descriptor above standard error.
void closeInheritedDescriptors();
