/*
 * Lists the attachments of the message shown and saves or opens the current one, with the archive
 * read and the files written on the reader's thread. Each request gets a ticket and an entry in
 * m_asked; the job works on copied values, and answered() finds the entry again and passes the
 * answer on to the list, save or open handling. m_id and m_listTicket say which message is shown
 * and whether its list is still expected, so late lists are dropped. Lines carry their part's path
 * as item data, and a line without one is a note, which neither buttons nor actions act on.
 */
#include "browser/AttachmentList.h"

#include "browser/ArchiveReader.h"
#include "browser/DetailsControls.h"
#include "browser/OriginalSource.h"
#include "common/Twips.h"
#include "config/Settings.h"
#include "parts/MessageParts.h"
#include "store/MessageOriginals.h"
#include "store/Sql.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QHeaderView>
#include <QPushButton>
#include <QPainter>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>

// Lets a list of parts travel from the worker in the QVariant of a ReadAnswer.
Q_DECLARE_METATYPE(PartList)

namespace {

// The roles of a line that stands for a part: its path in the message,
// the sender's file name and its content type. A line without a path is a
// note.
constexpr int kPathRole = Qt::UserRole;
constexpr int kNameRole = Qt::UserRole + 1;
constexpr int kTypeRole = Qt::UserRole + 2;
// The line's tool tip before a mark is added to it.
constexpr int kTipRole = Qt::UserRole + 3;

// Columns of the list.
enum Column { NameColumn, TypeColumn, SizeColumn, ColumnCount };

// Where a write failed: reading the part, or writing the file.
enum Stage { Reading = 0, Writing = 1 };

// Draws a note (a line without a part) wrapped over the whole width of the
// list, as many lines high as it needs there; the attachments' lines stay
// one line each, a long name cut in its middle.
class NoteDelegate final : public QStyledItemDelegate
{
public:
    explicit NoteDelegate(QTreeWidget *list)
        : QStyledItemDelegate(list)
        , m_list(list)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (!isNote(index))
            return size;
        // The text is laid out at the list's width in a rectangle of 65536 pixels height, which
        // leaves the wrapping room to grow. Three lines of 15 pixels give 45, and with the margin
        // above and below 49.
        const QRect wrapped = option.fontMetrics.boundingRect(QRect(0, 0, textWidth(), 1 << 16), Qt::TextWordWrap,
                                                              index.data(Qt::DisplayRole).toString());
        return QSize(size.width(), std::max(size.height(), wrapped.height() + 2 * kMargin));
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (!isNote(index)) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // Disabled text on the list's own background.
        painter->save();
        painter->setPen(option.palette.color(QPalette::Disabled, QPalette::Text));
        painter->drawText(option.rect.adjusted(kMargin, kMargin, -kMargin, -kMargin),
                          int(Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop), index.data(Qt::DisplayRole).toString());
        painter->restore();
    }

private:
    static constexpr int kMargin = 2;
    // The path is stored on the first column only, so the other columns have to be ruled out
    // first; otherwise an attachment's type and size would be taken for notes.
    static bool isNote(const QModelIndex &index) { return index.column() == 0 && !index.data(kPathRole).isValid(); }
    // The viewport leaves out frame and scroll bars. At least 1, so that a list without a width
    // yet still gives a usable rectangle.
    int textWidth() const { return std::max(1, m_list->viewport()->width() - 2 * kMargin); }

    QTreeWidget *m_list;
};

// A reason as the end of a sentence.
QString ended(const QString &reason)
{
    // Reasons come with and without a full stop; this keeps a sentence from ending in two or none.
    return reason.endsWith(QLatin1Char('.')) ? reason : reason + QLatin1Char('.');
}

} // namespace

QString AttachmentList::noOriginalText()
{
    return QStringLiteral("No original is kept for this message; its attachments cannot be listed.");
}

QString AttachmentList::noAttachmentsText() { return QStringLiteral("No attachments"); }

QString AttachmentList::matchedText() { return QStringLiteral("Matched the search"); }

