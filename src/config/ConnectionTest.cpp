/*
 * Tries an account's connection settings against its server and turns the result into one outcome
 * and one sentence for the user. start() checks the fields, then lets a Pop3Client connect; its
 * signals lead through USER and PASS, when a login is to be tested, to QUIT. The last -ERR line
 * and the network error key are collected on the way, to word a failure. Results leave through
 * end(), which drops the client first, or through endLater() when the fields already rule a test
 * out. A cancelled test reports nothing.
 */
#include "config/ConnectionTest.h"

#include "pop3/Pop3Client.h"
#include "pop3/Pop3Transport.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QSslCertificate>
#include <QSslError>

#include <initializer_list>

namespace {

// Counted in QString characters, before the three dots that mark a cut: a longer answer is shown
// as 203.
constexpr int kLongestServerWords = 200;

// Text put inside a sentence that may end in a period of its own: without
// it, so that the sentence ends in one.
QString withoutFinalPeriod(QString text)
{
    // Takes off every trailing period, not just one: "try later... " becomes "try later".
    text = text.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Whether `reason` (the TLS failure's text: the certificate errors' texts
// joined) holds the text of one of `errors`.
bool mentions(const QString &reason, std::initializer_list<QSslError::SslError> errors)
{
    // Compares with the text Qt itself gives for each code, since only the joined text is at hand
    // here. An empty text is passed over because contains() finds it in every string, which would
    // make any failure match.
    for (QSslError::SslError e : errors) {
        const QString text = QSslError(e).errorString();
        if (!text.isEmpty() && reason.contains(text))
            return true;
    }
    return false;
}

// The port in `text`, or 0 when it is not one: " 995 " gives 995, while "+995", "70000" and an
// empty field give 0.
int portNumber(const QString &text)
{
    const QString digits = text.trimmed();
    // At most five digits, so toInt() below sees 99999 at the most and cannot overflow. Leading
    // zeros count: "00995" passes, "000995" does not.
    if (digits.isEmpty() || digits.size() > 5)
        return 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    const int port = digits.toInt();
    return port >= 1 && port <= 65535 ? port : 0;
}

} // namespace

ConnectionTest::ConnectionTest(QObject *parent) : QObject(parent) {}

ConnectionTest::~ConnectionTest()
{
    cancel();
}

void ConnectionTest::cancel()
{
    // Also stops an outcome queued by endLater(), which has no client to disconnect.
    ++m_generation;   // a result on its way is dropped
    m_running = false;
    if (!m_client)
        return;
    Pop3Client *client = m_client;
    m_client = nullptr;
    // Disconnected before abort(), so the end of the session is not taken for a failure of the
    // test. The deletion waits for the event loop because end() comes here from inside the
    // client's own signals.
    client->disconnect(this);
    client->abort();   // no QUIT: nothing was asked of the mailbox
    client->deleteLater();
}

QString ConnectionTest::where() const
{
    // An IPv6 address is put in brackets to keep its colons apart from the port's: "::1" with port
    // 995 is shown as "[::1]:995".
    const QString host = m_account.host.trimmed();
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(m_port);
}

QString ConnectionTest::how() const
{
    return m_encrypted ? QStringLiteral("over TLS") : QStringLiteral("without encryption");
}

void ConnectionTest::start(const Account &account)
{
    // Drops a test still running, with no finished for it, before the fields below are
    // overwritten.
    cancel();
    m_running = true;
    m_encrypted = false;
    m_account = account;
    m_port = portNumber(account.port);
    m_networkError = 0;
    m_lastErrLine.clear();
    const QString host = account.host.trimmed();
    if (host.isEmpty()) {
        endLater(Outcome::NotStarted, QStringLiteral("Fill in Host Name to test the connection."));
        return;
    }
    if (m_port == 0) {
        endLater(Outcome::NotStarted, QStringLiteral("The port must be a number from 1 to 65535."));
        return;
    }
    const QString caFile = account.caFile.trimmed();
    // Read here only to find out whether it can be read, so that a bad file is named as such
    // instead of showing up as a failed connection. The client is given the path, not these
    // certificates.
    if (!caFile.isEmpty() && QSslCertificate::fromPath(caFile, QSsl::Pem).isEmpty()) {
        endLater(Outcome::NotStarted,
                 QFileInfo::exists(caFile)
                     ? QStringLiteral("No CA certificate could be read from %1; choose a PEM file under CA "
                                      "certificates.").arg(caFile)
                     : QStringLiteral("The CA file %1 does not exist; choose one under CA certificates.").arg(caFile));
        return;
    }
    // The password is not trimmed, unlike the login: spaces may belong to it. Without both, or
    // with a sign-in provider, the test stops after the connection.
    m_logIn = !account.signInProvider && !account.login.trimmed().isEmpty() && !account.password.isEmpty();

    auto *client = new Pop3Client(this);
    m_client = client;
    client->setHostName(host);
    client->setPort(m_port);
    client->setLoginName(account.login.trimmed());
    client->setPassword(account.password);
    client->setAllowUnencryptedLogin(account.allowUnencryptedLogin);
    client->setCaFile(caFile);
    // Only remembered: connectFailed() looks at it when the client's own kind of failure does not
    // settle the outcome.
    connect(client, &Pop3Client::WSAError, this, [this](int key) { m_networkError = key; });
    connect(client, &Pop3Client::PacketReceived, this, [this](const QString &line) {
        if (line.startsWith(QLatin1String("-ERR")))
            m_lastErrLine = line;
    });
    connect(client, &Pop3Client::connected, this, &ConnectionTest::connected);
    connect(client, &Pop3Client::connectFailed, this, &ConnectionTest::connectFailed);
    // A refused USER ends the login at once, and the password is not sent.
    connect(client, &Pop3Client::userAnswered, this, [this](bool ok) {
        if (ok)
            m_client->sendPassword();
        else
            loginAnswered(false);
    });
    connect(client, &Pop3Client::passwordAnswered, this, &ConnectionTest::loginAnswered);
    connect(client, &Pop3Client::quitFinished, this, &ConnectionTest::quitFinished);
    client->connectToServer();
}

void ConnectionTest::connected()
{
    // Read while the session is up, because how() uses it only after QUIT.
    m_encrypted = m_client->isEncrypted();
    if (m_logIn)
        m_client->sendUser();
    else
        m_client->quit();
}

void ConnectionTest::loginAnswered(bool ok)
{
    if (ok) {
        m_client->quit();
        return;
    }
    // A false answer can also mean that the session broke off; only an error answer from the
    // server counts as a refused login.
    if (m_client->lastFailure() != Pop3Client::Failure::ServerError) {
        connectFailed();   // the session ended on the way
        return;
    }
    // The server's own words, bounded, on one line, never the password.
    QString words = m_lastErrLine.trimmed();
    for (QChar &c : words) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    // Masked before the cut below: a cut through the middle of the password would leave a
    // beginning that no longer matches and would be shown.
    if (!m_account.password.isEmpty())
        words.replace(m_account.password, QStringLiteral("***"));
    if (words.size() > kLongestServerWords)
        words = words.left(kLongestServerWords) + QStringLiteral("...");
    // No -ERR line was kept, so the client's own description stands in.
    if (words.isEmpty())
        words = withoutFinalPeriod(m_client->lastFailureText());
    // The period is added only where the words have none, so a cut answer ending in "..." gets no
    // fourth.
    end(Outcome::LoginRefused, QStringLiteral("The server refused the login: %1").arg(words)
                                   + (words.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")));
}

void ConnectionTest::quitFinished()
{
    // The login (or the connection) was what was tested; a server that
    // drops the line at QUIT does not undo it.
    const QString at = where();
    const QString way = how();
    // Reached only by way of connected() or an accepted password, so m_logIn here means that the
    // login succeeded.
    if (m_logIn) {
        end(Outcome::LoggedIn, QStringLiteral("Connected to %1 %2 and logged in as %3.")
                                   .arg(at, way, m_account.login.trimmed()));
    } else if (m_account.signInProvider) {
        end(Outcome::Connected, QStringLiteral("Connected to %1 %2; with a sign-in provider only the connection "
                                               "and TLS are tested.").arg(at, way));
    } else {
        end(Outcome::Connected, QStringLiteral("Connected to %1 %2; fill in User Name and User Password to test "
                                               "the login too.").arg(at, way));
    }
}

void ConnectionTest::connectFailed()
{
    using Failure = Pop3Client::Failure;
    const QString at = where();
    const QString host = m_account.host.trimmed();
    // Copied before any end(), whose cancel() sets m_client to null.
    const QString text = withoutFinalPeriod(m_client->lastFailureText());
    // The client's own kind of failure decides first; kinds not listed go on to the network error
    // key below.
    switch (m_client->lastFailure()) {
    case Failure::NoEncryption:
        end(Outcome::NoTls, m_account.signInProvider
                                ? QStringLiteral("The server offers no TLS; a check would not send the access token.")
                                : QStringLiteral("The server offers no TLS; the password was not sent."));
        return;
    case Failure::Tls: {
        using E = QSslError;
        // The text may join several certificate errors, so the order of these tests decides:
        // trust, then name, then dates. A certificate both self-signed and expired is reported as
        // Untrusted.
        if (mentions(text, {E::UnableToGetIssuerCertificate, E::UnableToGetLocalIssuerCertificate,
                            E::UnableToVerifyFirstCertificate, E::SelfSignedCertificate,
                            E::SelfSignedCertificateInChain, E::CertificateUntrusted, E::CertificateRejected,
                            E::InvalidCaCertificate, E::UnableToDecryptCertificateSignature,
                            E::CertificateSignatureFailed, E::PathLengthExceeded, E::InvalidPurpose})) {
            end(Outcome::Untrusted, QStringLiteral("The server's certificate is not trusted: %1. Choose its CA file "
                                                   "under CA certificates.").arg(text));
        } else if (mentions(text, {E::HostNameMismatch})) {
            end(Outcome::WrongName, QStringLiteral("The server's certificate is not for %1: %2. Use the host name "
                                                   "the certificate is for.").arg(host, text));
        } else if (mentions(text, {E::CertificateExpired, E::CertificateNotYetValid})) {
            end(Outcome::NotValidNow, QStringLiteral("The server's certificate is not valid now: %1.").arg(text));
        } else {
            end(Outcome::TlsFailed, QStringLiteral("The TLS connection to %1 could not be set up: %2.").arg(at, text));
        }
        return;
    }
    case Failure::TimedOut:
        end(Outcome::TimedOut, QStringLiteral("%1 did not answer in time.").arg(at));
        return;
    case Failure::ServerError: {
        // The server's own line is preferred; the client's text serves when no -ERR line came.
        const QString words = withoutFinalPeriod(m_lastErrLine.isEmpty() ? text : m_lastErrLine);
        end(Outcome::ServerError, QStringLiteral("The server at %1 answered with an error: %2.").arg(at, words));
        return;
    }
    default:
        break;
    }
    using namespace Pop3NetError;
    switch (m_networkError) {
    case ConnRefused:
        end(Outcome::Refused, QStringLiteral("The connection to %1 was refused (is the port right?).").arg(at));
        return;
    case HostNotFound:
        end(Outcome::HostNotFound, QStringLiteral("The host name %1 could not be found.").arg(host));
        return;
    // The same outcome and sentence as Failure::TimedOut above, so the receiver need not tell the
    // two apart.
    case TimedOut:
        end(Outcome::TimedOut, QStringLiteral("%1 did not answer in time.").arg(at));
        return;
    case NetUnreachable:
    case HostUnreachable:
    case NetDown:
        end(Outcome::Unreachable, QStringLiteral("%1 cannot be reached from this computer.").arg(at));
        return;
    case ConnReset:
        end(Outcome::Unreachable, QStringLiteral("The server at %1 closed the connection.").arg(at));
        return;
    // A key without a case of its own still gives a full sentence, built on the client's text.
    default:
        end(Outcome::Unreachable, QStringLiteral("The connection to %1 failed: %2.").arg(at, text));
        return;
    }
}

void ConnectionTest::end(Outcome outcome, const QString &sentence)
{
    // Inside a signal of the client: it goes once the signal is over.
    cancel();
    // Emitted last, with the test already cleared away, so a slot can start the next one.
    emit finished(outcome, sentence);
}

// For a test that start() gives up before making a client: queued, so finished arrives after
// start() has returned.
void ConnectionTest::endLater(Outcome outcome, const QString &sentence)
{
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, outcome, sentence] {
            // A cancel() or a new start() in between has bumped the generation, and the old
            // sentence is dropped.
            if (generation != m_generation)
                return;
            // No cancel() is needed here, as there is no client to let go of.
            m_running = false;
            emit finished(outcome, sentence);
        },
        Qt::QueuedConnection);
}
