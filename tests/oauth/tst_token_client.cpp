// The OAuth 2.0 client's network side: the token client's requests, the
// browser sign-in (the test plays the browser) and the device sign-in,
// against the test authorization server (tests/support/oauth-server.py) and,
// for answers that server never gives (redirects, stalls, dropped
// connections, huge bodies, TLS), a scripted endpoint in this file.
#include "oauth/AuthorizationRequest.h"
#include "oauth/Pkce.h"
#include "oauth/SignIn.h"
#include "oauth/TokenClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>

using namespace OAuth;
using Outcome = SignInResult::Outcome;

// These types travel inside QVariants, as columns of the data tables or as arguments recorded by
// QSignalSpy, from which value<SignInResult>() takes them out again.
Q_DECLARE_METATYPE(TokenOutcome)
Q_DECLARE_METATYPE(SignInResult)
Q_DECLARE_METATYPE(SignInResult::Outcome)

namespace {

// The client id that config() gives to the sign-ins against the test server. The scripted
// endpoints do not check it.
const QString kClientId = QStringLiteral("ordenix-test");
// The macro is a string literal with the directory of the test certificates: server.crt with its
// key, the CA that signed it and a CA that did not.
const QString kCertDir = QStringLiteral(ORDENIX_TEST_CERT_DIR);

// --- the test authorization server ------------------------------------------

class OAuthServer
{
public:
    // A test that fails leaves its function early, so the child process is ended here and not just
    // by an explicit stop().
    ~OAuthServer() { stop(); }

    // Starts the Python server and waits for its first line, "PORT n". On false the server can't
    // be used; a process that is already running is ended by stop() or the destructor.
    bool start(const QStringList &options, QString *error)
    {
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments(QStringList{QStringLiteral(ORDENIX_OAUTH_SERVER)} + options);
        // Standard output is read for the port line. Standard error goes straight to the test's
        // own output, so a Python traceback is visible when the server does not come up.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            *error = QStringLiteral("python3 did not start: ") + m_process.errorString();
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        // Waits in short steps until a whole line is there, since a single wait could return with
        // half of it. After 20 s the loop gives up, and the empty line read then fails the check
        // for PORT.
        while (!m_process.canReadLine() && clock.elapsed() < 20000)
            m_process.waitForReadyRead(200);
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("PORT ")) {
            *error = QStringLiteral("the server did not print its port: ") + QString::fromLatin1(line);
            return false;
        }
        // Skips the five characters of "PORT ", so "PORT 40123" gives 40123. Text that is not a
        // number gives 0, which no listening server has, so 0 counts as a failure.
        m_port = quint16(line.mid(5).toUInt());
        return m_port != 0;
    }

    // By its process id (SIGTERM), then a kill if it does not end.
    void stop()
    {
        // Makes a second call harmless: cleanupTestCase() stops the shared server, and its
        // destructor calls stop() again.
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The path has to begin with a slash, as it directly follows the port.
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    }

    // The settings of a public client without a secret. The authorization address is not part of
    // them: BrowserSignIn::start() takes it as an argument of its own.
    ClientConfig config() const
    {
        ClientConfig config;
        config.clientId = kClientId;
        config.tokenUrl = url(QStringLiteral("/token"));
        config.deviceAuthorizationUrl = url(QStringLiteral("/device_authorization"));
        config.scope = QStringLiteral("pop3");
        return config;
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// --- a plain HTTP client for the test's side ----------------------------------

struct HttpAnswer
{
    // Starts as an error, because NoError is the enum's zero value and an answer that was never
    // filled in would otherwise look like a success. visit() returns such an answer when the
    // server sends no redirect.
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    int status = 0;
    QByteArray contentType;
    QUrl location;
    QByteArray body;
};

// Sends one GET, or a POST if JSON is given, and waits for the end in a running event loop. That
// loop matters: the sign-in's listener lives in this same thread and could not answer a blocking
// call.
HttpAnswer httpCall(QNetworkAccessManager &net, const QUrl &url, const QByteArray *postJson = nullptr)
{
    QNetworkRequest request(url);
    // QNetworkAccessManager in Qt 6 follows redirects by default. visit() needs the 302 itself, so
    // that it can read the Location and change it before going there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = nullptr;
    if (postJson) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        reply = net.post(request, *postJson);
    } else {
        reply = net.get(request);
    }
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        done.wait(15000);
    HttpAnswer answer;
    answer.error = reply->error();
    // Without an HTTP answer the attribute is empty and the status becomes 0, so a refused
    // connection can be told from every real status.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    answer.location = reply->header(QNetworkRequest::LocationHeader).toUrl();
    answer.body = reply->readAll();
    // The caller of get() or post() owns the reply. Everything needed has been copied by now, and
    // no handler of the reply is running, so it can be deleted at once.
    delete reply;
    return answer;
}

// The server's counters as a JSON object. A counter that is absent reads as 0 through
// value().toInt(), so the tests compare differences before and after.
QJsonObject serverStats(QNetworkAccessManager &net, const OAuthServer &server)
{
    return QJsonDocument::fromJson(httpCall(net, server.url(QStringLiteral("/admin/stats"))).body).object();
}

// Sends a command such as {"deny": true} or {"approve": "<user code>"} to the server. True means
// that it was accepted with HTTP 200.
bool serverAdmin(QNetworkAccessManager &net, const OAuthServer &server, const QJsonObject &command)
{
    const QByteArray body = QJsonDocument(command).toJson(QJsonDocument::Compact);
    return httpCall(net, server.url(QStringLiteral("/admin")), &body).status == 200;
}

// --- a scripted endpoint ---------------------------------------------------------

class ScriptedEndpoint : public QObject
{
public:
    // One scripted answer. The status, body and extra headers matter for Answer alone; the three
    // other kinds ignore them.
    struct Reply
    {
        // Drop: closed before a byte of the answer (the HTTP stack may send
        // the request again); Truncate: closed in the middle of the body.
        enum Kind { Answer, Drop, Truncate, Stall } kind = Answer;
        int status = 200;
        QByteArray body;
        QByteArray headers; // extra header lines, each ending in \r\n
    };
    // One request as it arrived in full. A request still missing part of its body is not recorded.
    struct Request
    {
        QByteArray method;
        QByteArray path;
        // A header sent twice keeps its last value, because insert() replaces.
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        // Milliseconds on the endpoint's clock, taken when the last byte of the request was in.
        // The tests of the poll intervals subtract these.
        qint64 atMs = 0;
    };

    static Reply json(int status, const QByteArray &body) { return Reply{Reply::Answer, status, body, {}}; }
    static Reply drop() { return Reply{Reply::Drop, 0, {}, {}}; }
    static Reply truncate() { return Reply{Reply::Truncate, 0, {}, {}}; }
    static Reply stall() { return Reply{Reply::Stall, 0, {}, {}}; }

    bool listen(bool tls = false)
    {
        if (tls) {
            auto *server = new QSslServer(this);
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            // fromPath() returns a list, empty if the file can't be read; value(0) then gives a
            // null certificate instead of reading past the end.
            conf.setLocalCertificate(QSslCertificate::fromPath(kCertDir + QStringLiteral("/server.crt")).value(0));
            QFile keyFile(kCertDir + QStringLiteral("/server.key"));
            if (!keyFile.open(QIODevice::ReadOnly))
                return false;
            conf.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
            // The server asks the client for no certificate. Whether the client accepts the
            // server's is what trustsTheExtraCa() examines.
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(conf);
            m_server = server;
        } else {
            m_server = new QTcpServer(this);
        }
        m_tls = tls;
        // This signal comes when a connection is in the queue of pending ones. newConnection may
        // come earlier, before a connection can be taken from the queue.
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                take(socket);
        });
        m_clock.start();
        // Port 0 lets the system choose a free one, so tests running side by side don't collide.
        return m_server->listen(QHostAddress(QHostAddress::LocalHost), 0);
    }

    // The replies for `path` in turn; the last one is given again and again.
    void script(const QByteArray &path, QList<Reply> replies) { m_scripts[path] = std::move(replies); }

    // The scheme follows the kind of server that listen() created.
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
                        .arg(m_server->serverPort())
                        .arg(path));
    }

    // In the order of arrival. The tests rely on positions, for example the device request first
    // and the polls after it.
    QList<Request> requests;
    int connections = 0;

