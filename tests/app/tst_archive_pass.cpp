// The archive pass through the real archive cycle and POP3 client, against
// the scripted fake server: the rows, the log, the labels, the debug lines,
// and every way a pass can fail without losing or deleting a message.
#include "tst_archive_common.h"

#include "FakePop3Server.h"
#include "app/ArchivePass.h"
#include "pop3/Pop3Client.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveVerify.h"
#include "store/MessageOriginals.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <optional>

#include <unistd.h>

namespace {

// Runs the archive cycle against a scripted POP3 server and checks four things after each run: the
// rows in the archive, the log and labels of the recording view, the commands the server received,
// and the messages it still holds. init() builds a new folder, archive, server, view and cycle for
// each test or data row, and check() performs one run over them. A typical test loads messages,
// arms a fault, expects the check to fail with nothing lost, then removes the fault and checks
// again. Archive and mailbox therefore persist between checks, while log, labels and command
// record are cleared by each one.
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
    // Counting from 1 makes "Number 3" the message that the server knows as 3, so subjects and
    // commands can be compared directly.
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

// Lists the subjects in the order readRows() gives the rows. Comparing the whole list shows a
// missing row, a double row and a wrong order at once.
QStringList subjects(const QString &archive)
{
    QStringList out;
    for (const Row &r : readRows(archive))
        out << r.value("Subject").toString();
    return out;
}

// The commands that start with `verb`, in order.
QList<QByteArray> withVerb(const QList<QByteArray> &commands, const QByteArray &verb)
{
    QList<QByteArray> out;
    for (const QByteArray &c : commands) {
        // The blank after the verb keeps a longer word with the same beginning out; the second
        // test takes commands without an argument, such as QUIT.
        if (c.startsWith(verb + ' ') || c == verb)
            out << c;
    }
    return out;
}

// Runs SQL on the archive outside the program (a fault, or another tool).
bool execOn(const QString &archive, const QStringList &statements)
{
    bool ok = true;
    {
        // A plain SQLite connection applies none of the program's own setup, so the archive is
        // touched just as another tool would touch it.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "exec-on");
        db.setDatabaseName(archive);
        ok = db.open();
        QSqlQuery q(db);
        for (const QString &sql : statements) {
            // After the first failure ok stays false, and the remaining statements are skipped.
            if (ok && !q.exec(sql)) {
                qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
                ok = false;
            }
        }
    }
    // Must stay outside the block above: the connection may only be removed once the database
    // handle and the query are gone.
    QSqlDatabase::removeDatabase("exec-on");
    return ok;
}

// One value per row of a query on the archive, as text.
QStringList queryColumn(const QString &archive, const QString &sql)
{
    QStringList out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "query-column");
        db.setDatabaseName(archive);
        if (db.open()) {
            QSqlQuery q(db);
            // A failed query puts its error text into the list, and the loop below then finds no
            // rows. A comparison with the expected values thus fails and shows the reason; if the
            // archive can't be opened the list is empty.
            if (!q.exec(sql))
                out << "error: " + q.lastError().text();
            while (q.next())
                out << (q.value(0).isNull() ? QStringLiteral("NULL") : q.value(0).toString());
        }
    }
    QSqlDatabase::removeDatabase("query-column");
    return out;
}

// Waits in the test for the one result of a step of the client or the
// pass, started by `start` with the callback that takes it.
template <typename T, typename Start>
T awaitResult(Start start)
{
    std::optional<T> result;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    start([&](T value) {
        if (result)
            qFatal("a step gave a second result");
        result = value;
        loop.quit();
    });
    if (!result) {
        guard.start(30000);
        loop.exec();
    }
    if (!result)
        qFatal("a step gave no result");
    return *result;
}

int writeToDB(ArchivePassContext &ctx, int count)
{
    return awaitResult<int>([&](auto done) { ZarvoWriteToDB(ctx, count, done); });
}

int scrub(ArchivePassContext &ctx)
{
    return awaitResult<int>([&](auto done) { ZarvoScrub(ctx, done); });
}

bool quitSession(Pop3Client &pop)
{
    return awaitResult<bool>([&](auto done) {
        QObject::connect(&pop, &Pop3Client::quitFinished, &pop, done, Qt::SingleShotConnection);
        pop.quit();
    });
}

// Uses the same match as withVerb(); the bool adds 0 or 1 to the sum.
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
    void refusedMessageStaysTheOthersGo_data();
    void refusedMessageStaysTheOthersGo();
    void withoutUniqueIdsTheBytesTell();
    void bytesOutweighUniqueIds_data();
    void bytesOutweighUniqueIds();
    void archiveFileChangedDuringThePass_data();
    void archiveFileChangedDuringThePass();
    void archiveThroughASymbolicLink();
    void rowAndSourceRecordTogether();
    void originalsComeBackByteForByte();
    void archiveOfAnotherToolGainsTheSideTable();
    void fullDiskThenSpaceFreed();
    void missingArchive();
    void readOnlyArchive();
    void lockedArchive();
    void scrubNeverDeletesPastTheStoredRows();

private:
    bool check(bool debug = false);
    // A client logged in to the scripted server, its count read (a pass run
    // without the cycle).
    bool connectClient(Pop3Client &pop);
    // The log ends with the failure line and, after it, the archive's reason.
    bool endsWithArchiveFailure() const;

    QTemporaryDir *m_dir = nullptr;
    // Read by the cycle through a callback at the time it asks, so a test may point it at another
    // archive after init().
    QString m_archive;
    FakePop3Server *m_server = nullptr;
    RecordingView *m_view = nullptr;
    ArchiveCycle *m_cycle = nullptr;
};

