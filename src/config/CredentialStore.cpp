/*
 * Reads, writes and deletes a password in the system's credential store through QtKeychain jobs.
 * The service, key, time-outs and job count sit in one object shared by the whole process. The
 * plain calls go through run(), which turns a job into a blocking call by spinning a local event
 * loop until an answer or the time-out. The background write returns at once instead and reports
 * later through a callback. Both ways need a QCoreApplication and start their jobs in
 * prepareAndStart().
 */
#include "config/CredentialStore.h"

#include "version.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace CredentialStore {
namespace {

// Two time-outs, both in milliseconds: timeoutMs limits the calls that block, backgroundTimeoutMs
// the write that does not.
struct Entry {
    QString service = defaultService();
    QString key = defaultKey();
    int timeoutMs = 10000;
    int backgroundTimeoutMs = 120000;
    int jobsStarted = 0;
};

Entry &entry()
{
    static Entry e;
    return e;
}

// What a finished (or abandoned) job left behind.
struct Outcome {
    // Stays false when no answer came; errorString then already holds the full sentence, and
    // callers pass it on without describe().
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QString text;
};

// The store's own text follows in brackets unless it is empty or repeats ours: AccessDenied with
// "Locked" gives "access was denied (Locked)". NoError gives an empty string.
QString describe(QKeychain::Error error, const QString &errorString)
{
    QString what;
    switch (error) {
    case QKeychain::NoError: return QString();
    case QKeychain::EntryNotFound: what = QStringLiteral("the entry was not found"); break;
    case QKeychain::CouldNotDeleteEntry: what = QStringLiteral("the entry could not be deleted"); break;
    case QKeychain::AccessDeniedByUser: what = QStringLiteral("access was denied by the user"); break;
    case QKeychain::AccessDenied: what = QStringLiteral("access was denied"); break;
    case QKeychain::NoBackendAvailable: what = QStringLiteral("no credential store is available"); break;
    case QKeychain::NotImplemented: what = QStringLiteral("the credential store does not support this"); break;
    case QKeychain::OtherError: what = QStringLiteral("the credential store reported an error"); break;
    }
    const QString detail = errorString.trimmed();
    if (!detail.isEmpty() && detail.compare(what, Qt::CaseInsensitive) != 0)
        what += QStringLiteral(" (") + detail + QLatin1Char(')');
    return what;
}

QString noAnswerText(int ms)
{
    // Three significant digits without trailing zeros: 10000 ms reads "10", 1500 ms reads "1.5".
    return QStringLiteral("the credential store did not answer within %1 seconds (is the keyring locked?)")
        .arg(ms / 1000.0, 0, 'g', 3);
}

// Every job goes through here, so that jobsStarted() counts them all.
void prepareAndStart(QKeychain::Job *job, const QString &key = QString())
{
    job->setAutoDelete(true);
    // Without a credential store the job must fail; the fallback would keep the password in plain
    // settings.
    job->setInsecureFallback(false);
    // An empty key stands for the configured one; the overloads without a key rely on this.
    job->setKey(key.isEmpty() ? entry().key : key);
    ++entry().jobsStarted;
    job->start();
}

// Starts `job` and waits for it, at most the time-out. The job deletes itself
// when it finishes; an abandoned job is left to finish (or not) on its own,
// because QtKeychain runs its jobs one after another and deleting the running
// one would break its queue.
Outcome run(QKeychain::Job *job, bool isRead, const QString &key = QString())
{
    Outcome out;
    if (!QCoreApplication::instance()) {
        // A job that was never started does not delete itself.
        delete job;
        out.errorString = QStringLiteral("the program has no event loop");
        return out;
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // `loop` is the context: once this function has returned, a late answer
    // reaches nothing.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&out, &loop, isRead](QKeychain::Job *j) {
        out.finished = true;
        out.error = j->error();
        out.errorString = j->errorString();
        // The cast holds only for read jobs, which is what isRead vouches for.
        if (isRead && out.error == QKeychain::NoError)
            out.text = static_cast<QKeychain::ReadPasswordJob *>(j)->textData();
        loop.quit();
    });
    prepareAndStart(job, key);
    // The job may already have finished inside start(). Its quit() came before exec() then and has
    // no effect, so entering the loop would wait out the whole time-out.
    if (!out.finished) {
        timer.start(entry().timeoutMs);
        // Clicks and keys are held back while waiting, but timers and other events still run, so
        // other code of the program can run before this returns.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!out.finished) {
        out.error = QKeychain::OtherError;
        out.errorString = noAnswerText(entry().timeoutMs);
    }
    return out;
}

} // namespace

