#pragma once
// The program's main window: counters of the last check, the status log,
// the countdown, "Update" and "Exit", the menus and the Interactive Help
// pane. The archive cycle itself lives in ArchiveCycle; the window is its
// CycleView and the target of the settings.
//
// The counters, the countdown and the tray icon tell in their tooltips what
// --status tells of the last check (last-check.json), and when the next one
// is due. Where the desktop has a system tray, the window has an icon there
// (TrayIcon) whose picture follows the checks' outcome; with [Window]
// KeepRunningInTray=true closing the window only hides it.
#include "app/ArchiveCycle.h"
#include "app/Countdown.h"
#include "app/CycleView.h"
#include "app/ProgramEnd.h"
#include "app/TrayIcon.h"
#include "config/DialogEffects.h"
#include "config/Settings.h"
#include "help/HelpController.h"

#include <QMainWindow>
#include <QPalette>
#include <QPointer>
#include <QString>

#include <functional>

class CheckHistoryWindow;
class Properties;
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

// Runs a Properties dialog the window has made, returning once it is
// closed. real() runs it with exec(); tests pass their own.
class PropertiesRunner
{
public:
    virtual ~PropertiesRunner() = default;
    virtual void run(Properties &dialog) = 0;

    static PropertiesRunner &real();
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
        PropertiesRunner *properties = &PropertiesRunner::real();
        // Whether the desktop has a system tray (the tray icon is made only then).
        bool (*systemTrayAvailable)() = &TrayIcon::available;
        // The desktop notifications; null: the tray icon's own.
        Notifier *notifier = nullptr;
    };

    // Why the window opens the Properties dialog.
    enum class PropertiesOccasion {
        Menu,            // File > Properties
        FirstRun,        // nothing stored yet: once, right after the window is first shown
        MissingFields,   // "Update" found fields missing (after its box)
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

    // Opens the Properties dialog (one at a time) and returns once it is closed.
    void openProperties(PropertiesOccasion occasion);

    // The tooltips of the counters, the countdown and the tray icon, read
    // again from the record of the last check and the countdown: after
    // every check and whenever the countdown changes its pace.
    void updateCheckSummary();
    // Their text, plain (the window's tooltips are its rich-text form).
    QString checkSummary() const { return m_summary; }

    // [Window] KeepRunningInTray: closing the window hides it instead of
    // ending the program (only while there is a tray icon).
    static bool KeepRunningInTray();
    bool setKeepRunningInTray(bool keep);

    // Shows the window when it is hidden or minimised, else hides it.
    void toggleShown();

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
    // Message Details, Interactive Help, Check History, and Keep Running in
    // the Tray (checkable; shown only with a tray icon).
    QAction *mnuView[4] = {};
    QAction *mnuHelp[3] = {};
    // The tray menu's own items (its others are the window's).
    QAction *trayShowHide = nullptr;
    QAction *trayUpdate = nullptr;
    QAction *trayMessageDetails = nullptr;
    QAction *trayExit = nullptr;

    HelpController *help() const { return m_help; }
    QWidget *messageDetails() const { return m_details; }
    CheckHistoryWindow *checkHistory() const;
    // Null without a system tray.
    TrayIcon *trayIcon() const { return m_tray; }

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
    void buildTray();
    void checkEnded();
    QString nextCheckText() const;
    void showCheckHistory();
    void showLogFocus(bool focused);

    Effects m_effects;
    QWidget *m_client = nullptr;
    HelpController *m_help = nullptr;
    QPointer<QWidget> m_details;
    QPointer<CheckHistoryWindow> m_history;
    TrayIcon *m_tray = nullptr;
    QString m_summary;
    QString m_log;
    int m_logFrameStyle = 0;
    int m_logLineWidth = 1;
    QPalette m_logPalette;
    bool m_busy = false;
    bool m_shownOnce = false;
    bool m_boxOpen = false;
    bool m_signInNeeded = false;
    bool m_propertiesOpen = false;
    // The check under way was started by "Update" (not by the countdown).
    bool m_updateCheck = false;
};
