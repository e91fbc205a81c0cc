#pragma once
// The current message's original in the message details window: the items
// "View Original Source" and "Save Original As..." (and the note for a
// message archived before originals were kept) in the context menus of the
// grid, the card and its fields. The items' state is set from the archive
// each time a menu opens; the original is read once per message.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

struct DetailsControls;
class MessageRecordSet;
class OriginalEffects;
class QAction;
class QMenu;
class QPoint;
class QWidget;
class RecordNavigation;

class OriginalActions : public QObject
{
    Q_OBJECT
public:
    // The items, children of `window`; the reasons of reads that failed go
    // to `showError`.
    OriginalActions(RecordNavigation *navigation, MessageRecordSet *records, QWidget *window,
                    std::function<void(const QString &)> showError);

    QAction *viewAction() const { return m_view; }
    QAction *saveAction() const { return m_save; }
    QAction *noOriginalNote() const { return m_note; }

    // The menus of the grid (for the row under the pointer), the fields and
    // the text (their editing items above the original's).
    void connectMenus(const DetailsControls &controls);
    // Sets the items' state from the archive.
    void update();
    // The original's items added to `menu` (their state set first), and the
    // menu shown at `globalPos`; `menu` is deleted afterwards.
    void execWithItems(QMenu *menu, const QPoint &globalPos);
    // Opens the read-only source window (not modal) for the current message.
    void view();
    // Asks for a file (proposing "<ID>.eml") and writes the original's bytes.
    void save();
    // The save dialog and the failure box; the real ones unless a test gives
    // its own (not owned).
    void setEffects(OriginalEffects *effects) { m_effects = effects; }
    // The archive may be another one now: the original is read again.
    void forget() { m_originalId = -1; }

private:
    // The current message's original; nullopt when it has none or it could
    // not be read (the reason shown).
    const std::optional<QByteArray> &current();

    RecordNavigation *m_navigation;
    MessageRecordSet *m_records;
    QWidget *m_window;
    std::function<void(const QString &)> m_showError;
    QAction *m_view = nullptr;
    QAction *m_save = nullptr;
    QAction *m_note = nullptr;
    OriginalEffects *m_effects = nullptr;
    qint64 m_originalId = -1; // message whose original m_original holds
    std::optional<QByteArray> m_original;
    QString m_saveFolder; // where the last original was saved
};
