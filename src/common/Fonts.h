#pragma once
// The program's windows were laid out for Arial: their twips hold the
// captions only at the sizes given here. Needs QtGui (QFont); the parts that
// use it link Qt6::Gui or Qt6::Widgets themselves.
#include <QFont>

namespace Fonts {

// Arial at `points` (fractions as in 8.25 or 9.75), bold or normal weight.
inline QFont arial(double points, bool bold)
{
    QFont f(QStringLiteral("Arial"));
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

// Arial at a size in pixels, for drawings whose size does not follow the
// screen (the program's pictures).
inline QFont arialPixels(int pixels, bool bold)
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

} // namespace Fonts
