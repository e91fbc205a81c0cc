// The OAuth sign-in's parts without network: PKCE (RFC 7636's example) and
// the state, the authorization URL read back as a server reads it, the
// endpoint rule, the token endpoint's answers and the access token's
// lifetime on a clock of the test's own.
#include "oauth/AuthorizationRequest.h"
#include "oauth/Pkce.h"
#include "oauth/TokenLifetime.h"
#include "oauth/TokenResponse.h"

#include <QtTest>

#include <algorithm>

using OAuth::TokenOutcome;
// The data tables below hold TokenOutcome values, and QTest::addColumn and QFETCH handle a column
// through Qt's meta-type system, so the enum is declared to it, at global scope as the macro
// requires.
Q_DECLARE_METATYPE(TokenOutcome)

namespace {

// True when text holds nothing but the characters a URL may carry unencoded: letters, digits and
// the four signs - . _ ~. An empty text passes as well, so the callers check the length
// separately.
bool allUnreserved(const QByteArray &text)
{
    // The ranges are spelled out instead of using isalnum(), whose answer depends on the locale
    // and which must not be given a negative char. Bytes from 0x80 up fall outside each range.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
    });
}

// The query as an application/x-www-form-urlencoded decoder reads it.
QList<std::pair<QString, QString>> formDecode(const QByteArray &query)
{
    // A list of pairs rather than a map: the order of the parameters and a name given twice stay
    // visible to the comparison in authorizationUrl().
    QList<std::pair<QString, QString>> items;
    // Taken by value, because the next step changes the pair in place.
    for (QByteArray pair : query.split('&')) {
        // This has to come before the percent-decoding. "a%2Bb+c" becomes "a%2Bb c" and then "a+b
        // c"; the other way round, the plus that was encoded as %2B would turn into a blank too.
        pair.replace('+', ' ');
        // The first '=' separates name and value, so further ones stay in the value.
        const qsizetype eq = pair.indexOf('=');
        items.append({QUrl::fromPercentEncoding(pair.left(eq)), QUrl::fromPercentEncoding(pair.mid(eq + 1))});
    }
    return items;
}

} // namespace

// QTest runs each private slot as a test. A slot whose name ends in _data fills the table for the
// slot named without that ending, which then runs once per row and reads the row with QFETCH.
class TestOAuth : public QObject
{
    Q_OBJECT
private slots:
    void s256KnownVector();
    void makeVerifier_data();
    void makeVerifier();
    void isValidVerifier_data();
    void isValidVerifier();
    void state();
    void stateMatches_data();
    void stateMatches();
    void authorizationUrl();
    void authorizationUrlKeepsQuery();
    void endpoint_data();
    void endpoint();
    void tokenResponse_data();
    void tokenResponse();
    void refreshTokenRotation();
    void pollInterval_data();
    void pollInterval();
    void lifetimeRule_data();
    void lifetimeRule();
    void justObtainedUsedOnce();
    void restoredToken();
};