private:
    // Reads requests from one connection. The bytes may arrive in any number of pieces, so they
    // are gathered until the head and the announced body are complete.
    void take(QTcpSocket *socket)
    {
        ++connections;
        // Shared with the handler, which outlives this function. The buffer goes when the socket
        // and its connection to the handler do.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            // An empty line ends the head. Until it has come there is nothing to parse, and the
            // next readyRead tries again.
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            Request request;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            // "POST /token HTTP/1.1" splits into the method, the path and the version. trimmed()
            // takes off the \r left by splitting at \n, and value() gives an empty text where a
            // part is absent.
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines.at(i).indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                           lines.at(i).mid(colon + 1).trimmed());
            }
            // No content-length gives an empty text and so 0: the request is complete with its
            // head.
            const qsizetype length = request.headers.value("content-length").toLongLong();
            // The 4 is the length of \r\n\r\n between head and body. A body of 10 bytes after a
            // head ending at 200 needs 214 bytes in the buffer.
            if (buffer->size() < headEnd + 4 + length)
                return;
            request.body = buffer->mid(headEnd + 4, length);
            request.atMs = m_clock.elapsed();
            buffer->clear();
            // Recorded before the answer goes out, so a test that has seen the answer also finds
            // the request here.
            requests << request;
            answer(socket, request.path);
        });
        // A socket from nextPendingConnection() would otherwise live as long as the server.
        // deleteLater() lets the running signal handler finish first.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    // Picks the next scripted reply for the path and plays it on the socket.
    void answer(QTcpSocket *socket, const QByteArray &path)
    {
        // operator[] creates an empty list for a path without a script, and that is answered with
        // 404 below.
        QList<Reply> &script = m_scripts[path];
        // A copy, since removeFirst() would pull the element from under a reference.
        Reply reply = script.isEmpty() ? json(404, R"({"error":"not_found"})") : script.first();
        // The last reply stays in the list and serves all further requests. A script of one
        // pending answer thus keeps a poller waiting without end.
        if (script.size() > 1)
            script.removeFirst();
        switch (reply.kind) {
        case Reply::Drop:
            socket->abort();
            return;
        case Reply::Truncate:
            // Promises 100 bytes and sends 5. The client has a status and headers but can't have
            // the whole answer, which is how a connection lost halfway looks.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"acc");
            socket->disconnectFromHost();
            return;
        case Reply::Stall:
            // The connection stays open without a byte, so the client's own time limit has to end
            // the wait.
            return;
        case Reply::Answer:
            break;
        }
        QByteArray bytes = "HTTP/1.1 " + QByteArray::number(reply.status) + " Whatever\r\n";
        bytes += "Content-Type: application/json\r\n";
        bytes += reply.headers;
        // The length is counted from the body, and each answer closes its connection. The next
        // request therefore arrives on a new one, with an empty buffer.
        bytes += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        bytes += reply.body;
        socket->write(bytes);
        // Bytes still waiting are sent before the connection closes, unlike with abort().
        socket->disconnectFromHost();
    }

    // Created by listen() with this object as its parent, which deletes it.
    QTcpServer *m_server = nullptr;
    bool m_tls = false;
    QElapsedTimer m_clock;
    std::map<QByteArray, QList<Reply>> m_scripts;
};

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    // Listens for a moment to get a free port from the system and gives it back. A connection to
    // it is then refused at once, as long as no other program takes the port in between.
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Decodes a form body into a map, so the order of the fields does not matter to the comparison. A
// name sent twice keeps its last value.
QMap<QString, QString> formOf(const QByteArray &body)
{
    QMap<QString, QString> form;
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        // Copies, because replace() changes them in place. As in any form decoder, '+' becomes a
        // blank before the percent signs are resolved; %2B would otherwise end as a blank as well.
        QByteArray name = pair.left(eq), value = pair.mid(eq + 1);
        form.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(name.replace('+', ' '))),
                    QString::fromUtf8(QByteArray::fromPercentEncoding(value.replace('+', ' '))));
    }
    return form;
}

// A token answer that parses as Granted. Both tokens are put into the JSON unescaped, so they must
// contain neither quotation marks nor backslashes.
QByteArray granted(const QByteArray &access, const QByteArray &refresh)
{
    return R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":3600,"refresh_token":")"
        + refresh + R"("})";
}

// The result of one TokenClient call, with whether it came inside the call.
template<typename T>
struct Result
{
    // A call that delivers its result twice shows here as 2, where the value alone would hide it.
    int calls = 0;
    bool insideCall = false;
    T value;
};

// Makes the callback for a client call. The result is shared and may outlive the test's copy, but
// inCall is a plain pointer: the flag must still exist whenever the callback runs.
template<typename T>
std::function<void(const T &)> recorder(const std::shared_ptr<Result<T>> &result, const bool *inCall)
{
    return [result, inCall](const T &value) {
        ++result->calls;
        // Stays true once set, so a later, proper call does not cover up one that came too early.
        result->insideCall = result->insideCall || *inCall;
        result->value = value;
    };
}

} // namespace

// For the "replies" column of readsTheEndpointsAnswers_data(). The macro needs global scope, hence
// its place after the anonymous namespace.
Q_DECLARE_METATYPE(QList<ScriptedEndpoint::Reply>)

class TestTokenClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void parsesDeviceAuthorization_data();
    void parsesDeviceAuthorization();

    void sendsEncodedForms_data();
    void sendsEncodedForms();
    void refusesEndpointsWithoutARequest_data();
    void refusesEndpointsWithoutARequest();
    void failsWhenNotReached_data();
    void failsWhenNotReached();
    void readsTheEndpointsAnswers_data();
    void readsTheEndpointsAnswers();
    void trustsTheExtraCa_data();
    void trustsTheExtraCa();
    void refreshRotatesTheToken();
    void pollsTooFastAreSlowedDown();

    void browserSignIn_data();
    void browserSignIn();
    void listenerIgnoresOtherRequests();
    void listenerServesOneRequestOnly();
    void listenerIsOnTheLoopbackOnly();
    void browserSignInTimesOut();
    void browserSignInRefusesEndpoints_data();
    void browserSignInRefusesEndpoints();
    void cancelledBrowserSignInEndsSilently();

    void deviceSignIn_data();
    void deviceSignIn();
    void deviceCodeExpires();
    void deviceSignInSlowsDown();
    void devicePollingRetriesNetworkFailures_data();
    void devicePollingRetriesNetworkFailures();
    void cancelledDeviceSignInStopsPolling();

private:
    // Plays the browser: opens the address, takes the server's redirect and
    // lets `tamper` change it before it goes to the loopback listener.
    struct BrowserVisit
    {
        QUrl redirect;      // as the server sent it
        HttpAnswer page;    // the listener's answer
    };
    // tamper is given the redirect's query and changes it in place. Without it the redirect is
    // followed exactly as the server sent it.
    BrowserVisit visit(const QUrl &address, const std::function<void(QUrlQuery &)> &tamper = {});
    SignInResult signInThroughBrowser(QString *codeSeen = nullptr);
    static void verifyNoSecret(const QString &reason, const QStringList &secrets);

    // One server for all tests, started in initTestCase(). Its counters and its "deny" switch
    // carry over from test to test, so counts are taken as differences and cleanup() resets the
    // switch.
    OAuthServer m_server;
    QNetworkAccessManager m_net;
};

// Starts the shared server with a poll interval of one second and a slow-down step of one second,
// which keeps the device sign-in tests short. If it fails, QTest skips the other tests.
void TestTokenClient::initTestCase()
{
    qRegisterMetaType<SignInResult>();
    QString error;
    QVERIFY2(m_server.start({QStringLiteral("--interval"), QStringLiteral("1"), QStringLiteral("--slow-down-step"),
                             QStringLiteral("1")},
                            &error),
             qPrintable(error));
}

void TestTokenClient::cleanupTestCase() { m_server.stop(); }

// Runs after each test and each row, also after a failed one. A CA file left in the environment by
// trustsTheExtraCa() would otherwise change what later clients accept.
void TestTokenClient::cleanup()
{
    qunsetenv("ORDENIX_CA_FILE");
    // A case that refused every authorization gives the next one a server
    // that consents again.
    QVERIFY(serverAdmin(m_net, m_server, QJsonObject{{QStringLiteral("deny"), false}}));
}

// Reasons are texts for people and logs and must not contain a code, a token or a state. A failure
// here marks the test as failed but returns from this helper alone; the calling test goes on.
void TestTokenClient::verifyNoSecret(const QString &reason, const QStringList &secrets)
{
    for (const QString &secret : secrets) {
        // An empty string is contained in every text. Sign-ins that failed have empty tokens and
        // would otherwise be reported.
        if (!secret.isEmpty())
            QVERIFY2(!reason.contains(secret), qPrintable(QStringLiteral("a secret in: ") + reason));
    }
}

TestTokenClient::BrowserVisit TestTokenClient::visit(const QUrl &address,
                                                     const std::function<void(QUrlQuery &)> &tamper)
{
    BrowserVisit result;
    const HttpAnswer authorize = httpCall(m_net, address);
    // Anything but a redirect leaves the result empty: an invalid redirect and a page with status
    // 0, which the callers' checks notice.
    if (authorize.status != 302)
        return result;
    result.redirect = authorize.location;
    QUrl target = authorize.location;
    // The change is made to a copy. result.redirect keeps the server's original, from which the
    // tests take the true code and state.
    if (tamper) {
        QUrlQuery query(target);
        tamper(query);
        target.setQuery(query);
    }
    // The event loop inside httpCall() is what lets the listener accept this request and answer
    // it.
    result.page = httpCall(m_net, target);
    return result;
}

