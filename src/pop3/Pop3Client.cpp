#include "pop3/Pop3Client.h"

#include "pop3/MessageText.h"
#include "pop3/Pop3CommandQueue.h"
#include "pop3/Pop3FailureText.h"
#include "pop3/Pop3MessageStore.h"
#include "pop3/Pop3ReplyReader.h"
#include "pop3/Pop3SslTransport.h"
#include "pop3/Pop3Watchdog.h"

#include <QEventLoop>
#include <QList>
#include <QMetaObject>
#include <QPointer>

#include <exception>
#include <limits>
#include <map>
#include <new>
#include <set>

namespace {

using Kind = Pop3CommandQueue::Kind;
using Failure = Pop3Client::Failure;

constexpr int kDefaultTimeoutMs = 60000;
constexpr int kImplicitTlsPort = 995;
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kDefaultMaxMessageBytes = 256 * kMiB;
constexpr qsizetype kMaxCapaReply = 64 * 1024;
// LIST: "n size\r\n" per message; 64 bytes each is far more than needed.
constexpr qint64 kListBytesPerMessage = 64;
constexpr qint64 kListBytesExtra = 1024;
// Bytes read from the transport at a time; each bite is framed before the next.
constexpr qint64 kReadChunk = 256 * 1024;

bool hasLineBreak(const QString &s)
{
    return s.contains(u'\r') || s.contains(u'\n') || s.contains(QChar(0));
}

const char *commandName(Kind kind)
{
    switch (kind) {
    case Kind::Greeting: return "";
    case Kind::Capa: return "CAPA";
    case Kind::Stls: return "STLS";
    case Kind::User: return "USER";
    case Kind::Pass: return "PASS";
    case Kind::Stat: return "STAT";
    case Kind::List: return "LIST";
    case Kind::Retr: return "RETR";
    case Kind::Dele: return "DELE";
    case Kind::Quit: return "QUIT";
    }
    return "a command";
}

QString commandText(Kind kind, int message = 0)
{
    if (kind == Kind::Greeting)
        return QStringLiteral("the greeting");
    QString name = QString::fromLatin1(commandName(kind));
    if (message > 0)
        name += u' ' + QString::number(message);
    return name;
}

} // namespace

struct Pop3Client::Private
{
    enum class Phase {
        Idle,          // no session
        Connecting,    // TCP (and for implicit TLS the handshake)
        Handshake,     // STLS handshake
        Opening,       // greeting, CAPA, STLS replies
        Ready,         // authorization and transaction commands
        Closing,       // QUIT sent (or about to be)
    };

    enum class QuitState { NotSent, Ok, Failed };

    Pop3Client *q;
    QString host;
    int port = 0;
    QString login;
    QString password;
    qint64 maxMessageBytes = kDefaultMaxMessageBytes;
    bool allowUnencrypted = false;
    std::function<Pop3Transport *()> transportFactory;

    Pop3Transport *transport = nullptr;
    Phase phase = Phase::Idle;
    quint64 generation = 0;   // changes with every new or dropped session
    bool broken = false;      // the connection failed; nothing more will arrive
    bool encrypted = false;
    bool capsKnown = false;
    bool stlsOffered = false;
    QuitState quitState = QuitState::NotSent;

    Pop3ReplyReader reader;
    Pop3CommandQueue queue;
    Pop3MessageStore messages;
    Pop3Watchdog watchdog;
    QByteArray readBuffer;

    int count = 0;
    bool countKnown = false;
    bool listKnown = false;
    int current = 0;
    std::map<int, bool> deleResults;     // DELE replies not yet taken
    std::set<int> deleInFlight;
    QString deleFailureText;             // of the first refused DELE of a batch

    QString headerText, bodyText, senderText, subjectText, dateText;

    Failure failure = Failure::None;             // of the last operation
    QString failureText;
    Failure sessionFailure = Failure::None;      // why the session ended
    QString sessionFailureText;

    QList<QEventLoop *> loops;

    explicit Private(Pop3Client *client) : q(client)
    {
        bool ok = false;
        const int env = qEnvironmentVariableIntValue("ORDENIX_POP3_TIMEOUT_MS", &ok);
        watchdog.setTimeoutMs(ok && env > 0 ? env : kDefaultTimeoutMs);
        const qint64 mb = qEnvironmentVariable("ORDENIX_MAX_MESSAGE_MB").trimmed().toLongLong(&ok);
        if (ok && mb > 0 && mb <= (std::numeric_limits<qint64>::max() / kMiB))
            maxMessageBytes = mb * kMiB;
        watchdog.setPoll([this] { pollTransport(); });
    }

