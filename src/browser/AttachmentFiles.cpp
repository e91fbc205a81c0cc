/*
 * Turns the name and content type a sender gave into a name to propose, an extension for a copy or
 * a text to show, and keeps the private folder such copies are written to. The naming functions
 * are pure: characters are filtered first, then the path is cut off, then ends and length are
 * trimmed. The folder is made lazily by nextPath(), which hands out a path but creates no file
 * there; writePrivateFile() then makes the file itself. A lock file inside each folder tells a
 * later removeLeftovers() whether the folder's session still runs. Errors come back as text in an
 * `error` argument, which is written only on failure.
 */
#include "browser/AttachmentFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counted in bytes of UTF-8, not characters, and below the 255 bytes that common file systems
// allow for one name.
constexpr int kMaxNameBytes = 200;
constexpr int kMaxExtension = 10;
const QString kLockName = QStringLiteral(".lock");

// Characters that never go into a name: controls, formatting (such as the
// marks that turn text right to left), line and paragraph separators.
bool unwanted(QChar c)
{
    // A surrogate that gets here is an unpaired one, since withoutUnwanted() deals with whole
    // pairs before it asks.
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString withoutUnwanted(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A pair of surrogates is one character and kept whole.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // The pair is judged by the character it stands for; asked one by one, both halves
            // would count as surrogates and be dropped. The low half is stepped over with the high
            // one, whether the pair is kept or not.
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (QChar::category(code) != QChar::Other_Format && QChar::category(code) != QChar::Other_NotAssigned) {
                out.append(c);
                out.append(text.at(i + 1));
            }
            ++i;
            continue;
        }
        if (!unwanted(c))
            out.append(c);
    }
    return out;
}

// The preferred extension of a content type; none for the type that says
// only "bytes".
QString extensionOfType(const QString &contentType)
{
    if (contentType.isEmpty() || contentType == QLatin1String("application/octet-stream"))
        return QString();
    // A type the MIME database does not know gives an empty text, as does a known one without a
    // suffix. The suffix has no leading dot, so callers add it.
    const QMimeType type = QMimeDatabase().mimeTypeForName(contentType);
    return type.isValid() ? type.preferredSuffix() : QString();
}

// The extension of `name` (after its last dot, the dot not first), if any.
QString extensionOfName(const QString &name)
{
    // "a.tar.gz" gives "gz"; ".profile" gives nothing because its dot is at 0, and "name." gives
    // nothing because no text follows the dot.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1) : QString();
}

// True for 1 to kMaxExtension letters and digits, the letters ASCII only. Dots, slashes and spaces
// fail, so an accepted extension can be appended after a dot without changing the folder a path
// points to.
bool plainExtension(const QString &extension)
{
    if (extension.isEmpty() || extension.size() > kMaxExtension)
        return false;
    for (QChar c : extension) {
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    }
    return true;
}

// Extensions of files a desktop may run when asked to open them.
bool runnable(const QString &extension)
{
    // The entries are lower case and the comparison is exact, so the caller has to pass the
    // extension in lower case, as safeExtension() does.
    static const QStringList kRunnable = {
        QStringLiteral("desktop"), QStringLiteral("sh"),   QStringLiteral("bash"), QStringLiteral("csh"),
        QStringLiteral("zsh"),     QStringLiteral("run"),  QStringLiteral("bin"),  QStringLiteral("appimage"),
        QStringLiteral("exe"),     QStringLiteral("com"),  QStringLiteral("bat"),  QStringLiteral("cmd"),
        QStringLiteral("msi"),     QStringLiteral("scr"),  QStringLiteral("jar"),  QStringLiteral("py"),
        QStringLiteral("pl"),      QStringLiteral("rb"),   QStringLiteral("ps1"),  QStringLiteral("vbs"),
        QStringLiteral("js"),      QStringLiteral("elf"),  QStringLiteral("deb"),  QStringLiteral("rpm"),
        QStringLiteral("flatpakref"), QStringLiteral("snap")};
    return kRunnable.contains(extension);
}

