/*
 * Ties a help pane, its Home and Back buttons and F1 help to the main window. An application-wide
 * event filter turns focus and mouse events of watched controls into pages by way of the topic
 * map, and navigate() shows them in the pane. formLoadHelpSteps() sets the help file's path and
 * tests the archive; a missing viewer leads to an install prompt, and declining it switches the
 * pane off. F1 takes another path: a context ID is found on the widget or menu item, looked up in
 * the archive's map, and the page opens in a separate HelpViewer. Messages, the installer and
 * program exit go through HelpEffects, so they can be replaced.
 */
#include "help/HelpController.h"

#include "common/Twips.h"
#include "help/ChmArchive.h"
#include "help/HelpAddress.h"
#include "help/HelpBrowser.h"
#include "help/HelpViewer.h"
#include "version.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QFocusEvent>
#include <QHash>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QPushButton>

#include <cstdlib>

namespace {

const QString kIndexPage = QStringLiteral("index.htm");
const QString kUpdatePage = QStringLiteral("5a58a92.htm");
const QString kHelpFileName = QStringLiteral("ordenixd.chm");
// The context-ID map inside the help file: one "ID page" pair a line.
const QString kContextMap = QStringLiteral("/ordenixd.map");
const QString kInstallerName = QStringLiteral("install-help-viewer.sh");
// Dynamic property that holds a context ID; SetContextIDs() writes it and contextIdOf() reads it,
// so both must use this one name.
const char *const kContextProperty = "helpContextId";
constexpr int kMainWindowContextId = 1000000144;

// Focus is the control receiving the focus, Press is any mouse button going down on it, and Click
// is a left press and release that both happen on it.
enum class Trigger { Focus, Click, Press };

// One row of the topic map: which page a control shows.
struct Topic
{
    // Becomes null when the control is deleted. Rows are compared with a live control, so a row
    // whose control is null or gone never matches.
    QPointer<QWidget> control;
    Trigger trigger;
    QString page;
    bool always;   // shown whether or not Interactive Help is on
};

// 0 means "no ID": it comes back for a null object, for one without the property and for one whose
// value is not a number.
int contextIdOf(const QObject *o)
{
    return o ? o->property(kContextProperty).toInt() : 0;
}

// The walk does not stop at window borders: parentWidget() leads from a dialog to the window that
// owns it, so a dialog of the main window counts as inside it.
bool isAncestorOrSelf(const QWidget *ancestor, const QWidget *w)
{
    for (; w; w = w->parentWidget())
        if (w == ancestor)
            return true;
    return false;
}

class RealHelpEffects final : public HelpEffects
{
public:
    bool askToInstall(QWidget *parent, const QString &text, const QString &caption) override
    {
        // Carriage returns alone do not break lines in a message box.
        QMessageBox box(QMessageBox::NoIcon, caption, QString(text).replace(QLatin1Char('\r'), QLatin1Char('\n')),
                        QMessageBox::Yes | QMessageBox::No, parent);
        // Closing the box without choosing Yes counts as No.
        return box.exec() == QMessageBox::Yes;
    }
    void showMessage(QWidget *parent, const QString &text, const QString &caption) override
    {
        QMessageBox::information(parent, caption, text, QMessageBox::Ok);
    }
    // Running the script through the shell means it needs no execute permission. It is detached
    // because the program ends right after a successful start. True says that the shell was
    // started, not that the installation worked.
    bool startInstaller(const QString &program) override
    {
        QProcess process;
        process.setProgram(QStringLiteral("/bin/sh"));
        process.setArguments({program});
        process.setWorkingDirectory(HelpAddress::programFolder());
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        return process.startDetached();
    }
    // Ends the process at once: no destructors, exit handlers or stream flushing run, so nothing
    // may rely on them for saving state.
    void endProgram() override { std::_Exit(0); }
};

} // namespace

HelpEffects &HelpEffects::real()
{
    // Lives until the program exits, so the pointer each controller keeps to it stays valid.
    static RealHelpEffects effects;
    return effects;
}

