#include "browser/newFrmMail.h"

#include "about/Pictures.h"
#include "browser/AttachmentList.h"
#include "browser/MessageCard.h"
#include "browser/MessageRecordSet.h"
#include "browser/OriginalActions.h"
#include "browser/RecordNavigation.h"
#include "common/Fonts.h"
#include "common/Twips.h"
#include "config/MailSettings.h"
#include "config/StatePersistance.h"
#include "version.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>

namespace {

// The client area's layout in twips: the attachment row and then the panes
// start below the header at kPanesTop and kPanesLeft and end kPanesRightGap
// short of the right edge; the navigation bar (as wide as the panes) stands
// kNavFromBottom above the bottom edge and the panes end on it; Close
// stands kCloseFromBottom above the bottom edge. The attachment row and
// what goes between the text and the list take their height out of the
// panes' share in newFrmMail::paneLayoutFor().
constexpr float kPanesTop = 2280;
constexpr float kPanesLeft = 960;
constexpr float kPanesRightGap = 165;
constexpr float kNavHeight = 345;
constexpr float kNavFromBottom = 425; // 80 twips free under the bar
constexpr float kCloseFromBottom = 625;

// The frame around a top-level widget, in pixels on each side.
QMargins frameOf(const QWidget *w)
{
    const QRect outer = w->frameGeometry();
    const QRect client = w->geometry();
    return QMargins(client.left() - outer.left(), client.top() - outer.top(), outer.right() - client.right(),
                    outer.bottom() - client.bottom());
}

} // namespace

QString newFrmMail::recordSourceText()
{
    return QStringLiteral("Select [ID],[RecvDate], [MailTo],[MailFrom],[MailCC],[Subject], "
                          "[MessageRecvDate], [MessageBody],[Attachment] from [Messages]");
}

QString newFrmMail::orderText() { return QStringLiteral(" Order by [ID]"); }

newFrmMail::newFrmMail(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("newFrmMail"));
    setWindowTitle(QStringLiteral("Ordenix Message Details"));
    setAccessibleName(windowTitle());
    setWindowIcon(ordenixIcon());
    setSizeGripEnabled(false);
    // The window's own font, for the fields, the labels and the grid.
    setFont(Fonts::arial(8.25, false));
    m_records = new MessageRecordSet(this);
    buildControls();
    move(Twips::toPx(2595), Twips::toPx(480));
    // Until this window has a frame of its own, its parent's is the best
    // guess at what the window manager will put around it.
    fitDesignSize(parent ? frameOf(parent->window()) : QMargins());
    keepOnScreen();
    Form_Load();
}

newFrmMail::~newFrmMail()
{
    // Edits typed into the bound fields are not dropped when the window goes.
    saveEdits(nullptr);
    // The record set closes as the window's children go; the window no
    // longer follows it.
    disconnect(m_records, nullptr, this, nullptr);
}

void newFrmMail::buildControls()
{
    makeControls(this, m_records);
    m_card = new MessageCard(*this, this);
    m_navigation = new RecordNavigation(m_records, m_card, DBGrid1, this);
    m_navigation->setDiscardQuestion([this](const QString &error) { return discardEdits(error); });
    m_originals = new OriginalActions(m_navigation, m_records, this,
                                      [this](const QString &text) { showDataError(text); });
    viewOriginalAction = m_originals->viewAction();
    saveOriginalAction = m_originals->saveAction();
    noOriginalNote = m_originals->noOriginalNote();
    m_attachments = new AttachmentList(*this, this);
    m_searchRow = new SearchRow(*this, m_navigation, m_records, this);
    connectControls();
    applyLayout();
}

void newFrmMail::connectControls()
{
    connect(ExitButton, &QPushButton::clicked, this, &newFrmMail::ExitButton_Click);
    for (int i = 0; i < 2; ++i)
        connect(Toolbar[i], &QToolButton::toggled, this, [this, i](bool pressed) { Toolbar_Click(i, pressed); });
    connect(m_navigation, &RecordNavigation::repositioned, this, &newFrmMail::Data1_Reposition);
    // The bar's position follows the current row and the number of rows
    // (after the navigation has followed them).
    connect(m_records, &QAbstractItemModel::modelReset, this, &newFrmMail::showPosition);
    connect(m_records, &QAbstractItemModel::rowsInserted, this, &newFrmMail::showPosition);
    connect(m_records, &QAbstractItemModel::rowsRemoved, this, &newFrmMail::showPosition);
    connect(m_records, &MessageRecordSet::renumbered, this, &newFrmMail::showPosition);
    connect(m_card, &MessageCard::displayed, m_searchRow, &SearchRow::markWords);
    // A read that failed is told once, however many pages and rows fail
    // after it.
    connect(m_records, &MessageRecordSet::readFailed, this, &newFrmMail::showDataError);

    connect(Data1, &DataNavigator::moveFirst, this, &newFrmMail::moveFirst);
    connect(Data1, &DataNavigator::movePrevious, this, &newFrmMail::movePrevious);
    connect(Data1, &DataNavigator::moveNext, this, &newFrmMail::moveNext);
    connect(Data1, &DataNavigator::moveLast, this, &newFrmMail::moveLast);
    // The attachment list's menu: its own items, the original's below.
    lstAttachments->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lstAttachments, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        if (QTreeWidgetItem *under = lstAttachments->itemAt(at); under && (under->flags() & Qt::ItemIsEnabled))
            lstAttachments->setCurrentItem(under);
        auto *menu = new QMenu(this);
        menu->addAction(m_attachments->saveAction());
        menu->addAction(m_attachments->openAction());
        m_originals->execWithItems(menu, lstAttachments->viewport()->mapToGlobal(at));
    });

    QWidget *const tabOrder[] = {MailDate, MailTo, MailFrom, MailCopy, Subject, lstAttachments, cmdSaveAttachment,
                                 cmdOpenAttachment, MessageText, txtSearch, DBGrid1, Data1->firstButton,
                                 Data1->previousButton, Data1->nextButton, Data1->lastButton, ExitButton};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    m_originals->connectMenus(*this);
    txtSearch->installEventFilter(this);
}