// `name` cut to at most kMaxNameBytes of UTF-8, whole characters, its
// extension kept when it is short.
QString cutToLength(const QString &name)
{
    if (name.toUtf8().size() <= kMaxNameBytes)
        return name;
    const QString extension = extensionOfName(name);
    // An extension that is too long or has other characters is not kept apart: it counts as part
    // of the stem and is cut with it.
    const QString tail = plainExtension(extension) ? QLatin1Char('.') + extension : QString();
    QString stem = name.left(name.size() - tail.size());
    // For 250 letters "a" and ".pdf" (254 bytes) the stem shrinks to 196, which with the 4 bytes
    // of the tail makes 200. When the chopped unit was the low half of a pair, the high half now
    // at the end goes too, so no broken character is left.
    while (!stem.isEmpty() && (stem + tail).toUtf8().size() > kMaxNameBytes) {
        stem.chop(1);
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem + tail;
}

// Dots and white space go in any mixture: " ..a.txt. " becomes "a.txt". A name made only of them,
// such as "..", becomes empty, so it cannot come out as a reference to a folder.
QString trimmedEnds(QString name)
{
    qsizetype from = 0;
    while (from < name.size() && (name.at(from) == QLatin1Char('.') || name.at(from).isSpace()))
        ++from;
    qsizetype to = name.size();
    while (to > from && (name.at(to - 1) == QLatin1Char('.') || name.at(to - 1).isSpace()))
        --to;
    return name.mid(from, to - from);
}

QString errnoText(int error) { return qt_error_string(error); }

// Makes `path` a folder of this user that no one else can enter, or finds
// it so (a folder of another user's, or a link, is refused).
bool ensurePrivateFolder(const QString &path, QString *error)
{
    // An existing entry is no error for mkdir() here; what it is gets decided by the checks below.
    // lstat() looks at a link itself rather than its target, so a link fails the S_ISDIR test even
    // when it leads to a folder of this user's.
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("the folder %1 could not be made: %2").arg(QDir::toNativeSeparators(path),
                                                                           errnoText(errno));
        return false;
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        *error = QStringLiteral("the folder %1 cannot be read: %2").arg(QDir::toNativeSeparators(path),
                                                                        errnoText(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 is not a folder of yours.").arg(QDir::toNativeSeparators(path));
        return false;
    }
    // Any permission bit of group or others leads to the chmod: 0755 & 0077 is 0055, so that
    // folder is set to 0700, while one that is 0700 already is left as it is.
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        *error = QStringLiteral("the folder %1 could not be made private: %2")
                     .arg(QDir::toNativeSeparators(path), errnoText(errno));
        return false;
    }
    return true;
}

// A folder that this user owns and that is no link.
bool ownFolder(const QString &path)
{
    // A path that does not exist gives false as well, which callers treat like a folder of someone
    // else's.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
           && st.st_uid == ::geteuid();
}

// Only prepares the lock; the caller takes it with tryLock(). The lock lasts no longer than the
// returned object, so whoever claims a folder must keep it.
std::unique_ptr<QLockFile> lockOf(const QString &folder)
{
    auto lock = std::make_unique<QLockFile>(folder + QLatin1Char('/') + kLockName);
    // Stale only when its process is gone, however old.
    lock->setStaleLockTime(0);
    return lock;
}

} // namespace

QString safeAttachmentName(const QString &fileName, const QString &contentType)
{
    // Filtered before the trimming, since an invisible character at the end would otherwise shield
    // the dots and spaces before it.
    QString name = withoutUnwanted(fileName);
    // The last component of whatever path the sender gave.
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    // Both kinds of slash count, whatever the platform: "..\docs/a.txt" becomes "a.txt", and
    // "docs/" becomes empty.
    if (slash >= 0)
        name = name.mid(slash + 1);
    name = cutToLength(trimmedEnds(name));
    // Trimmed a second time because the cut may have left a dot or a space at the new end.
    name = trimmedEnds(name);
    if (!name.isEmpty())
        return name;
    const QString extension = extensionOfType(contentType);
    return extension.isEmpty() ? QStringLiteral("attachment") : QStringLiteral("attachment.") + extension;
}

QString safeExtension(const QString &fileName, const QString &contentType)
{
    // The content type is withheld here: a name with nothing left then becomes plain "attachment",
    // without an extension, and the type is tried in the next step.
    QString extension = extensionOfName(safeAttachmentName(fileName, QString())).toLower();
    if (!plainExtension(extension))
        extension = extensionOfType(contentType).toLower();
    // Tested after both sources, so a runnable extension is refused whether the name or the type
    // gave it. "setup.exe" gives an empty text; its type is not consulted, because "exe" is a
    // plain extension.
    if (!plainExtension(extension) || runnable(extension))
        return QString();
    return extension;
}

// For display only: slashes and leading dots stay in, so the result must not be used as a path.
QString shownAttachmentName(const QString &fileName)
{
    const QString shown = withoutUnwanted(fileName).trimmed();
    return shown.isEmpty() ? QStringLiteral("(no name)") : shown;
}

