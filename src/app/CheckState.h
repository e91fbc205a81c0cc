#pragma once
// The outcome of the last check, kept in a small JSON file so that
// `ordenix-server --status` (and monitoring) can tell when the last check ran
// and whether it completed without reading any log:
//   ${XDG_STATE_HOME:-$HOME/.local/state}/ordenix/last-check.json
// Every check, in the window or headless, replaces the file as a whole.
#include <QDateTime>
#include <QString>

#include <optional>

struct CheckRecord {
    QDateTime finished;       // when the check ended
    bool completed = false;   // every message stored and deleted, QUIT answered
    QString reason;           // why not, when not completed
    int archived = 0;         // messages stored by this check
    int alreadyPresent = 0;   // messages found in the archive already
    int refused = 0;          // messages the server refused or that were too large
    // The account must sign in again (OAuth 2.0): the provider refused the
    // refresh token, or none is kept. Kept until a sign-in succeeds.
    bool signInNeeded = false;
};

// The state file's path (the folder need not exist).
QString CheckStatePath();

// Replaces the state file atomically (written beside it, then renamed over
// it), readable by the user only; creates the folder when missing. On
// failure the previous file is left as it was and `error` says why.
bool WriteCheckState(const CheckRecord &r, QString *error = nullptr);

// The last record; nothing when the file is missing or not a record we
// wrote (`error` tells which, in a plain sentence).
std::optional<CheckRecord> ReadCheckState(QString *error = nullptr);

// After a successful sign-in: the last record no longer says that one is
// needed (nothing is written when it did not say so, or there is none).
bool ClearSignInNeeded(QString *error = nullptr);

// As --status prints it: a few labelled lines, or one line of JSON.
QString FormatCheckState(const CheckRecord &r, bool json);
