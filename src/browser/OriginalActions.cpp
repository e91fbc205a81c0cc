/*
 * Puts one shared set of actions, for viewing and saving a message's stored original, into the
 * context menus of the grid, the card's fields and the text. A right click in the grid first
 * settles which message is current; execWithItems() then brings the actions up to date and runs
 * the menu. Menu state, viewer and save all go through current(), which keeps the last original
 * read in m_original with its message ID in m_originalId. A failed read is reported and not kept,
 * so the next menu tries again.
 */
#include "browser/OriginalActions.h"

#include "browser/DetailsControls.h"
#include "browser/MessageRecordSet.h"
#include "browser/OriginalSource.h"
#include "browser/RecordNavigation.h"
#include "config/Settings.h"
#include "store/DataControl.h"
#include "store/MessageOriginals.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTableView>

#include <memory>

OriginalActions::OriginalActions(RecordNavigation *navigation, MessageRecordSet *records, QWidget *window,
                                 std::function<void(const QString &)> showError)
    : QObject(window)
    , m_navigation(navigation)
    , m_records(records)
    , m_window(window)
    , m_showError(std::move(showError))
{
    // The actions are children of the window, not of a menu, so the same three can be put into one
    // short-lived menu after another.
    m_view = new QAction(QStringLiteral("&View Original Source"), window);
    m_view->setObjectName(QStringLiteral("viewOriginal"));
    m_save = new QAction(QStringLiteral("Save Original &As..."), window);
    m_save->setObjectName(QStringLiteral("saveOriginal"));
    m_note = new QAction(QStringLiteral("This message was archived before originals were kept."), window);
    m_note->setObjectName(QStringLiteral("noOriginal"));
    m_note->setEnabled(false);
    m_note->setVisible(false);
    connect(m_view, &QAction::triggered, this, &OriginalActions::view);
    connect(m_save, &QAction::triggered, this, &OriginalActions::save);
}

void OriginalActions::connectMenus(const DetailsControls &c)
{
    // The grid's menu is for the row under the pointer; the card's own
    // background and captions reach the window's contextMenuEvent(). The
    // fields and the text keep their editing items, the original's below.
    QTableView *grid = c.DBGrid1;
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid, &QWidget::customContextMenuRequested, this, [this, grid](const QPoint &at) {
        const QModelIndex under = grid->indexAt(at);
        // A click below the last row keeps the current message. On another row moveTo() has to
        // succeed first: it returns false when the card's edits can be neither stored nor
        // discarded, and then no menu opens, as it would act on a different message than the one
        // clicked.
        if (under.isValid() && under.row() != m_navigation->currentRow() && !m_navigation->moveTo(under.row()))
            return;
        execWithItems(new QMenu(m_window), grid->viewport()->mapToGlobal(at));
    });
    for (QLineEdit *field : {c.MailDate, c.MailTo, c.MailFrom, c.MailCopy, c.Subject}) {
        field->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(field, &QWidget::customContextMenuRequested, this, [this, field](const QPoint &at) {
            execWithItems(field->createStandardContextMenu(), field->mapToGlobal(at));
        });
    }
    QPlainTextEdit *text = c.MessageText;
    text->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(text, &QWidget::customContextMenuRequested, this, [this, text](const QPoint &at) {
        execWithItems(text->createStandardContextMenu(at), text->mapToGlobal(at));
    });
}

// The reference is to the member itself, so a later call for another message changes what it
// shows. A caller that needs the bytes beyond that must copy them.
const std::optional<QByteArray> &OriginalActions::current()
{
    const qint64 id = m_navigation->currentId();
    // A message without an original is remembered too: its ID matches while m_original is empty,
    // and the archive is not asked again.
    if (m_originalId == id)
        return m_original;
    m_original.reset();
    m_originalId = -1;
    if (id < 0)
        return m_original;
    try {
        // Never more than the largest message is decompressed, whatever the
        // row claims.
        m_original = readOriginal(m_records->database(), id, MaxMessageBytes());
        // Set only once the read has returned. If readOriginal() throws, the ID stays -1, which is
        // how update() tells an unreadable original from one that does not exist.
        m_originalId = id;
    } catch (const DataError &e) {
        // Read again next time: the archive may be free by then. The store's
        // own sentences about a stored original are shown as they are; a
        // database error gets the sentence around it.
        const QString reason = e.message();
        // Reason and full stop go in through one arg() call, so a "%3" inside the reason is not
        // taken for a placeholder. For message 7, "disk I/O error" ends as "...message 7 could not
        // be read: disk I/O error."
        if (reason.startsWith(QStringLiteral("The original of message")))
            m_showError(reason);
        else
            m_showError(QStringLiteral("The original of message %1 could not be read: %2%3")
                            .arg(id)
                            .arg(reason, reason.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")));
    }
    return m_original;
}

void OriginalActions::update()
{
    const bool has = current().has_value();
    m_view->setEnabled(has);
    m_save->setEnabled(has);
    // Only a message that was read and has none gets the note; an unreadable
    // one has had its reason shown.
    m_note->setVisible(!has && m_originalId >= 0);
}

void OriginalActions::execWithItems(QMenu *menu, const QPoint &globalPos)
{
    // Takes over the menu at once, so it is deleted on every way out. The actions survive it,
    // since addAction() does not make the menu their owner.
    const std::unique_ptr<QMenu> owned(menu);
    update();
    // Only menus that bring editing items get a separator; the grid's new menu is still empty
    // here.
    if (!menu->isEmpty())
        menu->addSeparator();
    menu->addAction(m_view);
    menu->addAction(m_save);
    menu->addAction(m_note);
    menu->exec(globalPos);
}

void OriginalActions::view()
{
    const std::optional<QByteArray> &original = current();
    if (!original)
        return;
    // The viewer turns the bytes into text in its constructor and deletes itself on close, so it
    // needs neither m_original nor a pointer kept here. Each call opens a further window.
    auto *viewer = new OriginalSourceViewer(m_originalId, *original, m_window);
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
}

void OriginalActions::save()
{
    if (!current())
        return;
    // ID and bytes are copied before the dialog opens: it may run an event loop, in which the
    // current message and with it m_original can change. Name, content and error text thus stay
    // those of one message.
    const qint64 id = m_originalId;
    const QByteArray bytes = *m_original;
    OriginalEffects &effects = m_effects ? *m_effects : OriginalEffects::real();
    DialogEffects::FileQuestion question;
    question.title = QStringLiteral("Save Original As");
    question.folder = m_saveFolder.isEmpty()
                          ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                          : m_saveFolder;
    question.proposedName = QStringLiteral("%1.eml").arg(id);
    question.filter = QStringLiteral("Mail messages (*.eml);;All files (*)");
    question.defaultSuffix = QStringLiteral("eml");
    const QString path = effects.chooseSaveFile(m_window, question);
    if (path.isEmpty())
        return;
    QString why;
    if (!saveOriginalBytes(path, bytes, &why)) {
        effects.showMessage(m_window, QStringLiteral("The original of message %1 could not be saved to %2:\n%3")
                                          .arg(id)
                                          .arg(QDir::toNativeSeparators(path), why));
        return;
    }
    // Remembered only after a successful save, so a cancelled or failed one leaves the next
    // proposal where it was.
    m_saveFolder = QFileInfo(path).absolutePath();
}
