// Sign-in with an access token over POP3 AUTH, without a server: the
// mechanism chosen from CAPA, the first responses (against the examples the
// standards give, their base64 written out), the AUTH command lines, and
// what a failure challenge says.
#include "pop3/Pop3Sasl.h"

#include <QtTest>

using Pop3Sasl::Mechanism;
Q_DECLARE_METATYPE(Mechanism)

class TestPop3Sasl : public QObject
{
    Q_OBJECT
private slots:
    void chooseMechanism_data();
    void chooseMechanism();
    void xoauth2Response();
    void oauthBearerResponse_data();
    void oauthBearerResponse();
    void escapeAuthzid_data();
    void escapeAuthzid();
    void authCommandLines();
    void firstResponse();
    void isContinuation_data();
    void isContinuation();
    void failureChallengeAnswer();
    void readFailureChallenge_data();
    void readFailureChallenge();
    void refusalReasonHidesToken();
};

void TestPop3Sasl::chooseMechanism_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<Mechanism>("configured");
    QTest::addColumn<Mechanism>("chosen");

    const QByteArray both = "SASL PLAIN XOAUTH2 OAUTHBEARER";
    QTest::newRow("both, no preference") << both << Mechanism::None << Mechanism::OAuthBearer;
    QTest::newRow("both, XOAUTH2 configured") << both << Mechanism::XOAuth2 << Mechanism::XOAuth2;
    QTest::newRow("both, OAUTHBEARER configured") << both << Mechanism::OAuthBearer << Mechanism::OAuthBearer;
    QTest::newRow("XOAUTH2 only, OAUTHBEARER configured")
        << QByteArray("SASL PLAIN XOAUTH2") << Mechanism::OAuthBearer << Mechanism::XOAuth2;
    QTest::newRow("OAUTHBEARER only, XOAUTH2 configured")
        << QByteArray("SASL OAUTHBEARER") << Mechanism::XOAuth2 << Mechanism::OAuthBearer;
    QTest::newRow("XOAUTH2 only") << QByteArray("SASL XOAUTH2") << Mechanism::None << Mechanism::XOAuth2;
    QTest::newRow("neither") << QByteArray("SASL PLAIN LOGIN") << Mechanism::XOAuth2 << Mechanism::None;
    QTest::newRow("no mechanisms") << QByteArray("SASL") << Mechanism::None << Mechanism::None;
    QTest::newRow("lower case, extra blanks, CRLF")
        << QByteArray("sasl  plain\txoauth2 \r\n") << Mechanism::None << Mechanism::XOAuth2;
    QTest::newRow("not a SASL line")
        << QByteArray("IMPLEMENTATION XOAUTH2 OAUTHBEARER") << Mechanism::None << Mechanism::None;
    QTest::newRow("a longer name is not the mechanism")
        << QByteArray("SASL XOAUTH2-PLUS OAUTHBEARERX") << Mechanism::None << Mechanism::None;
    QTest::newRow("empty") << QByteArray() << Mechanism::None << Mechanism::None;
}

void TestPop3Sasl::chooseMechanism()
{
    QFETCH(QByteArray, line);
    QFETCH(Mechanism, configured);
    QFETCH(Mechanism, chosen);
    QCOMPARE(Pop3Sasl::chooseMechanism(line, configured), chosen);
}

