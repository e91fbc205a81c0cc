#pragma once
// The Properties dialog: edits the six connection settings of mailSettings(),
// whether the password may be sent without encryption, and how the account
// signs in: with its password, or with OAuth 2.0 through a provider (the
// [OAuth2] group, OAuthSettings.h).
// Create it, exec() it, destroy it; every close (OK, Cancel, Esc, the close
// box) stores the settings and the dialog's position. The close never waits
// for the credential store: a changed password is written in the background
// and a failure is shown afterwards (parented to the dialog's parent). The
// unencrypted-login box and the sign-in settings are written only by OK, and
// the sign-in settings only when they changed. The dialog carries its help
// context ID in the property "helpContextId" for the F1 help; the
// unencrypted-login box and the sign-in controls have their own.
//
// "Sign In..." signs the account of the Host Name and User Name fields in
// with the provider as the dialog holds it (saved or not), through the
// user's browser. It never waits: the dialog stays usable, the button
// cancels the sign-in while it runs, and closing the dialog cancels it too.
// Its outcome is shown in a message box that does not wait; signedIn() says
// it succeeded.
//
// Beside the fields: "CA certificates:" ([Connection] CaFile, written by OK
// when changed), a PEM file trusted for the server's certificate besides the
// system's store and ORDENIX_CA_FILE; and "Test Connection", which connects
// with the fields as they are now (saved or not), upgrades to TLS, logs in
// and quits (ConnectionTest; with a sign-in provider, the connection and TLS
// only). It never waits: the button is disabled while the test runs, its
// outcome is one sentence in lblTestResult (also its accessible
// description), and closing the dialog ends the test.
//
// The Database field and CA certificates take `~` for the home folder
// (ExpandHomeFolder); both are stored expanded. OK with a file path that does
// not exist asks, once, whether to create the archive there (createArchive,
// or the creator given by setArchiveCreator); No leaves it as it is.
#include "config/DialogEffects.h"
#include "config/OAuthSettings.h"
#include "config/Settings.h"
#include "config/SettingsStore.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class AccountSignIn;
class ConnectionTest;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class Properties : public QDialog
{
    Q_OBJECT
public:
    // `target` receives ApplySettings on OK (the main window). The file
    // chooser and the message boxes are those of `effects`; the settings are
    // loaded from and saved to `store`. Both must outlive the dialog and the
    // report of a background save.
    explicit Properties(SettingsTarget &target, QWidget *parent = nullptr,
                        DialogEffects &effects = DialogEffects::real(),
                        SettingsStore &store = SettingsStore::user());

    static constexpr int HelpContextId = 1000000208;
    static constexpr int UnencryptedLoginHelpContextId = 1000000432;
    static constexpr int SignInHelpContextId = 1000000448;        // "Sign-in:" and its box
    static constexpr int SignInButtonHelpContextId = 1000000464;  // "Sign In..."
    static constexpr int OAuthHelpContextId = 1000000480;         // "OAuth 2.0..." and its dialog
    static constexpr int CaFileHelpContextId = 1000000496;        // "CA certificates:", its field and "..."
    static constexpr int TestConnectionHelpContextId = 1000000512; // "Test Connection" and its result
    // Application-level name of the dialog's stored position.
    static QString windowStateName() { return QStringLiteral("InternetMailPropertiesWindow"); }

    // Makes the next dialog behave as the first one created in this run.
    static void resetFirstCreation();

    // For the first run (no settings stored yet, SettingsExist()): call
    // before exec(). An empty Database field gets DefaultArchivePath().
    void prepareForFirstRun();
    // How OK creates an archive the operator agreed to create: true, or
    // false with `error` set (a sentence of the data layer). By default
    // createArchive() of the store, without tables of its own beside; the
    // main window passes one that installs the search index as
    // --create-archive does.
    using ArchiveCreator = std::function<bool(const QString &path, QString *error)>;
    void setArchiveCreator(ArchiveCreator create);

    // Controls; object names "txtProperty(0)" ... as well.
    QFrame *picFrame1 = nullptr;                 // "picFrame(1)"
    QLabel *lblGeneric[7] = {};                  // "lblGeneric(0)" ... "lblGeneric(6)"
    QLineEdit *txtProperty[6] = {};              // "txtProperty(0)" ... "txtProperty(5)"
    QPushButton *cmdFindFile = nullptr;
    QCheckBox *chkAllowUnencrypted = nullptr;    // "chkAllowUnencrypted"
    QLabel *lblSignIn = nullptr;                 // "lblSignIn"
    QComboBox *cboSignIn = nullptr;              // "cboSignIn": Password, Google, Microsoft, Other
    QPushButton *cmdSignIn = nullptr;            // "cmdSignIn"
    QPushButton *cmdOAuth = nullptr;             // "cmdOAuth"
    QLabel *lblCaFile = nullptr;                 // "lblCaFile": "CA certificates:"
    QLineEdit *txtCaFile = nullptr;              // "txtCaFile"
    QPushButton *cmdFindCaFile = nullptr;        // "cmdFindCaFile": "..."
    QPushButton *cmdTestConnection = nullptr;    // "cmdTestConnection"
    QLabel *lblTestResult = nullptr;             // "lblTestResult": the test's outcome
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

    // The sign-in settings as the dialog holds them now: the provider of
    // the box, the rest as loaded or as the OAuth 2.0 dialog gave them.
    OAuthSettings oauthSettings() const { return m_oauth; }
    // Whether a sign-in started by "Sign In..." is running.
    bool signingIn() const { return !m_signIn.isNull(); }
    // Whether a test started by "Test Connection" is running.
    bool testingConnection() const;

public Q_SLOTS:
    void cmdOK_Click();
    void cmdCancel_Click();
    void cmdFindFile_Click();
    void cmdSignIn_Click();
    void cmdOAuth_Click();
    void cmdFindCaFile_Click();
    void cmdTestConnection_Click();

Q_SIGNALS:
    // A sign-in of "Sign In..." ended with the refresh token kept.
    void signedIn();

public:
    void done(int result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void txtProperty_GotFocus(int index, Qt::FocusReason reason);
    void buildControls();
    void fillFields();
    void cboSignIn_Changed();
    void showSigningIn(bool running);
    void cancelSignIn();
    void signInEnded(bool success, const QString &text);
    bool offerToCreateArchive(const QString &archive);
    void testEnded(const QString &sentence);
    void showTestResult(const QString &sentence);

    SettingsTarget &m_target;
    DialogEffects &m_effects;
    SettingsStore &m_store;
    bool m_closing = false;
    // Set by OK: the box's state, written to the file on closing.
    bool m_storeAllowUnencrypted = false;
    // The sign-in settings as loaded, as they are now, and whether OK was
    // pressed (they are then written on closing if they changed).
    OAuthSettings m_loadedOAuth;
    OAuthSettings m_oauth;
    bool m_storeOAuth = false;
    QPointer<AccountSignIn> m_signIn;
    // CaFile as loaded, and whether OK was pressed (it is then written on
    // closing if it changed).
    QString m_loadedCaFile;
    bool m_storeCaFile = false;
    // The archive OK last offered to create (offered once per dialog).
    QString m_offeredArchive;
    ArchiveCreator m_createArchive;
    ConnectionTest *m_test = nullptr;
    bool m_testHadFocus = false;
};
