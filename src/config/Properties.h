#pragma once
// The Properties dialog: edits the six connection settings of mailSettings()
// and whether the password may be sent without encryption.
// Create it, exec() it, destroy it; every close (OK, Cancel, Esc, the close
// box) stores the settings and the dialog's position. The close never waits
// for the credential store: a changed password is written in the background
// and a failure is shown afterwards (parented to the dialog's parent). The
// dialog carries its help context ID in the property "helpContextId" for
// the F1 help; the unencrypted-login box has one of its own.
#include "config/DialogEffects.h"
#include "config/Settings.h"
#include "config/SettingsStore.h"

#include <QDialog>

class QCheckBox;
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
    // Application-level name of the dialog's stored position.
    static QString windowStateName() { return QStringLiteral("InternetMailPropertiesWindow"); }

    // Makes the next dialog behave as the first one created in this run.
    static void resetFirstCreation();

    // Controls; object names "txtProperty(0)" ... as well.
    QFrame *picFrame1 = nullptr;                 // "picFrame(1)"
    QLabel *lblGeneric[7] = {};                  // "lblGeneric(0)" ... "lblGeneric(6)"
    QLineEdit *txtProperty[6] = {};              // "txtProperty(0)" ... "txtProperty(5)"
    QPushButton *cmdFindFile = nullptr;
    QCheckBox *chkAllowUnencrypted = nullptr;    // "chkAllowUnencrypted"
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

public Q_SLOTS:
    void cmdOK_Click();
    void cmdCancel_Click();
    void cmdFindFile_Click();

public:
    void done(int result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void txtProperty_GotFocus(int index, Qt::FocusReason reason);
    void buildControls();
    void fillFields();

    SettingsTarget &m_target;
    DialogEffects &m_effects;
    SettingsStore &m_store;
    bool m_closing = false;
    // Set by OK: the box's state, written to the file on closing.
    bool m_storeAllowUnencrypted = false;
};
