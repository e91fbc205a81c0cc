#pragma once
// Remembers where a window was: one value "state.left.top.width.height"
// (state 0 normal, 1 minimised, 2 maximised; measures in whole twips) under
// application `name`, section "WindowState", key the product name.
#include <QString>

class QWidget;

// Stores the window's state, position and size. Returns false when the
// settings file could not be written.
bool SaveFormState(QWidget *window, const QString &name);

// Puts the window back where it was stored. With `sizeFlag` false only the
// position is restored. Nothing stored, or a value that is not five
// whole numbers within 16 bits, centres the window; so does a stored
// rectangle that lies on no screen at all.
void RestoreFormState(QWidget *window, const QString &name, bool sizeFlag = true);
