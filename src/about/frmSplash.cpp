#include "about/frmSplash.h"
#include "about/Pictures.h"
#include "common/Fonts.h"
#include "common/Twips.h"
#include "config/LayoutTable.h"
#include "version.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>

#include <type_traits>
#include <variant>

namespace {

// The frame that fills the box. A click that lands on it where no control
// covers it closes the box; clicks on labels reach it too (labels pass mouse
// presses on to their parent), so it looks at what lies under the pointer.
class SplashFrame : public QGroupBox
{
public:
    std::function<void()> onBareClick;
    using QGroupBox::QGroupBox;

protected:
    void mousePressEvent(QMouseEvent *e) override
    {
        m_pressedBare = e->button() == Qt::LeftButton && isBare(e->position().toPoint());
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        const bool click = m_pressedBare && e->button() == Qt::LeftButton
                           && isBare(e->position().toPoint());
        m_pressedBare = false;
        e->accept();
        if (click && onBareClick)
            onBareClick();
    }

private:
    bool isBare(const QPoint &pos) const { return rect().contains(pos) && !childAt(pos); }
    bool m_pressedBare = false;
};

// How a row of the layout table is placed.
enum class Fit {
    Drawn,   // at its place as drawn
    Text,    // as large as its text, at the edge or centre its alignment names
             // (a height of 0: its text's)
    Lines,   // the width as drawn and the lines its text needs, growing downwards
    LinesUp, // the same, keeping its bottom edge: a second line grows upwards,
             // not past the frame
};

// The member a row fills; its type is the class of the control made.
using Slot = std::variant<QLabel *frmSplash::*, QPushButton *frmSplash::*>;

// A row: every control sits on the frame; its start is how it is placed. The
// labels' captions are set in Form_Load; a label's accessible name is its
// text, and the name of its row only while it shows none. A button's
// accessible name is its caption without the "&".
using Control = LayoutTable::Control<Slot, std::monostate, Fit>;

using enum Fit;

constexpr Qt::Alignment kRightMiddle = Qt::AlignRight | Qt::AlignVCenter;
constexpr Qt::Alignment kCentre = Qt::AlignCenter;
// What the logo is, for those who cannot see it.
constexpr const char *kLogoName = ORDENIX_PRODUCT_NAME " logo";

// The controls on the box's frame, in the order they are made.
constexpr Control kControls[] = {
    // member                        name                 caption accessible          in  left   top  width height fit      align         tip points  bold
    {&frmSplash::lblCompanyProduct, "lblCompanyProduct", "",     "Company",          {}, 2355,  465, 2445,     0, Text,    kCentre,      "", 14.25, true},
    {&frmSplash::lblProductName,    "lblProductName",    "",     "Product",          {}, 2595,  900, 1965,     0, Text,    kCentre,      "", 26.25, true},
    {&frmSplash::lblPlatform,       "lblPlatform",       "",     "Platform",         {}, 5580, 2340, 1275,     0, Text,    kRightMiddle, "", 15.75, true},
    {&frmSplash::lblVersion,        "lblVersion",        "",     "Version",          {}, 5970, 2700,  885,     0, Text,    kRightMiddle, "",    12, true},
    {&frmSplash::lblCopyright,      "lblCopyright",      "",     "Copyright",        {}, 4560, 3060, 2415,   255, Lines,   {},           "",  8.25, false},
    {&frmSplash::lblCompany,        "lblCompany",        "",     "Company",          {}, 4560, 3270, 2415,   255, Drawn,   {},           "",  8.25, false},
    {&frmSplash::lblWarning,        "lblWarning",        "",     "Trademark notice", {},  150, 3660, 6855,   195, LinesUp, {},           "",  8.25, false},
    {&frmSplash::Picture1,          "Picture1",          "",     kLogoName,          {},  120, 1680, 3375,  1455, Drawn,   kCentre,      "",     0, false},
    {&frmSplash::btnOK,             "btnOK",             "&OK",  nullptr,            {}, 5760,  480, 1095,   375, Drawn,   {},           "",     0, false},
};

// Makes the control of a row on `frame` into its member of `box`.
void makeControl(const Control &c, frmSplash &box, QWidget *frame)
{
    QWidget *w = std::visit(
        [&](auto member) -> QWidget * {
            using T = std::remove_pointer_t<std::remove_reference_t<decltype(box.*member)>>;
            box.*member = new T(frame);
            return box.*member;
        },
        c.control);
    w->setObjectName(QLatin1String(c.name));
    w->setAccessibleName(c.accessible ? QString::fromUtf8(c.accessible)
                                      : LayoutTable::plainCaption(QString::fromUtf8(c.caption)));
    if (auto *b = qobject_cast<QPushButton *>(w))
        b->setText(QLatin1String(c.caption));
    if (c.points > 0)
        w->setFont(Fonts::arial(c.points, c.bold));
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (c.align)
            l->setAlignment(c.align);
        if (c.start == Lines || c.start == LinesUp)
            l->setWordWrap(true);
    }
    if (c.start == Drawn)
        w->setGeometry(Twips::rect(c.left, c.top, c.width, c.height));
}

