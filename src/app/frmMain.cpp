#include "app/frmMain.h"

#include "about/Pictures.h"
#include "about/frmSplash.h"
#include "app/CheckHistoryWindow.h"
#include "app/CycleRules.h"
#include "app/Headless.h"
#include "browser/newFrmMail.h"
#include "common/Twips.h"
#include "config/FormHelpers.h"
#include "config/LayoutTable.h"
#include "config/MailSettings.h"
#include "app/CheckState.h"
#include "config/OAuthSettings.h"
#include "config/Properties.h"
#include "config/Settings.h"
#include "config/StatePersistance.h"
#include "help/HelpAddress.h"
#include "help/HelpController.h"
#include "search/SearchIndex.h"
#include "store/ArchiveDatabase.h"
#include "version.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>

namespace {

const QString kWindowTitle = QStringLiteral("Corvane Ordenix Server");
const QString kApplication = QStringLiteral("Ordenix Server");

// The boxes of a check that cannot run for want of fields (ArchiveCycle's).
bool isMissingFieldsText(const QString &text)
{
    return text == QLatin1String("The Host Name, Port, Login Name and Password fields are required.")
        || text == QLatin1String("The Host Name, Port and Login Name fields are required.");
}

// Context help of the View menu's new items (help/ordenixd.map).
constexpr int kCheckHistoryHelpContextId = 1000000528;
constexpr int kTrayHelpContextId = 1000000544;

class RealPropertiesRunner final : public PropertiesRunner
{
public:
    void run(Properties &dialog) override { dialog.exec(); }
};

// The value labels of "Incoming Message Status" to assistive technology:
// their fixed name, and their text as the value.
const char kValueLabel[] = "ordenixValueLabel";

class ValueLabelAccessible final : public QAccessibleWidget
{
public:
    explicit ValueLabelAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return static_cast<QLabel *>(widget())->text().trimmed();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *valueLabelAccessible(const QString &key, QObject *object)
{
    if (key == QLatin1String("QLabel") && object && object->isWidgetType() && object->property(kValueLabel).toBool())
        return new ValueLabelAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

// A value label's new text: its description and value change with it.
void publishValue(QLabel *label)
{
    const QString value = label->text().trimmed();
    label->setAccessibleDescription(value);
    QAccessibleValueChangeEvent event(label, value);
    QAccessible::updateAccessibility(&event);
}

// When something is due: the time alone today, else the date too.
QString dueText(const QDateTime &when)
{
    const QLocale locale = QLocale::system();
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QLatin1Char('t'));
    const QString time = locale.toString(when.time(), timeFormat.trimmed());
    if (when.date() == QDate::currentDate())
        return time;
    return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') + time;
}

class RealMessageBoxes final : public MessageBoxes
{
public:
    void messageBox(QWidget *parent, const QString &text, std::function<void()> closed) override
    {
        auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral(ORDENIX_APP_TITLE), text,
                                    QMessageBox::Ok, parent);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QDialog::finished, box, [closed = std::move(closed)] {
            if (closed)
                closed();
        });
        // Modal to the window, not to the program: open() returns at once.
        box->open();
    }
};

// The interval takes no input, but its text is what the operator reads: it
// keeps the normal text colour.
void readableWhenDisabled(QWidget *w)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Disabled, QPalette::Text, p.color(QPalette::Active, QPalette::Text));
    w->setPalette(p);
}

// The log takes no typing but the focus, selection and scrolling: it keeps
// the face it had when it took no focus at all (the background of a box
// that takes no input, the normal text colour).
void lookOfReadOnlyLog(QWidget *w)
{
    QPalette p = w->palette();
    const QColor base = p.color(QPalette::Disabled, QPalette::Base);
    for (auto group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Text, p.color(QPalette::Active, QPalette::Text));
    w->setPalette(p);
}

// The log shows line ends as the text box shows them: CR LF as one break.
QString displayForm(const QString &text)
{
    QString shown = text;
    shown.remove(QLatin1Char('\r'));
    return shown;
}

// Counts what displayForm would leave of `text`, to turn a length in m_log into a position in the
// text box. "ab" plus CR LF is 4 characters in the log and 3 in the display.
qsizetype displayLength(QStringView text)
{
    return text.size() - text.count(QLatin1Char('\r'));
}

} // namespace

// One shared object, made on the first call and kept until the process ends, so callers may hold
// on to the reference.
MessageBoxes &MessageBoxes::real()
{
    static RealMessageBoxes boxes;
    return boxes;
}

PropertiesRunner &PropertiesRunner::real()
{
    static RealPropertiesRunner runner;
    return runner;
}

frmMain::frmMain(QWidget *parent)
    : frmMain(Effects(), parent)
{
}

