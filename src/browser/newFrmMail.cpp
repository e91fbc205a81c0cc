#include "browser/newFrmMail.h"

#include "about/Pictures.h"
#include "browser/MessageRecordSet.h"
#include "browser/OriginalSource.h"
#include "browser/SearchHighlight.h"
#include "common/Fonts.h"
#include "common/Twips.h"
#include "config/MailSettings.h"
#include "config/Settings.h"
#include "search/SearchQuery.h"
#include "store/DataControl.h"
#include "store/MessageOriginals.h"
#include "version.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTableView>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <variant>

// ---------------------------------------------------------------------------
// Small controls

DataNavigator::DataNavigator(QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto button = [this, row](const char *name, const QString &glyph, const QString &accessible) {
        auto *b = new QToolButton(this);
        b->setObjectName(QLatin1String(name));
        b->setText(glyph);
        b->setAccessibleName(accessible);
        b->setToolTip(accessible);
        b->setAutoRepeat(QLatin1String(name) == QLatin1String("Previous")
                         || QLatin1String(name) == QLatin1String("Next"));
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        row->addWidget(b);
        return b;
    };
    firstButton = button("First", QStringLiteral("|\u25C0"), QStringLiteral("First record"));
    previousButton = button("Previous", QStringLiteral("\u25C0"), QStringLiteral("Previous record"));
    m_caption = new QLabel(QStringLiteral("Data1"), this);
    m_caption->setObjectName(QStringLiteral("Caption"));
    m_caption->setAccessibleName(QStringLiteral("Data1"));
    m_caption->setIndent(4);
    m_caption->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    row->addWidget(m_caption, 1);
    nextButton = button("Next", QStringLiteral("\u25B6"), QStringLiteral("Next record"));
    lastButton = button("Last", QStringLiteral("\u25B6|"), QStringLiteral("Last record"));
    connect(firstButton, &QToolButton::clicked, this, &DataNavigator::moveFirst);
    connect(previousButton, &QToolButton::clicked, this, &DataNavigator::movePrevious);
    connect(nextButton, &QToolButton::clicked, this, &DataNavigator::moveNext);
    connect(lastButton, &QToolButton::clicked, this, &DataNavigator::moveLast);
}

QString DataNavigator::caption() const { return m_caption->text(); }

void ClickLabel::mousePressEvent(QMouseEvent *e)
{
    m_pressed = e->button() == Qt::LeftButton;
    e->accept();
}

void ClickLabel::mouseReleaseEvent(QMouseEvent *e)
{
    const bool click = m_pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_pressed = false;
    e->accept();
    if (click)
        emit clicked();
}

// ---------------------------------------------------------------------------
// The window

