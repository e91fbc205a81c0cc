/*
 * Runs the archive cycle on a plain event loop, with the standard streams in place of a window.
 * Settings are loaded first and handed to a fields object, which keeps the connection texts and
 * passes the interval on to the countdown. After that either a single check is queued and its
 * outcome becomes the exit code, or the countdown is switched on and starts the checks.
 */
#include "app/Headless.h"

#include "app/ArchiveCycle.h"
#include "app/Countdown.h"
#include "app/CycleRules.h"
#include "app/CycleView.h"
#include "config/Settings.h"

#include "config/MailSettings.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

void writeTo(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

class HeadlessView : public CycleView
{
public:
    void OutputText(const QString &sText) override { writeTo(stdout, sText); }
    void messageBox(const QString &text) override { writeTo(stderr, text + QLatin1Char('\n')); }
    void setMessagesReceived(const QString &) override {}
    void setLastChecked(const QString &) override {}
    void setBusy(bool) override {}
    void yield() override { QCoreApplication::processEvents(); }
};

// The hidden connection fields and the interval text of the window.
class HeadlessFields : public SettingsTarget
{
public:
    explicit HeadlessFields(Countdown &countdown) : m_countdown(countdown) {}
    void setPortText(const QString &text) override { port = text; }
    void setHostNameText(const QString &text) override { host = text; }
    void setLoginNameText(const QString &text) override { login = text; }
    void setPasswordText(const QString &text) override { password = text; }
    // The new tick length reaches the countdown at once, but starts no ticks while its switch is
    // off.
    void setIntervalText(const QString &text) override
    {
        interval = text;
        m_countdown.setTickLength(CycleRules::tickLengthMs(text));
    }

    QString host, port, login, password, interval;

private:
    Countdown &m_countdown;
};

// Ctrl-C and SIGTERM end the program at once: the socket is closed by the
// system without QUIT, so the server deletes nothing.
extern "C" void endOnSignal(int sig)
{
    // _exit may be called from a signal handler, unlike exit, and runs no destructors. The code
    // follows the shell's custom: 130 for SIGINT (2), 143 for SIGTERM (15).
    _exit(128 + sig);
}

} // namespace

void UseSettingsForChecks(ArchiveCycle &cycle, bool allowUnencryptedLogin)
{
    // These are functions rather than values, so a setting changed later counts from the next call
    // on. The flag is copied into its lambda and can only widen the setting: false leaves the
    // decision to the setting.
    cycle.databasePath = [] { return mailSettings().DatabasePath; };
    cycle.allowUnencryptedLogin = [allowUnencryptedLogin] {
        return allowUnencryptedLogin || AllowUnencryptedLogin();
    };
    cycle.maxMessageBytes = [] { return MaxMessageBytes(); };
}

int runHeadless(bool once, bool debug, bool allowUnencryptedLogin)
{
    struct sigaction sa = {};
    sa.sa_handler = endOnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    HeadlessView view;
    ArchiveCycle cycle(view);
    cycle.debug = debug;
    Countdown countdown;
    countdown.setEnabled(false);   // nothing runs before the settings are in
    HeadlessFields fields(countdown);

    UseSettingsForChecks(cycle, allowUnencryptedLogin);
    QStringList messages;
    LoadSettings(&messages);
    for (const QString &m : std::as_const(messages))
        view.messageBox(m);
    // Without a window nobody would notice a locked or missing keyring:
    // say why the password is empty.
    if (const QString problem = LastPasswordLoadProblem(); !problem.isEmpty())
        view.messageBox(problem);
    if (const QString warning = ClearPasswordWarning(); !warning.isEmpty())
        view.OutputText(warning + QStringLiteral("\r\n"));
    ApplySettings(fields);

    // Captures the locals by reference and reads the fields when called. That holds because both
    // event loops below run inside this function, while the locals still exist.
    auto check = [&] { cycle.CheckMail(fields.host, fields.port, fields.login, fields.password); };

    if (once) {
        // Connected before the check is queued, so its end cannot be missed. The countdown stays
        // off in this branch, so no second check starts.
        QObject::connect(&cycle, &ArchiveCycle::checkEnded, qApp,
                         [](bool completed) { QCoreApplication::exit(completed ? 0 : 1); });
        // Started from the event loop, so that its end can stop the loop.
        QTimer::singleShot(0, &cycle, check);
        return QCoreApplication::exec();
    }

    // Set before the switch goes on, as a tick with no onCheck would just put the bar back to 0.
    countdown.onCheck = check;
    countdown.setEnabled(true);
    // With the switch on, no ticking means a tick length of 0. The program says so but goes on
    // running, without checks, until it is ended.
    if (!countdown.isTicking())
        view.messageBox(QStringLiteral("No automatic checks: the update interval is not a number "
                                       "of minutes above 0. Set it with File > Properties."));
    return QCoreApplication::exec();
}