void TestPop3Sasl::xoauth2Response()
{
    // The usual published example of the mechanism.
    QCOMPARE(Pop3Sasl::xoauth2Response(QStringLiteral("someuser@example.com"),
                                       QStringLiteral("vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
             QByteArray("dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB2RjlkZnQ0cW1UYzJOdmIzUmxja0"
                        "JoZEhSaGRtbHpkR0V1WTI5dENnAQE="));
    // Decoded, the exact bytes.
    QCOMPARE(QByteArray::fromBase64(Pop3Sasl::xoauth2Response(QStringLiteral("a"), QStringLiteral("b"))),
             QByteArray("user=a\x01" "auth=Bearer b\x01\x01"));
}

void TestPop3Sasl::oauthBearerResponse_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("expected");

    // RFC 7628, section 4.1.
    QTest::newRow("RFC 7628 example")
        << QStringLiteral("user@example.com") << QStringLiteral("server.example.com") << 143
        << QStringLiteral("vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==")
        << QByteArray("bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9"
                      "QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
    // "n,a=a=3Db=2Cc@example.com,..."
    QTest::newRow("',' and '=' escaped")
        << QStringLiteral("a=b,c@example.com") << QStringLiteral("pop.example.com") << 995
        << QStringLiteral("tok")
        << QByteArray("bixhPWE9M0RiPTJDY0BleGFtcGxlLmNvbSwBaG9zdD1wb3AuZXhhbXBsZS5jb20BcG9ydD05OTUBYXV0aD1C"
                      "ZWFyZXIgdG9rAQE=");
    // "n,,..."
    QTest::newRow("no login") << QString() << QStringLiteral("pop.example.com") << 110
                              << QStringLiteral("tok")
                              << QByteArray("biwsAWhvc3Q9cG9wLmV4YW1wbGUuY29tAXBvcnQ9MTEwAWF1dGg9QmVhcmVyIHRvawEB");
}

void TestPop3Sasl::oauthBearerResponse()
{
    QFETCH(QString, login);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, token);
    QFETCH(QByteArray, expected);
    QCOMPARE(Pop3Sasl::oauthBearerResponse(login, host, quint16(port), token), expected);
}

void TestPop3Sasl::escapeAuthzid_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QByteArray>("escaped");
    QTest::newRow("plain") << QStringLiteral("user@example.com") << QByteArray("user@example.com");
    QTest::newRow("comma") << QStringLiteral("a,b") << QByteArray("a=2Cb");
    QTest::newRow("equals") << QStringLiteral("a=b") << QByteArray("a=3Db");
    QTest::newRow("an escape's look-alike") << QStringLiteral("=2C") << QByteArray("=3D2C");
    QTest::newRow("several") << QStringLiteral(",,==") << QByteArray("=2C=2C=3D=3D");
    QTest::newRow("UTF-8") << QStringLiteral("j\u00f6rg,x") << QByteArray("j\xc3\xb6rg=2Cx");
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestPop3Sasl::escapeAuthzid()
{
    QFETCH(QString, login);
    QFETCH(QByteArray, escaped);
    QCOMPARE(Pop3Sasl::escapeAuthzid(login), escaped);
}

void TestPop3Sasl::authCommandLines()
{
    // The response goes on a line of its own after the server's "+ ",
    // however short it is.
    for (const QByteArray &response : {QByteArray("dG9r"), QByteArray(240, 'A'), QByteArray(4000, 'A')}) {
        QCOMPARE(Pop3Sasl::authCommandLines(Mechanism::XOAuth2, response),
                 (QByteArrayList{"AUTH XOAUTH2", response}));
        QCOMPARE(Pop3Sasl::authCommandLines(Mechanism::OAuthBearer, response),
                 (QByteArrayList{"AUTH OAUTHBEARER", response}));
    }
}

void TestPop3Sasl::firstResponse()
{
    const QString login = QStringLiteral("a,b"), host = QStringLiteral("mail.example.org");
    const QString token = QStringLiteral("tok");
    QCOMPARE(Pop3Sasl::firstResponse(Mechanism::XOAuth2, login, host, 995, token),
             Pop3Sasl::xoauth2Response(login, token));
    QCOMPARE(Pop3Sasl::firstResponse(Mechanism::OAuthBearer, login, host, 995, token),
             Pop3Sasl::oauthBearerResponse(login, host, 995, token));
    QVERIFY(Pop3Sasl::firstResponse(Mechanism::None, login, host, 995, token).isEmpty());
}

void TestPop3Sasl::isContinuation_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("continuation");
    QTest::newRow("plus, CRLF") << QByteArray("+\r\n") << true;
    QTest::newRow("plus, LF") << QByteArray("+\n") << true;
    QTest::newRow("plus alone") << QByteArray("+") << true;
    QTest::newRow("empty challenge") << QByteArray("+ \r\n") << true;
    QTest::newRow("challenge") << QByteArray("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n") << true;
    QTest::newRow("+OK") << QByteArray("+OK\r\n") << false;
    QTest::newRow("+OK with text") << QByteArray("+OK signed in\r\n") << false;
    QTest::newRow("-ERR") << QByteArray("-ERR no\r\n") << false;
    QTest::newRow("plus then a word") << QByteArray("+x\r\n") << false;
    QTest::newRow("blank first") << QByteArray(" + \r\n") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestPop3Sasl::isContinuation()
{
    QFETCH(QByteArray, line);
    QTEST(Pop3Sasl::isContinuation(line), "continuation");
}

void TestPop3Sasl::failureChallengeAnswer()
{
    QCOMPARE(Pop3Sasl::failureChallengeAnswer(Mechanism::XOAuth2), QByteArray());
    QCOMPARE(Pop3Sasl::failureChallengeAnswer(Mechanism::OAuthBearer), QByteArray("AQ=="));
    QCOMPARE(QByteArray::fromBase64(Pop3Sasl::failureChallengeAnswer(Mechanism::OAuthBearer)),
             QByteArray("\x01"));
}

void TestPop3Sasl::readFailureChallenge_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("decoded");
    QTest::addColumn<QString>("reason");

    // RFC 7628, section 4.3's challenge.
    QTest::newRow("RFC 7628 example")
        << QByteArray("+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZp"
                      "Z3VyYXRpb24iOiJodHRwczovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9uIn0=\r\n")
        << true
        << QStringLiteral("the server refused the access token (status \"invalid_token\", scope \"example_scope\")");
    // {"status":"401","schemes":"bearer mac","scope":"https://mail.example.com/"}
    QTest::newRow("XOAUTH2 style")
        << QByteArray("+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIG1hYyIsInNjb3BlIjoiaHR0cHM6Ly9tYWlsLmV4YW1wbGUuY29tLyJ9")
        << true
        << QStringLiteral("the server refused the access token (status \"401\", schemes \"bearer mac\", "
                          "scope \"https://mail.example.com/\")");
    QTest::newRow("empty object") << QByteArray("+ e30=") << true
                                  << QStringLiteral("the server refused the access token");
    QTest::newRow("JSON but not an object") << QByteArray("+ WzEsMl0=") << false
                                            << QStringLiteral("the server refused the access token (its answer could not be read)");
    QTest::newRow("not base64") << QByteArray("+ {not base64}") << false
                                << QStringLiteral("the server refused the access token (its answer could not be read)");
    QTest::newRow("base64 of no JSON") << QByteArray("+ aGVsbG8=") << false
                                       << QStringLiteral("the server refused the access token (its answer could not be read)");
    QTest::newRow("not a challenge") << QByteArray("-ERR no") << false
                                     << QStringLiteral("the server refused the access token (its answer could not be read)");
}

