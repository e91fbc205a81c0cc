// The archive pass through the real archive cycle and POP3 client, against
// the scripted fake server: the rows, the log, the labels, the debug lines,
// and every way a pass can fail without losing or deleting a message.
#include "tst_archive_common.h"

#include "FakePop3Server.h"
#include "app/ArchivePass.h"
#include "pop3/Pop3Client.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

QList<QByteArray> rawMessages(const QList<FixtureMessage> &mailbox)
{
    QList<QByteArray> out;
    for (const FixtureMessage &m : mailbox)
        out << m.raw;
    return out;
}

// A short mailbox whose messages are told apart by their subjects.
QList<QByteArray> numberedMessages(int count)
{
    QList<QByteArray> out;
    for (int i = 1; i <= count; ++i) {
        out << "Return-Path: <n@example.com>\r\n"
               "From: n@example.com\r\n"
               "To: bob@example.org\r\n"
               "Subject: Number " + QByteArray::number(i) + "\r\n"
               "Date: Fri, 5 Dec 1997 17:31:42 -0800\r\n"
               "Content-Type: text/plain; charset=us-ascii\r\n"
               "\r\n"
               "Body " + QByteArray::number(i) + "\r\n";
    }
    return out;
}

QStringList subjects(const QString &archive)
{
    QStringList out;
    for (const Row &r : readRows(archive))
        out << r.value("Subject").toString();
    return out;
}

int countOf(const QList<QByteArray> &commands, const QByteArray &verb)
{
    int n = 0;
    for (const QByteArray &c : commands)
        n += c.startsWith(verb + ' ') || c == verb;
    return n;
}

} // namespace

class TestArchivePass : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void mixedBatchIsStoredThenDeleted();
    void singleMessageLabelsAndLog();
    void debugAddsTenLinesPerMessage();
    void cutsAndDefaults_data();
    void cutsAndDefaults();
    void failedBatchKeepsEverythingOnServer_data();
    void failedBatchKeepsEverythingOnServer();
    void missingArchive();
    void readOnlyArchive();
    void lockedArchive();
    void scrubNeverDeletesPastTheStoredRows();

private:
    bool check(bool debug = false);
    // The log ends with the failure line and, after it, the archive's reason.
    bool endsWithArchiveFailure() const;

    QTemporaryDir *m_dir = nullptr;
    QString m_archive;
    FakePop3Server *m_server = nullptr;
    RecordingView *m_view = nullptr;
    ArchiveCycle *m_cycle = nullptr;
};

void TestArchivePass::init()
{
    m_dir = new QTemporaryDir;
    m_archive = m_dir->filePath("cozarvo.mdb");
    QCOMPARE(createArchiveCommand(m_archive), 0);
    m_server = new FakePop3Server;
    QVERIFY(m_server->listen());
    m_view = new RecordingView;
    m_cycle = new ArchiveCycle(*m_view);
    m_cycle->databasePath = [this] { return m_archive; };
    m_cycle->allowUnencryptedLogin = [] { return true; };   // the scripted server is plain
}

void TestArchivePass::cleanup()
{
    delete m_cycle;
    delete m_view;
    delete m_server;
    delete m_dir;
    m_cycle = nullptr;
    m_view = nullptr;
    m_server = nullptr;
    m_dir = nullptr;
}

bool TestArchivePass::check(bool debug)
{
    m_view->log.clear();
    m_view->labels.clear();
    m_server->clearRecord();
    m_cycle->debug = debug;
    return runCheck(*m_cycle, "127.0.0.1", m_server->port(), "user", "secret");
}

bool TestArchivePass::endsWithArchiveFailure() const
{
    const QString failure = QStringLiteral("Error writing to database.\r\nThe archive file ")
                            + m_archive + QStringLiteral(" could not be written: ");
    const qsizetype at = m_view->log.lastIndexOf(failure);
    return at >= 0 && m_view->log.endsWith(QLatin1String(".\r\n"))
           && m_view->log.indexOf(QLatin1String("\r\n"), at + failure.size())
                  == m_view->log.size() - 2
           && m_view->log.size() > at + failure.size() + 3;
}

