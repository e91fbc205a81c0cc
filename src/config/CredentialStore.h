#pragma once
// The program's entry in the per-user credential store (the Secret Service,
// reached through QtKeychain). No call here waits: each starts a job and
// returns, and its answer comes later from the event loop, or a failure once
// the time-out has gone by (a locked keyring may open a prompt that nobody
// answers). So a desktop prompt for a locked or missing keyring never
// freezes the window nor holds up the program. Nothing here ever falls back
// to a plain file.
#include <QString>

#include <functional>

namespace CredentialStore {

// Where the password lives unless changed: service "Ordenix Server",
// key "pop3-password".
QString defaultService();
QString defaultKey();

QString service();
QString key();
// Points the store at another entry (tests use an entry of their own).
void setEntry(const QString &service, const QString &key);

// 10 s: how long the commands run from a terminal let the credential store
// take (they make it their backgroundTimeoutMs()).
int timeoutMs();
// How long a job may take before it is reported as failed: 120 s unless
// changed, time enough to answer a desktop prompt that asks for a keyring
// password.
int backgroundTimeoutMs();
void setBackgroundTimeoutMs(int ms);

enum class Status {
    Ok,        // the entry was read, written or deleted
    NotFound,  // there is no entry
    Failed     // no credential store answered, access was refused, time-out
};

struct ReadResult {
    Status status = Status::Failed;
    QString password;
    QString reason; // why it failed, for the operator
};

// Starts writing `password` into the entry and returns at once. `done` is
// called exactly once, from the event loop, with Ok or with Failed and the
// reason (also when the store has not answered within backgroundTimeoutMs();
// a late answer is then dropped). Needs a QCoreApplication; without one,
// `done` is called before this returns, with Failed.
using WriteDone = std::function<void(Status status, const QString &reason)>;
void writePasswordInBackground(const QString &password, WriteDone done);
// The same for another key of the service (empty: the entry's own), such
// as an archive database's password.
void writePasswordInBackground(const QString &key, const QString &password, WriteDone done);

// Starts removing the entry and returns at once; `done` as for a write. An
// absent entry counts as removed (Ok).
void deletePasswordInBackground(WriteDone done);
// The same for another key of the service (empty: the entry's own).
void deletePasswordInBackground(const QString &key, WriteDone done);

// Starts reading the entry of `key` (empty: the entry's own) and returns at
// once. `done` is called exactly once, from the event loop, with Ok and the
// password, NotFound, or Failed with the reason (also when the store has not
// answered within backgroundTimeoutMs(); a late answer is then dropped).
// Needs a QCoreApplication; without one, `done` is called before this
// returns, with Failed.
using ReadDone = std::function<void(const ReadResult &result)>;
void readPasswordInBackground(const QString &key, ReadDone done);

// How many jobs (reads, writes, deletions) this process has started against
// the credential store.
int jobsStarted();

} // namespace CredentialStore
