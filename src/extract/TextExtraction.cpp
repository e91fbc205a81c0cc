/*
 * Runs each extraction in a child process and turns the way that child ends into an ExtractedText.
 * extract() records a Job in m_jobs and either queues an answer at once or calls start(), whose
 * signal handlers send the request, gather the reply and set the job's timedOut and flooded flags.
 * When the child ends, resultOf() weighs those flags, the exit status and the reply, and finish()
 * takes the job off the list before calling done. The handlers hold raw Job pointers, so a job
 * must stay in m_jobs until its process and timer are disconnected.
 */
#include "extract/TextExtraction.h"

#include "extract/ExtractProtocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <csignal>

#ifndef ORDENIX_EXTRACT_FROM_BIN
#define ORDENIX_EXTRACT_FROM_BIN "../libexec/ordenix"
#endif
#ifndef ORDENIX_EXTRACT_INSTALL_DIR
#define ORDENIX_EXTRACT_INSTALL_DIR "/usr/libexec/ordenix"
#endif

namespace {

const char kProgramName[] = "ordenix-extract";

// The reason is one running sentence, so what has to carry on from "the extraction", as in
// "crashed (signal 11)".
ExtractedText notIndexed(ExtractedText::Status status, const QString &what)
{
    ExtractedText result;
    result.status = status;
    result.reason = QStringLiteral("not indexed: the extraction ") + what;
    return result;
}

// 30000 gives "30 s" and 1500 gives "1.5 s".
QString secondsText(int ms)
{
    if (ms % 1000 == 0)
        return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1);
}

} // namespace

// The state of one extract() call. It sits behind a unique_ptr, so its address holds while other
// jobs come and go, which the handlers in start() rely on.
struct TextExtraction::Job {
    quint64 id = 0;
    QProcess *process = nullptr; // owned by the TextExtraction; deleted later when done
    QTimer *timer = nullptr;     // the wall clock, a child of process
    std::function<void(const ExtractedText &)> done;
    // Request head followed by the attachment; let go once it has been handed to the process.
    QByteArray input;
    QByteArray reply;
    qint64 replyBound = 0;
    // Set before the kill, so that resultOf() can tell this object's own SIGKILL from the one at
    // the processor time limit.
    bool timedOut = false;
    bool flooded = false;
};

TextExtraction::TextExtraction(QObject *parent)
    : QObject(parent)
{
}

TextExtraction::~TextExtraction()
{
    // The jobs are freed right after this loop, so no handler may run any more: the timers are
    // stopped here and release() cuts the process signals. That is also why done is not called.
    for (const auto &job : m_jobs) {
        if (job->timer)
            job->timer->stop();
        if (job->process)
            release(job->process);
    }
}

// A process this object is done with: killed if it still runs, deleted
// once it has ended (it may outlive this object until then).
void TextExtraction::release(QProcess *process)
{
    // Drops the handlers that hold a Job pointer. It must come before kill(), whose finished()
    // would otherwise reach a job that may be gone.
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Without a parent the process is not destroyed along with this object; the QProcess
    // destructor would kill a running child and block until it ended.
    process->setParent(nullptr);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // A process that never started sends no finished(), so this is its only way to be deleted.
    connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
    process->kill();
}

void TextExtraction::extract(const ExtractionRequest &request, std::function<void(const ExtractedText &)> done)
{
    auto owned = std::make_unique<Job>();
    Job *job = owned.get();
    job->id = ++m_lastId;
    job->done = std::move(done);
    m_jobs.push_back(std::move(owned));

    // Carries the id and not the pointer, because the job may be gone when the event loop gets to
    // it. Queuing keeps done from being called inside extract().
    auto later = [this, id = job->id](const ExtractedText &result) {
        QMetaObject::invokeMethod(this, [this, id, result] { finish(id, result); }, Qt::QueuedConnection);
    };
    if (request.bytes.size() > m_limits.maxInputBytes) {
        ExtractedText tooLarge;
        tooLarge.status = ExtractedText::Status::LimitReached;
        tooLarge.reason = QStringLiteral("the attachment is %1, more than the %2 that are read")
                              .arg(extractSizeText(request.bytes.size()), extractSizeText(m_limits.maxInputBytes));
        later(tooLarge);
        return;
    }
    // Only the built-in lookup is checked here. A path given to setProgram() that does not exist
    // shows up later as FailedToStart.
    if (program().isEmpty() && extractorProgram().isEmpty()) {
        later(notIndexed(ExtractedText::Status::Failed, QStringLiteral("program %1 was not found").arg(QLatin1String(kProgramName))));
        return;
    }
    start(*job, request);
}

