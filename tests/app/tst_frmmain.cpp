// The main window: its start state, the settings it takes, the status log,
// the menus, Interactive Help on and off, ending the program, and a check
// against the test mail server.
#include "app/CheckState.h"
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
#include "TestServices.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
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
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

QStringList g_messages;
QList<int> g_exits;

// Every message box of the window, of its help pane and of the Properties
// dialog goes to g_messages (the help's install offer is answered No);
// ending the program goes to g_exits.
struct RecordingBoxes : MessageBoxes {
    void messageBox(QWidget *, const QString &text, std::function<void()> closed) override
    {
        g_messages << text;
        closed();   // dismissed at once
    }
};
struct RecordingEnd : ProgramEnd {
    void endProgram(int exitCode) override { g_exits << exitCode; }
};
struct RecordingHelp : HelpEffects {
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
    QString chooseFile(QWidget *, const FileQuestion &) override { return QString(); }
    void showMessage(QWidget *, const QString &text) override { g_messages << text; }
    void showMessageLater(QWidget *, const QString &text) override { g_messages << text; }
};

struct RecordingEffects {
    RecordingBoxes boxes;
    RecordingEnd end;
    RecordingHelp help;
    RecordingDialogs dialogs;

    frmMain::Effects effects()
    {
        frmMain::Effects e;
        e.messageBoxes = &boxes;
        e.programEnd = &end;
        e.help = &help;
        e.dialogs = &dialogs;
        return e;
    }
};

RecordingEffects g_effects;

QString paneAddress(frmMain &w)
{
    return static_cast<HelpBrowser *>(w.help()->helpWindow())->address();
}

// Runs `act` on the first visible window of type T, once it is up (a modal
// dialog is waited for from inside its own event loop). Gives up after 20 s
// by closing every modal window, so a missing window fails instead of hanging.
template <typename T>
void whenShown(QObject *context, std::function<void(T *)> act)
{
    auto *poll = new QTimer(context);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, context, [poll, act, started] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *w = qobject_cast<T *>(top); w && w->isVisible()) {
                poll->stop();
                poll->deleteLater();
                act(w);
                return;
            }
        }
        if (started->elapsed() > 20000) {
            poll->stop();
            poll->deleteLater();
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

} // namespace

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

private:
    std::unique_ptr<frmMain> started();
    QTemporaryDir m_home;
};

void TestFrmMain::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
}

void TestFrmMain::init()
{
    g_messages.clear();
    g_exits.clear();
    QFile::remove(SettingsFilePath(QStringLiteral("Ordenix Server")));
    mailSettings() = MailSettings();
    SetPasswordFile(QString(), nullptr);
}

std::unique_ptr<frmMain> TestFrmMain::started()
{
    auto w = std::make_unique<frmMain>(g_effects.effects());
    w->startUp();
    w->show();
    w->activateWindow();
    if (!QTest::qWaitForWindowExposed(w.get()))
        return nullptr;
    return w;
}