// A complete sign-in against the shared server, for tests that need a valid refresh token to begin
// with. If a step does not come in time, a default SignInResult is returned, so the caller has to
// check the outcome.
SignInResult TestTokenClient::signInThroughBrowser(QString *codeSeen)
{
    BrowserSignIn signIn;
    QSignalSpy address(&signIn, &BrowserSignIn::addressReady);
    QSignalSpy finished(&signIn, &BrowserSignIn::finished);
    signIn.start(m_server.config(), m_server.url(QStringLiteral("/authorize")));
    if (!address.wait(10000))
        return {};
    const BrowserVisit seen = visit(address.at(0).at(0).toUrl());
    if (codeSeen)
        *codeSeen = QUrlQuery(seen.redirect).queryItemValue(QStringLiteral("code"));
    // The sign-in may already have ended while visit() ran its event loop. Waiting then would be
    // for a second signal that does not come, so the recorded ones are looked at first.
    if (finished.isEmpty())
        finished.wait(15000);
    if (finished.isEmpty())
        return {};
    return finished.at(0).at(0).value<SignInResult>();
}

// --- the device authorization's answer ------------------------------------------

void TestTokenClient::parsesDeviceAuthorization_data()
{
    // The columns after "ok" apply to one side each: the code, address and interval to answers
    // that parse, the part of the reason to those that don't.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("userCode");
    QTest::addColumn<QString>("verificationUri");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("reasonHas");

    // The line break in the raw string lies between two members, where JSON allows white space.
    const QByteArray full = R"({"device_code":"dc-1","user_code":"BCDF-GHJK","verification_uri":"https://id.example/device",
        "verification_uri_complete":"https://id.example/device?user_code=BCDF-GHJK","expires_in":600,"interval":7})";
    QTest::newRow("complete") << 200 << full << true << "BCDF-GHJK" << "https://id.example/device" << 7 << "";
    // Two things in one row: the absent interval becomes 5, and a lifetime given as the string
    // "90" is accepted.
    QTest::newRow("no interval: 5 s") << 200
        << QByteArray(R"({"device_code":"d","user_code":"U","verification_uri":"https://id.example/d","expires_in":"90"})")
        << true << "U" << "https://id.example/d" << 5 << "";
    // The address is also taken from the name verification_url, with l in place of i.
    QTest::newRow("verification_url spelling") << 200
        << QByteArray(R"({"device_code":"d","user_code":"U","verification_url":"https://id.example/d","expires_in":90,"interval":1})")
        << true << "U" << "https://id.example/d" << 1 << "";
    QTest::newRow("error answer") << 400
        << QByteArray(R"({"error":"invalid_client","error_description":"unknown\nclient"})")
        << false << "" << "" << 0 << "error \"invalid_client\" (\"unknown client\")";
    QTest::newRow("not JSON") << 502 << QByteArray("<html>bad gateway</html>") << false << "" << "" << 0
                              << "HTTP 502 without a JSON object";
    QTest::newRow("no device code") << 200
        << QByteArray(R"({"user_code":"U","verification_uri":"https://id.example/d","expires_in":90})")
        << false << "" << "" << 0 << "no device code";
    // Unlike a token answer, this one must state its lifetime.
    QTest::newRow("no expiry") << 200
        << QByteArray(R"({"device_code":"d","user_code":"U","verification_uri":"https://id.example/d"})")
        << false << "" << "" << 0 << "expires_in";
    QTest::newRow("plain http address elsewhere") << 200
        << QByteArray(R"({"device_code":"d","user_code":"U","verification_uri":"http://id.example/d","expires_in":90})")
        << false << "" << "" << 0 << "verification address";
    // The interval may be left out, but one that is present and not a whole number fails the
    // answer instead of falling back to 5.
    QTest::newRow("fractional interval") << 200
        << QByteArray(R"({"device_code":"d","user_code":"U","verification_uri":"https://id.example/d","expires_in":90,"interval":0.5})")
        << false << "" << "" << 0 << "interval";
}

void TestTokenClient::parsesDeviceAuthorization()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, userCode);
    QFETCH(QString, verificationUri);
    QFETCH(int, interval);
    QFETCH(QString, reasonHas);

    // Either all fields are filled and the reason is empty, or there is a reason and no device
    // code, so a caller can't poll with a code from a refused answer.
    const DeviceAuthorization a = parseDeviceAuthorization(status, body);
    QCOMPARE(a.ok, ok);
    if (ok) {
        QVERIFY(!a.deviceCode.isEmpty());
        QCOMPARE(a.userCode, userCode);
        QCOMPARE(a.verificationUri, QUrl(verificationUri));
        QCOMPARE(a.interval, interval);
        QVERIFY(a.expiresIn > 0);
        QVERIFY(a.reason.isEmpty());
    } else {
        QVERIFY2(a.reason.contains(reasonHas), qPrintable(a.reason));
        QVERIFY(a.deviceCode.isEmpty());
    }
}

// --- the token client ------------------------------------------------------------

void TestTokenClient::sendsEncodedForms_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("expected"); // name=value, decoded

    // The values hold a blank and '+', '&', '=', '%', '#' and '/', which would split or change the
    // form if they went out unencoded. sendsEncodedForms() repeats the same texts, so both places
    // have to be changed together.
    const QString secret = QStringLiteral("s3 cr+t&x=y%z");
    const QString code = QStringLiteral("c/o+d=e&%#");
    const QString refresh = QStringLiteral("r+e/f=");
    const QString device = QStringLiteral("d&e=v");
    QTest::newRow("code") << "code"
        << QStringList{"grant_type=authorization_code", "code=" + code, "redirect_uri=http://127.0.0.1:5555",
                       "code_verifier=ver_ifier-0123456789.0123456789~0123456789abcdef", "client_id=client id+1",
                       "client_secret=" + secret};
    QTest::newRow("refresh") << "refresh"
        << QStringList{"grant_type=refresh_token", "refresh_token=" + refresh, "client_id=client id+1",
                       "client_secret=" + secret};
    // The device request carries the scope and no grant_type. The other three calls name a
    // grant_type and send no scope.
    QTest::newRow("device start") << "device"
        << QStringList{"client_id=client id+1", "client_secret=" + secret, "scope=pop3 offline&more"};
    QTest::newRow("device poll") << "poll"
        << QStringList{"grant_type=urn:ietf:params:oauth:grant-type:device_code", "device_code=" + device,
                       "client_id=client id+1", "client_secret=" + secret};
}

// Makes one call of the client and compares the raw request with the row's fields.
void TestTokenClient::sendsEncodedForms()
{
    QFETCH(QString, call);
    QFETCH(QStringList, expected);

    ScriptedEndpoint endpoint;
    QVERIFY(endpoint.listen());
    endpoint.script("/token", {ScriptedEndpoint::json(200, granted("a", "r"))});
    // An error is enough as the answer: this test looks at the request and merely needs the call
    // to end.
    endpoint.script("/device", {ScriptedEndpoint::json(400, R"({"error":"invalid_client"})")});
    ClientConfig config;
    config.clientId = QStringLiteral("client id+1");
    config.clientSecret = QStringLiteral("s3 cr+t&x=y%z");
    config.tokenUrl = endpoint.url(QStringLiteral("/token"));
    config.deviceAuthorizationUrl = endpoint.url(QStringLiteral("/device"));
    config.scope = QStringLiteral("pop3 offline&more");

    TokenClient client;
    int calls = 0;
    // A generic lambda, because startDevice() delivers a DeviceAuthorization and the other calls a
    // TokenResponse.
    auto done = [&calls](const auto &) { ++calls; };
    if (call == QLatin1StringView("code"))
        client.exchangeCode(config, QStringLiteral("c/o+d=e&%#"),
                            "ver_ifier-0123456789.0123456789~0123456789abcdef",
                            QStringLiteral("http://127.0.0.1:5555"), done);
    else if (call == QLatin1StringView("refresh"))
        client.refresh(config, QStringLiteral("r+e/f="), done);
    else if (call == QLatin1StringView("device"))
        client.startDevice(config, done);
    else
        client.pollDevice(config, QStringLiteral("d&e=v"), done);
    // The callback comes from the event loop and not from inside the call, so a caller can finish
    // its own bookkeeping first.
    QCOMPARE(calls, 0);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QCOMPARE(client.requestsSent(), 1);

    QCOMPARE(endpoint.requests.size(), 1);
    const ScriptedEndpoint::Request &request = endpoint.requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(request.headers.value("accept"), QByteArray("application/json"));
    // Only unreserved characters go unencoded.
    for (char c : request.body)
        QVERIFY2(QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%=&").contains(c),
                 request.body.constData());
    QMap<QString, QString> wanted;
    for (const QString &item : expected) {
        // Cut at the first '=', since several values contain one: "code=c/o+d=e&%#" gives the name
        // code and the value c/o+d=e&%#.
        const qsizetype eq = item.indexOf(u'=');
        wanted.insert(item.left(eq), item.mid(eq + 1));
    }
    // The maps have to be equal, so a field too many fails as well as a missing one.
    QCOMPARE(formOf(request.body), wanted);
}

// Names ending in .invalid are reserved and do not resolve, so no real host could be reached even
// if a request went out.
void TestTokenClient::refusesEndpointsWithoutARequest_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QUrl>("url");

    QTest::newRow("plain http elsewhere, code") << "code" << QUrl("http://login.example.invalid/token");
    QTest::newRow("plain http elsewhere, refresh") << "refresh" << QUrl("http://login.example.invalid/token");
    QTest::newRow("plain http elsewhere, device") << "device" << QUrl("http://login.example.invalid/device");
    QTest::newRow("plain http elsewhere, poll") << "poll" << QUrl("http://login.example.invalid/token");
    QTest::newRow("other scheme") << "refresh" << QUrl("ftp://login.example.invalid/token");
    QTest::newRow("relative") << "refresh" << QUrl("/token");
    QTest::newRow("fragment") << "refresh" << QUrl("https://login.example.invalid/token#x");
    // An empty URL is what a configuration without a device endpoint holds.
    QTest::newRow("no device endpoint") << "device" << QUrl();
}

// An endpoint that breaks the rule fails the call before anything is sent, since the form would
// carry a code or a token. The failure still arrives through the callback, later, like any other
// result.
void TestTokenClient::refusesEndpointsWithoutARequest()
{
    QFETCH(QString, call);
    QFETCH(QUrl, url);

    ClientConfig config;
    config.clientId = kClientId;
    // Both endpoints get the row's address, so whichever of them the call uses, it meets the bad
    // one.
    config.tokenUrl = url;
    config.deviceAuthorizationUrl = url;
    TokenClient client;
    // True just while the client call runs. A callback that finds it true came from inside the
    // call, and recorder() notes that.
    bool inCall = true;
    auto token = std::make_shared<Result<TokenResponse>>();
    auto device = std::make_shared<Result<DeviceAuthorization>>();
    if (call == QLatin1StringView("code"))
        client.exchangeCode(config, QStringLiteral("the-code"), makeVerifier(), loopbackRedirectUri(1),
                            recorder(token, &inCall));
    else if (call == QLatin1StringView("refresh"))
        client.refresh(config, QStringLiteral("the-refresh-token"), recorder(token, &inCall));
    else if (call == QLatin1StringView("poll"))
        client.pollDevice(config, QStringLiteral("the-device-code"), recorder(token, &inCall));
    else
        client.startDevice(config, recorder(device, &inCall));
    inCall = false;
    // One of the two records is used per row, so the sum says whether the result has come.
    QTRY_COMPARE_WITH_TIMEOUT(token->calls + device->calls, 1, 5000);
    QCOMPARE(client.requestsSent(), 0);
    QVERIFY(!token->insideCall && !device->insideCall);
    if (call == QLatin1StringView("device")) {
        QVERIFY(!device->value.ok);
        QVERIFY2(device->value.reason.contains(QLatin1StringView("is not used")), qPrintable(device->value.reason));
    } else {
        QCOMPARE(token->value.outcome, TokenOutcome::Failed);
        // Not a network failure, since the address itself is at fault and trying again would
        // change nothing. Callers can tell the two apart by this flag.
        QVERIFY(!token->value.networkFailure);
        QVERIFY2(token->value.reason.contains(QLatin1StringView("is not used")), qPrintable(token->value.reason));
        verifyNoSecret(token->value.reason, {"the-code", "the-refresh-token", "the-device-code"});
    }
}

// Four ways of getting no complete answer. A connection dropped before the answer and one cut off
// in its body give the same reason.
void TestTokenClient::failsWhenNotReached_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reasonHas");

    QTest::newRow("connection refused") << "closed" << "could not be reached: Connection refused";
    QTest::newRow("connection dropped") << "drop" << "could not be reached: the connection was closed";
    QTest::newRow("answer cut short") << "truncate" << "could not be reached: the connection was closed";
    // The limit set in the test is 400 ms. The text gives whole seconds rounded up, so it says 1 s
    // and not 0 s.
    QTest::newRow("no answer in time") << "stall" << "could not be reached: no answer within 1 s";
}

