#pragma once
// The Interactive Help pane of the main window, its topic map, context
// help and the viewer check. Works on the main window's controls by their
// object names ("cmdUpdate", "chkAutoUpdate", "mnuView(1)", ...).
#include <QObject>
#include <QString>
#include <functional>

class QMainWindow;
class QTextBrowser;
class QPushButton;
class QWidget;

class HelpController : public QObject
{
    Q_OBJECT
public:
    // Creates HelpWindow, btnHome and btnBack as children of the main
    // window's central widget at their places, and installs the topic map.
    // `setOuterWidthTwips` resizes the main window (outer width in twips).
    HelpController(QMainWindow *frmMain, std::function<void(int)> setOuterWidthTwips);
    ~HelpController() override;

    QTextBrowser *helpWindow() const;
    QPushButton *btnHome() const;
    QPushButton *btnBack() const;

    // The help steps of the main window's load: HelpFilePath, the index
    // page, and on failure the install prompt or the load-error message.
    void formLoadHelpSteps();
    // Context IDs of the main window and its menu items.
    void SetContextIDs();

    QString HelpFilePath() const;
    bool InteractiveHelpOn() const;   // the check mark of mnuView(1)
    void ShowHelpTopic(const QString &page);
    // Navigates the pane whatever InteractiveHelpOn says (double clicks).
    void navigate(const QString &address);
    // Help > Contents and F1.
    void showContents();
    void showContext(int contextId);

    static QString topicAddress(const QString &helpFilePath, const QString &page);

    // Set the first time cmdUpdate receives the focus in a run.
    bool HelpHomeShown() const;
    // The install offer for a missing help viewer, and what No does.
    void PromptForHHUPDInstall();
    // A failure of the load steps: the install offer for a missing viewer,
    // the load-error message box for anything else.
    void handleLoadFailure(int number, const QString &description);
    // The help viewer window of context help (null until first opened).
    QWidget *helpViewer() const;

    // Failure number of a missing or unusable help viewer (hex 80004005).
    static constexpr int kViewerMissing = -2147467259;
    // Failure number of a missing help file or index page.
    static constexpr int kFileNotFound = 53;

    static QString installPromptText();
    static QString installPromptCaption();
    static QString loadErrorText(int number, const QString &description);
    // A number as written with a sign position: " 53", "-2147467259".
    static QString signedNumber(int number);
    // The installer shipped in the program's folder.
    static QString installerPath();

    // Replaceable for tests. The prompt returns true for Yes; the installer
    // starter returns false when the installer could not be started.
    static std::function<bool(const QString &text, const QString &caption)> installPromptHook;
    static std::function<void(const QString &text, const QString &caption)> messageBoxHook;
    static std::function<bool(const QString &program)> startInstallerHook;
    static std::function<void()> endProgramHook;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void installTopicMap();
    void updateFocus();
    bool contextHelpRequested(QWidget *target);
    QString contextPage(int contextId) const;
    void showMessage(const QString &text);

    struct Private;
    Private *d;
};