// Ties the challenge to a published pair of values. makeVerifier() compares makePkce() with
// s256Challenge() itself, so a wrong hash or a wrong base64 alphabet used by both would pass there
// and show up here.
void TestOAuth::s256KnownVector()
{
    // RFC 7636, Appendix B.
    const QByteArray verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    QVERIFY(OAuth::isValidVerifier(verifier));
    QCOMPARE(OAuth::s256Challenge(verifier), QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

// Lengths outside 43 to 128 are moved to the nearest bound and not refused: 10 gives 43 and 500
// gives 128.
void TestOAuth::makeVerifier_data()
{
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("length");
    // A negative number is the test's own mark for calling makePkce() without an argument. It is
    // not handed to makePkce().
    QTest::newRow("default") << -1 << 43;
    QTest::newRow("too short: the least") << 10 << 43;
    QTest::newRow("43") << 43 << 43;
    QTest::newRow("64") << 64 << 64;
    // Base64 text comes in groups of four characters, so a length such as 101 can't be reached
    // with whole groups.
    QTest::newRow("not a multiple of four") << 101 << 101;
    QTest::newRow("128") << 128 << 128;
    QTest::newRow("too long: the most") << 500 << 128;
}

// Checks that the pair from makePkce() belongs together: the verifier has the expected length and
// is valid, and the challenge is the one s256Challenge() computes from it.
void TestOAuth::makeVerifier()
{
    QFETCH(int, asked);
    QFETCH(int, length);
    const OAuth::Pkce pkce = asked < 0 ? OAuth::makePkce() : OAuth::makePkce(asked);
    QCOMPARE(pkce.verifier.size(), qsizetype(length));
    QVERIFY(OAuth::isValidVerifier(pkce.verifier));
    QCOMPARE(pkce.challenge, OAuth::s256Challenge(pkce.verifier));
    // The challenge's length does not depend on the verifier's. SHA-256 gives 256 bits, base64
    // puts six in a character, and 256 / 6 rounded up is 43 without padding.
    QCOMPARE(pkce.challenge.size(), qsizetype(43));
    QVERIFY(allUnreserved(pkce.challenge));
    // Random: another one differs (two alike: one chance in 2^258).
    QVERIFY(OAuth::makeVerifier(length) != pkce.verifier);
}

// Lengths are tried on both sides of each bound, 42 and 43, 128 and 129. The rows with a bad
// character are 43 bytes long, so the character alone can be the reason for the refusal.
void TestOAuth::isValidVerifier_data()
{
    QTest::addColumn<QByteArray>("verifier");
    QTest::addColumn<bool>("valid");
    QTest::newRow("42") << QByteArray(42, 'a') << false;
    QTest::newRow("43") << QByteArray(43, 'a') << true;
    QTest::newRow("128") << QByteArray(128, 'Z') << true;
    QTest::newRow("129") << QByteArray(129, 'Z') << false;
    // Twenty characters three times make 60, well within the bounds.
    QTest::newRow("all unreserved") << QByteArray("ABCXYZabcxyz0189-._~").repeated(3) << true;
    // Plus, slash and '=' are what plain base64 uses and base64url without padding does not. A
    // verifier encoded with the wrong alphabet is caught by these rows.
    QTest::newRow("plus") << QByteArray(42, 'a') + '+' << false;
    QTest::newRow("slash") << QByteArray(42, 'a') + '/' << false;
    QTest::newRow("padding") << QByteArray(42, 'a') + '=' << false;
    QTest::newRow("blank") << QByteArray(42, 'a') + ' ' << false;
    // The two bytes are one accented letter in UTF-8. With the 41 before them the length is 43
    // bytes, so again it is not the length that fails.
    QTest::newRow("non-ASCII") << QByteArray(41, 'a') + "\xc3\xa9" << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestOAuth::isValidVerifier()
{
    QFETCH(QByteArray, verifier);
    QFETCH(bool, valid);
    QCOMPARE(OAuth::isValidVerifier(verifier), valid);
}

// A state is 43 unreserved characters, as long as the shortest verifier, and differs from one call
// to the next. The last check makes sure that a fresh state matches itself.
void TestOAuth::state()
{
    const QByteArray first = OAuth::makeState();
    QCOMPARE(first.size(), qsizetype(43));
    QVERIFY(allUnreserved(first));
    QVERIFY(OAuth::makeState() != first);
    QVERIFY(OAuth::stateMatches(first, QByteArray(first)));
}

// The rows differ from the sent state at its first byte, at its last byte and in its length, so a
// comparison that stops early or looks at a prefix fails at least one of them.
void TestOAuth::stateMatches_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("matches");
    const QByteArray sent = "k3J9_x-QvT0pL2mN8bY4cR6sW1aE5dF7gH0iJ2kL4mN";
    QTest::newRow("same") << sent << sent << true;
    // The change is in letter case alone, k to K: the comparison must be exact.
    QTest::newRow("first byte differs") << sent << QByteArray("K" + sent.mid(1)) << false;
    QTest::newRow("last byte differs") << sent << QByteArray(sent.chopped(1) + "M") << false;
    QTest::newRow("a prefix") << sent << sent.left(20) << false;
    QTest::newRow("longer") << sent << QByteArray(sent + "x") << false;
    QTest::newRow("none came") << sent << QByteArray() << false;
    // Two empty states are equal but do not match. Otherwise a sign-in that sent no state would
    // accept an answer that carries none.
    QTest::newRow("none sent") << QByteArray() << QByteArray() << false;
}

void TestOAuth::stateMatches()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, received);
    QFETCH(bool, matches);
    QCOMPARE(OAuth::stateMatches(sent, received), matches);
}