struct HelpController::Private
{
    HelpTargets targets;
    HelpEffects *effects = nullptr;
    std::function<void(int)> setOuterWidthTwips;
    // Guarded: the main window deletes its controls before this object.
    QPointer<HelpBrowser> pane;
    QPointer<QPushButton> home;
    QPointer<QPushButton> back;
    QPointer<QAction> interactiveHelpItem;
    QPointer<QWidget> autoUpdate;
    QPointer<QWidget> update;
    QList<Topic> topics;
    // Empty until formLoadHelpSteps() or the first showContext() fills it in.
    QString helpFilePath;
    // Set by updateFocus() alone; the index page loaded by formLoadHelpSteps() does not count.
    bool helpHomeShown = false;
    // Used only when the main window has no Interactive Help item.
    bool helpOnWithoutItem = true;
    // Watched object -> the control of the topic map it belongs to (a
    // scroll area's viewport belongs to the scroll area).
    QHash<QObject *, QWidget *> watched;
    // The control on which the left button went down, kept until the next release on an enabled
    // watched control.
    QPointer<QWidget> pressed;
    QPointer<QWidget> lastFocus;
    QPointer<HelpViewer> viewer;
    // The viewer of the modal window context help was last shown from.
    QPointer<HelpViewer> modalViewer;
};

HelpController::HelpController(const HelpTargets &targets, std::function<void(int)> setOuterWidthTwips,
                               HelpEffects &effects)
    : QObject(targets.window)
    , d(new Private)
{
    QMainWindow *frm = targets.window;
    d->targets = targets;
    d->effects = &effects;
    d->setOuterWidthTwips = std::move(setOuterWidthTwips);
    d->interactiveHelpItem = targets.interactiveHelpItem;
    d->autoUpdate = targets.autoUpdate;
    d->update = targets.update;

    // The pane and the buttons are placed inside the central widget, so one is made when the
    // window has none yet.
    QWidget *client = frm->centralWidget();
    if (!client) {
        client = new QWidget(frm);
        frm->setCentralWidget(client);
    }

    d->pane = new HelpBrowser(client);
    d->pane->setObjectName(QStringLiteral("HelpWindow"));
    d->pane->setAccessibleName(QStringLiteral("Help"));
    d->pane->setGeometry(Twips::rect(5160, 240, 4200, 4950));

    d->home = new QPushButton(QStringLiteral("&Home"), client);
    d->home->setObjectName(QStringLiteral("btnHome"));
    // Positions are in twips. Home ends at 5160 + 615 = 5775 and Back starts at 5760, so the two
    // overlap by 15 twips and show no gap.
    d->home->setGeometry(Twips::rect(5160, 0, 615, 255));
    d->back = new QPushButton(QStringLiteral("&Back"), client);
    d->back->setObjectName(QStringLiteral("btnBack"));
    d->back->setGeometry(Twips::rect(5760, 0, 615, 255));

    // Both calls use the pane and the buttons, so they come after these are created.
    connectPane();
    installTopicMap();
    // One filter on the application serves the topic map (focus and mouse
    // events of the watched controls) and F1 in every window.
    qApp->installEventFilter(this);
}

