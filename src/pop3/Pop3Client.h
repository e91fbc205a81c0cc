#pragma once
// POP3 (RFC 1939) client: a state machine over a transport (Pop3Transport,
// QSslSocket by default), a reply reader (Pop3ReplyReader), a command queue
// that owns the pipelining rule (Pop3CommandQueue), the prefetch policy
// (Pop3PrefetchPolicy) and the time-outs (Pop3Watchdog). No call waits for
// the server (there is no local event loop): a call that needs a reply
// (connect, the login steps, retrieve, delete, quit) is a request whose
// result arrives later, from the event loop, as exactly one signal of its
// own; the others only queue their command.
//
// Every reply is bounded: a status line 64 KB, the CAPA reply 64 KB, the
// LIST reply 64 bytes and the UIDL reply 134 bytes per message of the count
// plus 1 KB, a message maxMessageBytes(). The count is STAT's, but never
// more than maxMessageCount() and, once LIST has been answered, never more
// than the lines LIST gave: what the session holds and does before the first
// RETR follows what the server sent, not what it claims. Every reply also
// has a deadline that grows with its size (see setTimeoutMs). No allocation
// failure escapes: it fails the message or the session (Failure::OutOfMemory).
#include "pop3/Pop3Sasl.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class Pop3Transport;

class Pop3Client : public QObject
{
    Q_OBJECT
public:
    // Why the last operation failed.
    enum class Failure {
        None,
        ServerError,     // the server answered -ERR (or no greeting)
        ConnectionLost,  // the connection failed or was closed by the server
        TimedOut,        // the server was too slow (see setTimeoutMs)
        TooLarge,        // a message over maxMessageBytes()
        ReplyTooLong,    // a status line, CAPA or LIST reply over its bound
        BadCount,        // STAT gave no usable message count
        NoEncryption,    // the password would have gone unencrypted
        Tls,             // TLS handshake or certificate check failed
        OutOfMemory,     // an allocation failed
        NoMechanism,     // the server offers no SASL mechanism for the token
    };

    explicit Pop3Client(QObject *parent = nullptr);
    ~Pop3Client() override;

    // Transport for the sessions to come (tests); the client owns each one
    // it gets. Without a factory, sessions run over QSslSocket.
    void setTransportFactory(std::function<Pop3Transport *()> factory);

    // Connection values, written and read back.
    void setHostName(const QString &host);
    QString hostName() const;
    void setPort(int port);
    int port() const;
    void setLoginName(const QString &login);
    QString loginName() const;
    void setPassword(const QString &password);
    QString password() const;

    // A PEM file of CA certificates trusted for the server's certificate
    // besides the system's store and ORDENIX_CA_FILE's (default: none), for
    // the sessions to come over QSslSocket (not those of a transport
    // factory). Read when each session's TLS starts.
    void setCaFile(const QString &path);
    QString caFile() const;

    // The password is sent only over TLS unless this is set (default false).
    void setAllowUnencryptedLogin(bool allow);
    bool allowUnencryptedLogin() const;

    // Largest message retrieved (default 256 MB, or ORDENIX_MAX_MESSAGE_MB
    // megabytes from the environment). A message LIST shows larger is never
    // requested; one that grows larger while it arrives ends the session.
    void setMaxMessageBytes(qint64 bytes);
    qint64 maxMessageBytes() const;

    // Opens the connection (TLS as configured), waits for the greeting and
    // the capabilities. The result: connected() for a usable connection,
    // connectFailed() for none (the cause has been reported through WSAError
    // or TLSError, and is lastFailure()). When the session is not encrypted
    // by then and unencrypted login is not allowed, TLSError says so, QUIT is
    // sent and connectFailed() follows once it is answered: no USER or PASS
    // goes out.
    void connectToServer();
    // USER; the result is userAnswered(ok): the server's +OK, or false for
    // -ERR, for a session that ended before the reply, or for a session that
    // takes no login now (not ready, or one connectToServer() refused).
    void sendUser();
    // PASS; the result is passwordAnswered(ok), as for USER.
    void sendPassword();
    void requestCount();  // STAT; the answer arrives as STATReceived

    // Sign-in with an OAuth 2.0 access token (SASL, RFC 5034) instead of
    // USER and PASS. The token is kept in memory only, never logged, and
    // goes only over TLS unless unencrypted login is allowed.
    void setAccessToken(const QString &token);
    QString accessToken() const;
    // The mechanism wanted; None (the default): OAUTHBEARER when the CAPA
    // reply's SASL line offers it, else XOAUTH2 when offered.
    void setSaslMechanism(Pop3Sasl::Mechanism mechanism);
    // AUTH with the mechanism chosen from the capabilities (asked for first
    // when the session has not had them, as with implicit TLS). The result
    // is authAnswered(ok). "AUTH NAME" goes first and the response on a line
    // of its own after the server's "+"; a failure challenge ("+ " and
    // base64 JSON) is answered as the mechanism wants, and the -ERR after it
    // refuses. A server that offers neither mechanism: authAnswered(false)
    // with Failure::NoMechanism, and QUIT. On a refusal the session ends as
    // for a refused PASS (sessionFailed); lastFailureText() says what the
    // server said, the challenge's status included, never the token.
    void authenticate();
    // The mechanism of the last authenticate() (None before).
    Pop3Sasl::Mechanism authMechanism() const;
    // The SASL line of the last CAPA reply ("SASL PLAIN XOAUTH2"), empty
    // when there was none (or when STLS made the reply before it void).
    QByteArray saslCapability() const;

