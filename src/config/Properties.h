#pragma once
// The Properties dialog: edits the six connection settings of mailSettings()
// and whether the password may be sent without encryption.
// Create it, exec() it, destroy it; every close (OK, Cancel, Esc, the close
// box) stores the settings and the dialog's position. The close never waits
// for the credential store: a changed password is written in the background
// and a failure is shown afterwards (parented to the dialog's parent). The
// dialog carries its help context ID in the property "helpContextId" for
// the F1 help; the unencrypted-login box has one of its own.
#include "config/Settings.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class Properties : public QDialog
{
    Q_OBJECT
public:
    // `target` receives ApplySettings on OK (the main window).
    explicit Properties(SettingsTarget &target, QWidget *parent = nullptr);

    static constexpr int HelpContextId = 1000000208;
    static constexpr int UnencryptedLoginHelpContextId = 1000000432;
    // Application-level name of the dialog's stored position.
    static QString windowStateName() { return QStringLiteral("InternetMailPropertiesWindow"); }

    // Shows the open-file dialog; returns the chosen file, or empty text when
    // cancelled. Null means the real QFileDialog; tests put their own here.
    using FileChooser = std::function<QString(QWidget *parent, const QString &title, const QString &folder,
                                              const QString &proposedName, const QString &filter,
                                              const QString &defaultSuffix)>;
    static FileChooser fileChooser;
    // Shows a message to the operator (OK button, the program's title).
    // Null means a QMessageBox; tests put their own here.
    using MessageShower = std::function<void(QWidget *parent, const QString &text)>;
    static MessageShower messageShower;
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
    void fillFields();
    void showMessage(const QString &text);
    static void showMessageTo(QWidget *parent, const QString &text);

    SettingsTarget &m_target;
    bool m_closing = false;
    // Set by OK: the box's state, written to the file on closing.
    bool m_storeAllowUnencrypted = false;
};
