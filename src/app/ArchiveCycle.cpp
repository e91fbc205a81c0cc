#include "app/ArchiveCycle.h"

#include "app/CycleRules.h"
#include "app/NetErrorText.h"

#include "app/CheckState.h"

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QTimer>

namespace {

const QString kCrLf = QStringLiteral("\r\n");
const QString kRequiredFieldsMessage =
    QStringLiteral("The Host Name, Port, Login Name and Password fields are required.");
const QString kRequiredTokenFieldsMessage =
    QStringLiteral("The Host Name, Port and Login Name fields are required.");
const QString kBadPortMessage = QStringLiteral("The port must be a number from 1 to 65535.");

// The system's general date form: short date, then the time with seconds.
QString generalDateText(const QDateTime &when)
{
    const QLocale locale = QLocale::system();
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // The long time form may carry the time zone; the label shows local time.
    timeFormat.remove(QLatin1Char('t'));
    timeFormat = timeFormat.trimmed();
    return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ')
        + locale.toString(when.time(), timeFormat);
}

const QString kPasswordMask = QStringLiteral("********");

} // namespace

// The surroundings' view with the check's password masked in what goes to
// the status log: a server that repeats the password in a reply (to PASS,
// above all) never gets it into the log or the journal. The replies, the
// reasons made of them and the pass's lines (which quote refusals) go
// through it; the cycle's own fixed texts and boxes go to the view itself.
class ArchiveCycle::MaskedView final : public CycleView
{
public:
    MaskedView(CycleView &view, const ArchiveCycle &cycle) : m_view(view), m_cycle(cycle) {}
    void OutputText(const QString &sText) override { m_view.OutputText(m_cycle.masked(sText)); }
    void messageBox(const QString &text) override { m_view.messageBox(text); }
    void setMessagesReceived(const QString &text) override { m_view.setMessagesReceived(text); }
    void setLastChecked(const QString &text) override { m_view.setLastChecked(text); }
    void setBusy(bool busy) override { m_view.setBusy(busy); }
    void emptyLongLog() override { m_view.emptyLongLog(); }

private:
    CycleView &m_view;
    const ArchiveCycle &m_cycle;
};

ArchiveCycle::ArchiveCycle(CycleView &view, QObject *parent)
    : QObject(parent)
    , m_maskedView(std::make_unique<MaskedView>(view, *this))
    , m_view(*m_maskedView)
    , m_plainView(view)
{
    CIPOP1.setObjectName(QStringLiteral("CIPOP1"));
    // The unique-ids tell the pass which messages are archived already.
    CIPOP1.setUniqueIdsWanted(true);
    connect(&CIPOP1, &Pop3Client::PacketReceived, this, &ArchiveCycle::CIPOP1_PacketReceived);
    connect(&CIPOP1, &Pop3Client::STATReceived, this, &ArchiveCycle::CIPOP1_STATReceived);
    connect(&CIPOP1, &Pop3Client::WSAError, this, &ArchiveCycle::CIPOP1_WSAError);
    connect(&CIPOP1, &Pop3Client::TLSError, this, &ArchiveCycle::CIPOP1_TLSError);
    connect(&CIPOP1, &Pop3Client::connected, this, &ArchiveCycle::connected);
    connect(&CIPOP1, &Pop3Client::connectFailed, this, &ArchiveCycle::connectFailed);
    connect(&CIPOP1, &Pop3Client::tlsStarted, this, [this] {
        if (m_state == State::Connecting)
            m_state = State::Tls;
    });
    connect(&CIPOP1, &Pop3Client::userAnswered, this, &ArchiveCycle::userAnswered);
    connect(&CIPOP1, &Pop3Client::authAnswered, this, &ArchiveCycle::authAnswered);
    connect(&CIPOP1, &Pop3Client::passwordAnswered, this, [this] {
        if (m_state == State::Authenticating)
            countRequested();
    });
    connect(&CIPOP1, &Pop3Client::quitFinished, this, &ArchiveCycle::quitFinished);
    connect(&CIPOP1, &Pop3Client::sessionFailed, this, [this] {
        // USER, PASS or STAT were refused; the client has ended the session.
        // The refusal of USER or PASS is in the log already; a refused or
        // unusable count is not.
        if (m_state != State::Authenticating && m_state != State::Counting)
            return;
        // The sign-in failed (its result may come before or after this).
        const bool signIn = m_tokenSignIn && (m_state == State::Authenticating || m_authFailed);
        if (m_state == State::Authenticating)
            LogPackets = 0;   // the login steps are over
        // A refused token is not tried again in this check: the next one
        // refreshes it first.
        if (signIn && accessTokenRefused)
            accessTokenRefused();
        const QString reason = masked(CIPOP1.lastFailureText());
        // An AUTH that failed before the server refused it (no mechanism
        // offered, a token that cannot be sent) is said as the sign-in's
        // failure; a refusal is in the log as the server said it.
        if (!m_refusalLogged)
            logReason((signIn ? QStringLiteral("The sign-in did not succeed: ")
                              : QStringLiteral("The message count could not be read: "))
                      + reason);
        finishCheck(false, reason);
    });
}

