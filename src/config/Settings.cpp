#include "config/Settings.h"

#include "config/CredentialStore.h"
#include "config/OwnerOnlyFile.h"
#include "version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <optional>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr QChar kSeparator = QLatin1Char('|');
const QString kPropertiesSection = QStringLiteral("InternetMailProperties");
const QString kPackedKey = QStringLiteral("ciPackedProperties");
const QString kConnectionSection = QStringLiteral("Connection");
const QString kAllowUnencryptedKey = QStringLiteral("AllowUnencryptedLogin");
const QString kMaxMessageKey = QStringLiteral("MaxMessageMB");
const QString kCaFileKey = QStringLiteral("CaFile");
const char *const kMaxMessageVariable = "ORDENIX_MAX_MESSAGE_MB";
constexpr qint64 kDefaultMaxMessageMB = 256;
constexpr qint64 kLargestMaxMessageMB = 1024 * 1024;

// Largest password file read; a password is a line of text.
constexpr qint64 kMaxPasswordFileSize = 64 * 1024;

struct PasswordFileState {
    bool inUse = false;
    QString path;
    QString password;
};

PasswordFileState &passwordFile()
{
    static PasswordFileState state;
    return state;
}

QString &lastLoadProblem()
{
    static QString problem;
    return problem;
}

QString &clearPasswordWarning()
{
    static QString warning;
    return warning;
}

// What the credential store is known to hold for one entry: the password
// read from it or last written to it in this run, empty text for no entry,
// nothing when unknown (never asked, or it did not answer).
struct KnownStored {
    // The entry the password belongs to; once setEntry points elsewhere, storeKnownToHold no
    // longer matches.
    QString service;
    QString key;
    std::optional<QString> password;
};

KnownStored &knownStored()
{
    static KnownStored known;
    return known;
}

// Ties the password to the entry the store points at now, so the caller must be sure that this is
// the entry it read or wrote.
void setKnownStored(std::optional<QString> password)
{
    knownStored() = {CredentialStore::service(), CredentialStore::key(), std::move(password)};
}

bool storeKnownToHold(const QString &password)
{
    const KnownStored &k = knownStored();
    // An unknown password matches nothing, so a store that gave no answer leads to a write, not to
    // a skipped one.
    return k.service == CredentialStore::service() && k.key == CredentialStore::key() && k.password
        && *k.password == password;
}

QString productName() { return QStringLiteral(ORDENIX_PRODUCT_NAME); }

// Splits `packed` into mailSettings(); `carriedPassword` tells whether the
// fourth field was reached and held text.
bool unpack(const QString &packed, QString *error, bool *carriedPassword)
{
    MailSettings &s = mailSettings();
    QString *const leading[5] = {&s.HostName, &s.Port, &s.LoginName, &s.Password, &s.IntervalMinutes};
    if (carriedPassword)
        *carriedPassword = false;

    qsizetype from = 0;
    for (int i = 0; i < 5; ++i) {
        const qsizetype bar = packed.indexOf(kSeparator, from);
        if (bar < 0) {
            if (error)
                *error = UnpackErrorMessage();
            return false;
        }
        *leading[i] = packed.mid(from, bar - from);
        if (i == 3 && carriedPassword)
            *carriedPassword = !leading[i]->isEmpty();
        from = bar + 1;
    }
    s.DatabasePath = ExpandHomeFolder(packed.mid(from));
    return true;
}

QString settingsStatusText(QSettings::Status status, const QString &path)
{
    switch (status) {
    case QSettings::NoError: return QString();
    case QSettings::AccessError: return QStringLiteral("the file \"%1\" could not be written").arg(QDir::toNativeSeparators(path));
    case QSettings::FormatError: return QStringLiteral("the file \"%1\" is not a valid settings file").arg(QDir::toNativeSeparators(path));
    }
    return QString();
}

} // namespace

QString ExpandHomeFolder(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

QString DataFolder()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/ordenix"));
}

