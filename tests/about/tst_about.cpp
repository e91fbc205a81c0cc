/*
 * Opens the about box over a hidden main window and checks its texts, flags, geometry,
 * accessibility tree, keys and clicks. Each test, and each row of a table test, gets a new main
 * window from init(), opens the box through open() and ends in cleanup(). The box is held in a
 * QPointer because a key or click may delete it mid-test; closed() runs the queued deletes and
 * then looks at that pointer. In the geometry and accessibility tables a row's tag is the
 * control's object name, so the two must be renamed together.
 */
#include "about/frmSplash.h"
#include "about/Pictures.h"
#include "common/Twips.h"
#include "version.h"

#include <QAccessible>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

namespace {

// Every interface below `root` in the accessibility tree, depth first.
QList<QAccessibleInterface *> descendants(QAccessibleInterface *root)
{
    QList<QAccessibleInterface *> all;
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface *child = root->child(i);
        // An interface may return null for an index below childCount(); the recursion would
        // dereference it.
        if (!child)
            continue;
        // The child goes in before its own subtree, which gives the depth-first order. Qt's
        // accessibility cache owns the interfaces, so the caller must not delete them.
        all << child << descendants(child);
    }
    return all;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, and init() and cleanup() run around each row, not once per function.
class AboutTest : public QObject
{
    Q_OBJECT

private:
    // Lives from init() to cleanup(). It starts hidden, so its being visible later shows that
    // closing the box was acted on.
    QWidget *m_main = nullptr;

    // Opens a fresh box over a hidden main window.
    QPointer<frmSplash> open()
    {
        m_main->hide();
        QPointer<frmSplash> box = frmSplash::showAbout(m_main);
        // A box that is not exposed in time comes back as null; the tests check for that with
        // QVERIFY before they touch the box.
        if (!QTest::qWaitForWindowExposed(box))
            return nullptr;
        return box;
    }

