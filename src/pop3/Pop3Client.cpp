#include "pop3/Pop3Client.h"

#include "pop3/MessageText.h"

#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QThreadPool>
#include <QTimer>

#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>

namespace {

constexpr int kDefaultTimeoutMs = 60000;
constexpr int kImplicitTlsPort = 995;
// Prefetch: at most `window` messages requested ahead of the one asked for,
// and no new request while the messages already held exceed the byte bound.
// The window starts small and grows by one with every message taken, so a
// long batch keeps the server busy while a short one asks for little; beyond
// its start it is held to as many of the largest message seen so far as fit
// in kPrefetchFlightBound. Requests go out in batches, once half the window
// has been used up.
constexpr int kPrefetchStartWindow = 8;
constexpr int kPrefetchMaxWindow = 64;
constexpr qsizetype kPrefetchByteBound = 16 * 1024 * 1024;
constexpr qsizetype kPrefetchFlightBound = 64 * 1024 * 1024;
// A status line longer than this is not POP3; the session is given up.
constexpr qsizetype kMaxStatusLine = 64 * 1024;

// Keys of the network error table: the WinSock code less 10000.
enum ErrorKey {
    KeyAccess = 13,
    KeyInvalid = 22,
    KeyInProgress = 36,
    KeyOpNotSupported = 45,
    KeyAddressInUse = 48,
    KeyAddressNotAvailable = 49,
    KeyNetDown = 50,
    KeyNetUnreachable = 51,
    KeyConnAborted = 53,
    KeyConnReset = 54,
    KeyNoBuffers = 55,
    KeyTimedOut = 60,
    KeyConnRefused = 61,
    KeyHostUnreachable = 65,
    KeyHostNotFound = 1001,
    KeyWouldBlock = 35,
};

int errorKeyFor(QAbstractSocket::SocketError error, const QString &text)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return KeyConnRefused;
    case QAbstractSocket::RemoteHostClosedError:
        return KeyConnReset;
    case QAbstractSocket::HostNotFoundError:
        return KeyHostNotFound;
    case QAbstractSocket::SocketTimeoutError:
        return KeyTimedOut;
    case QAbstractSocket::SocketAccessError:
        return KeyAccess;
    case QAbstractSocket::SocketResourceError:
        return KeyNoBuffers;
    case QAbstractSocket::DatagramTooLargeError:
        return 40;
    case QAbstractSocket::NetworkError:
        // The socket layer folds several system errors into this one; its
        // text tells them apart.
        if (text.contains(QLatin1String("Network unreachable"), Qt::CaseInsensitive))
            return KeyNetUnreachable;
        if (text.contains(QLatin1String("Host unreachable"), Qt::CaseInsensitive))
            return KeyHostUnreachable;
        return KeyNetDown;
    case QAbstractSocket::AddressInUseError:
        return KeyAddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return KeyAddressNotAvailable;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return KeyOpNotSupported;
    case QAbstractSocket::UnfinishedSocketOperationError:
        return KeyInProgress;
    case QAbstractSocket::TemporaryError:
        return KeyWouldBlock;
    case QAbstractSocket::OperationError:
        return KeyInvalid;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return KeyConnRefused;
    case QAbstractSocket::ProxyConnectionClosedError:
        return KeyConnReset;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return KeyTimedOut;
    case QAbstractSocket::ProxyNotFoundError:
        return KeyHostNotFound;
    default:
        return KeyConnAborted;
    }
}

bool hasLineBreak(const QString &s)
{
    return s.contains(u'\r') || s.contains(u'\n') || s.contains(QChar(0));
}

} // namespace

struct Pop3Client::Private
{
    enum class Kind { Greeting, Capa, Stls, User, Pass, Stat, Retr, Dele, Quit };

    struct Command
    {
        Kind kind;
        int message = 0;
        QByteArray text;      // the command line, CR LF included; empty for the greeting
        bool gated = false;   // written only once every earlier reply is in
        bool sent = false;
    };

    // The texts of one message, decoded off the main thread.
    struct Texts
    {
        QString header, body, sender, subject, date;
    };