void TestArchivePass::mixedBatchIsStoredThenDeleted()
{
    const QList<FixtureMessage> mailbox = mixedMailbox();
    m_server->setMessages(rawMessages(mailbox));

    QVERIFY(check());

    QString why;
    QVERIFY2(logMatches(m_view->linesFrom("Adding to Ordenix Database"), expectedPassLog(mailbox), &why),
             qPrintable(why));
    const QList<Row> rows = readRows(m_archive);
    QCOMPARE(rows.size(), mailbox.size());
    for (int i = 0; i < rows.size(); ++i)
        QVERIFY2(rowMatches(rows.at(i), mailbox.at(i).row, &why),
                 qPrintable(QStringLiteral("message %1: %2").arg(i + 1).arg(why)));

    // Every message deleted, in one session that ended with QUIT.
    const QList<QByteArray> commands = m_server->commands();
    QCOMPARE(countOf(commands, "RETR"), mailbox.size());
    QCOMPARE(countOf(commands, "DELE"), mailbox.size());
    QCOMPARE(commands.last(), QByteArray("QUIT"));
    QVERIFY(m_server->messages().isEmpty());
    QCOMPARE(m_view->yields >= mailbox.size() + 1, true);
}

void TestArchivePass::singleMessageLabelsAndLog()
{
    m_server->setMessages(numberedMessages(1));
    QVERIFY(check());
    QCOMPARE(m_view->labels, (QStringList{"1", " 1 of  1", " 1"}));
    QCOMPARE(m_view->linesFrom("Adding to Ordenix Database"),
             (QStringList{"Adding to Ordenix Database", "Message from n@example.com to bob@example.org...",
                          "All messages added to database.", "......",
                          "Deleting messages from mail server.", "Archiving Complete.",
                          QString(29, '*')}));

    // A larger batch: the label counts up in signed form, then shows the count.
    cleanup();
    init();
    m_server->setMessages(numberedMessages(12));
    QVERIFY(check());
    QStringList labels{"12"};
    for (int i = 1; i <= 12; ++i)
        labels << QStringLiteral(" %1 of  12").arg(i);
    labels << " 12";
    QCOMPARE(m_view->labels, labels);
}

void TestArchivePass::debugAddsTenLinesPerMessage()
{
    m_server->setMessages(numberedMessages(2));
    QVERIFY(check(true));
    const QStringList perMessage{"Adding to Ordenix Database", "Called POP...", "Parse Header Return: -1",
                                 "Parsed Header...", "Set Mail Recordset...", "Extracted sender...",
                                 "Extracted Mail From..", "Extracted Message Header",
                                 "Parsed Message Body...", "Ready to extract date...", "Extracted Date..."};
    QStringList expected;
    for (int i = 1; i <= 2; ++i)
        expected << perMessage << "Message from n@example.com to bob@example.org...";
    expected << "All messages added to database.";
    QCOMPARE(m_view->linesFrom("Adding to Ordenix Database").mid(0, expected.size()), expected);

    // A failed header parse shows its result in signed form; the rows are the
    // same as without debug.
    cleanup();
    init();
    m_server->setMessages({"From: x@example.com\r\nSubject: s\r\n\r\nbody\r\n"});
    QVERIFY(check(true));
    QVERIFY(m_view->linesFrom("Parse Header Return: ").value(0) == "Parse Header Return:  0");
    QCOMPARE(readRows(m_archive).size(), 1);
}