frmMain::frmMain(const Effects &effects, QWidget *parent)
    : QMainWindow(parent)
    , cycle(*this)
    , m_effects(effects)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(kWindowTitle);
    // Fixed single border: a close box and a minimise box, no maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                   | Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(ordenixIcon());

    // The window was laid out for an 8-point face; the controls' places and
    // sizes only hold their captions at that size.
    QFont face = font();
    face.setPointSizeF(kFontPointSize);
    setFont(face);

    static const bool valueLabelsAccessible = [] {
        QAccessible::installFactory(valueLabelAccessible);
        return true;
    }();
    Q_UNUSED(valueLabelsAccessible);

    buildControls();
    buildMenus();
    setFixedSize(Twips::toPx(kClientWidthTwips),
                 menuBar()->sizeHint().height() + Twips::toPx(kClientHeightTwips));

    cycle.setProgramEnd(*m_effects.programEnd);
    Timer1.onCheck = [this] { CheckMail(); };
    connect(&Timer1, &Countdown::valueChanged, ProgressBar1, &QProgressBar::setValue);
    // A new round of the countdown: when the next check is due moves on
    // (also when the tick found a check still under way and dropped its own).
    connect(&Timer1, &Countdown::valueChanged, this, [this](int value) {
        if (value == 0)
            updateCheckSummary();
    });
    UseSettingsForChecks(cycle);
    // A password a check read (the keyring could not be read at start) is
    // the one of the fields from then on.
    connect(&cycle, &ArchiveCycle::passwordObtained, this, &frmMain::setPasswordText);
    // A refused sign-in stays in sight; a completed check clears it.
    connect(&cycle, &ArchiveCycle::checkEnded, this, [this](bool completed) {
        if (completed)
            setSignInNeeded(false);
        else if (cycle.lastSignInNeeded())
            setSignInNeeded(true);
        checkEnded();
    });
    buildTray();

    HelpTargets targets;
    targets.window = this;
    targets.interactiveHelpItem = mnuView[1];
    targets.propertiesItem = mnuFile[0];
    targets.exitItem = mnuFile[1];
    targets.messageDetailsItem = mnuView[0];
    targets.contentsItem = mnuHelp[0];
    targets.update = cmdUpdate;
    targets.autoUpdate = chkAutoUpdate;
    targets.quit = cmdQuit;
    targets.messagesReceived = lblMReceived;
    targets.lastChecked = lblLChecked;
    targets.lastCheckedCaption = lblLastChecked;
    targets.countdown = ProgressBar1;
    targets.interval = txtInterval;
    targets.statusLog = txtOutput;
    targets.hostNameCaption = lblHostName;
    m_help = new HelpController(targets, [this](int twips) { setOuterWidthTwips(twips); }, *m_effects.help);
    // The status log after "Exit", before the help pane's controls.
    setTabOrder(cmdQuit, txtOutput);
}

frmMain::~frmMain() = default;

namespace {

// Where a control of the main window sits.
enum class In { Client, Incoming, Config };

// What a control looks like and does at start, beyond its row's place.
enum Start : unsigned {
    Plain = 0,
    Hidden = 1 << 0,
    Disabled = 1 << 1,
    Checked = 1 << 2,
    Masked = 1 << 3,      // password characters
    Counter = 1 << 4,     // value label: single sunken border, blue text
    Log = 1 << 5,         // read-only status log with a vertical scroll bar; focus, selection, copy
    Readout = 1 << 6,     // borderless text on the button face
    Condensed = 1 << 7,   // caption in a slightly narrower face
    Sunken = 1 << 8,      // sunken panel
};

// A row: its place in twips within `in`; a width of 0: sized to the caption.
using Control = LayoutTable::Control<LayoutTable::Slot, In>;

// Gives a control its start state. `windowPalette` is the window's own.
void applyStart(QWidget *w, unsigned start, const QPalette &windowPalette)
{
    if (start & Counter) {
        auto *value = static_cast<QLabel *>(w);
        QPalette blue = windowPalette;
        blue.setColor(QPalette::WindowText, Qt::blue);
        value->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        value->setLineWidth(1);
        value->setPalette(blue);
    }
    if (start & Log) {
        auto *log = static_cast<QPlainTextEdit *>(w);
        log->setReadOnly(true);
        log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        log->setUndoRedoEnabled(false);
        // Read by keyboard as by mouse: the caret, the arrows and Page
        // keys, selection, Ctrl+C; Tab goes on to the next control.
        log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        log->setTabChangesFocus(true);
        log->setFocusPolicy(Qt::StrongFocus);
        lookOfReadOnlyLog(log);
    }
    if (start & Readout) {
        auto *readout = static_cast<QLineEdit *>(w);
        readout->setFrame(false);
        QPalette grey = readout->palette();
        const QColor buttonFace = windowPalette.color(QPalette::Button);
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            grey.setColor(group, QPalette::Base, buttonFace);
        readout->setPalette(grey);
        readout->setAutoFillBackground(true);
    }
    if (start & Masked)
        static_cast<QLineEdit *>(w)->setEchoMode(QLineEdit::Password);
    if (start & Checked)
        static_cast<QCheckBox *>(w)->setChecked(true);
    if (start & Condensed) {
        // The caption only fits its place in a slightly narrower face.
        QFont narrow = w->font();
        narrow.setStretch(QFont::SemiCondensed);
        w->setFont(narrow);
        w->setAutoFillBackground(true);   // the help pane may highlight it
    }
    if (start & Sunken)
        static_cast<QFrame *>(w)->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    if (start & Disabled) {
        w->setEnabled(false);
        if (start & (Log | Readout))
            readableWhenDisabled(w);
    }
    if (start & Hidden)
        w->setVisible(false);
}

} // namespace

