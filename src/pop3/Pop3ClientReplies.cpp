// Pop3Client: reading the replies and what the reply to each command does.
#include "pop3/Pop3ClientPrivate.h"

#include "parse/MessageText.h"
#include "pop3/Pop3FailureText.h"

#include <QMetaObject>

#include <limits>

using namespace Pop3ClientDetail;

// Reads the server's bytes in bites, cuts them into replies and applies each one to the session.
// The oldest command in the queue says what a reply belongs to: a one-line reply takes its command
// off at once, while an accepted multi-line reply leaves it at the front until its block is
// complete. Capabilities lead to STLS, a refusal or the ready phase. STAT leads to LIST and
// perhaps UIDL, and the count is announced once both are settled. Signals sent on the way can end
// or replace the session, so the generation and the client are checked again after them.
void Pop3Client::Private::onReadyRead()
{
    const quint64 gen = generation;
    // A reply may end the session, which clears the transport, or a receiver may start another,
    // which changes the generation. Either stops this loop before it touches the wrong connection.
    while (transport && gen == generation) {
        const qint64 available = transport->bytesAvailable();
        if (available <= 0)
            break;
        const qint64 want = qMin(available, kReadChunk);
        // The buffer only grows here and is used again for later bites. With 600 KiB waiting, the
        // loop reads 256, 256 and 88 KiB.
        if (readBuffer.size() < want)
            readBuffer.resize(want);
        const qint64 got = transport->read(readBuffer.data(), want);
        if (got <= 0)
            break;
        watchdog.received(got);
        reader.feed(readBuffer.constData(), qsizetype(got));
        process();
    }
}

void Pop3Client::Private::pollTransport()
{
    if (!transport)
        return;
    // Each step below tests the transport again, in case the one before it led to the session
    // being dropped.
    guarded([this] {
        if (transport->bytesToWrite() > 0 && transport->flush()) {
            // Commands only now reached the server: its time starts now.
            watchdog.restartWindow();
        }
        if (transport)
            transport->poll();
        if (transport && transport->bytesAvailable() > 0)
            onReadyRead();
    });
}

void Pop3Client::Private::process()
{
    const quint64 gen = generation;
    // A receiver of a signal may destroy the client, so the loop tests this guard before it looks
    // at any member.
    QPointer<Pop3Client> guard(q);
    while (guard && gen == generation && transport && !broken) {
        // A block is finished before another status line is looked for, since message text could
        // otherwise be taken for a reply.
        if (reader.inBlock()) {
            const auto r = reader.readBlock();
            if (r == Pop3ReplyReader::Result::NeedMore)
                return;
            if (r == Pop3ReplyReader::Result::BlockTooLong) {
                blockTooLong();
                return;
            }
            finishBlock();
            continue;
        }
        QByteArray line;
        const auto r = reader.readStatus(&line);
        if (r == Pop3ReplyReader::Result::NeedMore)
            return;
        if (r == Pop3ReplyReader::Result::StatusTooLong) {
            // The front command is read only if it was sent. A line too long to be a status line
            // ends the session even when nothing was asked.
            const QString what = queue.frontSent()
                                     ? QStringLiteral("reply to %1").arg(commandText(
                                           queue.front().kind, queue.front().message))
                                     : QStringLiteral("unrequested line");
            replyTooLong(what, Pop3ReplyReader::kMaxStatusLine);
            return;
        }
        if (!queue.frontSent())
            continue;  // nothing asked: an unsolicited line is dropped
        handleStatus(line);
    }
}

qsizetype Pop3Client::Private::blockLimit(Kind kind) const
{
    // STAT sets the count before LIST or UIDL is queued, so their bounds follow the mailbox. For
    // 10 messages LIST may take 64 * 10 + 1024 = 1664 bytes and UIDL 134 * 10 + 1024 = 2364.
    switch (kind) {
    case Kind::Capa:
        return kMaxCapaReply;
    // `count` is at most maxMessageCount, so these have a fixed ceiling too.
    case Kind::List:
        return qsizetype(kListBytesPerMessage * qMax(count, 0) + kListBytesExtra);
    case Kind::Uidl:
        return qsizetype(kUidlBytesPerMessage * qMax(count, 0) + kListBytesExtra);
    default:
        return qsizetype(maxMessageBytes);
    }
}

qsizetype Pop3Client::Private::expectedSize(int message, const QByteArray &line) const
{
    qint64 size = messages.listedSize(message);
    if (size < 0) {
        // Without LIST only the reply's own word: room for at most 64 MB at
        // once, the rest as it comes.
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A reply without a number, such as "+OK message follows", gives 0, which means no room is
        // set aside in advance.
        bool ok = false;
        size = qMin(fields.value(1).toLongLong(&ok), kUnlistedReserve);
        if (!ok)
            size = 0;
    }
    if (size <= 0)
        return 0;
    // For "+OK 1200 octets" without a listed size this is 1200 + 37 + 64 = 1301 bytes. It is only
    // a hint for the reader; the enforced bound is blockLimit().
    return qsizetype(qMin(maxMessageBytes, size + size / 32 + 64));
}