void TestArchivePass::cutsAndDefaults_data()
{
    // One message each: each line of `field` replaces the header line of the
    // same name in a plain message; "BODY:" replaces the body instead.
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QString>("logLine");   // the "Message from" line, when it matters

    const QByteArray pad58(58, ' ');
    QTest::newRow("sender cut to 60, stored trimmed, logged untrimmed")
        << "From: Alice" + pad58 + "<alice@example.com>" << "MailFrom" << QVariant("Alice")
        << "Message from Alice" + QString(55, ' ') + " to bob@example.org...";
    QTest::newRow("no sender") << QByteArray("From:") << "MailFrom" << QVariant("Unknown sender")
                               << "Message from Unknown sender to bob@example.org...";
    QTest::newRow("subject of 150 keeps 100")
        << "Subject: " + QByteArray(150, 's') << "Subject" << QVariant(QString(100, 's')) << QString();
    QTest::newRow("no subject") << QByteArray("Subject:") << "Subject" << QVariant("Subject Unknown") << QString();
    QTest::newRow("category of 60 keeps 50")
        << "BODY:-> " + QByteArray(60, 'c') + "\r\nText.\r\n" << "Category" << QVariant(QString(50, 'c'))
        << QString();
    QTest::newRow("date text of 60 keeps 50, trimmed")
        << QByteArray("Date: Fri, 5 Dec 1997 17:31:42 -0800 (Pacific Standard  Time)")
        << "MessageRecvDate" << QVariant("Fri, 5 Dec 1997 17:31:42 -0800 (Pacific Standard")
        << QString();
    QTest::newRow("unreadable date falls back to the trace date")
        << QByteArray("Date: someday soon") << "RecvDate" << QVariant("1997-12-05 17:31:40") << QString();
    QTest::newRow("no date anywhere stores the zero date")
        << QByteArray("Received: from mx by pop\nDate: someday soon") << "RecvDate"
        << QVariant("1899-12-30 00:00:00") << QString();
    QTest::newRow("return path of 300 keeps 255")
        << "Return-Path: <" + QByteArray(298, 'r') + ">" << "ReturnPath"
        << QVariant(" <" + QString(253, 'r')) << QString();
    QTest::newRow("attachment ':' not stored")
        << QByteArray("Content-Type: : x") << "Attachment" << QVariant() << QString();
    QTest::newRow("attachment ':word' stored as it is")
        << QByteArray("Content-Type: :word x") << "Attachment" << QVariant(":word") << QString();
}

void TestArchivePass::cutsAndDefaults()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, column);
    QFETCH(QVariant, expected);
    QFETCH(QString, logLine);

    QList<QByteArray> header{"Return-Path: <alice@example.com>",
                             "Received: from mx by pop for <bob@example.org>; Fri, 5 Dec 1997 17:31:40 -0800",
                             "From: alice@example.com",
                             "To: bob@example.org",
                             "Subject: Plain",
                             "Date: Fri, 5 Dec 1997 17:31:42 -0800",
                             "Content-Type: text/plain; charset=us-ascii"};
    QByteArray body = "-> Sales\r\nHello.\r\n";
    if (field.startsWith("BODY:")) {
        body = field.mid(5);
    } else {
        for (const QByteArray &replacement : field.split('\n')) {
            const QByteArray name = replacement.left(replacement.indexOf(':') + 1);
            for (QByteArray &line : header) {
                if (line.startsWith(name))
                    line = replacement;
            }
        }
    }
    m_server->setMessages({header.join("\r\n") + "\r\n\r\n" + body});
    QVERIFY(check());

    const QList<Row> rows = readRows(m_archive);
    QCOMPARE(rows.size(), 1);
    const QVariant actual = rows.first().value(column);
    QCOMPARE(actual.isNull(), expected.isNull());
    if (!expected.isNull())
        QCOMPARE(actual.toString(), expected.toString());
    if (!logLine.isEmpty())
        QVERIFY2(m_view->linesFrom("Message from ").value(0) == logLine, qPrintable(m_view->log));
}

void TestArchivePass::failedBatchKeepsEverythingOnServer_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("-ERR on the third RETR") << "err";
    QTest::newRow("connection dropped inside the third message") << "drop";
}

void TestArchivePass::failedBatchKeepsEverythingOnServer()
{
    QFETCH(QString, fault);
    const QList<QByteArray> batch = numberedMessages(5);
    m_server->setMessages(batch);
    if (fault == "err")
        m_server->failRetr(3, 1);
    else
        m_server->dropInRetr(3, 1);

    QVERIFY(!check());
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2"}));
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    QCOMPARE(m_server->messages(), batch);
    const QStringList log = m_view->linesFrom("Adding to Ordenix Database");
    QVERIFY2(log.contains("Error writing to database."), qPrintable(m_view->log));
    QVERIFY(!m_view->log.contains("Deleting messages"));
    QVERIFY(!m_view->log.contains("All messages added"));
    // The retrieve of message 3 failed before its progress was shown.
    QCOMPARE(m_view->labels.last(), QString(" 2 of  5"));
    if (fault == "err")
        QCOMPARE(m_server->commands().last(), QByteArray("QUIT"));

    // The next check archives the whole batch again and empties the server.
    QVERIFY(check());
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2", "Number 1", "Number 2",
                                              "Number 3", "Number 4", "Number 5"}));
    QCOMPARE(countOf(m_server->commands(), "DELE"), 5);
    QVERIFY(m_server->messages().isEmpty());
}