// Qt Test calls this before each test function and each data row. A test that calls it by hand
// must call cleanup() first, or the previous objects leak.
void TestArchivePass::init()
{
    m_dir = new QTemporaryDir;
    m_archive = m_dir->filePath("cozarvo.mdb");
    QCOMPARE(createArchiveCommand(m_archive), 0);
    m_server = new FakePop3Server;
    QVERIFY(m_server->listen());
    m_view = new RecordingView;
    m_cycle = new ArchiveCycle(*m_view);
    // Captures this rather than a copy of the path, so later changes to m_archive reach the cycle.
    m_cycle->databasePath = [this] { return m_archive; };
    m_cycle->allowUnencryptedLogin = [] { return true; };   // the scripted server is plain
}

// Deletes in the reverse order of creation: the cycle was built on the view and goes before it,
// and the folder holding the archive goes last.
void TestArchivePass::cleanup()
{
    delete m_cycle;
    delete m_view;
    delete m_server;
    delete m_dir;
    // Deleting a null pointer does nothing, so with the pointers reset another cleanup() does no
    // harm even if init() stopped half way in between.
    m_cycle = nullptr;
    m_view = nullptr;
    m_server = nullptr;
    m_dir = nullptr;
}

// Runs one check with the current archive and server, and returns whether it was complete. The
// records are cleared first, so assertions made afterwards see this run alone; anything needed
// from an earlier run must be compared before calling it again.
bool TestArchivePass::check(bool debug)
{
    m_view->log.clear();
    m_view->labels.clear();
    m_server->clearRecord();
    m_cycle->debug = debug;
    return runCheck(*m_cycle, "127.0.0.1", m_server->port(), "user", "secret");
}

bool TestArchivePass::connectClient(Pop3Client &pop)
{
    pop.setHostName("127.0.0.1");
    pop.setPort(m_server->port());
    pop.setLoginName("user");
    pop.setPassword("secret");
    pop.setAllowUnencryptedLogin(true);   // the scripted server is plain
    const bool connected = awaitResult<bool>([&](auto done) {
        QObject::connect(&pop, &Pop3Client::connected, &pop, [done] { done(true); },
                         Qt::SingleShotConnection);
        QObject::connect(&pop, &Pop3Client::connectFailed, &pop, [done] { done(false); },
                         Qt::SingleShotConnection);
        pop.connectToServer();
    });
    if (!connected)
        return false;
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
    return counted;
}

bool TestArchivePass::endsWithArchiveFailure() const
{
    const QString failure = QStringLiteral("Error writing to database.\r\nThe archive file ")
                            + m_archive + QStringLiteral(" could not be written: ");
    // The last occurrence counts, and three conditions follow. The log ends with a full stop and a
    // line break; the first line break after the prefix is the log's last two characters, so the
    // reason is a single line with nothing after it; and the reason isn't empty. The text ".\r\n"
    // alone has 3 characters, so a reason "x" gives 4 and passes, while a bare full stop fails.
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
    // The event loop runs during the pass: a timer of the program ticks
    // while the messages' lines come. (Answers of the writer that arrive
    // together may be shown in one turn, so not between every two.)
    int turns = 0;
    QTimer ticker;
    ticker.setInterval(0);
    connect(&ticker, &QTimer::timeout, this, [&] { ++turns; });
    ticker.start();
    QList<int> turnsAtMessage;
    m_view->onOutput = [&](const QString &text) {
        if (text.startsWith(QLatin1String("Message from ")))
            turnsAtMessage << turns;
    };

    QVERIFY(check());
    m_view->onOutput = nullptr;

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
    QCOMPARE(turnsAtMessage.size(), mailbox.size());
    QVERIFY2(turnsAtMessage.last() > turnsAtMessage.first(),
             qPrintable(QStringLiteral("%1 turns at the first message, %2 at the last")
                            .arg(turnsAtMessage.first())
                            .arg(turnsAtMessage.last())));
}

