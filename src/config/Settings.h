#pragma once
// Settings store: the packed settings string in a per-user INI file, the
// password in the Secret Service, and the main window's view of them.
#include "config/MailSettings.h"

#include <QString>

// Where ApplySettings puts the settings: the main window (hidden
// connection fields and interval text) or the headless cycle.
class SettingsTarget
{
public:
    virtual ~SettingsTarget() = default;
    virtual void setPortText(const QString &text) = 0;
    virtual void setHostNameText(const QString &text) = 0;
    virtual void setLoginNameText(const QString &text) = 0;
    virtual void setPasswordText(const QString &text) = 0;
    // Setting it recomputes the tick length, also when the text is unchanged.
    virtual void setIntervalText(const QString &text) = 0;
};

// Replaces the fields of mailSettings() from `packed`. On a missing
// separator it stops and returns false with `error` set to the message
// box text "An error occurred while unpacking the properties: ..."; the
// caller shows it.
bool UnpackProperties(const QString &packed, QString *error = nullptr);
QString PackProperties();

// Reads the packed string and then the password (credential store, unless
// the packed string carried one or a password file was given; a password
// file wins over both). Messages
// meant for the operator are appended to `messages` (may be null).
void LoadSettings(QStringList *messages = nullptr);
// Writes the packed string (password field empty) and the password to the
// credential store. Returns false with `error` set when the password could
// not be stored; it is never written in the clear. Also returns false when
// the INI file could not be written. While a password file is in use and the
// password is still the file's, the credential store is left alone.
bool SaveSettings(QString *error = nullptr);
void ApplySettings(SettingsTarget &target);

// --password-file / ORDENIX_PASSWORD_FILE: the password comes from this
// file instead of the credential store. Empty path clears it. Returns false
// with `error` set when the file cannot be read or others can read it.
bool SetPasswordFile(const QString &path, QString *error);

// --- Additions -------------------------------------------------------------

// The folder of the INI files, ${XDG_CONFIG_HOME:-$HOME/.config}/ordenix,
// computed from the environment on every call.
QString SettingsFolder();
// The INI file of one application name: SettingsFolder()/<application>.ini.
QString SettingsFilePath(const QString &application);

// Reads and writes one text value of the store (application, section, key).
// An absent value reads as empty text. Writing returns false with `error`
// set when the file could not be written.
QString ReadStoreText(const QString &application, const QString &section, const QString &key);
bool WriteStoreText(const QString &application, const QString &section, const QString &key,
                    const QString &value, QString *error = nullptr);

// Message texts, exactly as shown to the operator.
// "An error occurred while unpacking the properties: Invalid procedure call or argument"
QString UnpackErrorMessage();
// "The password could not be stored: " + reason
QString PasswordNotStoredMessage(const QString &reason);
// "The settings could not be stored: " + reason
QString SettingsNotStoredMessage(const QString &reason);

// Why the last LoadSettings could not read the password from the credential
// store ("The password could not be read from the credential store: ..."),
// or empty text. A missing entry is no problem.
QString LastPasswordLoadProblem();

// True while a password file given by SetPasswordFile is in use.
bool PasswordFileInUse();
