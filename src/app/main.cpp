// ordenix-server: the main window, or with --headless the same archive
// cycle without any window.
#include "app/CheckState.h"
#include "app/Headless.h"
#include "app/frmMain.h"
#include "common/ProcessHardening.h"
#include "common/TerminalOutput.h"
#include "config/Settings.h"
#include "config/CredentialStore.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "search/ArchiveSearch.h"
#include "search/SearchIndex.h"
#include "store/ArchiveVerify.h"
#include "transfer/CopyArchive.h"
#include "transfer/Export.h"
#include "transfer/Import.h"
#include "version.h"

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include <termios.h>
#include <unistd.h>

namespace {

// Keep in step with the manual page (packaging/ordenix-server.1).
const char kUsage[] =
    "Usage: ordenix-server [debug]\n"
    "       ordenix-server --headless [--once] [--password-file FILE]\n"
    "                      [--allow-unencrypted-login] [debug]\n"
    "       ordenix-server --status [--json]\n"
    "       ordenix-server --create-archive PATH|URL\n"
    "       ordenix-server --set-archive-password URL\n"
    "       ordenix-server --copy-archive FROM TO\n"
    "       ordenix-server --verify [ARCHIVE]\n"
    "       ordenix-server --export DEST [--format eml|mbox|maildir] [--since DATE]\n"
    "                      [--until DATE] [--ids LIST] [--force] [--archive PATH]\n"
    "       ordenix-server --import PATH... [--archive PATH]\n"
    "       ordenix-server --search QUERY [--limit N] [--json] [--archive PATH]\n"
    "       ordenix-server --help | --version\n"
    "\n"
    "Archives every message of one POP3 mailbox into an archive: an SQLite file,\n"
    "or a PostgreSQL database named by a URL such as\n"
    "postgresql://user@host:5432/dbname?sslmode=verify-full (the password is\n"
    "never part of it: it comes from the keyring, see --set-archive-password, or\n"
    "from ~/.pgpass or PGPASSFILE). Without options it opens the main window.\n"
    "\n"
    "Options:\n"
    "  --headless            run the archive cycle without a window; the status\n"
    "                        log goes to standard output, checks follow the\n"
    "                        configured interval\n"
    "  --once                with --headless: one check at once, then exit\n"
    "  --password-file FILE  read the POP3 password from FILE, a regular file\n"
    "                        readable by you only (instead of the keyring)\n"
    "  --allow-unencrypted-login\n"
    "                        with --headless: send the user name and password\n"
    "                        even when the server offers no TLS (this run only)\n"
    "  --status              show when the last check ended, whether it completed,\n"
    "                        and how many messages it archived, found already\n"
    "                        present and had refused\n"
    "  --json                with --status: the same as one line of JSON; with\n"
    "                        --search: one JSON object per message and line\n"
    "  --create-archive PATH|URL\n"
    "                        create an empty archive file, or the archive's\n"
    "                        tables in an empty PostgreSQL database, and exit\n"
    "  --copy-archive FROM TO\n"
    "                        copy the archive FROM (a file or URL) into TO, made\n"
    "                        when missing: every row with its ID, source record,\n"
    "                        original and the chain, so --verify passes on the\n"
    "                        copy; run it again to resume or to add rows since\n"
    "  --set-archive-password URL\n"
    "                        read the password of the PostgreSQL archive at URL\n"
    "                        from standard input and keep it in the keyring\n"
    "  --verify [ARCHIVE]    check every kept original against its recorded hash\n"
    "                        and the chain of records (default: the archive in\n"
    "                        the settings)\n"
    "  --export DEST         write the archived messages as they came from the\n"
    "                        server (rows without a kept original are rebuilt\n"
    "                        from the stored header and body, marked with\n"
    "                        X-Ordenix-Reconstructed: yes)\n"
    "  --format FORMAT       with --export: eml (a folder of ID.eml files, the\n"
    "                        default), mbox (one mboxrd file) or maildir\n"
    "  --since DATE          with --export: rows whose RecvDate (the message's\n"
    "                        date as archived) is on or after DATE; DATE is\n"
    "                        YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS]\n"
    "  --until DATE          with --export: RecvDate on or before DATE (a bare\n"
    "                        date takes in the whole day)\n"
    "  --ids LIST            with --export: these message IDs, e.g. 5,7,10-20,100-\n"
    "  --force               with --export: overwrite existing files, or add to a\n"
    "                        Maildir that holds messages already\n"
    "  --import PATH...      store the messages of mbox files, Maildir folders,\n"
    "                        .eml files and folders of them; messages archived\n"
    "                        before (the same bytes) are not stored again\n"
    "  --search QUERY        print the messages that match QUERY, newest first: ID,\n"
    "                        date, sender and subject (words, \"phrases\", prefix*,\n"
    "                        from: to: cc: subject: category: has:attachment,\n"
    "                        before: after: on: with YYYY-MM-DD or -30d, OR, and\n"
    "                        a minus sign before a term to leave it out); builds\n"
    "                        the search index first when missing\n"
    "  --limit N             with --search: at most N messages (default 50)\n"
    "  --archive PATH        with --export, --import or --search: this archive\n"
    "                        instead of the one in the settings\n"
    "  debug                 ten progress lines per message in the status log\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Environment:\n"
    "  ORDENIX_PASSWORD_FILE    same as --password-file\n"
    "  ORDENIX_CA_FILE          extra CA certificates (PEM) trusted for the POP3\n"
    "                           server's certificate\n"
    "  ORDENIX_POP3S_PORT       a port besides 995 that speaks POP3 over implicit TLS\n"
    "  ORDENIX_POP3_TIMEOUT_MS  how long to wait for the server, in milliseconds\n"
    "                           (default 60000)\n"
    "  ORDENIX_MAX_MESSAGE_MB   largest message accepted, in MB (default 256)\n"
    "  ORDENIX_CHMLIB           the help viewer library to load instead of\n"
    "                           libchm.so.1\n"
    "\n"
    "Files:\n"
    "  ${XDG_CONFIG_HOME:-~/.config}/ordenix/Ordenix Server.ini      settings\n"
    "  ${XDG_STATE_HOME:-~/.local/state}/ordenix/last-check.json  last check\n"
    "\n"
    "Exit status:\n"
    "  0  success; with --once: the check completed (every message stored and\n"
    "     deleted from the server); what a command prints was written\n"
    "  1  with --once: the check did not complete; with --status: no check\n"
    "     recorded yet, or the record cannot be read, or its output could not\n"
    "     be written; --create-archive failed;\n"
    "     --copy-archive refused the target or stopped part way (run it again);\n"
    "     --set-archive-password could not write the keyring;\n"
    "     --verify found something broken; --export could not write every\n"
    "     message (or an original did not match its hash); --import refused a\n"
    "     file or a message; --search found nothing\n"
    "  2  wrong use: an unknown option, a missing value, a password file refused,\n"
    "     a bad date or ID list, a search query that cannot be read (or nests\n"
    "     parentheses deeper than 64 levels); --verify: the archive cannot be\n"
    "     opened, or its report could not be written; --copy-archive: the\n"
    "     source or target cannot be opened or made\n"
    "  3  --search: the archive cannot be opened or searched, or the hits\n"
    "     could not be written\n";

const char kTryHelp[] = "Try 'ordenix-server --help'.";

struct Options {
    bool headless = false;
    bool once = false;
    bool debug = false;
    bool help = false;
    bool version = false;
    bool status = false;
    bool json = false;
    bool allowUnencryptedLogin = false;
    bool createArchive = false;
    QString archivePath;
    bool copyArchive = false;
    QString copyFrom, copyTo;
    bool setArchivePassword = false;
    QString passwordUrl;
    bool verify = false;
    QString verifyPath;
    bool exportGiven = false;
    ExportOptions exportOptions;
    bool exportValueGiven = false;   // --format, --since, --until or --ids
    bool import = false;
    QStringList importPaths;
    bool search = false;
    QString searchQuery;
    int limit = 50;
    bool limitGiven = false;
    bool archiveGiven = false;
    QString archive;
    bool passwordFileGiven = false;
    QString passwordFile;
    QString error;
};

// The options that are a word alone.
struct Flag {
    const char *word;
    bool Options::*field;
};
const Flag kFlags[] = {
    {"--headless", &Options::headless},
    {"--once", &Options::once},
    {"--help", &Options::help},
    {"-h", &Options::help},
    {"--version", &Options::version},
    {"--status", &Options::status},
    {"--json", &Options::json},
    {"--allow-unencrypted-login", &Options::allowUnencryptedLogin},
    {"--import", &Options::import},
};

// `qtOptionsTaken`: the window's application has already removed its own
// options (-platform, -style, ...) from the list, so any word left that
// starts with "-" is unknown. Before that, such words are let through only
// when the window will start.
Options parse(int argc, char **argv, bool qtOptionsTaken)
{
    Options o;
    QStringList words;
    QString dashWord;    // "-x": unknown, or one of Qt's window options
    QString strayWord;   // a word that is no option: unknown, or a Qt option's value
    QStringList plainWords;   // every such word: the paths of --import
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
        const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                       [&a](const Flag &f) { return a == QLatin1String(f.word); });
        if (flag != std::end(kFlags)) {
            o.*(flag->field) = true;
        } else if (name == QLatin1String("--create-archive")) {
            o.createArchive = true;
            if (!value(&o.archivePath))
                return o;
        } else if (name == QLatin1String("--copy-archive")) {
            o.copyArchive = true;
            if (!value(&o.copyFrom))
                return o;
            if (i + 1 >= argc) {
                o.error = QStringLiteral("--copy-archive needs the archive to copy and the one to copy into");
                return o;
            }
            o.copyTo = QString::fromLocal8Bit(argv[++i]);
        } else if (name == QLatin1String("--set-archive-password")) {
            o.setArchivePassword = true;
            if (!value(&o.passwordUrl))
                return o;
        } else if (name == QLatin1String("--verify")) {
            o.verify = true;
            if (a.contains(QLatin1Char('='))) {
                o.verifyPath = a.mid(a.indexOf(QLatin1Char('=')) + 1);
            } else if (i + 1 < argc && argv[i + 1][0] != '-') {
                o.verifyPath = QString::fromLocal8Bit(argv[++i]);
            }
        } else if (name == QLatin1String("--export")) {
            o.exportGiven = true;
            if (!value(&o.exportOptions.dest))
                return o;
        } else if (name == QLatin1String("--search")) {
            o.search = true;
            if (!value(&o.searchQuery))
                return o;
        } else if (name == QLatin1String("--limit")) {
            o.limitGiven = true;
            QString text;
            if (!value(&text))
                return o;
            bool ok = false;
            o.limit = text.toInt(&ok);
            if (!ok || o.limit < 1) {
                o.error = QStringLiteral("--limit needs a whole number from 1 on, not ") + text;
                return o;
            }
        } else if (name == QLatin1String("--archive")) {
            o.archiveGiven = true;
            if (!value(&o.archive))
                return o;
        } else if (name == QLatin1String("--force")) {
            o.exportOptions.force = true;
            o.exportValueGiven = true;
        } else if (name == QLatin1String("--format") || name == QLatin1String("--since")
                   || name == QLatin1String("--until") || name == QLatin1String("--ids")) {
            QString text;
            if (!value(&text))
                return o;
            o.exportValueGiven = true;
            ExportOptions &e = o.exportOptions;
            const bool ok = name == QLatin1String("--format") ? parseExportFormat(text, &e.format, &o.error)
                            : name == QLatin1String("--since") ? parseDateBound(text, false, &e.since, &o.error)
                            : name == QLatin1String("--until") ? parseDateBound(text, true, &e.until, &o.error)
                                                               : parseIdList(text, &e.ids, &o.error);
            if (!ok)
                return o;
        } else if (name == QLatin1String("--password-file")) {
            o.passwordFileGiven = true;
            if (!value(&o.passwordFile))
                return o;
        } else if (a.startsWith(QLatin1String("--"))) {
            o.error = QStringLiteral("Unknown option ") + a;
            return o;
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            if (dashWord.isEmpty())
                dashWord = a;
        } else if (a.compare(QLatin1String("debug"), Qt::CaseInsensitive) == 0) {
            words << a;
        } else {
            plainWords << a;
            if (strayWord.isEmpty())
                strayWord = a;
        }
    }
    if (o.help || o.version)
        return o;

    o.debug = words.size() == 1;
    // Mixes of the older commands keep their own messages below.
    const int transferCommands = int(o.verify) + int(o.exportGiven) + int(o.import) + int(o.search);
    const int commands = int(o.headless) + int(o.status) + int(o.createArchive) + int(o.setArchivePassword)
                         + int(o.copyArchive) + transferCommands;
    if ((o.setArchivePassword || o.copyArchive) && commands > 1) {
        o.error = QStringLiteral("%1 takes no other command")
                      .arg(o.copyArchive ? QStringLiteral("--copy-archive") : QStringLiteral("--set-archive-password"));
        return o;
    }
    if (transferCommands > 0 && commands > 1) {
        o.error = QStringLiteral("Give only one of --headless, --status, --create-archive, --verify, "
                                 "--export, --import and --search");
        return o;
    }
    if (o.import) {
        o.importPaths = plainWords;
        strayWord.clear();
        if (o.importPaths.isEmpty()) {
            o.error = QStringLiteral("--import needs a file or folder to import");
            return o;
        }
    }
    if (o.exportValueGiven && !o.exportGiven) {
        o.error = QStringLiteral("--format, --since, --until, --ids and --force need --export");
        return o;
    }
    if (o.archiveGiven && !o.exportGiven && !o.import && !o.search) {
        o.error = QStringLiteral("--archive needs --export, --import or --search");
        return o;
    }
    if (o.limitGiven && !o.search) {
        o.error = QStringLiteral("--limit needs --search");
        return o;
    }
    const bool transfer = o.verify || o.exportGiven || o.import || o.search;
    if (transfer && (o.once || (o.json && !o.search) || o.allowUnencryptedLogin || o.passwordFileGiven
                     || !words.isEmpty())) {
        o.error = QStringLiteral("--verify, --export, --import and --search take no window or check options");
        return o;
    }
    const bool window = !o.headless && !o.createArchive && !o.status && !o.setArchivePassword && !o.copyArchive
                        && !transfer;
    const bool qtMayTake = window && !qtOptionsTaken;
    if (!dashWord.isEmpty() && !qtMayTake)
        o.error = QStringLiteral("Unknown option ") + dashWord;
    else if (!strayWord.isEmpty() && !qtMayTake)
        o.error = QStringLiteral("Unknown argument ") + strayWord;
    else if (words.size() > 1)
        o.error = QStringLiteral("debug is given more than once");
    else if (o.once && !o.headless)
        o.error = QStringLiteral("--once needs --headless");
    else if (o.allowUnencryptedLogin && !o.headless)
        o.error = QStringLiteral("--allow-unencrypted-login needs --headless "
                                 "(in the window it is a setting under File > Properties)");
    else if (o.json && !o.status && !o.search)
        o.error = QStringLiteral("--json needs --status or --search");
    else if (o.status && (o.headless || o.createArchive || o.passwordFileGiven || !words.isEmpty()))
        o.error = QStringLiteral("--status takes no other option than --json");
    return o;
}