void newFrmMail::Form_Load()
{
    m_databaseName = mailSettings().DatabasePath;
    m_recordSource = recordSourceText() + orderText();
}

// ---------------------------------------------------------------------------
// Size and layout

QSize newFrmMail::designClientSize(const QMargins &frame)
{
    return QSize(Twips::toPx(DesignWidth) - frame.left() - frame.right(),
                 Twips::toPx(DesignHeight) - frame.top() - frame.bottom());
}

QMargins newFrmMail::frameMargins() const { return frameOf(this); }

void newFrmMail::fitDesignSize(const QMargins &frame)
{
    if (m_fittedSize.isValid() && size() != m_fittedSize)
        return; // sized by the operator
    m_fittedSize = designClientSize(frame);
    resize(m_fittedSize);
}

void newFrmMail::followFrame()
{
    const QMargins frame = frameMargins();
    if (frame == m_seenFrame)
        return;
    m_seenFrame = frame;
    fitDesignSize(frame);
    // A frame that grew may have taken the window past the screen's edge.
    keepOnScreen();
}

void newFrmMail::keepOnScreen()
{
    // A maximised, full-screen or minimised window is the window manager's.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))
        return;
    // Made smaller to fit, the window still has the size its design gives
    // on this screen: a later frame fits it again.
    const bool designSized = size() == m_fittedSize;
    KeepOnScreen(this);
    if (designSized)
        m_fittedSize = size();
}

newFrmMail::PaneLayout newFrmMail::paneLayoutFor(float width, float height, bool bodyShown, bool gridShown)
{
    PaneLayout l;
    l.navTop = height - kNavFromBottom;
    l.closeTop = height - kCloseFromBottom;
    l.paneWidth = width - kPanesLeft - kPanesRightGap;
    l.navWidth = l.paneWidth;
    // A window lower than the header and the bar leaves the panes no room,
    // and the two rows only what there is, the attachment row first.
    const float room = std::max(0.0f, l.navTop - kPanesTop);
    const float rowRoom = std::min(AttachmentRowHeight, room);
    l.attachmentsTop = kPanesTop - AttachmentRowRaise;
    l.attachmentsHeight = rowRoom;
    l.searchHeight = std::min(SearchRowHeight, room - rowRoom);
    const float share = room - rowRoom - l.searchHeight;
    l.bodyTop = kPanesTop + rowRoom;
    l.bodyHeight = gridShown ? share / 2.0f : share;
    l.searchTop = bodyShown ? l.bodyTop + l.bodyHeight : l.bodyTop;
    l.gridTop = l.searchTop + l.searchHeight;
    l.gridHeight = bodyShown ? share - l.bodyHeight : share;
    return l;
}

void newFrmMail::Form_Resize()
{
    m_layout = paneLayoutFor(float(Twips::fromPx(width())), float(Twips::fromPx(height())),
                             !MessageText->isHidden(), !DBGrid1->isHidden());
    applyLayout();
}

void newFrmMail::Toolbar_Click(int index, bool pressed)
{
    if (index != 0 && index != 1)
        return;
    (index == 0 ? static_cast<QWidget *>(MessageText) : DBGrid1)->setVisible(pressed);
    Form_Resize();
}

void newFrmMail::applyLayout()
{
    m_attachments->place(kPanesLeft, m_layout.attachmentsTop, m_layout.paneWidth, m_layout.attachmentsHeight);
    MessageText->setGeometry(twipsEdges(kPanesLeft, m_layout.bodyTop, m_layout.paneWidth, m_layout.bodyHeight));
    m_searchRow->place(kPanesLeft, m_layout.searchTop, m_layout.paneWidth, m_layout.searchHeight);
    DBGrid1->setGeometry(twipsEdges(kPanesLeft, m_layout.gridTop, m_layout.paneWidth, m_layout.gridHeight));
    Data1->setGeometry(twipsEdges(kPanesLeft, m_layout.navTop, m_layout.navWidth, kNavHeight));
    ExitButton->move(Twips::toPx(100), Twips::toPx(m_layout.closeTop));
}

