// The main window: its start state, the settings it takes, the status log,
// the menus, Interactive Help on and off, ending the program, and a check
// against the test mail server. The first run's Properties dialog, the
// tooltips of the last check, the tray icon and its notifications, the
// check history window, the log as something to read, and what assistive
// technology is told.
#include "app/CheckHistoryWindow.h"
#include "app/CheckState.h"
#include "app/TrayIcon.h"
#include "app/frmMain.h"
#include "common/Twips.h"
#include "config/MailSettings.h"
#include "config/Settings.h"

#include "about/frmSplash.h"
#include "browser/newFrmMail.h"
#include "config/Properties.h"
#include "help/HelpBrowser.h"
#include "help/HelpController.h"
#include "store/ArchiveDatabase.h"
#include "FakePop3Server.h"
#include "TestServices.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Shared by the recorders below and read by the tests. They are globals because the recorders live
// as long as the program, so init() has to empty them before each test or the counts of one test
// would leak into the next.
QStringList g_messages;
QList<int> g_exits;
// The window's boxes and Properties dialogs in the order they came.
QStringList g_sequence;

// Every message box of the window, of its help pane and of the Properties
// dialog goes to g_messages (the help's install offer is answered No);
// ending the program goes to g_exits.
struct RecordingBoxes : MessageBoxes {
    // Records the text before calling closed(), so whatever the window does on closing, such as
    // opening Properties, lands after the box in g_sequence. The callback runs before messageBox()
    // returns, so a test that needs a box which stays open must supply its own MessageBoxes, as
    // updateWithMissingFieldsOpensProperties() does.
    void messageBox(QWidget *, const QString &text, std::function<void()> closed) override
    {
        g_messages << text;
        g_sequence << QStringLiteral("box: ") + text;
        closed();   // dismissed at once
    }
};
// A Properties dialog is recorded with its Database field and closed
// without being shown (closing it would store the settings).
struct RecordingProperties : PropertiesRunner {
    struct Run {
        QString database;
        bool windowShown;
    };
    QList<Run> runs;
    // Called in place of the modal loop and returns at once, so a command that opens Properties
    // comes straight back to the test. The field and the window's visibility are copied here
    // because they are only known while the dialog is being run; a dialog whose parent is no
    // widget counts as "window not shown".
    void run(Properties &dialog) override
    {
        auto *window = qobject_cast<QWidget *>(dialog.parent());
        runs << Run{dialog.txtProperty[5]->text(), window && window->isVisible()};
        g_sequence << QStringLiteral("Properties");
    }
};
// Desktop notifications: the text and whether it tells of a problem.
struct RecordingNotifier : Notifier {
    QList<QPair<QString, bool>> notices;
    // Keeps the text and the problem flag and drops the first string, so tests can compare how
    // many notices came and of which kind without a desktop to show them.
    void notify(const QString &, const QString &text, bool problem) override { notices << qMakePair(text, problem); }
};
// These two stand in for asking the desktop, so a test decides whether the window gets a tray icon
// whatever the machine running it offers.
bool noSystemTray() { return false; }
bool aSystemTray() { return true; }
struct RecordingEnd : ProgramEnd {
    // Only notes the exit code. The program runs on, which lets one test end it several times and
    // count the attempts.
    void endProgram(int exitCode) override { g_exits << exitCode; }
};
struct RecordingHelp : HelpEffects {
    // Answers No after recording the question, so startInstaller() is not reached by way of a Yes.
    bool askToInstall(QWidget *, const QString &text, const QString &) override
    {
        g_messages << text;
        return false;
    }
    void showMessage(QWidget *, const QString &text, const QString &) override { g_messages << text; }
    bool startInstaller(const QString &) override { return false; }
    void endProgram() override { g_exits << 0; }
};
struct RecordingDialogs : DialogEffects {
    // An empty name stands for a file dialog that was cancelled.
    QString chooseFile(QWidget *, const FileQuestion &) override { return QString(); }
    void showMessage(QWidget *, const QString &text) override { g_messages << text; }
    void showMessageLater(QWidget *, const QString &text) override { g_messages << text; }
};

// Owns one of each recorder. The Effects it hands out hold plain pointers to these members, so
// this object must outlive the windows built from them; the global g_effects does.
struct RecordingEffects {
    RecordingBoxes boxes;
    RecordingEnd end;
    RecordingHelp help;
    RecordingDialogs dialogs;
    RecordingProperties properties;
    RecordingNotifier notifier;

    // Builds a fresh Effects on each call, so a test may replace a single entry, such as
    // messageBoxes or properties, without touching what later tests get. The default is a desktop
    // without a tray.
    frmMain::Effects effects()
    {
        frmMain::Effects e;
        e.messageBoxes = &boxes;
        e.programEnd = &end;
        e.help = &help;
        e.dialogs = &dialogs;
        e.properties = &properties;
        e.systemTrayAvailable = &noSystemTray;
        e.notifier = &notifier;
        return e;
    }
    // The same recorders, with a tray reported as available, so that the window makes its tray
    // icon.
    frmMain::Effects withTray()
    {
        frmMain::Effects e = effects();
        e.systemTrayAvailable = &aSystemTray;
        return e;
    }
};

RecordingEffects g_effects;

QString paneAddress(frmMain &w)
{
    // The cast is unchecked: the help window has to be a HelpBrowser. The address tells which page
    // is loaded, and the tests compare it instead of the page's content.
    return static_cast<HelpBrowser *>(w.help()->helpWindow())->address();
}

// Runs `act` on the first visible window of type T, once it is up (a modal
// dialog is waited for from inside its own event loop). Gives up after 20 s
// by closing every modal window, so a missing window fails instead of hanging.
template <typename T>
void whenShown(QObject *context, std::function<void(T *)> act)
{
    // Being a child of the context, the timer goes when the context does, and then `act` is not
    // run. Call whenShown() before the command that opens the dialog: a modal dialog keeps the
    // command from returning, so code after it would run too late.
    auto *poll = new QTimer(context);
    // Shared rather than local, because this function returns at once while the timer's function
    // goes on reading the clock.
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, context, [poll, act, started] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *w = qobject_cast<T *>(top); w && w->isVisible()) {
                // Stopped before `act` runs: `act` may process events itself, and a timer still
                // running would then call it a second time. deleteLater() rather than delete,
                // since this code is running from the timer's own signal.
                poll->stop();
                poll->deleteLater();
                act(w);
                return;
            }
        }
        if (started->elapsed() > 20000) {
            poll->stop();
            poll->deleteLater();
            // Closes one modal window after another, so nested dialogs end from the inside out and
            // the blocked command can return. `act` has then not run, and the test fails on what
            // it expected `act` to set.
            while (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        }
    });
    poll->start(20);
}

// The client area in twips, as the window was designed.
QRect twipsRect(int l, int t, int w, int h)
{
    return Twips::rect(l, t, w, h);
}

// A tooltip as the operator reads it.
QString plainTip(const QWidget *w)
{
    // Tooltips are read through the HTML parser, so markup and escaped characters drop out and the
    // lines come apart at "\n", which the tests split on.
    return QTextDocumentFragment::fromHtml(w->toolTip()).toPlainText();
}

// Stored settings (so that no first run opens Properties).
void storeSettings(const QString &packed = QStringLiteral("|110|||1|"))
{
    // The packed text has six fields between five bars: host, port, login name, an empty fourth
    // field, interval in minutes, database. The default here leaves all empty but port 110 and an
    // interval of 1 minute. QVERIFY in a helper returns from the helper only; the test is marked
    // as failed but its next line still runs.
    QVERIFY(WriteStoreText(QStringLiteral("Ordenix Server"), QStringLiteral("InternetMailProperties"),
                           QStringLiteral("ciPackedProperties"), packed));
}

// The window's fields for a check against `server`.
void pointAt(frmMain &w, const FakePop3Server &server, const QString &password)
{
    // Sets the fields directly instead of storing settings, so no settings file is needed and the
    // password can differ from one check to the next.
    w.setHostNameText(QStringLiteral("127.0.0.1"));
    w.setPortText(QString::number(server.port()));
    w.setLoginNameText(QStringLiteral("user"));
    w.setPasswordText(password);
    w.cycle.allowUnencryptedLogin = [] { return true; };   // the fake server has no TLS
}

} // namespace

// Each test builds its own window, most through started(), drives it by its public controls, and
// compares the controls with what the recorders caught. Windows made as a plain local are not
// started up, so stored settings play no part unless the test sets fields itself. QSignalSpy on
// checkEnded marks the end of a check wherever a server or a socket is involved.
class TestFrmMain : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void startState();
    void controls_data();
    void controls();
    void menus();
    void storedSettingsAreApplied();
    void intervalTextSetsTheTick();
    void autoUpdateSwitch();
    void logKeptOrEmptiedAtCheckStart_data();
    void logKeptOrEmptiedAtCheckStart();
    void fullLogDropsOldestCharacters();
    void exitEndsTheProgram();
    void interactiveHelpSwitch();
    void menuPagesFollowInteractiveHelp();
    void doubleClicksLoadDemoPages();
    void propertiesShowsItsPageFirst();
    void messageDetailsKeptWhileHidden();
    void aboutBoxIsOneAndNotModal();
    void connectFailureBoxStopsNothing();
    void checkAgainstTestServer();
    void firstRunOpensPropertiesOnce();
    void updateWithMissingFieldsOpensProperties();
    void tooltipsTellTheLastCheck_data();
    void tooltipsTellTheLastCheck();
    void tooltipsFollowTheCountdown();
    void noticesWhenTheOutcomeChanges_data();
    void noticesWhenTheOutcomeChanges();
    void trayFollowsTheChecks();
    void trayMenuAndClosing_data();
    void trayMenuAndClosing();
    void checkHistoryWindow();
    void logIsReadable();
    void logKeepsTheReadersPlace();
    void accessibility_data();
    void accessibility();

