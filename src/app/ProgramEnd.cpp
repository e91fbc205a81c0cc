/*
 * Ends the process at once, flushing the two output streams first because _Exit may drop their
 * buffered text.
 */
#include "app/ProgramEnd.h"

#include <cstdio>
#include <cstdlib>

namespace {

class ProcessEnd final : public ProgramEnd
{
public:
    void endProgram(int exitCode) override
    {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exitCode);
    }
};

} // namespace

ProgramEnd &ProgramEnd::process()
{
    static ProcessEnd end;
    return end;
}
