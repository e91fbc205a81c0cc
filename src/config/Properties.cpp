#include "config/Properties.h"

#include "store/ArchiveEngine.h"

#include "common/Fonts.h"
#include "common/Twips.h"
#include "config/FormHelpers.h"
#include "config/LayoutTable.h"
#include "config/StatePersistance.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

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
void placeLabel(QLabel *label, const QRect &box, int rightLimit)
{
    QRect r = box;
    const QSize needed = label->sizeHint();
    if (needed.height() > r.height())
        r.adjust(0, -(needed.height() - r.height()) / 2, 0, (needed.height() - r.height() + 1) / 2);
    if (needed.width() > r.width())
        r.setWidth(std::min(needed.width(), rightLimit - r.left()));
    label->setGeometry(r);
}

// Each label followed by its field in `made` labels that field and grows
// into its box's spare room, up to the field. "minutes" is right-aligned in
// a box that begins under the interval field; only the part right of the
// field is given to it.
void fitLabels(const QList<QWidget *> &made, QLabel *minutes, QLineEdit *interval)
{
    for (qsizetype i = 0; i + 1 < made.size(); ++i) {
        auto *label = qobject_cast<QLabel *>(made[i]);
        auto *field = qobject_cast<QLineEdit *>(made[i + 1]);
        if (label && field) {
            label->setBuddy(field);
            placeLabel(label, label->geometry(), field->x() - 2);
        }
    }
    minutes->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    placeLabel(minutes, minutes->geometry(), Twips::toPx(4860));
    QRect r = minutes->geometry();
    r.setLeft(std::max(r.left(), interval->geometry().right() + 3));
    minutes->setGeometry(r);
}

enum class In { Dialog, Panel };

using Control = LayoutTable::Control<LayoutTable::Slot, In>;

} // namespace

void Properties::resetFirstCreation()
{
    firstCreation() = true;
}

Properties::Properties(SettingsTarget &target, QWidget *parent, DialogEffects &effects, SettingsStore &store)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_target(target)
    , m_effects(effects)
    , m_store(store)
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
    setFont(Fonts::arial(8, false));

    buildControls();

    connect(cmdOK, &QPushButton::clicked, this, &Properties::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &Properties::cmdCancel_Click);
    connect(cmdFindFile, &QPushButton::clicked, this, &Properties::cmdFindFile_Click);

    // Opening.
    if (firstCreation()) {
        firstCreation() = false;
        QStringList messages;
        // The keyring is never waited on: its answer fills the password
        // field when it comes, unless something was typed there meanwhile.
        QPointer<Properties> self(this);
        m_store.loadInBackground(&messages, [self] {
            if (self && self->txtProperty[3] && !self->txtProperty[3]->isModified())
                self->txtProperty[3]->setText(mailSettings().Password);
        });
        for (const QString &m : std::as_const(messages))
            m_effects.showMessage(this, m);
    }
    fillFields();
    RestoreFormState(this, windowStateName(), false);
    txtProperty[0]->setFocus(Qt::OtherFocusReason);
}