private:
    // Both return null when the window does not appear, so callers check the result before using
    // it. The window is destroyed when the pointer goes out of scope or is reset.
    std::unique_ptr<frmMain> started();
    std::unique_ptr<frmMain> started(const frmMain::Effects &effects);
    // Home for the settings, data and state of the whole run; the directory is removed with the
    // test object.
    QTemporaryDir m_home;
};

// Runs once, before the first test. The three variables must be set before anything asks for a
// settings, data or state path, or the tests would read and overwrite the files of the person
// running them.
void TestFrmMain::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_STATE_HOME", m_home.filePath(QStringLiteral("state")).toUtf8());
}

// Runs before each test and each data row, and is called by hand where one test needs a second
// clean start. It brings back the state of a first run: nothing recorded, no check history, no
// settings file, default mail settings and no password file.
void TestFrmMain::init()
{
    g_messages.clear();
    g_exits.clear();
    g_sequence.clear();
    g_effects.properties.runs.clear();
    g_effects.notifier.notices.clear();
    // Holds the records of past checks. Left in place, they would show up in tooltips, in the
    // history window and in the tray icon's first outcome.
    QDir(m_home.filePath(QStringLiteral("state"))).removeRecursively();
    QFile::remove(SettingsFilePath(QStringLiteral("Ordenix Server")));
    // The mail settings are one object for the whole process, so a DatabasePath set by an earlier
    // test would otherwise still apply.
    mailSettings() = MailSettings();
    SetPasswordFile(QString(), nullptr);
}

std::unique_ptr<frmMain> TestFrmMain::started()
{
    return started(g_effects.effects());
}

std::unique_ptr<frmMain> TestFrmMain::started(const frmMain::Effects &effects)
{
    // Startup comes before show(), as the first-run dialog depends on both:
    // firstRunOpensPropertiesOnce() checks that starting alone opens nothing and that showing
    // does.
    auto w = std::make_unique<frmMain>(effects);
    w->startUp();
    w->show();
    // Asks for activation, because the focus checks look at QApplication::focusWidget(), which is
    // empty while no window of the program is active.
    w->activateWindow();
    if (!QTest::qWaitForWindowExposed(w.get()))
        return nullptr;
    return w;
}

// Checks the window as it stands with nothing stored. The recorder takes the first run's
// Properties dialog, so that does not disturb the state examined here.
void TestFrmMain::startState()
{
    auto w = started();
    QVERIFY(w);
    QCOMPARE(w->objectName(), QStringLiteral("frmMain"));
    QCOMPARE(w->windowTitle(), QStringLiteral("Corvane Ordenix Server"));
    QCOMPARE(w->centralWidget()->size(), Twips::rect(0, 0, 9540, 5760).size());
    // Equal minimum and maximum sizes are what keeps the operator from resizing the window; the
    // missing maximize button below goes with that.
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w->windowFlags() & Qt::WindowCloseButtonHint);

    // Nothing stored: empty connection fields, " minutes", no ticks.
    for (QLineEdit *field : {w->txtHostName, w->txtPort, w->txtLoginName, w->txtPassword}) {
        // These fields carry the connection data but take no input here; the values are changed
        // through Properties or the setters.
        QVERIFY(field->text().isEmpty());
        QVERIFY(!field->isEnabled());
    }
    QCOMPARE(w->txtPassword->echoMode(), QLineEdit::Password);
    // With no interval stored, the text is the unit alone, after an empty number. That gives no
    // tick length, so the countdown stands still even though Auto-Update is checked: both are
    // needed for it to run.
    QCOMPARE(w->txtInterval->text(), QStringLiteral(" minutes"));
    QVERIFY(!w->Timer1.isTicking());
    QVERIFY(w->chkAutoUpdate->isChecked());
    QCOMPARE(w->ProgressBar1->minimum(), 0);
    QCOMPARE(w->ProgressBar1->maximum(), 100);
    QCOMPARE(w->ProgressBar1->value(), 0);
    QVERIFY(w->lblMReceived->text().isEmpty());
    QVERIFY(w->lblLChecked->text().isEmpty());
    QCOMPARE(w->lblMReceived->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(w->lblLChecked->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(w->lblMReceived->frameShape(), QFrame::Panel);
    QVERIFY(w->txtOutput->isReadOnly());
    QVERIFY(w->txtOutput->isEnabled());   // read-only, but it takes the focus
    // It looks as it did when it took no focus: the background of a box
    // that takes no input.
    QCOMPARE(w->txtOutput->palette().color(QPalette::Active, QPalette::Base),
             w->txtOutput->palette().color(QPalette::Disabled, QPalette::Base));
    QCOMPARE(w->txtOutput->height(), Twips::toPx(3495));
    QVERIFY(!w->fraConfig->isVisible());
    QVERIFY(!w->txtInterval->isEnabled());
    QVERIFY(!w->txtInterval->hasFrame());
    QCOMPARE(w->cycle.LogPackets, 0);
    // Missing settings alone bring no message box; the box about required fields comes only when a
    // check is tried.
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));

    // "Update" is first in the tab order and takes the focus.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(w->cmdUpdate));
    // The focus chain is what Tab follows, so this pins the order without sending keys.
    QCOMPARE(w->cmdUpdate->nextInFocusChain(), static_cast<QWidget *>(w->chkAutoUpdate));
}

// One row for each control: the object name to find it by, its designed place, the text it shows,
// the name told to assistive technology, and whether it can be seen at the start.
void TestFrmMain::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");   // twips, in the parent; width 0: sized to the caption
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("accessible");
    QTest::addColumn<bool>("visible");
    QTest::newRow("frame") << "fraIncoming" << QRect(120, 120, 4935, 1095)
                           << "Incoming Message Status" << "Incoming Message Status" << true;
    QTest::newRow("received label") << "lblMessageReceived" << QRect(240, 360, 0, 0)
                                    << "Messages Received:" << "Messages Received:" << true;
    QTest::newRow("received value") << "lblMReceived" << QRect(240, 600, 1695, 255) << ""
                                    << "Messages received" << true;
    QTest::newRow("checked label") << "lblLastChecked" << QRect(2400, 360, 0, 0) << "Last Checked:"
                                   << "Last Checked:" << true;
    QTest::newRow("checked value") << "lblLChecked" << QRect(2400, 600, 2415, 255) << ""
                                   << "Last checked" << true;
    QTest::newRow("log") << "txtOutput" << QRect(120, 1320, 4935, 3495) << "" << "Status log" << true;
    QTest::newRow("config frame") << "fraConfig" << QRect(120, 3840, 4935, 975) << "Host Configuration"
                                  << "Host Configuration" << false;
    QTest::newRow("switch") << "chkAutoUpdate" << QRect(120, 4920, 1335, 255) << "Auto-Update:"
                            << "Auto-Update:" << true;
    // The interval's text is its caption here: the unit alone, since nothing is stored in this
    // test.
    QTest::newRow("interval") << "txtInterval" << QRect(1440, 4920, 1215, 285) << " minutes"
                              << "Update interval" << true;
    // The caption keeps its "&" for the shortcut, while the accessible name is the bare word.
    QTest::newRow("update") << "cmdUpdate" << QRect(3720, 4920, 1335, 375) << "&Update" << "Update"
                            << true;
    QTest::newRow("exit") << "cmdQuit" << QRect(8040, 5280, 1335, 375) << "E&xit" << "Exit" << true;
    QTest::newRow("bar") << "ProgressBar1" << QRect(0, 5520, 5055, 135) << "" << "Countdown" << true;
    QTest::newRow("data control") << "ZarvoDB" << QRect(3600, 5280, 1455, 345) << "" << "ZarvoDB"
                                  << true;
    // The four connection fields are not on view, so QRect() is given for them and controls()
    // compares no geometry. They still need names, as a reader of the accessibility tree can come
    // across them.
    QTest::newRow("host") << "txtHostName" << QRect() << "" << "Host name" << false;
    QTest::newRow("port") << "txtPort" << QRect() << "" << "Port" << false;
    QTest::newRow("login") << "txtLoginName" << QRect() << "" << "Login name" << false;
    QTest::newRow("password") << "txtPassword" << QRect() << "" << "Password" << false;
}