namespace {

// A twips rectangle that tolerates negative sizes (a very small window).
// Its edges are rounded, not its size: panes that meet in twips meet in
// pixels, without a gap or an overlap.
QRect twipsRect(double left, double top, double width, double height)
{
    const int x = Twips::toPx(left), y = Twips::toPx(top);
    return QRect(x, y, std::max(0, Twips::toPx(left + width) - x), std::max(0, Twips::toPx(top + height) - y));
}

// The client area's layout in twips: the panes start below the header at
// kPanesTop and kPanesLeft and end kPanesRightGap short of the right edge;
// the navigation bar (as wide as the panes) stands kNavFromBottom above the
// bottom edge and the panes end on it; Close stands kCloseFromBottom above
// the bottom edge. What goes between the text and the list takes its height
// out of the panes' share in newFrmMail::paneLayoutFor().
constexpr float kPanesTop = 2280;
constexpr float kPanesLeft = 960;
constexpr float kPanesRightGap = 165;
constexpr float kNavHeight = 345;
constexpr float kNavFromBottom = 425; // 80 twips free under the bar
constexpr float kCloseFromBottom = 625;
// The search box takes this share of the search row; its count the rest.
constexpr float kSearchBoxShare = 0.55f;
// A long note beside the box may take this share.
constexpr float kSearchNoteMost = 0.75f;
// Background of a word searched for.
const QColor kMarkColour(255, 226, 110);

// The frame around a top-level widget, in pixels on each side.
QMargins frameOf(const QWidget *w)
{
    const QRect outer = w->frameGeometry();
    const QRect client = w->geometry();
    return QMargins(client.left() - outer.left(), client.top() - outer.top(), outer.right() - client.right(),
                    outer.bottom() - client.bottom());
}

// ---------------------------------------------------------------------------
// The layout table

// The member a row fills; its type is the class of the control made.
using Slot = std::variant<QWidget **, QLabel **, ClickLabel **, QPushButton **, QToolButton **, QLineEdit **,
                          QPlainTextEdit **, QTableView **, DataNavigator **>;

// The control a row sits on: the window for a holder of {}, else the
// control an earlier row made into that member.
QWidget *holderOf(const Slot &holder, QWidget *window)
{
    if (std::holds_alternative<QWidget **>(holder) && !std::get<QWidget **>(holder))
        return window;
    return std::visit([](auto **member) -> QWidget * { return *member; }, holder);
}

// Start state and look of a row, beyond what its class always has; any
// combination.
enum Start : unsigned {
    Plain = 0,
    Hidden = 1u << 0,     // hidden until something shows it
    Checked = 1u << 1,    // a toggle that starts pressed
    Hand = 1u << 2,       // the pointing-hand cursor
    Wrap = 1u << 3,       // the caption wraps
    Large = 1u << 4,      // Arial 9.75 instead of the window's 8.25
    Bold = 1u << 5,       // with Large: bold
    GreyText = 1u << 6,   // caption in grey
    PlainText = 1u << 7,  // a name shown as it is, never as rich text
    Lilac = 1u << 8,      // filled with (192, 192, 255)
    Silver = 1u << 9,     // filled with (192, 192, 192)
    Black = 1u << 10,     // filled with black
    FieldFill = 1u << 11, // filled in the colour of a field
};

struct Control {
    Slot member;                     // the member it fills
    const char *name;                // object name
    Slot holder;                     // the control it sits on; {}: the window
    double left, top, width, height; // in twips, within the holder; a side of 0: a one-pixel rule
    Qt::Alignment align;             // of a label's text or picture; {}: Qt's own
    const char *caption;             // text of a label or button
    const char *accessible;          // accessible name
    const char *tip;                 // tool tip
    unsigned start;                  // Start flags
};

constexpr Qt::Alignment kTopCentre = Qt::AlignHCenter | Qt::AlignTop;
constexpr Qt::Alignment kTopRight = Qt::AlignRight | Qt::AlignTop;
constexpr Qt::Alignment kLeftMiddle = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment kCentre = Qt::AlignCenter;

constexpr const char *kFormTip = "Show or hide the message text";
constexpr const char *kListTip = "Show or hide the message list";

void fill(QWidget *w, QPalette::ColorRole role, const QColor &colour)
{
    QPalette pal = w->palette();
    pal.setColor(role, colour);
    w->setPalette(pal);
}

// A new control of the class of `T` with what that class always has here: a
// panel or rule is filled, a button is never the default, a toolbar button
// toggles, a field has no frame and no length limit, the text pane wraps at
// its width and lets Tab leave, the grid shows `rows` a whole row at a time
// and cannot be edited.
template <class T>
T *newControl(QWidget *holder, const QString &caption, QAbstractItemModel *rows)
{
    auto *c = new T(holder);
    if constexpr (std::is_same_v<T, QWidget>) {
        c->setAutoFillBackground(true);
    } else if constexpr (std::is_base_of_v<QLabel, T>) {
        c->setText(caption);
    } else if constexpr (std::is_same_v<T, QPushButton>) {
        c->setText(caption);
        c->setAutoDefault(false);
        c->setDefault(false);
    } else if constexpr (std::is_same_v<T, QToolButton>) {
        c->setCheckable(true);
    } else if constexpr (std::is_same_v<T, QLineEdit>) {
        c->setFrame(false);
        // No length limit of its own: a long stored value is shown whole and
        // not cut when it is edited.
        c->setMaxLength(std::numeric_limits<int>::max());
        c->setTextMargins(0, 0, 0, 0);
    } else if constexpr (std::is_same_v<T, QPlainTextEdit>) {
        c->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        c->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        c->setTabChangesFocus(true);
    } else if constexpr (std::is_same_v<T, QTableView>) {
        c->setModel(rows);
        c->setSelectionBehavior(QAbstractItemView::SelectRows);
        c->setSelectionMode(QAbstractItemView::SingleSelection);
        c->setEditTriggers(QAbstractItemView::NoEditTriggers);
        c->setWordWrap(false);
        c->setTabKeyNavigation(false);
        c->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        c->verticalHeader()->setDefaultSectionSize(c->fontMetrics().height() + 4);
        c->verticalHeader()->setFixedWidth(Twips::toPx(255));
        c->horizontalHeader()->setHighlightSections(false);
    }
    return c;
}

// The row's place in pixels. A side of 0 twips is one pixel thick; a field
// too low for its font grows downwards to show its text.
QRect placeOf(const Control &c, const QWidget *w)
{
    QRect r = Twips::rect(c.left, c.top, c.width, c.height);
    if (c.width == 0)
        r.setWidth(1);
    if (c.height == 0)
        r.setHeight(1);
    if (qobject_cast<const QLineEdit *>(w))
        r.setHeight(std::max(r.height(), w->fontMetrics().height() + 2));
    return r;
}

// Makes the control of a row into its member: its class, names, place, look
// and start state.
void makeControl(const Control &c, QWidget *holder, QAbstractItemModel *rows)
{
    QWidget *w = std::visit(
        [&](auto **member) -> QWidget * {
            using T = std::remove_pointer_t<std::remove_pointer_t<decltype(member)>>;
            *member = newControl<T>(holder, QLatin1String(c.caption), rows);
            return *member;
        },
        c.member);
    w->setObjectName(QLatin1String(c.name));
    w->setAccessibleName(QLatin1String(c.accessible));
    if (*c.tip)
        w->setToolTip(QLatin1String(c.tip));
    w->setGeometry(placeOf(c, w));
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (c.align)
            l->setAlignment(c.align);
        if (c.start & Wrap)
            l->setWordWrap(true);
        if (c.start & PlainText)
            l->setTextFormat(Qt::PlainText);
    }
    if (c.start & Large)
        w->setFont(Fonts::arial(9.75, c.start & Bold));
    if (c.start & GreyText)
        fill(w, QPalette::WindowText, QColor(128, 128, 128));
    if (c.start & Lilac)
        fill(w, QPalette::Window, QColor(192, 192, 255));
    if (c.start & Silver)
        fill(w, QPalette::Window, QColor(192, 192, 192));
    if (c.start & Black)
        fill(w, QPalette::Window, Qt::black);
    if (c.start & FieldFill) {
        w->setAutoFillBackground(true);
        w->setBackgroundRole(QPalette::Base);
    }
    if (c.start & Hand)
        w->setCursor(Qt::PointingHandCursor);
    if (auto *b = qobject_cast<QAbstractButton *>(w); b && (c.start & Checked))
        b->setChecked(true);
    if (c.start & Hidden)
        w->hide();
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
    Form_Load();
}