void HelpController::connectPane()
{
    connect(d->home, &QPushButton::clicked, this,
            [this] { navigate(topicAddress(d->helpFilePath, kIndexPage)); });
    // Steps through the browser's own history and bypasses HelpBrowser::navigate(), so
    // beforeNavigate is not raised for it.
    connect(d->back, &QPushButton::clicked, d->pane, &QTextBrowser::backward);

    connect(d->pane, &HelpBrowser::beforeNavigate, this, [this](const QString &address, bool *cancel) {
        // An address with a "?" is a signal from a page rather than a page to load: the navigation
        // is cancelled and the automatic update control changes colour instead.
        if (!address.contains(QLatin1Char('?')))
            return;
        *cancel = true;
        if (QWidget *chk = d->autoUpdate) {
            const QColor buttonFace = QApplication::palette().color(QPalette::Button);
            const QColor now = chk->palette().color(chk->backgroundRole());
            QPalette pal = chk->palette();
            // Works as a toggle: button face turns yellow, and any other colour turns back to
            // button face. The first such link therefore highlights the control and the second
            // clears it.
            pal.setColor(chk->backgroundRole(), now == buttonFace ? QColor(255, 255, 0) : buttonFace);
            chk->setAutoFillBackground(true);
            chk->setPalette(pal);
        }
    });
    connect(d->pane, &HelpBrowser::navigateComplete, this, [this](const QString &address) {
        if (!address.contains(QLatin1Char('*')))
            return;
        // Everything after the first "?" (the whole address when there is none).
        const qsizetype p = address.indexOf(QLatin1Char('?')) + 1;
        // Without a "?" indexOf() gives -1, so p is 0 and right() keeps the whole address.
        const QString text = address.right(address.size() - p);
        d->effects->showMessage(d->targets.window, QLatin1Char('!') + text + QLatin1Char('!'),
                                QStringLiteral(ORDENIX_APP_TITLE));
        // This runs nested inside the browser's own navigate(), which is possible because that
        // method does nothing more after emitting navigateComplete.
        navigate(HelpAddress::programFile(QStringLiteral("demo1.htm")));
    });
    // A page with a new title ends the highlight. Moving between pages with the same title does
    // not, since the browser then emits no titleChange.
    connect(d->pane, &HelpBrowser::titleChange, this, [this] {
        if (QWidget *chk = d->autoUpdate) {
            QPalette pal = chk->palette();
            pal.setColor(chk->backgroundRole(), QApplication::palette().color(QPalette::Button));
            chk->setPalette(pal);
        }
    });
}

HelpController::~HelpController()
{
    // The filter uses d, so it has to be removed before d is deleted. qApp is null when the
    // application object has already gone.
    if (qApp)
        qApp->removeEventFilter(this);
    delete d;
}

QTextBrowser *HelpController::helpWindow() const { return d->pane; }
QPushButton *HelpController::btnHome() const { return d->home; }
QPushButton *HelpController::btnBack() const { return d->back; }
QWidget *HelpController::helpViewer() const
{
    // The modal window's viewer takes precedence while it exists; once it is deleted the guarded
    // pointer is null and the main window's viewer is returned again.
    if (d->modalViewer)
        return d->modalViewer;
    return d->viewer;
}
QString HelpController::HelpFilePath() const { return d->helpFilePath; }
bool HelpController::HelpHomeShown() const { return d->helpHomeShown; }

// The menu item's check mark is the state itself, not a copy of it. The separate flag counts only
// without an item; it starts true and PromptForHHUPDInstall() clears it.
bool HelpController::InteractiveHelpOn() const
{
    if (QAction *item = d->interactiveHelpItem)
        return item->isChecked();
    return d->helpOnWithoutItem;
}

QString HelpController::topicAddress(const QString &helpFilePath, const QString &page)
{
    return HelpAddress::topic(helpFilePath, page);
}

void HelpController::ShowHelpTopic(const QString &page)
{
    const QString address = topicAddress(d->helpFilePath, page);
    if (InteractiveHelpOn())
        navigate(address);
}

// Does not ask whether Interactive Help is on; callers decide that. ShowHelpTopic() is the variant
// that checks.
void HelpController::navigate(const QString &address)
{
    if (d->pane)
        d->pane->navigate(address);
}

