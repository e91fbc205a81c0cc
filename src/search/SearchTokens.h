#pragma once
// How PostgreSQL's form of the search index splits text into words, in one
// place for both sides: the index's SQL functions (a regular expression made
// from the table below) and the query compiler (which splits the user's
// words the same way before it quotes them).
//
// A word is a run of characters that are not separators. Separators are the
// ASCII characters other than letters and digits, the Latin-1 punctuation
// and symbols, and the punctuation, arrow, symbol, dingbat and emoji blocks
// of Unicode. So "joerg@example.org" is the words joerg, example, org, as in
// the SQLite index; an address token keeps . @ - _ + inside it.
#include <QString>
#include <QStringList>

// Whether `c` separates words (`forAddresses`: . @ - _ + do not).
bool isSearchSeparator(char32_t c, bool forAddresses = false);

// A PostgreSQL bracket expression ("[...]") matching one separator, with
// \uXXXX / \UXXXXXXXX escapes only.
QString searchSeparatorClass(bool forAddresses = false);

// The words of `text` in order (runs of non-separators).
QStringList searchWords(const QString &text, bool forAddresses = false);
