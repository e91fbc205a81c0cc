#include "app/frmMain.h"

#include "app/CycleRules.h"
#include "app/Headless.h"
#include "common/Twips.h"
#include "version.h"

#ifdef ORDENIX_HAVE_HELP
#include "help/HelpAddress.h"
#include "help/HelpController.h"
#endif
#ifdef ORDENIX_HAVE_CONFIG_UI
#include "config/FormHelpers.h"
#include "config/Properties.h"
#endif
#ifdef ORDENIX_HAVE_BROWSER
#include "browser/newFrmMail.h"
#endif
#ifdef ORDENIX_HAVE_ABOUT
#include "about/Pictures.h"
#include "about/frmSplash.h"
#endif
#ifdef ORDENIX_HAVE_CONFIG
#include "config/MailSettings.h"
#include "config/Settings.h"
#endif

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QToolButton>

std::function<void(const QString &)> frmMain::messageBoxHook;

namespace {

// Accessible names take the caption without its access-key marker.
QString plainCaption(QString caption)
{
    return caption.remove(QLatin1Char('&'));
}

void place(QWidget *w, int left, int top, int width, int height)
{
    w->setGeometry(Twips::rect(left, top, width, height));
}

// A caption label sized to its text.
void placeAutoSized(QLabel *label, int left, int top)
{
    label->adjustSize();
    label->move(Twips::toPx(left), Twips::toPx(top));
}

// The log and the interval take no input, but their text is what the
// operator reads: it keeps the normal text colour.
void readableWhenDisabled(QWidget *w)
{
    QPalette p = w->palette();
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

qsizetype displayLength(QStringView text)
{
    return text.size() - text.count(QLatin1Char('\r'));
}

} // namespace

frmMain::frmMain(QWidget *parent)
    : QMainWindow(parent)
    , cycle(*this)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Corvane Ordenix Server"));
    // Fixed single border: a close box, no minimise or maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                   | Qt::MSWindowsFixedSizeDialogHint);
#ifdef ORDENIX_HAVE_ABOUT
    setWindowIcon(ordenixIcon());
#endif

    // The window was laid out for an 8-point face; the controls' places and
    // sizes only hold their captions at that size.
    QFont face = font();
    face.setPointSizeF(kFontPointSize);
    setFont(face);

    buildControls();
    buildMenus();
    setFixedSize(Twips::toPx(kClientWidthTwips),
                 menuBar()->sizeHint().height() + Twips::toPx(kClientHeightTwips));

    Timer1.onCheck = [this] { CheckMail(); };
    connect(&Timer1, &Countdown::valueChanged, ProgressBar1, &QProgressBar::setValue);
    UseSettingsForChecks(cycle);

#ifdef ORDENIX_HAVE_HELP
    m_help = new HelpController(this, [this](int twips) { setOuterWidthTwips(twips); });
#endif
}

frmMain::~frmMain() = default;

