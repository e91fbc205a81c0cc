#pragma once
// The program's own pictures, drawn for it and kept as Qt resources under
// ":/ordenix/" (icon-16.png ... icon-128.png, logo.png, attachment.png,
// paperclip.png, form.png, list.png; each but the icon also at @2x).
#include <QIcon>
#include <QPixmap>

// The program's icon in every size it is drawn in.
QIcon ordenixIcon();
// The About box's logo (225 x 97 pixels at 96 DPI).
QPixmap ordenixLogo();
// The attachment marker of the message details window (32 x 32).
QPixmap attachmentPicture();
// The paper clip of the attachment card (32 x 32).
QPixmap paperClipPicture();
// Toolbar pictures of the message details window (44 x 18): a small
// document with the word Form, and a small table with the word List.
QPixmap formToolbarPicture();
QPixmap listToolbarPicture();