void TextExtraction::start(Job &job, const ExtractionRequest &request)
{
    Job *j = &job;
    auto *process = new QProcess(this);
    job.process = process;
    job.replyBound = ExtractProtocol::replyBound(m_limits.maxTextBytes);
    job.input = ExtractProtocol::encodeRequestHead(request.kind, request.contentType, request.charset,
                                                   request.fileName, m_limits, request.bytes.size());
    job.input.append(request.bytes);

    process->setProgram(program().isEmpty() ? extractorProgram() : program());
    // These two go on the command line because the child puts up its sandbox before it reads any
    // of the request, which carries the limits as well.
    process->setArguments({QStringLiteral("--memory-bytes=%1").arg(m_limits.memoryBytes),
                           QStringLiteral("--cpu-seconds=%1").arg(m_limits.cpuSeconds)});
    // Nothing of this program's environment: no HOME, no tokens, no paths.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(QStringLiteral("/"));
    // Sent to the null device, so that error output does not pile up in this process, where
    // replyBound would not count it.
    process->setStandardErrorFile(QProcess::nullDevice());

    auto *timer = new QTimer(process);
    job.timer = timer;
    timer->setSingleShot(true);
    timer->setInterval(m_limits.wallClockMs);
    // Does not answer by itself: the kill brings finished(), and that handler calls finish().
    connect(timer, &QTimer::timeout, this, [j] {
        j->timedOut = true;
        j->process->kill();
    });
    connect(process, &QProcess::started, this, [j] {
        j->process->write(j->input);
        j->input = QByteArray();
        // Takes effect once the buffered request has been written; the child then sees the end of
        // its input.
        j->process->closeWriteChannel();
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [j] {
        // After a kill, output still in the pipe is read and thrown away, so that it does not
        // gather in the QProcess buffer.
        if (j->flooded || j->timedOut) {
            j->process->readAllStandardOutput();
            return;
        }
        j->reply.append(j->process->readAllStandardOutput());
        if (j->reply.size() > j->replyBound) {
            j->flooded = true;
            j->reply.clear();
            j->process->kill();
        }
    });
    connect(process, &QProcess::errorOccurred, this, [this, j](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return; // a crash or a write to a child that has gone: finished() follows
        // Some Qt versions say so from within start(): the answer waits for the event loop.
        const ExtractedText result = notIndexed(
            ExtractedText::Status::Failed, QStringLiteral("program could not be started (%1)").arg(j->process->errorString()));
        QMetaObject::invokeMethod(this, [this, id = j->id, result] { finish(id, result); }, Qt::QueuedConnection);
    });
    connect(process, &QProcess::finished, this, [this, j](int exitCode, QProcess::ExitStatus status) {
        if (!j->flooded && !j->timedOut) {
            // Picks up what arrived after the last readyRead, then checks the bound again, since
            // this part has not been measured yet.
            j->reply.append(j->process->readAllStandardOutput());
            if (j->reply.size() > j->replyBound)
                j->flooded = true;
        }
        // resultOf() runs before finish() is entered, while the job still exists; finish()
        // destroys it.
        finish(j->id, resultOf(*j, exitCode, status == QProcess::CrashExit));
    });
    process->start(QIODevice::ReadWrite);
    timer->start();
}

void TextExtraction::finish(quint64 id, const ExtractedText &result)
{
    auto it = m_jobs.begin();
    while (it != m_jobs.end() && (*it)->id != id)
        ++it;
    if (it == m_jobs.end())
        return; // already answered
    // Moved to a local and erased first, so running() no longer counts this job when done is
    // called, and done outlives the list.
    std::unique_ptr<Job> owned = std::move(*it);
    m_jobs.erase(it);
    if (owned->timer) {
        owned->timer->stop();
        // The timer belongs to the process, which may live on after release(), and its handler
        // points at the job freed here.
        owned->timer->disconnect(this);
    }
    if (owned->process)
        release(owned->process);
    // Last: done may start another extraction, or destroy this object.
    if (owned->done)
        owned->done(result);
}

ExtractedText TextExtraction::resultOf(const Job &job, int exitCode, bool crashed) const
{
    using Status = ExtractedText::Status;
    // The flags come before the exit status: a child killed for being late also ends by SIGKILL
    // and would otherwise be reported as out of processor time.
    if (job.timedOut)
        return notIndexed(Status::LimitReached, QStringLiteral("did not finish in %1").arg(secondsText(m_limits.wallClockMs)));
    if (job.flooded)
        return notIndexed(Status::LimitReached, QStringLiteral("gave more text than %1").arg(extractSizeText(m_limits.maxTextBytes)));
    if (crashed) {
        // For a crashed child the exit code is taken as the number of the signal that ended it.
        switch (exitCode) {
        case SIGXCPU:
        case SIGKILL: // the hard limit, a second after SIGXCPU
            return notIndexed(Status::LimitReached,
                              QStringLiteral("took more than %1 s of processor time").arg(m_limits.cpuSeconds));
        case SIGSYS:
            return notIndexed(Status::Failed, QStringLiteral("tried to do something it may not (seccomp)"));
        case SIGXFSZ:
            return notIndexed(Status::Failed, QStringLiteral("tried to do something it may not (write a file)"));
        default:
            return notIndexed(Status::Failed, QStringLiteral("crashed (signal %1)").arg(exitCode));
        }
    }
    switch (exitCode) {
    case ExtractProtocol::kExitOutOfMemory:
        return notIndexed(Status::LimitReached, QStringLiteral("ran out of memory (%1)").arg(extractSizeText(m_limits.memoryBytes)));
    case ExtractProtocol::kExitSandboxFailed:
        return notIndexed(Status::Failed, QStringLiteral("could not set up its sandbox"));
    case ExtractProtocol::kExitBadArguments:
    case ExtractProtocol::kExitBadRequest:
        return notIndexed(Status::Failed, QStringLiteral("program refused the request"));
    case ExtractProtocol::kExitReplyFailed:
        return notIndexed(Status::Failed, QStringLiteral("could not give its reply"));
    default:
        break;
    }
    // These codes come with a reply. It counts only if it decodes completely and its status maps
    // back to the same exit code; otherwise nothing of it is used.
    if (exitCode >= 0 && exitCode <= 4) {
        ExtractedText result;
        if (ExtractProtocol::decodeReply(job.reply, m_limits.maxTextBytes, result) == ExtractProtocol::ReplyState::Complete
            && ExtractProtocol::exitCodeOf(result.status) == exitCode)
            return result;
        return notIndexed(Status::Failed, QStringLiteral("gave a reply that could not be read"));
    }
    return notIndexed(Status::Failed, QStringLiteral("ended with exit code %1").arg(exitCode));
}

QString extractorProgram()
{
    QString dir;
    // applicationDirPath() needs an application object; without one the folder comes from the link
    // to the running executable.
    if (QCoreApplication::instance())
        dir = QCoreApplication::applicationDirPath();
    else
        dir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    const QString name = QLatin1String(kProgramName);
    // For a program in /usr/bin and the default macros these are /usr/bin/ordenix-extract, then
    // /usr/libexec/ordenix/ordenix-extract, from the relative folder and again from the fixed one.
    const QStringList candidates = {
        dir + u'/' + name,
        QDir::cleanPath(dir + u'/' + QLatin1String(ORDENIX_EXTRACT_FROM_BIN) + u'/' + name),
        QLatin1String(ORDENIX_EXTRACT_INSTALL_DIR) + u'/' + name,
    };
    for (const QString &path : candidates) {
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    return {};
}