newFrmMail::~newFrmMail()
{
    // Edits typed into the bound fields are not dropped when the window goes.
    saveEdits(nullptr);
}

void newFrmMail::buildControls()
{
    // Every control, in the order they are made: later rows lie over earlier
    // ones, and a holder comes before what it holds. The panes and the
    // navigation bar stand where the pane layout starts them, and Close at
    // the top of its range; Form_Resize() moves them.
    const Control layout[] = {
        // member        name           holder       left   top  width height  align        caption     accessible         tip           start
        // Left border with the program's and the attachment's markers.
        {&LeftBorder,    "LeftBorder",  {},             0,    0,   795, 19990, {},          "",         "Left border",     "",           Lilac},
        {&SendLabel,     "SendLabel",   &LeftBorder,  120,  120,   600,   345, kTopCentre,  "Zarvo",    "Zarvo",           "",
                                                                                                                                         Large | Bold | Wrap | Hand},
        {&ZarvoIcon,     "ZarvoIcon",   &LeftBorder,  195,  360,   480,   480, kCentre,     "",         "Program icon",    "",           Plain},
        {&AttachLabel,   "AttachLabel", &LeftBorder,  120, 1350,   600,   345, kTopCentre,  "Attach",   "Attach",          "",           Large | Hand},
        {&AttachIcon,    "AttachIcon",  &LeftBorder,  195, 1560,   480,   480, kCentre,     "",         "Attachment",      "Attachment", Hand},
        {&ExitButton,    "ExitButton",  &LeftBorder,  100, 6480,   610,   375, {},          "&Close",   "Close",           "",           Plain},
        // Toolbar strip with the two toggle buttons; both panes are shown at start.
        {&Picture1,      "Picture1",    {},           795,    0, 19999,   375, {},          "",         "Toolbar",         "",           Plain},
        {&Toolbar[0],    "Toolbar0",    &Picture1,      0,    0,   795,   375, {},          "",         "Form",            kFormTip,     Checked},
        {&Toolbar[1],    "Toolbar1",    &Picture1,    795,    0,   795,   375, {},          "",         "List",            kListTip,     Checked},
        // Header captions, fields and their underlines.
        {&lblGeneric[0], "lblGeneric0", {},          1290, 1830,   750,   255, kTopRight,   "Subject:", "Subject",         "",           GreyText},
        {&lblGeneric[1], "lblGeneric1", {},          1290,  795,   750,   255, kTopRight,   "To:",      "To",              "",           GreyText},
        {&lblGeneric[2], "lblGeneric2", {},          1290, 1485,   750,   255, kTopRight,   "Copy:",    "Copy",            "",           GreyText},
        {&lblGeneric[3], "lblGeneric3", {},          1320, 1140,   690,   255, kTopRight,   "From:",    "From",            "",           GreyText},
        {&lblGeneric[4], "lblGeneric4", {},           960,  480,   690,   255, kTopRight,   "Date:",    "Date",            "",           Plain},
        {&MailDate,      "MailDate",    {},          1680,  480,  4335,   285, {},          "",         "Date",            "",           Plain},
        {&MailTo,        "MailTo",      {},          2100,  810,  3870,   195, {},          "",         "To",              "",           Plain},
        {&MailFrom,      "MailFrom",    {},          2040, 1170,  3975,   240, {},          "",         "From",            "",           Plain},
        {&MailCopy,      "MailCopy",    {},          2100, 1530,  3870,   240, {},          "",         "Copy",            "",           Plain},
        {&Subject,       "Subject",     {},          2100, 1860,  3870,   255, {},          "",         "Subject",         "",           Plain},
        {&Underline[0],  "Underline0",  {},          2040, 1080,  3945,     0, {},          "",         "Underline",       "",           Silver},
        {&Underline[1],  "Underline1",  {},          2040, 1440,  3945,     0, {},          "",         "Underline",       "",           Silver},
        {&Underline[2],  "Underline2",  {},          2040, 1800,  3945,     0, {},          "",         "Underline",       "",           Silver},
        {&Underline[3],  "Underline3",  {},          2040, 2160,  3945,     0, {},          "",         "Underline",       "",           Silver},
        {&lneBorder2,    "lneBorder2",  {},           795,  375,     0, 10380, {},          "",         "Border line",     "",           Black},
        // The two panes and the navigation bar.
        {&MessageText,   "MessageText", {},           960, 2280,  5655,  2175, {},          "",         "Message text",    "",           Plain},
        {&txtSearch,     "txtSearch",   {},           960, 4455,  3110,   345, {},          "",         "Search",          "",           Plain},
        {&lblSearchCount,"lblSearchCount", {},       4070, 4455,  2545,   345, kLeftMiddle, "",         "Search result",   "",           PlainText},
        {&DBGrid1,       "DBGrid1",     {},           960, 4800,  5655,  2055, {},          "",         "Messages",        "",           Plain},
        {&Data1,         "Data1",       {},           960, 6825,  5655,   345, {},          "",         "Data1",           "",           Plain},
        // The attachment card, over the left border.
        {&AttCard,       "AttCard",     {},           175, 1680,  2535,   255, {},          "",         "Attachment card", "",           FieldFill | Hidden},
        {&PaperClip,     "PaperClip",   &AttCard,       0, -150,   480,   480, kCentre,     "",         "Paper clip",      "",           Hand},
        {&AttText,       "AttText",     &AttCard,     720,    0,  1815,   255, kLeftMiddle, "",         "Attachment name", "",           PlainText},
    };
    for (const Control &c : layout) {
        QWidget *holder = holderOf(c.holder, this);
        Q_ASSERT_X(holder, c.name, "a holder comes before what it holds");
        makeControl(c, holder, m_records);
    }

    ZarvoIcon->setPixmap(ordenixIcon().pixmap(ZarvoIcon->size()));
    AttachIcon->setPixmap(attachmentPicture());
    PaperClip->setPixmap(paperClipPicture());
    const QPixmap toolbarPictures[2] = {formToolbarPicture(), listToolbarPicture()};
    for (int i = 0; i < 2; ++i) {
        Toolbar[i]->setIcon(QIcon(toolbarPictures[i]));
        Toolbar[i]->setIconSize(toolbarPictures[i].deviceIndependentSize().toSize());
    }
    // The search box has a frame and room for a long query, and can be
    // emptied by its button.
    txtSearch->setFrame(true);
    txtSearch->setMaxLength(1000);
    txtSearch->setPlaceholderText(QStringLiteral("Search"));
    txtSearch->setClearButtonEnabled(true);
    txtSearch->setToolTip(QStringLiteral("Words, \"phrases\", prefix*, from: to: cc: subject: category:,"
                                         " has:attachment, before: after: on: YYYY-MM-DD, -word, OR, ( )"));
    lblSearchCount->setIndent(6);
    bindFields();
    connectControls();
    applyLayout();
}