void printError(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

int usageError(const QString &text)
{
    // It may hold a word of the command line: a name with a line end in
    // it prints no second line.
    printError(printableText(text));
    std::fprintf(stderr, "%s\n", kTryHelp);
    return 2;
}

// The archive named in the settings (the packed properties of the INI
// file), read without the password and the keyring.
QString settingsArchivePath()
{
    const QString packed = ReadStoreText(QStringLiteral(ORDENIX_PRODUCT_NAME),
                                         QStringLiteral("InternetMailProperties"),
                                         QStringLiteral("ciPackedProperties"));
    if (packed.isEmpty())
        return {};
    UnpackProperties(packed);
    mailSettings().Password.clear();
    return mailSettings().DatabasePath;
}

// Export, import, verify and search: the archive given, or the one in the
// settings.
int transferCommand(const Options &o)
{
    QString archive = o.verify ? o.verifyPath : o.archive;
    if (archive.isEmpty())
        archive = settingsArchivePath();
    if (archive.isEmpty())
        return usageError(QStringLiteral("No archive is set in the settings; name one (%1).")
                              .arg(o.verify ? QStringLiteral("--verify ARCHIVE") : QStringLiteral("--archive PATH")));
    if (o.verify)
        return verifyArchiveCommand(archive);
    if (o.exportGiven) {
        ExportOptions e = o.exportOptions;
        e.maxMessageBytes = MaxMessageBytes();
        return exportCommand(archive, e);
    }
    if (o.search)
        return searchCommand(archive, o.searchQuery, o.limit, o.json, stdout);
    return importCommand(o.importPaths, archive, MaxMessageBytes());
}

// The keyring's passwords of PostgreSQL archives for the terminal commands
// (the window and the daemon read them at the start of each check, without
// waiting: UseSettingsForChecks). The keyring is asked from the main thread
// only (its calls wait in a local event loop); other threads get what was
// read there. Only a password read is kept (archivePasswordFor gives it
// from then on): no entry, a locked keyring or one that did not answer is
// asked again the next time.
QString keyringArchivePassword(const ArchiveLocation &location)
{
    if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread())
        return {};
    const CredentialStore::ReadResult r = CredentialStore::readPassword(archivePasswordKey(location));
    if (r.status != CredentialStore::Status::Ok)
        return {};
    keepArchivePassword(location, r.password);
    return r.password;
}

