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
};

// -1 when all MCount messages were stored (and made durable); 0 after an
// error, which has been logged as "Error writing to database.".
int ZarvoWriteToDB(ArchivePassContext &ctx, int MCount);

// Marks messages 1..count deleted. Always -1.
int ZarvoScrub(ArchivePassContext &ctx);
