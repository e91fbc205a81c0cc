#pragma once
// The text of attachments, each read by a child process of its own
// (ordenix-extract) in a sandbox, so that a hostile attachment can neither
// reach the archive nor harm the program: the child gets the bytes on its
// standard input and nothing else.
//
// Each extract() is one child. Calls return at once; the result comes as
// exactly one call of done from the event loop (also when the child could
// not even be started, or the attachment is too large to be given to one).
// Children of several calls run at once: the caller bounds how many.
// Destroying the TextExtraction kills its children; their done is not called
// (each QProcess goes once its child has ended).
//
// When the child does not give a reply the reason says why, "not indexed:
// the extraction ..." and then:
//   "ran out of memory (1 GB)"                      LimitReached
//   "took more than 20 s of processor time"         LimitReached (SIGXCPU, or SIGKILL at the hard limit)
//   "did not finish in 30 s"                        LimitReached (killed by this object)
//   "gave more text than 1 MB"                      LimitReached (killed by this object)
//   "tried to do something it may not (seccomp)"    Failed (SIGSYS)
//   "crashed (signal 11)"                           Failed
//   "program could not be started (...)", "gave a reply that could not be read",
//   "refused the request", "could not set up its sandbox"   Failed
#include "extract/ExtractedText.h"

#include <QObject>
#include <QString>

#include <functional>
#include <list>
#include <memory>

class QProcess;

struct ExtractionRequest {
    QByteArray bytes;
    QString contentType;
    QString charset;
    QString fileName;
    // 0 extracts; ordenix-extract refuses anything else. Only tests set it,
    // with the test build of the child.
    quint8 kind = 0;
};

class TextExtraction : public QObject {
    Q_OBJECT
public:
    explicit TextExtraction(QObject *parent = nullptr);
    ~TextExtraction() override;

    // The child program; extractorProgram() unless set.
    void setProgram(const QString &path) { m_program = path; }
    QString program() const { return m_program; }
    void setLimits(const ExtractLimits &limits) { m_limits = limits; }
    const ExtractLimits &limits() const { return m_limits; }

    void extract(const ExtractionRequest &request, std::function<void(const ExtractedText &)> done);

    // Calls not answered yet.
    int running() const { return int(m_jobs.size()); }

private:
    struct Job;
    void start(Job &job, const ExtractionRequest &request);
    void finish(quint64 id, const ExtractedText &result);
    ExtractedText resultOf(const Job &job, int exitCode, bool crashed) const;
    void release(QProcess *process);

    QString m_program;
    ExtractLimits m_limits;
    std::list<std::unique_ptr<Job>> m_jobs;
    quint64 m_lastId = 0;
};

// Where ordenix-extract is: beside the running program first (the build
// folder, or an installed tree that keeps it there), then the libexec
// folder of the installed tree relative to the program, then the libexec
// folder it was installed to. Empty when none of them holds it.
QString extractorProgram();