    bool implicitTls() const
    {
        if (port == kImplicitTlsPort)
            return true;
        bool ok = false;
        const int extra = qEnvironmentVariableIntValue("ORDENIX_POP3S_PORT", &ok);
        return ok && extra > 0 && extra == port;
    }

    bool usable() const
    {
        return transport && !broken && phase != Phase::Idle && phase != Phase::Closing;
    }

    bool ready() const { return usable() && phase == Phase::Ready; }

    bool outstanding() const
    {
        return transport && !broken
               && (phase == Phase::Connecting || phase == Phase::Handshake || queue.awaiting() > 0);
    }

    void updateAwaiting() { watchdog.setAwaiting(outstanding()); }

    void wake()
    {
        for (QEventLoop *loop : std::as_const(loops))
            loop->quit();
    }

    // Waits in a local event loop until `done` holds or the session can make
    // no more progress. False when the client itself was destroyed meanwhile
    // (the caller must then touch nothing of it).
    template <typename Done>
    [[nodiscard]] bool waitFor(Done done)
    {
        QPointer<Pop3Client> guard(q);
        while (!done()) {
            if (!transport || broken || phase == Phase::Idle)
                return true;
            QEventLoop loop;
            loops.append(&loop);
            loop.exec();
            if (!guard)
                return false;
            loops.removeOne(&loop);
        }
        return true;
    }

    // ---- failures ---------------------------------------------------------

    void setFailure(Failure f, const QString &text)
    {
        failure = f;
        failureText = text;
    }

    void clearFailure() { setFailure(Failure::None, QString()); }

    // The last operation failed because the session is gone.
    void failBecauseSessionEnded()
    {
        if (sessionFailure != Failure::None)
            setFailure(sessionFailure, sessionFailureText);
        else
            setFailure(Failure::ConnectionLost, QStringLiteral("there is no open session"));
    }

    QString serverAnswered(const QByteArray &line, Kind kind, int message = 0) const
    {
        return Pop3FailureText::serverAnswered(line, commandName(kind), message, password);
    }

    // ---- session life -----------------------------------------------------

    void dropTransport()
    {
        if (!transport)
            return;
        QObject::disconnect(transport, nullptr, q, nullptr);
        transport->abort();
        transport->deleteLater();
        transport = nullptr;
    }

    void resetSession()
    {
        ++generation;
        dropTransport();
        phase = Phase::Idle;
        broken = false;
        encrypted = false;
        capsKnown = false;
        stlsOffered = false;
        quitState = QuitState::NotSent;
        watchdog.stop();
        queue.clear();
        queue.setPipelining(false);
        reader.clear();
        readBuffer = QByteArray();
        count = 0;
        countKnown = false;
        listKnown = false;
        messages.reset();
        deleResults.clear();
        deleInFlight.clear();
        sessionFailure = Failure::None;
        sessionFailureText.clear();
        clearTexts();
    }

    void clearTexts()
    {
        headerText.clear();
        bodyText.clear();
        senderText.clear();
        subjectText.clear();
        dateText.clear();
    }

    // The session is over: the connection is dropped, every wait ends.
    // Complete messages already received stay retrievable.
    void closeSession()
    {
        dropTransport();
        broken = true;
        phase = Phase::Idle;
        watchdog.stop();
        // Commands still waiting for a reply will never get one.
        queue.clear();
        messages.connectionGone();
        deleInFlight.clear();
        reader.clear();
        readBuffer = QByteArray();
        wake();
    }

    // The session failed: it is dropped, the failure is kept for the
    // operations that find it gone.
    void failSession(Failure f, const QString &text)
    {
        if (phase == Phase::Closing && quitState == QuitState::NotSent)
            quitState = QuitState::Failed;
        sessionFailure = f;
        sessionFailureText = text;
        setFailure(f, text);
        closeSession();
    }

    // A session ended by QUIT's reply (or dropped on purpose): not a failure
    // of the connection.
    void endSession()
    {
        closeSession();
        broken = false;
    }

    void flush()
    {
        if (!transport || broken || phase == Phase::Connecting || phase == Phase::Handshake)
            return;
        const QByteArray bytes = queue.takeWritable();
        if (bytes.isEmpty())
            return;
        transport->write(bytes);
        transport->flush();  // out now, not at the next turn of the event loop
        updateAwaiting();
    }

