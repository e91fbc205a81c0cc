#pragma once
// The body of ordenix-extract: sandbox first, then one request read from
// standard input, extractText, one reply on standard output, and an exit
// code that says the status (ExtractProtocol.h).
//
// Arguments (set by the parent, never from an attachment):
//   --memory-bytes=N  address space limit (default 1 GB)
//   --cpu-seconds=N   processor time limit (default 20)
#include "extract/ExtractProtocol.h"

struct ChildRequest {
    ExtractProtocol::RequestHeader header;
    QString contentType;
    QString charset;
    QString fileName;
    QByteArray bytes;
};

// Request kinds other than kKindExtract. nullptr in ordenix-extract, which
// refuses them; the test build passes its own. Returns false for a kind it
// does not know.
using ChildKindHandler = bool (*)(const ChildRequest &request, ExtractedText &result);

int runExtractChild(int argc, char **argv, ChildKindHandler otherKinds);
