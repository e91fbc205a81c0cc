#pragma once
// Inside Pop3Client: the state of one session and the steps that move it.
//   Pop3ClientSession.cpp  connection and TLS, the requests' results,
//                          failures, time-outs and the end of a session
//   Pop3ClientReplies.cpp  reading replies and what each command's reply does
//   Pop3Client.cpp         the public calls
// The parts it drives: Pop3Transport (bytes), Pop3ReplyReader (framing),
// Pop3CommandQueue (the pipelining rule), Pop3MessageStore (messages between
// RETR and the caller, with the prefetch policy) and Pop3Watchdog (time-outs);
// Pop3Sasl gives the AUTH exchange's lines.
#include "pop3/Pop3Client.h"
#include "pop3/Pop3CommandQueue.h"
#include "pop3/Pop3MessageStore.h"
#include "pop3/Pop3ReplyReader.h"
#include "pop3/Pop3Sasl.h"
#include "pop3/Pop3Transport.h"
#include "pop3/Pop3Watchdog.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <vector>

namespace Pop3ClientDetail {

inline constexpr int kDefaultTimeoutMs = 60000;
inline constexpr int kImplicitTlsPort = 995;
inline constexpr qint64 kMiB = 1024 * 1024;
inline constexpr qint64 kDefaultMaxMessageBytes = 256 * kMiB;
inline constexpr qsizetype kMaxCapaReply = 64 * 1024;
// The most messages one session handles (a STAT count above it is taken as
// this many): it bounds the LIST and UIDL replies and what is kept of them.
inline constexpr int kDefaultMaxMessageCount = 1000000;
// LIST: "n size\r\n" per message; 64 bytes each is far more than needed.
inline constexpr qint64 kListBytesPerMessage = 64;
inline constexpr qint64 kListBytesExtra = 1024;
// UIDL: "n unique-id\r\n" per message, the unique-id at most 70 characters.
inline constexpr qint64 kUidlBytesPerMessage = 64 + 70;
// Room reserved at once for a message LIST did not size.
inline constexpr qint64 kUnlistedReserve = 64 * kMiB;
// Bytes read from the transport at a time; each bite is framed before the next.
inline constexpr qint64 kReadChunk = 256 * 1024;

inline bool hasLineBreak(const QString &s)
{
    return s.contains(u'\r') || s.contains(u'\n') || s.contains(QChar(0));
}

// The command's name for failure texts; "" for the greeting.
inline const char *commandName(Pop3CommandQueue::Kind kind)
{
    using Kind = Pop3CommandQueue::Kind;
    switch (kind) {
    case Kind::Greeting: return "";
    case Kind::Capa: return "CAPA";
    case Kind::Stls: return "STLS";
    case Kind::User: return "USER";
    case Kind::Pass: return "PASS";
    case Kind::Auth: return "AUTH";
    case Kind::AuthResponse: return "AUTH";
    case Kind::Stat: return "STAT";
    case Kind::List: return "LIST";
    case Kind::Uidl: return "UIDL";
    case Kind::Retr: return "RETR";
    case Kind::Dele: return "DELE";
    case Kind::Quit: return "QUIT";
    }
    return "a command";
}

// "RETR 3", "the greeting".
inline QString commandText(Pop3CommandQueue::Kind kind, int message = 0)
{
    using Kind = Pop3CommandQueue::Kind;
    if (kind == Kind::Greeting)
        return QStringLiteral("the greeting");
    QString name = QString::fromLatin1(commandName(kind));
    if (message > 0)
        name += u' ' + QString::number(message);
    return name;
}

} // namespace Pop3ClientDetail

struct Pop3Client::Private
{
    using Kind = Pop3CommandQueue::Kind;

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
    qint64 maxMessageBytes = Pop3ClientDetail::kDefaultMaxMessageBytes;
    int maxMessageCount = Pop3ClientDetail::kDefaultMaxMessageCount;
    bool allowUnencrypted = false;
    std::function<Pop3Transport *()> transportFactory;

