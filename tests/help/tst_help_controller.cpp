// The help pane's behaviour in a main window: topic map, Update focus rule,
// "?" and "*" addresses, Back and Home, the viewer check and context help.
#include "HelpFixture.h"

#include "help/HelpAddress.h"
#include "help/HelpViewer.h"

#include <QCheckBox>
#include <QDialog>
#include <QVBoxLayout>

namespace {

// One struct holds all the records, so init() can clear them with a single assignment. Entries at
// the same index in prompts and promptCaptions, or in messages and messageCaptions, come from the
// same call.
struct Captured
{
    QStringList prompts;
    QStringList promptCaptions;
    QStringList messages;
    QStringList messageCaptions;
    QStringList started;
    int ended = 0;
};

// Records what the controller would show, start and end, and answers the
// install offer as told.
class FakeEffects : public HelpEffects
{
public:
    Captured cap;
    // The answer given to the install offer: true is Yes, false is No.
    bool promptAnswer = false;
    bool installerStarts = true;

    bool askToInstall(QWidget *, const QString &text, const QString &caption) override
    {
        cap.prompts << text;
        cap.promptCaptions << caption;
        return promptAnswer;
    }
    void showMessage(QWidget *, const QString &text, const QString &caption) override
    {
        cap.messages << text;
        cap.messageCaptions << caption;
    }
    // No process runs. The path is recorded and the preset result returned, so a failing installer
    // can be tested without having one.
    bool startInstaller(const QString &program) override
    {
        cap.started << program;
        return installerStarts;
    }
    // Only counts the call, so the test keeps running and can check the state the controller left
    // behind.
    void endProgram() override { ++cap.ended; }
};

} // namespace

// Each test builds its own HelpFixture on the shared effects, acts on the window and compares the
// page, the widgets and the recorded calls. The fixture is local to the test function, so its
// window and widgets are gone before init() clears the records for the next test or data row.
class tst_HelpController : public QObject
{
    Q_OBJECT

    FakeEffects effects;
    // Refers into effects, so it must stay declared after it: members are built in order of
    // declaration.
    Captured &cap = effects.cap;

private slots:
    // Qt Test runs this before each test function and each data row, so no recorded call or preset
    // answer carries over.
    void init()
    {
        cap = Captured();
        effects.promptAnswer = false;
        effects.installerStarts = true;
    }

    // Runs after each row even when a check failed and returned early, so a library path set by
    // one test cannot switch off the viewer in the next.
    void cleanup()
    {
        qunsetenv("ORDENIX_CHMLIB");
    }