void TestFrmMain::startState()
{
    auto w = started();
    QVERIFY(w);
    QCOMPARE(w->objectName(), QStringLiteral("frmMain"));
    QCOMPARE(w->windowTitle(), QStringLiteral("Corvane Ordenix Server"));
    QCOMPARE(w->centralWidget()->size(), Twips::rect(0, 0, 9540, 5760).size());
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(!(w->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w->windowFlags() & Qt::WindowCloseButtonHint);

    // Nothing stored: empty connection fields, " minutes", no ticks.
    for (QLineEdit *field : {w->txtHostName, w->txtPort, w->txtLoginName, w->txtPassword}) {
        QVERIFY(field->text().isEmpty());
        QVERIFY(!field->isEnabled());
    }
    QCOMPARE(w->txtPassword->echoMode(), QLineEdit::Password);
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
    QVERIFY(!w->txtOutput->isEnabled());
    QCOMPARE(w->txtOutput->height(), Twips::toPx(3495));
    QVERIFY(!w->fraConfig->isVisible());
    QVERIFY(!w->txtInterval->isEnabled());
    QVERIFY(!w->txtInterval->hasFrame());
    QCOMPARE(w->cycle.LogPackets, 0);
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));

    // "Update" is first in the tab order and takes the focus.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(w->cmdUpdate));
    QCOMPARE(w->cmdUpdate->nextInFocusChain(), static_cast<QWidget *>(w->chkAutoUpdate));
}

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
    QTest::newRow("interval") << "txtInterval" << QRect(1440, 4920, 1215, 285) << " minutes"
                              << "Update interval" << true;
    QTest::newRow("update") << "cmdUpdate" << QRect(3720, 4920, 1335, 375) << "&Update" << "Update"
                            << true;
    QTest::newRow("exit") << "cmdQuit" << QRect(8040, 5280, 1335, 375) << "E&xit" << "Exit" << true;
    QTest::newRow("bar") << "ProgressBar1" << QRect(0, 5520, 5055, 135) << "" << "Countdown" << true;
    QTest::newRow("data control") << "ZarvoDB" << QRect(3600, 5280, 1455, 345) << "" << "ZarvoDB"
                                  << true;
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
    QCOMPARE(c->isVisible(), visible);
    QCOMPARE(c->accessibleName(), accessible);
    if (auto *iface = QAccessible::queryAccessibleInterface(c))
        QCOMPARE(iface->text(QAccessible::Name), accessible);
    if (!place.isNull()) {
        if (place.width() == 0)
            QCOMPARE(c->pos(), twipsRect(place.x(), place.y(), 0, 0).topLeft());
        else
            QCOMPARE(c->geometry(), twipsRect(place.x(), place.y(), place.width(), place.height()));
    }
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

void TestFrmMain::menus()
{
    frmMain w(g_effects.effects());
    struct Item {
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
    QVERIFY(w.mnuView[1]->isCheckable());
    QVERIFY(w.mnuView[1]->isChecked());
    QVERIFY(!w.mnuView[0]->isCheckable());
    auto *separator = w.findChild<QAction *>(QStringLiteral("mnuHelp(1)"));
    QVERIFY(separator && separator->isSeparator());
    QCOMPARE(w.mnuMenu[2]->actions().indexOf(separator), 1);
}

void TestFrmMain::storedSettingsAreApplied()
{
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath(QStringLiteral("password"));
    {
        QFile f(passwordFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("s3cret\n");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QString error;
    QVERIFY2(SetPasswordFile(passwordFile, &error), qPrintable(error));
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
    QCOMPARE(w->Timer1.tickLength(), 900);
    QVERIFY(w->Timer1.isTicking());
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));

    // A stored text without its separators is reported in a message box.
    init();
    QVERIFY(WriteStoreText(QStringLiteral("Ordenix Server"), QStringLiteral("InternetMailProperties"),
                           QStringLiteral("ciPackedProperties"), QStringLiteral("onlyhost")));
    auto w2 = started();
    QVERIFY(w2);
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().startsWith(QLatin1String("An error occurred while unpacking the properties: ")));
}

void TestFrmMain::intervalTextSetsTheTick()
{
    frmMain w(g_effects.effects());
    w.setIntervalText(QStringLiteral("2 minutes"));
    QCOMPARE(w.Timer1.tickLength(), 1200);
    // The same text again still sets the tick length.
    w.Timer1.setTickLength(0);
    w.setIntervalText(QStringLiteral("2 minutes"));
    QCOMPARE(w.Timer1.tickLength(), 1200);
    w.setIntervalText(QStringLiteral("-1 minutes"));
    QCOMPARE(w.Timer1.tickLength(), 0);
    QVERIFY(!w.Timer1.isTicking());
    QVERIFY(w.chkAutoUpdate->isChecked());
}

void TestFrmMain::autoUpdateSwitch()
{
    frmMain w(g_effects.effects());
    w.setIntervalText(QStringLiteral("2 minutes"));
    for (int i = 0; i < 57; ++i)
        w.Timer1.tick();
    QCOMPARE(w.ProgressBar1->value(), 57);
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
    QCOMPARE(w.ProgressBar1->value(), 100);
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    w.Timer1.tick();
    QCOMPARE(g_messages, QStringList{
        QStringLiteral("The Host Name, Port, Login Name and Password fields are required.")});
    QCOMPARE(w.ProgressBar1->value(), 0);
}

