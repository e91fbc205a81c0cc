/*
 * Drives one QSslSocket and translates its signals into those of Pop3Transport. open() connects,
 * with TLS set up beforehand when it is implicit; startTls() sets it up later on the open
 * connection, using the peer name that open() stored. m_handshake tells a TLS failure from a
 * network one. m_done is set before a failure or close is reported, which silences the error and
 * disconnect handlers until the next open().
 */
#include "pop3/Pop3SslTransport.h"

#include "common/ExtraCa.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {

// Proxy failures share the key of the matching direct failure. The text is looked at for
// NetworkError only.
int errorKeyFor(QAbstractSocket::SocketError error, const QString &text)
{
    using namespace Pop3NetError;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionRefusedError:
        return ConnRefused;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::ProxyConnectionClosedError:
        return ConnReset;
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::ProxyNotFoundError:
        return HostNotFound;
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return TimedOut;
    case QAbstractSocket::SocketAccessError:
        return Access;
    case QAbstractSocket::SocketResourceError:
        return NoBuffers;
    case QAbstractSocket::DatagramTooLargeError:
        return MessageTooLong;
    case QAbstractSocket::NetworkError:
        // The socket layer folds several system errors into this one; its
        // text tells them apart.
        if (text.contains(QLatin1String("Network unreachable"), Qt::CaseInsensitive))
            return NetUnreachable;
        if (text.contains(QLatin1String("Host unreachable"), Qt::CaseInsensitive))
            return HostUnreachable;
        return NetDown;
    case QAbstractSocket::AddressInUseError:
        return AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return AddressNotAvailable;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return OpNotSupported;
    case QAbstractSocket::UnfinishedSocketOperationError:
        return InProgress;
    case QAbstractSocket::TemporaryError:
        return WouldBlock;
    case QAbstractSocket::OperationError:
        return Invalid;
    // Errors without a key of their own, proxy authentication among them, count as an aborted
    // connection.
    default:
        return ConnAborted;
    }
}

} // namespace

Pop3SslTransport::Pop3SslTransport(QObject *parent)
    : Pop3Transport(parent), m_socket(new QSslSocket(this))
{
    // With implicit TLS this signal comes before the handshake, so ready() is left to the
    // encrypted handler.
    connect(m_socket, &QSslSocket::connected, this, [this] {
        if (!m_implicit)
            emit ready();
    });
    connect(m_socket, &QSslSocket::encrypted, this, [this] {
        // Read before the flag is cleared. Clearing it before the signals lets a close during a
        // slot count as an ordinary one.
        const bool implicit = m_implicit && m_handshake;
        m_handshake = false;
        if (implicit)
            emit ready();
        else
            emit encrypted();
    });
    connect(m_socket, &QSslSocket::readyRead, this, &Pop3Transport::readyRead);
    connect(m_socket, &QSslSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { onError(int(e)); });
    // onError usually reports a remote close first, and m_done then ends this handler at once. The
    // flag is tested again after readyRead() because a slot may have called abort().
    connect(m_socket, &QSslSocket::disconnected, this, [this] {
        if (m_done)
            return;
        if (m_socket->bytesAvailable() > 0)
            emit readyRead();  // whatever arrived before the close still counts
        if (m_done)
            return;
        m_done = true;
        if (m_handshake)
            emit tlsFailed(QStringLiteral("the server closed the connection during the TLS handshake"));
        else
            emit closed();
    });
    // Kept for onError, which joins them into the reason. They are not ignored here, so the
    // handshake still fails.
    connect(m_socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError> &errors) { m_sslErrors = errors; });
    // Commands are small; they must not wait for the acknowledgement of the
    // previous one (prefetch keeps several of them in flight).
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

Pop3SslTransport::~Pop3SslTransport()
{
    m_done = true;
    // Disconnected before the abort, which can emit disconnected() and would otherwise run the
    // handler during destruction. The socket itself is deleted as a child object.
    m_socket->disconnect(this);
    m_socket->abort();
}

