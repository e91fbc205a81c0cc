// The POP3 client against the scripted fake server: session flow, refusals,
// broken connections, time-outs, message texts, TLS and prefetch; hostile
// servers (endless, trickling, oversized, lying replies); memory.
#include "FakePop3Server.h"
#include "FakeTransport.h"
#include "Pop3TestUtil.h"
#include "TestServices.h"
#include "pop3/Pop3Client.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <QtTest>

#include <sys/resource.h>

#include <functional>

using Failure = Pop3Client::Failure;
using ServerSetup = std::function<void(FakePop3Server &)>;
Q_DECLARE_METATYPE(ServerSetup)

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

// Where a check ends in the hostile-server cases.
enum Stage { FailsAtConnect, FailsAtCount, ReachesMessages };

// A failure text as the log shows it: a plain fragment.
bool plainFragment(const QString &text)
{
    return !text.isEmpty() && text.at(0).isLower() && !text.endsWith(u'.')
           && !text.contains(QLatin1String("secret"));
}

// Serves a mailbox of messages of the given sizes through a FakeTransport:
// CAPA (PIPELINING only when asked), STAT, LIST (the sizes, or `listed`
// when given), RETR as generated streams, DELE, QUIT. Message bytes: a short
// header, then lines of `fill` characters.
void serveGenerated(FakeTransport &t, const QList<qint64> &sizes, bool pipelining, char fill,
                    const QList<qint64> &listed = {})
{
    t.onCommand = [sizes, pipelining, fill, listed](FakeTransport &srv, const QByteArray &line) {
        if (line == "CAPA") {
            srv.reply(pipelining ? "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n" : "+OK\r\nUSER\r\n.\r\n");
        } else if (line == "STAT") {
            srv.reply("+OK " + QByteArray::number(sizes.size()) + " 0\r\n");
        } else if (line == "LIST") {
            QByteArray out = "+OK\r\n";
            const QList<qint64> &shown = listed.isEmpty() ? sizes : listed;
            for (int i = 0; i < shown.size(); ++i)
                out += QByteArray::number(i + 1) + ' ' + QByteArray::number(shown[i]) + "\r\n";
            srv.reply(out + ".\r\n");
        } else if (line.startsWith("RETR ")) {
            const int n = line.mid(5).toInt();
            const qint64 size = sizes.value(n - 1);
            const QByteArray head = "Subject: message " + QByteArray::number(n) + "\r\n\r\n";
            srv.reply("+OK " + QByteArray::number(size) + " octets\r\n");
            // Lines of 78 characters and CR LF; the last one may be shorter.
            srv.replyStream(size, [head, fill, size](char *data, qint64 offset, qint64 max) {
                for (qint64 i = 0; i < max; ++i) {
                    const qint64 at = offset + i;
                    if (at < head.size()) {
                        data[i] = head[at];
                        continue;
                    }
                    const qint64 col = (at - head.size()) % 80;
                    data[i] = (col == 78 || at == size - 2) ? '\r'
                              : (col == 79 || at == size - 1) ? '\n'
                                                             : fill;
                }
            });
            srv.reply(".\r\n");
        } else {
            srv.reply("+OK\r\n");
        }
    };
}