    // True when the box was closed (and is gone once deferred deletes ran).
    static bool closed(QPointer<frmSplash> &box)
    {
        // No event loop runs between two lines of a test, so a queued delete would stay queued and
        // the pointer would still be set after a successful close. Naming DeferredDelete also
        // takes in the deletes queued at the current loop level.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return box.isNull();
    }

private slots:
    void init()
    {
        // Without a parent, so cleanup() has to delete it.
        m_main = new QWidget;
        m_main->resize(300, 200);
    }
    void cleanup()
    {
        // Runs after a failed test as well, since a failing check only returns from the test
        // function. The flush at the end keeps deletes queued by this test from running during the
        // next one.
        delete m_main;
        m_main = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void showsVersionInformation()
    {
        QPointer<frmSplash> box = open();
        QVERIFY(box);
        QCOMPARE(box->lblVersion->text(), QStringLiteral("Version 1.1.4"));
        // Two decimal digits for each of the lower parts: 1 * 10000 + 1 * 100 + 4 = 10104. The
        // macros must therefore agree with the text on the label.
        QCOMPARE(ORDENIX_VERSION_MAJOR * 10000 + ORDENIX_VERSION_MINOR * 100 + ORDENIX_VERSION_PATCH, 10104);
        QCOMPARE(box->lblCompanyProduct->text(), QStringLiteral(ORDENIX_COMPANY_NAME));
        QCOMPARE(box->lblProductName->text(), QStringLiteral("Ordenix Server"));
        QCOMPARE(box->lblPlatform->text(), QStringLiteral("Windows NT/95"));
        QCOMPARE(box->lblCopyright->text(), QStringLiteral(ORDENIX_COPYRIGHT));
        QCOMPARE(box->lblWarning->text(), QStringLiteral(ORDENIX_TRADEMARK));
        QVERIFY(box->lblCompany->isHidden());
        QVERIFY(!box->Picture1->pixmap().isNull());
        QVERIFY(box->btnOK->isVisible());
        QCOMPARE(box->btnOK->text(), QStringLiteral("&OK"));
        QVERIFY(!ordenixIcon().isNull());
    }

    void windowKind()
    {
        QPointer<frmSplash> box = open();
        QVERIFY(box);
        QVERIFY(box->isWindow());
        QCOMPARE(box->windowModality(), Qt::NonModal);
        QVERIFY(box->windowFlags().testFlag(Qt::FramelessWindowHint));
        // Opening again while open only brings the same box forward.
        QCOMPARE(frmSplash::showAbout(m_main), box.data());
        // Every control can be found by its accessible name.
        const auto widgets = box->findChildren<QWidget *>();
        // The search goes through all levels and includes hidden widgets, so the hidden lblCompany
        // needs a name too.
        for (QWidget *w : widgets)
            QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
        // No text is cut off: the labels fit their text and the frame.
        const QRect frame = box->Frame1->rect();
        for (QLabel *l : box->Frame1->findChildren<QLabel *>()) {
            if (l->isHidden())
                continue;
            // geometry() is relative to the label's parent, so it can be held against the frame's
            // own rect for labels that stand directly in the frame.
            QVERIFY2(frame.contains(l->geometry()), qPrintable(l->objectName()));
            if (!l->text().isEmpty()) {
                const QSize need = l->sizeHint();
                // A wrapping label is judged by the height its text needs at the width it has; any
                // other label must offer the full size hint in both directions.
                QVERIFY2(l->wordWrap() ? l->height() >= l->heightForWidth(l->width())
                                       : l->width() >= need.width() && l->height() >= need.height(),
                         qPrintable(l->objectName()));
            }
        }
    }

    void designPlaces_data()
    {
        // Where each control stands in the frame, in twips. "drawn": exactly
        // there; "centre", "right": as large as its text, centred on the drawn
        // place or at its right edge, at its top; "lines": the drawn width,
        // top and at least the drawn height; "lines up": the same, keeping the
        // bottom edge.
        QTest::addColumn<QRect>("twips");
        QTest::addColumn<QString>("fit");
        // The rows sized by their text have height 0: designPlaces() uses only the top and the
        // centre or right edge of their drawn place.
        QTest::newRow("lblCompanyProduct") << QRect(2355, 465, 2445, 0) << "centre";
        QTest::newRow("lblProductName") << QRect(2595, 900, 1965, 0) << "centre";
        QTest::newRow("lblPlatform") << QRect(5580, 2340, 1275, 0) << "right";
        QTest::newRow("lblVersion") << QRect(5970, 2700, 885, 0) << "right";
        QTest::newRow("lblCopyright") << QRect(4560, 3060, 2415, 255) << "lines";
        QTest::newRow("lblCompany") << QRect(4560, 3270, 2415, 255) << "drawn";
        QTest::newRow("lblWarning") << QRect(150, 3660, 6855, 195) << "lines up";
        QTest::newRow("Picture1") << QRect(120, 1680, 3375, 1455) << "drawn";
        QTest::newRow("btnOK") << QRect(5760, 480, 1095, 375) << "drawn";
    }
    void designPlaces()
    {
        QFETCH(QRect, twips);
        QFETCH(QString, fit);
        QPointer<frmSplash> box = open();
        QVERIFY(box);
        QCOMPARE(box->Frame1->geometry(), Twips::rect(150, 60, 7080, 4050));
        // The tag is the object name. Only direct children are searched, because geometry() is
        // relative to the parent and the table counts from the frame's corner.
        auto *w = box->Frame1->findChild<QWidget *>(QLatin1String(QTest::currentDataTag()),
                                                    Qt::FindDirectChildrenOnly);
        QVERIFY(w);
        // The table uses QRect merely to carry four numbers in twips; after this conversion
        // everything is compared in pixels.
        const QRect drawn = Twips::rect(twips.x(), twips.y(), twips.width(), twips.height());
        const QRect at = w->geometry();
        if (fit == QLatin1String("drawn")) {
            QCOMPARE(at, drawn);
        } else if (fit == QLatin1String("centre") || fit == QLatin1String("right")) {
            QCOMPARE(at.top(), drawn.top());
            // The 2 extra pixels of width belong to the placing rule; labelNameFollowsText()
            // expects the same margin after a change of text.
            QCOMPARE(at.size(), w->sizeHint() + QSize(2, 0));
            // The right edge must match exactly. A centre may be off by one pixel, since an odd
            // difference between two widths cannot be halved.
            if (fit == QLatin1String("right"))
                QCOMPARE(at.right(), drawn.right());
            else
                QVERIFY2(qAbs(at.center().x() - drawn.center().x()) <= 1, qPrintable(QString::number(at.x())));
        } else {
            // The text may need more height than was drawn. The label then grows downwards for
            // "lines" and upwards for "lines up", so only one of the two edges is fixed.
            QCOMPARE(at.left(), drawn.left());
            QCOMPARE(at.width(), drawn.width());
            QVERIFY(at.height() >= drawn.height());
            if (fit == QLatin1String("lines"))
                QCOMPARE(at.top(), drawn.top());
            else
                QCOMPARE(at.bottom(), drawn.bottom());
        }
    }

    // What assistive technology is told about each control: role, name,
    // description, access key, and whether it is shown.
    void accessibility_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("accelerator");
        QTest::addColumn<bool>("shown");
        const int label = QAccessible::StaticText;
        QTest::newRow("lblCompanyProduct") << label << QStringLiteral(ORDENIX_COMPANY_NAME) << "" << true;
        QTest::newRow("lblProductName") << label << "Ordenix Server" << "" << true;
        QTest::newRow("lblPlatform") << label << "Windows NT/95" << "" << true;
        QTest::newRow("lblVersion") << label << "Version 1.1.4" << "" << true;
        QTest::newRow("lblCopyright") << label << QStringLiteral(ORDENIX_COPYRIGHT) << "" << true;
        QTest::newRow("lblWarning") << label << QStringLiteral(ORDENIX_TRADEMARK) << "" << true;
        // Empty and hidden: the name of its row stands in for the text.
        QTest::newRow("lblCompany") << label << "Company" << "" << false;
        QTest::newRow("Picture1") << int(QAccessible::Graphic) << "Ordenix Server logo" << "" << true;
        // The default button: Enter presses it.
        QTest::newRow("btnOK") << int(QAccessible::Button) << "OK" << "Enter" << true;
        QTest::newRow("Frame1") << int(QAccessible::Grouping) << "About" << "" << true;
    }
    void accessibility()
    {
        QFETCH(int, role);
        QFETCH(QString, name);
        QFETCH(QString, accelerator);
        QFETCH(bool, shown);
        QPointer<frmSplash> box = open();
        QVERIFY(box);
        // Searched through all levels, unlike in designPlaces(), because Frame1 is itself a row
        // here and the other controls lie inside it.
        auto *w = box->findChild<QWidget *>(QLatin1String(QTest::currentDataTag()));
        QVERIFY(w);
        QAccessibleInterface *root = QAccessible::queryAccessibleInterface(box.data());
        QVERIFY(root);
        QCOMPARE(root->text(QAccessible::Name), QStringLiteral("About Ordenix Server"));
        // Published in the box's tree, not only reachable from the widget.
        QAccessibleInterface *iface = nullptr;
        // Hidden widgets must be in the tree as well: the lblCompany row expects an interface
        // whose state is invisible.
        for (QAccessibleInterface *i : descendants(root))
            if (i->object() == w)
                iface = i;
        QVERIFY(iface);
        QCOMPARE(int(iface->role()), role);
        QCOMPARE(iface->text(QAccessible::Name), name);
        QCOMPARE(iface->text(QAccessible::Accelerator), accelerator);
        QCOMPARE(!iface->state().invisible, shown);
        // Ties the name to the text really on the label, not just to the table. An empty label is
        // left out, as its name comes from its row.
        if (auto *l = qobject_cast<QLabel *>(w); l && !l->text().isEmpty())
            QCOMPARE(iface->text(QAccessible::Name), l->text());
        // The ampersand only marks the access key, so the text "&OK" must be announced as "OK".
        if (auto *b = qobject_cast<QPushButton *>(w))
            QCOMPARE(iface->text(QAccessible::Name), QString(b->text()).remove(QLatin1Char('&')));
    }

