#pragma once
// The message details window: the archive's rows as a mail card (date,
// recipients, sender, copy list, subject, the attachments, body) above a
// grid with one line per message, a navigation bar, and two toolbar buttons
// that show or hide the body pane and the grid. "&Close" only hides the
// window; the title-bar close destroys it.
#include "browser/DetailsControls.h"
#include "browser/SearchHighlight.h"
#include "browser/SearchRow.h"
#include "browser/SearchService.h"

#include <QDialog>
#include <QMargins>

class AttachmentList;
class MessageCard;
class MessageRecordSet;
class OriginalActions;
class OriginalEffects;
class QAction;
class QProgressDialog;
class RecordNavigation;

// The window is made of parts that each keep one concern: the controls from
// the layout table (DetailsControls), the card of the current message
// (MessageCard), its attachments (AttachmentList), the record set with the
// grid and the navigation (RecordNavigation), the search row (SearchRow)
// and the original's items (OriginalActions). The window keeps the
// controls' names, the handlers of its design and the layout arithmetic,
// and hands the rest to its parts.
class newFrmMail : public QDialog, public DetailsControls
{
    Q_OBJECT
public:
    explicit newFrmMail(QWidget *parent = nullptr);
    ~newFrmMail() override;

    // The record source text of the window, and the order that follows it.
    static QString recordSourceText();
    static QString orderText();

    // The data control: database file and record source given at load, the
    // record set, and the current row (-1 when there is none).
    QString databaseName() const { return m_databaseName; }
    QString recordSource() const { return m_recordSource; }
    MessageRecordSet *recordSet() const { return m_records; }
    int currentRow() const;
    // Opens (or reopens) the record set on its first row; done by itself the
    // first time the window is shown. A failure shows the data layer's own
    // message; the window stays usable and empty. A read that fails later
    // (a page of the grid, the current row) is told once in the same box,
    // and the grid ends before the rows that could not be read.
    bool refresh();
    // Makes `row` the current row, first writing back edits typed into the
    // bound fields. False (the row stays) when the edits could not be stored.
    bool moveTo(int row);
    void moveFirst();
    void movePrevious();
    void moveNext();
    void moveLast();
    // Writes edits of the bound fields into the current row now.
    bool saveEdits(QString *error);
    // The last data error shown to the operator (empty if none).
    QString lastDataError() const { return m_lastError; }

    // The current message's original, from the context menus of the grid,
    // the card and its fields. The items' state is set from the archive each
    // time a menu opens (updateOriginalActions()); a message archived before
    // originals were kept has both items disabled and the note shown.
    QAction *viewOriginalAction = nullptr;
    QAction *saveOriginalAction = nullptr;
    QAction *noOriginalNote = nullptr;
    void updateOriginalActions();
    // Opens the read-only source window (not modal) for the current message.
    void viewOriginal();
    // Asks for a file (proposing "<ID>.eml") and writes the original's bytes.
    void saveOriginal();
    // The save dialog, the failure box and the desktop's opener, for the
    // original and the attachments; the real ones unless a test gives its
    // own (not owned, outlives the window).
    void setOriginalEffects(OriginalEffects *effects);

    // The current message's attachments (lstAttachments, with
    // cmdSaveAttachment and cmdOpenAttachment, among the controls), read
    // from its original each time another message is shown. Copies opened
    // from the window are removed when it is closed.
    AttachmentList *attachments() const { return m_attachments; }

    // The search box above the list. Typing runs the search (after a short
    // pause, on the search service's thread) and the list shows the hits
    // alone, newest first, with their number beside the box; Esc empties
    // the box and the list shows the whole archive again. The current
    // message's subject and text mark the words searched for. An archive
    // without a search index gets one first, with a progress dialog.
    // (txtSearch and lblSearchCount are among the controls.)
    // The service the searches go to; the window's own threaded one unless
    // a test gives its own (not owned, outlives the window).
    void setSearchService(SearchService *service);
    SearchService *searchService() const;
    // The generation of the box's text: one more for every change. An
    // answer made for another generation is dropped.
    quint64 searchGeneration() const;
    // Runs the search for the box's text now instead of after the pause.
    void startSearch();
    // The pause between the last keystroke and the search, in ms.
    static constexpr int SearchDelay = SearchRow::Delay;
    // Hits asked for first; later pages grow up to MaxSearchPage.
    static constexpr int FirstSearchPage = SearchRow::FirstPage;
    static constexpr int MaxSearchPage = SearchRow::MaxPage;
    // The words marked in the subject now (the text's marks are its extra
    // selections).
    QList<TextRange> subjectHighlights() const;
    // The index build's dialog while it is open.
    QProgressDialog *indexProgress() const;
    // Milliseconds from the last change of the box to its first hits shown
    // (-1 before any).
    qint64 lastSearchMillis() const;

