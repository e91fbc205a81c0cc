/*
 * Plays a POP3 server on the local host for tests: it serves a list of messages, records the lines
 * clients send and misbehaves where a test has armed it to. A new connection gets a Session and
 * the greeting; onReadable cuts its input into lines and records them, drain takes them in order,
 * and handle answers through send. Mailbox, credentials and armed faults are shared by all
 * sessions, while login state and deletion marks belong to one. Marked messages leave the mailbox
 * only at QUIT.
 */
#include "FakePop3Server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <type_traits>

namespace {

// Hands every accepted connection over as a QSslSocket, so that a session can
// switch to TLS (STLS) or start with it.
class SslListener : public QTcpServer
{
public:
    // Has to be set before the server listens: incomingConnection calls it without a check, and an
    // empty std::function throws.
    std::function<void(QSslSocket *)> onSocket;

protected:
    // Replaces the default, which would queue a plain QTcpSocket. The socket stays a child of the
    // listener, so the receiver must not delete it as its own.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        onSocket(socket);
    }
};

// Encodes a message as a POP3 multi-line body: a dot that starts a line is doubled, and a line
// with a single dot ends the whole. For instance "a\n.b" becomes "a\n..b\r\n.\r\n", a line break
// being added because the message did not end in one.
QByteArray dotStuffed(const QByteArray &message)
{
    QByteArray out;
    out.reserve(message.size() + message.size() / 50 + 8);
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.')
            out.append('.');
        out.append(c);
        // A bare LF starts a new line too, so messages with Unix line ends are stuffed as well.
        lineStart = (c == '\n');
    }
    if (!out.endsWith('\n'))
        out.append("\r\n");
    out.append(".\r\n");
    return out;
}

// True when a fault is armed for `key`; uses up one of its times.
template <typename Key>
bool takeFault(QMap<Key, int> &faults, const std::type_identity_t<Key> &key)
{
    // The value is the number of times left: 2 gives true twice and then false, the entry staying
    // at 0. A negative value is never counted down, so that fault lasts. The type_identity_t
    // leaves Key to be deduced from the map alone, which lets callers pass a literal such as
    // "GREETING".
    auto it = faults.find(key);
    if (it == faults.end() || it.value() == 0)
        return false;
    if (it.value() > 0)
        --it.value();
    return true;
}

} // namespace

// The state of one connection. It stays in m_live after the client has gone and is deleted only
// with the server, because the lambdas connected to the socket hold a bare pointer to it.
struct FakePop3Server::Session
{
    QSslSocket *socket = nullptr;
    int number = 0;
    // Input after the last LF, the start of a line still to be completed.
    QByteArray buffer;
    QList<QByteArray> lines;    // received, not yet handled
    bool paused = false;        // a delayed reply is due
    int trickleMs = 0;          // > 0: output goes out a few bytes at a time
    int trickleBytes = 1;
    QByteArray trickled;        // output waiting for the trickle
    QTimer *trickleTimer = nullptr;
    QByteArray floodUnit;       // non-empty: the session floods
    // Whether the latest USER named the right login; PASS needs it.
    bool userGiven = false;
    bool loggedIn = false;
    QByteArray saslMechanism;   // AUTH under way: "+ " sent, the response awaited
    bool saslChallenged = false; // the failure challenge sent, its answer awaited
    bool stalled = false;
    // Set by the server's own close or abort and by the client's disconnect; after that nothing
    // more is sent or handled.
    bool closed = false;
    // Message numbers, counted from 1.
    QSet<int> deleted;
};

FakePop3Server::FakePop3Server(QObject *parent) : QObject(parent)
{
    auto *listener = new SslListener;
    listener->setParent(this);
    // Set here, before listen() can let a connection in.
    listener->onSocket = [this](QSslSocket *socket) { onConnection(socket); };
    m_server = listener;
}

FakePop3Server::~FakePop3Server()
{
    for (Session *s : std::as_const(m_live)) {
        if (s->socket) {
            // The sockets are children of the listener and outlive this destructor's body. Cutting
            // their signals first keeps abort(), or a later signal, from reaching a Session on its
            // way out.
            s->socket->disconnect(this);
            s->socket->abort();
        }
        delete s;
    }
}