void newFrmMail::bindFields()
{
    // The archive column of each field, and the caption that stands on the
    // line of its text.
    const struct { QLineEdit *field; const char *column; QLabel *caption; } fields[] = {
        {MailDate, "MessageRecvDate", lblGeneric[4]},
        {MailTo, "MailTo", lblGeneric[1]},
        {MailFrom, "MailFrom", lblGeneric[3]},
        {MailCopy, "MailCC", lblGeneric[2]},
        {Subject, "Subject", lblGeneric[0]},
    };
    for (const auto &f : fields) {
        m_fieldOf.insert(f.field, QLatin1String(f.column));
        QLabel *l = f.caption;
        const int centre = f.field->geometry().center().y();
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(l->x(), l->y(), l->width(), std::max(l->fontMetrics().height(), 2 * (centre - l->y()) + 1));
    }
}

void newFrmMail::connectControls()
{
    connect(AttachIcon, &ClickLabel::clicked, this, &newFrmMail::AttachIcon_Click);
    connect(MailDate, &QLineEdit::textChanged, this, &newFrmMail::fitDateTip);
    connect(ExitButton, &QPushButton::clicked, this, &newFrmMail::ExitButton_Click);
    for (int i = 0; i < 2; ++i)
        connect(Toolbar[i], &QToolButton::toggled, this, [this, i](bool pressed) { Toolbar_Click(i, pressed); });

    connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid() && current.row() != m_currentRow && !m_syncingGrid)
                    moveTo(current.row());
            });
    connect(m_records, &QAbstractItemModel::modelReset, this, [this] {
        const int widths[] = {45, 125, 150, 150, 120, 180, 165, 240, 110};
        for (int i = 0; i < m_records->columnCount() && i < int(std::size(widths)); ++i)
            DBGrid1->setColumnWidth(i, widths[i]);
    });
    connect(m_records, &MessageRecordSet::renumbered, this, &newFrmMail::rowsRenumbered);
    // Rows that could not be read are taken out of the set; a read that
    // failed is told once, however many pages and rows fail after it.
    connect(m_records, &QAbstractItemModel::rowsRemoved, this, &newFrmMail::rowsRenumbered);
    connect(m_records, &MessageRecordSet::readFailed, this, &newFrmMail::showDataError);

    connect(Data1, &DataNavigator::moveFirst, this, &newFrmMail::moveFirst);
    connect(Data1, &DataNavigator::movePrevious, this, &newFrmMail::movePrevious);
    connect(Data1, &DataNavigator::moveNext, this, &newFrmMail::moveNext);
    connect(Data1, &DataNavigator::moveLast, this, &newFrmMail::moveLast);
    // A click on the card, its paper clip or its name turns it over.
    for (ClickLabel *part : {AttCard, PaperClip, AttText})
        connect(part, &ClickLabel::clicked, this, &newFrmMail::AttCard_Click);

    QWidget *const tabOrder[] = {MailDate, MailTo, MailFrom, MailCopy, Subject, MessageText, txtSearch, DBGrid1,
                                 ExitButton};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    connectOriginalMenus();
    connectSearch();
}

void newFrmMail::connectOriginalMenus()
{
    viewOriginalAction = new QAction(QStringLiteral("&View Original Source"), this);
    viewOriginalAction->setObjectName(QStringLiteral("viewOriginal"));
    saveOriginalAction = new QAction(QStringLiteral("Save Original &As..."), this);
    saveOriginalAction->setObjectName(QStringLiteral("saveOriginal"));
    noOriginalNote = new QAction(QStringLiteral("This message was archived before originals were kept."), this);
    noOriginalNote->setObjectName(QStringLiteral("noOriginal"));
    noOriginalNote->setEnabled(false);
    noOriginalNote->setVisible(false);
    connect(viewOriginalAction, &QAction::triggered, this, &newFrmMail::viewOriginal);
    connect(saveOriginalAction, &QAction::triggered, this, &newFrmMail::saveOriginal);

    // The grid's menu is for the row under the pointer; the card's own
    // background and captions reach contextMenuEvent(). The fields and the
    // text keep their editing items, the original's below them.
    DBGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(DBGrid1, &QWidget::customContextMenuRequested, this, &newFrmMail::gridContextMenu);
    for (QLineEdit *field : {MailDate, MailTo, MailFrom, MailCopy, Subject}) {
        field->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(field, &QWidget::customContextMenuRequested, this, [this, field](const QPoint &at) {
            execWithOriginalItems(field->createStandardContextMenu(), field->mapToGlobal(at));
        });
    }
    MessageText->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(MessageText, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        execWithOriginalItems(MessageText->createStandardContextMenu(at), MessageText->mapToGlobal(at));
    });
}


