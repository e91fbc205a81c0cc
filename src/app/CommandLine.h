#pragma once
// The program's command line: what each command was given, and the rules of
// which options go together. Reading it needs no application object and no
// display; main() runs what it says.
#include "transfer/Export.h"

#include <QString>
#include <QStringList>

#include <variant>

namespace CommandLine {

// Without a command: the main window.
struct Window {
    bool debug = false;
};
struct Headless {
    bool once = false;
    bool debug = false;
    bool allowUnencryptedLogin = false;
};
struct Status {
    bool json = false;
    // --history [N]: the last `history` checks instead of the last one (0:
    // the last one only).
    int history = 0;
};
// Signs the account of the settings in with its OAuth 2.0 provider: the
// browser flow, or with `device` the device flow.
struct Authorize {
    bool device = false;
};
struct CreateArchive {
    QString archive;   // a path or a URL
};
struct CopyArchive {
    QString from, to;
};
struct SetArchivePassword {
    QString url;
};
// The terminal commands on an archive: `archive` empty means the one in the
// settings.
struct Verify {
    QString archive;
};
struct Export {
    QString archive;
    ExportOptions options;   // without maxMessageBytes, which main() sets
};
struct Import {
    QString archive;
    QStringList paths;
};
struct Search {
    QString archive;
    QString query;
    int limit = 50;
    bool json = false;
};

using Command = std::variant<Window, Headless, Status, Authorize, CreateArchive, CopyArchive, SetArchivePassword, Verify,
                             Export, Import, Search>;

struct Parsed {
    bool help = false;      // --help or -h: show the usage, whatever else was given
    bool version = false;
    QString error;          // wrong use, for the operator; nothing runs
    Command command;
    // --password-file (the window and --headless use it).
    bool passwordFileGiven = false;
    QString passwordFile;
    // --token-file (the window, --headless and --authorize use it).
    bool tokenFileGiven = false;
    QString tokenFile;
};

// `qtOptionsTaken`: the window's application has already removed its own
// options (-platform, -style, ...) from the list, so any word left that
// starts with "-" is unknown. Before that, such words are let through only
// when the window will start.
Parsed parse(int argc, char **argv, bool qtOptionsTaken);

} // namespace CommandLine
