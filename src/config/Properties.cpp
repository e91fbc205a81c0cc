#include "config/Properties.h"

#include "common/Twips.h"
#include "config/FormHelpers.h"
#include "config/StatePersistance.h"
#include "version.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

Properties::FileChooser Properties::fileChooser;
Properties::MessageShower Properties::messageShower;

namespace {

bool &firstCreation()
{
    static bool first = true;
    return first;
}

constexpr int kShortFieldMax = 40; // password and interval

// Places a label in its box. When the font needs more room than the box
// has, the label grows evenly around the box's middle, and to the right as
// far as `rightLimit` (a pixel column it must stay left of), so that nothing
// is clipped.
void placeLabel(QLabel *label, int left, int top, int width, int height, int rightLimit)
{
    QRect r = Twips::rect(left, top, width, height);
    const QSize needed = label->sizeHint();
    if (needed.height() > r.height())
        r.adjust(0, -(needed.height() - r.height()) / 2, 0, (needed.height() - r.height() + 1) / 2);
    if (needed.width() > r.width())
        r.setWidth(std::min(needed.width(), rightLimit - r.left()));
    label->setGeometry(r);
}

QString defaultFileChooser(QWidget *parent, const QString &title, const QString &folder,
                           const QString &proposedName, const QString &filter, const QString &defaultSuffix)
{
    QFileDialog dialog(parent, title, folder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

} // namespace

void Properties::resetFirstCreation()
{
    firstCreation() = true;
}

Properties::Properties(SettingsTarget &target, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_target(target)
{
    setObjectName(QStringLiteral("Properties"));
    setWindowTitle(QStringLiteral("Ordenix Properties"));
    setAccessibleName(windowTitle());
    setModal(true);
    // 330 twips taller than the six fields alone need: the row of the
    // unencrypted-login box.
    setFixedSize(Twips::toPx(5475), Twips::toPx(3780));
    setProperty("helpContextId", HelpContextId);
    // The classic dialog font; the layout's twips were measured for it.
    QFont dialogFont(QStringLiteral("Arial"));
    dialogFont.setPointSize(8);
    setFont(dialogFont);

    picFrame1 = new QFrame(this);
    picFrame1->setObjectName(QStringLiteral("picFrame(1)"));
    picFrame1->setAccessibleName(QStringLiteral("Connection settings"));
    picFrame1->setFrameShape(QFrame::NoFrame);
    picFrame1->setFocusPolicy(Qt::NoFocus);
    picFrame1->setGeometry(Twips::rect(240, 120, 5025, 2895));

    struct FieldRow {
        int label;          // index into lblGeneric
        const char *caption;
        int labelLeft, labelTop, labelWidth;
        int fieldTop, fieldWidth;
        const char *fieldName; // accessible name of the field
    };
    // In the order of mailSettings(), which is txtProperty's order.
    static const FieldRow rows[6] = {
        {5, "&Host Name:", 120, 285, 1095, 240, 3540, "Host Name"},
        {3, "&Port:", 120, 645, 1095, 600, 3540, "Port"},
        {4, "User &Name:", 120, 1005, 1095, 960, 3540, "User Name"},
        {1, "User Pass&word:", 120, 1365, 1140, 1320, 3540, "User Password"},
        {0, "Update Interval:", 120, 1730, 1140, 1680, 2940, "Update Interval in minutes"},
        {6, "Database:", 120, 2160, 1065, 2100, 2940, "Database"},
    };

    lblGeneric[2] = new QLabel(QStringLiteral("minutes"), picFrame1);
    lblGeneric[2]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    for (int i = 0; i < 6; ++i) {
        const FieldRow &row = rows[i];
        auto *label = new QLabel(QString::fromLatin1(row.caption), picFrame1);
        lblGeneric[row.label] = label;
        auto *field = new QLineEdit(picFrame1);
        txtProperty[i] = field;
        field->setObjectName(QStringLiteral("txtProperty(%1)").arg(i));
        field->setAccessibleName(QString::fromLatin1(row.fieldName));
        field->setGeometry(Twips::rect(1320, row.fieldTop, row.fieldWidth, 285));
        field->installEventFilter(this);
        label->setBuddy(field);
        placeLabel(label, row.labelLeft, row.labelTop, row.labelWidth, 195, field->x() - 2);
    }
    // "minutes" is right-aligned in a box that begins under the interval
    // field; only the part right of the field is given to it.
    placeLabel(lblGeneric[2], 3720, 1730, 1140, 195, Twips::toPx(4860));
    {
        QRect r = lblGeneric[2]->geometry();
        r.setLeft(std::max(r.left(), txtProperty[4]->geometry().right() + 3));
        lblGeneric[2]->setGeometry(r);
    }
    for (int i = 0; i < 7; ++i) {
        lblGeneric[i]->setObjectName(QStringLiteral("lblGeneric(%1)").arg(i));
        lblGeneric[i]->setAccessibleName(lblGeneric[i]->text().remove(QLatin1Char('&')));
    }

    txtProperty[3]->setEchoMode(QLineEdit::Password);
    txtProperty[3]->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));

    cmdFindFile = new QPushButton(QStringLiteral("..."), picFrame1);
    cmdFindFile->setObjectName(QStringLiteral("cmdFindFile"));
    cmdFindFile->setAccessibleName(QStringLiteral("Find Database File"));
    cmdFindFile->setToolTip(QStringLiteral("Find Database File"));
    cmdFindFile->setGeometry(Twips::rect(4440, 2100, 375, 255));
    cmdFindFile->setAutoDefault(false);

    // Below the fields, the same 75 twips under the Database row as the
    // rows are apart, lined up with the fields' left edge.
    chkAllowUnencrypted = new QCheckBox(QStringLiteral("Allow login without &encryption"), picFrame1);
    chkAllowUnencrypted->setObjectName(QStringLiteral("chkAllowUnencrypted"));
    chkAllowUnencrypted->setAccessibleName(QStringLiteral("Allow login without encryption"));
    chkAllowUnencrypted->setAccessibleDescription(
        QStringLiteral("Sends the user name and password even when the server offers no encryption"));
    chkAllowUnencrypted->setProperty("helpContextId", UnencryptedLoginHelpContextId);
    {
        QRect r = Twips::rect(1320, 2460, 3540, 255);
        r.setHeight(std::max(r.height(), chkAllowUnencrypted->sizeHint().height()));
        chkAllowUnencrypted->setGeometry(r);
    }

    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setAccessibleName(QStringLiteral("OK"));
    cmdOK->setGeometry(Twips::rect(2760, 3060, 1125, 375));
    cmdOK->setDefault(true);

    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdCancel->setAccessibleName(QStringLiteral("Cancel"));
    cmdCancel->setGeometry(Twips::rect(3945, 3060, 1125, 375));

    // Tab order: the six fields, "...", the box, OK, Cancel (the panel and
    // the labels take no focus; Alt with a label's access key enters its
    // field).
    QWidget *order[] = {txtProperty[0], txtProperty[1], txtProperty[2], txtProperty[3], txtProperty[4],
                        txtProperty[5], cmdFindFile, chkAllowUnencrypted, cmdOK, cmdCancel};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(cmdOK, &QPushButton::clicked, this, &Properties::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &Properties::cmdCancel_Click);
    connect(cmdFindFile, &QPushButton::clicked, this, &Properties::cmdFindFile_Click);

    // Opening.
    if (firstCreation()) {
        firstCreation() = false;
        QStringList messages;
        LoadSettings(&messages);
        for (const QString &m : std::as_const(messages))
            showMessage(m);
    }
    fillFields();
    RestoreFormState(this, windowStateName(), false);
    txtProperty[0]->setFocus(Qt::OtherFocusReason);
}

void Properties::fillFields()
{
    const MailSettings &s = mailSettings();
    const QString *values[6] = {&s.HostName, &s.Port, &s.LoginName, &s.Password, &s.IntervalMinutes, &s.DatabasePath};
    for (int i = 0; i < 6; ++i) {
        QLineEdit *field = txtProperty[i];
        if (i == 3 || i == 4) {
            // The limit is for typing; a longer stored value is shown whole
            // rather than cut (a cut password would be saved cut on OK).
            field->setMaxLength(std::max(kShortFieldMax, int(values[i]->size())));
        }
        field->setText(*values[i]);
    }
    chkAllowUnencrypted->setChecked(AllowUnencryptedLogin());
}

bool Properties::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusIn) {
        for (int i = 0; i < 6; ++i) {
            if (watched == txtProperty[i]) {
                txtProperty_GotFocus(i, static_cast<QFocusEvent *>(event)->reason());
                break;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void Properties::txtProperty_GotFocus(int index, Qt::FocusReason reason)
{
    QLineEdit *field = txtProperty[index];
    if (reason == Qt::MouseFocusReason) {
        // The click that gave the focus would place the cursor afterwards.
        QTimer::singleShot(0, field, [field] { SelectAllText(field); });
    } else {
        SelectAllText(field);
    }
}

void Properties::cmdOK_Click()
{
    MailSettings &s = mailSettings();
    s.HostName = txtProperty[0]->text();
    s.Port = txtProperty[1]->text();
    s.LoginName = txtProperty[2]->text();
    s.Password = txtProperty[3]->text();
    s.IntervalMinutes = txtProperty[4]->text();
    s.DatabasePath = txtProperty[5]->text();
    m_storeAllowUnencrypted = true;
    ApplySettings(m_target);
    accept();
}

void Properties::cmdCancel_Click()
{
    reject();
}

void Properties::cmdFindFile_Click()
{
    const QString title = QStringLiteral("Find Database File");
    const QString folder = QCoreApplication::applicationDirPath();
    const QString proposed = QStringLiteral("cozarvo.mdb");
    const QString filter = QStringLiteral("Database (*.mdb)");
    const QString suffix = QStringLiteral("mdb");
    const QString chosen = fileChooser ? fileChooser(this, title, folder, proposed, filter, suffix)
                                       : defaultFileChooser(this, title, folder, proposed, filter, suffix);
    if (chosen.isEmpty())
        return;
    mailSettings().DatabasePath = chosen;
    txtProperty[5]->setText(chosen);
}

void Properties::done(int result)
{
    // A message box shown while saving must not start a second save.
    if (m_closing)
        return;
    m_closing = true;
    QStringList problems;
    QString error;
    // The dialog is gone when the credential store answers; its parent
    // (the main window) shows a failure, if it is still there.
    QPointer<QWidget> owner = parentWidget();
    if (!SaveSettingsInBackground(&error, [owner](const QString &problem) {
            if (!problem.isEmpty())
                showMessageTo(owner, problem);
        }))
        problems.append(error);
    if (m_storeAllowUnencrypted) {
        m_storeAllowUnencrypted = false;
        // The same unwritable file gives the same text: shown once.
        if (!SetAllowUnencryptedLogin(chkAllowUnencrypted->isChecked(), &error) && !problems.contains(error))
            problems.append(error);
    }
    for (const QString &problem : std::as_const(problems))
        showMessage(problem);
    SaveFormState(this, windowStateName());
    m_closing = false;
    QDialog::done(result);
}

void Properties::showMessage(const QString &text)
{
    if (messageShower) {
        messageShower(this, text);
        return;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral(ORDENIX_APP_TITLE), text, QMessageBox::Ok, this);
    box.exec();
}

void Properties::showMessageTo(QWidget *parent, const QString &text)
{
    if (messageShower) {
        messageShower(parent, text);
        return;
    }
    // Not modal to anything that may be closing: it opens and returns.
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral(ORDENIX_APP_TITLE), text, QMessageBox::Ok,
                                parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