ArchiveCycle::~ArchiveCycle() = default;

QString ArchiveCycle::maskedText(const QString &text, const QString &secret)
{
    if (secret.isEmpty() || !text.contains(secret, Qt::CaseInsensitive))
        return text;
    return QString(text).replace(secret, kPasswordMask, Qt::CaseInsensitive);
}

QString ArchiveCycle::masked(const QString &text) const
{
    return maskedText(maskedText(text, CIPOP1.password()), CIPOP1.accessToken());
}

QString ArchiveCycle::signInAgainAdvice()
{
    return QStringLiteral("sign in again: File > Properties > Sign In..., or `ordenix-server --authorize`");
}

QString ArchiveCycle::wsaErrorLine(int error_number)
{
    QString name;
    const QString explanation = NetErrorText(error_number, &name);
    return QStringLiteral("WinSock error ") + QString::number(error_number) + QStringLiteral(", ")
        + name + QStringLiteral(": ") + explanation + kCrLf;
}

void ArchiveCycle::CheckMail(const QString &hostName, const QString &portText,
                             const QString &loginName, const QString &password)
{
    // Never two sessions: a tick or a press of "Update" that comes while a
    // check is under way (in any of its states) is dropped.
    if (m_state != State::Ended)
        return;
    m_state = State::ObtainingSecrets;
    const quint64 number = ++m_checkNumber;
    m_netReason.clear();
    m_refusalLogged = false;
    m_loginRefused = false;
    m_signInNeeded = false;
    m_authFailed = false;
    m_tokenSignIn = signsInWithToken && signsInWithToken() && obtainAccessToken;
    m_archived = 0;
    m_alreadyPresent = 0;
    m_refused = 0;
    m_hostName = hostName;
    m_portText = portText;
    m_loginName = loginName;
    m_givenPassword = password;

    m_view.emptyLongLog();
    // Without a host, a login or a port no check can run: the secrets are
    // not asked for (nor a keyring prompt opened) for nothing.
    const bool cannotRun = hostName.isEmpty() || loginName.isEmpty() || portText.trimmed().isEmpty();
    if (m_tokenSignIn) {
        QPointer<ArchiveCycle> self(this);
        if (cannotRun) {
            tokenObtained({});
            return;
        }
        m_state = State::ObtainingToken;
        obtainAccessToken(hostName, loginName, [self, number](const TokenResult &result) {
            if (!self || self->m_checkNumber != number || self->m_state != State::ObtainingToken)
                return;
            self->tokenObtained(result);
        });
        return;
    }
    if (!obtainSecrets || cannotRun) {
        connectAndLogIn(password, {});
        return;
    }
    QPointer<ArchiveCycle> self(this);
    obtainSecrets(password, [self, number](const QString &obtained, const QStringList &problems) {
        // A late answer for a check that is over (the program ends) goes
        // nowhere.
        if (!self || self->m_checkNumber != number || self->m_state != State::ObtainingSecrets)
            return;
        self->connectAndLogIn(obtained, problems);
    });
}

