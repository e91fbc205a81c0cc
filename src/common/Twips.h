#pragma once
// Window and control measures are given in twips (1/1440 inch). This is the
// one place that turns them into device-independent pixels, at the screen's
// logical DPI (96 DPI gives 15 twips per pixel).
#include <QtGlobal>
#include <QGuiApplication>
#include <QScreen>
#include <QRect>
#include <cmath>

namespace Twips {

inline double logicalDpi()
{
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (QScreen *s = QGuiApplication::primaryScreen()) {
            const double dpi = s->logicalDotsPerInchX();
            if (dpi > 0)
                return dpi;
        }
        (void)app;
    }
    return 96.0;
}

inline int toPx(double twips)
{
    return int(std::lround(twips * logicalDpi() / 1440.0));
}

inline double fromPx(int px)
{
    return px * 1440.0 / logicalDpi();
}

inline QRect rect(double left, double top, double width, double height)
{
    return QRect(toPx(left), toPx(top), toPx(width), toPx(height));
}

} // namespace Twips