    void enqueue(Kind kind, const QByteArray &text, bool gated, int message = 0, bool write = true)
    {
        queue.push(kind, text, gated, message);
        if (write)
            flush();
    }

    void dropUnsent()
    {
        for (const auto &c : queue.dropUnsent()) {
            if (c.kind == Kind::Retr)
                messages.unrequested(c.message);
            if (c.kind == Kind::Dele)
                deleInFlight.erase(c.message);
        }
    }

    // Ends the session with QUIT (a refused login, no encryption).
    void sendQuit()
    {
        dropUnsent();
        phase = Phase::Closing;
        enqueue(Kind::Quit, "QUIT\r\n", false);
    }

    // USER, PASS or STAT was refused (or STAT's count is unusable): the
    // check ends with QUIT.
    void loginRefused(Failure f, const QString &text)
    {
        setFailure(f, text);
        sessionFailure = f;
        sessionFailureText = text;
        watchdog.loginDone();
        sendQuit();
        QPointer<Pop3Client> guard(q);
        QMetaObject::invokeMethod(
            q,
            [this, guard] {
                if (guard)
                    emitGuarded([this] { emit q->sessionFailed(); });
            },
            Qt::QueuedConnection);
    }

    void failTls(const QString &reason)
    {
        const QString text = reason.isEmpty() ? QStringLiteral("TLS handshake failed") : reason;
        failSession(Failure::Tls, text);
        emit q->TLSError(text);
    }

    void failNetwork(int key)
    {
        failSession(Failure::ConnectionLost, Pop3FailureText::connectionLost());
        emit q->WSAError(key);
    }

    void replyTooLong(const QString &what, qint64 limit)
    {
        failSession(Failure::ReplyTooLong, Pop3FailureText::replyTooLong(what, limit));
        emit q->WSAError(Pop3NetError::ConnAborted);
    }

    void outOfMemory()
    {
        // Whatever the session held goes first: the text below needs a little.
        reader.clear();
        readBuffer = QByteArray();
        try {
            failSession(Failure::OutOfMemory, Pop3FailureText::outOfMemory());
        } catch (...) {
            closeSession();
            failure = sessionFailure = Failure::OutOfMemory;
        }
        emit q->WSAError(Pop3NetError::NoBuffers);
    }

    // Runs a reaction to the transport or a timer: no exception leaves it.
    template <typename Fn>
    void guarded(Fn fn)
    {
        try {
            fn();
        } catch (const std::bad_alloc &) {
            outOfMemory();
        } catch (const std::exception &e) {
            failSession(Failure::ConnectionLost,
                        QStringLiteral("the session failed: %1").arg(QString::fromLocal8Bit(e.what())));
            emit q->WSAError(Pop3NetError::ConnAborted);
        } catch (...) {
            failSession(Failure::ConnectionLost, QStringLiteral("the session failed"));
            emit q->WSAError(Pop3NetError::ConnAborted);
        }
    }

    // A signal sent from the event loop on its own (queued): whatever its
    // receivers throw stops here, as no caller of ours could catch it.
    template <typename Fn>
    void emitGuarded(Fn fn)
    {
        try {
            fn();
        } catch (const std::bad_alloc &) {
            setFailure(Failure::OutOfMemory, QStringLiteral("there was not enough memory"));
        } catch (...) {
            qWarning("POP3 client: a receiver of a queued signal threw an exception");
        }
    }

    // ---- incoming data ----------------------------------------------------

    void onReadyRead()
    {
        const quint64 gen = generation;
        while (transport && gen == generation) {
            const qint64 available = transport->bytesAvailable();
            if (available <= 0)
                break;
            const qint64 want = qMin(available, kReadChunk);
            if (readBuffer.size() < want)
                readBuffer.resize(want);
            const qint64 got = transport->read(readBuffer.data(), want);
            if (got <= 0)
                break;
            watchdog.received(got);
            reader.feed(readBuffer.constData(), qsizetype(got));
            process();
        }
    }

    // Looks for replies that are waiting in the system (the caller may have
    // kept the event loop busy) and writes what is still held back.
    void pollTransport()
    {
        if (!transport)
            return;
        guarded([this] {
            if (transport->bytesToWrite() > 0 && transport->flush()) {
                // Commands only now reached the server: its time starts now.
                watchdog.restartWindow();
            }
            if (transport)
                transport->poll();
            if (transport && transport->bytesAvailable() > 0)
                onReadyRead();
        });
    }

