// The help pane's behaviour in a main window: topic map, Update focus rule,
// "?" and "*" addresses, Back and Home, the viewer check and context help.
#include "HelpFixture.h"

#include "help/HelpAddress.h"
#include "help/HelpViewer.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Every interface below `root` in the accessibility tree, depth first.
QList<QAccessibleInterface *> descendants(QAccessibleInterface *root)
{
    // Pre-order: a child is appended before its own subtree, so a root with children A (holding
    // A1) and B gives A, A1, B. The root itself is not in the list, and a leaf gives an empty
    // list.
    QList<QAccessibleInterface *> all;
    for (int i = 0; i < root->childCount(); ++i) {
        // An index below childCount() may still yield a null interface; skipping it here keeps
        // null out of the list and out of the recursion.
        if (QAccessibleInterface *child = root->child(i))
            all << child << descendants(child);
    }
    return all;
}

// The point of `browser`'s window on the link to `href` (scrolled into view).
QPoint linkPoint(QTextBrowser *browser, const QString &href)
{
    // Walks the document's text blocks and the fragments in them, and takes the first fragment
    // whose anchor matches. A link split by formatting has several fragments, and the first of
    // them is enough for a click.
    for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // The comparison is with the href as written in the page, so callers pass a relative
            // name such as "5a58a92.htm", not a full topic address.
            if (!fragment.charFormat().isAnchor() || fragment.charFormat().anchorHref() != href)
                continue;
            QTextCursor cursor(browser->document());
            // Aims at the middle of the link text: a fragment at position 40 with length 10 puts
            // the cursor at 45, well away from the neighbouring text.
            cursor.setPosition(fragment.position() + fragment.length() / 2);
            browser->setTextCursor(cursor);
            // Scrolling has to come before cursorRect(), whose result is in viewport coordinates
            // and changes with the scroll position.
            browser->ensureCursorVisible();
            const QRect caret = browser->cursorRect(cursor);
            // Mapped from the viewport to the top-level window, because clickThroughWindow() takes
            // window coordinates.
            return browser->viewport()->mapTo(browser->window(), caret.center());
        }
    }
    // No such link. The point lies outside a window's rect(), so the callers' contains() check
    // fails before they click.
    return QPoint(-1, -1);
}

// A click as the window system delivers it: through the window, where a
// modal window's blocking applies (a click sent to a widget skips it).
void clickThroughWindow(QWidget *window, QPoint at)
{
    // windowHandle() is null until the native window exists, so `window` must be a top-level
    // widget that has been shown.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
}

// What FakeEffects has recorded. It is kept in one struct so that init() can clear it with a
// single assignment; a text and its caption share the same index in their two lists.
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
    // The reply askToInstall() gives: true stands for Yes. It has to be set before the call that
    // leads to the prompt.
    bool promptAnswer = false;
    bool installerStarts = true;

    // Returns at once instead of opening a dialog, so a test never waits for a user. The parent
    // widget is not recorded.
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
    // The program is recorded before the outcome is returned, so a start that is told to fail
    // still shows up in `started`.
    bool startInstaller(const QString &program) override
    {
        cap.started << program;
        return installerStarts;
    }
    // Only counts the request. The process runs on, which lets viewerMissing() inspect the window
    // after the program would have ended.
    void endProgram() override { ++cap.ended; }
};

} // namespace

// Tests of the help controller against recorded effects. Each test function builds its own
// HelpFixture, so pages, history and the first-focus flag start afresh, while the one `effects`
// object is shared and reset by init(). A test usually runs the load steps, drives the widgets and
// then compares the page shown or the recorded calls.
class tst_HelpController : public QObject
{
    Q_OBJECT

    FakeEffects effects;
    // Shorthand for the record inside `effects`. It is declared after `effects` because members
    // are initialized in order of declaration, and init() assigns through it, so it stays bound to
    // the same object.
    Captured &cap = effects.cap;

private slots:
    // Qt Test calls this before each test function and again before each data row, so rows do not
    // see what earlier rows recorded.
    void init()
    {
        cap = Captured();
        effects.promptAnswer = false;
        effects.installerStarts = true;
    }

    // Runs after each test or row, also when a check has failed and returned early. A variable
    // left set would make the later tests run without a viewer library.
    void cleanup()
    {
        qunsetenv("ORDENIX_CHMLIB");
    }

    // The normal start: the help file is found in the program folder, its index is the first page,
    // and neither a prompt nor a message appears.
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

    // Each row names a widget by its object name, what is done to it, and the page that must
    // follow. The rows with help off or the control disabled expect the index to stay, except the
    // host name label, which shows its page even with help off.
    void topicMap_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("action");   // focus, click, rightpress
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("helpOn");
        QTest::addColumn<QString>("expected");   // empty: the pane stays on the index

