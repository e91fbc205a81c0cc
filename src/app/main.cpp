// ordenix-server: the main window, or with --headless the same archive
// cycle without any window.
#include "app/CheckState.h"
#include "app/AuthorizeCommand.h"
#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/frmMain.h"
#include "common/ProcessHardening.h"
#include "common/TerminalOutput.h"
#include "config/Settings.h"
#include "config/CredentialStore.h"
#include "config/RefreshTokens.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "search/ArchiveSearch.h"
#include "search/AttachmentIndex.h"
#include "search/SearchIndex.h"
#include "store/ArchiveVerify.h"
#include "transfer/CopyArchive.h"
#include "transfer/Export.h"
#include "transfer/Import.h"
#include "version.h"

#include <QApplication>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QMetaObject>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <variant>

#include <termios.h>
#include <unistd.h>

namespace {

// Keep in step with the manual page (packaging/ordenix-server.1).
const char kUsage[] =
    "Usage: ordenix-server [debug]\n"
    "       ordenix-server --headless [--once] [--password-file FILE]\n"
    "                      [--token-file FILE] [--allow-unencrypted-login] [debug]\n"
    "       ordenix-server --status [--json] [--history [N]]\n"
    "       ordenix-server --authorize [--device] [--token-file FILE]\n"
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
    "  --token-file FILE     keep the OAuth 2.0 refresh token in FILE (mode 0600,\n"
    "                        yours only) instead of the keyring\n"
    "  --allow-unencrypted-login\n"
    "                        with --headless: send the user name and password\n"
    "                        even when the server offers no TLS (this run only)\n"
    "  --status              show when the last check ended, whether it completed,\n"
    "                        and how many messages it archived, found already\n"
    "                        present and had refused\n"
    "  --history [N]         with --status: the last N checks instead (default\n"
    "                        20), newest first, one line each\n"
    "  --authorize           sign the account of the settings in with its OAuth 2.0\n"
    "                        provider (the [OAuth2] settings): prints an address\n"
    "                        to open in a browser (opened for you on a desktop)\n"
    "                        and keeps the refresh token\n"
    "  --device              with --authorize: sign in on another device with a\n"
    "                        code (for a machine without a browser)\n"
    "  --json                with --status: the same as one line of JSON (with\n"
    "                        --history: one per check and line); with\n"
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
    "  ORDENIX_TOKEN_FILE       same as --token-file\n"
    "  ORDENIX_CA_FILE          extra CA certificates (PEM) trusted for the POP3\n"
    "                           server's and the OAuth 2.0 provider's certificates\n"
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
    "  ${XDG_STATE_HOME:-~/.local/state}/ordenix/checks.jsonl     the last 10000 checks\n"
    "\n"
    "Exit status:\n"
    "  0  success; with --once: the check completed (every message stored and\n"
    "     deleted from the server); what a command prints was written\n"
    "  1  with --once: the check did not complete; with --status: no check\n"
    "     recorded yet, or the record cannot be read, or its output could not\n"
    "     be written; --authorize: the sign-in was refused, expired, timed out,\n"
    "     came back with a state not its own, or the token could not be kept;\n"
    "     --create-archive failed;\n"
    "     --copy-archive refused the target or stopped part way (run it again);\n"
    "     --set-archive-password could not write the keyring;\n"
    "     --verify found something broken; --export could not write every\n"
    "     message (or an original did not match its hash); --import refused a\n"
    "     file or a message; --search found nothing\n"
    "  2  wrong use: an unknown option, a missing value, a password file refused,\n"
    "     --authorize without a provider or account set,\n"
    "     a bad date or ID list, a search query that cannot be read (or nests\n"
    "     parentheses deeper than 64 levels); --verify: the archive cannot be\n"
    "     opened, or its report could not be written; --copy-archive: the\n"
    "     source or target cannot be opened or made\n"
    "  3  --search: the archive cannot be opened or searched, or the hits\n"
    "     could not be written\n";

const char kTryHelp[] = "Try 'ordenix-server --help'.";

// The text goes through "%s", so a percent sign in a path or a server's message is printed as it
// stands. It is written unfiltered apart from the local encoding: a caller whose text may hold a
// word of the command line passes it through printableText first, as usageError does.
void printError(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// Returns the status for wrong use, 2 in the usage text, so that a caller can report and leave in
// one step with `return usageError(...)`.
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
    // An empty result means that no settings have been stored; the function then gives an empty
    // path, which archiveOrSettings reports as "No archive is set".
    const QString packed = ReadStoreText(QStringLiteral(ORDENIX_PRODUCT_NAME),
                                         QStringLiteral("InternetMailProperties"),
                                         QStringLiteral("ciPackedProperties"));
    if (packed.isEmpty())
        return {};
    // Unpacking fills the settings shared by the whole process, not a local copy, so calling this
    // function replaces whatever mailSettings() held before.
    UnpackProperties(packed);
    // Only the path is wanted here, so a password that came out of the packed text is dropped from
    // the shared settings at once.
    mailSettings().Password.clear();
    return mailSettings().DatabasePath;
}

// The archive a terminal command works on: the one given, else the one in
// the settings. False, after saying so, when neither names one; `hint` is
// how to name it.
bool archiveOrSettings(const QString &given, const char *hint, QString *archive)
{
    *archive = given.isEmpty() ? settingsArchivePath() : given;
    // A path that was given is taken as it is and the settings are then not read at all. Whether
    // the archive exists or opens is left to the command.
    if (!archive->isEmpty())
        return true;
    // The hint is the part of the syntax that fits the command: --verify takes the archive as its
    // own value, the others take it with --archive PATH. The status of usageError is not used
    // here; run() returns the same 2 when it gets false.
    usageError(QStringLiteral("No archive is set in the settings; name one (%1).").arg(QLatin1String(hint)));
    return false;
}

// The keyring's passwords of the PostgreSQL archives among `archives`, for
// the terminal commands (the window and the daemon read them at the start
// of each check: UseSettingsForChecks). Read one after another without
// waiting; a password read is kept (archivePasswordFor gives it from then
// on, to any thread); no entry, a locked keyring or one that did not answer
// leaves libpq's own files. Then `then` runs, from the event loop.
void readArchivePasswords(QStringList archives, std::function<void()> then)
{
    // The end of the chain: each answer calls this function again with one archive fewer. For {A,
    // B} it asks for A, then with {B} for B, then with {} it runs `then`, so `then` runs once and
    // after the last answer.
    if (archives.isEmpty()) {
        then();
        return;
    }
    // The list came by value, so taking the first entry shortens only this call's copy; the
    // callback below captures what is left of it.
    const QString archive = archives.takeFirst();
    // The callback ignores the password it is handed, so a missing entry moves the chain on just
    // as a found one does, and the command still gets its chance to connect by other means.
    ObtainArchivePassword(archive, [archives, then](const QString &) { readArchivePasswords(archives, then); });
}

// Runs `command` once the keyring has given the passwords of the PostgreSQL
// archives among `archives`; its exit status. Without such an archive it
// runs at once.
int afterArchivePasswords(QCoreApplication &app, const QStringList &archives, const std::function<int()> &command)
{
    if (std::none_of(archives.begin(), archives.end(), isArchiveUrl))
        return command();
    // As long as the keyring was ever waited for here.
    CredentialStore::setBackgroundTimeoutMs(CredentialStore::timeoutMs());
    // Queued, so that the chain starts only once app.exec() is running. Were it started directly
    // and answered at once, app.exit() would come before the loop it should end, and exec() would
    // then wait for good. The command runs inside this loop, and its result becomes the loop's
    // exit code.
    QMetaObject::invokeMethod(
        &app, [&app, archives, command] { readArchivePasswords(archives, [&app, command] { app.exit(command()); }); },
        Qt::QueuedConnection);
    // Returns the number passed to app.exit(), which is the command's own status, so the caller
    // sees no difference between this way and the direct call above.
    return app.exec();
}

// --set-archive-password: the password from standard input (not shown on a
// terminal) into the keyring entry of the database.
int setArchivePasswordCommand(QCoreApplication &app, const QString &url)
{
    // Filled when the URL cannot be read; it then becomes the message of the usage error, and
    // nothing is asked on the terminal.
    QString error;
    const std::optional<ArchiveLocation> location = parseArchiveLocation(url, &error);
    if (!location)
        return usageError(error);
    // A plain file path parses as a location too, but has no database password to keep, so it is
    // turned away before the prompt.
    if (!location->isPostgres())
        return usageError(QStringLiteral("--set-archive-password needs a postgresql:// URL, not a file"));
    // With a pipe or a file as standard input there is no prompt and no change of terminal
    // settings, so a script can feed the password in.
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        // The prompt goes to standard error, as do the other messages of this command; nothing
        // here writes to standard output.
        std::fprintf(stderr, "Password for %s: ", location->displayName().toLocal8Bit().constData());
        // The prompt has no line end, so it is flushed to be on the screen before the read below
        // blocks.
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        // A copy with only ECHO cleared: line editing, such as erasing a character, keeps working
        // while the typed text stays hidden. `saved` is left untouched, as it is what gets
        // restored after the read.
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    // `c` is an int so that EOF stays distinct from a byte of value 0xFF. Reading ends at the
    // first line end, which is not kept, or at the end of the input; further lines are ignored.
    for (int c; (c = std::getchar()) != EOF && c != '\n';)
        line.append(char(c));
    // The terminal's own settings come back before any later message or return. The Enter that
    // ended the password was not shown either, so a line end is written in its place and the next
    // message starts on a fresh line.
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    // Input with CR LF line ends leaves a CR behind: "secret\r\n" was read as "secret\r" and
    // becomes "secret". One CR at most is removed, and other white space counts as part of the
    // password.
    if (line.endsWith('\r'))
        line.chop(1);
    QString password = QString::fromLocal8Bit(line);
    // The raw bytes are overwritten as soon as they have been decoded; from here on the password
    // is used from the QString alone.
    line.fill('\0');
    // An empty line or an input that ends at once must not replace a stored password with an empty
    // one. The status is 1, not 2, as the command line itself was right.
    if (password.isEmpty()) {
        printError(QStringLiteral("No password was given; the keyring was left unchanged."));
        return 1;
    }
    // As long as the keyring was ever waited for here.
    CredentialStore::setBackgroundTimeoutMs(CredentialStore::timeoutMs());
    // The write is queued for the same reason as in afterArchivePasswords: its callback ends the
    // event loop, which has to be running by then. The references to `password` and `location`
    // stay valid, because this function does not return before exec() does.
    QMetaObject::invokeMethod(
        &app,
        [&app, &password, &location] {
            CredentialStore::writePasswordInBackground(
                archivePasswordKey(*location), password,
                [&app, &location](CredentialStore::Status status, const QString &reason) {
                    // Both branches have to call app.exit(); a path without it would leave the
                    // command waiting in exec() after the keyring has answered.
                    if (status != CredentialStore::Status::Ok) {
                        printError(QStringLiteral("The password could not be kept in the keyring: %1").arg(reason));
                        app.exit(1);
                        return;
                    }
                    std::fprintf(stderr, "The password of %s is in the keyring.\n",
                                 location->displayName().toLocal8Bit().constData());
                    app.exit(0);
                });
        },
        Qt::QueuedConnection);
    const int status = app.exec();
    // Overwritten only after the loop has ended, since the queued call reads the password by
    // reference while the loop runs.
    password.fill(QLatin1Char('\0'));
    return status;
}

// --status: the attachments of the settings' archive after the record, as a
// line or as the key "attachments" of its JSON object. The archive is only
// read; one that cannot be opened is said so, and the record shown anyway.
QString withAttachmentCounts(const QString &record, const QString &archive, bool json)
{
    // `counts`, `error` and `read` are filled by the lambda below, whichever way it is run; `read`
    // then decides what is added to the record.
    PartCounts counts;
    QString error;
    bool read = false;
    // The 0 is there only to fit the int() that afterArchivePasswords expects; the real outcome is
    // in `read`.
    const auto readCounts = [&] {
        read = readAttachmentCounts(archive, &counts, &error);
        return 0;
    };
    // main() runs --status before it creates an application, so for a PostgreSQL archive one is
    // made here, for this block only. If an application exists already, a second one must not be
    // made, and the counts are read directly.
    if (isArchiveUrl(archive) && !QCoreApplication::instance()) {
        // The keyring may hold the archive's password: it answers from an event loop.
        static char name[] = "ordenix-server";
        // QCoreApplication keeps references to the count and the argument array, so they have to
        // outlive it; being static, they do.
        static char *args[] = {name, nullptr};
        static int count = 1;
        QCoreApplication app(count, args);
        // Returns only after readCounts has run in the event loop, so `read` and `counts` are
        // settled below. The returned status is always the 0 of readCounts and is dropped.
        afterArchivePasswords(app, {archive}, readCounts);
    } else {
        readCounts();
    }
    // The formatted record is parsed back into an object, gets one more key and is written out
    // again, so the output stays a single JSON object and not two.
    if (json) {
        QJsonObject o = QJsonDocument::fromJson(record.toUtf8()).object();
        QJsonObject a;
        if (read) {
            a.insert(QStringLiteral("indexed"), counts.indexed);
            a.insert(QStringLiteral("waiting"), counts.waiting);
            a.insert(QStringLiteral("unsupported"), counts.unsupported);
            a.insert(QStringLiteral("failed"), counts.failed);
            a.insert(QStringLiteral("messagesWaiting"), counts.messagesWaiting);
        } else {
            // When the archive could not be read the object holds `error` and no counts, so a
            // script can tell a failure from an archive with zero attachments.
            a.insert(QStringLiteral("error"), error);
        }
        o.insert(QStringLiteral("attachments"), a);
        // Compact output puts the object on one line but ends without a line end, so one is added.
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
    }
    // The error goes through printableText so that a message of several lines cannot break the
    // one-line form. In the JSON branch the quoting of strings takes care of that.
    if (!read)
        return record
               + QStringLiteral("Attachments:     unknown, the archive could not be read: %1\n").arg(printableText(error));
    return record + QStringLiteral("Attachments:     %1 indexed, %2 waiting, %3 unsupported, %4 failed; "
                                   "%5 messages not yet listed\n")
                        .arg(counts.indexed)
                        .arg(counts.waiting)
                        .arg(counts.unsupported)
                        .arg(counts.failed)
                        .arg(counts.messagesWaiting);
}

// The status depends on the record of the last check and on the output alone: an archive that
// cannot be opened changes the attachments part of the text, but not the exit status.
int showStatus(bool json)
{
    QString error;
    const std::optional<CheckRecord> record = ReadCheckState(&error);
    if (!record) {
        printError(error);
        return 1;
    }
    QString text = FormatCheckState(*record, json);
    const QString archive = settingsArchivePath();
    // Without an archive in the settings the record is printed as it is, with no attachments line
    // or key.
    if (!archive.isEmpty())
        text = withAttachmentCounts(text, archive, json);
    std::fputs(text.toLocal8Bit().constData(), stdout);
    // Text handed to stdout may still sit in its buffer, so success is reported only once
    // outputWritten confirms it; otherwise a script could take cut-off output for a full answer.
    return outputWritten(stdout) ? 0 : 1;
}

// The password file of --password-file or ORDENIX_PASSWORD_FILE, for the
// window and --headless. False, after saying why, when it is refused.
bool usePasswordFile(const CommandLine::Parsed &p)
{
    // The option wins over the environment variable, even when the option's value is empty.
    const QString passwordFile = p.passwordFileGiven ? p.passwordFile : qEnvironmentVariable("ORDENIX_PASSWORD_FILE");
    // Neither was named, which is no error: no password file is set. An empty
    // ORDENIX_PASSWORD_FILE counts as not set.
    if (!p.passwordFileGiven && passwordFile.isEmpty())
        return true;
    QString error;
    // An empty value gets this far only from the option. `--password-file ""` skips
    // SetPasswordFile, leaves `error` empty and so gets the message "No password file given."
    // below.
    if (!passwordFile.isEmpty() && SetPasswordFile(passwordFile, &error))
        return true;
    printError(error.isEmpty() ? QStringLiteral("No password file given.") : error);
    return false;
}

// Inherits from each lambda it is built from and joins their call operators into one overload set,
// from which std::visit picks by the type of the command. A command type that no lambda accepts is
// then a compile error. F is deduced from the braces at the point of use.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// --status --history N: the last `count` checks, newest first.
int showHistory(int count, bool json)
{
    QString error;
    const QList<CheckRecord> records = ReadCheckHistory(count, &error);
    // An empty list stands both for a history that could not be read and for one with no checks
    // yet; the error text tells them apart. Both end with status 1.
    if (records.isEmpty()) {
        printError(error.isEmpty() ? QStringLiteral("No check has been recorded yet.") : error);
        return 1;
    }
    QString text;
    // The lines are joined without a separator, so each has to bring its own line end from
    // FormatHistoryLine.
    for (const CheckRecord &r : records)
        text += FormatHistoryLine(r, json);
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return outputWritten(stdout) ? 0 : 1;
}

// A count above 0 asks for the history, anything else for the last check alone. It takes no
// application, because main() calls it before one exists.
int statusCommand(const CommandLine::Status &c)
{
    return c.history > 0 ? showHistory(c.history, c.json) : showStatus(c.json);
}

// Runs the command of the command line; its exit status. The window's
// application is `app`.
int run(const CommandLine::Parsed &p, QCoreApplication &app)
{
    using namespace CommandLine;
    // The shared frame of the commands that work on one archive: find its path, read its password
    // if it is a URL, then call `command` with the path. Capturing the locals by reference is fine
    // even when an event loop is used, as afterArchivePasswords returns only after the command has
    // run.
    const auto onArchive = [&app](const QString &given, const char *hint, auto command) {
        QString archive;
        if (!archiveOrSettings(given, hint, &archive))
            return 2;
        return afterArchivePasswords(app, {archive}, [&] { return command(archive); });
    };
    // The lambdas hold references into `p`, which therefore has to stay alive until the command
    // has ended; main() keeps it until it returns.
    return std::visit(
        Overloaded{
            [](const Status &c) { return statusCommand(c); },
            [&](const Authorize &c) { return authorizeCommand(app, c.device); },
            [&](const SetArchivePassword &c) { return setArchivePasswordCommand(app, c.url); },
            // A new archive gets its search index from the first row on.
            [&](const CreateArchive &c) {
                return afterArchivePasswords(app, {c.archive},
                                             [&c] { return createArchiveCommand(c.archive, installSearchIndex); });
            },
            [&](const CopyArchive &c) {
                // Either side may be a URL, so both are offered to the keyring step, the source
                // first; the copy starts when both have been answered.
                return afterArchivePasswords(app, {c.from, c.to}, [&c] {
                    return copyArchiveCommand(c.from, c.to, stderr, installSearchIndex);
                });
            },
            [&](const Verify &c) {
                return onArchive(c.archive, "--verify ARCHIVE",
                                 [](const QString &archive) { return verifyArchiveCommand(archive); });
            },
            [&](const Export &c) {
                return onArchive(c.archive, "--archive PATH", [&c](const QString &archive) {
                    // A copy, since the parsed command is const. The size limit is not among the
                    // options taken from the command line: it comes from MaxMessageBytes(), the
                    // same limit that --import uses.
                    ExportOptions e = c.options;
                    e.maxMessageBytes = MaxMessageBytes();
                    return exportCommand(archive, e);
                });
            },
            [&](const Search &c) {
                return onArchive(c.archive, "--archive PATH", [&c](const QString &archive) {
                    return searchCommand(archive, c.query, c.limit, c.json, stdout);
                });
            },
            [&](const Import &c) {
                return onArchive(c.archive, "--archive PATH", [&c](const QString &archive) {
                    // The search index catches up with the new rows at the end,
                    // then their attachments are listed and read.
                    const auto words = searchIndexCatchUp(stderr, true);
                    // The step handed to importCommand captures `words` and the path by value, so
                    // it depends on no local of this lambda. The order inside matters: the words
                    // of the new rows come first, then the attachments.
                    return importCommand(c.paths, archive, MaxMessageBytes(), [words, archive](QSqlDatabase db) {
                        words(db);
                        indexAttachmentsOnTerminal(archive, stderr, true);
                    });
                });
            },
            [&](const Headless &c) {
                // The reason has been printed by then, so only the status for wrong use is left to
                // return, and no check is started.
                if (!usePasswordFile(p))
                    return 2;
                return runHeadless(c.once, c.debug, c.allowUnencryptedLogin);
            },
            [&](const Window &c) {
                if (!usePasswordFile(p))
                    return 2;
                frmMain window;
                // Set before startUp(), so that whatever the start sets going already finds the
                // debug choice in place.
                window.cycle.debug = c.debug;
                window.startUp();
                window.show();
                // The window is a local object and lives exactly as long as this loop; it is
                // destroyed before the application, which main() owns.
                return app.exec();
            },
        },
        p.command);
}

} // namespace

