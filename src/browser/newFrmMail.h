#pragma once
// The message details window: the archive's rows as a mail card (date,
// recipients, sender, copy list, subject, body, attachment marker) above a
// grid with one line per message, a navigation bar, and two toolbar buttons
// that show or hide the body pane and the grid. "&Close" only hides the
// window; the title-bar close destroys it.
#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QLabel>
#include <QMargins>
#include <QVector>

#include <optional>

#include "browser/BodyText.h"
#include "browser/SearchHighlight.h"
#include "browser/SearchService.h"

class OriginalEffects;
class QAction;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressDialog;
class QPushButton;
class QTimer;
class QTableView;
class QToolButton;
class MessageRecordSet;

// Navigation bar of the record set: first, previous, caption, next, last.
class DataNavigator : public QWidget
{
    Q_OBJECT
public:
    explicit DataNavigator(QWidget *parent = nullptr);
    QString caption() const;
    QToolButton *firstButton = nullptr;
    QToolButton *previousButton = nullptr;
    QToolButton *nextButton = nullptr;
    QToolButton *lastButton = nullptr;

signals:
    void moveFirst();
    void movePrevious();
    void moveNext();
    void moveLast();

private:
    QLabel *m_caption = nullptr;
};

// A picture, label or panel that reports clicks on itself.
class ClickLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();
protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
private:
    bool m_pressed = false;
};

