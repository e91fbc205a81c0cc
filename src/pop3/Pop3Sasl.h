#pragma once
// Sign-in with an OAuth 2.0 access token over POP3 AUTH: the mechanism
// chosen from CAPA, the client's first response, the AUTH command lines it
// goes out in, and what a refusal says. Pure: no socket, no clock.
//
// Tokens go into the responses only; no text made here contains one.
#include <QByteArray>
#include <QByteArrayList>
#include <QString>

namespace Pop3Sasl {

enum class Mechanism { None, XOAuth2, OAuthBearer };

// "XOAUTH2", "OAUTHBEARER"; empty for None.
QByteArray mechanismName(Mechanism mechanism);

// The mechanism to use given the SASL line of the CAPA reply
// ("SASL PLAIN XOAUTH2 OAUTHBEARER", names in any case): `configured` when
// the server offers it, else OAUTHBEARER when offered, else XOAUTH2 when
// offered, else None. `configured` None means no preference.
Mechanism chooseMechanism(const QByteArray &capaSaslLine, Mechanism configured);

// base64("user=" login "\x01auth=Bearer " token "\x01\x01")
QByteArray xoauth2Response(const QString &login, const QString &token);
// base64("n,a=" login ",\x01host=" host "\x01port=" port "\x01auth=Bearer " token "\x01\x01");
// ',' and '=' of the login escaped as "=2C" and "=3D". An empty login sends
// no authorization identity ("n,,").
QByteArray oauthBearerResponse(const QString &login, const QString &host, quint16 port,
                               const QString &token);
// The GS2 escaping of an authorization identity: ',' -> "=2C", '=' -> "=3D".
QByteArray escapeAuthzid(const QString &login);

// The first response of `mechanism` (XOAUTH2's or OAUTHBEARER's above);
// empty for None.
QByteArray firstResponse(Mechanism mechanism, const QString &login, const QString &host,
                         quint16 port, const QString &token);

// Whether a status line is the server's "go on" within AUTH: "+" alone or
// "+ " and a challenge (CRLF optional). "+OK" is not.
bool isContinuation(const QByteArray &statusLine);

// The command lines (each without CRLF) that send `response`: always
// "AUTH NAME" and, after the server's "+ ", the response on a line of its
// own. An initial response in the command itself is never sent: it is
// allowed only within the 255 octets of a command, real tokens never fit,
// and some servers close the connection on that form.
QByteArrayList authCommandLines(Mechanism mechanism, const QByteArray &response);

// The client's answer to the server's failure challenge ("+ " base64 JSON):
// XOAUTH2 an empty line, OAUTHBEARER "AQ==" (a lone 0x01); the server then
// ends the exchange with -ERR.
QByteArray failureChallengeAnswer(Mechanism mechanism);

// What the JSON of a failure challenge says.
struct Refusal
{
    bool decoded = false; // the challenge was base64 of a JSON object
    QString status;
    QString schemes;
    QString scope;
};

// Reads a challenge line ("+ eyJzdGF0dXMiOi...", CRLF optional).
Refusal readFailureChallenge(const QByteArray &challengeLine);

// A plain reason for the status log, e.g.
// `the server refused the access token (status "invalid_token", scope "mail")`.
// The server's words are bounded, control characters blanked, and `token`
// blotted out should the server repeat it.
QString refusalReason(const Refusal &refusal, const QString &token);

} // namespace Pop3Sasl
