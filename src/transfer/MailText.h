#pragma once
// Small byte-level rules shared by the readers and writers of mail files:
// line ends, the look of a mail message, the mbox "From " quoting.
#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

namespace MailText {

// Every line end made CR LF (a lone LF gets its CR; CR LF stays), and a
// last line without a line end gets one: the form a POP3 server gives.
QByteArray toCrlf(QByteArrayView bytes);
// Every CR LF made LF (a lone CR stays).
QByteArray toLf(QByteArrayView bytes);

// "Name:" at the start of a line: one or more printable ASCII characters
// other than ':' and then ':'.
bool isHeaderField(QByteArrayView line);

// Why `bytes` (one whole message) is not taken as mail, or empty text when
// it is: empty, holding a NUL byte, or a first line that is no header field.
QString notMailReason(QByteArrayView bytes);

// The line (without its line end) is an mbox message separator candidate:
// it starts with "From ".
inline bool isFromLine(QByteArrayView line) { return line.startsWith("From "); }
// ">From ", ">>From ", ... and "From ": what mboxrd quoting adds a '>' to.
bool isQuotedFromLine(QByteArrayView line);

// The mbox separator line for a message archived at `when` (local time):
// "From MAILER-DAEMON Thu Jan  1 00:00:00 1970" (C asctime form, English
// names whatever the locale), without a line end.
QByteArray fromLine(const QDateTime &when);

} // namespace MailText
