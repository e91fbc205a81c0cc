#pragma once
// Helpers shared by the settings tests: a fresh settings folder per test, a
// settings target that records what it was given, and raw reads of the INI
// files; KeyringWait for the keyring, loading and saving in one step.
#include "KeyringWait.h"
#include "config/Settings.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Points XDG_CONFIG_HOME at a new empty folder for as long as it lives and
// empties mailSettings().
class FreshSettings
{
public:
    FreshSettings()
        : m_dir(std::make_unique<QTemporaryDir>())
    {
        qputenv("XDG_CONFIG_HOME", m_dir->path().toUtf8());
        mailSettings() = MailSettings();
        SetPasswordFile(QString(), nullptr);
    }
    QString path() const { return m_dir->path(); }
    QString iniPath(const QString &application) const
    {
        return m_dir->path() + QStringLiteral("/ordenix/") + application + QStringLiteral(".ini");
    }
    // The packed string as a fresh reader of the file sees it.
    QString storedPacked() const
    {
        QSettings raw(iniPath(QStringLiteral("Ordenix Server")), QSettings::IniFormat);
        return raw.value(QStringLiteral("InternetMailProperties/ciPackedProperties")).toString();
    }
    void storePacked(const QString &packed) const
    {
        QDir().mkpath(m_dir->path() + QStringLiteral("/ordenix"));
        QSettings raw(iniPath(QStringLiteral("Ordenix Server")), QSettings::IniFormat);
        raw.setValue(QStringLiteral("InternetMailProperties/ciPackedProperties"), packed);
        raw.sync();
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Files below `root` whose bytes contain `needle`.
inline QStringList filesContaining(const QString &root, const QByteArray &needle)
{
    QStringList hits;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            hits.append(f.fileName());
    }
    return hits;
}

class RecordingTarget : public SettingsTarget
{
public:
    QStringList calls; // "name=value" in the order received
    void setPortText(const QString &t) override { calls << QStringLiteral("port=") + t; }
    void setHostNameText(const QString &t) override { calls << QStringLiteral("host=") + t; }
    void setLoginNameText(const QString &t) override { calls << QStringLiteral("login=") + t; }
    void setPasswordText(const QString &t) override { calls << QStringLiteral("password=") + t; }
    void setIntervalText(const QString &t) override { calls << QStringLiteral("interval=") + t; }
};

inline MailSettings makeSettings(const QString &host, const QString &port, const QString &login,
                                 const QString &password, const QString &interval, const QString &db)
{
    MailSettings s;
    s.HostName = host;
    s.Port = port;
    s.LoginName = login;
    s.Password = password;
    s.IntervalMinutes = interval;
    s.DatabasePath = db;
    return s;
}

inline QStringList fields(const MailSettings &s)
{
    return {s.HostName, s.Port, s.LoginName, s.Password, s.IntervalMinutes, s.DatabasePath};
}

// Without the test keyring, send the credential store to a bus that does not
// exist, so that no test touches the developer's own keyring.
inline void keepAwayFromRealKeyring()
{
    if (qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ordenix-test-bus");
}
