#include "browser/DetailsControls.h"

#include "about/Pictures.h"
#include "browser/AccessibleValue.h"
#include "common/Fonts.h"
#include "common/Twips.h"
#include "config/LayoutTable.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

// ---------------------------------------------------------------------------
// Small controls

namespace {

// A button of the navigation bar: Enter and Return press it as Space does
// (a tool button takes only Space) and do not reach the dialog, repeating
// Previous and Next while held down.
class NavigationButton final : public QToolButton
{
public:
    using QToolButton::QToolButton;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
            if (!event->isAutoRepeat() || autoRepeat())
                click();
            event->accept();
            return;
        }
        QToolButton::keyPressEvent(event);
    }
    void keyReleaseEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            return;
        }
        QToolButton::keyReleaseEvent(event);
    }
};

} // namespace

DataNavigator::DataNavigator(QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto button = [this, row](const char *name, const QString &glyph, const QString &tip, const QString &accessible) {
        auto *b = new NavigationButton(this);
        b->setObjectName(QLatin1String(name));
        b->setText(glyph);
        b->setAccessibleName(accessible);
        b->setToolTip(tip);
        b->setAutoRepeat(QLatin1String(name) == QLatin1String("Previous")
                         || QLatin1String(name) == QLatin1String("Next"));
        // In the Tab order; a click does not take the focus from the grid.
        b->setFocusPolicy(Qt::TabFocus);
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        row->addWidget(b);
        return b;
    };
    firstButton = button("First", QStringLiteral("|\u25C0"), QStringLiteral("First record"),
                         QStringLiteral("First message"));
    previousButton = button("Previous", QStringLiteral("\u25C0"), QStringLiteral("Previous record"),
                            QStringLiteral("Previous message"));
    m_caption = new QLabel(QStringLiteral("Data1"), this);
    m_caption->setObjectName(QStringLiteral("Caption"));
    m_caption->setAccessibleName(QStringLiteral("Message position"));
    makeValueLabel(m_caption);
    m_caption->setIndent(4);
    m_caption->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    row->addWidget(m_caption, 1);
    nextButton = button("Next", QStringLiteral("\u25B6"), QStringLiteral("Next record"),
                        QStringLiteral("Next message"));
    lastButton = button("Last", QStringLiteral("\u25B6|"), QStringLiteral("Last record"),
                        QStringLiteral("Last message"));
    connect(firstButton, &QToolButton::clicked, this, &DataNavigator::moveFirst);
    connect(previousButton, &QToolButton::clicked, this, &DataNavigator::movePrevious);
    connect(nextButton, &QToolButton::clicked, this, &DataNavigator::moveNext);
    connect(lastButton, &QToolButton::clicked, this, &DataNavigator::moveLast);
    setPosition(-1, 0);
}

QString DataNavigator::caption() const { return m_caption->text(); }

QString DataNavigator::positionText(int row, int count)
{
    if (row < 0 || row >= count)
        return count == 0 ? QStringLiteral("No messages")
               : count == 1 ? QStringLiteral("1 message")
                            : QStringLiteral("%1 messages").arg(count);
    return QStringLiteral("Message %1 of %2").arg(row + 1).arg(count);
}

void DataNavigator::setPosition(int row, int count) { publishValue(m_caption, positionText(row, count)); }

QString DataNavigator::position() const { return m_caption->accessibleDescription(); }

QRect twipsEdges(double left, double top, double width, double height)
{
    const int x = Twips::toPx(left), y = Twips::toPx(top);
    return QRect(x, y, std::max(0, Twips::toPx(left + width) - x), std::max(0, Twips::toPx(top + height) - y));
}

// ---------------------------------------------------------------------------
// The layout table

