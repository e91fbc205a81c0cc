#pragma once
// The text operations every parser step is written with.
//
// Positions count from 1 and 0 means "not found", as in the rules the parsers
// follow. A character is one UTF-16 unit of QString; a cut never leaves half
// of a surrogate pair behind (a cut that would split one stops before it).
// A bad argument is reported by throwing TextOpError.
#include <QString>
#include <QStringView>
#include <exception>
#include <string>

class TextOpError : public std::exception {
public:
    enum Kind { InvalidArgument, Overflow };

    explicit TextOpError(Kind kind);

    Kind kind() const noexcept { return m_kind; }
    // "Invalid procedure call or argument" or "Overflow".
    QString description() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    Kind m_kind;
    std::string m_what;
};

namespace TextOps {

// First occurrence of `pattern` in `text` beginning at or after `start`;
// 0 when there is none or `start` lies beyond the end. Letter case matters.
// Throws when start < 1.
qsizetype InStr(qsizetype start, QStringView text, QStringView pattern);

// As InStr, but any letter case matches: both sides are upper-cased one unit
// at a time (QChar::toUpper), which keeps every position where it was.
qsizetype InStrAnyCase(qsizetype start, QStringView text, QStringView pattern);

// Whether `text` holds `pattern` (exact letter case).
inline bool Contains(QStringView text, QStringView pattern)
{
    return InStr(1, text, pattern) != 0;
}

// The characters from `start` on, at most `length` of them. A start beyond
// the end gives empty text. Throws when start < 1 or length < 0.
QString Mid(const QString &text, qsizetype start, qsizetype length);
// The characters from `start` to the end. Throws when start < 1.
QString Mid(const QString &text, qsizetype start);

// First / last n characters; the whole text when n >= its length.
// Throws when n < 0.
QString Left(const QString &text, qsizetype n);
QString Right(const QString &text, qsizetype n);

// Removes spaces (character 32) from both ends; tabs and line breaks stay.
QString Trim(const QString &text);

// Letter-case conversion one unit at a time: the result has the same length
// and every character stays at its position (unlike QString::toUpper, which
// turns "ß" into "SS").
QString UpperCase(QStringView text);
QString LowerCase(QStringView text);

// The upper-case form of one unit, as UpperCase uses it.
char16_t UpperUnit(char16_t unit);

// 0-based search for `pattern` (exact letter case) from index `from` on;
// -1 when not found. Gives what QStringView::indexOf gives for from >= 0.
qsizetype IndexOf(QStringView text, QStringView pattern, qsizetype from);

// 0-based search for an already upper-cased pattern in `text` mapped unit by
// unit to upper case; -1 when not found. The building block of InStrAnyCase
// for callers that keep their own 0-based positions.
qsizetype IndexOfUpper(QStringView text, QStringView upperPattern, qsizetype from);

} // namespace TextOps