// Places a label that follows its text (see Fit).
void fitToText(QLabel *l, const Control &c)
{
    const QRect design = Twips::rect(c.left, c.top, c.width, c.height);
    switch (c.start) {
    case Drawn:
        return;
    case Text: {
        const int w = l->sizeHint().width() + 2;
        const int h = l->sizeHint().height();
        int x = design.left();
        if (c.align & Qt::AlignHCenter)
            x = design.left() + (design.width() - w) / 2;
        else if (c.align & Qt::AlignRight)
            x = design.right() + 1 - w;
        l->setGeometry(x, design.top(), w, h);
        return;
    }
    case Lines:
    case LinesUp: {
        const int h = std::max(design.height(), l->heightForWidth(design.width()));
        const int top = c.start == Lines ? design.top() : design.bottom() + 1 - h;
        l->setGeometry(design.left(), top, design.width(), h);
        return;
    }
    }
}

} // namespace

frmSplash::frmSplash(QWidget *mainWindow, QWidget *parent)
    : QFrame(parent ? parent : mainWindow, Qt::Dialog | Qt::FramelessWindowHint)
    , m_mainWindow(mainWindow)
{
    setObjectName(QStringLiteral("frmSplash"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString());
    setAccessibleName(QStringLiteral("About ") + QStringLiteral(ORDENIX_PRODUCT_NAME));
    // A fixed dialog border and no title bar.
    setFrameStyle(QFrame::WinPanel | QFrame::Raised);
    setFixedSize(Twips::toPx(7380), Twips::toPx(4245));
    if (QWidget *w = parentWidget())
        setWindowIcon(w->windowIcon());
    else
        setWindowIcon(ordenixIcon());

    // The frame fills the box and holds the controls of the table; a click
    // on its bare area closes the box.
    auto *frame = new SplashFrame(this);
    frame->onBareClick = [this] { Frame1_Click(); };
    Frame1 = frame;
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setAccessibleName(QStringLiteral("About"));
    Frame1->setGeometry(Twips::rect(150, 60, 7080, 4050));
    for (const Control &c : kControls)
        makeControl(c, *this, Frame1);

    Picture1->setPixmap(ordenixLogo());
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &frmSplash::btnOK_Click);
    // The box sees every key before its controls do.
    btnOK->installEventFilter(this);
    setFocusProxy(btnOK);

    Form_Load();
}

frmSplash::~frmSplash() = default;

QString frmSplash::versionText()
{
    return QStringLiteral("Version %1.%2.%3")
        .arg(ORDENIX_VERSION_MAJOR)
        .arg(ORDENIX_VERSION_MINOR)
        .arg(ORDENIX_VERSION_PATCH);
}

void frmSplash::Form_Load()
{
    setLabelText(lblCompanyProduct, QStringLiteral(ORDENIX_COMPANY_NAME));
    setLabelText(lblProductName, QStringLiteral(ORDENIX_PRODUCT_NAME));
    setLabelText(lblVersion, versionText());
    setLabelText(lblPlatform, QStringLiteral("Windows NT/95"));
    setLabelText(lblCopyright, QStringLiteral(ORDENIX_COPYRIGHT));
    setLabelText(lblWarning, QStringLiteral(ORDENIX_TRADEMARK));
    lblCompany->setVisible(false);
}

void frmSplash::setLabelText(QLabel *label, const QString &text)
{
    for (const Control &c : kControls) {
        auto *member = std::get_if<QLabel *frmSplash::*>(&c.control);
        if (!member || this->**member != label)
            continue;
        label->setText(text);
        // Screen readers read the text itself; the row's name stands in
        // for a label that shows nothing.
        label->setAccessibleName(text.isEmpty() ? QString::fromUtf8(c.accessible) : text);
        fitToText(label, c);
        return;
    }
}

frmSplash *frmSplash::showAbout(QWidget *mainWindow)
{
    static QPointer<frmSplash> open;
    if (!open)
        open = new frmSplash(mainWindow);
    open->show();
    open->raise();
    open->activateWindow();
    return open;
}

bool frmSplash::closesOnKey(int key, const QString &text)
{
    switch (key) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Backspace:
    case Qt::Key_Space:
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Delete:
        return false;
    default:
        break;
    }
    if (text.isEmpty())
        return false;
    const QChar c = text.at(0);
    return c.isPrint() || c.unicode() < 0x20;
}

void frmSplash::showEvent(QShowEvent *event)
{
    if (!m_centred) {
        m_centred = true;
        QScreen *screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
        if (screen) {
            QRect r = frameGeometry();
            r.moveCenter(screen->availableGeometry().center());
            move(r.topLeft());
        }
    }
    QFrame::showEvent(event);
    btnOK->setFocus(Qt::OtherFocusReason);
}

void frmSplash::keyPressEvent(QKeyEvent *event)
{
    if (closesOnKey(event->key(), event->text())) {
        event->accept();
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

bool frmSplash::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == btnOK && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (closesOnKey(key->key(), key->text())) {
            close();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void frmSplash::btnOK_Click() { close(); }

void frmSplash::Frame1_Click() { close(); }

void frmSplash::closeEvent(QCloseEvent *event)
{
    Form_Unload();
    QFrame::closeEvent(event);
}

void frmSplash::Form_Unload()
{
    if (m_mainWindow) {
        m_mainWindow->show();
        m_mainWindow->raise();
        m_mainWindow->activateWindow();
    }
}
