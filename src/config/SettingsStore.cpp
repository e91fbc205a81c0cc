#include "config/SettingsStore.h"

#include "config/Settings.h"

namespace {

class UserSettingsStore final : public SettingsStore
{
public:
    // The password from the credential store may come in later.
    void load(QStringList *messages) override { loadInBackground(messages, {}); }
    void loadInBackground(QStringList *messages, std::function<void()> passwordRead) override
    {
        const bool asked = LoadSettingsInBackground(messages, [passwordRead](const QString &) {
            if (passwordRead)
                passwordRead();
        });
        if (!asked && passwordRead)
            passwordRead();   // a password file, or one carried by the settings: nothing to wait for
    }
    bool saveInBackground(QString *error, std::function<void(const QString &problem)> whenStored) override
    {
        return SaveSettingsInBackground(error, std::move(whenStored));
    }
    bool allowUnencryptedLogin() override { return AllowUnencryptedLogin(); }
    bool setAllowUnencryptedLogin(bool allow, QString *error) override
    {
        return SetAllowUnencryptedLogin(allow, error);
    }
    OAuthSettings oauthSettings() override { return ReadOAuthSettings(); }
    bool setOAuthSettings(const OAuthSettings &settings, QString *error) override
    {
        return WriteOAuthSettings(settings, error);
    }
    QString caFile() override { return CaFile(); }
    bool setCaFile(const QString &path, QString *error) override { return SetCaFile(path, error); }
};

} // namespace

SettingsStore &SettingsStore::user()
{
    // Built on the first call and kept until the program ends; each caller gets this same object
    // and must not delete it.
    static UserSettingsStore store;
    return store;
}