    // A label's accessible name follows its text, and the label is placed
    // for its new text.
    void labelNameFollowsText_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("right-aligned, longer") << "lblVersion" << "Version 12.345.6789" << "Version 12.345.6789";
        QTest::newRow("centred") << "lblProductName" << "Ordenix" << "Ordenix";
        // Once emptied, the label takes the name of its row, as lblCompany does from the start.
        QTest::newRow("emptied") << "lblPlatform" << "" << "Platform";
    }
    void labelNameFollowsText()
    {
        QFETCH(QString, label);
        QFETCH(QString, text);
        QFETCH(QString, name);
        QPointer<frmSplash> box = open();
        QVERIFY(box);
        auto *l = box->findChild<QLabel *>(label);
        QVERIFY(l);
        // Taken before the change: the kept edge or centre can only be judged against the old
        // place.
        const QRect before = l->geometry();
        // Set through the box and not with QLabel::setText(), because name and place have to
        // change along with the text.
        box->setLabelText(l, text);
        QCOMPARE(l->text(), text);
        QCOMPARE(QAccessible::queryAccessibleInterface(l)->text(QAccessible::Name), name);
        // Placed again by the rule of its row (designPlaces): its size is
        // its new text's, the edge or centre it keeps is unchanged.
        QCOMPARE(l->size(), l->sizeHint() + QSize(2, 0));
        QCOMPARE(l->y(), before.y());
        if (l->alignment() & Qt::AlignRight)
            QCOMPARE(l->geometry().right(), before.right());
        else
            QVERIFY(qAbs(l->geometry().center().x() - before.center().x()) <= 1);
        box->close();
    }

