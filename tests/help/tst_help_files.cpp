// The compiled help file and the viewer that reads it: pages out of the
// real ordenixd.chm, the library check, address rules and what a page may
// not reach.
#include "help/ChmArchive.h"
#include "help/HelpAddress.h"
#include "help/HelpBrowser.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

// Runs the viewer and the archive reader against the ordenixd.chm in the program's folder, mostly
// as tables of rows that Qt Test feeds to the function of the same name. The archive is first
// opened directly, with the library swapped through an environment variable to provoke load
// errors. After that, pages are reached through HelpBrowser, and links are followed by emitting
// its anchorClicked signal. The last tests cover how references resolve, which addresses are
// allowed, and that refused ones leave the shown page in place. Each test builds its own browser
// or archive, so the only state that could carry over is that environment variable.
class tst_HelpFiles : public QObject
{
    Q_OBJECT

    // A document resource as a picture, in whichever form it is cached.
    static QImage imageOf(const QVariant &v)
    {
        // Raw bytes are decoded in the default branch. An invalid variant also ends there: it
        // converts to an empty byte array, which gives a null image, and nothingOutsideIsLoaded
        // relies on that.
        switch (v.typeId()) {
        case QMetaType::QImage:
            return v.value<QImage>();
        case QMetaType::QPixmap:
            return v.value<QPixmap>().toImage();
        default:
            return QImage::fromData(v.toByteArray());
        }
    }

    QString chm() const { return HelpAddress::programFolder() + QStringLiteral("/ordenixd.chm"); }

private slots:
    // Qt Test calls this after each data row as well as after each test. Otherwise the library
    // named by one openArchive row would still be set for later rows that want the installed one,
    // and for the tests that follow.
    void cleanup() { qunsetenv("ORDENIX_CHMLIB"); }

    void openArchive_data()
    {
        QTest::addColumn<QString>("library");   // empty: the installed one; "damaged": a file that is no library
        QTest::addColumn<QString>("file");      // "help", "missing" or "garbage"
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("message");   // the error text, "%1" for the library; empty: not compared

        QTest::newRow("help file") << "" << "help" << int(ChmArchive::OpenResult::Ok) << "";
        // An absolute path and, in the next row, a bare name left to the loader's search must both
        // end in the same "not installed" message.
        QTest::newRow("no library") << "/nonexistent/libchm.so.1" << "help"
                                    << int(ChmArchive::OpenResult::LibraryMissing)
                                    << "the help viewer library %1 is not installed.";
        QTest::newRow("no library of that name") << "libordenix-no-such-chm.so.9" << "help"
                                                 << int(ChmArchive::OpenResult::LibraryMissing)
                                                 << "the help viewer library %1 is not installed.";
        QTest::newRow("damaged library") << "damaged" << "help" << int(ChmArchive::OpenResult::LibraryMissing)
                                         << "the help viewer library %1 could not be loaded; it may be damaged or "
                                            "made for another system.";
        // The C library loads without trouble but lacks the help functions, so this row gets past
        // loading and fails at the lookup, with a message of its own.
        QTest::newRow("library without the functions") << "libc.so.6" << "help"
                                                      << int(ChmArchive::OpenResult::LibraryMissing)
                                                      << "the library %1 is not a usable help viewer library.";
        QTest::newRow("missing file") << "" << "missing" << int(ChmArchive::OpenResult::FileMissing) << "";
        QTest::newRow("not a help file") << "" << "garbage" << int(ChmArchive::OpenResult::NotAnArchive) << "";
    }

    void openArchive()
    {
        QFETCH(QString, library);
        QFETCH(QString, file);
        QFETCH(int, result);
        QFETCH(QString, message);

        QTemporaryDir tmp;
        // The row's keyword is replaced by the path of a real file of 4096 equal bytes, so the
        // message check below names that path. The QFile closes at the end of this block, which
        // puts the bytes on disk before the archive is opened.
        if (library == QLatin1String("damaged")) {
            library = tmp.filePath(QStringLiteral("libchm.so.1"));
            QFile lib(library);
            QVERIFY(lib.open(QIODevice::WriteOnly));
            lib.write(QByteArray(4096, '\x7f'));
        }
        if (!library.isEmpty())
            qputenv("ORDENIX_CHMLIB", library.toLocal8Bit());
        QString path = chm();
        // The temporary folder is new and empty, so this path names nothing. The garbage case uses
        // the same name but writes the file first.
        if (file == QLatin1String("missing")) {
            path = tmp.filePath(QStringLiteral("ordenixd.chm"));
        } else if (file == QLatin1String("garbage")) {
            path = tmp.filePath(QStringLiteral("ordenixd.chm"));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        }
        ChmArchive a;
        QString error;
        QCOMPARE(int(a.open(path, &error)), result);
        QCOMPARE(a.isOpen(), result == int(ChmArchive::OpenResult::Ok));
        // A failed open must explain itself even in the rows that leave the wording unchecked.
        if (result != int(ChmArchive::OpenResult::Ok))
            QVERIFY(!error.isEmpty());
        // For example, with "libc.so.6" the expected text becomes "the library libc.so.6 is not a
        // usable help viewer library."
        if (!message.isEmpty())
            QCOMPARE(error, message.arg(library));
    }

