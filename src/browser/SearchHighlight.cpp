/*
 * Finds the stretches of a text to mark for a search. highlightWords() flattens the query tree
 * into a list of folded words, and highlightRanges() compares them with the folded words of a
 * text. Both sides must use forEachWord() and fold(), or words that belong together would no
 * longer match.
 */
#include "browser/SearchHighlight.h"

#include "search/SearchQuery.h"

namespace {

// A word as the index keeps it: lower case, accents taken off.
QString fold(const QString &word)
{
    // Decomposing turns "é" into "e" and a combining mark, which the loop drops: "Élan" ends as
    // "elan".
    const QString decomposed = word.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing)
            out += c;
    }
    return out.toCaseFolded();
}

// The words of `text`: runs of letters and digits, as [start, end).
template <class Visit>
void forEachWord(const QString &text, Visit visit)
{
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && !text.at(i).isLetterOrNumber())
            ++i;
        const qsizetype start = i;
        // A combining mark continues a word but cannot start one, so an "é" stored as two
        // characters does not split its word.
        while (i < text.size() && (text.at(i).isLetterOrNumber() || text.at(i).category() == QChar::Mark_NonSpacing))
            ++i;
        if (i > start)
            visit(start, i);
    }
}

void collect(const SearchNode &node, QList<HighlightWord> &out)
{
    switch (node.kind) {
    case SearchNode::Term: {
        QList<HighlightWord> words;
        forEachWord(node.text, [&](qsizetype start, qsizetype end) {
            words.append({node.column, fold(node.text.mid(start, end - start)), false});
        });
        // Only the last word takes the prefix flag: "new yor" with it set wants the whole word
        // "new" and words beginning with "yor".
        if (!words.isEmpty())
            words.last().prefix = node.prefix;
        out += words;
        break;
    }
    case SearchNode::And:
    case SearchNode::Or:
        for (const auto &child : node.children) {
            if (child)
                collect(*child, out);
        }
        break;
    // A negated term names what a hit should lack, and the other two kinds carry no words to mark.
    case SearchNode::Not:
    case SearchNode::Date:
    case SearchNode::HasAttachment:
        break;
    }
}

} // namespace

QList<HighlightWord> highlightWords(const SearchQuery &query)
{
    QList<HighlightWord> out;
    if (query.isValid() && query.tree())
        collect(*query.tree(), out);
    return out;
}

QList<TextRange> highlightRanges(const QString &text, const QList<HighlightWord> &words, const QString &column)
{
    QList<HighlightWord> wanted;
    for (const HighlightWord &w : words) {
        if (w.column.isEmpty() || w.column.compare(column, Qt::CaseInsensitive) == 0)
            wanted.append(w);
    }
    QList<TextRange> ranges;
    if (wanted.isEmpty())
        return ranges;
    forEachWord(text, [&](qsizetype start, qsizetype end) {
        const QString folded = fold(text.mid(start, end - start));
        for (const HighlightWord &w : wanted) {
            if (w.prefix ? folded.startsWith(w.word) : folded == w.word) {
                // The range uses offsets into the original text, since folding can change a word's
                // length. Stopping at the first match gives a word one range even when several
                // wanted words fit it.
                ranges.append({int(start), int(end - start)});
                break;
            }
        }
    });
    return ranges;
}