void TestFrmMain::logKeptOrEmptiedAtCheckStart_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("after");
    QTest::newRow("32000 kept") << 32000 << 32000;
    QTest::newRow("32001 emptied") << 32001 << 0;
}

void TestFrmMain::logKeptOrEmptiedAtCheckStart()
{
    QFETCH(int, length);
    QFETCH(int, after);
    frmMain w(g_effects.effects());
    const QString line = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL\r\n");
    while (w.logText().size() + line.size() <= length)
        w.OutputText(line);
    w.OutputText(QString(length - w.logText().size(), QLatin1Char('x')));
    QCOMPARE(w.logText().size(), length);

    w.cmdUpdate->click();   // a check with nothing stored: refused after the log rule
    QCOMPARE(g_messages.size(), 1);
    QCOMPARE(w.logText().size(), after);
    QCOMPARE(w.txtOutput->toPlainText().isEmpty(), after == 0);
}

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
        expected = expected.mid(text.size()) + text;
        w.OutputText(text);
        QCOMPARE(w.logText().size(), frmMain::kLogCapacity);
        QCOMPARE(w.logText(), expected);
        QCOMPARE(w.txtOutput->toPlainText(), QString(expected).remove(QLatin1Char('\r')));
    }
    // The caret stands at the end.
    QCOMPARE(w.txtOutput->textCursor().position(), w.txtOutput->document()->characterCount() - 1);

    // A single text longer than the whole log leaves its last part.
    const QString huge = QString(frmMain::kLogCapacity, QLatin1Char('a')) + QStringLiteral("END\r\n");
    w.OutputText(huge);
    QCOMPARE(w.logText().size(), frmMain::kLogCapacity);
    QVERIFY(w.logText().endsWith(QLatin1String("aEND\r\n")));
    QCOMPARE(w.txtOutput->toPlainText(), QString(w.logText()).remove(QLatin1Char('\r')));
}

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
    const int frame = w->frameGeometry().width() - w->width();
    QCOMPARE(w->width(), Twips::toPx(9540));

    w->mnuView[1]->trigger();   // off
    QVERIFY(!w->mnuView[1]->isChecked());
    QVERIFY(!w->help()->InteractiveHelpOn());
    QVERIFY(!pane->isVisible());
    QVERIFY(!w->help()->btnHome()->isVisible());
    QVERIFY(!w->help()->btnBack()->isVisible());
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
        emit w->mnuMenu[i]->aboutToShow();
        QVERIFY2(paneAddress(*w).endsWith(QLatin1String("::/") + QLatin1String(pages[i])),
                 qPrintable(paneAddress(*w)));
    }
    w->mnuView_Click(1);   // off
    const QString before = paneAddress(*w);
    emit w->mnuMenu[0]->aboutToShow();
    QCOMPARE(paneAddress(*w), before);
}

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
    QCOMPARE(paneAddress(*w), QStringLiteral("file:") + folder + QStringLiteral("/demo2.htm"));
}

void TestFrmMain::propertiesShowsItsPageFirst()
{
    auto w = started();
    QVERIFY(w);
    QString pageWhileOpen;
    bool sawDialog = false;
    whenShown<Properties>(w.get(), [&](Properties *dialog) {
        sawDialog = dialog->isModal();
        pageWhileOpen = paneAddress(*w);
        dialog->reject();
    });
    w->mnuFile[0]->trigger();
    QVERIFY(sawDialog);
    QVERIFY2(pageWhileOpen.endsWith(QLatin1String("::/5a57f26.htm")), qPrintable(pageWhileOpen));
}

