#pragma once
// HTML character references: the named ones of HTML 4 (and &apos;), and
// numeric ones as HTML decodes them.
#include <QStringView>

namespace ExtractDetail {

// The code point of a named reference without its & and ;, or 0.
char32_t htmlNamedEntity(QStringView name);

// A numeric reference's code point as HTML reads it: 0x80..0x9F through
// windows-1252, NUL, surrogates and values past U+10FFFF as U+FFFD.
char32_t htmlNumericEntity(quint64 value);

} // namespace ExtractDetail
