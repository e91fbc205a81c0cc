/*
 * Builds a small main window and hooks a HelpController to it, so tests can act on real widgets
 * and read back what the help pane shows. The constructor makes the controls, then the menus, and
 * hands pointers to them over in a HelpTargets. It does not run the help-loading steps; a test
 * calls those on help when it wants them. Width requests collect in widths, while prompts,
 * messages and program ends go to the HelpEffects, which has to outlive the fixture.
 */
#pragma once
// A minimal main window with the named controls and menus that the help
// controller works on, laid out like the real one. The controller's outside
// effects go to the HelpEffects the test passes in.
#include "help/HelpBrowser.h"
#include "help/HelpController.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

// The pointers to controls, menus and actions own nothing: their objects are children of w,
// directly or further down, and are deleted with it.
struct HelpFixture
{
    QMainWindow w;
    QWidget *client = nullptr;
    QLineEdit *sink = nullptr;   // takes the focus first; in no topic map row
    QPushButton *cmdUpdate = nullptr;
    QPushButton *cmdQuit = nullptr;
    QCheckBox *chkAutoUpdate = nullptr;
    QLineEdit *txtInterval = nullptr;
    QPlainTextEdit *txtOutput = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *lblMReceived = nullptr, *lblLChecked = nullptr, *lblLastChecked = nullptr, *lblHostName = nullptr;
    QMenu *menus[3] = {};
    QAction *mnuFile[2] = {};
    QAction *mnuView[2] = {};
    QAction *mnuHelp[3] = {};
    // Widths the controller asked for, in twips and in order; an empty list means it asked for
    // none.
    QList<int> widths;
    HelpController *help = nullptr;

    explicit HelpFixture(HelpEffects &effects)
    {
        w.setObjectName(QStringLiteral("frmMain"));
        client = new QWidget(&w);
        w.setCentralWidget(client);
        client->setFixedSize(640, 390);

        sink = add<QLineEdit>("txtSink", 330, 330, 60, 20);
        cmdUpdate = add<QPushButton>("cmdUpdate", 248, 328, 89, 25);
        cmdUpdate->setText(QStringLiteral("&Update"));
        cmdQuit = add<QPushButton>("cmdQuit", 536, 352, 89, 25);
        cmdQuit->setText(QStringLiteral("E&xit"));
        chkAutoUpdate = add<QCheckBox>("chkAutoUpdate", 8, 328, 89, 17);
        chkAutoUpdate->setText(QStringLiteral("Auto-Update:"));
        txtInterval = add<QLineEdit>("txtInterval", 96, 328, 81, 19);
        txtInterval->setText(QStringLiteral("2 minutes"));
        txtOutput = add<QPlainTextEdit>("txtOutput", 8, 88, 329, 233);
        progressBar = add<QProgressBar>("ProgressBar1", 0, 368, 337, 9);
        lblMReceived = add<QLabel>("lblMReceived", 16, 40, 113, 17);
        lblLChecked = add<QLabel>("lblLChecked", 160, 40, 161, 17);
        lblLastChecked = add<QLabel>("lblLastChecked", 160, 24, 100, 15);
        lblHostName = add<QLabel>("lblHostName", 16, 60, 100, 15);
        for (QLabel *l : {lblMReceived, lblLChecked, lblLastChecked, lblHostName})
            l->setText(l->objectName());
        // Both start disabled, so a test that clicks them must first set the state it wants.
        txtInterval->setEnabled(false);
        txtOutput->setEnabled(false);

        const char *captions[3] = {"&File", "&View", "&Help"};
        for (int i = 0; i < 3; ++i) {
            menus[i] = w.menuBar()->addMenu(QString::fromLatin1(captions[i]));
            menus[i]->setObjectName(QStringLiteral("mnuMenu(%1)").arg(i));
        }
        mnuFile[0] = item(menus[0], "mnuFile(0)", "&Properties");
        mnuFile[1] = item(menus[0], "mnuFile(1)", "E&xit");
        mnuView[0] = item(menus[1], "mnuView(0)", "&Message Details");
        mnuView[1] = item(menus[1], "mnuView(1)", "Interactive &Help");
        mnuView[1]->setCheckable(true);
        // Checked before the controller exists, so help starts switched on without a toggle
        // reaching the controller.
        mnuView[1]->setChecked(true);
        mnuHelp[0] = item(menus[2], "mnuHelp(0)", "&Contents");
        // The separator takes index 1, which keeps the array index of the last item equal to the 2
        // in its object name.
        mnuHelp[1] = menus[2]->addSeparator();
        mnuHelp[2] = item(menus[2], "mnuHelp(2)", "&About Ordenix...");

        // The window is still hidden, so this only marks the child to focus; the real focus comes
        // once showActive() has activated the window.
        sink->setFocus();
        HelpTargets targets;
        targets.window = &w;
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
        targets.countdown = progressBar;
        targets.interval = txtInterval;
        targets.statusLog = txtOutput;
        targets.hostNameCaption = lblHostName;
        help = new HelpController(targets, [this](int twips) { widths << twips; }, effects);
    }

    // The new widget is a child of client and no layout manages it, so the position is in client
    // coordinates and stays as given. The object name lets tests find it with findChild().
    template <typename T>
    T *add(const char *name, int x, int y, int wd, int ht)
    {
        auto *c = new T(client);
        c->setObjectName(QLatin1String(name));
        c->setGeometry(x, y, wd, ht);
        return c;
    }

    QAction *item(QMenu *menu, const char *name, const char *caption)
    {
        QAction *a = menu->addAction(QString::fromLatin1(caption));
        a->setObjectName(QLatin1String(name));
        return a;
    }

    // Returns false if the window does not become active in time. Focus checks mean nothing
    // without an active window, so callers verify the result first.
    bool showActive()
    {
        w.show();
        w.activateWindow();
        return QTest::qWaitForWindowActive(&w);
    }

    // The cast is unchecked and relies on helpWindow() being a HelpBrowser.
    HelpBrowser *pane() const { return static_cast<HelpBrowser *>(help->helpWindow()); }

    // The page shown in the pane: the part after "::/" of a help file
    // address, or the file name of a file address.
    QString page() const
    {
        const QString a = pane()->address();
        const qsizetype sep = a.indexOf(QLatin1String("::/"));
        if (sep >= 0)
            return a.mid(sep + 3);
        // With no slash lastIndexOf() gives -1, so mid(0) returns the whole address. A fragment
        // stays on, as in demo1.htm#top.
        return a.mid(a.lastIndexOf(QLatin1Char('/')) + 1);
    }

    // Reads the palette entry for the box's background role, not drawn pixels, so it also works on
    // a window that was never shown.
    QColor autoUpdateBackground() const
    {
        return chkAutoUpdate->palette().color(chkAutoUpdate->backgroundRole());
    }
};