void newFrmMail::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    followFrame();
    Form_Resize();
}

void newFrmMail::moveEvent(QMoveEvent *event)
{
    // A window manager that frames the window after it is shown moves it.
    QDialog::moveEvent(event);
    followFrame();
}

void newFrmMail::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    followFrame();
    Form_Resize();
    if (!m_opened) {
        // The record set opens once loading is done, on its first row.
        m_opened = true;
        refresh();
    }
}

void newFrmMail::paintEvent(QPaintEvent *)
{
    // The window's own background is white; its controls keep their colours.
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

void newFrmMail::closeEvent(QCloseEvent *event)
{
    QString error;
    if (!saveEdits(&error) && !discardEdits(error)) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
    if (event->isAccepted()) {
        // The copies opened from the window go with it.
        m_attachments->removeCopies();
        deleteLater();
    }
}

void newFrmMail::contextMenuEvent(QContextMenuEvent *event)
{
    m_originals->execWithItems(new QMenu(this), event->globalPos());
}

bool newFrmMail::eventFilter(QObject *watched, QEvent *event)
{
    // Esc in the search box empties it (and the whole archive is listed
    // again) instead of closing the window.
    if (watched == txtSearch && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        txtSearch->clear();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// The record set and the card

bool newFrmMail::refresh()
{
    QString error;
    if (!saveEdits(&error) && !discardEdits(error))
        return false;
    m_originals->forget(); // the archive may be another file now
    m_attachments->setArchive(m_databaseName);
    m_searchRow->setArchive(m_databaseName);
    const bool ok = m_navigation->open(m_databaseName, m_recordSource, &error);
    if (!ok)
        showDataError(error);
    // A search in the box applies to the archive as it is now.
    if (ok && m_searchRow->hasText())
        startSearch();
    return ok;
}

int newFrmMail::currentRow() const { return m_navigation->currentRow(); }

bool newFrmMail::saveEdits(QString *error) { return m_navigation->saveEdits(error); }

bool newFrmMail::moveTo(int row) { return m_navigation->moveTo(row); }

void newFrmMail::moveFirst() { moveTo(0); }

void newFrmMail::movePrevious() { moveTo(std::max(0, currentRow() - 1)); }

void newFrmMail::moveNext() { moveTo(std::min(m_records->rowCount() - 1, currentRow() + 1)); }

void newFrmMail::moveLast() { moveTo(m_records->rowCount() - 1); }

bool newFrmMail::discardEdits(const QString &error)
{
    m_lastError = error;
    const auto answer = QMessageBox::question(
        this, QStringLiteral(ORDENIX_APP_TITLE),
        QStringLiteral("The changes to this message could not be stored:\n%1\n\nDiscard the changes?").arg(error),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return false;
    m_card->forgetEdits();
    return true;
}

void newFrmMail::showDataError(const QString &text)
{
    m_lastError = text;
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral(ORDENIX_APP_TITLE), text,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("dataError"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void newFrmMail::Data1_Reposition()
{
    // While a search's hits are shown, the attachment a hit matched through
    // is marked in the list.
    const qint64 id = m_navigation->currentId();
    m_attachments->showMessage(id, m_records->matchedPart(id));
    showPosition();
}

void newFrmMail::showPosition() { Data1->setPosition(currentRow(), m_records->rowCount()); }

void newFrmMail::ExitButton_Click()
{
    hide();
}

// ---------------------------------------------------------------------------
// The original and the search row, worked by their parts

void newFrmMail::updateOriginalActions() { m_originals->update(); }

void newFrmMail::viewOriginal() { m_originals->view(); }

void newFrmMail::saveOriginal() { m_originals->save(); }

void newFrmMail::setOriginalEffects(OriginalEffects *effects)
{
    m_originals->setEffects(effects);
    m_attachments->setEffects(effects);
}

void newFrmMail::setSearchService(SearchService *service)
{
    m_searchRow->setService(service);
    m_searchRow->setArchive(m_databaseName);
}

SearchService *newFrmMail::searchService() const { return m_searchRow->service(); }

quint64 newFrmMail::searchGeneration() const { return m_searchRow->generation(); }

void newFrmMail::startSearch() { m_searchRow->start(); }

QList<TextRange> newFrmMail::subjectHighlights() const { return m_searchRow->subjectMarks(); }

QProgressDialog *newFrmMail::indexProgress() const { return m_searchRow->indexProgress(); }

qint64 newFrmMail::lastSearchMillis() const { return m_searchRow->lastMillis(); }
