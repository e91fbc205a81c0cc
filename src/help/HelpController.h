#pragma once
// The Interactive Help pane of the main window, its topic map, context
// help and the viewer check. Works on the main window's items it is given
// in HelpTargets.
#include <QObject>
#include <QString>
#include <functional>

class QAction;
class QMainWindow;
class QMouseEvent;
class QTextBrowser;
class QPushButton;
class QWidget;

// The main window's items the help controller works on. Any item may be
// null: it then takes no part.
struct HelpTargets
{
    QMainWindow *window = nullptr;
    // View > Interactive Help: its check mark says whether the pane follows
    // the controls.
    QAction *interactiveHelpItem = nullptr;
    // Menu items with a context ID of their own.
    QAction *propertiesItem = nullptr;       // File > Properties
    QAction *exitItem = nullptr;             // File > Exit
    QAction *messageDetailsItem = nullptr;   // View > Message Details
    QAction *contentsItem = nullptr;         // Help > Contents
    // Controls whose focus, click or press shows a page.
    QWidget *update = nullptr;               // its focus has a rule of its own
    QWidget *autoUpdate = nullptr;           // also highlighted by "?" addresses
    QWidget *quit = nullptr;
    QWidget *messagesReceived = nullptr;     // the two value labels
    QWidget *lastChecked = nullptr;
    QWidget *lastCheckedCaption = nullptr;
    QWidget *countdown = nullptr;
    QWidget *interval = nullptr;
    QWidget *statusLog = nullptr;
    QWidget *hostNameCaption = nullptr;
};

// What the help controller does outside the main window: the install
// offer, message boxes, starting the viewer installer and ending the
// program. real() does the real thing; tests pass their own.
class HelpEffects
{
public:
    virtual ~HelpEffects() = default;
    // The Yes/No install offer; true for Yes.
    virtual bool askToInstall(QWidget *parent, const QString &text, const QString &caption) = 0;
    // A message box with an OK button.
    virtual void showMessage(QWidget *parent, const QString &text, const QString &caption) = 0;
    // Starts the installer without waiting for it; false when it could not
    // be started.
    virtual bool startInstaller(const QString &program) = 0;
    // Ends the program once the installer runs.
    virtual void endProgram() = 0;

    static HelpEffects &real();
};

class HelpController : public QObject
{
    Q_OBJECT
public:
    // Creates HelpWindow, btnHome and btnBack as children of the main
    // window's central widget at their places, and installs the topic map.
    // `setOuterWidthTwips` resizes the main window (outer width in twips).
    // `effects` must outlive the controller.
    HelpController(const HelpTargets &targets, std::function<void(int)> setOuterWidthTwips,
                   HelpEffects &effects = HelpEffects::real());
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
    bool InteractiveHelpOn() const;   // the check mark of the Interactive Help item
    void ShowHelpTopic(const QString &page);
    // Navigates the pane whatever InteractiveHelpOn says (double clicks).
    void navigate(const QString &address);
    // Help > Contents and F1 (which the controller sees in every window
    // and maps to the nearest context ID). The topic opens in the help
    // viewer window; while a modal window is open (a dialog's F1 or help
    // button), in a viewer of that window's own, which its modality leaves
    // usable (HelpViewer::ownedBy).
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
    // The help viewer window context help was last shown in: the modal
    // window's while that is open, else the main window's (null until
    // first opened).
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

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void connectPane();
    void installTopicMap();
    void updateFocus();
    void focusIn(QWidget *control, Qt::FocusReason reason);
    void mouseButton(QObject *watched, QWidget *control, QMouseEvent *event);
    bool contextHelpRequested(QWidget *target);
    QString contextPage(int contextId) const;
    void showMessage(const QString &text);

    struct Private;
    Private *d;
};
