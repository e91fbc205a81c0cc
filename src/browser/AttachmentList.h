#pragma once
// The attachments of the current message in the message details window: the
// list under the header (name, type, size) and its two buttons, "Save
// Attachment As..." and "Open". The list is read from the message's
// original on a reader thread of its own (its own connection to the
// archive), each time another message is shown; an answer for a message
// left since is dropped. Saving and opening read the part's decoded bytes
// there too and write them there: the window never waits for the archive.
//
// Saving asks for a file (the save dialog proposing the sender's name made
// safe) and writes the exact decoded bytes through a temporary file that
// replaces the target only once whole. Opening writes a private copy
// ("attachment-N.ext", mode 0600, in a folder of the window's own with mode
// 0700) and asks the desktop to open it; the folder goes when the window is
// closed, or at the next start after a crash.
#include "browser/AttachmentFiles.h"

#include <QHash>
#include <QObject>
#include <QString>

struct DetailsControls;
class ArchiveReader;
class OriginalEffects;
class QAction;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
struct ReadAnswer;

class AttachmentList : public QObject
{
    Q_OBJECT
public:
    // Works the list and buttons of `controls`, on `window` (for the
    // dialogs); copies left behind by an ended session are removed now.
    AttachmentList(const DetailsControls &controls, QWidget *window);
    ~AttachmentList() override;

    // The F1 help of the list and of each button.
    static constexpr int ListHelpContextId = 1000000624;
    static constexpr int SaveHelpContextId = 1000000640;
    static constexpr int OpenHelpContextId = 1000000656;

    // Places the row in twips: the list, and the two buttons one above the
    // other at its right end.
    void place(float left, float top, float width, float height);

    // The archive read from now on; the list is read again at the next
    // showMessage().
    void setArchive(const QString &path);
    // Lists the attachments of message `id` (-1: no message, an empty list).
    // `matchedPart` is the MIME part number of the attachment through which
    // the message matched the search shown (empty: none): that line is
    // made current and marked, in bold with its tool tip and accessible
    // name saying so (matchedText()). Nothing is read again when only the
    // part changes.
    void showMessage(qint64 id, const QString &matchedPart = {});
    // The message whose attachments the list shows or is reading (-1: none).
    qint64 messageId() const { return m_id; }
    QString matchedPart() const { return m_matched; }

    // The items of the list's own menu (their state follows the buttons').
    QAction *saveAction() const { return m_saveAction; }
    QAction *openAction() const { return m_openAction; }
    // Save and open the current line of the list, as the buttons do.
    void saveCurrent();
    void openCurrent();
    // The save dialog, the failure box and the desktop's opener; the real
    // ones unless a test gives its own (not owned).
    void setEffects(OriginalEffects *effects) { m_effects = effects; }

    // The folder of the copies opened from this window (empty before the
    // first); removeCopies() removes it with everything in it.
    QString copiesFolder() const { return m_copies.folder(); }
    void removeCopies();

    // Waits for the reads and writes asked for and takes their answers now
    // (for tests: the window never waits); false after `timeoutMs`.
    bool takeAnswers(int timeoutMs = 10000);

    // The line said when the message has no original, and when it has no
    // attachments.
    static QString noOriginalText();
    static QString noAttachmentsText();
    // What a marked line's tool tip and accessible name add.
    static QString matchedText();

signals:
    // The list shows the answer for the current message.
    void listed();

private:
    enum class Work { List, Save, Open };
    struct Asked {
        Work work = Work::List;
        qint64 id = -1;
        QString name;   // the attachment as the list shows it
        QString target; // the file written
    };

    void answered(const ReadAnswer &answer);
    void listAnswered(const ReadAnswer &answer);
    void saveAnswered(const Asked &asked, const ReadAnswer &answer);
    void openAnswered(const Asked &asked, const ReadAnswer &answer);
    // One disabled line that says `text` instead of attachments.
    void showNote(const QString &text);
    // Marks the line of m_matched, and only that one.
    void markMatched();
    void updateButtons();
    // Asks the reader to write part `path` of message `id` to `target`: to
    // open, a new file of mode 0600; to save, through a temporary file.
    void askWrite(Work work, qint64 id, const QString &path, const QString &name, const QString &target);
    void showFailure(const QString &text);
    OriginalEffects &effects();

    QWidget *m_window;
    QTreeWidget *m_list;
    QPushButton *m_save;
    QPushButton *m_open;
    QAction *m_saveAction = nullptr;
    QAction *m_openAction = nullptr;
    ArchiveReader *m_reader = nullptr;
    OriginalEffects *m_effects = nullptr;
    AttachmentCopies m_copies;
    QHash<quint64, Asked> m_asked; // by ticket
    quint64 m_tickets = 0;
    quint64 m_listTicket = 0; // the current message's list, while read
    qint64 m_id = -1;
    QString m_matched;        // the part of m_id the search matched through
    QString m_saveFolder;     // where the last attachment was saved
};
