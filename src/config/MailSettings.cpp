/*
 * Holds the one shared settings object, created on first use.
 */
#include "config/MailSettings.h"

MailSettings &mailSettings()
{
    static MailSettings settings;
    return settings;
}