bool ArchiveCycle::beginConnecting(const QStringList &problems)
{
    m_state = State::Connecting;
    m_view.setBusy(true);
    // A secret that could not be read is said in a line of its own; the
    // next check asks again.
    for (const QString &problem : problems)
        logReason(problem);
    CIPOP1.setHostName(m_hostName);
    CIPOP1.setPort(CycleRules::portNumber(m_portText));
    CIPOP1.setLoginName(m_loginName);
    const int port = CIPOP1.port();
    return port >= 1 && port <= 65535;
}

void ArchiveCycle::connectAndLogIn(const QString &password, const QStringList &problems)
{
    const bool portUsable = beginConnecting(problems);
    if (!password.isEmpty() && password != m_givenPassword)
        emit passwordObtained(password);
    CIPOP1.setPassword(password);

    const bool portGiven = !m_portText.trimmed().isEmpty();
    if (CIPOP1.hostName().isEmpty() || CIPOP1.loginName().isEmpty() || CIPOP1.password().isEmpty()
        || !portGiven || !portUsable) {
        // A port that is there but unusable is named on its own.
        const bool onlyPort = !CIPOP1.hostName().isEmpty() && !CIPOP1.loginName().isEmpty()
                              && !CIPOP1.password().isEmpty() && portGiven;
        // A password that could not be read is the reason, said in the log.
        const bool onlyPassword = !problems.isEmpty() && !CIPOP1.hostName().isEmpty()
                                  && !CIPOP1.loginName().isEmpty() && CIPOP1.password().isEmpty()
                                  && portGiven && portUsable;
        m_view.setBusy(false);
        if (onlyPassword)
            finishCheck(false, problems.first());
        else
            finishCheck(false, onlyPort ? kBadPortMessage : kRequiredFieldsMessage,
                        onlyPort ? kBadPortMessage : kRequiredFieldsMessage);
        return;
    }
    CIPOP1.setAccessToken(QString());
    startSession();
}

void ArchiveCycle::tokenObtained(const TokenResult &result)
{
    const bool portUsable = beginConnecting(result.problems);
    CIPOP1.setPassword(QString());
    CIPOP1.setAccessToken(result.accessToken);
    CIPOP1.setSaslMechanism(result.mechanism);

    const bool portGiven = !m_portText.trimmed().isEmpty();
    if (CIPOP1.hostName().isEmpty() || CIPOP1.loginName().isEmpty() || !portGiven || !portUsable) {
        const bool onlyPort = !CIPOP1.hostName().isEmpty() && !CIPOP1.loginName().isEmpty() && portGiven;
        m_view.setBusy(false);
        finishCheck(false, onlyPort ? kBadPortMessage : kRequiredTokenFieldsMessage,
                    onlyPort ? kBadPortMessage : kRequiredTokenFieldsMessage);
        return;
    }
    if (result.accessToken.isEmpty()) {
        // No token, no connection: the server is not troubled with a login
        // that cannot succeed.
        m_signInNeeded = result.signInNeeded;
        QString reason = result.failure.isEmpty() ? QStringLiteral("no access token was obtained")
                                                  : result.failure;
        if (result.signInNeeded)
            reason = QStringLiteral("the account %1 at %2 must sign in again: %3. To %4")
                         .arg(m_loginName, m_hostName, reason, signInAgainAdvice());
        else
            reason = QStringLiteral("no access token for %1 at %2: %3").arg(m_loginName, m_hostName, reason);
        logReason(reason);
        m_view.setBusy(false);
        finishCheck(false, reason);
        return;
    }
    startSession();
}

void ArchiveCycle::startSession()
{
    CIPOP1.setAllowUnencryptedLogin(allowUnencryptedLogin && allowUnencryptedLogin());
    if (maxMessageBytes)
        CIPOP1.setMaxMessageBytes(maxMessageBytes());
    CIPOP1.setCaFile(caFile ? caFile() : QString());

    LogPackets = -1;
    CIPOP1.connectToServer();   // connected or connectFailed
}