        QTest::newRow("Back focus") << "btnBack" << "focus" << true << true << "5a58ae8.htm";
        QTest::newRow("Back focus, help off") << "btnBack" << "focus" << true << false << "";
        // Home and Back share one topic page, so the focus on either leads to 5a58ae8.htm.
        QTest::newRow("Home focus") << "btnHome" << "focus" << true << true << "5a58ae8.htm";
        QTest::newRow("Auto-Update focus") << "chkAutoUpdate" << "focus" << true << true << "5a58bea.htm";
        QTest::newRow("Auto-Update focus, help off") << "chkAutoUpdate" << "focus" << true << false << "";
        QTest::newRow("Exit focus") << "cmdQuit" << "focus" << true << true << "5a58abd.htm";
        QTest::newRow("Exit clicked") << "cmdQuit" << "click" << true << true << "5a58abd.htm";
        QTest::newRow("Exit focus, help off") << "cmdQuit" << "focus" << true << false << "";
        QTest::newRow("count label") << "lblMReceived" << "click" << true << true << "5a5868a.htm";
        QTest::newRow("count label, help off") << "lblMReceived" << "click" << true << false << "";
        QTest::newRow("time label") << "lblLChecked" << "click" << true << true << "5a5868a.htm";
        // The caption leads to another page than the time label lblLChecked: 5a57d4d.htm, the same
        // as the host name label.
        QTest::newRow("Last Checked caption") << "lblLastChecked" << "click" << true << true << "5a57d4d.htm";
        QTest::newRow("countdown bar") << "ProgressBar1" << "click" << true << true << "5a58a67.htm";
        QTest::newRow("countdown bar, help off") << "ProgressBar1" << "click" << true << false << "";
        QTest::newRow("interval click") << "txtInterval" << "click" << true << true << "5a58a67.htm";
        QTest::newRow("interval right press") << "txtInterval" << "rightpress" << true << true << "5a58a67.htm";
        QTest::newRow("interval disabled") << "txtInterval" << "click" << false << true << "";
        QTest::newRow("status log") << "txtOutput" << "click" << true << true << "5a586b5.htm";
        QTest::newRow("status log disabled") << "txtOutput" << "click" << false << true << "";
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

        // The order is load, show, then set the switch. The index is therefore loaded in the
        // help-off rows too, and an empty expectation can be checked against it.
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QVERIFY(f.showActive());
        // The focus must start elsewhere: setFocus() on a widget that already has it sends no
        // focus event, and the focus rows would test nothing.
        QCOMPARE(QApplication::focusWidget(), f.sink);
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        f.mnuView[1]->setChecked(helpOn);
        QCOMPARE(f.help->InteractiveHelpOn(), helpOn);

