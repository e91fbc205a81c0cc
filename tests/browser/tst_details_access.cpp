// The message details window as keyboard users, assistive technology and a
// small screen meet it: what each control publishes through QAccessible,
// the navigation bar by keyboard, and the windows kept inside the screen.
// The test runs on two offscreen screens of its own: a small one (where the
// window opens) and a large one beside it.
#include "browser/DetailsControls.h"
#include "browser/MessageRecordSet.h"
#include "browser/OriginalSource.h"
#include "browser/newFrmMail.h"
#include "common/Compression.h"
#include "common/Twips.h"
#include "config/MailSettings.h"
#include "store/ArchiveDatabase.h"
#include "store/MessageOriginals.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QWindow>
#include <QtTest>

#include "FixtureSql.h"

namespace {

// Connection name that run() hands to runOnFixture(). cleanup() removes the connection again,
// because the next test works on another database file under the same name.
const QString kFixture = QStringLiteral("fixture");
// The two rectangles touch without overlapping: the small screen covers x 0 to 639 and the large
// one starts at 640. main() writes them into the platform's configuration, while initTestCase()
// and availableOn() look for exactly these geometries. The points in originalSourceWindow_data()
// are chosen to fit them, so change them together.
const QRect kSmallScreen(0, 0, 640, 400);
const QRect kLargeScreen(640, 0, 1280, 1024);

QSqlQuery run(const QString &path, const QString &sql, const QVariantList &binds = {})
{
    return runOnFixture(kFixture, path, sql, binds);
}

// One message as fillArchive() stores it and as the tests later expect to read it. The date goes
// into MessageRecvDate, and an empty mailCC is stored as NULL.
struct Row {
    QString mailTo, mailFrom, mailCC, subject, date, body;
};

// The order matters: a row number in the window is an index into this list, and in a fresh archive
// the message IDs follow as index + 1. The second entry alone has a copy address, which gives
// publishedControls() a Copy value to compare.
const QList<Row> kRows = {
    {"ann@example.org", "bob@example.com", "", "First", "Tue, 15 Dec 2026 10:00:00", "First body"},
    {"cy@example.org", "dee@example.com", "eve@example.org", "Second", "Wed, 16 Dec 2026 11:00:00", "Second body"},
    {"fay@example.org", "gus@example.com", "", "Third", "Thu, 17 Dec 2026 12:00:00", "Third body"},
};

const QByteArray kOriginal = "Subject: First\r\nFrom: bob@example.com\r\n\r\nFirst body\r\n";

// Needs an archive whose Messages table exists and is empty. The rows are inserted in list order,
// so kRows[0] gets ID 1, the ID under which the original is stored below.
void fillArchive(const QString &path)
{
    for (const Row &r : kRows) {
        run(path,
            QStringLiteral("INSERT INTO Messages (MailTo, MailFrom, MailCC, Subject, MessageHeader, Category,"
                           " DomainTo, DomainFrom, MessageBody, MessageRecvDate, MessageSendDate, ReturnPath,"
                           " Attachment, RecvDate) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
            {r.mailTo, r.mailFrom, r.mailCC.isEmpty() ? QVariant() : QVariant(r.mailCC), r.subject,
             QStringLiteral("Header"), QStringLiteral("No Category"), QStringLiteral("example.org"),
             QStringLiteral("example.com"), r.body, r.date, QStringLiteral("Date Unknown"),
             QStringLiteral("<a@example.com>"), QVariant(), QStringLiteral("2026-12-15 10:00:00")});
    }
    // These statements have to run before the insert that follows, which writes into
    // MessageOriginals.
    for (const QString &sql : messageOriginalsStatements())
        run(path, sql);
    // Size is the length before compression, while Data holds the zstd bytes. Message 1 is the one
    // message given an original, so a test that opens the source window has to stay on the first
    // row.
    run(path, QStringLiteral("INSERT INTO MessageOriginals (MessageID, Size, Codec, Data) VALUES (?,?,?,?)"),
        {1, kOriginal.size(), QStringLiteral("zstd"), Compression::zstdCompress(kOriginal)});
}

// Gives null for a null widget, so a control name that matches nothing ends in a failed check and
// not in a crash. Qt keeps ownership of the interface; callers must not delete it.
QAccessibleInterface *published(QWidget *w)
{
    return w ? QAccessible::queryAccessibleInterface(w) : nullptr;
}

// Finds the screen by its full geometry and returns the part of it that windows may use. With no
// match the result is a null rectangle, which contains nothing, so the containment checks built on
// it fail.
QRect availableOn(const QRect &screen)
{
    for (const QScreen *s : QGuiApplication::screens()) {
        if (s->geometry() == screen)
            return s->availableGeometry();
    }
    return {};
}

} // namespace

// Qt Test runs init() and cleanup() around each test function, and around each data row of one.
// Every run therefore starts with its own archive file and no window; a test opens the window with
// openForm() and leaves closing it to cleanup().
class DetailsAccessTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_path;
    // A guarded pointer: it turns null if the window is destroyed by other means, and the delete
    // in cleanup() then does nothing.
    QPointer<newFrmMail> m_form;