void TestPop3Sasl::readFailureChallenge()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, decoded);
    QFETCH(QString, reason);
    const Pop3Sasl::Refusal refusal = Pop3Sasl::readFailureChallenge(line);
    QCOMPARE(refusal.decoded, decoded);
    QCOMPARE(Pop3Sasl::refusalReason(refusal, QStringLiteral("unused-token")), reason);
}

void TestPop3Sasl::refusalReasonHidesToken()
{
    // {"status":"invalid_token \u0007 secret-token-1","scope":"mail"}: a server
    // that repeats the token, with a control character.
    const QByteArray line = "+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIFx1MDAwNyBzZWNyZXQtdG9rZW4tMSIsInNjb3BlIjoibWFpbCJ9";
    const Pop3Sasl::Refusal refusal = Pop3Sasl::readFailureChallenge(line);
    QVERIFY(refusal.decoded);
    const QString reason = Pop3Sasl::refusalReason(refusal, QStringLiteral("secret-token-1"));
    QVERIFY(!reason.contains(QStringLiteral("secret-token-1")));
    QCOMPARE(reason, QStringLiteral("the server refused the access token (status \"invalid_token   ...\", scope \"mail\")"));

    // A long answer is cut.
    Pop3Sasl::Refusal longOne;
    longOne.decoded = true;
    longOne.status = QString(500, u'x');
    QVERIFY(Pop3Sasl::refusalReason(longOne, QString()).size() < 300);
}

QTEST_GUILESS_MAIN(TestPop3Sasl)
#include "tst_pop3_sasl.moc"
