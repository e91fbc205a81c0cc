// Pop3Client: the connection and TLS, the requests' results, failures,
// time-outs and the end of a session.
#include "pop3/Pop3ClientPrivate.h"

#include "pop3/Pop3FailureText.h"

#include <QMetaObject>

#include <limits>

using namespace Pop3ClientDetail;

// Runs a session from connection to end and turns what happens on it into one result signal per
// request. Reply handlers and failures change the shared session state and call wake(); on a later
// turn of the event loop settle() lets advance() finish the requests whose condition is met, then
// emits their signals. Failures pass through failSession(), which records the reason before
// closeSession() drops the transport and the queue, so waiting requests can still report why.
// Commands go through enqueue() and flush(), which holds them back while connecting or in a TLS
// handshake. resetSession() raises generation, by which older work notices that its session was
// replaced.
Pop3Client::Private::Private(Pop3Client *client) : q(client)
{
    bool ok = false;
    const int env = qEnvironmentVariableIntValue("ORDENIX_POP3_TIMEOUT_MS", &ok);
    // An unset variable or one that is no number leaves ok false, so it gives the default, as do 0
    // and negative values; "30000" is used as it stands.
    watchdog.setTimeoutMs(ok && env > 0 ? env : kDefaultTimeoutMs);
    const qint64 mb = qEnvironmentVariable("ORDENIX_MAX_MESSAGE_MB").trimmed().toLongLong(&ok);
    // The upper bound keeps mb * kMiB from overflowing qint64. A value outside the range, or no
    // number, leaves maxMessageBytes as it was.
    if (ok && mb > 0 && mb <= (std::numeric_limits<qint64>::max() / kMiB))
        maxMessageBytes = mb * kMiB;
    watchdog.setPoll([this] { pollTransport(); });
}

bool Pop3Client::Private::implicitTls() const
{
    if (port == kImplicitTlsPort)
        return true;
    bool ok = false;
    const int extra = qEnvironmentVariableIntValue("ORDENIX_POP3S_PORT", &ok);
    return ok && extra > 0 && extra == port;
}

bool Pop3Client::Private::usable() const
{
    return transport && !broken && phase != Phase::Idle && phase != Phase::Closing;
}

bool Pop3Client::Private::outstanding() const
{
    // Connecting and Handshake count as waiting although no command may be in the queue; otherwise
    // onTimedOut() would ignore a server that stalls before its greeting.
    return transport && !broken
           && (phase == Phase::Connecting || phase == Phase::Handshake || queue.awaiting() > 0);
}

void Pop3Client::Private::wake()
{
    // Several calls before the event loop turns share one settle(). That clears the flag first, so
    // a wake() during its work or its signals queues another pass.
    if (settleQueued)
        return;
    settleQueued = true;
    // Queued on the client: dropped with it.
    QMetaObject::invokeMethod(q, [this] { settle(); }, Qt::QueuedConnection);
}

// Only records the result. The signal follows from settle(), which looks for Await::Done, so a
// receiver never runs in the middle of the caller's work.
void Pop3Client::Private::finish(Request &r, bool ok)
{
    r.await = Await::Done;
    r.ok = ok;
}

void Pop3Client::Private::loginStepAnswered(Kind kind, bool ok)
{
    Request &r = kind == Kind::User ? userRequest : passRequest;
    // A request that was already finished, say by a reset, is not given a second result by a late
    // reply.
    if (r.await == Await::Reply)
        finish(r, ok);
    wake();
}

