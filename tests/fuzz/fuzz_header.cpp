// Fuzz target: the header parser and the content-kind check.
#include "FuzzInput.h"
#include "parse/Parsers.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString header = fuzzText(data, size);

    ParsedMessage pm;
    int lines = 0;
    QString logged;
    const int result = ZarvoParseHeader(header, pm, [&](const QString &line) {
        ++lines;
        logged = line;
    });

    // The result and the callback must agree: -1 goes with no logged line, 0 with exactly one
    // framed by the fixed prefix and CR LF, and any other result aborts.
    if (result == -1) {
        if (lines != 0)
            std::abort();
    } else if (result == 0) {
        if (lines != 1 || !logged.startsWith(QLatin1String("Error parsing header - "))
            || !logged.endsWith(QLatin1String("\r\n")))
            std::abort();
    } else {
        std::abort();
    }

    // Cuts never leave half of a surrogate pair behind.
    if (wellFormed(header)) {
        // Input with a lone surrogate skips this loop, because such a unit could reach a field
        // without any cut having split a pair.
        for (const QString *f : {&pm.ReturnPath, &pm.ReceivedDate, &pm.DomainFrom, &pm.MailTo,
                                 &pm.DomainTo, &pm.MailCC, &pm.Attachment})
            if (!wellFormed(*f))
                std::abort();
    }

    (void)CheckForAttachment2(header);
    return 0;
}
