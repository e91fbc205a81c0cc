#pragma once
// The "OAuth 2.0..." dialog of the Properties dialog: the client and the
// addresses of the provider chosen there. It edits a copy of the settings it
// is given; OK takes them only when they make a usable provider
// (ResolveOAuthProvider), and otherwise shows the reason and stays open.
// Cancel, Esc and the close box leave them as they were. Nothing is written
// here: the Properties dialog stores what OK gave when it is itself closed
// with OK.
//
// The fields that do not apply to the provider are disabled and keep their
// values: the tenant is Microsoft's alone, the three addresses are those of
// a custom provider (Google's and Microsoft's are built in). The scope
// replaces the built-in one when it is filled in; a custom provider needs it.
#include "config/DialogEffects.h"
#include "config/OAuthSettings.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class OAuthDialog : public QDialog
{
    Q_OBJECT
public:
    // `settings.provider` says which fields apply; the message boxes are
    // those of `effects`, which must outlive the dialog.
    OAuthDialog(const OAuthSettings &settings, DialogEffects &effects, QWidget *parent = nullptr);

    static constexpr int HelpContextId = 1000000480;

    // The fields' values (blanks around them removed) with the provider it
    // was given.
    OAuthSettings settings() const;

    // Controls; the object names are the members' names.
    QLabel *lblProvider = nullptr;
    QLabel *lblField[8] = {};                  // the captions, in the order of the fields
    QLineEdit *txtClientId = nullptr;
    QLineEdit *txtClientSecret = nullptr;      // shown as dots
    QLineEdit *txtTenant = nullptr;
    QLineEdit *txtAuthorizationUrl = nullptr;
    QLineEdit *txtTokenUrl = nullptr;
    QLineEdit *txtDeviceAuthorizationUrl = nullptr;
    QLineEdit *txtScope = nullptr;
    QComboBox *cboMechanism = nullptr;         // Automatic, XOAUTH2, OAUTHBEARER
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

    void accept() override;

private:
    void buildControls();
    void fillFields(const OAuthSettings &settings);

    DialogEffects &m_effects;
    QString m_provider;
};
