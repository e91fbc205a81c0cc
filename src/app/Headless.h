#pragma once
// The archive cycle without any window: the status log goes to standard
// output, message-box texts to standard error.

// Runs the cycle until the program is ended; with `once`, runs one check
// at once and returns 0 when it completed, 1 otherwise. Needs a
// QCoreApplication.
// With `allowUnencryptedLogin` the password may go without TLS for this
// run, whatever the settings say.
int runHeadless(bool once, bool debug, bool allowUnencryptedLogin = false);

#include "app/ArchiveCycle.h"

#include <QString>

#include <functional>

namespace OAuth {
class AccessTokens;
}
// Points the cycle at the settings it reads for every check (archive path,
// unencrypted login, largest message) and at the secrets it obtains anew
// at the start of every check (the POP3 password: ObtainPassword; the
// archive's: ObtainArchivePassword); shared by the window and the headless
// mode. `allowUnencryptedLogin` overrides the setting when true. From then
// on the archive's password is never asked of the keyring in a way that
// waits: it is what a check read.
void UseSettingsForChecks(ArchiveCycle &cycle, bool allowUnencryptedLogin = false);

// The password of the archive `archive` names, when it is a PostgreSQL URL
// and none is kept yet: the keyring is asked without waiting and what it
// gives is kept (keepArchivePassword). `done` is called once, with empty
// text, or with why the keyring could not be read (the next call asks
// again); at once when nothing is asked, else later from the event loop.
void ObtainArchivePassword(const QString &archive, std::function<void(const QString &problem)> done);

// The access token of a check for the login at the host, with the provider
// of the [OAuth2] settings and the refresh token of its store (keyring or
// token file); `done` once, from the event loop.
void ObtainAccessToken(OAuth::AccessTokens &tokens, const QString &host, const QString &login,
                       std::function<void(const ArchiveCycle::TokenResult &result)> done);
// "XOAUTH2", "OAUTHBEARER" (any case); anything else: None.
Pop3Sasl::Mechanism SaslMechanismNamed(const QString &name);
