// ordenix-server: the main window, or with --headless the same archive
// cycle without any window.
#include "app/Headless.h"
#include "app/frmMain.h"
#include "config/Settings.h"

#ifdef ORDENIX_HAVE_STORE
#include "store/ArchiveDatabase.h"
#endif

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace {

const char kUsage[] =
    "Usage: ordenix-server [--headless [--once]] [--password-file FILE] [debug]\n"
    "       ordenix-server --create-archive PATH\n"
    "\n"
    "  --headless            run the archive cycle without a window; the status\n"
    "                        log goes to standard output\n"
    "  --once                with --headless: one check at once, then exit\n"
    "                        (status 0 when every message was archived)\n"
    "  --password-file FILE  read the POP3 password from FILE (readable by you only);\n"
    "                        also the environment variable ORDENIX_PASSWORD_FILE\n"
    "  --create-archive PATH create an empty archive file and exit\n"
    "  debug                 ten progress lines per message in the status log\n";

struct Options {
    bool headless = false;
    bool once = false;
    bool debug = false;
    bool help = false;
    bool createArchive = false;
    QString archivePath;
    bool passwordFileGiven = false;
    QString passwordFile;
    QString error;
};

Options parse(int argc, char **argv)
{
    Options o;
    QStringList words;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        auto value = [&](QString *out) {
            const int eq = int(a.indexOf(QLatin1Char('=')));
            if (eq > 0) {
                *out = a.mid(eq + 1);
                return true;
            }
            if (i + 1 >= argc) {
                o.error = a + QStringLiteral(" needs a value");
                return false;
            }
            *out = QString::fromLocal8Bit(argv[++i]);
            return true;
        };
        const QString name = a.section(QLatin1Char('='), 0, 0);
        if (!a.startsWith(QLatin1String("--"))) {
            words << a;
        } else if (a == QLatin1String("--headless")) {
            o.headless = true;
        } else if (a == QLatin1String("--once")) {
            o.once = true;
        } else if (a == QLatin1String("--help")) {
            o.help = true;
        } else if (name == QLatin1String("--create-archive")) {
            o.createArchive = true;
            if (!value(&o.archivePath))
                return o;
        } else if (name == QLatin1String("--password-file")) {
            o.passwordFileGiven = true;
            if (!value(&o.passwordFile))
                return o;
        } else {
            o.error = QStringLiteral("Unknown option ") + a;
            return o;
        }
    }
    o.debug = words.size() == 1 && words.first().toLower() == QLatin1String("debug");
    if (o.once && !o.headless)
        o.error = QStringLiteral("--once needs --headless");
    return o;
}

void printError(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char **argv)
{
    // Mistakes in the options are reported before anything needs a display.
    Options o = parse(argc, argv);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!o.error.isEmpty()) {
        printError(o.error);
        std::fputs(kUsage, stderr);
        return 2;
    }

    // The window's application takes its own options (-platform, ...) out of
    // the argument list; what is left decides the debug word.
    std::unique_ptr<QCoreApplication> app;
    if (!o.headless && !o.createArchive) {
        app = std::make_unique<QApplication>(argc, argv);
        o = parse(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    if (o.createArchive) {
#ifdef ORDENIX_HAVE_STORE
        return createArchiveCommand(o.archivePath);
#else
        printError(QStringLiteral("This build cannot create archives."));
        return 1;
#endif
    }

#ifdef ORDENIX_HAVE_CONFIG
    const QString passwordFile = o.passwordFileGiven
        ? o.passwordFile
        : qEnvironmentVariable("ORDENIX_PASSWORD_FILE");
    if (o.passwordFileGiven || !passwordFile.isEmpty()) {
        QString error;
        if (passwordFile.isEmpty() || !SetPasswordFile(passwordFile, &error)) {
            printError(error.isEmpty() ? QStringLiteral("No password file given.") : error);
            return 2;
        }
    }
#endif

    if (o.headless)
        return runHeadless(o.once, o.debug);

    frmMain window;
    window.cycle.debug = o.debug;
    window.startUp();
    window.show();
    return app->exec();
}