QString defaultService() { return QStringLiteral(ORDENIX_PRODUCT_NAME); }
QString defaultKey() { return QStringLiteral("pop3-password"); }
QString service() { return entry().service; }
QString key() { return entry().key; }

void setEntry(const QString &service, const QString &key)
{
    // Takes effect for jobs made from now on; a job already running keeps the service and key it
    // was given.
    entry().service = service;
    entry().key = key;
}

int timeoutMs() { return entry().timeoutMs; }
void setTimeoutMs(int ms) { entry().timeoutMs = ms; }
int backgroundTimeoutMs() { return entry().backgroundTimeoutMs; }
void setBackgroundTimeoutMs(int ms) { entry().backgroundTimeoutMs = ms; }
int jobsStarted() { return entry().jobsStarted; }

ReadResult readPassword()
{
    return readPassword(QString());
}

ReadResult readPassword(const QString &key)
{
    ReadResult r;
    const Outcome out = run(new QKeychain::ReadPasswordJob(entry().service), true, key);
    if (out.finished && out.error == QKeychain::NoError) {
        r.status = Status::Ok;
        r.password = out.text;
    } else if (out.finished && out.error == QKeychain::EntryNotFound) {
        // A missing entry has its own status and leaves the reason empty, so callers can tell
        // "nothing stored" from a failure.
        r.status = Status::NotFound;
    } else {
        r.status = Status::Failed;
        r.reason = out.finished ? describe(out.error, out.errorString) : out.errorString;
    }
    return r;
}

Status writePassword(const QString &password, QString *reason)
{
    return writePassword(QString(), password, reason);
}

Status writePassword(const QString &key, const QString &password, QString *reason)
{
    auto *job = new QKeychain::WritePasswordJob(entry().service);
    job->setTextData(password);
    const Outcome out = run(job, false, key);
    if (out.finished && out.error == QKeychain::NoError)
        return Status::Ok;
    if (reason)
        *reason = out.finished ? describe(out.error, out.errorString) : out.errorString;
    return Status::Failed;
}

Status deletePassword(QString *reason)
{
    const Outcome out = run(new QKeychain::DeletePasswordJob(entry().service), false);
    // An entry that is not there counts as deleted, so deleting twice succeeds both times.
    if (out.finished && (out.error == QKeychain::NoError || out.error == QKeychain::EntryNotFound))
        return Status::Ok;
    if (reason)
        *reason = out.finished ? describe(out.error, out.errorString) : out.errorString;
    return Status::Failed;
}

void writePasswordInBackground(const QString &password, WriteDone done)
{
    if (!QCoreApplication::instance()) {
        // With no application there is no event queue to post to, so here `done` runs directly,
        // before the return.
        if (done)
            done(Status::Failed, QStringLiteral("the program has no event loop"));
        return;
    }
    // The watcher is the context of both the job's answer and the time-out;
    // whichever comes first reports, the other finds `reported` set. The
    // report itself is queued, so that `done` never runs inside this call
    // (a job may fail while it is being started). The job is never deleted
    // here (see run()).
    struct Watcher : QObject {
        WriteDone done;
        QTimer timer;
        bool reported = false;
        void report(Status status, const QString &reason)
        {
            if (reported)
                return;
            reported = true;
            timer.stop();
            // The application is the context, not the watcher, because the watcher may be gone
            // before the queued call runs; `done` is moved into the call for the same reason.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [done = std::move(done), status, reason] {
                    if (done)
                        done(status, reason);
                },
                Qt::QueuedConnection);
            // Deferred, because report() runs inside a signal handler of the watcher's own timer
            // or of the job.
            deleteLater();
        }
    };
    auto *watcher = new Watcher;
    watcher->done = std::move(done);
    watcher->timer.setSingleShot(true);
    // Read once, so the message names the time-out this job really had even if the setting changes
    // meanwhile.
    const int ms = entry().backgroundTimeoutMs;
    QObject::connect(&watcher->timer, &QTimer::timeout, watcher,
                     [watcher, ms] { watcher->report(Status::Failed, noAnswerText(ms)); });

    auto *job = new QKeychain::WritePasswordJob(entry().service);
    job->setTextData(password);
    QObject::connect(job, &QKeychain::Job::finished, watcher, [watcher](QKeychain::Job *j) {
        if (j->error() == QKeychain::NoError)
            watcher->report(Status::Ok, QString());
        else
            watcher->report(Status::Failed, describe(j->error(), j->errorString()));
    });
    // Started before the job: a job that ends inside start() then finds the timer running and
    // report() stops it.
    watcher->timer.start(ms);
    prepareAndStart(job);
}

} // namespace CredentialStore
