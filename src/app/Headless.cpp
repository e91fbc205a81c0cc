#include "app/Headless.h"

#include "app/ArchiveCycle.h"
#include "app/Countdown.h"
#include "app/CycleRules.h"
#include "app/CycleView.h"
#include "config/CredentialStore.h"
#include "config/Settings.h"
#include "store/ArchiveEngine.h"

#include "config/MailSettings.h"
#include "config/OAuthSettings.h"
#include "config/RefreshTokens.h"
#include "oauth/AccessTokens.h"
#include "search/SearchCatchUp.h"

#include <QCoreApplication>
#include <QPointer>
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

void ObtainArchivePassword(const QString &archive, std::function<void(const QString &problem)> done)
{
    if (!isArchiveUrl(archive)) {
        done(QString());
        return;
    }
    const std::optional<ArchiveLocation> location = parseArchiveLocation(archive, nullptr);
    // An unusable URL is the pass's to report.
    if (!location || archivePasswordKept(*location)) {
        done(QString());
        return;
    }
    CredentialStore::readPasswordInBackground(
        archivePasswordKey(*location),
        [location = *location, done = std::move(done)](const CredentialStore::ReadResult &r) {
            switch (r.status) {
            case CredentialStore::Status::Ok:
                keepArchivePassword(location, r.password);
                done(QString());
                break;
            case CredentialStore::Status::NotFound:   // libpq's own files may have it
                done(QString());
                break;
            case CredentialStore::Status::Failed:
                done(QStringLiteral("The password of the archive %1 could not be read from the credential "
                                    "store: %2")
                         .arg(location.displayName(), r.reason));
                break;
            }
        });
}

void UseSettingsForChecks(ArchiveCycle &cycle, bool allowUnencryptedLogin)
{
    cycle.databasePath = [] { return mailSettings().DatabasePath; };
    cycle.allowUnencryptedLogin = [allowUnencryptedLogin] {
        return allowUnencryptedLogin || AllowUnencryptedLogin();
    };
    cycle.maxMessageBytes = [] { return MaxMessageBytes(); };
    cycle.caFile = [] { return CaFile(); };
    // After each check the search index catches up with its rows on a
    // thread of its own (never the window's): the next search has no wait.
    SearchCatchUp *catchUp = cycle.findChild<SearchCatchUp *>();
    if (!catchUp)
        catchUp = new SearchCatchUp(&cycle);
    cycle.rowsStored = [catchUp](const QString &archive) { catchUp->start(archive); };
    // Both passwords at the start of every check, without waiting: a
    // keyring that was locked or did not answer is asked again at the next
    // check; a password file is read again, so a fixed one is used.
    cycle.obtainSecrets = [](const QString &given, ArchiveCycle::SecretsReady ready) {
        ObtainPassword(given, [ready = std::move(ready)](const QString &password, const QString &problem) {
            ObtainArchivePassword(mailSettings().DatabasePath,
                                  [ready, password, problem](const QString &archiveProblem) {
                                      QStringList problems;
                                      for (const QString &p : {problem, archiveProblem})
                                          if (!p.isEmpty())
                                              problems << p;
                                      ready(password, problems);
                                  });
        });
    };
    // With an OAuth 2.0 provider set, the access token instead of the
    // password: kept in memory between checks, refreshed when due.
    OAuth::AccessTokens *tokens = cycle.findChild<OAuth::AccessTokens *>();
    if (!tokens)
        tokens = new OAuth::AccessTokens(&cycle);
    cycle.signsInWithToken = [] { return OAuthSignInConfigured(); };
    cycle.accessTokenRefused = [tokens] { tokens->forget(); };
    cycle.obtainAccessToken = [tokens](const QString &host, const QString &login,
                                       ArchiveCycle::TokenReady ready) {
        ObtainArchivePassword(mailSettings().DatabasePath, [tokens, host, login, ready](const QString &archiveProblem) {
            ObtainAccessToken(*tokens, host, login, [ready, archiveProblem](ArchiveCycle::TokenResult result) {
                if (!archiveProblem.isEmpty())
                    result.problems << archiveProblem;
                ready(result);
            });
        });
    };
    // The pass opens the archive with what the check read (or libpq's own
    // files): never a keyring call that waits.
    setArchivePasswordSource({});
}

Pop3Sasl::Mechanism SaslMechanismNamed(const QString &name)
{
    if (name.compare(QLatin1String("XOAUTH2"), Qt::CaseInsensitive) == 0)
        return Pop3Sasl::Mechanism::XOAuth2;
    if (name.compare(QLatin1String("OAUTHBEARER"), Qt::CaseInsensitive) == 0)
        return Pop3Sasl::Mechanism::OAuthBearer;
    return Pop3Sasl::Mechanism::None;
}