    Pop3Transport *transport = nullptr;
    Phase phase = Phase::Idle;
    quint64 generation = 0;   // changes with every new or dropped session
    bool broken = false;      // the connection failed; nothing more will arrive
    bool encrypted = false;
    bool capsKnown = false;
    bool stlsOffered = false;
    bool uidlOffered = false;     // UIDL in the last CAPA reply
    bool uniqueIdsWanted = false;
    QuitState quitState = QuitState::NotSent;

    // Sign-in with an access token (AUTH).
    QString accessToken;
    Pop3Sasl::Mechanism saslWanted = Pop3Sasl::Mechanism::None;
    Pop3Sasl::Mechanism authMech = Pop3Sasl::Mechanism::None;  // of the last authenticate()
    QByteArray saslLine;          // the SASL line of the last CAPA reply
    // Where the AUTH exchange stands: the line the next "+" is answered with.
    enum class AuthStep {
        None,          // no exchange
        Capabilities,  // AUTH held until CAPA has been answered
        Command,       // "AUTH NAME" sent: a "+" gets the response
        Response,      // the response sent: a "+" is the failure challenge
        Challenged,    // the challenge answered: the -ERR should follow
        Cancelled,     // "*" sent (given up): the -ERR should follow
    };
    AuthStep authStep = AuthStep::None;
    QString authToken;            // the token of the exchange under way
    QString authRefusal;          // what the failure challenge said

    Pop3ReplyReader reader;
    Pop3CommandQueue queue;
    Pop3MessageStore messages;
    Pop3Watchdog watchdog;
    QByteArray readBuffer;

    int count = 0;
    bool countKnown = false;
    bool listKnown = false;
    bool uidlKnown = false;       // UIDL answered (or refused)
    int current = 0;
    std::map<int, bool> deleResults;     // DELE replies not yet taken
    std::set<int> deleInFlight;
    QString deleFailureText;             // of the first refused DELE of a batch

    QString headerText, bodyText, senderText, subjectText, dateText;
    QByteArray sha256;            // of the current message's bytes as retrieved
    QByteArray original;          // those bytes as one zstd frame, until taken
    qint64 originalSize = -1;     // their length

    Failure failure = Failure::None;             // of the last operation
    QString failureText;
    Failure sessionFailure = Failure::None;      // why the session ended
    QString sessionFailureText;

    // A request under way and what its result waits on. A request is left
    // by settle(), from the event loop, with exactly one signal.
    enum class Await {
        None,      // no request
        Done,      // the result is known: `ok` (and the failure) is it
        Session,   // connect: the session ready, or gone
        Reply,     // USER, PASS, AUTH: its (last) reply
        List,      // retrieve: LIST's reply first (the sizes)
        Message,   // retrieve: the message held
        Replies,   // delete: every DELE answered
        End,       // quit: the session over
    };
    struct Request
    {
        Await await = Await::None;
        bool ok = false;
        quint64 session = 0;   // the generation it was made in
        int message = 0;       // retrieve
    };
    Request connectRequest, userRequest, passRequest, authRequest, retrieveRequest, deleteRequest,
        quitRequest;
    std::vector<int> deleteBatch;
    bool settleQueued = false;

    explicit Private(Pop3Client *client);

    // ---- state (Pop3ClientSession.cpp) -------------------------------------

    bool implicitTls() const;
    // A session that takes commands (not ending, not failed).
    bool usable() const;
    bool ready() const { return usable() && phase == Phase::Ready; }
    // Whether a reply (or the connection, or a handshake) is awaited.
    bool outstanding() const;
    void updateAwaiting() { watchdog.setAwaiting(outstanding()); }
    // Something a request may wait on changed: settle() runs from the event
    // loop (once, however often this is called before).
    void wake();
    // The session can make no more progress.
    bool stalled() const { return !transport || broken || phase == Phase::Idle; }

    // ---- requests (Pop3ClientSession.cpp) ----------------------------------

    // Leaves every request whose result is known (or can no longer come)
    // with its signal.
    void settle();
    // Moves each request on as far as what it waits on allows.
    void advance();
    static void finish(Request &r, bool ok);
    // A login step's reply (or none coming).
    void loginStepAnswered(Kind kind, bool ok);

    // ---- failures (Pop3ClientSession.cpp) ----------------------------------