void frmMain::buildControls()
{
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("frmMainClient"));
    m_client->setAccessibleName(QStringLiteral("Corvane Ordenix Server"));
    m_client->setFixedSize(Twips::toPx(kClientWidthTwips), Twips::toPx(kClientHeightTwips));
    m_client->installEventFilter(this);
    setCentralWidget(m_client);

    // In creation order, which is the order of the window's design. The log's
    // height is its design height; start-up makes it taller (kLogHeightTwips).
    const Control layout[] = {
        {&fraIncoming, "fraIncoming", "Incoming Message Status", nullptr, In::Client, 120, 120, 4935, 1095, Plain},
        {&lblMessageReceived, "lblMessageReceived", "Messages Received:", nullptr, In::Incoming, 240, 360, 0, 0, Plain},
        {&lblMReceived, "lblMReceived", "", "Messages received", In::Incoming, 240, 600, 1695, 255, Counter},
        {&lblLastChecked, "lblLastChecked", "Last Checked:", nullptr, In::Incoming, 2400, 360, 0, 0, Plain},
        {&lblLChecked, "lblLChecked", "", "Last checked", In::Incoming, 2400, 600, 2415, 255, Counter},
        {&txtOutput, "txtOutput", "", "Status log", In::Client, 120, 1320, 4935, 2415, Log},
        {&fraConfig, "fraConfig", "Host Configuration", nullptr, In::Client, 120, 3840, 4935, 975, Hidden},
        {&lblHostName, "lblHostName", "Host Name:", nullptr, In::Config, 120, 270, 0, 0, Plain},
        {&txtHostName, "txtHostName", "", "Host name", In::Config, 1140, 240, 1335, 285, Disabled},
        {&lblPort, "lblPort", "Port:", nullptr, In::Config, 2520, 270, 0, 0, Plain},
        {&txtPort, "txtPort", "", "Port", In::Config, 3540, 240, 1335, 285, Disabled},
        {&lblLoginName, "lblLoginName", "Login Name:", nullptr, In::Config, 120, 630, 0, 0, Plain},
        {&txtLoginName, "txtLoginName", "", "Login name", In::Config, 1140, 600, 1335, 285, Disabled},
        {&lblPassword, "lblPassword", "Password:", nullptr, In::Config, 2520, 630, 0, 0, Plain},
        {&txtPassword, "txtPassword", "", "Password", In::Config, 3540, 600, 1335, 285, Disabled | Masked},
        {&chkAutoUpdate, "chkAutoUpdate", "Auto-Update:", nullptr, In::Client, 120, 4920, 1335, 255, Checked | Condensed},
        {&txtInterval, "txtInterval", "", "Update interval", In::Client, 1440, 4920, 1215, 285, Readout | Disabled},
        {&cmdUpdate, "cmdUpdate", "&Update", nullptr, In::Client, 3720, 4920, 1335, 375, Plain},
        {&cmdQuit, "cmdQuit", "E&xit", nullptr, In::Client, 8040, 5280, 1335, 375, Plain},
        {&ProgressBar1, "ProgressBar1", "", "Countdown", In::Client, 0, 5520, 5055, 135, Plain},
        {&ZarvoDB, "ZarvoDB", "", "ZarvoDB", In::Client, 3600, 5280, 1455, 345, Sunken},
    };

    for (const Control &row : layout) {
        QWidget *parent = row.in == In::Incoming ? static_cast<QWidget *>(fraIncoming)
                        : row.in == In::Config   ? static_cast<QWidget *>(fraConfig)
                                                 : m_client;
        QWidget *w = LayoutTable::make(row.control, parent, row.name, row.caption, row.accessible);
        applyStart(w, row.start, palette());
        LayoutTable::place(w, row.left, row.top, row.width, row.height);
    }

    m_logFrameStyle = txtOutput->frameStyle();
    m_logLineWidth = txtOutput->lineWidth();
    m_logPalette = txtOutput->palette();
    txtOutput->installEventFilter(this);
    for (QLabel *value : {lblMReceived, lblLChecked}) {
        value->setProperty(kValueLabel, true);
        // Naming it made the plain label's interface, which is kept: drop
        // it so that the next question gets the value label's.
        if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(value))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
    ProgressBar1->setRange(0, Countdown::kBarMax);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    buildDataControl();

    fraIncoming->installEventFilter(this);
    connect(chkAutoUpdate, &QCheckBox::clicked, this, &frmMain::chkAutoUpdate_Click);
    connect(cmdUpdate, &QPushButton::clicked, this, &frmMain::cmdUpdate_Click);
    connect(cmdQuit, &QPushButton::clicked, this, &frmMain::cmdQuit_Click);

    // "Update" comes first among the controls that take the focus (the
    // status log after "Exit": set once the help pane is there).
    setTabOrder(cmdUpdate, chkAutoUpdate);
    setTabOrder(chkAutoUpdate, cmdQuit);
}

