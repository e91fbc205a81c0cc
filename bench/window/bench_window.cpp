// The window during a check of a large batch: how long its event loop is
// held at most while the batch is retrieved and archived, and on which
// thread the program is when it syncs the archive (printed, for strace to
// be matched against).
//
// Usage: bench_window --password-file FILE [--timeout SECONDS]
// The settings (server, login, archive) are the program's own INI file
// under XDG_CONFIG_HOME. Runs one check (the Update button) and prints:
//   pid P main-tid T
//   check completed|failed in S s
//   event loop: longest gap G ms at +A s, gaps over 50 ms N, over 200 ms M
//   log: the last lines of the status log
// Exit status 0 when the check completed.
#include "app/frmMain.h"
#include "config/Settings.h"
#include "help/HelpController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

class PrintedBoxes : public MessageBoxes
{
public:
    void messageBox(QWidget *, const QString &text, std::function<void()> closed) override
    {
        std::fprintf(stderr, "message box: %s\n", qPrintable(text));
        if (closed)
            closed();
    }
};

class NoHelpInstall : public HelpEffects
{
public:
    bool askToInstall(QWidget *, const QString &, const QString &) override { return false; }
    void showMessage(QWidget *, const QString &text, const QString &) override
    {
        std::fprintf(stderr, "help: %s\n", qPrintable(text));
    }
    bool startInstaller(const QString &) override { return false; }
    void endProgram() override {}
};

class KeepRunning : public ProgramEnd
{
public:
    void endProgram(int code) override { std::fprintf(stderr, "program end asked: %d\n", code); }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QString passwordFile;
    int timeoutSeconds = 900;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--password-file"))
            passwordFile = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--timeout"))
            timeoutSeconds = args.at(i + 1).toInt();
    }
    if (!passwordFile.isEmpty()) {
        QString error;
        if (!SetPasswordFile(passwordFile, &error)) {
            std::fprintf(stderr, "bench_window: %s\n", qPrintable(error));
            return 2;
        }
    }

    PrintedBoxes boxes;
    NoHelpInstall help;
    KeepRunning end;
    frmMain::Effects effects;
    effects.messageBoxes = &boxes;
    effects.help = &help;
    effects.programEnd = &end;
    frmMain window(effects);
    window.startUp();
    window.show();

    std::printf("pid %lld main-tid %lld\n", qint64(getpid()), qint64(syscall(SYS_gettid)));
    std::fflush(stdout);

    // A tick every millisecond on the window's thread: the time between two
    // ticks is how long the event loop was held.
    QElapsedTimer clock;
    qint64 last = -1;
    qint64 longest = 0;
    qint64 longestAt = 0;
    int over50 = 0;
    int over200 = 0;
    bool measuring = false;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (measuring && last >= 0) {
            const qint64 gap = now - last;
            if (gap > longest) {
                longest = gap;
                longestAt = now;
            }
            if (gap > 50'000'000)
                ++over50;
            if (gap > 200'000'000)
                ++over200;
        }
        last = now;
    });

    bool completed = false;
    qint64 took = 0;
    QObject::connect(&window.cycle, &ArchiveCycle::checkEnded, &app, [&](bool ok) {
        if (!measuring)
            return;
        measuring = false;
        completed = ok;
        took = clock.nsecsElapsed();
        app.quit();
    });
    QTimer::singleShot(300, &app, [&] {
        clock.start();
        last = -1;
        measuring = true;
        tick.start();
        window.cmdUpdate_Click();
    });
    QTimer::singleShot(timeoutSeconds * 1000, &app, [&] {
        std::fprintf(stderr, "bench_window: no end of the check within %d s\n", timeoutSeconds);
        app.exit(3);
    });
    const int rc = app.exec();

    std::printf("check %s in %.2f s\n", completed ? "completed" : "failed", double(took) / 1e9);
    std::printf("event loop: longest gap %.1f ms at +%.2f s, gaps over 50 ms %d, over 200 ms %d\n",
                double(longest) / 1e6, double(longestAt) / 1e9, over50, over200);
    const QStringList lines = window.txtOutput->toPlainText().split(QLatin1Char('\n'));
    for (qsizetype i = qMax<qsizetype>(0, lines.size() - 6); i < lines.size(); ++i)
        std::printf("log: %s\n", qPrintable(lines.at(i)));
    std::fflush(stdout);
    // As the program ends: no destructors for what the check left running.
    std::_Exit(rc != 0 ? rc : (completed ? 0 : 1));
}
