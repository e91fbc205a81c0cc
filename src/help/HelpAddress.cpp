/*
 * Builds, takes apart and checks the addresses of help pages, which lie either inside a help
 * archive or in plain files. split is the common base: resolve uses it to read the page a link
 * starts from, and isAllowed uses it to find the file on disk that an address would open. resolve
 * only computes an address and checks nothing, so its result has to go through isAllowed before it
 * can count as permitted. programFolder is worked out anew on each call and sets the boundary for
 * that check.
 */
#include "help/HelpAddress.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace HelpAddress {

namespace {

const QLatin1String kArchivePrefix("mk:@MSITStore:");

// Splits "path?query#fragment" into the path and the rest.
std::pair<QString, QString> cutSuffix(const QString &s)
{
    // Whichever mark comes first ends the path: "a.htm#x?y" gives "a.htm" and "#x?y".
    qsizetype i = 0;
    while (i < s.size() && s[i] != QLatin1Char('?') && s[i] != QLatin1Char('#'))
        ++i;
    return {s.left(i), s.mid(i)};
}

bool insideProgramFolder(const QString &path)
{
    // Both sides are compared in canonical form, so symbolic links and ".." are resolved before
    // the prefix test.
    const QString folder = QFileInfo(programFolder()).canonicalFilePath();
    if (folder.isEmpty() || path.isEmpty())
        return false;
    const QFileInfo fi(path);
    if (!fi.isAbsolute())
        return false;
    QString target;
    if (fi.exists()) {
        target = fi.canonicalFilePath();
    } else {
        // A file that does not exist has no canonical path, so its folder is resolved instead and
        // the name put back; a missing file in the program folder still counts as inside.
        const QString dir = QFileInfo(fi.absolutePath()).canonicalFilePath();
        if (dir.isEmpty())
            return false;
        target = dir + QLatin1Char('/') + fi.fileName();
    }
    // The added slash keeps a sibling out: with the folder "/opt/app", "/opt/app-old/x.chm" does
    // not match.
    return target.startsWith(folder + QLatin1Char('/'));
}

} // namespace

QString programFolder()
{
    // In the build folder the help files sit beside the program; an
    // installed program finds them in its data folder, ORDENIX_HELP_DIR
    // (relative to the program's folder, set by the build).
    const QString folder = QCoreApplication::applicationDirPath();
#ifdef ORDENIX_HELP_DIR
    if (!QFileInfo::exists(folder + QLatin1String("/ordenixd.chm"))) {
        const QString installed = QDir::cleanPath(folder + QLatin1String("/" ORDENIX_HELP_DIR));
        if (QFileInfo::exists(installed + QLatin1String("/ordenixd.chm")))
            return installed;
    }
#endif
    // Also the answer when neither place holds the help file.
    return folder;
}

QString topic(const QString &helpFilePath, const QString &page)
{
    // `page` comes without a leading slash: "index.htm" ends up as "::/index.htm".
    return kArchivePrefix + helpFilePath + QLatin1String("::/") + page;
}

QString programFile(const QString &fileName)
{
    return QLatin1String("file:") + programFolder() + QLatin1Char('/') + fileName;
}

Parts split(const QString &address)
{
    Parts p;
    if (address.startsWith(kArchivePrefix, Qt::CaseInsensitive)) {
        const QString rest = address.mid(kArchivePrefix.size());
        const qsizetype sep = rest.indexOf(QLatin1String("::"));
        // Refuses both a missing "::" and an empty archive path.
        if (sep <= 0)
            return p;
        p.archive = rest.left(sep);
        QString inner = rest.mid(sep + 2);
        // The fragment is cut before the query, so a "?" after the "#" stays part of the fragment.
        const qsizetype hash = inner.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            p.fragment = inner.mid(hash + 1);
            inner.truncate(hash);
        }
        const qsizetype query = inner.indexOf(QLatin1Char('?'));
        if (query >= 0)
            inner.truncate(query);
        if (!inner.startsWith(QLatin1Char('/')))
            inner.prepend(QLatin1Char('/'));
        // "/html/../index.htm" becomes "/index.htm"; a path that is only the root, or still climbs
        // above it, returns before the kind is set to Archive.
        inner = QDir::cleanPath(inner);
        if (inner == QLatin1String("/") || inner.startsWith(QLatin1String("/..")))
            return p;
        p.inner = inner;
        p.kind = Parts::Archive;
        return p;
    }
    const QUrl url(address);
    // A relative reference has no scheme and stops here, so it must go through resolve first.
    if (!url.isValid() || url.scheme().isEmpty())
        return p;
    if (url.isLocalFile()) {
        p.kind = Parts::File;
        p.inner = QDir::cleanPath(url.toLocalFile());
        p.fragment = url.fragment();
        return p;
    }
    p.kind = Parts::Other;
    return p;
}

QString resolve(const QString &base, const QString &reference)
{
    // An empty link means the current page, fragment included.
    if (reference.isEmpty())
        return base;
    if (reference.startsWith(kArchivePrefix, Qt::CaseInsensitive))
        return reference;
    const QUrl ref(reference);
    if (!ref.scheme().isEmpty())
        return reference;

    const Parts b = split(base);
    if (b.kind == Parts::Archive) {
        // The search starts at the "::", so a "#" in the archive's own path is not taken for a
        // fragment.
        const qsizetype hash = base.indexOf(QLatin1Char('#'), base.indexOf(QLatin1String("::")));
        const QString baseNoFragment = hash >= 0 ? base.left(hash) : base;
        if (reference.startsWith(QLatin1Char('#')))
            return baseNoFragment + reference;
        // The suffix is set aside so that cleanPath cannot alter slashes or dots in a query or
        // fragment.
        const auto [path, suffix] = cutSuffix(reference);
        QString inner;
        // From "/html/a.htm", the link "../b.htm#x" becomes "/html/../b.htm", is cleaned to
        // "/b.htm" and gets "#x" back; a leading slash starts at the archive's root instead.
        if (path.startsWith(QLatin1Char('/')))
            inner = path;
        else
            inner = b.inner.left(b.inner.lastIndexOf(QLatin1Char('/')) + 1) + path;
        inner = QDir::cleanPath(inner);
        return kArchivePrefix + b.archive + QLatin1String("::") + inner + suffix;
    }
    if (b.kind == Parts::File)
        return QUrl(base).resolved(ref).toString();
    return reference;
}

bool isAllowed(const QString &address)
{
    const Parts p = split(address);
    switch (p.kind) {
    case Parts::Archive:
        // For an archive page the archive file's place on disk decides, not the page path inside
        // it.
        return insideProgramFolder(p.archive);
    case Parts::File:
        return insideProgramFolder(p.inner);
    // Other schemes, such as http, are refused here, as is an address split could not read.
    default:
        return false;
    }
}

} // namespace HelpAddress
