#pragma once
// Ending the program. The window's Exit, its close box and the menu's Exit
// end the process at once, without unwinding; tests pass their own
// ProgramEnd to watch it instead.

class ProgramEnd
{
public:
    virtual ~ProgramEnd() = default;
    // Ends the program with `exitCode`. The real one does not return.
    virtual void endProgram(int exitCode) = 0;

    // The real one: flushes standard output and standard error, then ends
    // the process without running destructors or exit handlers.
    static ProgramEnd &process();
};