void TestFrmMain::controls()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, caption);
    QFETCH(QString, accessible);
    QFETCH(bool, visible);
    auto w = started();
    QVERIFY(w);
    auto *c = w->findChild<QWidget *>(name);
    QVERIFY2(c, qPrintable(name));
    // isVisible() is true only when the control and its parents are shown, so the window has to be
    // up before this comparison.
    QCOMPARE(c->isVisible(), visible);
    QCOMPARE(c->accessibleName(), accessible);
    // Asks the accessibility layer as well as the widget, because the published name may be made
    // up by the interface instead of being taken from accessibleName(). There may be no interface
    // for a widget, and then this check is passed over.
    if (auto *iface = QAccessible::queryAccessibleInterface(c))
        QCOMPARE(iface->text(QAccessible::Name), accessible);
    if (!place.isNull()) {
        if (place.width() == 0)
            QCOMPARE(c->pos(), twipsRect(place.x(), place.y(), 0, 0).topLeft());
        else
            QCOMPARE(c->geometry(), twipsRect(place.x(), place.y(), place.width(), place.height()));
    }
    // Each kind of control keeps its text under another function. The log, the bar and the data
    // control are left with an empty string, which is the caption their rows give.
    QString text;
    if (auto *b = qobject_cast<QAbstractButton *>(c))
        text = b->text();
    else if (auto *l = qobject_cast<QLabel *>(c))
        text = l->text();
    else if (auto *g = qobject_cast<QGroupBox *>(c))
        text = g->title();
    else if (auto *e = qobject_cast<QLineEdit *>(c))
        text = e->text();
    QCOMPARE(text, caption);
}

// Menus are made by the constructor, so neither startUp() nor show() is needed here. Items are
// found by object name, with the index in brackets, and must also sit in the menu they belong to.
void TestFrmMain::menus()
{
    frmMain w(g_effects.effects());
    struct Item {
        // `menu` is an index into mnuMenu: 0 File, 1 View, 2 Help.
        const char *name;
        const char *caption;
        int menu;
    };
    const Item items[] = {
        {"mnuFile(0)", "&Properties", 0}, {"mnuFile(1)", "E&xit", 0},
        {"mnuView(0)", "&Message Details", 1}, {"mnuView(1)", "Interactive &Help", 1},
        {"mnuHelp(0)", "&Contents", 2}, {"mnuHelp(2)", "&About Ordenix...", 2},
    };
    const char *menuCaptions[] = {"&File", "&View", "&Help"};
    const QList<QAction *> bar = w.menuBar()->actions();
    QCOMPARE(bar.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Found by name and then compared with what the menu bar holds, so the name, the order on
        // the bar and the title are all pinned.
        auto *menu = w.findChild<QMenu *>(QStringLiteral("mnuMenu(%1)").arg(i));
        QVERIFY(menu);
        QCOMPARE(bar.at(i)->menu(), menu);
        QCOMPARE(menu->title(), QLatin1String(menuCaptions[i]));
    }
    for (const Item &item : items) {
        auto *a = w.findChild<QAction *>(QLatin1String(item.name));
        QVERIFY2(a, item.name);
        QCOMPARE(a->text(), QLatin1String(item.caption));
        QVERIFY(w.mnuMenu[item.menu]->actions().contains(a));
    }
    // Interactive Help is a switch and starts on. Message Details is a plain command, and so must
    // not show a tick.
    QVERIFY(w.mnuView[1]->isCheckable());
    QVERIFY(w.mnuView[1]->isChecked());
    QVERIFY(!w.mnuView[0]->isCheckable());
    auto *separator = w.findChild<QAction *>(QStringLiteral("mnuHelp(1)"));
    QVERIFY(separator && separator->isSeparator());
    // Position 1 puts the separator between Contents and About, in line with the gap between
    // mnuHelp(0) and mnuHelp(2).
    QCOMPARE(w.mnuMenu[2]->actions().indexOf(separator), 1);
}

void TestFrmMain::storedSettingsAreApplied()
{
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath(QStringLiteral("password"));
    {
        // The block closes the file before SetPasswordFile() is called, so the text is written out
        // by then. The file is readable by its owner only, and ends in a newline that must not
        // become part of the password.
        QFile f(passwordFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("s3cret\n");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QString error;
    QVERIFY2(SetPasswordFile(passwordFile, &error), qPrintable(error));
    // The fourth field is empty, so the password the window shows below can only have come from
    // the password file.
    QVERIFY(WriteStoreText(QStringLiteral("Ordenix Server"), QStringLiteral("InternetMailProperties"),
                           QStringLiteral("ciPackedProperties"),
                           QStringLiteral("mail.example.org|110|archivist||1.5|/srv/archive.mdb")));
    auto w = started();
    QVERIFY(w);
    QCOMPARE(w->txtHostName->text(), QStringLiteral("mail.example.org"));
    QCOMPARE(w->txtPort->text(), QStringLiteral("110"));
    QCOMPARE(w->txtLoginName->text(), QStringLiteral("archivist"));
    QCOMPARE(w->txtPassword->text(), QStringLiteral("s3cret"));
    QCOMPARE(w->txtInterval->text(), QStringLiteral("1.5 minutes"));
    // The interval is split into the 100 steps of the progress bar: 1.5 minutes are 90000 ms, and
    // 90000 / 100 gives ticks of 900 ms.
    QCOMPARE(w->Timer1.tickLength(), 900);
    QVERIFY(w->Timer1.isTicking());
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));

    // A stored text without its separators is reported in a message box.
    init();
    // The cleanup just before has emptied g_messages and removed the good settings, so the one
    // message counted below belongs to this broken text.
    QVERIFY(WriteStoreText(QStringLiteral("Ordenix Server"), QStringLiteral("InternetMailProperties"),
                           QStringLiteral("ciPackedProperties"), QStringLiteral("onlyhost")));
    auto w2 = started();
    // The window still starts: unreadable settings are reported and do not keep it from opening.
    QVERIFY(w2);
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().startsWith(QLatin1String("An error occurred while unpacking the properties: ")));
}

void TestFrmMain::intervalTextSetsTheTick()
{
    frmMain w(g_effects.effects());
    w.setIntervalText(QStringLiteral("2 minutes"));
    // 2 minutes are 120000 ms, spread over 100 steps of 1200 ms.
    QCOMPARE(w.Timer1.tickLength(), 1200);
    // The same text again still sets the tick length.
    w.Timer1.setTickLength(0);
    // The tick length was zeroed behind the text's back. A setter that returned early on unchanged
    // text would leave the countdown stopped, so setting the same text must set the length again.
    w.setIntervalText(QStringLiteral("2 minutes"));
    QCOMPARE(w.Timer1.tickLength(), 1200);
    // A negative interval means no countdown: the length becomes 0 and the ticking stops, but the
    // Auto-Update switch keeps its own state.
    w.setIntervalText(QStringLiteral("-1 minutes"));
    QCOMPARE(w.Timer1.tickLength(), 0);
    QVERIFY(!w.Timer1.isTicking());
    QVERIFY(w.chkAutoUpdate->isChecked());
}

// Ticks are made by hand and no events are processed between them, so the real timer adds none and
// the bar's value is exactly the number of calls.
void TestFrmMain::autoUpdateSwitch()
{
    frmMain w(g_effects.effects());
    w.setIntervalText(QStringLiteral("2 minutes"));
    for (int i = 0; i < 57; ++i)
        w.Timer1.tick();
    QCOMPARE(w.ProgressBar1->value(), 57);
    // Switching off both stops the countdown and throws away its progress; switching on again
    // starts from 0 instead of going on from 57.
    w.chkAutoUpdate->click();   // clears it
    QVERIFY(!w.chkAutoUpdate->isChecked());
    QCOMPARE(w.ProgressBar1->value(), 0);
    QVERIFY(!w.Timer1.isTicking());
    w.chkAutoUpdate->click();
    QVERIFY(w.Timer1.isTicking());
    QCOMPARE(w.ProgressBar1->value(), 0);

    // The tick that finds the bar full runs a check (here refused: nothing
    // stored) and puts the bar back to 0.
    for (int i = 0; i < 100; ++i)
        w.Timer1.tick();
    // A full bar has not started a check yet: 100 ticks fill it, and the 101st, below, runs the
    // check.
    QCOMPARE(w.ProgressBar1->value(), 100);
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    w.Timer1.tick();
    QCOMPARE(g_messages, QStringList{
        QStringLiteral("The Host Name, Port, Login Name and Password fields are required.")});
    // A refused check resets the bar just like any other, so the countdown goes round again
    // instead of trying at each tick.
    QCOMPARE(w.ProgressBar1->value(), 0);
}

void TestFrmMain::logKeptOrEmptiedAtCheckStart_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("after");
    // The two rows lie on either side of the limit: a log of exactly 32000 characters survives the
    // start of a check, and one character more empties it.
    QTest::newRow("32000 kept") << 32000 << 32000;
    QTest::newRow("32001 emptied") << 32001 << 0;
}

void TestFrmMain::logKeptOrEmptiedAtCheckStart()
{
    QFETCH(int, length);
    QFETCH(int, after);
    frmMain w(g_effects.effects());
    // 60 characters with its CR LF, which count toward the length. For 32000, 533 such lines make
    // 31980 characters and a filler of 20 completes it; for 32001 the filler is 21.
    const QString line = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL\r\n");
    while (w.logText().size() + line.size() <= length)
        w.OutputText(line);
    w.OutputText(QString(length - w.logText().size(), QLatin1Char('x')));
    QCOMPARE(w.logText().size(), length);

    w.cmdUpdate->click();   // a check with nothing stored: refused after the log rule
    QCOMPARE(g_messages.size(), 1);
    // The refused check writes nothing to the log itself, so the length tells whether the log was
    // emptied. The next line checks that the text on screen went with it.
    QCOMPARE(w.logText().size(), after);
    QCOMPARE(w.txtOutput->toPlainText().isEmpty(), after == 0);
}