void Pop3Client::Private::handleStatus(const QByteArray &line)
{
    const Kind kind = queue.front().kind;
    const int message = queue.front().message;
    const bool ok = line.startsWith("+OK");
    const quint64 gen = generation;
    // Within AUTH a "+" asks for the next line of the exchange; for any
    // other command it is no +OK.
    const bool exchange = Pop3CommandQueue::alone(kind);
    const bool continuation = exchange && Pop3Sasl::isContinuation(line);

    const bool multiLine = ok && (kind == Kind::Capa || kind == Kind::Retr || kind == Kind::List
                                  || kind == Kind::Uidl);
    if (multiLine) {
        const qsizetype expected = kind == Kind::Retr ? expectedSize(message, line) : 0;
        reader.beginBlock(blockLimit(kind), expected);
        // The reply's deadline grows with its size.
        watchdog.expectReply(expected);
    } else if (continuation) {
        // The exchange's command stays at the front for the next line.
        watchdog.replyComplete();
    } else {
        queue.popFront();
        watchdog.replyComplete();
    }

    QPointer<Pop3Client> guard(q);
    QString packet = Pop3Text::decodeBytes(line);
    if (exchange && !authToken.isEmpty()) {
        // A server that repeats the token (or the response), also inside its
        // base64 challenge, does not put it in the status log.
        for (const QString &secret : authSecrets())
            packet.replace(secret, QStringLiteral("..."));
        if (continuation
            && QByteArray::fromBase64(line.mid(1).trimmed()).contains(authToken.toUtf8()))
            packet = QStringLiteral("+ ...\r\n");
    }
    emit q->PacketReceived(packet);
    if (!guard || gen != generation)
        return;
    if (!transport || phase == Phase::Idle) {
        // A receiver ended the session (abort()): nothing of this reply is
        // acted on, but a QUIT the server confirmed did take effect.
        if (kind == Kind::Quit && ok)
            quitState = QuitState::Ok;
        return;
    }

    switch (kind) {
    case Kind::Greeting:
        if (!ok) {
            failSession(Failure::ServerError, serverAnswered(line, kind));
            return;
        }
        phase = Phase::Opening;
        if (implicitTls()) {
            encrypted = true;
            phase = Phase::Ready;
            wake();
        } else {
            enqueue(Kind::Capa, "CAPA\r\n", true);
        }
        break;
    case Kind::Capa:
        if (!ok) {
            capsKnown = true;
            stlsOffered = false;
            uidlOffered = false;
            saslLine.clear();
            queue.setPipelining(false);
            afterCapa();
            authCapabilitiesKnown();
        }
        break;
    case Kind::Stls:
        if (!ok) {
            failTls(QStringLiteral("the server refused STLS: %1")
                        .arg(Pop3Text::decodeBytes(line).trimmed()));
            return;
        }
        // Anything sent in the clear after the STLS reply is not trusted.
        reader.clear();
        phase = Phase::Handshake;
        updateAwaiting();
        transport->startTls();
        emit q->tlsStarted();
        return;
    case Kind::User:
    case Kind::Pass:
        if (kind == Kind::Pass)
            watchdog.loginDone();
        if (!ok)
            loginRefused(Failure::ServerError, serverAnswered(line, kind));
        loginStepAnswered(kind, ok);
        break;
    case Kind::Auth:
    case Kind::AuthResponse:
        if (continuation)
            authContinued(line);
        else
            authEnded(ok, line);
        break;
    case Kind::Stat:
        onStat(ok, line);
        break;
    case Kind::List:
        if (!ok)
            listDone();  // no sizes: the limit is enforced while messages arrive
        break;
    case Kind::Uidl:
        if (!ok)
            uidlDone();  // no unique-ids: the caller tells messages apart by their bytes
        break;
    case Kind::Retr:
        if (!ok) {
            if (phase != Phase::Closing)
                messages.failed(message, Failure::ServerError, serverAnswered(line, kind, message));
            else
                messages.unrequested(message);
            wake();
        }
        break;
    case Kind::Dele:
        deleInFlight.erase(message);
        deleResults[message] = ok;
        if (!ok && deleFailureText.isEmpty())
            deleFailureText = serverAnswered(line, kind, message);
        wake();
        break;
    case Kind::Quit:
        if (ok) {
            quitState = QuitState::Ok;
            endSession();
        } else {
            quitState = QuitState::Failed;
            sessionFailure = Failure::ServerError;
            sessionFailureText = serverAnswered(line, kind);
            endSession();
        }
        return;
    }
    updateAwaiting();
    flush();
}

