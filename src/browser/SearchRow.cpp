#include "browser/SearchRow.h"

#include "browser/AccessibleValue.h"
#include "browser/DetailsControls.h"
#include "browser/MessageCard.h"
#include "browser/MessageRecordSet.h"
#include "browser/RecordNavigation.h"
#include "common/Twips.h"
#include "search/SearchQuery.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// The search box takes this share of the search row; its count the rest.
constexpr float kSearchBoxShare = 0.55f;
// A long note beside the box may take this share.
constexpr float kSearchNoteMost = 0.75f;
// Background of a word searched for.
const QColor kMarkColour(255, 226, 110);

} // namespace

SearchRow::SearchRow(const DetailsControls &c, RecordNavigation *navigation, MessageRecordSet *records,
                     QWidget *window)
    : QObject(window)
    , m_box(c.txtSearch)
    , m_note(c.lblSearchCount)
    , m_subject(c.Subject)
    , m_text(c.MessageText)
    , m_navigation(navigation)
    , m_records(records)
    , m_window(window)
{
    // The note's whole text is its value to assistive technology.
    makeValueLabel(m_note);
    m_delay = new QTimer(this);
    m_delay->setSingleShot(true);
    m_delay->setInterval(Delay);
    connect(m_delay, &QTimer::timeout, this, &SearchRow::start);
    connect(m_box, &QLineEdit::textChanged, this, &SearchRow::textChanged);
    connect(m_box, &QLineEdit::returnPressed, this, &SearchRow::resume);
    connect(m_records, &MessageRecordSet::moreWanted, this, &SearchRow::moreWanted);
    // Marks in the subject stand at fixed places: an edit takes them off.
    connect(m_subject, &QLineEdit::textEdited, this, &SearchRow::unmarkSubject);
    m_ownSearch = new ThreadedSearchService(this);
    setService(m_ownSearch);
}

void SearchRow::setService(SearchService *service)
{
    if (m_search)
        disconnect(m_search, nullptr, this, nullptr);
    m_search = service ? service : m_ownSearch;
    connect(m_search, &SearchService::answered, this, &SearchRow::answered);
    connect(m_search, &SearchService::progress, this, [this](qint64 done, qint64 total) {
        if (!m_indexProgress)
            return;
        m_indexProgress->setMaximum(int(std::min<qint64>(total, std::numeric_limits<int>::max())));
        m_indexProgress->setValue(int(std::min<qint64>(done, std::numeric_limits<int>::max())));
    });
    connect(m_search, &SearchService::built, this, &SearchRow::indexBuilt);
}

void SearchRow::setArchive(const QString &path) { m_search->setArchive(path); }

bool SearchRow::hasText() const { return !m_box->text().trimmed().isEmpty(); }

void SearchRow::resume()
{
    m_indexStopped = false;
    start();
}

void SearchRow::unmarkSubject()
{
    if (m_subjectMarks.isEmpty())
        return;
    m_subjectMarks.clear();
    QInputMethodEvent none(QString(), {});
    QCoreApplication::sendEvent(m_subject, &none);
}

void SearchRow::textChanged()
{
    ++m_generation;
    m_search->supersede(m_generation);
    m_sinceKeystroke.start();
    if (!hasText()) {
        m_delay->stop();
        showWholeArchive();
        return;
    }
    m_delay->start();
}

void SearchRow::place(float left, float top, float width, float height)
{
    m_left = left;
    m_top = top;
    m_width = width;
    m_height = height;
    layoutNote();
}

void SearchRow::layoutNote()
{
    // The note beside the box takes the room it needs, from its share of
    // the row up to kSearchNoteMost of it; the box has the rest.
    const float needed = float(Twips::fromPx(m_note->fontMetrics().horizontalAdvance(m_noteText) + m_note->indent() + 4));
    const float noteWidth = std::clamp(needed, m_width * (1 - kSearchBoxShare), m_width * kSearchNoteMost);
    const float boxWidth = std::max(0.0f, m_width - noteWidth);
    m_box->setGeometry(twipsEdges(m_left, m_top, boxWidth, m_height));
    m_note->setGeometry(twipsEdges(m_left + boxWidth, m_top, m_width - boxWidth, m_height));
    // A note longer still is cut, the whole of it in the tool tip.
    m_note->setText(m_note->fontMetrics().elidedText(m_noteText, Qt::ElideRight,
                                                     std::max(0, m_note->contentsRect().width() - m_note->indent() - 2)));
    m_note->setToolTip(m_note->text() == m_noteText ? QString() : m_noteText);
}

void SearchRow::setNote(const QString &text)
{
    m_noteText = text;
    publishValue(m_note, text);
    layoutNote();
}

void SearchRow::start()
{
    m_delay->stop();
    const QString text = m_box->text().trimmed();
    if (text.isEmpty())
        return;
    // A query that cannot be read is told at once and the list stays as it is.
    const SearchQuery query = SearchQuery::parse(text);
    if (!query.isValid()) {
        setNote(query.error());
        return;
    }
    m_searchText = text;
    m_pendingWords = highlightWords(query);
    setNote(QStringLiteral("Searching\u2026"));
    SearchRequest r;
    r.generation = m_generation;
    r.text = text;
    r.limit = FirstPage;
    r.count = true;
    m_search->request(r);
}

