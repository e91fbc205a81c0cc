/*
 * Puts the dialog's outside effects on screen with Qt's own boxes, file dialog and desktop
 * services. Callers reach the one shared implementation through real(), and its file choice goes
 * through askForFile(), which also serves saving. The base class answers false for the two
 * optional effects, so an implementation without them still works.
 */
#include "config/DialogEffects.h"

#include "version.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace {

class RealDialogEffects final : public DialogEffects
{
public:
    QString chooseFile(QWidget *parent, const FileQuestion &question) override
    {
        return askForFile(parent, question, false);
    }

    void showMessage(QWidget *parent, const QString &text) override
    {
        QMessageBox box(QMessageBox::Information, QStringLiteral(ORDENIX_APP_TITLE), text, QMessageBox::Ok, parent);
        box.exec();
    }

    void showMessageLater(QWidget *parent, const QString &text) override
    {
        // Not modal to anything that may be closing: it opens and returns.
        auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral(ORDENIX_APP_TITLE), text,
                                    QMessageBox::Ok, parent);
        // The box outlives this call, so it must delete itself; otherwise closed boxes would pile
        // up until the parent goes.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    bool openUrl(const QUrl &address) override { return QDesktopServices::openUrl(address); }

    bool question(QWidget *parent, const QString &text) override
    {
        QMessageBox box(QMessageBox::Question, QStringLiteral(ORDENIX_APP_TITLE), text,
                        QMessageBox::Yes | QMessageBox::No, parent);
        box.setDefaultButton(QMessageBox::Yes);
        // Escape or closing the box counts as No.
        return box.exec() == QMessageBox::Yes;
    }
};

} // namespace

bool DialogEffects::openUrl(const QUrl &)
{
    return false;
}

bool DialogEffects::question(QWidget *, const QString &)
{
    return false;
}

QString askForFile(QWidget *parent, const DialogEffects::FileQuestion &question, bool save)
{
    QFileDialog dialog(parent, question.title, question.folder, question.filter);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving accepts a name that does not exist yet; opening insists on an existing file.
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Added to a typed name without an extension: "report" with "txt" gives "report.txt".
    dialog.setDefaultSuffix(question.defaultSuffix);
    dialog.selectFile(question.proposedName);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

DialogEffects &DialogEffects::real()
{
    // Built on the first call and kept until exit; callers must not delete it.
    static RealDialogEffects effects;
    return effects;
}
