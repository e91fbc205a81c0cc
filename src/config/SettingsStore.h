#pragma once
// Where the Properties dialog loads the settings from and saves them to.
// user() is the real place: the per-user INI file and the credential store
// (the functions of Settings.h and OAuthSettings.h); tests may pass their
// own.
#include "config/OAuthSettings.h"

#include <QString>
#include <QStringList>

#include <functional>

class SettingsStore
{
public:
    virtual ~SettingsStore() = default;
    // Into mailSettings(), messages for the operator appended; for a store
    // that has everything at hand (user() starts the read of the credential
    // store as loadInBackground does, and does not wait for it).
    virtual void load(QStringList *messages) = 0;
    // The same without waiting on the credential store: what is held in
    // memory is loaded at once, and `passwordRead` is called once the store
    // has answered (mailSettings().Password is then what it gave, unless a
    // password was set meanwhile). By default, load() and the call at once.
    virtual void loadInBackground(QStringList *messages, std::function<void()> passwordRead)
    {
        load(messages);
        if (passwordRead)
            passwordRead();
    }
    // SaveSettingsInBackground: false with `error` set when the INI file
    // could not be written; `whenStored` as there.
    virtual bool saveInBackground(QString *error, std::function<void(const QString &problem)> whenStored) = 0;
    virtual bool allowUnencryptedLogin() = 0;
    virtual bool setAllowUnencryptedLogin(bool allow, QString *error) = 0;
    // The [OAuth2] group: read anew on every call; written at once, every
    // key of it (false with `error` set when the file could not be written).
    virtual OAuthSettings oauthSettings() = 0;
    virtual bool setOAuthSettings(const OAuthSettings &settings, QString *error) = 0;
    // [Connection] CaFile (Settings.h): read anew on every call; written at
    // once (false with `error` set when the file could not be written).
    virtual QString caFile() = 0;
    virtual bool setCaFile(const QString &path, QString *error) = 0;

    static SettingsStore &user();
};
