#pragma once
// The process holds the POP3 password in memory: it must never end up in a
// core file, nor be readable by another user's debugger.
#include <sys/prctl.h>
#include <sys/resource.h>

// Turns off core files and makes the process not dumpable (which also stops
// other users' tools from attaching with ptrace). Call first thing in main.
// Returns false when the system refused either step.
inline bool MakeProcessUndumpable()
{
    bool ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    struct rlimit none = {0, 0};
    ok = ::setrlimit(RLIMIT_CORE, &none) == 0 && ok;
    return ok;
}