void ArchiveCycle::connectFailed()
{
    if (m_state != State::Connecting && m_state != State::Tls)
        return;
    // LogPackets stays on after a failed connect.
    m_view.setBusy(false);
    finishCheck(false, m_netReason.isEmpty() ? masked(CIPOP1.lastFailureText()) : m_netReason,
                QStringLiteral("Invalid socket number."));
}

void ArchiveCycle::connected()
{
    if (m_state != State::Connecting && m_state != State::Tls)
        return;
    // The replies to USER and PASS belong in the log, the count reply does
    // not: each login step waits for its reply before the next one.
    m_state = State::Authenticating;
    if (!CIPOP1.inSession()) {
        countRequested();
        return;
    }
    if (m_tokenSignIn) {
        CIPOP1.authenticate();   // authAnswered
        return;
    }
    CIPOP1.sendUser();   // userAnswered
}

void ArchiveCycle::authAnswered(bool ok)
{
    if (m_state != State::Authenticating)
        return;
    m_authFailed = !ok;
    // Accepted: the count; refused: sessionFailed ends the check, and the
    // count request finds no session.
    countRequested();
}

void ArchiveCycle::userAnswered(bool ok)
{
    if (m_state != State::Authenticating)
        return;
    if (!ok || !CIPOP1.inSession()) {
        // Refused (sessionFailed follows) or the session is gone.
        countRequested();
        return;
    }
    CIPOP1.sendPassword();   // passwordAnswered
}

void ArchiveCycle::countRequested()
{
    LogPackets = 0;
    m_state = State::Counting;
    CIPOP1.requestCount();
    m_view.setBusy(false);
    // The check goes on in the count event, unless the session has already
    // ended (refused login, broken connection).
    sessionGone();
}

void ArchiveCycle::CIPOP1_PacketReceived(const QString &Packet)
{
    if (LogPackets == -1) {
        m_view.OutputText(Packet);
        // A refused USER or PASS is in the log as the server said it.
        if (Packet.startsWith(QLatin1String("-ERR"))) {
            m_refusalLogged = true;
            m_loginRefused = m_state == State::Authenticating;
        }
    }
}

void ArchiveCycle::CIPOP1_STATReceived()
{
    if (m_state != State::Counting)
        return;   // a count that no check of ours asked for
    m_state = State::Retrieving;

    m_count = CIPOP1.messageCount();
    m_view.setMessagesReceived(QString::number(m_count));
    m_view.setLastChecked(generalDateText(QDateTime::currentDateTime()));

    // One context for the pass and the deletion: the deletion never goes
    // past what the pass stored.
    m_pass.reset(new ArchivePassContext{CIPOP1, m_view, parsedMessage,
                                        databasePath ? databasePath() : QString(), debug});
    m_pass->syncing = [this] {
        if (m_state == State::Retrieving)
            m_state = State::Syncing;
    };
    m_passStatus = 0;
    if (m_count == 0) {
        passEnded(0);
        return;
    }
    // Message after message; passEnded when the pass is over.
    ZarvoWriteToDB(*m_pass, m_count, [this](int status) { passEnded(status); });
}

void ArchiveCycle::passEnded(int status)
{
    if (m_state != State::Retrieving && m_state != State::Syncing)
        return;
    m_passStatus = status;
    if (status == -1 && m_count != 0) {
        m_state = State::Deleting;
        m_view.setBusy(true);
        m_plainView.OutputText(QStringLiteral("......") + kCrLf);
        m_plainView.OutputText(QStringLiteral("Deleting messages from mail server.") + kCrLf);
        ZarvoScrub(*m_pass, [this](int) {
            if (m_state != State::Deleting)
                return;
            m_state = State::Quitting;
            CIPOP1.quit();
        });
        return;
    }
    // The server applies deletions only when it confirms QUIT: the check is
    // complete only then.
    m_state = State::Quitting;
    CIPOP1.quit();   // quitFinished
}

