// Sign-in with an access token (AUTH) against a scripted server side: the
// exact lines on the wire and when each goes out, the mechanism chosen, the
// failure challenge, refusals before anything is sent, sessions that end
// inside the exchange, and the token kept out of every text the client
// gives. Also the command queue's rule that keeps the exchange alone.
#include "FakeTransport.h"
#include "Pop3TestUtil.h"
#include "pop3/Pop3Client.h"
#include "pop3/Pop3CommandQueue.h"

#include <QCryptographicHash>
#include <QtTest>

using Failure = Pop3Client::Failure;
using Pop3Sasl::Mechanism;
Q_DECLARE_METATYPE(Mechanism)
Q_DECLARE_METATYPE(Failure)

namespace {

// How the session is encrypted.
enum Mode {
    Plain,     // no TLS, unencrypted login allowed: CAPA at the opening
    Stls,      // STLS: CAPA before it does not count after the handshake
    Implicit,  // port 995: no CAPA before the login
};

const QByteArray kLogin = "user";
const QByteArray kHost = "mail.example.org";
const QByteArray kToken = "ya29.a0AfB_byC-token.value_1";
// Replies of the script that are no bytes.
const QByteArray kClose = "<close>";   // the server closes the connection
const QByteArray kSilent = "";         // no reply at all

int portOf(Mode mode) { return mode == Implicit ? 995 : 110; }

// The responses, written out from the mechanisms' layouts.
QByteArray responseOf(Mechanism mechanism, Mode mode, const QByteArray &token = kToken)
{
    if (mechanism == Mechanism::XOAuth2)
        return ("user=" + kLogin + "\x01" "auth=Bearer " + token + "\x01\x01").toBase64();
    return ("n,a=" + kLogin + ",\x01" "host=" + kHost + "\x01" "port="
            + QByteArray::number(portOf(mode)) + "\x01" "auth=Bearer " + token + "\x01\x01")
        .toBase64();
}

// What the client writes before AUTH in each mode.
QList<QByteArray> openingOf(Mode mode)
{
    switch (mode) {
    case Plain: return {"CAPA"};
    case Stls: return {"CAPA", "STLS", "CAPA"};
    case Implicit: return {"CAPA"};
    }
    return {};
}

QByteArray challenge(const QByteArray &json) { return "+ " + json.toBase64() + "\r\n"; }

// The server's side on a FakeTransport. CAPA gets `caps` (STLS added before
// TLS in Stls mode; none at all: -ERR). AUTH and every line after it get
// the replies of `exchange` in turn, its last one again once it runs out,
// until one of them is +OK or -ERR. STAT, LIST and QUIT are answered for an
// empty mailbox. Every line the client writes is kept with the bytes of
// replies it had not read yet when it came.
struct Script
{
    Mode mode = Plain;
    bool allowUnencrypted = true;  // for Plain
    QList<QByteArray> caps{"USER", "PIPELINING", "SASL PLAIN XOAUTH2 OAUTHBEARER"};
    QList<QByteArray> exchange{"+ \r\n", "+OK signed in\r\n"};

    QList<QByteArray> lines;
    QList<qint64> unread;
    int sessions = 0;

    void attach(Pop3Client &client)
    {
        client.setTransportFactory([this] {
            auto *t = new FakeTransport;
            ++sessions;
            t->onCommand = [this](FakeTransport &srv, const QByteArray &line) { answer(srv, line); };
            return t;
        });
    }

    qint64 unreadAt(const QByteArray &line) const
    {
        const qsizetype at = lines.indexOf(line);
        return at < 0 ? -1 : unread.at(at);
    }

private:
    int step = -1;  // the exchange's next reply; -1 outside it

