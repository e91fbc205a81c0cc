#pragma once
// The texts of Pop3Client::lastFailureText(): plain English fragments,
// lower-case start, no final period, never the password.
#include <QByteArray>
#include <QString>

namespace Pop3FailureText {

// `the server answered "-ERR ..." to RETR 3` (message 0: no number;
// command "" : the greeting). The server's words are bounded, control
// characters blanked and `password` blotted out should the server repeat it.
QString serverAnswered(const QByteArray &line, const char *command, int message,
                       const QString &password);
// `message 3 is larger than the maximum message size (256 MB)`
QString tooLarge(int message, qint64 maxBytes);
// `the server's reply to CAPA is longer than 65536 bytes`
QString replyTooLong(const QString &what, qint64 limit);
// `the server's message count "-1" is not a number of messages`
QString badCount(const QByteArray &field, const QString &password);

QString connectionLost();
QString lostBeforeQuit();
QString timedOut();
QString noEncryption();
QString outOfMemory();

} // namespace Pop3FailureText
