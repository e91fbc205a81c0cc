#include "config/StatePersistance.h"

#include "common/Twips.h"
#include "config/FormHelpers.h"
#include "config/Settings.h"
#include "version.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

static_assert(sizeof(ORDENIX_PRODUCT_NAME) > 1, "the product name must be set in the build options");

namespace {

const QString kSection = QStringLiteral("WindowState");

struct WindowState {
    int state = 0;
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

bool fitsInt16(qlonglong v)
{
    // The caller parses into 64 bits first, so 40000 is still intact here and is refused instead
    // of wrapping to a negative number.
    return v >= std::numeric_limits<qint16>::min() && v <= std::numeric_limits<qint16>::max();
}

std::optional<int> wholeNumber(const QString &text)
{
    // Empty or non-numeric text leaves ok false, so a blank field counts as missing, not as 0.
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (!ok || !fitsInt16(v))
        return std::nullopt;
    return int(v);
}

// The leading number of `text` (blanks before it allowed), e.g. "3450 px" → 3450.
std::optional<int> leadingNumber(const QString &text)
{
    static const QRegularExpression number(QStringLiteral("^\\s*([+-]?\\d+)"));
    const QRegularExpressionMatch m = number.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return wholeNumber(m.captured(1));
}

// state, left, top and width come before the first four dots; the height is
// the text after the last dot; anything between is skipped.
std::optional<WindowState> parse(const QString &value)
{
    const QStringList parts = value.split(QLatin1Char('.'));
    // "0.300.450.6000" gives four parts and is refused, since its last part would otherwise serve
    // as both width and height.
    if (parts.size() < 5)
        return std::nullopt;
    const auto state = wholeNumber(parts[0]);
    const auto left = wholeNumber(parts[1]);
    const auto top = wholeNumber(parts[2]);
    const auto width = wholeNumber(parts[3]);
    const auto height = leadingNumber(parts.last());
    // These test whether a number was found, not its value: a state, left or top of 0 passes.
    if (!state || !left || !top || !width || !height)
        return std::nullopt;
    return WindowState{*state, *left, *top, *width, *height};
}

bool onSomeScreen(const QRect &r)
{
    const auto screens = QGuiApplication::screens();
    for (const QScreen *s : screens) {
        // Any overlap is enough, so a window hanging partly off a screen keeps its place.
        if (s->geometry().intersects(r))
            return true;
    }
    // With no screen reported there is nothing to check against, and the stored place is accepted.
    return screens.isEmpty();
}

QString twipsText(int px)
{
    // Rounding to a whole number matters for the format: a decimal point would read as one more
    // field separator.
    return QString::number(std::lround(Twips::fromPx(px)));
}

} // namespace

QRect clampToScreen(QRect window, QRect available)
{
    if (!available.isValid())
        return window;
    const int width = std::min(window.width(), available.width());
    const int height = std::min(window.height(), available.height());
    // Past the right or bottom edge first, then the left and top edges win.
    int x = std::min(window.x(), available.x() + available.width() - width);
    int y = std::min(window.y(), available.y() + available.height() - height);
    x = std::max(x, available.x());
    y = std::max(y, available.y());
    return QRect(x, y, width, height);
}

QRect availableGeometryFor(const QRect &window)
{
    QScreen *screen = QGuiApplication::screenAt(window.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void KeepOnScreen(QWidget *window)
{
    if (!window)
        return;
    // pos() is where the frame begins; before the window is shown it has
    // no frame and the two sizes are the same.
    QRect frame(window->pos(), window->frameGeometry().size());
    const QRect available = availableGeometryFor(frame);
    if (!available.isValid())
        return;
    QRect fitted = clampToScreen(frame, available);
    if (fitted.size() != frame.size()) {
        // Only as small as the window allows (a fixed-size dialog does not
        // shrink); what is left over goes past the right and bottom edges.
        window->resize(window->size() - (frame.size() - fitted.size()));
        frame.setSize(window->frameGeometry().size());
        fitted = clampToScreen(frame, available);
    }
    if (fitted.topLeft() != window->pos())
        window->move(fitted.topLeft());
}

bool SaveFormState(QWidget *window, const QString &name)
{
    if (!window)
        return false;
    int state = 0;
    // Minimised is tested first, so a window carrying both flags is stored as 1.
    if (window->isMinimized())
        state = 1;
    else if (window->isMaximized())
        state = 2;
    // For a top-level window pos() includes the frame, while width() and height() leave it out;
    // move() and resize() in RestoreFormState take the same measures.
    const QPoint pos = window->pos();
    const QString value = QStringList{QString::number(state), twipsText(pos.x()), twipsText(pos.y()),
                                      twipsText(window->width()), twipsText(window->height())}
                              .join(QLatin1Char('.'));
    return WriteStoreText(name, kSection, QStringLiteral(ORDENIX_PRODUCT_NAME), value);
}

void RestoreFormState(QWidget *window, const QString &name, bool sizeFlag)
{
    if (!window)
        return;
    const QString value = ReadStoreText(name, kSection, QStringLiteral(ORDENIX_PRODUCT_NAME));
    const std::optional<WindowState> stored = value.isEmpty() ? std::nullopt : parse(value);
    if (!stored) {
        CenterForm(window);
        return;
    }
    switch (stored->state) {
    case 0: {
        const QPoint pos(Twips::toPx(stored->left), Twips::toPx(stored->top));
        QSize size = window->size();
        const bool resize = sizeFlag && stored->width > 0 && stored->height > 0;
        if (resize)
            size = QSize(Twips::toPx(stored->width), Twips::toPx(stored->height));
        // A place on no screen (a monitor since removed) would hide the window.
        if (!onSomeScreen(QRect(pos, size))) {
            if (resize)
                window->resize(size);
            CenterForm(window);
            return;
        }
        window->move(pos);
        if (resize)
            window->resize(size);
        KeepOnScreen(window);
        break;
    }
    case 1:
        window->setWindowState(window->windowState() | Qt::WindowMinimized);
        break;
    case 2:
        window->setWindowState(window->windowState() | Qt::WindowMaximized);
        break;
    default:
        break;
    }
}
