/*
 * Builds both client lines of a token sign-in and turns the server's refusal into log text.
 * chooseMechanism picks from the CAPA line, firstResponse encodes the token for that choice, and
 * authCommandLines gives the command and the response, the latter to be sent after a line that
 * isContinuation accepts. On a failure challenge, readFailureChallenge fills a Refusal for
 * refusalReason, while failureChallengeAnswer gives what to send back. No state is kept between
 * calls, so the caller holds the mechanism and the order.
 */
#include "pop3/Pop3Sasl.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

namespace Pop3Sasl {

namespace {

// Counted in UTF-16 units, before the closing "..." is added.
constexpr qsizetype kMaxQuoted = 200;

// The token is replaced before the cut: cut first, a token crossing the limit would no longer
// match and its beginning would stay in the text.
QString quoted(const QString &value, const QString &token)
{
    QString text = value;
    // An empty search text matches at every position and would scatter dots through the value.
    if (!token.isEmpty())
        text.replace(token, QStringLiteral("..."));
    for (QChar &c : text) {
        if (c.unicode() < 32 || c.unicode() == 127)
            c = u' ';
    }
    text = text.trimmed();
    if (text.size() > kMaxQuoted) {
        text.truncate(kMaxQuoted);
        text += QStringLiteral("...");
    }
    return u'"' + text + u'"';
}

// A number is accepted too, so a status of 401 reads as "401". A missing key or another JSON type
// gives an empty string, which refusalReason leaves out.
QString stringField(const QJsonObject &object, const char *name)
{
    const QJsonValue value = object.value(QLatin1StringView(name));
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble());
    return {};
}

} // namespace

QByteArray mechanismName(Mechanism mechanism)
{
    switch (mechanism) {
    case Mechanism::XOAuth2:
        return QByteArrayLiteral("XOAUTH2");
    case Mechanism::OAuthBearer:
        return QByteArrayLiteral("OAUTHBEARER");
    case Mechanism::None:
        break;
    }
    return {};
}

Mechanism chooseMechanism(const QByteArray &capaSaslLine, Mechanism configured)
{
    // simplified() also removes the line end and folds repeated blanks, so no empty words arise
    // between names. An empty line still yields one empty word, which fails the SASL test.
    const QList<QByteArray> words = capaSaslLine.simplified().split(' ');
    if (words.isEmpty() || words.first().toUpper() != "SASL")
        return Mechanism::None;
    const auto offered = [&words](Mechanism mechanism) {
        const QByteArray name = mechanismName(mechanism);
        // Word 0 is the keyword itself. With "SASL PLAIN XOAUTH2" and OAuthBearer configured,
        // neither OAUTHBEARER test matches and XOAuth2 is returned.
        for (qsizetype i = 1; i < words.size(); ++i) {
            if (words.at(i).toUpper() == name)
                return true;
        }
        return false;
    };
    if (configured != Mechanism::None && offered(configured))
        return configured;
    if (offered(Mechanism::OAuthBearer))
        return Mechanism::OAuthBearer;
    if (offered(Mechanism::XOAuth2))
        return Mechanism::XOAuth2;
    return Mechanism::None;
}

QByteArray xoauth2Response(const QString &login, const QString &token)
{
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // unsplit, the "a" of "auth" would become part of it.
    const QByteArray raw = "user=" + login.toUtf8() + "\x01" "auth=Bearer " + token.toUtf8()
        + "\x01\x01";
    return raw.toBase64();
}

QByteArray escapeAuthzid(const QString &login)
{
    QByteArray escaped;
    const QByteArray utf8 = login.toUtf8();
    escaped.reserve(utf8.size());
    // One pass over the bytes, so the "=" of an inserted "=2C" is not escaped again: "a=b,c"
    // becomes "a=3Db=2Cc". Bytes of multi-byte UTF-8 characters are all above 127 and cannot
    // match.
    for (const char c : utf8) {
        if (c == ',')
            escaped += "=2C";
        else if (c == '=')
            escaped += "=3D";
        else
            escaped += c;
    }
    return escaped;
}

QByteArray oauthBearerResponse(const QString &login, const QString &host, quint16 port,
                               const QString &token)
{
    QByteArray raw = "n,";
    if (!login.isEmpty())
        raw += "a=" + escapeAuthzid(login);
    // The leading comma closes the identity field even when it is absent. Login "a,b", host "h"
    // and port 995 give "n,a=a=2Cb,", then host=h, port=995 and the token, each after a 0x01.
    raw += ",\x01" "host=" + host.toUtf8() + "\x01" "port=" + QByteArray::number(port)
        + "\x01" "auth=Bearer " + token.toUtf8() + "\x01\x01";
    return raw.toBase64();
}

// Host and port count for OAUTHBEARER only.
QByteArray firstResponse(Mechanism mechanism, const QString &login, const QString &host,
                         quint16 port, const QString &token)
{
    switch (mechanism) {
    case Mechanism::XOAuth2:
        return xoauth2Response(login, token);
    case Mechanism::OAuthBearer:
        return oauthBearerResponse(login, host, port, token);
    case Mechanism::None:
        break;
    }
    return {};
}

bool isContinuation(const QByteArray &statusLine)
{
    QByteArrayView line(statusLine);
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line == "+" || line.startsWith("+ ");
}

// Expects a mechanism other than None, whose name is empty.
QByteArrayList authCommandLines(Mechanism mechanism, const QByteArray &response)
{
    return {"AUTH " + mechanismName(mechanism), response};
}

QByteArray failureChallengeAnswer(Mechanism mechanism)
{
    if (mechanism == Mechanism::OAuthBearer)
        return QByteArrayLiteral("AQ==");
    return {};
}

// Each failing step returns the Refusal as it stands, with decoded false and empty fields.
Refusal readFailureChallenge(const QByteArray &challengeLine)
{
    Refusal refusal;
    QByteArray line = challengeLine;
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (!line.startsWith('+'))
        return refusal;
    // Strict decoding: by default characters outside the alphabet are skipped, and damaged text
    // could pass as a challenge. A bare "+" decodes to nothing and then fails as JSON.
    const auto decoded = QByteArray::fromBase64Encoding(
        line.mid(1).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return refusal;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refusal;
    const QJsonObject object = document.object();
    refusal.decoded = true;
    refusal.status = stringField(object, "status");
    refusal.schemes = stringField(object, "schemes");
    refusal.scope = stringField(object, "scope");
    return refusal;
}

QString refusalReason(const Refusal &refusal, const QString &token)
{
    const QString start = QStringLiteral("the server refused the access token");
    if (!refusal.decoded)
        return start + QStringLiteral(" (its answer could not be read)");
    QStringList parts;
    if (!refusal.status.isEmpty())
        parts << QStringLiteral("status ") + quoted(refusal.status, token);
    if (!refusal.schemes.isEmpty())
        parts << QStringLiteral("schemes ") + quoted(refusal.schemes, token);
    if (!refusal.scope.isEmpty())
        parts << QStringLiteral("scope ") + quoted(refusal.scope, token);
    // A readable object with none of the three fields adds no brackets.
    if (parts.isEmpty())
        return start;
    return start + QStringLiteral(" (") + parts.join(QStringLiteral(", ")) + u')';
}

} // namespace Pop3Sasl
