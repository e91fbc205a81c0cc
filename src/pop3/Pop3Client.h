#pragma once
// POP3 (RFC 1939) client on QTcpSocket/QSslSocket: an explicit state machine
// over a line buffer. Calls that need a reply before they can return
// (connect, retrieve, delete) wait in a local event loop, so the caller's
// window keeps working; the others only queue their command.
#include <QObject>
#include <QString>

class Pop3Client : public QObject
{
    Q_OBJECT
public:
    explicit Pop3Client(QObject *parent = nullptr);
    ~Pop3Client() override;

    // Connection values, written and read back.
    void setHostName(const QString &host);
    QString hostName() const;
    void setPort(int port);
    int port() const;
    void setLoginName(const QString &login);
    QString loginName() const;
    void setPassword(const QString &password);
    QString password() const;

    // Opens the connection (TLS as configured) and waits for the greeting.
    // Returns a number above 0 for a usable connection, 0 or below for none
    // (the cause has been reported through WSAError or TLSError).
    int connectToServer();
    void sendUser();      // USER
    void sendPassword();  // PASS
    void requestCount();  // STAT; the answer arrives as STATReceived

    // Valid from STATReceived on.
    int messageCount() const;

    void setCurrentMessage(int number);
    // RETR of the current message; returns when it has arrived. False when
    // the server answered -ERR or the connection broke (the session is then
    // unusable and every later call fails at once, except a retrieve of a
    // message that had arrived whole before the break). While the message
    // count is known and the server takes pipelined commands, the next few
    // messages are requested ahead of time; their replies are kept in order
    // and an -ERR for one of them shows only when that message is retrieved.
    bool retrieve();
    QString headerText() const;
    QString bodyText() const;
    QString senderText() const;
    QString subjectText() const;
    QString dateText() const;

    // DELE of the current message; false on -ERR or a broken connection.
    bool deleteMessage();
    // QUIT, then close. Safe to call in any state.
    void quit();
    // Drops the connection without QUIT (nothing is deleted on the server).
    void abort();

    // True from connectToServer() until the session has ended.
    bool inSession() const;

    // DELE of messages first..last, sent together, then every reply checked;
    // false when any of them failed.
    bool deleteMessages(int first, int last);

    // Longest wait for any reply (default 60 s, or ORDENIX_POP3_TIMEOUT_MS);
    // when it passes, WSAError(60) is raised and the session is dropped.
    void setTimeoutMs(int ms);
    int timeoutMs() const;

    // True while the session runs over TLS.
    bool isEncrypted() const;

signals:
    // One status line (+OK / -ERR) exactly as received, CR LF included.
    void PacketReceived(const QString &Packet);
    void STATReceived();
    void WSAError(int error_number);
    // TLS or certificate failure; the password has not been sent.
    void TLSError(const QString &reason);
    // The session ended because USER, PASS or STAT were refused.
    void sessionFailed();

private:
    struct Private;
    Private *d;
};
