// Searching the attachments, each test once on an SQLite file and once on a
// PostgreSQL database (skipped without the test cluster). The fixture is
// messages with the rows the walk and the text extraction would have
// written for them (MessageParts, PartScans), by plain SQL: the query
// language's attachment terms over them, the part a hit names in runSearch
// and in the command line's output, the index kept in step as parts are
// written, changed and deleted, and an index installed before the
// attachments had theirs.
#include "search/ArchiveSearch.h"
#include "search/SearchIndex.h"

#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/PartRecords.h"
#include "store/Schema.h"

#include "TestServices.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <optional>

namespace {

// Each query is parsed against this fixed day instead of the clock's, so a query means the same
// whenever the tests run.
const QDate Today(2024, 6, 15);

// The Messages columns that differ between the fixture's rows; init() adds the sender and the
// date. There is no ID here: a row's ID is its place in Mails plus one, given by the empty
// database as the rows go in. Parts, Scans and the expected lists use those numbers, so a new mail
// belongs at the end.
struct Mail
{
    const char *subject, *body, *attachment;
};

// IDs 1..10, each a day newer than the one before.
const Mail Mails[] = {
    {"Invoice March", "Please find the invoice attached.", "application/pdf;"},
    {"Meeting notes", "zanzibarite appears in the body here", "Text"},
    // A folded Content-Type: the column says Unknown, the walk found a PDF.
    {"Quarterly figures", "see the report", "Unknown"},
    // multipart/mixed, but the walk found no attachment.
    {"Fwd: numbers", "nothing attached really", "multipart/mixed"},
    {"Contract draft", "the draft as promised", "Multiple"},
    {"Odd notes", "plain", "Multiple"},
    // Not walked yet: the column decides.
    {"Archive", "archive inside", "application/zip;"},
    // Walked, but no original was kept: the column decides.
    {"Picture", "a picture", "image/png;"},
    {"Scan", "scanned for you", "Multiple"},
    {"Statement", "your statement", "application/pdf;"},
};

const char *const Docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
// The text of notes.txt in message 6, which the syntax rows of terms_data() look for. The order of
// its words counts: "said * hello" is a hit because only punctuation stands between the two words,
// and "NEAR AND" because they are neighbours.
const char *const Metacharacters = R"(O'Brien said "hello" * - : ( ) NEAR AND drop table)";

// One row of MessageParts. A null pointer becomes SQL NULL by way of text(); the disposition and
// the size are not fields, insertPart() derives them.
struct Part
{
    qint64 message;
    const char *path, *fileName, *contentType;
    // 0 for bodies and for what a forwarded message contains. Such a part's text is still
    // searched, but type: passes it over: part 2.1 of message 4 has the format txt and is no hit
    // of type:txt.
    int isAttachment;
    PartStatus status;
    // Both are null where no text was extracted. The format alone can make a type: hit: message
    // 9's part is named "scan", is declared application/octet-stream and is still found by
    // type:pdf.
    const char *format, *content;
};

// In this order, so that a message's parts have PartIDs in path order.
const Part Parts[] = {
    {1, "1", nullptr, "text/plain", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {1, "2", "invoice_2024-03.pdf", "application/pdf", 1, PartStatus::Indexed, "pdf",
     "Total amount due: 120 EUR. Zanzibarite reference QX-7."},
    {2, "1", nullptr, "text/plain", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {3, "1", nullptr, "text/plain", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {3, "2", "Report Q1.PDF", "application/octet-stream", 1, PartStatus::Indexed, "pdf",
     "Quarterly revenue grew; the report follows."},
    {4, "1", nullptr, "text/plain", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {4, "2", nullptr, "message/rfc822", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {4, "2.1", nullptr, "text/plain", 0, PartStatus::Indexed, "txt", "forwarded budget figures"},
    {5, "1", nullptr, "text/plain", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {5, "2", "contract.docx", Docx, 1, PartStatus::Indexed, "docx", "The tenant shall pay the rent monthly."},
    {5, "3", "photo.JPG", "image/jpeg", 1, PartStatus::Unsupported, nullptr, nullptr},
    {5, "4", "pdf-tips.txt", "text/plain", 1, PartStatus::Indexed, "txt", "tips for printing"},
    {6, "1", nullptr, "text/plain", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {6, "2", "notes.txt", "text/plain", 1, PartStatus::Indexed, "txt", Metacharacters},
    {6, "3", "old.pdf", "application/octet-stream", 1, PartStatus::Failed, nullptr, nullptr},
    {9, "1", nullptr, "text/plain", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {9, "2", "scan", "application/octet-stream", 1, PartStatus::Indexed, "pdf", "scanned receipt"},
    {10, "1", nullptr, "text/plain", 0, PartStatus::NotNeeded, nullptr, nullptr},
    {10, "2", "account-2024", "application/pdf", 1, PartStatus::Waiting, nullptr, nullptr},
};

// One row of PartScans, the walk's result for a message. The counts are written by hand and have
// to agree with Parts: message 5 has four parts, three of them attachments.
struct Scan
{
    qint64 message;
    int parts, attachments;
    // Together with zero parts, a problem means that the walk has no answer, and has:attachment
    // falls back to the message's Attachment column.
    const char *problem;
};

// Message 7 has no entry and message 8 has one with a problem and no parts, so for these two the
// column decides. For message 3 the scan overrules "Unknown", and for message 4 it overrules
// "multipart/mixed".
const Scan Scans[] = {
    {1, 2, 1, nullptr}, {2, 1, 0, nullptr}, {3, 2, 1, nullptr}, {4, 3, 0, nullptr}, {5, 4, 3, nullptr},
    {6, 3, 2, nullptr}, {8, 0, 0, "no original is kept"}, {9, 2, 1, nullptr}, {10, 2, 1, nullptr},
};

// A null pointer gives a null variant of string type, which is bound as SQL NULL; an empty string
// would stay an empty string.
QVariant text(const char *s)
{
    return s ? QVariant(QString::fromUtf8(s)) : QVariant(QMetaType(QMetaType::QString));
}

// Runs one statement and logs its text on failure, because the QVERIFY around a call shows only
// the expression in the source, not which statement or row of a loop it was.
bool exec(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
{
    QSqlQuery q(db);
    bool ok = false;
    // Without values the statement is executed directly and not prepared, so a question mark or a
    // colon inside the schema's SQL is not taken for a placeholder.
    if (binds.isEmpty()) {
        ok = q.exec(sql);
    } else {
        q.prepare(sql);
        // The values are bound by position, so the list has to follow the order of the question
        // marks.
        for (const QVariant &v : binds)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok) {
        qWarning() << sql << q.lastError().text();
        return false;
    }
    return true;
}

// Writes one part with plain SQL, leaving the index to notice it. The disposition follows from
// isAttachment, and the size is the text's length in bytes, as 17 for "tips for printing", or 100
// where there is no text.
bool insertPart(QSqlDatabase db, const Part &p)
{
    return exec(db,
                QStringLiteral("INSERT INTO MessageParts (MessageID, Path, FileName, ContentType, Disposition,"
                               " DecodedSize, IsAttachment, Status, Format, Content) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                {p.message, text(p.path), text(p.fileName), text(p.contentType),
                 p.isAttachment ? QVariant(QStringLiteral("attachment")) : text(nullptr),
                 p.content ? qint64(qstrlen(p.content)) : qint64(100), p.isAttachment, int(p.status), text(p.format),
                 text(p.content)});
}

bool insertScan(QSqlDatabase db, const Scan &s)
{
    return exec(db, QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments, Problem) VALUES (?, ?, ?, ?)"),
                {s.message, s.parts, s.attachments, text(s.problem)});
}

} // namespace

// init() runs before each test function and each of its data rows, and gives it a new database
// with the whole fixture, so a test may change or delete rows without disturbing the next.
// cleanup() then drops the connections.
class TestPartSearch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void init();
    void cleanup();
    void terms_data();
    void terms();
    void countsMatchHits();
    void hitNamesItsPart_data();
    void hitNamesItsPart();
    void pagesAcrossRowsAndParts();
    void manyCandidates();
    void rowHitsBesideTheirParts();
    void command();
    void indexFollowsTheParts();
    void olderIndexGetsTheParts();

private:
    // One directory for the whole run, which is why the file names made in it carry m_serial.
    QTemporaryDir m_dir;
    // The connection of the current test. It has to be let go before the connection can be
    // removed, see cleanup().
    QSqlDatabase m_db;
    // The file path for SQLite, or what createDatabase() returned for PostgreSQL. command() needs
    // it because searchCommand() takes a location and not a connection.
    QString m_location;
    bool m_postgres = false;
    // Empty when there is no test cluster, and then init() skips the PostgreSQL run.
    std::optional<TestServices::Postgres> m_server;
    // Counted up by each init(), so that connection names, SQLite files and output files are not
    // used twice.
    int m_serial = 0;

    // The SQL of a test that changes the fixture; false (with a warning)
    // on failure.
    bool run(const QString &sql, const QVariantList &binds = {}) { return exec(m_db, sql, binds); }
    // The index's own rows agree with the tables they are made from.
    bool integrityOk();
};

namespace {

// Keeps the order of the hits, so that comparing ID lists also checks the sorting.
QList<qint64> ids(const QList<SearchHit> &hits)
{
    QList<qint64> out;
    for (const SearchHit &h : hits)
        out << h.id;
    return out;
}

// The hits of `text`; one of ID -1 when it cannot be read, -2 when the
// search failed.
QList<SearchHit> searchHits(QSqlDatabase db, const QString &text, int limit = 100, int offset = 0)
{
    const SearchQuery q = SearchQuery::parse(text, Today);
    if (!q.isValid()) {
        qWarning() << text << q.error();
        // No message has a negative ID, so a query that cannot be read fails the comparison even
        // where the expected list is empty. An empty result here would let those rows pass.
        return {SearchHit{-1, {}, {}, {}, {}, {}}};
    }
    QString error;
    const QList<SearchHit> hits = runSearch(db, q, limit, offset, &error);
    // An empty list is a proper answer, so only the error text tells a failed search from one
    // without hits.
    if (!error.isEmpty()) {
        qWarning() << text << error;
        return {SearchHit{-2, {}, {}, {}, {}, {}}};
    }
    return hits;
}

QList<qint64> search(QSqlDatabase db, const QString &text, int limit = 100, int offset = 0)
{
    return ids(searchHits(db, text, limit, offset));
}

} // namespace

// This is global data: QtTest runs all test functions once for each row, and init() reads the
// value to choose the engine.
void TestPartSearch::initTestCase_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

// The order is schema, index, then rows. The fixture therefore reaches the index as ordinary
// writes do, and not through buildSearchIndex(), which olderIndexGetsTheParts() covers.
void TestPartSearch::init()
{
    QFETCH_GLOBAL(bool, postgres);
    m_postgres = postgres;
    QVERIFY(m_dir.isValid());
    const QString name = QStringLiteral("db%1").arg(++m_serial);
    if (m_postgres) {
        m_server = TestServices::postgres();
        if (!m_server)
            QSKIP("No PostgreSQL test cluster (ORDENIX_TEST_PG_PORT unset)");
        QString error;
        m_location = TestServices::createDatabase(*m_server, QStringLiteral("parts"), &error);
        QVERIFY2(!m_location.isEmpty(), qPrintable(error));
        m_db = openArchiveConnection(m_location, name, &error);
        QVERIFY2(m_db.isOpen(), qPrintable(error));
    } else {
        m_location = m_dir.filePath(QStringLiteral("parts%1.db").arg(m_serial));
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        m_db.setDatabaseName(m_location);
        QVERIFY(m_db.open());
        // Spares SQLite the wait for the disk at each commit. What a power failure could damage is
        // a database that lives for one test.
        QVERIFY(exec(m_db, QStringLiteral("PRAGMA synchronous = OFF")));
    }
    const ArchiveEngine kind = m_postgres ? ArchiveEngine::PostgreSQL : ArchiveEngine::SQLite;
    for (const QString &statement : archiveSchemaStatements(kind))
        QVERIFY(exec(m_db, statement));
    QString error;
    QVERIFY2(installSearchIndex(m_db, &error), qPrintable(error));
    // Message i + 1 is dated i + 1 January, padded to two digits: i = 8 gives 2024-01-09. A higher
    // ID is thus a newer message, which is why the expected lists of the fixture run downwards.
    for (qsizetype i = 0; i < qsizetype(std::size(Mails)); ++i)
        QVERIFY(exec(m_db,
                     QStringLiteral("INSERT INTO Messages (MailFrom, Subject, MessageBody, Attachment, RecvDate)"
                                    " VALUES ('someone@example.org', ?, ?, ?, ?)"),
                     {text(Mails[i].subject), text(Mails[i].body), text(Mails[i].attachment),
                      QStringLiteral("2024-01-%1 10:00:00").arg(i + 1, 2, 10, QChar(u'0'))}));
    for (const Part &p : Parts)
        QVERIFY(insertPart(m_db, p));
    for (const Scan &s : Scans)
        QVERIFY(insertScan(m_db, s));
}

void TestPartSearch::cleanup()
{
    // All connections of the process, not only the test's own, so that one opened by the code
    // under test does not live on into the next test.
    const QStringList names = QSqlDatabase::connectionNames();
    // Qt wants no QSqlDatabase object left on a connection that is removed, so the member lets go
    // of it first.
    m_db = QSqlDatabase();
    for (const QString &n : names) {
        // The false keeps Qt from opening a connection that is already closed. The temporary
        // object is gone at the end of this statement, before the removal.
        QSqlDatabase::database(n, false).close();
        QSqlDatabase::removeDatabase(n);
    }
}

// Makes the index's content again from the tables and compares, which finds stale rows that no
// query of a test happens to touch. On PostgreSQL the FULL JOIN also counts a part without an
// index row and an index row without a part.
bool TestPartSearch::integrityOk()
{
    QSqlQuery q(m_db);
    if (!m_postgres) {
        // The rows written since the last search indexed first.
        QString error;
        if (!updateSearchIndex(m_db, &error)) {
            qWarning() << error;
            return false;
        }
        // FTS5 takes commands as an insert into the column named like the table. With rank 1,
        // integrity-check also compares the index with the content table it was made from, and a
        // difference makes the statement fail.
        for (const char *table : {"SearchText", "SearchParts"})
            if (!q.exec(QStringLiteral("INSERT INTO %1 (%1, rank) VALUES ('integrity-check', 1)").arg(QLatin1String(table)))) {
                qWarning() << table << q.lastError().text();
                return false;
            }
        // FTS5's check does not cover HasAttachment, so it is worked out again here. Without a
        // scan, or with one that has a problem and no parts, the column decides: "Text" and
        // "Unknown" give 0, "multipart/mixed" gives 1. Otherwise the scan's attachment count
        // decides.
        if (!q.exec(QStringLiteral("SELECT count(*) FROM SearchRows r JOIN Messages m ON m.ID = r.MessageID"
                                   " LEFT JOIN PartScans s ON s.MessageID = r.MessageID WHERE r.HasAttachment <>"
                                   " CASE WHEN s.MessageID IS NULL OR (s.Parts = 0 AND s.Problem IS NOT NULL)"
                                   " THEN (CASE WHEN m.Attachment IS NULL OR trim(m.Attachment) = ''"
                                   " OR lower(trim(m.Attachment)) IN ('nil', 'unknown')"
                                   " OR lower(trim(m.Attachment)) GLOB 'text*' THEN 0 ELSE 1 END)"
                                   " ELSE s.Attachments > 0 END"))
            || !q.next()) {
            qWarning() << q.lastError().text();
            return false;
        }
        return q.value(0).toInt() == 0;
    }
    // Each part's row made again, and each message's words and whether it
    // has an attachment.
    if (!q.exec(QStringLiteral(
            "SELECT (SELECT count(*) FROM MessageParts p FULL JOIN SearchParts s ON s.PartID = p.PartID"
            "  WHERE p.PartID IS NULL OR s.PartID IS NULL OR s.MessageID <> p.MessageID"
            "  OR s.Content <> SearchPartText(p.Content) OR s.Name <> SearchColumnWords(p.FileName, 'D'))"
            " + (SELECT count(*) FROM SearchRows r JOIN Messages m ON m.ID = r.MessageID"
            "  WHERE r.Words <> SearchMessageWords(m.ID, m.Subject, m.MailFrom, m.MailTo, m.MailCC, m.Category,"
            "  m.Attachment, m.MessageBody) OR r.HasAttachment <> SearchRowHasAttachment(m.ID, m.Attachment))"))
        || !q.next()) {
        qWarning() << q.lastError().text();
        return false;
    }
    if (q.value(0).toInt() != 0)
        qWarning() << q.value(0).toInt() << "index rows differ";
    return q.value(0).toInt() == 0;
}

// The expected IDs are in the order of the hits, newest first, and that order is compared too.
void TestPartSearch::terms_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QList<qint64>>("expected");
    using L = QList<qint64>;
    // Plain words: the row or a part's text, each word on its own.
    QTest::newRow("word in an attachment or a body") << "zanzibarite" << L{2, 1};
    QTest::newRow("prefix in both") << "zanz*" << L{2, 1};
    QTest::newRow("word only in an attachment") << "receipt" << L{9};
    // The word is in part 2.1 of message 4, the text inside a forwarded message. It is found
    // although the part is no attachment.
    QTest::newRow("forwarded message's text") << "budget" << L{4};
    // The terms are joined per message and not per place: "invoice" is in the row of message 1 and
    // "zanzibarite" in its part 2.
    QTest::newRow("one word in the row, one in the part") << "invoice zanzibarite" << L{1};
    // Message 3 has the one word and message 5 the other, so no single message has both.
    QTest::newRow("words of two messages") << "revenue tenant" << L{};
    QTest::newRow("phrase in a part") << "\"amount due\"" << L{1};
    QTest::newRow("phrase out of order") << "\"due amount\"" << L{};
    // A word in a part excludes the whole message: 1 goes because of its PDF, 2 because of its
    // body.
    QTest::newRow("excluded word, in a part") << "-zanzibarite" << L{10, 9, 8, 7, 6, 5, 4, 3};
    QTest::newRow("excluded phrase, in a part") << "-\"amount due\" subject:invoice" << L{};
    // Message 10 has a file named account-2024, but plain words look at the row and the parts'
    // text, not at file names.
    QTest::newRow("file name is no text") << "account" << L{};
    // The file name of message 10 is found, but its part is Waiting and has no text yet.
    // indexFollowsTheParts() writes that text and then finds the same word.
    QTest::newRow("text still waiting for extraction") << "filename:account attachment:closing" << L{};
    // attachment: the parts' text alone.
    QTest::newRow("attachment word") << "attachment:zanzibarite" << L{1};
    QTest::newRow("attachment prefix") << "attachment:zanz*" << L{1};
    QTest::newRow("attachment phrase") << "attachment:\"amount due\"" << L{1};
    QTest::newRow("body word is no attachment word") << "attachment:appears" << L{};
    QTest::newRow("word but not in an attachment") << "zanzibarite -attachment:zanzibarite" << L{2};
    // Message 2 stays, since it has the word in its body and not in a part.
    QTest::newRow("excluded attachment word") << "-attachment:zanzibarite" << L{10, 9, 8, 7, 6, 5, 4, 3, 2};
    QTest::newRow("attachment or subject") << "attachment:rent OR subject:invoice" << L{5, 1};
    QTest::newRow("or of words in parts") << "revenue OR tenant" << L{5, 3};
    QTest::newRow("group minus type") << "(attachment:rent OR attachment:revenue) -type:docx" << L{3};
    // filename:
    QTest::newRow("file name word") << "filename:invoice" << L{1};
    QTest::newRow("file name prefix") << "filename:invoi*" << L{1};
    QTest::newRow("file name phrase") << "filename:\"report q1\"" << L{3};
    QTest::newRow("file name phrase out of order") << "filename:\"q1 report\"" << L{};
    // Here pdf is a word of the name, so pdf-tips.txt brings in message 5. Message 10 is missing:
    // its part is application/pdf, but its name does not say so.
    QTest::newRow("file name word pdf") << "filename:pdf" << L{6, 5, 3, 1};
    QTest::newRow("ending") << "filename:*.pdf" << L{6, 3, 1};
    QTest::newRow("ending in capitals") << "filename:*.PDF" << L{6, 3, 1};
    // The name "Report Q1.PDF" has a space and no dot before Q1, so it does not end in ".q1.pdf".
    QTest::newRow("ending of two words") << "filename:*.q1.pdf" << L{};
    // The percent sign stands for itself. As a wildcard of LIKE it would find the three names that
    // end in .pdf.
    QTest::newRow("ending with LIKE's %") << "filename:*.pdf%" << L{};
    QTest::newRow("excluded ending") << "has:attachment -filename:*.pdf" << L{10, 9, 8, 7, 5};
    // type:
    QTest::newRow("pdf by format, type or name") << "type:pdf" << L{10, 9, 6, 3, 1};
    QTest::newRow("docx") << "type:docx" << L{5};
    QTest::newRow("image") << "type:image" << L{5};
    QTest::newRow("jpeg, another name") << "type:jpeg" << L{5};
    QTest::newRow("txt: attachments, not bodies") << "type:txt" << L{6, 5};
    QTest::newRow("none of the type") << "type:xlsx" << L{};
    QTest::newRow("type or word") << "type:docx OR receipt" << L{9, 5};
    // has:attachment by the walk, the column where it has not looked.
    QTest::newRow("has attachment") << "has:attachment" << L{10, 9, 8, 7, 6, 5, 3, 1};
    // Message 4 is among them because its scan counts no attachments, although its column says
    // multipart/mixed.
    QTest::newRow("has none") << "-has:attachment" << L{4, 2};
    QTest::newRow("has, without a pdf") << "has:attachment -type:pdf" << L{8, 7, 5};
    // FTS5, tsquery and SQL syntax in values: words and nothing else.
    QTest::newRow("quote in a phrase") << "attachment:\"O'Brien said\"" << L{6};
    QTest::newRow("quote in a word") << "attachment:O'Brien" << L{6};
    QTest::newRow("single quotes") << "attachment:'hello'" << L{6};
    QTest::newRow("parentheses") << "attachment:\"(hello)\"" << L{6};
    QTest::newRow("FTS5 operators as a phrase") << "attachment:\"NEAR AND\"" << L{6};
    QTest::newRow("NEAR as a word") << "attachment:NEAR" << L{6};
    QTest::newRow("AND as a prefix") << "attachment:AND*" << L{6};
    // The text of message 6 has no such word, so nothing is found. Read as an operator it would be
    // a syntax error, which shows as ID -2.
    QTest::newRow("NOT as a word") << "attachment:NOT" << L{};
    QTest::newRow("OR inside a phrase") << "attachment:\"zanzibarite OR tenant\"" << L{};
    QTest::newRow("star inside a phrase") << "attachment:\"said * hello\"" << L{6};
    QTest::newRow("quote inside") << "attachment:x\"y" << L{};
    // With the operators gone, the phrase is drop, table, x, and no x follows "table" in message
    // 6.
    QTest::newRow("tsquery operators") << "attachment:\"drop & table | !x:*\"" << L{};
    QTest::newRow("tsquery look-alike words") << "attachment:\"drop table\"" << L{6};
    QTest::newRow("SQL in a file name") << "filename:\"x'); DROP TABLE MessageParts; --\"" << L{};
    QTest::newRow("SQL in an ending") << "filename:*.pdf'--" << L{};
}

void TestPartSearch::terms()
{
    QFETCH(QString, query);
    QTEST(search(m_db, query), "expected");
}

// count agrees with the hits, also where a part's message is counted once
// and where rows and parts both give hits.
void TestPartSearch::countsMatchHits()
{
    for (const char *text : {"zanzibarite", "-zanzibarite", "filename:pdf", "type:pdf", "has:attachment",
                             "revenue OR tenant OR invoice", "-attachment:zanzibarite", "report"}) {
        QString error;
        const qint64 n = countSearch(m_db, SearchQuery::parse(QString::fromUtf8(text), Today), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The default limit of 100 is more than the fixture's ten messages, so the list is the
        // whole answer and its length can be compared with the count.
        QCOMPARE(n, search(m_db, QString::fromUtf8(text)).size());
    }
}

void TestPartSearch::hitNamesItsPart_data()
{
    QTest::addColumn<QString>("query");
    // Each hit as "ID", or "ID in PATH NAME" when it names a part.
    QTest::addColumn<QStringList>("expected");
    using L = QStringList;
    QTest::newRow("word from a part, word from a body") << "zanzibarite" << L{"2", "1 in 2 invoice_2024-03.pdf"};
    // The body of message 3 says "see the report" and its PDF has the word too. A hit that the row
    // gives by itself names no part.
    QTest::newRow("word in the body and the part: the body") << "report" << L{"3"};
    QTest::newRow("word in the part alone") << "revenue" << L{"3 in 2 Report Q1.PDF"};
    QTest::newRow("word of the row, word of the part") << "invoice zanzibarite" << L{"1 in 2 invoice_2024-03.pdf"};
    // Part 2.1 has no file name, hence the blank at the end of the expected text.
    QTest::newRow("part without a file name") << "budget" << L{"4 in 2.1 "};
    QTest::newRow("ending") << "filename:*.pdf"
                            << L{"6 in 3 old.pdf", "3 in 2 Report Q1.PDF", "1 in 2 invoice_2024-03.pdf"};
    QTest::newRow("first part by its ID") << "type:docx OR type:image" << L{"5 in 2 contract.docx"};
    QTest::newRow("the matching one") << "type:image" << L{"5 in 3 photo.JPG"};
    // "tips" is in part 4 and "rent" in part 2. The lower PartID wins, not the word that comes
    // first in the query.
    QTest::newRow("either word, the first part") << "tips OR rent" << L{"5 in 2 contract.docx"};
    QTest::newRow("excluded term names none") << "subject:contract -attachment:zzz" << L{"5"};
    QTest::newRow("has names none") << "has:attachment subject:contract" << L{"5"};
    QTest::newRow("in the body too") << "scanned" << L{"9"};
    QTest::newRow("in the part alone") << "receipt" << L{"9 in 2 scan"};
}

void TestPartSearch::hitNamesItsPart()
{
    QFETCH(QString, query);
    QStringList hits;
    // The path and not the file name tells whether a hit names a part, because a part may have no
    // file name.
    for (const SearchHit &h : searchHits(m_db, query))
        hits << (h.partPath.isEmpty() ? QString::number(h.id)
                                      : QStringLiteral("%1 in %2 %3").arg(h.id).arg(h.partPath, h.partFileName));
    QTEST(hits, "expected");
}

// Pages of hits some of which come from the rows and some from the parts
// only: every page is the slice of the whole, newest first.
void TestPartSearch::pagesAcrossRowsAndParts()
{
    // Five more rows with "tenant" in the body, dated between the fixture's.
    for (int i = 0; i < 5; ++i)
        QVERIFY(run(QStringLiteral("INSERT INTO Messages (Subject, MessageBody, RecvDate) VALUES ('lease', 'tenant',"
                                   " ?)"),
                    {QStringLiteral("2024-01-%1 12:00:00").arg(2 * i + 1, 2, 10, QChar(u'0'))}));
    // The new rows are 11 to 15, dated 1, 3, 5, 7 and 9 January at noon. Message 9 is from 9
    // January at ten and so comes just after 15; message 5 comes just after 13 in the same way.
    // These two are hits only through their parts.
    const QList<qint64> all = search(m_db, QStringLiteral("tenant OR receipt"));
    QCOMPARE(all, (QList<qint64>{15, 9, 14, 13, 5, 12, 11}));
    // The offset goes up to the number of hits itself, so the empty page after the last hit is
    // tested as well.
    for (int limit : {1, 2, 3})
        for (int offset = 0; offset < all.size() + 1; ++offset)
            QCOMPARE(search(m_db, QStringLiteral("tenant OR receipt"), limit, offset), all.mid(offset, limit));
}

// More messages than the search tests one by one, some with the word in
// their row, some in a part: every page and count as the whole answer
// sorted by date says, also where the parts' messages are read along the
// dates and where few of them are hits.
void TestPartSearch::manyCandidates()
{
    constexpr int InRows = 5200;  // more than a match sorted whole
    constexpr int InParts = 2500; // more than candidates tested at once
    constexpr int Total = InRows + InParts;
    struct Row
    {
        qint64 id;
        qint64 at;
        bool inPart, seven, gamma;
    };
    QList<Row> rows;
    const qint64 base = QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    // One transaction for the thousands of inserts, instead of a commit for each.
    QVERIFY(m_db.transaction());
    // 7919 and 7700 have no common factor, so the hours run through 0 to 7699 once each: k = 0, 1,
    // 2 give 0, 219, 438, and k = 36 comes back to 184. No two of these rows share a date, so ties
    // are left to rowHitsBesideTheirParts(). The IDs start at 11, after the fixture's ten.
    for (int k = 0; k < Total; ++k) {
        // Dates out of the order of the IDs.
        const Row r{11 + k, base + qint64((k * 7919) % Total) * 3600, k >= InRows, k >= InRows && k % 7 == 0,
                    k % 3 == 0};
        rows << r;
        // A row has "common" either in its body or in its part, never in both; the expected lists
        // count on that split.
        QVERIFY(run(QStringLiteral("INSERT INTO Messages (Subject, MessageBody, RecvDate) VALUES ('bulk', ?, ?)"),
                    {QString(r.inPart ? "" : "common ") + (r.gamma ? "gamma" : "delta"),
                     QDateTime::fromSecsSinceEpoch(r.at, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))}));
        if (r.inPart)
            QVERIFY(insertPart(m_db, {r.id, "2", "bulk.pdf", "application/pdf", 1, PartStatus::Indexed, "pdf",
                                      r.seven ? "common seven" : "common words"}));
    }
    QVERIFY(m_db.commit());
    // The same order as the search's, newest first and the higher ID first on equal dates. The
    // expected lists are cut from these sorted rows.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.at != b.at ? a.at > b.at : a.id > b.id; });
    const qint64 early = base + qint64(20) * 86400;
    const auto expected = [&](const std::function<bool(const Row &)> &hit) {
        QList<qint64> out;
        for (const Row &r : rows)
            if (hit(r))
                out << r.id;
        return out;
    };
    // Each query stands beside a condition on Row that says the same, so the expected hits come
    // from how the rows were made and not from another search.
    const QList<std::pair<QString, QList<qint64>>> cases = {
        {"common", expected([](const Row &) { return true; })},
        {"common -seven", expected([](const Row &r) { return !r.seven; })},
        {"common delta", expected([](const Row &r) { return !r.gamma; })},
        {"common OR nothingatall", expected([](const Row &) { return true; })},
        {"common before:" + QDateTime::fromSecsSinceEpoch(early, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd")),
         expected([&](const Row &r) { return r.at < searchDayStart(QDateTime::fromSecsSinceEpoch(early, Qt::UTC).date()); })},
        {"attachment:common -gamma", expected([](const Row &r) { return r.inPart && !r.gamma; })},
    };
    for (const auto &[text, all] : cases) {
        // An empty list would make every page below compare empty with empty and prove nothing.
        QVERIFY2(!all.isEmpty(), qPrintable(text));
        // The second page runs from 2490 to 2519, across the 2500 messages that have the word in a
        // part. The third begins 20 before the end and asks for 40, so it comes back half full.
        // For the shorter lists the second page lies past the end and has to be empty.
        for (const auto &[limit, offset] : {std::pair{50, 0}, {30, 2490}, {40, int(all.size()) - 20}})
            QCOMPARE(search(m_db, text, limit, offset), all.mid(offset, limit));
        QString error;
        QCOMPARE(countSearch(m_db, SearchQuery::parse(text, Today), &error), qint64(all.size()));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

// A common word in most rows, many of which also have parts with it, with
// an excluded word or with both; some rows share a date, some have none:
// every page and count as the whole answer sorted by date says, where the
// newest hits of the rows are also hits and where some of them are not.
void TestPartSearch::rowHitsBesideTheirParts()
{
    constexpr int Total = 400;
    struct Row
    {
        qint64 id;
        qint64 at; // -1: no date
        // inRow and partWord are the searched word in the body and in the part; partVeto is the
        // word that some queries exclude.
        bool inRow, partWord, partVeto;
    };
    QList<Row> rows;
    const qint64 base = QDateTime(QDate(2021, 3, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    QVERIFY(m_db.transaction());
    // The hours repeat after 150 rows, so k = 1 and k = 151 both get hour 37 and only their IDs
    // order them. The part follows k % 4: both words for 0, the excluded word for 1, the searched
    // word for 2, no part for 3. The body lacks the word when k % 5 is 4, so every mix comes up
    // within 20 rows.
    for (int k = 0; k < Total; ++k) {
        const Row r{11 + k, k % 11 == 0 ? -1 : base + qint64((k * 37) % 150) * 3600, k % 5 != 4,
                    k % 4 == 0 || k % 4 == 2, k % 4 == 0 || k % 4 == 1};
        rows << r;
        const QString date = r.at < 0 ? QStringLiteral("1899-12-30 00:00:00")
                                      : QDateTime::fromSecsSinceEpoch(r.at, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The subject "batch" is in every row, so that "abundant -batch" excludes all hits.
        QVERIFY(run(QStringLiteral("INSERT INTO Messages (Subject, MessageBody, RecvDate) VALUES ('batch', ?, ?)"),
                    {QString(r.inRow ? "abundant words" : "other words"), date}));
        if (r.partWord || r.partVeto) {
            const char *text = r.partWord && r.partVeto ? "abundant vetoed" : r.partWord ? "abundant" : "vetoed";
            QVERIFY(insertPart(m_db, {r.id, "2", "batch.pdf", "application/pdf", 1, PartStatus::Indexed, "pdf", text}));
        }
    }
    QVERIFY(m_db.commit());
    // Messages without a date come after all dated ones, and among themselves the higher ID comes
    // first, since their -1 values are equal.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if ((a.at < 0) != (b.at < 0))
            return b.at < 0;
        return a.at != b.at ? a.at > b.at : a.id > b.id;
    });
    const auto expected = [&](const std::function<bool(const Row &)> &hit) {
        QList<qint64> out;
        for (const Row &r : rows)
            if (hit(r))
                out << r.id;
        return out;
    };
    const auto has = [](const Row &r) { return r.inRow || r.partWord; };
    // For "abundant vetoed" the two words may be in different places, one in the body and the
    // other in the part; the message is a hit all the same.
    const QList<std::pair<QString, QList<qint64>>> cases = {
        {"abundant", expected(has)},
        {"abundant -vetoed", expected([&](const Row &r) { return has(r) && !r.partVeto; })},
        {"abundant vetoed", expected([&](const Row &r) { return has(r) && r.partVeto; })},
        {"abundant -batch", {}},
        {"abundant OR vetoed", expected([&](const Row &r) { return has(r) || r.partVeto; })},
        {"vetoed -abundant", expected([&](const Row &r) { return !has(r) && r.partVeto; })},
    };
    for (const auto &[text, all] : cases) {
        // "abundant" has 360 hits, so the page of 40 from 330 holds only the last 30. "abundant
        // -vetoed" has 180, which puts offset 200 past the end. A limit of 1000 takes the whole
        // list at once.
        for (const auto &[limit, offset] : {std::pair{50, 0}, {10, 0}, {1, 0}, {25, 37}, {50, 200}, {40, 330},
                                            {1000, 0}})
            QCOMPARE(search(m_db, text, limit, offset), all.mid(offset, limit));
        QString error;
        QCOMPARE(countSearch(m_db, SearchQuery::parse(text, Today), &error), qint64(all.size()));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

void TestPartSearch::command()
{
    const QString outPath = m_dir.filePath(QStringLiteral("out%1.txt").arg(m_serial));
    // Each call writes the file anew, so what is returned is the output of that one query.
    auto run = [&](const QString &query, bool json, int *status) {
        FILE *out = std::fopen(QFile::encodeName(outPath).constData(), "w");
        *status = searchCommand(m_location, query, 10, json, out);
        // Closed before reading, because the output may still be in the stream's buffer until
        // then.
        std::fclose(out);
        QFile f(outPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    // Neither of the two values expected below, so the 0 has to come from searchCommand().
    int status = -1;
    // Tabs separate the fields. The bracket at the end gives the part's file name, or its path
    // where it has none, and is left out for a hit from the row.
    QCOMPARE(run(QStringLiteral("zanzibarite OR budget"), false, &status),
             QStringLiteral("4\t2024-01-04 10:00:00\tsomeone@example.org\tFwd: numbers\t[in part 2.1]\n"
                            "2\t2024-01-02 10:00:00\tsomeone@example.org\tMeeting notes\n"
                            "1\t2024-01-01 10:00:00\tsomeone@example.org\tInvoice March\t[in invoice_2024-03.pdf]\n"));
    QCOMPARE(status, 0);
    const QStringList lines = run(QStringLiteral("zanzibarite OR budget"), true, &status).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(status, 0);
    QCOMPARE(lines.size(), 3);
    QList<QJsonObject> objects;
    for (const QString &line : lines)
        objects << QJsonDocument::fromJson(line.toUtf8()).object();
    // The keys of every hit as before; "part" only where a part matched.
    QCOMPARE(objects[1], (QJsonObject{{"id", 2}, {"date", "2024-01-02 10:00:00"}, {"from", "someone@example.org"},
                                      {"subject", "Meeting notes"}}));
    QCOMPARE(objects[2], (QJsonObject{{"id", 1}, {"date", "2024-01-01 10:00:00"}, {"from", "someone@example.org"},
                                      {"subject", "Invoice March"},
                                      {"part", QJsonObject{{"path", "2"}, {"fileName", "invoice_2024-03.pdf"}}}}));
    // A part without a name has the key fileName with a null value; the key is not left out.
    QCOMPARE(objects[0].value(QStringLiteral("part")).toObject(),
             (QJsonObject{{"path", "2.1"}, {"fileName", QJsonValue::Null}}));
    // Without hits nothing is printed and the status is 1, as with grep.
    QCOMPARE(run(QStringLiteral("attachment:appears"), true, &status), QString());
    QCOMPARE(status, 1);
}

// Parts written, changed and deleted after the fixture: the index follows
// at once, in both engines, and agrees with the tables.
void TestPartSearch::indexFollowsTheParts()
{
    // Checked before any change, so that a failure at the end can be put down to the writes in
    // between.
    QVERIFY(integrityOk());
    // The waiting part's text arrives.
    QVERIFY(run(QStringLiteral("UPDATE MessageParts SET Status = 1, Format = 'pdf', Content = 'closing balance'"
                               " WHERE MessageID = 10 AND Path = '2'")));
    QCOMPARE(search(m_db, QStringLiteral("closing")), QList<qint64>{10});
    QCOMPARE(search(m_db, QStringLiteral("attachment:\"closing balance\"")), QList<qint64>{10});
    // A change of another column leaves the text found.
    QVERIFY(run(QStringLiteral("UPDATE MessageParts SET Reason = 'x' WHERE MessageID = 10")));
    QCOMPARE(search(m_db, QStringLiteral("closing")), QList<qint64>{10});
    // Its text replaced, its name changed.
    QVERIFY(run(QStringLiteral("UPDATE MessageParts SET Content = 'opening balance', FileName = 'konto.pdf'"
                               " WHERE MessageID = 10 AND Path = '2'")));
    // The words of the old text have to leave the index along with the new ones coming in;
    // otherwise the part would still be found by "closing".
    QCOMPARE(search(m_db, QStringLiteral("closing")), QList<qint64>{});
    QCOMPARE(search(m_db, QStringLiteral("opening")), QList<qint64>{10});
    QCOMPARE(search(m_db, QStringLiteral("filename:account")), QList<qint64>{});
    // Message 10 joins the list through its new name konto.pdf alone.
    QCOMPARE(search(m_db, QStringLiteral("filename:*.pdf")), (QList<qint64>{10, 6, 3, 1}));
    // A part deleted, a message deleted with its parts.
    QVERIFY(run(QStringLiteral("DELETE FROM MessageParts WHERE MessageID = 5 AND Path = '2'")));
    QCOMPARE(search(m_db, QStringLiteral("tenant")), QList<qint64>{});
    QCOMPARE(search(m_db, QStringLiteral("type:docx")), QList<qint64>{});
    QVERIFY(run(QStringLiteral("DELETE FROM Messages WHERE ID = 1")));
    // The statement deletes only the row in Messages, yet the text of its PDF must not be found
    // any more. Message 2 remains because of its body.
    QCOMPARE(search(m_db, QStringLiteral("zanzibarite")), QList<qint64>{2});
    QCOMPARE(search(m_db, QStringLiteral("attachment:zanzibarite")), QList<qint64>{});
    // The walk reaches a message the column judged, and looks again at one.
    QVERIFY(run(QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments) VALUES (7, 1, 0)")));
    QVERIFY(run(QStringLiteral("UPDATE PartScans SET Attachments = 1, Parts = 2 WHERE MessageID = 2")));
    QVERIFY(run(QStringLiteral("DELETE FROM PartScans WHERE MessageID = 4")));
    // 7 drops out as its new scan finds none, 2 comes in with the changed count, and 4 comes in
    // because without a scan its "multipart/mixed" decides again. Message 5 stays although a part
    // of it was deleted, since its scan still counts attachments.
    QCOMPARE(search(m_db, QStringLiteral("has:attachment")), (QList<qint64>{10, 9, 8, 6, 5, 4, 3, 2}));
    // A message written after its walk (an ID of its own) gets the walk's
    // answer, not the column's.
    QVERIFY(run(QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments) VALUES (50, 1, 0)")));
    QVERIFY(run(QStringLiteral("INSERT INTO MessageParts (MessageID, Path, ContentType, DecodedSize, IsAttachment,"
                               " Status, Content) VALUES (50, '1', 'text/plain', 5, 0, 1, 'quokka')")));
    QVERIFY(run(QStringLiteral("INSERT INTO Messages (ID, Subject, Attachment, RecvDate) VALUES (50, 'late',"
                               " 'application/pdf;', '2024-02-01 00:00:00')")));
    // The column says application/pdf, so the message would not be a hit here if the scan written
    // before it were overlooked.
    QCOMPARE(search(m_db, QStringLiteral("subject:late -has:attachment")), QList<qint64>{50});
    QCOMPARE(search(m_db, QStringLiteral("quokka")), QList<qint64>{50});
    QVERIFY(integrityOk());
}

// An archive whose index was installed before the attachments had one, and
// whose parts were written meanwhile: it is not complete until a build,
// which adds the parts listed before and the walk's answers.
void TestPartSearch::olderIndexGetsTheParts()
{
    // PostgreSQL has one trigger for each table and SQLite one for each kind of change, hence the
    // two lists. What is left is the index of the messages alone.
    const QStringList drop = m_postgres
        ? QStringList{"DROP TRIGGER SearchPartsChanged ON MessageParts", "DROP TRIGGER SearchScansChanged ON PartScans",
                      "DROP TABLE SearchParts"}
        : QStringList{"DROP TRIGGER SearchPartsInsert", "DROP TRIGGER SearchPartsUpdate", "DROP TRIGGER SearchPartsDelete",
                      "DROP TRIGGER SearchScansInsert", "DROP TRIGGER SearchScansUpdate",
                      "DROP TRIGGER SearchScansDelete", "DROP TABLE SearchParts"};
    for (const QString &sql : drop)
        QVERIFY(run(sql));
    // The messages are still indexed, but an index that lacks the parts does not count as one.
    QVERIFY(!hasSearchIndex(m_db));
    // Written meanwhile, with no index to take them.
    QVERIFY(run(QStringLiteral("UPDATE MessageParts SET Status = 1, Content = 'closing balance' WHERE MessageID = 10"
                               " AND Path = '2'")));
    QVERIFY(run(QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments) VALUES (7, 1, 0)")));
    QString error;
    QVERIFY2(buildSearchIndex(m_db, {}, &error), qPrintable(error));
    QVERIFY(hasSearchIndex(m_db));
    QCOMPARE(search(m_db, QStringLiteral("closing")), QList<qint64>{10});
    QCOMPARE(search(m_db, QStringLiteral("zanzibarite")), (QList<qint64>{2, 1}));
    QCOMPARE(search(m_db, QStringLiteral("filename:*.pdf")), (QList<qint64>{6, 3, 1}));
    // Message 7 is missing: its scan was written while no trigger was there to pass it on, so the
    // build has to read PartScans itself.
    QCOMPARE(search(m_db, QStringLiteral("has:attachment")), (QList<qint64>{10, 9, 8, 6, 5, 3, 1}));
    QVERIFY(integrityOk());
}

// The tests need no window system, so a QCoreApplication is enough. The include below brings in
// moc's code for the class, which is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPartSearch)
#include "tst_partsearch.moc"
