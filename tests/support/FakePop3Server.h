#pragma once
// A scripted POP3 server on 127.0.0.1 for fault injection in tests. It holds
// a mailbox of messages given as bytes, answers USER, PASS, STAT, LIST, UIDL, RETR,
// DELE, NOOP, RSET, CAPA, STLS and QUIT (pipelined commands in order), applies
// deletions at QUIT as a real server does, and records every command line it
// receives. Replies can be replaced, failed, stalled, delayed, trickled,
// flooded without end or cut off per command. It runs in the test's own
// thread: the client's local event loops drive it.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

class QSslSocket;
class QTcpServer;

class FakePop3Server : public QObject
{
    Q_OBJECT
public:
    struct Received
    {
        QByteArray line;     // the command line without CR LF
        bool encrypted;      // arrived over TLS
        int session;         // 1 for the first connection, and so on
        int unanswered;      // earlier commands of the session not yet answered on arrival
    };

    explicit FakePop3Server(QObject *parent = nullptr);
    ~FakePop3Server() override;

    // Listens on 127.0.0.1 on a free port.
    bool listen();
    quint16 port() const;

    // The mailbox: message i (1-based) is messages[i-1], sent with dot-stuffing
    // and CR LF before the final "." when the message lacks it.
    void setMessages(const QList<QByteArray> &messages);
    QList<QByteArray> messages() const;
    // UIDL's unique-id of each message (same order as messages()); every
    // message given to setMessages() gets a new one ("uid-1", "uid-2", ...),
    // and a deleted message's goes with it. UIDL is answered whenever CAPA
    // lists it (the default capabilities do).
    void setUniqueIds(const QList<QByteArray> &uids);
    QList<QByteArray> uniqueIds() const;

    void setCredentials(const QByteArray &login, const QByteArray &password);
    // AUTH XOAUTH2 and AUTH OAUTHBEARER (when CAPA's SASL line lists them):
    // the response after "+ " must carry the login and this access token;
    // else the failure challenge ("+ " base64 JSON), then -ERR once the
    // client has answered it. Empty: AUTH is refused.
    void setAccessToken(const QByteArray &token);
    // The SASL responses received (decoded), in order.
    QList<QByteArray> saslResponses() const { return m_saslResponses; }
    // The whole greeting line (CR LF included); default "+OK fake POP3 ready".
    void setGreeting(const QByteArray &line);
    // Capability lines of CAPA (STLS is added when STLS is enabled). An empty
    // list makes CAPA answer -ERR.
    void setCapabilities(const QList<QByteArray> &caps);
    // Replaces the reply to a command (its first word, upper case, e.g. "PASS"):
    // `reply` is sent as it stands and the command has no other effect.
    void setReply(const QByteArray &command, const QByteArray &reply);

    // Faults; `times` counts how many times the fault fires (-1: always).
    void failRetr(int message, int times = -1,
                  const QByteArray &reply = "-ERR no such message\r\n");
    void failDele(int message, int times = -1);
    // Sends "+OK" and the first half of the message, then closes.
    void dropInRetr(int message, int times = 1);
    // Closes the connection when the command arrives, without a reply.
    void dropOn(const QByteArray &command, int times = 1);
    // Never answers the command nor anything after it on that connection.
    // "GREETING" holds back the greeting.
    void stallOn(const QByteArray &command, int times = 1);
    // Drops every open connection at once, without a word.
    void abortSessions();
    // Answers the command only after `ms` milliseconds; later commands wait
    // their turn (so a command that arrives meanwhile shows as pipelined).
    void delayReply(const QByteArray &command, int ms);
    // From the reply to the command on ("GREETING": from the greeting on),
    // everything the session sends goes out `bytes` bytes every `intervalMs`.
    void trickleFrom(const QByteArray &command, int intervalMs, int bytes = 1);
    // Answers the command ("GREETING": instead of the greeting) with
    // `prefix`, then `unit` over and over until the client goes away.
    void flood(const QByteArray &command, const QByteArray &prefix, const QByteArray &unit);
    // Bytes sent by flood() so far.
    qint64 floodedBytes() const { return m_flooded; }

    // TLS with the certificate and key in PEM files: STLS offered in CAPA, or
    // implicit TLS on connect.
    void enableTls(const QString &certFile, const QString &keyFile, bool implicit = false);

    const QList<Received> &received() const;
    QList<QByteArray> commands() const;  // command lines only, in order
    int sessions() const;
    void clearRecord();

signals:
    void commandReceived(const QByteArray &line);

private:
    struct Session;
    void onConnection(QSslSocket *socket);
    void onReadable(Session *s);
    void drain(Session *s);
    void handle(Session *s, const QByteArray &line);
    void topUp(Session *s);
    void startFlood(Session *s, const QByteArray &key);
    void send(Session *s, const QByteArray &data);
    void close(Session *s);

    QTcpServer *m_server;
    QList<QByteArray> m_messages;
    QList<QByteArray> m_uids;
    int m_uidSerial = 0;
    QByteArray m_login = "user";
    QByteArray m_password = "secret";
    QByteArray m_accessToken;
    QList<QByteArray> m_saslResponses;
    QByteArray m_greeting = "+OK fake POP3 ready\r\n";
    QList<QByteArray> m_caps = {"USER", "UIDL", "TOP", "PIPELINING"};
    QMap<QByteArray, QByteArray> m_replies;
    QMap<int, int> m_failRetr;
    QMap<int, QByteArray> m_failRetrReply;
    QMap<int, int> m_failDele;
    QMap<int, int> m_dropRetr;
    QMap<QByteArray, int> m_dropOn;
    QMap<QByteArray, int> m_stallOn;
    QMap<QByteArray, int> m_delay;
    QMap<QByteArray, QPair<int, int>> m_trickle;
    QMap<QByteArray, QPair<QByteArray, QByteArray>> m_flood;
    qint64 m_flooded = 0;
    QString m_certFile;
    QString m_keyFile;
    bool m_tls = false;
    bool m_implicitTls = false;
    QList<Received> m_received;
    int m_sessions = 0;
    QList<Session *> m_live;
};
