#pragma once
// The archive cycle shared by the main window and the headless mode: one
// check logs in to the POP3 server, asks for the count, and the count event
// runs the archive pass and, when every message is stored, deletes the
// batch from the server. Widget-free; it talks to its surroundings only
// through CycleView.
#include "app/CycleView.h"
#include "app/ProgramEnd.h"
#include "parse/ParsedMessage.h"
#include "pop3/Pop3Client.h"

#include <QObject>
#include <QString>
#include <functional>

class ArchiveCycle : public QObject
{
    Q_OBJECT
public:
    explicit ArchiveCycle(CycleView &view, QObject *parent = nullptr);
    ~ArchiveCycle() override;

    // Starts a check with the connection values of the hidden fields. A
    // check asked for while one is under way is skipped.
    void CheckMail(const QString &hostName, const QString &portText,
                   const QString &loginName, const QString &password);

    bool checkUnderWay() const { return m_phase != Phase::Idle; }

    // Ends the program at once: the POP3 session is dropped without QUIT
    // (so the server deletes nothing), no further handler runs, nothing is
    // saved. The end itself is `programEnd`'s (the process's unless set).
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
    // Whether USER and PASS may go without TLS; read anew for every check
    // (unset: never).
    std::function<bool()> allowUnencryptedLogin;
    // The largest message accepted, in bytes; read anew for every check
    // (unset: the client's default).
    std::function<qint64()> maxMessageBytes;

    // Why the last check did not complete, in plain words (empty after a
    // completed check), and how many messages it stored.
    QString lastReason() const { return m_lastReason; }
    int lastArchived() const { return m_archived; }
    // Messages of the last check found in the archive already, and refused
    // by the server or over the size limit (left on the server).
    int lastAlreadyPresent() const { return m_alreadyPresent; }
    int lastRefused() const { return m_refused; }

signals:
    // A check has ended. `completed` is true when the count was read and
    // every message of the batch was stored and deleted (or there was
    // none); false after a refused validation, a failed connection or
    // login, or a failed pass.
    void checkEnded(bool completed);

private:
    enum class Phase { Idle, LoggingIn, AwaitingCount, CountEvent };

    void CIPOP1_PacketReceived(const QString &Packet);
    void CIPOP1_STATReceived();
    void CIPOP1_WSAError(int error_number);
    void CIPOP1_TLSError(const QString &reason);
    void sessionGone();
    void awaitReply(int packetsBefore);
    void finishCheck(bool completed, const QString &reason = QString());
    void logReason(const QString &sentence);

    CycleView &m_view;
    ProgramEnd *m_programEnd = &ProgramEnd::process();
    Phase m_phase = Phase::Idle;
    int m_packets = 0;   // replies seen, to wait for the next one
    QString m_netReason;  // the last network or TLS failure of this check
    bool m_refusalLogged = false;  // a refusal of the login is in the log
    QString m_lastReason;
    int m_archived = 0;
    int m_alreadyPresent = 0;
    int m_refused = 0;
};