    // Returns null when a step fails, so callers check the result before using it. The window
    // stays in m_form even then, and cleanup() deletes it. Pass true for tests about keyboard
    // focus: QApplication::focusWidget() gives null while no window of the program is active.
    newFrmMail *openForm(bool active = false)
    {
        // Has to be set before the window is built, so that the window works on this test's
        // archive.
        mailSettings().DatabasePath = m_path;
        m_form = new newFrmMail;
        m_form->show();
        if (!QTest::qWaitForWindowExposed(m_form))
            return nullptr;
        if (active) {
            m_form->activateWindow();
            if (!QTest::qWaitForWindowActive(m_form))
                return nullptr;
        }
        // Tests read the fields after this has succeeded, and call takeAnswers() again after each
        // move to another row.
        if (!m_form->recordSet()->takeAnswers())
            return nullptr;
        return m_form;
    }

    // The control of the window named `name`: one of its own or a button of
    // the navigation bar.
    QWidget *controlNamed(const QString &name) const
    {
        // "Caption" is a name used by the test table alone; the label is fetched through the bar's
        // accessor. Other names are object names, searched for through all levels below the
        // window.
        if (name == QLatin1String("Caption"))
            return m_form->Data1->captionLabel();
        return m_form->findChild<QWidget *>(name);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The screens this test set up for itself (see main()).
        QList<QRect> screens;
        for (const QScreen *s : QGuiApplication::screens())
            screens << s->geometry();
        // A skip here skips the whole test program, since the checks of position and size depend
        // on these two rectangles.
        if (!screens.contains(kSmallScreen) || !screens.contains(kLargeScreen))
            QSKIP("The test's own offscreen screens are not there (another platform was chosen).");
    }
    void init()
    {
        // The counter outlives the single run, giving archive1.db, archive2.db and so on in the
        // shared temporary folder, so no run sees rows that an earlier one changed or deleted.
        static int n = 0;
        m_path = m_dir.filePath(QStringLiteral("archive%1.db").arg(++n));
        QCOMPARE(createArchiveCommand(m_path), 0);
        fillArchive(m_path);
    }
    void cleanup()
    {
        // The window goes first, then whatever was left to deleteLater(), and the fixture's
        // connection last. The tests keep no query returned by run(), so none of theirs is still
        // using the connection when it is removed.
        delete m_form;
        // Carries out pending deleteLater() calls at once; otherwise they would wait for an event
        // loop and could run during the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QSqlDatabase::removeDatabase(kFixture);
    }

    // -----------------------------------------------------------------------
    // What each control publishes, on the second of the three messages.