bool FakePop3Server::listen()
{
    // Port 0 lets the system choose a free one, so tests can run side by side; port() tells which
    // after this call.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakePop3Server::port() const { return m_server->serverPort(); }

void FakePop3Server::setMessages(const QList<QByteArray> &messages)
{
    m_messages = messages;
    // Each call gives all messages new unique IDs, and the serial is not reset: if one call ended
    // at uid-2, the next starts at uid-3. A client thus never takes a new message for one it has
    // seen.
    m_uids.clear();
    for (qsizetype i = 0; i < messages.size(); ++i)
        m_uids << "uid-" + QByteArray::number(++m_uidSerial);
}

void FakePop3Server::setUniqueIds(const QList<QByteArray> &uids) { m_uids = uids; }
QList<QByteArray> FakePop3Server::uniqueIds() const { return m_uids; }
QList<QByteArray> FakePop3Server::messages() const { return m_messages; }

void FakePop3Server::setCredentials(const QByteArray &login, const QByteArray &password)
{
    m_login = login;
    m_password = password;
}

void FakePop3Server::setGreeting(const QByteArray &line) { m_greeting = line; }
void FakePop3Server::setCapabilities(const QList<QByteArray> &caps) { m_caps = caps; }
void FakePop3Server::setReply(const QByteArray &command, const QByteArray &reply)
{
    // Commands are stored in upper case, the form in which handle looks them up. The reply goes
    // out as given, so it has to bring its own line end and, for a multi-line reply, the closing
    // dot.
    m_replies.insert(command.toUpper(), reply);
}

void FakePop3Server::failRetr(int message, int times, const QByteArray &reply)
{
    m_failRetr.insert(message, times);
    m_failRetrReply.insert(message, reply);
}

void FakePop3Server::failDele(int message, int times) { m_failDele.insert(message, times); }
void FakePop3Server::dropInRetr(int message, int times) { m_dropRetr.insert(message, times); }
void FakePop3Server::dropOn(const QByteArray &command, int times)
{
    m_dropOn.insert(command.toUpper(), times);
}
void FakePop3Server::stallOn(const QByteArray &command, int times)
{
    // "GREETING" works as a key too, though no client sends it: onConnection looks it up.
    m_stallOn.insert(command.toUpper(), times);
}

void FakePop3Server::enableTls(const QString &certFile, const QString &keyFile, bool implicit)
{
    // Only the paths are kept; the files are read at each handshake.
    m_certFile = certFile;
    m_keyFile = keyFile;
    m_tls = true;
    m_implicitTls = implicit;
}

void FakePop3Server::delayReply(const QByteArray &command, int ms)
{
    m_delay.insert(command.toUpper(), ms);
}

void FakePop3Server::trickleFrom(const QByteArray &command, int intervalMs, int bytes)
{
    // At least one byte a step, or the waiting output would never get shorter.
    m_trickle.insert(command.toUpper(), {intervalMs, qMax(bytes, 1)});
}

void FakePop3Server::flood(const QByteArray &command, const QByteArray &prefix,
                           const QByteArray &unit)
{
    m_flood.insert(command.toUpper(), {prefix, unit});
}

void FakePop3Server::abortSessions()
{
    for (Session *s : std::as_const(m_live)) {
        if (s->socket && !s->closed) {
            // Marked before the abort, which emits disconnected at once. Unlike close(), abort()
            // throws away what is still unsent.
            s->closed = true;
            s->socket->abort();
        }
    }
}

const QList<FakePop3Server::Received> &FakePop3Server::received() const { return m_received; }

QList<QByteArray> FakePop3Server::commands() const
{
    QList<QByteArray> out;
    for (const Received &r : m_received)
        out << r.line;
    return out;
}

int FakePop3Server::sessions() const { return m_sessions; }

void FakePop3Server::clearRecord()
{
    m_received.clear();
}

void FakePop3Server::send(Session *s, const QByteArray &data)
{
    if (!s->socket || s->closed)
        return;
    if (s->trickleMs <= 0) {
        s->socket->write(data);
        return;
    }
    // Output joins the end of what is still waiting, so replies keep their order. With 2 bytes a
    // step, "+OK\r\n" leaves in three steps: "+O", "K\r" and "\n".
    s->trickled += data;
    if (!s->trickleTimer) {
        s->trickleTimer = new QTimer(s->socket);
        connect(s->trickleTimer, &QTimer::timeout, this, [s] {
            // The timer stops itself once the output has run dry; the next send() starts it again.
            if (s->closed || s->trickled.isEmpty()) {
                s->trickleTimer->stop();
                return;
            }
            s->socket->write(s->trickled.left(s->trickleBytes));
            s->trickled.remove(0, s->trickleBytes);
        });
    }
    if (!s->trickleTimer->isActive())
        s->trickleTimer->start(s->trickleMs);
}

// Keeps about 1 MB queued in the socket while the session floods.
void FakePop3Server::topUp(Session *s)
{
    if (s->closed || !s->socket || s->floodUnit.isEmpty())
        return;
    // Without the limit the loop would never end, since write() only queues. It returns when
    // enough is queued, and the signals connected in startFlood call it again as the data drains.
    while (s->socket->state() == QAbstractSocket::ConnectedState
           && s->socket->bytesToWrite() < 1024 * 1024) {
        if (s->socket->write(s->floodUnit) <= 0)
            return;
        m_flooded += s->floodUnit.size();
    }
}

void FakePop3Server::startFlood(Session *s, const QByteArray &key)
{
    const auto flood = m_flood.value(key);
    s->floodUnit = flood.second;
    s->stalled = true;  // nothing else is answered
    // Written straight to the socket, so a trickle set for the session does not slow the flood.
    s->socket->write(flood.first);
    connect(s->socket, &QSslSocket::bytesWritten, this, [this, s] { topUp(s); });
    connect(s->socket, &QSslSocket::encryptedBytesWritten, this, [this, s] { topUp(s); });
    topUp(s);
}

void FakePop3Server::close(Session *s)
{
    if (s->closed || !s->socket)
        return;
    // Set first, so that drain leaves the remaining lines alone and send refuses further output.
    s->closed = true;
    // Whatever was written still goes out before the connection closes.
    s->socket->disconnectFromHost();
}

static QSslConfiguration serverTls(const QString &certFile, const QString &keyFile)
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    const auto certs = QSslCertificate::fromPath(certFile, QSsl::Pem);
    QFile keyIn(keyFile);
    keyIn.open(QIODevice::ReadOnly);
    const QSslKey key(keyIn.readAll(), QSsl::Rsa, QSsl::Pem);
    if (!certs.isEmpty())
        conf.setLocalCertificate(certs.first());
    conf.setPrivateKey(key);
    // Clients are not asked for a certificate.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

void FakePop3Server::onConnection(QSslSocket *socket)
{
    auto *s = new Session;
    s->socket = socket;
    s->number = ++m_sessions;
    m_live << s;
    connect(socket, &QSslSocket::readyRead, this, [this, s] { onReadable(s); });
    connect(socket, &QSslSocket::disconnected, this, [s] { s->closed = true; });
    // The client may give up on a TLS handshake; that is its business.
    connect(socket, &QSslSocket::sslErrors, socket, [](const QList<QSslError> &) {});

    // Taken here and not in `greet`, so a connection uses up one time of the fault even when its
    // TLS handshake never completes.
    const bool stallGreeting = takeFault(m_stallOn, "GREETING");
    if (m_trickle.contains("GREETING")) {
        s->trickleMs = m_trickle.value("GREETING").first;
        s->trickleBytes = m_trickle.value("GREETING").second;
    }
    auto greet = [this, s, stallGreeting] {
        if (stallGreeting)
            s->stalled = true;
        else if (m_flood.contains("GREETING"))
            startFlood(s, "GREETING");
        else
            send(s, m_greeting);
    };
    if (m_implicitTls) {
        socket->setSslConfiguration(serverTls(m_certFile, m_keyFile));
        // With TLS from the start, the greeting has to wait until the connection is encrypted. The
        // STLS path does not make this connection, so no second greeting follows there.
        connect(socket, &QSslSocket::encrypted, this, greet);
        socket->startServerEncryption();
        return;
    }
    greet();
}

void FakePop3Server::onReadable(Session *s)
{
    if (!s->socket)
        return;
    s->buffer.append(s->socket->readAll());
    QList<QByteArray> arrived;
    for (;;) {
        const qsizetype lf = s->buffer.indexOf('\n');
        if (lf < 0)
            break;
        // Reads do not end at line ends: of "NOOP\r\nSTA", NOOP is taken and "STA" waits in the
        // buffer for the rest.
        QByteArray line = s->buffer.left(lf + 1);
        s->buffer.remove(0, lf + 1);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        // Every line that came in this read is recorded as arrived before
        // any of them is answered.
        const int unanswered = int(s->lines.size()) + (s->paused ? 1 : 0);
        // STAT, LIST and UIDL arriving in one read on an idle session are recorded with 0, 1 and 2
        // unanswered, which is how a test sees that a client sends without waiting for replies.
        m_received << Received{line, s->socket->isEncrypted(), s->number, unanswered};
        s->lines << line;
        arrived << line;
    }
    // Emitted after recording but before drain, so a directly connected slot can still set a reply
    // or arm a fault for this very line.
    for (const QByteArray &line : std::as_const(arrived))
        emit commandReceived(line);
    drain(s);
}

void FakePop3Server::drain(Session *s)
{
    while (!s->closed && !s->paused && !s->lines.isEmpty()) {
        const QByteArray line = s->lines.takeFirst();
        if (s->stalled)
            continue;  // recorded, never answered
        const QByteArray command = line.left(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' ')).toUpper();
        if (m_delay.contains(command)) {
            // While the session is paused drain stops at once, so later lines wait behind the
            // delayed one and replies keep their order. The timer's lambda then handles this line
            // and resumes with the rest.
            s->paused = true;
            QTimer::singleShot(m_delay.value(command), s->socket, [this, s, line] {
                s->paused = false;
                handle(s, line);
                drain(s);
            });
            return;
        }
        handle(s, line);
    }
}