        auto *c = f.w.findChild<QWidget *>(control);
        QVERIFY(c);
        c->setEnabled(enabled);
        QWidget *target = c;
        // A scroll area receives its mouse events on the viewport, so a click sent to the outer
        // widget would miss the place where a user's click arrives.
        if (auto *area = qobject_cast<QAbstractScrollArea *>(c))
            target = area->viewport();
        if (action == QLatin1String("focus")) {
            c->setFocus(Qt::TabFocusReason);
            // Confirms that the focus really moved. Without this, a row expecting the index could
            // pass only because no focus event came.
            QCOMPARE(QApplication::focusWidget(), c);
        } else if (action == QLatin1String("click")) {
            QTest::mouseClick(target, Qt::LeftButton);
        } else {
            // A press without a release: the page has to change on the press itself.
            QTest::mousePress(target, Qt::RightButton);
        }
        // An empty expectation is turned into the index page, the one checked before the action.
        QCOMPARE(f.page(), expected.isEmpty() ? QStringLiteral("index.htm") : expected);
    }

    void updateFocus_data()
    {
        QTest::addColumn<bool>("helpOn");
        QTest::newRow("help on") << true;
        QTest::newRow("help off") << false;
    }

    // Follows the Update button through its first focus, a later one and one returned by a closing
    // menu. Before each step the pane is put on demo2.htm, so both a change of page and the lack
    // of one can be seen.
    void updateFocus()
    {
        QFETCH(bool, helpOn);
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QVERIFY(f.showActive());
        f.mnuView[1]->setChecked(helpOn);
        // navigate() works with the switch off as well: the help-off row also expects demo2.htm
        // here, unlike with ShowHelpTopic().
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm")));
        QCOMPARE(f.page(), QStringLiteral("demo2.htm"));

        // First focus in the run: the index page, whatever the switch says.
        QVERIFY(!f.help->HelpHomeShown());
        f.cmdUpdate->setFocus(Qt::TabFocusReason);
        // The flag records that the first focus has been used up. From here on the button follows
        // the ordinary rule.
        QVERIFY(f.help->HelpHomeShown());
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        if (helpOn) {
            // The Update page was shown first and replaced by the index.
            f.pane()->backward();
            // The history now reads demo2.htm, 5a58a92.htm, index.htm, so one step back from the
            // index lands on the Update page.
            QCOMPARE(f.page(), QStringLiteral("5a58a92.htm"));
        }

        // Later focus: the Update page, only with help on.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm")));
        // The focus has to leave the button first, or the next setFocus() would be no change and
        // send nothing.
        f.sink->setFocus(Qt::TabFocusReason);
        f.cmdUpdate->setFocus(Qt::BacktabFocusReason);
        QCOMPARE(f.page(), helpOn ? QStringLiteral("5a58a92.htm") : QStringLiteral("demo2.htm"));

        // Focus coming back after a menu closed is no new visit.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm")));
        // Sent by hand because the button still has the focus. Only the reason sets this event
        // apart from the visits above, so it is the reason that must keep demo2.htm in place.
        QFocusEvent back(QEvent::FocusIn, Qt::PopupFocusReason);
        QApplication::sendEvent(f.cmdUpdate, &back);
        QCOMPARE(f.page(), QStringLiteral("demo2.htm"));
    }

    // An address with "?" is a command, not a page: it flips the Auto-Update highlight and leaves
    // the pane where it is. The test follows the colour through on, off, on, off, on, and then
    // through page changes.
    void questionMarkTogglesHighlight()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        // The colour without highlight is read from the palette, since it depends on the style in
        // use.
        const QColor buttonFace = QApplication::palette().color(QPalette::Button);
        const QColor yellow(255, 255, 0);
        QCOMPARE(f.autoUpdateBackground(), buttonFace);

        const QString index = f.pane()->address();
        f.help->navigate(HelpController::topicAddress(f.help->HelpFilePath(), QStringLiteral("5a58a92.htm?x")));
        // The address names another topic, 5a58a92.htm, yet the pane must not move: the "?" stops
        // the navigation before the page is loaded.
        QCOMPARE(f.pane()->address(), index);
        QCOMPARE(f.autoUpdateBackground(), yellow);
        f.help->navigate(index + QStringLiteral("?again"));
        // The second "?" address turns the highlight off again. The text after the mark differs
        // ("x", then "again") and makes no difference.
        QCOMPARE(f.autoUpdateBackground(), buttonFace);

        // A link of a local page, taken relative to it.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo1.htm")));
        const QString demo1 = f.pane()->address();
        // Emitting the signal stands in for a click on a link in the page, whose address comes
        // relative and is taken against demo1.htm.
        emit f.pane()->anchorClicked(QUrl(QStringLiteral("demo1.htm?highlight")));
        QCOMPARE(f.pane()->address(), demo1);
        QCOMPARE(f.autoUpdateBackground(), yellow);

        // "?" wins over "*": stopped, no message.
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm?a*b")));
        QCOMPARE(f.pane()->address(), demo1);
        QVERIFY(cap.messages.isEmpty());
        // This address flipped the highlight as well, from yellow back to the button colour, so
        // the "*" after the "?" had no effect of its own.
        QCOMPARE(f.autoUpdateBackground(), buttonFace);
        f.help->navigate(demo1 + QStringLiteral("?on"));
        QCOMPARE(f.autoUpdateBackground(), yellow);

        // The same title keeps the highlight, another title clears it.
        f.help->navigate(demo1 + QStringLiteral("#top"));
        // A jump to an anchor stays on the page with the same title, so it does not count as
        // leaving it.
        QCOMPARE(f.autoUpdateBackground(), yellow);
        f.help->navigate(HelpAddress::programFile(QStringLiteral("demo2.htm")));
        QCOMPARE(f.page(), QStringLiteral("demo2.htm"));
        QCOMPARE(f.autoUpdateBackground(), buttonFace);
    }

    // An address with "*" is shown to the user between exclamation marks, and the pane then goes
    // to demo1.htm rather than to the demo2.htm named in the address.
    void asteriskShowsAddressThenDemo1()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        const QString address = HelpAddress::programFile(QStringLiteral("demo2.htm*note"));
        f.help->navigate(address);
        QCOMPARE(cap.messages, QStringList {QLatin1Char('!') + address + QLatin1Char('!')});
        QCOMPARE(cap.messageCaptions, QStringList {QStringLiteral("Ordenix Server")});
        QCOMPARE(f.pane()->address(), HelpAddress::programFile(QStringLiteral("demo1.htm")));
        QCOMPARE(f.pane()->title(), QStringLiteral("Ordenix Demonstration Page 1"));
    }

    // Builds the history index, 5a58bea, 5a586b5, walks it back to its start and then checks that
    // Home is itself a step that can be undone.
    void backAndHome()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QVERIFY(f.showActive());
        f.help->ShowHelpTopic(QStringLiteral("5a58bea.htm"));
        f.help->ShowHelpTopic(QStringLiteral("5a586b5.htm"));

        // Clicking Back takes the focus without stepping into its own page.
        QTest::mouseClick(f.help->btnBack(), Qt::LeftButton);
        // Keyboard focus on Back shows its own topic, 5a58ae8.htm (see topicMap). If a mouse click
        // did that too, the step back would start from that page and end on 5a586b5.htm instead.
        QCOMPARE(f.page(), QStringLiteral("5a58bea.htm"));
        QTest::mouseClick(f.help->btnBack(), Qt::LeftButton);
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        QTest::mouseClick(f.help->btnBack(), Qt::LeftButton);   // no earlier page
        QCOMPARE(f.page(), QStringLiteral("index.htm"));

        f.help->ShowHelpTopic(QStringLiteral("5a57f26.htm"));
        QTest::mouseClick(f.help->btnHome(), Qt::LeftButton);
        QCOMPARE(f.page(), QStringLiteral("index.htm"));
        // Home adds the index to the history rather than clearing it, so Back returns to the page
        // shown before Home.
        QTest::mouseClick(f.help->btnBack(), Qt::LeftButton);
        QCOMPARE(f.page(), QStringLiteral("5a57f26.htm"));
    }

    // ShowHelpTopic() obeys the Interactive Help switch: the same call leaves the index in place
    // with the switch off and changes the page with it on.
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

    // The three ways the install offer can end: declined, accepted and started, or accepted with
    // an installer that does not start. Only the second ends the program; only the third shows a
    // message.
    void viewerMissing_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("installerStarts");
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

        // Points the library lookup at a path that does not exist. It is set before the fixture is
        // built, so the controller cannot find the library at any stage; cleanup() removes it.
        qputenv("ORDENIX_CHMLIB", "/nonexistent/libchm.so.1");
        effects.promptAnswer = answer;
        effects.installerStarts = installerStarts;
        HelpFixture f(effects);
        // The window is shown before the load steps because isVisible() is false for children of a
        // hidden window, which would make the visibility checks below meaningless.
        f.w.show();
        f.help->formLoadHelpSteps();

        const QString prompt = QStringLiteral(
            "The Interactive Help feature of Ordenix has been disabled, because this feature requires Microsoft "
            "Internet Explorer 4.0 to be loaded on your PC. If you have Internet Explorer 3.02, you can install "
            "the Microsoft HTML Help to provide the same functionality. \r\rIf you have Internet Explorer 3.02, "
            "and would like to be able to use Interactive Help, click Yes to install now. After installation, "
            "you will have to restart your PC.");
        // Compared as a whole, so a changed word, space or "\r" in the prompt fails the test.
        // Comparing the lists also proves that the user is asked exactly once.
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

        // The pane is turned off whenever the program goes on without the viewer: after No, and
        // after Yes with a failed installer. When the program is to end, nothing in the window is
        // changed.
        const bool narrow = !ends;
        // One single width change to 5280 when the pane is dropped, none otherwise. A second
        // resize would add an entry and fail.
        QCOMPARE(f.widths, narrow ? QList<int> {5280} : QList<int> {});
        QCOMPARE(f.mnuView[1]->isEnabled(), !narrow);
        QCOMPARE(f.mnuView[1]->isChecked(), !narrow);
        QCOMPARE(f.help->helpWindow()->isVisible(), !narrow);
        QCOMPARE(f.help->btnHome()->isVisible(), !narrow);
        QCOMPARE(f.help->btnBack()->isVisible(), !narrow);
        QCOMPARE(f.help->InteractiveHelpOn(), !narrow);
    }

    // Error numbers and their reactions: the negative ones bring the install prompt, 53 and zero
    // do not, and 0x80004005 is the one row that shows no message.
    void loadFailures_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("prompted");
        QTest::addColumn<QString>("message");

        // The value exceeds the range of int, so the conversion yields a negative number,
        // -2147467259. A comparison in the controller has to use the same signed form.
        QTest::newRow("viewer missing") << int(0x80004005) << "Unspecified error" << true << "";
        // A number that is not negative has a space where the minus sign would stand, so two
        // spaces come before 53 here and before the 0 below, but only one before -2146697211.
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
        // Called directly, without formLoadHelpSteps(), so the number and text come from the row
        // and not from a real failure. init() has set the answer to No, the case the width check
        // below relies on.
        f.help->handleLoadFailure(number, description);
        QCOMPARE(cap.prompts.size(), prompted ? 1 : 0);
        QCOMPARE(cap.messages, message.isEmpty() ? QStringList {} : QStringList {message});
        if (!message.isEmpty())
            QCOMPARE(cap.messageCaptions, QStringList {QStringLiteral("Ordenix Server")});
        // After No the pane is off whenever the prompt came.
        QCOMPARE(f.widths, prompted ? QList<int> {5280} : QList<int> {});
    }

    // Context help is looked up by ID, not by the topic map: cmdQuit leads to 5a58abd.htm on
    // focus, but has no ID and so gives the index on F1.
    void contextHelp_data()
    {
        QTest::addColumn<QString>("where");   // control, "dialog", or "menu index:item"
        QTest::addColumn<QString>("expected");

        QTest::newRow("Auto-Update") << "chkAutoUpdate" << "5a58bea.htm";
        // The part after the colon picks the box inside the dialog. contextHelp() tests for
        // "dialog" before it looks for a colon, or this row would be read as a menu entry.
        QTest::newRow("Properties: unencrypted-login box") << "dialog:box" << "5a58c15.htm";
        QTest::newRow("control without ID") << "cmdQuit" << "index.htm";
        QTest::newRow("Properties dialog") << "dialog" << "5a57f26.htm";
        // Split at the colon: "0" is the index into the fixture's menus, and "mnuFile(0)" is the
        // object name of the action, brackets included.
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
        // Gives the main window's controls and menu items their IDs. The dialog below is made by
        // the test and sets its own.
        f.help->SetContextIDs();
        QVERIFY(f.showActive());

        if (where.startsWith(QLatin1String("dialog"))) {
            // As the Properties dialog carries its IDs: the dialog's own,
            // and one on its unencrypted-login box.
            QDialog dlg(&f.w);
            // The line edit gets no ID, so F1 in it has to fall back on the dialog's: 1000000208
            // leads to 5a57f26.htm, while 1000000432 on the box leads to 5a58c15.htm.
            dlg.setProperty("helpContextId", 1000000208);
            auto *edit = new QLineEdit(&dlg);
            auto *box = new QCheckBox(QStringLiteral("Allow login without encryption"), &dlg);
            box->setProperty("helpContextId", 1000000432);
            auto *layout = new QVBoxLayout(&dlg);
            layout->addWidget(edit);
            layout->addWidget(box);
            // show() leaves the dialog non-modal. It is destroyed at the end of this branch,
            // before the viewer is checked, so the viewer must not be one that goes with the
            // dialog.
            dlg.show();
            dlg.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&dlg));
            // The cast gives both arms of the conditional a common type; QCheckBox and QLineEdit
            // pointers do not convert to each other.
            QWidget *focus = where.endsWith(QLatin1String(":box")) ? static_cast<QWidget *>(box) : edit;
            focus->setFocus();
            QTest::keyClick(focus, Qt::Key_F1);
        } else if (where.contains(QLatin1Char(':'))) {
            const QStringList parts = where.split(QLatin1Char(':'));
            QMenu *menu = f.menus[parts[0].toInt()];
            // popup() returns at once, unlike exec(), so the test can go on to choose an item and
            // press F1 in the open menu.
            menu->popup(f.w.mapToGlobal(QPoint(10, 10)));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            menu->setActiveAction(f.w.findChild<QAction *>(parts[1]));
            QTest::keyClick(menu, Qt::Key_F1);
            // F1 must also close the menu, since an open popup would keep grabbing the input meant
            // for the viewer.
            QVERIFY(!menu->isVisible());
        } else {
            auto *c = f.w.findChild<QWidget *>(where);
            c->setFocus(Qt::TabFocusReason);
            QTest::keyClick(c, Qt::Key_F1);
        }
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
        // Renamed before the load steps and SetContextIDs() run. With one name on four items, a
        // lookup by the old name finds nothing, and the checks below could not succeed.
        for (QObject *item : std::initializer_list<QObject *>{f.cmdQuit, f.cmdUpdate, f.chkAutoUpdate, f.mnuView[1]})
            item->setObjectName(QStringLiteral("renamed"));
        f.help->formLoadHelpSteps();
        f.help->SetContextIDs();
        QVERIFY(f.showActive());

        f.cmdUpdate->setFocus(Qt::TabFocusReason);   // first visit: the index
        // The first focus is used up on the Update button; the page that follows for the Exit
        // button then shows that its focus is still connected.
        QVERIFY(f.help->HelpHomeShown());
        f.cmdQuit->setFocus(Qt::TabFocusReason);
        QCOMPARE(f.page(), QStringLiteral("5a58abd.htm"));
        f.mnuView[1]->setChecked(false);
        QVERIFY(!f.help->InteractiveHelpOn());

        // The switch is off by now, so this also shows that F1 help in the viewer does not depend
        // on it.
        f.chkAutoUpdate->setFocus(Qt::TabFocusReason);
        QTest::keyClick(f.chkAutoUpdate, Qt::Key_F1);
        auto *viewer = qobject_cast<HelpViewer *>(f.help->helpViewer());
        QVERIFY(viewer);
        QCOMPARE(viewer->browser()->address(),
                 HelpController::topicAddress(f.help->HelpFilePath(), QStringLiteral("5a58bea.htm")));
    }

    // What assistive technology is told about the help pane's controls
    // and those of the help viewer window.
    void accessibility_data()
    {
        // Name, description and accelerator must match exactly, so an empty cell demands an empty
        // text. The value only has to contain its cell, and an empty cell there accepts whatever
        // value is given.
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("accelerator");
        QTest::addColumn<QString>("value");   // contained in it

        const int text = QAccessible::StaticText;
        const int button = QAccessible::Button;
        QTest::newRow("pane") << "HelpWindow" << text << "Help" << "Ordenix Server Help" << ""
                              << "archives the mail of one POP3 mailbox";
        QTest::newRow("Home") << "btnHome" << button << "Home" << "" << "Alt+H" << "";
        QTest::newRow("Back") << "btnBack" << button << "Back" << "" << "Alt+B" << "";
        QTest::newRow("viewer's page") << "HelpViewerBrowser" << text << "Help" << "Auto-Update" << ""
                                       << "Auto-Update";
        QTest::newRow("viewer's Back") << "HelpViewerBack" << button << "Back" << "" << "Alt+B" << "";
        QTest::newRow("viewer's Contents") << "HelpViewerContents" << button << "Contents" << "" << "Alt+C" << "";
    }

    void accessibility()
    {
        QFETCH(QString, control);
        QFETCH(int, role);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, accelerator);
        QFETCH(QString, value);

        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QVERIFY(f.showActive());
        // Opens the viewer on the Auto-Update page. Its controls exist only from here on, and they
        // are found through f.w because the viewer is a child of the main window.
        f.help->showContext(1000000416);
        auto *w = f.w.findChild<QWidget *>(control);
        QVERIFY(w);
        // Published in its window's tree.
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(w->window());
        QVERIFY(window);
        // The interface is searched for in the window's tree instead of being queried from the
        // widget directly, which would succeed even if the tree did not list the control.
        QAccessibleInterface *iface = nullptr;
        for (QAccessibleInterface *i : descendants(window))
            if (i->object() == w)
                iface = i;
        QVERIFY(iface);
        QCOMPARE(int(iface->role()), role);
        QCOMPARE(iface->text(QAccessible::Name), name);
        QCOMPARE(iface->text(QAccessible::Description), description);
        QCOMPARE(iface->text(QAccessible::Accelerator), accelerator);
        QVERIFY2(iface->text(QAccessible::Value).contains(value), qPrintable(iface->text(QAccessible::Value)));
        QVERIFY(iface->state().focusable);
        QVERIFY(!iface->state().invisible);
    }

    // The page's description is the title of the page shown.
    void accessibleDescriptionFollowsPage()
    {
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        // Fetched once and asked again after each change of page, so the description has to be
        // worked out at the time of the call, as a screen reader needs it.
        QAccessibleInterface *pane = QAccessible::queryAccessibleInterface(f.pane());
        QCOMPARE(pane->text(QAccessible::Description), QStringLiteral("Ordenix Server Help"));
        f.help->ShowHelpTopic(QStringLiteral("5a57f26.htm"));
        QCOMPARE(pane->text(QAccessible::Description), QStringLiteral("Properties"));
        f.help->btnBack()->click();
        QCOMPARE(pane->text(QAccessible::Description), QStringLiteral("Ordenix Server Help"));
    }

    // Tab reaches the pane, Home and Back in the main window's focus chain,
    // and the pane shows that it has the focus.
    void paneInFocusChain()
    {
        // Presses Tab from the sink until the focus returns there, noting the order of widgets
        // reached and whether the pane is outlined with and without the focus.
        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        QVERIFY(f.showActive());
        QCOMPARE(QApplication::focusWidget(), f.sink);

        // Widgets in the order they are first reached. The pane keeps the focus for several Tabs
        // but is entered once, so positions in the list can be compared.
        QWidgetList order;
        bool outlinedWithFocus = false;
        bool outlinedWithout = false;
        const QColor highlight = f.pane()->palette().color(QPalette::Highlight);
        // Samples one pixel on the left edge at half height, where the outline has to run, and
        // compares it with the highlight colour.
        auto outlined = [&] {
            const QImage image = f.pane()->grab().toImage();
            return QColor(image.pixel(0, image.height() / 2)) == highlight;
        };
        // Around once: the pane's links take a Tab each before it lets go.
        for (int i = 0; i < 100; ++i) {
            // Sent to the window rather than to a widget, so it goes wherever the focus is. The
            // bound of 100 ends the loop if the focus never gets back to the sink.
            QTest::keyClick(f.w.windowHandle(), Qt::Key_Tab);
            QWidget *focus = QApplication::focusWidget();
            if (focus == f.pane())
                outlinedWithFocus = outlinedWithFocus || outlined();
            else if (order.contains(f.pane()))
                outlinedWithout = outlinedWithout || outlined();
            if (focus == f.sink)
                break;
            if (!order.contains(focus))
                order << focus;
        }
        // Tells a completed round from a loop that merely ran out of steps.
        QCOMPARE(QApplication::focusWidget(), f.sink);
        const qsizetype pane = order.indexOf(f.pane());
        // Checked first because indexOf() gives -1 when the pane is absent, and the comparisons
        // below would then be made against positions 0 and 1.
        QVERIFY2(pane >= 0, "the pane is not reached by Tab");
        QCOMPARE(order.indexOf(f.help->btnHome()), pane + 1);
        QCOMPARE(order.indexOf(f.help->btnBack()), pane + 2);
        QVERIFY(outlinedWithFocus);
        QVERIFY(!outlinedWithout);
    }

    // exec() makes the dialog application modal and blocks in its own event loop; open() makes it
    // window modal and returns at once. The viewer must be usable in both cases.
    void helpFromModalDialog_data()
    {
        QTest::addColumn<QString>("call");   // F1, button
        QTest::addColumn<bool>("exec");      // exec(), else open(): modal to its window only
        QTest::newRow("F1, exec") << "F1" << true;
        QTest::newRow("Help button, exec") << "button" << true;
        QTest::newRow("F1, open") << "F1" << false;
    }

    // Help asked for inside a modal dialog opens in a window the dialog's
    // modality does not block: its links and buttons work while the dialog
    // is open, and it goes when the dialog closes.
    void helpFromModalDialog()
    {
        QFETCH(QString, call);
        QFETCH(bool, exec);

        HelpFixture f(effects);
        f.help->formLoadHelpSteps();
        f.help->SetContextIDs();
        QVERIFY(f.showActive());

        QDialog dlg(&f.w);
        dlg.setObjectName(QStringLiteral("Properties"));
        dlg.setProperty("helpContextId", 1000000208);
        auto *edit = new QLineEdit(&dlg);
        auto *helpButton = new QPushButton(QStringLiteral("&Help"), &dlg);
        // The main window's help is called for the same ID as the dialog's F1, so both ways must
        // open the same page.
        connect(helpButton, &QPushButton::clicked, f.help, [&f] { f.help->showContext(1000000208); });
        auto *layout = new QVBoxLayout(&dlg);
        layout->addWidget(edit);
        layout->addWidget(helpButton);
        dlg.resize(300, 200);

        // Becomes null by itself when the viewer is deleted, so it can be examined after the
        // dialog has taken the viewer with it.
        QPointer<HelpViewer> viewer;
        // Set as the last step of `inside`. It shows that the checks ran to their end, which
        // exec() returning does not prove.
        bool ran = false;
        auto inside = [&] {
            // A failed check returns from the lambda only. Rejecting the dialog on each way out
            // lets exec() return, where the test would otherwise hang in its event loop.
            auto close = qScopeGuard([&] { dlg.reject(); });
            QVERIFY(QTest::qWaitForWindowActive(&dlg));
            QCOMPARE(QApplication::activeModalWidget(), &dlg);
            if (call == QLatin1String("F1")) {
                edit->setFocus();
                // Sent through the dialog's window, as a real key press would be, so that the
                // modal rules apply to it.
                QTest::keyClick(dlg.windowHandle(), Qt::Key_F1);
            } else {
                clickThroughWindow(&dlg, helpButton->mapTo(&dlg, helpButton->rect().center()));
            }

            viewer = qobject_cast<HelpViewer *>(f.help->helpViewer());
            QVERIFY(viewer);
            // The parent is what frees the viewer from the block: a modal dialog does not block
            // its own child windows. isWindow() confirms that it is still a separate window and
            // not a part of the dialog.
            QCOMPARE(viewer->parentWidget(), &dlg);
            QVERIFY(viewer->isWindow());
            QVERIFY(QTest::qWaitForWindowExposed(viewer));
            const QString properties = HelpController::topicAddress(f.help->HelpFilePath(), QStringLiteral("5a57f26.htm"));
            QCOMPARE(viewer->browser()->address(), properties);
            QVERIFY(viewer->screen()->availableGeometry().contains(viewer->frameGeometry()));

            // The main window's pane stays blocked by the dialog: its link
            // is not followed (the click itself is delivered the same way).
            const QPoint paneLink = linkPoint(f.pane(), QStringLiteral("5a58a92.htm"));
            // Needed before a check that nothing happens: linkPoint() gives (-1, -1) if the link
            // is missing, and a click out there would leave the index in place for the wrong
            // reason.
            QVERIFY(f.w.rect().contains(paneLink));
            clickThroughWindow(&f.w, paneLink);
            QCOMPARE(f.page(), QStringLiteral("index.htm"));

            // The viewer's link is followed, and its Back button works.
            const QPoint link = linkPoint(viewer->browser(), QStringLiteral("5a58c15.htm"));
            QVERIFY(viewer->rect().contains(link));
            clickThroughWindow(viewer, link);
            // The same kind of click that had no effect in the main window works here, so the
            // difference lies in the modality and not in how the click is sent.
            QCOMPARE(viewer->browser()->address(),
                     HelpController::topicAddress(f.help->HelpFilePath(), QStringLiteral("5a58c15.htm")));
            QCOMPARE(viewer->windowTitle(), QStringLiteral("Allow Login Without Encryption - Ordenix Server Help"));
            QPushButton *back = viewer->backButton();
            clickThroughWindow(viewer, back->mapTo(viewer, back->rect().center()));
            QCOMPARE(viewer->browser()->address(), properties);

            // Help asked for again reuses the dialog's viewer.
            QTest::keyClick(dlg.windowHandle(), Qt::Key_F1);
            // The viewer is compared by pointer: the second F1 must not open another window on top
            // of the first.
            QCOMPARE(f.help->helpViewer(), viewer.data());
            ran = true;
        };
        if (exec) {
            // exec() does not return until the dialog closes, so the checks are queued first and
            // run from its event loop.
            QTimer::singleShot(0, &dlg, inside);
            dlg.exec();
        } else {
            dlg.open();
            // open() has already returned, so the checks can be called directly; they wait for the
            // dialog's window themselves.
            inside();
        }
        // A check that fails in the lambda marks the test as failed but leaves only the lambda, so
        // the outer function has to stop here by itself.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(ran);
        QVERIFY(!dlg.isVisible());

        // Closed with the dialog.
        QVERIFY(!viewer || !viewer->isVisible());
        // A deletion put off with deleteLater() waits for a return to the event loop, which does
        // not happen inside a test function. Delivering those events now completes it before the
        // null check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(viewer.isNull());

        // Without a modal window, context help goes to the main window's
        // viewer as before.
        f.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.w));
        f.chkAutoUpdate->setFocus();
        QTest::keyClick(f.w.windowHandle(), Qt::Key_F1);
        auto *mainViewer = qobject_cast<HelpViewer *>(f.help->helpViewer());
        QVERIFY(mainViewer);
        // The parent shows which viewer this is: the earlier one belonged to the dialog and is
        // gone, so a new one has been made for the main window.
        QCOMPARE(mainViewer->parentWidget(), &f.w);
        QCOMPARE(mainViewer->browser()->address(),
                 HelpController::topicAddress(f.help->HelpFilePath(), QStringLiteral("5a58bea.htm")));
    }

    // One viewer window serves a context ID, the contents and an ID that has no topic, one after
    // the other.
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
        // No topic belongs to 123. The contents page must be showing afterwards, with neither an
        // empty page nor an error page in its place.
        f.help->showContext(123);
        QCOMPARE(viewer->browser()->title(), QStringLiteral("Ordenix Server Help"));
        QCOMPARE(f.help->helpViewer(), viewer);   // one viewer window, reused
    }

    // Asking for help without the library gives a message that names the library path and opens no
    // window.
    void contextHelpWithoutViewer()
    {
        qputenv("ORDENIX_CHMLIB", "/nonexistent/libchm.so.1");
        HelpFixture f(effects);
        // The load steps are not run here, so the install prompt plays no part: showContents() has
        // to notice the missing library itself.
        f.help->showContents();
        QVERIFY(!f.help->helpViewer());
        QCOMPARE(cap.messages, QStringList {QStringLiteral(
            "Help cannot be shown: the help viewer library /nonexistent/libchm.so.1 is not installed.")});
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc file has to follow, since
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(tst_HelpController)
#include "tst_help_controller.moc"