// Reports its own failures through tlsFailed(), so callers just return on false.
bool Pop3SslTransport::configureTls()
{
    if (!QSslSocket::supportsSsl()) {
        m_done = true;
        emit tlsFailed(QStringLiteral("TLS is not available on this system"));
        return false;
    }
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    QString caError;
    if (!trustExtraCaCertificates(conf, &caError, m_caFile)) {
        m_done = true;
        emit tlsFailed(caError);
        return false;
    }
    m_socket->setSslConfiguration(conf);
    // The certificate is checked against this name, which may differ from the host connected to.
    // startClientEncryption() takes no name, so STLS depends on this line.
    m_socket->setPeerVerifyName(m_peerName);
    return true;
}

void Pop3SslTransport::open(const QString &host, quint16 port, bool implicitTls,
                            const QString &peerName)
{
    m_peerName = peerName;
    m_implicit = implicitTls;
    // Lets the handlers report again after an earlier failure or abort().
    m_done = false;
    m_sslErrors.clear();
    if (implicitTls) {
        if (!configureTls())
            return;
        // Set before the call so that signals raised within it already see a handshake.
        m_handshake = true;
        m_socket->connectToHostEncrypted(host, port, peerName);
    } else {
        m_socket->connectToHost(host, port);
    }
}

void Pop3SslTransport::startTls()
{
    if (!configureTls())
        return;
    m_handshake = true;
    m_socket->startClientEncryption();
}

void Pop3SslTransport::onError(int socketError)
{
    if (m_done)
        return;
    const auto error = QAbstractSocket::SocketError(socketError);
    if (m_polling && error == QAbstractSocket::SocketTimeoutError)
        return;
    // Taken before readyRead(), whose slots may use the socket and change its error text.
    const QString text = m_socket->errorString();
    // Whatever arrived before the failure still counts.
    if (m_socket->bytesAvailable() > 0)
        emit readyRead();
    // A slot may have aborted the connection while reading the last bytes.
    if (m_done)
        return;
    // A handshake runs from the TCP connection on (implicit TLS) or from
    // STLS on; before the TCP connection, a failure is a network one.
    const bool tlsPhase = m_handshake && m_socket->state() == QAbstractSocket::ConnectedState;
    // Certificate errors noted during the handshake make other socket errors TLS failures too.
    // Without them, a time-out in the handshake goes on to failed() with TimedOut.
    if (error == QAbstractSocket::SslHandshakeFailedError
        || error == QAbstractSocket::SslInvalidUserDataError
        || error == QAbstractSocket::SslInternalError || (tlsPhase && !m_sslErrors.isEmpty())) {
        QStringList reasons;
        for (const QSslError &e : std::as_const(m_sslErrors))
            reasons << e.errorString();
        m_done = true;
        // Two certificate errors are joined as "first; second"; with none, the socket's own text
        // is used.
        const QString reason = reasons.isEmpty() ? text : reasons.join(QLatin1String("; "));
        emit tlsFailed(reason.isEmpty() ? QStringLiteral("TLS handshake failed") : reason);
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        m_done = true;
        if (tlsPhase)
            emit tlsFailed(QStringLiteral("the server closed the connection during the TLS handshake"));
        else
            emit closed();
        return;
    }
    m_done = true;
    emit failed(errorKeyFor(error, text));
}

void Pop3SslTransport::write(const QByteArray &bytes) { m_socket->write(bytes); }
bool Pop3SslTransport::flush() { return m_socket->flush(); }
// Under TLS this counts plain bytes not yet encrypted; encrypted bytes still waiting to go out are
// not included.
qint64 Pop3SslTransport::bytesToWrite() const { return m_socket->bytesToWrite(); }
qint64 Pop3SslTransport::bytesAvailable() const { return m_socket->bytesAvailable(); }
qint64 Pop3SslTransport::read(char *data, qint64 max) { return m_socket->read(data, max); }
// Does not block, but the socket may emit its signals inside the wait, so slots can run before
// this returns. Errors other than the time-out still reach onError.
bool Pop3SslTransport::poll()
{
    // Finding nothing is reported by the socket as a time-out error: that
    // one is not a failure of the connection.
    m_polling = true;
    const bool got = m_socket->waitForReadyRead(0);
    m_polling = false;
    return got;
}

void Pop3SslTransport::abort()
{
    // Set first because the socket may emit disconnected() within abort().
    m_done = true;
    m_socket->abort();
}

bool Pop3SslTransport::isEncrypted() const { return m_socket->isEncrypted(); }

qintptr Pop3SslTransport::descriptor() const { return m_socket->socketDescriptor(); }