void TestArchivePass::singleMessageLabelsAndLog()
{
    m_server->setMessages(numberedMessages(1));
    QVERIFY(check());
    // The plain count comes first, then the progress, then the count in signed form, where a blank
    // stands in the place of the minus sign. That blank is why " 1 of  1" has two blanks before
    // its second number.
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
    // Twelve messages give 14 labels: the count, twelve steps and the closing count. Two-digit
    // numbers get the same single blank in front and aren't padded to a width.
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
    // The first of these eleven lines is logged without debug too; the other ten are the debug
    // lines. The -1 is the result of a header parse that succeeded.
    const QStringList perMessage{"Adding to Ordenix Database", "Called POP...", "Parse Header Return: -1",
                                 "Parsed Header...", "Set Mail Recordset...", "Extracted sender...",
                                 "Extracted Mail From..", "Extracted Message Header",
                                 "Parsed Message Body...", "Ready to extract date...", "Extracted Date..."};
    QStringList expected;
    for (int i = 1; i <= 2; ++i)
        expected << perMessage << "Message from n@example.com to bob@example.org...";
    expected << "All messages added to database.";
    // Only the beginning of the log is compared, up to the line that closes the storing; what
    // follows it is covered by singleMessageLabelsAndLog().
    QCOMPARE(m_view->linesFrom("Adding to Ordenix Database").mid(0, expected.size()), expected);

    // A failed header parse shows its result in signed form; the rows are the
    // same as without debug.
    cleanup();
    init();
    // This header has only a sender and a subject. The parse reports 0 for it, but the message
    // must be stored all the same.
    m_server->setMessages({"From: x@example.com\r\nSubject: s\r\n\r\nbody\r\n"});
    QVERIFY(check(true));
    // The signed form puts a blank before the 0, hence the two blanks. value(0) gives an empty
    // string when no line matches, so the check fails instead of reading past the end of the list.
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

    // With the 5 letters of "Alice" the name is 63 characters long, 3 over the limit. The cut at
    // 60 leaves "Alice" and 55 blanks, which is what the log line in the next row expects, while
    // the stored column has the blanks trimmed.
    const QByteArray pad58(58, ' ');
    QTest::newRow("sender cut to 60, stored trimmed, logged untrimmed")
        << "From: Alice" + pad58 + "<alice@example.com>" << "MailFrom" << QVariant("Alice")
        << "Message from Alice" + QString(55, ' ') + " to bob@example.org...";
    // The header line is there but has no value; the same default goes into the column and into
    // the log line.
    QTest::newRow("no sender") << QByteArray("From:") << "MailFrom" << QVariant("Unknown sender")
                               << "Message from Unknown sender to bob@example.org...";
    QTest::newRow("subject of 150 keeps 100")
        << "Subject: " + QByteArray(150, 's') << "Subject" << QVariant(QString(100, 's')) << QString();
    QTest::newRow("no subject") << QByteArray("Subject:") << "Subject" << QVariant("Subject Unknown") << QString();
    // The category comes from the body's first line, after the arrow, so this row replaces the
    // body and not a header line.
    QTest::newRow("category of 60 keeps 50")
        << "BODY:-> " + QByteArray(60, 'c') + "\r\nText.\r\n" << "Category" << QVariant(QString(50, 'c'))
        << QString();
    // The text up to "Standard" has 48 characters and two blanks follow it, so the cut at 50 falls
    // among blanks. The trim after the cut removes them and "Time)" is lost.
    QTest::newRow("date text of 60 keeps 50, trimmed")
        << QByteArray("Date: Fri, 5 Dec 1997 17:31:42 -0800 (Pacific Standard  Time)")
        << "MessageRecvDate" << QVariant("Fri, 5 Dec 1997 17:31:42 -0800 (Pacific Standard")
        << QString();
    QTest::newRow("unreadable date falls back to the trace date")
        << QByteArray("Date: someday soon") << "RecvDate" << QVariant("1997-12-05 17:31:40") << QString();
    // Two header lines are replaced here, separated by a line feed: the trace line loses its date
    // and the Date line becomes unreadable, which leaves no source for a date.
    QTest::newRow("no date anywhere stores the zero date")
        << QByteArray("Received: from mx by pop\nDate: someday soon") << "RecvDate"
        << QVariant("1899-12-30 00:00:00") << QString();
    // The value has 300 characters with its angle brackets. The blank after the colon is kept and
    // counts towards the limit: 1 blank, 1 bracket and 253 letters make 255.
    QTest::newRow("return path of 300 keeps 255")
        << "Return-Path: <" + QByteArray(298, 'r') + ">" << "ReturnPath"
        << QVariant(" <" + QString(253, 'r')) << QString();
    // The empty QVariant stands for NULL: a colon alone as the first word leaves the column unset.
    // The next row shows that a colon with text behind it is kept.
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

    // The plain message that each data row alters. It has every field the rows test, so one
    // replaced line is the only difference from a message that parses normally.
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
            // The name includes its colon, so only the header line of that exact name is replaced.
            // Each line of field needs a colon: without one the name would be empty and match
            // every header line.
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
    // NULL is compared on its own first, because toString() turns it into an empty string and
    // would hide the difference from an empty text.
    QCOMPARE(actual.isNull(), expected.isNull());
    if (!expected.isNull())
        QCOMPARE(actual.toString(), expected.toString());
    // Rows that leave logLine empty don't care about the log.
    if (!logLine.isEmpty())
        QVERIFY2(m_view->linesFrom("Message from ").value(0) == logLine, qPrintable(m_view->log));
}

void TestArchivePass::failedBatchKeepsEverythingOnServer_data()
{
    QTest::addColumn<int>("at");   // the message inside which the connection drops
    QTest::newRow("connection dropped inside the third message") << 3;
    // Nothing is stored before this drop, so the next check has no message to recognise and must
    // not mention any.
    QTest::newRow("connection dropped inside the first message") << 1;
}

void TestArchivePass::failedBatchKeepsEverythingOnServer()
{
    QFETCH(int, at);
    const QList<QByteArray> batch = numberedMessages(5);
    m_server->setMessages(batch);
    // The drop is used up by the first check; the second one gets through without the server being
    // reset.
    m_server->dropInRetr(at, 1);

    // Splits the expected subjects at the fault: for a drop in message 3, before holds numbers 1
    // and 2, and all holds the five that must be there after the second check.
    QStringList before, all;
    for (int i = 1; i <= 5; ++i) {
        all << QStringLiteral("Number %1").arg(i);
        if (i < at)
            before << all.last();
    }
    QVERIFY(!check());
    QCOMPARE(subjects(m_archive), before);
    // Deleting starts only after the whole batch is stored, so a broken pass sends no DELE, not
    // even for the messages it did store.
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    QCOMPARE(m_server->messages(), batch);
    const QStringList log = m_view->linesFrom("Adding to Ordenix Database");
    QVERIFY2(log.contains("Error writing to database."), qPrintable(m_view->log));
    QVERIFY(!m_view->log.contains("Deleting messages"));
    QVERIFY(!m_view->log.contains("All messages added"));
    // The retrieve of the message failed before its progress was shown.
    if (at == 3)
        QCOMPARE(m_view->labels.last(), QString(" 2 of  5"));
    // With the drop at message 3 two rows are in the archive, but a pass that broke off still
    // reports none as archived.
    QCOMPARE(m_cycle->lastArchived(), 0);

    // The next check stores only what is missing (the ones stored are known
    // by their unique-ids and not even retrieved) and empties the server.
    QVERIFY(check());
    QCOMPARE(subjects(m_archive), all);
    // For a drop in message 3 this lists RETR 3 to RETR 5.
    QList<QByteArray> retrieved;
    for (int i = at; i <= 5; ++i)
        retrieved << "RETR " + QByteArray::number(i);
    QCOMPARE(withVerb(m_server->commands(), "RETR"), retrieved);
    // The messages stored by the first check are deleted now as well, although this session didn't
    // retrieve them.
    QCOMPARE(countOf(m_server->commands(), "DELE"), 5);
    QVERIFY(m_server->messages().isEmpty());
    QCOMPARE(m_view->log.contains("already in the archive"), at > 1);
    if (at == 3)
        QVERIFY2(m_view->log.contains("All messages added to database.\r\n"
                                      "2 messages were already in the archive.\r\n......\r\n"),
                 qPrintable(m_view->log));
    QVERIFY(m_view->log.contains("Archiving Complete."));
    // With a drop at 3, three messages are new (3, 4 and 5) and two were present; with a drop at 1
    // it is five and none.
    QCOMPARE(m_cycle->lastArchived(), 6 - at);
    QCOMPARE(m_cycle->lastAlreadyPresent(), at - 1);
    QCOMPARE(m_cycle->lastRefused(), 0);
}

