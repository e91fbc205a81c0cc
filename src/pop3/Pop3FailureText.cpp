#include "pop3/Pop3FailureText.h"

#include "parse/MessageText.h"

namespace Pop3FailureText {

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qsizetype kMaxQuoted = 200;

QString quoted(const QByteArray &bytes, const QString &password)
{
    QString text = Pop3Text::decodeBytes(bytes.left(kMaxQuoted + 2)).trimmed();
    for (QChar &c : text) {
        if (c.unicode() < 32 || c.unicode() == 127)
            c = u' ';
    }
    if (!password.isEmpty())
        text.replace(password, QStringLiteral("..."));
    if (bytes.trimmed().size() > kMaxQuoted) {
        text.truncate(kMaxQuoted);
        text += QStringLiteral("...");
    }
    return u'"' + text + u'"';
}

} // namespace

QString serverAnswered(const QByteArray &line, const char *command, int message,
                       const QString &password)
{
    if (!command || !*command)
        return QStringLiteral("the server answered %1 instead of a greeting").arg(quoted(line, password));
    QString name = QString::fromLatin1(command);
    if (message > 0)
        name += u' ' + QString::number(message);
    return QStringLiteral("the server answered %1 to %2").arg(quoted(line, password), name);
}

QString tooLarge(int message, qint64 maxBytes)
{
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