void SearchRow::moreWanted(int loaded)
{
    if (m_searchText.isEmpty())
        return;
    SearchRequest r;
    r.generation = m_generation;
    r.text = m_searchText;
    r.offset = loaded;
    r.limit = std::clamp(loaded, FirstPage, MaxPage);
    m_search->request(r);
}

void SearchRow::answered(const SearchReply &reply)
{
    if (reply.generation != m_generation)
        return; // made for text the box no longer holds
    switch (reply.status) {
    case SearchReply::Hits:
        hitsAnswered(reply);
        return;
    case SearchReply::Count:
        setNote(reply.count == 0   ? QStringLiteral("No messages")
                : reply.count == 1 ? QStringLiteral("1 message")
                                   : QStringLiteral("%L1 messages").arg(reply.count));
        return;
    case SearchReply::NoIndex:
        if (m_indexStopped)
            setNote(QStringLiteral("The search index is not finished; press Enter to go on building it."));
        else if (!m_indexProgress)
            buildIndexNow();
        return;
    case SearchReply::BadQuery:
    case SearchReply::Failed:
        setNote(reply.error);
        return;
    }
}

void SearchRow::hitsAnswered(const SearchReply &reply)
{
    if (reply.offset > 0) {
        m_records->appendShown(reply.ids, reply.more, reply.parts);
        return;
    }
    showHits(reply);
    setNote(reply.ids.isEmpty() ? QStringLiteral("No messages") : QStringLiteral("Counting\u2026"));
    m_searchMillis = m_sinceKeystroke.isValid() ? m_sinceKeystroke.elapsed() : -1;
}

void SearchRow::showHits(const SearchReply &reply)
{
    if (!m_navigation->leaveRow())
        return;
    m_markWords = m_pendingWords;
    m_navigation->showOnly(reply.ids, reply.more, reply.parts);
}

void SearchRow::showWholeArchive()
{
    m_searchText.clear();
    m_pendingWords.clear();
    setNote(QString());
    const bool marked = !m_markWords.isEmpty();
    m_markWords.clear();
    if (!m_records->isShowingOnly()) {
        if (marked)
            markWords();
        return;
    }
    if (!m_navigation->leaveRow())
        return;
    // The marks go with the search at once, not when the card's row comes.
    if (marked)
        markWords();
    m_navigation->showAll();
}

void SearchRow::buildIndexNow()
{
    m_indexProgress = new QProgressDialog(QStringLiteral("Building the search index of the archive\u2026"),
                                          QStringLiteral("Cancel"), 0, 0, m_window);
    m_indexProgress->setObjectName(QStringLiteral("searchIndexProgress"));
    m_indexProgress->setWindowTitle(QStringLiteral("Search"));
    // Not modal: the build runs in the search thread and the window stays
    // usable (a modal dialog would also handle events inside setValue()).
    // Searches typed meanwhile wait for the build and then run on the index.
    m_indexProgress->setWindowModality(Qt::NonModal);
    m_indexProgress->setAutoClose(false);
    m_indexProgress->setAutoReset(false);
    m_indexProgress->setMinimumDuration(0);
    connect(m_indexProgress, &QProgressDialog::canceled, this, [this] {
        m_search->cancelBuild();
        if (m_indexProgress)
            m_indexProgress->setLabelText(QStringLiteral("Stopping after the current batch\u2026"));
    });
    setNote(QStringLiteral("Building the search index\u2026"));
    m_indexProgress->show();
    m_search->buildIndex();
}

void SearchRow::indexBuilt(bool ok, bool cancelled, const QString &error)
{
    if (m_indexProgress) {
        m_indexProgress->hide();
        m_indexProgress->deleteLater();
        m_indexProgress = nullptr;
    }
    if (ok) {
        m_indexStopped = false;
        start();
    } else if (cancelled) {
        m_indexStopped = true;
        setNote(QStringLiteral("Indexing stopped; press Enter in the box to go on."));
    } else {
        m_indexStopped = true;
        setNote(error);
    }
}

void SearchRow::markWords()
{
    QList<QTextEdit::ExtraSelection> marks;
    QTextCharFormat mark;
    mark.setBackground(kMarkColour);
    for (const TextRange &r : highlightRanges(m_text->toPlainText(), m_markWords, QStringLiteral("MessageBody"))) {
        QTextEdit::ExtraSelection sel;
        sel.cursor = QTextCursor(m_text->document());
        sel.cursor.setPosition(r.start);
        sel.cursor.setPosition(r.start + r.length, QTextCursor::KeepAnchor);
        sel.format = mark;
        marks << sel;
    }
    m_text->setExtraSelections(marks);
    if (!marks.isEmpty()) {
        // The first mark in sight.
        QTextCursor at(m_text->document());
        at.setPosition(marks.first().cursor.selectionStart());
        m_text->setTextCursor(at);
        m_text->ensureCursorVisible();
    }

    // A line edit takes formats of its text through an input method event
    // that changes nothing else (no preedit, no commit); their places count
    // from the cursor.
    m_subjectMarks = highlightRanges(m_subject->text(), m_markWords, QStringLiteral("Subject"));
    QList<QInputMethodEvent::Attribute> formats;
    for (const TextRange &r : m_subjectMarks)
        formats << QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, r.start - m_subject->cursorPosition(),
                                                r.length, mark);
    QInputMethodEvent event(QString(), formats);
    QCoreApplication::sendEvent(m_subject, &event);
}