    void process()
    {
        const quint64 gen = generation;
        QPointer<Pop3Client> guard(q);
        while (guard && gen == generation && transport && !broken) {
            if (reader.inBlock()) {
                const auto r = reader.readBlock();
                if (r == Pop3ReplyReader::Result::NeedMore)
                    return;
                if (r == Pop3ReplyReader::Result::BlockTooLong) {
                    blockTooLong();
                    return;
                }
                finishBlock();
                continue;
            }
            QByteArray line;
            const auto r = reader.readStatus(&line);
            if (r == Pop3ReplyReader::Result::NeedMore)
                return;
            if (r == Pop3ReplyReader::Result::StatusTooLong) {
                const QString what = queue.frontSent()
                                         ? QStringLiteral("reply to %1").arg(commandText(
                                               queue.front().kind, queue.front().message))
                                         : QStringLiteral("unrequested line");
                replyTooLong(what, Pop3ReplyReader::kMaxStatusLine);
                return;
            }
            if (!queue.frontSent())
                continue;  // nothing asked: an unsolicited line is dropped
            handleStatus(line);
        }
    }

    qsizetype blockLimit(Kind kind) const
    {
        switch (kind) {
        case Kind::Capa:
            return kMaxCapaReply;
        case Kind::List:
            return qsizetype(kListBytesPerMessage * qMax(count, 0) + kListBytesExtra);
        default:
            return qsizetype(maxMessageBytes);
        }
    }