// `expected` is a model of the log kept beside the real one, and both must agree after each text.
void TestFrmMain::fullLogDropsOldestCharacters()
{
    frmMain w(g_effects.effects());
    QString expected;
    int n = 0;
    while (expected.size() < frmMain::kLogCapacity - 40) {
        const QString line = QStringLiteral("line %1 of the status log\r\n").arg(n++);
        expected += line;
        w.OutputText(line);
    }
    const QString filler(frmMain::kLogCapacity - expected.size(), QLatin1Char('.'));
    expected += filler;
    w.OutputText(filler);
    QCOMPARE(w.logText(), expected);
    QCOMPARE(w.logText().size(), frmMain::kLogCapacity);

    // Texts that do not fit: the log keeps its length, loses its oldest
    // characters, and shows exactly what it holds. One of them cuts a CR LF.
    const QStringList more = {QStringLiteral("+OK first\r\n"), QStringLiteral("x"),
                              QStringLiteral("WinSock error 61, WSAECONNREFUSED: Connection refused\r\n")};
    for (const QString &text : more) {
        // The log is exactly full, so it loses as many characters from its front as the new text
        // has: "+OK first" with its CR LF pushes out 11. The cut goes by characters and not by
        // lines, so the first line may be left in part.
        expected = expected.mid(text.size()) + text;
        w.OutputText(text);
        QCOMPARE(w.logText().size(), frmMain::kLogCapacity);
        QCOMPARE(w.logText(), expected);
        // logText() keeps the CR of each CR LF, while the text box holds line ends as LF alone, so
        // the CRs are taken out before comparing.
        QCOMPARE(w.txtOutput->toPlainText(), QString(expected).remove(QLatin1Char('\r')));
    }
    // The caret stands at the end.
    QCOMPARE(w.txtOutput->textCursor().position(), w.txtOutput->document()->characterCount() - 1);

    // A single text longer than the whole log leaves its last part.
    const QString huge = QString(frmMain::kLogCapacity, QLatin1Char('a')) + QStringLiteral("END\r\n");
    // Five characters longer than the log: the first five "a" are lost, and the rest of them stay
    // in front of "END" and its CR LF.
    w.OutputText(huge);
    QCOMPARE(w.logText().size(), frmMain::kLogCapacity);
    QVERIFY(w.logText().endsWith(QLatin1String("aEND\r\n")));
    QCOMPARE(w.txtOutput->toPlainText(), QString(w.logText()).remove(QLatin1Char('\r')));
}

// Three ways out, each with exit code 0: the button, File > Exit and closing the window. The
// recorder does not end anything, so one window can go through all three. There is no tray here,
// which is why closing counts as ending.
void TestFrmMain::exitEndsTheProgram()
{
    frmMain w(g_effects.effects());
    w.cmdQuit->click();
    QCOMPARE(g_exits, QList<int>{0});
    w.mnuFile[1]->trigger();
    QCOMPARE(g_exits, (QList<int>{0, 0}));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.close();
    QCOMPARE(g_exits, (QList<int>{0, 0, 0}));
}

void TestFrmMain::interactiveHelpSwitch()
{
    auto w = started();
    QVERIFY(w);
    QWidget *pane = w->help()->helpWindow();
    const QString page = paneAddress(*w);
    // What the window frame adds to the width. The switch sets the outer width, so the client area
    // is that width less the frame; at the start it is the client area that has the designed 9540
    // twips.
    const int frame = w->frameGeometry().width() - w->width();
    QCOMPARE(w->width(), Twips::toPx(9540));

    w->mnuView[1]->trigger();   // off
    QVERIFY(!w->mnuView[1]->isChecked());
    QVERIFY(!w->help()->InteractiveHelpOn());
    QVERIFY(!pane->isVisible());
    QVERIFY(!w->help()->btnHome()->isVisible());
    QVERIFY(!w->help()->btnBack()->isVisible());
    // Retried, because the window system may carry out a resize some time after it was asked for.
    QTRY_COMPARE(w->frameGeometry().width(), Twips::toPx(5280));
    QCOMPARE(w->width(), Twips::toPx(5280) - frame);

    w->mnuView[1]->trigger();   // on again
    QVERIFY(w->mnuView[1]->isChecked());
    QVERIFY(pane->isVisible());
    QVERIFY(w->help()->btnHome()->isVisible());
    QVERIFY(w->help()->btnBack()->isVisible());
    QTRY_COMPARE(w->frameGeometry().width(), Twips::toPx(9645));
    QCOMPARE(paneAddress(*w), page);   // switching on does not navigate
}

void TestFrmMain::menuPagesFollowInteractiveHelp()
{
    auto w = started();
    QVERIFY(w);
    const char *pages[] = {"5a57ea5.htm", "5a57f7c.htm", "5a5865f.htm"};
    for (int i = 0; i < 3; ++i) {
        // The signal is sent by hand: it is what loads the menu's page, and no popup has to be
        // opened and closed for it.
        emit w->mnuMenu[i]->aboutToShow();
        QVERIFY2(paneAddress(*w).endsWith(QLatin1String("::/") + QLatin1String(pages[i])),
                 qPrintable(paneAddress(*w)));
    }
    // With Interactive Help off, opening a menu must leave the pane's page alone, so the address
    // is noted before and compared after.
    w->mnuView_Click(1);   // off
    const QString before = paneAddress(*w);
    emit w->mnuMenu[0]->aboutToShow();
    QCOMPARE(paneAddress(*w), before);
}

// The demo pages load from the program's own folder, whether Interactive Help is on or off. The
// pane is hidden here, but its address can still be read.
void TestFrmMain::doubleClicksLoadDemoPages()
{
    auto w = started();
    QVERIFY(w);
    w->mnuView_Click(1);   // also with Interactive Help off
    const QString folder = QCoreApplication::applicationDirPath();

    // The frame's bare part, right of the value labels.
    QTest::mouseDClick(w->fraIncoming, Qt::LeftButton, {}, QPoint(w->fraIncoming->width() - 4,
                                                                  w->fraIncoming->height() - 4));
    QCOMPARE(paneAddress(*w), QStringLiteral("file:") + folder + QStringLiteral("/demo1.htm"));

    // The window's background, between the log and the buttons.
    const QPoint bare = Twips::rect(60, 4860, 10, 10).topLeft();
    QVERIFY(!w->centralWidget()->childAt(bare));
    QTest::mouseDClick(w->centralWidget(), Qt::LeftButton, {}, bare);
    QCOMPARE(paneAddress(*w), QStringLiteral("file:") + folder + QStringLiteral("/demo2.htm"));

    // A label inside the frame is not the frame.
    QTest::mouseDClick(w->lblMessageReceived, Qt::LeftButton, {}, QPoint(2, 2));
    // Had the label passed its double click on to the frame, the address would have changed back
    // to demo1.htm.
    QCOMPARE(paneAddress(*w), QStringLiteral("file:") + folder + QStringLiteral("/demo2.htm"));
}

void TestFrmMain::propertiesShowsItsPageFirst()
{
    storeSettings();   // no first run
    frmMain::Effects effects = g_effects.effects();
    // The real runner is needed, since the recorder returns without opening anything and there
    // would be no "while open" to look at.
    effects.properties = &PropertiesRunner::real();
    auto w = started(effects);
    QVERIFY(w);
    QString pageWhileOpen;
    bool sawDialog = false;
    // Set up ahead of the command, because trigger() does not return until the dialog has closed.
    // For the same reason the locals can be captured by reference: they are still there when this
    // runs.
    whenShown<Properties>(w.get(), [&](Properties *dialog) {
        sawDialog = dialog->isModal();
        pageWhileOpen = paneAddress(*w);
        dialog->reject();
    });
    w->mnuFile[0]->trigger();
    QVERIFY(sawDialog);
    // The address was read while the dialog was up, so the page must already have been loaded by
    // then and not after closing.
    QVERIFY2(pageWhileOpen.endsWith(QLatin1String("::/5a57f26.htm")), qPrintable(pageWhileOpen));
}

void TestFrmMain::messageDetailsKeptWhileHidden()
{
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);
    // Set after init() has reset the mail settings and before the window starts, so the details
    // window opens this empty archive.
    mailSettings().DatabasePath = archive;
    auto w = started();
    QVERIFY(w);

    // "Close" only hides the window: the next command shows the same one.
    QPointer<newFrmMail> first;
    whenShown<newFrmMail>(w.get(), [&](newFrmMail *details) {
        QCOMPARE(QApplication::activeModalWidget(), static_cast<QWidget *>(details));
        first = details;
        // The button hides the window, which is enough to end its modal state and let trigger()
        // return below.
        details->ExitButton->click();
    });
    w->mnuView[0]->trigger();
    QVERIFY(first);
    QVERIFY(!first->isVisible());
    // The window still holds the hidden details, so the operator gets them back as they were on
    // the next command.
    QCOMPARE(w->messageDetails(), static_cast<QWidget *>(first.data()));

    QPointer<newFrmMail> second;
    whenShown<newFrmMail>(w.get(), [&](newFrmMail *details) {
        second = details;
        details->close();   // the title-bar close destroys it
    });
    w->mnuView[0]->trigger();
    QCOMPARE(second.data(), first.data());
    // `first` turns null by itself when the window it points to is destroyed. Retried, since the
    // destruction may wait for the event loop; after it the main window must have forgotten its
    // pointer too.
    QTRY_VERIFY(!first);
    QVERIFY(!w->messageDetails());
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
}

