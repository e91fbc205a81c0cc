#pragma once
// Reads pages out of a compiled help file (.chm). The reader library
// (libchm) is loaded at run time, so the program also starts on a machine
// where it is not installed; the help pane is then switched off.
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

struct chmFile;

struct ChmFunctions;

class ChmLibrary
{
public:
    // The library named by the environment variable ORDENIX_CHMLIB, or
    // "libchm.so.1". Null when it cannot be loaded or lacks a function;
    // `error` then says why. A loaded library stays loaded for the run.
    static const ChmFunctions *load(QString *error = nullptr);
    static QString libraryName();
};

class ChmArchive
{
public:
    enum class OpenResult { Ok, LibraryMissing, FileMissing, NotAnArchive };

    ChmArchive() = default;
    ~ChmArchive();
    ChmArchive(const ChmArchive &) = delete;
    ChmArchive &operator=(const ChmArchive &) = delete;

    OpenResult open(const QString &path, QString *error = nullptr);
    bool isOpen() const { return m_file != nullptr; }
    QString path() const { return m_path; }

    // A file inside the archive by its path ("/index.htm"); nothing when
    // it is not there or cannot be read completely.
    std::optional<QByteArray> read(const QString &innerPath) const;

    // An archive kept open for reading pages, shared by all viewers; null
    // when it cannot be opened.
    static std::shared_ptr<ChmArchive> shared(const QString &path);

private:
    const ChmFunctions *m_lib = nullptr;
    chmFile *m_file = nullptr;
    QString m_path;
};
