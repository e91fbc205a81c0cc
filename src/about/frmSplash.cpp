#include "about/frmSplash.h"
#include "about/Pictures.h"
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

QFont arial(double points, bool bold)
{
    QFont f(QStringLiteral("Arial"));
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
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

    auto *frame = new SplashFrame(this);
    frame->onBareClick = [this] { Frame1_Click(); };
    Frame1 = frame;
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setAccessibleName(QStringLiteral("About"));
    Frame1->setGeometry(Twips::rect(150, 60, 7080, 4050));

    auto label = [this](const char *name, const QString &accessible, double points, bool bold) {
        auto *l = new QLabel(Frame1);
        l->setObjectName(QLatin1String(name));
        l->setAccessibleName(accessible);
        l->setFont(arial(points, bold));
        return l;
    };
    lblCompanyProduct = label("lblCompanyProduct", QStringLiteral("Company"), 14.25, true);
    lblCompanyProduct->setAlignment(Qt::AlignCenter);
    lblProductName = label("lblProductName", QStringLiteral("Product"), 26.25, true);
    lblProductName->setAlignment(Qt::AlignCenter);
    lblPlatform = label("lblPlatform", QStringLiteral("Platform"), 15.75, true);
    lblPlatform->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblVersion = label("lblVersion", QStringLiteral("Version"), 12, true);
    lblVersion->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblCopyright = label("lblCopyright", QStringLiteral("Copyright"), 8.25, false);
    lblCopyright->setWordWrap(true);
    lblCompany = label("lblCompany", QStringLiteral("Company"), 8.25, false);
    lblWarning = label("lblWarning", QStringLiteral("Trademark notice"), 8.25, false);
    lblWarning->setWordWrap(true);

    Picture1 = new QLabel(Frame1);
    Picture1->setObjectName(QStringLiteral("Picture1"));
    Picture1->setAccessibleName(QStringLiteral("Logo"));
    Picture1->setGeometry(Twips::rect(120, 1680, 3375, 1455));
    Picture1->setAlignment(Qt::AlignCenter);
    Picture1->setPixmap(ordenixLogo());

    btnOK = new QPushButton(QStringLiteral("&OK"), Frame1);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setAccessibleName(QStringLiteral("OK"));
    btnOK->setGeometry(Twips::rect(5760, 480, 1095, 375));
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

// Places the labels at their design places. Labels sized to their text keep
// the edge or centre their alignment names; the notices keep their width and
// take the lines their text needs.
void frmSplash::placeLabels()
{
    auto fit = [](QLabel *l, double left, double top, double width, Qt::Alignment align) {
        const int w = l->sizeHint().width() + 2;
        const int h = l->sizeHint().height();
        const QRect design = Twips::rect(left, top, width, 0);
        int x = design.left();
        if (align & Qt::AlignHCenter)
            x = design.left() + (design.width() - w) / 2;
        else if (align & Qt::AlignRight)
            x = design.right() + 1 - w;
        l->setGeometry(x, design.top(), w, h);
    };
    fit(lblCompanyProduct, 2355, 465, 2445, Qt::AlignHCenter);
    fit(lblProductName, 2595, 900, 1965, Qt::AlignHCenter);
    fit(lblPlatform, 5580, 2340, 1275, Qt::AlignRight);
    fit(lblVersion, 5970, 2700, 885, Qt::AlignRight);

    auto wrap = [](QLabel *l, double left, double top, double width, double height) {
        const QRect design = Twips::rect(left, top, width, height);
        const int h = std::max(design.height(), l->heightForWidth(design.width()));
        l->setGeometry(design.left(), design.top(), design.width(), h);
    };
    wrap(lblCopyright, 4560, 3060, 2415, 255);
    lblCompany->setGeometry(Twips::rect(4560, 3270, 2415, 255));
    // The trademark notice keeps its bottom edge, so that a second line
    // grows upwards instead of past the frame.
    const QRect warning = Twips::rect(150, 3660, 6855, 195);
    const int h = std::max(warning.height(), lblWarning->heightForWidth(warning.width()));
    lblWarning->setGeometry(warning.left(), warning.bottom() + 1 - h, warning.width(), h);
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