    void answer(FakeTransport &srv, const QByteArray &line)
    {
        lines << line;
        unread << srv.bytesAvailable();
        if (step >= 0 || line.startsWith("AUTH ")) {
            const QByteArray reply = exchange.value(qMin(qMax(step, 0), int(exchange.size()) - 1));
            step = qMax(step, 0) + 1;
            if (reply.startsWith("+OK") || reply.startsWith("-ERR"))
                step = -1;
            if (reply == kClose) {
                step = -1;
                QMetaObject::invokeMethod(&srv, [&srv] { emit srv.closed(); }, Qt::QueuedConnection);
            } else if (!reply.isEmpty()) {
                srv.reply(reply);
            }
            return;
        }
        if (line == "CAPA") {
            QList<QByteArray> shown = caps;
            if (mode == Stls && !srv.isEncrypted())
                shown << "STLS";
            srv.reply(shown.isEmpty() ? QByteArray("-ERR no capabilities\r\n")
                                      : "+OK\r\n" + shown.join("\r\n") + "\r\n.\r\n");
        } else if (line == "STLS") {
            srv.reply("+OK begin TLS\r\n");
        } else if (line == "STAT") {
            srv.reply("+OK 0 0\r\n");
        } else if (line == "LIST") {
            srv.reply("+OK\r\n.\r\n");
        } else if (line == "QUIT") {
            srv.reply("+OK bye\r\n");
        } else {
            srv.reply("-ERR unknown command\r\n");
        }
    }
};

// Some 24 characters of `secret` in `text`.
bool showsPartOf(const QString &text, const QByteArray &secret)
{
    constexpr qsizetype piece = 24;
    for (qsizetype i = 0; i + piece <= secret.size(); ++i) {
        if (text.contains(QString::fromLatin1(secret.mid(i, piece))))
            return true;
    }
    return secret.size() < piece && text.contains(QString::fromLatin1(secret));
}

} // namespace

class TestPop3Auth : public QObject
{
    Q_OBJECT

    // A client for the script's server, connected.
    void open(Pop3Client &client, Script &script, bool connects = true)
    {
        script.attach(client);
        client.setHostName(QString::fromLatin1(kHost));
        client.setPort(portOf(script.mode));
        client.setLoginName(QString::fromLatin1(kLogin));
        client.setAccessToken(QString::fromLatin1(kToken));
        client.setTimeoutMs(kHangGuardMs);
        client.setAllowUnencryptedLogin(script.mode == Plain && script.allowUnencrypted);
        QCOMPARE(Sync::connectToServer(client) > 0, connects);
    }

    // authenticate() and its one result; false when it fails.
    static bool authenticate(Pop3Client &client)
    {
        QSignalSpy answered(&client, &Pop3Client::authAnswered);
        client.authenticate();
        if (!answered.isEmpty())
            qFatal("authAnswered came inside the call");
        if (!answered.wait(kHangGuardMs))
            qFatal("authenticate got no result");
        QTest::qWait(20);
        if (answered.size() != 1)
            qFatal("authenticate got more than one result");
        return answered.first().first().toBool();
    }

    // Neither the token nor the response in anything the client said.
    static void verifyNoSecret(const Pop3Client &client, const ClientRecord &record,
                               const QList<QByteArray> &secrets)
    {
        for (const QByteArray &secret : secrets) {
            QVERIFY2(!showsPartOf(client.lastFailureText(), secret), qPrintable(client.lastFailureText()));
            for (const QString &p : record.packets)
                QVERIFY2(!showsPartOf(p, secret), qPrintable(p));
        }
    }

private slots:
    void init() { qunsetenv("ORDENIX_POP3S_PORT"); }

    // The exchange that succeeds: CAPA first whenever the session has not
    // had it (implicit TLS, after STLS), "AUTH NAME", the response alone
    // and only once the "+" has been read, then the session goes on. The
    // mechanism is the configured one when offered, else OAUTHBEARER, else
    // XOAUTH2.
    void signsIn_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("sasl");
        QTest::addColumn<Mechanism>("configured");
        QTest::addColumn<Mechanism>("used");