void HelpController::installTopicMap()
{
    const HelpTargets &t = d->targets;
    // The Update button's focus has its own rule (updateFocus); the menus
    // show their pages from the main window's own handlers.
    d->topics = {
        {d->back.data(), Trigger::Focus, QStringLiteral("5a58ae8.htm"), false},
        {d->home.data(), Trigger::Focus, QStringLiteral("5a58ae8.htm"), false},
        {t.autoUpdate, Trigger::Focus, QStringLiteral("5a58bea.htm"), false},
        {t.quit, Trigger::Focus, QStringLiteral("5a58abd.htm"), false},
        {t.messagesReceived, Trigger::Click, QStringLiteral("5a5868a.htm"), false},
        {t.lastChecked, Trigger::Click, QStringLiteral("5a5868a.htm"), false},
        {t.lastCheckedCaption, Trigger::Click, QStringLiteral("5a57d4d.htm"), false},
        {t.countdown, Trigger::Click, QStringLiteral("5a58a67.htm"), false},
        {t.interval, Trigger::Click, QStringLiteral("5a58a67.htm"), false},
        {t.interval, Trigger::Press, QStringLiteral("5a58a67.htm"), false},
        {t.statusLog, Trigger::Click, QStringLiteral("5a586b5.htm"), false},
        {t.hostNameCaption, Trigger::Click, QStringLiteral("5a57d4d.htm"), true},
    };

    auto watch = [this](QWidget *control) {
        // Targets may be null, and a control may have several rows, such as the interval with
        // Click and Press, but it is watched once.
        if (!control || d->watched.contains(control))
            return;
        d->watched.insert(control, control);
        // In a scroll area the viewport receives the mouse events while the area itself takes the
        // focus, so both lead to the same control.
        if (auto *area = qobject_cast<QAbstractScrollArea *>(control))
            d->watched.insert(area->viewport(), control);
        // Removes the control's own entry and its viewport's. A stale key could otherwise match a
        // new object created at the same address.
        connect(control, &QObject::destroyed, this, [this](QObject *o) {
            for (auto it = d->watched.begin(); it != d->watched.end();) {
                if (it.key() == o || it.value() == o)
                    it = d->watched.erase(it);
                else
                    ++it;
            }
        });
    };
    for (const Topic &topic : std::as_const(d->topics))
        watch(topic.control);
    // This button has no row in the topic map, so it must be added separately for focusIn() to
    // hear of it.
    watch(t.update);
}

// On the first visit with help on, the update page is loaded and then the index page, which stays
// visible with the update page one step back. With help off the first visit still loads the index
// page. Later visits show the update page, and only while help is on.
void HelpController::updateFocus()
{
    if (InteractiveHelpOn())
        ShowHelpTopic(kUpdatePage);
    if (!d->helpHomeShown) {
        navigate(topicAddress(d->helpFilePath, kIndexPage));
        d->helpHomeShown = true;
    } else if (InteractiveHelpOn()) {
        ShowHelpTopic(kUpdatePage);
    }
}

// Sees the events of the whole application, so it must return false for whatever it does not
// handle. Only an answered F1 is swallowed; focus and mouse events are just observed and still
// reach their control.
bool HelpController::eventFilter(QObject *watched, QEvent *event)
{
    if (!d->pane)   // the main window is being taken down
        return false;
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // F1 with Shift, Ctrl or Alt is left alone, while the keypad flag is ignored. Key events
        // also pass through window objects that are not widgets, so the type test must come before
        // the cast.
        if (key->key() == Qt::Key_F1 && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier
            && watched->isWidgetType() && contextHelpRequested(static_cast<QWidget *>(watched)))
            return true;
        return false;
    }

    QWidget *control = d->watched.value(watched);
    if (!control)
        return false;

    switch (event->type()) {
    case QEvent::FocusIn:
        // A viewport is watched too, but only the control itself receiving the focus counts as a
        // visit.
        if (watched == control)
            focusIn(control, static_cast<QFocusEvent *>(event)->reason());
        return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        mouseButton(watched, control, static_cast<QMouseEvent *>(event));
        return false;
    default:
        return false;
    }
}

