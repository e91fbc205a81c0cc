#include "config/CredentialStore.h"

#include "version.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace CredentialStore {
namespace {

struct Entry {
    QString service = defaultService();
    QString key = defaultKey();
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

ReadResult readResult(const Outcome &out)
{
    ReadResult r;
    if (out.finished && out.error == QKeychain::NoError) {
        r.status = Status::Ok;
        r.password = out.text;
    } else if (out.finished && out.error == QKeychain::EntryNotFound) {
        r.status = Status::NotFound;
    } else {
        r.status = Status::Failed;
        r.reason = out.finished ? describe(out.error, out.errorString) : out.errorString;
    }
    return r;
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

int timeoutMs() { return 10000; }
int backgroundTimeoutMs() { return entry().backgroundTimeoutMs; }
void setBackgroundTimeoutMs(int ms) { entry().backgroundTimeoutMs = ms; }
int jobsStarted() { return entry().jobsStarted; }

namespace {

// Starts `job` without waiting for it. `report` is called exactly once, from
// the event loop, with the job's outcome or, when the store has not answered
// within backgroundTimeoutMs(), with an unfinished one. The watcher is the
// context of both the job's answer and the time-out; whichever comes first
// reports, the other finds `reported` set. The report itself is queued, so
// that it never runs inside the call that started the job (a job may fail
// while it is being started). The job deletes itself when it finishes; an
// abandoned job is left to finish (or not) on its own, because QtKeychain
// runs its jobs one after another and deleting the running one would break
// its queue.
void runInBackground(QKeychain::Job *job, bool isRead, const QString &key,
                     std::function<void(const Outcome &out)> report)
{
    struct Watcher : QObject {
        std::function<void(const Outcome &)> report;
        QTimer timer;
        bool reported = false;
        void finish(const Outcome &out)
        {
            if (reported)
                return;
            reported = true;
            timer.stop();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [report = std::move(report), out] {
                    if (report)
                        report(out);
                },
                Qt::QueuedConnection);
            deleteLater();
        }
    };
    auto *watcher = new Watcher;
    watcher->report = std::move(report);
    watcher->timer.setSingleShot(true);
    const int ms = entry().backgroundTimeoutMs;
    QObject::connect(&watcher->timer, &QTimer::timeout, watcher, [watcher, ms] {
        Outcome out;
        out.errorString = noAnswerText(ms);
        watcher->finish(out);
    });
    QObject::connect(job, &QKeychain::Job::finished, watcher, [watcher, isRead](QKeychain::Job *j) {
        Outcome out;
        out.finished = true;
        out.error = j->error();
        out.errorString = j->errorString();
        if (isRead && out.error == QKeychain::NoError)
            out.text = static_cast<QKeychain::ReadPasswordJob *>(j)->textData();
        watcher->finish(out);
    });
    watcher->timer.start(ms);
    prepareAndStart(job, key);
}

} // namespace

void writePasswordInBackground(const QString &password, WriteDone done)
{
    writePasswordInBackground(QString(), password, std::move(done));
}

void writePasswordInBackground(const QString &key, const QString &password, WriteDone done)
{
    if (!QCoreApplication::instance()) {
        if (done)
            done(Status::Failed, QStringLiteral("the program has no event loop"));
        return;
    }
    auto *job = new QKeychain::WritePasswordJob(entry().service);
    job->setTextData(password);
    runInBackground(job, false, key, [done = std::move(done)](const Outcome &out) {
        if (!done)
            return;
        if (out.finished && out.error == QKeychain::NoError)
            done(Status::Ok, QString());
        else
            done(Status::Failed, out.finished ? describe(out.error, out.errorString) : out.errorString);
    });
}

void deletePasswordInBackground(WriteDone done)
{
    deletePasswordInBackground(QString(), std::move(done));
}

void deletePasswordInBackground(const QString &key, WriteDone done)
{
    if (!QCoreApplication::instance()) {
        if (done)
            done(Status::Failed, QStringLiteral("the program has no event loop"));
        return;
    }
    runInBackground(new QKeychain::DeletePasswordJob(entry().service), false, key,
                    [done = std::move(done)](const Outcome &out) {
                        if (!done)
                            return;
                        if (out.finished && (out.error == QKeychain::NoError || out.error == QKeychain::EntryNotFound))
                            done(Status::Ok, QString());
                        else
                            done(Status::Failed, out.finished ? describe(out.error, out.errorString) : out.errorString);
                    });
}

void readPasswordInBackground(const QString &key, ReadDone done)
{
    if (!QCoreApplication::instance()) {
        ReadResult r;
        r.reason = QStringLiteral("the program has no event loop");
        if (done)
            done(r);
        return;
    }
    runInBackground(new QKeychain::ReadPasswordJob(entry().service), true, key,
                    [done = std::move(done)](const Outcome &out) {
                        if (done)
                            done(readResult(out));
                    });
}

} // namespace CredentialStore
