/*
 * Builds failure sentences from fixed templates and keeps no state. Words that came from the
 * server pass through quoted(), which decodes them, blots out secrets, blanks control characters
 * and cuts the length, in that order. The overloads taking a single password wrap it in a list and
 * join the same path.
 */
#include "pop3/Pop3FailureText.h"

#include "parse/MessageText.h"

namespace Pop3FailureText {

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qsizetype kMaxQuoted = 200;

// The secrets are blotted out of the whole text first: cut before, a long
// one would leave its beginning behind.
QString quoted(const QByteArray &bytes, const QStringList &secrets)
{
    QString text = Pop3Text::decodeBytes(bytes).trimmed();
    for (const QString &secret : secrets) {
        // Replacing an empty string would insert the dots around every character, so an empty
        // secret means there is nothing to blot out.
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("..."));
    }
    // Runs after the secrets are replaced, so that one containing a control character still
    // matches.
    for (QChar &c : text) {
        if (c.unicode() < 32 || c.unicode() == 127)
            c = u' ';
    }
    // The dots are added after the cut: 250 characters become 200 plus three, 205 with the quotes.
    if (text.size() > kMaxQuoted) {
        text.truncate(kMaxQuoted);
        text += QStringLiteral("...");
    }
    return u'"' + text + u'"';
}

QString quoted(const QByteArray &bytes, const QString &password)
{
    return quoted(bytes, QStringList{password});
}

} // namespace

QString serverAnswered(const QByteArray &line, const char *command, int message,
                       const QStringList &secrets)
{
    if (!command || !*command)
        return QStringLiteral("the server answered %1 instead of a greeting").arg(quoted(line, secrets));
    QString name = QString::fromLatin1(command);
    if (message > 0)
        name += u' ' + QString::number(message);
    // One arg() call fills both places at once, so a "%2" within the server's words is left as it
    // is; chained calls would substitute into it.
    return QStringLiteral("the server answered %1 to %2").arg(quoted(line, secrets), name);
}

QString serverAnswered(const QByteArray &line, const char *command, int message,
                       const QString &password)
{
    return serverAnswered(line, command, message, QStringList{password});
}

QString noMechanism(const QByteArray &saslLine)
{
    const QByteArray line = saslLine.trimmed();
    const QString offered = line.isEmpty()
                                ? QStringLiteral("it lists no SASL mechanisms")
                                : QStringLiteral("its SASL capability: %1").arg(quoted(line, QString()));
    return QStringLiteral("the server offers neither OAUTHBEARER nor XOAUTH2 (%1)").arg(offered);
}

QString noEncryptionForToken()
{
    return QStringLiteral("the session is not encrypted, so the access token was not sent");
}

QString tooLarge(int message, qint64 maxBytes)
{
    // Only whole multiples are shown in MB, so no limit is rounded: 2097152 gives "2 MB", 1500000
    // gives "1500000 bytes".
    const QString size = maxBytes % kMiB == 0 ? QStringLiteral("%1 MB").arg(maxBytes / kMiB)
                                              : QStringLiteral("%1 bytes").arg(maxBytes);
    return QStringLiteral("message %1 is larger than the maximum message size (%2)")
        .arg(message)
        .arg(size);
}

QString replyTooLong(const QString &what, qint64 limit)
{
    return QStringLiteral("the server's %1 is longer than %2 bytes").arg(what).arg(limit);
}

QString badCount(const QByteArray &field, const QString &password)
{
    return QStringLiteral("the server's message count %1 is not a number of messages")
        .arg(quoted(field.left(40), password));
}

// The fixed texts from here on carry nothing from the server and need no quoting.
QString connectionLost() { return QStringLiteral("the connection was lost"); }

QString lostBeforeQuit()
{
    return QStringLiteral("the connection was lost before the server answered QUIT");
}

QString timedOut() { return QStringLiteral("the server did not answer in time"); }

QString noEncryption()
{
    return QStringLiteral("the server offers no encryption (no STLS), so the password was not sent");
}

QString outOfMemory() { return QStringLiteral("there was not enough memory for the server's reply"); }

} // namespace Pop3FailureText