    // Height of the search row in twips: the window is that much taller
    // than the rest of its design needs.
    static constexpr float SearchRowHeight = 345;
    // Height of the attachment row under the header with the room below
    // it, in twips: the window is that much taller too. Its controls stand
    // AttachmentRowRaise above the panes' top (in the room the header
    // leaves free) and end AttachmentRowRaise short of the text.
    static constexpr float AttachmentRowHeight = 720;
    static constexpr float AttachmentRowRaise = 60;

    // Pane layout in twips, as the layout arithmetic left it.
    struct PaneLayout {
        float attachmentsTop = 2220, attachmentsHeight = AttachmentRowHeight;
        float bodyTop = 3000, bodyHeight = 2175;
        float searchTop = 5175, searchHeight = SearchRowHeight;
        float gridTop = 5520, gridHeight = 2055;
        float paneWidth = 5655;
        float navTop = 7545, navWidth = 5655;
        float closeTop = 7345;
    };
    PaneLayout paneLayout() const { return m_layout; }
    // The layout of a client area `width` x `height` twips with the text
    // and the list shown or not: the navigation bar at the bottom with Close
    // beside it, the shown panes sharing the height between the header and
    // the bar (the text on top, the search row under it and the list
    // below that; the search row keeps its height). A resize and the toolbar
    // buttons alike lay the window out from this and the client area alone.
    static PaneLayout paneLayoutFor(float width, float height, bool bodyShown, bool gridShown);

    // The window's design size in twips, frame included.
    static constexpr double DesignWidth = 6780, DesignHeight = 6945 + SearchRowHeight + AttachmentRowHeight;
    // The client size in pixels that gives the window its design size with
    // `frame` (pixels on each side) around it.
    static QSize designClientSize(const QMargins &frame);
    // The frame around the window now: none before the window manager has
    // framed it, and none on a platform without frames.
    QMargins frameMargins() const;
    // Sizes the client area so that with `frame` the window has its design
    // size. Done when the window is made (with its parent's frame as the
    // best guess) and again whenever it sees another frame, until the
    // operator resizes it: the operator's size then stays.
    void fitDesignSize(const QMargins &frame);

    // The controls, named as in the window's design, are the members of
    // DetailsControls.

protected:
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Form_Load();
    void Form_Resize();
    void Toolbar_Click(int index, bool pressed);
    void Data1_Reposition();
    void ExitButton_Click();

    // Makes the controls from the layout table and the parts that work
    // them, then connects what the controls do.
    void buildControls();
    void connectControls();
    void applyLayout();
    void showDataError(const QString &text);
    // Asks whether edits that could not be stored are given up; true if so.
    bool discardEdits(const QString &error);
    // Fits the design size again when the frame around the window is not
    // the one last seen.
    void followFrame();
    // Keeps the whole window on its screen (KeepOnScreen), after its place
    // is set and whenever its frame grows.
    void keepOnScreen();
    // The navigation bar tells the current row and the number of rows.
    void showPosition();

    QString m_databaseName;
    QString m_recordSource;
    MessageRecordSet *m_records = nullptr;
    MessageCard *m_card = nullptr;
    RecordNavigation *m_navigation = nullptr;
    SearchRow *m_searchRow = nullptr;
    OriginalActions *m_originals = nullptr;
    AttachmentList *m_attachments = nullptr;
    bool m_opened = false;
    PaneLayout m_layout;
    QMargins m_seenFrame;       // frame last seen around the window
    QSize m_fittedSize;         // client size the design size last gave
    QString m_lastError;
};