void ObtainAccessToken(OAuth::AccessTokens &tokens, const QString &host, const QString &login,
                       std::function<void(const ArchiveCycle::TokenResult &result)> done)
{
    QString error;
    const std::optional<OAuthProvider> provider = ResolveOAuthProvider(ReadOAuthSettings(), &error);
    if (!provider) {
        ArchiveCycle::TokenResult result;
        result.failure = error;
        QTimer::singleShot(0, &tokens, [done, result] { done(result); });
        return;
    }
    const RefreshTokenAccount account{provider->name, host, login, provider->clientId,
                                      provider->tokenUrl.toString()};
    OAuth::ClientConfig config;
    config.clientId = provider->clientId;
    config.clientSecret = provider->clientSecret;
    config.tokenUrl = provider->tokenUrl;
    config.deviceAuthorizationUrl = provider->deviceAuthorizationUrl;
    config.scope = provider->scope;
    const Pop3Sasl::Mechanism mechanism = SaslMechanismNamed(provider->mechanism);
    tokens.obtain(RefreshTokenKey(account), config, RefreshTokenStoreFor(account),
                  [done, mechanism](const OAuth::AccessTokens::Result &r) {
                      using Status = OAuth::AccessTokens::Result::Status;
                      ArchiveCycle::TokenResult result;
                      result.mechanism = mechanism;
                      if (r.status == Status::Ok)
                          result.accessToken = r.accessToken;
                      result.failure = r.reason;
                      result.signInNeeded = r.status == Status::SignInNeeded;
                      done(result);
                  });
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
    // The keyring's answer comes from the event loop: `keyringAnswered` is
    // called then, or at once when nothing was asked of it.
    std::function<void()> keyringAnswered = [] {};
    bool checkObtainedPassword = false;
    const QPointer<ArchiveCycle> alive(&cycle);
    const bool askedKeyring = LoadSettingsInBackground(&messages, [&, alive](const QString &problem) {
        if (!alive)
            return;
        // Without a window nobody would notice a locked or missing keyring:
        // say why the password is empty (unless no password is used: the
        // account signs in with OAuth 2.0).
        if (!problem.isEmpty() && !OAuthSignInConfigured())
            view.messageBox(problem);
        if (!checkObtainedPassword && fields.password.isEmpty())
            fields.password = mailSettings().Password;
        keyringAnswered();
    });
    for (const QString &m : std::as_const(messages))
        view.messageBox(m);
    if (const QString warning = ClearPasswordWarning(); !warning.isEmpty())
        view.OutputText(warning + QStringLiteral("\r\n"));
    ApplySettings(fields);

    // What a check read is kept for the next ones; a keyring password the
    // server refused is read again at the next check.
    QObject::connect(&cycle, &ArchiveCycle::passwordObtained, &cycle,
                     [&fields, &checkObtainedPassword](const QString &password) {
                         fields.password = password;
                         checkObtainedPassword = true;
                     });
    QObject::connect(&cycle, &ArchiveCycle::checkEnded, &cycle, [&](bool completed) {
        if (!completed && cycle.lastLoginRefused() && !PasswordFileInUse()
            && PasswordIsTheStoredOne(fields.password))
            fields.password.clear();
    });
    auto check = [&] { cycle.CheckMail(fields.host, fields.port, fields.login, fields.password); };

    if (once) {
        // One check and the end, as soon as it has ended: its rows are
        // indexed by the next search or by a long run's catch-up, so that
        // a run from a timer costs no more time or memory than its check.
        cycle.rowsStored = nullptr;
        QObject::connect(&cycle, &ArchiveCycle::checkEnded, qApp,
                         [](bool completed) { QCoreApplication::exit(completed ? 0 : 1); });
        // Started from the event loop, so that its end can stop the loop;
        // after the keyring's answer, so that its problem comes first and
        // the password it gave is used.
        if (askedKeyring)
            keyringAnswered = [&cycle, check] { QTimer::singleShot(0, &cycle, check); };
        else
            QTimer::singleShot(0, &cycle, check);
        return QCoreApplication::exec();
    }

    countdown.onCheck = check;
    countdown.setEnabled(true);
    if (!countdown.isTicking())
        view.messageBox(QStringLiteral("No automatic checks: the update interval is not a number "
                                       "of minutes above 0. Set it with File > Properties."));
    return QCoreApplication::exec();
}
