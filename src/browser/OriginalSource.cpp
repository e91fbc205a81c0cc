#include "browser/OriginalSource.h"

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
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

bool saveOriginalBytes(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    // commit() is what reports a full disk or a target that cannot be replaced.
    ok = ok && file.commit();
    if (!ok && error)
        *error = file.errorString();
    return ok;
}

namespace {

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
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

    auto *column = new QVBoxLayout(this);
    column->addWidget(m_text, 1);
    column->addWidget(buttons);
    resize(760, 540);
}