    // Keys that type a character close the box, and so do Enter, Escape and Backspace; a modifier,
    // arrow or function key leaves it open. With onButton set the key goes to OK, so the rule must
    // also hold where the button sees the key first.
    void closingKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("onButton");
        QTest::addColumn<bool>("closes");
        QTest::newRow("letter") << int(Qt::Key_A) << false << true;
        QTest::newRow("digit on OK") << int(Qt::Key_7) << true << true;
        QTest::newRow("punctuation") << int(Qt::Key_Comma) << false << true;
        QTest::newRow("space") << int(Qt::Key_Space) << false << true;
        QTest::newRow("enter on OK") << int(Qt::Key_Return) << true << true;
        QTest::newRow("escape on OK") << int(Qt::Key_Escape) << true << true;
        QTest::newRow("escape") << int(Qt::Key_Escape) << false << true;
        QTest::newRow("backspace") << int(Qt::Key_Backspace) << false << true;
        QTest::newRow("shift") << int(Qt::Key_Shift) << true << false;
        QTest::newRow("arrow") << int(Qt::Key_Left) << true << false;
        QTest::newRow("arrow on box") << int(Qt::Key_Down) << false << false;
        QTest::newRow("F5") << int(Qt::Key_F5) << true << false;
    }
    void closingKeys()
    {
        QFETCH(int, key);
        QFETCH(bool, onButton);
        QFETCH(bool, closes);
        QPointer<frmSplash> box = open();
        QVERIFY(box);
        // The cast gives both branches a common pointer type. The key is sent straight to the
        // chosen widget, wherever the focus is.
        QTest::keyClick(onButton ? static_cast<QWidget *>(box->btnOK) : box.data(), Qt::Key(key));
        // In the closing rows box is null after this call, so it is touched again only behind the
        // null check below.
        QCOMPARE(closed(box), closes);
        // Closing asks the main window to show itself.
        QCOMPARE(m_main->isVisible(), closes);
        if (box)
            box->close();
    }

    void clicks_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("closes");
        // Labels and the picture take a click without closing the box; the bare frame and OK close
        // it.
        QTest::newRow("product name") << QStringLiteral("lblProductName") << false;
        QTest::newRow("logo") << QStringLiteral("Picture1") << false;
        QTest::newRow("version") << QStringLiteral("lblVersion") << false;
        QTest::newRow("bare frame") << QStringLiteral("Frame1") << true;
        QTest::newRow("OK") << QStringLiteral("btnOK") << true;
    }
    void clicks()
    {
        QFETCH(QString, target);
        QFETCH(bool, closes);
        QPointer<frmSplash> box = open();
        QVERIFY(box);
        QWidget *w = box->findChild<QWidget *>(target);
        QVERIFY(w);
        if (target == QLatin1String("Frame1")) {
            // Below the logo, left of the notices: no control there.
            const QPoint bare = box->Picture1->geometry().bottomLeft() + QPoint(4, 4);
            // Guards the row itself: if a changed layout put a control at this point, the click
            // would no longer stand for one on the bare frame.
            QVERIFY(!box->Frame1->childAt(bare));
            QTest::mouseClick(box->Frame1, Qt::LeftButton, {}, bare);
        } else {
            QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        }
        QCOMPARE(closed(box), closes);
        if (box)
            box->close();
    }
};

// Supplies main() with the QApplication that widgets need. The moc file is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(AboutTest)
#include "tst_about.moc"
