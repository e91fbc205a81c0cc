/*
 * Signs the mail account in from a terminal. The settings are checked first, and incomplete ones
 * end the command before a sign-in object exists. After that AccountSignIn does the work and
 * reports through signals: one handler prints an address, one prints a code, and the last sets
 * `status` and leaves the event loop, which lets authorizeCommand() return.
 */
#include "app/AuthorizeCommand.h"

#include "app/CheckState.h"
#include "common/TerminalOutput.h"
#include "config/AccountSignIn.h"
#include "config/CredentialStore.h"
#include "config/MailSettings.h"
#include "config/OAuthSettings.h"
#include "config/Settings.h"
#include "version.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

namespace {

// Flushes after each text because stdout is buffered when it goes to a pipe or file: without it
// the address or code could stay unseen while the program waits for the user.
void say(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// Whether a browser can be started for the user: one is named, or a
// graphical session is there.
bool browserAvailable()
{
    return !qEnvironmentVariableIsEmpty("BROWSER") || !qEnvironmentVariableIsEmpty("DISPLAY")
           || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Gives back the exit status, so a failed check can print and leave in one return statement. The
// line break is added after printableText() has run and so does not pass through it.
int wrongUse(const QString &text)
{
    say(stderr, printableText(text) + QLatin1Char('\n'));
    return 2;
}

} // namespace

// Blocks until the sign-in ends, running the event loop of `app` itself; call it before that loop
// has been started.
int authorizeCommand(QCoreApplication &app, bool device)
{
    const OAuthSettings settings = ReadOAuthSettings();
    const QString iniFile = SettingsFilePath(QStringLiteral(ORDENIX_PRODUCT_NAME));
    if (!OAuthSignInConfigured(settings))
        return wrongUse(QStringLiteral("No OAuth 2.0 provider is set: the account logs in with its password. "
                                       "Choose a provider under File > Properties > Sign-in, or set Provider "
                                       "in the [OAuth2] group of %1.")
                            .arg(iniFile));
    QString error;
    // A provider is chosen at this point, but its settings may still not make a usable one;
    // `error` then holds the text to print.
    const std::optional<OAuthProvider> provider = ResolveOAuthProvider(settings, &error);
    if (!provider)
        return wrongUse(error);

    const QString packed = ReadStoreText(QStringLiteral(ORDENIX_PRODUCT_NAME), QStringLiteral("InternetMailProperties"),
                                         QStringLiteral("ciPackedProperties"));
    // With nothing stored, mailSettings() stays as it was, and the check for host and login below
    // decides whether that is enough.
    if (!packed.isEmpty())
        UnpackProperties(packed);
    // Nothing below uses the password, so it is not kept in memory during the wait. The stored
    // properties are not written back here.
    mailSettings().Password.clear();
    // Trimmed, so a name of spaces counts as missing and a stray space does not become part of
    // `account`.
    const QString host = mailSettings().HostName.trimmed();
    const QString login = mailSettings().LoginName.trimmed();
    if (host.isEmpty() || login.isEmpty())
        return wrongUse(QStringLiteral("Set the account's host name and login name first (File > Properties): "
                                       "the sign-in is for that mailbox."));

    // As long as the keyring was ever waited for from a terminal.
    CredentialStore::setBackgroundTimeoutMs(CredentialStore::timeoutMs());

    const RefreshTokenAccount account{provider->name, host, login, provider->clientId,
                                      provider->tokenUrl.toString()};
    AccountSignIn signIn;
    // Starts as a failure: only the SignedIn outcome turns it into 0.
    int status = 1;
    QObject::connect(&signIn, &AccountSignIn::openAddress, &app, [](const QUrl &address) {
        // Fully encoded, a space in the address becomes a percent code, so the text stays one word
        // to copy and is the same one xdg-open gets.
        const QString text = address.toString(QUrl::FullyEncoded);
        say(stdout, QStringLiteral("To sign in, open this address in a browser on this machine:\n\n  %1\n\n"
                                   "Waiting up to 5 minutes for the sign-in...\n")
                        .arg(text));
        // The address is already printed, so the user can go on without a browser. startDetached()
        // only tells whether xdg-open itself started, not whether a page opened.
        if (browserAvailable()) {
            // xdg-open honours BROWSER. The address holds no secret: the
            // code comes back to this process only.
            if (!QProcess::startDetached(QStringLiteral("xdg-open"), {text}))
                say(stderr, QStringLiteral("No browser could be started (xdg-open); open the address yourself.\n"));
        }
    });
    QObject::connect(&signIn, &AccountSignIn::showCode, &app,
                     [](const QUrl &verificationUri, const QString &userCode, const QUrl &complete) {
                         // Both values go into one arg() call, which fills the places in a single
                         // pass: a "%2" inside the address is not taken for the place of the code.
                         QString text = QStringLiteral("To sign in, open %1 on any device and enter the code\n\n"
                                                       "  %2\n\n")
                                            .arg(verificationUri.toString(), printableText(userCode));
                         // The address that already contains the code is optional; without it the
                         // line is left out.
                         if (complete.isValid() && !complete.isEmpty())
                             text += QStringLiteral("(or open %1)\n").arg(complete.toString());
                         text += QStringLiteral("Waiting for the sign-in...\n");
                         say(stdout, text);
                     });
    QObject::connect(&signIn, &AccountSignIn::finished, &app,
                     [&](AccountSignIn::Outcome outcome, const QString &reason) {
                         if (outcome == AccountSignIn::Outcome::SignedIn) {
                             // Takes back the sign-in request in the last check's record. A
                             // failure here is printed but leaves the status at 0, because the
                             // sign-in itself succeeded.
                             QString stateError;
                             if (!ClearSignInNeeded(&stateError))
                                 say(stderr, stateError + QLatin1Char('\n'));
                             say(stdout, QStringLiteral("Signed in: the checks of %1 at %2 sign in with %3 from "
                                                        "now on. %4\n")
                                             .arg(login, host, provider->displayName, reason));
                             status = 0;
                         } else {
                             say(stderr, QStringLiteral("The sign-in did not succeed: %1\n").arg(printableText(reason)));
                             status = 1;
                         }
                         app.exit(status);
                     });
    // Queued, so start() runs once app.exec() handles events. Called directly, a sign-in that
    // failed at once would call app.exit() before the loop ran; that has no effect, and exec()
    // would then wait forever.
    QMetaObject::invokeMethod(
        &signIn,
        [&] { signIn.start(*provider, account, device ? AccountSignIn::Flow::Device : AccountSignIn::Flow::Browser); },
        Qt::QueuedConnection);
    app.exec();
    // Not the result of exec(): if something else quits the loop with 0 before the sign-in has
    // finished, this still returns 1.
    return status;
}
