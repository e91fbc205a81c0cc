// Pop3Client: the public calls, and the requests for messages they make.
#include "pop3/Pop3ClientPrivate.h"

#include "pop3/Pop3FailureText.h"
#include "pop3/Pop3SslTransport.h"

#include <utility>

using namespace Pop3ClientDetail;
using Kind = Pop3CommandQueue::Kind;

// Queues RETR for one message, unless the number is below 1 or the message is pending, so
// retrieve() can ask for a message that prefetchAfter() requested earlier. With `write` false the
// caller has to call flush() itself once its batch is queued.
void Pop3Client::Private::requestRetr(int n, bool write)
{
    if (n < 1 || messages.isPending(n))
        return;
    messages.requested(n);
    enqueue(Kind::Retr, "RETR " + QByteArray::number(n) + "\r\n", false, n, write);
}

// Does nothing until the message count and the LIST sizes are known, because the batch is bounded
// by the count and the size limit is checked per message. It also needs a server that takes
// pipelined commands.
void Pop3Client::Private::prefetchAfter(int n)
{
    if (!countKnown || !listKnown || !queue.pipelining() || !ready())
        return;
    // The first test tells the policy which messages are already on their way, the second which
    // ones must not be fetched ahead: those over the size limit and those the caller skipped.
    const std::vector<int> batch = messages.prefetch().nextBatch(
        n, count, [this](int m) { return messages.isPending(m); },
        [this](int m) { return tooLarge(m) || messages.isSkipped(m); });
    for (int m : batch)
        requestRetr(m, false);
    flush();  // the batch in as few writes as possible
}

Pop3Client::Pop3Client(QObject *parent) : QObject(parent), d(new Private(this))
{
    // Connected once for the client's lifetime, unlike the transport's signals, which
    // connectToServer() connects anew for each session.
    connect(&d->watchdog, &Pop3Watchdog::timedOut, this,
            [this] { d->guarded([this] { d->onTimedOut(); }); });
}

