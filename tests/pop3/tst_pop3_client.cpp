// The POP3 client against the scripted fake server: session flow, refusals,
// broken connections, time-outs, message texts, TLS and prefetch.
#include "FakePop3Server.h"
#include "Pop3TestUtil.h"
#include "TestServices.h"
#include "pop3/Pop3Client.h"

#include <QTcpServer>
#include <QThread>
#include <QtTest>

namespace {

QByteArray mail(int i)
{
    return "From: Sender " + QByteArray::number(i) + " <s" + QByteArray::number(i)
           + "@example.org>\r\nSubject: message " + QByteArray::number(i)
           + "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\n\r\nbody of message "
           + QByteArray::number(i) + "\r\n";
}

QList<QByteArray> mailbox(int n)
{
    QList<QByteArray> out;
    for (int i = 1; i <= n; ++i)
        out << mail(i);
    return out;
}

int indexOf(const QList<QByteArray> &commands, const QByteArray &command)
{
    return int(commands.indexOf(command));
}

// A message of exactly `bytes` bytes (at least a few hundred): the headers of
// mail(i) and a body of plain lines.
QByteArray sizedMail(int i, qsizetype bytes)
{
    const QByteArray number = QByteArray::number(i);
    QByteArray m = "From: Sender " + number + " <s" + number + "@example.org>\r\nSubject: message "
                   + number + "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\n\r\n";
    const QByteArray line = "line of message " + number + ", filled up to the wanted size\r\n";
    m.reserve(bytes);
    while (m.size() + line.size() + 2 <= bytes)
        m += line;
    m += QByteArray(bytes - m.size() - 2, 'x') + "\r\n";
    return m;
}

QString bodyOf(const QByteArray &message)
{
    return QString::fromLatin1(message.mid(message.indexOf("\r\n\r\n") + 4));
}

// The message number of a "RETR n" command line, 0 for any other command.
int retrNumber(const QByteArray &line)
{
    return line.startsWith("RETR ") ? line.mid(5).toInt() : 0;
}

} // namespace

class TestPop3Client : public QObject
{
    Q_OBJECT

    FakePop3Server *server = nullptr;

    void configure(Pop3Client &client)
    {
        client.setHostName(QStringLiteral("127.0.0.1"));
        client.setPort(server->port());
        client.setLoginName(QStringLiteral("user"));
        client.setPassword(QStringLiteral("secret"));
        client.setTimeoutMs(kHangGuardMs);
        // The fake server speaks plain POP3 unless a test turns TLS on.
        client.setAllowUnencryptedLogin(true);
    }

private slots:
    void init()
    {
        qunsetenv("ORDENIX_CA_FILE");
        qunsetenv("ORDENIX_POP3S_PORT");
        server = new FakePop3Server(this);
        QVERIFY(server->listen());
    }

    void cleanup()
    {
        delete server;
        server = nullptr;
    }

