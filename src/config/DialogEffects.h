#pragma once
// What the Properties dialog shows outside itself: the open-file dialog,
// message boxes, a question to answer Yes or No and the web browser of a
// sign-in. real() shows the real ones; tests pass their own.
#include <QString>

class QUrl;
class QWidget;

class DialogEffects
{
public:
    struct FileQuestion
    {
        QString title;
        QString folder;
        QString proposedName;
        QString filter;
        QString defaultSuffix;
    };

    virtual ~DialogEffects() = default;
    // The open-file dialog for an existing file; the chosen file, or empty
    // text when cancelled.
    virtual QString chooseFile(QWidget *parent, const FileQuestion &question) = 0;
    // A message box (OK button, the program's title); returns once it is
    // closed.
    virtual void showMessage(QWidget *parent, const QString &text) = 0;
    // The same box, opened without waiting for it: for reports that arrive
    // while the window they belong to may be closing.
    virtual void showMessageLater(QWidget *parent, const QString &text) = 0;
    // Opens `address` in the user's web browser without waiting for it;
    // false when no browser could be started. By default nothing is opened.
    virtual bool openUrl(const QUrl &address);
    // A box with `text`, Yes and No (the program's title; Yes is the
    // default); returns once it is answered: true for Yes. By default
    // nothing is shown and the answer is No.
    virtual bool question(QWidget *parent, const QString &text);

    static DialogEffects &real();
};

// A file dialog for `question`: an existing file to open, or (`save`) a name
// to save under. The chosen file, or empty text when cancelled.
QString askForFile(QWidget *parent, const DialogEffects::FileQuestion &question, bool save);
