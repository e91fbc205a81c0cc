#pragma once
// The texts of Pop3Client::lastFailureText(): plain English fragments,
// lower-case start, no final period, never the password or the access token.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Pop3FailureText {

// `the server answered "-ERR ..." to RETR 3` (message 0: no number;
// command "" : the greeting). The server's words are bounded, control
// characters blanked and `password` blotted out should the server repeat it.
QString serverAnswered(const QByteArray &line, const char *command, int message,
                       const QString &password);
// The same with every one of `secrets` blotted out (the access token and
// the response it went in), before the words are cut to their bound.
QString serverAnswered(const QByteArray &line, const char *command, int message,
                       const QStringList &secrets);
// `message 3 is larger than the maximum message size (256 MB)`
QString tooLarge(int message, qint64 maxBytes);
// `the server's reply to CAPA is longer than 65536 bytes`
QString replyTooLong(const QString &what, qint64 limit);
// `the server's message count "-1" is not a number of messages`
QString badCount(const QByteArray &field, const QString &password);

// `the server offers neither OAUTHBEARER nor XOAUTH2 (its SASL capability:
// "SASL PLAIN")`, or `(it lists no SASL mechanisms)` for an empty line.
QString noMechanism(const QByteArray &saslLine);
// A session that is not encrypted, with unencrypted login not allowed.
QString noEncryptionForToken();

QString connectionLost();
QString lostBeforeQuit();
QString timedOut();
QString noEncryption();
QString outOfMemory();

} // namespace Pop3FailureText
