#pragma once
// --import: mail files into the archive. Each message is stored exactly as
// the archive pass stores a retrieved one (the same row, its original and
// its source record, in one transaction), unless its bytes are recorded
// already under any account.
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <memory>

class TerminalProgress;

struct ImportCounts {
    qint64 imported = 0;
    qint64 present = 0;   // the same bytes were archived before
    qint64 refused = 0;   // a message or a file that is not taken
};

class Importer
{
public:
    // Problems go to `err`, one line each.
    Importer(const QString &archivePath, qint64 maxMessageBytes, FILE *err = stderr);
    ~Importer();
    Importer(const Importer &) = delete;
    Importer &operator=(const Importer &) = delete;

    // Opens the archive (switched to WAL, rows committed cheaply). False
    // with `error` set when it cannot be.
    bool open(QString *error);
    // Imports everything under one path: an mbox file (mboxo or mboxrd), a
    // single message file, a Maildir (cur/ and new/), or a folder of .eml
    // files. A file or message that is not taken is counted as refused and
    // named on `err`; the rest goes on. Throws DataError when the archive
    // cannot be written.
    void importPath(const QString &path, TerminalProgress *progress = nullptr);
    // Makes every stored row durable. Throws DataError.
    void finish();

    ImportCounts counts() const { return m_counts; }

    // Called with the archive after each batch of rows is committed.
    std::function<void(QSqlDatabase db)> batchCommitted;
    // The archive's connection, open between open() and the end.
    QSqlDatabase database() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
    ImportCounts m_counts;
};

// The command: imports `paths` into the archive, prints one line per
// problem on stderr and the summary ("N imported, M already present, K
// refused") on stdout. Exit status 0 when nothing was refused, 1 otherwise
// (also when the archive cannot be opened or written). `afterImport` is
// called with the archive after every row is stored (the search index
// catches up there), also when a message was refused.
int importCommand(const QStringList &paths, const QString &archivePath, qint64 maxMessageBytes,
                  const std::function<void(QSqlDatabase db)> &afterImport = {});