    // Room for a message at once: its LIST size or the "+OK n octets" of the
    // reply, a little more for line ends, never beyond the maximum.
    qsizetype expectedSize(int message, const QByteArray &line) const
    {
        qint64 size = messages.listedSize(message);
        if (size < 0) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            bool ok = false;
            size = fields.value(1).toLongLong(&ok);
            if (!ok)
                size = 0;
        }
        if (size <= 0)
            return 0;
        return qsizetype(qMin(maxMessageBytes, size + size / 32 + 64));
    }

    void handleStatus(const QByteArray &line)
    {
        const Kind kind = queue.front().kind;
        const int message = queue.front().message;
        const bool ok = line.startsWith("+OK");
        const quint64 gen = generation;

        const bool multiLine = ok && (kind == Kind::Capa || kind == Kind::Retr || kind == Kind::List);
        if (multiLine) {
            reader.beginBlock(blockLimit(kind),
                              kind == Kind::Retr ? expectedSize(message, line) : 0);
        } else {
            queue.popFront();
            watchdog.replyComplete();
        }

        QPointer<Pop3Client> guard(q);
        emit q->PacketReceived(Pop3Text::decodeBytes(line));
        if (!guard || gen != generation)
            return;

        switch (kind) {
        case Kind::Greeting:
            if (!ok) {
                failSession(Failure::ServerError, serverAnswered(line, kind));
                return;
            }
            phase = Phase::Opening;
            if (implicitTls()) {
                encrypted = true;
                phase = Phase::Ready;
                wake();
            } else {
                enqueue(Kind::Capa, "CAPA\r\n", true);
            }
            break;
        case Kind::Capa:
            if (!ok) {
                capsKnown = true;
                stlsOffered = false;
                queue.setPipelining(false);
                afterCapa();
            }
            break;
        case Kind::Stls:
            if (!ok) {
                failTls(QStringLiteral("the server refused STLS: %1")
                            .arg(Pop3Text::decodeBytes(line).trimmed()));
                return;
            }
            // Anything sent in the clear after the STLS reply is not trusted.
            reader.clear();
            phase = Phase::Handshake;
            updateAwaiting();
            transport->startTls();
            return;
        case Kind::User:
        case Kind::Pass:
            if (kind == Kind::Pass)
                watchdog.loginDone();
            if (!ok)
                loginRefused(Failure::ServerError, serverAnswered(line, kind));
            break;
        case Kind::Stat:
            onStat(ok, line);
            break;
        case Kind::List:
            if (!ok)
                listDone();  // no sizes: the limit is enforced while messages arrive
            break;
        case Kind::Retr:
            if (!ok) {
                if (phase != Phase::Closing)
                    messages.failed(message, Failure::ServerError, serverAnswered(line, kind, message));
                else
                    messages.unrequested(message);
                wake();
            }
            break;
        case Kind::Dele:
            deleInFlight.erase(message);
            deleResults[message] = ok;
            if (!ok && deleFailureText.isEmpty())
                deleFailureText = serverAnswered(line, kind, message);
            wake();
            break;
        case Kind::Quit:
            if (ok) {
                quitState = QuitState::Ok;
                endSession();
            } else {
                quitState = QuitState::Failed;
                sessionFailure = Failure::ServerError;
                sessionFailureText = serverAnswered(line, kind);
                endSession();
            }
            return;
        }
        updateAwaiting();
        flush();
    }

    void onStat(bool ok, const QByteArray &line)
    {
        if (!ok) {
            loginRefused(Failure::ServerError, serverAnswered(line, Kind::Stat));
            return;
        }
        const QList<QByteArray> fields = line.trimmed().split(' ');
        const QByteArray field = fields.value(1);
        bool parsed = false;
        const qint64 n = field.toLongLong(&parsed);
        if (!parsed || n < 0 || n > std::numeric_limits<int>::max()) {
            loginRefused(Failure::BadCount, Pop3FailureText::badCount(field, password));
            return;
        }
        count = int(n);
        countKnown = true;
        if (listKnown) {
            emitCount();
        } else if (!queue.contains(Kind::List)) {
            // The sizes, so that a message over the limit is never requested.
            enqueue(Kind::List, "LIST\r\n", true);
        }
    }

    void listDone()
    {
        listKnown = true;
        emitCount();
    }

    void emitCount()
    {
        const quint64 gen = generation;
        QPointer<Pop3Client> guard(q);
        QMetaObject::invokeMethod(
            q,
            [this, guard, gen] {
                if (guard && gen == generation)
                    emitGuarded([this] { emit q->STATReceived(); });
            },
            Qt::QueuedConnection);
        wake();
    }

    void finishBlock()
    {
        const Pop3CommandQueue::Command c = queue.popFront();
        watchdog.replyComplete();
        QByteArray block = reader.takeBlock();
        if (c.kind == Kind::Capa) {
            capsKnown = true;
            stlsOffered = false;
            bool pipelining = false;
            for (QByteArray l : block.split('\n')) {
                l = l.trimmed().toUpper();
                if (l == "STLS")
                    stlsOffered = true;
                else if (l == "PIPELINING")
                    pipelining = true;
            }
            queue.setPipelining(pipelining);
            afterCapa();
        } else if (c.kind == Kind::List) {
            if (phase != Phase::Closing) {
                messages.setListing(block, count);
                listDone();
            }
        } else if (c.kind == Kind::Retr) {
            if (phase != Phase::Closing)
                messages.arrived(c.message, std::move(block));
            else
                messages.unrequested(c.message);
            wake();
        }
        updateAwaiting();
        flush();
    }

    void blockTooLong()
    {
        const Pop3CommandQueue::Command &c = queue.front();
        if (c.kind != Kind::Retr) {
            replyTooLong(QStringLiteral("reply to %1").arg(commandText(c.kind, 0)), blockLimit(c.kind));
            return;
        }
        // POP3 cannot skip the rest of a reply: the session ends without
        // QUIT (nothing is deleted). Messages that arrived whole stay.
        const int n = c.message;
        const bool wanted = phase != Phase::Closing;
        failSession(Failure::TooLarge,
                    QStringLiteral("the connection was dropped because %1").arg(Pop3FailureText::tooLarge(n, maxMessageBytes)));
        if (wanted)
            messages.failed(n, Failure::TooLarge, Pop3FailureText::tooLarge(n, maxMessageBytes));
    }

    void afterCapa()
    {
        if (phase != Phase::Opening)
            return;  // a CAPA of the logged-in session only tells about pipelining
        if (stlsOffered && !encrypted) {
            enqueue(Kind::Stls, "STLS\r\n", true);
            return;
        }
        if (!encrypted && !allowUnencrypted) {
            // Nothing of the login goes out in the clear.
            const QString reason = Pop3FailureText::noEncryption();
            setFailure(Failure::NoEncryption, reason);
            sessionFailure = Failure::NoEncryption;
            sessionFailureText = reason;
            sendQuit();
            emit q->TLSError(reason);
            return;
        }
        phase = Phase::Ready;
        wake();
    }

    // ---- transport events -------------------------------------------------

    void onReady()
    {
        phase = Phase::Opening;
        queue.pushGreeting();
        updateAwaiting();
        // Data may have come with the end of the handshake.
        if (transport && transport->bytesAvailable() > 0)
            onReadyRead();
    }

    void onEncrypted()
    {
        if (phase != Phase::Handshake)
            return;
        encrypted = true;
        // What the server said before TLS no longer counts.
        capsKnown = false;
        queue.setPipelining(false);
        phase = Phase::Ready;
        updateAwaiting();
        wake();
        flush();
    }

    void onClosed()
    {
        if (phase == Phase::Closing) {
            // QUIT's reply never came: its deletions did not take effect.
            quitState = QuitState::Failed;
            failSession(Failure::ConnectionLost, Pop3FailureText::lostBeforeQuit());
            return;
        }
        failNetwork(Pop3NetError::ConnReset);
    }

    void onFailed(int key)
    {
        if (phase == Phase::Closing) {
            quitState = QuitState::Failed;
            failSession(Failure::ConnectionLost, Pop3FailureText::lostBeforeQuit());
            emit q->WSAError(key);
            return;
        }
        failNetwork(key);
    }

    void onTimedOut()
    {
        if (!transport || !outstanding())
            return;
        failSession(Failure::TimedOut, Pop3FailureText::timedOut());
        emit q->WSAError(Pop3NetError::TimedOut);
    }

    // ---- messages ---------------------------------------------------------

    bool tooLarge(int n) const { return messages.listedSize(n) > maxMessageBytes; }

    void requestRetr(int n, bool write = true)
    {
        if (n < 1 || messages.isPending(n))
            return;
        messages.requested(n);
        enqueue(Kind::Retr, "RETR " + QByteArray::number(n) + "\r\n", false, n, write);
    }

    void prefetchAfter(int n)
    {
        if (!countKnown || !listKnown || !queue.pipelining() || !ready())
            return;
        const std::vector<int> batch = messages.prefetch().nextBatch(
            n, count, [this](int m) { return messages.isPending(m); },
            [this](int m) { return tooLarge(m); });
        for (int m : batch)
            requestRetr(m, false);
        flush();  // the batch in as few writes as possible
    }

    bool retrieve();
    bool deleteMessages(int first, int last);
};

