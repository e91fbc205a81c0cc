/*
 * Centres windows and selects text; both helpers do nothing on null.
 */
#include "config/FormHelpers.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>

void CenterForm(QWidget *window)
{
    if (!window)
        return;
    QScreen *screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The screen's own offset counts: on a screen 1920 wide starting at x 1920, a 400-wide window
    // goes to 1920 + 760 = 2680.
    const QRect area = screen->geometry();
    const QSize size = window->frameGeometry().size();
    window->move(area.x() + (area.width() - size.width()) / 2,
                 area.y() + (area.height() - size.height()) / 2);
}

void SelectAllText(QLineEdit *box)
{
    if (!box)
        return;
    box->setSelection(0, int(box->text().size()));
}
