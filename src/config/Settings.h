#pragma once
// Settings store: the packed settings string in a per-user INI file, the
// password in the Secret Service, and the main window's view of them.
#include "config/MailSettings.h"

#include <QString>

#include <functional>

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
// caller shows it. The archive path is taken through ExpandHomeFolder, so
// that `~/a.db` written by hand names a file in the home folder; the packed
// string is written back with the path expanded at the next save (its form
// is unchanged: the sixth field is the path).
bool UnpackProperties(const QString &packed, QString *error = nullptr);
QString PackProperties();

// Reads the packed string and then the password (credential store, unless
// the packed string carried one or a password file was given; a password
// file wins over both), without waiting for the credential store: the packed
// string and a password file are read at once. Messages meant for the
// operator are appended to `messages` (may be null). When the password has
// to come from the credential store, its read is started and true returned.
// `whenRead` is then called once, later, from the event loop, with empty
// text when the store answered (mailSettings().Password then holds what it
// gave, or what it held before when the store has no entry) or with the
// LastPasswordLoadProblem text, which it also sets. Until then, and when the
// store fails, mailSettings().Password is what it held before. So a keyring
// that does not answer never freezes the window nor holds up the daemon.
bool LoadSettingsInBackground(QStringList *messages, std::function<void(const QString &problem)> whenRead);

// The POP3 password for one check, obtained anew, and `done` called exactly
// once with it (empty: there is none) and, when its source could not be
// read, why (`problem`, a sentence for the status log; never the password):
// - a password file in use is read again, so that one fixed while the
//   program runs is used at the next check; when it cannot be read, the
//   password last read from it is used and `problem` says why;
// - else `given` (the password of the fields: typed in Properties, read at
//   start, or carried by the packed string) when it is not empty;
// - else the credential store is asked without waiting. A password it
//   gives becomes mailSettings().Password and is known to be stored; no
//   entry gives empty text; a failure gives empty text and the problem
//   "The password could not be read from the credential store: ...", and
//   nothing of it is kept, so the next check asks again.
// `done` is called before this returns unless the store is asked; then
// later, from the event loop.
using PasswordObtained = std::function<void(const QString &password, const QString &problem)>;
void ObtainPassword(const QString &given, PasswordObtained done);
// True when `password` is not empty and is what the credential store is
// known to hold for its entry (read from it or written to it in this run).
bool PasswordIsTheStoredOne(const QString &password);

// Writes the packed string (password field empty) at once, and when
// PasswordNeedsStoring() starts writing the password to the credential
// store; it is never written in the clear. Returns false with `error` set
// when the INI file could not be written. `whenStored` is then called once,
// later, from the event loop, with empty text when the password was stored
// or with the PasswordNotStoredMessage text; it is not called when no write
// was started.
bool SaveSettingsInBackground(QString *error, std::function<void(const QString &problem)> whenStored);
// True when a save would write the password to the credential store: it is
// not empty, it is not the password file's, and the credential store is not
// known to hold it already (read from it or written to it in this run). So
// an unchanged or an empty password never starts a keyring write.
bool PasswordNeedsStoring();
void ApplySettings(SettingsTarget &target);

// --password-file / ORDENIX_PASSWORD_FILE: the password comes from this
// file instead of the credential store. Empty path clears it. Returns false
// with `error` set when the file cannot be read, others can read it, or it
// is not a regular file (a FIFO, a device, a folder or a socket is refused
// at once: the file is opened without waiting for a writer).
bool SetPasswordFile(const QString &path, QString *error);

// After LoadSettingsInBackground found a password in the fourth field of
// the packed string: "Warning: the password is stored in clear in <INI file>; it moves
// to the keyring the next time the settings are saved." Empty otherwise,
// and again once a save has written the packed string without it.
QString ClearPasswordWarning();

// --- [Connection] group of the same INI file ---------------------------------

// AllowUnencryptedLogin=true lets the client send USER and PASS over a
// connection without TLS. Read from the file on every call; only "true"
// (any letter case, blanks around it ignored) allows it, anything else or
// nothing reads as false.
bool AllowUnencryptedLogin();
// Writes AllowUnencryptedLogin at once, leaving every other key as it was.
// Returns false with `error` set to the SettingsNotStoredMessage text when
// the file could not be written.
bool SetAllowUnencryptedLogin(bool allow, QString *error = nullptr);

// The largest message the client accepts, in bytes: MaxMessageMB (a whole
// number of MB, 1 MB = 1024 * 1024 bytes) from the environment variable
// ORDENIX_MAX_MESSAGE_MB, else from the file, else 256. A value that is not
// a positive whole number is ignored; one above 1048576 (1 TB) counts as
// 1048576. Read on every call.
qint64 MaxMessageBytes();

// CaFile: a PEM file of CA certificates trusted for the POP3 server's
// certificate besides the system's store and the ORDENIX_CA_FILE file (a
// private server's CA). Read from the file on every call, blanks around it
// ignored and a leading `~` expanded (ExpandHomeFolder); empty text for
// none.
QString CaFile();
// Writes CaFile at once (empty text: none), leaving every other key as it
// was. Returns false with `error` set to the SettingsNotStoredMessage text
// when the file could not be written.
bool SetCaFile(const QString &path, QString *error = nullptr);

// --- Places ------------------------------------------------------------------

// `path` with a leading `~` (the whole text, or `~/` and more) replaced by
// the home folder; any other text, a postgresql:// URL or `~user/...`
// among them, as it is. The one rule for every path the operator types
// (the archive, CaFile).
QString ExpandHomeFolder(const QString &path);
// The program's data folder, ${XDG_DATA_HOME:-$HOME/.local/share}/ordenix
// (a relative XDG_DATA_HOME is ignored, as the XDG rules say), computed
// from the environment on every call; never created here.
QString DataFolder();
// Where the archive goes when none is named yet: DataFolder()/cozarvo.mdb.
QString DefaultArchivePath();
// `path` if it is an existing folder, else the nearest of its parents that
// is one (at worst the root). A relative path is taken from the current
// folder.
QString NearestExistingFolder(const QString &path);
// True once settings have been stored: the settings file holds the packed
// properties. False on a first run (no file, or a file without them).
bool SettingsExist();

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

// Why the last LoadSettingsInBackground could not read the password from
// the credential store ("The password could not be read from the credential store: ..."),
// or empty text. A missing entry is no problem.
QString LastPasswordLoadProblem();

// True while a password file given by SetPasswordFile is in use.
bool PasswordFileInUse();
// Reads the password file in use again (as SetPasswordFile does); on
// failure returns false with `error` set and keeps the password read last.
// True with nothing read when no file is in use.
bool ReloadPasswordFile(QString *error);