    // A whole check: greeting and login replies as received, the count, every
    // message retrieved in order, deleted, and the deletions applied at QUIT.
    void fullSession()
    {
        server->setMessages(mailbox(12));
        Pop3Client client;
        ClientRecord record(client);
        configure(client);

        QVERIFY(client.connectToServer() > 0);
        QVERIFY(client.inSession());
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        QCOMPARE(record.sessionFailed, 0);
        QVERIFY(record.errors.isEmpty());
        QCOMPARE(client.messageCount(), 12);
        // The greeting, CAPA, USER and PASS status lines, exactly as sent.
        QVERIFY(record.packets.size() >= 4);
        QCOMPARE(record.packets.mid(0, 4),
                 (QStringList{"+OK fake POP3 ready\r\n", "+OK capability list follows\r\n",
                              "+OK\r\n", "+OK logged in\r\n"}));

        for (int i = 1; i <= 12; ++i) {
            client.setCurrentMessage(i);
            QVERIFY2(client.retrieve(), qPrintable(QString::number(i)));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
            QCOMPARE(client.senderText(), QStringLiteral("Sender %1 <s%1@example.org>").arg(i));
            QCOMPARE(client.dateText(), QStringLiteral("Mon, 7 Dec 2026 10:00:00 +0100"));
            QCOMPARE(client.bodyText(), QStringLiteral("body of message %1\r\n").arg(i));
        }
        for (int i = 1; i <= 12; ++i) {
            client.setCurrentMessage(i);
            QVERIFY(client.deleteMessage());
        }
        QCOMPARE(server->messages().size(), 12);  // nothing gone before QUIT
        client.quit();
        QVERIFY(!client.inSession());
        QVERIFY(server->messages().isEmpty());
        QVERIFY(record.errors.isEmpty());

        // Only status lines were reported, never lines of a multi-line body.
        for (const QString &p : std::as_const(record.packets)) {
            QVERIFY2((p.startsWith("+OK") || p.startsWith("-ERR")) && p.endsWith("\r\n"),
                     qPrintable(p));
        }
        const QList<QByteArray> cmds = server->commands();
        QCOMPARE(server->sessions(), 1);
        QVERIFY(indexOf(cmds, "USER user") < indexOf(cmds, "PASS secret"));
        QVERIFY(indexOf(cmds, "PASS secret") < indexOf(cmds, "STAT"));
        int lastRetr = -1;
        for (int i = 1; i <= 12; ++i) {
            const int at = indexOf(cmds, "RETR " + QByteArray::number(i));
            QVERIFY2(at > lastRetr, qPrintable(QString::number(i)));
            lastRetr = at;
            QCOMPARE(cmds.count("RETR " + QByteArray::number(i)), 1);
            QCOMPARE(cmds.count("DELE " + QByteArray::number(i)), 1);
        }
        QCOMPARE(cmds.last(), QByteArray("QUIT"));
    }