// Builds one URL from values full of reserved characters and reads it back in three ways: as a
// form decoder, as QUrlQuery and as the raw bytes that go out.
void TestOAuth::authorizationUrl()
{
    OAuth::AuthorizationRequest request;
    request.endpoint = QUrl(QStringLiteral("https://login.example.com/oauth2/authorize"));
    // A blank, '+', '&', '=', '#' and '%' would each change how the query is read if they went out
    // unencoded: '&' would start a new parameter, and '#' would end the query.
    request.clientId = QStringLiteral("client id+with&odd=chars#%");
    request.redirectPort = 53682;
    request.scope = QStringLiteral("https://mail.example.com/pop offline_access");
    request.state = "st+at/e=";
    request.codeChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

    const QUrl url = OAuth::authorizationUrl(request);
    QCOMPARE(url.scheme(), QStringLiteral("https"));
    QCOMPARE(url.host(), QStringLiteral("login.example.com"));
    QCOMPARE(url.path(), QStringLiteral("/oauth2/authorize"));
    // The '#' in the client id must not have opened a fragment, which a browser would keep back
    // from the server.
    QVERIFY(!url.hasFragment());

    // With scheme, authority and path removed, what is left of the encoded URL is the query with
    // its leading question mark. That mark is cut off again before decoding.
    const QByteArray query = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemovePath);
    QVERIFY(query.startsWith('?'));
    // The whole list is compared, so the order counts, and a parameter too many or too few fails.
    // No login_hint is expected while the request has none.
    const QList<std::pair<QString, QString>> expected = {
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), request.clientId},
        {QStringLiteral("redirect_uri"), QStringLiteral("http://127.0.0.1:53682")},
        {QStringLiteral("scope"), request.scope},
        {QStringLiteral("state"), QString::fromLatin1(request.state)},
        {QStringLiteral("code_challenge"), QString::fromLatin1(request.codeChallenge)},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
    };
    QCOMPARE(formDecode(query.mid(1)), expected);
    // Read back by Qt too, the same.
    QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded), request.clientId);
    // As it goes out.
    QVERIFY(query.contains("&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682&"));
    // A blank goes out as %20 and not as '+'. A form decoder takes both for a blank, but QUrlQuery
    // leaves a '+' as it is, so %20 is the form that both read alike.
    QVERIFY(query.contains("&scope=https%3A%2F%2Fmail.example.com%2Fpop%20offline_access&"));
    QVERIFY(query.contains("&state=st%2Bat%2Fe%3D&"));
    QVERIFY(query.endsWith("&code_challenge_method=S256"));

    // The mailbox proposed to the provider's page, encoded like the rest.
    request.loginHint = QStringLiteral("arch+1@example.com");
    const QByteArray hinted = OAuth::authorizationUrl(request).toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority
                                                                          | QUrl::RemovePath);
    QVERIFY(hinted.endsWith("&code_challenge_method=S256&login_hint=arch%2B1%40example.com"));
}

// An endpoint may bring a query of its own. It stays in front of the added parameters and keeps
// its encoding: if a%2Bb became a+b, a form decoder would read "a b".
void TestOAuth::authorizationUrlKeepsQuery()
{
    OAuth::AuthorizationRequest request;
    request.endpoint = QUrl(QStringLiteral("https://login.example.com/authorize?tenant=a%2Bb"));
    request.clientId = QStringLiteral("c");
    request.redirectPort = 8080;
    const QByteArray query = OAuth::authorizationUrl(request).query(QUrl::FullyEncoded).toLatin1();
    QVERIFY(query.startsWith("tenant=a%2Bb&response_type=code&client_id=c&"));
    QVERIFY(query.contains("redirect_uri=http%3A%2F%2F127.0.0.1%3A8080"));
    QCOMPARE(OAuth::loopbackRedirectUri(8080), QStringLiteral("http://127.0.0.1:8080"));
}

