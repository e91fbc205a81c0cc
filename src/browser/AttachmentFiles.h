#pragma once
// Files made from a message's attachments: the names the sender gave made
// safe, and the private folder of the copies opened for viewing.
//
// A sender's file name never decides where a file goes. Saving proposes
// safeAttachmentName() in a folder the operator chooses; an opened copy is
// "attachment-N" plus at most a safe extension, in a folder of this
// session that no other user can enter.
#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>

// The sender's `fileName` as a name to propose in the save dialog: its last
// path component, without control or formatting characters, leading dots or
// spaces and trailing dots or spaces, cut to at most 200 bytes of UTF-8 (its
// extension kept). When nothing is left: "attachment" with the extension of
// `contentType` ("attachment.pdf"), if it has one.
QString safeAttachmentName(const QString &fileName, const QString &contentType);

// The extension an opened copy keeps, without its dot: that of the safe
// name when it is 1 to 10 letters and digits (lower case), else the one of
// `contentType`; empty when neither, or when a desktop could run the file
// rather than show it (desktop, sh, exe, ...).
QString safeExtension(const QString &fileName, const QString &contentType);

// The name as the list shows it: the sender's, without control or
// formatting characters; "(no name)" when it has none.
QString shownAttachmentName(const QString &fileName);

// "0 bytes", "1 byte", "1023 bytes", "9.5 KB", "512 KB", "1.2 MB", "15 MB",
// "2.0 GB" (1 KB = 1024 bytes); "unknown" for a negative size.
QString readableSize(qint64 bytes);

// The folder of the copies opened from one window: made at the first copy
// under the folder of this user's copies (copiesRoot()), with a lock that
// says it is in use, and removed with everything in it by remove() or when
// the object goes. Folders left behind by a session that ended without
// removing its own (a crash) are removed by removeLeftovers().
class AttachmentCopies
{
public:
    AttachmentCopies() = default;
    ~AttachmentCopies();
    AttachmentCopies(const AttachmentCopies &) = delete;
    AttachmentCopies &operator=(const AttachmentCopies &) = delete;

    // "ordenix-attachments-<uid>" in $XDG_RUNTIME_DIR when that is a folder
    // of this user's, else in the temporary folder.
    static QString copiesRoot();
    // Removes the folders under copiesRoot() whose session has ended: their
    // lock is free (its process is gone) or they have none. Folders in use,
    // files and links are left alone.
    static void removeLeftovers();

    // The path for the next copy, in this session's folder (made first,
    // mode 0700, its root checked to be this user's and private); empty
    // with the reason in `error` when the folder cannot be had.
    QString nextPath(const QString &extension, QString *error);
    // This session's folder; empty before the first copy and after remove().
    QString folder() const { return m_folder; }
    // Removes the folder and everything in it.
    void remove();

private:
    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QStringList m_leftBehind; // removed while a file was still being written

    int m_count = 0;
};

// Writes `bytes` to a new file at `path` with mode 0600 (never over an
// existing file or through a link); false with the reason in `error`.
bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error);