void Pop3Client::Private::advance()
{
    // The request remembers the generation it was made in. If it holds 4 and generation is now 5,
    // its session was replaced and it fails, even if the new session is Ready. A failure already
    // recorded is kept as the more exact reason.
    if (connectRequest.await == Await::Session
        && (connectRequest.session != generation || phase == Phase::Ready || stalled())) {
        const bool ok = connectRequest.session == generation && phase == Phase::Ready && !stalled();
        if (ok)
            clearFailure();
        else if (failure == Failure::None)
            failBecauseSessionEnded();
        finish(connectRequest, ok);
    }
    // A login step whose command will get no reply any more (the session
    // ended, or it was dropped unsent behind a refusal).
    for (auto [r, kind] : {std::pair{&userRequest, Kind::User}, std::pair{&passRequest, Kind::Pass}}) {
        if (r->await == Await::Reply && (stalled() || !queue.contains(kind)))
            finish(*r, false);
    }
    // AUTH whose exchange can end no more (or was dropped unsent, held for
    // the capabilities, behind a refusal or quit()).
    if (authRequest.await == Await::Reply
        && (stalled() || (!queue.contains(Kind::Auth) && !queue.contains(Kind::AuthResponse)))) {
        // Only a stalled session needs its reason restored here. If the command was dropped behind
        // a refusal, loginRefused() has already set the text.
        if (stalled())
            failBecauseSessionEnded();
        forgetAuth();
        finish(authRequest, false);
    }
    // Handled before Await::Message, so that a request requestCurrent() moves on to that state is
    // looked at again in the same pass. A listing that will not come also ends the wait.
    if (retrieveRequest.await == Await::List
        && (listKnown || !queue.contains(Kind::List) || stalled()))
        requestCurrent();
    if (retrieveRequest.await == Await::Message) {
        // Held messages are tested before stalled(): a message that arrived whole is still
        // delivered when the connection was lost right after it.
        if (messages.isHeld(retrieveRequest.message)) {
            takeRetrieved();
        } else if (stalled()) {
            failBecauseSessionEnded();
            finish(retrieveRequest, false);
        }
    }
    if (deleteRequest.await == Await::Replies && (deleInFlight.empty() || stalled()))
        finish(deleteRequest, deleteOutcome());
    if (quitRequest.await == Await::End && (quitRequest.session != generation || stalled())) {
        // The end of the connection alone does not tell success from failure; only a QUIT answered
        // with +OK has set quitState to Ok.
        const bool ok = quitState == QuitState::Ok;
        if (!ok)
            failBecauseSessionEnded();
        finish(quitRequest, ok);
    }
}

void Pop3Client::Private::settle()
{
    settleQueued = false;
    try {
        advance();
    } catch (const std::bad_alloc &) {
        if (retrieveRequest.await == Await::List || retrieveRequest.await == Await::Message) {
            // Frees the texts of the message before the failure text is built, which needs memory
            // itself.
            clearTexts();
            setFailure(Failure::OutOfMemory, QStringLiteral("there was not enough memory for message %1")
                                                 .arg(retrieveRequest.message));
            finish(retrieveRequest, false);
        }
    }
    // Each result once, its request left before its signal: a receiver may
    // make the next request at once.
    using Emit = void (*)(Pop3Client *, bool ok, int message);
    // The order of the table is the order of the signals when several requests finish in one pass:
    // connected() goes out before userAnswered(), and quitFinished() comes last.
    static const std::pair<Request Private::*, Emit> results[] = {
        {&Private::connectRequest,
         [](Pop3Client *c, bool ok, int) { ok ? emit c->connected() : emit c->connectFailed(); }},
        {&Private::userRequest, [](Pop3Client *c, bool ok, int) { emit c->userAnswered(ok); }},
        {&Private::passRequest, [](Pop3Client *c, bool ok, int) { emit c->passwordAnswered(ok); }},
        {&Private::authRequest, [](Pop3Client *c, bool ok, int) { emit c->authAnswered(ok); }},
        {&Private::retrieveRequest,
         [](Pop3Client *c, bool ok, int n) {
             ok ? emit c->messageRetrieved(n) : emit c->retrieveFailed(n);
         }},
        {&Private::deleteRequest, [](Pop3Client *c, bool ok, int) { emit c->deleted(ok); }},
        {&Private::quitRequest, [](Pop3Client *c, bool ok, int) { emit c->quitFinished(ok); }},
    };
    QPointer<Pop3Client> guard(q);
    for (const auto &[member, emitResult] : results) {
        Request &r = this->*member;
        if (r.await != Await::Done)
            continue;
        r.await = Await::None;
        // Copied before the signal, since a receiver that makes a new request of the same kind
        // overwrites r.
        const bool ok = r.ok;
        const int message = r.message;
        emitGuarded([this, emitResult, ok, message] { emitResult(q, ok, message); });
        // A receiver may have deleted the client; the loop then ends without touching its members
        // again.
        if (!guard)
            return;
    }
}

void Pop3Client::Private::setFailure(Failure f, const QString &text)
{
    failure = f;
    failureText = text;
}