    void publishedControls_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("label"); // the caption's object name, if any
        // Kept as int because a value streamed into a data row must have exactly the type its
        // column was declared with. For the same reason the roles written out further down are
        // wrapped in int().
        const int edit = QAccessible::EditableText, button = QAccessible::Button, text = QAccessible::StaticText;
        // Stands for "publishes nothing" in the text columns and "has no caption" in the label
        // column. QString compares null and empty as equal, so either satisfies the check.
        const QString none;
        QTest::newRow("date") << "MailDate" << edit << "Date" << kRows[1].date << none << "lblGeneric4";
        QTest::newRow("to") << "MailTo" << edit << "To" << kRows[1].mailTo << none << "lblGeneric1";
        QTest::newRow("from") << "MailFrom" << edit << "From" << kRows[1].mailFrom << none << "lblGeneric3";
        QTest::newRow("copy") << "MailCopy" << edit << "Copy" << kRows[1].mailCC << none << "lblGeneric2";
        QTest::newRow("subject") << "Subject" << edit << "Subject" << kRows[1].subject << none << "lblGeneric0";
        QTest::newRow("message text") << "MessageText" << edit << "Message text" << kRows[1].body << none << none;
        QTest::newRow("search box")
            << "txtSearch" << edit << "Search" << QString()
            << "Words, \"phrases\", prefix*, from: to: cc: subject: category:, has:attachment, before: after:"
               " on: YYYY-MM-DD, -word, OR, ( )"
            << none;
        // The window is moved to row 1 before the comparison, and the published number counts from
        // 1: hence "Message 2 of 3".
        QTest::newRow("position") << "Caption" << text << "Message position" << "Message 2 of 3"
                                  << "Message 2 of 3" << none;
        QTest::newRow("first") << "First" << button << "First message" << none << "First record" << none;
        QTest::newRow("previous") << "Previous" << button << "Previous message" << none << "Previous record"
                                  << none;
        QTest::newRow("next") << "Next" << button << "Next message" << none << "Next record" << none;
        QTest::newRow("last") << "Last" << button << "Last message" << none << "Last record" << none;
        QTest::newRow("close") << "ExitButton" << button << "Close" << none << none << none;
        QTest::newRow("save attachment")
            << "cmdSaveAttachment" << button << "Save Attachment As" << none
            << "Save the chosen attachment to a file" << none;
        QTest::newRow("open attachment")
            << "cmdOpenAttachment" << button << "Open Attachment" << none
            << "Open the chosen attachment with the program of your desktop" << none;
        QTest::newRow("form toggle") << "Toolbar0" << int(QAccessible::CheckBox) << "Form" << none
                                     << "Show or hide the message text" << none;
        QTest::newRow("list toggle") << "Toolbar1" << int(QAccessible::CheckBox) << "List" << none
                                     << "Show or hide the message list" << none;
        // A list and a table give their name as their value.
        QTest::newRow("attachments") << "lstAttachments" << int(QAccessible::Tree) << "Attachments" << "Attachments"
                                     << none << none;
        QTest::newRow("messages") << "DBGrid1" << int(QAccessible::Table) << "Messages" << "Messages" << none
                                  << none;
        // The caption seen from its own side: it has a name but no label. That it labels its field
        // is checked in the rows of the fields themselves.
        QTest::newRow("date caption") << "lblGeneric4" << text << "Date" << none << none << none;
    }
    void publishedControls()
    {
        QFETCH(QString, control);
        QFETCH(int, role);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, description);
        QFETCH(QString, label);
        newFrmMail *f = openForm();
        QVERIFY(f);
        // Rows count from 0, so this is the second message, the one the table takes from kRows[1].
        QVERIFY(f->moveTo(1));
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QWidget *w = controlNamed(control);
        QAccessibleInterface *a = published(w);
        QVERIFY2(a && a->isValid(), qPrintable(control));
        QCOMPARE(int(a->role()), role);
        QCOMPARE(a->text(QAccessible::Name), name);
        QCOMPARE(a->text(QAccessible::Value), value);
        QCOMPARE(a->text(QAccessible::Description), description);
        // In the window's tree: its parent's children include it.
        QAccessibleInterface *parent = a->parent();
        QVERIFY(parent);
        // indexOfChild() gives -1 for an interface that the parent does not list.
        QVERIFY(parent->indexOfChild(a) >= 0);
        // A field is labelled by its caption, and the caption labels it.
        QStringList labels;
        for (const auto &[other, relation] : a->relations(QAccessible::Label))
            labels << other->object()->objectName();
        // Whole lists are compared, so an extra label fails as much as a missing one. For MailDate
        // the list must be exactly lblGeneric4; for txtSearch it must be empty.
        QCOMPARE(labels, label.isEmpty() ? QStringList() : QStringList{label});
        if (!label.isEmpty()) {
            QAccessibleInterface *caption = published(controlNamed(label));
            // Exactly one relation: a caption that also labelled a second field would fail here,
            // even if the field's own side were right.
            QCOMPARE(caption->relations(QAccessible::Labelled).size(), 1);
            QCOMPARE(caption->relations(QAccessible::Labelled).constFirst().first->object(),
                     static_cast<QObject *>(w));
        }
    }

    void buttonsFocusableByTabOnly()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        for (QToolButton *b : {f->Data1->firstButton, f->Data1->previousButton, f->Data1->nextButton,
                               f->Data1->lastButton}) {
            // Tab reaches such a button, but a mouse click does not give it the focus.
            // clickLeavesTheFocus() checks the effect of this.
            QCOMPARE(b->focusPolicy(), Qt::TabFocus);
            QAccessibleInterface *a = published(b);
            QVERIFY(a->state().focusable);
            QVERIFY(a->actionInterface());
            // Assistive technology presses a button through this named action, without a key or
            // mouse event.
            QVERIFY(a->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        }
    }

    // -----------------------------------------------------------------------
    // The navigation bar by keyboard.

    void tabThroughTheBar()
    {
        newFrmMail *f = openForm(true);
        QVERIFY(f);
        f->DBGrid1->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f->DBGrid1));
        // The expected tab order, starting from the message list. Moving a control in the window's
        // tab chain means changing this list too.
        const QList<QWidget *> forwards = {f->Data1->firstButton, f->Data1->previousButton, f->Data1->nextButton,
                                           f->Data1->lastButton, f->ExitButton};
        for (QWidget *expected : forwards) {
            // The key goes to whatever has the focus now, so each step starts where the last one
            // ended and a wrong stop shows at once.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), expected);
            // The focus is told to assistive technology.
            QVERIFY(published(expected)->state().focused);
        }
        // The focus is already on Close, the last entry, so the walk back starts one before it:
        // the first Shift+Tab must land on the Last button. After First, one more step returns to
        // the list.
        for (auto it = forwards.crbegin() + 1; it != forwards.crend(); ++it) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QCOMPARE(QApplication::focusWidget(), *it);
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f->DBGrid1));
    }

    void keysPressTheButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        // Both rows count from 0: with three messages, 0 is the first and 2 the last.
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        const int none = Qt::NoModifier, keypad = Qt::KeypadModifier;
        QTest::newRow("Space on Next") << "Next" << int(Qt::Key_Space) << none << 0 << 1;
        QTest::newRow("Return on Next") << "Next" << int(Qt::Key_Return) << none << 0 << 1;
        // The keypad's Enter is a different key code from Return and arrives with the keypad
        // modifier, so it needs a row of its own.
        QTest::newRow("keypad Enter on Next") << "Next" << int(Qt::Key_Enter) << keypad << 1 << 2;
        QTest::newRow("Return on Last") << "Last" << int(Qt::Key_Return) << none << 0 << 2;
        QTest::newRow("Space on Previous") << "Previous" << int(Qt::Key_Space) << none << 2 << 1;
        QTest::newRow("Return on First") << "First" << int(Qt::Key_Return) << none << 2 << 0;
        // From and to are equal where the key must leave the row alone: here because row 2 is the
        // last, below because Shift is held.
        QTest::newRow("Return on Next at the end") << "Next" << int(Qt::Key_Return) << none << 2 << 2;
        QTest::newRow("Shift+Return presses nothing") << "Next" << int(Qt::Key_Return) << int(Qt::ShiftModifier)
                                                      << 0 << 0;
    }
    void keysPressTheButtons()
    {
        QFETCH(QString, button);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, from);
        QFETCH(int, to);
        newFrmMail *f = openForm(true);
        QVERIFY(f);
        // The window opens on row 0, so a move is needed for the other starting rows alone.
        if (from != 0) {
            QVERIFY(f->moveTo(from));
            QVERIFY(f->recordSet()->takeAnswers());
        }
        auto *b = f->Data1->findChild<QToolButton *>(button);
        QVERIFY(b);
        b->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(b));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(f->currentRow(), to);
        // New fields are taken when the row has changed. Where it has not, the comparisons below
        // show that the old ones still stand.
        if (to != from)
            QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), kRows[to].subject);
        // For example, row 2 must read "Message 3 of 3".
        QCOMPARE(f->Data1->position(), QStringLiteral("Message %1 of 3").arg(to + 1));
        // The key stays with the button: the window is still there and the
        // focus where it was.
        QVERIFY(f->isVisible());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(b));
    }

    void clickLeavesTheFocus()
    {
        newFrmMail *f = openForm(true);
        QVERIFY(f);
        f->DBGrid1->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f->DBGrid1));
        // The click has to move to the next row and still leave the focus in the list, so someone
        // using the mouse on the bar can go on with the keyboard in the list.
        QTest::mouseClick(f->Data1->nextButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers());
        QCOMPARE(f->currentRow(), 1);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f->DBGrid1));
    }

    void focusFrameShown()
    {
        // The button Tab has reached looks different from itself without
        // the focus.
        newFrmMail *f = openForm(true);
        QVERIFY(f);
        QToolButton *b = f->Data1->firstButton;
        f->DBGrid1->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f->DBGrid1));
        // Converted to QImage because images can be compared by their pixels. This picture must be
        // taken before Tab reaches the button.
        const QImage without = b->grab().toImage();
        QTest::keyClick(f->DBGrid1, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(b));
        const QImage with = b->grab().toImage();
        // Equal sizes are required first, so that the difference found next lies in what is drawn
        // and not in the dimensions.
        QCOMPARE(with.size(), without.size());
        QVERIFY(with != without);
    }

    // -----------------------------------------------------------------------
    // Values that change.

    void positionFollowsTheRows()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        QLabel *caption = f->Data1->captionLabel();
        // Fetched once and read again after each change, so the interface has to report the
        // present value and not the one from when it was created.
        QAccessibleInterface *a = published(caption);
        QCOMPARE(a->text(QAccessible::Value), QStringLiteral("Message 1 of 3"));
        // The caption keeps its text.
        QCOMPARE(caption->text(), QStringLiteral("Data1"));
        QTest::mouseClick(f->Data1->lastButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers());
        QCOMPARE(a->text(QAccessible::Value), QStringLiteral("Message 3 of 3"));
        // A message deleted under the window: the rows are counted again.
        run(m_path, QStringLiteral("DELETE FROM Messages WHERE ID = 2"));
        // Going to First and then Next crosses the gap left by message 2. The next row is now
        // "Third", at position 2 of 2.
        QTest::mouseClick(f->Data1->firstButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers());
        QTest::mouseClick(f->Data1->nextButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers());
        QCOMPARE(f->Subject->text(), QStringLiteral("Third"));
        QCOMPARE(a->text(QAccessible::Value), QStringLiteral("Message 2 of 2"));
        QCOMPARE(caption->text(), QStringLiteral("Data1"));
        // An empty archive.
        run(m_path, QStringLiteral("DELETE FROM Messages"));
        QVERIFY(f->refresh());
        // The result is not checked here; the published text decides the test.
        f->recordSet()->takeAnswers();
        QCOMPARE(a->text(QAccessible::Value), QStringLiteral("No messages"));
    }

    void searchNoteWhole()
    {
        // The note beside the search box publishes all of itself, however
        // little of it the window has room to show.
        newFrmMail *f = openForm();
        QVERIFY(f);
        // Made narrow on purpose, so that the note does not fit in its label.
        f->resize(Twips::toPx(2400), f->height());
        // The bracket is never closed, which gives the window something to say beside the search
        // box.
        f->txtSearch->setText(QStringLiteral("(unclosed"));
        f->startSearch();
        const QString note = f->lblSearchCount->accessibleDescription();
        QVERIFY(!note.isEmpty());
        // Guards the test itself: if the label showed the full note, the checks below could not
        // tell the published text from the visible one.
        QVERIFY2(f->lblSearchCount->text() != note, "the note is shown whole; the window is too wide");
        QAccessibleInterface *a = published(f->lblSearchCount);
        QCOMPARE(int(a->role()), int(QAccessible::StaticText));
        QCOMPARE(a->text(QAccessible::Name), QStringLiteral("Search result"));
        QCOMPARE(a->text(QAccessible::Value), note);
        QCOMPARE(a->text(QAccessible::Description), note);
    }

    // -----------------------------------------------------------------------
    // Inside the screen.

    void detailsWindowOnTheSmallScreen()
    {
        // Its design is taller than the small screen: it opens at its
        // designed place, made only as low as the screen, frame and all.
        newFrmMail *f = openForm();
        QVERIFY(f);
        const QRect available = availableOn(kSmallScreen);
        const QMargins frame = f->frameMargins();
        // Without a frame, the comparisons of frameGeometry() would say nothing about whether
        // title bar and borders fit on the screen.
        QVERIFY2(!frame.isNull(), "the offscreen windows have a frame");
        QVERIFY2(available.contains(f->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4").arg(f->frameGeometry().x()).arg(f->frameGeometry().y())
                                .arg(f->frameGeometry().width()).arg(f->frameGeometry().height())));
        // The height must equal the screen's available height exactly, while the width and left
        // edge keep their designed values: the window gives way in one direction only.
        QCOMPARE(f->frameGeometry().height(), available.height());
        QCOMPARE(f->frameGeometry().width(), Twips::toPx(newFrmMail::DesignWidth));
        QCOMPARE(f->frameGeometry().x(), Twips::toPx(2595));
        // Its bar and Close are inside it.
        QVERIFY(f->Data1->geometry().bottom() < f->height());
        // The button's position is mapped to the window, as its own coordinates are relative to
        // its parent. This point lies one pixel below the button, so it may equal the window's
        // height; QRect::bottom() in the line before is the last pixel inside, so there the
        // comparison is strict.
        QVERIFY(f->ExitButton->mapTo(f, QPoint(0, f->ExitButton->height())).y() <= f->height());
    }

    void originalSourceWindow_data()
    {
        QTest::addColumn<QPoint>("detailsAt"); // the details window's frame
        QTest::addColumn<QRect>("screen");
        // A negative x means "do not move": the window stays where it opened.
        QTest::newRow("designed place, small screen") << QPoint(-1, -1) << kSmallScreen;
        QTest::newRow("lower on the small screen") << QPoint(180, 100) << kSmallScreen;
        QTest::newRow("large screen") << QPoint(900, 100) << kLargeScreen;
        // From here 520 pixels remain to the right edge at 1920 and 324 to the bottom at 1024, so
        // a window centred over this one may have to be shifted to stay on the screen.
        QTest::newRow("bottom right of the large screen") << QPoint(1400, 700) << kLargeScreen;
    }
    void originalSourceWindow()
    {
        QFETCH(QPoint, detailsAt);
        QFETCH(QRect, screen);
        newFrmMail *f = openForm();
        QVERIFY(f);
        if (detailsAt.x() >= 0)
            f->move(detailsAt);
        // Retried because a move may take effect after the call returns. The centre of the frame
        // has to be on the expected screen before the source window is opened.
        QTRY_VERIFY(screen.contains(f->frameGeometry().center()));
        // The window is still on the first row, the message that has a stored original.
        f->viewOriginal();
        auto *viewer = f->findChild<OriginalSourceViewer *>();
        QVERIFY(viewer);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        QVERIFY(viewer->text()->toPlainText().startsWith(QStringLiteral("Subject: First")));
        // A window of its own that belongs to the details window.
        QCOMPARE(viewer->parentWidget(), static_cast<QWidget *>(f));
        QVERIFY(viewer->isWindow());
        QVERIFY(!viewer->isModal());
        QVERIFY(viewer->windowHandle());
        QCOMPARE(viewer->windowHandle()->transientParent(), f->windowHandle());
        // Wholly inside the details window's screen; as large as it opens
        // where that screen has room, else as large as the screen.
        const QRect available = availableOn(screen);
        const QRect outer = viewer->frameGeometry();
        QVERIFY2(available.contains(outer), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                           .arg(outer.x()).arg(outer.y())
                                                           .arg(outer.width()).arg(outer.height())));
        const QSize opening = OriginalSourceViewer::openingSize();
        // What the frame adds around the contents. The available area has to hold contents and
        // frame together, so this is subtracted from it before the contents' size is compared.
        const QSize frameSize = outer.size() - viewer->size();
        QCOMPARE(viewer->width(), std::min(opening.width(), available.width() - frameSize.width()));
        // Width and height are limited separately: a screen may be wide enough for the opening
        // width and still cut the height.
        QCOMPARE(viewer->height(), std::min(opening.height(), available.height() - frameSize.height()));
        // Centred over the details window where the screen lets it be.
        const QRect over = f->frameGeometry();
        // The place the viewer would take with its present size if the screen had no edges. It is
        // demanded exactly when that place fits; otherwise the containment check above is what
        // counts.
        QRect centred(QPoint(), outer.size());
        centred.moveCenter(over.center());
        if (available.contains(centred))
            QCOMPARE(outer, centred);
        // The viewer is a child of the details window and removes itself from it here, so
        // cleanup() does not delete it a second time.
        delete viewer;
    }
};