void TestArchivePass::refusedMessageStaysTheOthersGo_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");   // the start of the reason in the log
    QTest::newRow("-ERR at every RETR 3") << "err" << "the server answered \"-ERR";
    // The reason is left empty, so for this row only the beginning of the log line and its closing
    // full stop are checked.
    QTest::newRow("larger than the limit by LIST") << "large" << "";
}

void TestArchivePass::refusedMessageStaysTheOthersGo()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    QList<QByteArray> batch = numberedMessages(5);
    if (fault == "err") {
        m_server->failRetr(3, -1, "-ERR message is corrupt\r\n");
    } else {
        batch[2] += QByteArray(64 * 1024, 'x') + "\r\n";
        m_cycle->maxMessageBytes = [] { return qint64(32 * 1024); };
    }
    m_server->setMessages(batch);
    const QByteArray refusedUid = m_server->uniqueIds().at(2);

    // One check archives and deletes every other message; the refused one
    // stays, and the check is not complete.
    QVERIFY(!check());
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2", "Number 4", "Number 5"}));
    QCOMPARE(withVerb(m_server->commands(), "DELE"),
             (QList<QByteArray>{"DELE 1", "DELE 2", "DELE 4", "DELE 5"}));
    QCOMPARE(m_server->messages(), QList<QByteArray>{batch.at(2)});
    QCOMPARE(m_server->commands().last(), QByteArray("QUIT"));
    if (fault == "large")
        QVERIFY(!m_server->commands().contains("RETR 3"));   // never asked for
    const QStringList lines = m_view->linesFrom("Adding to Ordenix Database");
    const QString refusedLine = QStringLiteral("Message 3 was not archived: ") + reason;
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [&](const QString &l) { return l.startsWith(refusedLine) && l.endsWith('.'); }),
             qPrintable(m_view->log));
    QVERIFY(m_view->log.contains("Deleting messages from mail server."));
    // Not every message went into the archive, and the log says so.
    QVERIFY2(lines.contains("The other messages were added to the database."), qPrintable(m_view->log));
    QVERIFY(!m_view->log.contains("All messages added to database."));
    QVERIFY(m_view->log.contains("Some messages stay on the server: 1 message could not be archived."));
    QVERIFY(!m_view->log.contains("Archiving Complete."));
    QVERIFY(!m_view->log.contains("already in the archive"));
    QCOMPARE(m_cycle->lastArchived(), 4);
    QCOMPARE(m_cycle->lastRefused(), 1);
    QCOMPARE(m_cycle->lastAlreadyPresent(), 0);
    QCOMPARE(m_cycle->lastReason(), QString("1 message could not be archived"));

    // The next check tries it again (now message 1), adds no row and
    // deletes nothing.
    QCOMPARE(m_server->uniqueIds(), QList<QByteArray>{refusedUid});
    if (fault == "err")
        m_server->failRetr(1, -1, "-ERR message is corrupt\r\n");
    QVERIFY(!check());
    QCOMPARE(readRows(m_archive).size(), 4);
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    QCOMPARE(m_server->messages().size(), 1);
    QVERIFY(m_view->log.contains("Message 1 was not archived: "));
    QVERIFY2(m_view->log.contains("No message was added to the database.\r\n"), qPrintable(m_view->log));
    QVERIFY(!m_view->log.contains("added to database."));

    // Once the server gives it out, it is archived once and the box is empty.
    m_server->setMessages({batch.at(2)});
    m_server->setUniqueIds({refusedUid});
    m_server->failRetr(1, 0);   // the fault is over
    m_cycle->maxMessageBytes = [] { return qint64(256) * 1024 * 1024; };
    QVERIFY(check());
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2", "Number 4", "Number 5",
                                              "Number 3"}));
    QVERIFY(m_server->messages().isEmpty());
}

void TestArchivePass::withoutUniqueIdsTheBytesTell()
{
    // No UIDL in CAPA: a message stored before a failure is retrieved again
    // and recognised by its bytes.
    m_server->setCapabilities({"USER", "TOP", "PIPELINING"});
    m_server->setMessages(numberedMessages(5));
    // Three messages are stored before this drop. Without unique-ids the next check can't tell
    // them from their numbers alone.
    m_server->dropInRetr(4, 1);
    QVERIFY(!check());
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2", "Number 3"}));
    QCOMPARE(m_server->messages().size(), 5);

    QVERIFY(check());
    QVERIFY(!m_server->commands().contains("UIDL"));
    // All five are retrieved again, since the bytes are needed to compare hashes; only two of them
    // become new rows.
    QCOMPARE(countOf(m_server->commands(), "RETR"), 5);
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2", "Number 3", "Number 4",
                                              "Number 5"}));
    QVERIFY(m_server->messages().isEmpty());
    QVERIFY2(m_view->log.contains("3 messages were already in the archive."), qPrintable(m_view->log));
    // The log names only the messages stored now.
    QCOMPARE(m_view->linesFrom("Message from ").filter("Message from ").size(), 2);
    QCOMPARE(m_cycle->lastAlreadyPresent(), 3);
    QCOMPARE(m_cycle->lastArchived(), 2);
    // Without unique-ids the source records hold NULL there, and the hash.
    QCOMPARE(queryColumn(m_archive, "SELECT count(*) FROM MessageSources WHERE UniqueID IS NULL"),
             QStringList{"5"});

    // Two messages with the same bytes in one batch: stored once, both deleted.
    const QByteArray twin = numberedMessages(6).last();
    // The second copy is recognised by the record that the first one left a moment earlier in the
    // same pass.
    m_server->setMessages({twin, twin});
    QVERIFY(check());
    QCOMPARE(subjects(m_archive).count("Number 6"), 1);
    QVERIFY(m_server->messages().isEmpty());
}

