#include "config/Properties.h"

#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"

#include "common/Fonts.h"
#include "common/Twips.h"
#include "config/AccountSignIn.h"
#include "config/ConnectionTest.h"
#include "config/FormHelpers.h"
#include "config/LayoutTable.h"
#include "config/OAuthDialog.h"
#include "config/StatePersistance.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSslCertificate>
#include <QTimer>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace {

bool &firstCreation()
{
    static bool first = true;
    return first;
}

constexpr int kShortFieldMax = 40; // password and interval

// The sign-in box's items and the [OAuth2] Provider each stands for.
struct SignInChoice
{
    const char *caption;
    const char *provider;
};
constexpr SignInChoice kSignInChoices[] = {
    {"Password", ""},
    {"Google", "google"},
    {"Microsoft", "microsoft"},
    {"Other", "custom"},
};

const QString kSignInCaption = QStringLiteral("Sign &In...");
const QString kArchiveFileName = QStringLiteral("cozarvo.mdb");
const QString kCancelSignInCaption = QStringLiteral("Cancel Sign-&In");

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

// Each label followed by its field (a text field or a box to choose from)
// in `made` labels that field and grows into its box's spare room, up to
// the field. "minutes" is right-aligned in a box that begins under the
// interval field; only the part right of the field is given to it.
void fitLabels(const QList<QWidget *> &made, QLabel *minutes, QLineEdit *interval)
{
    for (qsizetype i = 0; i + 1 < made.size(); ++i) {
        auto *label = qobject_cast<QLabel *>(made[i]);
        QWidget *field = made[i + 1];
        if (label && (qobject_cast<QLineEdit *>(field) || qobject_cast<QComboBox *>(field))) {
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

// The layout table's members: those of LayoutTable::Slot and the sign-in box.
using Member = std::variant<QFrame **, QLabel **, QLineEdit **, QCheckBox **, QPushButton **, QComboBox **>;
using Control = LayoutTable::Control<Member, In>;


// The account a sign-in is kept for, from the fields of the dialog.
RefreshTokenAccount accountOf(const OAuthProvider &provider, const QString &host, const QString &login)
{
    RefreshTokenAccount account;
    account.provider = provider.name;
    account.host = host.trimmed();
    account.login = login.trimmed();
    account.clientId = provider.clientId;
    account.tokenUrl = provider.tokenUrl.toString();
    return account;
}

// What a sign-in's end says to the operator: its outcome, with the reason
// it gave (a plain text that names no token).
QString outcomeText(AccountSignIn::Outcome outcome, const QString &reason)
{
    using Outcome = AccountSignIn::Outcome;
    QString why = reason.trimmed();
    if (!why.isEmpty() && !why.endsWith(QLatin1Char('.')))
        why += QLatin1Char('.');
    if (outcome == Outcome::SignedIn)
        return why.isEmpty() ? QStringLiteral("Signed in.") : QStringLiteral("Signed in. ") + why;
    if (outcome == Outcome::NotKept) {
        return why.isEmpty() ? QStringLiteral("Signed in, but the sign-in could not be kept.")
                             : QStringLiteral("Signed in, but the sign-in could not be kept: ") + why;
    }
    if (!why.isEmpty())
        return QStringLiteral("The sign-in did not succeed: ") + why;
    switch (outcome) {
    case Outcome::Refused:
        return QStringLiteral("The sign-in was refused.");
    case Outcome::TimedOut:
        return QStringLiteral("The sign-in took too long and was given up.");
    case Outcome::StateMismatch:
        return QStringLiteral("The sign-in was given up: the browser came back with the answer to another "
                              "sign-in.");
    default:
        return QStringLiteral("The sign-in did not succeed.");
    }
}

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
    // 690 twips taller than the six fields alone need: the rows of the
    // sign-in and of the unencrypted-login box; 2880 twips wider for the
    // column of CA certificates and Test Connection beside them.
    setFixedSize(Twips::toPx(8355), Twips::toPx(4140));
    setProperty("helpContextId", HelpContextId);
    // The classic dialog font; the layout's twips were measured for it.
    setFont(Fonts::arial(8, false));

    buildControls();

    connect(cmdOK, &QPushButton::clicked, this, &Properties::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &Properties::cmdCancel_Click);
    connect(cmdFindFile, &QPushButton::clicked, this, &Properties::cmdFindFile_Click);
    connect(cmdSignIn, &QPushButton::clicked, this, &Properties::cmdSignIn_Click);
    connect(cmdOAuth, &QPushButton::clicked, this, &Properties::cmdOAuth_Click);
    connect(cmdFindCaFile, &QPushButton::clicked, this, &Properties::cmdFindCaFile_Click);
    connect(cmdTestConnection, &QPushButton::clicked, this, &Properties::cmdTestConnection_Click);

    m_createArchive = [](const QString &path, QString *error) { return createArchive(path, error); };
    m_test = new ConnectionTest(this);
    connect(m_test, &ConnectionTest::finished, this,
            [this](ConnectionTest::Outcome, const QString &sentence) { testEnded(sentence); });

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
    // fields are in the order of mailSettings(); the sign-in row comes
    // before the password it replaces.
    const Control layout[] = {
        {&picFrame1, "picFrame(1)", "", "Connection settings", In::Dialog, 240, 120, 5025, 3255},
        {&lblGeneric[5], "lblGeneric(5)", "&Host Name:", nullptr, In::Panel, 120, 285, 1095, 195},
        {&txtProperty[0], "txtProperty(0)", "", "Host Name", In::Panel, 1320, 240, 3540, 285},
        {&lblGeneric[3], "lblGeneric(3)", "&Port:", nullptr, In::Panel, 120, 645, 1095, 195},
        {&txtProperty[1], "txtProperty(1)", "", "Port", In::Panel, 1320, 600, 3540, 285},
        {&lblGeneric[4], "lblGeneric(4)", "User &Name:", nullptr, In::Panel, 120, 1005, 1095, 195},
        {&txtProperty[2], "txtProperty(2)", "", "User Name", In::Panel, 1320, 960, 3540, 285},
        {&lblSignIn, "lblSignIn", "&Sign-in:", nullptr, In::Panel, 120, 1365, 1095, 195},
        {&cboSignIn, "cboSignIn", "", "Sign-in", In::Panel, 1320, 1320, 1200, 285},
        // The button is wide enough for "Cancel Sign-In" as well.
        {&cmdSignIn, "cmdSignIn", "Sign &In...", "Sign In", In::Panel, 2580, 1320, 1200, 285},
        {&cmdOAuth, "cmdOAuth", "&OAuth 2.0...", "OAuth 2.0 Settings", In::Panel, 3840, 1320, 1020, 285},
        {&lblGeneric[1], "lblGeneric(1)", "User Pass&word:", nullptr, In::Panel, 120, 1725, 1140, 195},
        {&txtProperty[3], "txtProperty(3)", "", "User Password", In::Panel, 1320, 1680, 3540, 285},
        {&lblGeneric[0], "lblGeneric(0)", "Update Interval:", nullptr, In::Panel, 120, 2090, 1140, 195},
        {&txtProperty[4], "txtProperty(4)", "", "Update Interval in minutes", In::Panel, 1320, 2040, 2940, 285},
        {&lblGeneric[2], "lblGeneric(2)", "minutes", nullptr, In::Panel, 3720, 2090, 1140, 195},
        {&lblGeneric[6], "lblGeneric(6)", "Database:", nullptr, In::Panel, 120, 2520, 1065, 195},
        {&txtProperty[5], "txtProperty(5)", "", "Database", In::Panel, 1320, 2460, 2940, 285},
        {&cmdFindFile, "cmdFindFile", "...", "Find Database File", In::Panel, 4440, 2460, 375, 255},
        // Below the fields, the same 75 twips under the Database row as the
        // rows are apart, lined up with the fields' left edge.
        {&chkAllowUnencrypted, "chkAllowUnencrypted", "Allow login without &encryption", nullptr, In::Panel,
         1320, 2820, 3540, 255},
        // The column beside the panel: the CA file a test and every check
        // trust, and Test Connection with its outcome below it, its rows
        // lined up with those of Host Name, Port and User Name.
        {&lblCaFile, "lblCaFile", "&CA certificates:", nullptr, In::Dialog, 5400, 405, 2580, 195},
        {&txtCaFile, "txtCaFile", "", "CA certificates", In::Dialog, 5400, 720, 2025, 285},
        {&cmdFindCaFile, "cmdFindCaFile", "...", "Find CA Certificates File", In::Dialog, 7605, 720, 375, 255},
        {&cmdTestConnection, "cmdTestConnection", "&Test Connection", "Test Connection", In::Dialog, 5400, 1080,
         1500, 285},
        {&lblTestResult, "lblTestResult", "", "Test Connection result", In::Dialog, 5400, 1440, 2580, 2355},
        {&cmdOK, "cmdOK", "OK", nullptr, In::Dialog, 2760, 3420, 1125, 375},
        {&cmdCancel, "cmdCancel", "Cancel", nullptr, In::Dialog, 3945, 3420, 1125, 375},
    };

    QList<QWidget *> made;
    for (const Control &row : layout) {
        QWidget *w = LayoutTable::makeRow(row, row.in == In::Panel ? static_cast<QWidget *>(picFrame1) : this);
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

    for (const SignInChoice &choice : kSignInChoices)
        cboSignIn->addItem(QString::fromUtf8(choice.caption), QString::fromUtf8(choice.provider));
    cboSignIn->setAccessibleDescription(
        QStringLiteral("Password, or signing in with OAuth 2.0 through Google, Microsoft or another provider"));
    lblSignIn->setProperty("helpContextId", SignInHelpContextId);
    cboSignIn->setProperty("helpContextId", SignInHelpContextId);
    cmdSignIn->setProperty("helpContextId", SignInButtonHelpContextId);
    cmdSignIn->setAccessibleDescription(QStringLiteral("Signs in with the provider in your web browser"));
    cmdOAuth->setProperty("helpContextId", OAuthHelpContextId);
    cmdOAuth->setAccessibleDescription(QStringLiteral("The client and the addresses of the provider"));
    for (QPushButton *button : {cmdSignIn, cmdOAuth})
        button->setAutoDefault(false);

    // The label is above its field: it keeps its box.
    lblCaFile->setBuddy(txtCaFile);
    lblCaFile->setGeometry(Twips::rect(5400, 405, 2580, 195));
    if (lblCaFile->sizeHint().height() > lblCaFile->height())
        lblCaFile->resize(lblCaFile->width(), lblCaFile->sizeHint().height());
    txtCaFile->setAccessibleDescription(
        QStringLiteral("A file of CA certificates (PEM) trusted for the server's certificate besides the system's"));
    txtCaFile->setPlaceholderText(QStringLiteral("the system's only"));
    cmdFindCaFile->setToolTip(QStringLiteral("Find CA Certificates File"));
    cmdTestConnection->setAccessibleDescription(
        QStringLiteral("Connects to the server, upgrades to TLS and logs in; nothing is retrieved or deleted"));
    for (QWidget *w : {static_cast<QWidget *>(lblCaFile), static_cast<QWidget *>(txtCaFile),
                       static_cast<QWidget *>(cmdFindCaFile)})
        w->setProperty("helpContextId", CaFileHelpContextId);
    cmdTestConnection->setProperty("helpContextId", TestConnectionHelpContextId);
    lblTestResult->setProperty("helpContextId", TestConnectionHelpContextId);
    lblTestResult->setWordWrap(true);
    lblTestResult->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblTestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblTestResult->setTextFormat(Qt::PlainText);
    for (QPushButton *button : {cmdFindCaFile, cmdTestConnection})
        button->setAutoDefault(false);
    cmdOK->setDefault(true);

    // Tab order: the fields with the sign-in row before the password, "...",
    // the box, the column beside (CA certificates, its "...", Test
    // Connection), OK, Cancel (the panel and the labels take no focus; Alt
    // with a label's access key enters its field).
    QWidget *order[] = {txtProperty[0], txtProperty[1], txtProperty[2], cboSignIn,      cmdSignIn,
                        cmdOAuth,       txtProperty[3], txtProperty[4], txtProperty[5], cmdFindFile,
                        chkAllowUnencrypted, txtCaFile, cmdFindCaFile, cmdTestConnection, cmdOK, cmdCancel};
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
    m_loadedCaFile = m_store.caFile();
    txtCaFile->setText(m_loadedCaFile);

    // The stored provider, read in any letter case; one that is none of
    // the items is shown as it is, kept unless another is chosen, and said
    // to be wrong when it is used.
    m_loadedOAuth = m_store.oauthSettings();
    m_oauth = m_loadedOAuth;
    const QString provider = m_oauth.provider.trimmed();
    int index = cboSignIn->findData(provider.toLower());
    if (index < 0) {
        cboSignIn->addItem(provider, provider);
        index = cboSignIn->count() - 1;
    }
    const QSignalBlocker quiet(cboSignIn);
    cboSignIn->setCurrentIndex(index);
    connect(cboSignIn, &QComboBox::currentIndexChanged, this, &Properties::cboSignIn_Changed, Qt::UniqueConnection);
    cboSignIn_Changed();
}

void Properties::cboSignIn_Changed()
{
    // The password is not used while a provider signs in; what it holds is
    // kept for a return to Password.
    const QString provider = cboSignIn->currentData().toString();
    m_oauth.provider = provider;
    const bool password = provider.isEmpty();
    txtProperty[3]->setEnabled(password);
    lblGeneric[1]->setEnabled(password);
    if (!signingIn()) {
        cmdSignIn->setEnabled(!password);
        cmdOAuth->setEnabled(!password);
    }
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
    // Nor is a provider that could not sign in (no client ID, above all):
    // every check would fail with it.
    QString providerError;
    if (OAuthSignInConfigured(m_oauth) && !ResolveOAuthProvider(m_oauth, &providerError)) {
        m_effects.showMessage(this, providerError);
        cboSignIn->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Nor a CA file that gives no certificate: every check would fail.
    const QString caFile = ExpandHomeFolder(txtCaFile->text().trimmed());
    if (!caFile.isEmpty() && QSslCertificate::fromPath(caFile, QSsl::Pem).isEmpty()) {
        m_effects.showMessage(this, QFileInfo::exists(caFile)
                                        ? QStringLiteral("No CA certificate could be read from %1.").arg(caFile)
                                        : QStringLiteral("The CA file %1 does not exist.").arg(caFile));
        txtCaFile->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString archive = ExpandHomeFolder(txtProperty[5]->text());
    if (!offerToCreateArchive(archive)) {
        txtProperty[5]->setFocus(Qt::OtherFocusReason);
        return;
    }
    MailSettings &s = mailSettings();
    s.HostName = txtProperty[0]->text();
    s.Port = txtProperty[1]->text();
    s.LoginName = txtProperty[2]->text();
    s.Password = txtProperty[3]->text();
    s.IntervalMinutes = txtProperty[4]->text();
    s.DatabasePath = archive;
    txtCaFile->setText(caFile);
    m_storeAllowUnencrypted = true;
    m_storeOAuth = true;
    m_storeCaFile = true;
    ApplySettings(m_target);
    accept();
}

void Properties::prepareForFirstRun()
{
    if (txtProperty[5]->text().trimmed().isEmpty())
        txtProperty[5]->setText(DefaultArchivePath());
}

void Properties::setArchiveCreator(ArchiveCreator create)
{
    if (create)
        m_createArchive = std::move(create);
}

bool Properties::offerToCreateArchive(const QString &archive)
{
    // Only a file that is not there, and only once: the program never
    // creates an archive unasked, nor asks twice.
    if (archive.trimmed().isEmpty() || isArchiveUrl(archive) || QFileInfo::exists(archive)
        || archive == m_offeredArchive)
        return true;
    m_offeredArchive = archive;
    const QString shown = QDir::toNativeSeparators(archive);
    if (!m_effects.question(this, QStringLiteral("The archive %1 does not exist yet. Create it now?").arg(shown)))
        return true;
    QString error;
    const QString folder = QFileInfo(archive).absolutePath();
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("the folder %1 could not be created").arg(QDir::toNativeSeparators(folder));
    } else if (m_createArchive(archive, &error)) {
        m_effects.showMessage(this, QStringLiteral("The archive %1 was created.").arg(shown));
        return true;
    }
    // Asked again at the next OK: the operator may have fixed the cause.
    m_offeredArchive.clear();
    m_effects.showMessage(this, QStringLiteral("The archive %1 could not be created: %2").arg(shown, error));
    return false;
}

void Properties::cmdCancel_Click()
{
    reject();
}

void Properties::cmdFindFile_Click()
{
    // In the folder of the archive named in the field (or the nearest one
    // that exists), else in the data folder (the same).
    const QString named = ExpandHomeFolder(txtProperty[5]->text().trimmed());
    const bool file = !named.isEmpty() && !isArchiveUrl(named);
    const QFileInfo info(file ? named : DefaultArchivePath());
    DialogEffects::FileQuestion question;
    question.title = QStringLiteral("Find Database File");
    question.folder = NearestExistingFolder(info.path());
    question.proposedName = file && !info.fileName().isEmpty() ? info.fileName() : kArchiveFileName;
    question.filter = QStringLiteral("Database (*.mdb)");
    question.defaultSuffix = QStringLiteral("mdb");
    const QString chosen = m_effects.chooseFile(this, question);
    if (chosen.isEmpty())
        return;
    mailSettings().DatabasePath = chosen;
    txtProperty[5]->setText(chosen);
}

void Properties::cmdFindCaFile_Click()
{
    // In the folder of the file named in the field, else the home folder.
    const QString named = ExpandHomeFolder(txtCaFile->text().trimmed());
    DialogEffects::FileQuestion question;
    question.title = QStringLiteral("Find CA Certificates File");
    question.folder = NearestExistingFolder(named.isEmpty() ? QDir::homePath() : QFileInfo(named).path());
    question.proposedName = named.isEmpty() ? QString() : QFileInfo(named).fileName();
    question.filter = QStringLiteral("CA certificates (*.pem *.crt *.cer);;All files (*)");
    question.defaultSuffix = QStringLiteral("pem");
    const QString chosen = m_effects.chooseFile(this, question);
    if (!chosen.isEmpty())
        txtCaFile->setText(chosen);
}

bool Properties::testingConnection() const
{
    return m_test && m_test->running();
}

void Properties::cmdTestConnection_Click()
{
    if (testingConnection())
        return;
    ConnectionTest::Account account;
    account.host = txtProperty[0]->text();
    account.port = txtProperty[1]->text();
    account.login = txtProperty[2]->text();
    account.password = txtProperty[3]->text();
    account.caFile = ExpandHomeFolder(txtCaFile->text().trimmed());
    account.allowUnencryptedLogin = chkAllowUnencrypted->isChecked();
    account.signInProvider = !cboSignIn->currentData().toString().isEmpty();
    m_testHadFocus = cmdTestConnection->hasFocus();
    cmdTestConnection->setEnabled(false);
    showTestResult(QStringLiteral("Testing the connection..."));
    m_test->start(account);
}

void Properties::testEnded(const QString &sentence)
{
    cmdTestConnection->setEnabled(true);
    if (m_testHadFocus && isActiveWindow())
        cmdTestConnection->setFocus(Qt::OtherFocusReason);
    m_testHadFocus = false;
    showTestResult(sentence);
}

void Properties::showTestResult(const QString &sentence)
{
    lblTestResult->setText(sentence);
    lblTestResult->setAccessibleDescription(sentence);
}

void Properties::cmdOAuth_Click()
{
    // Opened without a loop of its own; its OK gives the settings the
    // dialog holds from then on.
    auto *dialog = new OAuthDialog(m_oauth, m_effects, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        const OAuthSettings edited = dialog->settings();
        const QString provider = m_oauth.provider;
        m_oauth = edited;
        m_oauth.provider = provider;
    });
    dialog->open();
}

void Properties::cmdSignIn_Click()
{
    if (signingIn()) {
        cancelSignIn();
        return;
    }
    QString error;
    const std::optional<OAuthProvider> provider = ResolveOAuthProvider(m_oauth, &error);
    if (!provider) {
        m_effects.showMessage(this, error);
        return;
    }
    const RefreshTokenAccount account = accountOf(*provider, txtProperty[0]->text(), txtProperty[2]->text());
    if (account.host.isEmpty() || account.login.isEmpty()) {
        m_effects.showMessage(this, QStringLiteral("Fill in Host Name and User Name first: the sign-in is kept "
                                                   "for that mailbox."));
        (account.host.isEmpty() ? txtProperty[0] : txtProperty[2])->setFocus(Qt::OtherFocusReason);
        return;
    }

    auto *signIn = new AccountSignIn(this);
    m_signIn = signIn;
    connect(signIn, &AccountSignIn::openAddress, this, [this, signIn](const QUrl &address) {
        if (m_signIn != signIn)
            return;
        // Without a browser the address can still be opened by hand; the
        // sign-in goes on waiting for it.
        if (!m_effects.openUrl(address))
            m_effects.showMessageLater(this, QStringLiteral("No web browser could be opened. Open this address "
                                                            "in one to sign in:\n%1")
                                                 .arg(address.toString(QUrl::FullyEncoded)));
    });
    connect(signIn, &AccountSignIn::finished, this,
            [this, signIn](AccountSignIn::Outcome outcome, const QString &reason) {
                if (m_signIn != signIn)
                    return;
                signInEnded(outcome == AccountSignIn::Outcome::SignedIn, outcomeText(outcome, reason));
            });
    showSigningIn(true);
    signIn->start(*provider, account, AccountSignIn::Flow::Browser);
}

void Properties::showSigningIn(bool running)
{
    // The account and its provider stay as the sign-in started with them.
    cmdSignIn->setText(running ? kCancelSignInCaption : kSignInCaption);
    cmdSignIn->setAccessibleName(running ? QStringLiteral("Cancel Sign-In") : QStringLiteral("Sign In"));
    for (QWidget *w : {static_cast<QWidget *>(cboSignIn), static_cast<QWidget *>(cmdOAuth),
                       static_cast<QWidget *>(txtProperty[0]), static_cast<QWidget *>(txtProperty[2])})
        w->setEnabled(!running);
    if (!running)
        cboSignIn_Changed();
}

void Properties::cancelSignIn()
{
    AccountSignIn *signIn = m_signIn;
    if (!signIn)
        return;
    m_signIn.clear();
    signIn->cancel();
    signIn->deleteLater();
    showSigningIn(false);
}

void Properties::signInEnded(bool success, const QString &text)
{
    AccountSignIn *signIn = m_signIn;
    m_signIn.clear();
    if (signIn)
        signIn->deleteLater();   // this runs inside its signal
    showSigningIn(false);
    m_effects.showMessageLater(this, text);
    if (success)
        emit signedIn();
}

void Properties::done(int result)
{
    // A message box shown while saving must not start a second save.
    if (m_closing)
        return;
    m_closing = true;
    // Closing ends a sign-in that is still waiting for the browser, and a
    // connection test (dropped without QUIT).
    cancelSignIn();
    if (m_test->running()) {
        m_test->cancel();
        cmdTestConnection->setEnabled(true);
        showTestResult(QString());
    }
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
    if (m_storeOAuth) {
        m_storeOAuth = false;
        if (m_oauth != m_loadedOAuth) {
            if (!m_store.setOAuthSettings(m_oauth, &error) && !problems.contains(error))
                problems.append(error);
            else
                m_loadedOAuth = m_oauth;
        }
    }
    if (m_storeCaFile) {
        m_storeCaFile = false;
        const QString caFile = txtCaFile->text();
        if (caFile != m_loadedCaFile) {
            if (!m_store.setCaFile(caFile, &error) && !problems.contains(error))
                problems.append(error);
            else
                m_loadedCaFile = caFile;
        }
    }
    for (const QString &problem : std::as_const(problems))
        m_effects.showMessage(this, problem);
    SaveFormState(this, windowStateName());
    m_closing = false;
    QDialog::done(result);
}