void ArchiveCycle::quitFinished(bool quitConfirmed)
{
    if (m_state != State::Quitting)
        return;
    const ArchivePassContext &ctx = *m_pass;
    const int count = m_count;
    const int status = m_passStatus;
    QString reason;
    if (count != 0 && status != -1) {
        reason = masked(ctx.failureReason);
    } else if (!ctx.allDeleted && count != 0) {
        reason = QStringLiteral("the server refused to delete some of the archived messages");
        logReason(QStringLiteral("Some messages stay on the server: ") + reason);
    } else if (!quitConfirmed) {
        reason = masked(CIPOP1.lastFailureText());
        if (count != 0)
            logReason(QStringLiteral("The deletions did not take effect, because the server did "
                                     "not confirm the end of the session: ")
                      + reason);
        else
            logReason(QStringLiteral("The server did not confirm the end of the session: ")
                      + reason);
    } else if (ctx.refused > 0) {
        // Every other message is archived and deleted; the refused ones stay
        // for the next check, which is why this one is not complete.
        reason = ctx.refused == 1
                     ? QStringLiteral("1 message could not be archived")
                     : QStringLiteral("%1 messages could not be archived").arg(ctx.refused);
        logReason(QStringLiteral("Some messages stay on the server: ") + reason);
    } else if (count != 0) {
        m_plainView.OutputText(QStringLiteral("Archiving Complete.") + kCrLf);
        m_plainView.OutputText(QString(29, QLatin1Char('*')) + kCrLf);
    }
    m_archived = status == -1 ? ctx.archivedCount : 0;
    m_alreadyPresent = status == -1 ? ctx.alreadyPresent : 0;
    m_refused = status == -1 ? ctx.refused : 0;
    m_view.setBusy(false);
    finishCheck(reason.isEmpty(), reason);
}

void ArchiveCycle::logReason(const QString &sentence)
{
    m_view.OutputText(ReasonSentence(sentence) + kCrLf);
}

void ArchiveCycle::CIPOP1_WSAError(int error_number)
{
    m_plainView.OutputText(wsaErrorLine(error_number));
    m_netReason = masked(CIPOP1.lastFailureText());
    if (m_netReason.isEmpty())
        m_netReason = NetErrorText(error_number);
    // A failure while waiting for the count may have ended the session, in
    // which case no count event will come.
    QTimer::singleShot(0, this, &ArchiveCycle::sessionGone);
}

void ArchiveCycle::CIPOP1_TLSError(const QString &reason)
{
    m_view.OutputText(QStringLiteral("TLS error: ") + reason + kCrLf);
    m_netReason = masked(QStringLiteral("TLS error: ") + reason);
    QTimer::singleShot(0, this, &ArchiveCycle::sessionGone);
}

void ArchiveCycle::sessionGone()
{
    if (m_state == State::Counting && !CIPOP1.inSession())
        finishCheck(false, m_netReason);
}

void ArchiveCycle::finishCheck(bool completed, const QString &reason, const QString &box)
{
    if (m_state == State::Ended)
        return;
    m_state = State::Ended;
    m_lastReason = completed ? QString()
                             : (reason.isEmpty() ? QStringLiteral("the check did not complete")
                                                 : reason);
    // For monitoring (--status): when the last check ran and how it ended.
    CheckRecord record;
    record.finished = QDateTime::currentDateTime();
    record.completed = completed;
    record.reason = m_lastReason;
    record.archived = m_archived;
    record.alreadyPresent = m_alreadyPresent;
    record.refused = m_refused;
    record.signInNeeded = m_signInNeeded;
    QString error;
    if (!WriteCheckState(record, &error))
        qWarning("The state of the last check could not be stored: %s", qPrintable(error));
    // The box comes after the record: nobody has to dismiss it for the
    // record to be there, and it stops nothing (the view shows it without
    // waiting).
    if (!box.isEmpty())
        m_view.messageBox(box);
    if (rowsStored && m_pass && m_count != 0)
        rowsStored(m_pass->databasePath);
    emit checkEnded(completed);
}

void ArchiveCycle::endProgram(int exitCode)
{
    CIPOP1.abort();
    // The check goes no further: its pass is dropped (nothing more stored,
    // nothing deleted), no result of its steps is acted on, nothing is
    // recorded.
    if (m_pass)
        m_pass->step.reset();
    m_state = State::Ended;
    ++m_checkNumber;
    m_programEnd->endProgram(exitCode);
}
