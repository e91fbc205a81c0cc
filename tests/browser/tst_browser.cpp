#include "browser/ArchiveReader.h"
#include "browser/AttachmentList.h"
#include "browser/BodyText.h"
#include "browser/MessageRecordSet.h"
#include "browser/OriginalSource.h"
#include "browser/RowNumbering.h"
#include "browser/SearchHighlight.h"
#include "browser/SearchService.h"
#include "browser/newFrmMail.h"
#include "common/Compression.h"
#include "common/Twips.h"
#include "config/MailSettings.h"
#include "search/SearchIndex.h"
#include "search/SearchQuery.h"
#include "store/ArchiveDatabase.h"
#include "store/MessageOriginals.h"
#include "store/Sql.h"
#include "store/SqlErrorText.h"

#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include "FixtureSql.h"

#include <limits>

namespace {

// The copy list and the attachment are QVariant so that a row can go without a value in them,
// which is not the same as an empty text.
struct Row {
    QString mailTo, mailFrom;
    QVariant mailCC;
    QString subject, recvDateText, body;
    QVariant attachment;
};

// One connection name for the fixture's access to the file. Statements run under it share a
// transaction, so a BEGIN in one call of run() holds until a COMMIT or ROLLBACK in a later one.
const QString kFixture = QStringLiteral("fixture");

// Runs `sql` with `binds` on the test's own connection to `path`.
QSqlQuery run(const QString &path, const QString &sql, const QVariantList &binds = {})
{
    return runOnFixture(kFixture, path, sql, binds);
}

// Gives the row as column name to value. An ID that is not there gives an empty map, whose values
// read as invalid or as empty text.
QVariantMap storedRow(const QString &path, qint64 id)
{
    QSqlQuery q = run(path, QStringLiteral("SELECT * FROM Messages WHERE ID = ?"), {id});
    QVariantMap m;
    if (q.next()) {
        for (int i = 0; i < q.record().count(); ++i)
            m.insert(q.record().fieldName(i), q.value(i));
    }
    return m;
}

// The ID is left to the database, so rows are numbered in the order given: in a new archive kRows
// become 1, 2 and 3, and the next row added is 4. Many tests count on these numbers.
void addRows(const QString &path, const QList<Row> &rows)
{
    for (const Row &r : rows) {
        run(path,
            QStringLiteral("INSERT INTO Messages (MailTo, MailFrom, MailCC, Subject, MessageHeader, Category,"
                           " DomainTo, DomainFrom, MessageBody, MessageRecvDate, MessageSendDate, ReturnPath,"
                           " Attachment, RecvDate) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
            {r.mailTo, r.mailFrom, r.mailCC, r.subject, QStringLiteral("Header"), QStringLiteral("No Category"),
             QStringLiteral("example.org"), QStringLiteral("example.com"), r.body, r.recvDateText,
             QStringLiteral("Date Unknown"), QStringLiteral("<a@example.com>"), r.attachment,
             QStringLiteral("2026-12-15 10:00:00")});
    }
}

// Row 1 has CR LF line ends, a no-break space and an attachment name but no copy list; row 2 has a
// copy list and an empty attachment name; row 3 has neither. The tests pick rows for these
// differences.
const QList<Row> kRows = {
    {"ann@example.org", "bob@example.com", QVariant(), "First", "Tue, 15 Dec 2026 10:00:00",
     QString::fromUtf8("Line one\r\nLine\u00a0two\r\n"), "report.doc"},
    {"cy@example.org", "dee@example.com", "eve@example.org", "Second", "Wed, 16 Dec 2026 11:00:00",
     "Second body", QString()},
    {"fay@example.org", "gus@example.com", QVariant(), "Third", "Thu, 17 Dec 2026 12:00:00", "Third body",
     QVariant()},
};

// Answers the next modal message box with `button`, returning its text.
void answerNextBox(QMessageBox::StandardButton button, QString *text)
{
    // Call this before the action that opens the box. The box blocks its caller in an event loop
    // of its own, and the zero timer fires inside that loop.
    QTimer::singleShot(0, [button, text] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        *text = box->text();
        // The click ends the box's loop, so the blocked call goes on with this answer. The text is
        // taken first, while the box is still there.
        box->button(button)->click();
    });
}

// Originals kept for the fixture's rows 1 and 3; row 2 was archived before
// originals were kept. Row 3's bytes are not UTF-8.
const QByteArray kUtf8Original = QByteArray("Subject: First\r\nFrom: bob@example.com\r\n\r\nLine one\r\n")
                                 + QString::fromUtf8("Gr\u00fc\u00dfe \u20ac\r\n").toUtf8();
// The bytes FC, DF and A4 do not form UTF-8 here, and one line is a lone dot. Both must come back
// from the archive byte for byte.
const QByteArray kLatin1Original = QByteArray("Subject: Third\r\n\r\nGr\xfc\xdf \xa4 end\r\n.\r\n");

// The size comes from the raw bytes and the data from the blob, each as given, so a test can store
// a damaged blob beside the right size.
void addOriginal(const QString &path, qint64 id, const QByteArray &raw, const QByteArray &blob)
{
    for (const QString &sql : messageOriginalsStatements())
        run(path, sql);
    run(path, QStringLiteral("INSERT INTO MessageOriginals (MessageID, Size, Codec, Data) VALUES (?,?,?,?)"),
        {id, raw.size(), QStringLiteral("zstd"), blob});
}

void addOriginals(const QString &path)
{
    addOriginal(path, 1, kUtf8Original, Compression::zstdCompress(kUtf8Original));
    addOriginal(path, 3, kLatin1Original, Compression::zstdCompress(kLatin1Original));
}

// The save dialog answers `answer`; questions and messages are kept.
class FakeOriginalEffects final : public OriginalEffects
{
public:
    QString answer;
    QList<DialogEffects::FileQuestion> questions;
    QStringList messages;
    QString chooseSaveFile(QWidget *, const DialogEffects::FileQuestion &question) override
    {
        questions << question;
        return answer;
    }
    void showMessage(QWidget *, const QString &text) override { messages << text; }
    bool openUrl(const QUrl &) override { return false; }
};

// The items of the context menu that `deliver` opens: "text" for an enabled
// item, "(text)" for a disabled one; separators and hidden items left out.
QStringList menuItems(const std::function<void()> &deliver)
{
    QStringList items;
    // Tells a menu without visible items from no menu at all; the second case is reported as "<no
    // menu>".
    bool seen = false;
    // Queued before the click is delivered, because the open menu keeps deliver() from returning
    // until it is closed.
    QTimer::singleShot(0, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        seen = true;
        for (QAction *a : menu->actions()) {
            if (a->isSeparator() || !a->isVisible())
                continue;
            // Drops the mnemonic sign and the shortcut after the tab, so an entry such as "&Undo",
            // a tab and "Ctrl+Z" is listed as "Undo".
            const QString text = a->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0);
            items << (a->isEnabled() ? text : QLatin1Char('(') + text + QLatin1Char(')'));
        }
        // Closing the menu ends its loop and lets deliver() return.
        menu->close();
    });
    deliver();
    if (!seen)
        items << QStringLiteral("<no menu>");
    return items;
}

// A twips rectangle in pixels with its edges rounded.
QRect edgesRect(double left, double top, double width, double height)
{
    // Edges are rounded, not sizes, so that neighbours meet. At 15 twips to the pixel, two strips
    // of 20 twips run from 0 to 1 and from 1 to 3 pixels, while rounding each height would give 1
    // and 1 and leave a pixel over.
    const QPoint topLeft(Twips::toPx(left), Twips::toPx(top));
    // QRect takes its bottom right corner as a pixel inside the rectangle, hence the 1 taken off
    // each far edge.
    return QRect(topLeft, QPoint(Twips::toPx(left + width) - 1, Twips::toPx(top + height) - 1));
}

// The event is sent directly and handled before the call returns, so a menu it opens runs within
// this call. That is what menuItems() expects of the function it is given.
void rightClick(QWidget *target, const QPoint &at)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &event);
}

// Installs and fills the search index of the archive at `path`.
bool indexArchive(const QString &path)
{
    QString error;
    QSqlDatabase db = openArchiveConnection(path, kFixture, &error);
    // The index is built on the test's own connection. Tests that call this before opening the
    // window search at once, without the build and its progress dialog getting in between.
    const bool ok = buildSearchIndex(db, {}, &error);
    if (!ok)
        qWarning() << error;
    return ok;
}

// Asks for every row of the grid, as scrolling through it does, and takes
// in the pages the record set's reader reads for them.
void readWholeGrid(newFrmMail *f)
{
    QAbstractItemModel *grid = f->DBGrid1->model();
    for (int r = 0; r < grid->rowCount(); ++r)
        grid->index(r, 0).data();
    if (!f->recordSet()->takeAnswers())
        qWarning("the grid's pages did not come in");
}

// The IDs the grid shows, top to bottom.
QList<qint64> gridIds(newFrmMail *f)
{
    readWholeGrid(f);
    QList<qint64> ids;
    QAbstractItemModel *grid = f->DBGrid1->model();
    for (int r = 0; r < grid->rowCount(); ++r)
        ids << grid->index(r, 0).data().toLongLong();
    return ids;
}

// A search service that answers only when the test says so.
class HeldSearchService final : public SearchService
{
public:
    // Requests are kept in the order they came, with their generation, so that a test can answer
    // an older one after a newer one.
    QList<SearchRequest> requests;
    int builds = 0;
    bool cancelled = false;
    void setArchive(const QString &) override {}
    void request(const SearchRequest &r) override { requests << r; }
    // Does nothing, so an overtaken request can still be answered here and the window itself has
    // to drop it.
    void supersede(quint64) override {}
    void buildIndex() override { ++builds; }
    void cancelBuild() override { cancelled = true; }
    // One search is answered by two replies of the same generation: first the IDs, then the count
    // that the note beside the box shows.
    void answer(quint64 generation, const QVector<qint64> &ids)
    {
        SearchReply reply;
        reply.generation = generation;
        reply.ids = ids;
        emit answered(reply);
        reply.status = SearchReply::Count;
        reply.count = ids.size();
        emit answered(reply);
    }
    // Tells the window that the archive has no index yet, which makes it ask for a build.
    void answerNoIndex(quint64 generation)
    {
        SearchReply reply;
        reply.generation = generation;
        reply.status = SearchReply::NoIndex;
        emit answered(reply);
    }
};

// The layout of the window before it had a search row and an attachment
// row: the panes shared everything between the header and the bar.
newFrmMail::PaneLayout layoutWithoutTheRows(float width, float height, bool bodyShown, bool gridShown)
{
    newFrmMail::PaneLayout l;
    l.navTop = height - 425;
    l.closeTop = height - 625;
    l.paneWidth = l.navWidth = width - 960 - 165;
    const float share = std::max(0.0f, l.navTop - 2280);
    l.bodyTop = 2280;
    l.bodyHeight = gridShown ? share / 2 : share;
    l.gridTop = bodyShown ? l.bodyTop + l.bodyHeight : l.bodyTop;
    l.gridHeight = bodyShown ? share - l.bodyHeight : share;
    return l;
}

} // namespace

class BrowserTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_path;
    // Turns null when the window deletes itself, which lets a test check for that and makes the
    // delete in cleanup() harmless afterwards.
    QPointer<newFrmMail> m_form;

    newFrmMail *openForm()
    {
        mailSettings().DatabasePath = m_path;
        m_form = new newFrmMail;
        m_form->show();
        if (!QTest::qWaitForWindowExposed(m_form))
            return nullptr;
        // The first page of the grid, read on the record set's own thread.
        if (!m_form->recordSet()->takeAnswers())
            return nullptr;
        return m_form;
    }

    // Carries out pending deleteLater() calls at once. Without it, a window or box that has been
    // closed could still be found by the next check.
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        static int n = 0;
        // The counter is static, so each test and each data row gets a file of its own in the
        // shared folder, and no rows are left over from the one before.
        m_path = m_dir.filePath(QStringLiteral("archive%1.db").arg(++n));
        QCOMPARE(createArchiveCommand(m_path), 0);
        addRows(m_path, kRows);
    }
    void cleanup()
    {
        // The order matters: the window goes first, then the objects it left for later deletion,
        // and the fixture's connection last. The name is then free for the next test's file.
        delete m_form;
        flushDeletes();
        QSqlDatabase::removeDatabase(kFixture);
    }

    void showsRowsInIdOrder()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        QCOMPARE(f->windowTitle(), QStringLiteral("Ordenix Message Details"));
        QCOMPARE(f->databaseName(), m_path);
        QCOMPARE(f->recordSource(),
                 QStringLiteral("Select [ID],[RecvDate], [MailTo],[MailFrom],[MailCC],[Subject], [MessageRecvDate],"
                                " [MessageBody],[Attachment] from [Messages] Order by [ID]"));
        QCOMPARE(f->Data1->caption(), QStringLiteral("Data1"));

        QAbstractItemModel *grid = f->DBGrid1->model();
        QCOMPARE(grid->rowCount(), 3);
        QStringList headers;
        for (int c = 0; c < grid->columnCount(); ++c)
            headers << grid->headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers, QStringList({"ID", "RecvDate", "MailTo", "MailFrom", "MailCC", "Subject",
                                       "MessageRecvDate", "MessageBody", "Attachment"}));
        QCOMPARE(grid->index(1, 5).data().toString(), QStringLiteral("Second"));
        QCOMPARE(grid->index(0, 7).data().toString(), QString::fromUtf8("Line one Line\u00a0two "));

        // First row on opening, bound fields show its columns.
        QCOMPARE(f->currentRow(), 0);
        QCOMPARE(f->MailDate->text(), kRows[0].recvDateText);
        QCOMPARE(f->MailTo->text(), kRows[0].mailTo);
        QCOMPARE(f->MailFrom->text(), kRows[0].mailFrom);
        QCOMPARE(f->MailCopy->text(), QString());
        QCOMPARE(f->Subject->text(), kRows[0].subject);
        QCOMPARE(f->MessageText->document()->toRawText(), QString::fromUtf8("Line one\u2029Line\u00a0two\u2029"));
        // Its attachments are read from its original, which it has not.
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(f->lstAttachments->topLevelItemCount(), 1);
        QCOMPARE(f->lstAttachments->topLevelItem(0)->text(0), AttachmentList::noOriginalText());

        // Navigation bar, with the grid following; it stops at both ends.
        QTest::mouseClick(f->Data1->nextButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->MailCopy->text(), QStringLiteral("eve@example.org"));
        QCOMPARE(f->DBGrid1->currentIndex().row(), 1);
        QTest::mouseClick(f->Data1->lastButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), QStringLiteral("Third"));
        QTest::mouseClick(f->Data1->nextButton, Qt::LeftButton);
        QCOMPARE(f->currentRow(), 2);
        QTest::mouseClick(f->Data1->previousButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), QStringLiteral("Second"));
        QTest::mouseClick(f->Data1->firstButton, Qt::LeftButton);
        QTest::mouseClick(f->Data1->previousButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->currentRow(), 0);
        QCOMPARE(f->Subject->text(), QStringLiteral("First"));

        // A click in the grid makes that row current.
        const QRect cell = f->DBGrid1->visualRect(grid->index(2, 3));
        QTest::mouseClick(f->DBGrid1->viewport(), Qt::LeftButton, {}, cell.center());
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->currentRow(), 2);
        QCOMPARE(f->MailFrom->text(), QStringLiteral("gus@example.com"));
    }

    void rowsMissingBeforeOpening()
    {
        addRows(m_path, {kRows[0], kRows[1], kRows[2]});
        run(m_path, QStringLiteral("DELETE FROM Messages WHERE ID IN (2, 5)"));
        newFrmMail *f = openForm();
        QVERIFY(f);
        QAbstractItemModel *grid = f->DBGrid1->model();
        grid->index(0, 0).data(); // as painting the grid does
        QCoreApplication::processEvents();
        // The rows numbered from the exact IDs; the page read again for them.
        QVERIFY(f->recordSet()->takeAnswers());
        QList<qint64> ids;
        for (int r = 0; r < grid->rowCount(); ++r)
            ids << grid->index(r, 0).data().toLongLong();
        QCOMPARE(ids, QList<qint64>({1, 3, 4, 6}));
        QCOMPARE(f->currentRow(), 0);
        QTest::mouseClick(f->Data1->nextButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), QStringLiteral("Third"));
        QTest::mouseClick(f->Data1->lastButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->currentRow(), 3);
        QCOMPARE(f->Subject->text(), QStringLiteral("Third"));
        QCOMPARE(f->MailCopy->text(), QString());
    }

    void rowDeletedWhileOpen()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        run(m_path, QStringLiteral("DELETE FROM Messages WHERE ID = 2"));
        // Moving onto the deleted row shows the one after it.
        QTest::mouseClick(f->Data1->nextButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), QStringLiteral("Third"));
        QCOMPARE(f->currentRow(), 1);
        QCOMPARE(f->DBGrid1->model()->rowCount(), 2);
        QCOMPARE(f->DBGrid1->currentIndex().row(), 1);
        QTest::mouseClick(f->Data1->previousButton, Qt::LeftButton);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), QStringLiteral("First"));
    }

    void cardShownWhenItsRowComes_data()
    {
        // Moves made one after another before the reader answers: the card
        // shows the last row asked for; the answers for the rows left
        // before it are dropped.
        QTest::addColumn<QList<int>>("moves");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("copy");
        QTest::newRow("one move") << QList<int>{1} << "Second" << "eve@example.org";
        QTest::newRow("moved on before the answer") << QList<int>{1, 2} << "Third" << "";
        QTest::newRow("back to the first row") << QList<int>{2, 1, 0} << "First" << "";
    }
    void cardShownWhenItsRowComes()
    {
        QFETCH(QList<int>, moves);
        QFETCH(QString, subject);
        QFETCH(QString, copy);
        newFrmMail *f = openForm();
        QVERIFY(f);
        QSignalSpy subjectShown(f->Subject, &QLineEdit::textChanged);
        for (int row : moves) {
            QVERIFY(f->moveTo(row));
            // The grid follows at once; the card keeps what it showed, read
            // only, until its row comes in through the event loop.
            QCOMPARE(f->currentRow(), row);
            QCOMPARE(f->DBGrid1->currentIndex().row(), row);
            QCOMPARE(f->Subject->text(), QStringLiteral("First"));
            QVERIFY(f->Subject->isReadOnly());
            QVERIFY(f->MessageText->isReadOnly());
        }
        // Nothing can be typed into a card whose row is not there yet.
        QTest::keyClicks(f->Subject, QStringLiteral("typed"));
        QCOMPARE(f->Subject->text(), QStringLiteral("First"));
        QVERIFY(f->recordSet()->takeAnswers());
        QCOMPARE(f->Subject->text(), subject);
        QCOMPARE(f->MailCopy->text(), copy);
        QVERIFY(!f->Subject->isReadOnly());
        QVERIFY(!f->MessageText->isReadOnly());
        // Only the last row's answer was shown.
        QCOMPARE(subjectShown.size(), subject == QLatin1String("First") ? 0 : 1);
        // Nothing was written.
        for (qint64 id = 1; id <= 3; ++id)
            QCOMPARE(storedRow(m_path, id).value("Subject").toString(), kRows[int(id) - 1].subject);
        QVERIFY(f->findChild<QMessageBox *>(QStringLiteral("dataError")) == nullptr);
    }

    void rowNumbering()
    {
        // Rows numbered by the ID range, by the exact list (IDs past the
        // range left out), by the hits; the whole archive's numbers come
        // back after the hits.
        RowNumbering rows;
        rows.numberByRange(10, 4);
        QVERIFY(rows.byRange());
        QCOMPARE(rows.count(), 4);
        QCOMPARE(rows.idAt(3), 13);
        QCOMPARE(rows.idAt(4), -1);
        QCOMPARE(rows.rowAtOrAfter(12), 2);
        rows.numberExactly({10, 12, 13, 20});
        QVERIFY(!rows.byRange());
        QCOMPARE(rows.count(), 3);
        QCOMPARE(rows.idAt(1), 12);
        QCOMPARE(rows.rowAtOrAfter(11), 1);
        QCOMPARE(rows.rowAtOrAfter(14), 3);
        rows.showOnly({13, 10});
        QVERIFY(rows.showingOnly());
        QCOMPARE(rows.notShown({10, 12}), QVector<qint64>({12}));
        rows.appendShown({12});
        QCOMPARE(rows.count(), 3);
        QCOMPARE(rows.idAt(2), 12);
        QCOMPARE(rows.rowAtOrAfter(10), 1);
        QCOMPARE(rows.rowAtOrAfter(11), 3); // not a hit
        rows.cut(1);
        QCOMPARE(rows.count(), 1);
        QCOMPARE(rows.rowAtOrAfter(12), 1);
        rows.showAll();
        QCOMPARE(rows.count(), 3);
        QCOMPARE(rows.idAt(2), 13);
        rows.cut(2);
        QCOMPARE(rows.count(), 2);
        rows.clear();
        QCOMPARE(rows.count(), 0);
        QVERIFY(rows.byRange());
    }

    void readerAnswersLater()
    {
        // Queries go to the reader's own thread: the caller goes on at once,
        // and the answers come in the order sent, through the event loop.
        ArchiveReader reader;
        reader.setArchive(m_path);
        QList<ReadAnswer> answers;
        connect(&reader, &ArchiveReader::answered, this, [&](const ReadAnswer &a) { answers << a; });
        QElapsedTimer clock;
        clock.start();
        reader.read({7, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                                       " SELECT count(*) FROM n"),
                     {2000000}});
        reader.read({8, QStringLiteral("SELECT Subject, MailCC FROM Messages WHERE ID = ?"), {2}});
        reader.read({9, QStringLiteral("SELECT NoSuchColumn FROM Messages"), {}});
        const qint64 sent = clock.elapsed();
        QVERIFY(answers.isEmpty());
        QCOMPARE(reader.pending(), 3);
        QTRY_COMPARE(answers.size(), 3);
        QVERIFY2(sent < clock.elapsed(), qPrintable(QStringLiteral("%1 ms").arg(sent)));
        QCOMPARE(reader.pending(), 0);
        QCOMPARE(answers.at(0).ticket, quint64(7));
        QVERIFY(answers.at(0).ok);
        QCOMPARE(answers.at(0).rows.size(), 1);
        QCOMPARE(answers.at(0).rows.at(0).at(0).toLongLong(), 2000000);
        QCOMPARE(answers.at(1).ticket, quint64(8));
        QCOMPARE(answers.at(1).rows.at(0).at(0).toString(), QStringLiteral("Second"));
        QCOMPARE(answers.at(1).rows.at(0).at(1).toString(), QStringLiteral("eve@example.org"));
        QCOMPARE(answers.at(2).ticket, quint64(9));
        QVERIFY(!answers.at(2).ok);
        QCOMPARE(answers.at(2).error, QStringLiteral("no such column: NoSuchColumn"));
        QVERIFY(answers.at(2).rows.isEmpty());

        // takeAnswers() hands them out without the event loop.
        reader.read({10, QStringLiteral("SELECT count(*) FROM Messages"), {}});
        QVERIFY(reader.takeAnswers());
        QCOMPARE(answers.size(), 4);
        QCOMPARE(answers.at(3).rows.at(0).at(0).toLongLong(), 3);
        // Another archive: its own connection from the next query on.
        reader.setArchive(m_dir.filePath(QStringLiteral("no-such-archive.db")));
        reader.read({11, QStringLiteral("SELECT count(*) FROM Messages"), {}});
        QVERIFY(reader.takeAnswers());
        QVERIFY(!answers.at(4).ok);
        QVERIFY(!answers.at(4).error.isEmpty());
    }

    void readerRunsJobs()
    {
        // A job runs on the reader's thread with its connection, in turn with
        // the queries; what it gives back, or why it failed, is its answer.
        ArchiveReader reader;
        reader.setArchive(m_path);
        QList<ReadAnswer> answers;
        connect(&reader, &ArchiveReader::answered, this, [&](const ReadAnswer &a) { answers << a; });
        QThread *worker = nullptr;
        reader.read({1, QStringLiteral("SELECT count(*) FROM Messages"), {}});
        reader.run(2, [&worker](QSqlDatabase db, ReadAnswer &answer) {
            worker = QThread::currentThread();
            QSqlQuery q(db);
            answer.ok = q.exec(QStringLiteral("SELECT Subject FROM Messages WHERE ID = 3")) && q.next();
            answer.value = q.value(0);
        });
        reader.run(3, [](QSqlDatabase, ReadAnswer &) { throw DataError(QStringLiteral("the job failed")); });
        QVERIFY(reader.takeAnswers());
        QCOMPARE(answers.size(), 3);
        QCOMPARE(answers.at(0).ticket, quint64(1));
        QCOMPARE(answers.at(1).ticket, quint64(2));
        QVERIFY(answers.at(1).ok);
        QCOMPARE(answers.at(1).value.toString(), QStringLiteral("Third"));
        QVERIFY(worker && worker != QThread::currentThread());
        QCOMPARE(answers.at(2).ticket, quint64(3));
        QVERIFY(!answers.at(2).ok);
        QCOMPARE(answers.at(2).error, QStringLiteral("the job failed"));
        // An archive that cannot be opened: the job is not run.
        bool ran = false;
        reader.setArchive(m_dir.filePath(QStringLiteral("no-such-archive.db")));
        reader.run(4, [&ran](QSqlDatabase, ReadAnswer &answer) {
            ran = true;
            answer.ok = true;
        });
        QVERIFY(reader.takeAnswers());
        QVERIFY(!ran);
        QVERIFY(!answers.at(3).ok);
        QVERIFY(!answers.at(3).error.isEmpty());
    }

    void gridPagesAnsweredForOtherRowsDropped_data()
    {
        // The rows are numbered anew while a page is read: its answer is
        // dropped, and the page read again for the rows as they are now.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::addColumn<QString>("subject"); // of the first row
        QTest::newRow("other hits") << "hits" << QList<qint64>{2} << "Second";
        QTest::newRow("whole archive again") << "all" << QList<qint64>{1, 2, 3} << "First";
        QTest::newRow("row written meanwhile") << "write" << QList<qint64>{3, 1} << "Third, edited";
        // More hits come while the short last page is read: it is read
        // again with them, never kept short.
        QTest::newRow("hits appended") << "more" << QList<qint64>{3, 1, 2} << "Third";
    }
    void gridPagesAnsweredForOtherRowsDropped()
    {
        QFETCH(QString, change);
        QFETCH(QList<qint64>, ids);
        QFETCH(QString, subject);
        newFrmMail *f = openForm();
        QVERIFY(f);
        MessageRecordSet *records = f->recordSet();
        QSignalSpy shown(records, &QAbstractItemModel::dataChanged);
        records->showOnly({3, 1}, change == QLatin1String("more"));
        QCOMPARE(records->pagesUnderWay(), 1);
        QVERIFY(!records->index(0, 0).data().isValid()); // not read on this thread
        if (change == QLatin1String("more"))
            records->appendShown({2}, false);
        else if (change == QLatin1String("hits"))
            records->showOnly({2}, false);
        else if (change == QLatin1String("all"))
            records->showAll();
        else
            QVERIFY(records->updateRow(3, {{QStringLiteral("Subject"), subject}}, nullptr));
        QVERIFY(records->takeAnswers());
        QCOMPARE(records->pagesUnderWay(), 0);
        // One page shown, and (a row written) the row's own change.
        QCOMPARE(shown.size(), change == QLatin1String("write") ? 2 : 1);
        QList<qint64> held;
        for (int r = 0; r < records->rowCount(); ++r)
            held << records->index(r, 0).data().toLongLong();
        QCOMPARE(held, ids);
        QCOMPARE(records->index(0, 5).data().toString(), subject);
    }

    void layout_data()
    {
        // Toolbar clicks: F = Form, L = List, + pressed, - released; R = the
        // window is made 90 pixels taller.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("bodyShown");
        QTest::addColumn<bool>("gridShown");
        QTest::addColumn<QString>("bodyHeight"); // in terms of F
        QTest::addColumn<QString>("gridTop");     // 2280 + ...
        QTest::addColumn<QString>("gridHeight");
        QTest::newRow("first open") << QStringList() << true << true << "F/2" << "F/2" << "F/2";
        QTest::newRow("Form released") << QStringList{"F-"} << false << true << "F/2" << "0" << "F";
        QTest::newRow("Form released, pressed")
            << QStringList{"F-", "F+"} << true << true << "F/2" << "F/2" << "F-F/2";
        QTest::newRow("List released") << QStringList{"L-"} << true << false << "F" << "F" << "0";
        QTest::newRow("List released, pressed")
            << QStringList{"L-", "L+"} << true << true << "F/2" << "F/2" << "F/2";
        QTest::newRow("both released") << QStringList{"F-", "L-"} << false << false << "F" << "0" << "F";
        QTest::newRow("Form released, List released, List pressed")
            << QStringList{"F-", "L-", "L+"} << false << true << "F/2" << "0" << "F";
        QTest::newRow("List off, Form off and on, List on")
            << QStringList{"L-", "F-", "F+", "L+"} << true << true << "F/2" << "F/2" << "F/2";
        QTest::newRow("Form released, resized") << QStringList{"F-", "R"} << false << true << "F/2" << "0" << "F";
        QTest::newRow("List released, resized") << QStringList{"L-", "R"} << true << false << "F" << "F" << "0";
    }
    void layout()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, bodyShown);
        QFETCH(bool, gridShown);
        QFETCH(QString, bodyHeight);
        QFETCH(QString, gridTop);
        QFETCH(QString, gridHeight);

        newFrmMail *f = openForm();
        QVERIFY(f);
        for (const QString &s : steps) {
            if (s == QLatin1String("R"))
                f->resize(f->width(), f->height() + 90);
            else
                f->Toolbar[s.at(0) == QLatin1Char('F') ? 0 : 1]->setChecked(s.at(1) == QLatin1Char('+'));
        }
        // Of the client area, whatever frame is around it.
        const float H = float(Twips::fromPx(f->height()));
        const float W = float(Twips::fromPx(f->width()));
        // The panes share what the attachment row (720 twips) and the
        // search row (345 twips) leave.
        const float F = H - 425 - 2280 - 720 - 345;
        auto value = [F](const QString &e) -> float {
            if (e == QLatin1String("F/2")) return F / 2;
            if (e == QLatin1String("F")) return F;
            if (e == QLatin1String("F-F/2")) return F - F / 2;
            return 0;
        };
        const newFrmMail::PaneLayout l = f->paneLayout();
        QCOMPARE(!f->MessageText->isHidden(), bodyShown);
        QCOMPARE(!f->DBGrid1->isHidden(), gridShown);
        QCOMPARE(l.attachmentsTop, 2220.0f);
        QCOMPARE(l.attachmentsHeight, 720.0f);
        QCOMPARE(l.bodyTop, 3000.0f);
        QCOMPARE(l.bodyHeight, value(bodyHeight));
        QCOMPARE(l.searchTop, 3000 + value(gridTop));
        QCOMPARE(l.searchHeight, 345.0f);
        QCOMPARE(l.gridTop, 3000 + value(gridTop) + 345);
        QCOMPARE(l.gridHeight, value(gridHeight));
        QCOMPARE(l.paneWidth, W - 1125);
        QCOMPARE(l.navWidth, W - 1125);
        QCOMPARE(l.navTop, H - 425);
        QCOMPARE(l.closeTop, H - 625);
        // The controls stand where the arithmetic put them (edges rounded).
        QCOMPARE(f->lstAttachments->geometry().united(f->cmdSaveAttachment->geometry())
                     .united(f->cmdOpenAttachment->geometry()),
                 edgesRect(960, l.attachmentsTop, l.paneWidth, l.attachmentsHeight));
        QCOMPARE(f->MessageText->geometry(), edgesRect(960, l.bodyTop, l.paneWidth, l.bodyHeight));
        QCOMPARE(f->DBGrid1->geometry(), edgesRect(960, l.gridTop, l.paneWidth, l.gridHeight));
        QCOMPARE(f->txtSearch->geometry().united(f->lblSearchCount->geometry()),
                 edgesRect(960, l.searchTop, l.paneWidth, 345));
        QCOMPARE(f->Data1->geometry(), edgesRect(960, l.navTop, l.navWidth, 345));
        QCOMPARE(f->ExitButton->y(), Twips::toPx(H - 625));
        // Both buttons act on their own pane only.
        QCOMPARE(f->Toolbar[0]->isChecked(), bodyShown);
        QCOMPARE(f->Toolbar[1]->isChecked(), gridShown);
    }

    void designSizeAndToolbars_data()
    {
        // The frame a window manager puts around the window (none offscreen),
        // then toolbar clicks.
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QStringList>("steps");
        const std::pair<const char *, QMargins> frames[] = {
            {"no frame", QMargins()}, {"25 px title and borders", QMargins(4, 17, 4, 4)},
            {"wide frame", QMargins(8, 30, 8, 8)}};
        for (const auto &[name, frame] : frames) {
            QTest::addRow("%s, Form off and on", name) << frame << QStringList{"F-", "F+"};
            QTest::addRow("%s, List off and on", name) << frame << QStringList{"L-", "L+"};
            QTest::addRow("%s, both off, List on, Form on", name) << frame << QStringList{"F-", "L-", "L+", "F+"};
        }
    }
    void designSizeAndToolbars()
    {
        QFETCH(QMargins, frame);
        QFETCH(QStringList, steps);
        newFrmMail *f = openForm();
        QVERIFY(f);
        // As the window does when the window manager frames it.
        f->fitDesignSize(frame);
        QCOMPARE(f->width() + frame.left() + frame.right(), Twips::toPx(6780));
        // The design's 6945 twips, the attachment row's 720 and the search row's 345.
        QCOMPARE(f->height() + frame.top() + frame.bottom(), Twips::toPx(6945 + 720 + 345));

        auto places = [f] {
            return QList<QRect>{f->lstAttachments->geometry(), f->cmdSaveAttachment->geometry(),
                                f->cmdOpenAttachment->geometry(), f->MessageText->geometry(),
                                f->txtSearch->geometry(), f->lblSearchCount->geometry(), f->DBGrid1->geometry(),
                                f->Data1->geometry(), f->ExitButton->geometry()};
        };
        const QList<QRect> atOpen = places();
        // The text, the search row, the list and the bar follow one another
        // without a gap or an overlap; the bar ends a few pixels above the
        // bottom edge and Close is inside the window. The attachment row
        // stands between the header's last rule and the text, a few pixels
        // from each.
        const int overRow = f->lstAttachments->y() - (f->Underline[3]->geometry().bottom() + 1);
        const int underRow = f->MessageText->y() - (f->lstAttachments->geometry().bottom() + 1);
        QVERIFY2(overRow > 0 && overRow <= Twips::toPx(120), qPrintable(QString::number(overRow)));
        QVERIFY2(underRow > 0 && underRow <= Twips::toPx(120), qPrintable(QString::number(underRow)));
        QCOMPARE(f->MessageText->geometry().bottom() + 1, f->txtSearch->y());
        QCOMPARE(f->txtSearch->geometry().bottom() + 1, f->DBGrid1->y());
        QCOMPARE(f->txtSearch->geometry().right() + 1, f->lblSearchCount->x());
        QCOMPARE(f->DBGrid1->geometry().bottom() + 1, f->Data1->y());
        const int underBar = f->height() - (f->Data1->geometry().bottom() + 1);
        QVERIFY2(underBar >= 0 && underBar <= Twips::toPx(120), qPrintable(QString::number(underBar)));
        QVERIFY(f->ExitButton->geometry().bottom() < f->height());

        for (const QString &s : steps)
            f->Toolbar[s.at(0) == QLatin1Char('F') ? 0 : 1]->setChecked(s.at(1) == QLatin1Char('+'));
        QCOMPARE(places(), atOpen);

        // A size the operator gave stays when another frame is reported.
        f->resize(f->width() + 30, f->height() + 40);
        const QSize operatorSize = f->size();
        f->fitDesignSize(QMargins(2, 2, 2, 2));
        QCOMPARE(f->size(), operatorSize);
        QCOMPARE(f->DBGrid1->geometry().bottom() + 1, f->Data1->y());
    }

    void longDates_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<bool>("fits"); // else the tool tip holds it
        QTest::newRow("zone name") << "Fri, 20 Apr 2001 20:18:00 -0400 (EDT)" << true;
        QTest::newRow("wide letters and digits") << "Wed, 28 May 2026 00:00:00 +0000 (WEST)" << true;
        QTest::newRow("long comment")
            << "Wed, 28 May 2026 00:00:00 +0000 (W. Europe Daylight Time, as the sender's clock had it)" << false;
    }
    void longDates()
    {
        QFETCH(QString, date);
        QFETCH(bool, fits);
        run(m_path, QStringLiteral("UPDATE Messages SET MessageRecvDate = ? WHERE ID = 2"), {date});
        newFrmMail *f = openForm();
        QVERIFY(f);
        QVERIFY(f->moveTo(1));
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QLineEdit *field = f->MailDate;
        QCOMPARE(field->text(), date);
        // A line edit keeps two pixels free on each side and one for the cursor.
        const int needed = field->fontMetrics().horizontalAdvance(date) + 2 * 2 + 1;
        QCOMPARE(needed <= field->width(), fits);
        QCOMPARE(field->toolTip(), fits ? QString() : date);
        // The next row's short date has no tip.
        QVERIFY(f->moveTo(0));
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(field->toolTip(), QString());
    }

    void designPlaces_data()
    {
        // Where each control stands, in twips within its holder. A side of 0
        // twips is a one-pixel rule; a field may be taller than drawn (it grows
        // to show its text); a caption takes the height that puts it on its
        // field's line (see startStates()). The panes, the navigation bar and
        // Close move with the window (see layout()).
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QRect>("twips");
        QTest::addColumn<QString>("height"); // "drawn", "at least" or "of the line"
        const QString window = QStringLiteral("newFrmMail");
        const QString border = QStringLiteral("LeftBorder");
        const QString toolbar = QStringLiteral("Picture1");
        QTest::newRow("LeftBorder") << window << QRect(0, 0, 795, 19990) << "drawn";
        QTest::newRow("SendLabel") << border << QRect(120, 120, 600, 345) << "drawn";
        QTest::newRow("ZarvoIcon") << border << QRect(195, 360, 480, 480) << "drawn";
        QTest::newRow("Picture1") << window << QRect(795, 0, 19999, 375) << "drawn";
        QTest::newRow("Toolbar0") << toolbar << QRect(0, 0, 795, 375) << "drawn";
        QTest::newRow("Toolbar1") << toolbar << QRect(795, 0, 795, 375) << "drawn";
        QTest::newRow("lblGeneric0") << window << QRect(1290, 1830, 750, 255) << "of the line";
        QTest::newRow("lblGeneric1") << window << QRect(1290, 795, 750, 255) << "of the line";
        QTest::newRow("lblGeneric2") << window << QRect(1290, 1485, 750, 255) << "of the line";
        QTest::newRow("lblGeneric3") << window << QRect(1320, 1140, 690, 255) << "of the line";
        QTest::newRow("lblGeneric4") << window << QRect(960, 480, 690, 255) << "of the line";
        QTest::newRow("MailDate") << window << QRect(1680, 480, 4335, 285) << "at least";
        QTest::newRow("MailTo") << window << QRect(2100, 810, 3870, 195) << "at least";
        QTest::newRow("MailFrom") << window << QRect(2040, 1170, 3975, 240) << "at least";
        QTest::newRow("MailCopy") << window << QRect(2100, 1530, 3870, 240) << "at least";
        QTest::newRow("Subject") << window << QRect(2100, 1860, 3870, 255) << "at least";
        QTest::newRow("Underline0") << window << QRect(2040, 1080, 3945, 0) << "drawn";
        QTest::newRow("Underline3") << window << QRect(2040, 2160, 3945, 0) << "drawn";
        QTest::newRow("lneBorder2") << window << QRect(795, 375, 0, 10380) << "drawn";
    }
    void designPlaces()
    {
        QFETCH(QString, holder);
        QFETCH(QRect, twips);
        QFETCH(QString, height);
        newFrmMail *f = openForm();
        QVERIFY(f);
        auto *w = f->findChild<QWidget *>(QLatin1String(QTest::currentDataTag()));
        QVERIFY(w);
        QCOMPARE(w->parentWidget()->objectName(), holder);
        const QRect px = Twips::rect(twips.x(), twips.y(), twips.width(), twips.height());
        QCOMPARE(w->pos(), px.topLeft());
        QCOMPARE(w->width(), twips.width() == 0 ? 1 : px.width());
        if (twips.height() == 0)
            QCOMPARE(w->height(), 1);
        else if (height == QLatin1String("at least"))
            QVERIFY2(w->height() >= px.height(), qPrintable(QString::number(w->height())));
        else if (height == QLatin1String("drawn"))
            QCOMPARE(w->height(), px.height());
    }

    void startStates()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        for (QToolButton *b : f->Toolbar) {
            QVERIFY(b->isCheckable());
            QVERIFY(b->isChecked());
            QVERIFY(!b->icon().isNull());
        }
        QCOMPARE(f->Toolbar[0]->toolTip(), QStringLiteral("Show or hide the message text"));
        QCOMPARE(f->Toolbar[1]->toolTip(), QStringLiteral("Show or hide the message list"));
        QCOMPARE(f->SendLabel->text(), QStringLiteral("Zarvo"));
        QVERIFY(f->SendLabel->font().bold());
        QCOMPARE(f->SendLabel->font().pointSizeF(), 9.75);
        QCOMPARE(f->MailTo->font().pointSizeF(), 8.25);
        QVERIFY(!f->ExitButton->autoDefault());
        for (QLineEdit *e : {f->MailDate, f->MailTo, f->MailFrom, f->MailCopy, f->Subject}) {
            QVERIFY(!e->hasFrame());
            QCOMPARE(e->maxLength(), std::numeric_limits<int>::max());
        }
        // Each caption stands on the line of its field's text.
        const std::pair<QLabel *, QLineEdit *> captioned[] = {{f->lblGeneric[0], f->Subject},
                                                              {f->lblGeneric[1], f->MailTo},
                                                              {f->lblGeneric[2], f->MailCopy},
                                                              {f->lblGeneric[3], f->MailFrom},
                                                              {f->lblGeneric[4], f->MailDate}};
        for (const auto &[caption, field] : captioned) {
            QVERIFY2(qAbs(caption->geometry().center().y() - field->geometry().center().y()) <= 1,
                     qPrintable(caption->objectName()));
            QCOMPARE(caption->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        }
    }

    void tabOrder()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        // Tab walks the header fields top to bottom, the attachments and their buttons, the text,
        // the search box, the list, the navigation bar's buttons and Close, then the toolbar, and
        // comes back to the first field.
        QStringList order;
        QWidget *w = f->MailDate;
        do {
            if (w->focusPolicy() & Qt::TabFocus)
                order << w->objectName();
            w = w->nextInFocusChain();
        } while (w != f->MailDate && order.size() < 50);
        QCOMPARE(order, QStringList({"MailDate", "MailTo", "MailFrom", "MailCopy", "Subject", "lstAttachments",
                                     "cmdSaveAttachment", "cmdOpenAttachment", "MessageText", "txtSearch",
                                     "DBGrid1", "First", "Previous", "Next", "Last", "ExitButton", "Toolbar0",
                                     "Toolbar1"}));
    }

    void tinyWindow()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        // 1500 twips are less than the 2280 above the text, so nothing is left to share. Both
        // panes must get a height of 0 and not a negative one.
        f->resize(f->width(), Twips::toPx(1500));
        // Each toggle lays the panes out again, so the arithmetic for one hidden pane also runs at
        // this size.
        f->Toolbar[0]->setChecked(false);
        f->Toolbar[0]->setChecked(true);
        f->Toolbar[1]->setChecked(false);
        f->Toolbar[1]->setChecked(true);
        QCOMPARE(f->paneLayout().bodyHeight, 0.0f);
        QCOMPARE(f->MessageText->height(), 0);
        QCOMPARE(f->DBGrid1->height(), 0);
    }

    void editIsWrittenOnRowChange()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        f->Subject->setFocus();
        f->Subject->selectAll();
        QTest::keyClicks(f->Subject, QStringLiteral("O'Neil\"; DROP TABLE Messages; --"));
        f->MessageText->moveCursor(QTextCursor::End);
        QTest::keyClicks(f->MessageText, QStringLiteral("Line three"));
        // Nothing is written before the row changes.
        QCOMPARE(storedRow(m_path, 1).value("Subject").toString(), QStringLiteral("First"));

        QTest::mouseClick(f->Data1->nextButton, Qt::LeftButton);
        QCOMPARE(f->currentRow(), 1);
        const QVariantMap stored = storedRow(m_path, 1);
        QCOMPARE(stored.value("Subject").toString(), QStringLiteral("O'Neil\"; DROP TABLE Messages; --"));
        // The body keeps its CR LF line ends and its no-break space.
        QCOMPARE(stored.value("MessageBody").toString(), QString::fromUtf8("Line one\r\nLine\u00a0two\r\nLine three"));
        // Columns not edited keep their stored value, a missing copy list included.
        QVERIFY(stored.value("MailCC").isNull());
        QCOMPARE(stored.value("MailTo").toString(), kRows[0].mailTo);
        QCOMPARE(storedRow(m_path, 2).value("Subject").toString(), QStringLiteral("Second"));
        // The grid shows the new value; moving back shows it in the card.
        QCOMPARE(f->DBGrid1->model()->index(0, 5).data().toString(), stored.value("Subject").toString());
        QVERIFY(f->moveTo(0));
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), stored.value("Subject").toString());

        // An edit still pending when the window is closed is not lost.
        f->MailFrom->setFocus();
        f->MailFrom->selectAll();
        QTest::keyClicks(f->MailFrom, QStringLiteral("zed@example.com"));
        f->close();
        flushDeletes();
        QVERIFY(m_form.isNull());
        QCOMPARE(storedRow(m_path, 1).value("MailFrom").toString(), QStringLiteral("zed@example.com"));
    }

    void bodyEditKeepsUntouchedText_data()
    {
        QTest::addColumn<QString>("stored");
        // The editor knows one kind of line end, so this column has plain line feeds where the
        // stored text may have CR LF, LF or CR.
        QTest::addColumn<QString>("edited"); // as the editor shows it
        QTest::addColumn<QString>("expected");
        QTest::newRow("unchanged, mixed line ends") << "a\r\nb\nc\rd" << "a\nb\nc\nd" << "a\r\nb\nc\rd";
        // The new break has no stored counterpart and takes the form the body already uses: CR LF
        // here, LF in the next case.
        QTest::newRow("line added to a CR LF body") << "a\r\nb" << "a\nb\nc" << "a\r\nb\r\nc";
        QTest::newRow("line added to an LF body") << "a\nb" << "a\nb\nc" << "a\nb\nc";
        QTest::newRow("word changed, other line ends kept")
            << "one\r\ntwo\nthree\rfour" << "one\nTWO\nthree\nfour" << "one\r\nTWO\nthree\rfour";
        // The break is two stored characters but one in the editor. Deleting it must remove both
        // and leave no lone CR.
        QTest::newRow("line break removed") << "a\r\nb" << "ab" << "ab";
        QTest::newRow("empty line inserted") << "a\r\nb" << "a\n\nb" << "a\r\n\r\nb";
        QTest::newRow("no-break space kept") << QString::fromUtf8("x\u00a0y\r\nz") << QString::fromUtf8("x\u00a0y\nz!")
                                             << QString::fromUtf8("x\u00a0y\r\nz!");
        QTest::newRow("all removed") << "abc\r\n" << "" << "";
        QTest::newRow("into an empty body") << "" << "new" << "new";
    }
    void bodyEditKeepsUntouchedText()
    {
        QFETCH(QString, stored);
        QFETCH(QString, edited);
        QFETCH(QString, expected);
        // The stored text, what the editor was given and what it holds now are all needed:
        // comparing the last two shows what changed, and the rest is taken from the first.
        const BodyForEditor shown = bodyForEditor(stored);
        QVERIFY(!shown.text.contains(QLatin1Char('\r')));
        QCOMPARE(storedBodyAfterEdit(stored, shown, edited), expected);
    }

    void failedWriteKeepsTheEdit()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        run(m_path, QStringLiteral("DELETE FROM Messages WHERE ID = 1"));
        f->Subject->setFocus();
        f->Subject->end(false);
        QTest::keyClicks(f->Subject, QStringLiteral(" edited"));

        // Declining to discard keeps the row and the typed text.
        QString question;
        answerNextBox(QMessageBox::No, &question);
        QVERIFY(!f->moveTo(1));
        QVERIFY(question.contains(QStringLiteral("could not be stored")));
        QCOMPARE(f->currentRow(), 0);
        QCOMPARE(f->Subject->text(), QStringLiteral("First edited"));
        QCOMPARE(f->DBGrid1->currentIndex().row(), 0);
        // The same from a click in the grid: the grid goes back to the row.
        answerNextBox(QMessageBox::No, &question);
        const QRect cell = f->DBGrid1->visualRect(f->DBGrid1->model()->index(2, 3));
        QTest::mouseClick(f->DBGrid1->viewport(), Qt::LeftButton, {}, cell.center());
        QCOMPARE(f->currentRow(), 0);
        QCOMPARE(f->DBGrid1->currentIndex().row(), 0);
        QCOMPARE(f->Subject->text(), QStringLiteral("First edited"));

        // Discarding moves on; the other rows are untouched.
        answerNextBox(QMessageBox::Yes, &question);
        QVERIFY(f->moveTo(1));
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), QStringLiteral("Second"));
        QCOMPARE(storedRow(m_path, 2).value("Subject").toString(), QStringLiteral("Second"));
    }

    void closeButtonHidesAndKeepsState()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        f->hide();
        QVERIFY(f->moveTo(2));
        f->Toolbar[0]->setChecked(false);
        f->moveTo(0);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(f->attachments()->messageId(), 1);
        // Shown modally as the main window does; "&Close" ends it.
        QTimer::singleShot(0, f, [f] { QTest::mouseClick(f->ExitButton, Qt::LeftButton); });
        f->exec();
        flushDeletes();
        QVERIFY(m_form);
        QVERIFY(!f->isVisible());

        // Rows stored meanwhile are not shown: the record source is not run again.
        addRows(m_path, {kRows[1]});
        QTimer::singleShot(0, f, [f] { QTest::mouseClick(f->ExitButton, Qt::LeftButton); });
        f->exec();
        flushDeletes();
        QVERIFY(m_form);
        QCOMPARE(f->DBGrid1->model()->rowCount(), 3);
        QCOMPARE(f->currentRow(), 0);
        QVERIFY(f->MessageText->isHidden());
        QVERIFY(!f->Toolbar[0]->isChecked());
        // The attachment list still stands for the message shown.
        QCOMPARE(f->attachments()->messageId(), 1);
        QCOMPARE(f->lstAttachments->topLevelItemCount(), 1);
        QCOMPARE(f->lstAttachments->topLevelItem(0)->text(0), AttachmentList::noOriginalText());
    }

    void titleBarCloseDestroys()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        QVERIFY(f->moveTo(2));
        f->Toolbar[1]->setChecked(false);
        QTimer::singleShot(0, f, [f] { f->close(); });
        f->exec();
        flushDeletes();
        QVERIFY(m_form.isNull());

        addRows(m_path, {kRows[1]});
        f = openForm();
        QVERIFY(f);
        QCOMPARE(f->currentRow(), 0);
        QCOMPARE(f->DBGrid1->model()->rowCount(), 4);
        QVERIFY(!f->DBGrid1->isHidden());
        QVERIFY(f->Toolbar[1]->isChecked());
        QCOMPARE(f->attachments()->messageId(), 1);
    }

    void unreadableArchive_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message"); // "%1": the archive's path
        QTest::newRow("missing file") << "missing" << "The archive file %1 could not be opened: it does not exist.";
        QTest::newRow("a folder") << "folder" << "The archive file %1 could not be opened: it is a folder, not a file.";
        QTest::newRow("not a database") << "garbage"
                                        << "The archive file %1 could not be opened: file is not a database.";
        QTest::newRow("no Messages table") << "notable"
                                           << "The archive file %1 could not be read: no such table: Messages.";
        QTest::newRow("column missing") << "nocolumn" << "The archive file %1 could not be read: no such column: MailCC.";
        QTest::newRow("file made unreadable") << "unreadable"
                                              << "The archive file %1 could not be opened: you are not allowed to read it.";
    }
    void unreadableArchive()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString path = m_dir.filePath(QStringLiteral("bad-%1.db").arg(kind));
        QFile::remove(path);
        if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("garbage")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        } else if (kind == QLatin1String("unreadable")) {
            QCOMPARE(createArchiveCommand(path), 0);
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
            if (QFileInfo(path).isReadable())
                QSKIP("The file stays readable to this user (the superuser reads every file).");
        } else if (kind != QLatin1String("missing")) {
            QCOMPARE(createArchiveCommand(path), 0);
            run(path, kind == QLatin1String("notable") ? QStringLiteral("DROP TABLE Messages")
                                                       : QStringLiteral("ALTER TABLE Messages DROP COLUMN MailCC"));
            QSqlDatabase::removeDatabase(kFixture);
        }
        m_path = path;
        newFrmMail *f = openForm();
        QVERIFY(f);
        auto *box = f->findChild<QMessageBox *>(QStringLiteral("dataError"));
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->text(), f->lastDataError());
        QCOMPARE(box->text(), message.arg(QDir::toNativeSeparators(path)));
        if (kind == QLatin1String("missing"))
            QVERIFY(!QFile::exists(path)); // opening never creates the file
        box->accept();

        // The window stays usable, empty.
        QCOMPARE(f->DBGrid1->model()->rowCount(), 0);
        QCOMPARE(f->currentRow(), -1);
        QTest::mouseClick(f->Data1->nextButton, Qt::LeftButton);
        QTest::mouseClick(f->Data1->lastButton, Qt::LeftButton);
        f->Toolbar[0]->setChecked(false);
        QVERIFY(f->MessageText->isHidden());
        QVERIFY(f->Subject->isReadOnly());
        // No message: no attachments listed, nothing to save or open.
        QCOMPARE(f->attachments()->messageId(), -1);
        QCOMPARE(f->lstAttachments->topLevelItemCount(), 0);
        QVERIFY(!f->cmdSaveAttachment->isEnabled());
        QVERIFY(!f->cmdOpenAttachment->isEnabled());
        QVERIFY(f->isVisible());
    }

    void readFailsUnderTheWindow_data()
    {
        // The archive breaks while the window shows its first page: the
        // first failed read (the card's, here) is told, and the grid ends
        // where the rows read before end instead of showing empty records.
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<bool>("hits");     // a search's hits shown
        QTest::addColumn<qint64>("missing"); // an ID deleted before opening (0: none)
        QTest::addColumn<int>("rowsLeft");
        QTest::addColumn<QString>("reason");
        QTest::newRow("table dropped") << "drop" << false << qint64(0) << 64 << "no such table: Messages";
        QTest::newRow("table dropped, hits shown") << "drop" << true << qint64(0) << 64
                                                   << "no such table: Messages";
        // The page with the gap was read, the exact IDs then cannot be: the
        // rows end before the missing one.
        QTest::newRow("table dropped after a missing ID") << "drop" << false << qint64(100) << 99
                                                          << "no such table: Messages";
        QTest::newRow("column dropped") << "column" << false << qint64(0) << 64 << "no such column: MailCC";
    }
    void readFailsUnderTheWindow()
    {
        QFETCH(QString, breakage);
        QFETCH(bool, hits);
        QFETCH(qint64, missing);
        QFETCH(int, rowsLeft);
        QFETCH(QString, reason);
        // 201 rows: four grid pages.
        run(m_path, QStringLiteral("INSERT INTO Messages (MailTo, MailFrom, MailCC, Subject, MessageHeader, Category,"
                                   " DomainTo, DomainFrom, MessageBody, MessageRecvDate, MessageSendDate, ReturnPath,"
                                   " Attachment, RecvDate) SELECT MailTo, MailFrom, MailCC, Subject, MessageHeader,"
                                   " Category, DomainTo, DomainFrom, MessageBody, MessageRecvDate, MessageSendDate,"
                                   " ReturnPath, Attachment, RecvDate FROM Messages, (WITH RECURSIVE n(i) AS"
                                   " (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 66) SELECT i FROM n)"));
        if (missing)
            run(m_path, QStringLiteral("DELETE FROM Messages WHERE ID = ?"), {missing});
        newFrmMail *f = openForm();
        QVERIFY(f);
        HeldSearchService held;
        const auto ownAgain = qScopeGuard([f] { f->setSearchService(nullptr); });
        if (hits) {
            f->setSearchService(&held);
            f->txtSearch->setText(QStringLiteral("body"));
            f->startSearch();
            QVector<qint64> newestFirst;
            for (qint64 id = 201; id >= 1; --id)
                newestFirst << id;
            held.answer(f->searchGeneration(), newestFirst);
            QVERIFY(f->recordSet()->takeAnswers()); // the hits' first page
        }
        QAbstractItemModel *grid = f->DBGrid1->model();
        QCOMPARE(grid->rowCount(), 201);
        QCOMPARE(grid->index(0, 0).data().toLongLong(), hits ? 201 : 1);
        if (missing) {
            QCOMPARE(grid->index(int(missing) - 1, 0).data(), QVariant()); // its page read, the gap seen
            QVERIFY(f->recordSet()->takeAnswers());
            QCOMPARE(grid->index(int(missing) - 1, 0).data(), QVariant());
            QCOMPARE(grid->index(int(missing) - 2, 0).data().toLongLong(), missing - 1);
        }
        QVERIFY(!f->Subject->isReadOnly());

        run(m_path, breakage == QLatin1String("drop") ? QStringLiteral("DROP TABLE Messages")
                                                      : QStringLiteral("ALTER TABLE Messages DROP COLUMN MailCC"));
        f->moveLast();
        QTest::mouseClick(f->Data1->previousButton, Qt::LeftButton);
        // Every row the grid holds is a record read from the archive.
        const auto everyRowRead = [grid] {
            for (int r = 0; r < grid->rowCount(); ++r) {
                if (!grid->index(r, 0).data().isValid())
                    return false;
            }
            return true;
        };
        QTRY_VERIFY(everyRowRead());
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(grid->rowCount(), rowsLeft);
        QCOMPARE(f->currentRow(), rowsLeft - 1);
        QVERIFY(f->Subject->isReadOnly());
        QVERIFY(f->Subject->text().isEmpty());

        const QString told = QStringLiteral("The archive file %1 could not be read: %2.")
                                 .arg(QDir::toNativeSeparators(m_path), reason);
        QTRY_COMPARE(f->findChildren<QMessageBox *>(QStringLiteral("dataError")).size(), 1);
        auto *box = f->findChild<QMessageBox *>(QStringLiteral("dataError"));
        QCOMPARE(box->text(), told);
        QCOMPARE(f->lastDataError(), told);
        QCOMPARE(f->recordSet()->readFailure(), told);
        box->accept();
        flushDeletes();
        // Moving on while the archive still cannot be read tells nothing new.
        f->moveFirst();
        f->moveNext();
        f->moveLast();
        f->DBGrid1->scrollToTop();
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QTest::qWait(20);
        QVERIFY(everyRowRead());
        QCOMPARE(f->findChildren<QMessageBox *>(QStringLiteral("dataError")).size(), 0);
        QCOMPARE(grid->rowCount(), rowsLeft);
    }

    void dataLayerReason_data()
    {
        // The reason behind the window's sentences (and the store's errors):
        // SQLite's own message when there is one, else Qt's text, trimmed.
        QTest::addColumn<QString>("driverText");
        QTest::addColumn<QString>("databaseText");
        QTest::addColumn<QString>("reason");
        // The leading blank and the line break at the end show the trimming, and Qt's general
        // sentence is dropped because SQLite gave a reason.
        QTest::newRow("SQLite's message") << "Unable to execute statement" << " no such table: Messages\n"
                                          << "no such table: Messages";
        QTest::newRow("only Qt's text") << " Driver not loaded " << "" << "Driver not loaded";
        // A text of blanks counts as none, so Qt's sentence is used instead.
        QTest::newRow("blank SQLite message") << "Unable to open database" << "  " << "Unable to open database";
        QTest::newRow("no text at all") << "" << "" << "";
    }
    void dataLayerReason()
    {
        QFETCH(QString, driverText);
        QFETCH(QString, databaseText);
        QFETCH(QString, reason);
        QCOMPARE(sqlErrorText(QSqlError(driverText, databaseText, QSqlError::StatementError)), reason);
    }

    void originalText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("ASCII") << QByteArray("a\r\nb") << QStringLiteral("a\r\nb");
        QTest::newRow("UTF-8") << QString::fromUtf8("\u00fc \u20ac \U0001F600").toUtf8()
                               << QString::fromUtf8("\u00fc \u20ac \U0001F600");
        QTest::newRow("Latin-1") << QByteArray("Gr\xfc\xdf") << QString::fromUtf8("Gr\u00fc\u00df");
        // One stray byte makes the whole text Latin-1: the UTF-8 pair shows
        // as two characters instead of one being replaced.
        QTest::newRow("mostly UTF-8") << QByteArray("\xc3\xbc \xff") << QString::fromUtf8("\u00c3\u00bc \u00ff");
        // E2 82 is the start of a three-byte sequence without its last byte. It is not valid
        // UTF-8, so each byte becomes the character with the same number.
        QTest::newRow("cut UTF-8 sequence") << QByteArray("end \xe2\x82") << QString::fromUtf8("end \u00e2\u0082");
        // The length is given on both sides, because a constructor that looks for the end of the
        // text would stop at the NUL.
        QTest::newRow("NUL byte") << QByteArray("a\0b", 3) << QString(QStringLiteral("a\0b").constData(), 3);
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void originalText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        const QString shown = originalSourceText(bytes);
        QCOMPARE(shown, text);
        // Nothing is lost: the text encodes back to the same bytes.
        QCOMPARE(shown.toUtf8() == bytes || shown.toLatin1() == bytes, true);
    }

    void originalItems_data()
    {
        // The context menu of the grid, the card and a field for each row.
        QTest::addColumn<int>("row");
        QTest::addColumn<QStringList>("items"); // the original's items; "(..)": disabled
        QTest::addColumn<QByteArray>("original");
        QTest::addColumn<bool>("oldArchive"); // made before originals were kept: no table for them
        const QStringList kept = {"View Original Source", "Save Original As..."};
        const QStringList none = {"(View Original Source)", "(Save Original As...)",
                                  "(This message was archived before originals were kept.)"};
        QTest::newRow("UTF-8 original") << 0 << kept << kUtf8Original << false;
        QTest::newRow("archived before originals") << 1 << none << QByteArray() << false;
        QTest::newRow("Latin-1 original") << 2 << kept << kLatin1Original << false;
        QTest::newRow("archive without originals") << 2 << none << QByteArray() << true;
    }
    void originalItems()
    {
        QFETCH(int, row);
        QFETCH(QStringList, items);
        QFETCH(QByteArray, original);
        QFETCH(bool, oldArchive);
        if (oldArchive)
            run(m_path, QStringLiteral("DROP TABLE IF EXISTS MessageOriginals"));
        else
            addOriginals(m_path);
        newFrmMail *f = openForm();
        QVERIFY(f);

        // The grid's menu is for the row clicked on.
        const QRect cell = f->DBGrid1->visualRect(f->DBGrid1->model()->index(row, 2));
        QCOMPARE(menuItems([&] { rightClick(f->DBGrid1->viewport(), cell.center()); }), items);
        QCOMPARE(f->currentRow(), row);
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        // Its header's is the card's: no row is picked from where it was clicked.
        QHeaderView *header = f->DBGrid1->horizontalHeader();
        QCOMPARE(menuItems([&] { rightClick(header->viewport(), QPoint(header->width() / 2, 4)); }), items);
        QCOMPARE(f->currentRow(), row);
        // The card's, over a caption and the bare window.
        QCOMPARE(menuItems([&] { rightClick(f->lblGeneric[0], QPoint(2, 2)); }), items);
        QCOMPARE(menuItems([&] { rightClick(f, f->MessageText->geometry().bottomRight() + QPoint(4, -4)); }),
                 items);
        // A field's and the text's keep their editing items above.
        for (QWidget *field : {static_cast<QWidget *>(f->Subject), static_cast<QWidget *>(f->MessageText)}) {
            QWidget *target = field == f->MessageText ? f->MessageText->viewport() : field;
            const QStringList fieldItems = menuItems([&] { rightClick(target, QPoint(4, 4)); });
            QVERIFY2(fieldItems.size() > items.size(), qPrintable(fieldItems.join(QLatin1Char('|'))));
            QVERIFY2(fieldItems.contains(QStringLiteral("Select All")), qPrintable(fieldItems.join(QLatin1Char('|'))));
            QCOMPARE(fieldItems.mid(fieldItems.size() - items.size()), items);
        }
        QVERIFY(f->findChild<QMessageBox *>(QStringLiteral("dataError")) == nullptr);

        // The viewer shows the bytes as text, read-only and monospace; its
        // paragraphs are the original's lines.
        f->viewOriginalAction->trigger();
        auto *viewer = f->findChild<OriginalSourceViewer *>(QStringLiteral("originalSource"));
        QCOMPARE(viewer != nullptr, !original.isEmpty());
        if (viewer) {
            QVERIFY(viewer->isVisible());
            QVERIFY(viewer->text()->isReadOnly());
            const QFontMetrics metrics(viewer->text()->font());
            QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));
            QCOMPARE(viewer->text()->toPlainText(),
                     originalSourceText(original).replace(QLatin1String("\r\n"), QLatin1String("\n")));
            QVERIFY(viewer->windowTitle().endsWith(QStringLiteral("Message %1").arg(row + 1)));
            viewer->close();
            flushDeletes();
        }
    }

    void saveOriginal()
    {
        addOriginals(m_path);
        FakeOriginalEffects effects;
        newFrmMail *f = openForm();
        QVERIFY(f);
        // From here on the window asks this object for file names and hands its messages to it, so
        // no real dialog blocks the test.
        f->setOriginalEffects(&effects);

        // Each original is written as it is, under the name proposed.
        for (int row : {0, 2}) {
            QVERIFY(f->moveTo(row));
            // No menu is opened in this test, so the actions are brought up to date by hand for
            // the row just reached.
            f->updateOriginalActions();
            QVERIFY(f->saveOriginalAction->isEnabled());
            effects.answer = m_dir.filePath(QStringLiteral("saved-%1.eml").arg(row));
            f->saveOriginalAction->trigger();
            QCOMPARE(effects.questions.size(), row == 0 ? 1 : 2);
            const DialogEffects::FileQuestion &q = effects.questions.last();
            // The proposed name is the message's ID, so position 0 gives 1.eml and position 2
            // gives 3.eml.
            QCOMPARE(q.proposedName, QStringLiteral("%1.eml").arg(row + 1));
            QCOMPARE(q.defaultSuffix, QStringLiteral("eml"));
            QFile saved(effects.answer);
            QVERIFY(saved.open(QIODevice::ReadOnly));
            // Compared as bytes: the Latin-1 original would change if it passed through a text
            // conversion on its way to the file.
            QCOMPARE(saved.readAll(), row == 0 ? kUtf8Original : kLatin1Original);
        }
        // The next dialog starts where the last file went.
        QCOMPARE(effects.questions.last().folder, m_dir.path());
        QVERIFY(effects.messages.isEmpty());

        // A cancelled dialog writes nothing and says nothing.
        effects.answer.clear();
        f->saveOriginal();
        // The dialog was shown a third time, so the silence comes from the empty answer and not
        // from a save that never began.
        QCOMPARE(effects.questions.size(), 3);
        QVERIFY(effects.messages.isEmpty());

        // A place that cannot be written gets a message naming it; an
        // existing file there is left as it was.
        const QString folderInTheWay = m_dir.filePath(QStringLiteral("a-folder.eml"));
        QVERIFY(QDir().mkpath(folderInTheWay));
        // Two ways to fail: the folder for the file does not exist, or a folder already has the
        // file's name.
        for (const QString &bad : {m_dir.filePath(QStringLiteral("no/such/folder/1.eml")), folderInTheWay}) {
            effects.answer = bad;
            f->saveOriginal();
            QCOMPARE(effects.messages.size() > 0, true);
            // Taking the message out leaves the list empty, so the check at the end of the round
            // proves there was exactly one.
            const QString message = effects.messages.takeLast();
            QVERIFY2(message.startsWith(QStringLiteral("The original of message 3 could not be saved to %1:")
                                            .arg(QDir::toNativeSeparators(bad))),
                     qPrintable(message));
            QVERIFY(effects.messages.isEmpty());
        }
        QVERIFY(QFileInfo(folderInTheWay).isDir());

        // The row without an original offers nothing to save.
        QVERIFY(f->moveTo(1));
        f->updateOriginalActions();
        QVERIFY(!f->saveOriginalAction->isEnabled());
        const qsizetype asked = effects.questions.size();
        // Called directly, past the disabled action: the method has to notice by itself that there
        // is nothing to save, and not ask for a name.
        f->saveOriginal();
        QCOMPARE(effects.questions.size(), asked);
    }

    void unreadableOriginal_data()
    {
        // A stored original that cannot be given back; an empty blob: a
        // table of that name without the columns for the original.
        QTest::addColumn<QByteArray>("blob");
        // Only the beginning of the sentence is compared, because what follows can be the
        // decompressor's own wording.
        QTest::addColumn<QString>("message");
        QTest::newRow("not a zstd frame") << QByteArray("plain text, not compressed")
                                          << "The original of message 1 cannot be read: ";
        // Ten bytes of a real frame: the data begins like a compressed original but ends too
        // early.
        QTest::newRow("cut short") << Compression::zstdCompress(kUtf8Original).left(10)
                                   << "The original of message 1 cannot be read: ";
        QTest::newRow("database error") << QByteArray()
                                        << "The original of message 1 could not be read: no such column: Codec.";
    }
    void unreadableOriginal()
    {
        QFETCH(QByteArray, blob);
        QFETCH(QString, message);
        if (blob.isEmpty()) {
            // The existing table is dropped first, or CREATE TABLE would fail and the proper
            // columns would stay in place.
            run(m_path, QStringLiteral("DROP TABLE IF EXISTS MessageOriginals"));
            run(m_path, QStringLiteral("CREATE TABLE MessageOriginals (MessageID INTEGER PRIMARY KEY, Size INTEGER)"));
        }
        else
            addOriginal(m_path, 1, kUtf8Original, blob);
        newFrmMail *f = openForm();
        QVERIFY(f);
        // Reads the original of the current row, as opening a menu would, and so brings up the
        // error box.
        f->updateOriginalActions();
        // Both items off, no note (it may well have one), the reason shown.
        QVERIFY(!f->viewOriginalAction->isEnabled());
        QVERIFY(!f->saveOriginalAction->isEnabled());
        QVERIFY(!f->noOriginalNote->isVisible());
        auto *box = f->findChild<QMessageBox *>(QStringLiteral("dataError"));
        QVERIFY(box);
        QVERIFY2(box->text().startsWith(message), qPrintable(box->text()));
        box->accept();
        // The accepted box must be gone before the next look; otherwise findChild() could find it
        // and the second error would seem to be there when it is not.
        flushDeletes();
        // Tried again at the next menu, not taken as "no original".
        f->updateOriginalActions();
        QVERIFY(f->findChild<QMessageBox *>(QStringLiteral("dataError")));
    }

    void rowsAddTheirHeight_data()
    {
        QTest::addColumn<float>("width");
        QTest::addColumn<float>("height"); // of the window without the rows
        QTest::addColumn<bool>("bodyShown");
        QTest::addColumn<bool>("gridShown");
        QTest::newRow("design size") << 6780.0f << 6945.0f << true << true;
        QTest::newRow("text hidden") << 6780.0f << 6945.0f << false << true;
        QTest::newRow("list hidden") << 6780.0f << 6945.0f << true << false;
        QTest::newRow("both hidden") << 6780.0f << 6945.0f << false << false;
        QTest::newRow("large") << 12000.0f << 11003.0f << true << true;
        QTest::newRow("header and bar only") << 6780.0f << 2705.0f << true << true;
    }
    void rowsAddTheirHeight()
    {
        // The window with the attachment row and the search row is their
        // height taller: the text moved down by the attachment row, the
        // search row where the list was, everything below it moved down by
        // both rows, nothing resized.
        QFETCH(float, width);
        QFETCH(float, height);
        QFETCH(bool, bodyShown);
        QFETCH(bool, gridShown);
        const newFrmMail::PaneLayout old = layoutWithoutTheRows(width, height, bodyShown, gridShown);
        const newFrmMail::PaneLayout now = newFrmMail::paneLayoutFor(width, height + 720 + 345, bodyShown, gridShown);
        QCOMPARE(newFrmMail::SearchRowHeight, 345.0f);
        QCOMPARE(newFrmMail::AttachmentRowHeight, 720.0f);
        QCOMPARE(newFrmMail::DesignHeight, 6945.0 + 720 + 345);
        QCOMPARE(now.attachmentsTop, old.bodyTop - 60);
        QCOMPARE(now.attachmentsHeight, 720.0f);
        QCOMPARE(now.bodyTop, old.bodyTop + 720);
        QCOMPARE(now.bodyHeight, old.bodyHeight);
        QCOMPARE(now.searchTop, old.gridTop + 720);
        QCOMPARE(now.searchHeight, 345.0f);
        QCOMPARE(now.gridTop, old.gridTop + 720 + 345);
        QCOMPARE(now.gridHeight, old.gridHeight);
        QCOMPARE(now.navTop, old.navTop + 720 + 345);
        QCOMPARE(now.closeTop, old.closeTop + 720 + 345);
        QCOMPARE(now.paneWidth, old.paneWidth);
        QCOMPARE(now.navWidth, old.navWidth);
    }

    void lowWindowSharesTheRows_data()
    {
        // The room between the header and the bar goes to the attachment
        // row first, then to the search row, then to the panes.
        QTest::addColumn<float>("room");
        QTest::addColumn<float>("attachments");
        QTest::addColumn<float>("search");
        QTest::addColumn<float>("panes");
        QTest::newRow("none") << 0.0f << 0.0f << 0.0f << 0.0f;
        QTest::newRow("part of the attachment row") << 500.0f << 500.0f << 0.0f << 0.0f;
        QTest::newRow("part of the search row") << 900.0f << 720.0f << 180.0f << 0.0f;
        QTest::newRow("some for the panes") << 1500.0f << 720.0f << 345.0f << 435.0f;
    }
    void lowWindowSharesTheRows()
    {
        QFETCH(float, room);
        QFETCH(float, attachments);
        QFETCH(float, search);
        QFETCH(float, panes);
        const newFrmMail::PaneLayout l = newFrmMail::paneLayoutFor(6780, 2280 + room + 425, true, true);
        QCOMPARE(l.attachmentsHeight, attachments);
        QCOMPARE(l.bodyTop, 2280 + attachments);
        QCOMPARE(l.searchHeight, search);
        QCOMPARE(l.bodyHeight + l.gridHeight, panes);
        QCOMPARE(l.gridTop + l.gridHeight, l.navTop);
    }

    void search_data()
    {
        // The fixture: 1 "First" (body "Line one / Line two"), 2 "Second"
        // ("Second body"), 3 "Third" ("Third body"), all of the same date:
        // the newest first is the highest ID first.
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::addColumn<QString>("note");
        QTest::newRow("word in two") << "body" << QList<qint64>{3, 2} << "2 messages";
        QTest::newRow("word in one") << "first" << QList<qint64>{1} << "1 message";
        QTest::newRow("prefix") << "bod*" << QList<qint64>{3, 2} << "2 messages";
        // "body" alone finds 3 and 2; the excluded word takes 3 away again.
        QTest::newRow("excluded") << "body -third" << QList<qint64>{2} << "1 message";
        QTest::newRow("field") << "from:gus" << QList<qint64>{3} << "1 message";
        QTest::newRow("either") << "first OR third" << QList<qint64>{3, 1} << "2 messages";
        // Without a hit there is no current message either, so the card has to be empty and the
        // current ID is -1.
        QTest::newRow("nothing") << "zebra" << QList<qint64>{} << "No messages";
    }
    void search()
    {
        QFETCH(QString, query);
        QFETCH(QList<qint64>, ids);
        QFETCH(QString, note);
        QVERIFY(indexArchive(m_path));
        newFrmMail *f = openForm();
        QVERIFY(f);
        QCOMPARE(f->txtSearch->placeholderText(), QStringLiteral("Search"));
        QTest::keyClicks(f->txtSearch, query);
        // The search starts after a typing delay and runs in a worker thread, so the note is
        // waited for. Once it has the final text, the list can be compared directly.
        QTRY_COMPARE(f->lblSearchCount->text(), note);
        QCOMPARE(gridIds(f), ids);
        QCOMPARE(f->recordSet()->idAt(f->currentRow()), ids.isEmpty() ? -1 : ids.first());
        QCOMPARE(f->Subject->text().isEmpty(), ids.isEmpty());
        QVERIFY(f->lastSearchMillis() >= 0);
        // The navigation bar walks the hits.
        f->moveLast();
        // The bar moves within the hits, so its last row is the last hit and not the last message
        // of the archive.
        QCOMPARE(f->recordSet()->idAt(f->currentRow()), ids.isEmpty() ? -1 : ids.last());
    }

    void badQuery_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("note");
        // Places are counted from 1: in this query "body" takes 1 to 4, the blank is 5 and the
        // open quote is 6.
        QTest::newRow("unclosed quote") << "body \"line" << "Unclosed quote at 6";
        QTest::newRow("stray parenthesis") << "body )" << "Unmatched \")\" at 6";
        QTest::newRow("lone minus") << "body -" << "Nothing to exclude after \"-\" at 6";
        QTest::newRow("bad date") << "after:soon" << "\"after:\" needs a date like 2024-05-31, today, yesterday or -30d at 1";
    }
    void badQuery()
    {
        // The reason and its place are shown; the list stays as it was,
        // here the hits of the search before.
        QFETCH(QString, query);
        QFETCH(QString, note);
        QVERIFY(indexArchive(m_path));
        newFrmMail *f = openForm();
        QVERIFY(f);
        // A good search goes first, so that a list left alone can be told from one reset to the
        // whole archive.
        QTest::keyClicks(f->txtSearch, QStringLiteral("third"));
        QTRY_COMPARE(f->lblSearchCount->text(), QStringLiteral("1 message"));
        f->txtSearch->setText(query);
        // Starts the search at once instead of waiting for the typing delay, so the reason can be
        // checked on the next lines.
        f->startSearch();
        // When the note is too long for its label the full text is in the tool tip, so that is
        // read first.
        const QString shown = f->lblSearchCount->toolTip().isEmpty() ? f->lblSearchCount->text()
                                                                       : f->lblSearchCount->toolTip();
        QCOMPARE(shown, note);
        QCOMPARE(f->lblSearchCount->accessibleDescription(), note);
        // Waits longer than the typing delay, so a search still started by setText() would have
        // changed the list by now.
        QTest::qWait(newFrmMail::SearchDelay + 100);
        QCOMPARE(gridIds(f), QList<qint64>({3}));
        QCOMPARE(f->Subject->text(), QStringLiteral("Third"));
    }

    void deeplyNestedQuery_data()
    {
        // Through the box (its text at most 1,000 characters) and through
        // the service's own parse of a request, as an answer of the worker.
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("throughService");
        QTest::addColumn<QString>("note"); // the first parenthesis past the limit
        QTest::newRow("box") << 1000 - 4 << false // with "body": the most the box holds
                             << "Parentheses nest deeper than 64 levels at 65";
        QTest::newRow("service") << 20000 << true << "Parentheses nest deeper than 64 levels at 65";
    }
    void deeplyNestedQuery()
    {
        // The parser's reason is shown beside the box; the list and the
        // card stay as they were.
        QFETCH(int, depth);
        QFETCH(bool, throughService);
        QFETCH(QString, note);
        QVERIFY(indexArchive(m_path));
        newFrmMail *f = openForm();
        QVERIFY(f);
        QTest::keyClicks(f->txtSearch, QStringLiteral("third"));
        QTRY_COMPARE(f->lblSearchCount->text(), QStringLiteral("1 message"));
        const QString query = QString(depth, QLatin1Char('(')) + QStringLiteral("body");
        const QString error = SearchQuery::parse(query).error();
        QCOMPARE(error, note);
        if (throughService) {
            SearchRequest r;
            r.generation = f->searchGeneration();
            r.text = query;
            f->searchService()->request(r);
        } else {
            f->txtSearch->setText(query);
            QCOMPARE(f->txtSearch->text(), query);
            f->startSearch();
        }
        QTRY_COMPARE(f->lblSearchCount->accessibleDescription(), error);
        const QString shown = f->lblSearchCount->toolTip().isEmpty() ? f->lblSearchCount->text()
                                                                       : f->lblSearchCount->toolTip();
        QCOMPARE(shown, error);
        QTest::qWait(newFrmMail::SearchDelay + 100);
        QCOMPARE(f->lblSearchCount->accessibleDescription(), error);
        QCOMPARE(gridIds(f), QList<qint64>({3}));
        QCOMPARE(f->Subject->text(), QStringLiteral("Third"));
    }

    void escapeListsEverything()
    {
        QVERIFY(indexArchive(m_path));
        newFrmMail *f = openForm();
        QVERIFY(f);
        QTest::keyClicks(f->txtSearch, QStringLiteral("second"));
        // The hits must be in the grid before Esc is pressed; otherwise there would be no search
        // to undo.
        QTRY_COMPARE(gridIds(f), QList<qint64>({2}));
        QTest::keyClick(f->txtSearch, Qt::Key_Escape);
        QVERIFY(f->isVisible()); // Esc in the box does not close the window
        QCOMPARE(f->txtSearch->text(), QString());
        QCOMPARE(f->lblSearchCount->text(), QString());
        QCOMPARE(gridIds(f), QList<qint64>({1, 2, 3}));
        // The message looked at stays current, without marks.
        QCOMPARE(f->currentRow(), 1);
        QCOMPARE(f->Subject->text(), QStringLiteral("Second"));
        QVERIFY(f->MessageText->extraSelections().isEmpty());
        QVERIFY(f->subjectHighlights().isEmpty());
        // An answer still on its way for the emptied box is not shown.
        QTest::qWait(newFrmMail::SearchDelay + 100);
        QCOMPARE(gridIds(f), QList<qint64>({1, 2, 3}));
    }

    void refreshKeepsTheSearch()
    {
        // Reopening the record set searches again: a new hit comes in.
        QVERIFY(indexArchive(m_path));
        newFrmMail *f = openForm();
        QVERIFY(f);
        QTest::keyClicks(f->txtSearch, QStringLiteral("body"));
        QTRY_COMPARE(gridIds(f), QList<qint64>({3, 2}));
        // Added with a plain INSERT and without a call to build the index, so the new row has to
        // reach the index by itself. It gets ID 4 and its body has the word.
        addRows(m_path, {kRows[2]});
        QVERIFY(f->refresh());
        QTRY_COMPARE(f->lblSearchCount->text(), QStringLiteral("3 messages"));
        QCOMPARE(gridIds(f), QList<qint64>({4, 3, 2}));
    }

    void staleAnswerDropped()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        HeldSearchService held;
        f->setSearchService(&held);
        // Declared after the held service and so run before that is destroyed, also when a check
        // ends the test early. The window is never left with a pointer to a service that is gone.
        const auto ownAgain = qScopeGuard([f] { f->setSearchService(nullptr); });
        f->txtSearch->setText(QStringLiteral("first"));
        f->startSearch();
        f->txtSearch->setText(QStringLiteral("second"));
        f->startSearch();
        QCOMPARE(held.requests.size(), 2);
        const quint64 older = held.requests.at(0).generation;
        const quint64 newer = held.requests.at(1).generation;
        // Generations grow with each search; that order is how the window tells an old answer from
        // the current one.
        QVERIFY(newer > older);
        QCOMPARE(f->searchGeneration(), newer);
        // The answer for "first" comes after "second" was typed: dropped.
        held.answer(older, {1});
        QCOMPARE(gridIds(f), QList<qint64>({1, 2, 3}));
        // The dropped answer must not touch the note either, which still waits for the newer
        // search.
        QCOMPARE(f->lblSearchCount->text(), QStringLiteral("Searching\u2026"));
        held.answer(newer, {2});
        QCOMPARE(gridIds(f), QList<qint64>({2}));
        QCOMPARE(f->lblSearchCount->text(), QStringLiteral("1 message"));
        // The old answer once more, now after the newer one has been shown: it must not replace
        // the hits.
        held.answer(older, {1});
        QCOMPARE(gridIds(f), QList<qint64>({2}));
    }

    void overtakenRequestSkipped()
    {
        // The worker does not start a search a newer keystroke overtook.
        QVERIFY(indexArchive(m_path));
        ThreadedSearchService service;
        service.setArchive(m_path);
        QSignalSpy answers(&service, &SearchService::answered);
        // Announces generation 5 before generation 4 is even requested, so the worker finds the
        // first request out of date when it reaches it.
        service.supersede(5);
        service.request({4, QStringLiteral("first"), 0, 10, false});
        service.request({5, QStringLiteral("body"), 0, 10, false});
        QTRY_COMPARE(answers.size(), 1);
        // Gives a second, unwanted answer time to arrive; without the wait the count could be 1
        // just because it was read too early.
        QTest::qWait(50);
        QCOMPARE(answers.size(), 1);
        const auto reply = answers.at(0).at(0).value<SearchReply>();
        QCOMPARE(reply.generation, quint64(5));
        QCOMPARE(reply.ids, QVector<qint64>({3, 2}));
        QVERIFY(!reply.more);
    }

    void moreHitsAsTheListScrolls()
    {
        QList<Row> rows;
        // 247 rows take the IDs 4 to 250. Together with rows 2 and 3, which also contain "body",
        // that makes 249 hits.
        for (int i = 0; i < 247; ++i)
            rows << Row{"ann@example.org", "bob@example.com", QVariant(), QStringLiteral("Bulk %1").arg(i),
                        "Tue, 15 Dec 2026 10:00:00", "bulk body", QVariant()};
        // One transaction around the inserts, so the file is committed once and not for each of
        // the 247 rows.
        run(m_path, QStringLiteral("BEGIN"));
        addRows(m_path, rows);
        run(m_path, QStringLiteral("COMMIT"));
        QVERIFY(indexArchive(m_path));
        newFrmMail *f = openForm();
        QVERIFY(f);
        QTest::keyClicks(f->txtSearch, QStringLiteral("body"));
        QTRY_COMPARE(f->lblSearchCount->text(), QStringLiteral("249 messages"));
        QAbstractItemModel *grid = f->DBGrid1->model();
        // The note already gives the full number while the grid holds just the first page; the
        // rest is fetched by scrolling.
        QCOMPARE(grid->rowCount(), newFrmMail::FirstSearchPage);
        f->DBGrid1->scrollToBottom();
        QTRY_COMPARE(grid->rowCount(), 249);
        QVERIFY(!grid->canFetchMore({}));
        const QList<qint64> ids = gridIds(f);
        QCOMPARE(ids.first(), 250);
        QCOMPARE(ids.last(), 2);
        QVERIFY(std::is_sorted(ids.begin(), ids.end(), std::greater<>()));
        // The order check above would let equal neighbours pass. The set shows that no ID came
        // twice where one page meets the next.
        QCOMPARE(QSet<qint64>(ids.begin(), ids.end()).size(), 249);
        QCOMPARE(grid->index(248, 5).data().toString(), QStringLiteral("Second"));
    }

    void marks_data()
    {
        // Row 4: subject "Alpha report", text "beta gamma Beta report alphabet".
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<TextRange>>("inSubject");
        QTest::addColumn<QList<TextRange>>("inText");
        using R = QList<TextRange>;
        QTest::newRow("word, any case") << "beta" << R{} << R{{0, 4}, {11, 4}};
        QTest::newRow("excluded word not marked") << "beta -subject:gamma" << R{} << R{{0, 4}, {11, 4}};
        QTest::newRow("subject only") << "subject:report" << R{{6, 6}} << R{};
        QTest::newRow("prefix") << "alph*" << R{{0, 5}} << R{{23, 8}};
        QTest::newRow("phrase") << "\"gamma beta\"" << R{} << R{{0, 4}, {5, 5}, {11, 4}};
        QTest::newRow("with a date term") << "alpha after:2000-01-01" << R{{0, 5}} << R{};
    }
    void marks()
    {
        QFETCH(QString, query);
        QFETCH(QList<TextRange>, inSubject);
        QFETCH(QList<TextRange>, inText);
        addRows(m_path, {Row{"ann@example.org", "bob@example.com", QVariant(), "Alpha report",
                             "Tue, 15 Dec 2026 10:00:00", "beta gamma Beta report alphabet", QVariant()}});
        QVERIFY(indexArchive(m_path));
        newFrmMail *f = openForm();
        QVERIFY(f);
        QTest::keyClicks(f->txtSearch, query);
        QTRY_COMPARE(f->lblSearchCount->text(), QStringLiteral("1 message"));
        QVERIFY(f->recordSet()->takeAnswers()); // the card's row
        QCOMPARE(f->Subject->text(), QStringLiteral("Alpha report"));
        QCOMPARE(f->subjectHighlights(), inSubject);
        QList<TextRange> marked;
        for (const QTextEdit::ExtraSelection &sel : f->MessageText->extraSelections()) {
            marked << TextRange{sel.cursor.selectionStart(), sel.cursor.selectionEnd() - sel.cursor.selectionStart()};
            QVERIFY(sel.format.background().style() != Qt::NoBrush);
        }
        QCOMPARE(marked, inText);
        // The marks belong to the search: gone with it.
        QTest::keyClick(f->txtSearch, Qt::Key_Escape);
        QVERIFY(f->MessageText->extraSelections().isEmpty());
        QVERIFY(f->subjectHighlights().isEmpty());
    }

    void indexBuiltOnFirstSearch()
    {
        // The fixture has no index: the first search builds it in the
        // worker, with the dialog, and then shows its hits.
        newFrmMail *f = openForm();
        QVERIFY(f);
        auto *service = qobject_cast<ThreadedSearchService *>(f->searchService());
        QVERIFY(service);
        // One row to a batch turns the three rows into three steps, each of which can be checked.
        service->setBuildBatch(1);
        QSignalSpy steps(service, &SearchService::progress);
        // The dialog's state as each step of the build reaches the window.
        QList<int> dialogValues;
        connect(service, &SearchService::progress, f, [&] {
            QProgressDialog *d = f->indexProgress();
            // -1 is recorded if the dialog is missing, hidden or has another name, so the
            // comparison with 1, 2, 3 also proves that it was there at each step.
            dialogValues << (d && d->isVisible() && d->objectName() == QLatin1String("searchIndexProgress")
                                 ? d->value()
                                 : -1);
        });
        QTest::keyClicks(f->txtSearch, QStringLiteral("body"));
        QTRY_COMPARE(f->lblSearchCount->text(), QStringLiteral("2 messages"));
        QCOMPARE(dialogValues, QList<int>({1, 2, 3}));
        // The dialog has to be gone when the search that was waiting for the index shows its hits.
        QVERIFY(!f->indexProgress());
        QCOMPARE(gridIds(f), QList<qint64>({3, 2}));
        QCOMPARE(steps.size(), 3); // a batch of one row each
        // The signal carries the rows done and the total, which are equal on the last step.
        QCOMPARE(steps.last().at(0).toLongLong(), 3);
        QCOMPARE(steps.last().at(1).toLongLong(), 3);
        QString error;
        QVERIFY(hasSearchIndex(openArchiveConnection(m_path, kFixture, &error)));
    }

    void indexBuildStoppedAndResumed()
    {
        // The window: a stopped build is not started again by typing, but
        // by Enter.
        newFrmMail *f = openForm();
        QVERIFY(f);
        HeldSearchService held;
        f->setSearchService(&held);
        const auto ownAgain = qScopeGuard([f] { f->setSearchService(nullptr); });
        f->txtSearch->setText(QStringLiteral("body"));
        f->startSearch();
        // Answering that there is no index makes the window open the dialog and ask for a build,
        // though none is really run here.
        held.answerNoIndex(f->searchGeneration());
        QVERIFY(f->indexProgress());
        QCOMPARE(held.builds, 1);
        QPushButton *cancel = f->indexProgress()->findChild<QPushButton *>();
        QVERIFY(cancel);
        cancel->click();
        QVERIFY(held.cancelled);
        // The first value says that the build did not finish, the second that it was stopped on
        // request; the text would be an error and is empty.
        emit held.built(false, true, QString());
        QVERIFY(!f->indexProgress());
        QCOMPARE(f->lblSearchCount->text().left(16), QStringLiteral("Indexing stopped"));
        f->txtSearch->setText(QStringLiteral("bodies"));
        f->startSearch();
        held.answerNoIndex(f->searchGeneration());
        QVERIFY(!f->indexProgress());
        // Still one build: typing after a stop searches again but does not start indexing, so the
        // operator is not asked to stop it at each keystroke.
        QCOMPARE(held.builds, 1);
        // Return is taken as the wish to go on, so the same answer now leads to the second build.
        QTest::keyClick(f->txtSearch, Qt::Key_Return);
        held.answerNoIndex(f->searchGeneration());
        QVERIFY(f->indexProgress());
        QCOMPARE(held.builds, 2);
        emit held.built(true, false, QString());
        QCOMPARE(held.requests.size(), 3 + 1); // the search again after the build

        // The service: a build stopped after its first batch leaves part of
        // the index, and the next build goes on from there.
        run(m_path, QStringLiteral("BEGIN"));
        // 300 more rows make 303, enough for a build in batches of one to be stopped long before
        // its end.
        addRows(m_path, QList<Row>(300, kRows[1]));
        run(m_path, QStringLiteral("COMMIT"));
        ThreadedSearchService service;
        service.setArchive(m_path);
        service.setBuildBatch(1);
        QSignalSpy built(&service, &SearchService::built);
        service.buildIndex();
        // Called straight after the start. The first batch is still stored, as the check for at
        // least one row done shows.
        service.cancelBuild();
        QTRY_COMPARE(built.size(), 1);
        QCOMPARE(built.at(0).at(0).toBool(), false);
        QCOMPARE(built.at(0).at(1).toBool(), true);
        QSqlQuery state = run(m_path, QStringLiteral("SELECT Done, Target FROM SearchIndexState"));
        QVERIFY(state.next());
        const qint64 done = state.value(0).toLongLong();
        QVERIFY2(done >= 1 && done < 303, qPrintable(QString::number(done)));
        // Ends the read on the fixture's connection, so an open statement does not stand in the
        // way of the next build's writes.
        state.finish();
        // A batch larger than the table lets the second build finish the remaining rows in one go.
        service.setBuildBatch(5000);
        service.buildIndex();
        QTRY_COMPARE(built.size(), 2);
        QCOMPARE(built.at(1).at(0).toBool(), true);
        QString error;
        QVERIFY(hasSearchIndex(openArchiveConnection(m_path, kFixture, &error)));
    }

    void indexBuildFailures_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("read-only") << "8" << "The archive is read-only: it cannot be indexed.";
        QTest::newRow("read-only, extended code") << "264"
                                                  << "The archive is read-only: it cannot be indexed.";
        QTest::newRow("busy") << "5" << "The archive is locked by another program.";
        QTest::newRow("locked") << "6" << "The archive is locked by another program.";
        QTest::newRow("other") << "13" << "The search index could not be built: database or disk is full.";
        QTest::newRow("no code") << "" << "The search index could not be built: database or disk is full.";
        // PostgreSQL's SQLSTATEs.
        QTest::newRow("read-only transaction") << "25006" << "The archive is read-only: it cannot be indexed.";
        QTest::newRow("no right to create tables") << "42501" << "The archive is read-only: it cannot be indexed.";
        QTest::newRow("lock not available") << "55P03" << "The archive is locked by another program.";
        QTest::newRow("deadlock") << "40P01" << "The archive is locked by another program.";
        QTest::newRow("disk full, SQLSTATE") << "53100"
                                             << "The search index could not be built: database or disk is full.";
    }
    void indexBuildFailures()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(indexBuildFailureText(code, QStringLiteral("database or disk is full")), text);
        // The kind is the code's alone: a text that says "locked" is not.
        QCOMPARE(indexBuildFailureText(DataError(QStringLiteral("database or disk is full"), code)), text);
        if (!text.startsWith(QLatin1String("The search index")))
            return;
        QCOMPARE(indexBuildFailureText(code, QStringLiteral("database is locked")),
                 QStringLiteral("The search index could not be built: database is locked."));
    }

    void lockedArchiveTold()
    {
        // Another program holds the write lock: the box says so plainly
        // once the wait for it runs out.
        newFrmMail *f = openForm();
        QVERIFY(f);
        // BEGIN IMMEDIATE takes the write lock at once while others may still read. The window can
        // list and look for an index but cannot build one.
        run(m_path, QStringLiteral("BEGIN IMMEDIATE"));
        QTest::keyClicks(f->txtSearch, QStringLiteral("body"));
        // The build first waits for the lock, so the usual time allowed for a check may be too
        // short; 15 seconds leave room for it.
        QTRY_COMPARE_WITH_TIMEOUT(f->lblSearchCount->accessibleDescription(),
                                  QStringLiteral("The archive is locked by another program."),
                                  15000);
        QCOMPARE(f->lblSearchCount->text(), f->lblSearchCount->accessibleDescription()); // shown whole
        // Lets go of the lock before cleanup() closes the window and drops the connection.
        run(m_path, QStringLiteral("ROLLBACK"));
        QCOMPARE(gridIds(f), QList<qint64>({1, 2, 3}));
    }

    void accessibleNames()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        QList<QWidget *> controls = {f->LeftBorder, f->SendLabel, f->ZarvoIcon, f->ExitButton, f->Picture1,
                                     f->Toolbar[0], f->Toolbar[1], f->lstAttachments, f->cmdSaveAttachment,
                                     f->cmdOpenAttachment, f->MailDate, f->MailTo, f->MailFrom,
                                     f->MailCopy, f->Subject, f->lneBorder2, f->MessageText, f->DBGrid1,
                                     f->Data1, f->Data1->firstButton, f->Data1->previousButton,
                                     f->Data1->nextButton, f->Data1->lastButton, f->txtSearch, f->lblSearchCount};
        for (QLabel *l : f->lblGeneric)
            controls << l;
        for (QWidget *u : f->Underline)
            controls << u;
        for (QWidget *w : controls) {
            QVERIFY(w);
            QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
        }
        QCOMPARE(f->ExitButton->text(), QStringLiteral("&Close"));
        QCOMPARE(f->lblGeneric[4]->text(), QStringLiteral("Date:"));
    }
};

// These tests show real widgets and so need a full QApplication, which this macro sets up.
QTEST_MAIN(BrowserTest)
#include "tst_browser.moc"
