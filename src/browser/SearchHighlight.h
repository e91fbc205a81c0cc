#pragma once
// The words of a search to mark in a message's subject and text: the text
// terms of the query that must be present (not those under a minus), found
// in a text as whole words the way the index splits and folds them (case
// and accents aside; a prefix term marks every word starting with it).
#include <QList>
#include <QString>

class SearchQuery;

struct HighlightWord {
    QString column; // the index column the term is limited to; empty: every column
    QString word;   // folded
    bool prefix = false;
};

QList<HighlightWord> highlightWords(const SearchQuery &query);

struct TextRange {
    int start = 0;
    int length = 0;
    bool operator==(const TextRange &) const = default;
};

// Where the words meant for `column` ("Subject", "MessageBody", ...) stand
// in `text`, in order.
QList<TextRange> highlightRanges(const QString &text, const QList<HighlightWord> &words, const QString &column);
