#pragma once
// The refresh token of one account (provider, host, login), kept in the
// keyring (service "Ordenix Server", key "oauth2-refresh:PROVIDER:LOGIN@HOST")
// or, on a machine without a keyring, in the token file named by
// --token-file or ORDENIX_TOKEN_FILE.
//
// The token file is JSON: {"version":1, "provider", "host", "login",
// "clientId", "tokenUrl", "refreshToken"}: the refresh token and what it is
// used with, never an access token. It is written atomically (a temporary
// file beside it, fsync, rename) with mode 0600, and read only when it is a
// regular file of this user with no rights for group or others and of at
// most 64 KB; anything else is refused with a plain reason, as the password
// file is. A file kept for another account (provider, host or login) is
// refused rather than used. The file's folder must exist; a symbolic link
// or a folder at the file's path is neither read nor replaced. A missing
// file reads as NotFound, and removing it counts as done.
//
// Every answer comes from the event loop, never inside the call; a store
// destroyed before it answered calls nothing more.
#include "oauth/RefreshTokenStore.h"

#include <QString>

#include <memory>

struct RefreshTokenAccount
{
    QString provider;   // "google", "microsoft", "custom"
    QString host;       // the POP3 server
    QString login;      // the mailbox
    QString clientId;   // written to the token file
    QString tokenUrl;   // written to the token file
};

// The keyring entry's key for `account`.
QString RefreshTokenKey(const RefreshTokenAccount &account);

// The token file in use: the one set by SetTokenFile, else
// ORDENIX_TOKEN_FILE, else none (the keyring).
QString TokenFilePath();
// Sets the token file for this run (from --token-file); empty: none. The
// path is made absolute.
void SetTokenFile(const QString &path);

// The store for `account`: the token file when one is in use, else the
// keyring.
std::unique_ptr<OAuth::RefreshTokenStore> RefreshTokenStoreFor(const RefreshTokenAccount &account);
std::unique_ptr<OAuth::RefreshTokenStore> KeyringRefreshTokens(const RefreshTokenAccount &account);
std::unique_ptr<OAuth::RefreshTokenStore> FileRefreshTokens(const QString &path,
                                                            const RefreshTokenAccount &account);