// The data control of the archive pass: shown as in the design, but the
// pass keeps its own connection, so its buttons do nothing here.
void frmMain::buildDataControl()
{
    auto *row = new QHBoxLayout(ZarvoDB);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    // Captures the layout by value and the window for ZarvoDB; each call appends at the right end,
    // so the calls below give the order from left to right.
    auto arrow = [this, row](const QString &glyph, const QString &name) {
        auto *b = new QToolButton(ZarvoDB);
        b->setText(glyph);
        b->setAccessibleName(name);
        b->setAutoRaise(false);
        b->setEnabled(false);
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        b->setFixedWidth(Twips::toPx(150));
        row->addWidget(b);
    };
    arrow(QStringLiteral("|\u25C2"), QStringLiteral("First record"));
    arrow(QStringLiteral("\u25C2"), QStringLiteral("Previous record"));
    auto *caption = new QLabel(QStringLiteral("ZarvoDB"), ZarvoDB);
    caption->setAccessibleName(QStringLiteral("ZarvoDB"));
    caption->setIndent(2);
    // The stretch of 1 gives the caption all the width that the four fixed-width arrows leave.
    row->addWidget(caption, 1);
    arrow(QStringLiteral("\u25B8"), QStringLiteral("Next record"));
    arrow(QStringLiteral("\u25B8|"), QStringLiteral("Last record"));
}

void frmMain::buildMenus()
{
    static const char *const menuCaptions[3] = {"&File", "&View", "&Help"};
    for (int i = 0; i < 3; ++i) {
        mnuMenu[i] = menuBar()->addMenu(QString::fromLatin1(menuCaptions[i]));
        mnuMenu[i]->setObjectName(QStringLiteral("mnuMenu(%1)").arg(i));
        mnuMenu[i]->menuAction()->setObjectName(QStringLiteral("mnuMenu(%1)").arg(i));
        connect(mnuMenu[i], &QMenu::aboutToShow, this, [this, i] { mnuMenu_Click(i); });
    }
    menuBar()->setObjectName(QStringLiteral("mnuMenuBar"));
    menuBar()->setAccessibleName(QStringLiteral("Menu bar"));

    auto item = [this](QMenu *menu, const QString &name, const QString &caption) {
        QAction *a = menu->addAction(caption);
        a->setObjectName(name);
        return a;
    };
    mnuFile[0] = item(mnuMenu[0], QStringLiteral("mnuFile(0)"), QStringLiteral("&Properties"));
    mnuFile[1] = item(mnuMenu[0], QStringLiteral("mnuFile(1)"), QStringLiteral("E&xit"));
    mnuView[0] = item(mnuMenu[1], QStringLiteral("mnuView(0)"), QStringLiteral("&Message Details"));
    mnuView[1] = item(mnuMenu[1], QStringLiteral("mnuView(1)"), QStringLiteral("Interactive &Help"));
    mnuView[1]->setCheckable(true);
    mnuView[1]->setChecked(true);
    mnuView[2] = item(mnuMenu[1], QStringLiteral("mnuView(2)"), QStringLiteral("Check &History"));
    mnuView[3] = item(mnuMenu[1], QStringLiteral("mnuView(3)"), QStringLiteral("&Keep Running in the Tray"));
    mnuView[3]->setCheckable(true);
    mnuView[3]->setVisible(false);   // shown once there is a tray icon
    mnuHelp[0] = item(mnuMenu[2], QStringLiteral("mnuHelp(0)"), QStringLiteral("&Contents"));
    mnuHelp[1] = mnuMenu[2]->addSeparator();
    mnuHelp[1]->setObjectName(QStringLiteral("mnuHelp(1)"));
    mnuHelp[2] = item(mnuMenu[2], QStringLiteral("mnuHelp(2)"), QStringLiteral("&About Ordenix..."));

    for (int i = 0; i < 2; ++i)
        connect(mnuFile[i], &QAction::triggered, this, [this, i] { mnuFile_Click(i); });
    connect(mnuView[0], &QAction::triggered, this, [this] { mnuView_Click(0); });
    connect(mnuView[2], &QAction::triggered, this, [this] { mnuView_Click(2); });
    connect(mnuView[3], &QAction::triggered, this, [this] { mnuView_Click(3); });
    connect(mnuView[1], &QAction::triggered, this, [this](bool checked) {
        // The handler decides the check mark from the state before the click.
        mnuView[1]->setChecked(!checked);
        mnuView_Click(1);
    });
    for (int i : {0, 2})
        connect(mnuHelp[i], &QAction::triggered, this, [this, i] { mnuHelp_Click(i); });
}