namespace {

// The member a row fills; its type is the class of the control made.
using Slot = std::variant<QWidget **, QLabel **, QPushButton **, QToolButton **, QLineEdit **,
                          QPlainTextEdit **, QTableView **, QTreeWidget **, DataNavigator **>;

// Start state and look of a row, beyond what its class always has; any
// combination.
enum Start : unsigned {
    Plain = 0,
    Hidden = 1u << 0,     // hidden until something shows it
    Checked = 1u << 1,    // a toggle that starts pressed
    Hand = 1u << 2,       // the pointing-hand cursor
    Wrap = 1u << 3,       // the caption wraps
    GreyText = 1u << 6,   // caption in grey
    PlainText = 1u << 7,  // a name shown as it is, never as rich text
    Lilac = 1u << 8,      // filled with (192, 192, 255)
    Silver = 1u << 9,     // filled with (192, 192, 192)
    Black = 1u << 10,     // filled with black
};

// A row: the control it sits on is the window for a holder of {}, else the
// control an earlier row made into that member. A side of 0 twips is a
// one-pixel rule.
using Control = LayoutTable::Control<Slot, Slot>;

QWidget *holderOf(const Slot &holder, QWidget *window)
{
    if (std::holds_alternative<QWidget **>(holder) && !std::get<QWidget **>(holder))
        return window;
    return std::visit([](auto **member) -> QWidget * { return *member; }, holder);
}

constexpr Qt::Alignment kTopCentre = Qt::AlignHCenter | Qt::AlignTop;
constexpr Qt::Alignment kTopRight = Qt::AlignRight | Qt::AlignTop;
constexpr Qt::Alignment kLeftMiddle = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment kCentre = Qt::AlignCenter;

constexpr const char *kFormTip = "Show or hide the message text";
constexpr const char *kListTip = "Show or hide the message list";
constexpr const char *kSaveTip = "Save the chosen attachment to a file";
constexpr const char *kOpenTip = "Open the chosen attachment with the program of your desktop";
// The larger font of the left border's captions.
constexpr double kLarge = 9.75;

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

// The look and start state a row's flags give.
void applyStart(QWidget *w, unsigned start)
{
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (start & Wrap)
            l->setWordWrap(true);
        if (start & PlainText)
            l->setTextFormat(Qt::PlainText);
    }
    if (start & GreyText)
        fill(w, QPalette::WindowText, QColor(128, 128, 128));
    if (start & Lilac)
        fill(w, QPalette::Window, QColor(192, 192, 255));
    if (start & Silver)
        fill(w, QPalette::Window, QColor(192, 192, 192));
    if (start & Black)
        fill(w, QPalette::Window, Qt::black);
    if (start & Hand)
        w->setCursor(Qt::PointingHandCursor);
    if (auto *b = qobject_cast<QAbstractButton *>(w); b && (start & Checked))
        b->setChecked(true);
    if (start & Hidden)
        w->hide();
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
        c.control);
    w->setObjectName(QLatin1String(c.name));
    w->setAccessibleName(QLatin1String(c.accessible));
    if (*c.tip)
        w->setToolTip(QLatin1String(c.tip));
    w->setGeometry(placeOf(c, w));
    if (auto *l = qobject_cast<QLabel *>(w); l && c.align)
        l->setAlignment(c.align);
    if (c.points > 0)
        w->setFont(Fonts::arial(c.points, c.bold));
    applyStart(w, c.start);
}

} // namespace

