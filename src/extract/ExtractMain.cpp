// ordenix-extract: the text of one attachment, read in a sandbox.
#include "extract/ExtractChild.h"

int main(int argc, char **argv)
{
    return runExtractChild(argc, argv, nullptr);
}