// The tray icon and its menu: Show/Hide, Update, Message Details, Keep
// Running in the Tray, Exit; the same handlers as the window's.
void frmMain::buildTray()
{
    trayShowHide = new QAction(QStringLiteral("&Hide"), this);
    trayShowHide->setObjectName(QStringLiteral("trayShowHide"));
    trayUpdate = new QAction(QStringLiteral("&Update"), this);
    trayUpdate->setObjectName(QStringLiteral("trayUpdate"));
    trayMessageDetails = new QAction(QStringLiteral("&Message Details"), this);
    trayMessageDetails->setObjectName(QStringLiteral("trayMessageDetails"));
    trayExit = new QAction(QStringLiteral("E&xit"), this);
    trayExit->setObjectName(QStringLiteral("trayExit"));
    connect(trayShowHide, &QAction::triggered, this, &frmMain::toggleShown);
    connect(trayUpdate, &QAction::triggered, this, &frmMain::cmdUpdate_Click);
    connect(trayMessageDetails, &QAction::triggered, this, [this] { mnuView_Click(0); });
    connect(trayExit, &QAction::triggered, this, [this] { mnuFile_Click(1); });

    if (!m_effects.systemTrayAvailable || !m_effects.systemTrayAvailable())
        return;
    const std::optional<CheckRecord> last = ReadCheckState();
    TrayIcon::Items items;
    items.showHide = trayShowHide;
    items.update = trayUpdate;
    items.messageDetails = trayMessageDetails;
    items.keepRunning = mnuView[3];
    items.exit = trayExit;
    m_tray = new TrayIcon(items, m_effects.notifier, last ? outcomeOf(*last) : CheckOutcome::None, this);
    connect(m_tray, &TrayIcon::clicked, this, &frmMain::toggleShown);
    // The first item says what it does now.
    connect(m_tray->menu(), &QMenu::aboutToShow, this, [this] {
        trayShowHide->setText(isVisible() && !isMinimized() ? QStringLiteral("&Hide") : QStringLiteral("&Show"));
    });
    mnuView[3]->setVisible(true);
    mnuView[3]->setChecked(KeepRunningInTray());
}

void frmMain::toggleShown()
{
    if (isVisible() && !isMinimized()) {
        hide();
        return;
    }
    showNormal();
    raise();
    activateWindow();
}

bool frmMain::KeepRunningInTray()
{
    return ReadStoreText(kApplication, QStringLiteral("Window"), QStringLiteral("KeepRunningInTray"))
               .compare(QLatin1String("true"), Qt::CaseInsensitive)
        == 0;
}

bool frmMain::setKeepRunningInTray(bool keep)
{
    QString error;
    const bool written = WriteStoreText(kApplication, QStringLiteral("Window"), QStringLiteral("KeepRunningInTray"),
                                        keep ? QStringLiteral("true") : QStringLiteral("false"), &error);
    mnuView[3]->setChecked(KeepRunningInTray());
    if (!written)
        messageBox(SettingsNotStoredMessage(error));
    return written;
}

// --- Start-up ----------------------------------------------------------------

void frmMain::startUp()
{
    // The keyring is asked without waiting: a locked one whose prompt nobody
    // answers never freezes the window; when it cannot be read, the next
    // check asks again.
    QStringList messages;
    QPointer<frmMain> self(this);
    LoadSettingsInBackground(&messages, [self](const QString &problem) {
        if (!self)
            return;
        if (problem.isEmpty())
            self->setPasswordText(mailSettings().Password);
        else if (!OAuthSignInConfigured())   // with OAuth 2.0 no password is used
            self->OutputText(problem + QStringLiteral("\r\n"));
    });
    ObtainArchivePassword(mailSettings().DatabasePath, [](const QString &) {});
    for (const QString &m : std::as_const(messages))
        messageBox(m);
    if (const QString warning = ClearPasswordWarning(); !warning.isEmpty())
        OutputText(warning + QStringLiteral("\r\n"));

    // Load: centre (wholly on the screen, clear of its panels), then the
    // help steps (which report their own failures).
    CenterForm(this);
    KeepOnScreen(this);
    m_help->formLoadHelpSteps();

    ApplySettings(*this);

    txtOutput->resize(txtOutput->width(), Twips::toPx(kLogHeightTwips));

    m_help->SetContextIDs();

    for (QAction *a : {mnuView[2], mnuView[3]})
        a->setProperty("helpContextId", a == mnuView[2] ? kCheckHistoryHelpContextId : kTrayHelpContextId);

    // A sign-in that a check of an earlier run found needed.
    if (OAuthSignInConfigured()) {
        if (const std::optional<CheckRecord> last = ReadCheckState(); last && last->signInNeeded)
            setSignInNeeded(true);
    }

    updateCheckSummary();
    if (m_tray) {
        // Hidden in the tray, the window must not end the program when the
        // last box it showed is closed: the program ends by Exit only.
        QApplication::setQuitOnLastWindowClosed(false);
        m_tray->show();
    }
}