AttachmentList::AttachmentList(const DetailsControls &c, QWidget *window)
    : QObject(window)
    , m_window(window)
    , m_list(c.lstAttachments)
    , m_save(c.cmdSaveAttachment)
    , m_open(c.cmdOpenAttachment)
    , m_reader(new ArchiveReader(this))
{
    qRegisterMetaType<PartList>();
    // The view does not take ownership of its delegate; being the delegate's parent, the list
    // deletes it.
    m_list->setItemDelegate(new NoteDelegate(m_list));
    // The actions do the same as the buttons through the same slots, and updateButtons() enables
    // and disables them together.
    m_saveAction = new QAction(m_save->text(), this);
    m_saveAction->setObjectName(QStringLiteral("saveAttachment"));
    m_openAction = new QAction(m_open->text(), this);
    m_openAction->setObjectName(QStringLiteral("openAttachment"));
    connect(m_save, &QPushButton::clicked, this, &AttachmentList::saveCurrent);
    connect(m_open, &QPushButton::clicked, this, &AttachmentList::openCurrent);
    connect(m_saveAction, &QAction::triggered, this, &AttachmentList::saveCurrent);
    connect(m_openAction, &QAction::triggered, this, &AttachmentList::openCurrent);
    // Enter and a double click open the line.
    connect(m_list, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) {
        // openCurrent() works on the current line, so an activated line that is not the current
        // one is ignored rather than another part opened.
        if (item && item == m_list->currentItem())
            openCurrent();
    });
    connect(m_list, &QTreeWidget::currentItemChanged, this, &AttachmentList::updateButtons);
    connect(m_reader, &ArchiveReader::answered, this, &AttachmentList::answered);
    m_list->setProperty("helpContextId", ListHelpContextId);
    m_save->setProperty("helpContextId", SaveHelpContextId);
    m_open->setProperty("helpContextId", OpenHelpContextId);
    // Nothing is listed yet, so this disables buttons and actions from the start.
    updateButtons();
    // Copies a session left behind when it ended without removing them.
    AttachmentCopies::removeLeftovers();
}

// The reader is deleted by hand because, as a child object, it would otherwise go only in the base
// class's destructor, when the members, m_copies among them, are gone already.
AttachmentList::~AttachmentList()
{
    // The reader's writes are done before the copies' folder goes.
    delete m_reader;
    m_reader = nullptr;
    m_copies.remove();
}

OriginalEffects &AttachmentList::effects() { return m_effects ? *m_effects : OriginalEffects::real(); }

void AttachmentList::setArchive(const QString &path)
{
    m_reader->setArchive(path);
    // Without an id the next showMessage() reads again even for the same number, which may be
    // another message in the new archive. With the ticket at 0 a list still on its way from the
    // old archive is dropped, while saves and openings still report.
    m_id = -1;
    m_listTicket = 0;
}

void AttachmentList::showMessage(qint64 id, const QString &matchedPart)
{
    // The message is not read twice. While its list is still expected only m_matched changes, and
    // listAnswered() marks the part later; once m_listTicket is 0 the lines exist and are marked
    // at once.
    if (id == m_id && id >= 0) {
        // Shown, or being read (then marked when it comes).
        if (matchedPart != m_matched) {
            m_matched = matchedPart;
            if (m_listTicket == 0)
                markMatched();
        }
        return;
    }
    m_id = id;
    m_matched = matchedPart;
    m_listTicket = 0;
    m_list->clear();
    updateButtons();
    // A negative id stands for no message: the list stays empty, nothing is asked, and listed() is
    // sent directly.
    if (id < 0) {
        emit listed();
        return;
    }
    const quint64 ticket = ++m_tickets;
    m_listTicket = ticket;
    // Entered before the job is sent, since answered() drops any ticket it does not find here.
    m_asked.insert(ticket, Asked{Work::List, id, {}, {}});
    // Never more than the largest message is decompressed, whatever the row
    // claims; the setting is read here, on the window's thread.
    const qint64 maxBytes = MaxMessageBytes();
    // Only values are captured, not `this`: the job runs in the worker's thread, where the widgets
    // and members must not be touched.
    m_reader->run(ticket, [id, maxBytes](QSqlDatabase db, ReadAnswer &answer) {
        try {
            // There are three outcomes for listAnswered(): ok with a value is the list of parts,
            // ok without one means that no original is kept, and not ok carries the reason.
            const std::optional<QByteArray> original = readOriginal(db, id, maxBytes);
            if (original)
                answer.value = QVariant::fromValue(listParts(*original));
            answer.ok = true;
        } catch (const DataError &e) {
            answer.error = e.message();
        }
    });
}

void AttachmentList::answered(const ReadAnswer &answer)
{
    const auto found = m_asked.constFind(answer.ticket);
    if (found == m_asked.cend())
        return; // dropped: the window was closed meanwhile
    // Copied, because the entry is erased before the answer is handled; the handlers may show a
    // message, and the ticket is used up by then.
    const Asked asked = *found;
    m_asked.erase(found);
    switch (asked.work) {
    case Work::List:
        // If message 5 was asked with ticket 7 and message 6 then with ticket 8, answer 7 no
        // longer matches and is dropped. Saves and openings have no such test: they are finished
        // whichever message is shown now.
        if (answer.ticket == m_listTicket && asked.id == m_id)
            listAnswered(answer);
        break; // else the operator has moved on since it was asked
    case Work::Save:
        saveAnswered(asked, answer);
        break;
    case Work::Open:
        openAnswered(asked, answer);
        break;
    }
}

