#pragma once
// The [OAuth2] group of "Ordenix Server.ini": whether the account signs in
// with OAuth 2.0 instead of a password, with which provider and client. The
// packed properties are untouched by it. No secret lives here except the
// optional client secret of a desktop client, which is not confidential.
//
//   Provider                google | microsoft | custom; empty or absent:
//                           password login
//   ClientId, ClientSecret  the registered client (secret optional)
//   Tenant                  Microsoft only, default "common"; a tenant name
//                           or ID (letters, digits, '.', '-'), never more
//                           of the address
//   AuthorizationUrl, TokenUrl, DeviceAuthorizationUrl
//                           custom only (google and microsoft are built in
//                           and these keys are not read for them)
//   Scope                   required for custom; for google and microsoft
//                           the built-in scope unless one is set here, which
//                           then replaces it
//   Mechanism               XOAUTH2 | OAUTHBEARER | empty (chosen from CAPA)
// Values are read with the blanks around them removed. The provider's name
// and the mechanism are read in any letter case.
#include <QString>
#include <QUrl>

#include <optional>

struct OAuthSettings
{
    QString provider;
    QString clientId;
    QString clientSecret;
    QString tenant;
    QString authorizationUrl;
    QString tokenUrl;
    QString deviceAuthorizationUrl;
    QString scope;
    QString mechanism;

    bool operator==(const OAuthSettings &) const = default;
};

// Read anew on every call; absent keys are empty.
OAuthSettings ReadOAuthSettings();
// Writes every key of the group (an empty value removes its key).
bool WriteOAuthSettings(const OAuthSettings &settings, QString *error = nullptr);

// Whether a provider is set (the account signs in with OAuth 2.0).
bool OAuthSignInConfigured();
inline bool OAuthSignInConfigured(const OAuthSettings &s) { return !s.provider.trimmed().isEmpty(); }

// A provider's settings made ready to use: built-in endpoints and scope
// filled in, every endpoint checked (https, or http to this machine).
struct OAuthProvider
{
    QString name;          // "google", "microsoft", "custom"
    QString displayName;   // "Google", "Microsoft", "the provider"
    QString clientId;
    QString clientSecret;
    QUrl authorizationUrl;
    QUrl tokenUrl;
    QUrl deviceAuthorizationUrl;   // may be empty (no device flow)
    QString scope;
    QString mechanism;             // "XOAUTH2", "OAUTHBEARER" or empty
    // The provider refuses the device flow for its mail scope (Google).
    bool deviceFlowRefused = false;
};

// The provider of `settings`, or nothing with `error` saying plainly what is
// wrong (no provider, an unknown one, no client id, a custom provider
// without its addresses or scope, an endpoint that is not https, an unknown
// mechanism).
std::optional<OAuthProvider> ResolveOAuthProvider(const OAuthSettings &settings, QString *error = nullptr);

// The built-in addresses (tests and the README use them).
QString GoogleScope();
QString MicrosoftScope();