void TestTokenClient::failsWhenNotReached()
{
    QFETCH(QString, fault);
    QFETCH(QString, reasonHas);

    ScriptedEndpoint endpoint;
    QVERIFY(endpoint.listen());
    // In the "closed" row the endpoint gets the stall script too, but it is not asked: that row's
    // address points to another port.
    endpoint.script("/token", {fault == QLatin1StringView("drop")       ? ScriptedEndpoint::drop()
                               : fault == QLatin1StringView("truncate") ? ScriptedEndpoint::truncate()
                                                                        : ScriptedEndpoint::stall()});
    ClientConfig config;
    config.clientId = kClientId;
    config.tokenUrl = fault == QLatin1StringView("closed")
        ? QUrl(QStringLiteral("http://127.0.0.1:%1/token").arg(closedPort()))
        : endpoint.url(QStringLiteral("/token"));

    TokenClient client;
    // Short enough for the stalled row to end quickly. The wait of 600 ms at the end of the test
    // is longer on purpose, so that a timer left running would have fired by then.
    client.setTimeoutMs(400);
    bool inCall = true;
    auto result = std::make_shared<Result<TokenResponse>>();
    client.refresh(config, QStringLiteral("secret-refresh-token"), recorder(result, &inCall));
    inCall = false;
    // Counted as soon as the call returns, before the event loop has run. It says that a request
    // was attempted, not that it arrived.
    QCOMPARE(client.requestsSent(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
    QVERIFY(!result->insideCall);
    QCOMPARE(result->value.outcome, TokenOutcome::Failed);
    // This flag marks the failures worth another try; the device sign-in's retries are checked in
    // devicePollingRetriesNetworkFailures().
    QVERIFY(result->value.networkFailure);
    QVERIFY2(result->value.reason.startsWith(QStringLiteral("the token endpoint ") + config.tokenUrl.toString()),
             qPrintable(result->value.reason));
    QVERIFY2(result->value.reason.contains(reasonHas), qPrintable(result->value.reason));
    verifyNoSecret(result->value.reason, {"secret-refresh-token"});
    // One result only, also after the request's timer would have run out.
    QTest::qWait(600);
    // A timer that still fired after the failure would deliver a second result and make this 2.
    QCOMPARE(result->calls, 1);
}

// In each row the endpoint does answer, so none of them is a network failure, whatever the status.
void TestTokenClient::readsTheEndpointsAnswers_data()
{
    QTest::addColumn<QList<ScriptedEndpoint::Reply>>("replies");
    QTest::addColumn<TokenOutcome>("outcome");
    QTest::addColumn<QString>("reasonHas");

    // The Location leads to /elsewhere, which would grant a token. If the client followed, the
    // outcome would be Granted and a second request would be recorded.
    ScriptedEndpoint::Reply redirect = ScriptedEndpoint::json(302, "");
    redirect.headers = "Location: /elsewhere\r\n";
    QTest::newRow("a redirect is not followed") << QList<ScriptedEndpoint::Reply>{redirect} << TokenOutcome::Failed
                                                << "answered with a redirect (HTTP 302), which is not followed";
    // The refresh token alone has 1024 * 1024 = 1'048'576 bytes, and the JSON around it takes the
    // body over the limit. The answer is well formed, so its size is the one thing wrong.
    QTest::newRow("more than 1 MB")
        << QList<ScriptedEndpoint::Reply>{ScriptedEndpoint::json(
               200, granted("a", QByteArray(1024 * 1024, 'x')))}
        << TokenOutcome::Failed << "an answer larger than 1024 KB";
    // QNetworkAccessManager reports a 401 as an authentication error of its own. The row asks that
    // the JSON body is read all the same, so the reason names invalid_client.
    ScriptedEndpoint::Reply unknownClient = ScriptedEndpoint::json(401, R"({"error":"invalid_client"})");
    unknownClient.headers = "WWW-Authenticate: Basic realm=\"oauth\"\r\n";
    QTest::newRow("401 with a challenge") << QList<ScriptedEndpoint::Reply>{unknownClient} << TokenOutcome::Failed
                                          << "HTTP 401, error \"invalid_client\"";
    QTest::newRow("500 without JSON")
        << QList<ScriptedEndpoint::Reply>{ScriptedEndpoint::json(500, "<h1>oops</h1>")} << TokenOutcome::Failed
        << "HTTP 500 without a JSON object";
    QTest::newRow("granted") << QList<ScriptedEndpoint::Reply>{ScriptedEndpoint::json(200, granted("at-1", "rt-2"))}
                             << TokenOutcome::Granted << "";
}

void TestTokenClient::readsTheEndpointsAnswers()
{
    QFETCH(QList<ScriptedEndpoint::Reply>, replies);
    QFETCH(TokenOutcome, outcome);
    QFETCH(QString, reasonHas);

    ScriptedEndpoint endpoint;
    QVERIFY(endpoint.listen());
    endpoint.script("/token", replies);
    // The target of the redirect row. It stays unvisited if the client behaves, which the path
    // check at the end confirms.
    endpoint.script("/elsewhere", {ScriptedEndpoint::json(200, granted("at-x", "rt-x"))});
    ClientConfig config;
    config.clientId = kClientId;
    config.tokenUrl = endpoint.url(QStringLiteral("/token"));

    TokenClient client;
    bool inCall = true;
    auto result = std::make_shared<Result<TokenResponse>>();
    client.refresh(config, QStringLiteral("rt-1"), recorder(result, &inCall));
    inCall = false;
    QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
    QCOMPARE(result->value.outcome, outcome);
    QVERIFY(!result->value.networkFailure);
    QVERIFY2(result->value.reason.contains(reasonHas), qPrintable(result->value.reason));
    // The token sent and the tokens received are both looked for. The reasons of the failing rows
    // quote parts of the answer, so this is where one could slip in.
    verifyNoSecret(result->value.reason, {"rt-1", "at-1", "rt-2"});
    if (outcome == TokenOutcome::Granted) {
        QCOMPARE(result->value.accessToken, QStringLiteral("at-1"));
        // Links the two parts: the answer read from the network is what decides which refresh
        // token is stored next.
        QCOMPARE(refreshTokenToKeep(QStringLiteral("rt-1"), result->value), QStringLiteral("rt-2"));
    }
    // Exactly one request, to /token: the client neither follows the redirect nor sends the form
    // again after an error.
    QCOMPARE(endpoint.requests.size(), 1);
    QCOMPARE(endpoint.requests.first().path, QByteArray("/token"));
}

void TestTokenClient::trustsTheExtraCa_data()
{
    QTest::addColumn<QString>("caFile"); // empty: ORDENIX_CA_FILE unset
    QTest::addColumn<TokenOutcome>("outcome");
    QTest::addColumn<bool>("networkFailure");
    // Requests counted by the client, not by the endpoint. A failed TLS handshake counts as 1, a
    // CA file that can't be read as 0.
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("reasonHas");

    QTest::newRow("the system's store only") << "" << TokenOutcome::Failed << true << 1 << "could not be reached: TLS";
    QTest::newRow("the CA that signed it") << kCertDir + "/ca.crt" << TokenOutcome::Granted << false << 1 << "";
    // A valid CA file that did not sign the server's certificate: the extra file adds its own CA
    // and does not turn the check off.
    QTest::newRow("another CA") << kCertDir + "/other-ca.crt" << TokenOutcome::Failed << true << 1
                                << "could not be reached: TLS";
    // The named file does not exist. The call fails before it sends anything and is not marked as
    // a network failure, because a wrong setting does not cure itself.
    QTest::newRow("a file without certificates") << kCertDir + "/absent.crt" << TokenOutcome::Failed << false << 0
                                                 << "no CA certificate could be read from";
}

void TestTokenClient::trustsTheExtraCa()
{
    QFETCH(QString, caFile);
    QFETCH(TokenOutcome, outcome);
    QFETCH(bool, networkFailure);
    QFETCH(int, requests);
    QFETCH(QString, reasonHas);

    ScriptedEndpoint endpoint;
    // With TLS, so the client has to verify server.crt before it may send the refresh token.
    QVERIFY(endpoint.listen(true));
    endpoint.script("/token", {ScriptedEndpoint::json(200, granted("at-1", "rt-2"))});
    // Set before the client makes its request. An empty row leaves the variable unset, and
    // cleanup() removes it after each row.
    if (!caFile.isEmpty())
        qputenv("ORDENIX_CA_FILE", caFile.toLocal8Bit());
    ClientConfig config;
    config.clientId = kClientId;
    config.tokenUrl = endpoint.url(QStringLiteral("/token"));

    TokenClient client;
    bool inCall = true;
    auto result = std::make_shared<Result<TokenResponse>>();
    client.refresh(config, QStringLiteral("rt-1"), recorder(result, &inCall));
    inCall = false;
    QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
    QCOMPARE(client.requestsSent(), requests);
    QCOMPARE(result->value.outcome, outcome);
    QCOMPARE(result->value.networkFailure, networkFailure);
    QVERIFY2(result->value.reason.contains(reasonHas), qPrintable(result->value.reason));
    // The endpoint records a request when it has read it in full, which needs a completed
    // handshake. In the TLS failures it sees none although the client counted one: the form was
    // not sent.
    QCOMPARE(endpoint.requests.size(), outcome == TokenOutcome::Granted ? 1 : 0);
}

// Uses a refresh token three times against the real server: the first use returns a successor, the
// second use of the old one is refused, and the successor works.
void TestTokenClient::refreshRotatesTheToken()
{
    const SignInResult signedIn = signInThroughBrowser();
    QCOMPARE(signedIn.outcome, Outcome::SignedIn);
    const QString first = signedIn.refreshToken;
    QVERIFY(!first.isEmpty());

    TokenClient client;
    // Whether the callback came inside the call is not examined here, so the flag stays false
    // throughout.
    bool inCall = false;
    auto rotated = std::make_shared<Result<TokenResponse>>();
    client.refresh(m_server.config(), first, recorder(rotated, &inCall));
    QTRY_COMPARE_WITH_TIMEOUT(rotated->calls, 1, 10000);
    QCOMPARE(rotated->value.outcome, TokenOutcome::Granted);
    QVERIFY(!rotated->value.accessToken.isEmpty());
    // What a caller would store after this answer. It must differ from the token sent, or the
    // server did not rotate it.
    const QString second = refreshTokenToKeep(first, rotated->value);
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);

    // The old one is spent; the new one works.
    auto old = std::make_shared<Result<TokenResponse>>();
    // Sending the spent token is the point here. The answer is invalid_grant, which maps to
    // SignInAgain and not to a plain failure.
    client.refresh(m_server.config(), first, recorder(old, &inCall));
    QTRY_COMPARE_WITH_TIMEOUT(old->calls, 1, 10000);
    QCOMPARE(old->value.outcome, TokenOutcome::SignInAgain);
    QCOMPARE(old->value.error, QStringLiteral("invalid_grant"));
    QVERIFY(!old->value.networkFailure);
    verifyNoSecret(old->value.reason, {first, second, rotated->value.accessToken});

    auto again = std::make_shared<Result<TokenResponse>>();
    // The refusal of the old token must not have cost the new one its validity.
    client.refresh(m_server.config(), second, recorder(again, &inCall));
    QTRY_COMPARE_WITH_TIMEOUT(again->calls, 1, 10000);
    QCOMPARE(again->value.outcome, TokenOutcome::Granted);
    QCOMPARE(client.requestsSent(), 3);
}

// Polls the real server directly, without DeviceSignIn, which would keep to the interval and not
// provoke slow_down.
void TestTokenClient::pollsTooFastAreSlowedDown()
{
    TokenClient client;
    bool inCall = false;
    auto started = std::make_shared<Result<DeviceAuthorization>>();
    client.startDevice(m_server.config(), recorder(started, &inCall));
    QTRY_COMPARE_WITH_TIMEOUT(started->calls, 1, 10000);
    QVERIFY2(started->value.ok, qPrintable(started->value.reason));
    // The value given by --interval in initTestCase().
    QCOMPARE(started->value.interval, 1);
    // Two groups of four with a hyphen between them, in the form of BCDF-GHJK: 4 + 1 + 4.
    QCOMPARE(started->value.userCode.size(), 9);

    auto first = std::make_shared<Result<TokenResponse>>();
    client.pollDevice(m_server.config(), started->value.deviceCode, recorder(first, &inCall));
    QTRY_COMPARE_WITH_TIMEOUT(first->calls, 1, 10000);
    // The first poll is answered with pending even right after the start; the interval is measured
    // between polls.
    QCOMPARE(first->value.outcome, TokenOutcome::AuthorizationPending);
    // At once again: sooner than the interval.
    auto second = std::make_shared<Result<TokenResponse>>();
    client.pollDevice(m_server.config(), started->value.deviceCode, recorder(second, &inCall));
    QTRY_COMPARE_WITH_TIMEOUT(second->calls, 1, 10000);
    QCOMPARE(second->value.outcome, TokenOutcome::SlowDown);
    verifyNoSecret(second->value.reason, {started->value.deviceCode});
}

// --- the browser sign-in ---------------------------------------------------------

void TestTokenClient::browserSignIn_data()
{
    // How the redirect is changed on its way to the listener; empty for no change. browserSignIn()
    // knows the three names used in the rows.
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<bool>("deny");
    QTest::addColumn<bool>("tokenEndpointDown");
    QTest::addColumn<Outcome>("outcome");
    // Calls counted by the server, refused ones included. A row with 0 proves that the code was
    // not sent to the token endpoint.
    QTest::addColumn<int>("codeGrants"); // authorization_code calls at the token endpoint
    QTest::addColumn<QString>("pageHas");
    QTest::addColumn<QString>("reasonHas");

    QTest::newRow("signed in") << "" << false << false << Outcome::SignedIn << 1 << "has reached" << "";
    // With a wrong state the code can't be trusted to belong to this sign-in, so it is not
    // exchanged at all.
    QTest::newRow("forged state") << "forge state" << false << false << Outcome::StateMismatch << 0
                                  << "The sign-in failed" << "state does not match";
    QTest::newRow("no state") << "drop state" << false << false << Outcome::StateMismatch << 0
                              << "The sign-in failed" << "state does not match";
    QTest::newRow("denied") << "" << true << false << Outcome::Refused << 0 << "refused"
                            << "refused in the browser";
    // The state is checked before the error is read. An answer with a forged state does not count
    // as the user's refusal, so the outcome is StateMismatch and not Refused.
    QTest::newRow("denied with a forged state") << "forge state" << true << false << Outcome::StateMismatch << 0
                                                << "The sign-in failed" << "state does not match";
    // The state is right and the code is not, so the exchange takes place and the server refuses
    // it. The page still says "has reached": it speaks of the browser's answer and not of the
    // exchange.
    QTest::newRow("another code") << "forge code" << false << false << Outcome::Refused << 1 << "has reached"
                                  << "refused the authorization code";
    // No grant is counted, because the exchange goes to a closed port and not to the server.
    QTest::newRow("token endpoint down") << "" << false << true << Outcome::Failed << 0 << "has reached"
                                         << "could not be reached: Connection refused";
}

// One sign-in from start to end, with the test as the browser: the address arrives, the redirect
// is changed as the row says, the page is read, and then the result is compared.
void TestTokenClient::browserSignIn()
{
    QFETCH(QString, tamper);
    QFETCH(bool, deny);
    QFETCH(bool, tokenEndpointDown);
    QFETCH(Outcome, outcome);
    QFETCH(int, codeGrants);
    QFETCH(QString, pageHas);
    QFETCH(QString, reasonHas);

    if (deny)
        QVERIFY(serverAdmin(m_net, m_server, QJsonObject{{QStringLiteral("deny"), true}}));
    // The server is shared by all tests, so its counter is read before and after, and the
    // difference is what this sign-in caused.
    const int grantsBefore = serverStats(m_net, m_server).value(QStringLiteral("token.authorization_code")).toInt();
    ClientConfig config = m_server.config();
    if (tokenEndpointDown)
        config.tokenUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/token").arg(closedPort()));

    BrowserSignIn signIn;
    QSignalSpy address(&signIn, &BrowserSignIn::addressReady);
    QSignalSpy finished(&signIn, &BrowserSignIn::finished);
    signIn.start(config, m_server.url(QStringLiteral("/authorize")));
    QCOMPARE(address.size(), 0); // from the event loop, not inside start()
    QVERIFY(address.wait(10000));
    const QUrl authorization = address.at(0).at(0).toUrl();
    const QUrlQuery asked(authorization);
    QCOMPARE(asked.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
    // The parameter is percent-encoded inside the query and has to be decoded fully before it can
    // be parsed as a URL.
    const QUrl redirectUri(asked.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    QCOMPARE(redirectUri.host(), QStringLiteral("127.0.0.1"));
    QVERIFY(redirectUri.port() > 0);

    const BrowserVisit seen = visit(authorization, [&tamper](QUrlQuery &query) {
        if (tamper == QLatin1StringView("forge state")) {
            query.removeAllQueryItems(QStringLiteral("state"));
            // A fresh state of the right length and alphabet, so its content is the one thing that
            // gives it away.
            query.addQueryItem(QStringLiteral("state"), QString::fromLatin1(makeState()));
        } else if (tamper == QLatin1StringView("drop state")) {
            query.removeAllQueryItems(QStringLiteral("state"));
        } else if (tamper == QLatin1StringView("forge code")) {
            query.removeAllQueryItems(QStringLiteral("code"));
            query.addQueryItem(QStringLiteral("code"), QStringLiteral("not-the-code"));
        }
    });
    QVERIFY(seen.redirect.isValid());
    // The server sent the browser to the very port named in the request.
    QCOMPARE(seen.redirect.port(), redirectUri.port());
    // The browser gets a readable page with status 200 in the failing rows too. The outcome is
    // told in its text.
    QCOMPARE(seen.page.status, 200);
    QCOMPARE(seen.page.contentType, QByteArray("text/html; charset=utf-8"));
    QVERIFY2(seen.page.body.contains("You can close this window"), seen.page.body.constData());
    QVERIFY2(seen.page.body.contains(pageHas.toUtf8()), seen.page.body.constData());

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    const SignInResult result = finished.at(0).at(0).value<SignInResult>();
    QCOMPARE(result.outcome, outcome);
    QVERIFY2(result.reason.contains(reasonHas), qPrintable(result.reason));
    // The code and the state are taken from the redirect as the server sent it, so the search is
    // for the real ones even in the rows that forge them.
    const QUrlQuery back(seen.redirect);
    verifyNoSecret(result.reason, {back.queryItemValue(QStringLiteral("code")),
                                   back.queryItemValue(QStringLiteral("state")), result.refreshToken,
                                   result.accessToken});
    if (outcome == Outcome::SignedIn) {
        QVERIFY(!result.refreshToken.isEmpty());
        QVERIFY(!result.accessToken.isEmpty());
        QVERIFY(result.expiresIn > 0);
    } else {
        // A failed sign-in hands out no token at all, so a caller that forgets the outcome has
        // nothing to store.
        QVERIFY(result.refreshToken.isEmpty() && result.accessToken.isEmpty());
    }
    QCOMPARE(serverStats(m_net, m_server).value(QStringLiteral("token.authorization_code")).toInt() - grantsBefore,
             codeGrants);
    // Time for a second finished signal to show up, for example from a timer that was not stopped.
    QTest::qWait(100);
    QCOMPARE(finished.size(), 1);
}

// While the listener waits for the redirect, other programs and the browser itself may send it
// something. Each such request gets an error status, and the sign-in goes on waiting.
void TestTokenClient::listenerIgnoresOtherRequests()
{
    BrowserSignIn signIn;
    QSignalSpy address(&signIn, &BrowserSignIn::addressReady);
    QSignalSpy finished(&signIn, &BrowserSignIn::finished);
    signIn.start(m_server.config(), m_server.url(QStringLiteral("/authorize")));
    QVERIFY(address.wait(10000));
    const QUrl authorization = address.at(0).at(0).toUrl();
    const quint16 port = quint16(
        QUrl(QUrlQuery(authorization).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).port());

    // A path other than "/", a missing state and a state given twice are answered with 404, so
    // none of them is taken for the redirect. A method other than GET gives 405, a line that is
    // not HTTP 400.
    const struct
    {
        QByteArray request;
        QByteArray statusLine;
    } others[] = {
        {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 "},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 "},
        {"GET /?foo=bar HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        {"GET /callback?state=abc HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        {"GET /?state=a&state=b HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        {"POST /?state=abc&code=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
        {"HELLO THERE\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /?state=" + QByteArray(9000, 'a'), "HTTP/1.1 431 "},
    };
    // One new connection per request, and after each of them the sign-in must still be open.
    for (const auto &other : others) {
        // The listener runs in this thread: the answer is read from the
        // event loop.
        QTcpSocket socket;
        QByteArray answer;
        connect(&socket, &QTcpSocket::readyRead, &socket, [&socket, &answer] { answer += socket.readAll(); });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        // Written before the connection stands. QTcpSocket keeps the bytes and sends them when it
        // is connected. The last row has no line end at all: the listener has to refuse it by its
        // size, without waiting for the rest.
        socket.write(other.request);
        // Closed by the listener after its answer.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 10000);
        // Picks up what came with the closing and was not announced by another readyRead.
        answer += socket.readAll();
        QVERIFY2(answer.startsWith(other.statusLine), answer.constData());
        QCOMPARE(finished.size(), 0);
    }

    // The sign-in goes on and ends as it should.
    const BrowserVisit seen = visit(authorization);
    // The real redirect is still accepted after all the refused requests.
    QCOMPARE(seen.page.status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    QCOMPARE(finished.at(0).at(0).value<SignInResult>().outcome, Outcome::SignedIn);
}

// The first valid redirect ends the listening. Neither a connection opened earlier nor a new one
// can hand over the code a second time.
void TestTokenClient::listenerServesOneRequestOnly()
{
    BrowserSignIn signIn;
    QSignalSpy address(&signIn, &BrowserSignIn::addressReady);
    QSignalSpy finished(&signIn, &BrowserSignIn::finished);
    signIn.start(m_server.config(), m_server.url(QStringLiteral("/authorize")));
    QVERIFY(address.wait(10000));
    const QUrl authorization = address.at(0).at(0).toUrl();
    const QUrlQuery asked(authorization);
    const quint16 port = quint16(QUrl(asked.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).port());

    // A connection opened before the redirect, used only after it.
    QTcpSocket early;
    early.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    // Succeeds without the listener's code running, because the system completes connections to a
    // listening port by itself.
    QVERIFY(early.waitForConnected(5000));

    const BrowserVisit seen = visit(authorization);
    QCOMPARE(seen.page.status, 200);

    QUrl again = seen.redirect;
    // The same query as the real redirect, state and code included. The request is perfect except
    // that it comes second.
    const QByteArray second = "GET /?" + again.query(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\n\r\n";
    early.write(second);
    QTRY_COMPARE_WITH_TIMEOUT(early.state(), QAbstractSocket::UnconnectedState, 10000);
    // Closed without a single byte in reply, not even an error page.
    QCOMPARE(early.readAll(), QByteArray());

    // Nobody listens any more.
    const HttpAnswer late = httpCall(m_net, again);
    // The port itself is closed by now, so a new connection is refused by the system.
    QCOMPARE(late.error, QNetworkReply::ConnectionRefusedError);

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    QCOMPARE(finished.at(0).at(0).value<SignInResult>().outcome, Outcome::SignedIn);
    QTest::qWait(100);
    QCOMPARE(finished.size(), 1);
}

void TestTokenClient::listenerIsOnTheLoopbackOnly()
{
    BrowserSignIn signIn;
    QSignalSpy address(&signIn, &BrowserSignIn::addressReady);
    signIn.start(m_server.config(), m_server.url(QStringLiteral("/authorize")));
    QVERIFY(address.wait(10000));
    const quint16 port = quint16(QUrl(QUrlQuery(address.at(0).at(0).toUrl())
                                          .queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded))
                                     .port());

    QTcpSocket loopback;
    // The counter-check: the port is open here. Without it, the failed connections below would
    // also pass with a listener that does not run.
    loopback.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    QVERIFY(loopback.waitForConnected(5000));
    loopback.abort();

    // 127.0.0.2 is this machine too, and every interface's own address:
    // only a listener on all of them would take these.
    QList<QHostAddress> elsewhere{QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress(QHostAddress::LocalHostIPv6)};
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        // The addresses of the network interfaces vary by machine, and there may be none. The two
        // fixed addresses above are tried in any case.
        if (!a.isLoopback() && a.protocol() == QAbstractSocket::IPv4Protocol)
            elsewhere << a;
    }
    for (const QHostAddress &a : elsewhere) {
        QTcpSocket socket;
        socket.connectToHost(a, port);
        QVERIFY2(!socket.waitForConnected(3000), qPrintable(a.toString()));
    }
}

// Nobody opens the address, and the sign-in ends by its own time limit. The late browser then
// finds a closed port.
void TestTokenClient::browserSignInTimesOut()
{
    BrowserSignIn signIn;
    // 300 ms keeps the test short. The reason gives whole seconds rounded up, hence "within 1
    // second".
    signIn.setTimeoutMs(300);
    QSignalSpy address(&signIn, &BrowserSignIn::addressReady);
    QSignalSpy finished(&signIn, &BrowserSignIn::finished);
    signIn.start(m_server.config(), m_server.url(QStringLiteral("/authorize")));
    QVERIFY(address.wait(10000));
    QVERIFY(finished.wait(10000));
    const SignInResult result = finished.at(0).at(0).value<SignInResult>();
    QCOMPARE(result.outcome, Outcome::TimedOut);
    QVERIFY2(result.reason.contains(QLatin1StringView("within 1 second")), qPrintable(result.reason));

    // The browser comes too late: nothing listens and nothing is exchanged.
    const int grantsBefore = serverStats(m_net, m_server).value(QStringLiteral("token.authorization_code")).toInt();
    const BrowserVisit seen = visit(address.at(0).at(0).toUrl());
    // The server still sends its redirect, as it knows nothing of the time limit. So the refused
    // connection after it is the listener's doing.
    QVERIFY(seen.redirect.isValid());
    QCOMPARE(seen.page.error, QNetworkReply::ConnectionRefusedError);
    QTest::qWait(100);
    QCOMPARE(finished.size(), 1);
    // The code of the late redirect was not exchanged.
    QCOMPARE(serverStats(m_net, m_server).value(QStringLiteral("token.authorization_code")).toInt(), grantsBefore);
}

void TestTokenClient::browserSignInRefusesEndpoints_data()
{
    QTest::addColumn<QUrl>("authorization");
    QTest::addColumn<QUrl>("token");
    QTest::addColumn<QString>("reasonHas");

    // In each row one endpoint is acceptable and the other is not, so the reason has to name the
    // right one.
    QTest::newRow("authorization over plain http")
        << QUrl("http://login.example.invalid/authorize") << QUrl("https://login.example.invalid/token")
        << "the authorization endpoint http://login.example.invalid/authorize is not used";
    QTest::newRow("token over plain http")
        << QUrl("https://login.example.invalid/authorize") << QUrl("http://login.example.invalid/token")
        << "the token endpoint http://login.example.invalid/token is not used";
}

// Both endpoints are checked before the browser is involved. A bad token endpoint would otherwise
// show up when the user has already signed in.
void TestTokenClient::browserSignInRefusesEndpoints()
{
    QFETCH(QUrl, authorization);
    QFETCH(QUrl, token);
    QFETCH(QString, reasonHas);

    ClientConfig config = m_server.config();
    config.tokenUrl = token;
    BrowserSignIn signIn;
    QSignalSpy address(&signIn, &BrowserSignIn::addressReady);
    QSignalSpy finished(&signIn, &BrowserSignIn::finished);
    signIn.start(config, authorization);
    // The refusal is reported from the event loop, as a success would be, and not from inside
    // start().
    QCOMPARE(finished.size(), 0);
    QVERIFY(finished.wait(5000));
    const SignInResult result = finished.at(0).at(0).value<SignInResult>();
    QCOMPARE(result.outcome, Outcome::Failed);
    QVERIFY2(result.reason.contains(reasonHas), qPrintable(result.reason));
    // No address was announced, so a caller would not have opened a browser.
    QCOMPARE(address.size(), 0);
}

// After cancel() no signal comes, neither a result nor a late address, and the same object can be
// started again.
void TestTokenClient::cancelledBrowserSignInEndsSilently()
{
    BrowserSignIn signIn;
    QSignalSpy address(&signIn, &BrowserSignIn::addressReady);
    QSignalSpy finished(&signIn, &BrowserSignIn::finished);

    // Before the address came.
    signIn.start(m_server.config(), m_server.url(QStringLiteral("/authorize")));
    // start() announces its address from the event loop, which has not run yet. The cancel must
    // take back the pending announcement.
    signIn.cancel();
    // After it came, and the browser then answers.
    signIn.start(m_server.config(), m_server.url(QStringLiteral("/authorize")));
    QVERIFY(address.wait(10000));
    // One address, that of the second start. Two would mean that the cancelled one was still
    // announced.
    QCOMPARE(address.size(), 1);
    signIn.cancel();
    const BrowserVisit seen = visit(address.at(0).at(0).toUrl());
    QCOMPARE(seen.page.error, QNetworkReply::ConnectionRefusedError);
    // Leaves time for a signal that should not come. The counts below are then known to be final.
    QTest::qWait(300);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(address.size(), 1);
}

// --- the device sign-in ------------------------------------------------------------

void TestTokenClient::deviceSignIn_data()
{
    // The name of the admin command that settles the user code; it is used as the JSON key in
    // deviceSignIn().
    QTest::addColumn<QString>("decision");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("reasonHas");

    QTest::newRow("approved") << "approve" << Outcome::SignedIn << "";
    QTest::newRow("denied") << "deny" << Outcome::Refused << "refused";
}

// The whole device sign-in with the real server: the code is shown, the sign-in polls, and the
// user's answer is given through the admin address.
void TestTokenClient::deviceSignIn()
{
    QFETCH(QString, decision);
    QFETCH(Outcome, outcome);
    QFETCH(QString, reasonHas);

    DeviceSignIn signIn;
    // Takes away the client's own lower bound, so that the one second the server asks for is what
    // counts and the test stays short.
    signIn.setMinimumIntervalSeconds(0);
    QSignalSpy code(&signIn, &DeviceSignIn::codeReady);
    QSignalSpy finished(&signIn, &DeviceSignIn::finished);
    signIn.start(m_server.config());
    QCOMPARE(code.size(), 0);
    QVERIFY(code.wait(10000));
    // The signal carries the address, the user code and the address with the code already in it,
    // in this order.
    const QUrl verification = code.at(0).at(0).toUrl();
    const QString userCode = code.at(0).at(1).toString();
    QCOMPARE(verification, m_server.url(QStringLiteral("/device")));
    QVERIFY(!userCode.isEmpty());
    QCOMPARE(QUrlQuery(code.at(0).at(2).toUrl()).queryItemValue(QStringLiteral("user_code")), userCode);

    // The user answers a little later, while the sign-in polls.
    QTest::qWait(1500);
    // With an interval of one second the wait left time for a poll. A pending answer must not have
    // ended the sign-in.
    QCOMPARE(finished.size(), 0);
    QVERIFY(serverAdmin(m_net, m_server, QJsonObject{{decision, userCode}}));
    // A generous limit: the result arrives with the first poll after the decision and not with the
    // decision itself.
    QVERIFY(finished.wait(30000));
    const SignInResult result = finished.at(0).at(0).value<SignInResult>();
    QCOMPARE(result.outcome, outcome);
    QVERIFY2(result.reason.contains(reasonHas), qPrintable(result.reason));
    if (outcome == Outcome::SignedIn) {
        QVERIFY(!result.refreshToken.isEmpty());
        QVERIFY(!result.accessToken.isEmpty());
    }
    verifyNoSecret(result.reason, {result.refreshToken, result.accessToken});
}

// A server of its own, because the short lifetime of the codes would disturb the other tests. Its
// destructor stops it when the test ends.
void TestTokenClient::deviceCodeExpires()
{
    OAuthServer shortLived;
    QString error;
    QVERIFY2(shortLived.start({QStringLiteral("--interval"), QStringLiteral("1"), QStringLiteral("--device-lifetime"),
                               QStringLiteral("2")},
                              &error),
             qPrintable(error));
    DeviceSignIn signIn;
    signIn.setMinimumIntervalSeconds(0);
    QSignalSpy code(&signIn, &DeviceSignIn::codeReady);
    QSignalSpy finished(&signIn, &DeviceSignIn::finished);
    signIn.start(shortLived.config());
    // The code lives for 2 s and nobody approves it, so the sign-in has to end by itself. The
    // outcome is TimedOut and not Refused, since nobody said no.
    QVERIFY(finished.wait(20000));
    QCOMPARE(code.size(), 1);
    const SignInResult result = finished.at(0).at(0).value<SignInResult>();
    QCOMPARE(result.outcome, Outcome::TimedOut);
    QVERIFY2(result.reason.contains(QLatin1StringView("expired")), qPrintable(result.reason));
}

// Reads the pauses between polls from the times the endpoint noted, one after a pending answer and
// one after slow_down.
void TestTokenClient::deviceSignInSlowsDown()
{
    ScriptedEndpoint endpoint;
    QVERIFY(endpoint.listen());
    endpoint.script("/device", {ScriptedEndpoint::json(200, R"({"device_code":"dev-secret","user_code":"WXYZ",
        "verification_uri":"http://127.0.0.1/device","expires_in":120,"interval":1})")});
    // Given out in this order, so the second poll is the one told to slow down and the third ends
    // the sign-in.
    endpoint.script("/token", {ScriptedEndpoint::json(400, R"({"error":"authorization_pending"})"),
                               ScriptedEndpoint::json(400, R"({"error":"slow_down"})"),
                               ScriptedEndpoint::json(200, granted("at-9", "rt-9"))});
    ClientConfig config;
    config.clientId = kClientId;
    config.tokenUrl = endpoint.url(QStringLiteral("/token"));
    config.deviceAuthorizationUrl = endpoint.url(QStringLiteral("/device"));

    DeviceSignIn signIn;
    signIn.setMinimumIntervalSeconds(0);
    QSignalSpy finished(&signIn, &DeviceSignIn::finished);
    signIn.start(config);
    // The pauses alone add up to about 8 s: one before the first poll, one after pending and six
    // after slow_down.
    QVERIFY(finished.wait(40000));
    const SignInResult result = finished.at(0).at(0).value<SignInResult>();
    QCOMPARE(result.outcome, Outcome::SignedIn);
    QCOMPARE(result.refreshToken, QStringLiteral("rt-9"));

    // One device request and three polls. Position 0 is the device request, 1 the pending poll, 2
    // the slowed one and 3 the granted one.
    QCOMPARE(endpoint.requests.size(), 4);
    const qint64 pendingGap = endpoint.requests.at(2).atMs - endpoint.requests.at(1).atMs;
    const qint64 slowedGap = endpoint.requests.at(3).atMs - endpoint.requests.at(2).atMs;
    // The interval as given after a pending answer, five seconds more after
    // slow_down (lower bounds only: a busy machine only makes them longer).
    QVERIFY2(endpoint.requests.at(1).atMs - endpoint.requests.at(0).atMs >= 900, "the first poll came too soon");
    QVERIFY2(pendingGap >= 900, qPrintable(QString::number(pendingGap)));
    // The interval of 1 s grows by 5 to 6 s. As with the 900 ms above, 100 ms are allowed for
    // timers that fire slightly early.
    QVERIFY2(slowedGap >= 5900, qPrintable(QString::number(slowedGap)));
    for (int i = 1; i < 4; ++i)
        QCOMPARE(formOf(endpoint.requests.at(i).body).value(QStringLiteral("device_code")), QStringLiteral("dev-secret"));
}

void TestTokenClient::devicePollingRetriesNetworkFailures_data()
{
    QTest::addColumn<int>("drops");
    QTest::addColumn<Outcome>("outcome");
    // Polls after the pending answer. In the first row three fail and the fourth is granted; in
    // the second the fourth failure ends the sign-in, and the granted answer behind it is not
    // fetched.
    QTest::addColumn<int>("polls");

    QTest::newRow("three in a row, then granted") << 3 << Outcome::SignedIn << 4;
    QTest::newRow("four in a row") << 4 << Outcome::Failed << 4;
}

// Three failed polls in a row are borne and the fourth ends the sign-in. An answer from the
// endpoint in between, even a pending one, starts the count again.
void TestTokenClient::devicePollingRetriesNetworkFailures()
{
    QFETCH(int, drops);
    QFETCH(Outcome, outcome);
    QFETCH(int, polls);

    ScriptedEndpoint endpoint;
    QVERIFY(endpoint.listen());
    endpoint.script("/device", {ScriptedEndpoint::json(200, R"({"device_code":"dev-1","user_code":"WXYZ",
        "verification_uri":"http://127.0.0.1/device","expires_in":120,"interval":1})")});
    // The failures are truncated answers and not dropped connections, because the HTTP stack may
    // repeat a request that got no byte back, and that would upset the count of requests.
    QList<ScriptedEndpoint::Reply> token;
    // A pending answer between failures starts the count again.
    token << ScriptedEndpoint::truncate() << ScriptedEndpoint::json(400, R"({"error":"authorization_pending"})");
    for (int i = 0; i < drops; ++i)
        token << ScriptedEndpoint::truncate();
    token << ScriptedEndpoint::json(200, granted("at-1", "rt-1"));
    endpoint.script("/token", token);
    ClientConfig config;
    config.clientId = kClientId;
    config.tokenUrl = endpoint.url(QStringLiteral("/token"));
    config.deviceAuthorizationUrl = endpoint.url(QStringLiteral("/device"));

    DeviceSignIn signIn;
    signIn.setMinimumIntervalSeconds(0);
    QSignalSpy finished(&signIn, &DeviceSignIn::finished);
    signIn.start(config);
    QVERIFY(finished.wait(40000));
    const SignInResult result = finished.at(0).at(0).value<SignInResult>();
    QCOMPARE(result.outcome, outcome);
    if (outcome == Outcome::Failed)
        QVERIFY2(result.reason.contains(QLatin1StringView("could not be reached")), qPrintable(result.reason));
    // Without the device request there are the first failure, the pending answer and then the
    // row's polls. With 4 of these that makes 6, or 7 requests in all.
    QCOMPARE(endpoint.requests.size() - 1, 2 + polls);
    verifyNoSecret(result.reason, {"dev-1", "at-1", "rt-1"});
}

// After cancel() the sign-in sends no further poll and gives no result, although the code would
// still be valid.
void TestTokenClient::cancelledDeviceSignInStopsPolling()
{
    ScriptedEndpoint endpoint;
    QVERIFY(endpoint.listen());
    endpoint.script("/device", {ScriptedEndpoint::json(200, R"({"device_code":"dev-1","user_code":"WXYZ",
        "verification_uri":"http://127.0.0.1/device","expires_in":120,"interval":1})")});
    // The one reply is repeated for each poll, so nothing but the cancel can stop the polling
    // within the test.
    endpoint.script("/token", {ScriptedEndpoint::json(400, R"({"error":"authorization_pending"})")});
    ClientConfig config;
    config.clientId = kClientId;
    config.tokenUrl = endpoint.url(QStringLiteral("/token"));
    config.deviceAuthorizationUrl = endpoint.url(QStringLiteral("/device"));

    DeviceSignIn signIn;
    signIn.setMinimumIntervalSeconds(0);
    QSignalSpy code(&signIn, &DeviceSignIn::codeReady);
    QSignalSpy finished(&signIn, &DeviceSignIn::finished);
    signIn.start(config);
    QVERIFY(code.wait(10000));
    // One pending answer, then the user gives up.
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.requests.size(), 2, 10000);
    signIn.cancel();
    // More than two intervals of one second. A timer that survived the cancel would have sent at
    // least one more poll by now.
    QTest::qWait(2500);
    QCOMPARE(endpoint.requests.size(), 2);
    QCOMPARE(finished.size(), 0);
}

// The network classes need an event loop but no display, which is what the guiless main provides.
QTEST_GUILESS_MAIN(TestTokenClient)
#include "tst_token_client.moc"
