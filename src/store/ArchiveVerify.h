#pragma once
// Checks an archive's records against what they claim: each kept original
// decompresses and hashes to its record's SHA-256, each link of the record
// chain follows from the one before it, and the chain head names the last
// link (see MessageSources.h).
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdio>

struct VerifyReport
{
    qint64 messages = 0;          // rows of Messages
    qint64 intact = 0;            // with an original that matches an unbroken record
    qint64 withoutOriginal = 0;   // archived before originals were kept (not broken)
    QList<qint64> broken;         // Messages IDs, rising
    QStringList problems;         // one line per problem, e.g. "Message 17: the original does not match its hash."
};

// Reads in ID order with bounded memory (one original at a time, hashed as
// it is decompressed); progress through TerminalProgress when `progress` is a
// terminal (nullptr: none). When the archive cannot be opened, *error is set
// and the report is empty.
VerifyReport verifyArchive(const QString &path, FILE *progress, QString *error);

// --verify: prints the report on stdout, errors on stderr. Exit status 0
// only when intact (and the report written), 1 when anything is broken, 2
// when the archive cannot be opened or the report could not be written.
int verifyArchiveCommand(const QString &path);
