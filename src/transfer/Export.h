#pragma once
// --export: the archived messages written out as mail files: as they came
// from the server (the kept original), or, for rows archived before
// originals were kept, rebuilt from the row's header and body.
#include <QList>
#include <QString>

#include <utility>

struct ExportOptions {
    enum class Format { Eml, Mbox, Maildir };
    QString dest;
    Format format = Format::Eml;
    // Bounds on the row's RecvDate ("yyyy-MM-dd HH:mm:ss", the date the
    // message carries as the archive read it), both inclusive; empty: none.
    QString since;
    QString until;
    // ID ranges (first, last), rising and apart; empty: every row.
    QList<std::pair<qint64, qint64>> ids;
    // Overwrite existing files (eml, mbox) or add to a Maildir that holds
    // messages already.
    bool force = false;
    // The largest message: no original is decompressed past it, whatever
    // its row claims (the program passes MaxMessageBytes()).
    qint64 maxMessageBytes = qint64(256) << 20;
};

// "eml", "mbox" or "maildir" (any letter case).
bool parseExportFormat(const QString &text, ExportOptions::Format *format, QString *error);
// A date bound: YYYY-MM-DD, or with a time "YYYY-MM-DD HH:MM[:SS]" (or a
// 'T' between them). A bare date as an upper bound (`endOfDay`) takes in
// the whole day. Returns the bound in the RecvDate form.
bool parseDateBound(const QString &text, bool endOfDay, QString *bound, QString *error);
// "5", "1,3,7", "10-20", "1-3,8,100-" (an open end: to the last row), in
// any order, overlapping or not. The ranges come out sorted and merged.
bool parseIdList(const QString &text, QList<std::pair<qint64, qint64>> *ranges, QString *error);

// A message rebuilt from a row without an original: an
// "X-Ordenix-Reconstructed: yes" field, the stored header, an empty line and
// the stored body, with CR LF line ends.
QByteArray reconstructedMessage(const QString &header, const QString &body);

struct ExportCounts {
    qint64 exported = 0;
    qint64 reconstructed = 0;   // of those, rebuilt from their rows
    qint64 failed = 0;
};

// Writes the selected messages to o.dest, reading the archive in pages of
// IDs (one message held at a time). Nothing is written when a destination
// file exists and o.force is not set (`error` says which), nor ever over
// the archive itself or its -wal, -shm and -journal files (by device and
// inode, and by name through symbolic links). Files are made readable by
// their owner only (0600), folders 0700, whatever the umask. False with
// `error` set when the archive cannot be read or the destination written;
// a single message that cannot be read, or whose original does not match
// the hash it was archived with, is counted as failed and named on `err`.
bool exportArchive(const QString &archivePath, const ExportOptions &o, ExportCounts *counts,
                   QString *error, FILE *err = stderr, bool showProgress = true);

// The command: exit status 0 when every selected message was written, 1
// otherwise.
int exportCommand(const QString &archivePath, const ExportOptions &o);