void Pop3Client::Private::onStat(bool ok, const QByteArray &line)
{
    if (!ok) {
        loginRefused(Failure::ServerError, serverAnswered(line, Kind::Stat));
        return;
    }
    const QList<QByteArray> fields = line.trimmed().split(' ');
    const QByteArray field = fields.value(1);
    bool parsed = false;
    const qint64 n = field.toLongLong(&parsed);
    if (!parsed || n < 0 || n > std::numeric_limits<int>::max()) {
        loginRefused(Failure::BadCount, Pop3FailureText::badCount(field, password));
        return;
    }
    // Never more than the ceiling: everything sized by the count before the
    // first RETR stays bounded, whatever the server claims. LIST then brings
    // the count down to the messages it lists.
    count = int(qMin<qint64>(n, maxMessageCount));
    countKnown = true;
    if (!listKnown && !queue.contains(Kind::List)) {
        // The sizes, so that a message over the limit is never requested.
        enqueue(Kind::List, "LIST\r\n", true);
    }
    if (uniqueIdsWanted && uidlOffered && !uidlKnown && !queue.contains(Kind::Uidl)) {
        // The unique-ids, so that a message archived before is not asked for.
        enqueue(Kind::Uidl, "UIDL\r\n", true);
    } else if (!uniqueIdsWanted || !uidlOffered) {
        uidlKnown = true;
    }
    if (listingsKnown())
        emitCount();
}

bool Pop3Client::Private::listingsKnown() const
{
    return listKnown && uidlKnown;
}

void Pop3Client::Private::listDone()
{
    // Reached after a list was stored and also after a refusal. Whichever of LIST and UIDL is
    // settled last announces the count.
    listKnown = true;
    if (listingsKnown())
        emitCount();
}

void Pop3Client::Private::uidlDone()
{
    uidlKnown = true;
    if (listingsKnown())
        emitCount();
}

void Pop3Client::Private::emitCount()
{
    const quint64 gen = generation;
    QPointer<Pop3Client> guard(q);
    // Queued so that receivers run from the event loop and not in the middle of reading replies.
    // The captured generation keeps the signal silent if a new session has begun by then.
    QMetaObject::invokeMethod(
        q,
        [this, guard, gen] {
            if (guard && gen == generation)
                emitGuarded([this] { emit q->STATReceived(); });
        },
        Qt::QueuedConnection);
    wake();
}

void Pop3Client::Private::finishBlock()
{
    const Pop3CommandQueue::Command c = queue.popFront();
    watchdog.replyComplete();
    QByteArray block = reader.takeBlock();
    if (c.kind == Kind::Capa) {
        capsKnown = true;
        stlsOffered = false;
        bool pipelining = false;
        uidlOffered = false;
        saslLine.clear();
        for (const QByteArray &raw : block.split('\n')) {
            const QByteArray trimmed = raw.trimmed();
            const QByteArray l = trimmed.toUpper();
            if (l == "STLS")
                stlsOffered = true;
            else if (l == "PIPELINING")
                pipelining = true;
            else if (l == "UIDL")
                uidlOffered = true;
            else if (saslLine.isEmpty() && l.simplified().split(' ').constFirst() == "SASL")
                saslLine = trimmed;
        }
        queue.setPipelining(pipelining);
        afterCapa();
        authCapabilitiesKnown();
    } else if (c.kind == Kind::List) {
        if (phase != Phase::Closing) {
            messages.setListing(block, count);
            // A count the listing does not bear out is not believed: there
            // are no more messages than LIST has lines.
            count = qMin(count, messages.listedLines());
            listDone();
        }
    } else if (c.kind == Kind::Uidl) {
        if (phase != Phase::Closing) {
            messages.setUniqueIds(block, count);
            uidlDone();
        }
    } else if (c.kind == Kind::Retr) {
        if (phase != Phase::Closing)
            messages.arrived(c.message, std::move(block));
        else
            messages.unrequested(c.message);
        wake();
    }
    updateAwaiting();
    flush();
}

void Pop3Client::Private::blockTooLong()
{
    const Pop3CommandQueue::Command &c = queue.front();
    if (c.kind != Kind::Retr) {
        replyTooLong(QStringLiteral("reply to %1").arg(commandText(c.kind, 0)), blockLimit(c.kind));
        return;
    }
    // POP3 cannot skip the rest of a reply: the session ends without
    // QUIT (nothing is deleted). Messages that arrived whole stay.
    const int n = c.message;
    // Number and phase are saved first, because failSession() empties the queue that c refers to
    // and sets the phase to idle.
    const bool wanted = phase != Phase::Closing;
    const QString text = Pop3FailureText::tooLarge(n, maxMessageBytes);
    failSession(Failure::TooLarge, QStringLiteral("the connection was dropped because %1").arg(text));
    // Recorded after the session has closed, so the message gets its own reason on top of what
    // connectionGone() did to the store.
    if (wanted)
        messages.failed(n, Failure::TooLarge, text);
}