void TestFrmMain::aboutBoxIsOneAndNotModal()
{
    auto w = started();
    QVERIFY(w);
    // Triggered twice on purpose: the second command must not put another box beside the first.
    // That both calls return while the box is visible shows it does not block.
    w->mnuHelp[2]->trigger();
    w->mnuHelp[2]->trigger();
    QList<frmSplash *> boxes;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<frmSplash *>(top); box && box->isVisible())
            boxes << box;
    QCOMPARE(boxes.size(), 1);
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(w->isEnabled());
    boxes.first()->close();
}

// The real box of a failed connection: shown without waiting for it, so the
// countdown goes on and the next check runs while it is open; one box, never
// a stack of them; the record of the check is there before anyone clicks OK.
void TestFrmMain::connectFailureBoxStopsNothing()
{
    quint16 closedPort;
    {
        // Lets the system pick a free port, then gives it up at the end of the block, so that
        // connecting to this number is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    // A state directory of its own, so the record read below can only come from this window's
    // checks. The guard sets the variable back however the test leaves, including a failed check
    // that returns early.
    QTemporaryDir state;
    const QByteArray stateHome = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    auto restore = qScopeGuard([&] { qputenv("XDG_STATE_HOME", stateHome); });
    // Were the box to wait in a loop of its own, this ends it instead of
    // hanging the test.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(top))
                box->done(QMessageBox::Ok);
    });
    guard.start(30000);
    // Counts visible boxes among the program's top-level windows, so a second box stacked on the
    // first would be seen.
    auto openBoxes = [] {
        QList<QMessageBox *> boxes;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible())
                boxes << box;
        return boxes;
    };

    frmMain::Effects effects = g_effects.effects();
    effects.messageBoxes = &MessageBoxes::real();
    frmMain w(effects);
    w.setHostNameText(QStringLiteral("127.0.0.1"));
    w.setPortText(QString::number(closedPort));
    w.setLoginNameText(QStringLiteral("user"));
    w.setPasswordText(QStringLiteral("secret"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Made before the click, so the end of the first check cannot be missed.
    QSignalSpy ended(&w.cycle, &ArchiveCycle::checkEnded);

    w.cmdUpdate->click();   // returns at once: the check runs from the event loop
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(openBoxes().size(), 1);   // the check is over with the box open
    QCOMPARE(openBoxes().first()->text(), QStringLiteral("Invalid socket number."));
    QVERIFY(w.messageBoxOpen());
    QString error;
    // The record can be read while the box is still open, so it does not depend on the operator
    // clicking OK.
    std::optional<CheckRecord> record = ReadCheckState(&error);
    QVERIFY2(record.has_value(), qPrintable(error));
    QVERIFY(!record->completed);
    QVERIFY(!record->reason.isEmpty());
    const QDateTime first = record->finished;

    // 3 ms ticks: a check about every 0.3 s, run by the countdown itself.
    w.setIntervalText(QStringLiteral("0.005 minutes"));
    QVERIFY(w.Timer1.isTicking());
    QTRY_VERIFY_WITH_TIMEOUT(ended.count() >= 3, 20000);
    // At least two more checks have failed by now, and the box that was open still stands alone.
    QCOMPARE(openBoxes().size(), 1);
    record = ReadCheckState(&error);
    QVERIFY2(record.has_value(), qPrintable(error));
    QVERIFY(record->finished >= first);
    // Each failed attempt logs the error name once, so equal counts show that the checks really
    // tried to connect while the box was open.
    QCOMPARE(w.logText().count(QLatin1String("WSAECONNREFUSED")), ended.count());

    // Once dismissed, the next failure shows its box again.
    openBoxes().first()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(openBoxes().isEmpty() || !w.messageBoxOpen());
    // Noted after the dismissal, so the wait below needs both a further check and a box that it
    // opened.
    const int before = ended.count();
    QTRY_VERIFY_WITH_TIMEOUT(ended.count() > before && openBoxes().size() == 1, 20000);
    // The countdown is stopped before the last box is dismissed, or the next failure would bring
    // it straight back and the final checks could not hold.
    w.chkAutoUpdate->click();   // off
    QVERIFY(!w.Timer1.isTicking());
    openBoxes().first()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(openBoxes().isEmpty());
    QVERIFY(!w.messageBoxOpen());
}

void TestFrmMain::checkAgainstTestServer()
{
    // Needs a real mail server and is skipped without one, so a pass on a machine that has none
    // says nothing about this path.
    const auto server = TestServices::dovecot();
    if (!server)
        QSKIP("No test mail server (ORDENIX_TEST_POP3_PORT unset)");
    const QString user = server->users.last();
    qputenv("ORDENIX_CA_FILE", server->caFile.toUtf8());
    // The counts below are exact, so mail left over from earlier runs has to go first.
    QVERIFY(TestServices::clearMailbox(*server, user));

    frmMain w(g_effects.effects());
    w.setHostNameText(server->host);
    w.setPortText(QString::number(server->port));
    w.setLoginNameText(user);
    w.setPasswordText(server->password);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    // Two messages go into a fresh archive and off the server.
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);
    mailSettings().DatabasePath = archive;
    for (int i = 1; i <= 2; ++i) {
        const QByteArray message = "From: Sender <sender@example.com>\r\nTo: archive@example.org\r\n"
                                   "Subject: window check " + QByteArray::number(i) + "\r\n"
                                   "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n";
        QVERIFY(TestServices::putMessage(*server, user, message));
    }

    QSignalSpy ended(&w.cycle, &ArchiveCycle::checkEnded);
    w.cmdUpdate->click();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 60000);
    // The signal's first argument tells whether the check completed; on failure the log is
    // printed, as it holds the server's replies.
    QVERIFY2(ended.first().first().toBool(), qPrintable(w.logText()));
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));

    // Greeting and the login replies; every line one status reply.
    const QStringList lines = w.logText().split(QStringLiteral("\r\n"));
    QVERIFY2(lines.size() >= 4, qPrintable(w.logText()));
    QVERIFY(lines.first().startsWith(QLatin1String("+OK")));
    // The login puts the password on the wire, but it must not turn up in the log.
    QVERIFY(!w.logText().contains(server->password));
    QVERIFY(!w.lblLChecked->text().isEmpty());
    // The count after two archived messages has a space in front, while the empty mailbox further
    // down gives "0" without one. The comparison is exact, so both forms are fixed here.
    QCOMPARE(w.lblMReceived->text(), QStringLiteral(" 2"));
    QVERIFY(w.logText().endsWith(QLatin1String(
        "Archiving Complete.\r\n*****************************\r\n")));
    // Archived messages are deleted from the server, which is also why the second check finds
    // nothing.
    QCOMPARE(TestServices::mailboxCount(*server, user), 0);
    // The next check finds the mailbox empty.
    w.cmdUpdate->click();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, 60000);
    QCOMPARE(w.lblMReceived->text(), QStringLiteral("0"));
}

// Nothing stored: the Properties dialog opens by itself once, after the
// window is shown, with the default archive in its Database field.
void TestFrmMain::firstRunOpensPropertiesOnce()
{
    // A reference to the recorder's own list, so it shows new runs as they come.
    auto &runs = g_effects.properties.runs;
    {
        // Made and started, not shown yet: nothing opens.
        frmMain w(g_effects.effects());
        w.startUp();
        QCoreApplication::processEvents();
        QVERIFY(runs.isEmpty());
    }
    auto w = started();
    QVERIFY(w);
    // Retried, since the dialog need not have opened by the time the window is exposed.
    QTRY_COMPARE(runs.size(), 1);
    QCOMPARE(runs.first().database, DefaultArchivePath());
    QVERIFY(runs.first().windowShown);
    // Hiding and showing again, as the tray does, must not count as another first run.
    w->hide();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCoreApplication::processEvents();
    QCOMPARE(runs.size(), 1);
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));

    // Settings stored: no first run.
    w.reset();
    storeSettings(QStringLiteral("mail.example.org|110|archivist||5|/srv/archive.mdb"));
    auto again = started();
    QVERIFY(again);
    QCoreApplication::processEvents();
    QCOMPARE(runs.size(), 1);
    // File > Properties opens it without the first run's default.
    again->mnuFile[0]->trigger();
    // Read right after the trigger: the recorder returns at once, so this run is already listed.
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs.last().database, QStringLiteral("/srv/archive.mdb"));
}

// "Update" without the fields: the box as it always was, then Properties
// (once the box is closed). The countdown's check shows the box only.
void TestFrmMain::updateWithMissingFieldsOpensProperties()
{
    const QString required = QStringLiteral("The Host Name, Port, Login Name and Password fields are required.");
    frmMain w(g_effects.effects());   // never shown: no first run
    w.cmdUpdate->click();
    // The full sequence is compared, so both the order and the absence of a second box or dialog
    // are checked. Retried, as the dialog may come from the event loop after the click has
    // returned.
    QTRY_COMPARE(g_sequence, (QStringList{QStringLiteral("box: ") + required, QStringLiteral("Properties")}));

    // The countdown's check with the same fields: the box only.
    g_sequence.clear();
    w.setIntervalText(QStringLiteral("1 minutes"));
    // The loop includes kBarMax itself: that many ticks fill the bar, and the extra one starts the
    // check.
    for (int i = 0; i <= Countdown::kBarMax; ++i)
        w.Timer1.tick();
    // Gives a dialog waiting in the event loop the chance to appear, so the comparison below shows
    // that none was asked for.
    QCoreApplication::processEvents();
    QCOMPARE(g_sequence, QStringList{QStringLiteral("box: ") + required});

    // A box that stays until it is closed: the dialog comes after it.
    struct LaterBoxes : MessageBoxes {
        // Holds on to the callback instead of calling it, so the test decides when the box closes.
        // The recorder is declared before the window that uses it, and so outlives it.
        std::function<void()> close;
        void messageBox(QWidget *, const QString &text, std::function<void()> closed) override
        {
            g_sequence << QStringLiteral("box: ") + text;
            close = std::move(closed);
        }
    } later;
    frmMain::Effects effects = g_effects.effects();
    effects.messageBoxes = &later;
    frmMain w2(effects);
    g_sequence.clear();
    w2.cmdUpdate->click();
    QTRY_COMPARE(g_sequence.size(), 1);
    QCoreApplication::processEvents();
    // Still one entry after the events were processed: with the box open, Properties has to wait.
    QCOMPARE(g_sequence.size(), 1);
    QVERIFY(later.close);
    later.close();
    QTRY_COMPARE(g_sequence, (QStringList{QStringLiteral("box: ") + required, QStringLiteral("Properties")}));
}