void HelpController::focusIn(QWidget *control, Qt::FocusReason reason)
{
    // Focus coming back to the same control after a menu or another
    // window closed is not a new visit.
    const bool returning = (reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason)
        && d->lastFocus == control;
    // Recorded before the early returns below, so that coming back from a menu is recognised for
    // Back, Home and Update as well.
    d->lastFocus = control;
    if (returning)
        return;
    // The Back and Home buttons take the focus from their own click or
    // access key, which then moves the pane at once; their page would
    // only be stepped back over.
    if ((control == d->back || control == d->home)
        && (reason == Qt::MouseFocusReason || reason == Qt::ShortcutFocusReason))
        return;
    if (control == d->update) {
        updateFocus();
        return;
    }
    for (const Topic &topic : std::as_const(d->topics))
        if (topic.trigger == Trigger::Focus && topic.control == control
            && (topic.always || InteractiveHelpOn()))
            navigate(topicAddress(d->helpFilePath, topic.page));
}

// Turns a press or release into at most one page. A press is matched against the Press rows for
// any button; a release counts as a click if the left button went down on the same control and
// comes up inside it.
void HelpController::mouseButton(QObject *watched, QWidget *control, QMouseEvent *me)
{
    // A disabled control raises no click.
    if (!control->isEnabled())
        return;
    Trigger trigger = Trigger::Press;
    if (me->type() == QEvent::MouseButtonPress) {
        if (me->button() == Qt::LeftButton)
            d->pressed = control;
    } else {
        // The position is relative to the widget that received the event, which may be a viewport,
        // so it is tested against that widget's rectangle and not the control's.
        const bool click = me->button() == Qt::LeftButton && d->pressed == control
            && static_cast<QWidget *>(watched)->rect().contains(me->position().toPoint());
        // Every release that gets here ends the pending click, whether or not it counted as one.
        d->pressed = nullptr;
        if (!click)
            return;
        trigger = Trigger::Click;
    }
    for (const Topic &topic : std::as_const(d->topics))
        if (topic.trigger == trigger && topic.control == control
            && (topic.always || InteractiveHelpOn())) {
            navigate(topicAddress(d->helpFilePath, topic.page));
            // The first matching row wins, so the order of the topic map matters if a control has
            // two rows for one trigger.
            break;
        }
}

// --- Load steps and the viewer check ------------------------------------------

void HelpController::formLoadHelpSteps()
{
    // Must be set before the first topic address is built, since each is made from this path.
    d->helpFilePath = HelpAddress::programFolder() + QLatin1Char('/') + kHelpFileName;

    // Opened only to test the file and closed on return; the pane reads its pages through
    // ChmArchive::shared().
    ChmArchive archive;
    QString error;
    switch (archive.open(d->helpFilePath, &error)) {
    case ChmArchive::OpenResult::Ok:
        break;
    case ChmArchive::OpenResult::LibraryMissing:
    // A file that is not a help archive is treated like a missing library: both end in the install
    // prompt, and the exact cause goes to the log only.
    case ChmArchive::OpenResult::NotAnArchive:
        qWarning("Interactive Help: %s", qPrintable(error));
        handleLoadFailure(kViewerMissing, QStringLiteral("Unspecified error"));
        return;
    case ChmArchive::OpenResult::FileMissing:
        handleLoadFailure(kFileNotFound, error);
        return;
    }
    // An archive that opens but has no readable index page is reported as a missing file, so the
    // pane does not start on an error page.
    if (!archive.read(QLatin1Char('/') + kIndexPage)) {
        handleLoadFailure(kFileNotFound, QStringLiteral("File not found: %1 in %2").arg(kIndexPage, d->helpFilePath));
        return;
    }
    navigate(topicAddress(d->helpFilePath, kIndexPage));
}

// A missing viewer leads to the install prompt alone. Other failures show the load error text,
// preceded by the prompt if the description mentions an automation error.
void HelpController::handleLoadFailure(int number, const QString &description)
{
    if (number == kViewerMissing) {
        PromptForHHUPDInstall();
        return;
    }
    if (description.contains(QLatin1String("Automation error")))
        PromptForHHUPDInstall();
    showMessage(loadErrorText(number, description));
}