class newFrmMail : public QDialog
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
    int currentRow() const { return m_currentRow; }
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
    // The save dialog and the failure box; the real ones unless a test gives
    // its own (not owned, outlives the window).
    void setOriginalEffects(OriginalEffects *effects);

    // The search box above the list. Typing runs the search (after a short
    // pause, on the search service's thread) and the list shows the hits
    // alone, newest first, with their number beside the box; Esc empties
    // the box and the list shows the whole archive again. The current
    // message's subject and text mark the words searched for. An archive
    // without a search index gets one first, with a progress dialog.
    QLineEdit *txtSearch = nullptr;
    QLabel *lblSearchCount = nullptr;
    // The service the searches go to; the window's own threaded one unless
    // a test gives its own (not owned, outlives the window).
    void setSearchService(SearchService *service);
    SearchService *searchService() const { return m_search; }
    // The generation of the box's text: one more for every change. An
    // answer made for another generation is dropped.
    quint64 searchGeneration() const { return m_generation; }
    // Runs the search for the box's text now instead of after the pause.
    void startSearch();
    // The pause between the last keystroke and the search, in ms.
    static constexpr int SearchDelay = 150;
    // Hits asked for first; later pages grow up to MaxSearchPage.
    static constexpr int FirstSearchPage = 200;
    static constexpr int MaxSearchPage = 5000;
    // The words marked in the subject now (the text's marks are its extra
    // selections).
    QList<TextRange> subjectHighlights() const { return m_subjectMarks; }
    // The index build's dialog while it is open.
    QProgressDialog *indexProgress() const { return m_indexProgress; }
    // Milliseconds from the last change of the box to its first hits shown
    // (-1 before any).
    qint64 lastSearchMillis() const { return m_searchMillis; }

    // Height of the search row in twips: the window is that much taller
    // than the rest of its design needs.
    static constexpr float SearchRowHeight = 345;

    // Pane layout in twips, as the layout arithmetic left it.
    struct PaneLayout {
        float bodyTop = 2280, bodyHeight = 2175;
        float searchTop = 4455, searchHeight = SearchRowHeight;
        float gridTop = 4800, gridHeight = 2055;
        float paneWidth = 5655;
        float navTop = 6825, navWidth = 5655;
        float closeTop = 6625;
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
    static constexpr double DesignWidth = 6780, DesignHeight = 6945 + SearchRowHeight;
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

    // Controls, named as in the window's design.
    QWidget *LeftBorder = nullptr;
    QLabel *SendLabel = nullptr;
    QLabel *ZarvoIcon = nullptr;
    QLabel *AttachLabel = nullptr;
    ClickLabel *AttachIcon = nullptr;
    QPushButton *ExitButton = nullptr;
    QWidget *Picture1 = nullptr;
    QToolButton *Toolbar[2] = {nullptr, nullptr};
    ClickLabel *AttCard = nullptr;
    ClickLabel *PaperClip = nullptr;
    ClickLabel *AttText = nullptr;
    QLabel *lblGeneric[5] = {};
    QLineEdit *MailDate = nullptr;
    QLineEdit *MailTo = nullptr;
    QLineEdit *MailFrom = nullptr;
    QLineEdit *MailCopy = nullptr;
    QLineEdit *Subject = nullptr;
    QWidget *Underline[4] = {};
    QWidget *lneBorder2 = nullptr;
    QPlainTextEdit *MessageText = nullptr;
    QTableView *DBGrid1 = nullptr;
    DataNavigator *Data1 = nullptr;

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
    void AttachIcon_Click();
    void AttCard_Click();
    void ExitButton_Click();

    // Makes the controls from the layout table into their members, then
    // binds the fields to their columns and connects what the controls do.
    void buildControls();
    void bindFields();
    void connectControls();
    void connectOriginalMenus();
    void applyLayout();
    void setCurrent(int row);
    void showRow();
    void rowsRenumbered();
    bool hasPendingEdits() const;
    void syncGridSelection();
    void showDataError(const QString &text);
    // Asks whether edits that could not be stored are given up; true if so.
    bool discardEdits(const QString &error);
    // Fits the design size again when the frame around the window is not
    // the one last seen.
    void followFrame();
    // The Date field's tool tip: its whole text when that does not fit.
    void fitDateTip();
    // The original's items added to `menu` (their state set first), and the
    // menu shown at `globalPos`; `menu` is deleted afterwards.
    void execWithOriginalItems(QMenu *menu, const QPoint &globalPos);
    void gridContextMenu(const QPoint &viewportPos);
    // The current message's original, read once per message; nullopt when it
    // has none or it could not be read (the reason shown).
    const std::optional<QByteArray> &currentOriginal();

    // The search box and its answers.
    void connectSearch();
    void searchTextChanged();
    void searchAnswered(const SearchReply &reply);
    void moreHitsWanted(int loaded);
    void showWholeArchive();
    void showHits(const QVector<qint64> &ids, bool more);
    void buildSearchIndexNow();
    void indexBuilt(bool ok, bool cancelled, const QString &error);
    void setSearchNote(const QString &text);
    void layoutSearchRow();
    void markSearchWords();
    // Leaves the current row: its edits stored, or given up by the operator.
    bool leaveRow();

    QString m_databaseName;
    QString m_recordSource;
    MessageRecordSet *m_records = nullptr;
    int m_currentRow = -1;
    qint64 m_currentId = -1; // ID of the row the bound fields belong to
    bool m_opened = false;
    QString m_storedBody;      // the current row's body as stored
    BodyForEditor m_shownBody; // and as the editor shows it
    bool m_syncingGrid = false;
    QHash<QLineEdit *, QString> m_fieldOf; // bound one-line field -> column
    PaneLayout m_layout;
    QMargins m_seenFrame;       // frame last seen around the window
    QSize m_fittedSize;         // client size the design size last gave
    QString m_lastError;
    OriginalEffects *m_originalEffects = nullptr;
    qint64 m_originalId = -1; // message whose original m_original holds
    std::optional<QByteArray> m_original;
    QString m_saveFolder; // where the last original was saved

    SearchService *m_search = nullptr;
    ThreadedSearchService *m_ownSearch = nullptr;
    QTimer *m_searchDelay = nullptr;
    quint64 m_generation = 0;
    QString m_searchNote;                // beside the box
    QString m_searchText;                // the text of the search under way or shown
    QList<HighlightWord> m_pendingWords; // words of the search under way
    QList<HighlightWord> m_markWords;    // words of the hits shown
    QList<TextRange> m_subjectMarks;
    QProgressDialog *m_indexProgress = nullptr;
    bool m_indexStopped = false; // the operator stopped a build: no new one until Enter
    QElapsedTimer m_sinceKeystroke;
    qint64 m_searchMillis = -1;
};