// Three ways for a check to end badly. Each row names lines that must appear whole in the tooltip;
// the reason's text is compared separately with the recorded one.
void TestFrmMain::tooltipsTellTheLastCheck_data()
{
    QTest::addColumn<QString>("how");   // what ends the check
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("wrong password") << "wrong password"
                                    << QStringList{"Archived: 0", "Already present: 0", "Refused: 0"};
    QTest::newRow("refused message") << "refused message"
                                     << QStringList{"Outcome: not completed: 1 message could not be archived",
                                                    "Archived: 1", "Already present: 0", "Refused: 1"};
    QTest::newRow("sign-in needed") << "sign-in needed"
                                    << QStringList{"Outcome: not completed: the provider refused the refresh token",
                                                   "Archived: 0", "Sign-in: needed: sign in again with File > "
                                                                  "Properties > Sign In..., or ordenix-server --authorize"};
}

// The counters, the countdown and the tray icon tell what --status tells of
// the last check, after each check.
void TestFrmMain::tooltipsTellTheLastCheck()
{
    QFETCH(QString, how);
    QFETCH(QStringList, lines);
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("user", "secret");
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);
    mailSettings().DatabasePath = archive;

    // With a tray, because the icon's tooltip must carry the same text as the three controls.
    frmMain w(g_effects.withTray());
    QVERIFY(w.trayIcon());
    w.setIntervalText(QStringLiteral("2 minutes"));
    // The summary with no record. The 2 minute interval keeps the countdown from starting a check
    // of its own while the test runs.
    QVERIFY(plainTip(w.lblMReceived).startsWith(QLatin1String("No check has been recorded yet")));
    if (how == QLatin1String("sign-in needed")) {
        CheckRecord r;
        r.finished = QDateTime::currentDateTimeUtc();
        r.reason = QStringLiteral("the provider refused the refresh token");
        r.signInNeeded = true;
        // Written straight to the state file, as though another process had made the check, so the
        // window has no signal to go by. Changing the interval below is what makes it read the
        // record again.
        QVERIFY(WriteCheckState(r));
        w.setIntervalText(QStringLiteral("3 minutes"));   // the countdown's pace: read again
    } else {
        if (how == QLatin1String("refused message")) {
            server.setMessages({"From: a@example.com\r\nSubject: one\r\n\r\nbody\r\n",
                                "From: a@example.com\r\nSubject: two\r\n\r\nbody\r\n"});
            // The second of the two messages fails to come, so one is archived and one refused:
            // the check ends as not completed although it did some work.
            server.failRetr(2);
        }
        pointAt(w, server, how == QLatin1String("wrong password") ? QStringLiteral("wrong") : QStringLiteral("secret"));
        QSignalSpy ended(&w.cycle, &ArchiveCycle::checkEnded);
        w.cmdUpdate->click();
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 30000);
    }
    const std::optional<CheckRecord> r = ReadCheckState();
    QVERIFY(r.has_value());
    QVERIFY(!r->completed);
    QVERIFY(!r->reason.isEmpty());
    for (QWidget *tipped : {static_cast<QWidget *>(w.lblMReceived), static_cast<QWidget *>(w.lblLChecked),
                            static_cast<QWidget *>(w.ProgressBar1)}) {
        const QString tip = plainTip(tipped);
        // The three controls show one common summary, so a difference here means that one of them
        // was not updated after the check.
        QCOMPARE(tip, w.checkSummary());
        QVERIFY2(tip.startsWith(QLatin1String("Last check: ")), qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("Outcome: not completed: ") + r->reason), qPrintable(tip));
        // Looks for whole lines and not for parts of the text, or "Archived: 1" would also be
        // found in "Archived: 10".
        for (const QString &line : lines)
            QVERIFY2(tip.split(QLatin1Char('\n')).contains(line), qPrintable(line + QStringLiteral(" in:\n") + tip));
        QVERIFY2(tip.split(QLatin1Char('\n')).last().startsWith(QLatin1String("Next check: about ")), qPrintable(tip));
    }
    QCOMPARE(w.trayIcon()->toolTip(), w.checkSummary());
}

// When the next check is due follows the countdown: its interval, the
// Auto-Update switch, and each check it starts.
void TestFrmMain::tooltipsFollowTheCountdown()
{
    CheckRecord r;
    r.finished = QDateTime::currentDateTimeUtc();
    r.completed = true;
    r.archived = 3;
    // Written before the window is made, so it shows that a new window picks up an earlier record
    // without running a check.
    QVERIFY(WriteCheckState(r));
    frmMain w(g_effects.effects());
    // The last line of the summary is the one about the next check, and the only one this test
    // changes through the countdown.
    auto nextLine = [&w] { return plainTip(w.ProgressBar1).split(QLatin1Char('\n')).last(); };

    w.setIntervalText(QStringLiteral("2 minutes"));
    QVERIFY(plainTip(w.ProgressBar1).contains(QLatin1String("Outcome: completed\nArchived: 3\n")));
    const QString soon = nextLine();
    QVERIFY2(soon.startsWith(QLatin1String("Next check: about ")), qPrintable(soon));
    // 3000 minutes are 50 hours. A time of day alone would be ambiguous that far ahead, so the
    // line gains a date and must be longer than the one for 2 minutes.
    w.setIntervalText(QStringLiteral("3000 minutes"));   // two days on: another time, and a date
    QVERIFY2(nextLine().startsWith(QLatin1String("Next check: about ")), qPrintable(nextLine()));
    QVERIFY(nextLine().size() > soon.size());
    w.setIntervalText(QStringLiteral("-1 minutes"));
    // The two reasons for having no next check have their own wording: first the interval is
    // missing, then, with the interval back, the switch is off.
    QCOMPARE(nextLine(), QStringLiteral("Next check: none, the update interval is not set"));
    w.setIntervalText(QStringLiteral("2 minutes"));
    w.chkAutoUpdate->click();   // off
    QCOMPARE(nextLine(), QStringLiteral("Next check: none while Auto-Update is off"));
    w.chkAutoUpdate->click();   // on
    QVERIFY(nextLine().startsWith(QLatin1String("Next check: about ")));

    // The countdown's own check (refused: no fields) is in the tooltip after it.
    for (int i = 0; i <= Countdown::kBarMax; ++i)
        w.Timer1.tick();
    // A refused check is recorded with its message as the reason, so the operator can find it in
    // the tooltip after the box has gone.
    QVERIFY2(plainTip(w.lblLChecked).contains(QLatin1String(
                 "Outcome: not completed: The Host Name, Port, Login Name and Password fields are required.")),
             qPrintable(plainTip(w.lblLChecked)));
}

void TestFrmMain::noticesWhenTheOutcomeChanges_data()
{
    QTest::addColumn<int>("before");         // CheckOutcome recorded before this run
    QTest::addColumn<QList<int>>("checks");  // CheckOutcome of each check
    QTest::addColumn<QList<bool>>("told");   // a notification after it
    const int none = int(CheckOutcome::None), ok = int(CheckOutcome::Completed), failed = int(CheckOutcome::Failed),
              signIn = int(CheckOutcome::SignInNeeded);
    // The rule behind the rows: a check is told when its outcome differs from the one before,
    // except that a first completion after no record stays quiet. Here None to Failed is told, the
    // two repeats are not, and Failed to Completed is.
    QTest::newRow("failing, failing, failing, completing")
        << none << QList<int>{failed, failed, failed, ok} << QList<bool>{true, false, false, true};
    QTest::newRow("completing from the start") << none << QList<int>{ok, ok} << QList<bool>{false, false};
    // Starting from a recorded failure, another failure is no news, so restarting the program does
    // not repeat an old notice.
    QTest::newRow("failing before this run") << failed << QList<int>{failed, failed, ok}
                                             << QList<bool>{false, false, true};
    QTest::newRow("completed before this run") << ok << QList<int>{failed, ok, ok} << QList<bool>{true, true, false};
    // Needing a sign-in and failing in another way count as different outcomes, so moving from one
    // to the other is told although neither completed.
    QTest::newRow("sign-in needed, then another failure")
        << none << QList<int>{signIn, signIn, failed, ok} << QList<bool>{true, false, true, true};
}

