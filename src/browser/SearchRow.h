#pragma once
// The search row of the message details window: the box, the note beside
// it, the searches sent to a SearchService and their answers, the index
// built on first use, and the words searched for marked in the card.
//
// Typing runs the search after a short pause; the list then shows the hits
// alone, newest first, with their number beside the box. Emptying the box
// lists the whole archive again. Every change of the box's text is a new
// generation; an answer made for another one is dropped.
#include "browser/SearchHighlight.h"
#include "browser/SearchService.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>

struct DetailsControls;
class MessageRecordSet;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressDialog;
class QTimer;
class QWidget;
class RecordNavigation;

class SearchRow : public QObject
{
    Q_OBJECT
public:
    // The pause between the last keystroke and the search, in ms.
    static constexpr int Delay = 150;
    // Hits asked for first; later pages grow up to MaxPage.
    static constexpr int FirstPage = 200;
    static constexpr int MaxPage = 5000;

    // Works the window's search box and note (`window` is the parent of the
    // index build's dialog), showing hits through `navigation`.
    SearchRow(const DetailsControls &controls, RecordNavigation *navigation, MessageRecordSet *records,
              QWidget *window);

    // The service the searches go to; nullptr: the row's own threaded one.
    void setService(SearchService *service);
    SearchService *service() const { return m_search; }
    void setArchive(const QString &path);
    quint64 generation() const { return m_generation; }
    bool hasText() const;
    // Runs the search for the box's text now instead of after the pause.
    void start();
    // Enter: searches at once, and goes on with an index build the operator
    // stopped.
    void resume();
    // Places the box and the note in the row at `left`, `top` (twips).
    void place(float left, float top, float width, float height);

    QList<TextRange> subjectMarks() const { return m_subjectMarks; }
    QProgressDialog *indexProgress() const { return m_indexProgress; }
    qint64 lastMillis() const { return m_searchMillis; }
    // Marks the words of the hits shown in the card's subject and text.
    void markWords();

private:
    void textChanged();
    void answered(const SearchReply &reply);
    void hitsAnswered(const SearchReply &reply);
    void moreWanted(int loaded);
    void showWholeArchive();
    void showHits(const SearchReply &reply);
    void buildIndexNow();
    void indexBuilt(bool ok, bool cancelled, const QString &error);
    void setNote(const QString &text);
    void layoutNote();
    void unmarkSubject();

    QLineEdit *m_box;
    QLabel *m_note;
    QLineEdit *m_subject;
    QPlainTextEdit *m_text;
    RecordNavigation *m_navigation;
    MessageRecordSet *m_records;
    QWidget *m_window;
    SearchService *m_search = nullptr;
    ThreadedSearchService *m_ownSearch = nullptr;
    QTimer *m_delay = nullptr;
    quint64 m_generation = 0;
    float m_left = 0, m_top = 0, m_width = 0, m_height = 0; // the row, in twips
    QString m_noteText;                  // beside the box
    QString m_searchText;                // the text of the search under way or shown
    QList<HighlightWord> m_pendingWords; // words of the search under way
    QList<HighlightWord> m_markWords;    // words of the hits shown
    QList<TextRange> m_subjectMarks;
    QProgressDialog *m_indexProgress = nullptr;
    bool m_indexStopped = false; // the operator stopped a build: no new one until Enter
    QElapsedTimer m_sinceKeystroke;
    qint64 m_searchMillis = -1;
};