// Puts the session's own reason back as the current failure. A request made after a time-out thus
// reports TimedOut, not the general text about no open session.
void Pop3Client::Private::failBecauseSessionEnded()
{
    if (sessionFailure != Failure::None)
        setFailure(sessionFailure, sessionFailureText);
    else
        setFailure(Failure::ConnectionLost, QStringLiteral("there is no open session"));
}

QString Pop3Client::Private::serverAnswered(const QByteArray &line, Kind kind, int message) const
{
    return Pop3FailureText::serverAnswered(line, commandName(kind), message, password);
}

void Pop3Client::Private::dropTransport()
{
    if (!transport)
        return;
    // Disconnected before abort(), so that closing the transport cannot call back into this
    // client. Deletion is deferred because this can run inside a signal of the transport, and the
    // null pointer stops the read loops further up the stack.
    QObject::disconnect(transport, nullptr, q, nullptr);
    transport->abort();
    transport->deleteLater();
    transport = nullptr;
}

void Pop3Client::Private::resetSession()
{
    // Requests of the session before get their result now: none of it.
    for (Request *r :
         {&userRequest, &passRequest, &authRequest, &retrieveRequest, &deleteRequest, &quitRequest}) {
        if (r->await != Await::None && r->await != Await::Done)
            finish(*r, false);
    }
    deleteBatch.clear();
    // Loops and queued calls that saved the old number stop at their next comparison.
    // connectRequest is not finished above because advance() fails it by the same comparison.
    ++generation;
    dropTransport();
    phase = Phase::Idle;
    broken = false;
    encrypted = false;
    capsKnown = false;
    stlsOffered = false;
    saslLine.clear();
    forgetAuth();
    quitState = QuitState::NotSent;
    watchdog.stop();
    queue.clear();
    queue.setPipelining(false);
    reader.clear();
    readBuffer = QByteArray();
    count = 0;
    countKnown = false;
    listKnown = false;
    uidlKnown = false;
    uidlOffered = false;
    messages.reset();
    deleResults.clear();
    deleInFlight.clear();
    sessionFailure = Failure::None;
    sessionFailureText.clear();
    clearTexts();
}

void Pop3Client::Private::clearTexts()
{
    headerText.clear();
    bodyText.clear();
    senderText.clear();
    subjectText.clear();
    dateText.clear();
    sha256.clear();
}

// Unlike resetSession(), keeps generation, the delete results, quitState and the session's
// failure, because advance() still needs them to answer the waiting requests.
void Pop3Client::Private::closeSession()
{
    dropTransport();
    broken = true;
    phase = Phase::Idle;
    watchdog.stop();
    // Commands still waiting for a reply will never get one.
    queue.clear();
    messages.connectionGone();
    deleInFlight.clear();
    forgetAuth();
    reader.clear();
    readBuffer = QByteArray();
    wake();
}

void Pop3Client::Private::failSession(Failure f, const QString &text)
{
    // Must come before closeSession(), which sets the phase to Idle and so hides that QUIT was
    // pending. A quitState of Ok is left alone.
    if (phase == Phase::Closing && quitState == QuitState::NotSent)
        quitState = QuitState::Failed;
    sessionFailure = f;
    sessionFailureText = text;
    setFailure(f, text);
    closeSession();
}

void Pop3Client::Private::endSession()
{
    closeSession();
    // The session ended by an answer to QUIT, not by a fault, so the mark closeSession() sets is
    // taken back.
    broken = false;
}

void Pop3Client::Private::flush()
{
    if (!transport || broken || phase == Phase::Connecting || phase == Phase::Handshake)
        return;
    // What may not be written yet stays in the queue. onEncrypted() calls flush() again for
    // commands held back during the handshake.
    const QByteArray bytes = queue.takeWritable();
    if (bytes.isEmpty())
        return;
    transport->write(bytes);
    transport->flush();  // out now, not at the next turn of the event loop
    updateAwaiting();
}

void Pop3Client::Private::enqueue(Kind kind, const QByteArray &text, bool gated, int message, bool write)
{
    queue.push(kind, text, gated, message);
    if (write)
        flush();
}

