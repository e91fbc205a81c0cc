/*
 * Turns a message's raw bytes into readable text, writes them unchanged to a file, and shows them
 * in a window that fits itself to the screen. The window places itself in its constructor with its
 * owner's frame as an estimate, then corrects its place from move and resize events once its real
 * frame is known. Dialogs and the desktop's opener sit behind a replaceable interface whose real
 * version is one shared object.
 */
#include "browser/OriginalSource.h"

#include "config/StatePersistance.h"
#include "version.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStringDecoder>
#include <QVBoxLayout>

QString originalSourceText(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion runs when the result is assigned to the QString, so hasError() means
    // something only after this line. Being stateless, the decoder also counts a sequence cut off
    // at the end as an error. One bad byte turns the whole text to Latin-1: C3 A9 reads as one
    // character in valid UTF-8, but as two beside a lone E9.
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

bool saveOriginalBytes(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    // A short write counts as a failure. Without commit() the temporary file is discarded with
    // `file`, and an existing target keeps its content.
    bool ok = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    // commit() is what reports a full disk or a target that cannot be replaced.
    ok = ok && file.commit();
    if (!ok && error)
        *error = file.errorString();
    return ok;
}

namespace {

// The frame around a top-level widget, in pixels on each side (none before
// the window manager has framed it).
QMargins frameAround(const QWidget *w)
{
    // With the outer left and top at 100, 100 and the client's at 108, 130, the margins are 8 and
    // 30.
    const QRect outer = w->frameGeometry();
    const QRect client = w->geometry();
    return QMargins(client.left() - outer.left(), client.top() - outer.top(), outer.right() - client.right(),
                    outer.bottom() - client.bottom());
}

class RealOriginalEffects final : public OriginalEffects
{
public:
    QString chooseSaveFile(QWidget *parent, const DialogEffects::FileQuestion &question) override
    {
        return askForFile(parent, question, true);
    }

    void showMessage(QWidget *parent, const QString &text) override
    {
        QMessageBox box(QMessageBox::Warning, QStringLiteral(ORDENIX_APP_TITLE), text, QMessageBox::Ok, parent);
        box.exec();
    }

    bool openUrl(const QUrl &file) override { return QDesktopServices::openUrl(file); }
};

} // namespace

OriginalEffects &OriginalEffects::real()
{
    static RealOriginalEffects effects;
    return effects;
}

OriginalSourceViewer::OriginalSourceViewer(qint64 messageId, const QByteArray &original, QWidget *parent)
    : QDialog(parent, Qt::Window)
{
    setObjectName(QStringLiteral("originalSource"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Original Source - Message %1").arg(messageId));
    setAccessibleName(windowTitle());

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("originalText"));
    m_text->setAccessibleName(QStringLiteral("Original source"));
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_text->setPlainText(originalSourceText(original));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so its click arrives as rejected().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

    auto *column = new QVBoxLayout(this);
    column->addWidget(m_text, 1);
    column->addWidget(buttons);
    // Until it has a frame of its own, its owner's is the best guess at
    // what the window manager will put around it.
    const QWidget *owner = parent ? parent->window() : nullptr;
    placeOver(owner, owner ? frameAround(owner) : QMargins());
}

void OriginalSourceViewer::placeOver(const QWidget *owner, const QMargins &frame)
{
    // Placing is done on the outer rectangle, frame included: 760 x 540 with margins of 8, 30, 8
    // and 8 becomes 776 x 578. The frame comes off again for resize(), which takes the client
    // size, while move() takes the frame's corner.
    QRect outer(QPoint(), openingSize().grownBy(frame));
    const QRect over = owner ? owner->frameGeometry() : QRect();
    const QRect available = availableGeometryFor(over.isValid() ? over : outer);
    outer.moveCenter(over.isValid() ? over.center() : available.center());
    outer = clampToScreen(outer, available);
    resize(outer.size().shrunkBy(frame));
    move(outer.topLeft());
    KeepOnScreen(this);
}

void OriginalSourceViewer::followFrame()
{
    const QMargins frame = frameAround(this);
    // Acting only on a changed frame leaves the operator's own moves and resizes alone.
    if (frame == m_seenFrame)
        return;
    // Stored before KeepOnScreen(), since a move or resize made there can come back here through
    // the event handlers and must find the frame already seen.
    m_seenFrame = frame;
    KeepOnScreen(this);
}

void OriginalSourceViewer::moveEvent(QMoveEvent *event)
{
    QDialog::moveEvent(event);
    followFrame();
}

void OriginalSourceViewer::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    followFrame();
}
