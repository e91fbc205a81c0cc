#pragma once
// Remembers where a window was: one value "state.left.top.width.height"
// (state 0 normal, 1 minimised, 2 maximised; measures in whole twips) under
// application `name`, section "WindowState", key the product name.
#include <QRect>
#include <QString>

class QWidget;

// Stores the window's state, position and size. Returns false when the
// settings file could not be written.
bool SaveFormState(QWidget *window, const QString &name);

// Puts the window back where it was stored. With `sizeFlag` false only the
// position is restored. Nothing stored, or a value that is not five
// whole numbers within 16 bits, centres the window; so does a stored
// rectangle that lies on no screen at all. A restored place is then kept
// on its screen (KeepOnScreen).
void RestoreFormState(QWidget *window, const QString &name, bool sizeFlag = true);

// `window` moved the least so that the whole of it lies inside `available`
// (a screen's available geometry): pushed left of the right edge and above
// the bottom edge, then right of the left edge and below the top edge. A
// window wider or taller than `available` is cut to its width or height
// there, and so begins at its left or top edge. An `available` that is not
// a valid rectangle leaves the window as it is.
QRect clampToScreen(QRect window, QRect available);

// The available geometry (the screen less its panels) of the screen under
// the centre of `window` (a frame rectangle), else of the primary screen;
// an invalid rectangle when there is no screen.
QRect availableGeometryFor(const QRect &window);

// Moves a top-level window, as it is placed now (restored or designed, its
// frame included once it has one), so that the whole of it lies inside the
// available geometry of its screen (availableGeometryFor, clampToScreen).
// A window larger than that area is made smaller when its size allows,
// else put at the area's top left corner. For every window that restores
// or is given a place: call it after the move.
void KeepOnScreen(QWidget *window);
