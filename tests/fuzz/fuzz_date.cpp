// Fuzz target: the date parser.
#include "FuzzInput.h"
#include "parse/Parsers.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzzText(data, size);
    const QDateTime value = ParseMailDate(text);
    if (!value.isValid() || value.timeSpec() != Qt::UTC)
        std::abort();
    const QString archived = ArchiveDateText(value);
    if (archived.size() != 19)
        std::abort();
    // Parsing the same text twice must give equal values, so a result that drew on the current
    // time or on leftover state could abort here.
    if (ParseMailDate(text) != value)
        std::abort();
    return 0;
}
