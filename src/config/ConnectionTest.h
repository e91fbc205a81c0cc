#pragma once
// Test Connection of the Properties dialog, without widgets: one session
// with the mail server as a check would open it (implicit TLS on 995 and on
// ORDENIX_POP3S_PORT, else STLS; the certificate checked against the
// system's store, ORDENIX_CA_FILE and the CA file given; the password only
// over TLS unless unencrypted login is allowed), a login with USER and
// PASS, then QUIT. Nothing is retrieved and nothing is deleted.
//
// start() returns at once; the outcome comes later, from the event loop, as
// one finished() with one plain sentence for the operator. cancel() (and
// the destructor) drops the connection without QUIT and without finished().
#include <QObject>
#include <QString>

#include <memory>

class Pop3Client;

class ConnectionTest : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        LoggedIn,        // connected, TLS (or allowed without), logged in
        Connected,       // connected without a login (see Account)
        NotStarted,      // the host, the port or the CA file cannot be used
        Refused,         // nothing listens on the port
        HostNotFound,
        Unreachable,     // no route, network down, closed on the way, ...
        TimedOut,
        Untrusted,       // the certificate's issuer is not trusted
        WrongName,       // the certificate is for another host name
        NotValidNow,     // the certificate has expired or is not valid yet
        TlsFailed,       // another TLS failure (STLS refused, the handshake)
        NoTls,           // no TLS offered and unencrypted login not allowed
        LoginRefused,    // -ERR to USER or PASS
        ServerError,     // another -ERR (the greeting)
    };
    Q_ENUM(Outcome)

    struct Account
    {
        QString host;
        QString port;           // as typed: a number from 1 to 65535
        QString login;
        QString password;
        QString caFile;         // a PEM file, trusted besides the others; empty: none
        bool allowUnencryptedLogin = false;
        // A sign-in provider logs in with a token that is not at hand here:
        // only the connection and TLS are tested. So they are without a
        // user name or a password.
        bool signInProvider = false;
    };

    explicit ConnectionTest(QObject *parent = nullptr);
    ~ConnectionTest() override;

    // Starts a test (one at a time: a test running is cancelled first).
    void start(const Account &account);
    void cancel();
    // From start() until its finished() (or cancel()).
    bool running() const { return m_running; }

Q_SIGNALS:
    void finished(ConnectionTest::Outcome outcome, const QString &sentence);

private:
    void connected();
    void connectFailed();
    void loginAnswered(bool ok);
    void quitFinished();
    void end(Outcome outcome, const QString &sentence);
    void endLater(Outcome outcome, const QString &sentence);
    QString where() const;
    QString how() const;

    Account m_account;
    int m_port = 0;
    bool m_logIn = false;
    Pop3Client *m_client = nullptr;
    bool m_running = false;
    bool m_encrypted = false;    // the session was over TLS once connected
    int m_networkError = 0;      // the last WSAError of the session
    QString m_lastErrLine;       // the last -ERR line the server sent
    quint64 m_generation = 0;    // of the test running; a later one drops an earlier's results
};
