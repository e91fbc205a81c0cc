#pragma once
// The outcome of the last check, kept in a small JSON file so that
// `ordenix-server --status` (and monitoring) can tell when the last check ran
// and whether it completed without reading any log:
//   ${XDG_STATE_HOME:-$HOME/.local/state}/ordenix/last-check.json
// Every check, in the window or headless, replaces the file as a whole, and
// adds a line to the history of checks beside it:
//   ${XDG_STATE_HOME:-$HOME/.local/state}/ordenix/checks.jsonl
// one JSON object per line, oldest first, kept to the newest
// kCheckHistoryCap checks.
#include <QDateTime>
#include <QList>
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
// failure the previous file is left as it was and `error` says why. Then
// appends the record to the history (AppendCheckHistory); false with
// `error` set when that failed, the state file written all the same.
bool WriteCheckState(const CheckRecord &r, QString *error = nullptr);

// The last record; nothing when the file is missing or not a record we
// wrote (`error` tells which, in a plain sentence).
std::optional<CheckRecord> ReadCheckState(QString *error = nullptr);

// After a successful sign-in: the last record no longer says that one is
// needed (nothing is written when it did not say so, or there is none).
bool ClearSignInNeeded(QString *error = nullptr);

// As --status prints it: a few labelled lines, or one line of JSON.
QString FormatCheckState(const CheckRecord &r, bool json);

// --- The history of checks -------------------------------------------------

// How many checks the history keeps.
constexpr int kCheckHistoryCap = 10000;

// The history's path (the folder need not exist).
QString CheckHistoryPath();

// Appends `r` as one line ({"time", "completed", "archived",
// "alreadyPresent", "refused", "reason", "signInNeeded"}), creating the file
// readable by the user only. Once the file holds a tenth more than `cap`
// lines it is rewritten atomically with its newest `cap`; the lines are
// counted only when the file's size says there could be that many. Several
// processes may append at once (the file is locked while it is written).
bool AppendCheckHistory(const CheckRecord &r, QString *error = nullptr, int cap = kCheckHistoryCap);

// The newest `count` checks of the history, newest first (all of them when
// `count` is 0 or less). Lines that are not a record we wrote are skipped.
// Empty with `error` set when the file is missing or cannot be read.
QList<CheckRecord> ReadCheckHistory(int count, QString *error = nullptr);

// One check as `--status --history` prints it: one line (ended by a line
// break) of time, outcome, counts and reason, or one JSON object.
QString FormatHistoryLine(const CheckRecord &r, bool json);

// The outcome of a check in a few words: "completed", "not completed", or
// "sign-in needed".
QString CheckOutcomeText(const CheckRecord &r);