void TestOAuth::endpoint_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("acceptable");
    QTest::newRow("https") << QStringLiteral("https://login.example.com/token") << true;
    QTest::newRow("https, port") << QStringLiteral("https://login.example.com:8443/token") << true;
    // QUrl puts the scheme and the host in lower case when it parses, so this row and the
    // LOCALHOST one compare equal to their lower-case forms.
    QTest::newRow("HTTPS upper case") << QStringLiteral("HTTPS://login.example.com/token") << true;
    QTest::newRow("http elsewhere") << QStringLiteral("http://login.example.com/token") << false;
    QTest::newRow("http 127.0.0.1") << QStringLiteral("http://127.0.0.1:8080/token") << true;
    QTest::newRow("http ::1") << QStringLiteral("http://[::1]:8080/token") << true;
    QTest::newRow("http localhost") << QStringLiteral("http://localhost/token") << true;
    QTest::newRow("http LOCALHOST") << QStringLiteral("http://LOCALHOST/token") << true;
    QTest::newRow("http localhost.example.com") << QStringLiteral("http://localhost.example.com/") << false;
    QTest::newRow("http 127.0.0.1.example.com") << QStringLiteral("http://127.0.0.1.example.com/") << false;
    QTest::newRow("http 127.0.0.2") << QStringLiteral("http://127.0.0.2/") << false;
    QTest::newRow("http private address") << QStringLiteral("http://192.168.1.10/token") << false;
    // What stands before the '@' is a user name. The host here is example.com.
    QTest::newRow("http, user part is loopback") << QStringLiteral("http://127.0.0.1@example.com/") << false;
    QTest::newRow("other scheme") << QStringLiteral("ftp://127.0.0.1/token") << false;
    QTest::newRow("fragment") << QStringLiteral("https://login.example.com/token#x") << false;
    QTest::newRow("no host") << QStringLiteral("https:///token") << false;
    QTest::newRow("relative") << QStringLiteral("/token") << false;
    QTest::newRow("empty") << QString() << false;
}

// The reason is checked with the verdict: it stays empty for an accepted endpoint and is filled
// for a refused one.
void TestOAuth::endpoint()
{
    QFETCH(QString, url);
    QFETCH(bool, acceptable);
    QString reason;
    QCOMPARE(OAuth::isAcceptableEndpoint(QUrl(url), &reason), acceptable);
    QCOMPARE(reason.isEmpty(), acceptable);
}