QString DefaultArchivePath()
{
    return DataFolder() + QStringLiteral("/cozarvo.mdb");
}

QString NearestExistingFolder(const QString &path)
{
    QString folder = QDir::cleanPath(QDir::current().absoluteFilePath(path.isEmpty() ? QStringLiteral(".") : path));
    for (;;) {
        if (QFileInfo(folder).isDir())
            return folder;
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            return folder;   // the root
        folder = parent;
    }
}

bool SettingsExist()
{
    return !ReadStoreText(productName(), kPropertiesSection, kPackedKey).isEmpty();
}

QString SettingsFolder()
{
    // An unset variable and an empty one are treated alike.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/ordenix"));
}

QString SettingsFilePath(const QString &application)
{
    return SettingsFolder() + QLatin1Char('/') + application + QStringLiteral(".ini");
}

QString ReadStoreText(const QString &application, const QString &section, const QString &key)
{
    const QString path = SettingsFilePath(application);
    // A missing file reads as empty text, just like a missing key.
    if (!QFile::exists(path))
        return QString();
    QSettings store(path, QSettings::IniFormat);
    const QVariant value = store.value(section + QLatin1Char('/') + key);
    // A value edited by hand with an unquoted comma reads back as a list.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

bool WriteStoreText(const QString &application, const QString &section, const QString &key,
                    const QString &value, QString *error)
{
    const QString path = SettingsFilePath(application);
    if (!QDir().mkpath(SettingsFolder())) {
        if (error)
            *error = QStringLiteral("the folder \"%1\" could not be created").arg(QDir::toNativeSeparators(SettingsFolder()));
        return false;
    }
    QSettings store(path, QSettings::IniFormat);
    store.setValue(section + QLatin1Char('/') + key, value);
    // setValue only changes the value in memory; sync writes the file now, so that status() can
    // tell whether the write worked.
    store.sync();
    if (store.status() != QSettings::NoError) {
        if (error)
            *error = settingsStatusText(store.status(), path);
        return false;
    }
    return true;
}

QString UnpackErrorMessage()
{
    return QStringLiteral("An error occurred while unpacking the properties: Invalid procedure call or argument");
}

QString PasswordNotStoredMessage(const QString &reason)
{
    return QStringLiteral("The password could not be stored: ") + reason;
}

QString SettingsNotStoredMessage(const QString &reason)
{
    return QStringLiteral("The settings could not be stored: ") + reason;
}

QString LastPasswordLoadProblem() { return lastLoadProblem(); }

bool PasswordFileInUse() { return passwordFile().inUse; }

bool UnpackProperties(const QString &packed, QString *error)
{
    return unpack(packed, error, nullptr);
}

// Keeps the field order that unpack reads. Host "h", port "110", user "u", interval "5" and no
// database become "h|110|u||5|".
QString PackProperties()
{
    const MailSettings &s = mailSettings();
    // The password field stays empty: the password lives in the credential store.
    return QStringList{s.HostName, s.Port, s.LoginName, QString(), s.IntervalMinutes, s.DatabasePath}
        .join(kSeparator);
}

namespace {

QString readProblemText(const QString &reason)
{
    return QStringLiteral("The password could not be read from the credential store: ") + reason;
}

// What the credential store answered, into mailSettings() and what it is
// known to hold. `previousPassword` stays when the store gives none.
void takeStoreAnswer(const CredentialStore::ReadResult &stored, const QString &previousPassword)
{
    MailSettings &s = mailSettings();
    switch (stored.status) {
    case CredentialStore::Status::Ok:
        s.Password = stored.password;
        setKnownStored(stored.password);
        break;
    case CredentialStore::Status::NotFound:
        s.Password = previousPassword;
        setKnownStored(QString());
        break;
    case CredentialStore::Status::Failed:
        s.Password = previousPassword;
        setKnownStored(std::nullopt);
        lastLoadProblem() = readProblemText(stored.reason);
        break;
    }
}

// The packed string, the warning about a password in it, and the password
// file. Returns the password held before (for the credential store's
// answer) when the password has to come from the store.
std::optional<QString> loadAllButTheStore(QStringList *messages)
{
    lastLoadProblem().clear();
    clearPasswordWarning().clear();
    const QString packed = ReadStoreText(productName(), kPropertiesSection, kPackedKey);
    MailSettings &s = mailSettings();
    // Unpacking empties the password when the fourth field is empty; the
    // password held before stays when the credential store has none to give.
    const QString previousPassword = s.Password;
    bool carriedPassword = false;
    if (!packed.isEmpty()) {
        QString error;
        if (!unpack(packed, &error, &carriedPassword) && messages)
            messages->append(error);
    }
    if (carriedPassword) {
        const QString ini = QDir::toNativeSeparators(SettingsFilePath(productName()));
        clearPasswordWarning() = passwordFile().inUse
            ? QStringLiteral("Warning: a password is stored in clear in %1; the password file is used instead, "
                             "and the password is removed from %1 the next time the settings are saved.").arg(ini)
            : QStringLiteral("Warning: the password is stored in clear in %1; it moves to the keyring "
                             "the next time the settings are saved.").arg(ini);
    }

    if (passwordFile().inUse) {
        s.Password = passwordFile().password;
        return std::nullopt;
    }
    if (carriedPassword)
        return std::nullopt;
    return previousPassword;
}

} // namespace

bool LoadSettingsInBackground(QStringList *messages, std::function<void(const QString &problem)> whenRead)
{
    const std::optional<QString> previousPassword = loadAllButTheStore(messages);
    if (!previousPassword)
        return false;
    // Until the store answers, the password held before stays.
    mailSettings().Password = *previousPassword;
    const QString service = CredentialStore::service();
    const QString key = CredentialStore::key();
    CredentialStore::readPasswordInBackground(
        QString(), [previous = *previousPassword, service, key,
                    whenRead = std::move(whenRead)](const CredentialStore::ReadResult &stored) {
            // Only while the store still points at the entry read, and while
            // nobody has set a password meanwhile (Properties).
            if (CredentialStore::service() == service && CredentialStore::key() == key
                && mailSettings().Password == previous) {
                lastLoadProblem().clear();
                takeStoreAnswer(stored, previous);
            }
            if (whenRead)
                whenRead(stored.status == CredentialStore::Status::Failed ? readProblemText(stored.reason)
                                                                          : QString());
        });
    return true;
}

void ObtainPassword(const QString &given, PasswordObtained done)
{
    if (passwordFile().inUse) {
        QString error;
        const bool read = ReloadPasswordFile(&error);
        mailSettings().Password = passwordFile().password;
        done(passwordFile().password, read ? QString() : error);
        return;
    }
    if (!given.isEmpty()) {
        done(given, QString());
        return;
    }
    const QString service = CredentialStore::service();
    const QString key = CredentialStore::key();
    CredentialStore::readPasswordInBackground(
        QString(), [service, key, done = std::move(done)](const CredentialStore::ReadResult &stored) {
            const bool sameEntry = CredentialStore::service() == service && CredentialStore::key() == key;
            switch (stored.status) {
            case CredentialStore::Status::Ok:
                if (sameEntry) {
                    // Unless a password was set meanwhile (Properties).
                    if (mailSettings().Password.isEmpty())
                        mailSettings().Password = stored.password;
                    setKnownStored(stored.password);
                    lastLoadProblem().clear();
                }
                done(stored.password, QString());
                break;
            case CredentialStore::Status::NotFound:
                if (sameEntry) {
                    setKnownStored(QString());
                    lastLoadProblem().clear();
                }
                done(QString(), QString());
                break;
            case CredentialStore::Status::Failed:
                done(QString(), readProblemText(stored.reason));
                break;
            }
        });
}

bool PasswordIsTheStoredOne(const QString &password)
{
    return !password.isEmpty() && storeKnownToHold(password);
}

namespace {

// The packed string; on success a warning about a password in it is over.
bool savePacked(QString *problem)
{
    QString reason;
    if (!WriteStoreText(productName(), kPropertiesSection, kPackedKey, PackProperties(), &reason)) {
        *problem = SettingsNotStoredMessage(reason);
        return false;
    }
    // PackProperties leaves the fourth field empty, so the string just written holds no password
    // to warn about.
    clearPasswordWarning().clear();
    return true;
}

} // namespace

bool PasswordNeedsStoring()
{
    const MailSettings &s = mailSettings();
    // An empty password starts no write; the store's entry stays as it is.
    if (s.Password.isEmpty())
        return false;
    // The password file's text is not copied into the store, but a different password typed over
    // it is stored.
    if (passwordFile().inUse && s.Password == passwordFile().password)
        return false;
    return !storeKnownToHold(s.Password);
}

// The result and error speak only of the settings file. How the password fared comes through
// whenStored, which is not called at all when no password needs storing.
bool SaveSettingsInBackground(QString *error, std::function<void(const QString &problem)> whenStored)
{
    QString problem;
    const bool packedStored = savePacked(&problem);
    if (error)
        *error = problem;

    if (PasswordNeedsStoring()) {
        // The callback gets copies, because mailSettings() and the store's entry may change before
        // the answer arrives.
        const QString password = mailSettings().Password;
        const QString service = CredentialStore::service();
        const QString key = CredentialStore::key();
        CredentialStore::writePasswordInBackground(
            password, [password, service, key, whenStored = std::move(whenStored)](CredentialStore::Status status,
                                                                                 const QString &reason) {
                // Only while the store still points at the entry written.
                if (CredentialStore::service() == service && CredentialStore::key() == key)
                    setKnownStored(status == CredentialStore::Status::Ok ? std::optional<QString>(password)
                                                                         : std::nullopt);
                // Empty text reports success. This is outside the check above, so the caller hears
                // of its write even if the entry was changed meanwhile.
                if (whenStored)
                    whenStored(status == CredentialStore::Status::Ok ? QString() : PasswordNotStoredMessage(reason));
            });
    }
    return packedStored;
}

void ApplySettings(SettingsTarget &target)
{
    const MailSettings &s = mailSettings();
    target.setPortText(s.Port);
    target.setHostNameText(s.HostName);
    target.setLoginNameText(s.LoginName);
    target.setPasswordText(s.Password);
    // The unit goes only to the target: "5" is passed on as "5 minutes" and stays "5" in the
    // settings.
    target.setIntervalText(s.IntervalMinutes + QStringLiteral(" minutes"));
}

bool SetPasswordFile(const QString &path, QString *error)
{
    if (path.isEmpty()) {
        passwordFile() = PasswordFileState();
        return true;
    }
    const QString shown = QDir::toNativeSeparators(path);
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    auto notRegular = [&](mode_t mode) {
        const QString kind = fileKindText(mode);
        if (kind.startsWith(QLatin1String("not ")))
            return fail(QStringLiteral("The password file \"%1\" is not a regular file.").arg(shown));
        return fail(QStringLiteral("The password file \"%1\" is %2, not a regular file.").arg(shown, kind));
    };
    auto cannotRead = [&](int err) {
        return fail(QStringLiteral("The password file \"%1\" could not be read: %2.")
                        .arg(shown, QString::fromLocal8Bit(std::strerror(err))));
    };

    // Opened without waiting for a writer (a FIFO); what was opened is
    // checked on the descriptor, so that what is read is what was checked.
    const OwnerOnlyRead read = readOwnerOnlyFile(path, OwnerOnlyRules{kMaxPasswordFileSize, true, false});
    switch (read.problem) {
    case OwnerOnlyRead::Problem::None: break;
    case OwnerOnlyRead::Problem::NotRegular:
    case OwnerOnlyRead::Problem::SymbolicLink: return notRegular(read.mode);
    case OwnerOnlyRead::Problem::CannotRead:
    case OwnerOnlyRead::Problem::OtherOwner: return cannotRead(read.error);
    case OwnerOnlyRead::Problem::OpenToOthers:
        return fail(QStringLiteral("The password file \"%1\" is refused because other users can access it "
                                   "(permissions %2); make it readable by its owner only, e.g. chmod 600.")
                        .arg(shown, permissionsText(read.mode)));
    case OwnerOnlyRead::Problem::TooLarge:
        return fail(QStringLiteral("The password file \"%1\" is too large to hold a password.").arg(shown));
    }
    const QByteArray &bytes = read.bytes;
    QString password = QString::fromUtf8(bytes);
    if (password.endsWith(QStringLiteral("\r\n")))
        password.chop(2);
    else if (password.endsWith(QLatin1Char('\n')))
        password.chop(1);

    passwordFile().inUse = true;
    passwordFile().path = path;
    passwordFile().password = password;
    return true;
}

bool ReloadPasswordFile(QString *error)
{
    if (!passwordFile().inUse)
        return true;
    const PasswordFileState before = passwordFile();
    if (SetPasswordFile(before.path, error))
        return true;
    passwordFile() = before;
    return false;
}

QString ClearPasswordWarning() { return clearPasswordWarning(); }

// Only "true", in any letter case and with blanks around it, allows it; a missing file, an empty
// value or "1" gives false.
bool AllowUnencryptedLogin()
{
    const QString value = ReadStoreText(productName(), kConnectionSection, kAllowUnencryptedKey);
    return value.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// Writes its own key at once, independent of the packed string and of SaveSettings.
bool SetAllowUnencryptedLogin(bool allow, QString *error)
{
    QString reason;
    if (!WriteStoreText(productName(), kConnectionSection, kAllowUnencryptedKey,
                        allow ? QStringLiteral("true") : QStringLiteral("false"), &reason)) {
        if (error)
            *error = SettingsNotStoredMessage(reason);
        return false;
    }
    return true;
}

QString CaFile()
{
    return ExpandHomeFolder(ReadStoreText(productName(), kConnectionSection, kCaFileKey).trimmed());
}

bool SetCaFile(const QString &path, QString *error)
{
    QString reason;
    if (!WriteStoreText(productName(), kConnectionSection, kCaFileKey, path.trimmed(), &reason)) {
        if (error)
            *error = SettingsNotStoredMessage(reason);
        return false;
    }
    return true;
}

namespace {

// A positive whole number of MB (ASCII digits only, blanks around them
// allowed), at most kLargestMaxMessageMB; 0 when the text is not one.
qint64 messageMB(const QString &text)
{
    QStringView digits = QStringView(text).trimmed();
    if (digits.isEmpty())
        return 0;
    // Refuses signs and decimal points, so "-5", "+5" and "1.5" count as no number.
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    // Zeros go before the digits are counted; otherwise "00000256" with eight digits would pass
    // for more than 1048576 with seven.
    while (digits.startsWith(QLatin1Char('0')))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return 0;
    // More digits than the largest value has: larger than it, however long.
    if (digits.size() > QString::number(kLargestMaxMessageMB).size())
        return kLargestMaxMessageMB;
    // At most seven digits are left, so the conversion cannot overflow; "2000000" is cut to
    // 1048576.
    return std::min(digits.toLongLong(), kLargestMaxMessageMB);
}

} // namespace

// The environment variable comes before the settings file, and the default applies when neither
// holds a valid number. "0" or "abc" in the variable therefore falls through to the file; 256 MB
// gives 268435456 bytes.
qint64 MaxMessageBytes()
{
    qint64 mb = messageMB(qEnvironmentVariable(kMaxMessageVariable));
    if (mb <= 0)
        mb = messageMB(ReadStoreText(productName(), kConnectionSection, kMaxMessageKey));
    if (mb <= 0)
        mb = kDefaultMaxMessageMB;
    return mb * 1024 * 1024;
}
