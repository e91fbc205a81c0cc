#pragma once
// The text of one attachment, and the limits its extraction keeps.
//
// extractText() (TextExtractor.h) reads the bytes in this process; it is
// what the sandboxed child ordenix-extract runs. TextExtraction
// (TextExtraction.h) runs that child for the program, one child per call.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct ExtractedText {
    enum class Status {
        Indexed,      // text is the attachment's text (it may be empty: a scanned PDF)
        Unsupported,  // a format that is not read (an image, audio, a program, ...)
        Encrypted,    // the attachment (or every readable part of it) is encrypted
        Failed,       // damaged, or not what its bytes say it is
        LimitReached, // a limit was hit; text holds what was read before it
    };
    Status status = Status::Failed;
    QString text;
    QString format; // "text", "html", "pdf", "docx", "xlsx", "pptx", "odt", "ods", "odp", "rtf", "zip", ...
    QString reason; // plain words; empty when Indexed with nothing to say
};

// The limits of one extraction. The defaults are the program's.
//
// The first group is kept by the extractors themselves (in process, and in
// the child). The second group is kept by the kernel and the parent around
// the child only (TextExtraction); extractText() in process ignores it.
struct ExtractLimits {
    // Larger attachments are LimitReached without a byte of them read.
    qint64 maxInputBytes = 64LL << 20;
    // Text kept, counted in UTF-8 bytes. Past it: LimitReached, with the
    // first maxTextBytes as text.
    qint64 maxTextBytes = 1LL << 20;
    // A zip file (or an Office or OpenDocument file, which are zip files)
    // with more entries is LimitReached before any entry is read.
    int maxZipEntries = 1000;
    // Bytes inflated from all the zip entries of one attachment, nested
    // zips included; checked on the entries' stated sizes before inflating
    // and counted again while inflating (stated sizes can lie).
    qint64 maxZipTotalBytes = 100LL << 20;
    // Stated size / compressed size of an entry, for entries stated larger
    // than zipRatioFloorBytes (a small entry cannot be a bomb).
    int maxZipRatio = 100;
    qint64 zipRatioFloorBytes = 64LL << 10;
    // Zip files opened inside one another: 1 is a zip (or a DOCX) alone, 2 a
    // DOCX inside a zip. Deeper zips are listed by name only.
    int maxZipDepth = 2;
    // Elements open at once in an XML part, groups open at once in RTF.
    int maxNestingDepth = 256;

    // Address space of the child (RLIMIT_AS).
    qint64 memoryBytes = 1LL << 30;
    // Processor time of the child (RLIMIT_CPU: SIGXCPU, then SIGKILL a
    // second later).
    int cpuSeconds = 20;
    // Wall-clock time from start to reply, after which the parent kills it.
    int wallClockMs = 30000;
};

// "1 GB", "64 MB", "100 KB", "512 bytes": binary units as the reasons say them.
QString extractSizeText(qint64 bytes);

// The names of the statuses, for logs and tests: "Indexed", "Unsupported", ...
QString extractStatusName(ExtractedText::Status status);