// Lowers the address-space limit of this process for a while.
class AddressSpaceLimit
{
public:
    explicit AddressSpaceLimit(qint64 headroomBytes)
    {
        if (getrlimit(RLIMIT_AS, &m_old) != 0)
            return;
        const qint64 now = PeakMemory::statusKb("VmSize:") * 1024;
        rlimit lower = m_old;
        lower.rlim_cur = rlim_t(now + headroomBytes);
        m_set = now > 0 && (m_old.rlim_cur == RLIM_INFINITY || lower.rlim_cur < m_old.rlim_cur)
                && setrlimit(RLIMIT_AS, &lower) == 0;
    }
    ~AddressSpaceLimit() { lift(); }
    bool active() const { return m_set; }
    void lift()
    {
        if (m_set)
            setrlimit(RLIMIT_AS, &m_old);
        m_set = false;
    }

private:
    rlimit m_old{};
    bool m_set = false;
};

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

        QVERIFY(Sync::connectToServer(client) > 0);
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
            QVERIFY2(Sync::retrieve(client), qPrintable(QString::number(i)));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
            QCOMPARE(client.senderText(), QStringLiteral("Sender %1 <s%1@example.org>").arg(i));
            QCOMPARE(client.dateText(), QStringLiteral("Mon, 7 Dec 2026 10:00:00 +0100"));
            QCOMPARE(client.bodyText(), QStringLiteral("body of message %1\r\n").arg(i));
        }
        for (int i = 1; i <= 12; ++i) {
            client.setCurrentMessage(i);
            QVERIFY(Sync::deleteMessage(client));
        }
        QCOMPARE(server->messages().size(), 12);  // nothing gone before QUIT
        Sync::quit(client);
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
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), 5);
        QVERIFY(Sync::deleteMessages(client, 1, 3));
        QVERIFY(!Sync::deleteMessages(client, 4, 5));  // one refusal fails the call
        Sync::quit(client);
        QCOMPARE(server->messages(), QList<QByteArray>{mail(4)});  // only the refused one stays
        QCOMPARE(server->commands().count("DELE 5"), 1);
    }

    // The unique-ids come after LIST when asked for and offered, and the
    // count event only after them; each message has its id, LIST size and
    // the SHA-256 of its bytes as retrieved.
    void uniqueIds_data()
    {
        QTest::addColumn<bool>("wanted");
        QTest::addColumn<QList<QByteArray>>("caps");
        QTest::addColumn<QByteArray>("uidlReply");   // empty: the server's own
        QTest::addColumn<QStringList>("expected");   // uniqueId() of 1..3
        QTest::newRow("wanted and offered")
            << true << QList<QByteArray>{"USER", "UIDL", "PIPELINING"} << QByteArray()
            << QStringList{"uid-a", "uid-b", "uid-c"};
        QTest::newRow("wanted, one at a time")
            << true << QList<QByteArray>{"USER", "UIDL"} << QByteArray()
            << QStringList{"uid-a", "uid-b", "uid-c"};
        QTest::newRow("not wanted") << false << QList<QByteArray>{"USER", "UIDL", "PIPELINING"}
                                    << QByteArray() << QStringList{"", "", ""};
        QTest::newRow("not offered") << true << QList<QByteArray>{"USER", "PIPELINING"}
                                     << QByteArray() << QStringList{"", "", ""};
        QTest::newRow("refused") << true << QList<QByteArray>{"USER", "UIDL"}
                                 << QByteArray("-ERR not now\r\n") << QStringList{"", "", ""};
        QTest::newRow("odd lines ignored")
            << true << QList<QByteArray>{"USER", "UIDL"}
            << QByteArray("+OK\r\n1 good-1\r\n2 " + QByteArray(71, 'x') + "\r\n3\r\n9 far\r\n.\r\n")
            << QStringList{"good-1", "", ""};
    }

    void uniqueIds()
    {
        QFETCH(bool, wanted);
        QFETCH(QList<QByteArray>, caps);
        QFETCH(QByteArray, uidlReply);
        QFETCH(QStringList, expected);
        server->setCapabilities(caps);
        server->setMessages(mailbox(3));
        server->setUniqueIds({"uid-a", "uid-b", "uid-c"});
        if (!uidlReply.isEmpty())
            server->setReply("UIDL", uidlReply);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setUniqueIdsWanted(wanted);
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        const QList<QByteArray> cmds = server->commands();
        const bool sent = wanted && caps.contains("UIDL");
        QCOMPARE(cmds.contains("UIDL"), sent);
        if (sent)
            QCOMPARE(indexOf(cmds, "UIDL"), indexOf(cmds, "LIST") + 1);
        for (int i = 1; i <= 3; ++i) {
            client.setCurrentMessage(i);
            QCOMPARE(client.uniqueId(), expected.at(i - 1));
            QCOMPARE(client.listSize(), qint64(mail(i).size()));
            if (i == 1)
                QVERIFY(client.sha256().isEmpty());   // nothing retrieved yet
            QVERIFY(Sync::retrieve(client));
            QCOMPARE(client.sha256(), QCryptographicHash::hash(mail(i), QCryptographicHash::Sha256));
        }
        QVERIFY(Sync::quit(client));
    }

    // A UIDL or LIST reply without end is cut at its bound: what the count
    // can honestly need, the count being at most the ceiling and, once LIST
    // has been answered, at most its lines.
    void endlessUidlIsBounded_data()
    {
        QTest::addColumn<QByteArray>("stat");   // STAT's reply; empty: the server's own
        QTest::addColumn<ServerSetup>("setup");
        QTest::addColumn<QString>("text");
        const ServerSetup endlessUidl = [](FakePop3Server &s) {
            s.flood("UIDL", "+OK\r\n", QByteArray("1 abcdefghij\r\n").repeated(500));
        };
        const QByteArray absurd = "+OK 2147483647 100\r\n";
        // 64 + 70 bytes for each of the three messages, and 1 KB.
        QTest::newRow("UIDL") << QByteArray() << endlessUidl
                              << QStringLiteral("the server's reply to UIDL is longer than 1426 bytes");
        QTest::newRow("UIDL after a LIST of three, count 2147483647")
            << absurd << endlessUidl
            << QStringLiteral("the server's reply to UIDL is longer than 1426 bytes");
        // Without LIST's lines, the ceiling of 1,000 messages bounds it.
        QTest::newRow("UIDL without LIST, count 2147483647")
            << absurd
            << ServerSetup([endlessUidl](FakePop3Server &s) {
                   s.setReply("LIST", "-ERR not now\r\n");
                   endlessUidl(s);
               })
            << QStringLiteral("the server's reply to UIDL is longer than 135024 bytes");
        QTest::newRow("LIST, count 2147483647")
            << absurd
            << ServerSetup([](FakePop3Server &s) {
                   s.flood("LIST", "+OK\r\n", QByteArray("1 100\r\n").repeated(500));
               })
            << QStringLiteral("the server's reply to LIST is longer than 65024 bytes");
    }

    void endlessUidlIsBounded()
    {
        QFETCH(QByteArray, stat);
        QFETCH(ServerSetup, setup);
        QFETCH(QString, text);
        server->setMessages(mailbox(3));
        if (!stat.isEmpty())
            server->setReply("STAT", stat);
        setup(*server);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setUniqueIdsWanted(true);
        client.setMaxMessageCount(1000);
        PeakMemory peak;
        const bool measured = peak.reset();
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 0);
        QCOMPARE(client.lastFailure(), Pop3Client::Failure::ReplyTooLong);
        QCOMPARE(client.lastFailureText(), text);
        QVERIFY(!client.inSession());
        QCOMPARE(record.errors, QList<int>{Pop3NetError::ConnAborted});
        if (measured)
            QVERIFY2(peak.growth() < 32 * 1024 * 1024, qPrintable(QString::number(peak.growth())));
    }

    // A STAT count the listing does not bear out: the count reported is the
    // number of LIST's lines, so that the caller's loop over the messages and
    // what it sizes by the count follow what the server sent. Without a
    // listing the ceiling holds.
    void countFollowsTheListing_data()
    {
        QTest::addColumn<QByteArray>("stat");
        QTest::addColumn<QByteArray>("list");   // LIST's reply; empty: the server's own
        QTest::addColumn<int>("count");
        QTest::newRow("2147483647, three listed")
            << QByteArray("+OK 2147483647 100\r\n") << QByteArray() << 3;
        QTest::newRow("five, three listed") << QByteArray("+OK 5 300\r\n") << QByteArray() << 3;
        QTest::newRow("three, odd lines still count")
            << QByteArray() << QByteArray("+OK\r\n1 x\r\n2\r\n\r\n3 300\r\n.\r\n") << 3;
        QTest::newRow("2147483647, LIST refused")
            << QByteArray("+OK 2147483647 100\r\n") << QByteArray("-ERR not now\r\n") << 1000;
        QTest::newRow("three, more listed") << QByteArray()
                                            << QByteArray("+OK\r\n1 1\r\n2 2\r\n3 3\r\n4 4\r\n.\r\n")
                                            << 3;
    }

    void countFollowsTheListing()
    {
        QFETCH(QByteArray, stat);
        QFETCH(QByteArray, list);
        QFETCH(int, count);
        server->setMessages(mailbox(3));
        if (!stat.isEmpty())
            server->setReply("STAT", stat);
        if (!list.isEmpty())
            server->setReply("LIST", list);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setUniqueIdsWanted(true);
        client.setMaxMessageCount(1000);
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        QCOMPARE(client.messageCount(), count);
        for (int i = 1; i <= 3; ++i) {
            client.setCurrentMessage(i);
            QCOMPARE(client.uniqueId(), QString::fromLatin1(server->uniqueIds().at(i - 1)));
            QVERIFY2(Sync::retrieve(client), qPrintable(client.lastFailureText()));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
        }
        QVERIFY(Sync::quit(client));
        QVERIFY(record.errors.isEmpty());
    }

    // Messages the caller will not retrieve are never asked for ahead, and
    // any set of messages can be deleted.
    void skippedMessagesAndDeletingASet_data()
    {
        QTest::addColumn<bool>("pipelining");
        QTest::newRow("pipelining") << true;
        QTest::newRow("one at a time") << false;
    }

    void skippedMessagesAndDeletingASet()
    {
        QFETCH(bool, pipelining);
        server->setCapabilities(pipelining ? QList<QByteArray>{"USER", "UIDL", "PIPELINING"}
                                           : QList<QByteArray>{"USER", "UIDL"});
        server->setMessages(mailbox(12));
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        const QList<int> skipped = {2, 3, 5, 8, 9, 10};
        for (int n : skipped)
            client.skipMessage(n);
        for (int n = 1; n <= 12; ++n) {
            if (skipped.contains(n))
                continue;
            client.setCurrentMessage(n);
            QVERIFY(Sync::retrieve(client));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(n));
        }
        for (int n : skipped)
            QVERIFY2(!server->commands().contains("RETR " + QByteArray::number(n)), qPrintable(QString::number(n)));

        QVERIFY(Sync::deleteMessages(client, std::vector<int>{2, 5, 11}));
        QVERIFY(Sync::deleteMessages(client, std::vector<int>{}));   // nothing to send
        QVERIFY(Sync::quit(client));
        QList<QByteArray> deletes;
        for (const FakePop3Server::Received &r : server->received()) {
            if (!r.line.startsWith("DELE"))
                continue;
            deletes << r.line;
            if (!pipelining)
                QCOMPARE(r.unanswered, 0);   // one at a time
        }
        QCOMPARE(deletes, (QList<QByteArray>{"DELE 2", "DELE 5", "DELE 11"}));
        QCOMPARE(server->messages().size(), 9);
        QVERIFY(!server->messages().contains(mail(5)));
    }

    // abort() leaves without QUIT: by the protocol nothing is deleted.
    void abortDeletesNothing()
    {
        server->setMessages(mailbox(3));
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QVERIFY(Sync::deleteMessages(client, 1, 3));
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
        QVERIFY(Sync::connectToServer(client) > 0);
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
        QVERIFY(!Sync::retrieve(client));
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
        QVERIFY(Sync::connectToServer(client) > 0);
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
        QVERIFY(Sync::connectToServer(client) <= 0);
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
        QVERIFY(Sync::connectToServer(client) <= 0);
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
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        for (int i = 1; i <= 5; ++i) {
            client.setCurrentMessage(i);
            const bool ok = Sync::retrieve(client);
            QCOMPARE(ok, i <= retrievable);
            if (ok)
                QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
            else
                QVERIFY(client.headerText().isEmpty() && client.bodyText().isEmpty());
        }
        QCOMPARE(record.errors, QList<int>{54});
        QVERIFY(!client.inSession());
        client.setCurrentMessage(1);
        QVERIFY(!Sync::deleteMessage(client));
        Sync::quit(client);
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
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        for (int i = 1; i <= 6; ++i) {
            client.setCurrentMessage(i);
            QCOMPARE(Sync::retrieve(client), i != 3);
        }
        QVERIFY(client.inSession());
        QVERIFY(record.errors.isEmpty());
        Sync::quit(client);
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
        const int socket = Sync::connectToServer(client);
        QCOMPARE(socket > 0, connects);
        if (connects) {
            loginAndCount(client, record);
            QCOMPARE(record.statReceived, counts ? 1 : 0);
            if (counts) {
                client.setCurrentMessage(1);
                QVERIFY(!Sync::retrieve(client));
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
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        client.setTimeoutMs(200);
        for (int i = 1; i <= 20; ++i) {
            client.setCurrentMessage(i);
            QVERIFY2(Sync::retrieve(client), qPrintable(QString::number(i)));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
            if (i % 5 == 1)
                QThread::msleep(500);  // busy, no event processing
        }
        QVERIFY(record.errors.isEmpty());
        Sync::quit(client);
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
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), 1);
        client.setCurrentMessage(1);
        QVERIFY(Sync::retrieve(client));
        QTEST(client.headerText(), "header");
        QTEST(client.bodyText(), "body");
        QTEST(client.senderText(), "sender");
        QTEST(client.subjectText(), "subject");
        QTEST(client.dateText(), "date");
        Sync::quit(client);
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

        const int socket = Sync::connectToServer(client);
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
        QVERIFY(Sync::retrieve(client));
        QCOMPARE(client.subjectText(), QStringLiteral("message 1"));
        Sync::quit(client);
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
        QVERIFY(Sync::connectToServer(client) <= 0);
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
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), 30);
        client.setCurrentMessage(1);
        QVERIFY(Sync::retrieve(client));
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
            QVERIFY(Sync::retrieve(client));
            QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
        }
        QCOMPARE(retrs(), 30);
        Sync::quit(client);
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
        QVERIFY(Sync::connectToServer(client) > 0);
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
            QVERIFY2(Sync::retrieve(client), qPrintable(QString::number(i)));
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
        Sync::quit(client);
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
        QVERIFY(Sync::connectToServer(client) > 0);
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
            QVERIFY2(Sync::retrieve(client), qPrintable(QString::number(i)));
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
        Sync::quit(client);
        QVERIFY(record.errors.isEmpty());
    }
    void hostileServer_data()
    {
        QTest::addColumn<ServerSetup>("setup");
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("plainLogin");      // unencrypted login allowed
        QTest::addColumn<int>("stage");
        QTest::addColumn<QList<int>>("results");   // Failure of each retrieve
        QTest::addColumn<bool>("quitOk");
        QTest::addColumn<int>("failure");          // the first failure of the check
        QTest::addColumn<QString>("text");         // its text ("": any plain fragment)
        QTest::addColumn<QList<QByteArray>>("neverSent");
        QTest::addColumn<QList<QByteArray>>("sent");
        QTest::addColumn<int>("maxSeconds");       // generous: only a hang fails it
        QTest::addColumn<int>("maxGrowthMb");      // peak memory growth of this process

        const int quick = kHangGuardMs;
        const qint64 oneMb = 1024 * 1024;
        const QList<QByteArray> three = mailbox(3);
        const QList<QByteArray> withLarge = {mail(1), sizedMail(2, 5000), mail(3)};
        const QList<int> allOk = {0, 0, 0};
        const auto none = QList<QByteArray>{};
        auto f = [](Failure x) { return int(x); };

        QTest::newRow("endless line in CAPA")
            << ServerSetup([](FakePop3Server &s) { s.flood("CAPA", "+OK\r\n", QByteArray(4096, 'c')); })
            << three << qint64(0) << quick << true << int(FailsAtConnect) << QList<int>{} << false
            << f(Failure::ReplyTooLong)
            << QStringLiteral("the server's reply to CAPA is longer than 65536 bytes")
            << QList<QByteArray>{"USER"} << none << 20 << 64;
        QTest::newRow("endless greeting line")
            << ServerSetup([](FakePop3Server &s) { s.flood("GREETING", "+OK ", QByteArray(4096, 'g')); })
            << three << qint64(0) << quick << true << int(FailsAtConnect) << QList<int>{} << false
            << f(Failure::ReplyTooLong)
            << QStringLiteral("the server's reply to the greeting is longer than 65536 bytes")
            << QList<QByteArray>{"CAPA"} << none << 20 << 64;
        QTest::newRow("endless line in a RETR body")
            << ServerSetup([](FakePop3Server &s) {
                   s.flood("RETR", "+OK\r\nSubject: x\r\n\r\n", QByteArray(4096, 'y'));
               })
            << three << oneMb << quick << true << int(ReachesMessages)
            << QList<int>{f(Failure::TooLarge), f(Failure::TooLarge), f(Failure::TooLarge)} << false
            << f(Failure::TooLarge)
            << QStringLiteral("message 1 is larger than the maximum message size (1 MB)")
            << QList<QByteArray>{"QUIT"} << none << 20 << 64;
        QTest::newRow("endless multi-line RETR")
            << ServerSetup([](FakePop3Server &s) {
                   s.flood("RETR", "+OK\r\n", QByteArray("an endless message\r\n").repeated(100));
               })
            << three << oneMb << quick << true << int(ReachesMessages)
            << QList<int>{f(Failure::TooLarge), f(Failure::TooLarge), f(Failure::TooLarge)} << false
            << f(Failure::TooLarge)
            << QStringLiteral("message 1 is larger than the maximum message size (1 MB)")
            << QList<QByteArray>{"QUIT"} << none << 20 << 64;
        QTest::newRow("endless LIST")
            << ServerSetup([](FakePop3Server &s) {
                   s.flood("LIST", "+OK\r\n", QByteArray("1 100\r\n").repeated(500));
               })
            << three << qint64(0) << quick << true << int(FailsAtCount) << QList<int>{} << false
            << f(Failure::ReplyTooLong)
            << QStringLiteral("the server's reply to LIST is longer than 1216 bytes")
            << QList<QByteArray>{"RETR", "QUIT"} << QList<QByteArray>{"LIST"} << 20 << 64;
        QTest::newRow("endless RETR status line")
            << ServerSetup([](FakePop3Server &s) { s.flood("RETR", "+OK ", QByteArray(4096, 'r')); })
            << three << qint64(0) << quick << true << int(ReachesMessages)
            << QList<int>{f(Failure::ReplyTooLong), f(Failure::ReplyTooLong), f(Failure::ReplyTooLong)}
            << false << f(Failure::ReplyTooLong)
            << QStringLiteral("the server's reply to RETR 1 is longer than 65536 bytes")
            << QList<QByteArray>{"QUIT"} << none << 20 << 64;
        QTest::newRow("trickle in the greeting")
            << ServerSetup([](FakePop3Server &s) { s.trickleFrom("GREETING", 100); })
            << three << qint64(0) << 1000 << true << int(FailsAtConnect) << QList<int>{} << false
            << f(Failure::TimedOut) << QStringLiteral("the server did not answer in time")
            << QList<QByteArray>{"USER"} << none << 20 << 64;
        QTest::newRow("trickle in a body")
            << ServerSetup([](FakePop3Server &s) { s.trickleFrom("RETR", 100); })
            << three << qint64(0) << 1000 << true << int(ReachesMessages)
            << QList<int>{f(Failure::TimedOut), f(Failure::TimedOut), f(Failure::TimedOut)} << false
            << f(Failure::TimedOut) << QStringLiteral("the server did not answer in time")
            << QList<QByteArray>{"QUIT"} << none << 20 << 64;
        // 1,100 bytes every 200 ms keep every window of 1 s alive; the
        // message's deadline (1 s and one per 16 KB of its 60,000 bytes) ends
        // it after 4.7 s instead of the 11 s the trickle would take.
        QTest::newRow("trickle that keeps the windows alive")
            << ServerSetup([](FakePop3Server &s) { s.trickleFrom("RETR", 200, 1100); })
            << QList<QByteArray>{sizedMail(1, 60000), mail(2), mail(3)} << qint64(0) << 1000
            << true << int(ReachesMessages)
            << QList<int>{f(Failure::TimedOut), f(Failure::TimedOut), f(Failure::TimedOut)} << false
            << f(Failure::TimedOut) << QStringLiteral("the server did not answer in time")
            << QList<QByteArray>{"QUIT"} << none << 10 << 64;
        QTest::newRow("message over the limit by LIST")
            << ServerSetup() << withLarge << qint64(2000) << quick << true << int(ReachesMessages)
            << QList<int>{0, f(Failure::TooLarge), 0} << true << f(Failure::TooLarge)
            << QStringLiteral("message 2 is larger than the maximum message size (2000 bytes)")
            << QList<QByteArray>{"RETR 2"} << QList<QByteArray>{"RETR 3", "QUIT"} << 20 << 64;
        QTest::newRow("message over the limit, LIST lies")
            << ServerSetup([](FakePop3Server &s) {
                   s.setReply("LIST", "+OK\r\n1 100\r\n2 100\r\n3 100\r\n.\r\n");
               })
            << withLarge << qint64(2000) << quick << true << int(ReachesMessages)
            << QList<int>{0, f(Failure::TooLarge), f(Failure::TooLarge)} << false
            << f(Failure::TooLarge)
            << QStringLiteral("message 2 is larger than the maximum message size (2000 bytes)")
            << QList<QByteArray>{"QUIT"} << QList<QByteArray>{"RETR 2"} << 20 << 64;
        QTest::newRow("LIST lies, earlier messages kept")
            << ServerSetup([](FakePop3Server &s) {
                   s.setReply("LIST", "+OK\r\n1 100\r\n2 100\r\n3 100\r\n4 100\r\n.\r\n");
               })
            << QList<QByteArray>{mail(1), mail(2), sizedMail(3, 5000), mail(4)} << qint64(2000)
            << quick << true << int(ReachesMessages)
            << QList<int>{0, 0, f(Failure::TooLarge), f(Failure::TooLarge)} << false
            << f(Failure::TooLarge)
            << QStringLiteral("message 3 is larger than the maximum message size (2000 bytes)")
            << QList<QByteArray>{"QUIT", "DELE"} << QList<QByteArray>{"RETR 3"} << 20 << 64;
        QTest::newRow("message over the limit, no LIST")
            << ServerSetup([](FakePop3Server &s) { s.setReply("LIST", "-ERR not here\r\n"); })
            << withLarge << qint64(2000) << quick << true << int(ReachesMessages)
            << QList<int>{0, f(Failure::TooLarge), f(Failure::TooLarge)} << false
            << f(Failure::TooLarge)
            << QStringLiteral("message 2 is larger than the maximum message size (2000 bytes)")
            << QList<QByteArray>{"QUIT"} << none << 20 << 64;
        QTest::newRow("STLS missing")
            << ServerSetup() << three << qint64(0) << quick << false << int(FailsAtConnect)
            << QList<int>{} << true << f(Failure::NoEncryption)
            << QStringLiteral("the server offers no encryption (no STLS), so the password was not sent")
            << QList<QByteArray>{"USER", "PASS"} << QList<QByteArray>{"CAPA", "QUIT"} << 20 << 64;
        QTest::newRow("CAPA -ERR")
            << ServerSetup([](FakePop3Server &s) { s.setCapabilities({}); }) << three << qint64(0)
            << quick << false << int(FailsAtConnect) << QList<int>{} << true
            << f(Failure::NoEncryption)
            << QStringLiteral("the server offers no encryption (no STLS), so the password was not sent")
            << QList<QByteArray>{"USER", "PASS"} << QList<QByteArray>{"CAPA", "QUIT"} << 20 << 64;
        QTest::newRow("QUIT -ERR")
            << ServerSetup([](FakePop3Server &s) { s.setReply("QUIT", "-ERR mailbox locked\r\n"); })
            << three << qint64(0) << quick << true << int(ReachesMessages) << allOk << false
            << f(Failure::ServerError)
            << QStringLiteral("the server answered \"-ERR mailbox locked\" to QUIT") << none
            << QList<QByteArray>{"QUIT"} << 20 << 64;
        QTest::newRow("dropped before QUIT's reply")
            << ServerSetup([](FakePop3Server &s) { s.dropOn("QUIT"); }) << three << qint64(0)
            << quick << true << int(ReachesMessages) << allOk << false
            << f(Failure::ConnectionLost)
            << QStringLiteral("the connection was lost before the server answered QUIT") << none
            << QList<QByteArray>{"QUIT"} << 20 << 64;
        QTest::newRow("RETR refused")
            << ServerSetup([](FakePop3Server &s) { s.failRetr(2); }) << three << qint64(0) << quick
            << true << int(ReachesMessages) << QList<int>{0, f(Failure::ServerError), 0} << true
            << f(Failure::ServerError)
            << QStringLiteral("the server answered \"-ERR no such message\" to RETR 2") << none
            << QList<QByteArray>{"QUIT"} << 20 << 64;
        QTest::newRow("PASS refused")
            << ServerSetup([](FakePop3Server &s) {
                   s.setReply("PASS", "-ERR [AUTH] wrong password secret\r\n");
               })
            << three << qint64(0) << quick << true << int(FailsAtCount) << QList<int>{} << true
            << f(Failure::ServerError)
            << QStringLiteral("the server answered \"-ERR [AUTH] wrong password ...\" to PASS")
            << QList<QByteArray>{"STAT"} << QList<QByteArray>{"QUIT"} << 20 << 64;
        for (const char *count : {"-1", "abc", "99999999999"}) {
            QTest::addRow("STAT count %s", count)
                << ServerSetup([count](FakePop3Server &s) {
                       s.setReply("STAT", "+OK " + QByteArray(count) + " 100\r\n");
                   })
                << three << qint64(0) << quick << true << int(FailsAtCount) << QList<int>{} << true
                << f(Failure::BadCount)
                << QStringLiteral("the server's message count \"%1\" is not a number of messages")
                       .arg(QLatin1String(count))
                << QList<QByteArray>{"LIST", "RETR 1"} << QList<QByteArray>{"QUIT"} << 20 << 64;
        }
    }

    // Each hostile server ends the check cleanly, with the outcome and the
    // reason stated, in bounded time and memory.
    void hostileServer()
    {
        QFETCH(ServerSetup, setup);
        QFETCH(QList<QByteArray>, messages);
        QFETCH(qint64, maxBytes);
        QFETCH(int, timeoutMs);
        QFETCH(bool, plainLogin);
        QFETCH(int, stage);
        QFETCH(QList<int>, results);
        QFETCH(int, failure);
        QFETCH(QString, text);
        QFETCH(QList<QByteArray>, neverSent);
        QFETCH(QList<QByteArray>, sent);
        QFETCH(int, maxSeconds);
        QFETCH(int, maxGrowthMb);
        server->setMessages(messages);
        if (setup)
            setup(*server);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setAllowUnencryptedLogin(plainLogin);
        client.setTimeoutMs(timeoutMs);
        if (maxBytes > 0)
            client.setMaxMessageBytes(maxBytes);

        PeakMemory peak;
        const bool measured = peak.reset();
        QElapsedTimer clock;
        clock.start();
        Failure first = Failure::None;
        QString firstText;
        auto note = [&] {
            if (first == Failure::None) {
                first = client.lastFailure();
                firstText = client.lastFailureText();
            }
        };

        const bool connected = Sync::connectToServer(client) > 0;
        QCOMPARE(connected, stage != FailsAtConnect);
        if (!connected) {
            note();
        } else {
            loginAndCount(client, record);
            QCOMPARE(record.statReceived > 0, stage == ReachesMessages);
            if (record.statReceived == 0) {
                // Ended by a refusal (sessionFailed) or by dropping the session.
                QCOMPARE(record.sessionFailed + int(record.errors.size()), 1);
                note();
            } else {
                QCOMPARE(client.messageCount(), int(messages.size()));
                QList<int> got;
                for (int i = 1; i <= client.messageCount(); ++i) {
                    client.setCurrentMessage(i);
                    const bool ok = Sync::retrieve(client);
                    QCOMPARE(ok, client.lastFailure() == Failure::None);
                    if (ok)
                        QCOMPARE(client.subjectText(), QStringLiteral("message %1").arg(i));
                    else
                        note();
                    got << int(client.lastFailure());
                }
                QCOMPARE(got, results);
            }
        }
        QTEST(Sync::quit(client), "quitOk");
        note();
        QVERIFY(!client.inSession());

        QCOMPARE(int(first), failure);
        QVERIFY2(plainFragment(firstText), qPrintable(firstText));
        if (!text.isEmpty())
            QCOMPARE(firstText, text);
        if (first == Failure::NoEncryption)
            QCOMPARE(record.tlsErrors, QStringList{text});
        const QList<QByteArray> cmds = server->commands();
        for (const QByteArray &c : neverSent) {
            for (const QByteArray &line : cmds)
                QVERIFY2(!line.startsWith(c), line.constData());
        }
        for (const QByteArray &c : sent)
            QVERIFY2(cmds.contains(c), c.constData());
        QVERIFY2(clock.elapsed() < maxSeconds * 1000, qPrintable(QString::number(clock.elapsed())));
        if (measured) {
            QVERIFY2(peak.growth() < qint64(maxGrowthMb) * 1024 * 1024,
                     qPrintable(QString::number(peak.growth())));
        }
        // Nothing is deleted by a check that did not reach its end.
        QCOMPARE(server->messages().size(), messages.size());
    }

    void deleOneAtATime_data()
    {
        QTest::addColumn<QList<QByteArray>>("caps");
        QTest::addColumn<bool>("pipelined");
        QTest::newRow("PIPELINING offered") << QList<QByteArray>{"USER", "PIPELINING"} << true;
        QTest::newRow("no PIPELINING") << QList<QByteArray>{"USER"} << false;
    }

    // DELEs go out together only to a server that offered PIPELINING;
    // otherwise each is sent after the previous reply (the server answers
    // each one late, so a DELE sent early shows up as arriving unanswered).
    void deleOneAtATime()
    {
        QFETCH(QList<QByteArray>, caps);
        QFETCH(bool, pipelined);
        server->setMessages(mailbox(6));
        server->setCapabilities(caps);
        server->delayReply("DELE", 30);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        QCOMPARE(client.messageCount(), 6);
        QVERIFY(Sync::deleteMessages(client, 1, 6));
        QVERIFY(Sync::quit(client));
        QVERIFY(server->messages().isEmpty());
        int early = 0;
        int deles = 0;
        for (const auto &r : server->received()) {
            if (!r.line.startsWith("DELE"))
                continue;
            ++deles;
            early += r.unanswered > 0 ? 1 : 0;
        }
        QCOMPARE(deles, 6);
        if (pipelined)
            QVERIFY(early > 0);
        else
            QCOMPARE(early, 0);
    }

    void maxMessageSize_data()
    {
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<qint64>("bytes");
        const qint64 mb = 1024 * 1024;
        QTest::newRow("unset") << QByteArray() << 256 * mb;
        QTest::newRow("3 MB") << QByteArray("3") << 3 * mb;
        QTest::newRow("4096 MB") << QByteArray("4096") << 4096 * mb;
        QTest::newRow("zero") << QByteArray("0") << 256 * mb;
        QTest::newRow("negative") << QByteArray("-5") << 256 * mb;
        QTest::newRow("not a number") << QByteArray("12x") << 256 * mb;
    }

    // ORDENIX_MAX_MESSAGE_MB gives the default in megabytes; the setter wins.
    void maxMessageSize()
    {
        QFETCH(QByteArray, env);
        if (env.isNull())
            qunsetenv("ORDENIX_MAX_MESSAGE_MB");
        else
            qputenv("ORDENIX_MAX_MESSAGE_MB", env);
        Pop3Client client;
        qunsetenv("ORDENIX_MAX_MESSAGE_MB");
        QTEST(client.maxMessageBytes(), "bytes");
        client.setMaxMessageBytes(12345);
        QCOMPARE(client.maxMessageBytes(), qint64(12345));
    }

    // A message over the limit is refused without asking the server, also
    // when it is among the messages fetched ahead; the rest of the batch
    // arrives, and the session is still good for deletions and QUIT.
    void largeMessageSkippedByPrefetch()
    {
        QList<QByteArray> messages = mailbox(12);
        messages[4] = sizedMail(5, 9000);
        messages[8] = sizedMail(9, 9000);
        server->setMessages(messages);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setMaxMessageBytes(4000);
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        for (int i = 1; i <= 12; ++i) {
            client.setCurrentMessage(i);
            const bool large = i == 5 || i == 9;
            QCOMPARE(Sync::retrieve(client), !large);
            QCOMPARE(client.lastFailure(), large ? Failure::TooLarge : Failure::None);
        }
        QVERIFY(Sync::deleteMessages(client, 1, 4));
        QVERIFY(Sync::quit(client));
        const QList<QByteArray> cmds = server->commands();
        QVERIFY(!cmds.contains("RETR 5"));
        QVERIFY(!cmds.contains("RETR 9"));
        QCOMPARE(cmds.count("RETR 12"), 1);
        QCOMPARE(server->messages().size(), 8);
    }

    // takeBodyText() hands over the only copy of the body.
    void takeBodyText()
    {
        server->setMessages({mail(1)});
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        client.setCurrentMessage(1);
        QVERIFY(Sync::retrieve(client));
        QString body = client.takeBodyText();
        QCOMPARE(body, QStringLiteral("body of message 1\r\n"));
        QVERIFY(body.isDetached());
        QVERIFY(client.bodyText().isEmpty());
        QCOMPARE(client.subjectText(), QStringLiteral("message 1"));
        QVERIFY(Sync::quit(client));
    }

    void peakMemory_data()
    {
        QTest::addColumn<char>("fill");
        QTest::newRow("UTF-8 text") << 'L';
        QTest::newRow("Latin-1 text") << char(0xe9);  // not UTF-8: decoded a second way
    }

    // One large message costs at most three times its size plus 64 MB at the
    // peak: one copy of the bytes, one decoded text, nothing more.
    void peakMemory()
    {
        QFETCH(char, fill);
        const qint64 size = 80 * 1024 * 1024;
        Pop3Client client;
        ClientRecord record(client);
        client.setTransportFactory([&] {
            auto *t = new FakeTransport;
            serveGenerated(*t, {size, 100}, true, fill);
            return t;
        });
        configure(client);
        PeakMemory peak;
        if (!peak.reset())
            QSKIP("peak memory cannot be measured here (/proc/self/clear_refs)");
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        client.setCurrentMessage(1);
        QVERIFY2(Sync::retrieve(client), qPrintable(client.lastFailureText()));
        QString body = client.takeBodyText();
        const qint64 growth = peak.growth();
        QCOMPARE(client.subjectText(), QStringLiteral("message 1"));
        QCOMPARE(body.size(), size - 22);  // less the header "Subject: message 1\r\n\r\n"
        QCOMPARE(body.at(0), QChar::fromLatin1(fill));
        body = QString();
        qInfo("peak growth for an 80 MB message: %lld MB", growth >> 20);
        QVERIFY2(growth <= 3 * size + 64 * 1024 * 1024, qPrintable(QString::number(growth >> 20)));
        client.setCurrentMessage(2);
        QVERIFY(Sync::retrieve(client));
        QVERIFY(Sync::quit(client));
    }

    void outOfMemory_data()
    {
        QTest::addColumn<bool>("whileDecoding");
        QTest::newRow("while receiving") << false;
        QTest::newRow("while decoding") << true;
    }

    // An allocation that fails while a message arrives ends the session
    // (OutOfMemory, WSAError 55); one that fails while it is decoded fails
    // only that message. The program goes on either way.
    void outOfMemory()
    {
        QFETCH(bool, whileDecoding);
        const qint64 mb = 1024 * 1024;
        const qint64 large = whileDecoding ? 120 * mb : 600 * mb;
        Pop3Client client;
        ClientRecord record(client);
        client.setTransportFactory([&] {
            auto *t = new FakeTransport;
            // Without PIPELINING nothing is fetched ahead of the limit below.
            // While receiving, LIST claims a small message: no room reserved.
            serveGenerated(*t, {1000, large, 1000}, false, 'L',
                           whileDecoding ? QList<qint64>{} : QList<qint64>{1000, 1000, 1000});
            return t;
        });
        configure(client);
        client.setMaxMessageBytes(2048 * mb);
        QVERIFY(Sync::connectToServer(client) > 0);
        loginAndCount(client, record);
        client.setCurrentMessage(1);
        QVERIFY(Sync::retrieve(client));  // the decoding thread runs from here on

        bool ok = true;
        {
            AddressSpaceLimit limit(whileDecoding ? large + 90 * mb : 200 * mb);
            if (!limit.active())
                QSKIP("the address-space limit cannot be lowered here");
            client.setCurrentMessage(2);
            ok = Sync::retrieve(client);
        }
        QVERIFY(!ok);
        QCOMPARE(client.lastFailure(), Failure::OutOfMemory);
        QVERIFY(plainFragment(client.lastFailureText()));
        client.setCurrentMessage(3);
        if (whileDecoding) {
            QVERIFY(client.inSession());
            QVERIFY(Sync::retrieve(client));
            QCOMPARE(client.subjectText(), QStringLiteral("message 3"));
            QVERIFY(Sync::quit(client));
        } else {
            QCOMPARE(record.errors, QList<int>{55});
            QVERIFY(!client.inSession());
            QVERIFY(!Sync::retrieve(client));
            QVERIFY(!Sync::quit(client));
            // A new session works.
            QVERIFY(Sync::connectToServer(client) > 0);
            QVERIFY(Sync::quit(client));
        }
    }

    // A server that trickles just enough bytes to keep every window alive
    // still cannot hold the login longer than one time-out in all.
    void loginDeadline()
    {
        // 5,000 bytes a second: every window sees plenty; the greeting
        // alone would take 12 seconds.
        server->setGreeting("+OK " + QByteArray(60000, 'g') + "\r\n");
        server->trickleFrom("GREETING", 10, 50);
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        client.setTimeoutMs(1000);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(Sync::connectToServer(client) <= 0);
        QCOMPARE(client.lastFailure(), Failure::TimedOut);
        QCOMPARE(record.errors, QList<int>{60});
        QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
    }

    // A receiver that ends the session on a reply, at each step of the
    // opening (STLS among them): the client acts on nothing more of that
    // reply (no handshake on a transport that is gone), and the connect
    // request still gets its one result, a failure.
    void sessionEndedByAReceiver_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("greeting") << QByteArray("+OK fake ready");
        QTest::newRow("CAPA") << QByteArray("+OK capabilities");
        QTest::newRow("STLS") << QByteArray("+OK begin TLS");
    }
    void sessionEndedByAReceiver()
    {
        QFETCH(QByteArray, reply);
        bool tlsStarted = false;
        Pop3Client client;
        client.setTransportFactory([&] {
            auto *t = new FakeTransport;
            t->onCommand = [](FakeTransport &srv, const QByteArray &line) {
                if (line == "CAPA")
                    srv.reply("+OK capabilities\r\nSTLS\r\n.\r\n");
                else if (line == "STLS")
                    srv.reply("+OK begin TLS\r\n");
            };
            return t;
        });
        configure(client);
        client.setAllowUnencryptedLogin(false);
        connect(&client, &Pop3Client::tlsStarted, this, [&] { tlsStarted = true; });
        connect(&client, &Pop3Client::PacketReceived, this, [&](const QString &packet) {
            if (packet.startsWith(QString::fromLatin1(reply)))
                client.abort();
        });
        QSignalSpy connected(&client, &Pop3Client::connected);
        QSignalSpy failed(&client, &Pop3Client::connectFailed);
        client.connectToServer();
        QTRY_COMPARE(failed.count(), 1);
        QTest::qWait(50);
        QCOMPARE(failed.count(), 1);
        QCOMPARE(connected.count(), 0);
        QVERIFY(!tlsStarted);
        QVERIFY(!client.inSession());
        QCOMPARE(client.lastFailure(), Failure::ConnectionLost);
    }

    // Each request gets exactly one result, later, from the event loop:
    // never inside the call, also when it fails at once.
    void everyRequestGetsOneResultLater()
    {
        server->setMessages(mailbox(2));
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QSignalSpy connected(&client, &Pop3Client::connected);
        QSignalSpy user(&client, &Pop3Client::userAnswered);
        QSignalSpy pass(&client, &Pop3Client::passwordAnswered);
        QSignalSpy retrieved(&client, &Pop3Client::messageRetrieved);
        QSignalSpy retrieveFailed(&client, &Pop3Client::retrieveFailed);
        QSignalSpy deleted(&client, &Pop3Client::deleted);
        QSignalSpy quitFinished(&client, &Pop3Client::quitFinished);

        client.connectToServer();
        QCOMPARE(connected.count(), 0);
        QTRY_COMPARE(connected.count(), 1);
        client.sendUser();
        client.sendPassword();
        QCOMPARE(user.count() + pass.count(), 0);
        client.requestCount();
        QTRY_COMPARE(record.statReceived, 1);
        QCOMPARE(user.count(), 1);
        QCOMPARE(user.first().first().toBool(), true);
        QCOMPARE(pass.count(), 1);
        QCOMPARE(pass.first().first().toBool(), true);

        client.setCurrentMessage(0);   // fails at once, reported later
        client.retrieve();
        QCOMPARE(retrieveFailed.count(), 0);
        QTRY_COMPARE(retrieveFailed.count(), 1);
        QCOMPARE(retrieveFailed.first().first().toInt(), 0);
        client.setCurrentMessage(2);
        client.retrieve();
        QTRY_COMPARE(retrieved.count(), 1);
        QCOMPARE(retrieved.first().first().toInt(), 2);
        QCOMPARE(client.subjectText(), QStringLiteral("message 2"));

        client.deleteMessages(std::vector<int>{});   // nothing to send: still later
        QCOMPARE(deleted.count(), 0);
        QTRY_COMPARE(deleted.count(), 1);
        QCOMPARE(deleted.first().first().toBool(), true);
        client.deleteMessages(2, 2);
        QTRY_COMPARE(deleted.count(), 2);
        QCOMPARE(deleted.last().first().toBool(), true);

        client.quit();
        QCOMPARE(quitFinished.count(), 0);
        QTRY_COMPARE(quitFinished.count(), 1);
        QCOMPARE(quitFinished.first().first().toBool(), true);
        QTest::qWait(50);
        QCOMPARE(connected.count() + user.count() + pass.count(), 3);
        QCOMPARE(retrieved.count() + retrieveFailed.count() + deleted.count() + quitFinished.count(), 5);
        QCOMPARE(server->messages().size(), 1);
    }

    // A session that breaks while a request waits gives that request its
    // result at once: a failure, with the reason.
    void brokenSessionEndsTheWaitingRequest()
    {
        server->setMessages(mailbox(3));
        server->stallOn("RETR");
        Pop3Client client;
        ClientRecord record(client);
        configure(client);
        QCOMPARE(Sync::connectToServer(client), 1);
        loginAndCount(client, record);
        QSignalSpy failed(&client, &Pop3Client::retrieveFailed);
        client.setCurrentMessage(1);
        client.retrieve();
        QTimer::singleShot(100, server, [this] { server->abortSessions(); });
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(client.lastFailure(), Failure::ConnectionLost);
        QVERIFY(!client.inSession());
        QVERIFY(!Sync::quit(client));
    }
};

QTEST_GUILESS_MAIN(TestPop3Client)
#include "tst_pop3_client.moc"