void frmMain::buildControls()
{
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("frmMainClient"));
    m_client->setAccessibleName(QStringLiteral("Corvane Ordenix Server"));
    m_client->setFixedSize(Twips::toPx(kClientWidthTwips), Twips::toPx(kClientHeightTwips));
    m_client->installEventFilter(this);
    setCentralWidget(m_client);

    fraIncoming = new QGroupBox(QStringLiteral("Incoming Message Status"), m_client);
    fraIncoming->setObjectName(QStringLiteral("fraIncoming"));
    fraIncoming->setAccessibleName(fraIncoming->title());
    place(fraIncoming, 120, 120, 4935, 1095);
    fraIncoming->installEventFilter(this);

    QPalette blue = palette();
    blue.setColor(QPalette::WindowText, Qt::blue);

    // A caption above a value label with a single border and blue text.
    auto counter = [&](QLabel *&caption, QLabel *&value, const QString &text, const char *captionName,
                       const char *valueName, const QString &valueAccessible, int left, int width) {
        caption = new QLabel(text, fraIncoming);
        caption->setObjectName(QLatin1String(captionName));
        caption->setAccessibleName(text);
        placeAutoSized(caption, left, 360);
        value = new QLabel(fraIncoming);
        value->setObjectName(QLatin1String(valueName));
        value->setAccessibleName(valueAccessible);
        value->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        value->setLineWidth(1);
        value->setPalette(blue);
        place(value, left, 600, width, 255);
    };
    counter(lblMessageReceived, lblMReceived, QStringLiteral("Messages Received:"), "lblMessageReceived",
            "lblMReceived", QStringLiteral("Messages received"), 240, 1695);
    counter(lblLastChecked, lblLChecked, QStringLiteral("Last Checked:"), "lblLastChecked", "lblLChecked",
            QStringLiteral("Last checked"), 2400, 2415);

    txtOutput = new QPlainTextEdit(m_client);
    txtOutput->setObjectName(QStringLiteral("txtOutput"));
    txtOutput->setAccessibleName(QStringLiteral("Status log"));
    txtOutput->setReadOnly(true);
    txtOutput->setEnabled(false);
    txtOutput->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtOutput->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtOutput->setUndoRedoEnabled(false);
    readableWhenDisabled(txtOutput);
    // Its design height; start-up makes it taller (kLogHeightTwips).
    place(txtOutput, 120, 1320, 4935, 2415);

    fraConfig = new QGroupBox(QStringLiteral("Host Configuration"), m_client);
    fraConfig->setObjectName(QStringLiteral("fraConfig"));
    fraConfig->setAccessibleName(fraConfig->title());
    place(fraConfig, 120, 3840, 4935, 975);
    fraConfig->setVisible(false);

    auto field = [this](QLineEdit *&edit, QLabel *&label, const char *name, const char *labelName,
                        const QString &caption, const QString &accessible, int left, int top) {
        label = new QLabel(caption, fraConfig);
        label->setObjectName(QLatin1String(labelName));
        label->setAccessibleName(caption);
        placeAutoSized(label, left, top + 30);
        edit = new QLineEdit(fraConfig);
        edit->setObjectName(QLatin1String(name));
        edit->setAccessibleName(accessible);
        edit->setEnabled(false);
        place(edit, left + 1020, top, 1335, 285);
    };
    field(txtHostName, lblHostName, "txtHostName", "lblHostName", QStringLiteral("Host Name:"),
          QStringLiteral("Host name"), 120, 240);
    field(txtPort, lblPort, "txtPort", "lblPort", QStringLiteral("Port:"), QStringLiteral("Port"),
          2520, 240);
    field(txtLoginName, lblLoginName, "txtLoginName", "lblLoginName", QStringLiteral("Login Name:"),
          QStringLiteral("Login name"), 120, 600);
    field(txtPassword, lblPassword, "txtPassword", "lblPassword", QStringLiteral("Password:"),
          QStringLiteral("Password"), 2520, 600);
    txtPassword->setEchoMode(QLineEdit::Password);

    chkAutoUpdate = new QCheckBox(QStringLiteral("Auto-Update:"), m_client);
    chkAutoUpdate->setObjectName(QStringLiteral("chkAutoUpdate"));
    chkAutoUpdate->setAccessibleName(plainCaption(chkAutoUpdate->text()));
    chkAutoUpdate->setChecked(true);
    chkAutoUpdate->setAutoFillBackground(true);   // the help pane may highlight it
    {
        // The caption only fits its place in a slightly narrower face.
        QFont narrow = chkAutoUpdate->font();
        narrow.setStretch(QFont::SemiCondensed);
        chkAutoUpdate->setFont(narrow);
    }
    place(chkAutoUpdate, 120, 4920, 1335, 255);
    connect(chkAutoUpdate, &QCheckBox::clicked, this, &frmMain::chkAutoUpdate_Click);

    txtInterval = new QLineEdit(m_client);
    txtInterval->setObjectName(QStringLiteral("txtInterval"));
    txtInterval->setAccessibleName(QStringLiteral("Update interval"));
    txtInterval->setFrame(false);
    txtInterval->setEnabled(false);
    {
        QPalette grey = txtInterval->palette();
        const QColor face = palette().color(QPalette::Button);
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            grey.setColor(group, QPalette::Base, face);
        txtInterval->setPalette(grey);
        readableWhenDisabled(txtInterval);
        txtInterval->setAutoFillBackground(true);
    }
    place(txtInterval, 1440, 4920, 1215, 285);

    cmdUpdate = new QPushButton(QStringLiteral("&Update"), m_client);
    cmdUpdate->setObjectName(QStringLiteral("cmdUpdate"));
    cmdUpdate->setAccessibleName(plainCaption(cmdUpdate->text()));
    place(cmdUpdate, 3720, 4920, 1335, 375);
    connect(cmdUpdate, &QPushButton::clicked, this, &frmMain::cmdUpdate_Click);

    cmdQuit = new QPushButton(QStringLiteral("E&xit"), m_client);
    cmdQuit->setObjectName(QStringLiteral("cmdQuit"));
    cmdQuit->setAccessibleName(plainCaption(cmdQuit->text()));
    place(cmdQuit, 8040, 5280, 1335, 375);
    connect(cmdQuit, &QPushButton::clicked, this, &frmMain::cmdQuit_Click);

    ProgressBar1 = new QProgressBar(m_client);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setAccessibleName(QStringLiteral("Countdown"));
    ProgressBar1->setRange(0, Countdown::kBarMax);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    place(ProgressBar1, 0, 5520, 5055, 135);

    // The data control of the archive pass: shown as in the design, but the
    // pass keeps its own connection, so its buttons do nothing here.
    ZarvoDB = new QFrame(m_client);
    ZarvoDB->setObjectName(QStringLiteral("ZarvoDB"));
    ZarvoDB->setAccessibleName(QStringLiteral("ZarvoDB"));
    ZarvoDB->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    place(ZarvoDB, 3600, 5280, 1455, 345);
    {
        auto *row = new QHBoxLayout(ZarvoDB);
        row->setContentsMargins(1, 1, 1, 1);
        row->setSpacing(0);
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
        row->addWidget(caption, 1);
        arrow(QStringLiteral("\u25B8"), QStringLiteral("Next record"));
        arrow(QStringLiteral("\u25B8|"), QStringLiteral("Last record"));
    }

    // "Update" comes first among the controls that take the focus.
    setTabOrder(cmdUpdate, chkAutoUpdate);
    setTabOrder(chkAutoUpdate, cmdQuit);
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
    mnuHelp[0] = item(mnuMenu[2], QStringLiteral("mnuHelp(0)"), QStringLiteral("&Contents"));
    mnuHelp[1] = mnuMenu[2]->addSeparator();
    mnuHelp[1]->setObjectName(QStringLiteral("mnuHelp(1)"));
    mnuHelp[2] = item(mnuMenu[2], QStringLiteral("mnuHelp(2)"), QStringLiteral("&About Ordenix..."));

    for (int i = 0; i < 2; ++i)
        connect(mnuFile[i], &QAction::triggered, this, [this, i] { mnuFile_Click(i); });
    connect(mnuView[0], &QAction::triggered, this, [this] { mnuView_Click(0); });
    connect(mnuView[1], &QAction::triggered, this, [this](bool checked) {
        // The handler decides the check mark from the state before the click.
        mnuView[1]->setChecked(!checked);
        mnuView_Click(1);
    });
    for (int i : {0, 2})
        connect(mnuHelp[i], &QAction::triggered, this, [this, i] { mnuHelp_Click(i); });
}

