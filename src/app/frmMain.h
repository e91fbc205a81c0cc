#pragma once
// The program's main window: counters of the last check, the status log,
// the countdown, "Update" and "Exit", the menus and the Interactive Help
// pane. The archive cycle itself lives in ArchiveCycle; the window is its
// CycleView and the target of the settings.
#include "app/ArchiveCycle.h"
#include "app/Countdown.h"
#include "app/CycleView.h"
#include "app/ProgramEnd.h"
#include "config/DialogEffects.h"
#include "config/Settings.h"
#include "help/HelpController.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>

class QAction;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The main window's message box (OK button, the program's title). real()
// shows a QMessageBox without waiting for it (no nested event loop: the
// countdown and the checks go on while it is open); tests pass their own.
class MessageBoxes
{
public:
    virtual ~MessageBoxes() = default;
    // Shows `text` and returns; `closed` is called once the box is
    // dismissed (at once by boxes that do not stay). `parent` is null while
    // the window is not shown yet.
    virtual void messageBox(QWidget *parent, const QString &text, std::function<void()> closed) = 0;

    static MessageBoxes &real();
};

class frmMain : public QMainWindow, public CycleView, public SettingsTarget
{
    Q_OBJECT
public:
    // The status log's capacity: an append that does not fit drops the
    // oldest characters instead.
    static constexpr int kLogCapacity = 65535;
    // Height of the status log after start-up (it covers the hidden
    // connection frame).
    static constexpr int kLogHeightTwips = 3495;
    static constexpr int kClientWidthTwips = 9540;
    static constexpr int kClientHeightTwips = 5760;
    static constexpr int kOuterWidthHelpOnTwips = 9645;
    static constexpr int kOuterWidthHelpOffTwips = 5280;
    static constexpr double kFontPointSize = 8.0;

    // What the window does outside itself. Each must outlive the window;
    // the defaults do the real thing.
    struct Effects
    {
        MessageBoxes *messageBoxes = &MessageBoxes::real();
        ProgramEnd *programEnd = &ProgramEnd::process();
        HelpEffects *help = &HelpEffects::real();
        DialogEffects *dialogs = &DialogEffects::real();   // of the Properties dialog
    };

    explicit frmMain(QWidget *parent = nullptr);
    explicit frmMain(const Effects &effects, QWidget *parent = nullptr);
    ~frmMain() override;

    // Start-up after construction: settings, load steps, settings applied,
    // log height, context IDs. The caller shows the window afterwards.
    void startUp();

    // CycleView
    void OutputText(const QString &sText) override;
    void messageBox(const QString &text) override;
    void setMessagesReceived(const QString &text) override;
    void setLastChecked(const QString &text) override;
    void setBusy(bool busy) override;
    void emptyLongLog() override;

    // SettingsTarget
    void setPortText(const QString &text) override;
    void setHostNameText(const QString &text) override;
    void setLoginNameText(const QString &text) override;
    void setPasswordText(const QString &text) override;
    void setIntervalText(const QString &text) override;

    // Whether a message box of the window is open: there is one at a time,
    // a message while one is open is not shown (the log has its line).
    bool messageBoxOpen() const { return m_boxOpen; }

    // The status log exactly as OutputText built it (lines end in CR LF).
    QString logText() const { return m_log; }

    // Handlers, one per user event.
    void CheckMail();
    void cmdUpdate_Click();
    void cmdQuit_Click();
    void chkAutoUpdate_Click();
    void txtInterval_Change();
    void mnuMenu_Click(int Index);   // a menu was opened
    void mnuFile_Click(int Index);
    void mnuView_Click(int Index);
    void mnuHelp_Click(int Index);
    void Form_DblClick();
    void fraIncoming_DblClick();

    // The account must sign in again (OAuth 2.0): the title says so until a
    // sign-in succeeds (File > Properties > Sign In...) or a check completes.
    void setSignInNeeded(bool needed);
    bool signInNeeded() const { return m_signInNeeded; }

    // The window's outer width (frame included), in twips.
    void setOuterWidthTwips(int twips);

    ArchiveCycle cycle;
    Countdown Timer1;

    // Controls, named as in the window's design.
    QGroupBox *fraIncoming = nullptr;
    QLabel *lblMessageReceived = nullptr;
    QLabel *lblMReceived = nullptr;
    QLabel *lblLastChecked = nullptr;
    QLabel *lblLChecked = nullptr;
    QPlainTextEdit *txtOutput = nullptr;
    QGroupBox *fraConfig = nullptr;
    QLabel *lblHostName = nullptr;
    QLabel *lblPort = nullptr;
    QLabel *lblLoginName = nullptr;
    QLabel *lblPassword = nullptr;
    QLineEdit *txtHostName = nullptr;
    QLineEdit *txtPort = nullptr;
    QLineEdit *txtLoginName = nullptr;
    QLineEdit *txtPassword = nullptr;
    QCheckBox *chkAutoUpdate = nullptr;
    QLineEdit *txtInterval = nullptr;
    QPushButton *cmdUpdate = nullptr;
    QPushButton *cmdQuit = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QFrame *ZarvoDB = nullptr;

    QMenu *mnuMenu[3] = {};
    QAction *mnuFile[2] = {};
    QAction *mnuView[2] = {};
    QAction *mnuHelp[3] = {};

    HelpController *help() const { return m_help; }
    QWidget *messageDetails() const { return m_details; }

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildControls();
    void buildDataControl();
    void buildMenus();
    void showHelpTopic(const QString &page);
    void navigateHelp(const QString &fileName);
    void setLogDisplay(const QString &text);

    Effects m_effects;
    QWidget *m_client = nullptr;
    HelpController *m_help = nullptr;
    QPointer<QWidget> m_details;
    QString m_log;
    bool m_busy = false;
    bool m_shownOnce = false;
    bool m_boxOpen = false;
    bool m_signInNeeded = false;
};
