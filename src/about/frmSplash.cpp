#include "about/frmSplash.h"
#include "about/Pictures.h"
#include "common/Fonts.h"
#include "common/Twips.h"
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

enum class Kind {
    Frame,   // the frame that fills the box and holds the rest
    Label,
    Picture, // the logo
    Button,  // the default button
};

struct Control {
    const char *name;                // object name
    Kind kind;
    double left, top, width, height; // in twips, within the box or the frame
    double points;                   // Arial size; 0: the box's font
    bool bold;
    Qt::Alignment align;             // {}: Qt's own
    Fit fit;
    const char *caption;             // text of the button (labels: see Form_Load)
    const char *accessible;          // accessible name
};

using enum Kind;
using enum Fit;

constexpr Qt::Alignment kRightMiddle = Qt::AlignRight | Qt::AlignVCenter;
constexpr Qt::Alignment kCentre = Qt::AlignCenter;

// The box's controls, in the order they are made. The frame comes first and
// holds the others.
constexpr Control kControls[] = {
    // name               kind     left   top  width height points  bold   align         fit      caption accessible
    {"Frame1",            Frame,    150,   60, 7080,  4050,     0, false, {},           Drawn,   "",     "About"},
    {"lblCompanyProduct", Label,   2355,  465, 2445,     0, 14.25, true,  kCentre,      Text,    "",     "Company"},
    {"lblProductName",    Label,   2595,  900, 1965,     0, 26.25, true,  kCentre,      Text,    "",     "Product"},
    {"lblPlatform",       Label,   5580, 2340, 1275,     0, 15.75, true,  kRightMiddle, Text,    "",     "Platform"},
    {"lblVersion",        Label,   5970, 2700,  885,     0,    12, true,  kRightMiddle, Text,    "",     "Version"},
    {"lblCopyright",      Label,   4560, 3060, 2415,   255,  8.25, false, {},           Lines,   "",     "Copyright"},
    {"lblCompany",        Label,   4560, 3270, 2415,   255,  8.25, false, {},           Drawn,   "",     "Company"},
    {"lblWarning",        Label,    150, 3660, 6855,   195,  8.25, false, {},           LinesUp, "",     "Trademark notice"},
    {"Picture1",          Picture,  120, 1680, 3375,  1455,     0, false, kCentre,      Drawn,   "",     "Logo"},
    {"btnOK",             Button,  5760,  480, 1095,   375,     0, false, {},           Drawn,   "&OK",  "OK"},
};

QWidget *makeControl(const Control &c, QWidget *holder)
{
    QWidget *w = nullptr;
    switch (c.kind) {
    case Frame:
        w = new SplashFrame(holder);
        break;
    case Label:
    case Picture:
        w = new QLabel(holder);
        break;
    case Button:
        w = new QPushButton(QLatin1String(c.caption), holder);
        break;
    }
    w->setObjectName(QLatin1String(c.name));
    w->setAccessibleName(QLatin1String(c.accessible));
    if (c.points > 0)
        w->setFont(Fonts::arial(c.points, c.bold));
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (c.align)
            l->setAlignment(c.align);
        if (c.fit == Lines || c.fit == LinesUp)
            l->setWordWrap(true);
    }
    if (c.fit == Drawn)
        w->setGeometry(Twips::rect(c.left, c.top, c.width, c.height));
    return w;
}

// Places a label that follows its text (see Fit).
void fitToText(QLabel *l, const Control &c)
{
    const QRect design = Twips::rect(c.left, c.top, c.width, c.height);
    switch (c.fit) {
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
        const int top = c.fit == Lines ? design.top() : design.bottom() + 1 - h;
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

    QWidget *holder = this;
    for (const Control &c : kControls) {
        QWidget *w = makeControl(c, holder);
        if (c.kind == Frame)
            holder = w;
    }
    auto bind = [this]<class T>(T *&slot, const char *name) {
        slot = findChild<T *>(QLatin1String(name));
        Q_ASSERT_X(slot, name, "a row of this name and kind");
    };
    bind(Frame1, "Frame1");
    bind(lblCompanyProduct, "lblCompanyProduct");
    bind(lblProductName, "lblProductName");
    bind(lblPlatform, "lblPlatform");
    bind(lblVersion, "lblVersion");
    bind(lblCopyright, "lblCopyright");
    bind(lblCompany, "lblCompany");
    bind(lblWarning, "lblWarning");
    bind(Picture1, "Picture1");
    bind(btnOK, "btnOK");

    // The Frame row makes a SplashFrame: a click on its bare area closes the box.
    static_cast<SplashFrame *>(Frame1)->onBareClick = [this] { Frame1_Click(); };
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
    lblCompanyProduct->setText(QStringLiteral(ORDENIX_COMPANY_NAME));
    lblProductName->setText(QStringLiteral(ORDENIX_PRODUCT_NAME));
    lblVersion->setText(versionText());
    lblPlatform->setText(QStringLiteral("Windows NT/95"));
    lblCopyright->setText(QStringLiteral(ORDENIX_COPYRIGHT));
    lblWarning->setText(QStringLiteral(ORDENIX_TRADEMARK));
    lblCompany->setVisible(false);
    placeLabels();
}

// Places the labels that follow their text, once it is set.
void frmSplash::placeLabels()
{
    for (const Control &c : kControls) {
        if (auto *l = Frame1->findChild<QLabel *>(QLatin1String(c.name), Qt::FindDirectChildrenOnly))
            fitToText(l, c);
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