void TestArchivePass::bytesOutweighUniqueIds_data()
{
    // A first check archives `before` (unique-ids `beforeUids`); the second
    // finds `mailbox` listed under `uids`. The messages "Number n" all have
    // the same size. What the second check retrieves, which subjects it adds
    // and how many it finds already there; it deletes every message either
    // way. `uidRecords`: records that hold the unique-id "u" afterwards.
    QTest::addColumn<QList<int>>("before");
    QTest::addColumn<QList<QByteArray>>("beforeUids");
    QTest::addColumn<QList<int>>("mailbox");
    QTest::addColumn<QList<QByteArray>>("uids");
    QTest::addColumn<QList<QByteArray>>("retrieved");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<int>("present");
    QTest::addColumn<int>("uidRecords");

    QTest::newRow("three messages, one unique-id, equal sizes")
        << QList<int>{} << QList<QByteArray>{} << QList<int>{1, 2, 3} << QList<QByteArray>{"u", "u", "u"}
        << QList<QByteArray>{"RETR 1", "RETR 2", "RETR 3"}
        << QStringList{"Number 1", "Number 2", "Number 3"} << 0 << 0;
    QTest::newRow("unique-id recorded before, listed twice: both judged by their bytes")
        << QList<int>{1} << QList<QByteArray>{"u"} << QList<int>{1, 2} << QList<QByteArray>{"u", "u"}
        << QList<QByteArray>{"RETR 1", "RETR 2"} << QStringList{"Number 2"} << 1 << 1;
    QTest::newRow("unique-id and size of a record, other bytes: stored")
        << QList<int>{1} << QList<QByteArray>{"u"} << QList<int>{2, 3} << QList<QByteArray>{"u", "u"}
        << QList<QByteArray>{"RETR 1", "RETR 2"} << QStringList{"Number 2", "Number 3"} << 0 << 1;
    QTest::newRow("unique-id recorded before, listed once: found without RETR")
        << QList<int>{1} << QList<QByteArray>{"u"} << QList<int>{1, 2} << QList<QByteArray>{"u", "v"}
        << QList<QByteArray>{"RETR 2"} << QStringList{"Number 2"} << 1 << 1;
}

void TestArchivePass::bytesOutweighUniqueIds()
{
    QFETCH(QList<int>, before);
    QFETCH(QList<QByteArray>, beforeUids);
    QFETCH(QList<int>, mailbox);
    QFETCH(QList<QByteArray>, uids);
    QFETCH(QList<QByteArray>, retrieved);
    QFETCH(QStringList, added);
    QFETCH(int, present);
    QFETCH(int, uidRecords);
    const QList<QByteArray> numbered = numberedMessages(9);
    auto pick = [&](const QList<int> &numbers) {
        QList<QByteArray> out;
        for (int n : numbers)
            out << numbered.at(n - 1);
        return out;
    };
    QStringList expected;
    if (!before.isEmpty()) {
        m_server->setMessages(pick(before));
        m_server->setUniqueIds(beforeUids);
        QVERIFY(check());
        for (int n : before)
            expected << QStringLiteral("Number %1").arg(n);
    }
    QCOMPARE(subjects(m_archive), expected);

    m_server->setMessages(pick(mailbox));
    m_server->setUniqueIds(uids);
    QVERIFY2(check(), qPrintable(m_view->log));
    QCOMPARE(withVerb(m_server->commands(), "RETR"), retrieved);
    QCOMPARE(subjects(m_archive), expected + added);
    QCOMPARE(countOf(m_server->commands(), "DELE"), mailbox.size());
    QVERIFY(m_server->messages().isEmpty());
    QCOMPARE(m_cycle->lastArchived(), added.size());
    QCOMPARE(m_cycle->lastAlreadyPresent(), present);
    QCOMPARE(m_view->log.contains("already in the archive"), present > 0);
    QCOMPARE(queryColumn(m_archive, "SELECT count(*) FROM MessageSources WHERE UniqueID = 'u'"),
             QStringList{QString::number(uidRecords)});
}

void TestArchivePass::archiveFileChangedDuringThePass_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("what");   // how the reason names it
    QTest::newRow("archive file removed") << "remove" << "was removed or moved away during the check";
    QTest::newRow("another archive renamed over it") << "rename over"
                                                     << "was replaced by another file during the check";
}