void TestFrmMain::noticesWhenTheOutcomeChanges()
{
    QFETCH(int, before);
    QFETCH(QList<int>, checks);
    QFETCH(QList<bool>, told);
    // Tests the rule by itself, without window, server or notifier; trayFollowsTheChecks() covers
    // the path from a real check to a notice.
    CheckNotices notices{CheckOutcome(before)};
    QList<bool> got;
    for (int outcome : checks)
        got << notices.checkEnded(CheckOutcome(outcome));
    QCOMPARE(got, told);
    QCOMPARE(int(notices.outcome()), checks.last());
}

// The tray icon's picture follows the checks, and the operator is told once
// when they start failing and once when they complete again.
void TestFrmMain::trayFollowsTheChecks()
{
    FakePop3Server server;
    QVERIFY(server.listen());
    server.setCredentials("user", "secret");
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);
    mailSettings().DatabasePath = archive;

    frmMain w(g_effects.withTray());
    TrayIcon *tray = w.trayIcon();
    QVERIFY(tray);
    QCOMPARE(tray->outcome(), CheckOutcome::None);
    // Icons cannot be compared directly, so both sides are drawn at the same size and compared as
    // images.
    auto picture = [tray] { return tray->icon()->icon().pixmap(32, 32).toImage(); };
    auto pictureOf = [](CheckOutcome o) { return TrayIcon::picture(o).pixmap(32, 32).toImage(); };
    // The three pictures must differ from one another, or the comparisons further down would pass
    // whichever one the tray showed.
    QVERIFY(pictureOf(CheckOutcome::Completed) != pictureOf(CheckOutcome::Failed));
    QVERIFY(pictureOf(CheckOutcome::Failed) != pictureOf(CheckOutcome::SignInNeeded));
    QVERIFY(pictureOf(CheckOutcome::Completed) != pictureOf(CheckOutcome::SignInNeeded));

    QSignalSpy ended(&w.cycle, &ArchiveCycle::checkEnded);
    // Runs one check to its end and gives false if none ends within 30 s. Waiting for the count to
    // go above its earlier value lets it be used again and again on the same spy.
    auto check = [&] {
        const int before = ended.count();
        w.cmdUpdate->click();
        return QTest::qWaitFor([&] { return ended.count() > before; }, 30000);
    };
    const auto &notices = g_effects.notifier.notices;
    pointAt(w, server, QStringLiteral("wrong"));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(check());
        // One notice after the first failure, and still one after the third.
        QCOMPARE(notices.size(), 1);
        QCOMPARE(tray->outcome(), CheckOutcome::Failed);
        QCOMPARE(picture(), pictureOf(CheckOutcome::Failed));
    }
    QVERIFY(notices.first().second);   // a problem
    QVERIFY2(notices.first().first.contains(w.cycle.lastReason()), qPrintable(notices.first().first));
    QCOMPARE(tray->toolTip(), w.checkSummary());

    // Only the password changes, so the next check completes against the same server, and going
    // from failing to completing is worth one notice that tells of no problem.
    w.setPasswordText(QStringLiteral("secret"));
    QVERIFY(check());
    QVERIFY(ended.last().first().toBool());
    QCOMPARE(notices.size(), 2);
    QVERIFY(!notices.last().second);
    QCOMPARE(tray->outcome(), CheckOutcome::Completed);
    QCOMPARE(picture(), pictureOf(CheckOutcome::Completed));
    QVERIFY(check());
    // A second completion in a row adds no notice.
    QCOMPARE(notices.size(), 2);
}

void TestFrmMain::trayMenuAndClosing_data()
{
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("keepRunning");
    QTest::addColumn<bool>("closeEnds");
    // Without a tray the stored setting must not matter: a window hidden with no icon could not be
    // brought back. So closing ends the program in each row but the one with both a tray and the
    // setting.
    QTest::newRow("no tray, kept running") << false << true << true;
    QTest::newRow("tray, not kept running") << true << false << true;
    QTest::newRow("tray, kept running") << true << true << false;
}

// Closing the window ends the program unless it is kept running in a tray;
// the tray's menu has the window's commands.
void TestFrmMain::trayMenuAndClosing()
{
    QFETCH(bool, tray);
    QFETCH(bool, keepRunning);
    QFETCH(bool, closeEnds);
    storeSettings();
    // Stored before the window is made, because it is read from the settings and not passed in.
    QVERIFY(WriteStoreText(QStringLiteral("Ordenix Server"), QStringLiteral("Window"),
                           QStringLiteral("KeepRunningInTray"), keepRunning ? "true" : "false"));
    auto w = started(tray ? g_effects.withTray() : g_effects.effects());
    QVERIFY(w);
    QCOMPARE(bool(w->trayIcon()), tray);
    // The item keeps its place at index 3 whether or not there is a tray; without one it is hidden
    // and not removed.
    QCOMPARE(w->mnuView[3]->isVisible(), tray);
    QCOMPARE(w->mnuMenu[1]->actions().indexOf(w->mnuView[3]), 3);
    w->close();
    // Closing hides the window in all three rows. Only the recorded exit tells ending apart from
    // going to the tray.
    QVERIFY(!w->isVisible());
    QCOMPARE(g_exits.size(), closeEnds ? 1 : 0);
    if (!tray)
        return;

    QCOMPARE(w->mnuView[3]->isChecked(), keepRunning);
    QMenu *menu = w->trayIcon()->menu();
    // Sent by hand, as in menuPagesFollowInteractiveHelp(): the first item's text is brought up to
    // date just before the menu opens. The window is hidden now, so it must read Show.
    emit menu->aboutToShow();
    QStringList items;
    for (QAction *a : menu->actions())
        if (!a->isSeparator())
            items << a->text();
    QCOMPARE(items, (QStringList{"&Show", "&Update", "&Message Details", "&Keep Running in the Tray", "E&xit"}));
    w->trayShowHide->trigger();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    emit menu->aboutToShow();
    QCOMPARE(w->trayShowHide->text(), QStringLiteral("&Hide"));
    w->trayShowHide->trigger();
    QVERIFY(!w->isVisible());

    // The setting from either menu (one item in both).
    w->mnuView[3]->trigger();
    // The trigger flips the setting, and the next comparison makes sure the new value was stored
    // as text and not only held in memory.
    QCOMPARE(frmMain::KeepRunningInTray(), !keepRunning);
    QCOMPARE(ReadStoreText(QStringLiteral("Ordenix Server"), QStringLiteral("Window"), QStringLiteral("KeepRunningInTray")),
             keepRunning ? QStringLiteral("false") : QStringLiteral("true"));

    w->trayUpdate->trigger();   // the fields are empty: the box, then Properties
    QTRY_COMPARE(g_sequence.last(), QStringLiteral("Properties"));
    QVERIFY(g_messages.contains(QStringLiteral("The Host Name, Port, Login Name and Password fields are required.")));
    // Counted from here, because in the row that is not kept running the close above has already
    // recorded one exit.
    const int exits = g_exits.size();
    w->trayExit->trigger();
    QCOMPARE(g_exits.size(), exits + 1);
}

// View > Check History: the checks newest first, the reason in full; it
// follows the checks while it is open.
void TestFrmMain::checkHistoryWindow()
{
    storeSettings();
    // The line break in the middle is deliberate: the table has to flatten it, while the full text
    // below the table has to keep it.
    const QString longReason = QStringLiteral("the server answered \"-ERR [SYS/TEMP] the mailbox is locked by another "
                                              "session; try again\nlater\" to PASS");
    for (int i = 0; i < 3; ++i) {
        // Three checks a minute apart, the middle one failed. The counts differ by row, with 10,
        // 11 and 12 archived, so a wrong order would show: newest first puts 12 in row 0 and the
        // failed check in row 1.
        CheckRecord r;
        r.finished = QDateTime(QDate(2026, 12, 16), QTime(9, i, 0), Qt::UTC);
        r.completed = i != 1;
        r.reason = r.completed ? QString() : longReason;
        r.archived = 10 + i;
        r.alreadyPresent = i;
        r.refused = 1;
        QVERIFY(WriteCheckState(r));
    }
    auto w = started();
    QVERIFY(w);
    QCOMPARE(w->mnuView[2]->text(), QStringLiteral("Check &History"));
    QCOMPARE(w->mnuMenu[1]->actions().indexOf(w->mnuView[2]), 2);
    w->mnuView[2]->trigger();
    CheckHistoryWindow *h = w->checkHistory();
    QVERIFY(h);
    QVERIFY(QTest::qWaitForWindowExposed(h));
    QVERIFY(!h->isModal());
    // The table is read through its model, so the checks do not depend on column widths or on what
    // is scrolled into view.
    CheckHistoryModel *m = h->model();
    QStringList headers;
    for (int c = 0; c < m->columnCount(); ++c)
        headers << m->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"Ended", "Outcome", "Archived", "Already present", "Refused", "Reason"}));
    QCOMPARE(m->rowCount(), 3);
    auto cell = [m](int row, int column, int role = Qt::DisplayRole) { return m->index(row, column).data(role); };
    // Records hold UTC and the table shows local time, so the expected text is converted in the
    // same way and the test holds in any time zone.
    QCOMPARE(cell(0, CheckHistoryModel::Time).toString(),
             QDateTime(QDate(2026, 12, 16), QTime(9, 2, 0), Qt::UTC).toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
    QCOMPARE(cell(0, CheckHistoryModel::Archived).toInt(), 12);
    QCOMPARE(cell(1, CheckHistoryModel::Outcome).toString(), QStringLiteral("not completed"));
    QCOMPARE(cell(1, CheckHistoryModel::Found).toInt(), 1);
    QCOMPARE(cell(1, CheckHistoryModel::Refused).toInt(), 1);
    // simplified() turns the line break into a single space, which gives the one-line form shown
    // in the cell.
    QCOMPARE(cell(1, CheckHistoryModel::Reason).toString(), longReason.simplified());
    QVERIFY(QTextDocumentFragment::fromHtml(cell(1, CheckHistoryModel::Reason, Qt::ToolTipRole).toString())
                .toPlainText()
                .contains(QLatin1String("another session; try again")));
    // The newest check is selected when the window opens. It completed and so has no reason, which
    // leaves the text below the table empty.
    QCOMPARE(h->table->currentIndex().row(), 0);
    QVERIFY(h->reasonText->toPlainText().isEmpty());   // completed
    h->table->setCurrentIndex(m->index(1, 0));
    QCOMPARE(h->reasonText->toPlainText(), longReason);   // in full
    QCOMPARE(h->summary->text(), QStringLiteral("3 checks, newest first."));

    // A check ends while it is open (here: no fields): its row comes first,
    // and the row looked at stays.
    w->cmdUpdate->click();
    QTRY_COMPARE(m->rowCount(), 4);
    QCOMPARE(cell(0, CheckHistoryModel::Reason).toString(),
             QStringLiteral("The Host Name, Port, Login Name and Password fields are required."));
    // The new check pushed the failed one from row 1 to row 2, and the selection moved with it
    // instead of staying at row 1, so the reason on display is still the one being read.
    QCOMPARE(h->table->currentIndex().row(), 2);
    QCOMPARE(h->reasonText->toPlainText(), longReason);

    w->mnuView[2]->trigger();
    QCOMPARE(w->checkHistory(), h);   // the same window
    h->cmdClose->click();
    // After closing, the main window forgets the history window, so the next command makes a new
    // one. Retried, since this may wait for the event loop.
    QTRY_VERIFY(!w->checkHistory());
}