Pop3Client::Pop3Client(QObject *parent) : QObject(parent), d(new Private(this))
{
    connect(&d->watchdog, &Pop3Watchdog::timedOut, this,
            [this] { d->guarded([this] { d->onTimedOut(); }); });
}

Pop3Client::~Pop3Client()
{
    d->wake();
    if (d->transport) {
        QObject::disconnect(d->transport, nullptr, this, nullptr);
        d->transport->abort();
        delete d->transport;
        d->transport = nullptr;
    }
    delete d;
}

void Pop3Client::setTransportFactory(std::function<Pop3Transport *()> factory)
{
    d->transportFactory = std::move(factory);
}

void Pop3Client::setHostName(const QString &host) { d->host = host; }
QString Pop3Client::hostName() const { return d->host; }
void Pop3Client::setPort(int port) { d->port = port; }
int Pop3Client::port() const { return d->port; }
void Pop3Client::setLoginName(const QString &login) { d->login = login; }
QString Pop3Client::loginName() const { return d->login; }
void Pop3Client::setPassword(const QString &password) { d->password = password; }
QString Pop3Client::password() const { return d->password; }

void Pop3Client::setAllowUnencryptedLogin(bool allow) { d->allowUnencrypted = allow; }
bool Pop3Client::allowUnencryptedLogin() const { return d->allowUnencrypted; }

void Pop3Client::setMaxMessageBytes(qint64 bytes)
{
    d->maxMessageBytes = bytes > 0 ? bytes : kDefaultMaxMessageBytes;
}

qint64 Pop3Client::maxMessageBytes() const { return d->maxMessageBytes; }

void Pop3Client::setTimeoutMs(int ms)
{
    d->watchdog.setTimeoutMs(ms > 0 ? ms : kDefaultTimeoutMs);
}

int Pop3Client::timeoutMs() const { return d->watchdog.timeoutMs(); }

bool Pop3Client::isEncrypted() const { return d->transport && d->encrypted; }

Pop3Client::Failure Pop3Client::lastFailure() const { return d->failure; }
QString Pop3Client::lastFailureText() const { return d->failureText; }