        const QByteArray both = "SASL PLAIN XOAUTH2 OAUTHBEARER";
        QTest::newRow("plain, no preference") << int(Plain) << both << Mechanism::None << Mechanism::OAuthBearer;
        QTest::newRow("plain, XOAUTH2 wanted") << int(Plain) << both << Mechanism::XOAuth2 << Mechanism::XOAuth2;
        QTest::newRow("XOAUTH2 wanted, only OAUTHBEARER offered")
            << int(Plain) << QByteArray("SASL OAUTHBEARER") << Mechanism::XOAuth2 << Mechanism::OAuthBearer;
        QTest::newRow("OAUTHBEARER wanted, only XOAUTH2 offered")
            << int(Implicit) << QByteArray("sasl plain xoauth2") << Mechanism::OAuthBearer << Mechanism::XOAuth2;
        QTest::newRow("implicit TLS, no preference") << int(Implicit) << both << Mechanism::None << Mechanism::OAuthBearer;
        QTest::newRow("STLS, XOAUTH2 wanted") << int(Stls) << both << Mechanism::XOAuth2 << Mechanism::XOAuth2;
    }
    void signsIn()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, sasl);
        QFETCH(Mechanism, configured);
        QFETCH(Mechanism, used);
        Script script;
        script.mode = Mode(mode);
        script.caps = {"USER", "PIPELINING", sasl};
        Pop3Client client;
        ClientRecord record(client);
        client.setSaslMechanism(configured);
        open(client, script);
        QCOMPARE(client.isEncrypted(), script.mode != Plain);

        QSignalSpy answered(&client, &Pop3Client::authAnswered);
        client.authenticate();
        client.requestCount();  // queued behind the exchange, not beside it
        QVERIFY(answered.wait(kHangGuardMs));
        QCOMPARE(answered.first().first().toBool(), true);
        QTRY_COMPARE_WITH_TIMEOUT(record.statReceived, 1, kHangGuardMs);
        QCOMPARE(answered.size(), 1);
        QCOMPARE(client.lastFailure(), Failure::None);
        QCOMPARE(client.authMechanism(), used);
        QCOMPARE(client.saslCapability(), sasl);
        QCOMPARE(record.sessionFailed, 0);

        const QByteArray response = responseOf(used, script.mode);
        const QByteArray auth = "AUTH " + Pop3Sasl::mechanismName(used);
        const QList<QByteArray> sent = openingOf(script.mode) + QList<QByteArray>{auth, response, "STAT", "LIST"};
        QCOMPARE(script.lines, sent);
        // Each line of the exchange, and STAT after it, went out with every
        // earlier reply read: alone, and the response after the "+".
        for (const QByteArray &line : {auth, response, QByteArray("STAT")})
            QVERIFY2(script.unreadAt(line) == 0, line.constData());
        QVERIFY(record.packets.contains(QStringLiteral("+ \r\n")));
        QVERIFY(record.packets.contains(QStringLiteral("+OK signed in\r\n")));
        verifyNoSecret(client, record, {kToken, response});
        QVERIFY(Sync::quit(client));
    }

    // The server refuses: at once, after the response, or with the failure
    // challenge, which is answered as the mechanism wants before the -ERR.
    // The session ends as for a refused password; the text says what the
    // server said and what its challenge said, never the token.
    void refused_data()
    {
        QTest::addColumn<Mechanism>("mechanism");
        QTest::addColumn<QList<QByteArray>>("exchange");
        QTest::addColumn<QList<QByteArray>>("sent");  // after AUTH and the response
        QTest::addColumn<QString>("text");

        const QByteArray failed = "-ERR [AUTH] Authentication failed.\r\n";
        const QByteArray json = R"({"status":"invalid_token","scope":"mail"})";
        const QString reason = QStringLiteral(
            "; the server refused the access token (status \"invalid_token\", scope \"mail\")");
        QTest::newRow("XOAUTH2, failure challenge")
            << Mechanism::XOAuth2 << QList<QByteArray>{"+ \r\n", challenge(json), failed}
            << QList<QByteArray>{""}
            << QStringLiteral("the server answered \"-ERR [AUTH] Authentication failed.\" to AUTH XOAUTH2")
                   + reason;
        QTest::newRow("OAUTHBEARER, failure challenge")
            << Mechanism::OAuthBearer << QList<QByteArray>{"+\r\n", challenge(json), failed}
            << QList<QByteArray>{"AQ=="}
            << QStringLiteral("the server answered \"-ERR [AUTH] Authentication failed.\" to AUTH OAUTHBEARER")
                   + reason;
        QTest::newRow("challenge that cannot be read")
            << Mechanism::OAuthBearer << QList<QByteArray>{"+ \r\n", "+ bm8ganNvbg==\r\n", failed}
            << QList<QByteArray>{"AQ=="}
            << QStringLiteral("the server answered \"-ERR [AUTH] Authentication failed.\" to AUTH "
                              "OAUTHBEARER; the server refused the access token (its answer could not be read)");
        QTest::newRow("-ERR after the response")
            << Mechanism::XOAuth2 << QList<QByteArray>{"+ \r\n", failed} << QList<QByteArray>{}
            << QStringLiteral("the server answered \"-ERR [AUTH] Authentication failed.\" to AUTH XOAUTH2");
    }
    void refused()
    {
        QFETCH(Mechanism, mechanism);
        QFETCH(QList<QByteArray>, exchange);
        QFETCH(QList<QByteArray>, sent);
        QFETCH(QString, text);
        Script script;
        script.exchange = exchange;
        Pop3Client client;
        ClientRecord record(client);
        client.setSaslMechanism(mechanism);
        open(client, script);

        QVERIFY(!authenticate(client));
        QCOMPARE(client.lastFailure(), Failure::ServerError);
        QCOMPARE(client.lastFailureText(), text);
        QTRY_COMPARE_WITH_TIMEOUT(record.sessionFailed, 1, kHangGuardMs);
        QTRY_VERIFY_WITH_TIMEOUT(!client.inSession(), kHangGuardMs);
        const QByteArray response = responseOf(mechanism, script.mode);
        const QList<QByteArray> lines = QList<QByteArray>{"CAPA", "AUTH " + Pop3Sasl::mechanismName(mechanism),
                                                          response} + sent + QList<QByteArray>{"QUIT"};
        QCOMPARE(script.lines, lines);
        // The answer to the challenge went out once the challenge was read.
        if (!sent.isEmpty())
            QCOMPARE(script.unread.at(3), qint64(0));
        // Every reply of the exchange shows as received, the challenge too.
        for (const QByteArray &reply : exchange)
            QVERIFY2(record.packets.contains(QString::fromLatin1(reply)), reply.constData());
        QVERIFY(record.errors.isEmpty());
        verifyNoSecret(client, record, {kToken, response});
    }

    // -ERR right after "AUTH NAME": no response goes out at all.
    void mechanismRefused()
    {
        Script script;
        script.exchange = {"-ERR Unsupported authentication mechanism.\r\n"};
        Pop3Client client;
        ClientRecord record(client);
        open(client, script);
        QVERIFY(!authenticate(client));
        QCOMPARE(client.lastFailureText(),
                 QStringLiteral("the server answered \"-ERR Unsupported authentication mechanism.\" to AUTH OAUTHBEARER"));
        QTRY_COMPARE_WITH_TIMEOUT(record.sessionFailed, 1, kHangGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(script.lines, (QList<QByteArray>{"CAPA", "AUTH OAUTHBEARER", "QUIT"}),
                                  kHangGuardMs);
    }

    // A server that offers neither mechanism: no AUTH, QUIT, NoMechanism
    // with what the server offered.
    void noMechanism_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QList<QByteArray>>("caps");
        QTest::addColumn<Mechanism>("configured");
        QTest::addColumn<QString>("text");

        const QString plainOnly = QStringLiteral(
            "the server offers neither OAUTHBEARER nor XOAUTH2 (its SASL capability: \"SASL PLAIN LOGIN\")");
        const QString none = QStringLiteral(
            "the server offers neither OAUTHBEARER nor XOAUTH2 (it lists no SASL mechanisms)");
        QTest::newRow("plain, SASL PLAIN LOGIN")
            << int(Plain) << QList<QByteArray>{"USER", "SASL PLAIN LOGIN"} << Mechanism::None << plainOnly;
        QTest::newRow("implicit, SASL PLAIN LOGIN, XOAUTH2 wanted")
            << int(Implicit) << QList<QByteArray>{"SASL PLAIN LOGIN", "PIPELINING"} << Mechanism::XOAuth2
            << plainOnly;
        QTest::newRow("no SASL line") << int(Plain) << QList<QByteArray>{"USER", "UIDL"} << Mechanism::None << none;
        QTest::newRow("CAPA refused") << int(Implicit) << QList<QByteArray>{} << Mechanism::None << none;
    }
    void noMechanism()
    {
        QFETCH(int, mode);
        QFETCH(QList<QByteArray>, caps);
        QFETCH(Mechanism, configured);
        QFETCH(QString, text);
        Script script;
        script.mode = Mode(mode);
        script.caps = caps;
        Pop3Client client;
        ClientRecord record(client);
        client.setSaslMechanism(configured);
        open(client, script);

        QVERIFY(!authenticate(client));
        QCOMPARE(client.lastFailure(), Failure::NoMechanism);
        QCOMPARE(client.lastFailureText(), text);
        QCOMPARE(client.authMechanism(), Mechanism::None);
        QTRY_COMPARE_WITH_TIMEOUT(record.sessionFailed, 1, kHangGuardMs);
        QTRY_VERIFY_WITH_TIMEOUT(!client.inSession(), kHangGuardMs);
        QCOMPARE(script.lines, (QList<QByteArray>{"CAPA", "QUIT"}));
    }

    // Nothing of the token goes out: an unencrypted session where that is
    // not allowed, a token that would put lines of its own on the wire, or
    // no token at all.
    void refusedBeforeAuth_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("allowUnencrypted");
        QTest::addColumn<QString>("token");
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<int>("sessionFailed");

        QTest::newRow("unencrypted, not allowed")
            << int(Plain) << false << QStringLiteral("t0k3n") << Failure::NoEncryption << 0;
        QTest::newRow("CR LF") << int(Plain) << true << QStringLiteral("t0k3n\r\nDELE 1")
                               << Failure::ServerError << 1;
        QTest::newRow("LF") << int(Implicit) << true << QStringLiteral("t0k3n\nDELE 1")
                            << Failure::ServerError << 1;
        QTest::newRow("NUL") << int(Implicit) << true << (QStringLiteral("t0k3n") + QChar(0) + QStringLiteral("DELE 1"))
                             << Failure::ServerError << 1;
        QTest::newRow("field separator") << int(Plain) << true
                                         << QStringLiteral("t0k3n\x01" "auth=Bearer other")
                                         << Failure::ServerError << 1;
        QTest::newRow("no token") << int(Stls) << true << QString() << Failure::ServerError << 1;
    }
    void refusedBeforeAuth()
    {
        QFETCH(int, mode);
        QFETCH(bool, allowUnencrypted);
        QFETCH(QString, token);
        QFETCH(Failure, failure);
        QFETCH(int, sessionFailed);
        Script script;
        script.mode = Mode(mode);
        script.allowUnencrypted = allowUnencrypted;
        Pop3Client client;
        ClientRecord record(client);
        open(client, script, failure != Failure::NoEncryption);
        client.setAccessToken(token);

        QVERIFY(!authenticate(client));
        QCOMPARE(client.lastFailure(), failure);
        QCOMPARE(record.sessionFailed, sessionFailed);
        QTRY_VERIFY_WITH_TIMEOUT(!client.inSession(), kHangGuardMs);
        QCOMPARE(script.lines.last(), QByteArray("QUIT"));
        for (const QByteArray &line : std::as_const(script.lines)) {
            QVERIFY2(!line.startsWith("AUTH") && !line.startsWith("DELE") && !line.contains("t0k3n"),
                     line.constData());
        }
        QVERIFY(!client.lastFailureText().contains(QStringLiteral("t0k3n")));
    }

    // A session that ends inside the exchange gives authAnswered(false)
    // with the reason; a server that never ends the exchange is given up
    // on after "*".
    void sessionEndsInTheExchange_data()
    {
        QTest::addColumn<QList<QByteArray>>("exchange");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QList<int>>("errors");
        QTest::addColumn<int>("linesAfterAuth");

        QTest::newRow("closed after AUTH") << QList<QByteArray>{kClose} << kHangGuardMs
                                           << Failure::ConnectionLost << QList<int>{54} << 0;
        QTest::newRow("closed after the response")
            << QList<QByteArray>{"+ \r\n", kClose} << kHangGuardMs << Failure::ConnectionLost
            << QList<int>{54} << 1;
        QTest::newRow("no reply to the response")
            << QList<QByteArray>{"+ \r\n", kSilent} << 1000 << Failure::TimedOut << QList<int>{60} << 1;
        QTest::newRow("a reply over the status line bound")
            << QList<QByteArray>{"+ " + QByteArray(70000, 'A')} << kHangGuardMs << Failure::ReplyTooLong
            << QList<int>{53} << 0;
        // The response, the answer to the "challenge", then "*".
        QTest::newRow("never ends the exchange")
            << QList<QByteArray>{"+ \r\n"} << kHangGuardMs << Failure::ServerError << QList<int>{53} << 3;
    }
    void sessionEndsInTheExchange()
    {
        QFETCH(QList<QByteArray>, exchange);
        QFETCH(int, timeoutMs);
        QFETCH(Failure, failure);
        QFETCH(QList<int>, errors);
        QFETCH(int, linesAfterAuth);
        Script script;
        script.exchange = exchange;
        Pop3Client client;
        ClientRecord record(client);
        open(client, script);
        client.setTimeoutMs(timeoutMs);

        QVERIFY(!authenticate(client));
        QCOMPARE(client.lastFailure(), failure);
        QCOMPARE(record.errors, errors);
        QVERIFY(!client.inSession());
        const QByteArray response = responseOf(Mechanism::OAuthBearer, Plain);
        const QList<QByteArray> all{"CAPA", "AUTH OAUTHBEARER", response, "AQ==", "*"};
        QCOMPARE(script.lines, all.mid(0, 2 + linesAfterAuth));
        verifyNoSecret(client, record, {kToken, response});
    }

    // A server that repeats the token (a long one, past the bound of the
    // quoted words) and the response in its challenge and its -ERR: neither
    // shows in the failure text nor in the received lines.
    void echoedTokenIsHidden()
    {
        QByteArray token = "ya29.";
        for (int i = 0; i < 10; ++i)
            token += QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex();
        const QByteArray response = responseOf(Mechanism::XOAuth2, Plain, token);
        Script script;
        script.exchange = {"+ \r\n",
                           challenge(R"({"status":"invalid_token )" + token + R"(","scope":"mail"})"),
                           "-ERR [AUTH] token " + token + " in " + response + " refused\r\n"};
        Pop3Client client;
        ClientRecord record(client);
        client.setSaslMechanism(Mechanism::XOAuth2);
        open(client, script);
        client.setAccessToken(QString::fromLatin1(token));

        QVERIFY(!authenticate(client));
        QCOMPARE(script.lines.value(2), response);  // the token did go to the server
        QVERIFY(client.lastFailureText().startsWith(QStringLiteral("the server answered \"-ERR [AUTH] token ...")));
        QVERIFY(client.lastFailureText().contains(QStringLiteral("status \"invalid_token ...\"")));
        QVERIFY(record.packets.contains(QStringLiteral("-ERR [AUTH] token ... in ... refused\r\n")));
        QVERIFY(record.packets.contains(QStringLiteral("+ ...\r\n")));
        verifyNoSecret(client, record, {token, response});
    }

    // quit() while the exchange runs: the exchange is given up with "*"
    // (no token goes out), or AUTH is never sent when it still waited for
    // CAPA; QUIT follows the exchange's end, never beside it.
    void quitDuringTheExchange_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QList<QByteArray>>("sent");
        QTest::newRow("AUTH sent") << int(Plain) << QList<QByteArray>{"CAPA", "AUTH OAUTHBEARER", "*", "QUIT"};
        QTest::newRow("AUTH waiting for CAPA") << int(Implicit) << QList<QByteArray>{"CAPA", "QUIT"};
    }
    void quitDuringTheExchange()
    {
        QFETCH(int, mode);
        QFETCH(QList<QByteArray>, sent);
        Script script;
        script.mode = Mode(mode);
        script.exchange = {"+ \r\n", "-ERR cancelled\r\n"};
        Pop3Client client;
        ClientRecord record(client);
        open(client, script);
        QSignalSpy answered(&client, &Pop3Client::authAnswered);
        client.authenticate();
        QVERIFY(Sync::quit(client));
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, kHangGuardMs);
        QCOMPARE(answered.first().first().toBool(), false);
        QCOMPARE(script.lines, sent);
        QCOMPARE(script.unreadAt("QUIT"), qint64(0));
        QCOMPARE(record.sessionFailed, 0);
    }

    // The queue's rules for the exchange: a held AUTH keeps its place and
    // holds back what follows; AUTH and its later lines go out alone, also
    // with PIPELINING; pipelining resumes after the exchange.
    void queueKeepsTheExchangeAlone()
    {
        using Kind = Pop3CommandQueue::Kind;
        Pop3CommandQueue queue;
        queue.setPipelining(true);
        queue.push(Kind::Retr, "RETR 1\r\n", false, 1);
        queue.pushHeld(Kind::Auth, true);
        queue.push(Kind::Stat, "STAT\r\n", true);
        queue.push(Kind::Quit, "QUIT\r\n", false);
        QCOMPARE(queue.takeWritable(), QByteArray("RETR 1\r\n"));
        QVERIFY(!queue.release(Kind::User, "USER x\r\n"));
        QVERIFY(queue.release(Kind::Auth, "AUTH XOAUTH2\r\n"));
        QCOMPARE(queue.takeWritable(), QByteArray());  // RETR's reply first
        QCOMPARE(queue.popFront().kind, Kind::Retr);
        QCOMPARE(queue.takeWritable(), QByteArray("AUTH XOAUTH2\r\n"));
        QCOMPARE(queue.takeWritable(), QByteArray());

        queue.continueFront(Kind::AuthResponse, "response\r\n");
        QCOMPARE(queue.front().kind, Kind::AuthResponse);
        QCOMPARE(queue.awaiting(), size_t(0));
        QCOMPARE(queue.takeWritable(), QByteArray("response\r\n"));
        QCOMPARE(queue.awaiting(), size_t(1));
        QCOMPARE(queue.takeWritable(), QByteArray());
        QCOMPARE(queue.popFront().kind, Kind::AuthResponse);
        QCOMPARE(queue.takeWritable(), QByteArray("STAT\r\nQUIT\r\n"));

        // A held AUTH dropped with the unsent commands cannot be let go.
        Pop3CommandQueue other;
        other.pushHeld(Kind::Auth, true);
        QCOMPARE(other.takeWritable(), QByteArray());
        QCOMPARE(other.dropUnsent().size(), size_t(1));
        QVERIFY(!other.release(Kind::Auth, "AUTH XOAUTH2\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestPop3Auth)
#include "tst_pop3_auth.moc"
