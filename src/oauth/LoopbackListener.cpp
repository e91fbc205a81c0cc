/*
 * Collects each local connection's request head, takes the first acceptable GET and passes its
 * query on through redirected(). A connection stays in m_pending while its head is being read; the
 * taken one moves to m_answering and waits there for respond(). m_taken is set by the taken
 * request or by stop() and is not cleared again, so one object serves one sign-in. listen() has to
 * succeed before port() is of use.
 */
#include "oauth/LoopbackListener.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace OAuth {

namespace {

// Eight times kMaxRequestBytes, so the socket can hold the 8193 bytes at which an unfinished head
// is refused.
constexpr qint64 kMaxReadBuffer = 64 * 1024;

QByteArray page(int status, const char *statusText, const QByteArray &contentType, const QByteArray &body)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText + "\r\n";
    bytes += "Content-Type: " + contentType + "\r\n";
    // The length counts bytes, so the body has to be encoded before it comes here.
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "Connection: close\r\n";
    bytes += "Cache-Control: no-store\r\n";
    bytes += "Referrer-Policy: no-referrer\r\n";
    bytes += "X-Content-Type-Options: nosniff\r\n";
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

QByteArray decodeComponent(QByteArray text)
{
    // The '+' is replaced before the percent decoding, or an encoded plus would turn into a space
    // too: "a+b%2Bc" gives "a b+c".
    text.replace('+', ' ');
    return QByteArray::fromPercentEncoding(text);
}

// The query's parameters, decoded as a form is (a '+' is a space); false
// when a name comes twice (the answer is then not taken for the redirect).
bool readQuery(const QByteArray &query, QMap<QString, QString> *parameters)
{
    for (const QByteArray &pair : query.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first '=' divides, so "a=b=c" is the name "a" with the value "b=c". A name
        // without '=' gets a null value.
        const qsizetype eq = pair.indexOf('=');
        const QString name = QString::fromUtf8(decodeComponent(eq < 0 ? pair : pair.left(eq)));
        const QString value = eq < 0 ? QString() : QString::fromUtf8(decodeComponent(pair.mid(eq + 1)));
        // Names are compared after decoding, so "state" and "st%61te" count as the same name.
        if (parameters->contains(name))
            return false;
        parameters->insert(name, value);
    }
    return true;
}

} // namespace

LoopbackListener::LoopbackListener(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &LoopbackListener::onNewConnection);
}

LoopbackListener::~LoopbackListener() = default;

bool LoopbackListener::listen(QString *error)
{
    // 127.0.0.1 only: never another interface, never IPv6's any address.
    if (m_server->listen(QHostAddress(QHostAddress::LocalHost), 0))
        return true;
    if (error)
        *error = m_server->errorString();
    return false;
}

// Qt gives 0 when the server is not listening, so read this after listen() and before the request
// is taken, which closes the server.
quint16 LoopbackListener::port() const { return m_server->serverPort(); }

void LoopbackListener::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_taken) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // What a connection may send is bounded here too, not only what
        // is looked at.
        socket->setReadBufferSize(kMaxReadBuffer);
        m_pending.insert(socket, QByteArray());
        // The timer is the socket's child and goes with it. Arriving data does not restart it, so
        // a slow sender gets the same total time.
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(kConnectionTimeoutMs);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Both abort() and an orderly close end here, which is where a connection that was not
        // turned away on arrival is deleted.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_pending.remove(socket);
            socket->deleteLater();
        });
    }
}

void LoopbackListener::onReadyRead(QTcpSocket *socket)
{
    auto it = m_pending.find(socket);
    if (it == m_pending.end() || m_taken) {
        socket->readAll();
        return;
    }
    QByteArray &buffer = it.value();
    // Reads one byte past the limit at most, so that too long can be told from just full: with
    // 8000 bytes held, up to 193 more are read.
    buffer += socket->read(kMaxRequestBytes + 1 - buffer.size());
    qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        end = buffer.indexOf("\n\n");
    if (end < 0) {
        if (buffer.size() > kMaxRequestBytes)
            reject(socket, 431, "Request Header Fields Too Large");
        return;
    }
    // The blank line found above ensures there is a '\n'; trimmed() takes off the '\r' before it.
    const qsizetype lineEnd = buffer.indexOf('\n');
    const QByteArray line = buffer.left(lineEnd).trimmed();
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts.at(2).startsWith("HTTP/1.") || !parts.at(1).startsWith('/')) {
        reject(socket, 400, "Bad Request");
        return;
    }
    if (parts.at(0) != "GET") {
        reject(socket, 405, "Method Not Allowed");
        return;
    }
    const QByteArray target = parts.at(1);
    const qsizetype question = target.indexOf('?');
    const QByteArray path = question < 0 ? target : target.left(question);
    QMap<QString, QString> parameters;
    if (path != "/" || question < 0 || !readQuery(target.mid(question + 1), &parameters)
        || (!parameters.contains(QStringLiteral("state")) && !parameters.contains(QStringLiteral("error"))
            && !parameters.contains(QStringLiteral("code")))) {
        reject(socket, 404, "Not Found");
        return;
    }

    // The one request: nothing else is served from now on.
    m_taken = true;
    m_pending.remove(socket);
    m_answering = socket;
    m_server->close();
    // The keys are copied and the map emptied first, because abort() can emit disconnected at
    // once, and that handler removes from m_pending.
    const QList<QTcpSocket *> others = m_pending.keys();
    m_pending.clear();
    for (QTcpSocket *other : others)
        other->abort();
    emit redirected(parameters);
}

void LoopbackListener::reject(QTcpSocket *socket, int status, const char *statusText)
{
    m_pending.remove(socket);
    closeAfterWriting(socket, page(status, statusText, "text/plain; charset=utf-8",
                                   QByteArray(statusText) + '\n'));
}

void LoopbackListener::closeAfterWriting(QTcpSocket *socket, const QByteArray &bytes)
{
    // Whatever else the connection sends is not read.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // write() only queues the page; disconnectFromHost() closes once the queued bytes are sent,
    // where abort() would lose them.
    socket->write(bytes);
    socket->disconnectFromHost();
}

void LoopbackListener::respond(const QString &sentence)
{
    if (!m_answering)
        return;
    QTcpSocket *socket = m_answering;
    // Cleared before writing, so a second respond() does nothing and stop() does not abort the
    // page on its way.
    m_answering.clear();
    const QByteArray body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign-in</title></head>\n"
                            "<body><p>"
        + sentence.toHtmlEscaped().toUtf8() + " You can close this window.</p></body></html>\n";
    closeAfterWriting(socket, page(200, "OK", "text/html; charset=utf-8", body));
}

void LoopbackListener::stop()
{
    m_taken = true;
    m_server->close();
    const QList<QTcpSocket *> others = m_pending.keys();
    m_pending.clear();
    for (QTcpSocket *other : others)
        other->abort();
    if (m_answering) {
        // The redirect was never answered: say nothing more.
        m_answering->abort();
        m_answering.clear();
    }
}

} // namespace OAuth