void TestArchivePass::archiveFileChangedDuringThePass()
{
    QFETCH(QString, fault);
    QFETCH(QString, what);
    const QList<QByteArray> batch = numberedMessages(6);
    m_server->setMessages(batch);
    const QString other = m_dir->filePath("other.mdb");
    QCOMPARE(createArchiveCommand(other), 0);
    // While the fourth message is asked for, two rows are committed.
    bool done = false;
    connect(m_server, &FakePop3Server::commandReceived, this, [&](const QByteArray &line) {
        if (line != "RETR 4" || done)
            return;
        done = true;
        if (fault == "remove")
            QVERIFY(QFile::remove(m_archive));
        else
            QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(m_archive).constData()), 0);
    });

    QVERIFY(!check());
    QVERIFY(done);
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    QCOMPARE(m_server->messages(), batch);
    QCOMPARE(m_server->commands().last(), QByteArray("QUIT"));
    const QString reason = QStringLiteral("The archive file %1 %2, so no message was deleted from the server.")
                               .arg(m_archive, what);
    QVERIFY2(m_view->log.endsWith("Error writing to database.\r\n" + reason + "\r\n"), qPrintable(m_view->log));
    QVERIFY(!m_view->log.contains("All messages added"));
    QVERIFY(!m_view->log.contains("Deleting messages"));
    QVERIFY(!m_view->log.contains("Archiving Complete."));
    QCOMPARE(m_cycle->lastArchived(), 0);
    QVERIFY(!m_cycle->lastReason().isEmpty());

    // With an archive at the path again, the next check stores the batch
    // there and empties the server.
    if (fault == "remove")
        QCOMPARE(createArchiveCommand(m_archive), 0);
    // Nothing of the vanished file's log is applied to the file there now.
    QVERIFY2(check(), qPrintable(m_view->log));
    QCOMPARE(subjects(m_archive).size(), batch.size());
    QCOMPARE(countOf(m_server->commands(), "RETR"), batch.size());
    QCOMPARE(m_cycle->lastAlreadyPresent(), 0);
    QCOMPARE(queryColumn(m_archive, "PRAGMA integrity_check"), QStringList{"ok"});
    QVERIFY(m_server->messages().isEmpty());
}

void TestArchivePass::archiveThroughASymbolicLink()
{
    // The archive is reached through a link in another folder; the last
    // message is refused (so the last row was committed without a sync) and
    // another connection holds the archive open (so closing the pass's own
    // connection checkpoints nothing). The sync before the deletions goes to
    // the log SQLite writes, beside the real file.
    const QString target = m_archive;
    QVERIFY(QDir(m_dir->path()).mkdir("links"));
    const QString link = m_dir->filePath("links/archive.mdb");
    QVERIFY(QFile::link(target, link));
    m_archive = link;
    m_server->setMessages(numberedMessages(4));
    m_server->failRetr(4, -1, "-ERR message is corrupt\r\n");

    QSqlDatabase reader = QSqlDatabase::addDatabase("QSQLITE", "held-open");
    reader.setDatabaseName(target);
    QVERIFY(reader.open());
    auto closeReader = qScopeGuard([&] {
        reader.close();
        reader = QSqlDatabase();
        QSqlDatabase::removeDatabase("held-open");
    });
    QVERIFY(QSqlQuery(reader).exec("SELECT count(*) FROM Messages"));

    Pop3Client pop;
    QVERIFY(connectClient(pop));
    ParsedMessage pm;
    ArchivePassContext ctx{pop, *m_view, pm, link, false};
    QCOMPARE(writeToDB(ctx, 4), -1);
    QCOMPARE(ctx.archivedCount, 3);
    QCOMPARE(ctx.refused, 1);
    QCOMPARE(ctx.syncedLog, QFileInfo(target).canonicalFilePath() + "-wal");
    QVERIFY(!QFileInfo::exists(link + "-wal"));
    QCOMPARE(scrub(ctx), -1);
    QVERIFY(quitSession(pop));
    QCOMPARE(withVerb(m_server->commands(), "DELE"), (QList<QByteArray>{"DELE 1", "DELE 2", "DELE 3"}));
    QCOMPARE(subjects(target), (QStringList{"Number 1", "Number 2", "Number 3"}));
}

void TestArchivePass::rowAndSourceRecordTogether()
{
    // A source record the archive refuses (as a full disk would) at message
    // 3: its row goes too, the pass stops, nothing is deleted.
    const QList<QByteArray> batch = numberedMessages(5);
    m_server->setMessages(batch);
    // With two records present the third insert into the side table aborts. The fault hits the
    // record and not the row in Messages, which is the case where a row could be left behind
    // without its record.
    QVERIFY(execOn(m_archive, {QStringLiteral(
        "CREATE TRIGGER refuse_third BEFORE INSERT ON MessageSources"
        " WHEN (SELECT count(*) FROM MessageSources) = 2"
        " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")}));
    QVERIFY(!check());
    QVERIFY2(endsWithArchiveFailure(), qPrintable(m_view->log));
    QVERIFY(m_view->log.contains("database or disk is full"));
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2"}));
    // Two rows and two records: the third row was rolled back together with its record.
    QCOMPARE(queryColumn(m_archive, "SELECT count(*) FROM MessageSources"), QStringList{"2"});
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    QCOMPARE(m_server->messages(), batch);

    // Space again: the rerun stores each missing message once.
    QVERIFY(execOn(m_archive, {"DROP TRIGGER refuse_third"}));
    // The third message must be treated as new here; a row left over from the failed pass would
    // show up as a second "Number 3".
    QVERIFY(check());
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2", "Number 3", "Number 4",
                                              "Number 5"}));
    QVERIFY(m_server->messages().isEmpty());

    // Each row has its record: the account, the unique-id, LIST's size and
    // the SHA-256 of the bytes as the server sent them.
    const QStringList records = queryColumn(m_archive,
        "SELECT m.Subject || '|' || s.Host || '|' || s.Port || '|' || s.Login || '|' || s.UniqueID"
        " || '|' || s.ListSize || '|' || s.Sha256 FROM MessageSources s JOIN Messages m"
        " ON m.ID = s.MessageID ORDER BY m.ID");
    // In SQL a NULL in any of the joined columns makes the whole text NULL, so a record with a gap
    // shows up as "NULL" and fails the comparison below.
    QCOMPARE(records.size(), 5);
    for (int i = 0; i < 5; ++i) {
        // Message 3, for example, must give "Number 3", the server's address and port, the login,
        // "uid-3", the length of its raw bytes and their hash in hex.
        const QString expected = QStringLiteral("Number %1|127.0.0.1|%2|user|uid-%3|%4|%5")
            .arg(i + 1).arg(m_server->port()).arg(i + 1).arg(batch.at(i).size())
            .arg(QString::fromLatin1(QCryptographicHash::hash(batch.at(i), QCryptographicHash::Sha256).toHex()));
        QCOMPARE(records.at(i), expected);
    }
}