void newFrmMail::Form_Load()
{
    m_databaseName = mailSettings().DatabasePath;
    m_recordSource = recordSourceText() + orderText();
}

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
}

newFrmMail::PaneLayout newFrmMail::paneLayoutFor(float width, float height, bool bodyShown, bool gridShown)
{
    PaneLayout l;
    l.navTop = height - kNavFromBottom;
    l.closeTop = height - kCloseFromBottom;
    l.paneWidth = width - kPanesLeft - kPanesRightGap;
    l.navWidth = l.paneWidth;
    // A window lower than the header and the bar leaves the panes no room,
    // and the search row only what there is.
    const float room = std::max(0.0f, l.navTop - kPanesTop);
    l.searchHeight = std::min(SearchRowHeight, room);
    const float share = room - l.searchHeight;
    l.bodyTop = kPanesTop;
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

void newFrmMail::fitDateTip()
{
    // The field shows its text between its text margins and the two pixels
    // a line edit keeps free on each side, with room for the cursor.
    const QString text = MailDate->text();
    const QMargins margins = MailDate->textMargins();
    const int room = MailDate->contentsRect().width() - margins.left() - margins.right() - 2 * 2 - 1;
    MailDate->setToolTip(MailDate->fontMetrics().horizontalAdvance(text) > room ? text : QString());
}

void newFrmMail::applyLayout()
{
    MessageText->setGeometry(twipsRect(kPanesLeft, m_layout.bodyTop, m_layout.paneWidth, m_layout.bodyHeight));
    layoutSearchRow();
    DBGrid1->setGeometry(twipsRect(kPanesLeft, m_layout.gridTop, m_layout.paneWidth, m_layout.gridHeight));
    Data1->setGeometry(twipsRect(kPanesLeft, m_layout.navTop, m_layout.navWidth, kNavHeight));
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

bool newFrmMail::refresh()
{
    QString error;
    if (!saveEdits(&error) && !discardEdits(error))
        return false;
    setCurrent(-1);
    m_originalId = -1; // the archive may be another file now
    m_search->setArchive(m_databaseName);
    const bool ok = m_records->open(m_databaseName, m_recordSource, &error);
    if (ok && m_records->rowCount() > 0)
        setCurrent(0);
    showRow();
    Data1_Reposition();
    syncGridSelection();
    if (!ok)
        showDataError(error);
    // A search in the box applies to the archive as it is now.
    if (ok && !txtSearch->text().trimmed().isEmpty())
        startSearch();
    return ok;
}

void newFrmMail::setCurrent(int row)
{
    m_currentRow = row;
    m_currentId = m_records->idAt(row);
}

void newFrmMail::rowsRenumbered()
{
    // The same message keeps the fields; if it is no longer there, the next
    // one takes its place (unless edits typed for it wait to be stored).
    const qint64 id = m_currentId;
    const int count = m_records->rowCount();
    int row = id < 0 ? -1 : std::min(m_records->rowAtOrAfter(id), count - 1);
    m_currentRow = row;
    if (m_records->idAt(row) != id && !hasPendingEdits()) {
        setCurrent(row);
        showRow();
        Data1_Reposition();
    }
    syncGridSelection();
}

void newFrmMail::showRow()
{
    QVector<QVariant> values;
    bool found = false;
    QString error;
    if (m_currentRow >= 0) {
        values = m_records->fetchRow(m_currentRow, &found, &error);
        if (!found && error.isEmpty() && m_records->numberedByRange()) {
            const qint64 id = m_currentId;
            if (m_records->readExactIds() || m_currentId != id)
                return; // rowsRenumbered() has shown the row that takes its place
        }
    }
    auto text = [&](const char *column) {
        const int i = m_records->fieldIndex(QLatin1String(column));
        return found && i >= 0 ? values.at(i).toString() : QString();
    };
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        QLineEdit *e = it.key();
        e->setText(text(it.value().toLatin1().constData()));
        e->setCursorPosition(0);
        e->setModified(false);
        e->setReadOnly(!found);
    }
    // The editor shows plain line breaks; an edit changes only the stretch
    // the operator touched (see saveEdits()).
    m_storedBody = text("MessageBody");
    m_shownBody = bodyForEditor(m_storedBody);
    MessageText->setPlainText(m_shownBody.text);
    MessageText->document()->setModified(false);
    MessageText->setReadOnly(!found);
    AttText->setText(text("Attachment"));
    markSearchWords();
    // A row that could not be read leaves the card empty and read-only; the
    // record set tells the reason (readFailed()), once.
}

bool newFrmMail::hasPendingEdits() const
{
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        if (it.key()->isModified())
            return true;
    }
    return MessageText->document()->isModified();
}