// Works from the cheapest answer to the dearest: help, version, option errors and --status are
// settled without an application object here, and only then is one made for run(). Thus a wrong
// option or --help gives its answer on a machine without a display too.
int main(int argc, char **argv)
{
    // Before anything can hold the password: no core file, no debugger.
    MakeProcessUndumpable();

    // Mistakes in the options are reported before anything needs a display.
    CommandLine::Parsed p = CommandLine::parse(argc, argv, false);
    // Help and version are looked at before the error, so either of them, once set, is answered
    // even if the parser has also noted a mistake.
    if (p.help) {
        std::fputs(kUsage, stdout);
        return outputWritten(stdout) ? 0 : 1;
    }
    if (p.version) {
        std::printf("%s %s\n", ORDENIX_PRODUCT_NAME, ORDENIX_VERSION_STRING);
        return outputWritten(stdout) ? 0 : 1;
    }
    if (!p.error.isEmpty())
        return usageError(p.error);
    // Set before any command is started, so that --authorize, --headless and the window all find
    // the chosen token file.
    if (p.tokenFileGiven)
        SetTokenFile(p.tokenFile);
    // Handled apart from run(), so that reading the record needs no application;
    // withAttachmentCounts makes a short-lived one if the archive is a PostgreSQL database.
    if (const auto *status = std::get_if<CommandLine::Status>(&p.command))
        return statusCommand(*status);

    // The window's application takes its own options (-platform, ...) out of
    // the argument list; what is left decides the debug word.
    std::unique_ptr<QCoreApplication> app;
    // Only the window needs QApplication and with it a display; the other commands get a
    // QCoreApplication, which is enough for the event loop that the keyring needs.
    if (std::holds_alternative<CommandLine::Window>(p.command)) {
        // Ties the windows to the desktop entry ordenix-server.desktop, from which a desktop takes
        // the icon and name.
        QGuiApplication::setDesktopFileName(QStringLiteral("ordenix-server"));
        // The constructor changes argc and argv: given `ordenix-server -platform offscreen debug`,
        // it leaves `ordenix-server debug`. The arguments are therefore parsed a second time after
        // it, and the first result is replaced.
        app = std::make_unique<QApplication>(argc, argv);
        p = CommandLine::parse(argc, argv, true);
        // The second parse can find an error that the first did not report, such as a word that Qt
        // left in the list, so it is checked again.
        if (!p.error.isEmpty())
            return usageError(p.error);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    return run(p, *app);
}
