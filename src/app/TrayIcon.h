#pragma once
// The program's icon in the desktop's system tray: its picture says how the
// last check went, its tooltip says the rest, its menu holds the window's
// own commands, and a desktop notification tells the operator when the
// checks start failing or complete again. Made only where the desktop has a
// tray (TrayIcon::available()).
#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
struct CheckRecord;

// How the last check went, as the tray shows it.
enum class CheckOutcome {
    None,           // no check recorded yet
    Completed,
    Failed,
    SignInNeeded,   // the account must sign in again (OAuth 2.0)
};

// The outcome of a recorded check.
CheckOutcome outcomeOf(const CheckRecord &r);

// A desktop notification. The tray icon's own shows QSystemTrayIcon's
// message; tests pass one that counts them.
class Notifier
{
public:
    virtual ~Notifier() = default;
    // `problem`: the checks fail (a warning), else they complete again.
    virtual void notify(const QString &title, const QString &text, bool problem) = 0;
};

// When to tell the operator: when the outcome of the checks changes (a
// failure after a completed check, a completed check after a failure, a
// sign-in needed), never again while it stays the same however many checks
// end so.
class CheckNotices
{
public:
    // `last`: the outcome of the last check recorded before this run; a
    // first failure is told unless that one failed the same way.
    explicit CheckNotices(CheckOutcome last = CheckOutcome::None);

    // A check ended so; true when the operator is to be told.
    bool checkEnded(CheckOutcome outcome);
    CheckOutcome outcome() const { return m_outcome; }

private:
    CheckOutcome m_outcome;
};

class TrayIcon : public QObject
{
    Q_OBJECT
public:
    // The items of the tray's menu, in this order; each is the window's.
    struct Items
    {
        QAction *showHide = nullptr;
        QAction *update = nullptr;
        QAction *messageDetails = nullptr;
        QAction *keepRunning = nullptr;   // checkable
        QAction *exit = nullptr;
    };

    // `notifier` null: the tray icon's own notifications. It must outlive
    // the tray icon. `last`: the outcome recorded before this run.
    TrayIcon(const Items &items, Notifier *notifier, CheckOutcome last, QObject *parent = nullptr);
    ~TrayIcon() override;

    // Whether the desktop has a system tray.
    static bool available();
    // The picture of each outcome: the program's icon with a mark of it
    // (none for None).
    static QIcon picture(CheckOutcome outcome);

    void show();

    // A check ended: the picture follows its outcome, and a notification
    // `title`/`text` is shown when the outcome changed (CheckNotices).
    void checkEnded(const CheckRecord &r);
    void setToolTip(const QString &text);
    QString toolTip() const;

    CheckOutcome outcome() const { return m_notices.outcome(); }
    QMenu *menu() const { return m_menu; }
    QSystemTrayIcon *icon() const { return m_icon; }

    // The notification's text for a check that ended so.
    static QString noticeText(const CheckRecord &r);

signals:
    // The icon was clicked (not its menu): the window is shown or hidden.
    void clicked();

private:
    QSystemTrayIcon *m_icon = nullptr;
    QMenu *m_menu = nullptr;
    Notifier *m_notifier = nullptr;
    std::unique_ptr<Notifier> m_ownNotifier;
    CheckNotices m_notices;
};
