/*
 * Collects extracted text under a byte limit counted in UTF-8, though the text itself is held as
 * UTF-16. Every addition goes through append(), which stops at the first character that would pass
 * the limit and marks the sink full; later appends and breaks then do nothing. The break methods
 * look at the end of the text already written, so repeated breaks do not pile up blank lines.
 */
#include "extract/ExtractInternal.h"

namespace ExtractDetail {

TextSink::TextSink(qint64 maxUtf8Bytes)
    : m_max(maxUtf8Bytes < 0 ? 0 : maxUtf8Bytes)
{
}

void TextSink::append(QStringView text)
{
    if (m_full || text.isEmpty())
        return;
    qint64 used = m_used;
    qsizetype take = 0;
    for (; take < text.size(); ++take) {
        const char16_t u = text[take].unicode();
        qint64 size;
        if (u < 0x80)
            size = 1;
        else if (u < 0x800)
            size = 2;
        else if (QChar::isHighSurrogate(u) && take + 1 < text.size() && QChar::isLowSurrogate(text[take + 1].unicode()))
            size = 4;
        else
            size = 3; // a lone surrogate is written as U+FFFD, three bytes
        // A character is kept whole or not at all: with 9 of 10 bytes used, a two-byte character
        // makes 11, so it is dropped and the sink is full.
        if (used + size > m_max) {
            m_full = true;
            break;
        }
        used += size;
        if (size == 4)
            ++take;
    }
    m_text.append(text.first(take));
    m_used = used;
}

void TextSink::appendUtf8(const char *data, qsizetype size)
{
    append(QString::fromUtf8(data, size));
}

bool TextSink::atLineStart() const
{
    return m_text.isEmpty() || m_text.back() == u'\n';
}

void TextSink::trimTrailingBlanks()
{
    qsizetype n = m_text.size();
    while (n > 0 && (m_text.at(n - 1) == u' ' || m_text.at(n - 1) == u'\t'))
        --n;
    // Spaces and tabs are one UTF-8 byte each.
    m_used -= m_text.size() - n;
    m_text.truncate(n);
}

void TextSink::lineBreak()
{
    if (m_full)
        return;
    trimTrailingBlanks();
    if (!atLineStart())
        append(u'\n');
}

void TextSink::paragraphBreak()
{
    if (m_full)
        return;
    lineBreak();
    if (!m_text.isEmpty() && !m_text.endsWith(u"\n\n"))
        append(u'\n');
}

QString TextSink::take()
{
    trimTrailingBlanks();
    while (m_text.endsWith(u'\n'))
        m_text.chop(1);
    m_used = 0;
    return std::exchange(m_text, QString());
}

QString textLimitReason(const ExtractLimits &limits)
{
    return QStringLiteral("the text is longer than %1: only its first %1 is kept")
        .arg(extractSizeText(limits.maxTextBytes));
}

} // namespace ExtractDetail