void AttachmentList::listAnswered(const ReadAnswer &answer)
{
    // From here on showMessage() takes the list as arrived and marks a changed match itself.
    m_listTicket = 0;
    m_list->clear();
    if (!answer.ok) {
        // The store's sentence about the original says which and why.
        showNote(answer.error.startsWith(QLatin1String("The original of message"))
                     ? answer.error
                     : QStringLiteral("The original of this message could not be read: %1").arg(ended(answer.error)));
    } else if (!answer.value.isValid()) {
        showNote(noOriginalText());
    } else {
        const PartList parts = answer.value.value<PartList>();
        for (const MessagePart &part : parts.parts) {
            // Parts that are no attachments, such as the message's own text, get no line.
            if (!part.isAttachment())
                continue;
            auto *item = new QTreeWidgetItem(m_list);
            const QString name = shownAttachmentName(part.fileName);
            item->setText(NameColumn, name);
            item->setText(TypeColumn, part.contentType);
            item->setText(SizeColumn, readableSize(part.decodedSize));
            item->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
            // The name is kept as the sender gave it, because the text shown may be "(no name)"
            // and would be a poor source for the proposed file name and the extension.
            item->setData(NameColumn, kPathRole, part.path);
            item->setData(NameColumn, kNameRole, part.fileName);
            item->setData(NameColumn, kTypeRole, part.contentType);
            const QString tip = QStringLiteral("%1\n%2, %3").arg(name, part.contentType, readableSize(part.decodedSize));
            item->setData(NameColumn, kTipRole, tip);
            for (int column = 0; column < ColumnCount; ++column)
                item->setToolTip(column, tip);
        }
        // Counted before the note about a problem is added, so that note does not hide that no
        // attachment was found; both notes may appear. Otherwise the first attachment becomes
        // current, which markMatched() may then change to the matched one.
        if (m_list->topLevelItemCount() == 0)
            showNote(noAttachmentsText());
        else
            m_list->setCurrentItem(m_list->topLevelItem(0));
        markMatched();
        if (!parts.problem.isEmpty())
            showNote(QStringLiteral("Not every part could be read: %1").arg(ended(parts.problem)));
    }
    // Called in any case, since a list of notes alone need not change the current line and so may
    // not trigger it.
    updateButtons();
    emit listed();
}

void AttachmentList::showNote(const QString &text)
{
    // Made with the list as its parent, because spanning the first column takes effect only for an
    // item that is in a tree already. No path role is set, and that is what makes the line a note
    // for the delegate and the buttons.
    auto *note = new QTreeWidgetItem(m_list);
    note->setText(NameColumn, text);
    note->setToolTip(NameColumn, text);
    note->setFlags(Qt::NoItemFlags);
    note->setFirstColumnSpanned(true);
}

void AttachmentList::markMatched()
{
    QTreeWidgetItem *marked = nullptr;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = m_list->topLevelItem(i);
        const QVariant path = item->data(NameColumn, kPathRole);
        if (!path.isValid())
            continue; // a note
        // An empty m_matched means that there is no match to show, so it must not be compared: a
        // part whose path is empty would be marked.
        const bool matched = !m_matched.isEmpty() && path.toString() == m_matched;
        const QString tip = item->data(NameColumn, kTipRole).toString();
        for (int column = 0; column < ColumnCount; ++column) {
            // Font and tool tip are built anew from the list's font and the stored tip, not from
            // the line's present ones. So an earlier mark disappears, and repeated calls do not
            // add the sentence twice.
            QFont font = m_list->font();
            font.setBold(matched);
            item->setFont(column, font);
            item->setToolTip(column, matched ? tip + QLatin1Char('\n') + matchedText() : tip);
        }
        // The name as assistive technology reads it.
        item->setData(NameColumn, Qt::AccessibleTextRole,
                      matched ? QStringLiteral("%1, %2").arg(item->text(NameColumn), matchedText().toLower())
                              : QVariant());
        if (matched)
            marked = item;
    }
    // Without a matched part the current line stays where the operator put it.
    if (marked) {
        m_list->setCurrentItem(marked);
        m_list->scrollToItem(marked);
    }
}

