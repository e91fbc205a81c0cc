/*
 * Maps a stored body to editor text and merges an edit back into it by position. The first
 * function records the stored offset of each shown character; the second finds the changed stretch
 * and cuts the stored string at those offsets. The string passed to both must therefore be the
 * same one.
 */
#include "browser/BodyText.h"

BodyForEditor bodyForEditor(const QString &stored)
{
    BodyForEditor out;
    out.text.reserve(stored.size());
    out.origin.reserve(stored.size() + 1);
    for (int i = 0; i < stored.size(); ++i) {
        out.origin.append(i);
        const QChar c = stored.at(i);
        if (c == QLatin1Char('\r')) {
            out.text.append(QLatin1Char('\n'));
            if (i + 1 < stored.size() && stored.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            out.text.append(QLatin1Char('\n'));
        } else {
            out.text.append(c);
        }
    }
    // A stored "a\r\nb" shows as "a\nb" with origins 0, 1, 3 and this closing 4, which an edit at
    // the very end looks up.
    out.origin.append(int(stored.size()));
    return out;
}

QString storedBodyAfterEdit(const QString &stored, const BodyForEditor &shown, const QString &edited)
{
    const QString &before = shown.text;
    if (edited == before)
        return stored;
    // The changed stretch: everything between the common start and end.
    const qsizetype limit = std::min(before.size(), edited.size());
    qsizetype head = 0;
    while (head < limit && before.at(head) == edited.at(head))
        ++head;
    qsizetype tail = 0;
    // Stopping at limit - head keeps the two ends from overlapping: "aa" changed to "aaa" gives
    // head 2, tail 0 and one inserted "a".
    while (tail < limit - head && before.at(before.size() - 1 - tail) == edited.at(edited.size() - 1 - tail))
        ++tail;
    QString inserted = edited.mid(head, edited.size() - head - tail);
    if (stored.contains(QLatin1String("\r\n")))
        inserted.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    const int from = shown.origin.at(head);
    const int to = shown.origin.at(before.size() - tail);
    return stored.left(from) + inserted + stored.mid(to);
}