    struct Fetched
    {
        bool ok = false;
        qsizetype size = 0;              // bytes received (dot-unstuffed)
        std::future<Texts> texts;        // valid when ok
    };

    enum class Phase {
        Idle,          // no session
        Connecting,    // TCP (and for implicit TLS the handshake)
        Handshake,     // STLS handshake
        Opening,       // greeting, CAPA, STLS replies
        Ready,         // authorization and transaction commands
        Closing,       // QUIT sent
    };

    Pop3Client *q;
    QString host;
    int port = 0;
    QString login;
    QString password;
    int timeoutMs = kDefaultTimeoutMs;

    QSslSocket *socket = nullptr;
    Phase phase = Phase::Idle;
    quint64 generation = 0;   // changes with every new or dropped session
    bool broken = false;      // the connection failed; nothing more will arrive
    bool encrypted = false;
    bool capsKnown = false;
    bool pipelining = false;
    bool stlsOffered = false;
    QString tlsFailure;       // reason of a TLS failure, once reported
    QList<QSslError> sslErrors;

    QTimer timer;
    std::deque<Command> queue;
    size_t sentCount = 0;     // the commands at the front of the queue already written
    QByteArray inbuf;
    qsizetype inpos = 0;
    bool inBody = false;      // reading the lines of a multi-line reply
    QByteArray body;

    int count = 0;
    bool countKnown = false;
    int current = 0;
    std::map<int, Fetched> fetched;      // complete RETR replies not yet taken
    int window = kPrefetchStartWindow;
    qsizetype largestFetched = 0;        // largest message of this session
    // Decodes the messages that have arrived while the caller works on an
    // earlier one. One thread: the tasks only need to keep ahead of it.
    QThreadPool decoder;
    std::map<int, bool> retrInFlight;    // RETR sent (or queued), reply not complete
    qsizetype fetchedBytes = 0;
    std::map<int, bool> deleResults;     // DELE replies not yet taken
    std::map<int, bool> deleInFlight;

    QString headerText, bodyText, senderText, subjectText, dateText;

    QList<QEventLoop *> loops;

    explicit Private(Pop3Client *client) : q(client)
    {
        bool ok = false;
        const int env = qEnvironmentVariableIntValue("ORDENIX_POP3_TIMEOUT_MS", &ok);
        if (ok && env > 0)
            timeoutMs = env;
        timer.setSingleShot(true);
        decoder.setMaxThreadCount(1);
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
        return socket && !broken && (phase == Phase::Ready || phase == Phase::Opening
                                     || phase == Phase::Handshake || phase == Phase::Connecting);
    }

    bool outstanding() const
    {
        return phase == Phase::Connecting || phase == Phase::Handshake || sentCount > 0;
    }

    void wake()
    {
        for (QEventLoop *loop : std::as_const(loops))
            loop->quit();
    }

    // Arms the reply timer while anything is awaited; any progress restarts it.
    void updateTimer(bool progress)
    {
        if (!outstanding()) {
            timer.stop();
            return;
        }
        if (progress || !timer.isActive())
            timer.start(timeoutMs);
    }