// Each row is an HTTP status and a body, followed by the fields expected from them. A lifetime of
// -1 stands for "none given", and failed answers carry it too.
void TestOAuth::tokenResponse_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<TokenOutcome>("outcome");
    QTest::addColumn<QString>("accessToken");
    QTest::addColumn<QString>("refreshToken");
    QTest::addColumn<qint64>("expiresIn");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("reason"); // a part of it

    QTest::newRow("granted, rotated")
        << 200
        << QByteArray(R"({"access_token":"at-1","token_type":"Bearer","expires_in":3599,)"
                      R"("refresh_token":"rt-2","scope":"mail offline_access"})")
        << TokenOutcome::Granted << "at-1" << "rt-2" << qint64(3599) << "mail offline_access" << QString();
    // The token type is compared without regard to case. A refresh token or scope that the answer
    // leaves out comes back as an empty string.
    QTest::newRow("granted, not rotated, bearer in lower case")
        << 200 << QByteArray(R"({"access_token":"at-1","token_type":"bearer","expires_in":600})")
        << TokenOutcome::Granted << "at-1" << QString() << qint64(600) << QString() << QString();
    // A number written as a JSON string is still read as the lifetime; "soon" further down is not.
    QTest::newRow("granted, expires_in as a string")
        << 200 << QByteArray(R"({"access_token":"at-1","token_type":"Bearer","expires_in":"3600"})")
        << TokenOutcome::Granted << "at-1" << QString() << qint64(3600) << QString() << QString();
    // A missing lifetime is no error. TokenLifetime then allows one use of the token, as
    // justObtainedUsedOnce() shows.
    QTest::newRow("granted, no lifetime")
        << 200 << QByteArray(R"({"access_token":"at-1","token_type":"Bearer"})")
        << TokenOutcome::Granted << "at-1" << QString() << qint64(-1) << QString() << QString();
    QTest::newRow("invalid_grant")
        << 400 << QByteArray(R"({"error":"invalid_grant","error_description":"Token has been revoked."})")
        << TokenOutcome::SignInAgain << QString() << QString() << qint64(-1) << QString()
        << "the provider refused the sign-in (revoked, expired, or the password changed) (\"Token has been revoked.\")";
    QTest::newRow("authorization_pending")
        << 400 << QByteArray(R"({"error":"authorization_pending"})")
        << TokenOutcome::AuthorizationPending << QString() << QString() << qint64(-1) << QString()
        << "waiting for the sign-in";
    QTest::newRow("slow_down") << 400 << QByteArray(R"({"error":"slow_down"})") << TokenOutcome::SlowDown
                               << QString() << QString() << qint64(-1) << QString() << "less often";
    QTest::newRow("expired_token") << 400 << QByteArray(R"({"error":"expired_token"})")
                                   << TokenOutcome::ExpiredToken << QString() << QString() << qint64(-1)
                                   << QString() << "expired";
    QTest::newRow("access_denied") << 400 << QByteArray(R"({"error":"access_denied"})")
                                   << TokenOutcome::AccessDenied << QString() << QString() << qint64(-1)
                                   << QString() << "refused";
    // Inside the raw string, \n is JSON's escape for a line break. The description thus contains a
    // real one, and the reason shows a blank in its place, which keeps the reason on one line.
    QTest::newRow("invalid_client")
        << 401 << QByteArray(R"({"error":"invalid_client","error_description":"Unknown\nclient"})")
        << TokenOutcome::Failed << QString() << QString() << qint64(-1) << QString()
        << "HTTP 401, error \"invalid_client\" (\"Unknown client\")";
    // The error field decides before the status and before the token beside it: the outcome is
    // SignInAgain and the access token is not handed on.
    QTest::newRow("error with HTTP 200 is still an error")
        << 200 << QByteArray(R"({"error":"invalid_grant","access_token":"at-1","token_type":"Bearer"})")
        << TokenOutcome::SignInAgain << QString() << QString() << qint64(-1) << QString()
        << "refused the sign-in";
    QTest::newRow("error not a string") << 400 << QByteArray(R"({"error":5})") << TokenOutcome::Failed
                                        << QString() << QString() << qint64(-1) << QString() << "unreadable error";
    QTest::newRow("server error page") << 502 << QByteArray("<html>Bad gateway</html>") << TokenOutcome::Failed
                                       << QString() << QString() << qint64(-1) << QString()
                                       << "HTTP 502 without a JSON object";
    // An empty object is valid JSON without an error field, so here the status alone must make it
    // a failure.
    QTest::newRow("HTTP 500 with JSON and no error") << 500 << QByteArray("{}") << TokenOutcome::Failed
                                                     << QString() << QString() << qint64(-1) << QString()
                                                     << "answered HTTP 500";
    QTest::newRow("JSON array") << 200 << QByteArray("[]") << TokenOutcome::Failed << QString() << QString()
                                << qint64(-1) << QString() << "without a JSON object";
    QTest::newRow("no access token") << 200 << QByteArray(R"({"token_type":"Bearer"})") << TokenOutcome::Failed
                                     << QString() << QString() << qint64(-1) << QString() << "no access token";
    QTest::newRow("empty access token")
        << 200 << QByteArray(R"({"access_token":"","token_type":"Bearer"})") << TokenOutcome::Failed
        << QString() << QString() << qint64(-1) << QString() << "no access token";
    QTest::newRow("no token type") << 200 << QByteArray(R"({"access_token":"at-1"})") << TokenOutcome::Failed
                                   << QString() << QString() << qint64(-1) << QString() << "no token type";
    QTest::newRow("other token type")
        << 200 << QByteArray(R"({"access_token":"at-1","token_type":"mac"})") << TokenOutcome::Failed
        << QString() << QString() << qint64(-1) << QString() << "type \"mac\", not Bearer";
    // A lifetime that can't be used fails the whole answer. The access token that came with it is
    // dropped, not kept with an unknown lifetime.
    QTest::newRow("negative lifetime")
        << 200 << QByteArray(R"({"access_token":"at-1","token_type":"Bearer","expires_in":-5})")
        << TokenOutcome::Failed << QString() << QString() << qint64(-1) << QString() << "expires_in";
    QTest::newRow("fractional lifetime")
        << 200 << QByteArray(R"({"access_token":"at-1","token_type":"Bearer","expires_in":1.5})")
        << TokenOutcome::Failed << QString() << QString() << qint64(-1) << QString() << "expires_in";
    QTest::newRow("lifetime not a number")
        << 200 << QByteArray(R"({"access_token":"at-1","token_type":"Bearer","expires_in":"soon"})")
        << TokenOutcome::Failed << QString() << QString() << qint64(-1) << QString() << "expires_in";
    // The same strictness for an optional field: a refresh token may be absent, but if present it
    // has to be a string.
    QTest::newRow("refresh token not a string")
        << 200 << QByteArray(R"({"access_token":"at-1","token_type":"Bearer","refresh_token":7})")
        << TokenOutcome::Failed << QString() << QString() << qint64(-1) << QString() << "refresh token";
}