void TestArchivePass::originalsComeBackByteForByte()
{
    // Lines that begin with a dot (stuffed on the wire, unstuffed in the
    // original), a body of every 8-bit byte but CR and LF, and a plain one.
    QByteArray dots = "From: a@example.com\r\nSubject: dots\r\n\r\n.hidden\r\n..two\r\n.\r\n \r\nend\r\n";
    QByteArray binary = "From: b@example.com\r\nSubject: binary\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n";
    for (int line = 0; line < 64; ++line) {
        for (int c = 0; c < 256; ++c) {
            if (c != '\r' && c != '\n' && (c + line) % 3 == 0)
                binary += char(c);
        }
        binary += "\r\n";
    }
    const QList<QByteArray> batch{dots, binary, numberedMessages(1).first()};
    m_server->setMessages(batch);
    QVERIFY(check());

    QString error;
    {
        QSqlDatabase db = openArchiveConnection(m_archive, "originals", &error);
        QVERIFY2(db.isOpen(), qPrintable(error));
        for (int i = 0; i < batch.size(); ++i) {
            // The archive is new, so message i of the batch has row ID i + 1.
            const std::optional<QByteArray> original = readOriginal(db, i + 1);
            QVERIFY2(original.has_value(), qPrintable(QString::number(i + 1)));
            QCOMPARE(*original, batch.at(i));
        }
        // Closed while the handle still exists; the connection's name can be removed only after
        // the block has ended.
        db.close();
    }
    QSqlDatabase::removeDatabase("originals");
    // Stored compressed, with each size before compression.
    QCOMPARE(queryColumn(m_archive, "SELECT Codec || ' ' || Size FROM MessageOriginals ORDER BY MessageID"),
             (QStringList{"zstd " + QString::number(dots.size()), "zstd " + QString::number(binary.size()),
                          "zstd " + QString::number(batch.at(2).size())}));

    // The archive checks out: every original matches its record, the chain
    // runs through the three.
    const VerifyReport report = verifyArchive(m_archive, nullptr, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Both numbers matter: intact alone could agree with a report that passed over a message.
    QCOMPARE(report.messages, qint64(3));
    QCOMPARE(report.intact, qint64(3));
    QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join('\n')));
    // The chain has one link per message and ends at the last row: length 3, last ID 3.
    QCOMPARE(queryColumn(m_archive, "SELECT Length || ' ' || LastMessageID FROM ArchiveChain"),
             QStringList{"3 3"});
}

void TestArchivePass::archiveOfAnotherToolGainsTheSideTable()
{
    // An archive made with plain SQL, in the rollback journal mode.
    const QString messagesSql = QStringLiteral(
        "CREATE TABLE Messages (ID INTEGER PRIMARY KEY AUTOINCREMENT, MailTo TEXT,"
        " MailFrom TEXT, MailCC TEXT, Subject TEXT, MessageHeader TEXT, Category TEXT,"
        " DomainTo TEXT, DomainFrom TEXT, MessageBody TEXT, MessageRecvDate TEXT,"
        " MessageSendDate TEXT, ReturnPath TEXT, Attachment TEXT, RecvDate TEXT)");
    // From here on the cycle writes to this file; the archive made by init() stays unused.
    m_archive = m_dir->filePath("other.db");
    // The older row takes ID 1 and has no source record, since it never came through a pass.
    QVERIFY(execOn(m_archive, {messagesSql, "INSERT INTO Messages (Subject) VALUES ('older row')"}));
    QCOMPARE(queryColumn(m_archive, "PRAGMA journal_mode"), QStringList{"delete"});

    m_server->setMessages(numberedMessages(3));
    QVERIFY(check());
    QCOMPARE(subjects(m_archive), (QStringList{"older row", "Number 1", "Number 2", "Number 3"}));
    // Messages is as it was; the side table is there with a record per new
    // row; the file is in WAL mode now.
    QCOMPARE(queryColumn(m_archive, "SELECT sql FROM sqlite_master WHERE name = 'Messages'"),
             QStringList{messagesSql});
    // The new rows have the IDs 2 to 4. No record is made up for the older row 1.
    QCOMPARE(queryColumn(m_archive, "SELECT MessageID FROM MessageSources ORDER BY MessageID"),
             (QStringList{"2", "3", "4"}));
    // SQLite keeps WAL mode in the file itself, so this separate connection sees the change.
    QCOMPARE(queryColumn(m_archive, "PRAGMA journal_mode"), QStringList{"wal"});
    QCOMPARE(queryColumn(m_archive, "PRAGMA integrity_check"), QStringList{"ok"});
}

