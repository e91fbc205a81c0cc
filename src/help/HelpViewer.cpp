#include "help/HelpViewer.h"

#include "help/HelpBrowser.h"
#include "version.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {
const QSize kViewerSize(640, 520);
}

HelpViewer::HelpViewer(const QString &contentsAddress, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_contents(contentsAddress)
{
    setObjectName(QStringLiteral("HelpViewer"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral(ORDENIX_APP_TITLE " Help"));

    m_browser = new HelpBrowser(this);
    m_browser->setObjectName(QStringLiteral("HelpViewerBrowser"));
    m_browser->setAccessibleName(QStringLiteral("Help"));
    m_back = new QPushButton(QStringLiteral("&Back"), this);
    m_back->setObjectName(QStringLiteral("HelpViewerBack"));
    m_contentsButton = new QPushButton(QStringLiteral("&Contents"), this);
    m_contentsButton->setObjectName(QStringLiteral("HelpViewerContents"));
    m_back->setEnabled(false);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_back);
    buttons->addWidget(m_contentsButton);
    buttons->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(m_browser, 1);

    connect(m_back, &QPushButton::clicked, m_browser, &QTextBrowser::backward);
    connect(m_browser, &QTextBrowser::backwardAvailable, m_back, &QPushButton::setEnabled);
    connect(m_contentsButton, &QPushButton::clicked, this, [this] { m_browser->navigate(m_contents); });
    connect(m_browser, &HelpBrowser::titleChange, this, [this](const QString &title) {
        setWindowTitle(title.isEmpty() ? QStringLiteral(ORDENIX_APP_TITLE " Help")
                                       : title + QStringLiteral(" - " ORDENIX_APP_TITLE " Help"));
    });
    resize(kViewerSize);
}

HelpViewer *HelpViewer::ownedBy(QWidget *owner, const QString &contentsAddress)
{
    if (auto *open = owner->findChild<HelpViewer *>(QString(), Qt::FindDirectChildrenOnly))
        return open;
    auto *viewer = new HelpViewer(contentsAddress, owner);
    viewer->setObjectName(QStringLiteral("HelpViewerOf") + owner->objectName());
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->m_owner = owner;
    owner->installEventFilter(viewer);
    return viewer;
}

void HelpViewer::showAddress(const QString &address)
{
    m_browser->navigate(address);
    if (m_owner && !m_placed) {
        m_placed = true;
        placeBesideOwner();
    }
    show();
    raise();
    activateWindow();
}

// To the right of the owner when there is room on its screen, else to its
// left, else as far right as the screen allows; never larger than the
// screen's free area. Its frame is taken to be as wide as the owner's (the
// window manager frames both, and frames this one only once it is shown).
void HelpViewer::placeBesideOwner()
{
    QScreen *screen = m_owner->screen();
    if (!screen)
        return;
    const QRect free = screen->availableGeometry();
    const QRect owner = m_owner->frameGeometry();
    const QSize frame = owner.size() - m_owner->geometry().size();
    const QSize outer = (kViewerSize + frame).boundedTo(free.size());
    int x = owner.right() + 1;
    if (x + outer.width() - 1 > free.right()) {
        x = owner.left() - outer.width();
        if (x < free.left())
            x = free.right() + 1 - outer.width();
    }
    const int y = std::clamp(owner.top(), free.top(), free.bottom() + 1 - outer.height());
    resize(outer - frame);
    move(x, y);
}

bool HelpViewer::eventFilter(QObject *watched, QEvent *event)
{
    // Hidden, not only minimized: the owner was closed.
    if (watched == m_owner && event->type() == QEvent::Hide && m_owner->isHidden())
        close();
    return QWidget::eventFilter(watched, event);
}
