/*
 * Builds the dialog in code, fills it from the settings handed in and gives the edited values back
 * as text. The constructor runs buildControls before fillFields, since filling needs the widgets,
 * the mechanism's items and the numbered captions. The provider cannot be changed here: m_provider
 * holds it, decides which fields are enabled and which hints they show, and leaves again through
 * settings(). On OK, accept() hands settings() to ResolveOAuthProvider and closes only when a
 * provider comes back; the Properties dialog then reads settings() itself.
 */
#include "config/OAuthDialog.h"

#include "common/Fonts.h"
#include "common/Twips.h"
#include "config/LayoutTable.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace {

// The layout table's members: those of LayoutTable::Slot and the combo box.
using Member = std::variant<QLabel **, QLineEdit **, QComboBox **, QPushButton **>;
using Control = LayoutTable::Control<Member>;


// Which fields a provider uses.
struct Applies
{
    bool tenant = false;
    // One switch for the authorization, token and device authorization addresses.
    bool addresses = false;
};

// Compares the name as ResolveOAuthProvider does, without blanks and in lower case, so " Google"
// disables the same fields as "google". In the pairs returned, {true, false} is the tenant without
// the addresses and {false, true} the reverse.
Applies appliesTo(const QString &provider)
{
    const QString name = provider.trimmed().toLower();
    if (name == QLatin1String("google"))
        return {};
    if (name == QLatin1String("microsoft"))
        return {true, false};
    if (name == QLatin1String("custom"))
        return {false, true};
    // Unknown: everything may be filled in; OK says what is wrong.
    return {true, true};
}

// Only for the label at the top. A name that is none of the three comes back in its own letter
// case, so that the operator sees what is stored.
QString displayNameOf(const QString &provider)
{
    const QString name = provider.trimmed().toLower();
    if (name == QLatin1String("google"))
        return QStringLiteral("Google");
    if (name == QLatin1String("microsoft"))
        return QStringLiteral("Microsoft");
    if (name == QLatin1String("custom"))
        return QStringLiteral("Other (your own addresses)");
    return provider.trimmed();
}

} // namespace