int Pop3Client::connectToServer()
{
    d->resetSession();
    d->clearFailure();
    if (d->host.isEmpty() || d->port < 1 || d->port > 65535) {
        // Nothing to connect to: reported like a host that cannot be found.
        d->setFailure(Failure::ConnectionLost,
                      d->host.isEmpty() ? QStringLiteral("no host name is set")
                                        : QStringLiteral("port %1 is not a port number").arg(d->port));
        emit WSAError(d->host.isEmpty() ? Pop3NetError::HostNotFound
                                        : Pop3NetError::AddressNotAvailable);
        return 0;
    }

    Pop3Transport *transport = nullptr;
    try {
        transport = d->transportFactory ? d->transportFactory() : new Pop3SslTransport;
    } catch (const std::bad_alloc &) {
        transport = nullptr;
    }
    if (!transport) {
        d->setFailure(Failure::OutOfMemory, QStringLiteral("the connection could not be set up"));
        emit WSAError(Pop3NetError::NoBuffers);
        return 0;
    }
    transport->setParent(this);
    d->transport = transport;
    d->phase = Private::Phase::Connecting;
    connect(transport, &Pop3Transport::ready, this, [this] { d->guarded([this] { d->onReady(); }); });
    connect(transport, &Pop3Transport::encrypted, this,
            [this] { d->guarded([this] { d->onEncrypted(); }); });
    connect(transport, &Pop3Transport::readyRead, this,
            [this] { d->guarded([this] { d->onReadyRead(); }); });
    connect(transport, &Pop3Transport::closed, this,
            [this] { d->guarded([this] { d->onClosed(); }); });
    connect(transport, &Pop3Transport::failed, this,
            [this](int key) { d->guarded([this, key] { d->onFailed(key); }); });
    connect(transport, &Pop3Transport::tlsFailed, this,
            [this](const QString &reason) { d->guarded([this, reason] { d->failTls(reason); }); });

    const quint64 gen = d->generation;
    d->watchdog.startLogin();
    d->updateAwaiting();
    transport->open(d->host, quint16(d->port), d->implicitTls(), d->host);

    // Also waits for the QUIT that follows a refusal to log in unencrypted.
    if (!d->waitFor([this, gen] {
            return gen != d->generation || d->phase == Private::Phase::Ready || !d->transport;
        }))
        return 0;
    if (gen != d->generation || d->phase != Private::Phase::Ready || !d->transport) {
        if (d->failure == Failure::None)
            d->failBecauseSessionEnded();
        return 0;
    }
    const qintptr fd = d->transport->descriptor();
    return fd > 0 && fd < 0x7fffffff ? int(fd) : 1;
}

void Pop3Client::sendUser()
{
    if (!d->ready())
        return;
    if (!d->encrypted && !d->allowUnencrypted)
        return;  // connectToServer() has refused this session already
    if (hasLineBreak(d->login)) {
        // A line break would smuggle a command of its own onto the wire.
        d->loginRefused(Failure::ServerError, QStringLiteral("the login name holds a line break"));
        return;
    }
    d->enqueue(Kind::User, "USER " + d->login.toUtf8() + "\r\n", true);
}

void Pop3Client::sendPassword()
{
    if (!d->ready())
        return;
    if (!d->encrypted && !d->allowUnencrypted)
        return;
    if (hasLineBreak(d->password)) {
        d->loginRefused(Failure::ServerError, QStringLiteral("the password holds a line break"));
        return;
    }
    d->enqueue(Kind::Pass, "PASS " + d->password.toUtf8() + "\r\n", true);
}

void Pop3Client::requestCount()
{
    if (!d->ready())
        return;
    if (!d->capsKnown) {
        // Learn whether the server takes pipelined commands (for prefetch).
        d->enqueue(Kind::Capa, "CAPA\r\n", true);
    }
    d->enqueue(Kind::Stat, "STAT\r\n", true);
}

int Pop3Client::messageCount() const { return d->count; }

void Pop3Client::setCurrentMessage(int number) { d->current = number; }

bool Pop3Client::retrieve()
{
    try {
        return d->retrieve();
    } catch (const std::bad_alloc &) {
        d->clearTexts();
        d->setFailure(Failure::OutOfMemory,
                      QStringLiteral("there was not enough memory for message %1").arg(d->current));
        return false;
    }
}

