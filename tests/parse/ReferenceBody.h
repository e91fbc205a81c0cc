#pragma once
// The body rules carried out literally, one step at a time, each removal
// searching the whole text again from its first character. Slow on purpose:
// the tests and the body fuzzer check the library's parser against it.
#include "parse/ParsedMessage.h"
#include <QString>

void ReferenceParseBody(QString mbody, ParsedMessage &pm);
