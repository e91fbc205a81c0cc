#pragma once
#include <QString>

// The six connection settings, all text, kept exactly as typed.
struct MailSettings {
    QString HostName;
    QString Port;
    QString LoginName;
    QString Password;
    QString IntervalMinutes;
    QString DatabasePath;
};

// The one instance for the whole run.
MailSettings &mailSettings();