// --set-archive-password: the password from standard input (not shown on a
// terminal) into the keyring entry of the database.
int setArchivePasswordCommand(const QString &url)
{
    QString error;
    const std::optional<ArchiveLocation> location = parseArchiveLocation(url, &error);
    if (!location)
        return usageError(error);
    if (!location->isPostgres())
        return usageError(QStringLiteral("--set-archive-password needs a postgresql:// URL, not a file"));
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password for %s: ", location->displayName().toLocal8Bit().constData());
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    for (int c; (c = std::getchar()) != EOF && c != '\n';)
        line.append(char(c));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    if (line.endsWith('\r'))
        line.chop(1);
    QString password = QString::fromLocal8Bit(line);
    line.fill('\0');
    if (password.isEmpty()) {
        printError(QStringLiteral("No password was given; the keyring was left unchanged."));
        return 1;
    }
    QString reason;
    const CredentialStore::Status status =
        CredentialStore::writePassword(archivePasswordKey(*location), password, &reason);
    password.fill(QLatin1Char('\0'));
    if (status != CredentialStore::Status::Ok) {
        printError(QStringLiteral("The password could not be kept in the keyring: %1").arg(reason));
        return 1;
    }
    std::fprintf(stderr, "The password of %s is in the keyring.\n", location->displayName().toLocal8Bit().constData());
    return 0;
}

