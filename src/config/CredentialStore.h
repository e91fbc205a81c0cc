#pragma once
// The program's entry in the per-user credential store (the Secret Service,
// reached through QtKeychain). The plain calls wait for their answer in a
// local event loop, but never longer than the time-out: a locked keyring may
// open a prompt that nobody answers; the terminal commands use them. Nothing
// here ever falls back to a plain file. readPasswordInBackground and
// writePasswordInBackground do not wait: the window and the daemon use them,
// so that a desktop prompt for a locked or missing keyring never freezes
// the window nor holds up the program.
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

// 10 s unless changed.
int timeoutMs();
void setTimeoutMs(int ms);
// How long a background write may take before it is reported as failed:
// 120 s unless changed, time enough to answer a desktop prompt that asks
// for a keyring password.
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

ReadResult readPassword();
// Writes `password` into the entry. On failure returns Failed with `reason`.
Status writePassword(const QString &password, QString *reason);
// The same for another key of the service (empty: the entry's own), such
// as an archive database's password.
ReadResult readPassword(const QString &key);
Status writePassword(const QString &key, const QString &password, QString *reason);
// Removes the entry; an absent entry counts as removed (Ok).
Status deletePassword(QString *reason);

// Starts writing `password` into the entry and returns at once. `done` is
// called exactly once, from the event loop, with Ok or with Failed and the
// reason (also when the store has not answered within backgroundTimeoutMs();
// a late answer is then dropped). Needs a QCoreApplication; without one,
// `done` is called before this returns, with Failed.
using WriteDone = std::function<void(Status status, const QString &reason)>;
void writePasswordInBackground(const QString &password, WriteDone done);
// The same for another key of the service (empty: the entry's own).
void writePasswordInBackground(const QString &key, const QString &password, WriteDone done);

// Starts reading the entry of `key` (empty: the entry's own) and returns at
// once. `done` is called exactly once, from the event loop, with what a
// readPassword would have given (Failed with the reason also when the store
// has not answered within backgroundTimeoutMs(); a late answer is then
// dropped). Needs a QCoreApplication; without one, `done` is called before
// this returns, with Failed.
using ReadDone = std::function<void(const ReadResult &result)>;
void readPasswordInBackground(const QString &key, ReadDone done);

// How many jobs (reads, writes, deletions, in the background or not) this
// process has started against the credential store.
int jobsStarted();

} // namespace CredentialStore