// Written by hand because the platform's configuration must be in place before QApplication is
// constructed, which is when the platform plugin is loaded.
int main(int argc, char **argv)
{
    // Two screens of the test's own on the offscreen platform: a small one
    // at the origin, where the details window's designed place is, and a
    // large one to its right.
    QTemporaryDir configDir;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // A platform chosen by the caller is left alone, as is "offscreen" with options of its own. If
    // the two screens are then absent, initTestCase() skips the tests.
    if (configDir.isValid() && (platform.isEmpty() || platform == "offscreen")) {
        QFile config(configDir.filePath(QStringLiteral("screens.json")));
        if (config.open(QIODevice::WriteOnly)) {
            // Fixed at 96 dpi with a pixel ratio of 1, so that no scaling comes between the
            // configured rectangles and the geometries the tests compare.
            auto screen = [](const char *name, const QRect &r) {
                return QStringLiteral("{\"name\": \"%1\", \"x\": %2, \"y\": %3, \"width\": %4, \"height\": %5,"
                                      " \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}")
                    .arg(QLatin1String(name)).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
            };
            config.write(QStringLiteral("{\"screens\": [%1, %2]}")
                             .arg(screen("Small", kSmallScreen), screen("Large", kLargeScreen))
                             .toUtf8());
            // Closing writes out what is still buffered, so the plugin finds the complete file
            // when it reads it.
            config.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName().toLocal8Bit());
        }
    }
    // Declared after configDir and therefore destroyed before it, so the configuration file exists
    // for as long as the application does.
    QApplication app(argc, argv);
    DetailsAccessTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_details_access.moc"
