#pragma once
// The window of context help: the help file opened at a topic or at its
// contents, with Back and Contents buttons.
#include <QWidget>

class HelpBrowser;
class QPushButton;

class HelpViewer : public QWidget
{
    Q_OBJECT
public:
    HelpViewer(const QString &contentsAddress, QWidget *parent = nullptr);

    // The viewer of a modal window (a dialog's), made on first use: a window
    // of `owner`'s own, so the owner's modality leaves it usable while the
    // owner is open. It is first shown beside the owner, inside the owner's
    // screen, and is closed and deleted when the owner is hidden.
    static HelpViewer *ownedBy(QWidget *owner, const QString &contentsAddress);

    HelpBrowser *browser() const { return m_browser; }
    QPushButton *backButton() const { return m_back; }
    QPushButton *contentsButton() const { return m_contentsButton; }
    // Shows `address` and brings the window to the front.
    void showAddress(const QString &address);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeBesideOwner();

    QString m_contents;
    HelpBrowser *m_browser;
    QPushButton *m_back;
    QPushButton *m_contentsButton;
    QWidget *m_owner = nullptr;   // set for the viewer of a modal window
    bool m_placed = false;
};
