#pragma once
// The authorization request of the code flow with a loopback redirect, and
// the rule for any endpoint the program talks to: https, or plain http to
// this machine only.
#include <QByteArray>
#include <QString>
#include <QUrl>

namespace OAuth {

struct AuthorizationRequest
{
    QUrl endpoint; // the provider's authorization endpoint
    QString clientId;
    quint16 redirectPort = 0; // the loopback listener's port
    QString scope;            // space-separated, as the provider lists it
    QByteArray state;
    QByteArray codeChallenge; // S256
    QString loginHint;        // login_hint when not empty
};

// http://127.0.0.1:PORT
QString loopbackRedirectUri(quint16 port);

// The endpoint with response_type=code, client_id, redirect_uri, scope,
// state, code_challenge, code_challenge_method=S256 (and login_hint when
// given) added to its query
// (a query it already has is kept). Every value is percent-encoded, '+',
// '&', '=' and '#' too, so that a form decoder reads back what was given.
QUrl authorizationUrl(const AuthorizationRequest &request);

// Whether `url` may be used as an endpoint: an absolute https URL with a
// host, or an http one whose host is 127.0.0.1, ::1 or localhost; no
// fragment. `reason` (if given) gets a plain reason when it may not.
bool isAcceptableEndpoint(const QUrl &url, QString *reason = nullptr);

} // namespace OAuth