Pop3Client::~Pop3Client()
{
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
// Any number is accepted here; the range 1 to 65535 is checked in connectToServer().
void Pop3Client::setPort(int port) { d->port = port; }
int Pop3Client::port() const { return d->port; }
void Pop3Client::setLoginName(const QString &login) { d->login = login; }
QString Pop3Client::loginName() const { return d->login; }
void Pop3Client::setPassword(const QString &password) { d->password = password; }
QString Pop3Client::password() const { return d->password; }

void Pop3Client::setCaFile(const QString &path) { m_caFile = path; }
QString Pop3Client::caFile() const { return m_caFile; }

void Pop3Client::setAllowUnencryptedLogin(bool allow) { d->allowUnencrypted = allow; }
bool Pop3Client::allowUnencryptedLogin() const { return d->allowUnencrypted; }

void Pop3Client::setMaxMessageBytes(qint64 bytes)
{
    // Zero or a negative value restores the default instead of refusing every message.
    d->maxMessageBytes = bytes > 0 ? bytes : kDefaultMaxMessageBytes;
}

qint64 Pop3Client::maxMessageBytes() const { return d->maxMessageBytes; }

void Pop3Client::setTimeoutMs(int ms)
{
    d->watchdog.setTimeoutMs(ms > 0 ? ms : kDefaultTimeoutMs);
}

int Pop3Client::timeoutMs() const { return d->watchdog.timeoutMs(); }

void Pop3Client::setMinBytesPerSecond(qint64 rate) { d->watchdog.setBytesPerSecond(rate); }
qint64 Pop3Client::minBytesPerSecond() const { return d->watchdog.bytesPerSecond(); }

void Pop3Client::setMaxMessageCount(int count)
{
    d->maxMessageCount = count > 0 ? count : kDefaultMaxMessageCount;
}

int Pop3Client::maxMessageCount() const { return d->maxMessageCount; }

// The transport is tested too, so the answer is false once the session has gone, whatever the flag
// still holds.
bool Pop3Client::isEncrypted() const { return d->transport && d->encrypted; }

Pop3Client::Failure Pop3Client::lastFailure() const { return d->failure; }
QString Pop3Client::lastFailureText() const { return d->failureText; }

void Pop3Client::connectToServer()
{
    using Await = Private::Await;
    d->resetSession();
    d->clearFailure();
    d->connectRequest = {Await::Done, false, d->generation, 0};
    if (d->host.isEmpty() || d->port < 1 || d->port > 65535) {
        // Nothing to connect to: reported like a host that cannot be found.
        d->setFailure(Failure::ConnectionLost,
                      d->host.isEmpty() ? QStringLiteral("no host name is set")
                                        : QStringLiteral("port %1 is not a port number").arg(d->port));
        d->wake();
        emit WSAError(d->host.isEmpty() ? Pop3NetError::HostNotFound
                                        : Pop3NetError::AddressNotAvailable);
        return;
    }

    Pop3Transport *transport = nullptr;
    try {
        if (d->transportFactory) {
            transport = d->transportFactory();
        } else {
            auto *ssl = new Pop3SslTransport;
            ssl->setCaFile(m_caFile);
            transport = ssl;
        }
    } catch (const std::bad_alloc &) {
        transport = nullptr;
    }
    if (!transport) {
        d->setFailure(Failure::OutOfMemory, QStringLiteral("the connection could not be set up"));
        d->wake();
        emit WSAError(Pop3NetError::NoBuffers);
        return;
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

    // The result waits for the session to be ready, or gone (also the QUIT
    // that follows a refusal to log in unencrypted).
    d->connectRequest.await = Await::Session;
    d->watchdog.startLogin();
    d->updateAwaiting();
    transport->open(d->host, quint16(d->port), d->implicitTls(), d->host);
    d->wake();
}

void Pop3Client::sendUser()
{
    using Await = Private::Await;
    d->userRequest = {Await::Done, false, d->generation, 0};
    d->wake();
    if (!d->ready())
        return;
    if (!d->encrypted && !d->allowUnencrypted)
        return;  // connectToServer() has refused this session already
    if (hasLineBreak(d->login)) {
        // A line break would smuggle a command of its own onto the wire.
        d->loginRefused(Failure::ServerError, QStringLiteral("the login name holds a line break"));
        return;
    }
    d->userRequest.await = Await::Reply;
    d->enqueue(Kind::User, "USER " + d->login.toUtf8() + "\r\n", true);
}

void Pop3Client::sendPassword()
{
    using Await = Private::Await;
    d->passRequest = {Await::Done, false, d->generation, 0};
    d->wake();
    if (!d->ready())
        return;
    if (!d->encrypted && !d->allowUnencrypted)
        return;
    if (hasLineBreak(d->password)) {
        d->loginRefused(Failure::ServerError, QStringLiteral("the password holds a line break"));
        return;
    }
    d->passRequest.await = Await::Reply;
    d->enqueue(Kind::Pass, "PASS " + d->password.toUtf8() + "\r\n", true);
}

void Pop3Client::setAccessToken(const QString &token) { d->accessToken = token; }
QString Pop3Client::accessToken() const { return d->accessToken; }
void Pop3Client::setSaslMechanism(Pop3Sasl::Mechanism mechanism) { d->saslWanted = mechanism; }
Pop3Sasl::Mechanism Pop3Client::authMechanism() const { return d->authMech; }
QByteArray Pop3Client::saslCapability() const { return d->saslLine; }

void Pop3Client::authenticate()
{
    using Await = Private::Await;
    using Step = Private::AuthStep;
    d->authRequest = {Await::Done, false, d->generation, 0};
    d->wake();
    if (d->authStep != Step::None) {
        // An exchange under way: this request takes its result.
        d->authRequest.await = Await::Reply;
        return;
    }
    d->authMech = Pop3Sasl::Mechanism::None;
    if (!d->ready()) {
        d->failBecauseSessionEnded();
        return;
    }
    if (!d->encrypted && !d->allowUnencrypted) {
        d->setFailure(Failure::NoEncryption, Pop3FailureText::noEncryptionForToken());
        return;
    }
    const QString &token = d->accessToken;
    if (token.isEmpty()) {
        d->loginRefused(Failure::ServerError, QStringLiteral("there is no access token"));
        return;
    }
    if (hasLineBreak(token)) {
        // A line break would smuggle a command of its own onto the wire.
        d->loginRefused(Failure::ServerError, QStringLiteral("the access token holds a line break"));
        return;
    }
    for (const QChar c : token) {
        if (c.unicode() < 32 || c.unicode() == 127) {
            // 0x01 separates the fields of the response.
            d->loginRefused(Failure::ServerError,
                            QStringLiteral("the access token holds a control character"));
            return;
        }
    }
    d->authToken = token;
    d->authRefusal.clear();
    d->authRequest.await = Await::Reply;
    d->authStep = Step::Capabilities;
    if (!d->capsKnown && !d->queue.contains(Kind::Capa)) {
        // The mechanisms (implicit TLS, or after STLS): asked for first.
        d->enqueue(Kind::Capa, "CAPA\r\n", true, 0, false);
    }
    // Its place comes now, its text once the mechanism is known.
    d->queue.pushHeld(Kind::Auth, true);
    if (d->capsKnown)
        d->authCapabilitiesKnown();
    else
        d->flush();
}

void Pop3Client::requestCount()
{
    if (!d->ready())
        return;
    if (!d->capsKnown && !d->queue.contains(Kind::Capa)) {
        // Learn whether the server takes pipelined commands (for prefetch).
        d->enqueue(Kind::Capa, "CAPA\r\n", true);
    }
    d->enqueue(Kind::Stat, "STAT\r\n", true);
}

int Pop3Client::messageCount() const { return d->count; }

// Not checked here: retrieve() and deleteMessage() report a number below 1 when they are called.
void Pop3Client::setCurrentMessage(int number) { d->current = number; }

void Pop3Client::retrieve()
{
    d->retrieveRequest = {Private::Await::Done, false, d->generation, d->current};
    d->wake();
    try {
        d->startRetrieve();
    } catch (const std::bad_alloc &) {
        d->clearTexts();
        d->setFailure(Failure::OutOfMemory,
                      QStringLiteral("there was not enough memory for message %1").arg(d->current));
        Private::finish(d->retrieveRequest, false);
    }
}

void Pop3Client::Private::startRetrieve()
{
    // The previous message's texts are let go before the next one arrives.
    clearTexts();
    original.clear();
    originalSize = -1;
    clearFailure();
    const int n = retrieveRequest.message;
    if (n < 1) {
        setFailure(Failure::ServerError, QStringLiteral("there is no message %1").arg(n));
        return;
    }
    messages.dropBefore(n);

    // The sizes come first: a message over the limit is never requested.
    if (!listKnown && queue.contains(Kind::List)) {
        retrieveRequest.await = Await::List;
        return;
    }
    requestCurrent();
}

void Pop3Client::Private::requestCurrent()
{
    const int n = retrieveRequest.message;
    if (messages.isHeld(n)) {
        takeRetrieved();
        return;
    }
    if (!ready()) {
        failBecauseSessionEnded();
        finish(retrieveRequest, false);
        return;
    }
    if (tooLarge(n)) {
        setFailure(Failure::TooLarge, Pop3FailureText::tooLarge(n, maxMessageBytes));
        prefetchAfter(n);
        finish(retrieveRequest, false);
        return;
    }
    retrieveRequest.await = Await::Message;
    requestRetr(n);
    prefetchAfter(n);
}

void Pop3Client::Private::takeRetrieved()
{
    const int n = retrieveRequest.message;
    // Usually decoded already; otherwise this waits for that one message.
    Pop3MessageStore::Outcome got = messages.take(n);
    // Keep the window full while the caller works on this message.
    prefetchAfter(n);
    if (got.failure != Failure::None) {
        setFailure(got.failure, got.failureText);
        finish(retrieveRequest, false);
        return;
    }
    headerText = std::move(got.texts.header);
    bodyText = std::move(got.texts.body);
    senderText = std::move(got.texts.sender);
    subjectText = std::move(got.texts.subject);
    dateText = std::move(got.texts.date);
    sha256 = std::move(got.sha256);
    original = std::move(got.original);
    originalSize = got.originalSize;
    // The message is here even when the session failed meanwhile.
    clearFailure();
    finish(retrieveRequest, true);
}

QString Pop3Client::headerText() const { return d->headerText; }
QString Pop3Client::bodyText() const { return d->bodyText; }
QString Pop3Client::takeBodyText() { return std::exchange(d->bodyText, QString()); }
QString Pop3Client::senderText() const { return d->senderText; }
QString Pop3Client::subjectText() const { return d->subjectText; }
QString Pop3Client::dateText() const { return d->dateText; }
QByteArray Pop3Client::sha256() const { return d->sha256; }
// Leaves originalSize() unchanged, so the length can still be read after the bytes have been
// taken.
QByteArray Pop3Client::takeOriginal() { return std::exchange(d->original, QByteArray()); }
qint64 Pop3Client::originalSize() const { return d->originalSize; }
// Looked up by the current number, so this follows setCurrentMessage() at once, while the text
// getters keep the last retrieved message.
QString Pop3Client::uniqueId() const { return d->messages.uniqueId(d->current); }
qint64 Pop3Client::listSize() const { return d->messages.listedSize(d->current); }

void Pop3Client::setUniqueIdsWanted(bool on) { d->uniqueIdsWanted = on; }
bool Pop3Client::uniqueIdsWanted() const { return d->uniqueIdsWanted; }

void Pop3Client::skipMessage(int number)
{
    if (number >= 1)
        d->messages.skip(number);
}

void Pop3Client::deleteMessage()
{
    const int n = d->current;
    deleteMessages(n, n);
}

void Pop3Client::deleteMessages(int first, int last)
{
    d->deleteRequest = {Private::Await::Done, false, d->generation, 0};
    d->wake();
    if (first < 1 || last < first) {
        d->clearFailure();
        d->setFailure(Failure::ServerError, QStringLiteral("there is no message %1").arg(first));
        return;
    }
    std::vector<int> numbers;
    try {
        numbers.reserve(size_t(last - first + 1));
        for (int n = first; n <= last; ++n)
            numbers.push_back(n);
    } catch (const std::bad_alloc &) {
        d->setFailure(Failure::OutOfMemory, QStringLiteral("there was not enough memory to delete"));
        return;
    }
    deleteMessages(numbers);
}

void Pop3Client::deleteMessages(const std::vector<int> &numbers)
{
    d->deleteRequest = {Private::Await::Done, false, d->generation, 0};
    d->wake();
    try {
        d->startDelete(numbers);
    } catch (const std::bad_alloc &) {
        d->setFailure(Failure::OutOfMemory, QStringLiteral("there was not enough memory to delete"));
        Private::finish(d->deleteRequest, false);
    }
}

void Pop3Client::Private::startDelete(const std::vector<int> &numbers)
{
    clearFailure();
    for (int n : numbers) {
        if (n < 1) {
            setFailure(Failure::ServerError, QStringLiteral("there is no message %1").arg(n));
            return;
        }
    }
    if (numbers.empty()) {
        finish(deleteRequest, true);
        return;
    }
    if (!ready()) {
        failBecauseSessionEnded();
        return;
    }
    deleFailureText.clear();
    deleteBatch = numbers;
    for (int n : numbers) {
        deleResults.erase(n);
        deleInFlight.insert(n);
        // Not gated: the queue pipelines them only when the server said so.
        enqueue(Kind::Dele, "DELE " + QByteArray::number(n) + "\r\n", false, n, false);
    }
    // Every reply is in when nothing is in flight any more (a broken
    // connection clears the list too; its missing replies count as failures).
    deleteRequest.await = Await::Replies;
    flush();  // the whole batch in as few writes as possible
}

bool Pop3Client::Private::deleteOutcome()
{
    bool all = true;
    bool missing = false;
    for (int n : deleteBatch) {
        auto it = deleResults.find(n);
        if (it == deleResults.end()) {
            all = false;
            missing = true;
            continue;
        }
        all = all && it->second;
        deleResults.erase(it);
    }
    deleteBatch.clear();
    if (all) {
        clearFailure();
    } else {
        if (!deleFailureText.isEmpty())
            setFailure(Failure::ServerError, deleFailureText);
        else if (missing)
            failBecauseSessionEnded();
    }
    return all;
}

void Pop3Client::quit()
{
    d->quitRequest = {Private::Await::Done, false, d->generation, 0};
    d->wake();
    d->startQuit();
}

void Pop3Client::Private::startQuit()
{
    clearFailure();
    if (!transport) {
        // QUIT went out already (a refused login), or there is no session.
        if (quitState == QuitState::Ok) {
            finish(quitRequest, true);
            return;
        }
        failBecauseSessionEnded();
        return;
    }
    if (phase == Phase::Connecting || phase == Phase::Handshake || broken) {
        endSession();
        setFailure(Failure::ConnectionLost, QStringLiteral("the session had not been opened"));
        return;
    }
    if (phase != Phase::Closing)
        sendQuit();
    quitRequest.session = generation;
    quitRequest.await = Await::End;
}

void Pop3Client::abort()
{
    // Without a transport there is nothing to drop, so repeated calls are harmless.
    if (!d->transport)
        return;
    d->endSession();
}

bool Pop3Client::inSession() const
{
    return d->transport != nullptr && !d->broken && d->phase != Private::Phase::Idle;
}