void DetailsControls::makeControls(QWidget *window, QAbstractItemModel *rows)
{
    // The panes and the navigation bar stand where the pane layout starts
    // them, and Close at the top of its range; the window's resize moves them.
    const Control layout[] = {
        // member        name           caption     accessible         holder       left   top  width height  start                     align        tip         points  bold
        // Left border with the program's marker.
        {&LeftBorder,    "LeftBorder",  "",         "Left border",     {},             0,    0,   795, 19990, Lilac},
        {&SendLabel,     "SendLabel",   "Zarvo",    "Zarvo",           &LeftBorder,  120,  120,   600,   345, Wrap | Hand,              kTopCentre,  "",         kLarge, true},
        {&ZarvoIcon,     "ZarvoIcon",   "",         "Program icon",    &LeftBorder,  195,  360,   480,   480, Plain,                    kCentre},
        {&ExitButton,    "ExitButton",  "&Close",   "Close",           &LeftBorder,  100, 6480,   610,   375, Plain},
        // Toolbar strip with the two toggle buttons; both panes are shown at start.
        {&Picture1,      "Picture1",    "",         "Toolbar",         {},           795,    0, 19999,   375, Plain},
        {&Toolbar[0],    "Toolbar0",    "",         "Form",            &Picture1,      0,    0,   795,   375, Checked,                  {},          kFormTip},
        {&Toolbar[1],    "Toolbar1",    "",         "List",            &Picture1,    795,    0,   795,   375, Checked,                  {},          kListTip},
        // Header captions, fields and their underlines.
        {&lblGeneric[0], "lblGeneric0", "Subject:", "Subject",         {},          1290, 1830,   750,   255, GreyText,                 kTopRight},
        {&lblGeneric[1], "lblGeneric1", "To:",      "To",              {},          1290,  795,   750,   255, GreyText,                 kTopRight},
        {&lblGeneric[2], "lblGeneric2", "Copy:",    "Copy",            {},          1290, 1485,   750,   255, GreyText,                 kTopRight},
        {&lblGeneric[3], "lblGeneric3", "From:",    "From",            {},          1320, 1140,   690,   255, GreyText,                 kTopRight},
        {&lblGeneric[4], "lblGeneric4", "Date:",    "Date",            {},           960,  480,   690,   255, Plain,                    kTopRight},
        {&MailDate,      "MailDate",    "",         "Date",            {},          1680,  480,  4335,   285, Plain},
        {&MailTo,        "MailTo",      "",         "To",              {},          2100,  810,  3870,   195, Plain},
        {&MailFrom,      "MailFrom",    "",         "From",            {},          2040, 1170,  3975,   240, Plain},
        {&MailCopy,      "MailCopy",    "",         "Copy",            {},          2100, 1530,  3870,   240, Plain},
        {&Subject,       "Subject",     "",         "Subject",         {},          2100, 1860,  3870,   255, Plain},
        {&Underline[0],  "Underline0",  "",         "Underline",       {},          2040, 1080,  3945,     0, Silver},
        {&Underline[1],  "Underline1",  "",         "Underline",       {},          2040, 1440,  3945,     0, Silver},
        {&Underline[2],  "Underline2",  "",         "Underline",       {},          2040, 1800,  3945,     0, Silver},
        {&Underline[3],  "Underline3",  "",         "Underline",       {},          2040, 2160,  3945,     0, Silver},
        {&lneBorder2,    "lneBorder2",  "",         "Border line",     {},           795,  375,     0, 10380, Black},
        // The attachment row under the header: the list, and its buttons one
        // above the other at its right end (the layout fits them to the width).
        {&lstAttachments,"lstAttachments", "",      "Attachments",     {},           960, 2220,  3720,   720, Plain},
        {&cmdSaveAttachment,"cmdSaveAttachment", "&Save Attachment As...", "Save Attachment As", {}, 4755, 2220, 1860, 345, Plain, {}, kSaveTip},
        {&cmdOpenAttachment,"cmdOpenAttachment", "&Open", "Open Attachment", {},    4755, 2595,  1860,   345, Plain,                    {},          kOpenTip},
        // The two panes, the search row between them and the navigation bar.
        {&MessageText,   "MessageText", "",         "Message text",    {},           960, 3000,  5655,  2175, Plain},
        {&txtSearch,     "txtSearch",   "",         "Search",          {},           960, 5175,  3110,   345, Plain},
        {&lblSearchCount,"lblSearchCount", "",      "Search result",   {},          4070, 5175,  2545,   345, PlainText,                kLeftMiddle},
        {&DBGrid1,       "DBGrid1",     "",         "Messages",        {},           960, 5520,  5655,  2055, Plain},
        {&Data1,         "Data1",       "",         "Message navigation", {},         960, 7545,  5655,   345, Plain},
    };
    for (const Control &c : layout) {
        QWidget *holder = holderOf(c.in, window);
        Q_ASSERT_X(holder, c.name, "a holder comes before what it holds");
        makeControl(c, holder, rows);
    }
    dressControls();
}

void DetailsControls::dressControls()
{
    ZarvoIcon->setPixmap(ordenixIcon().pixmap(ZarvoIcon->size()));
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
    // Each field is labelled by its caption for assistive technology (the
    // captions have no mnemonic, so no key goes with it).
    const std::pair<QLabel *, QWidget *> captioned[] = {
        {lblGeneric[0], Subject}, {lblGeneric[1], MailTo}, {lblGeneric[2], MailCopy},
        {lblGeneric[3], MailFrom}, {lblGeneric[4], MailDate}};
    for (const auto &[caption, field] : captioned)
        caption->setBuddy(field);
    // The attachment list: one line per attachment, name, type and size,
    // without a tree or a header; a long name is cut in the middle, so that
    // its extension shows.
    lstAttachments->setColumnCount(3);
    lstAttachments->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Size")});
    lstAttachments->setHeaderHidden(true);
    lstAttachments->setRootIsDecorated(false);
    lstAttachments->setItemsExpandable(false);
    lstAttachments->setIndentation(0);
    lstAttachments->setAllColumnsShowFocus(true);
    lstAttachments->setSelectionMode(QAbstractItemView::SingleSelection);
    lstAttachments->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstAttachments->setTextElideMode(Qt::ElideMiddle);
    lstAttachments->setWordWrap(false);
    lstAttachments->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lstAttachments->setTabKeyNavigation(false);
    QHeaderView *columns = lstAttachments->header();
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(0, QHeaderView::Stretch);
    columns->setSectionResizeMode(1, QHeaderView::Fixed);
    columns->setSectionResizeMode(2, QHeaderView::Fixed);
}