// --- Start-up ----------------------------------------------------------------

void frmMain::startUp()
{
#ifdef ORDENIX_HAVE_CONFIG
    QStringList messages;
    LoadSettings(&messages);
    for (const QString &m : std::as_const(messages))
        messageBox(m);
    if (const QString warning = ClearPasswordWarning(); !warning.isEmpty())
        OutputText(warning + QStringLiteral("\r\n"));
#endif

    // Load: centre, then the help steps (which report their own failures).
    centreOnScreen();
#ifdef ORDENIX_HAVE_HELP
    m_help->formLoadHelpSteps();
#endif

#ifdef ORDENIX_HAVE_CONFIG
    ApplySettings(*this);
#else
    setIntervalText(QStringLiteral(" minutes"));
#endif

    txtOutput->resize(txtOutput->width(), Twips::toPx(kLogHeightTwips));

#ifdef ORDENIX_HAVE_HELP
    m_help->SetContextIDs();
#endif
}

void frmMain::centreOnScreen()
{
#ifdef ORDENIX_HAVE_CONFIG_UI
    CenterForm(this);
#else
    if (QScreen *screen = this->screen()) {
        const QRect area = screen->geometry();
        move(area.left() + (area.width() - frameGeometry().width()) / 2,
             area.top() + (area.height() - frameGeometry().height()) / 2);
    }
#endif
}

void frmMain::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_shownOnce) {
        m_shownOnce = true;
        cmdUpdate->setFocus(Qt::ActiveWindowFocusReason);
    }
}

// --- The cycle's view --------------------------------------------------------

void frmMain::OutputText(const QString &sText)
{
    if (sText.isEmpty())
        return;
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
    // Caret to the end, which scrolls the log to its last line.
    txtOutput->moveCursor(QTextCursor::End);
    txtOutput->verticalScrollBar()->setValue(txtOutput->verticalScrollBar()->maximum());
}

void frmMain::setLogDisplay(const QString &text)
{
    txtOutput->setPlainText(displayForm(text));
}