QString readableSize(qint64 bytes)
{
    if (bytes < 0)
        return QStringLiteral("unknown");
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    static const char *const kUnits[] = {"KB", "MB", "GB", "TB"};
    // 9728 bytes are 9.5 and shown as "9.5 KB"; 524288 bytes are 512 and shown without decimals.
    // The loop stops at the last unit, so larger sizes stay in TB.
    double value = double(bytes) / 1024;
    int unit = 0;
    while (value >= 1023.95 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    // From 9.95 on, one decimal would round up to "10.0", so the decimals end there.
    const int decimals = value < 9.95 ? 1 : 0;
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', decimals), QLatin1String(kUnits[unit]));
}

// ---------------------------------------------------------------------------
// The copies' folder

QString AttachmentCopies::copiesRoot()
{
    // The user's number in the name keeps users apart when they share one temporary folder.
    const QString name = QStringLiteral("ordenix-attachments-%1").arg(::geteuid());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && ownFolder(runtime))
        return QDir(runtime).filePath(name);
    return QDir(QDir::tempPath()).filePath(name);
}

void AttachmentCopies::removeLeftovers()
{
    const QString root = copiesRoot();
    if (!ownFolder(root))
        return;
    // Without the Subdirectories flag only the direct children of the root are visited, one for
    // each session.
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    while (it.hasNext()) {
        const QString folder = it.next();
        if (!ownFolder(folder))
            continue;
        const std::unique_ptr<QLockFile> lock = lockOf(folder);
        // With a timeout of 0 a lock that is held is given up on at once. A folder without a lock
        // file can be locked too, and so counts as left behind.
        if (!lock->tryLock(0))
            continue; // in use
        lock->unlock();
        QDir(folder).removeRecursively();
    }
}

// Folders that an earlier remove() could not delete completely get a second try here.
AttachmentCopies::~AttachmentCopies()
{
    remove();
    for (const QString &folder : std::as_const(m_leftBehind))
        QDir(folder).removeRecursively();
}

QString AttachmentCopies::nextPath(const QString &extension, QString *error)
{
    QString why;
    if (m_folder.isEmpty()) {
        const QString root = copiesRoot();
        if (!ensurePrivateFolder(root, &why)) {
            *error = why;
            return QString();
        }
        // mkdtemp() replaces the six X in this buffer with a unique ending and makes the folder
        // with mode 0700, so the name is decoded only afterwards.
        QByteArray pattern = QFile::encodeName(QDir(root).filePath(QStringLiteral("XXXXXX")));
        if (!::mkdtemp(pattern.data())) {
            *error = QStringLiteral("no folder could be made in %1: %2").arg(QDir::toNativeSeparators(root),
                                                                             errnoText(errno));
            return QString();
        }
        const QString folder = QFile::decodeName(pattern);
        std::unique_ptr<QLockFile> lock = lockOf(folder);
        if (!lock->tryLock(0)) {
            QDir(folder).removeRecursively();
            *error = QStringLiteral("the folder %1 could not be claimed.").arg(QDir::toNativeSeparators(folder));
            return QString();
        }
        // Folder and lock are stored together and only when both were had; after a failure
        // m_folder is still empty and the next call starts again.
        m_folder = folder;
        m_lock = std::move(lock);
    }
    // remove() does not reset the count, so numbers go on in the next folder: after
    // "attachment-1.pdf" comes "attachment-2" even when the folder changed between them.
    ++m_count;
    const QString name = extension.isEmpty() ? QStringLiteral("attachment-%1").arg(m_count)
                                             : QStringLiteral("attachment-%1.%2").arg(m_count).arg(extension);
    return QDir(m_folder).filePath(name);
}

void AttachmentCopies::remove()
{
    if (m_folder.isEmpty())
        return;
    if (m_lock)
        m_lock->unlock();
    m_lock.reset();
    if (!QDir(m_folder).removeRecursively())
        m_leftBehind << m_folder;
    // Forgotten even when the removal failed, so that the next copy gets a new folder.
    m_folder.clear();
}

bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    // With O_CREAT and O_EXCL the open fails when anything is at the path already, a link
    // included.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    // Whatever the umask left, the owner reads and writes it, no one else.
    int failure = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (failure == 0 && left > 0) {
        // At most 1 MiB is handed over at a time. A short write is no failure: the loop goes on
        // with the bytes left.
        const ssize_t written = ::write(fd, data, size_t(std::min<qint64>(left, 1 << 20)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk instead of being
            // repeated without end.
            failure = written < 0 ? errno : ENOSPC;
            break;
        }
        data += written;
        left -= written;
    }
    // Closing can report a write error that came late; it counts only when nothing failed before,
    // so the first reason is the one told.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    const bool ok = failure == 0;
    if (!ok) {
        *error = errnoText(failure);
        ::unlink(native.constData());
    }
    return ok;
}
