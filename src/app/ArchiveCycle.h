#pragma once
// The archive cycle shared by the main window and the headless mode: one
// check logs in to the POP3 server, asks for the count, and the count event
// starts the archive pass and, when every message is stored, the deletion
// of the batch from the server. A check is a row of states, each waiting on
// the result of one step (a signal); nothing waits inside a call, the event
// loop simply runs. Widget-free; it talks to its surroundings only through
// CycleView.
#include "app/ArchivePass.h"
#include "app/CycleView.h"
#include "app/ProgramEnd.h"
#include "parse/ParsedMessage.h"
#include "pop3/Pop3Client.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class ArchiveCycle : public QObject
{
    Q_OBJECT
public:
    explicit ArchiveCycle(CycleView &view, QObject *parent = nullptr);
    ~ArchiveCycle() override;

    // Starts a check with the connection values of the hidden fields. A
    // check asked for while one is under way is skipped. With
    // `obtainSecrets` set, the check first obtains its secrets through it
    // and goes on when they are there (the event loop runs meanwhile).
    void CheckMail(const QString &hostName, const QString &portText,
                   const QString &loginName, const QString &password);

    // The secrets of one check, obtained anew at its start: called with the
    // password of the fields; `ready` is called once, at once or later from
    // the event loop, with the password to log in with (empty: none) and
    // what could not be read (each a line of the status log; the check goes
    // on with what there is). Unset: the password of the fields.
    using SecretsReady = std::function<void(const QString &password, const QStringList &problems)>;
    std::function<void(const QString &given, SecretsReady ready)> obtainSecrets;

    // Sign-in with an OAuth 2.0 access token instead of the password: read
    // anew for every check (unset or false: USER and PASS). The password
    // field is then not needed.
    std::function<bool()> signsInWithToken;
    // The access token of one check for the login at the host (with the
    // archive's password), obtained at its start: `ready` is called once, at
    // once or later from the event loop.
    struct TokenResult
    {
        QString accessToken;     // empty: no sign-in this check
        Pop3Sasl::Mechanism mechanism = Pop3Sasl::Mechanism::None;   // None: from CAPA
        QStringList problems;    // lines of the status log (the archive's password)
        QString failure;         // why there is no token, when there is none
        bool signInNeeded = false;   // the provider refused the refresh token, or none is kept
    };
    using TokenReady = std::function<void(const TokenResult &result)>;
    std::function<void(const QString &host, const QString &login, TokenReady ready)> obtainAccessToken;
    // The server refused the access token it was given (the next check
    // refreshes it).
    std::function<void()> accessTokenRefused;
    // What the log says to do when the account must sign in again.
    static QString signInAgainAdvice();

    // `text` with every occurrence of the check's password (in any letter
    // case) masked: what the status log, the reasons and last-check.json get
    // of a server's replies.
    QString masked(const QString &text) const;
    static QString maskedText(const QString &text, const QString &secret);

    // What a check waits on.
    enum class State {
        Ended,            // no check (between checks)
        ObtainingSecrets, // the passwords of this check
        ObtainingToken,   // the access token (and the archive's password) of this check
        Connecting,       // the connection, the greeting, the capabilities
        Tls,              // the TLS handshake after STLS
        Authenticating,   // the replies to USER and PASS, or to AUTH
        Counting,         // STAT, LIST and UIDL
        Retrieving,       // message after message retrieved and stored
        Syncing,          // the rows synced and proven before the deletions
        Deleting,         // the replies to DELE
        Quitting,         // the reply to QUIT
    };
    State state() const { return m_state; }
    bool checkUnderWay() const { return m_state != State::Ended; }

    // Ends the program at once: the POP3 session is dropped without QUIT
    // (so the server deletes nothing), the check under way goes no further
    // (no further handler of it runs), nothing is saved. The end itself is
    // `programEnd`'s (the process's unless set).
    void endProgram(int exitCode);
    void setProgramEnd(ProgramEnd &end) { m_programEnd = &end; }

    // The status-log line for a network failure.
    static QString wsaErrorLine(int error_number);

    Pop3Client CIPOP1;
    // -1 while the client's replies go to the status log, else 0.
    int LogPackets = 0;
    ParsedMessage parsedMessage;
    // The ten progress lines per message of the archive pass.
    bool debug = false;
    // Where the archive pass writes; read anew for every pass.
    std::function<QString()> databasePath;
    // Called at the end of a check whose pass ran, with the archive it wrote
    // (the search index catches up with its rows there).
    std::function<void(const QString &archive)> rowsStored;
    // Whether USER and PASS may go without TLS; read anew for every check
    // (unset: never).
    std::function<bool()> allowUnencryptedLogin;
    // The largest message accepted, in bytes; read anew for every check
    // (unset: the client's default).
    std::function<qint64()> maxMessageBytes;
    // A PEM file of CA certificates trusted for the server's certificate
    // besides the system's and ORDENIX_CA_FILE's; read anew for every check
    // (unset or empty: none).
    std::function<QString()> caFile;

    // Why the last check did not complete, in plain words (empty after a
    // completed check), and how many messages it stored.
    QString lastReason() const { return m_lastReason; }
    int lastArchived() const { return m_archived; }
    // Messages of the last check found in the archive already, and refused
    // by the server or over the size limit (left on the server).
    int lastAlreadyPresent() const { return m_alreadyPresent; }
    int lastRefused() const { return m_refused; }
    // Whether the server refused USER or PASS in the last check.
    bool lastLoginRefused() const { return m_loginRefused; }
    // Whether the last check ended because the account must sign in again
    // (OAuth 2.0).
    bool lastSignInNeeded() const { return m_signInNeeded; }

signals:
    // A check has ended. `completed` is true when the count was read and
    // every message of the batch was stored and deleted (or there was
    // none); false after a refused validation, a failed connection or
    // login, or a failed pass.
    void checkEnded(bool completed);
    // The secrets step gave a password other than the one of the fields
    // (read from the keyring or the password file): the fields take it.
    void passwordObtained(const QString &password);

private:
    class MaskedView;

    // Connecting: the problems of the secrets logged, the host, port and
    // login set on the client; whether the port is a usable number.
    bool beginConnecting(const QStringList &problems);
    void connectAndLogIn(const QString &password, const QStringList &problems);
    void tokenObtained(const TokenResult &result);
    // Connects with the values of this check set on the client.
    void startSession();

    void CIPOP1_PacketReceived(const QString &Packet);
    void CIPOP1_STATReceived();
    void CIPOP1_WSAError(int error_number);
    void CIPOP1_TLSError(const QString &reason);
    // The results of the check's steps, each leaving its state.
    void connected();
    void connectFailed();
    void userAnswered(bool ok);
    void authAnswered(bool ok);
    void countRequested();
    void passEnded(int status);
    void quitFinished(bool confirmed);
    void sessionGone();
    // Records the end (last-check.json), then shows `box` if any, then
    // emits checkEnded.
    void finishCheck(bool completed, const QString &reason = QString(), const QString &box = QString());
    void logReason(const QString &sentence);

    // The view, with the password masked in everything logged or shown.
    std::unique_ptr<CycleView> m_maskedView;
    CycleView &m_view;
    CycleView &m_plainView;   // the view itself, for the cycle's own texts
    ProgramEnd *m_programEnd = &ProgramEnd::process();
    State m_state = State::Ended;
    quint64 m_checkNumber = 0;   // which check an answer of obtainSecrets is for
    // The pass and the deletion of this check share it: the deletion never
    // goes past what the pass stored.
    std::unique_ptr<ArchivePassContext> m_pass;
    int m_count = 0;       // the count event's
    int m_passStatus = 0;  // ZarvoWriteToDB's
    QString m_hostName, m_portText, m_loginName, m_givenPassword;
    bool m_loginRefused = false;
    bool m_tokenSignIn = false;    // this check signs in with an access token
    bool m_signInNeeded = false;
    bool m_authFailed = false;     // AUTH did not succeed in this check
    QString m_netReason;  // the last network or TLS failure of this check
    bool m_refusalLogged = false;  // a refusal of the login is in the log
    QString m_lastReason;
    int m_archived = 0;
    int m_alreadyPresent = 0;
    int m_refused = 0;
};