void Pop3Client::Private::afterCapa()
{
    if (phase != Phase::Opening)
        return;  // a CAPA of the logged-in session only tells about pipelining
    if (stlsOffered && !encrypted) {
        // The login has to wait for the handshake: the phase stays at opening, so ready() is false
        // until onEncrypted().
        enqueue(Kind::Stls, "STLS\r\n", true);
        return;
    }
    if (!encrypted && !allowUnencrypted) {
        // Nothing of the login goes out in the clear.
        const QString reason = Pop3FailureText::noEncryption();
        // The reason is stored for both the operation and the session before the signal, so a
        // receiver can already read it.
        setFailure(Failure::NoEncryption, reason);
        sessionFailure = Failure::NoEncryption;
        sessionFailureText = reason;
        sendQuit();
        emit q->TLSError(reason);
        return;
    }
    // Reached only on a plain connection without STLS that the caller has allowed.
    phase = Phase::Ready;
    wake();
}

QByteArrayList Pop3Client::Private::authLines() const
{
    const QByteArray response
        = Pop3Sasl::firstResponse(authMech, login, host, quint16(port), authToken);
    return Pop3Sasl::authCommandLines(authMech, response);
}

QStringList Pop3Client::Private::authSecrets() const
{
    if (authToken.isEmpty())
        return {};
    return {authToken, QString::fromLatin1(authLines().value(1))};
}

QByteArray Pop3Client::Private::authCommand() const
{
    return authLines().value(0);
}

void Pop3Client::Private::forgetAuth()
{
    authStep = AuthStep::None;
    authToken.clear();
    authRefusal.clear();
}

void Pop3Client::Private::authCapabilitiesKnown()
{
    if (authStep != AuthStep::Capabilities)
        return;
    if (phase != Phase::Ready || !queue.contains(Kind::Auth)) {
        // Given up meanwhile (quit(), a refusal): nothing to send.
        forgetAuth();
        wake();
        return;
    }
    const Pop3Sasl::Mechanism chosen = Pop3Sasl::chooseMechanism(saslLine, saslWanted);
    if (chosen == Pop3Sasl::Mechanism::None) {
        forgetAuth();
        loginRefused(Failure::NoMechanism, Pop3FailureText::noMechanism(saslLine));
        if (authRequest.await == Await::Reply)
            finish(authRequest, false);
        wake();
        return;
    }
    authMech = chosen;
    authStep = AuthStep::Command;
    // The response waits for the server's "+": never an initial response.
    queue.release(Kind::Auth, authLines().value(0) + "\r\n");
    flush();
}

void Pop3Client::Private::authContinued(const QByteArray &line)
{
    QByteArray next;
    if (phase == Phase::Closing && authStep != AuthStep::Cancelled) {
        // quit() came meanwhile: the exchange is given up, no token goes out.
        next = "*";
        authStep = AuthStep::Cancelled;
    } else {
        switch (authStep) {
        case AuthStep::Command:
            next = authLines().value(1);
            authStep = AuthStep::Response;
            break;
        case AuthStep::Response:
            // The failure challenge: answered as the mechanism wants, the
            // server then ends the exchange with -ERR.
            authRefusal = Pop3Sasl::refusalReason(Pop3Sasl::readFailureChallenge(line), authToken);
            next = Pop3Sasl::failureChallengeAnswer(authMech);
            authStep = AuthStep::Challenged;
            break;
        case AuthStep::Challenged:
            next = "*";
            authStep = AuthStep::Cancelled;
            break;
        case AuthStep::None:
        case AuthStep::Capabilities:
        case AuthStep::Cancelled:
            // A server that will not end the exchange.
            failSession(Failure::ServerError,
                        QStringLiteral("the server did not end the %1 exchange")
                            .arg(QString::fromLatin1(authCommand())));
            emit q->WSAError(Pop3NetError::ConnAborted);
            return;
        }
    }
    queue.continueFront(Kind::AuthResponse, next + "\r\n");
}

void Pop3Client::Private::authEnded(bool ok, const QByteArray &line)
{
    watchdog.loginDone();
    QString text;
    if (!ok) {
        const QByteArray command = authCommand();
        text = Pop3FailureText::serverAnswered(line, command.constData(), 0, authSecrets());
        if (!authRefusal.isEmpty())
            text += QStringLiteral("; ") + authRefusal;
    }
    forgetAuth();
    if (ok)
        clearFailure();
    else if (phase != Phase::Closing)
        loginRefused(Failure::ServerError, text);
    if (authRequest.await == Await::Reply)
        finish(authRequest, ok);
    wake();
}