    void deleteMessagesAtOnce()
    {
        server->setMessages(mailbox(5));
        server->failDele(4);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), 5);
        QVERIFY(client.deleteMessages(1, 3));
        QVERIFY(!client.deleteMessages(4, 5));  // one refusal fails the call
        client.quit();
        QCOMPARE(server->messages(), QList<QByteArray>{mail(4)});  // only the refused one stays
        QCOMPARE(server->commands().count("DELE 5"), 1);
    }

    // abort() leaves without QUIT: by the protocol nothing is deleted.
    void abortDeletesNothing()
    {
        server->setMessages(mailbox(3));
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QVERIFY(client.deleteMessages(1, 3));
        client.abort();
        QVERIFY(!client.inSession());
        QTRY_COMPARE_WITH_TIMEOUT(server->commands().last(), QByteArray("DELE 3"), kHangGuardMs);
        QVERIFY(!server->commands().contains("QUIT"));
        QCOMPARE(server->messages().size(), 3);
    }

    void loginRefused_data()
    {
        QTest::addColumn<QByteArray>("refused");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QList<QByteArray>>("neverSent");
        QTest::newRow("USER") << QByteArray("USER") << QByteArray("-ERR no such mailbox\r\n")
                              << QList<QByteArray>{"PASS secret", "STAT"};
        QTest::newRow("PASS") << QByteArray("PASS")
                              << QByteArray("-ERR [AUTH] Authentication failed.\r\n")
                              << QList<QByteArray>{"STAT"};
        QTest::newRow("STAT") << QByteArray("STAT") << QByteArray("-ERR mailbox locked\r\n")
                              << QList<QByteArray>{"RETR 1"};
        QTest::newRow("STAT without a count")
            << QByteArray("STAT") << QByteArray("+OK what count?\r\n")
            << QList<QByteArray>{"RETR 1"};
    }

    // A refusal of USER, PASS or STAT ends the check with QUIT: no count
    // event, nothing later is sent, the refusal is reported as received.
    void loginRefused()
    {
        QFETCH(QByteArray, refused);
        QFETCH(QByteArray, reply);
        QFETCH(QList<QByteArray>, neverSent);
        server->setMessages(mailbox(2));
        server->setReply(refused, reply);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(record.sessionFailed, 1);
        QCOMPARE(record.statReceived, 0);
        QVERIFY(record.packets.contains(QString::fromLatin1(reply)));
        QTRY_VERIFY_WITH_TIMEOUT(!client.inSession(), kHangGuardMs);
        const QList<QByteArray> cmds = server->commands();
        QCOMPARE(cmds.last(), QByteArray("QUIT"));
        for (const QByteArray &c : neverSent)
            QVERIFY2(!cmds.contains(c), c.constData());
        client.setCurrentMessage(1);
        QVERIFY(!client.retrieve());
        QVERIFY(record.errors.isEmpty());
    }

    // A login or password with a line break would put a command of its own
    // on the wire: refused before anything is sent.
    void lineBreakInCredentials()
    {
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setPassword(QStringLiteral("secret\r\nDELE 1"));
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(record.sessionFailed, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!client.inSession(), kHangGuardMs);
        for (const QByteArray &c : server->commands())
            QVERIFY2(!c.startsWith("PASS") && !c.startsWith("DELE"), c.constData());
    }

    void greetingRefused()
    {
        server->setGreeting("-ERR too busy\r\n");
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() <= 0);
        QCOMPARE(record.packets, QStringList{"-ERR too busy\r\n"});
        QVERIFY(!client.inSession());
    }

    void connectFails_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("error");
        QTest::newRow("refused") << QStringLiteral("127.0.0.1") << 61;
        QTest::newRow("host not found") << QStringLiteral("no-such-host.invalid") << 1001;
    }

    // Socket failures arrive as the keys of the network error table.
    void connectFails()
    {
        QFETCH(QString, host);
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 freePort = probe.serverPort();
        probe.close();
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setHostName(host);
        client.setPort(freePort);
        QVERIFY(client.connectToServer() <= 0);
        QTEST(record.errors.value(0), "error");
        QCOMPARE(record.errors.size(), 1);
        QVERIFY(!client.inSession());
    }

    void droppedConnection_data()
    {
        QTest::addColumn<QByteArray>("dropOn");
        QTest::addColumn<int>("dropInRetr");
        QTest::addColumn<int>("retrievable");  // messages that still arrive whole
        QTest::newRow("in the middle of message 3") << QByteArray() << 3 << 2;
        QTest::newRow("in the middle of message 1") << QByteArray() << 1 << 0;
        QTest::newRow("at RETR 2") << QByteArray("RETR") << 0 << 0;
    }

    // A connection that breaks during retrieval fails that retrieve and every
    // later one; messages that arrived whole before it stay readable; nothing
    // is deleted and no second session is opened.
    void droppedConnection()
    {
        QFETCH(QByteArray, dropOn);
        QFETCH(int, dropInRetr);
        QFETCH(int, retrievable);
        server->setMessages(mailbox(5));
        if (dropInRetr)
            server->dropInRetr(dropInRetr);
        if (!dropOn.isEmpty())
            server->dropOn(dropOn);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        for (int i = 1; i <= 5; ++i) {
            client.setCurrentMessage(i);
            const bool ok = client.retrieve();
            QCOMPARE(ok, i <= retrievable);
            if (ok)
                QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
            else
                QVERIFY(client.headerText().isEmpty() && client.bodyText().isEmpty());
        }
        QCOMPARE(record.errors, QList<int>{54});
        QVERIFY(!client.inSession());
        client.setCurrentMessage(1);
        QVERIFY(!client.deleteMessage());
        client.quit();
        QCOMPARE(server->messages().size(), 5);
        QCOMPARE(server->sessions(), 1);
    }

    // -ERR on a RETR fails only that retrieve, even when the RETR went out
    // ahead of time; the session goes on.
    void retrRefused()
    {
        server->setMessages(mailbox(6));
        server->failRetr(3);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        for (int i = 1; i <= 6; ++i) {
            client.setCurrentMessage(i);
            QCOMPARE(client.retrieve(), i != 3);
        }
        QVERIFY(client.inSession());
        QVERIFY(record.errors.isEmpty());
        client.quit();
    }

    void timeout_data()
    {
        QTest::addColumn<QByteArray>("stall");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<bool>("counts");
        QTest::newRow("greeting") << QByteArray("GREETING") << false << false;
        QTest::newRow("CAPA") << QByteArray("CAPA") << false << false;
        QTest::newRow("PASS") << QByteArray("PASS") << true << false;
        QTest::newRow("STAT") << QByteArray("STAT") << true << false;
        QTest::newRow("RETR") << QByteArray("RETR") << true << true;
    }

    // A server that stops answering ends the check with WSAError 60.
    void timeout()
    {
        QFETCH(QByteArray, stall);
        QFETCH(bool, connects);
        QFETCH(bool, counts);
        server->setMessages(mailbox(2));
        server->stallOn(stall);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setTimeoutMs(300);
        const int socket = client.connectToServer();
        QCOMPARE(socket > 0, connects);
        if (connects) {
            loginAndCount(client, record);
            QCOMPARE(record.statReceived, counts ? 1 : 0);
            if (counts) {
                client.setCurrentMessage(1);
                QVERIFY(!client.retrieve());
            }
        }
        QCOMPARE(record.errors, QList<int>{60});
        QVERIFY(!client.inSession());
        QCOMPARE(server->sessions(), 1);
    }

    // A caller that keeps the event loop busy for longer than the time-out
    // (a long parse) while the replies already wait in the socket does not
    // see a time-out. The server runs in its own thread here, so it answers
    // while this thread is busy.
    void busyCallerIsNoTimeout()
    {
        QThread thread;
        auto *threaded = new FakePop3Server;
        threaded->setMessages(mailbox(20));
        threaded->moveToThread(&thread);
        connect(&thread, &QThread::finished, threaded, &QObject::deleteLater);
        thread.start();
        const auto stop = qScopeGuard([&thread] {
            thread.quit();
            thread.wait();
        });
        bool listening = false;
        QMetaObject::invokeMethod(threaded, [&] { listening = threaded->listen(); },
                                  Qt::BlockingQueuedConnection);
        QVERIFY(listening);

        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setPort(threaded->port());
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        client.setTimeoutMs(200);
        for (int i = 1; i <= 20; ++i) {
            client.setCurrentMessage(i);
            QVERIFY2(client.retrieve(), qPrintable(QString::number(i)));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
            if (i % 5 == 1)
                QThread::msleep(500);  // busy, no event processing
        }
        QVERIFY(record.errors.isEmpty());
        client.quit();
    }

    void messageTexts_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("date");

        QTest::newRow("dot-stuffing")
            << QByteArray("Subject: dots\r\n\r\n.leading dot\r\n..two\r\n.\r\nend\r\n")
            << "Subject: dots\r\n" << ".leading dot\r\n..two\r\n.\r\nend\r\n" << ""
            << "dots" << "";
        QTest::newRow("line of a single dot at the end")
            << QByteArray("Subject: x\r\n\r\nlast\r\n.\r\n") << "Subject: x\r\n"
            << "last\r\n.\r\n" << "" << "x" << "";
        QTest::newRow("bare LF line ends")
            << QByteArray("From: a@b\nSubject: lf\n\nline 1\nline 2\n")
            << "From: a@b\r\nSubject: lf\r\n" << "line 1\r\nline 2\r\n" << "a@b" << "lf" << "";
        QTest::newRow("no final line end")
            << QByteArray("Subject: x\r\n\r\nno end") << "Subject: x\r\n" << "no end\r\n" << ""
            << "x" << "";
        QTest::newRow("no empty line: all header")
            << QByteArray("From: a@b\r\nSubject: only\r\n")
            << "From: a@b\r\nSubject: only\r\n" << "" << "a@b" << "only" << "";
        QTest::newRow("empty body") << QByteArray("Subject: e\r\n\r\n") << "Subject: e\r\n" << ""
                                    << "" << "e" << "";
        QTest::newRow("empty line first") << QByteArray("\r\nbody only\r\n") << ""
                                          << "body only\r\n" << "" << "" << "";
        QTest::newRow("UTF-8") << QByteArray("Subject: Gr\xc3\xbc\xc3\x9f""e\r\n\r\n\xe2\x82\xac 5\r\n")
                               << QString::fromUtf8("Subject: Gr\xc3\xbc\xc3\x9f""e\r\n")
                               << QString::fromUtf8("\xe2\x82\xac 5\r\n") << ""
                               << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f""e") << "";
        QTest::newRow("Latin-1 (not UTF-8)")
            << QByteArray("Subject: caf\xe9\r\n\r\n\xfc\xff\x80\r\n")
            << QString::fromLatin1("Subject: caf\xe9\r\n") << QString::fromLatin1("\xfc\xff\x80\r\n")
            << "" << QString::fromLatin1("caf\xe9") << "";
        QTest::newRow("folded fields, any case, first one wins")
            << QByteArray("fROM:  Ann\r\n  <ann@x.org> \r\nSUBJECT:\tpart one\r\n\tpart two\r\n"
                          "date: Tue, 8 Dec 2026 01:02:03 GMT\r\nSubject: second\r\n\r\nb\r\n")
            << "fROM:  Ann\r\n  <ann@x.org> \r\nSUBJECT:\tpart one\r\n\tpart two\r\n"
               "date: Tue, 8 Dec 2026 01:02:03 GMT\r\nSubject: second\r\n"
            << "b\r\n" << "Ann  <ann@x.org>" << "part one\tpart two"
            << "Tue, 8 Dec 2026 01:02:03 GMT";
        QTest::newRow("encoded words in From and Subject, not in Date")
            << QByteArray("From: =?ISO-8859-1?Q?Andr=E9?= <a@x.org>\r\n"
                          "Subject: =?UTF-8?B?w4RwZmVs?= und =?utf-8?q?Birnen_=E2=82=AC?=\r\n"
                          "Date: =?us-ascii?Q?today?=\r\n\r\n")
            << "From: =?ISO-8859-1?Q?Andr=E9?= <a@x.org>\r\n"
               "Subject: =?UTF-8?B?w4RwZmVs?= und =?utf-8?q?Birnen_=E2=82=AC?=\r\n"
               "Date: =?us-ascii?Q?today?=\r\n"
            << "" << QString::fromUtf8("Andr\xc3\xa9 <a@x.org>")
            << QString::fromUtf8("\xc3\x84pfel und Birnen \xe2\x82\xac") << "=?us-ascii?Q?today?=";
    }

    // The texts of a message as they come over the wire.
    void messageTexts()
    {
        QFETCH(QByteArray, message);
        server->setMessages({message});
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), 1);
        client.setCurrentMessage(1);
        QVERIFY(client.retrieve());
        QTEST(client.headerText(), "header");
        QTEST(client.bodyText(), "body");
        QTEST(client.senderText(), "sender");
        QTEST(client.subjectText(), "subject");
        QTEST(client.dateText(), "date");
        client.quit();
    }

    void stls_data()
    {
        QTest::addColumn<QString>("caFile");
        QTest::addColumn<bool>("implicit");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("STLS, trusted CA") << TestServices::fakeServerCa() << false << true;
        QTest::newRow("STLS, unrelated CA") << TestServices::unrelatedCa() << false << false;
        QTest::newRow("STLS, no CA file") << QString() << false << false;
        QTest::newRow("implicit, trusted CA") << TestServices::fakeServerCa() << true << true;
        QTest::newRow("implicit, unrelated CA") << TestServices::unrelatedCa() << true << false;
    }

    // TLS verified against the CA file; on failure the check ends before the
    // login: TLSError, no USER, no PASS.
    void stls()
    {
        QFETCH(QString, caFile);
        QFETCH(bool, implicit);
        QFETCH(bool, trusted);
        server->setMessages(mailbox(1));
        server->enableTls(TestServices::fakeServerCert(), TestServices::fakeServerKey(), implicit);
        if (!caFile.isEmpty())
            qputenv("ORDENIX_CA_FILE", caFile.toLocal8Bit());
        if (implicit)
            qputenv("ORDENIX_POP3S_PORT", QByteArray::number(server->port()));
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setHostName(QStringLiteral("localhost"));

        const int socket = client.connectToServer();
        if (!trusted) {
            QVERIFY(socket <= 0);
            QCOMPARE(record.tlsErrors.size(), 1);
            QVERIFY(!record.tlsErrors.first().isEmpty());
            QVERIFY(record.errors.isEmpty());
            client.sendUser();
            client.sendPassword();
            QCoreApplication::processEvents();
            for (const QByteArray &c : server->commands())
                QVERIFY2(!c.startsWith("USER") && !c.startsWith("PASS"), c.constData());
            QVERIFY(!client.inSession());
            return;
        }
        QVERIFY(socket > 0);
        QVERIFY(client.isEncrypted());
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        client.setCurrentMessage(1);
        QVERIFY(client.retrieve());
        QCOMPARE(client.subjectText(), QStringLiteral("message 1"));
        client.quit();
        QVERIFY(record.tlsErrors.isEmpty());
        // Every command from USER on went over TLS.
        bool seenUser = false;
        for (const auto &r : server->received()) {
            seenUser = seenUser || r.line.startsWith("USER");
            if (seenUser)
                QVERIFY2(r.encrypted, r.line.constData());
        }
        QVERIFY(seenUser);
        if (!implicit)
            QVERIFY(server->commands().contains("STLS"));
    }

    void stlsRefused()
    {
        server->enableTls(TestServices::fakeServerCert(), TestServices::fakeServerKey());
        server->setReply("STLS", "-ERR not today\r\n");
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() <= 0);
        QCOMPARE(record.tlsErrors.size(), 1);
        QVERIFY(record.tlsErrors.first().contains("not today"));
        QVERIFY(!server->commands().contains("USER user"));
    }

    void prefetch_data()
    {
        QTest::addColumn<QList<QByteArray>>("caps");
        QTest::addColumn<int>("retrAfterFirst");
        QTest::newRow("pipelining offered") << QList<QByteArray>{"USER", "PIPELINING"} << 9;
        QTest::newRow("no pipelining") << QList<QByteArray>{"USER"} << 1;
        QTest::newRow("no CAPA") << QList<QByteArray>{} << 1;
    }

    // RETRs go out ahead only to a server that takes pipelined commands, and
    // only a bounded window ahead of the message asked for.
    void prefetch()
    {
        QFETCH(QList<QByteArray>, caps);
        QFETCH(int, retrAfterFirst);
        server->setMessages(mailbox(30));
        server->setCapabilities(caps);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), 30);
        client.setCurrentMessage(1);
        QVERIFY(client.retrieve());
        auto retrs = [&] {
            int n = 0;
            for (const QByteArray &c : server->commands())
                n += c.startsWith("RETR") ? 1 : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(retrs(), retrAfterFirst, kHangGuardMs);
        QTest::qWait(50);  // anything more already sent would show up now
        QCOMPARE(retrs(), retrAfterFirst);
        for (int i = 2; i <= 30; ++i) {
            client.setCurrentMessage(i);
            QVERIFY(client.retrieve());
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
        }
        QCOMPARE(retrs(), 30);
        client.quit();
        QCOMPARE(server->messages().size(), 30);
    }

    void prefetchWindow_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("firstSize");  // 0: the first message is as small as the rest
        QTest::addColumn<int>("maxAhead");   // never more requested beyond the one asked for
        QTest::addColumn<int>("minPeak");    // the lead must at some point exceed this
        // Small messages: the window starts at 8, grows by one with every
        // message taken and stops at 64. Once it is 64, a batch goes out when
        // fewer than 32 are left ahead, and the server reads it at the latest
        // when the caller waits for the first message of that batch: the lead
        // seen then is well above what a 3 MB message allows (below).
        QTest::newRow("small messages") << 200 << 0 << 64 << 21;
        // A 3 MB message first: beyond the first 8, only as many requests as
        // fit 64 MB of that size (21) are in flight.
        QTest::newRow("3 MB message first")
                << 120 << 3 * 1024 * 1024 << (64 * 1024 * 1024) / (3 * 1024 * 1024) << 8;
    }

    // How far the client requests ahead of the message asked for: it starts
    // at 8, grows by one per message taken, never beyond 64, and beyond 8 no
    // more than the largest message seen so far fits into the byte budget.
    // Every RETR the server reads is compared with the message the caller is
    // retrieving at that moment. The server reads late (only while the client
    // waits), so the lead seen is never above the lead at sending: the upper
    // bounds are exact, and a peak above the start window proves growth.
    void prefetchWindow()
    {
        QFETCH(int, count);
        QFETCH(int, firstSize);
        QFETCH(int, maxAhead);
        QFETCH(int, minPeak);
        QList<QByteArray> messages = mailbox(count);
        if (firstSize > 0)
            messages[0] = sizedMail(1, firstSize);
        server->setMessages(messages);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), count);

        int asking = 0;   // the message whose retrieve() runs or ran last
        int peak = 0;     // the largest lead seen
        QList<int> tooFar;  // "RETR m while at i" beyond what the window allows
        QList<int> requested;
        QObject watch;  // ends the connection before the values above go
        connect(server, &FakePop3Server::commandReceived, &watch, [&](const QByteArray &line) {
            const int m = retrNumber(line);
            if (m == 0)
                return;
            requested << m;
            const int lead = m - asking;
            peak = qMax(peak, lead);
            // Before message i is taken the window is 8 + (i - 1), after it 8 + i.
            if (lead > qMin(maxAhead, 8 + asking))
                tooFar << m << asking;
        });

        for (int i = 1; i <= count; ++i) {
            asking = i;
            client.setCurrentMessage(i);
            QVERIFY2(client.retrieve(), qPrintable(QString::number(i)));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
            QCOMPARE(client.bodyText(), bodyOf(messages.at(i - 1)));
        }
        QVERIFY2(tooFar.isEmpty(), qPrintable(QStringLiteral("RETR %1 while at %2")
                                                  .arg(tooFar.value(0))
                                                  .arg(tooFar.value(1))));
        QVERIFY2(peak > minPeak, qPrintable(QString::number(peak)));
        // Every message requested once, in order.
        QList<int> expected;
        for (int i = 1; i <= count; ++i)
            expected << i;
        QCOMPARE(requested, expected);
        client.quit();
        QVERIFY(record.errors.isEmpty());
    }

    // Received messages not yet taken are held to 16 MB: while more is held,
    // no new RETR goes out, even when the window has room; a caller that
    // stops asking makes the client stop requesting. A STAT is written only
    // once every earlier reply is in, so each STAT the client gets answered
    // marks a moment when every requested message has arrived: the commands
    // between two of them are exactly what one step sent, and the bytes held
    // at that moment are known.
    void prefetchHeldBytes()
    {
        constexpr int count = 96;
        constexpr qsizetype size = 1000 * 1000;
        constexpr qsizetype heldBound = 16 * 1024 * 1024;
        QList<QByteArray> messages;
        for (int i = 1; i <= count; ++i)
            messages << sizedMail(i, size);
        server->setMessages(messages);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(client.connectToServer() > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), count);

        qsizetype mark = server->commands().size();
        // Waits until every reply is in; returns the RETRs sent since the last call.
        auto settle = [&](QList<int> &retrs) {
            const int stats = record.statReceived;
            client.requestCount();
            QTRY_COMPARE_WITH_TIMEOUT(record.statReceived, stats + 1, kHangGuardMs);
            const QList<QByteArray> cmds = server->commands();
            QCOMPARE(cmds.last(), QByteArray("STAT"));
            retrs.clear();
            for (qsizetype k = mark; k < cmds.size() - 1; ++k) {
                QVERIFY2(retrNumber(cmds.at(k)) > 0, cmds.at(k).constData());
                retrs << retrNumber(cmds.at(k));
            }
            mark = cmds.size();
        };

        int highest = 0;        // highest message requested so far
        int blockedByBytes = 0; // steps with room in the window but too much held
        bool slept = false;
        QList<int> retrs;
        for (int i = 1; i <= count; ++i) {
            // Held once message i is taken: i+1..highest, all arrived.
            const qsizetype held = qMax(0, highest - i) * size;
            const int window = qMin(64, 8 + i);
            client.setCurrentMessage(i);
            QVERIFY2(client.retrieve(), qPrintable(QString::number(i)));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
            QCOMPARE(client.bodyText(), bodyOf(messages.at(i - 1)));
            settle(retrs);
            if (QTest::currentTestFailed())
                return;
            if (held > heldBound) {
                QVERIFY2(retrs.isEmpty(), qPrintable(QStringLiteral("RETR %1 at %2 with %3 bytes held")
                                                         .arg(retrs.value(0))
                                                         .arg(i)
                                                         .arg(held)));
                if (highest - i < window / 2)
                    ++blockedByBytes;
                if (!slept) {
                    // The caller stops asking for a while: nothing more is requested.
                    slept = true;
                    QTest::qWait(300);
                    settle(retrs);
                    if (QTest::currentTestFailed())
                        return;
                    QVERIFY2(retrs.isEmpty(), qPrintable(QString::number(retrs.value(0))));
                }
            }
            for (int m : std::as_const(retrs)) {
                QVERIFY2(m == highest + 1 || (m == i && highest < i),
                         qPrintable(QStringLiteral("RETR %1 after %2").arg(m).arg(highest)));
                highest = m;
            }
            QVERIFY2(highest - i <= window, qPrintable(QString::number(i)));
        }
        QCOMPARE(highest, count);
        QVERIFY2(blockedByBytes > 0, "the held bytes never stopped a batch");
        client.quit();
        QVERIFY(record.errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPop3Client)
#include "tst_pop3_client.moc"