bool newFrmMail::saveEdits(QString *error)
{
    const qint64 id = m_currentId;
    if (id < 0)
        return true;
    QHash<QString, QVariant> values;
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        if (it.key()->isModified())
            values.insert(it.value(), it.key()->text());
    }
    if (MessageText->document()->isModified()) {
        // The raw text keeps no-break spaces that the plain text would turn
        // into blanks; its paragraph separators are the shown line breaks.
        QString edited = MessageText->document()->toRawText();
        edited.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        const QString body = storedBodyAfterEdit(m_storedBody, m_shownBody, edited);
        if (body != m_storedBody)
            values.insert(QStringLiteral("MessageBody"), body);
    }
    if (values.isEmpty())
        return true;
    QString why;
    if (!m_records->updateRow(id, values, &why)) {
        if (error)
            *error = why;
        return false;
    }
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it)
        it.key()->setModified(false);
    MessageText->document()->setModified(false);
    if (values.contains(QStringLiteral("MessageBody"))) {
        m_storedBody = values.value(QStringLiteral("MessageBody")).toString();
        m_shownBody = bodyForEditor(m_storedBody);
    }
    return true;
}

bool newFrmMail::moveTo(int row)
{
    if (row < 0 || row >= m_records->rowCount()) {
        syncGridSelection();
        return false;
    }
    if (row == m_currentRow) {
        syncGridSelection();
        return true;
    }
    QString error;
    if (!saveEdits(&error) && !discardEdits(error)) {
        syncGridSelection();
        return false;
    }
    setCurrent(row);
    showRow();
    Data1_Reposition();
    syncGridSelection();
    return true;
}

bool newFrmMail::discardEdits(const QString &error)
{
    m_lastError = error;
    const auto answer = QMessageBox::question(
        this, QStringLiteral(ORDENIX_APP_TITLE),
        QStringLiteral("The changes to this message could not be stored:\n%1\n\nDiscard the changes?").arg(error),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return false;
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it)
        it.key()->setModified(false);
    MessageText->document()->setModified(false);
    return true;
}

void newFrmMail::moveFirst() { moveTo(0); }

void newFrmMail::movePrevious() { moveTo(std::max(0, m_currentRow - 1)); }

void newFrmMail::moveNext() { moveTo(std::min(m_records->rowCount() - 1, m_currentRow + 1)); }

void newFrmMail::moveLast() { moveTo(m_records->rowCount() - 1); }

void newFrmMail::syncGridSelection()
{
    QItemSelectionModel *sel = DBGrid1->selectionModel();
    m_syncingGrid = true;
    const auto done = qScopeGuard([this] { m_syncingGrid = false; });
    if (m_currentRow < 0) {
        sel->clear();
        return;
    }
    const int column = std::max(0, DBGrid1->currentIndex().column());
    const QModelIndex index = m_records->index(m_currentRow, column);
    if (DBGrid1->currentIndex() != index)
        sel->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    DBGrid1->scrollTo(index);
}

void newFrmMail::Data1_Reposition()
{
    AttachIcon->setVisible(!AttText->text().isEmpty());
}

void newFrmMail::AttachIcon_Click()
{
    if (!AttText->text().isEmpty())
        AttCard->setVisible(AttCard->isHidden());
    else
        AttCard->hide();
}

void newFrmMail::AttCard_Click()
{
    AttCard->setVisible(AttCard->isHidden());
}