int showStatus(bool json)
{
    QString error;
    const std::optional<CheckRecord> record = ReadCheckState(&error);
    if (!record) {
        printError(error);
        return 1;
    }
    std::fputs(FormatCheckState(*record, json).toLocal8Bit().constData(), stdout);
    return outputWritten(stdout) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything can hold the password: no core file, no debugger.
    MakeProcessUndumpable();

    // Mistakes in the options are reported before anything needs a display.
    Options o = parse(argc, argv, false);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return outputWritten(stdout) ? 0 : 1;
    }
    if (o.version) {
        std::printf("%s %s\n", ORDENIX_PRODUCT_NAME, ORDENIX_VERSION_STRING);
        return outputWritten(stdout) ? 0 : 1;
    }
    if (!o.error.isEmpty())
        return usageError(o.error);
    if (o.status)
        return showStatus(o.json);

    // The window's application takes its own options (-platform, ...) out of
    // the argument list; what is left decides the debug word.
    std::unique_ptr<QCoreApplication> app;
    const bool transfer = o.verify || o.exportGiven || o.import || o.search;
    if (!o.headless && !o.createArchive && !o.setArchivePassword && !o.copyArchive && !transfer) {
        QGuiApplication::setDesktopFileName(QStringLiteral("ordenix-server"));
        app = std::make_unique<QApplication>(argc, argv);
        o = parse(argc, argv, true);
        if (!o.error.isEmpty())
            return usageError(o.error);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    // A PostgreSQL archive's password: the keyring's entry, if it has one.
    setArchivePasswordSource(keyringArchivePassword);
    if (o.setArchivePassword)
        return setArchivePasswordCommand(o.passwordUrl);
    // A new archive gets its search index from the first row on.
    if (o.createArchive)
        return createArchiveCommand(o.archivePath, installSearchIndex);
    if (o.copyArchive)
        return copyArchiveCommand(o.copyFrom, o.copyTo, stderr, installSearchIndex);
    if (transfer)
        return transferCommand(o);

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

    if (o.headless)
        return runHeadless(o.once, o.debug, o.allowUnencryptedLogin);

    frmMain window;
    window.cycle.debug = o.debug;
    window.startUp();
    window.show();
    return app->exec();
}