    // Valid from STATReceived on (which comes once LIST has been answered):
    // STAT's count, but at most maxMessageCount() and at most the number of
    // lines of LIST's reply (when LIST was answered +OK). A server that
    // claims more messages than it lists gets the ones it lists archived.
    int messageCount() const;

    // The most messages one session handles (default 1,000,000): a larger
    // STAT count is taken as this many. It bounds the LIST and UIDL replies.
    void setMaxMessageCount(int count);
    int maxMessageCount() const;

    void setCurrentMessage(int number);
    // RETR of the current message. The result is messageRetrieved(n) once it
    // has arrived (its texts are then those below), or retrieveFailed(n) when
    // the server answered -ERR or the connection broke (the session is then
    // unusable and every later request fails, except a retrieve of a message
    // that had arrived whole before the break). While the message count is
    // known and the server takes pipelined commands, the next few messages
    // are requested ahead of time; their replies are kept in order and an
    // -ERR for one of them shows only when that message is retrieved. A
    // message LIST shows over maxMessageBytes() fails with TooLarge; the
    // session goes on. One retrieve at a time: a request while one is under
    // way replaces it (the earlier one gets no result).
    void retrieve();
    QString headerText() const;
    QString bodyText() const;
    // The body text, moved out of the client (bodyText() is empty after).
    QString takeBodyText();
    QString senderText() const;
    QString subjectText() const;
    QString dateText() const;
    // SHA-256 of the current message's bytes as retrieved (after the
    // dot-stuffing is undone), 32 bytes; empty before a retrieve succeeded.
    QByteArray sha256() const;
    // The current message's bytes as retrieved, compressed as one zstd
    // frame, moved out of the client (empty after, and before a retrieve
    // succeeded); and their length before compression (-1 without).
    QByteArray takeOriginal();
    qint64 originalSize() const;

    // Whether to ask for the unique-ids (UIDL) after STAT and LIST when the
    // server offers UIDL in CAPA (default false). STATReceived then comes
    // once UIDL has been answered too.
    void setUniqueIdsWanted(bool on);
    bool uniqueIdsWanted() const;
    // The current message's unique-id as UIDL gave it (empty without one),
    // and its size as LIST gave it (-1 without one). Valid from STATReceived.
    QString uniqueId() const;
    qint64 listSize() const;
    // The caller will not retrieve this message in this session: it is
    // never requested ahead of time.
    void skipMessage(int number);

    // DELE of the current message; deleted(false) on -ERR or a broken
    // connection.
    void deleteMessage();
    // QUIT, then close. Safe to call in any state. The result is
    // quitFinished(confirmed): true only when the server answered +OK to
    // QUIT (only then do deletions take effect); false on -ERR, a connection
    // lost before the reply, a time-out or when there was no usable session.
    void quit();
    // Drops the connection without QUIT (nothing is deleted on the server).
    void abort();

    // True from connectToServer() until the session has ended.
    bool inSession() const;

    // DELE of messages first..last, sent together, then every reply checked:
    // deleted(false) when any of them failed.
    void deleteMessages(int first, int last);
    // DELE of each message in `numbers` (in that order), sent together when
    // the server takes pipelined commands, else one at a time; the result is
    // deleted(all): false when any of them failed. An empty list sends
    // nothing and succeeds. One batch at a time.
    void deleteMessages(const std::vector<int> &numbers);

    // The time-out window (default 60 s, or ORDENIX_POP3_TIMEOUT_MS): while a
    // reply is awaited, fewer than 1,024 bytes in a window, or more than one
    // window of waiting from the connection to PASS's reply, raise
    // WSAError(60) and drop the session. So does a reply not complete within
    // one window plus one second per minBytesPerSecond() of its size (for
    // RETR the size LIST gave, else the bytes received of it so far), its
    // time counted from the end of the reply before it.
    void setTimeoutMs(int ms);
    int timeoutMs() const;
    // The slowest rate a reply may come at after its first window (default
    // 16 KB a second; 0 or below: the default).
    void setMinBytesPerSecond(qint64 rate);
    qint64 minBytesPerSecond() const;

    // True while the session runs over TLS.
    bool isEncrypted() const;

    // Why the last operation (connect, a login step, retrieve of the current
    // message, delete, quit) failed; None after success. Read it in the
    // receiver of the request's result. The text is a plain
    // English fragment (lower-case start, no final period), e.g.
    // `the server answered "-ERR no such message" to RETR 30`. It never holds
    // the password.
    Failure lastFailure() const;
    QString lastFailureText() const;

signals:
    // One status line (+OK / -ERR, or a "+" within AUTH) exactly as
    // received, CR LF included; within AUTH the token and the response are
    // blotted out should the server repeat them.
    void PacketReceived(const QString &Packet);
    void STATReceived();
    void WSAError(int error_number);
    // TLS or certificate failure, or no encryption offered; the password
    // has not been sent.
    void TLSError(const QString &reason);
    // The session ended because USER, PASS or STAT were refused, or STAT's
    // count was not a number of messages (Failure::BadCount).
    void sessionFailed();

    // The results of the requests, one each, always from the event loop
    // (never inside the call that made the request).
    void connected();
    void connectFailed();
    // STLS was accepted: the TLS handshake runs (connectToServer's result
    // follows it).
    void tlsStarted();
    void userAnswered(bool ok);
    void passwordAnswered(bool ok);
    void authAnswered(bool ok);
    void messageRetrieved(int number);
    void retrieveFailed(int number);
    void deleted(bool all);
    void quitFinished(bool confirmed);

private:
    struct Private;
    Private *d;
    QString m_caFile;
};
