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

    HelpBrowser *browser() const { return m_browser; }
    void showAddress(const QString &address);

private:
    QString m_contents;
    HelpBrowser *m_browser;
    QPushButton *m_back;
    QPushButton *m_contentsButton;
};