void TestArchivePass::fullDiskThenSpaceFreed()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root: the full-disk case is not run");
    QTemporaryDir mount;
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", mount.path()}) != 0)
        QSKIP("mount -t tmpfs is not permitted here: the full-disk case is not run");
    // Declared after the temporary folder and therefore run before the folder is removed, also
    // when an assertion or a skip leaves the function early.
    auto unmount = qScopeGuard([&] { QProcess::execute("umount", {mount.path()}); });
    m_archive = mount.filePath("cozarvo.mdb");
    QCOMPARE(createArchiveCommand(m_archive), 0);

    // 40 messages of about 48 KB on a disk of 1 MB: it fills mid-batch.
    QList<QByteArray> batch = numberedMessages(40);
    // A line of 80 letters and its line break has 82 bytes, and 49152 / 82 gives 599 lines, or
    // 49118 bytes added to each message. Forty of them come to almost 2 MB, about twice the size
    // of the disk.
    for (QByteArray &m : batch)
        m += QByteArray(80, 'p').append("\r\n").repeated(48 * 1024 / 82);
    m_server->setMessages(batch);
    QVERIFY(!check());
    QVERIFY2(m_view->log.contains("disk is full"), qPrintable(m_view->log.right(400)));
    const int stored = int(readRows(m_archive).size());
    // Zero rows would mean that the disk was full from the start, and 40 that it never filled;
    // both would miss the case tested here.
    QVERIFY2(stored > 0 && stored < 40, qPrintable(QString::number(stored)));
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    QCOMPARE(m_server->messages().size(), 40);
    // The failed write must leave the file consistent and still readable, even with no space left.
    QCOMPARE(queryColumn(m_archive, "PRAGMA integrity_check"), QStringList{"ok"});

    // Space freed: the rerun stores each missing message once.
    QCOMPARE(QProcess::execute("mount", {"-o", "remount,size=16m", mount.path()}), 0);
    QVERIFY2(check(), qPrintable(m_view->log.right(400)));
    QStringList all;
    for (int i = 1; i <= 40; ++i)
        all << QStringLiteral("Number %1").arg(i);
    QCOMPARE(subjects(m_archive), all);
    // The rows stored before the disk filled are known by their unique-ids and aren't retrieved
    // again.
    QCOMPARE(countOf(m_server->commands(), "RETR"), 40 - stored);
    QVERIFY(m_server->messages().isEmpty());
    QCOMPARE(queryColumn(m_archive, "PRAGMA integrity_check"), QStringList{"ok"});
}

void TestArchivePass::missingArchive()
{
    m_server->setMessages(numberedMessages(3));
    // The folder itself doesn't exist, so the archive can't be opened at all.
    m_archive = m_dir->filePath("missing/cozarvo.mdb");
    const QString sibling = m_dir->filePath("gone.mdb");
    QVERIFY(!check());
    // The pass fails before it takes up the first message; the failure line is the only trace in
    // the log.
    QVERIFY(!m_view->log.contains("Adding to Ordenix Database"));
    QVERIFY2(endsWithArchiveFailure(), qPrintable(m_view->log));
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
    // The server was already logged in to, and the session is still closed in the regular way.
    QCOMPARE(m_server->commands().last(), QByteArray("QUIT"));
    QCOMPARE(m_server->messages().size(), 3);

    // A missing file in an existing folder is not created either.
    m_archive = sibling;
    QVERIFY(!check());
    // SQLite creates a missing file on opening unless told not to. A mistyped path would then
    // silently start a new, empty archive.
    QVERIFY(!QFileInfo::exists(sibling));
    QCOMPARE(m_server->messages().size(), 3);
}

void TestArchivePass::readOnlyArchive()
{
    m_server->setMessages(numberedMessages(3));
    // Enough for an ordinary user; the owner loses the right to write.
    QVERIFY(QFile::setPermissions(m_archive, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    bool immutable = false;
    if (::geteuid() == 0) {
        // Root writes through permission bits; an immutable file it cannot.
        immutable = QProcess::execute("chattr", {"+i", m_archive}) == 0;
        if (!immutable)
            QSKIP("running as root without chattr: cannot make a read-only file");
    }
    // The result is kept and the immutable flag taken off before anything is asserted: a failing
    // assertion returns at once, and the temporary folder couldn't then delete the file.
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
        // IMMEDIATE takes SQLite's write lock at once rather than at the first insert, and it is
        // held until the COMMIT below.
        QVERIFY(q.exec("BEGIN IMMEDIATE"));
        QVERIFY(q.exec("INSERT INTO Messages (Subject) VALUES ('other writer')"));

        // The check runs while the other transaction is open, so it has to give up waiting for the
        // lock; a wait without end would hang the test.
        QVERIFY(!check());
        QVERIFY2(endsWithArchiveFailure(), qPrintable(m_view->log));
        QCOMPARE(countOf(m_server->commands(), "DELE"), 0);
        QCOMPARE(m_server->messages().size(), 3);

        QVERIFY(q.exec("COMMIT"));
        // The query must let go of the connection before it is closed and its name removed.
        q = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase("other-writer");

    // Once the other writer is done, the batch goes through.
    QVERIFY(check());
    // The other writer's row was committed first and comes first; the failed check left no row of
    // its own.
    QCOMPARE(subjects(m_archive), (QStringList{"other writer", "Number 1", "Number 2", "Number 3"}));
    QVERIFY(m_server->messages().isEmpty());
}

void TestArchivePass::scrubNeverDeletesPastTheStoredRows()
{
    m_server->setMessages(numberedMessages(5));
    Pop3Client pop;
    QVERIFY(connectClient(pop));
    QCOMPARE(pop.messageCount(), 5);

    // A context no pass ran through deletes nothing.
    ParsedMessage pm;
    ArchivePassContext unused{pop, *m_view, pm, m_archive, false};
    QCOMPARE(scrub(unused), -1);
    QCOMPARE(countOf(m_server->commands(), "DELE"), 0);

    ArchivePassContext ctx{pop, *m_view, pm, m_archive, false};
    QCOMPARE(writeToDB(ctx, 2), -1);   // a count smaller than the mailbox's
    QCOMPARE(ctx.archivedCount, 2);
    QCOMPARE(scrub(ctx), -1);
    QVERIFY(quitSession(pop));

    QCOMPARE(countOf(m_server->commands(), "DELE"), 2);
    QCOMPARE(m_server->messages().size(), 3);
    QCOMPARE(subjects(m_archive), (QStringList{"Number 1", "Number 2"}));
}

QTEST_GUILESS_MAIN(TestArchivePass)
#include "tst_archive_pass.moc"
