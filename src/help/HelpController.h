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

private:
    struct Private;
    Private *d;
};