void AttachmentList::updateButtons()
{
    const QTreeWidgetItem *item = m_list->currentItem();
    // False for no line, for a note and when no message is shown; saveCurrent() and openCurrent()
    // test the same again before they act.
    const bool part = item && item->data(NameColumn, kPathRole).isValid() && m_id >= 0;
    m_save->setEnabled(part);
    m_open->setEnabled(part);
    m_saveAction->setEnabled(part);
    m_openAction->setEnabled(part);
}

void AttachmentList::saveCurrent()
{
    const QTreeWidgetItem *item = m_list->currentItem();
    if (!item || !item->data(NameColumn, kPathRole).isValid() || m_id < 0)
        return;
    // Copied before the dialog: should a list answer come in while it is open, the lines are
    // cleared and `item` points to nothing.
    const qint64 id = m_id;
    const QString path = item->data(NameColumn, kPathRole).toString();
    const QString name = item->text(NameColumn);
    DialogEffects::FileQuestion question;
    question.title = QStringLiteral("Save Attachment As");
    // The first save starts in the documents folder, later ones in the folder chosen last.
    question.folder = m_saveFolder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                                             : m_saveFolder;
    // The sender's name goes through the filter, so "../report.pdf" is proposed as "report.pdf";
    // where the file goes is the operator's choice.
    question.proposedName = safeAttachmentName(item->data(NameColumn, kNameRole).toString(),
                                               item->data(NameColumn, kTypeRole).toString());
    question.filter = QStringLiteral("All files (*)");
    const QString target = effects().chooseSaveFile(m_window, question);
    if (target.isEmpty())
        return;
    // Remembered as soon as it is chosen, even if the write fails later.
    m_saveFolder = QFileInfo(target).absolutePath();
    askWrite(Work::Save, id, path, name, target);
}

void AttachmentList::openCurrent()
{
    const QTreeWidgetItem *item = m_list->currentItem();
    if (!item || !item->data(NameColumn, kPathRole).isValid() || m_id < 0)
        return;
    const QString name = item->text(NameColumn);
    QString why;
    // The path has only a number and at most an extension of the sender's. Each opening gets a new
    // number, so opening the same attachment twice makes two copies.
    const QString target = m_copies.nextPath(safeExtension(item->data(NameColumn, kNameRole).toString(),
                                                           item->data(NameColumn, kTypeRole).toString()),
                                             &why);
    if (target.isEmpty()) {
        showFailure(QStringLiteral("The attachment %1 of message %2 could not be opened: %3")
                        .arg(name)
                        .arg(m_id)
                        .arg(ended(why)));
        return;
    }
    askWrite(Work::Open, m_id, item->data(NameColumn, kPathRole).toString(), name, target);
}

void AttachmentList::askWrite(Work work, qint64 id, const QString &path, const QString &name,
                              const QString &target)
{
    const quint64 ticket = ++m_tickets;
    // Message, name and target are kept with the ticket, because the operator may be at another
    // message when the answer comes and a failure has to name the right one.
    m_asked.insert(ticket, Asked{work, id, name, target});
    const qint64 maxBytes = MaxMessageBytes();
    const bool privateCopy = work == Work::Open;
    m_reader->run(ticket, [id, path, target, privateCopy, maxBytes](QSqlDatabase db, ReadAnswer &answer) {
        // Set first, so that every early return and a DataError in the read leave the right stage
        // in the answer.
        answer.value = int(Reading);
        try {
            // Lines hold only a part's path, not its bytes, so the original is read again and the
            // part taken out of it for each save or opening.
            const std::optional<QByteArray> original = readOriginal(db, id, maxBytes);
            if (!original) {
                answer.error = QStringLiteral("no original is kept for this message");
                return;
            }
            QString why;
            const std::optional<QByteArray> bytes = partContent(*original, path, &why);
            if (!bytes) {
                answer.error = why;
                return;
            }
            answer.value = int(Writing);
            // An opened copy must be a new file that only this user can read; a saved file goes
            // where the operator chose and is written by the other function.
            const bool written = privateCopy ? writePrivateFile(target, *bytes, &why)
                                             : saveOriginalBytes(target, *bytes, &why);
            if (!written) {
                answer.error = why;
                return;
            }
            answer.ok = true;
        } catch (const DataError &e) {
            answer.error = e.message();
        }
    });
}

