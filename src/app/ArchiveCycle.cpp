#include "app/ArchiveCycle.h"

#include "app/CycleRules.h"
#include "app/NetErrorText.h"

#ifdef ORDENIX_HAVE_ARCHIVE
#include "app/ArchivePass.h"
#endif

#include <QDateTime>
#include <QEventLoop>
#include <QLocale>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

std::function<void(int)> ArchiveCycle::endProgramHook;

namespace {

const QString kCrLf = QStringLiteral("\r\n");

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

} // namespace

ArchiveCycle::ArchiveCycle(CycleView &view, QObject *parent)
    : QObject(parent)
    , m_view(view)
{
    CIPOP1.setObjectName(QStringLiteral("CIPOP1"));
    connect(&CIPOP1, &Pop3Client::PacketReceived, this, &ArchiveCycle::CIPOP1_PacketReceived);
    connect(&CIPOP1, &Pop3Client::STATReceived, this, &ArchiveCycle::CIPOP1_STATReceived);
    connect(&CIPOP1, &Pop3Client::WSAError, this, &ArchiveCycle::CIPOP1_WSAError);
    connect(&CIPOP1, &Pop3Client::TLSError, this, &ArchiveCycle::CIPOP1_TLSError);
    connect(&CIPOP1, &Pop3Client::sessionFailed, this, [this] {
        // USER, PASS or STAT were refused; the client has ended the session.
        if (m_phase == Phase::LoggingIn || m_phase == Phase::AwaitingCount)
            finishCheck(false);
    });
}

ArchiveCycle::~ArchiveCycle() = default;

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
    // Never two sessions: a tick or a press of "Update" that comes during a
    // yield of a check under way is dropped.
    if (m_phase != Phase::Idle)
        return;
    m_phase = Phase::LoggingIn;

    m_view.setBusy(true);
    m_view.emptyLongLog();

    CIPOP1.setHostName(hostName);
    CIPOP1.setPort(CycleRules::portNumber(portText));
    CIPOP1.setLoginName(loginName);
    CIPOP1.setPassword(password);

    const int port = CIPOP1.port();
    if (CIPOP1.hostName().isEmpty() || CIPOP1.loginName().isEmpty() || CIPOP1.password().isEmpty()
        || port < 1 || port > 65535) {
        m_view.messageBox(QStringLiteral(
            "The Host Name, Port, Login Name and Password fields are required."));
        m_view.setBusy(false);
        finishCheck(false);
        return;
    }

    LogPackets = -1;
    const int socket = CIPOP1.connectToServer();
    m_view.yield();

    if (socket <= 0) {
        m_view.messageBox(QStringLiteral("Invalid socket number."));
        m_view.setBusy(false);
        finishCheck(false);
        return;
    }

    // The replies to USER and PASS belong in the log, the count reply does
    // not: each login step waits for its reply before the next one.
    for (auto send : {&Pop3Client::sendUser, &Pop3Client::sendPassword}) {
        if (m_phase != Phase::LoggingIn || !CIPOP1.inSession())
            break;
        const int before = m_packets;
        (CIPOP1.*send)();
        m_view.yield();
        awaitReply(before);
    }
    LogPackets = 0;
    if (m_phase == Phase::LoggingIn) {
        m_phase = Phase::AwaitingCount;
        CIPOP1.requestCount();
        m_view.yield();
    }
    m_view.setBusy(false);
    // The check goes on in the count event, unless the session has already
    // ended (refused login, broken connection).
    sessionGone();
}

void ArchiveCycle::awaitReply(int packetsBefore)
{
    if (m_packets > packetsBefore || m_phase != Phase::LoggingIn || !CIPOP1.inSession())
        return;
    QEventLoop loop;
    auto quit = [&loop] { loop.quit(); };
    connect(&CIPOP1, &Pop3Client::PacketReceived, &loop, quit);
    connect(&CIPOP1, &Pop3Client::WSAError, &loop, quit);
    connect(&CIPOP1, &Pop3Client::TLSError, &loop, quit);
    connect(&CIPOP1, &Pop3Client::sessionFailed, &loop, quit);
    // The client times out every operation; this only guards against a
    // session that ends without a word.
    QTimer watch;
    connect(&watch, &QTimer::timeout, &loop, [&] {
        if (!CIPOP1.inSession() || m_phase != Phase::LoggingIn)
            loop.quit();
    });
    watch.start(200);
    loop.exec();
}

void ArchiveCycle::CIPOP1_PacketReceived(const QString &Packet)
{
    ++m_packets;
    if (LogPackets == -1)
        m_view.OutputText(Packet);
}

void ArchiveCycle::CIPOP1_STATReceived()
{
    if (m_phase != Phase::AwaitingCount)
        return;   // a count that no check of ours asked for
    m_phase = Phase::CountEvent;

    const int count = CIPOP1.messageCount();
    m_view.setMessagesReceived(QString::number(count));
    m_view.setLastChecked(generalDateText(QDateTime::currentDateTime()));
    m_view.yield();

    bool completed = true;
#ifdef ORDENIX_HAVE_ARCHIVE
    // One context for the pass and the deletion: the deletion never goes
    // past what the pass stored.
    ArchivePassContext ctx{CIPOP1, m_view, parsedMessage,
                           databasePath ? databasePath() : QString(), debug};
    int status = 0;
    if (count != 0)
        status = ZarvoWriteToDB(ctx, count);
    if (status == -1) {
        m_view.setBusy(true);
        m_view.OutputText(QStringLiteral("......") + kCrLf);
        m_view.OutputText(QStringLiteral("Deleting messages from mail server.") + kCrLf);
        ZarvoScrub(ctx);
        m_view.OutputText(QStringLiteral("Archiving Complete.") + kCrLf);
        m_view.OutputText(QString(29, QLatin1Char('*')) + kCrLf);
    }
    // Completed means stored and deleted: a refused DELE leaves its message
    // for the next check, so this one did not complete.
    completed = count == 0 || (status == -1 && ctx.allDeleted);
#endif

    CIPOP1.quit();
    m_view.setBusy(false);
    finishCheck(completed);
}

void ArchiveCycle::CIPOP1_WSAError(int error_number)
{
    m_view.OutputText(wsaErrorLine(error_number));
    // A failure while waiting for the count may have ended the session, in
    // which case no count event will come.
    QTimer::singleShot(0, this, &ArchiveCycle::sessionGone);
}

void ArchiveCycle::CIPOP1_TLSError(const QString &reason)
{
    m_view.OutputText(QStringLiteral("TLS error: ") + reason + kCrLf);
    QTimer::singleShot(0, this, &ArchiveCycle::sessionGone);
}

void ArchiveCycle::sessionGone()
{
    if (m_phase == Phase::AwaitingCount && !CIPOP1.inSession())
        finishCheck(false);
}

void ArchiveCycle::finishCheck(bool completed)
{
    if (m_phase == Phase::Idle)
        return;
    m_phase = Phase::Idle;
    emit checkEnded(completed);
}

void ArchiveCycle::endProgram(int exitCode)
{
    CIPOP1.abort();
    if (endProgramHook) {
        endProgramHook(exitCode);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exitCode);
}