void frmMain::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_shownOnce) {
        m_shownOnce = true;
        cmdUpdate->setFocus(Qt::ActiveWindowFocusReason);
        // Nothing stored yet: the Properties dialog, once the window is up.
        if (!SettingsExist()) {
            QPointer<frmMain> self(this);
            QTimer::singleShot(0, this, [self] {
                if (self)
                    self->openProperties(PropertiesOccasion::FirstRun);
            });
        }
    }
}

// --- The cycle's view --------------------------------------------------------

void frmMain::OutputText(const QString &sText)
{
    if (sText.isEmpty())
        return;
    // The operator reading the log (it has the focus, and text is selected
    // or the view is not at the end) keeps the caret, the selection and the
    // view; otherwise the log follows its last line.
    QScrollBar *bar = txtOutput->verticalScrollBar();
    const bool reading = txtOutput->hasFocus()
                         && (txtOutput->textCursor().hasSelection() || bar->value() < bar->maximum());
    const int readingAt = bar->value();
    const qsizetype n = sText.size();
    if (m_log.size() + n <= kLogCapacity) {
        m_log += sText;
        QTextCursor end(txtOutput->document());
        end.movePosition(QTextCursor::End);
        end.insertText(displayForm(sText));
    } else if (n <= m_log.size()) {
        // Full: the log keeps its length and loses its oldest characters.
        const QStringView dropped = QStringView(m_log).left(n);
        QTextCursor head(txtOutput->document());
        head.setPosition(0);
        head.setPosition(int(displayLength(dropped)), QTextCursor::KeepAnchor);
        head.removeSelectedText();
        m_log.remove(0, n);
        m_log += sText;
        QTextCursor end(txtOutput->document());
        end.movePosition(QTextCursor::End);
        end.insertText(displayForm(sText));
    } else {
        // A text longer than the log itself: its last part fills the log.
        m_log = sText.right(kLogCapacity);
        setLogDisplay(m_log);
    }
    if (reading) {
        bar->setValue(qMin(readingAt, bar->maximum()));
        return;
    }
    // Caret to the end, which scrolls the log to its last line.
    txtOutput->moveCursor(QTextCursor::End);
    bar->setValue(bar->maximum());
}

void frmMain::setLogDisplay(const QString &text)
{
    txtOutput->setPlainText(displayForm(text));
}

void frmMain::emptyLongLog()
{
    // The length counts the CRs, and a log of exactly the threshold is kept. Log and display are
    // emptied together, since OutputText works out display positions from m_log.
    if (m_log.size() > CycleRules::kLogClearThreshold) {
        m_log.clear();
        setLogDisplay(m_log);
    }
}

void frmMain::messageBox(const QString &text)
{
    // One at a time: a check that fails again while its box is open (the
    // countdown goes on) does not stack another on it.
    if (m_boxOpen)
        return;
    m_boxOpen = true;
    // "Update" without the fields a check needs: the box, then the dialog
    // where they are filled in.
    const bool thenProperties = m_updateCheck && isMissingFieldsText(text);
    QPointer<frmMain> self(this);
    m_effects.messageBoxes->messageBox(isVisible() ? this : nullptr, text, [self, thenProperties] {
        if (!self)
            return;
        self->m_boxOpen = false;
        // Not from inside the box's own signal, nor inside the check's end.
        if (thenProperties)
            QTimer::singleShot(0, self.data(), [self] {
                if (self)
                    self->openProperties(PropertiesOccasion::MissingFields);
            });
    });
}

void frmMain::setMessagesReceived(const QString &text)
{
    lblMReceived->setText(text);
    publishValue(lblMReceived);
}

void frmMain::setLastChecked(const QString &text)
{
    lblLChecked->setText(text);
    publishValue(lblLChecked);
}

void frmMain::setBusy(bool busy)
{
    // Repeated calls with the same state do nothing. The calls are not counted: one setBusy(false)
    // ends the busy state however many setBusy(true) came before.
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}

// --- Settings ----------------------------------------------------------------

void frmMain::setPortText(const QString &text) { txtPort->setText(text); }
void frmMain::setHostNameText(const QString &text) { txtHostName->setText(text); }
void frmMain::setLoginNameText(const QString &text) { txtLoginName->setText(text); }
void frmMain::setPasswordText(const QString &text) { txtPassword->setText(text); }

void frmMain::setIntervalText(const QString &text)
{
    txtInterval->setText(text);
    txtInterval_Change();   // also when the text did not change
}

void frmMain::txtInterval_Change()
{
    Timer1.setTickLength(CycleRules::tickLengthMs(txtInterval->text()));
    updateCheckSummary();
}