void newFrmMail::ExitButton_Click()
{
    hide();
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

void newFrmMail::setOriginalEffects(OriginalEffects *effects) { m_originalEffects = effects; }

const std::optional<QByteArray> &newFrmMail::currentOriginal()
{
    if (m_originalId == m_currentId)
        return m_original;
    m_original.reset();
    m_originalId = -1;
    if (m_currentId < 0)
        return m_original;
    try {
        // Never more than the largest message is decompressed, whatever the
        // row claims.
        m_original = readOriginal(m_records->database(), m_currentId, MaxMessageBytes());
        m_originalId = m_currentId;
    } catch (const DataError &e) {
        // Read again next time: the archive may be free by then. The store's
        // own sentences about a stored original are shown as they are; a
        // database error gets the sentence around it.
        const QString reason = e.message();
        if (reason.startsWith(QStringLiteral("The original of message")))
            showDataError(reason);
        else
            showDataError(QStringLiteral("The original of message %1 could not be read: %2%3")
                              .arg(m_currentId)
                              .arg(reason, reason.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")));
    }
    return m_original;
}

void newFrmMail::updateOriginalActions()
{
    const bool has = currentOriginal().has_value();
    viewOriginalAction->setEnabled(has);
    saveOriginalAction->setEnabled(has);
    // Only a message that was read and has none gets the note; an unreadable
    // one has had its reason shown.
    noOriginalNote->setVisible(!has && m_originalId >= 0);
}

void newFrmMail::execWithOriginalItems(QMenu *menu, const QPoint &globalPos)
{
    const std::unique_ptr<QMenu> owned(menu);
    updateOriginalActions();
    if (!menu->isEmpty())
        menu->addSeparator();
    menu->addAction(viewOriginalAction);
    menu->addAction(saveOriginalAction);
    menu->addAction(noOriginalNote);
    menu->exec(globalPos);
}

void newFrmMail::gridContextMenu(const QPoint &viewportPos)
{
    const QModelIndex at = DBGrid1->indexAt(viewportPos);
    if (at.isValid() && at.row() != m_currentRow && !moveTo(at.row()))
        return;
    execWithOriginalItems(new QMenu(this), DBGrid1->viewport()->mapToGlobal(viewportPos));
}

void newFrmMail::contextMenuEvent(QContextMenuEvent *event)
{
    execWithOriginalItems(new QMenu(this), event->globalPos());
}

void newFrmMail::viewOriginal()
{
    const std::optional<QByteArray> &original = currentOriginal();
    if (!original)
        return;
    auto *viewer = new OriginalSourceViewer(m_currentId, *original, this);
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
}

void newFrmMail::saveOriginal()
{
    if (!currentOriginal())
        return;
    const qint64 id = m_currentId;
    const QByteArray bytes = *m_original;
    OriginalEffects &effects = m_originalEffects ? *m_originalEffects : OriginalEffects::real();
    DialogEffects::FileQuestion question;
    question.title = QStringLiteral("Save Original As");
    question.folder = m_saveFolder.isEmpty()
                          ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                          : m_saveFolder;
    question.proposedName = QStringLiteral("%1.eml").arg(id);
    question.filter = QStringLiteral("Mail messages (*.eml);;All files (*)");
    question.defaultSuffix = QStringLiteral("eml");
    const QString path = effects.chooseSaveFile(this, question);
    if (path.isEmpty())
        return;
    QString why;
    if (!saveOriginalBytes(path, bytes, &why)) {
        effects.showMessage(this, QStringLiteral("The original of message %1 could not be saved to %2:\n%3")
                                      .arg(id)
                                      .arg(QDir::toNativeSeparators(path), why));
        return;
    }
    m_saveFolder = QFileInfo(path).absolutePath();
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
    if (event->isAccepted())
        deleteLater();
}

// ---------------------------------------------------------------------------
// Search

void newFrmMail::connectSearch()
{
    m_searchDelay = new QTimer(this);
    m_searchDelay->setSingleShot(true);
    m_searchDelay->setInterval(SearchDelay);
    connect(m_searchDelay, &QTimer::timeout, this, &newFrmMail::startSearch);
    connect(txtSearch, &QLineEdit::textChanged, this, &newFrmMail::searchTextChanged);
    connect(txtSearch, &QLineEdit::returnPressed, this, [this] {
        // Enter searches at once, and goes on with an index build the
        // operator stopped.
        m_indexStopped = false;
        startSearch();
    });
    txtSearch->installEventFilter(this);
    connect(m_records, &MessageRecordSet::moreWanted, this, &newFrmMail::moreHitsWanted);
    // Marks in the subject stand at fixed places: an edit takes them off.
    connect(Subject, &QLineEdit::textEdited, this, [this] {
        if (m_subjectMarks.isEmpty())
            return;
        m_subjectMarks.clear();
        QInputMethodEvent none(QString(), {});
        QCoreApplication::sendEvent(Subject, &none);
    });
    m_ownSearch = new ThreadedSearchService(this);
    setSearchService(m_ownSearch);
}

void newFrmMail::setSearchService(SearchService *service)
{
    if (m_search)
        disconnect(m_search, nullptr, this, nullptr);
    m_search = service ? service : m_ownSearch;
    connect(m_search, &SearchService::answered, this, &newFrmMail::searchAnswered);
    connect(m_search, &SearchService::progress, this, [this](qint64 done, qint64 total) {
        if (!m_indexProgress)
            return;
        m_indexProgress->setMaximum(int(std::min<qint64>(total, std::numeric_limits<int>::max())));
        m_indexProgress->setValue(int(std::min<qint64>(done, std::numeric_limits<int>::max())));
    });
    connect(m_search, &SearchService::built, this, &newFrmMail::indexBuilt);
    m_search->setArchive(m_databaseName);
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

void newFrmMail::searchTextChanged()
{
    ++m_generation;
    m_search->supersede(m_generation);
    m_sinceKeystroke.start();
    if (txtSearch->text().trimmed().isEmpty()) {
        m_searchDelay->stop();
        showWholeArchive();
        return;
    }
    m_searchDelay->start();
}

void newFrmMail::layoutSearchRow()
{
    // The note beside the box takes the room it needs, from its share of
    // the row up to kSearchNoteMost of it; the box has the rest.
    const float needed = float(Twips::fromPx(lblSearchCount->fontMetrics().horizontalAdvance(m_searchNote)
                                             + lblSearchCount->indent() + 4));
    const float noteWidth = std::clamp(needed, m_layout.paneWidth * (1 - kSearchBoxShare),
                                       m_layout.paneWidth * kSearchNoteMost);
    const float boxWidth = std::max(0.0f, m_layout.paneWidth - noteWidth);
    txtSearch->setGeometry(twipsRect(kPanesLeft, m_layout.searchTop, boxWidth, m_layout.searchHeight));
    lblSearchCount->setGeometry(twipsRect(kPanesLeft + boxWidth, m_layout.searchTop,
                                          m_layout.paneWidth - boxWidth, m_layout.searchHeight));
    // A note longer still is cut, the whole of it in the tool tip.
    lblSearchCount->setText(
        lblSearchCount->fontMetrics().elidedText(m_searchNote, Qt::ElideRight, std::max(0, lblSearchCount->contentsRect().width()
                                                                                          - lblSearchCount->indent() - 2)));
    lblSearchCount->setToolTip(lblSearchCount->text() == m_searchNote ? QString() : m_searchNote);
}

void newFrmMail::setSearchNote(const QString &text)
{
    m_searchNote = text;
    lblSearchCount->setAccessibleDescription(text);
    layoutSearchRow();
}

void newFrmMail::startSearch()
{
    m_searchDelay->stop();
    const QString text = txtSearch->text().trimmed();
    if (text.isEmpty())
        return;
    // A query that cannot be read is told at once and the list stays as it is.
    const SearchQuery query = SearchQuery::parse(text);
    if (!query.isValid()) {
        setSearchNote(query.error());
        return;
    }
    m_searchText = text;
    m_pendingWords = highlightWords(query);
    setSearchNote(QStringLiteral("Searching\u2026"));
    SearchRequest r;
    r.generation = m_generation;
    r.text = text;
    r.limit = FirstSearchPage;
    r.count = true;
    m_search->request(r);
}

void newFrmMail::moreHitsWanted(int loaded)
{
    if (m_searchText.isEmpty())
        return;
    SearchRequest r;
    r.generation = m_generation;
    r.text = m_searchText;
    r.offset = loaded;
    r.limit = std::clamp(loaded, FirstSearchPage, MaxSearchPage);
    m_search->request(r);
}

void newFrmMail::searchAnswered(const SearchReply &reply)
{
    if (reply.generation != m_generation)
        return; // made for text the box no longer holds
    switch (reply.status) {
    case SearchReply::Hits:
        if (reply.offset > 0) {
            m_records->appendShown(reply.ids, reply.more);
            return;
        }
        showHits(reply.ids, reply.more);
        if (reply.ids.isEmpty())
            setSearchNote(QStringLiteral("No messages"));
        else
            setSearchNote(QStringLiteral("Counting\u2026"));
        m_searchMillis = m_sinceKeystroke.isValid() ? m_sinceKeystroke.elapsed() : -1;
        return;
    case SearchReply::Count:
        setSearchNote(reply.count == 0   ? QStringLiteral("No messages")
                      : reply.count == 1 ? QStringLiteral("1 message")
                                         : QStringLiteral("%L1 messages").arg(reply.count));
        return;
    case SearchReply::NoIndex:
        if (m_indexStopped)
            setSearchNote(QStringLiteral("The search index is not finished; press Enter to go on building it."));
        else if (!m_indexProgress)
            buildSearchIndexNow();
        return;
    case SearchReply::BadQuery:
    case SearchReply::Failed:
        setSearchNote(reply.error);
        return;
    }
}

bool newFrmMail::leaveRow()
{
    QString error;
    return saveEdits(&error) || discardEdits(error);
}

void newFrmMail::showHits(const QVector<qint64> &ids, bool more)
{
    if (!leaveRow())
        return;
    m_markWords = m_pendingWords;
    m_records->showOnly(ids, more);
    setCurrent(m_records->rowCount() > 0 ? 0 : -1);
    showRow();
    Data1_Reposition();
    syncGridSelection();
}

void newFrmMail::showWholeArchive()
{
    m_searchText.clear();
    m_pendingWords.clear();
    setSearchNote(QString());
    const bool marked = !m_markWords.isEmpty();
    m_markWords.clear();
    if (!m_records->isShowingOnly()) {
        if (marked)
            markSearchWords();
        return;
    }
    if (!leaveRow())
        return;
    // The message looked at stays the current one.
    const qint64 id = m_currentId;
    m_records->showAll();
    const int count = m_records->rowCount();
    setCurrent(count == 0 ? -1 : id < 0 ? 0 : std::min(m_records->rowAtOrAfter(id), count - 1));
    showRow();
    Data1_Reposition();
    syncGridSelection();
}

void newFrmMail::buildSearchIndexNow()
{
    m_indexProgress = new QProgressDialog(QStringLiteral("Building the search index of the archive\u2026"),
                                          QStringLiteral("Cancel"), 0, 0, this);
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
    setSearchNote(QStringLiteral("Building the search index\u2026"));
    m_indexProgress->show();
    m_search->buildIndex();
}

void newFrmMail::indexBuilt(bool ok, bool cancelled, const QString &error)
{
    if (m_indexProgress) {
        m_indexProgress->hide();
        m_indexProgress->deleteLater();
        m_indexProgress = nullptr;
    }
    if (ok) {
        m_indexStopped = false;
        startSearch();
    } else if (cancelled) {
        m_indexStopped = true;
        setSearchNote(QStringLiteral("Indexing stopped; press Enter in the box to go on."));
    } else {
        m_indexStopped = true;
        setSearchNote(error);
    }
}

void newFrmMail::markSearchWords()
{
    QList<QTextEdit::ExtraSelection> marks;
    QTextCharFormat mark;
    mark.setBackground(kMarkColour);
    for (const TextRange &r : highlightRanges(MessageText->toPlainText(), m_markWords, QStringLiteral("MessageBody"))) {
        QTextEdit::ExtraSelection sel;
        sel.cursor = QTextCursor(MessageText->document());
        sel.cursor.setPosition(r.start);
        sel.cursor.setPosition(r.start + r.length, QTextCursor::KeepAnchor);
        sel.format = mark;
        marks << sel;
    }
    MessageText->setExtraSelections(marks);
    if (!marks.isEmpty()) {
        // The first mark in sight.
        QTextCursor at(MessageText->document());
        at.setPosition(marks.first().cursor.selectionStart());
        MessageText->setTextCursor(at);
        MessageText->ensureCursorVisible();
    }

    // A line edit takes formats of its text through an input method event
    // that changes nothing else (no preedit, no commit); their places count
    // from the cursor.
    m_subjectMarks = highlightRanges(Subject->text(), m_markWords, QStringLiteral("Subject"));
    QList<QInputMethodEvent::Attribute> formats;
    for (const TextRange &r : m_subjectMarks)
        formats << QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, r.start - Subject->cursorPosition(),
                                                r.length, mark);
    QInputMethodEvent event(QString(), formats);
    QCoreApplication::sendEvent(Subject, &event);
}
