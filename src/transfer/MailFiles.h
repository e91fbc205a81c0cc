#pragma once
// Messages kept one per file: .eml files, and the Maildir folder (tmp/,
// new/ and cur/, a file per message under a unique name).
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

namespace MailFiles {

// Opens `f` (its file name set) for reading when it is a regular file,
// without waiting on a FIFO or a device; false with `reason` set ("it is a
// FIFO, not a regular file", "it cannot be read: ...") otherwise.
bool openRegularFile(QFile &f, QString *reason);

// One message file read whole: its bytes with CR LF line ends, or why it
// is not taken (not a regular file, unreadable, empty, binary, not mail,
// over `maxBytes`).
struct FileMessage {
    QByteArray bytes;
    QString reason;
};
FileMessage readMessageFile(const QString &path, qint64 maxBytes);

// The first line of the file starts with "From ": an mbox file.
bool looksLikeMbox(const QString &path);

// A folder with a cur/ or a new/ folder in it.
bool isMaildir(const QString &dir);
// The entries of a Maildir's cur/ and new/ (full paths), in name order: all
// but the hidden ones and folders, regular files or not (FIFOs, devices,
// broken links are refused when read).
QStringList maildirFiles(const QString &dir);
// The unique part of a Maildir file name: the name before ":2,..." (or "!2,").
QString maildirUniqueName(const QString &fileName);
// The entries named *.eml of a folder but folders (full paths, not looking
// into sub-folders), regular files or not;
// names that are numbers in number order, before the others in name order.
QStringList emlFiles(const QString &dir);

// Makes the folder and the ones above it that are missing, each 0700
// whatever the umask; true when it is there.
bool makePrivateFolder(const QString &path);

// Adds messages to a Maildir: each is written to tmp/ and then renamed into
// cur/ under a new unique name with the seen flag (":2,S"), so a reader
// never sees half a message. The bytes are written with LF line ends; the
// files made are 0600, the folders 0700.
class MaildirWriter
{
public:
    // Makes the folder and its tmp/, new/ and cur/ when missing.
    bool open(const QString &dir, QString *error);
    bool write(const QByteArray &message, QString *error);
    // Messages in cur/ or new/ already (before anything was written).
    static qint64 messageCount(const QString &dir);

private:
    QString m_dir;
    QString m_host;
    qint64 m_count = 0;
};

} // namespace MailFiles
