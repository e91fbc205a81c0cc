// The POP3 client against the private Dovecot of the test scripts: POP3 with
// STLS, POP3S, certificate checks, a refused connection and a bad password.
// Uses its own login (the sixth of ORDENIX_TEST_USERS) so that it can run
// beside the other suites.
#include "Pop3TestUtil.h"
#include "TestServices.h"
#include "pop3/Pop3Client.h"

#include <QTcpServer>
#include <QtTest>

// Runs Pop3Client through real sessions and checks what the client reports against what the server
// holds. initTestCase looks up the server once and picks the login; init then runs before every
// test function and data row, restoring the CA file and emptying the mailbox, so a test may change
// either. The tests fill a new client through configure, attach a ClientRecord before connecting
// and drive the session with the blocking Sync helpers. The assertions then compare the recorded
// signals, the client's state and, for the archive session, the mailbox itself.
class TestPop3Dovecot : public QObject
{
    Q_OBJECT

    TestServices::Dovecot server;
    QString user;

    // Sets everything a session needs except the TLS mode, which follows from the port passed in.
    // A test that wants another value sets it after this call, as wrongPassword does.
    void configure(Pop3Client &client, int port)
    {
        client.setHostName(server.host);
        client.setPort(port);
        client.setLoginName(user);
        client.setPassword(server.password);
        client.setTimeoutMs(kHangGuardMs);
    }

private slots:
    void initTestCase()
    {
        const auto found = TestServices::dovecot();
        // A skip in initTestCase skips all test functions, so none of them sees an unset server.
        if (!found)
            QSKIP("no test Dovecot (ORDENIX_TEST_POP3_PORT unset): run through test.sh");
        server = *found;
        // Guards the at(5) below, which needs at least six entries.
        QVERIFY(server.users.size() >= 6);
        user = server.users.at(5);
    }

    void init()
    {
        // Undoes the CA file that untrustedCertificate leaves in the environment of the process.
        qputenv("ORDENIX_CA_FILE", server.caFile.toLocal8Bit());
        QVERIFY(TestServices::clearMailbox(server, user));
    }

    void archiveSession_data()
    {
        QTest::addColumn<bool>("implicitTls");
        QTest::newRow("POP3 with STLS") << false;
        QTest::newRow("POP3S") << true;
    }

    // Log in over TLS, read every message back byte for byte, delete them,
    // quit: the mailbox is empty afterwards.
    void archiveSession()
    {
        QFETCH(bool, implicitTls);
        // List order gives the message numbers 1 to 3. The first has a line that begins with a
        // dot, the second one line of 200,000 bytes, the third bytes that are not valid UTF-8.
        const QList<QByteArray> messages = {
            "From: =?utf-8?Q?J=C3=BCrgen?= <j@example.org>\r\nSubject: first\r\n"
            "Date: Wed, 9 Dec 2026 08:00:00 +0000\r\n\r\nHello\r\n.dot line\r\n",
            "Subject: second\r\n\r\n" + QByteArray(200000, 'x') + "\r\n",
            "Subject: caf\xe9\r\n\r\nLatin-1 \xfc\r\n",
        };
        for (const QByteArray &m : messages)
            QVERIFY(TestServices::putMessage(server, user, m));

        Pop3Client client;
        ClientRecord record(client);
        configure(client, implicitTls ? server.pop3sPort : server.port);
        QVERIFY(Sync::connectToServer(client) > 0);
        QVERIFY(client.isEncrypted());
        // value(0) yields an empty string when nothing was recorded, so the check fails instead of
        // reading past the list.
        QVERIFY2(record.packets.value(0).startsWith("+OK"), qPrintable(record.packets.value(0)));
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        QCOMPARE(client.messageCount(), 3);

        client.setCurrentMessage(1);
        QVERIFY(Sync::retrieve(client));
        QCOMPARE(client.senderText(), QString::fromUtf8("J\xc3\xbcrgen <j@example.org>"));
        QCOMPARE(client.subjectText(), QStringLiteral("first"));
        QCOMPARE(client.dateText(), QStringLiteral("Wed, 9 Dec 2026 08:00:00 +0000"));
        QCOMPARE(client.bodyText(), QStringLiteral("Hello\r\n.dot line\r\n"));
        client.setCurrentMessage(2);
        QVERIFY(Sync::retrieve(client));
        QCOMPARE(client.bodyText(), QString(200000, u'x') + QStringLiteral("\r\n"));
        client.setCurrentMessage(3);
        QVERIFY(Sync::retrieve(client));
        QCOMPARE(client.subjectText(), QString::fromLatin1("caf\xe9"));

        // POP3 removes marked messages only when the session ends with QUIT, so the mailbox is
        // counted after quit.
        QVERIFY(Sync::deleteMessages(client, 1, 3));
        Sync::quit(client);
        QVERIFY(!client.inSession());
        QVERIFY(record.errors.isEmpty());
        QCOMPARE(TestServices::mailboxCount(server, user), 0);
    }

    void untrustedCertificate_data()
    {
        QTest::addColumn<bool>("implicitTls");
        QTest::newRow("POP3 with STLS") << false;
        QTest::newRow("POP3S") << true;
    }

    // A certificate from a CA we do not trust ends the check before the login.
    void untrustedCertificate()
    {
        QFETCH(bool, implicitTls);
        qputenv("ORDENIX_CA_FILE", TestServices::unrelatedCa().toLocal8Bit());
        Pop3Client client;
        ClientRecord record(client);
        configure(client, implicitTls ? server.pop3sPort : server.port);
        // A result above 0 means connected; a rejected certificate must show up in tlsErrors
        // alone, not in errors.
        QVERIFY(Sync::connectToServer(client) <= 0);
        QCOMPARE(record.tlsErrors.size(), 1);
        QVERIFY(record.errors.isEmpty());
        QVERIFY(!client.inSession());
    }

    void wrongPassword()
    {
        Pop3Client client;
        ClientRecord record(client);
        configure(client, server.port);
        client.setPassword(QStringLiteral("not the password"));
        // Connecting still succeeds, because the password is not used until the login.
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(record.sessionFailed, 1);
        QCOMPARE(record.statReceived, 0);
        // The refusal is reported as received (the QUIT reply may follow it).
        const auto refusal = std::find_if(record.packets.cbegin(), record.packets.cend(),
                                          [](const QString &p) { return p.startsWith("-ERR"); });
        QVERIFY(refusal != record.packets.cend());
        QVERIFY(refusal->endsWith("\r\n"));
        // The session may end after loginAndCount returns, so this keeps the event loop running
        // while it waits.
        QTRY_VERIFY_WITH_TIMEOUT(!client.inSession(), kHangGuardMs);
    }

    void refused()
    {
        QTcpServer probe;
        // Port 0 lets the system choose a free port. The number is read before close, after which
        // nothing listens there and the connection is refused.
        QVERIFY(probe.listen(QHostAddress(server.host), 0));
        const int freePort = probe.serverPort();
        probe.close();
        Pop3Client client;
        ClientRecord record(client);
        configure(client, freePort);
        QVERIFY(Sync::connectToServer(client) <= 0);
        QCOMPARE(record.errors, QList<int>{61});
    }
};

QTEST_GUILESS_MAIN(TestPop3Dovecot)
#include "tst_pop3_dovecot.moc"
