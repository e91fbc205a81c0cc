#pragma once
// Addresses of help pages: "mk:@MSITStore:" + help file + "::/" + page for
// a page inside the compiled help file, "file:" + path for a file of the
// program's folder (the demonstration pages).
#include <QString>

namespace HelpAddress {

// The program's folder (where the executable, the help file, the
// demonstration pages and the installer live); for an installed program,
// the folder of its help files under the data folder.
QString programFolder();

QString topic(const QString &helpFilePath, const QString &page);
QString programFile(const QString &fileName);   // "file:" + folder + "/" + name

struct Parts
{
    enum Kind { Invalid, Archive, File, Other };
    Kind kind = Invalid;
    QString archive;    // Archive: the help file's path
    QString inner;      // Archive: "/page.htm"; File: the local path
    QString fragment;   // without "#"
};

Parts split(const QString &address);

// `reference` (an href or src of a page, or an address) taken relative to
// the address of the page that names it.
QString resolve(const QString &base, const QString &reference);

// Whether a help viewer may show the address: a page of a help file in
// the program's folder, or a file in that folder. Everything else (other
// folders, the network, other schemes) is not followed.
bool isAllowed(const QString &address);

} // namespace HelpAddress