    void everyPageIsInTheHelpFile_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("title");
        const char *rows[][2] = {
            {"index.htm", "Ordenix Server Help"},
            {"5a58ae8.htm", "The Help Pane: Home and Back"},
            {"5a58bea.htm", "Auto-Update"},
            {"5a58abd.htm", "Exit"},
            {"5a58a92.htm", "Update"},
            {"5a5868a.htm", "Messages Received and Last Checked"},
            {"5a57d4d.htm", "Last Checked and the Mail Server"},
            {"5a58a67.htm", "Update Interval and Countdown"},
            {"5a586b5.htm", "The Status Log"},
            {"5a57ea5.htm", "File Menu"},
            {"5a57f7c.htm", "View Menu"},
            {"5a5865f.htm", "Help Menu"},
            {"5a57f26.htm", "Properties"},
            {"5a58c15.htm", "Allow Login Without Encryption"},
            {"5a58c40.htm", "Sign-In: Password or OAuth 2.0"},
            {"5a58c6b.htm", "Sign In"},
            {"5a58c96.htm", "OAuth 2.0 Settings"},
            {"5a58cc1.htm", "CA Certificates"},
            {"5a58cec.htm", "Test Connection"},
            {"5a58e19.htm", "Attachments of a Message"},
            {"5a58e44.htm", "Save Attachment As"},
            {"5a58e6f.htm", "Open Attachment"},
        };
        // The page name doubles as the row name, so a failure report shows which page it was.
        for (const auto &r : rows)
            QTest::newRow(r[0]) << QString::fromLatin1(r[0]) << QString::fromLatin1(r[1]);
    }

    void everyPageIsInTheHelpFile()
    {
        QFETCH(QString, page);
        QFETCH(QString, title);
        HelpBrowser b;
        b.navigate(HelpAddress::topic(chm(), page));
        QCOMPARE(b.address(), HelpAddress::topic(chm(), page));
        QCOMPARE(b.title(), title);
        // Every link of the page leads to a page of the help file.
        const QString html = b.toHtml();
        // The links are taken from the HTML that the loaded document writes back, not from the raw
        // file. A page without links passes with no turns of this loop.
        for (const auto &m : QRegularExpression(QStringLiteral("href=\"([^\"]+)\"")).globalMatch(html)) {
            // A new browser for each link starts on the page under test, because a relative link
            // resolves against the page being shown.
            HelpBrowser target;
            target.navigate(HelpAddress::topic(chm(), page));
            emit target.anchorClicked(QUrl(m.captured(1)));
            QVERIFY2(target.title() != QLatin1String("Page not found"), qPrintable(m.captured(1)));
        }
    }

    void contextIdsOpenTheirPages_data()
    {
        // F1 on a control opens the page that the help file's map gives
        // for the control's help context ID.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("title");
        QTest::newRow("attachment list") << "1000000624" << "Attachments of a Message";
        QTest::newRow("Save Attachment As...") << "1000000640" << "Save Attachment As";
        QTest::newRow("Open") << "1000000656" << "Open Attachment";
    }

    void contextIdsOpenTheirPages()
    {
        QFETCH(QString, id);
        QFETCH(QString, title);
        ChmArchive a;
        QCOMPARE(int(a.open(chm())), int(ChmArchive::OpenResult::Ok));
        const std::optional<QByteArray> map = a.read(QStringLiteral("/ordenixd.map"));
        QVERIFY(map);
        QStringList pages;
        for (const QByteArray &line : map->split('\n')) {
            // simplified() trims the line, including a carriage return, and reduces runs of blanks
            // to one space, so the split gives no empty fields between columns. A line such as
            // "1000000624   5a58e19.htm" gives the ID and the page; a blank line has fewer than
            // two fields and is skipped.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 2 && fields.at(0) == id.toLatin1())
                pages << QString::fromLatin1(fields.at(1));
        }
        // No match means the control has no help, two would leave the page ambiguous. The check
        // also returns before first() could be called on an empty list.
        QCOMPARE(pages.size(), 1);
        HelpBrowser b;
        b.navigate(HelpAddress::topic(chm(), pages.first()));
        QCOMPARE(b.title(), title);
    }

    void realPageWithPictureAndLinks()
    {
        HelpBrowser b;
        b.resize(280, 330);
        b.navigate(HelpAddress::topic(chm(), QStringLiteral("index.htm")));
        QVERIFY(b.toPlainText().contains(QStringLiteral("Interactive Help")));

        // The picture and the style sheet come out of the help file.
        const QVariant png = b.document()->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("ordenixd.png")));
        // A picture that was not loaded comes back as a null image of size 0 x 0, so this
        // comparison covers loading as well as size.
        QCOMPARE(imageOf(png).size(), QSize(48, 48));

        // A relative link leads to the page beside it.
        emit b.anchorClicked(QUrl(QStringLiteral("5a58a92.htm")));
        QCOMPARE(b.address(), HelpAddress::topic(chm(), QStringLiteral("5a58a92.htm")));
        QVERIFY(b.toPlainText().contains(QStringLiteral("The Host Name, Port, Login Name and Password fields are required.")));
        b.backward();
        QCOMPARE(b.address(), HelpAddress::topic(chm(), QStringLiteral("index.htm")));

        // A page that is not in the help file says so.
        b.navigate(HelpAddress::topic(chm(), QStringLiteral("nosuchpage.htm")));
        QCOMPARE(b.title(), QStringLiteral("Page not found"));

        const QByteArray shot = qgetenv("ORDENIX_HELP_SCREENSHOT");
        // Runs only when the variable names an output file. The browser is on the "Page not found"
        // page by now, so it goes back to the index before the window is grabbed.
        if (!shot.isEmpty()) {
            b.navigate(HelpAddress::topic(chm(), QStringLiteral("index.htm")));
            b.show();
            QVERIFY(QTest::qWaitForWindowExposed(&b));
            QVERIFY(b.grab().save(QString::fromLocal8Bit(shot)));
        }
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("resolved");
        QTest::addColumn<bool>("allowed");

        const QString dir = HelpAddress::programFolder();
        // The prefix ends in "::/", the root inside the help file, so a row only appends a page
        // name.
        const QString help = QStringLiteral("mk:@MSITStore:") + dir + QStringLiteral("/ordenixd.chm::/");
        QTest::newRow("page beside") << help + "index.htm" << "5a58a92.htm" << help + "5a58a92.htm" << true;
        QTest::newRow("anchor") << help + "index.htm#a" << "#b" << help + "index.htm#b" << true;
        QTest::newRow("out of the help file") << help + "index.htm" << "../../../../etc/passwd"
                                              << help + "../../../../etc/passwd" << false;
        // A leading slash means the root of the help file, not of the file system.
        QTest::newRow("absolute page") << help + "index.htm" << "/5a57f26.htm" << help + "5a57f26.htm" << true;
        QTest::newRow("local page") << "file:" + dir + "/demo1.htm" << "demo2.htm" << "file://" + dir + "/demo2.htm"
                                    << true;
        QTest::newRow("local file outside") << "file:" + dir + "/demo1.htm" << "file:/etc/passwd"
                                            << "file:/etc/passwd" << false;
        QTest::newRow("local page, up and out") << "file:" + dir + "/demo1.htm" << "../../../../etc/hostname"
                                                << "file:///etc/hostname" << false;
        QTest::newRow("web") << help + "index.htm" << "http://127.0.0.1/x.htm" << "http://127.0.0.1/x.htm" << false;
        QTest::newRow("help file elsewhere") << help + "index.htm" << "mk:@MSITStore:/tmp/other.chm::/index.htm"
                                             << "mk:@MSITStore:/tmp/other.chm::/index.htm" << false;
    }

    void addresses()
    {
        QFETCH(QString, base);
        QFETCH(QString, reference);
        QFETCH(QString, resolved);
        QFETCH(bool, allowed);
        const QString r = HelpAddress::resolve(base, reference);
        QCOMPARE(QDir::cleanPath(r), QDir::cleanPath(resolved));
        // The check gets the address as resolve() returned it, not the cleaned form, so any ".."
        // left in it is for isAllowed() to judge.
        QCOMPARE(HelpAddress::isAllowed(r), allowed);
    }

    void nothingOutsideIsLoaded()
    {
        QTemporaryDir tmp;
        const QString outside = tmp.filePath(QStringLiteral("outside.png"));
        QImage img(8, 8, QImage::Format_RGB32);
        img.fill(Qt::red);
        // The picture and the page really exist and can be read, so when they do not appear it is
        // because they were refused, not because they were absent.
        QVERIFY(img.save(outside));
        QFile page(tmp.filePath(QStringLiteral("outside.htm")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<html><head><title>Outside</title></head><body>outside</body></html>");
        page.close();

        HelpBrowser b;
        b.navigate(HelpAddress::topic(chm(), QStringLiteral("index.htm")));
        const QString index = b.address();
        for (const QString &a : {QUrl::fromLocalFile(page.fileName()).toString(), QStringLiteral("http://127.0.0.1:1/"),
                                 QStringLiteral("mk:@MSITStore:") + tmp.path() + QStringLiteral("/x.chm::/index.htm")}) {
            b.navigate(a);
            // A refused address leaves the browser where it was. This differs from a page missing
            // inside the help file, which replaces the shown page with "Page not found".
            QCOMPARE(b.address(), index);
            emit b.anchorClicked(QUrl(a));
            QCOMPARE(b.address(), index);
        }
        // setSource() is another way in besides navigate() and a clicked link, and it must not
        // show the outside page either.
        b.setSource(QUrl::fromLocalFile(page.fileName()));
        QCOMPARE(b.title(), QStringLiteral("Ordenix Server Help"));

        // A picture outside the program's folder is not read.
        const QVariant r = b.document()->resource(QTextDocument::ImageResource, QUrl::fromLocalFile(outside));
        QVERIFY(imageOf(r).isNull());
    }
};

// The browser is a widget, so the test needs the full application object that this macro creates.
QTEST_MAIN(tst_HelpFiles)
#include "tst_help_files.moc"
