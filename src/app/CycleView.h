#pragma once
// What the archive cycle needs of its surroundings. The main window
// implements it with widgets, the headless mode with standard output and
// standard error; the cycle itself never touches a widget.
#include <QString>

class CycleView
{
public:
    virtual ~CycleView() = default;
    // Appends to the status log (the text carries its own CR LF).
    virtual void OutputText(const QString &sText) = 0;
    // A message box with an OK button and the program's title.
    virtual void messageBox(const QString &text) = 0;
    // The two value labels of "Incoming Message Status".
    virtual void setMessagesReceived(const QString &text) = 0;
    virtual void setLastChecked(const QString &text) = 0;
    // Hourglass on / normal pointer.
    virtual void setBusy(bool busy) = 0;
    // At the start of a check: a kept status log longer than 32000
    // characters is emptied. Views that keep no log do nothing.
    virtual void emptyLongLog() {}
};
