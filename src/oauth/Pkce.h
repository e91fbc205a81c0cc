#pragma once
// Proof key for the authorization code (S256) and the state of a sign-in:
// random values from the system's CSPRNG, base64url without padding.
#include <QByteArray>

namespace OAuth {

constexpr qsizetype kMinVerifierLength = 43;
constexpr qsizetype kMaxVerifierLength = 128;

struct Pkce
{
    QByteArray verifier;  // kept by the client, sent with the code
    QByteArray challenge; // sent in the authorization URL
};

// A verifier of `length` unreserved characters (clamped to 43..128), made
// of base64url characters from QRandomGenerator::system().
QByteArray makeVerifier(qsizetype length = kMinVerifierLength);
// Whether `verifier` is 43..128 characters of A-Z a-z 0-9 - . _ ~
bool isValidVerifier(const QByteArray &verifier);
// base64url(SHA-256(verifier)) without padding.
QByteArray s256Challenge(const QByteArray &verifier);
Pkce makePkce(qsizetype verifierLength = kMinVerifierLength);

// 32 random bytes, base64url without padding (43 characters).
QByteArray makeState();
// Whether the state the redirect brought back is the one sent, compared in
// time that does not depend on where they differ. An empty state never matches.
bool stateMatches(const QByteArray &sent, const QByteArray &received);

} // namespace OAuth
