/*
 * Runs one extraction as a child process: the arguments are checked, the sandbox is entered, and
 * only then is a request read from standard input. The header is decoded first, because its sizes
 * say how many bytes of each string and of the attachment follow, so the reads must keep that
 * order. The result leaves as one encoded reply on standard output, and the exit code repeats its
 * status. Failures before a reply end with a kExit code, and any message goes to standard error.
 */
#include "extract/ExtractChild.h"

#include "extract/ExtractInternal.h"
#include "extract/Sandbox.h"
#include "extract/TextExtractor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Writes to descriptor 2 because descriptor 1 carries the reply, and stray text there would make
// decodeReply call it malformed.
void say(const char *text)
{
    const ssize_t unused = ::write(2, text, std::strlen(text));
    (void)unused;
}

// Uses _exit so that no destructor or atexit handler runs, as those could need memory themselves.
[[noreturn]] void outOfMemory()
{
    ::_exit(ExtractProtocol::kExitOutOfMemory);
}

// An abort() is most often a failed allocation inside a library (poppler
// aborts on one). If what is left of the address space would not even hold
// 64 MB more, it is taken as one; otherwise the abort stands.
void onAbort(int)
{
    // PROT_NONE and MAP_NORESERVE claim address space without using memory, so the probe tests
    // only the limit.
    void *probe = ::mmap(nullptr, size_t(64) << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED)
        ::_exit(ExtractProtocol::kExitOutOfMemory);
    ::munmap(probe, size_t(64) << 20);
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

// Reads exactly size bytes; false at an early end or an error.
bool readFully(int fd, char *data, qint64 size)
{
    // A pipe may hand over fewer bytes than asked, so each pass asks for at most 1 MB and moves on
    // by what came. A size of 0 succeeds without reading.
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size_t(std::min<qint64>(size, 1 << 20)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= got;
    }
    return true;
}

bool writeFully(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size_t(std::min<qint64>(size, 1 << 20)));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= put;
    }
    return true;
}

// True only when arg starts with name and the rest is a decimal number: "--cpu-seconds=20" gives
// 20, while "--cpu-seconds=20s" and an empty number fail.
bool numberArgument(const char *arg, const char *name, qint64 &value)
{
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return false;
    bool ok = false;
    value = QByteArray(arg + n).toLongLong(&ok);
    return ok;
}

int reply(const ExtractedText &result, qint64 maxTextBytes)
{
    const QByteArray out = ExtractProtocol::encodeReply(result, maxTextBytes);
    if (!writeFully(1, out.constData(), out.size()))
        return ExtractProtocol::kExitReplyFailed;
    return ExtractProtocol::exitCodeOf(result.status);
}

// Once ok is false nothing more is read, so calls can be chained and ok tested at the end; the
// strings must not be used before that test.
QString readString(quint32 size, bool &ok)
{
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    ok = ok && readFully(0, bytes.data(), size);
    return QString::fromUtf8(bytes);
}

} // namespace

int runExtractChild(int argc, char **argv, ChildKindHandler otherKinds)
{
    closeInheritedDescriptors();
    SandboxLimits limits;
    for (int i = 1; i < argc; ++i) {
        // A value out of range falls through to the refusal below: --cpu-seconds=3601 ends with
        // kExitBadArguments and is not clamped.
        qint64 value = 0;
        if (numberArgument(argv[i], "--memory-bytes=", value) && value >= (16 << 20))
            limits.memoryBytes = value;
        else if (numberArgument(argv[i], "--cpu-seconds=", value) && value >= 1 && value <= 3600)
            limits.cpuSeconds = int(value);
        else {
            say("ordenix-extract: unknown argument (it is run by ordenix-server, with the request on standard input)\n");
            return ExtractProtocol::kExitBadArguments;
        }
    }
    QString why;
    if (!enterSandbox(limits, &why)) {
        say("ordenix-extract: the sandbox could not be set up: ");
        say(why.toLocal8Bit().constData());
        say("\n");
        return ExtractProtocol::kExitSandboxFailed;
    }
    // From here on a failed operator new exits with kExitOutOfMemory instead of throwing.
    std::set_new_handler(outOfMemory);
    ::signal(SIGABRT, onAbort);

    char head[ExtractProtocol::kRequestHeaderSize];
    if (!readFully(0, head, sizeof head))
        return ExtractProtocol::kExitBadRequest;
    ChildRequest request;
    if (!ExtractProtocol::decodeRequestHeader(head, request.header, &why)) {
        say("ordenix-extract: ");
        say(why.toLocal8Bit().constData());
        say("\n");
        return ExtractProtocol::kExitBadRequest;
    }
    const ExtractProtocol::RequestHeader &h = request.header;
    if (h.kind != ExtractProtocol::kKindExtract && !otherKinds)
        return ExtractProtocol::kExitBadRequest;
    bool ok = true;
    request.contentType = readString(h.contentTypeSize, ok);
    request.charset = readString(h.charsetSize, ok);
    request.fileName = readString(h.fileNameSize, ok);
    if (!ok)
        return ExtractProtocol::kExitBadRequest;
    // Bytes past the bound are not read at all.
    const qint64 bound = std::min(h.limits.maxInputBytes, ExtractProtocol::kMaxInputBytes);
    // Compared unsigned, since a huge size cast to qint64 could turn negative and pass.
    if (h.bytesSize > quint64(bound)) {
        ExtractedText tooLarge;
        tooLarge.status = ExtractedText::Status::LimitReached;
        tooLarge.reason = QStringLiteral("the attachment is %1, more than the %2 that are read")
                              .arg(extractSizeText(qint64(std::min<quint64>(h.bytesSize, quint64(1) << 62))),
                                   extractSizeText(bound));
        return reply(tooLarge, h.limits.maxTextBytes);
    }
    request.bytes = QByteArray(qsizetype(h.bytesSize), Qt::Uninitialized);
    if (!readFully(0, request.bytes.data(), qint64(h.bytesSize)))
        return ExtractProtocol::kExitBadRequest;

    ExtractedText result;
    if (h.kind == ExtractProtocol::kKindExtract) {
        result = extractText(request.bytes, request.contentType, request.charset, request.fileName, h.limits);
        // An allocation failure that extractText gave back as a result sends no reply; the exit
        // code alone tells the parent.
        if (result.status == ExtractedText::Status::LimitReached && result.reason == ExtractDetail::outOfMemoryReason())
            return ExtractProtocol::kExitOutOfMemory;
    } else if (!otherKinds(request, result))
        return ExtractProtocol::kExitBadRequest;
    return reply(result, h.limits.maxTextBytes);
}