void Properties::buildControls()
{
    // Top to bottom; each caption labels the field in the row after it. The
    // fields are in the order of mailSettings().
    const Control layout[] = {
        {&picFrame1, "picFrame(1)", "", "Connection settings", In::Dialog, 240, 120, 5025, 2895},
        {&lblGeneric[5], "lblGeneric(5)", "&Host Name:", nullptr, In::Panel, 120, 285, 1095, 195},
        {&txtProperty[0], "txtProperty(0)", "", "Host Name", In::Panel, 1320, 240, 3540, 285},
        {&lblGeneric[3], "lblGeneric(3)", "&Port:", nullptr, In::Panel, 120, 645, 1095, 195},
        {&txtProperty[1], "txtProperty(1)", "", "Port", In::Panel, 1320, 600, 3540, 285},
        {&lblGeneric[4], "lblGeneric(4)", "User &Name:", nullptr, In::Panel, 120, 1005, 1095, 195},
        {&txtProperty[2], "txtProperty(2)", "", "User Name", In::Panel, 1320, 960, 3540, 285},
        {&lblGeneric[1], "lblGeneric(1)", "User Pass&word:", nullptr, In::Panel, 120, 1365, 1140, 195},
        {&txtProperty[3], "txtProperty(3)", "", "User Password", In::Panel, 1320, 1320, 3540, 285},
        {&lblGeneric[0], "lblGeneric(0)", "Update Interval:", nullptr, In::Panel, 120, 1730, 1140, 195},
        {&txtProperty[4], "txtProperty(4)", "", "Update Interval in minutes", In::Panel, 1320, 1680, 2940, 285},
        {&lblGeneric[2], "lblGeneric(2)", "minutes", nullptr, In::Panel, 3720, 1730, 1140, 195},
        {&lblGeneric[6], "lblGeneric(6)", "Database:", nullptr, In::Panel, 120, 2160, 1065, 195},
        {&txtProperty[5], "txtProperty(5)", "", "Database", In::Panel, 1320, 2100, 2940, 285},
        {&cmdFindFile, "cmdFindFile", "...", "Find Database File", In::Panel, 4440, 2100, 375, 255},
        // Below the fields, the same 75 twips under the Database row as the
        // rows are apart, lined up with the fields' left edge.
        {&chkAllowUnencrypted, "chkAllowUnencrypted", "Allow login without &encryption", nullptr, In::Panel,
         1320, 2460, 3540, 255},
        {&cmdOK, "cmdOK", "OK", nullptr, In::Dialog, 2760, 3060, 1125, 375},
        {&cmdCancel, "cmdCancel", "Cancel", nullptr, In::Dialog, 3945, 3060, 1125, 375},
    };

    QList<QWidget *> made;
    for (const Control &row : layout) {
        QWidget *w = LayoutTable::make(row.control, row.in == In::Panel ? static_cast<QWidget *>(picFrame1) : this,
                                       row.name, row.caption, row.accessible);
        w->setGeometry(Twips::rect(row.left, row.top, row.width, row.height));
        made.append(w);
    }
    fitLabels(made, lblGeneric[2], txtProperty[4]);

    picFrame1->setFrameShape(QFrame::NoFrame);
    picFrame1->setFocusPolicy(Qt::NoFocus);
    for (QLineEdit *field : txtProperty)
        field->installEventFilter(this);
    txtProperty[3]->setEchoMode(QLineEdit::Password);
    txtProperty[3]->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    cmdFindFile->setToolTip(QStringLiteral("Find Database File"));
    cmdFindFile->setAutoDefault(false);
    chkAllowUnencrypted->setAccessibleDescription(
        QStringLiteral("Sends the user name and password even when the server offers no encryption"));
    chkAllowUnencrypted->setProperty("helpContextId", UnencryptedLoginHelpContextId);
    QRect r = chkAllowUnencrypted->geometry();
    r.setHeight(std::max(r.height(), chkAllowUnencrypted->sizeHint().height()));
    chkAllowUnencrypted->setGeometry(r);
    cmdOK->setDefault(true);

    // Tab order: the six fields, "...", the box, OK, Cancel (the panel and
    // the labels take no focus; Alt with a label's access key enters its
    // field).
    QWidget *order[] = {txtProperty[0], txtProperty[1], txtProperty[2], txtProperty[3], txtProperty[4],
                        txtProperty[5], cmdFindFile, chkAllowUnencrypted, cmdOK, cmdCancel};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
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
    chkAllowUnencrypted->setChecked(m_store.allowUnencryptedLogin());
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
    // The archive field takes a file or a PostgreSQL URL; a URL that cannot
    // be used (one holding a password, above all) is not kept.
    QString archiveError;
    if (isArchiveUrl(txtProperty[5]->text()) && !parseArchiveLocation(txtProperty[5]->text(), &archiveError)) {
        m_effects.showMessage(this, archiveError);
        txtProperty[5]->setFocus(Qt::OtherFocusReason);
        return;
    }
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
    DialogEffects::FileQuestion question;
    question.title = QStringLiteral("Find Database File");
    question.folder = QCoreApplication::applicationDirPath();
    question.proposedName = QStringLiteral("cozarvo.mdb");
    question.filter = QStringLiteral("Database (*.mdb)");
    question.defaultSuffix = QStringLiteral("mdb");
    const QString chosen = m_effects.chooseFile(this, question);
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
    DialogEffects *effects = &m_effects;
    if (!m_store.saveInBackground(&error, [owner, effects](const QString &problem) {
            if (!problem.isEmpty())
                effects->showMessageLater(owner, problem);
        }))
        problems.append(error);
    if (m_storeAllowUnencrypted) {
        m_storeAllowUnencrypted = false;
        // The same unwritable file gives the same text: shown once.
        if (!m_store.setAllowUnencryptedLogin(chkAllowUnencrypted->isChecked(), &error) && !problems.contains(error))
            problems.append(error);
    }
    for (const QString &problem : std::as_const(problems))
        m_effects.showMessage(this, problem);
    SaveFormState(this, windowStateName());
    m_closing = false;
    QDialog::done(result);
}
