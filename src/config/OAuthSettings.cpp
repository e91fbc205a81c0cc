/*
 * Moves the OAuth settings between the settings file and memory, and turns them into a provider
 * ready for signing in. Reading and writing both walk kKeys, which ties each key's name to its
 * field; an empty value is removed from the file rather than written. ResolveOAuthProvider works
 * on the settings it is given and does not touch the file, so a dialog can check values that are
 * not stored yet. It stops at the first problem and words it through refuse(). No state is kept
 * between calls.
 */
#include "config/OAuthSettings.h"

#include "config/Settings.h"
#include "oauth/AuthorizationRequest.h"
#include "version.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <array>

namespace {

const QString kSection = QStringLiteral("OAuth2");

// ORDENIX_PRODUCT_NAME must expand to a string literal, since QStringLiteral builds its data at
// compile time.
QString productName() { return QStringLiteral(ORDENIX_PRODUCT_NAME); }

// A key's name in the file and the field of OAuthSettings that holds its value.
struct Key
{
    const char *name;
    QString OAuthSettings::*member;
};

// Every field of OAuthSettings has its row here. A new field needs a row and a higher count, or it
// is neither read nor written. The order is the order of writing.
const std::array<Key, 9> kKeys = {{
    {"Provider", &OAuthSettings::provider},
    {"ClientId", &OAuthSettings::clientId},
    {"ClientSecret", &OAuthSettings::clientSecret},
    {"Tenant", &OAuthSettings::tenant},
    {"AuthorizationUrl", &OAuthSettings::authorizationUrl},
    {"TokenUrl", &OAuthSettings::tokenUrl},
    {"DeviceAuthorizationUrl", &OAuthSettings::deviceAuthorizationUrl},
    {"Scope", &OAuthSettings::scope},
    {"Mechanism", &OAuthSettings::mechanism},
}};

// Removes one key of the group, leaving every other key as it was; as
// WriteStoreText, false with `error` set when the file could not be written.
bool removeStoreKey(const QString &key, QString *error)
{
    // With no file there is nothing to remove, and returning here avoids creating one.
    const QString path = SettingsFilePath(productName());
    if (!QFile::exists(path))
        return true;
    QSettings store(path, QSettings::IniFormat);
    const QString name = kSection + QLatin1Char('/') + key;
    // An absent key ends the work before sync(), so clearing what is already clear cannot fail on
    // a read-only file.
    if (!store.contains(name))
        return true;
    store.remove(name);
    // remove() changes only the copy in memory. Without sync() the file would be written later,
    // when no one could ask status() whether it worked.
    store.sync();
    if (store.status() != QSettings::NoError) {
        if (error)
            *error = store.status() == QSettings::AccessError
                ? QStringLiteral("the file \"%1\" could not be written").arg(QDir::toNativeSeparators(path))
                : QStringLiteral("the file \"%1\" is not a valid settings file").arg(QDir::toNativeSeparators(path));
        return false;
    }
    return true;
}

// Always false, so that endpoint() can report and return in one statement. A caller that wants no
// text passes a null `error`.
bool refuse(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// The beginning of a sentence that endpoint() completes, as in "The [OAuth2] key TokenUrl must not
// end in a fragment (#...)."
QString keyText(const char *key) { return QStringLiteral("The [OAuth2] key %1").arg(QLatin1StringView(key)); }

// The endpoint of `key` from `text`, or false with `error` naming the key.
bool endpoint(const char *key, const QString &text, QUrl *url, QString *error)
{
    // StrictMode refuses a malformed address instead of repairing it. "host/path" is refused as
    // relative because it has no scheme, "mailto:x" because it has no host.
    const QUrl parsed(text, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative() || parsed.host().isEmpty())
        return refuse(error, keyText(key) + QStringLiteral(" is not a complete address (such as https://host/path)."));
    if (parsed.hasFragment())
        return refuse(error, keyText(key) + QStringLiteral(" must not end in a fragment (#...)."));
    // The last check; `url` is set only once it passes, so a refused address leaves it unchanged.
    if (!OAuth::isAcceptableEndpoint(parsed))
        return refuse(error, keyText(key) + QStringLiteral(" must be an https address (or http on this machine)."));
    *url = parsed;
    return true;
}

// A tenant name or ID: ASCII letters, digits, '.' and '-', beginning with a
// letter or digit, so that it is one segment of the address's path and
// never "." or "..".
bool isPlainTenant(const QString &tenant)
{
    // Must come first: front() may not be called on an empty string.
    if (tenant.isEmpty())
        return false;
    // Plain ranges instead of QChar's own letter test, which would also accept letters outside
    // ASCII such as "é".
    auto alnum = [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    };
    if (!alnum(tenant.front()))
        return false;
    // A slash, '%' or '?' fails here and so cannot alter the address around the tenant. "a..b"
    // passes: it is still one segment.
    for (const QChar c : tenant) {
        if (!alnum(c) && c != QLatin1Char('.') && c != QLatin1Char('-'))
            return false;
    }
    return true;
}

} // namespace

QString GoogleScope() { return QStringLiteral("https://mail.google.com/"); }
// Two scopes separated by a blank; offline_access is the one that asks for a refresh token.
QString MicrosoftScope() { return QStringLiteral("https://outlook.office.com/POP.AccessAsUser.All offline_access"); }

OAuthSettings ReadOAuthSettings()
{
    OAuthSettings s;
    // The '.' binds tighter than '.*', so this is the field of `s` that k.member points to.
    for (const Key &k : kKeys)
        s.*k.member = ReadStoreText(productName(), kSection, QLatin1StringView(k.name)).trimmed();
    return s;
}

// Goes key by key and stops at the first failure. If Tenant, the fourth, fails, Provider, ClientId
// and ClientSecret have already been dealt with and the five after it are left alone.
bool WriteOAuthSettings(const OAuthSettings &settings, QString *error)
{
    for (const Key &k : kKeys) {
        const QString value = (settings.*k.member).trimmed();
        const QString key = QLatin1StringView(k.name);
        QString reason;
        // Both branches report through `reason`, so one message serves a failed removal and a
        // failed write.
        const bool written = value.isEmpty() ? removeStoreKey(key, &reason)
                                             : WriteStoreText(productName(), kSection, key, value, &reason);
        if (!written) {
            if (error)
                *error = SettingsNotStoredMessage(reason);
            return false;
        }
    }
    return true;
}

// Only asks whether Provider is filled in. A misspelled provider counts as configured too, and
// ResolveOAuthProvider then says what is wrong with it.
bool OAuthSignInConfigured() { return OAuthSignInConfigured(ReadOAuthSettings()); }

// Checks in a fixed order: provider, client ID, mechanism, then the tenant or the custom
// provider's fields, and last the addresses. `error` is written only when nothing is returned.
std::optional<OAuthProvider> ResolveOAuthProvider(const OAuthSettings &settings, QString *error)
{
    const QString name = settings.provider.trimmed().toLower();
    if (name.isEmpty()) {
        refuse(error, QStringLiteral("No OAuth 2.0 provider is set: the [OAuth2] key Provider is empty."));
        return std::nullopt;
    }
    OAuthProvider p;
    p.name = name;
    if (name == QLatin1StringView("google")) {
        p.displayName = QStringLiteral("Google");
    } else if (name == QLatin1StringView("microsoft")) {
        p.displayName = QStringLiteral("Microsoft");
    } else if (name == QLatin1StringView("custom")) {
        p.displayName = QStringLiteral("the provider");
    } else {
        // Quotes the name as typed, not the lower-case copy, so that it can be found in the file.
        refuse(error, QStringLiteral("The [OAuth2] key Provider must be google, microsoft or custom, not \"%1\".")
                          .arg(settings.provider.trimmed()));
        return std::nullopt;
    }

    p.clientId = settings.clientId.trimmed();
    // Needs displayName from the step above; for a custom provider the text ends in "registered
    // with the provider."
    if (p.clientId.isEmpty()) {
        refuse(error, QStringLiteral("The [OAuth2] key ClientId is empty: it must name the client registered with %1.")
                          .arg(p.displayName));
        return std::nullopt;
    }
    p.clientSecret = settings.clientSecret.trimmed();

    // Upper case is what the provider carries on: "xoauth2" becomes "XOAUTH2". Empty is allowed
    // and stays empty.
    const QString mechanism = settings.mechanism.trimmed().toUpper();
    if (!mechanism.isEmpty() && mechanism != QLatin1StringView("XOAUTH2")
        && mechanism != QLatin1StringView("OAUTHBEARER")) {
        refuse(error, QStringLiteral("The [OAuth2] key Mechanism must be XOAUTH2, OAUTHBEARER or empty, not \"%1\".")
                          .arg(settings.mechanism.trimmed()));
        return std::nullopt;
    }
    p.mechanism = mechanism;

    QString authorization;
    QString token;
    QString device;
    const QString scope = settings.scope.trimmed();
    const char *authorizationKey = "AuthorizationUrl";
    const char *tokenKey = "TokenUrl";
    const char *deviceKey = "DeviceAuthorizationUrl";
    if (name == QLatin1StringView("google")) {
        authorization = QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth");
        token = QStringLiteral("https://oauth2.googleapis.com/token");
        device = QStringLiteral("https://oauth2.googleapis.com/device/code");
        p.scope = scope.isEmpty() ? GoogleScope() : scope;
        // Google refuses the device flow for the mail scope.
        p.deviceFlowRefused = true;
    } else if (name == QLatin1StringView("microsoft")) {
        // A blank tenant becomes "common" before the check, so isPlainTenant never sees an empty
        // one from here.
        const QString tenant = settings.tenant.trimmed().isEmpty() ? QStringLiteral("common") : settings.tenant.trimmed();
        if (!isPlainTenant(tenant)) {
            refuse(error, QStringLiteral("The [OAuth2] key Tenant must be a tenant name or ID: letters, digits, "
                                         "'.' and '-', beginning with a letter or digit."));
            return std::nullopt;
        }
        // The tenant goes into the path, which is why it is checked first. With "common" the token
        // address has the path /common/oauth2/v2.0/token.
        const QString base = QStringLiteral("https://login.microsoftonline.com/%1/oauth2/v2.0/").arg(tenant);
        authorization = base + QStringLiteral("authorize");
        token = base + QStringLiteral("token");
        device = base + QStringLiteral("devicecode");
        p.scope = scope.isEmpty() ? MicrosoftScope() : scope;
    } else {
        // Only "custom" gets here, as other names were refused above. The device address may stay
        // empty; the three checks that follow cover what may not.
        authorization = settings.authorizationUrl.trimmed();
        token = settings.tokenUrl.trimmed();
        device = settings.deviceAuthorizationUrl.trimmed();
        if (authorization.isEmpty()) {
            refuse(error, QStringLiteral("The [OAuth2] key AuthorizationUrl is empty: a custom provider needs "
                                         "its authorization address."));
            return std::nullopt;
        }
        if (token.isEmpty()) {
            refuse(error, QStringLiteral("The [OAuth2] key TokenUrl is empty: a custom provider needs its "
                                         "token address."));
            return std::nullopt;
        }
        if (scope.isEmpty()) {
            refuse(error, QStringLiteral("The [OAuth2] key Scope is empty: a custom provider needs the scope "
                                         "that gives access to the mailbox."));
            return std::nullopt;
        }
        p.scope = scope;
    }

    // Built-in addresses take the same check as typed ones. The || stops at the first refusal, so
    // its text is not overwritten.
    if (!endpoint(authorizationKey, authorization, &p.authorizationUrl, error)
        || !endpoint(tokenKey, token, &p.tokenUrl, error))
        return std::nullopt;
    // An empty device address is skipped and leaves the provider's URL empty.
    if (!device.isEmpty() && !endpoint(deviceKey, device, &p.deviceAuthorizationUrl, error))
        return std::nullopt;
    return p;
}
