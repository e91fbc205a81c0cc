#pragma once
// A small file that only its owner may read: the password file and the token
// file. It is opened without waiting (a FIFO has no writer to wait for) and
// checked on the descriptor that is then read, so that what is read is what
// was checked. Each caller words the problems for its own file.
#include <QByteArray>
#include <QString>

#include <sys/types.h>

struct OwnerOnlyRules
{
    qint64 maxBytes = 64 * 1024;
    // false: a symbolic link is refused (SymbolicLink), never followed.
    bool followSymlinks = true;
    // true: a file of another user is refused (OtherOwner).
    bool requireOwner = false;
};

struct OwnerOnlyRead
{
    enum class Problem {
        None,         // `bytes` holds the file
        CannotRead,   // opening or reading failed: `error` (ENOENT: no such file)
        NotRegular,   // a FIFO, a folder, a device, a socket: `mode`
        SymbolicLink, // only when symbolic links are not followed
        OtherOwner,   // owned by `owner`, not by this user
        OpenToOthers, // group or others have rights: `mode`
        TooLarge,     // more than maxBytes
    };
    Problem problem = Problem::None;
    int error = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    QByteArray bytes;
};

OwnerOnlyRead readOwnerOnlyFile(const QString &path, const OwnerOnlyRules &rules);

// What a file that is not a regular file is: "a FIFO (named pipe)", "a
// folder", "a character device", "a block device", "a socket", or "not a
// regular file".
QString fileKindText(mode_t mode);
// The permission bits in octal, three digits ("644").
QString permissionsText(mode_t mode);
