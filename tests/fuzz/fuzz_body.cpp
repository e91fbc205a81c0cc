// Fuzz target: the body parser. The first line of the input is the content
// kind left by the header parser, the rest is the body. Small bodies are also
// run through the literal step-by-step rules, which must give the same text.
#include "FuzzInput.h"
#include "ReferenceBody.h"
#include "parse/Parsers.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString input = fuzzText(data, size);
    const qsizetype nl = input.indexOf(u'\n');
    const QString kind = nl < 0 ? QString() : input.left(nl);
    const QString body = nl < 0 ? input : input.mid(nl + 1);

    ParsedMessage fast;
    fast.Attachment = kind;
    if (!ZarvoParseBody(body, fast))
        std::abort();
    if (fast.MessageBody.size() > body.size())
        std::abort();

    if (body.size() <= 4096) {
        ParsedMessage reference;
        reference.Attachment = kind;
        ReferenceParseBody(body, reference);
        if (reference.MessageBody != fast.MessageBody || reference.Category != fast.Category)
            std::abort();
    }
    return 0;
}