// Returns early only after the installer has started. If the user declines, or the installer is
// missing or does not start, control falls through and Interactive Help is switched off for this
// run.
void HelpController::PromptForHHUPDInstall()
{
    if (d->effects->askToInstall(d->targets.window, installPromptText(), installPromptCaption())) {
        const QString installer = installerPath();
        QString problem;
        if (!QFileInfo(installer).isFile())
            problem = QStringLiteral("The help viewer installer %1 is missing.").arg(installer);
        else if (!d->effects->startInstaller(installer))
            problem = QStringLiteral("The help viewer installer %1 could not be started.").arg(installer);
        if (problem.isEmpty()) {
            d->effects->endProgram();
            // The real endProgram() does not come back; the return serves an implementation of
            // HelpEffects that does, and keeps help from being switched off as well.
            return;
        }
        showMessage(problem);
    }

    if (QAction *item = d->interactiveHelpItem) {
        // Disabling keeps the user from turning help on again; unchecking makes
        // InteractiveHelpOn() false.
        item->setEnabled(false);
        item->setChecked(false);
    }
    d->helpOnWithoutItem = false;
    for (QWidget *w : {static_cast<QWidget *>(d->pane), static_cast<QWidget *>(d->home), static_cast<QWidget *>(d->back)})
        if (w)
            w->setVisible(false);
    // The pane starts at 5160 twips, so an outer width of 5280 cuts off the area it occupied. The
    // callback may be empty.
    if (d->setOuterWidthTwips)
        d->setOuterWidthTwips(5280);
}

void HelpController::showMessage(const QString &text)
{
    d->effects->showMessage(d->targets.window, text, QStringLiteral(ORDENIX_APP_TITLE));
}

QString HelpController::installPromptText()
{
    return QStringLiteral(
               "The Interactive Help feature of Ordenix has been disabled, because this feature requires "
               "Microsoft Internet Explorer 4.0 to be loaded on your PC. If you have Internet Explorer 3.02, "
               "you can install the Microsoft HTML Help to provide the same functionality. ")
        + QLatin1String("\r\r")
        + QStringLiteral("If you have Internet Explorer 3.02, and would like to be able to use Interactive Help, "
                         "click Yes to install now. After installation, you will have to restart your PC.");
}

QString HelpController::installPromptCaption()
{
    return QStringLiteral("Corvane Ordenix");
}

// Positive numbers and zero get a leading space where the minus sign would stand: 5 gives " 5" and
// -5 gives "-5".
QString HelpController::signedNumber(int number)
{
    return number < 0 ? QString::number(number) : QLatin1Char(' ') + QString::number(number);
}

// The prefix ends in a space and signedNumber() adds another for positive numbers, so 5 and "x"
// give "Load Error  5: x" with two spaces.
QString HelpController::loadErrorText(int number, const QString &description)
{
    return QStringLiteral("Ordenix Main Form Load Error ") + signedNumber(number) + QStringLiteral(": ")
        + description;
}

QString HelpController::installerPath()
{
    return HelpAddress::programFolder() + QLatin1Char('/') + kInstallerName;
}

// --- Context help -------------------------------------------------------------

void HelpController::SetContextIDs()
{
    // Items with ID 0 have no topic of their own, and F1 on them falls back to the main window's
    // ID. Null items are skipped.
    const HelpTargets &t = d->targets;
    const struct {
        QObject *item;
        int id;
    } ids[] = {
        {t.autoUpdate, 1000000416},
        {t.propertiesItem, 1000000208},
        {t.exitItem, 1000000224},
        {t.contentsItem, 0},
        {t.messageDetailsItem, 1000000240},
        {t.interactiveHelpItem, 1000000240},
    };
    t.window->setProperty(kContextProperty, kMainWindowContextId);
    for (const auto &row : ids)
        if (row.item)
            row.item->setProperty(kContextProperty, row.id);
}