void TestArchivePass::missingArchive()
{
    m_server->setMessages(numberedMessages(3));
    m_archive = m_dir->filePath("missing/cozarvo.mdb");
    const QString sibling = m_dir->filePath("gone.mdb");
    QVERIFY(!check());
    QVERIFY(!m_view->log.contains("Adding to Ordenix Database"));
    QVERIFY2(endsWithArchiveFailure(), qPrintable(m_view->log));
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    QCOMPARE(m_server->commands().last(), QByteArray("QUIT"));
    QCOMPARE(m_server->messages().size(), 3);

    // A missing file in an existing folder is not created either.
    m_archive = sibling;
    QVERIFY(!check());
    QVERIFY(!QFileInfo::exists(sibling));
    QCOMPARE(m_server->messages().size(), 3);
}

void TestArchivePass::readOnlyArchive()
{
    m_server->setMessages(numberedMessages(3));
    QVERIFY(QFile::setPermissions(m_archive, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    bool immutable = false;
    if (::geteuid() == 0) {
        // Root writes through permission bits; an immutable file it cannot.
        immutable = QProcess::execute("chattr", {"+i", m_archive}) == 0;
        if (!immutable)
            QSKIP("running as root without chattr: cannot make a read-only file");
    }
    const bool passed = check();
    if (immutable)
        QProcess::execute("chattr", {"-i", m_archive});
    QVERIFY(!passed);
    QVERIFY2(endsWithArchiveFailure(), qPrintable(m_view->log));
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    QCOMPARE(m_server->messages().size(), 3);
    QCOMPARE(readRows(m_archive).size(), 0);
}

void TestArchivePass::lockedArchive()
{
    m_server->setMessages(numberedMessages(3));
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-writer");
        other.setDatabaseName(m_archive);
        QVERIFY(other.open());
        QSqlQuery q(other);
        QVERIFY(q.exec("BEGIN IMMEDIATE"));
        QVERIFY(q.exec("INSERT INTO Messages (Subject) VALUES ('other writer')"));

        QVERIFY(!check());
        QVERIFY2(endsWithArchiveFailure(), qPrintable(m_view->log));
        QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
        QCOMPARE(m_server->messages().size(), 3);

        QVERIFY(q.exec("COMMIT"));
        q = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase("other-writer");

    // Once the other writer is done, the batch goes through.
    QVERIFY(check());
    QCOMPARE(subjects(m_archive), (QStringList{"other writer", "Number 1", "Number 2", "Number 3"}));
    QVERIFY(m_server->messages().isEmpty());
}

void TestArchivePass::scrubNeverDeletesPastTheStoredRows()
{
    m_server->setMessages(numberedMessages(5));
    Pop3Client pop;
    pop.setHostName("127.0.0.1");
    pop.setPort(m_server->port());
    pop.setLoginName("user");
    pop.setPassword("secret");
    pop.setAllowUnencryptedLogin(true);   // the scripted server is plain
    QVERIFY(pop.connectToServer() > 0);
    bool counted = false;
    QEventLoop loop;
    connect(&pop, &Pop3Client::STATReceived, &loop, [&] { counted = true; loop.quit(); });
    connect(&pop, &Pop3Client::sessionFailed, &loop, &QEventLoop::quit);
    connect(&pop, &Pop3Client::WSAError, &loop, &QEventLoop::quit);
    pop.sendUser();
    pop.sendPassword();
    pop.requestCount();
    if (!counted)
        loop.exec();
    QVERIFY(counted);
    QCOMPARE(pop.messageCount(), 5);

    ParsedMessage pm;
    ArchivePassContext ctx{pop, *m_view, pm, m_archive, false};
    QCOMPARE(ZarvoWriteToDB(ctx, 2), -1);   // a count smaller than the mailbox's
    QCOMPARE(ctx.archivedCount, 2);
    QCOMPARE(ZarvoScrub(ctx), -1);
    pop.quit();

    QCOMPARE(countOf(m_server->commands(), "DELE"), 2);
    QCOMPARE(m_server->messages().size(), 3);
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2"}));
}

QTEST_GUILESS_MAIN(TestArchivePass)
#include "tst_archive_pass.moc"