    void setFailure(Failure f, const QString &text);
    void clearFailure() { setFailure(Failure::None, QString()); }
    // The last operation failed because the session is gone.
    void failBecauseSessionEnded();
    QString serverAnswered(const QByteArray &line, Kind kind, int message = 0) const;

    // ---- session life (Pop3ClientSession.cpp) ------------------------------

    void dropTransport();
    // Forgets the previous session entirely (connectToServer).
    void resetSession();
    void clearTexts();
    // The session is over: the connection is dropped, every wait ends.
    // Complete messages already received stay retrievable.
    void closeSession();
    // The session failed: it is dropped, the failure is kept for the
    // operations that find it gone.
    void failSession(Failure f, const QString &text);
    // A session ended by QUIT's reply (or dropped on purpose): not a failure
    // of the connection.
    void endSession();
    // Writes what the command queue lets go now.
    void flush();
    // Queues a command; with `write` false the caller flushes a batch itself.
    void enqueue(Kind kind, const QByteArray &text, bool gated, int message = 0, bool write = true);
    void dropUnsent();
    // Ends the session with QUIT (a refused login, no encryption, quit()).
    void sendQuit();
    // USER, PASS or STAT was refused (or STAT's count is unusable): the
    // check ends with QUIT.
    void loginRefused(Failure f, const QString &text);
    void failTls(const QString &reason);
    void failNetwork(int key);
    void replyTooLong(const QString &what, qint64 limit);
    void outOfMemory();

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

    // ---- replies (Pop3ClientReplies.cpp) -----------------------------------

    // Reads what the transport has, a bite at a time, each framed at once.
    void onReadyRead();
    // Looks for replies that are waiting in the system (the caller may have
    // kept the event loop busy) and writes what is still held back.
    void pollTransport();
    // Takes every complete status line and block from the reader.
    void process();
    // The bound of a multi-line reply.
    qsizetype blockLimit(Kind kind) const;
    // Room for a message at once: its LIST size or the "+OK n octets" of the
    // reply, a little more for line ends, never beyond the maximum.
    qsizetype expectedSize(int message, const QByteArray &line) const;
    void handleStatus(const QByteArray &line);
    void onStat(bool ok, const QByteArray &line);
    void listDone();
    void uidlDone();
    // LIST and (when asked for) UIDL have been answered.
    bool listingsKnown() const;
    // STATReceived, from the event loop.
    void emitCount();
    void finishBlock();
    void blockTooLong();
    // After the capabilities: STLS, or refuse an unencrypted login, or ready.
    void afterCapa();

    // ---- AUTH (Pop3ClientReplies.cpp) --------------------------------------

    // The AUTH line and the response line (without CR LF) of the exchange.
    QByteArrayList authLines() const;
    // What is blotted out of the exchange's texts: the token, the response.
    QStringList authSecrets() const;
    // "AUTH XOAUTH2" for failure texts.
    QByteArray authCommand() const;
    // The capabilities are known: the mechanism chosen and AUTH let go, or
    // the login refused for want of one.
    void authCapabilitiesKnown();
    // The server's "+": the next line of the exchange.
    void authContinued(const QByteArray &line);
    // The exchange's last reply (+OK or -ERR).
    void authEnded(bool ok, const QByteArray &line);
    void forgetAuth();

    // ---- transport events (Pop3ClientSession.cpp) --------------------------

    void onReady();
    void onEncrypted();
    void onClosed();
    void onFailed(int key);
    void onTimedOut();

    // ---- messages (Pop3Client.cpp) ------------------------------------------

    bool tooLarge(int n) const { return messages.listedSize(n) > maxMessageBytes; }
    void requestRetr(int n, bool write = true);
    // Requests what the prefetch policy allows after message n.
    void prefetchAfter(int n);
    void startRetrieve();
    // After LIST (or without it): the message asked for, or the failure.
    void requestCurrent();
    // The held message taken into the texts.
    void takeRetrieved();
    void startDelete(const std::vector<int> &numbers);
    // Every DELE of the batch answered: the result.
    bool deleteOutcome();
    void startQuit();
};