void AttachmentList::saveAnswered(const Asked &asked, const ReadAnswer &answer)
{
    if (answer.ok)
        return;
    // When the archive could not be opened the job did not run and the value is unset; toInt()
    // then gives 0, which is Reading, so that failure is told as one of reading. A save that
    // worked is not announced.
    if (answer.value.toInt() == Writing)
        showFailure(QStringLiteral("The attachment %1 of message %2 could not be saved to %3:\n%4")
                        .arg(asked.name)
                        .arg(asked.id)
                        .arg(QDir::toNativeSeparators(asked.target), answer.error));
    else
        showFailure(QStringLiteral("The attachment %1 of message %2 could not be read: %3")
                        .arg(asked.name)
                        .arg(asked.id)
                        .arg(ended(answer.error)));
}

void AttachmentList::openAnswered(const Asked &asked, const ReadAnswer &answer)
{
    if (!answer.ok) {
        showFailure(QStringLiteral("The attachment %1 of message %2 could not be %3: %4")
                        .arg(asked.name)
                        .arg(asked.id)
                        .arg(answer.value.toInt() == Writing ? QStringLiteral("copied for opening")
                                                             : QStringLiteral("read"),
                             ended(answer.error)));
        return;
    }
    // Opened only now, when the copy is written completely and closed. It stays in place for the
    // program that shows it until removeCopies() or the destructor.
    if (!effects().openUrl(QUrl::fromLocalFile(asked.target)))
        showFailure(QStringLiteral("No program could be started to open the attachment %1 of message %2.")
                        .arg(asked.name)
                        .arg(asked.id));
}

void AttachmentList::showFailure(const QString &text) { effects().showMessage(m_window, text); }

void AttachmentList::removeCopies()
{
    // Copies still being written are not opened any more.
    for (auto it = m_asked.begin(); it != m_asked.end();) {
        // Forgetting the ticket makes answered() drop the result, but does not stop the job. A
        // copy whose folder has gone by then fails to be created, and that failure is not shown.
        // Saves keep their entries, as the operator still has to hear of a failure.
        if (it->work == Work::Open)
            it = m_asked.erase(it);
        else
            ++it;
    }
    m_copies.remove();
}

bool AttachmentList::takeAnswers(int timeoutMs) { return m_reader->takeAnswers(timeoutMs); }

void AttachmentList::place(float left, float top, float width, float height)
{
    // The buttons are as wide as the wider caption needs and share the
    // row's height; the list has the rest of the width.
    constexpr float kGap = 60;
    // Limited to the width given, so that in a very narrow window the buttons take all of it and
    // the list gets 0 instead of a negative width.
    const float buttonWidth = std::min(
        width, float(Twips::fromPx(std::max(m_save->sizeHint().width(), m_open->sizeHint().width()))));
    const float listWidth = std::max(0.0f, width - buttonWidth - kGap);
    // All in twips: with a width of 6000 and buttons of 1500 the list gets 4440. A height of 1000
    // gives two buttons of 485 with 30 between them, the second set against the bottom edge.
    const float buttonHeight = std::max(0.0f, (height - kGap / 2) / 2);
    m_list->setGeometry(twipsEdges(left, top, listWidth, height));
    m_save->setGeometry(twipsEdges(left + width - buttonWidth, top, buttonWidth, buttonHeight));
    m_open->setGeometry(twipsEdges(left + width - buttonWidth, top + height - buttonHeight, buttonWidth, buttonHeight));
    // The size takes what its widest text needs, the type a share of the
    // list; the name stretches over the rest. In a narrow list the name
    // keeps at least a third: the type goes first, then the size (each
    // line's tool tip has them all).
    QHeaderView *header = m_list->header();
    // Pixels from here on, taken from the width the list has just been given, so this has to
    // follow setGeometry().
    const int room = m_list->width() - 2 * m_list->frameWidth();
    const int sizeWidth = m_list->fontMetrics().horizontalAdvance(QStringLiteral("1023 bytes")) + 14;
    const int typeWidth = room / 3;
    // With a size column of 80, a room of 300 leaves 120 for the name beside type and size, more
    // than the third of 100, so all show. A room of 200 would leave 54 of the 66 needed, so the
    // type goes; a room of 100 leaves 20 of 33 even without it, so the size goes too.
    const bool showType = room - sizeWidth - typeWidth >= room / 3;
    const bool showSize = room - sizeWidth >= room / 3;
    header->setSectionHidden(TypeColumn, !showType);
    header->setSectionHidden(SizeColumn, !showSize);
    header->resizeSection(SizeColumn, sizeWidth);
    // The room is negative when the list is narrower than its frame, and a section's width must
    // not be.
    header->resizeSection(TypeColumn, std::max(0, typeWidth));
    // A note takes the lines it needs at the new width.
    m_list->doItemsLayout();
}