    // Waits in a local event loop until `done` holds or the session can make
    // no more progress. False when the client itself was destroyed meanwhile
    // (the caller must then touch nothing of it).
    template <typename Done>
    [[nodiscard]] bool waitFor(Done done)
    {
        QPointer<Pop3Client> guard(q);
        while (!done()) {
            if (!socket || broken || phase == Phase::Idle)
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

    QSslConfiguration tlsConfiguration(QString *problem) const
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
        conf.setProtocol(QSsl::TlsV1_2OrLater);
        const QString caFile = qEnvironmentVariable("ORDENIX_CA_FILE");
        if (!caFile.isEmpty()) {
            const QList<QSslCertificate> certs = QSslCertificate::fromPath(caFile, QSsl::Pem);
            if (certs.isEmpty()) {
                *problem = QStringLiteral("no CA certificate could be read from %1 (ORDENIX_CA_FILE)")
                               .arg(caFile);
            } else {
                conf.addCaCertificates(certs);
            }
        }
        return conf;
    }

    void resetSession()
    {
        ++generation;
        if (socket) {
            QObject::disconnect(socket, nullptr, q, nullptr);
            socket->abort();
            socket->deleteLater();
            socket = nullptr;
        }
        phase = Phase::Idle;
        broken = false;
        encrypted = false;
        capsKnown = false;
        pipelining = false;
        stlsOffered = false;
        tlsFailure.clear();
        sslErrors.clear();
        timer.stop();
        queue.clear();
        sentCount = 0;
        inbuf.clear();
        inpos = 0;
        inBody = false;
        body.clear();
        count = 0;
        countKnown = false;
        fetched.clear();
        retrInFlight.clear();
        fetchedBytes = 0;
        window = kPrefetchStartWindow;
        largestFetched = 0;
        deleResults.clear();
        deleInFlight.clear();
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
    void closeSession()
    {
        if (socket) {
            QObject::disconnect(socket, nullptr, q, nullptr);
            socket->abort();
            socket->deleteLater();
            socket = nullptr;
        }
        broken = true;
        phase = Phase::Idle;
        timer.stop();
        // Commands still waiting for a reply will never get one.
        queue.clear();
        sentCount = 0;
        retrInFlight.clear();
        deleInFlight.clear();
        inBody = false;
        body.clear();
        wake();
    }

    // Queues a command; with `write` false the caller flushes a batch itself.
    void enqueue(Kind kind, const QByteArray &text, bool gated, int message = 0,
                 bool write = true)
    {
        Command c;
        c.kind = kind;
        c.text = text;
        c.gated = gated;
        c.message = message;
        queue.push_back(c);
        if (write)
            flush();
    }

    void popFront()
    {
        if (queue.front().sent)
            --sentCount;
        queue.pop_front();
    }

    // Writes queued commands in order. A gated command waits until every
    // earlier reply has arrived; nothing is written past an unwritten one.
    void flush()
    {
        if (!socket || broken)
            return;
        if (phase == Phase::Connecting || phase == Phase::Handshake)
            return;
        bool wrote = false;
        bool replyPending = sentCount > 0;
        for (size_t i = sentCount; i < queue.size(); ++i) {
            Command &c = queue[i];
            if (c.gated && replyPending)
                break;
            socket->write(c.text);
            c.sent = true;
            ++sentCount;
            wrote = true;
            replyPending = true;
        }
        if (wrote) {
            socket->flush();  // out now, not at the next turn of the event loop
            updateTimer(false);
        }
    }

    void dropUnsent()
    {
        for (size_t i = sentCount; i < queue.size(); ++i) {
            if (queue[i].kind == Kind::Retr)
                retrInFlight.erase(queue[i].message);
            if (queue[i].kind == Kind::Dele)
                deleInFlight.erase(queue[i].message);
        }
        queue.erase(queue.begin() + qsizetype(sentCount), queue.end());
    }

    // USER, PASS or STAT was refused: the check ends with QUIT.
    void loginRefused()
    {
        dropUnsent();
        phase = Phase::Closing;
        enqueue(Kind::Quit, "QUIT\r\n", false);
        QMetaObject::invokeMethod(q, [q = q] { emit q->sessionFailed(); }, Qt::QueuedConnection);
    }

    void failTls(const QString &reason)
    {
        if (tlsFailure.isEmpty()) {
            tlsFailure = reason.isEmpty() ? QStringLiteral("TLS handshake failed") : reason;
            const QString text = tlsFailure;
            closeSession();
            emit q->TLSError(text);
        } else {
            closeSession();
        }
    }

    void startTls(bool implicit)
    {
        if (!QSslSocket::supportsSsl()) {
            failTls(QStringLiteral("TLS is not available on this system"));
            return;
        }
        QString problem;
        const QSslConfiguration conf = tlsConfiguration(&problem);
        if (!problem.isEmpty()) {
            failTls(problem);
            return;
        }
        socket->setSslConfiguration(conf);
        socket->setPeerVerifyName(host);
        if (!implicit) {
            // Anything sent in the clear after the STLS reply is not trusted.
            inbuf.clear();
            inpos = 0;
            phase = Phase::Handshake;
            updateTimer(true);
            socket->startClientEncryption();
        }
    }

    // ---- incoming data ----------------------------------------------------

    void onReadyRead()
    {
        if (!socket)
            return;
        // What has been consumed goes; at most a part line is left.
        if (inpos > 0) {
            inbuf.remove(0, inpos);
            inpos = 0;
        }
        const qint64 available = socket->bytesAvailable();
        if (available > 0) {
            const qsizetype old = inbuf.size();
            inbuf.resize(old + available);
            const qint64 got = socket->read(inbuf.data() + old, available);
            inbuf.resize(old + qMax<qint64>(got, 0));
        }
        updateTimer(true);
        process();
    }

    bool takeLine(QByteArray *line)
    {
        const char *base = inbuf.constData();
        const void *lf = std::memchr(base + inpos, '\n', size_t(inbuf.size() - inpos));
        if (!lf) {
            if (!inBody && inbuf.size() - inpos > kMaxStatusLine) {
                closeSession();
                emit q->WSAError(KeyConnAborted);
            }
            return false;
        }
        const qsizetype end = static_cast<const char *>(lf) - base + 1;
        *line = inbuf.mid(inpos, end - inpos);
        inpos = end;
        return true;
    }

    // Reads the lines of a multi-line reply that are in the buffer; true when
    // its final "." line has been read.
    bool readBody()
    {
        const qsizetype size = inbuf.size();
        const char *base = inbuf.constData();
        qsizetype run = inpos;  // start of the lines that are copied as they are
        bool done = false;
        while (inpos < size) {
            const void *lf = std::memchr(base + inpos, '\n', size_t(size - inpos));
            if (!lf)
                break;
            const qsizetype end = static_cast<const char *>(lf) - base + 1;
            const char *line = base + inpos;
            const qsizetype len = end - inpos;  // LF included
            const bool crlf = len >= 2 && line[len - 2] == '\r';
            if (line[0] != '.' && crlf) {
                inpos = end;  // an ordinary line: stays in the run
                continue;
            }
            body.append(base + run, inpos - run);
            qsizetype content = len - (crlf ? 2 : 1);
            inpos = end;
            run = end;
            if (line[0] == '.') {
                if (content == 1) {
                    done = true;
                    break;
                }
                ++line;  // dot-stuffing
                --content;
            }
            body.append(line, content);
            body.append("\r\n", 2);  // bare LF lines get CR LF too
        }
        if (!done)
            body.append(base + run, inpos - run);
        return done;
    }

    void process()
    {
        const quint64 gen = generation;
        QPointer<Pop3Client> guard(q);
        while (guard && gen == generation && socket && !broken) {
            if (inBody) {
                if (!readBody())
                    return;
                inBody = false;
                finishBody();
                continue;
            }
            if (queue.empty() || !queue.front().sent) {
                // Nothing asked: drop whole unsolicited lines.
                QByteArray line;
                if (!takeLine(&line))
                    return;
                continue;
            }
            QByteArray line;
            if (!takeLine(&line))
                return;
            handleStatus(line);
        }
    }

    void handleStatus(const QByteArray &line)
    {
        Command &c = queue.front();
        const bool ok = line.startsWith("+OK");
        const Kind kind = c.kind;
        const int message = c.message;
        const quint64 gen = generation;

        const bool multiLine = ok && (kind == Kind::Capa || kind == Kind::Retr);
        if (multiLine) {
            inBody = true;
            body.clear();
            if (kind == Kind::Retr) {
                // "+OK <octets> ...": room for the message at once (bounded,
                // the number is only the server's word).
                const QList<QByteArray> fields = line.simplified().split(' ');
                bool sized = false;
                const qint64 octets = fields.value(1).toLongLong(&sized);
                if (sized && octets > 0)
                    body.reserve(qsizetype(qMin<qint64>(octets + octets / 32 + 64, 64 << 20)));
            }
        } else {
            popFront();
        }

        QPointer<Pop3Client> guard(q);
        emit q->PacketReceived(Pop3Text::decodeBytes(line));
        if (!guard || gen != generation)
            return;

        switch (kind) {
        case Kind::Greeting:
            if (!ok) {
                closeSession();
                return;
            }
            phase = Phase::Opening;
            if (implicitTls()) {
                phase = Phase::Ready;
                wake();
            } else {
                enqueue(Kind::Capa, "CAPA\r\n", true);
            }
            break;
        case Kind::Capa:
            if (!ok) {
                capsKnown = true;
                afterCapa();
            }
            break;
        case Kind::Stls:
            if (!ok) {
                failTls(QStringLiteral("the server refused STLS: %1")
                            .arg(Pop3Text::decodeBytes(line).trimmed()));
                return;
            }
            startTls(false);
            break;
        case Kind::User:
        case Kind::Pass:
            if (!ok)
                loginRefused();
            break;
        case Kind::Stat: {
            bool parsed = false;
            if (ok) {
                const QList<QByteArray> fields = line.trimmed().split(' ');
                if (fields.size() >= 2) {
                    const int n = fields.at(1).toInt(&parsed);
                    parsed = parsed && n >= 0;
                    if (parsed)
                        count = n;
                }
            }
            if (!parsed) {
                loginRefused();
                break;
            }
            countKnown = true;
            QMetaObject::invokeMethod(
                q,
                [this, guard, gen] {
                    if (guard && gen == generation)
                        emit q->STATReceived();
                },
                Qt::QueuedConnection);
            break;
        }
        case Kind::Retr:
            if (!ok) {
                retrInFlight.erase(message);
                if (phase != Phase::Closing)
                    fetched[message] = Fetched{};
                wake();
            }
            break;
        case Kind::Dele:
            deleInFlight.erase(message);
            deleResults[message] = ok;
            wake();
            break;
        case Kind::Quit:
            closeSession();
            broken = false;  // ended as asked, not failed
            return;
        }
        updateTimer(true);
        flush();
    }

    void finishBody()
    {
        const Command c = queue.front();
        popFront();
        if (c.kind == Kind::Capa) {
            capsKnown = true;
            stlsOffered = false;
            pipelining = false;
            const QList<QByteArray> lines = body.split('\n');
            for (QByteArray l : lines) {
                l = l.trimmed().toUpper();
                if (l == "STLS")
                    stlsOffered = true;
                else if (l == "PIPELINING")
                    pipelining = true;
            }
            body.clear();
            afterCapa();
        } else if (c.kind == Kind::Retr) {
            retrInFlight.erase(c.message);
            if (phase != Phase::Closing) {
                fetchedBytes += body.size();
                largestFetched = qMax(largestFetched, body.size());
                fetched[c.message] = startDecoding(std::move(body));
            }
            body = QByteArray();
            wake();
        }
        updateTimer(true);
        flush();
    }

    void afterCapa()
    {
        if (phase != Phase::Opening)
            return;  // a CAPA of the logged-in session only tells about pipelining
        if (stlsOffered && !encrypted) {
            enqueue(Kind::Stls, "STLS\r\n", true);
            return;
        }
        phase = Phase::Ready;
        wake();
    }

    // ---- socket events ----------------------------------------------------

    void onConnected()
    {
        if (implicitTls())
            return;  // the greeting follows the handshake
        phase = Phase::Opening;
        enqueueGreeting();
    }

    void enqueueGreeting()
    {
        Command c;
        c.kind = Kind::Greeting;
        c.sent = true;
        queue.push_back(c);
        ++sentCount;
        updateTimer(true);
    }

    void onEncrypted()
    {
        encrypted = true;
        if (phase == Phase::Connecting) {
            phase = Phase::Opening;
            enqueueGreeting();
            // Data may have come with the end of the handshake.
            if (socket && socket->bytesAvailable() > 0)
                onReadyRead();
            return;
        }
        if (phase == Phase::Handshake) {
            // What the server said before TLS no longer counts.
            capsKnown = false;
            pipelining = false;
            phase = Phase::Ready;
            updateTimer(true);
            wake();
            flush();
        }
    }

    void onSocketError(QAbstractSocket::SocketError error)
    {
        if (!socket)
            return;
        const QString text = socket->errorString();
        // Whatever arrived before the failure still counts.
        if (socket->bytesAvailable() > 0)
            onReadyRead();
        if (!socket)
            return;
        if (phase == Phase::Closing && error == QAbstractSocket::RemoteHostClosedError) {
            closeSession();
            broken = false;
            return;
        }
        const bool tlsPhase = (phase == Phase::Handshake)
                              || (phase == Phase::Connecting && implicitTls()
                                  && socket->state() == QAbstractSocket::ConnectedState);
        if (error == QAbstractSocket::SslHandshakeFailedError
            || error == QAbstractSocket::SslInvalidUserDataError
            || error == QAbstractSocket::SslInternalError || (tlsPhase && !sslErrors.isEmpty())) {
            QStringList reasons;
            for (const QSslError &e : std::as_const(sslErrors))
                reasons << e.errorString();
            failTls(reasons.isEmpty() ? text : reasons.join(QLatin1String("; ")));
            return;
        }
        if (tlsPhase && error == QAbstractSocket::RemoteHostClosedError) {
            failTls(QStringLiteral("the server closed the connection during the TLS handshake"));
            return;
        }
        closeSession();
        emit q->WSAError(errorKeyFor(error, text));
    }

    void onDisconnected()
    {
        if (!socket)
            return;
        if (socket->bytesAvailable() > 0)
            onReadyRead();
        if (!socket)
            return;
        if (phase == Phase::Closing) {
            closeSession();
            broken = false;
            return;
        }
        closeSession();
        emit q->WSAError(KeyConnReset);
    }

    void onTimeout()
    {
        if (!socket || !outstanding())
            return;
        // The caller may have kept the event loop busy for longer than the
        // time-out while the reply was already waiting in the socket: look
        // before giving up.
        // Commands still in our own buffer have not reached the server yet:
        // its time starts when they do.
        const quint64 gen = generation;
        if (socket->bytesToWrite() > 0 && socket->flush()) {
            timer.start(timeoutMs);
            return;
        }
        if (socket->waitForReadyRead(0) || gen != generation || !socket)
            return;
        closeSession();
        emit q->WSAError(KeyTimedOut);
    }

    // ---- prefetch ---------------------------------------------------------

    static Texts decodeMessage(QByteArray raw)
    {
        Texts t;
        QString text = Pop3Text::decodeBytes(raw);
        raw = QByteArray();
        Pop3Text::Parts parts = Pop3Text::splitMessage(std::move(text));
        t.header = std::move(parts.header);
        t.body = std::move(parts.body);
        t.sender = Pop3Text::decodeEncodedWords(Pop3Text::headerField(t.header, u"From"));
        t.subject = Pop3Text::decodeEncodedWords(Pop3Text::headerField(t.header, u"Subject"));
        t.date = Pop3Text::headerField(t.header, u"Date");
        return t;
    }

    // Hands a complete message to the decoding thread. The task owns its
    // bytes and its promise, nothing of the client.
    Fetched startDecoding(QByteArray raw)
    {
        Fetched f;
        f.ok = true;
        f.size = raw.size();
        auto promise = std::make_shared<std::promise<Texts>>();
        f.texts = promise->get_future();
        decoder.start([promise, raw = std::move(raw)]() mutable {
            try {
                promise->set_value(decodeMessage(std::move(raw)));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return f;
    }

    void requestRetr(int n, bool write = true)
    {
        if (n < 1 || fetched.count(n) || retrInFlight.count(n))
            return;
        retrInFlight[n] = true;
        enqueue(Kind::Retr, "RETR " + QByteArray::number(n) + "\r\n", false, n, write);
    }

    void prefetchAfter(int n)
    {
        if (!countKnown || !pipelining)
            return;
        int depth = window;
        if (largestFetched > 0 && depth > kPrefetchStartWindow) {
            const qsizetype fit = kPrefetchFlightBound / largestFetched;
            depth = int(qBound(qsizetype(kPrefetchStartWindow), fit, qsizetype(depth)));
        }
        const int last = qMin(count, n + depth);
        int ahead = 0;
        while (n + ahead < last
               && (fetched.count(n + ahead + 1) || retrInFlight.count(n + ahead + 1)))
            ++ahead;
        if (n + ahead >= last || ahead >= depth / 2)
            return;
        for (int m = n + ahead + 1; m <= last; ++m) {
            if (fetchedBytes > kPrefetchByteBound)
                break;
            requestRetr(m, false);
        }
        flush();  // the batch in as few writes as possible
    }

    void dropFetchedBefore(int n)
    {
        for (auto it = fetched.begin(); it != fetched.end() && it->first < n;) {
            fetchedBytes -= it->second.size;
            it = fetched.erase(it);
        }
    }
};

Pop3Client::Pop3Client(QObject *parent) : QObject(parent), d(new Private(this))
{
    connect(&d->timer, &QTimer::timeout, this, [this] { d->onTimeout(); });
}

Pop3Client::~Pop3Client()
{
    d->wake();
    if (d->socket) {
        QObject::disconnect(d->socket, nullptr, this, nullptr);
        d->socket->abort();
        delete d->socket;
        d->socket = nullptr;
    }
    delete d;
}

void Pop3Client::setHostName(const QString &host) { d->host = host; }
QString Pop3Client::hostName() const { return d->host; }
void Pop3Client::setPort(int port) { d->port = port; }
int Pop3Client::port() const { return d->port; }
void Pop3Client::setLoginName(const QString &login) { d->login = login; }
QString Pop3Client::loginName() const { return d->login; }
void Pop3Client::setPassword(const QString &password) { d->password = password; }
QString Pop3Client::password() const { return d->password; }

void Pop3Client::setTimeoutMs(int ms)
{
    d->timeoutMs = ms > 0 ? ms : kDefaultTimeoutMs;
}

int Pop3Client::timeoutMs() const { return d->timeoutMs; }

bool Pop3Client::isEncrypted() const { return d->socket && d->encrypted; }

int Pop3Client::connectToServer()
{
    d->resetSession();
    if (d->host.isEmpty() || d->port < 1 || d->port > 65535) {
        // Nothing to connect to: reported like a host that cannot be found.
        emit WSAError(d->host.isEmpty() ? KeyHostNotFound : KeyAddressNotAvailable);
        return 0;
    }

    auto *socket = new QSslSocket(this);
    d->socket = socket;
    d->phase = Private::Phase::Connecting;
    connect(socket, &QSslSocket::connected, this, [this] { d->onConnected(); });
    connect(socket, &QSslSocket::encrypted, this, [this] { d->onEncrypted(); });
    connect(socket, &QSslSocket::readyRead, this, [this] { d->onReadyRead(); });
    connect(socket, &QSslSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { d->onSocketError(e); });
    connect(socket, &QSslSocket::disconnected, this, [this] { d->onDisconnected(); });
    connect(socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError> &errors) { d->sslErrors = errors; });

    // Commands are small; they must not wait for the acknowledgement of the
    // previous one (prefetch keeps several of them in flight).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    const quint64 gen = d->generation;
    if (d->implicitTls()) {
        d->startTls(true);
        if (gen != d->generation || !d->socket)
            return 0;
        socket->connectToHostEncrypted(d->host, quint16(d->port), d->host);
    } else {
        socket->connectToHost(d->host, quint16(d->port));
    }
    d->updateTimer(true);

    if (!d->waitFor([this, gen] {
            return gen != d->generation || d->phase == Private::Phase::Ready || d->broken
                   || !d->socket;
        }))
        return 0;
    if (gen != d->generation || d->phase != Private::Phase::Ready || !d->socket)
        return 0;
    const qintptr fd = d->socket->socketDescriptor();
    return fd > 0 && fd < 0x7fffffff ? int(fd) : 1;
}

void Pop3Client::sendUser()
{
    if (!d->usable() || d->phase != Private::Phase::Ready)
        return;
    if (hasLineBreak(d->login)) {
        // A line break would smuggle a command of its own onto the wire.
        d->loginRefused();
        return;
    }
    d->enqueue(Private::Kind::User, "USER " + d->login.toUtf8() + "\r\n", true);
}

void Pop3Client::sendPassword()
{
    if (!d->usable() || d->phase != Private::Phase::Ready)
        return;
    if (hasLineBreak(d->password)) {
        d->loginRefused();
        return;
    }
    d->enqueue(Private::Kind::Pass, "PASS " + d->password.toUtf8() + "\r\n", true);
}

void Pop3Client::requestCount()
{
    if (!d->usable() || d->phase != Private::Phase::Ready)
        return;
    if (!d->capsKnown) {
        // Learn whether the server takes pipelined commands (for prefetch).
        d->enqueue(Private::Kind::Capa, "CAPA\r\n", true);
    }
    d->enqueue(Private::Kind::Stat, "STAT\r\n", true);
}

int Pop3Client::messageCount() const { return d->count; }

void Pop3Client::setCurrentMessage(int number) { d->current = number; }

bool Pop3Client::retrieve()
{
    // The previous message's texts are let go before the next one arrives.
    d->clearTexts();
    const int n = d->current;
    if (n < 1)
        return false;
    d->dropFetchedBefore(n);

    if (!d->fetched.count(n)) {
        if (!d->usable() || d->phase != Private::Phase::Ready)
            return false;
        d->requestRetr(n);
        d->prefetchAfter(n);
        if (!d->waitFor([this, n] { return d->fetched.count(n) > 0; }))
            return false;
    } else if (d->usable() && d->phase == Private::Phase::Ready) {
        d->prefetchAfter(n);
    }

    auto it = d->fetched.find(n);
    if (it == d->fetched.end())
        return false;
    Private::Fetched item = std::move(it->second);
    d->fetchedBytes -= item.size;
    d->fetched.erase(it);
    if (item.ok && d->window < kPrefetchMaxWindow)
        ++d->window;
    // Keep the window full while the caller works on this message.
    if (d->usable() && d->phase == Private::Phase::Ready)
        d->prefetchAfter(n);
    if (!item.ok)
        return false;

    // Usually decoded already; otherwise this waits for that one message.
    Private::Texts texts = item.texts.get();
    d->headerText = std::move(texts.header);
    d->bodyText = std::move(texts.body);
    d->senderText = std::move(texts.sender);
    d->subjectText = std::move(texts.subject);
    d->dateText = std::move(texts.date);
    return true;
}

QString Pop3Client::headerText() const { return d->headerText; }
QString Pop3Client::bodyText() const { return d->bodyText; }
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
    if (first < 1 || last < first)
        return false;
    if (!d->usable() || d->phase != Private::Phase::Ready)
        return false;
    for (int n = first; n <= last; ++n) {
        d->deleResults.erase(n);
        d->deleInFlight[n] = true;
        d->enqueue(Private::Kind::Dele, "DELE " + QByteArray::number(n) + "\r\n", false, n,
                   false);
    }
    d->flush();  // the whole batch in as few writes as possible
    // Every reply is in when nothing is in flight any more (a broken
    // connection clears the list too; its missing replies count as failures).
    const bool alive = d->waitFor([this] { return d->deleInFlight.empty(); });
    if (!alive)
        return false;
    bool all = true;
    for (int n = first; n <= last; ++n) {
        auto it = d->deleResults.find(n);
        if (it == d->deleResults.end() || !it->second)
            all = false;
        if (it != d->deleResults.end())
            d->deleResults.erase(it);
    }
    return all;
}

void Pop3Client::quit()
{
    if (!d->socket)
        return;
    using Phase = Private::Phase;
    if (d->phase == Phase::Connecting || d->phase == Phase::Handshake || d->broken) {
        d->closeSession();
        d->broken = false;
        return;
    }
    if (d->phase != Phase::Closing) {
        d->dropUnsent();
        d->phase = Phase::Closing;
        d->enqueue(Private::Kind::Quit, "QUIT\r\n", false);
    }
    const quint64 gen = d->generation;
    (void)d->waitFor([this, gen] { return gen != d->generation || !d->socket; });
}

void Pop3Client::abort()
{
    if (!d->socket)
        return;
    d->closeSession();
    d->broken = false;
}

bool Pop3Client::inSession() const
{
    return d->socket != nullptr && !d->broken && d->phase != Private::Phase::Idle;
}
