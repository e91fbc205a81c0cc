#include "oauth/Pkce.h"

#include <QCryptographicHash>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

namespace OAuth {

namespace {

constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray randomBytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // Whole 32-bit words from the generator; the last one cut to fit.
    QList<quint32> words((count + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    std::memcpy(bytes.data(), words.constData(), size_t(count));
    std::fill(words.begin(), words.end(), 0u);
    return bytes;
}

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

} // namespace

QByteArray makeVerifier(qsizetype length)
{
    length = std::clamp(length, kMinVerifierLength, kMaxVerifierLength);
    // Every base64url character carries 6 random bits; enough bytes for
    // `length` of them, the rest cut.
    QByteArray verifier = randomBytes((length * 3 + 3) / 4).toBase64(kBase64Url);
    verifier.truncate(length);
    return verifier;
}

bool isValidVerifier(const QByteArray &verifier)
{
    return verifier.size() >= kMinVerifierLength && verifier.size() <= kMaxVerifierLength
        && std::all_of(verifier.begin(), verifier.end(), isUnreserved);
}

QByteArray s256Challenge(const QByteArray &verifier)
{
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(kBase64Url);
}

Pkce makePkce(qsizetype verifierLength)
{
    Pkce pkce;
    pkce.verifier = makeVerifier(verifierLength);
    pkce.challenge = s256Challenge(pkce.verifier);
    return pkce;
}

QByteArray makeState()
{
    return randomBytes(32).toBase64(kBase64Url);
}

bool stateMatches(const QByteArray &sent, const QByteArray &received)
{
    // The length is not secret; the bytes are compared all the way.
    if (sent.isEmpty() || sent.size() != received.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < sent.size(); ++i)
        difference |= static_cast<unsigned char>(sent.at(i) ^ received.at(i));
    return difference == 0;
}

} // namespace OAuth
