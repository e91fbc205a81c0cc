#pragma once
// A large text made into UTF-8 without holding both whole: the text is
// converted from its end in steps, and after each step it is cut and its
// storage shrunk (a block that large is given back to the system as it
// shrinks), so at any moment the UTF-16 not yet converted and the UTF-8
// made so far are held, about the text's own size.
#include <QByteArray>
#include <QString>

namespace Utf8 {

// The same bytes as text.toUtf8(); `text` is left empty. A text whose
// storage is shared is converted whole (cutting it would copy it).
QByteArray takeUtf8(QString &&text, qsizetype step = qsizetype(4) << 20);

} // namespace Utf8