bool Pop3Client::Private::retrieve()
{
    // The previous message's texts are let go before the next one arrives.
    clearTexts();
    clearFailure();
    const int n = current;
    if (n < 1) {
        setFailure(Failure::ServerError, QStringLiteral("there is no message %1").arg(n));
        return false;
    }
    messages.dropBefore(n);

    // The sizes come first: a message over the limit is never requested.
    if (!listKnown && queue.contains(Kind::List)) {
        if (!waitFor([this] { return listKnown; }))
            return false;
    }

    if (!messages.isHeld(n)) {
        if (!ready()) {
            failBecauseSessionEnded();
            return false;
        }
        if (tooLarge(n)) {
            setFailure(Failure::TooLarge, Pop3FailureText::tooLarge(n, maxMessageBytes));
            prefetchAfter(n);
            return false;
        }
        requestRetr(n);
        prefetchAfter(n);
        if (!waitFor([this, n] { return messages.isHeld(n); }))
            return false;
        if (!messages.isHeld(n)) {
            failBecauseSessionEnded();
            return false;
        }
    }

    // Usually decoded already; otherwise this waits for that one message.
    Pop3MessageStore::Outcome got = messages.take(n);
    // Keep the window full while the caller works on this message.
    prefetchAfter(n);
    if (got.failure != Failure::None) {
        setFailure(got.failure, got.failureText);
        return false;
    }
    headerText = std::move(got.texts.header);
    bodyText = std::move(got.texts.body);
    senderText = std::move(got.texts.sender);
    subjectText = std::move(got.texts.subject);
    dateText = std::move(got.texts.date);
    return true;
}

QString Pop3Client::headerText() const { return d->headerText; }
QString Pop3Client::bodyText() const { return d->bodyText; }
QString Pop3Client::takeBodyText() { return std::exchange(d->bodyText, QString()); }
QString Pop3Client::senderText() const { return d->senderText; }
QString Pop3Client::subjectText() const { return d->subjectText; }
QString Pop3Client::dateText() const { return d->dateText; }

bool Pop3Client::deleteMessage()
{
    const int n = d->current;
    return deleteMessages(n, n);
}

bool Pop3Client::deleteMessages(int first, int last)
{
    try {
        return d->deleteMessages(first, last);
    } catch (const std::bad_alloc &) {
        d->setFailure(Failure::OutOfMemory, QStringLiteral("there was not enough memory to delete"));
        return false;
    }
}

bool Pop3Client::Private::deleteMessages(int first, int last)
{
    clearFailure();
    if (first < 1 || last < first) {
        setFailure(Failure::ServerError, QStringLiteral("there is no message %1").arg(first));
        return false;
    }
    if (!ready()) {
        failBecauseSessionEnded();
        return false;
    }
    deleFailureText.clear();
    for (int n = first; n <= last; ++n) {
        deleResults.erase(n);
        deleInFlight.insert(n);
        // Not gated: the queue pipelines them only when the server said so.
        enqueue(Kind::Dele, "DELE " + QByteArray::number(n) + "\r\n", false, n, false);
    }
    flush();  // the whole batch in as few writes as possible
    // Every reply is in when nothing is in flight any more (a broken
    // connection clears the list too; its missing replies count as failures).
    if (!waitFor([this] { return deleInFlight.empty(); }))
        return false;
    bool all = true;
    bool missing = false;
    for (int n = first; n <= last; ++n) {
        auto it = deleResults.find(n);
        if (it == deleResults.end()) {
            all = false;
            missing = true;
            continue;
        }
        all = all && it->second;
        deleResults.erase(it);
    }
    if (!all) {
        if (!deleFailureText.isEmpty())
            setFailure(Failure::ServerError, deleFailureText);
        else if (missing)
            failBecauseSessionEnded();
    }
    return all;
}

bool Pop3Client::quit()
{
    using Phase = Private::Phase;
    using QuitState = Private::QuitState;
    d->clearFailure();
    if (!d->transport) {
        // QUIT went out already (a refused login), or there is no session.
        if (d->quitState == QuitState::Ok)
            return true;
        d->failBecauseSessionEnded();
        return false;
    }
    if (d->phase == Phase::Connecting || d->phase == Phase::Handshake || d->broken) {
        d->endSession();
        d->setFailure(Failure::ConnectionLost, QStringLiteral("the session had not been opened"));
        return false;
    }
    if (d->phase != Phase::Closing)
        d->sendQuit();
    const quint64 gen = d->generation;
    if (!d->waitFor([this, gen] { return gen != d->generation || !d->transport; }))
        return false;
    if (d->quitState == QuitState::Ok)
        return true;
    d->failBecauseSessionEnded();
    return false;
}

void Pop3Client::abort()
{
    if (!d->transport)
        return;
    d->endSession();
}

bool Pop3Client::inSession() const
{
    return d->transport != nullptr && !d->broken && d->phase != Private::Phase::Idle;
}
