/*
 * Builds a help window around one browser pane with Back and Contents buttons. showAddress sends
 * the pane to an address and brings the window forward, while titles reported by the pane flow
 * back into the window title. Back follows the pane's own history through signals, so the class
 * keeps no history itself.
 */
#include "help/HelpViewer.h"

#include "help/HelpBrowser.h"
#include "version.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

HelpViewer::HelpViewer(const QString &contentsAddress, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_contents(contentsAddress)
{
    setObjectName(QStringLiteral("HelpViewer"));
    // Closing only hides the window, so showAddress can show the same object again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral(ORDENIX_APP_TITLE " Help"));

    m_browser = new HelpBrowser(this);
    m_browser->setObjectName(QStringLiteral("HelpViewerBrowser"));
    m_back = new QPushButton(QStringLiteral("&Back"), this);
    m_back->setObjectName(QStringLiteral("HelpViewerBack"));
    m_contentsButton = new QPushButton(QStringLiteral("&Contents"), this);
    m_contentsButton->setObjectName(QStringLiteral("HelpViewerContents"));
    // Nothing has been visited yet; from here on backwardAvailable switches the button.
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
    resize(640, 520);
}

void HelpViewer::showAddress(const QString &address)
{
    m_browser->navigate(address);
    show();
    raise();
    activateWindow();
}
