#include "help/ChmArchive.h"

#include <QFileInfo>
#include <QHash>
#include <QDir>

#include <chm_lib.h>   // types only: the library itself is opened with dlopen
#include <dlfcn.h>

struct ChmFunctions
{
    decltype(&chm_open) open = nullptr;
    decltype(&chm_close) close = nullptr;
    decltype(&chm_resolve_object) resolve = nullptr;
    decltype(&chm_retrieve_object) retrieve = nullptr;
};

namespace {

// Pages and pictures of a help file are small; anything beyond this is a
// damaged archive, not a page.
constexpr LONGUINT64 kMaxObjectSize = 32ull * 1024 * 1024;

template <typename Fn>
bool resolveSymbol(void *handle, const char *name, Fn &fn)
{
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return fn != nullptr;
}

} // namespace

QString ChmLibrary::libraryName()
{
    const QByteArray env = qgetenv("ORDENIX_CHMLIB");
    return env.isEmpty() ? QStringLiteral("libchm.so.1") : QString::fromLocal8Bit(env);
}

const ChmFunctions *ChmLibrary::load(QString *error)
{
    // One entry per library name, so that a changed ORDENIX_CHMLIB is
    // honoured; failures are not cached (the library may be installed
    // while the program runs).
    static QHash<QString, ChmFunctions *> loaded;
    const QString name = libraryName();
    if (ChmFunctions *f = loaded.value(name))
        return f;

    void *handle = dlopen(name.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // The operator gets a sentence; the loader's own text, which only
        // helps whoever installs the library, goes to standard error.
        const QString loaderText = QString::fromLocal8Bit(dlerror());
        // A path is looked at directly; a bare name is searched for by the
        // loader, whose text is then the only clue.
        const bool missing = name.contains(QLatin1Char('/')) ? !QFileInfo::exists(name)
                                                             : loaderText.contains(QLatin1String("No such file"));
        if (!missing)
            qWarning("Help viewer library: %s", qPrintable(loaderText));
        if (error) {
            *error = missing ? QStringLiteral("the help viewer library %1 is not installed.").arg(name)
                             : QStringLiteral("the help viewer library %1 could not be loaded; it may be damaged "
                                              "or made for another system.").arg(name);
        }
        return nullptr;
    }
    auto *f = new ChmFunctions;
    if (!resolveSymbol(handle, "chm_open", f->open) || !resolveSymbol(handle, "chm_close", f->close)
        || !resolveSymbol(handle, "chm_resolve_object", f->resolve)
        || !resolveSymbol(handle, "chm_retrieve_object", f->retrieve)) {
        if (error)
            *error = QStringLiteral("the library %1 is not a usable help viewer library.").arg(name);
        delete f;
        dlclose(handle);
        return nullptr;
    }
    loaded.insert(name, f);
    return f;
}

ChmArchive::~ChmArchive()
{
    if (m_file)
        m_lib->close(m_file);
}

ChmArchive::OpenResult ChmArchive::open(const QString &path, QString *error)
{
    if (m_file) {
        m_lib->close(m_file);
        m_file = nullptr;
    }
    m_path = path;
    m_lib = ChmLibrary::load(error);
    if (!m_lib)
        return OpenResult::LibraryMissing;
    const QFileInfo info(path);
    if (!info.isFile()) {
        if (error)
            *error = QStringLiteral("File not found: %1").arg(QDir::toNativeSeparators(path));
        return OpenResult::FileMissing;
    }
    m_file = m_lib->open(QFile::encodeName(path).constData());
    if (!m_file) {
        if (error)
            *error = QStringLiteral("%1 is not a compiled help file").arg(QDir::toNativeSeparators(path));
        return OpenResult::NotAnArchive;
    }
    return OpenResult::Ok;
}

std::optional<QByteArray> ChmArchive::read(const QString &innerPath) const
{
    if (!m_file || !innerPath.startsWith(QLatin1Char('/')))
        return std::nullopt;
    chmUnitInfo unit {};
    const QByteArray name = innerPath.toUtf8();
    if (name.size() > CHM_MAX_PATHLEN)
        return std::nullopt;
    if (m_lib->resolve(m_file, name.constData(), &unit) != CHM_RESOLVE_SUCCESS)
        return std::nullopt;
    if (unit.length > kMaxObjectSize)
        return std::nullopt;
    QByteArray data(qsizetype(unit.length), Qt::Uninitialized);
    if (unit.length == 0)
        return data;
    const LONGINT64 got = m_lib->retrieve(m_file, &unit, reinterpret_cast<unsigned char *>(data.data()), 0,
                                          LONGINT64(unit.length));
    if (got != LONGINT64(unit.length))
        return std::nullopt;
    return data;
}

std::shared_ptr<ChmArchive> ChmArchive::shared(const QString &path)
{
    static QHash<QString, std::shared_ptr<ChmArchive>> archives;
    const QString key = ChmLibrary::libraryName() + QLatin1Char('\n') + QFileInfo(path).absoluteFilePath();
    if (auto a = archives.value(key))
        return a;
    auto a = std::make_shared<ChmArchive>();
    if (a->open(path) != OpenResult::Ok)
        return nullptr;
    archives.insert(key, a);
    return a;
}
