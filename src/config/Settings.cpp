#include "config/Settings.h"

#include "config/CredentialStore.h"
#include "version.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <sys/stat.h>

namespace {

constexpr QChar kSeparator = QLatin1Char('|');
const QString kPropertiesSection = QStringLiteral("InternetMailProperties");
const QString kPackedKey = QStringLiteral("ciPackedProperties");

// Largest password file read; a password is a line of text.
constexpr qint64 kMaxPasswordFileSize = 64 * 1024;

struct PasswordFileState {
    bool inUse = false;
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
    s.DatabasePath = packed.mid(from);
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

QString SettingsFolder()
{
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

QString PackProperties()
{
    const MailSettings &s = mailSettings();
    // The password field stays empty: the password lives in the credential store.
    return QStringList{s.HostName, s.Port, s.LoginName, QString(), s.IntervalMinutes, s.DatabasePath}
        .join(kSeparator);
}

void LoadSettings(QStringList *messages)
{
    lastLoadProblem().clear();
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

    if (passwordFile().inUse) {
        s.Password = passwordFile().password;
        return;
    }
    if (carriedPassword)
        return;

    const CredentialStore::ReadResult stored = CredentialStore::readPassword();
    switch (stored.status) {
    case CredentialStore::Status::Ok:
        s.Password = stored.password;
        break;
    case CredentialStore::Status::NotFound:
        s.Password = previousPassword;
        break;
    case CredentialStore::Status::Failed:
        s.Password = previousPassword;
        lastLoadProblem() = QStringLiteral("The password could not be read from the credential store: ") + stored.reason;
        break;
    }
}

bool SaveSettings(QString *error)
{
    QStringList problems;

    QString reason;
    if (!WriteStoreText(productName(), kPropertiesSection, kPackedKey, PackProperties(), &reason))
        problems.append(SettingsNotStoredMessage(reason));

    const MailSettings &s = mailSettings();
    const bool passwordFromFile = passwordFile().inUse && s.Password == passwordFile().password;
    if (!passwordFromFile) {
        reason.clear();
        if (CredentialStore::writePassword(s.Password, &reason) != CredentialStore::Status::Ok)
            problems.append(PasswordNotStoredMessage(reason));
    }

    if (error)
        *error = problems.join(QLatin1Char('\n'));
    return problems.isEmpty();
}

void ApplySettings(SettingsTarget &target)
{
    const MailSettings &s = mailSettings();
    target.setPortText(s.Port);
    target.setHostNameText(s.HostName);
    target.setLoginNameText(s.LoginName);
    target.setPasswordText(s.Password);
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

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("The password file \"%1\" could not be read: %2").arg(shown, file.errorString()));

    // Checked on the open file, so that what is read is what was checked.
    struct stat st {};
    if (fstat(file.handle(), &st) != 0)
        return fail(QStringLiteral("The password file \"%1\" could not be read: %2").arg(shown, file.errorString()));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("The password file \"%1\" is not a regular file.").arg(shown));
    if (st.st_mode & 077) {
        return fail(QStringLiteral("The password file \"%1\" is refused because other users can access it "
                                   "(permissions %2); make it readable by its owner only, e.g. chmod 600.")
                        .arg(shown, QString::number(st.st_mode & 0777, 8).rightJustified(3, QLatin1Char('0'))));
    }
    if (st.st_size > kMaxPasswordFileSize)
        return fail(QStringLiteral("The password file \"%1\" is too large to hold a password.").arg(shown));

    const QByteArray bytes = file.read(kMaxPasswordFileSize + 1);
    if (bytes.size() > kMaxPasswordFileSize)
        return fail(QStringLiteral("The password file \"%1\" is too large to hold a password.").arg(shown));
    QString password = QString::fromUtf8(bytes);
    if (password.endsWith(QStringLiteral("\r\n")))
        password.chop(2);
    else if (password.endsWith(QLatin1Char('\n')))
        password.chop(1);

    passwordFile().inUse = true;
    passwordFile().password = password;
    return true;
}
