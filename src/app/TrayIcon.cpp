#include "app/TrayIcon.h"

#include "about/Pictures.h"
#include "app/CheckState.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

namespace {

const QString kTitle = QStringLiteral("Corvane Ordenix Server");

// The mark in the lower right corner of the icon: a disc with a white
// check mark, exclamation mark or padlock, drawn in a box of 1 x 1.
void drawMark(QPainter &p, const QRectF &box, CheckOutcome outcome)
{
    QColor disc;
    switch (outcome) {
    case CheckOutcome::Completed: disc = QColor(0x2e, 0x7d, 0x32); break;
    case CheckOutcome::Failed: disc = QColor(0xc6, 0x28, 0x28); break;
    case CheckOutcome::SignInNeeded: disc = QColor(0xe6, 0x8a, 0x00); break;
    case CheckOutcome::None: return;
    }
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width(), box.height());
    p.setPen(QPen(Qt::white, 0.08));
    p.setBrush(disc);
    p.drawEllipse(QRectF(0.04, 0.04, 0.92, 0.92));

    QPen glyph(Qt::white, 0.15, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (outcome) {
    case CheckOutcome::Completed: {
        p.setPen(glyph);
        p.setBrush(Qt::NoBrush);
        const QPointF tick[] = {{0.27, 0.52}, {0.44, 0.69}, {0.74, 0.34}};
        p.drawPolyline(tick, 3);
        break;
    }
    case CheckOutcome::Failed:
        p.setPen(glyph);
        p.drawLine(QPointF(0.5, 0.25), QPointF(0.5, 0.55));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(0.5, 0.74), 0.09, 0.09);
        break;
    case CheckOutcome::SignInNeeded: {
        // A padlock: the shackle, then the body.
        QPen shackle(Qt::white, 0.1, Qt::SolidLine, Qt::FlatCap);
        p.setPen(shackle);
        p.setBrush(Qt::NoBrush);
        QPainterPath arc;
        arc.moveTo(0.35, 0.47);
        arc.lineTo(0.35, 0.36);
        arc.arcTo(QRectF(0.35, 0.21, 0.30, 0.30), 180, -180);
        arc.lineTo(0.65, 0.47);
        p.drawPath(arc);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(0.27, 0.45, 0.46, 0.33), 0.05, 0.05);
        break;
    }
    case CheckOutcome::None:
        break;
    }
    p.restore();
}

QPixmap markedIcon(int size, CheckOutcome outcome)
{
    QPixmap pixmap = ordenixIcon().pixmap(size, size);
    if (pixmap.size() != QSize(size, size))
        pixmap = pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal mark = size * 0.6;
    drawMark(p, QRectF(size - mark, size - mark, mark, mark), outcome);
    return pixmap;
}

// The tray's own notification: the message of the icon.
class TrayMessages final : public Notifier
{
public:
    explicit TrayMessages(QSystemTrayIcon *icon) : m_icon(icon) {}
    void notify(const QString &title, const QString &text, bool problem) override
    {
        m_icon->showMessage(title, text,
                            problem ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
    }

private:
    QSystemTrayIcon *m_icon;
};

} // namespace

CheckOutcome outcomeOf(const CheckRecord &r)
{
    if (r.completed)
        return CheckOutcome::Completed;
    return r.signInNeeded ? CheckOutcome::SignInNeeded : CheckOutcome::Failed;
}

CheckNotices::CheckNotices(CheckOutcome last)
    : m_outcome(last)
{
}

bool CheckNotices::checkEnded(CheckOutcome outcome)
{
    // A first check that completes is what everyone expects: no news.
    const bool news = outcome != m_outcome && !(m_outcome == CheckOutcome::None && outcome == CheckOutcome::Completed);
    m_outcome = outcome;
    return news;
}

TrayIcon::TrayIcon(const Items &items, Notifier *notifier, CheckOutcome last, QObject *parent)
    : QObject(parent)
    , m_icon(new QSystemTrayIcon(this))
    , m_menu(new QMenu)
    , m_notices(last)
{
    m_icon->setObjectName(QStringLiteral("trayIcon"));
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    m_menu->setAccessibleName(QStringLiteral("Tray menu"));
    for (QAction *a : {items.showHide, items.update, items.messageDetails})
        if (a)
            m_menu->addAction(a);
    m_menu->addSeparator();
    if (items.keepRunning)
        m_menu->addAction(items.keepRunning);
    m_menu->addSeparator();
    if (items.exit)
        m_menu->addAction(items.exit);
    m_icon->setContextMenu(m_menu);
    m_icon->setIcon(picture(last));

    if (!notifier) {
        m_ownNotifier = std::make_unique<TrayMessages>(m_icon);
        notifier = m_ownNotifier.get();
    }
    m_notifier = notifier;
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit clicked();
    });
}

TrayIcon::~TrayIcon()
{
    // The menu has no parent widget (a tray menu must not).
    delete m_menu;
}

bool TrayIcon::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon TrayIcon::picture(CheckOutcome outcome)
{
    if (outcome == CheckOutcome::None)
        return ordenixIcon();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(markedIcon(size, outcome));
    return icon;
}

void TrayIcon::show()
{
    m_icon->show();
}

QString TrayIcon::noticeText(const CheckRecord &r)
{
    switch (outcomeOf(r)) {
    case CheckOutcome::Completed:
        return QStringLiteral("The checks complete again: %1 archived, %2 already present, %3 refused.")
            .arg(r.archived)
            .arg(r.alreadyPresent)
            .arg(r.refused);
    case CheckOutcome::SignInNeeded:
        return QStringLiteral("The mailbox must sign in again; until then no mail is archived. "
                              "Choose File > Properties > Sign In...");
    case CheckOutcome::Failed:
    case CheckOutcome::None:
        break;
    }
    return r.reason.isEmpty() ? QStringLiteral("The last check did not complete.")
                              : QStringLiteral("The last check did not complete: %1").arg(r.reason);
}

void TrayIcon::checkEnded(const CheckRecord &r)
{
    const CheckOutcome outcome = outcomeOf(r);
    const CheckOutcome before = m_notices.outcome();
    if (m_notices.checkEnded(outcome))
        m_notifier->notify(kTitle, noticeText(r), outcome != CheckOutcome::Completed);
    if (outcome != before)
        m_icon->setIcon(picture(outcome));
}

void TrayIcon::setToolTip(const QString &text)
{
    m_icon->setToolTip(text);
}

QString TrayIcon::toolTip() const
{
    return m_icon->toolTip();
}