void FakePop3Server::setAccessToken(const QByteArray &token)
{
    m_accessToken = token;
}

void FakePop3Server::handle(Session *s, const QByteArray &line)
{
    // "RETR 3" gives the command RETR, the argument "3" and the number 3. An argument that is no
    // number leaves `numberOk` false and the number 0.
    const qsizetype space = line.indexOf(' ');
    const QByteArray command = (space < 0 ? line : line.left(space)).toUpper();
    const QByteArray argument = space < 0 ? QByteArray() : line.mid(space + 1);
    bool numberOk = false;
    const int number = argument.trimmed().toInt(&numberOk);

    if (!s->saslMechanism.isEmpty()) {
        // The line is the client's response (or its answer to the failure
        // challenge), never a command.
        const QByteArray mechanism = s->saslMechanism;
        // Whatever the client answers to the failure challenge, the exchange ends here with the
        // error, and the next line is a command again.
        if (s->saslChallenged) {
            s->saslMechanism.clear();
            s->saslChallenged = false;
            send(s, "-ERR [AUTH] Authentication failed.\r\n");
            return;
        }
        const QByteArray decoded = QByteArray::fromBase64(line);
        m_saslResponses << decoded;
        // The response has to begin with the login in its mechanism's form and end with this token
        // part; what lies between is not looked at. Without a token set, a login always fails,
        // even one that sends an empty token.
        const QByteArray expected = "auth=Bearer " + m_accessToken + "\x01\x01";
        const bool loginOk = mechanism == "XOAUTH2" ? decoded.startsWith("user=" + m_login + "\x01")
                                                    : decoded.startsWith("n,a=" + m_login + ",");
        if (!m_accessToken.isEmpty() && loginOk && decoded.endsWith(expected)) {
            s->saslMechanism.clear();
            s->loggedIn = true;
            send(s, "+OK Logged in.\r\n");
            return;
        }
        // `saslMechanism` stays set, so the client's next line comes back to the branch above.
        s->saslChallenged = true;
        send(s, "+ " + QByteArray(R"({"status":"invalid_token","schemes":"bearer","scope":"mail"})").toBase64()
                    + "\r\n");
        return;
    }
    // Slows this reply and the ones after it, until a command with a setting of its own comes.
    if (m_trickle.contains(command)) {
        s->trickleMs = m_trickle.value(command).first;
        s->trickleBytes = m_trickle.value(command).second;
    }
    // The order decides when several are armed for one command: stall, flood, drop, then the fixed
    // reply. All come before the login check, and a drop is not used up while a stall takes the
    // command.
    if (takeFault(m_stallOn, command)) {
        s->stalled = true;
        return;
    }
    if (m_flood.contains(command)) {
        startFlood(s, command);
        return;
    }
    if (takeFault(m_dropOn, command)) {
        close(s);
        return;
    }
    // A fixed reply replaces the command's effect as well: "+OK" for PASS logs nobody in, and one
    // for QUIT closes the session without removing the marked messages.
    if (m_replies.contains(command)) {
        send(s, m_replies.value(command));
        if (command == "QUIT")
            close(s);
        return;
    }

    if (command == "CAPA") {
        QList<QByteArray> caps = m_caps;
        // STLS is offered only while the connection is still plain. An empty list stands for a
        // server that does not know CAPA, so nothing is added to it.
        if (m_tls && !m_implicitTls && !s->socket->isEncrypted() && !caps.isEmpty())
            caps << "STLS";
        if (caps.isEmpty()) {
            send(s, "-ERR unknown command\r\n");
            return;
        }
        send(s, "+OK capability list follows\r\n" + caps.join("\r\n") + "\r\n.\r\n");
        return;
    }
    if (command == "STLS") {
        if (!m_tls || m_implicitTls || s->socket->isEncrypted() || s->loggedIn) {
            send(s, "-ERR STLS not available\r\n");
            return;
        }
        send(s, "+OK begin TLS negotiation\r\n");
        // The reply has to leave unencrypted, before the handshake starts.
        s->socket->flush();
        // Whatever the client sent in plain text behind STLS is dropped, so it cannot be answered
        // as if it had come over TLS.
        s->buffer.clear();
        s->lines.clear();
        s->socket->setSslConfiguration(serverTls(m_certFile, m_keyFile));
        s->socket->startServerEncryption();
        return;
    }
    if (command == "QUIT") {
        if (s->loggedIn && !s->deleted.isEmpty()) {
            QList<int> gone(s->deleted.begin(), s->deleted.end());
            // Highest number first, so that a removal does not shift the ones still to come. With
            // 2 and 4 marked of four messages, removing 2 first would leave three, and index 3
            // would be out of range.
            std::sort(gone.begin(), gone.end(), std::greater<int>());
            for (int n : gone) {
                m_messages.removeAt(n - 1);
                // setUniqueIds may have given fewer IDs than there are messages.
                if (n - 1 < m_uids.size())
                    m_uids.removeAt(n - 1);
            }
        }
        send(s, "+OK bye\r\n");
        close(s);
        return;
    }
    if (command == "NOOP") {
        send(s, "+OK\r\n");
        return;
    }
    if (!s->loggedIn) {
        if (command == "USER") {
            s->userGiven = (argument == m_login);
            // A wrong login is accepted here and shows only at PASS.
            send(s, "+OK\r\n");
        } else if (command == "AUTH") {
            const QByteArray mechanism = argument.trimmed().toUpper();
            // The mechanism must stand in a capability such as "SASL XOAUTH2 OAUTHBEARER". The
            // whole argument is compared, so an AUTH line with an initial response behind the name
            // is refused.
            const bool offered = std::any_of(m_caps.begin(), m_caps.end(), [&](const QByteArray &cap) {
                return cap.toUpper().startsWith("SASL ") && cap.toUpper().split(' ').contains(mechanism);
            });
            if (!offered || (mechanism != "XOAUTH2" && mechanism != "OAUTHBEARER")) {
                send(s, "-ERR Unsupported authentication mechanism.\r\n");
                return;
            }
            s->saslMechanism = mechanism;
            // An empty challenge: the next line is then read as the response.
            send(s, "+ \r\n");
        } else if (command == "PASS") {
            if (s->userGiven && argument == m_password) {
                s->loggedIn = true;
                send(s, "+OK logged in\r\n");
            } else {
                send(s, "-ERR [AUTH] Authentication failed.\r\n");
            }
        } else {
            send(s, "-ERR log in first\r\n");
        }
        return;
    }

    const int count = int(m_messages.size());
    // Numbers do not close up after a DELE: with 2 of 3 marked, 1 and 3 remain valid and 2 is
    // refused.
    auto valid = [&] { return numberOk && number >= 1 && number <= count && !s->deleted.contains(number); };
    if (command == "STAT") {
        qint64 size = 0;
        // With messages of 100, 200 and 300 bytes and the second marked, the reply is "+OK 2 400".
        // Sizes are those of the messages as stored, without the doubled dots.
        for (int i = 0; i < count; ++i) {
            if (!s->deleted.contains(i + 1))
                size += m_messages.at(i).size();
        }
        send(s, "+OK " + QByteArray::number(count - int(s->deleted.size())) + ' '
                    + QByteArray::number(size) + "\r\n");
    } else if (command == "LIST" && argument.isEmpty()) {
        QByteArray out = "+OK\r\n";
        for (int i = 1; i <= count; ++i) {
            if (!s->deleted.contains(i))
                out += QByteArray::number(i) + ' ' + QByteArray::number(m_messages.at(i - 1).size())
                       + "\r\n";
        }
        send(s, out + ".\r\n");
    } else if (command == "UIDL") {
        auto uidLine = [&](int i) {
            // A message beyond the end of the ID list is reported as uid-none.
            return QByteArray::number(i) + ' ' + m_uids.value(i - 1, "uid-none") + "\r\n";
        };
        if (!argument.isEmpty()) {
            if (!valid())
                send(s, "-ERR no such message\r\n");
            else
                send(s, "+OK " + uidLine(number));
            return;
        }
        QByteArray out = "+OK\r\n";
        for (int i = 1; i <= count; ++i) {
            if (!s->deleted.contains(i))
                out += uidLine(i);
        }
        send(s, out + ".\r\n");
    } else if (command == "RETR") {
        // Checked before the number's validity, so it can be armed for a message that does not
        // exist.
        if (takeFault(m_failRetr, number)) {
            send(s, m_failRetrReply.value(number));
            return;
        }
        if (!valid()) {
            send(s, "-ERR no such message\r\n");
            return;
        }
        const QByteArray &message = m_messages.at(number - 1);
        if (takeFault(m_dropRetr, number)) {
            // Announces the full size but sends half: for 1000 bytes, 500 of the encoded text. The
            // closing dot is never among them, so the client can tell that the message is cut off.
            send(s, "+OK " + QByteArray::number(message.size()) + " octets\r\n"
                        + dotStuffed(message).left(message.size() / 2));
            close(s);
            return;
        }
        send(s, "+OK " + QByteArray::number(message.size()) + " octets\r\n" + dotStuffed(message));
    } else if (command == "DELE") {
        // The fault is tested first and uses up one time even for an invalid number. The message
        // is not marked in either case.
        if (takeFault(m_failDele, number) || !valid()) {
            send(s, "-ERR no such message\r\n");
            return;
        }
        // Only a mark, kept by this session: a connection lost before QUIT deletes nothing.
        s->deleted.insert(number);
        send(s, "+OK marked\r\n");
    } else if (command == "RSET") {
        s->deleted.clear();
        send(s, "+OK\r\n");
    } else {
        send(s, "-ERR unknown command\r\n");
    }
}