// Parses the row's body and compares each field. Tokens go through QVERIFY2 with a fixed text,
// because QCOMPARE would print both values on a mismatch.
void TestOAuth::tokenResponse()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(TokenOutcome, outcome);
    QFETCH(QString, accessToken);
    QFETCH(QString, refreshToken);
    QFETCH(qint64, expiresIn);
    QFETCH(QString, scope);
    QFETCH(QString, reason);

    const OAuth::TokenResponse response = OAuth::parseTokenResponse(status, body);
    QCOMPARE(response.outcome, outcome);
    // Tokens compared without printing them.
    QVERIFY2(response.accessToken == accessToken, "access token");
    QVERIFY2(response.refreshToken == refreshToken, "refresh token");
    QCOMPARE(response.expiresIn, expiresIn);
    QCOMPARE(response.scope, scope);
    // An empty expectation needs its own branch: contains() with an empty string is true for every
    // text, so a reason that should not be there would pass.
    if (reason.isEmpty()) {
        QVERIFY(response.reason.isEmpty());
    } else {
        QVERIFY2(response.reason.contains(reason), qPrintable(response.reason));
    }
    // No reason names a token of the body.
    QVERIFY(!response.reason.contains(QStringLiteral("at-1")));
}

// refreshTokenToKeep() returns the answer's refresh token if a granted answer has one, and the old
// token otherwise, so the caller can store the result in either case.
void TestOAuth::refreshTokenRotation()
{
    const QString old = QStringLiteral("rt-old");
    const auto rotated = OAuth::parseTokenResponse(
        200, R"({"access_token":"a","token_type":"Bearer","refresh_token":"rt-new"})");
    QVERIFY(OAuth::refreshTokenToKeep(old, rotated) == QStringLiteral("rt-new"));
    const auto kept = OAuth::parseTokenResponse(200, R"({"access_token":"a","token_type":"Bearer"})");
    QVERIFY(OAuth::refreshTokenToKeep(old, kept) == old);
    // A refused answer does not replace the stored token, even though its body carries a
    // refresh_token.
    const auto refused = OAuth::parseTokenResponse(400, R"({"error":"invalid_grant","refresh_token":"x"})");
    QVERIFY(OAuth::refreshTokenToKeep(old, refused) == old);
}

// The interval in seconds before the next poll. Pending leaves it, slow_down adds five to the
// current value, so two in a row lead from 5 to 10 to 15.
void TestOAuth::pollInterval_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<TokenOutcome>("outcome");
    QTest::addColumn<int>("next");
    QTest::newRow("pending keeps it") << 5 << TokenOutcome::AuthorizationPending << 5;
    QTest::newRow("slow_down adds five") << 5 << TokenOutcome::SlowDown << 10;
    QTest::newRow("slow_down again") << 10 << TokenOutcome::SlowDown << 15;
    QTest::newRow("server's longer interval kept") << 8 << TokenOutcome::AuthorizationPending << 8;
    QTest::newRow("none given: five") << 0 << TokenOutcome::AuthorizationPending << 5;
    // The missing interval becomes five first and then grows by five, which gives 10 and not 5.
    QTest::newRow("none given, slow_down") << 0 << TokenOutcome::SlowDown << 10;
}

void TestOAuth::pollInterval()
{
    QFETCH(int, current);
    QFETCH(TokenOutcome, outcome);
    QFETCH(int, next);
    QCOMPARE(OAuth::nextPollInterval(current, outcome), next);
}