void TestFrmMain::messageDetailsKeptWhileHidden()
{
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.mdb"));
    QCOMPARE(createArchiveCommand(archive), 0);
    mailSettings().DatabasePath = archive;
    auto w = started();
    QVERIFY(w);

    // "Close" only hides the window: the next command shows the same one.
    QPointer<newFrmMail> first;
    whenShown<newFrmMail>(w.get(), [&](newFrmMail *details) {
        QCOMPARE(QApplication::activeModalWidget(), static_cast<QWidget *>(details));
        first = details;
        details->ExitButton->click();
    });
    w->mnuView[0]->trigger();
    QVERIFY(first);
    QVERIFY(!first->isVisible());
    QCOMPARE(w->messageDetails(), static_cast<QWidget *>(first.data()));

    QPointer<newFrmMail> second;
    whenShown<newFrmMail>(w.get(), [&](newFrmMail *details) {
        second = details;
        details->close();   // the title-bar close destroys it
    });
    w->mnuView[0]->trigger();
    QCOMPARE(second.data(), first.data());
    QTRY_VERIFY(!first);
    QVERIFY(!w->messageDetails());
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
}

void TestFrmMain::aboutBoxIsOneAndNotModal()
{
    auto w = started();
    QVERIFY(w);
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
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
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
    QSignalSpy ended(&w.cycle, &ArchiveCycle::checkEnded);

    w.cmdUpdate->click();   // returns at once: the check runs from the event loop
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(openBoxes().size(), 1);   // the check is over with the box open
    QCOMPARE(openBoxes().first()->text(), QStringLiteral("Invalid socket number."));
    QVERIFY(w.messageBoxOpen());
    QString error;
    std::optional<CheckRecord> record = ReadCheckState(&error);
    QVERIFY2(record.has_value(), qPrintable(error));
    QVERIFY(!record->completed);
    QVERIFY(!record->reason.isEmpty());
    const QDateTime first = record->finished;

    // 3 ms ticks: a check about every 0.3 s, run by the countdown itself.
    w.setIntervalText(QStringLiteral("0.005 minutes"));
    QVERIFY(w.Timer1.isTicking());
    QTRY_VERIFY_WITH_TIMEOUT(ended.count() >= 3, 20000);
    QCOMPARE(openBoxes().size(), 1);
    record = ReadCheckState(&error);
    QVERIFY2(record.has_value(), qPrintable(error));
    QVERIFY(record->finished >= first);
    QCOMPARE(w.logText().count(QLatin1String("WSAECONNREFUSED")), ended.count());

    // Once dismissed, the next failure shows its box again.
    openBoxes().first()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(openBoxes().isEmpty() || !w.messageBoxOpen());
    const int before = ended.count();
    QTRY_VERIFY_WITH_TIMEOUT(ended.count() > before && openBoxes().size() == 1, 20000);
    w.chkAutoUpdate->click();   // off
    QVERIFY(!w.Timer1.isTicking());
    openBoxes().first()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(openBoxes().isEmpty());
    QVERIFY(!w.messageBoxOpen());
}

void TestFrmMain::checkAgainstTestServer()
{
    const auto server = TestServices::dovecot();
    if (!server)
        QSKIP("No test mail server (ORDENIX_TEST_POP3_PORT unset)");
    const QString user = server->users.last();
    qputenv("ORDENIX_CA_FILE", server->caFile.toUtf8());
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
    QVERIFY2(ended.first().first().toBool(), qPrintable(w.logText()));
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));

    // Greeting and the login replies; every line one status reply.
    const QStringList lines = w.logText().split(QStringLiteral("\r\n"));
    QVERIFY2(lines.size() >= 4, qPrintable(w.logText()));
    QVERIFY(lines.first().startsWith(QLatin1String("+OK")));
    QVERIFY(!w.logText().contains(server->password));
    QVERIFY(!w.lblLChecked->text().isEmpty());
    QCOMPARE(w.lblMReceived->text(), QStringLiteral(" 2"));
    QVERIFY(w.logText().endsWith(QLatin1String(
        "Archiving Complete.\r\n*****************************\r\n")));
    QCOMPARE(TestServices::mailboxCount(*server, user), 0);
    // The next check finds the mailbox empty.
    w.cmdUpdate->click();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, 60000);
    QCOMPARE(w.lblMReceived->text(), QStringLiteral("0"));
}

QTEST_MAIN(TestFrmMain)
#include "tst_frmmain.moc"
