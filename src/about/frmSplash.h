#pragma once
// The About box: company, product, version, platform line and the notices of
// the program's version information beside its logo. Not modal, frameless,
// centred; closes on OK, on a key that produces a character, or on a click
// on the bare frame, and then brings the main window to the front.
#include <QFrame>
#include <QPointer>

class QLabel;
class QPushButton;
class QGroupBox;

class frmSplash : public QFrame
{
    Q_OBJECT
public:
    // `mainWindow` is shown and activated when the box closes. Without a
    // `parent` the box sits over `mainWindow` (and stays out of the task bar).
    explicit frmSplash(QWidget *mainWindow, QWidget *parent = nullptr);
    ~frmSplash() override;

    // Help > About: shows the one About box, creating it when it is closed,
    // or only brings the open one to the front.
    static frmSplash *showAbout(QWidget *mainWindow);

    // Controls, named as in the window's design.
    QGroupBox *Frame1 = nullptr;
    QLabel *lblCompanyProduct = nullptr;
    QLabel *lblProductName = nullptr;
    QLabel *Picture1 = nullptr;
    QLabel *lblPlatform = nullptr;
    QLabel *lblVersion = nullptr;
    QLabel *lblCopyright = nullptr;
    QLabel *lblCompany = nullptr;
    QLabel *lblWarning = nullptr;
    QPushButton *btnOK = nullptr;

    // The version line: "Version " + major.minor.revision of this build.
    static QString versionText();
    // True for a key press that closes the box (it produces a character).
    static bool closesOnKey(int key, const QString &text);

    // Sets the text of one of the box's labels: its accessible name follows
    // the text, and a label that follows its text is placed again. Every
    // text of the box is set through here.
    void setLabelText(QLabel *label, const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Form_Load();
    void Form_Unload();
    void btnOK_Click();
    void Frame1_Click();

    QPointer<QWidget> m_mainWindow;
    bool m_centred = false;
};