// The rows fit one rule: a token is used for the longer of its lifetime less 300 s and half its
// lifetime. That gives 3300 s for 3600, 301 s for 601 and 30 s for 60. The end itself no longer
// counts as usable.
void TestOAuth::lifetimeRule_data()
{
    QTest::addColumn<qint64>("expiresIn");
    QTest::addColumn<qint64>("after"); // seconds after it was obtained, at its second use
    QTest::addColumn<bool>("usable");
    QTest::newRow("1 h, just before the margin") << qint64(3600) << qint64(3299) << true;
    QTest::newRow("1 h, at the margin") << qint64(3600) << qint64(3300) << false;
    QTest::newRow("1 h, expired") << qint64(3600) << qint64(4000) << false;
    // At 600 s the two parts of the rule meet: 600 - 300 and 600 / 2 are both 300.
    QTest::newRow("10 min, before 5 min") << qint64(600) << qint64(299) << true;
    QTest::newRow("10 min, at 5 min") << qint64(600) << qint64(300) << false;
    QTest::newRow("10:01, after half") << qint64(601) << qint64(300) << true;
    QTest::newRow("10:01, at the margin") << qint64(601) << qint64(301) << false;
    // Half of 599 is 299.5 and is rounded down, so 298 is still inside and 299 is not.
    QTest::newRow("9:59, before half") << qint64(599) << qint64(298) << true;
    QTest::newRow("9:59, at half") << qint64(599) << qint64(299) << false;
    QTest::newRow("1 min, before half") << qint64(60) << qint64(29) << true;
    QTest::newRow("1 min, at half") << qint64(60) << qint64(30) << false;
    // Without a known lifetime a second use is refused even one second later.
    QTest::newRow("unknown lifetime") << qint64(-1) << qint64(1) << false;
    // A time before the token was obtained says nothing about its age, so the token counts as not
    // usable instead of as very fresh.
    QTest::newRow("clock set back") << qint64(3600) << qint64(-10) << false;
}

// Walks one token through its states: none yet, obtained, used once, and then the row's time
// later.
void TestOAuth::lifetimeRule()
{
    QFETCH(qint64, expiresIn);
    QFETCH(qint64, after);
    QFETCH(bool, usable);
    qint64 now = 1'800'000'000;
    // The clock is passed in as a function that reads now by reference, so changing the variable
    // moves the time without waiting.
    OAuth::TokenLifetime lifetime([&now] { return now; });
    QVERIFY(!lifetime.usable());
    lifetime.obtained(expiresIn);
    QCOMPARE(lifetime.obtainedAt(), qint64(1'800'000'000));
    QVERIFY(lifetime.usable());
    // The time limit applies from the first use on. Without this call the token would stay usable
    // whatever the clock says, and the rows expecting false would fail.
    lifetime.markUsed();
    now += after;
    QCOMPARE(lifetime.usable(), usable);
}

// The first use is free of the time limit, so a very short lifetime can't lead to fetching tokens
// that are thrown away unused. Each lifetime here is long over after 3600 s, and yet one use is
// allowed.
void TestOAuth::justObtainedUsedOnce()
{
    // A token that lives 2 s, or none at all, is still used once: even if
    // its use comes after its end.
    for (const qint64 expiresIn : {qint64(2), qint64(-1), qint64(0)}) {
        qint64 now = 1000;
        OAuth::TokenLifetime lifetime([&now] { return now; });
        lifetime.obtained(expiresIn);
        now += 3600;
        QVERIFY(lifetime.usable());
        lifetime.markUsed();
        QVERIFY(!lifetime.usable());
    }
    // useFor() gives the usable span by itself: 3600 - 300 = 3300, and 599 / 2 rounded down is
    // 299.
    QCOMPARE(OAuth::TokenLifetime::useFor(3600), qint64(3300));
    QCOMPARE(OAuth::TokenLifetime::useFor(599), qint64(299));
}

// restore() takes the time the token was obtained, its lifetime and whether it has been used, so a
// token brought back from storage follows the same rule as a fresh one.
void TestOAuth::restoredToken()
{
    qint64 now = 50'000;
    OAuth::TokenLifetime lifetime([&now] { return now; });
    lifetime.restore(49'000, 3600, true); // used, 1000 s old, usable until 49'000 + 3300
    QVERIFY(lifetime.usable());
    QCOMPARE(lifetime.useUntil(), qint64(52'300));
    // Exactly at useUntil() the token is no longer usable: the limit is exclusive.
    now = 52'300;
    QVERIFY(!lifetime.usable());
    // Its span ended at 40'000 + 3300 = 43'300, long before the current 52'300, but as it was not
    // used the one free use remains.
    lifetime.restore(40'000, 3600, false); // kept but never used: used once
    QVERIFY(lifetime.usable());
}

QTEST_GUILESS_MAIN(TestOAuth)
#include "tst_oauth.moc"