void Pop3Client::Private::dropUnsent()
{
    for (const auto &c : queue.dropUnsent()) {
        if (c.kind == Kind::Retr)
            messages.unrequested(c.message);
        // A DELE that was never sent gets no reply, and left in the set it would keep the delete
        // request waiting. With 3 sent and 4 unsent, only 3 is still waited for.
        if (c.kind == Kind::Dele)
            deleInFlight.erase(c.message);
    }
}

void Pop3Client::Private::sendQuit()
{
    dropUnsent();
    // Set before QUIT is queued, as enqueue() may write at once. From here on, replies to RETR
    // commands already sent are read but their messages are not kept.
    phase = Phase::Closing;
    enqueue(Kind::Quit, "QUIT\r\n", false);
}

void Pop3Client::Private::loginRefused(Failure f, const QString &text)
{
    setFailure(f, text);
    sessionFailure = f;
    sessionFailureText = text;
    watchdog.loginDone();
    sendQuit();
    QPointer<Pop3Client> guard(q);
    // Queued, so that the reply handler that found the refusal finishes its work before a receiver
    // runs.
    QMetaObject::invokeMethod(
        q,
        [this, guard] {
            if (guard)
                emitGuarded([this] { emit q->sessionFailed(); });
        },
        Qt::QueuedConnection);
}

void Pop3Client::Private::failTls(const QString &reason)
{
    const QString text = reason.isEmpty() ? QStringLiteral("TLS handshake failed") : reason;
    failSession(Failure::Tls, text);
    // Emitted last, after the session is closed, so a receiver may start a new session or delete
    // the client.
    emit q->TLSError(text);
}

void Pop3Client::Private::failNetwork(int key)
{
    failSession(Failure::ConnectionLost, Pop3FailureText::connectionLost());
    emit q->WSAError(key);
}

void Pop3Client::Private::replyTooLong(const QString &what, qint64 limit)
{
    failSession(Failure::ReplyTooLong, Pop3FailureText::replyTooLong(what, limit));
    emit q->WSAError(Pop3NetError::ConnAborted);
}

void Pop3Client::Private::outOfMemory()
{
    // Whatever the session held goes first: the text below needs a little.
    reader.clear();
    readBuffer = QByteArray();
    try {
        failSession(Failure::OutOfMemory, Pop3FailureText::outOfMemory());
    } catch (...) {
        // Building the text can itself run out of memory. This path closes the session and sets
        // only the enum values, without a new text.
        closeSession();
        failure = sessionFailure = Failure::OutOfMemory;
    }
    emit q->WSAError(Pop3NetError::NoBuffers);
}

void Pop3Client::Private::onReady()
{
    phase = Phase::Opening;
    // The greeting is awaited like a reply to a command. Without this entry process() would drop
    // the server's first line as unsolicited.
    queue.pushGreeting();
    updateAwaiting();
    // Data may have come with the end of the handshake.
    if (transport && transport->bytesAvailable() > 0)
        onReadyRead();
}

void Pop3Client::Private::onEncrypted()
{
    if (phase != Phase::Handshake)
        return;
    encrypted = true;
    // What the server said before TLS no longer counts.
    capsKnown = false;
    saslLine.clear();
    // Pipelining stays off until a CAPA reply received under TLS offers it again.
    queue.setPipelining(false);
    phase = Phase::Ready;
    updateAwaiting();
    wake();
    flush();
}

void Pop3Client::Private::onClosed()
{
    if (phase == Phase::Closing) {
        // QUIT's reply never came: its deletions did not take effect.
        quitState = QuitState::Failed;
        failSession(Failure::ConnectionLost, Pop3FailureText::lostBeforeQuit());
        // Here only the request's result tells of the loss; onFailed() also emits WSAError in the
        // same phase.
        return;
    }
    failNetwork(Pop3NetError::ConnReset);
}

void Pop3Client::Private::onFailed(int key)
{
    if (phase == Phase::Closing) {
        quitState = QuitState::Failed;
        failSession(Failure::ConnectionLost, Pop3FailureText::lostBeforeQuit());
        emit q->WSAError(key);
        return;
    }
    failNetwork(key);
}

void Pop3Client::Private::onTimedOut()
{
    // A session that is merely idle, with no reply due, is not failed when the watchdog fires.
    if (!transport || !outstanding())
        return;
    failSession(Failure::TimedOut, Pop3FailureText::timedOut());
    emit q->WSAError(Pop3NetError::TimedOut);
}