// --- Handlers ----------------------------------------------------------------

void frmMain::CheckMail()
{
    // The fields are read at each check, so changed settings count from the next check on.
    cycle.CheckMail(txtHostName->text(), txtPort->text(), txtLoginName->text(), txtPassword->text());
}

void frmMain::cmdUpdate_Click()
{
    // This press starts the check unless one is under way already.
    if (!cycle.checkUnderWay())
        m_updateCheck = true;
    CheckMail();
    showHelpTopic(QStringLiteral("5a58a92.htm"));
}

void frmMain::cmdQuit_Click()
{
    cycle.endProgram(0);
}

void frmMain::closeEvent(QCloseEvent *event)
{
    // The close box ends the program as "Exit" does, whatever else is open;
    // with a tray icon and KeepRunningInTray it only hides the window.
    if (m_tray && KeepRunningInTray()) {
        event->ignore();
        hide();
        return;
    }
    event->accept();
    cycle.endProgram(0);
}

void frmMain::chkAutoUpdate_Click()
{
    if (chkAutoUpdate->isChecked()) {
        Timer1.setEnabled(true);
    } else {
        Timer1.setEnabled(false);
    }
    updateCheckSummary();
    showHelpTopic(QStringLiteral("5a58bea.htm"));
}

void frmMain::setSignInNeeded(bool needed)
{
    const bool news = needed && !m_signInNeeded;
    m_signInNeeded = needed;
    setWindowTitle(needed ? kWindowTitle + QStringLiteral(" - Sign-in needed") : kWindowTitle);
    if (news)
        messageBox(QStringLiteral("The mailbox %1 must sign in again; until then no mail is archived. "
                                  "Choose File > Properties > Sign In...")
                       .arg(txtLoginName->text()));
}

void frmMain::mnuMenu_Click(int Index)
{
    // In the order of the captions in buildMenus: File, View, Help.
    static const char *const pages[3] = {"5a57ea5.htm", "5a57f7c.htm", "5a5865f.htm"};
    if (Index >= 0 && Index < 3)
        showHelpTopic(QString::fromLatin1(pages[Index]));
}

void frmMain::mnuFile_Click(int Index)
{
    switch (Index) {
    case 0:   // Properties
        openProperties(PropertiesOccasion::Menu);
        break;
    case 1:   // Exit
        cycle.endProgram(0);
        break;
    default:
        break;
    }
}

void frmMain::mnuView_Click(int Index)
{
    switch (Index) {
    case 0: {   // Message Details: one window, kept while "Close" only hides it
        if (!m_details)
            m_details = new newFrmMail(this);
        if (auto *details = qobject_cast<newFrmMail *>(m_details.data()))
            details->exec();
        break;
    }
    case 1: {   // Interactive Help on or off
        const bool paneOn = mnuView[1]->isChecked();
        m_help->helpWindow()->setVisible(!paneOn);
        mnuView[1]->setChecked(!paneOn);
        m_help->btnHome()->setVisible(!paneOn);
        m_help->btnBack()->setVisible(!paneOn);
        setOuterWidthTwips(paneOn ? kOuterWidthHelpOffTwips : kOuterWidthHelpOnTwips);
        break;
    }
    case 2:   // Check History
        showCheckHistory();
        break;
    case 3:   // Keep Running in the Tray: the click has set the check mark
        setKeepRunningInTray(mnuView[3]->isChecked());
        break;
    default:
        break;
    }
}

void frmMain::mnuHelp_Click(int Index)
{
    switch (Index) {
    case 0:   // Contents
        m_help->showContents();
        break;
    case 2:   // About
        frmSplash::showAbout(this);
        break;
    default:
        break;
    }
}

void frmMain::Form_DblClick()
{
    navigateHelp(QStringLiteral("demo2.htm"));
}

void frmMain::fraIncoming_DblClick()
{
    navigateHelp(QStringLiteral("demo1.htm"));
}

bool frmMain::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == txtOutput && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        showLogFocus(event->type() == QEvent::FocusIn);
    if (event->type() == QEvent::MouseButtonDblClick) {
        // Only the bare background or frame: not a control inside it.
        auto *me = static_cast<QMouseEvent *>(event);
        if (watched == m_client && !m_client->childAt(me->position().toPoint())) {
            Form_DblClick();
            return true;
        }
        if (watched == fraIncoming && !fraIncoming->childAt(me->position().toPoint())) {
            fraIncoming_DblClick();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// The log's frame in the highlight colour while it has the focus (the
// style draws no focus frame around a text box); as wide as its own frame,
// so nothing inside moves.
void frmMain::showLogFocus(bool focused)
{
    if (focused) {
        const int width = txtOutput->frameWidth();
        QPalette p = txtOutput->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive})
            p.setColor(group, QPalette::WindowText, p.color(QPalette::Active, QPalette::Highlight));
        txtOutput->setPalette(p);
        txtOutput->setFrameStyle(QFrame::Panel | QFrame::Plain);
        txtOutput->setLineWidth(width);
    } else {
        txtOutput->setFrameStyle(m_logFrameStyle);
        txtOutput->setLineWidth(m_logLineWidth);
        txtOutput->setPalette(m_logPalette);
    }
}

