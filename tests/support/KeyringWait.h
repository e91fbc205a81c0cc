#pragma once
// For tests only: the credential store's calls, and loading and saving the
// settings, as one step each. Each starts the program's call that does not
// wait and then lets the event loop run until its answer came (the call
// reports its own time-out, CredentialStore::backgroundTimeoutMs()), so that
// a test can set up or look at the keyring in a line. The program itself
// never waits on the keyring.
//
// Header only: it needs ordenix_config and Qt6::Test, which its users link.
#include "config/CredentialStore.h"
#include "config/Settings.h"

#include <QString>
#include <QStringList>
#include <QTest>

#include <memory>
#include <optional>

namespace KeyringWait {

// Longer than any answer can take, the store's own time-out included.
inline int guardMs() { return CredentialStore::backgroundTimeoutMs() + 5000; }

// Waits until `answer` is set, at most guardMs(). The answer is shared with
// the call's callback, so that one coming after a give-up reaches no freed
// memory.
template <typename T>
bool waitFor(const std::shared_ptr<std::optional<T>> &answer)
{
    return QTest::qWaitFor([&answer] { return answer->has_value(); }, guardMs());
}

inline QString noAnswerText()
{
    return QStringLiteral("the test waited %1 ms and the credential store's call did not report").arg(guardMs());
}

// The entry of `key` (empty: the entry's own): Ok with the password,
// NotFound, or Failed with the reason.
inline CredentialStore::ReadResult readPassword(const QString &key = QString())
{
    auto answer = std::make_shared<std::optional<CredentialStore::ReadResult>>();
    CredentialStore::readPasswordInBackground(key, [answer](const CredentialStore::ReadResult &r) { *answer = r; });
    if (!waitFor(answer)) {
        CredentialStore::ReadResult none;
        none.reason = noAnswerText();
        return none;
    }
    return **answer;
}

namespace detail {

struct Written {
    CredentialStore::Status status = CredentialStore::Status::Failed;
    QString reason;
};

template <typename Start>
CredentialStore::Status waitForWrite(Start start, QString *reason)
{
    auto answer = std::make_shared<std::optional<Written>>();
    start([answer](CredentialStore::Status status, const QString &why) { *answer = Written{status, why}; });
    const Written written = waitFor(answer) ? **answer : Written{CredentialStore::Status::Failed, noAnswerText()};
    if (written.status != CredentialStore::Status::Ok && reason)
        *reason = written.reason;
    return written.status;
}

} // namespace detail

// Writes `password` into the entry of `key` (empty: the entry's own): Ok, or
// Failed with `reason` set.
inline CredentialStore::Status writePassword(const QString &key, const QString &password, QString *reason)
{
    return detail::waitForWrite(
        [&](CredentialStore::WriteDone done) { CredentialStore::writePasswordInBackground(key, password, done); },
        reason);
}
inline CredentialStore::Status writePassword(const QString &password, QString *reason)
{
    return writePassword(QString(), password, reason);
}

// Removes the entry; an absent entry counts as removed (Ok).
inline CredentialStore::Status deletePassword(QString *reason)
{
    return detail::waitForWrite([](CredentialStore::WriteDone done) { CredentialStore::deletePasswordInBackground(done); },
                                reason);
}

// LoadSettingsInBackground and, when it asked the credential store, its
// answer waited for: afterwards mailSettings() and LastPasswordLoadProblem()
// are what the load left.
inline void loadSettings(QStringList *messages = nullptr)
{
    auto answer = std::make_shared<std::optional<QString>>();
    if (LoadSettingsInBackground(messages, [answer](const QString &problem) { *answer = problem; }))
        (void)waitFor(answer);
}

// SaveSettingsInBackground and, when it started a keyring write, its answer
// waited for. False with `error` set to what went wrong, one line each:
// the SettingsNotStoredMessage of the INI file and the
// PasswordNotStoredMessage of the keyring.
inline bool saveSettings(QString *error = nullptr)
{
    const bool writes = PasswordNeedsStoring();
    auto answer = std::make_shared<std::optional<QString>>();
    QStringList problems;
    QString problem;
    if (!SaveSettingsInBackground(&problem, [answer](const QString &stored) { *answer = stored; }))
        problems << problem;
    if (writes) {
        if (!waitFor(answer))
            problems << PasswordNotStoredMessage(noAnswerText());
        else if (!(*answer)->isEmpty())
            problems << **answer;
    }
    if (error)
        *error = problems.join(QLatin1Char('\n'));
    return problems.isEmpty();
}

} // namespace KeyringWait