    void loadShowsIndex()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QCOMPARE(f.help->HelpFilePath(), HelpAddress::programFolder() + QStringLiteral("/ordenixd.chm"));
        QCOMPARE(f.pane()->address(), HelpController::topicAddress(f.help->HelpFilePath(), QStringLiteral("index.htm")));
        QCOMPARE(f.pane()->title(), QStringLiteral("Ordenix Server Help"));
        QVERIFY(cap.prompts.isEmpty());
        QVERIFY(cap.messages.isEmpty());
    }

    // A row gives a control, what is done to it, whether it is enabled, whether the switch is on,
    // and the page that must follow. The rows pair a control with its off states, so a missing
    // guard for the switch or for a disabled control shows up as an unexpected page.
    void topicMap_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("action");   // focus, click, rightpress
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("helpOn");
        QTest::addColumn<QString>("expected");   // empty: the pane stays on the index

        QTest::newRow("Back focus") << "btnBack" << "focus" << true << true << "5a58ae8.htm";
        QTest::newRow("Back focus, help off") << "btnBack" << "focus" << true << false << "";
        QTest::newRow("Home focus") << "btnHome" << "focus" << true << true << "5a58ae8.htm";
        QTest::newRow("Auto-Update focus") << "chkAutoUpdate" << "focus" << true << true << "5a58bea.htm";
        QTest::newRow("Auto-Update focus, help off") << "chkAutoUpdate" << "focus" << true << false << "";
        QTest::newRow("Exit focus") << "cmdQuit" << "focus" << true << true << "5a58abd.htm";
        QTest::newRow("Exit clicked") << "cmdQuit" << "click" << true << true << "5a58abd.htm";
        QTest::newRow("Exit focus, help off") << "cmdQuit" << "focus" << true << false << "";
        QTest::newRow("count label") << "lblMReceived" << "click" << true << true << "5a5868a.htm";
        QTest::newRow("count label, help off") << "lblMReceived" << "click" << true << false << "";
        QTest::newRow("time label") << "lblLChecked" << "click" << true << true << "5a5868a.htm";
        QTest::newRow("Last Checked caption") << "lblLastChecked" << "click" << true << true << "5a57d4d.htm";
        QTest::newRow("countdown bar") << "ProgressBar1" << "click" << true << true << "5a58a67.htm";
        QTest::newRow("countdown bar, help off") << "ProgressBar1" << "click" << true << false << "";
        QTest::newRow("interval click") << "txtInterval" << "click" << true << true << "5a58a67.htm";
        QTest::newRow("interval right press") << "txtInterval" << "rightpress" << true << true << "5a58a67.htm";
        // A disabled control opens nothing even with help on; this row differs from the "interval
        // click" row only in that flag.
        QTest::newRow("interval disabled") << "txtInterval" << "click" << false << true << "";
        QTest::newRow("status log") << "txtOutput" << "click" << true << true << "5a586b5.htm";
        QTest::newRow("status log disabled") << "txtOutput" << "click" << false << true << "";
        // This label opens its page with the switch off too, unlike the controls in the other rows
        // that turn help off.
        QTest::newRow("host name label, help off") << "lblHostName" << "click" << true << false << "5a57d4d.htm";
        QTest::newRow("host name label") << "lblHostName" << "click" << true << true << "5a57d4d.htm";
    }

    void topicMap()
    {
        QFETCH(QString, control);
        QFETCH(QString, action);
        QFETCH(bool, enabled);
        QFETCH(bool, helpOn);
        QFETCH(QString, expected);

        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QVERIFY(f.showActive());
        // The sink is in no topic map row, so starting there makes focusing the control under test
        // a real focus change and leaves the pane on the index.
        QCOMPARE(QApplication::focusWidget(), f.sink);
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        f.mnuView[1]->setChecked(helpOn);
        QCOMPARE(f.help->InteractiveHelpOn(), helpOn);

        auto *c = f.w.findChild<QWidget *>(control);
        QVERIFY(c);
        c->setEnabled(enabled);
        // A scroll area such as the status log takes the mouse on its viewport, a separate child
        // widget, so the click is sent there as a real one would be. Focus still goes to the
        // control itself.
        QWidget *target = c;
        if (auto *area = qobject_cast<QAbstractScrollArea *>(c))
            target = area->viewport();
        if (action == QLatin1String("focus")) {
            c->setFocus(Qt::TabFocusReason);
            QCOMPARE(QApplication::focusWidget(), c);
        } else if (action == QLatin1String("click")) {
            QTest::mouseClick(target, Qt::LeftButton);
        } else {
            QTest::mousePress(target, Qt::RightButton);
        }
        QCOMPARE(f.page(), expected.isEmpty() ? QStringLiteral("index.htm") : expected);
    }

    void updateFocus_data()
    {
        QTest::addColumn<bool>("helpOn");
        QTest::newRow("help on") << true;
        QTest::newRow("help off") << false;
    }

    void updateFocus()
    {
        QFETCH(bool, helpOn);
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QVERIFY(f.showActive());
        f.mnuView[1]->setChecked(helpOn);
        // Loading left the pane on the index, so it is moved away first; otherwise the return to
        // the index below could not be seen.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm")));
        QCOMPARE(f.page(), QStringLiteral("demo2.htm"));

        // First focus in the run: the index page, whatever the switch says.
        QVERIFY(!f.help->HelpHomeShown());
        f.cmdUpdate->setFocus(Qt::TabFocusReason);
        QVERIFY(f.help->HelpHomeShown());
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        if (helpOn) {
            // The Update page was shown first and replaced by the index.
            f.pane()->backward();
            QCOMPARE(f.page(), QStringLiteral("5a58a92.htm"));
        }

        // Later focus: the Update page, only with help on.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm")));
        // Focus has to leave the button first, because setFocus() on a widget that already has it
        // sends no new focus event.
        f.sink->setFocus(Qt::TabFocusReason);
        f.cmdUpdate->setFocus(Qt::BacktabFocusReason);
        QCOMPARE(f.page(), helpOn ? QStringLiteral("5a58a92.htm") : QStringLiteral("demo2.htm"));

        // Focus coming back after a menu closed is no new visit.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm")));
        // The event is sent by hand while the button already has the focus, so the popup reason is
        // what marks it as no visit. The pane is on demo2.htm beforehand, so a wrongly opened page
        // would show.
        QFocusEvent back(QEvent::FocusIn, Qt::PopupFocusReason);
        QApplication::sendEvent(f.cmdUpdate, &back);
        QCOMPARE(f.page(), QStringLiteral("demo2.htm"));
    }

    // Each address with "?" is stopped and flips the Auto-Update highlight instead, so the
    // expected colour depends on how many came before. Here the flips give yellow, plain, yellow,
    // plain, yellow, and the new title at the end clears the last one.
    void questionMarkTogglesHighlight()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        const QColor buttonFace = QApplication::palette().color(QPalette::Button);
        const QColor yellow(255, 255, 0);
        QCOMPARE(f.autoUpdateBackground(), buttonFace);

        const QString index = f.pane()->address();
        f.help->navigate(HelpController::topicAddress(f.help->HelpFilePath(), QStringLiteral("5a58a92.htm?x")));
        QCOMPARE(f.pane()->address(), index);
        QCOMPARE(f.autoUpdateBackground(), yellow);
        f.help->navigate(index + QStringLiteral("?again"));
        QCOMPARE(f.autoUpdateBackground(), buttonFace);

        // A link of a local page, taken relative to it.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo1.htm")));
        const QString demo1 = f.pane()->address();
        // The signal is emitted by hand in place of a click on a link, so this covers the route
        // from the pane's links as well as direct navigate() calls.
        emit f.pane()->anchorClicked(QUrl(QStringLiteral("demo1.htm?highlight")));
        QCOMPARE(f.pane()->address(), demo1);
        QCOMPARE(f.autoUpdateBackground(), yellow);

        // "?" wins over "*": stopped, no message.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm?a*b")));
        QCOMPARE(f.pane()->address(), demo1);
        QVERIFY(cap.messages.isEmpty());
        QCOMPARE(f.autoUpdateBackground(), buttonFace);
        // Switched on again so that the next two steps can tell keeping the highlight from
        // clearing it.
        f.help->navigate(demo1 + QStringLiteral("?on"));
        QCOMPARE(f.autoUpdateBackground(), yellow);

        // The same title keeps the highlight, another title clears it.
        f.help->navigate(demo1 + QStringLiteral("#top"));
        QCOMPARE(f.autoUpdateBackground(), yellow);
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm")));
        QCOMPARE(f.page(), QStringLiteral("demo2.htm"));
        QCOMPARE(f.autoUpdateBackground(), buttonFace);
    }

    void asteriskShowsAddressThenDemo1()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        const QString address = HelpAddress::programFile(QStringLiteral("demo2.htm*note"));
        f.help->navigate(address);
        // The message is the complete address between two exclamation marks, so it ends in
        // "demo2.htm*note!". The pane then goes to demo1.htm, although the address named
        // demo2.htm.
        QCOMPARE(cap.messages, QStringList {QLatin1Char('!') + address + QLatin1Char('!')});
        QCOMPARE(cap.messageCaptions, QStringList {QStringLiteral("Ordenix Server")});
        QCOMPARE(f.pane()->address(), HelpAddress::programFile(QStringLiteral("demo1.htm")));
        QCOMPARE(f.pane()->title(), QStringLiteral("Ordenix Demonstration Page 1"));
    }

    // The history is index.htm, 5a58bea.htm, 5a586b5.htm, so two Back clicks reach the index and a
    // third has nowhere to go. Had the click's focus opened Back's own topic, 5a58ae8.htm, the
    // first step back would only have undone that and left 5a586b5.htm showing.
    void backAndHome()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QVERIFY(f.showActive());
        f.help->ShowHelpTopic(QStringLiteral("5a58bea.htm"));
        f.help->ShowHelpTopic(QStringLiteral("5a586b5.htm"));

        // Clicking Back takes the focus without stepping into its own page.
        QTest::mouseClick(f.help->btnBack(), Qt::LeftButton);
        QCOMPARE(f.page(), QStringLiteral("5a58bea.htm"));
        QTest::mouseClick(f.help->btnBack(), Qt::LeftButton);
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        QTest::mouseClick(f.help->btnBack(), Qt::LeftButton);   // no earlier page
        QCOMPARE(f.page(), QStringLiteral("index.htm"));

        f.help->ShowHelpTopic(QStringLiteral("5a57f26.htm"));
        QTest::mouseClick(f.help->btnHome(), Qt::LeftButton);
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        // Home adds the index as a new step and keeps the history, so Back returns to the page
        // that Home left.
        QTest::mouseClick(f.help->btnBack(), Qt::LeftButton);
        QCOMPARE(f.page(), QStringLiteral("5a57f26.htm"));
    }

    // The same topic is asked for with the switch off and then on, so only the switch can account
    // for the different pages.
    void showHelpTopicFollowsSwitch()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        f.mnuView[1]->setChecked(false);
        f.help->ShowHelpTopic(QStringLiteral("5a57f26.htm"));
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        f.mnuView[1]->setChecked(true);
        f.help->ShowHelpTopic(QStringLiteral("5a57f26.htm"));
        QCOMPARE(f.page(), QStringLiteral("5a57f26.htm"));
        QCOMPARE(f.pane()->title(), QStringLiteral("Properties"));
    }

    void viewerMissing_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("installerStarts");
        // True only when the offer is accepted and the installer starts; a failed start leaves the
        // program running.
        QTest::addColumn<bool>("ends");
        QTest::addColumn<QString>("message");   // part of the message shown, or empty

        QTest::newRow("No") << false << true << false << "";
        QTest::newRow("Yes") << true << true << true << "";
        QTest::newRow("Yes, installer fails") << true << false << false << "could not be started";
    }

    void viewerMissing()
    {
        QFETCH(bool, answer);
        QFETCH(bool, installerStarts);
        QFETCH(bool, ends);
        QFETCH(QString, message);

        // A path with no library behind it makes the viewer check fail. It must be set before the
        // loading steps run, and cleanup() removes it again.
        qputenv("ORDENIX_CHMLIB", "/nonexistent/libchm.so.1");
        effects.promptAnswer = answer;
        effects.installerStarts = installerStarts;
        HelpFixture f(effects);
        // Widgets inside a hidden window always report isVisible() as false, so without this the
        // checks for a visible pane and buttons in the "Yes" row would fail.
        f.w.show();
        f.help->formLoadHelpSteps();

        // Compared to the letter, including the two bare carriage returns that separate the
        // paragraphs.
        const QString prompt = QStringLiteral(
            "The Interactive Help feature of Ordenix has been disabled, because this feature requires Microsoft "
            "Internet Explorer 4.0 to be loaded on your PC. If you have Internet Explorer 3.02, you can install "
            "the Microsoft HTML Help to provide the same functionality. \r\rIf you have Internet Explorer 3.02, "
            "and would like to be able to use Interactive Help, click Yes to install now. After installation, "
            "you will have to restart your PC.");
        QCOMPARE(cap.prompts, QStringList {prompt});
        QCOMPARE(cap.promptCaptions, QStringList {QStringLiteral("Corvane Ordenix")});

        if (answer)
            QCOMPARE(cap.started, QStringList {HelpController::installerPath()});
        QCOMPARE(cap.ended, ends ? 1 : 0);
        if (message.isEmpty()) {
            QVERIFY(cap.messages.isEmpty());
        } else {
            QCOMPARE(cap.messages.size(), 1);
            QVERIFY2(cap.messages[0].contains(message), qPrintable(cap.messages[0]));
        }

        // The pane is switched off and the window narrowed when the program goes on without a
        // viewer: after No, and after an installer that did not start. When the program is ending,
        // the layout and the switch stay as they were.
        const bool narrow = !ends;
        // At 1440 twips to the inch, 5280 twips are 352 pixels on a 96 dpi screen. The list also
        // proves that the width is requested once, not repeatedly.
        QCOMPARE(f.widths, narrow ? QList<int> {5280} : QList<int> {});
        QCOMPARE(f.mnuView[1]->isEnabled(), !narrow);
        QCOMPARE(f.mnuView[1]->isChecked(), !narrow);
        QCOMPARE(f.help->helpWindow()->isVisible(), !narrow);
        QCOMPARE(f.help->btnHome()->isVisible(), !narrow);
        QCOMPARE(f.help->btnBack()->isVisible(), !narrow);
        QCOMPARE(f.help->InteractiveHelpOn(), !narrow);
    }

    // The rows separate the two reactions. The viewer-missing number brings only the offer, the
    // other negative number brings the offer and a message, and 53 and zero bring only a message.
    void loadFailures_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("prompted");
        QTest::addColumn<QString>("message");

        // The value does not fit a signed 32-bit int, so the cast makes it -2147467259.
        QTest::newRow("viewer missing") << int(0x80004005) << "Unspecified error" << true << "";
        // Two spaces stand before 53 because a number that is not negative keeps a blank where the
        // minus sign would be. The row for -2146697211 therefore has one space, and the row for
        // zero has two again.
        QTest::newRow("file not found") << 53 << "File not found: /opt/x/ordenixd.chm" << false
                                        << "Ordenix Main Form Load Error  53: File not found: /opt/x/ordenixd.chm";
        QTest::newRow("other component failure") << -2146697211 << "Automation error" << true
                                                 << "Ordenix Main Form Load Error -2146697211: Automation error";
        QTest::newRow("zero") << 0 << "Unknown" << false << "Ordenix Main Form Load Error  0: Unknown";
    }

    void loadFailures()
    {
        QFETCH(int, number);
        QFETCH(QString, description);
        QFETCH(bool, prompted);
        QFETCH(QString, message);

        HelpFixture f(effects);
        // The handler is called directly, so no real load failure is needed. promptAnswer is still
        // false from init(), which means an offer here is always answered with No.
        f.help->handleLoadFailure(number, description);
        QCOMPARE(cap.prompts.size(), prompted ? 1 : 0);
        QCOMPARE(cap.messages, message.isEmpty() ? QStringList {} : QStringList {message});
        if (!message.isEmpty())
            QCOMPARE(cap.messageCaptions, QStringList {QStringLiteral("Ordenix Server")});
        // After No the pane is off whenever the prompt came.
        QCOMPARE(f.widths, prompted ? QList<int> {5280} : QList<int> {});
    }

    // Where nothing supplies an ID, as for the Exit button and the Contents item, F1 is expected
    // to fall back to the index page.
    void contextHelp_data()
    {
        QTest::addColumn<QString>("where");   // control, "dialog", or "menu index:item"
        QTest::addColumn<QString>("expected");

        QTest::newRow("Auto-Update") << "chkAutoUpdate" << "5a58bea.htm";
        QTest::newRow("Properties: unencrypted-login box") << "dialog:box" << "5a58c15.htm";
        QTest::newRow("control without ID") << "cmdQuit" << "index.htm";
        QTest::newRow("Properties dialog") << "dialog" << "5a57f26.htm";
        QTest::newRow("File > Properties") << "0:mnuFile(0)" << "5a57f26.htm";
        QTest::newRow("File > Exit") << "0:mnuFile(1)" << "5a58abd.htm";
        QTest::newRow("View > Message Details") << "1:mnuView(0)" << "5a57f7c.htm";
        QTest::newRow("View > Interactive Help") << "1:mnuView(1)" << "5a57f7c.htm";
        QTest::newRow("Help > Contents (no ID)") << "2:mnuHelp(0)" << "index.htm";
    }

    void contextHelp()
    {
        QFETCH(QString, where);
        QFETCH(QString, expected);

        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        // The IDs must be in place before F1 is pressed, since the key looks for the ID of what is
        // focused or highlighted. The dialog below is not part of the fixture, so it gets its IDs
        // by hand.
        f.help->SetContextIDs();
        QVERIFY(f.showActive());

        // Tested before the colon, because "dialog:box" contains one too and would otherwise be
        // split as a menu row.
        if (where.startsWith(QLatin1String("dialog"))) {
            // As the Properties dialog carries its IDs: the dialog's own,
            // and one on its unencrypted-login box.
            QDialog dlg(&f.w);
            dlg.setProperty("helpContextId", 1000000208);
            auto *edit = new QLineEdit(&dlg);
            auto *box = new QCheckBox(QStringLiteral("Allow login without encryption"), &dlg);
            box->setProperty("helpContextId", 1000000432);
            auto *layout = new QVBoxLayout(&dlg);
            layout->addWidget(edit);
            layout->addWidget(box);
            dlg.show();
            dlg.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&dlg));
            // The edit has no ID of its own, so F1 on it must find the one on the dialog around
            // it. The box has its own, which must win over the dialog's.
            QWidget *focus = where.endsWith(QLatin1String(":box")) ? static_cast<QWidget *>(box) : edit;
            focus->setFocus();
            QTest::keyClick(focus, Qt::Key_F1);
        } else if (where.contains(QLatin1Char(':'))) {
            // For example "1:mnuView(0)" splits into "1", the index into menus, and "mnuView(0)",
            // the object name of the action.
            const QStringList parts = where.split(QLatin1Char(':'));
            QMenu *menu = f.menus[parts[0].toInt()];
            // popup() returns at once, where exec() would block until the menu closed and the key
            // could never be sent.
            menu->popup(f.w.mapToGlobal(QPoint(10, 10)));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            // F1 in an open menu asks about the highlighted item, so one has to be made active
            // before the key is sent.
            menu->setActiveAction(f.w.findChild<QAction *>(parts[1]));
            QTest::keyClick(menu, Qt::Key_F1);
            // Asking for help must also close the menu, not leave it open over the viewer.
            QVERIFY(!menu->isVisible());
        } else {
            auto *c = f.w.findChild<QWidget *>(where);
            c->setFocus(Qt::TabFocusReason);
            QTest::keyClick(c, Qt::Key_F1);
        }
        // F1 answers in the separate viewer window, not in the pane, so the address is read from
        // the viewer's own browser.
        auto *viewer = qobject_cast<HelpViewer *>(f.help->helpViewer());
        QVERIFY(viewer);
        QVERIFY(viewer->isVisible());
        QCOMPARE(viewer->browser()->address(), HelpController::topicAddress(f.help->HelpFilePath(), expected));
    }

    // The controller drives the items it was given, not whatever carries
    // their names.
    void itemsNotNames()
    {
        HelpFixture f(effects);
        // All four get the same new name before the loading steps and SetContextIDs() run, so a
        // lookup by the old names in either would find nothing.
        for (QObject *item : std::initializer_list<QObject *>{f.cmdQuit, f.cmdUpdate, f.chkAutoUpdate, f.mnuView[1]})
            item->setObjectName(QStringLiteral("renamed"));
        f.help->formLoadHelpSteps();
        f.help->SetContextIDs();
        QVERIFY(f.showActive());

        f.cmdUpdate->setFocus(Qt::TabFocusReason);   // first visit: the index
        QVERIFY(f.help->HelpHomeShown());
        f.cmdQuit->setFocus(Qt::TabFocusReason);
        QCOMPARE(f.page(), QStringLiteral("5a58abd.htm"));
        f.mnuView[1]->setChecked(false);
        QVERIFY(!f.help->InteractiveHelpOn());

        // Interactive help is off by now, yet F1 must still open the viewer: the switch governs
        // what the pane follows, not context help.
        f.chkAutoUpdate->setFocus(Qt::TabFocusReason);
        QTest::keyClick(f.chkAutoUpdate, Qt::Key_F1);
        auto *viewer = qobject_cast<HelpViewer *>(f.help->helpViewer());
        QVERIFY(viewer);
        QCOMPARE(viewer->browser()->address(),
                 HelpController::topicAddress(f.help->HelpFilePath(), QStringLiteral("5a58bea.htm")));
    }

    void contentsAndUnknownContext()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        f.help->showContext(1000000416);
        auto *viewer = qobject_cast<HelpViewer *>(f.help->helpViewer());
        QVERIFY(viewer);
        QCOMPARE(viewer->browser()->title(), QStringLiteral("Auto-Update"));
        f.help->showContents();
        QCOMPARE(viewer->browser()->title(), QStringLiteral("Ordenix Server Help"));
        // The viewer already shows the contents page here, so the check holds whether an unknown
        // ID opens that page again or leaves it alone.
        f.help->showContext(123);
        QCOMPARE(viewer->browser()->title(), QStringLiteral("Ordenix Server Help"));
        QCOMPARE(f.help->helpViewer(), viewer);   // one viewer window, reused
    }

    void contextHelpWithoutViewer()
    {
        // The loading steps are not run here, so no install offer comes up and the single message
        // comes from the request for contents itself. It names the path set here, and no viewer
        // window may be left behind.
        qputenv("ORDENIX_CHMLIB", "/nonexistent/libchm.so.1");
        HelpFixture f(effects);
        f.help->showContents();
        QVERIFY(!f.help->helpViewer());
        QCOMPARE(cap.messages, QStringList {QStringLiteral(
            "Help cannot be shown: the help viewer library /nonexistent/libchm.so.1 is not installed.")});
    }
};

// Supplies a main() that creates the QApplication the widgets need and runs the private slots as
// tests. The .moc file is included below because the Q_OBJECT class is defined in a .cpp file, not
// in a header.
QTEST_MAIN(tst_HelpController)
#include "tst_help_controller.moc"
