#pragma once
// The request kinds only ordenix-extract-test knows (ordenix-extract
// refuses every kind but 0).
#include <QtGlobal>

namespace TestKind {
enum : quint8 {
    Probe = 0x41,      // forbidden calls, each answered; the text lists what each gave
    Exec = 0x42,       // execve: killed by the filter
    Ptrace = 0x43,     // ptrace: killed by the filter
    Loop = 0x44,       // spins until the CPU limit
    Sleep = 0x45,      // sleeps until the parent's wall clock
    Allocate = 0x46,   // allocates until the address space is gone
    Flood = 0x47,      // writes to standard output without end
    Crash = 0x48,      // SIGSEGV
    Environment = 0x49,// the environment, working folder and open descriptors as text
    Garbage = 0x4A,    // a reply that is not one
};
}
