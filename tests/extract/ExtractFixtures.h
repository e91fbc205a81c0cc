#pragma once
// Attachments written by the tests themselves: PDFs object by object,
// zip files (and so Office and OpenDocument files) through libzip, and the
// hostile ones built from them.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace Fixtures {

// A PDF with one page per entry, each line of the page drawn in Helvetica
// (a standard Type 1 font, not embedded) by an uncompressed content stream.
QByteArray pdf(const QList<QStringList> &pages);

// A PDF whose page content is the given stream, Flate-compressed when
// deflated is true (the stream is then given already compressed).
QByteArray pdfWithContent(const QByteArray &stream, bool deflated, const QByteArray &extraPageEntries = {});

// A PDF encrypted with the standard security handler (RC4, 40 bits). With
// an empty user password it opens without one.
QByteArray encryptedPdf(const QStringList &lines, const QByteArray &userPassword, const QByteArray &ownerPassword);

// A zlib stream of prefix and count copies of unit, made without holding them all.
QByteArray deflateRepeated(const QByteArray &prefix, const QByteArray &unit, qint64 count);

struct ZipEntry {
    QString name;
    QByteArray data;
    bool store = false;     // no compression
    bool encrypted = false; // AES-256 with the password "secret"
};
QByteArray zip(const QList<ZipEntry> &entries);

// The stated uncompressed size of entry name set to size, in its local
// header and in the central directory.
QByteArray withStatedSize(const QByteArray &zipBytes, const QString &name, quint32 size);

QByteArray docx(const QStringList &paragraphs, const QByteArray &documentXml = {});
QByteArray xlsx(const QStringList &sharedStrings, const QList<QStringList> &rowsOfCells);
QByteArray pptx(const QList<QStringList> &slides);
// kind: "text", "spreadsheet" or "presentation"; content.xml as given.
QByteArray openDocument(const QString &kind, const QByteArray &contentXml, bool encryptedManifest = false);

QByteArray xmlEscape(const QString &text);

// Text that deflates little: count characters drawn from first..first+span-1
// by a fixed pseudo-random sequence.
QString noise(qsizetype count, char16_t first = u'a', int span = 26, quint32 seed = 1);

} // namespace Fixtures