// `settings` is needed only while the constructor runs: its texts go into the fields and its
// provider into m_provider. `effects` is kept as a reference for accept().
OAuthDialog::OAuthDialog(const OAuthSettings &settings, DialogEffects &effects, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_effects(effects)
    , m_provider(settings.provider)
{
    setObjectName(QStringLiteral("OAuthDialog"));
    setWindowTitle(QStringLiteral("OAuth 2.0 Settings"));
    setAccessibleName(windowTitle());
    setModal(true);
    setFixedSize(Twips::toPx(6600), Twips::toPx(4080));
    setProperty("helpContextId", HelpContextId);
    // Set before buildControls, which measures the captions to size their boxes; a font set later
    // would not be the one measured.
    setFont(Fonts::arial(8, false));
    buildControls();
    fillFields(settings);
    connect(cmdOK, &QPushButton::clicked, this, &OAuthDialog::accept);
    connect(cmdCancel, &QPushButton::clicked, this, &OAuthDialog::reject);
    txtClientId->setFocus(Qt::OtherFocusReason);
}

// Relies on the order of the rows: a caption must stand directly before its field, because the
// label loop pairs neighbours. The numbers of lblField matter as well: fillFields disables caption
// 2 with the tenant and captions 3 to 5 with the addresses.
void OAuthDialog::buildControls()
{
    // Each caption labels the field in the row after it; the rows are
    // 360 twips apart, as in the Properties dialog.
    const Control layout[] = {
        {&lblProvider, "lblProvider", "", "Provider", {}, 120, 120, 6360, 255},
        {&lblField[0], "lblClientId", "&Client ID:", nullptr, {}, 120, 525, 2040, 195},
        {&txtClientId, "txtClientId", "", "Client ID", {}, 2280, 480, 4200, 285},
        {&lblField[1], "lblClientSecret", "Client &Secret:", nullptr, {}, 120, 885, 2040, 195},
        {&txtClientSecret, "txtClientSecret", "", "Client Secret", {}, 2280, 840, 4200, 285},
        {&lblField[2], "lblTenant", "&Tenant:", nullptr, {}, 120, 1245, 2040, 195},
        {&txtTenant, "txtTenant", "", "Tenant", {}, 2280, 1200, 2400, 285},
        {&lblField[3], "lblAuthorizationUrl", "&Authorization URL:", nullptr, {}, 120, 1605, 2040, 195},
        {&txtAuthorizationUrl, "txtAuthorizationUrl", "", "Authorization URL", {}, 2280, 1560, 4200, 285},
        {&lblField[4], "lblTokenUrl", "T&oken URL:", nullptr, {}, 120, 1965, 2040, 195},
        {&txtTokenUrl, "txtTokenUrl", "", "Token URL", {}, 2280, 1920, 4200, 285},
        {&lblField[5], "lblDeviceAuthorizationUrl", "&Device Authorization URL:", nullptr, {}, 120, 2325, 2040, 195},
        {&txtDeviceAuthorizationUrl, "txtDeviceAuthorizationUrl", "", "Device Authorization URL", {}, 2280, 2280,
         4200, 285},
        {&lblField[6], "lblScope", "Sco&pe:", nullptr, {}, 120, 2685, 2040, 195},
        {&txtScope, "txtScope", "", "Scope", {}, 2280, 2640, 4200, 285},
        {&lblField[7], "lblMechanism", "&Mechanism:", nullptr, {}, 120, 3045, 2040, 195},
        {&cboMechanism, "cboMechanism", "", "Mechanism", {}, 2280, 3000, 1800, 285},
        {&cmdOK, "cmdOK", "OK", nullptr, {}, 4170, 3480, 1125, 375},
        {&cmdCancel, "cmdCancel", "Cancel", nullptr, {}, 5355, 3480, 1125, 375},
    };
    QList<QWidget *> made;
    for (const Control &row : layout) {
        QWidget *w = LayoutTable::makeRow(row, this);
        w->setGeometry(Twips::rect(row.left, row.top, row.width, row.height));
        made.append(w);
    }
    // Each label names the field after it; a larger font may need a taller
    // box, grown around its middle.
    for (qsizetype i = 1; i + 1 < made.size(); ++i) {
        // The loop starts at 1 because made[0] is lblProvider, which has no field. Pairs that
        // begin with a field or a button, or hold two labels, are passed over.
        auto *label = qobject_cast<QLabel *>(made[i]);
        if (!label || !made[i + 1] || qobject_cast<QLabel *>(made[i + 1]))
            continue;
        // The buddy is what gives the caption's access key its target: Alt+T enters the tenant
        // field.
        label->setBuddy(made[i + 1]);
        QRect r = label->geometry();
        const int needed = label->sizeHint().height();
        // A box 13 pixels high whose text needs 18 gains 5: the integer divisions move the top up
        // by 2 and the bottom down by 3.
        if (needed > r.height())
            r.adjust(0, -(needed - r.height()) / 2, 0, (needed - r.height() + 1) / 2);
        label->setGeometry(r);
    }

    // Changes only what is drawn; text() still returns the secret as typed.
    txtClientSecret->setEchoMode(QLineEdit::Password);
    txtClientSecret->setPlaceholderText(QStringLiteral("optional"));
    // A hint, not a value: an empty field stays empty in settings(), and ResolveOAuthProvider puts
    // in "common" when it needs a tenant.
    txtTenant->setPlaceholderText(QStringLiteral("common"));
    txtDeviceAuthorizationUrl->setPlaceholderText(QStringLiteral("optional"));
    // The item's data, not its caption, is what settings() returns, so Automatic is stored as an
    // empty mechanism.
    cboMechanism->addItem(QStringLiteral("Automatic"), QString());
    cboMechanism->addItem(QStringLiteral("XOAUTH2"), QStringLiteral("XOAUTH2"));
    cboMechanism->addItem(QStringLiteral("OAUTHBEARER"), QStringLiteral("OAUTHBEARER"));
    cboMechanism->setAccessibleDescription(
        QStringLiteral("Automatic takes what the mail server offers, OAUTHBEARER before XOAUTH2"));
    cmdOK->setDefault(true);

    QWidget *order[] = {txtClientId, txtClientSecret, txtTenant, txtAuthorizationUrl, txtTokenUrl,
                        txtDeviceAuthorizationUrl, txtScope, cboMechanism, cmdOK, cmdCancel};
    // Ten widgets give nine links, each starting where the last one ended. A new control that
    // takes the focus needs its place in the array too.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
}

// Runs once, after buildControls. The texts are set for every field, also for those disabled at
// the end, so that values belonging to another provider are not lost.
void OAuthDialog::fillFields(const OAuthSettings &s)
{
    lblProvider->setText(QStringLiteral("Provider: %1").arg(displayNameOf(m_provider)));
    txtClientId->setText(s.clientId);
    txtClientSecret->setText(s.clientSecret);
    txtTenant->setText(s.tenant);
    txtAuthorizationUrl->setText(s.authorizationUrl);
    txtTokenUrl->setText(s.tokenUrl);
    txtDeviceAuthorizationUrl->setText(s.deviceAuthorizationUrl);
    txtScope->setText(s.scope);

    const QString name = m_provider.trimmed().toLower();
    // The built-in scope is longer than the field: the tip shows it whole.
    QString builtIn;
    // The same scopes that ResolveOAuthProvider uses when the field is empty. For a custom or
    // unknown provider builtIn stays empty, and the hints below say that a scope is required.
    if (name == QLatin1String("google"))
        builtIn = GoogleScope();
    else if (name == QLatin1String("microsoft"))
        builtIn = MicrosoftScope();
    txtScope->setPlaceholderText(builtIn.isEmpty() ? QStringLiteral("required") : builtIn);
    txtScope->setToolTip(builtIn.isEmpty() ? QStringLiteral("Required: the scope that gives access to the mailbox")
                                           : QStringLiteral("Empty: %1").arg(builtIn));

    // A stored mechanism of another spelling is shown as the item it
    // names; one that is no item is shown as it is (OK then says why it
    // cannot be used).
    const QString mechanism = s.mechanism.trimmed();
    // "xoauth2" finds item 1 and is given back as "XOAUTH2". "PLAIN" finds nothing, becomes a
    // fourth item at index 3 and is selected with its spelling kept.
    int index = cboMechanism->findData(mechanism.toUpper());
    if (index < 0) {
        cboMechanism->addItem(mechanism, mechanism);
        index = cboMechanism->count() - 1;
    }
    cboMechanism->setCurrentIndex(index);

    // Each caption is switched with its field. For "microsoft" the tenant is open and the three
    // addresses are grey; for "google" all four are.
    const Applies applies = appliesTo(m_provider);
    for (QWidget *w : {static_cast<QWidget *>(txtTenant), static_cast<QWidget *>(lblField[2])})
        w->setEnabled(applies.tenant);
    for (QWidget *w : {static_cast<QWidget *>(txtAuthorizationUrl), static_cast<QWidget *>(lblField[3]),
                       static_cast<QWidget *>(txtTokenUrl), static_cast<QWidget *>(lblField[4]),
                       static_cast<QWidget *>(txtDeviceAuthorizationUrl), static_cast<QWidget *>(lblField[5])})
        w->setEnabled(applies.addresses);
}

// Reads disabled fields too, so a tenant stored earlier survives an OK given for Google. Nothing
// is checked here, and the result may be unusable until accept() has passed it.
OAuthSettings OAuthDialog::settings() const
{
    OAuthSettings s;
    s.provider = m_provider.trimmed();
    s.clientId = txtClientId->text().trimmed();
    s.clientSecret = txtClientSecret->text().trimmed();
    s.tenant = txtTenant->text().trimmed();
    s.authorizationUrl = txtAuthorizationUrl->text().trimmed();
    s.tokenUrl = txtTokenUrl->text().trimmed();
    s.deviceAuthorizationUrl = txtDeviceAuthorizationUrl->text().trimmed();
    s.scope = txtScope->text().trimmed();
    s.mechanism = cboMechanism->currentData().toString().trimmed();
    return s;
}

// Overrides the slot that OK is connected to, so the check comes before the dialog can close with
// Accepted.
void OAuthDialog::accept()
{
    QString error;
    // Only whether a provider comes back matters; the provider itself is dropped, and the plain
    // texts are what the caller stores.
    if (!ResolveOAuthProvider(settings(), &error)) {
        m_effects.showMessage(this, error);
        return;
    }
    QDialog::accept();
}