// The status log: reached with Tab, read with the keys and the wheel,
// selected and copied; typing changes nothing.
void TestFrmMain::logIsReadable()
{
    storeSettings();
    auto w = started();
    QVERIFY(w);
    QPlainTextEdit *log = w->txtOutput;
    // Far more lines than the box can show, so there is something to scroll; the log is at its end
    // afterwards.
    for (int i = 0; i < 200; ++i)
        w->OutputText(QStringLiteral("line %1 of the status log\r\n").arg(i));
    const QString shown = log->toPlainText();
    QScrollBar *bar = log->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());

    // Starts from the Exit button, which comes just before the log in the focus chain, so a single
    // Tab has to arrive there.
    w->cmdQuit->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(w->cmdQuit, Qt::Key_Tab);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(log));
    QCOMPARE(w->cmdQuit->nextInFocusChain(), static_cast<QWidget *>(log));
    // The focus shows: the frame in the highlight colour, as wide as before.
    const int frameWidth = log->frameWidth();
    QCOMPARE(log->frameShape(), QFrame::Panel);
    QCOMPARE(log->palette().color(QPalette::Active, QPalette::WindowText),
             log->palette().color(QPalette::Active, QPalette::Highlight));

    QTest::keyClick(log, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(bar->value(), 0);
    QTest::keyClick(log, Qt::Key_PageDown);
    QVERIFY(bar->value() > 0);
    const int afterPage = bar->value();
    // One wheel notch toward the user, which Qt gives as -120. It goes to the viewport, since that
    // is the part of a scroll area that receives wheel events.
    QWheelEvent wheel(QPointF(10, 10), log->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(log->viewport(), &wheel);
    QVERIFY(bar->value() > afterPage);

    // Typing, Delete and Backspace are tried after the box has the focus, because only then could
    // the keys reach it. The text must stay as it was.
    QTest::keyClicks(log, QStringLiteral("typed"));
    QTest::keyClick(log, Qt::Key_Delete);
    QTest::keyClick(log, Qt::Key_Backspace);
    QCOMPARE(log->toPlainText(), shown);

    QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
    // The selection is read as a fragment: QTextCursor::selectedText() would give paragraph
    // separators in place of the line ends, and the comparison would fail.
    QCOMPARE(log->textCursor().selection().toPlainText(), shown);
    QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), shown);

    // Tab goes on: the log is no trap.
    QTest::keyClick(log, Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget() != log);
    // With the focus gone the log is back to its plain frame, so the highlight marks only the
    // control that has the focus.
    QVERIFY(log->frameShape() != QFrame::Panel);
    QCOMPARE(log->frameWidth(), frameWidth);
}

// Someone reading the log keeps their place while lines come; back at the
// end, the log follows its last line again.
void TestFrmMain::logKeepsTheReadersPlace()
{
    storeSettings();
    auto w = started();
    QVERIFY(w);
    QPlainTextEdit *log = w->txtOutput;
    for (int i = 0; i < 200; ++i)
        w->OutputText(QStringLiteral("line %1 of the status log\r\n").arg(i));
    QScrollBar *bar = log->verticalScrollBar();
    log->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(log->hasFocus());
    // Ctrl+Home and then Shift+End select the first line, which gives the test both a scroll
    // position and a selection that a new line could upset.
    QTest::keyClick(log, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(log->textCursor().selectedText(), QStringLiteral("line 0 of the status log"));

    w->OutputText(QStringLiteral("+OK a new line\r\n"));
    // Neither the view nor the selection has moved, though the line was added at the end, as the
    // check on the text below shows.
    QCOMPARE(bar->value(), 0);
    QCOMPARE(log->textCursor().selectedText(), QStringLiteral("line 0 of the status log"));
    QVERIFY(log->toPlainText().endsWith(QLatin1String("+OK a new line\n")));

    // Taking the caret back to the end is what turns following on again; the next line then
    // scrolls the view down and moves the caret with it.
    QTest::keyClick(log, Qt::Key_End, Qt::ControlModifier);
    w->OutputText(QStringLiteral("+OK another\r\n"));
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
}

void TestFrmMain::accessibility_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("accessibleName");
    QTest::addColumn<QString>("value");   // as published; null: not a text value
    // The counter is set to " 2" in the test, but the value published has no leading space.
    QTest::newRow("messages received") << "lblMReceived" << int(QAccessible::StaticText) << "Messages received"
                                       << "2";
    QTest::newRow("last checked") << "lblLChecked" << int(QAccessible::StaticText) << "Last checked"
                                  << "16/12/2026 13:20:05";
    // Published with LF alone, as the text box holds it, though the line was written with CR LF.
    QTest::newRow("status log") << "txtOutput" << int(QAccessible::EditableText) << "Status log"
                                << "+OK ready\n";
    // QString() is null, unlike an empty string, and makes the test leave out the text value. The
    // bar's number is checked through its value interface instead.
    QTest::newRow("countdown") << "ProgressBar1" << int(QAccessible::ProgressBar) << "Countdown" << QString();
    QTest::newRow("update") << "cmdUpdate" << int(QAccessible::Button) << "Update" << QString();
}

// What assistive technology is told: each control's role and fixed name,
// and the counters' values, which change with them.
void TestFrmMain::accessibility()
{
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, accessibleName);
    QFETCH(QString, value);
    storeSettings();
    auto w = started();
    QVERIFY(w);
    // The three values are set in each row, whichever control it looks at, so that the value in
    // the data always has something to match.
    w->setMessagesReceived(QStringLiteral(" 2"));
    w->setLastChecked(QStringLiteral("16/12/2026 13:20:05"));
    w->OutputText(QStringLiteral("+OK ready\r\n"));
    auto *c = w->findChild<QWidget *>(name);
    QVERIFY(c);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(c);
    QVERIFY(iface);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), accessibleName);
    // What is published must agree with the widget: a control that takes no focus must not be
    // announced as one that can.
    QVERIFY(iface->state().focusable == (c->focusPolicy() != Qt::NoFocus));
    QVERIFY(!iface->state().disabled);
    if (!value.isNull())
        QCOMPARE(iface->text(QAccessible::Value), value);
    if (auto *label = qobject_cast<QLabel *>(c)) {
        // The labels give their value twice, as value and as description, so a reader that asks
        // for only one of the two still gets it. Both must follow when the text changes.
        QCOMPARE(iface->text(QAccessible::Description), value);
        // A new value is told; the name stays.
        (label == w->lblMReceived) ? w->setMessagesReceived(QStringLiteral("17"))
                                   : w->setLastChecked(QStringLiteral("17/12/2026 08:00:00"));
        QCOMPARE(iface->text(QAccessible::Value), label->text());
        QCOMPARE(iface->text(QAccessible::Description), label->text());
        QCOMPARE(iface->text(QAccessible::Name), accessibleName);
    }
    if (c == w->txtOutput) {
        // Read-only, yet able to take the focus: the log is published as text that can be reached
        // and read but not changed.
        QVERIFY(iface->state().readOnly);
        QVERIFY(iface->state().focusable);
        c->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(iface->state().focused);
    }
    if (c == w->ProgressBar1) {
        QVERIFY(iface->valueInterface());
        // Set through the countdown and not on the bar, so this also shows that the two are tied
        // together.
        w->Timer1.setValue(40);
        QCOMPARE(iface->valueInterface()->currentValue().toInt(), 40);
    }
}

// Makes the QApplication that the widgets need, then runs the private slots in the order they are
// declared. The include after it brings in the code moc generates for a Q_OBJECT class defined in
// a .cpp file.
QTEST_MAIN(TestFrmMain)
#include "tst_frmmain.moc"
