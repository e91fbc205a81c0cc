#pragma once
// The byte stream under a POP3 session: a connection that may be encrypted
// from the start (implicit TLS) or later (STLS). The client talks to it only
// through this interface, so tests can put bytes in front of the client
// without a network.
#include <QObject>
#include <QString>

// Keys of the network error table: the WinSock code less 10000.
namespace Pop3NetError {
enum Key : int {
    Access = 13,
    Invalid = 22,
    WouldBlock = 35,
    InProgress = 36,
    MessageTooLong = 40,
    OpNotSupported = 45,
    AddressInUse = 48,
    AddressNotAvailable = 49,
    NetDown = 50,
    NetUnreachable = 51,
    ConnAborted = 53,
    ConnReset = 54,
    NoBuffers = 55,
    TimedOut = 60,
    ConnRefused = 61,
    HostUnreachable = 65,
    HostNotFound = 1001,
};
} // namespace Pop3NetError

class Pop3Transport : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Pop3Transport() override = default;

    // Connects; with `implicitTls` the handshake follows at once and
    // ready() comes after it. `peerName` is the name the certificate must
    // carry.
    virtual void open(const QString &host, quint16 port, bool implicitTls,
                      const QString &peerName) = 0;
    // Starts the TLS handshake on the open connection (after STLS's +OK);
    // encrypted() or tlsFailed() follows.
    virtual void startTls() = 0;

    virtual void write(const QByteArray &bytes) = 0;
    // Hands written bytes to the system now; false when nothing could go.
    virtual bool flush() = 0;
    virtual qint64 bytesToWrite() const = 0;

    virtual qint64 bytesAvailable() const = 0;
    virtual qint64 read(char *data, qint64 max) = 0;
    // Looks for data that has arrived without waiting for the event loop.
    virtual bool poll() = 0;

    // Drops the connection at once; no signal follows.
    virtual void abort() = 0;
    virtual bool isEncrypted() const = 0;
    // The system's handle of the connection, or -1.
    virtual qintptr descriptor() const = 0;

signals:
    // The connection is up (for implicit TLS: and encrypted); the greeting
    // may come.
    void ready();
    // The STLS handshake has finished.
    void encrypted();
    void readyRead();
    // The server closed the connection.
    void closed();
    // A network failure, as a key of the network error table (the WinSock
    // code less 10000).
    void failed(int errorKey);
    // The TLS handshake or the certificate check failed.
    void tlsFailed(const QString &reason);
};
