#pragma once
// Small window helpers shared by the program's windows.
class QWidget;
class QLineEdit;

// Moves a window to the middle of its screen, kept inside the screen's
// available geometry (clampToScreen, StatePersistance.h).
void CenterForm(QWidget *window);
// Selects the whole text of a text box.
void SelectAllText(QLineEdit *box);