void frmMain::emptyLongLog()
{
    if (m_log.size() > CycleRules::kLogClearThreshold) {
        m_log.clear();
        setLogDisplay(m_log);
    }
}

void frmMain::messageBox(const QString &text)
{
    if (messageBoxHook) {
        messageBoxHook(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral(ORDENIX_APP_TITLE), text, QMessageBox::Ok,
                    isVisible() ? this : nullptr);
    box.exec();
}

void frmMain::setMessagesReceived(const QString &text)
{
    lblMReceived->setText(text);
}

void frmMain::setLastChecked(const QString &text)
{
    lblLChecked->setText(text);
}

void frmMain::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}

void frmMain::yield()
{
    QCoreApplication::processEvents();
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
}

// --- Handlers ----------------------------------------------------------------

void frmMain::CheckMail()
{
    cycle.CheckMail(txtHostName->text(), txtPort->text(), txtLoginName->text(), txtPassword->text());
}

void frmMain::cmdUpdate_Click()
{
    CheckMail();
    showHelpTopic(QStringLiteral("5a58a92.htm"));
}

void frmMain::cmdQuit_Click()
{
    cycle.endProgram(0);
}

void frmMain::closeEvent(QCloseEvent *event)
{
    // The close box ends the program as "Exit" does, whatever else is open.
    event->accept();
    cycle.endProgram(0);
}

void frmMain::chkAutoUpdate_Click()
{
    if (chkAutoUpdate->isChecked()) {
        Timer1.setEnabled(true);
    } else {
        Timer1.setEnabled(false);
        yield();
    }
    showHelpTopic(QStringLiteral("5a58bea.htm"));
}

void frmMain::mnuMenu_Click(int Index)
{
    static const char *const pages[3] = {"5a57ea5.htm", "5a57f7c.htm", "5a5865f.htm"};
    if (Index >= 0 && Index < 3)
        showHelpTopic(QString::fromLatin1(pages[Index]));
}

void frmMain::mnuFile_Click(int Index)
{
    switch (Index) {
    case 0: {   // Properties
        showHelpTopic(QStringLiteral("5a57f26.htm"));
#ifdef ORDENIX_HAVE_CONFIG_UI
        Properties dialog(*this, this);
        dialog.exec();
#endif
        break;
    }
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
#ifdef ORDENIX_HAVE_BROWSER
        if (!m_details)
            m_details = new newFrmMail(this);
        if (auto *details = qobject_cast<newFrmMail *>(m_details.data()))
            details->exec();
#endif
        break;
    }
    case 1: {   // Interactive Help on or off
        const bool paneOn = mnuView[1]->isChecked();
#ifdef ORDENIX_HAVE_HELP
        QWidget *pane = m_help->helpWindow();
        QWidget *home = m_help->btnHome();
        QWidget *back = m_help->btnBack();
#else
        QWidget *pane = nullptr, *home = nullptr, *back = nullptr;
#endif
        if (pane)
            pane->setVisible(!paneOn);
        mnuView[1]->setChecked(!paneOn);
        if (home)
            home->setVisible(!paneOn);
        if (back)
            back->setVisible(!paneOn);
        setOuterWidthTwips(paneOn ? kOuterWidthHelpOffTwips : kOuterWidthHelpOnTwips);
        break;
    }
    default:
        break;
    }
}

void frmMain::mnuHelp_Click(int Index)
{
    switch (Index) {
    case 0:   // Contents
#ifdef ORDENIX_HAVE_HELP
        m_help->showContents();
#endif
        break;
    case 2:   // About
#ifdef ORDENIX_HAVE_ABOUT
        frmSplash::showAbout(this);
#endif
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

void frmMain::showHelpTopic(const QString &page)
{
#ifdef ORDENIX_HAVE_HELP
    m_help->ShowHelpTopic(page);
#else
    Q_UNUSED(page);
#endif
}

void frmMain::navigateHelp(const QString &fileName)
{
#ifdef ORDENIX_HAVE_HELP
    m_help->navigate(HelpAddress::programFile(fileName));
#else
    Q_UNUSED(fileName);
#endif
}

void frmMain::setOuterWidthTwips(int twips)
{
    // The frame is the window manager's; without one the outer width is the
    // window's own width.
    const int frame = qMax(0, frameGeometry().width() - geometry().width());
    const int width = Twips::toPx(twips) - frame;
    m_client->setFixedWidth(width);
    setFixedSize(width, menuBar()->sizeHint().height() + Twips::toPx(kClientHeightTwips));
}
