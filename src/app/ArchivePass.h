#pragma once
// The archive pass: turns the waiting batch into rows of Messages, and
// marks the batch deleted once every row is stored. No widgets.
#include "parse/ParsedMessage.h"

#include <QString>

class CycleView;
class Pop3Client;

struct ArchivePassContext {
    Pop3Client &pop;
    CycleView &view;
    ParsedMessage &parsed;   // refilled for every message
    QString databasePath;    // read anew for every pass
    bool debug = false;      // the ten progress lines per message
    // Set by ZarvoWriteToDB: how many messages of the batch are durably
    // stored (MCount after success, 0 after a failure). ZarvoScrub never
    // deletes past it; -1 (no pass run through this context) leaves the
    // client's message count as the only limit.
    int archivedCount = -1;
    // Set by ZarvoScrub: true when the server accepted every DELE.
    bool allDeleted = false;
    // Set by ZarvoWriteToDB after a failure: why, in plain words (logged
    // as the line after "Error writing to database.").
    QString failureReason;
};

// -1 when all MCount messages were stored (and made durable); 0 after an
// error, which has been logged as "Error writing to database.".
int ZarvoWriteToDB(ArchivePassContext &ctx, int MCount);

// Marks messages 1..count deleted (count = the client's message count, but
// no more than archivedCount when a pass ran). Always -1.
int ZarvoScrub(ArchivePassContext &ctx);

// A reason in plain words ("the connection was lost") as a sentence of the
// status log: first letter upper case, a full stop at the end.
QString ReasonSentence(const QString &fragment);
