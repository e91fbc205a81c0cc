#pragma once
// The original of a message as it came from the server: shown in a
// read-only window or saved to a file. The save dialog, the message boxes
// and the desktop's opener of files go through OriginalEffects, so that
// tests pass their own.
#include "config/DialogEffects.h"

#include <QByteArray>
#include <QDialog>
#include <QMargins>
#include <QString>

class QPlainTextEdit;
class QUrl;

// The bytes as text: UTF-8 when they are valid UTF-8, else Latin-1, which
// gives every byte a character of its own (nothing is dropped or replaced).
QString originalSourceText(const QByteArray &bytes);

// Writes `bytes` to `path` as they are, through a temporary file that
// replaces the target only when everything was written. False with the
// reason in `error` otherwise.
bool saveOriginalBytes(const QString &path, const QByteArray &bytes, QString *error);

class OriginalEffects
{
public:
    virtual ~OriginalEffects() = default;
    // The save-file dialog; the chosen path, or empty text when cancelled.
    virtual QString chooseSaveFile(QWidget *parent, const DialogEffects::FileQuestion &question) = 0;
    // A warning box (OK button, the program's title); returns once closed.
    virtual void showMessage(QWidget *parent, const QString &text) = 0;
    // Opens `file` with the program the desktop has for it, without waiting
    // for it; false when none could be started.
    virtual bool openUrl(const QUrl &file) = 0;

    static OriginalEffects &real();
};

// Read-only, monospace view of an original; not modal, deleted on close.
// A window of its own that belongs to `parent` (it stays above it and goes
// with it), opened centred over it and wholly inside the available area of
// its screen, made smaller when that area is smaller than its size.
class OriginalSourceViewer : public QDialog
{
    Q_OBJECT
public:
    OriginalSourceViewer(qint64 messageId, const QByteArray &original, QWidget *parent = nullptr);
    QPlainTextEdit *text() const { return m_text; }

    // The size the window opens with where the screen has room, in pixels
    // (its frame not included).
    static QSize openingSize() { return QSize(760, 540); }

protected:
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The opening place: over `owner`'s window (or the middle of the
    // screen), inside the screen's available area with `frame` around it.
    void placeOver(const QWidget *owner, const QMargins &frame);
    // Kept on its screen again when the window manager frames it.
    void followFrame();

    QPlainTextEdit *m_text = nullptr;
    QMargins m_seenFrame;
};