// Finds the ID nearest to where F1 was pressed. In a menu that is the highlighted item; elsewhere
// the search starts at the focus widget and climbs through its parents until one has an ID other
// than 0. False means the window is not ours, and the key goes on to its widget.
bool HelpController::contextHelpRequested(QWidget *target)
{
    int id = 0;
    QWidget *window = nullptr;
    if (auto *menu = qobject_cast<QMenu *>(target)) {
        if (!isAncestorOrSelf(d->targets.window, menu))
            return false;
        id = contextIdOf(menu->activeAction());
        window = d->targets.window;
    } else {
        QWidget *focus = QApplication::focusWidget();
        QWidget *from = focus && focus->window() == target->window() ? focus : target;
        // A window outside the main window's parent chain takes part if it has the property at
        // all, even with the value 0.
        if (!isAncestorOrSelf(d->targets.window, from) && !from->window()->property(kContextProperty).isValid())
            return false;
        for (QWidget *w = from; w && !id; w = w->parentWidget())
            id = contextIdOf(w);
        window = from->window();
    }
    // Fallbacks in order: the window, then the main window. For the Contents item the ID is 0, so
    // the main window's 1000000144 is used.
    if (!id)
        id = contextIdOf(window);
    if (!id)
        id = contextIdOf(d->targets.window);
    // Open menus hold mouse and keyboard, so they are closed, innermost first, before a viewer
    // appears. The highlighted item was read above because closing the menu loses it.
    while (QWidget *popup = QApplication::activePopupWidget())
        popup->close();
    showContext(id);
    return true;
}

// Looks the ID up in the map inside the help file. An empty result covers ID 0, an archive that
// cannot be opened, a missing map and an unlisted ID; showContext() then uses the index page.
QString HelpController::contextPage(int contextId) const
{
    if (contextId == 0)
        return QString();
    const auto archive = ChmArchive::shared(d->helpFilePath);
    if (!archive)
        return QString();
    const auto map = archive->read(kContextMap);
    if (!map)
        return QString();
    const QString wanted = QString::number(contextId);
    for (const QByteArray &raw : map->split('\n')) {
        // Trimming also removes the carriage return of files with Windows line ends. Blank lines
        // and lines starting with "#" are skipped.
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The first line with the ID wins and further fields are ignored: "1000000416 a.htm note"
        // gives "a.htm" for 1000000416.
        if (fields.size() >= 2 && fields[0] == wanted)
            return fields[1];
    }
    return QString();
}

void HelpController::showContents()
{
    // ID 0 has no page in the map, so this ends at the index page.
    showContext(0);
}

void HelpController::showContext(int contextId)
{
    // Help can be asked for before formLoadHelpSteps() has run, so the path is filled in here too.
    if (d->helpFilePath.isEmpty())
        d->helpFilePath = HelpAddress::programFolder() + QLatin1Char('/') + kHelpFileName;
    // A fresh open finds out whether the file can be read now and supplies the error text.
    // ChmArchive::shared() would not do: it keeps an archive once opened and gives no reason for a
    // failure.
    ChmArchive probe;
    QString error;
    if (probe.open(d->helpFilePath, &error) != ChmArchive::OpenResult::Ok) {
        showMessage(QStringLiteral("Help cannot be shown: %1").arg(error));
        return;
    }
    QString page = contextPage(contextId);
    if (page.isEmpty())
        page = kIndexPage;
    const QString contents = topicAddress(d->helpFilePath, kIndexPage);
    // While a modal window (the Properties dialog, a message box) is open,
    // a viewer of the main window's would be blocked by it: the modal
    // window gets a viewer of its own.
    QWidget *modal = QApplication::activeModalWidget();
    if (modal && modal != d->targets.window) {
        d->modalViewer = HelpViewer::ownedBy(modal, contents);
        d->modalViewer->showAddress(topicAddress(d->helpFilePath, page));
        return;
    }
    // Forgets the viewer of an earlier modal window, so that helpViewer() reports the one used
    // here.
    d->modalViewer = nullptr;
    // Created on first use and then reused; if it was deleted in between, the guarded pointer is
    // null and a new one is made.
    if (!d->viewer)
        d->viewer = new HelpViewer(contents, d->targets.window);
    d->viewer->showAddress(topicAddress(d->helpFilePath, page));
}
