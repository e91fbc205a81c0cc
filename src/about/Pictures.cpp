/*
 * Builds the program's icon and pictures from Qt resources, loading each afresh per call; a wrong
 * name yields a null pixmap, not an error.
 */
#include "about/Pictures.h"

namespace {

QPixmap picture(const char *name)
{
    // The @2x variant is picked up by QPixmap on high-DPI screens.
    return QPixmap(QStringLiteral(":/ordenix/%1.png").arg(QLatin1String(name)));
}

} // namespace

QIcon ordenixIcon()
{
    QIcon icon;
    // Each size needs its own resource: 16 loads icon-16.png, so a new size needs a matching file.
    for (int size : {16, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/ordenix/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

QPixmap ordenixLogo() { return picture("logo"); }
QPixmap attachmentPicture() { return picture("attachment"); }
QPixmap paperClipPicture() { return picture("paperclip"); }
QPixmap formToolbarPicture() { return picture("form"); }
QPixmap listToolbarPicture() { return picture("list"); }
