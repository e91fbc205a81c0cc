#pragma once
// What the extractors share inside ordenix_extract: the bounded text they
// write into, the outcome each gives back, and the context of one
// extraction (its limits and what is left of the zip budget).
#include "extract/ExtractedText.h"

#include <QString>
#include <QStringView>

namespace ExtractDetail {

// The text of one extraction, kept to at most maxUtf8Bytes bytes of UTF-8.
// Past the bound the text is cut (never inside a character) and full() is
// true; every later append is dropped.
class TextSink {
public:
    explicit TextSink(qint64 maxUtf8Bytes);

    void append(QStringView text);
    void append(QChar c) { append(QStringView(&c, 1)); }
    void appendUtf8(const char *data, qsizetype size);
    // Ends the current line (trailing blanks dropped); nothing at the start
    // of the text or of a line.
    void lineBreak();
    // Leaves one empty line; never two in a row.
    void paragraphBreak();
    bool atLineStart() const;
    bool full() const { return m_full; }
    qint64 utf8Size() const { return m_used; }
    qint64 limit() const { return m_max; }
    QString take();

private:
    void trimTrailingBlanks();
    QString m_text;
    qint64 m_max;
    qint64 m_used = 0;
    bool m_full = false;
};

struct Outcome {
    ExtractedText::Status status = ExtractedText::Status::Indexed;
    QString format;
    QString reason;
};

inline Outcome outcome(ExtractedText::Status status, const QString &format, const QString &reason = {})
{
    return Outcome{status, format, reason};
}

struct Context {
    const ExtractLimits &limits;
    TextSink &sink;
    int zipDepth = 0;            // zip files opened around the bytes at hand
    qint64 *zipBytesLeft;        // of limits.maxZipTotalBytes, shared by nested zips
};

// The dispatcher: sniffs the bytes, then runs the extractor of their format.
Outcome extractAny(const QByteArray &bytes, const QString &contentType, const QString &charset,
                   const QString &fileName, Context &ctx);

// Whether bytes that start with prefix are of a format that is read (a zip
// entry is inflated only then).
bool looksReadable(QByteArrayView prefix, const QString &fileName);

Outcome extractPlainText(const QByteArray &bytes, const QString &charset, Context &ctx);
// format: "html", or "xml" for XML that is not XHTML (its tags dropped alike).
Outcome extractHtml(const QByteArray &bytes, const QString &charset, const QString &format, Context &ctx);
Outcome extractRtf(const QByteArray &bytes, Context &ctx);
Outcome extractPdf(const QByteArray &bytes, Context &ctx);
Outcome extractZip(const QByteArray &bytes, Context &ctx);

// The XML parts of Office and OpenDocument files. partName names the part
// in reasons. Failed on malformed XML or a DTD, LimitReached past the
// nesting bound or when the sink is full.
Outcome wordXmlText(const QByteArray &xml, const QString &partName, Context &ctx);
Outcome sharedStringsXml(const QByteArray &xml, const QString &partName, Context &ctx, QStringList &strings);
Outcome sheetXmlText(const QByteArray &xml, const QString &partName, const QStringList &sharedStrings, Context &ctx);
Outcome slideXmlText(const QByteArray &xml, const QString &partName, Context &ctx);
Outcome openDocumentXmlText(const QByteArray &xml, const QString &partName, Context &ctx);

// The reason of a full sink.
QString textLimitReason(const ExtractLimits &limits);

// The reason extractText gives when an allocation failed (the child exits
// with kExitOutOfMemory instead, so that the parent names its limit).
QString outOfMemoryReason();

} // namespace ExtractDetail
