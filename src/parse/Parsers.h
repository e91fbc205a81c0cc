#pragma once
// Message parsing: header, body and date. QtCore only.
#include "parse/ParsedMessage.h"

#include <QDateTime>
#include <QString>
#include <functional>

using LogFn = std::function<void(const QString &)>;

// Fills the seven header fields of `pm` from `mheader`. Returns -1 when every
// step ran, 0 after a failure; a failure is reported through `log` as
// "Error parsing header - " + description + "\r\n".
int ZarvoParseHeader(const QString &mheader, ParsedMessage &pm, const LogFn &log);

// Content kind of a header ("Multiple", "Text", the type word, "Unknown" or "").
QString CheckForAttachment2(const QString &temp);

// Sets pm.Category and pm.MessageBody from `mbody` (reads pm.Attachment).
// Returns true; a failure of a text operation is thrown as TextOpError
// (see TextOps.h), which the archive pass treats as an error.
bool ZarvoParseBody(QString mbody, ParsedMessage &pm);

// The zero date: 30 December 1899 00:00:00.
QDateTime ZeroDate();

// Date value of a mail date text; ZeroDate() when it cannot be read.
QDateTime ParseMailDate(const QString &dateText);

// The one text form in which the archive stores date values: "yyyy-MM-dd HH:mm:ss".
QString ArchiveDateText(const QDateTime &value);