void frmMain::showHelpTopic(const QString &page)
{
    m_help->ShowHelpTopic(page);
}

// The double-clicks open a named file through navigate, while the controls' topics go through
// ShowHelpTopic.
void frmMain::navigateHelp(const QString &fileName)
{
    m_help->navigate(HelpAddress::programFile(fileName));
}

void frmMain::setOuterWidthTwips(int twips)
{
    // The frame is the window manager's; without one the outer width is the
    // window's own width.
    const int frame = qMax(0, frameGeometry().width() - geometry().width());
    // If the wanted width comes to 600 pixels and the frame adds 6, the client area gets 594.
    // Before the window is first shown the frame is not yet known and counts as 0.
    const int width = Twips::toPx(twips) - frame;
    // Client area and window both have fixed sizes, so both must be set. The height is worked out
    // as in the constructor and does not change.
    m_client->setFixedWidth(width);
    setFixedSize(width, menuBar()->sizeHint().height() + Twips::toPx(kClientHeightTwips));
}

// --- Properties, the record of checks, the tray ------------------------------

void frmMain::openProperties(PropertiesOccasion occasion)
{
    if (m_propertiesOpen)
        return;
    m_propertiesOpen = true;
    showHelpTopic(QStringLiteral("5a57f26.htm"));
    Properties dialog(*this, this, *m_effects.dialogs);
    if (occasion == PropertiesOccasion::FirstRun)
        dialog.prepareForFirstRun();
    // An archive created by OK gets its search index from the first row on,
    // as --create-archive makes it.
    dialog.setArchiveCreator([](const QString &path, QString *error) {
        return createArchive(path, error, installSearchIndex);
    });
    connect(&dialog, &Properties::signedIn, this, [this] { setSignInNeeded(false); });
    m_effects.properties->run(dialog);
    m_propertiesOpen = false;
}

CheckHistoryWindow *frmMain::checkHistory() const
{
    return m_history;
}

void frmMain::showCheckHistory()
{
    showHelpTopic(QStringLiteral("5a58d6d.htm"));
    if (!m_history) {
        m_history = new CheckHistoryWindow(this);
        m_history->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        m_history->reload();
    }
    m_history->show();
    m_history->raise();
    m_history->activateWindow();
}

void frmMain::checkEnded()
{
    m_updateCheck = false;
    updateCheckSummary();
    if (m_tray) {
        std::optional<CheckRecord> r = ReadCheckState();
        if (!r) {
            // The record could not be written: what the cycle knows.
            r = CheckRecord{};
            r->finished = QDateTime::currentDateTimeUtc();
            r->completed = cycle.lastReason().isEmpty();
            r->reason = cycle.lastReason();
            r->archived = cycle.lastArchived();
            r->alreadyPresent = cycle.lastAlreadyPresent();
            r->refused = cycle.lastRefused();
            r->signInNeeded = cycle.lastSignInNeeded();
        }
        m_tray->checkEnded(*r);
    }
    if (m_history && m_history->isVisible())
        m_history->reload();
}

QString frmMain::nextCheckText() const
{
    if (!Timer1.isEnabled())
        return QStringLiteral("Next check: none while Auto-Update is off");
    if (!Timer1.isTicking())
        return QStringLiteral("Next check: none, the update interval is not set");
    // The tick that finds the bar full starts the check.
    const qint64 due = qint64(Countdown::kBarMax - Timer1.value() + 1) * Timer1.tickLength();
    return QStringLiteral("Next check: about ") + dueText(QDateTime::currentDateTime().addMSecs(due));
}

void frmMain::updateCheckSummary()
{
    QStringList lines;
    QString error;
    if (const std::optional<CheckRecord> last = ReadCheckState(&error)) {
        // As --status prints it, without the columns' padding.
        static const QRegularExpression padding(QStringLiteral("^([A-Za-z -]+:) {2,}"));
        for (QString line : FormatCheckState(*last, false).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << line.replace(padding, QStringLiteral("\\1 "));
    } else {
        lines << error;
    }
    lines << nextCheckText();
    m_summary = lines.join(QLatin1Char('\n'));

    QStringList rich;
    for (const QString &line : std::as_const(lines))
        rich << line.toHtmlEscaped();
    const QString tip = QStringLiteral("<qt>") + rich.join(QStringLiteral("<br>")) + QStringLiteral("</qt>");
    for (QWidget *w : {static_cast<QWidget *>(lblMReceived), static_cast<QWidget *>(lblLChecked),
                       static_cast<QWidget *>(ProgressBar1)})
        w->setToolTip(tip);
    if (m_tray)
        m_tray->setToolTip(m_summary);
}
