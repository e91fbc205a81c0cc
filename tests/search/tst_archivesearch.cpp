// Searching real archives, each test once on an SQLite file and once on a
// PostgreSQL database (skipped without the test cluster): every operator on
// a small fixture, rows written by plain SQL, updates and deletes, a writer
// holding the archive, a resumed build, the walk for common words, and the
// command-line routine. Then what only PostgreSQL's index does: rows
// indexed by the trigger in the writer's transaction, and user words that
// look like tsquery syntax.
#include "search/ArchiveSearch.h"
#include "search/SearchCatchUp.h"
#include "search/SearchIndex.h"

#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/Schema.h"
#include "store/WriteTransaction.h"

#include "TestServices.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <limits>

namespace {

const QDate Today(2024, 6, 15);

struct Mail
{
    const char *from, *to, *cc, *subject, *body, *attachment, *recvDate, *category;
};

// The fixture; IDs 1..6 in this order.
const Mail Fixture[] = {
    {"Jörg Müller <joerg@example.org>", "anna@corvane.invalid", nullptr, "Quarterly report",
     "The numbers for the quarter are attached.", "application/pdf;", "2024-03-01 10:00:00", "Finance"},
    {"Anna Bell <anna@corvane.invalid>", "joerg@example.org", "boss@example.com", "Re: Quarterly report",
     "Thanks, the report looks fine. Café tomorrow?", "Text", "2024-03-02 09:30:00", "UNKNOWN"},
    {"newsletter@shop.example.net", "anna@corvane.invalid", nullptr, "Big deal on shoes",
     "big deal today only", nullptr, "2024-05-31 23:59:59", "Ads"},
    {"boss@example.com", "anna@corvane.invalid", nullptr, "Meeting", "Agenda: budget, report review",
     "Multiple", "1899-12-30 00:00:00", "UNKNOWN"},
    {"joerg@example.org", "anna@corvane.invalid", nullptr, "Holiday photos", "photos from the trip",
     "image/jpeg;", "2024-06-14 08:00:00", "UNKNOWN"},
    {"anna@corvane.invalid", "joerg@example.org", nullptr, "Photos too", "more photos", nullptr,
     "2024-06-14 08:00:00", "UNKNOWN"},
};

QVariant text(const char *s)
{
    return s ? QVariant(QString::fromUtf8(s)) : QVariant(QMetaType(QMetaType::QString));
}

// Inserts a message with plain SQL, as any program writing the archive would.
bool insertMail(QSqlDatabase db, const Mail &m)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO Messages (MailFrom, MailTo, MailCC, Subject, MessageBody,"
                             " Attachment, RecvDate, Category, MessageHeader) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const char *v : {m.from, m.to, m.cc, m.subject, m.body, m.attachment, m.recvDate, m.category})
        q.addBindValue(text(v));
    q.addBindValue(QStringLiteral("Received: from somewhere\r\nX-Body-Word: unindexedheaderword"));
    if (!q.exec()) {
        qWarning() << q.lastError().text();
        return false;
    }
    return true;
}

bool execAll(QSqlDatabase db, const QStringList &statements)
{
    QSqlQuery q(db);
    for (const QString &s : statements)
        if (!q.exec(s)) {
            qWarning() << s << q.lastError().text();
            return false;
        }
    return true;
}

QList<qint64> ids(const QList<SearchHit> &hits)
{
    QList<qint64> out;
    for (const SearchHit &h : hits)
        out << h.id;
    return out;
}

QList<qint64> search(QSqlDatabase db, const QString &text, int limit = 100, int offset = 0)
{
    const SearchQuery q = SearchQuery::parse(text, Today);
    if (!q.isValid()) {
        qWarning() << text << q.error();
        return {-1};
    }
    QString error;
    const QList<SearchHit> hits = runSearch(db, q, limit, offset, &error);
    if (!error.isEmpty()) {
        qWarning() << text << error;
        return {-2};
    }
    return ids(hits);
}

// FTS5's own check that both indexes match the rows of Messages; in
// PostgreSQL, every row of Messages has its row of SearchRows, none more,
// and each holds what the index's functions make of the row now.
bool integrityOk(QSqlDatabase db)
{
    QSqlQuery q(db);
    if (isPostgres(db)) {
        if (!q.exec(QStringLiteral(
                "SELECT count(*) FROM Messages m FULL JOIN SearchRows r ON r.MessageID = m.ID"
                " WHERE m.ID IS NULL OR r.MessageID IS NULL"
                " OR r.SentAt IS DISTINCT FROM SearchSentAt(m.RecvDate)"
                " OR r.HasAttachment <> SearchHasAttachment(m.Attachment)"
                " OR r.Words <> SearchWords(m.Subject, m.MailFrom, m.MailTo, m.MailCC, m.Category, m.Attachment,"
                " m.MessageBody) OR r.Fields <> SearchFields(m.MailCC, m.Category)"
                " OR r.Addresses <> SearchAddresses(m.MailFrom, m.MailTo, m.MailCC)"))
            || !q.next()) {
            qWarning() << q.lastError().text();
            return false;
        }
        if (q.value(0).toLongLong() != 0)
            qWarning() << q.value(0).toLongLong() << "rows differ from their index rows";
        return q.value(0).toLongLong() == 0;
    }
    for (const char *table : {"SearchText", "SearchAddresses"})
        if (!q.exec(QStringLiteral("INSERT INTO %1 (%1, rank) VALUES ('integrity-check', 1)").arg(QLatin1String(table)))) {
            qWarning() << table << q.lastError().text();
            return false;
        }
    return true;
}

// Whether a transaction is open on `db`: SQLite refuses a BEGIN inside one;
// in PostgreSQL a statement outside one is a transaction of its own.
bool transactionOpen(QSqlDatabase db)
{
    QSqlQuery q(db);
    if (isPostgres(db))
        return q.exec(QStringLiteral("SELECT transaction_timestamp() <> statement_timestamp()")) && q.next()
            && q.value(0).toBool();
    if (!q.exec(QStringLiteral("BEGIN")))
        return true;
    q.exec(QStringLiteral("ROLLBACK"));
    return false;
}

} // namespace

class TestArchiveSearch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void init();
    void cleanup();
    void operators_data();
    void operators();
    void hitFields();
    void pagesAndCount();
    void rowsWrittenByOthersAreFound();
    void busyArchiveIsSearchedAtOnce();
    void updateAndDeleteAreReflected();
    void resumedBuildMatchesFullBuild();
    void commonWordWalksDatesNewestFirst();
    void command();
    void missingIndexIsAnError();
    void postgresTriggerIndexesInTheWritersTransaction();
    void installInsideCreation();
    void installJoinsTheCallersWriteTransaction();
    void installWhileAnotherWriterHoldsTheArchive();
    void buildOvertakenEndsItsTransaction();
    void postgresLongTextIsStored();
    void catchUpInPacedBatches_data();
    void catchUpInPacedBatches();
    void catchUpOnItsOwnThread();
    void catchUpStopsAfterItsBatch();
    void writersCatchUpTellsAFailureOnce();

private:
    // Ten rows more from `name`'s connection, and the subject of row 2
    // changed: after a catch-up, 10 rows above CaughtUp and one queued in
    // SQLite.
    bool writeMore(const QString &name);
    QTemporaryDir m_dir;
    QSqlDatabase m_db;
    int m_serial = 0;
    // Where the fixture archive lives: its file or its URL.
    QString m_location;
    bool m_postgres = false;
    std::optional<TestServices::Postgres> m_server;
    // A new archive (a file named `file`, or a new database) with the
    // schema, the index and, when `fill`, the fixture; its place in
    // `location`.
    QSqlDatabase openArchive(const QString &file, bool withIndex, bool fill, QString *location = nullptr);
    // A further connection to the archive at `location`, as another program
    // would open it.
    QSqlDatabase connect(const QString &location, const QString &name);
};

QSqlDatabase TestArchiveSearch::connect(const QString &location, const QString &name)
{
    QString error;
    QSqlDatabase db = openArchiveConnection(location, name, &error);
    if (!db.isOpen())
        qWarning() << location << error;
    return db;
}

QSqlDatabase TestArchiveSearch::openArchive(const QString &file, bool withIndex, bool fill, QString *location)
{
    QSqlDatabase db;
    QString where;
    if (m_postgres) {
        QString error;
        where = TestServices::createDatabase(*m_server, QStringLiteral("search"), &error);
        if (where.isEmpty()) {
            qWarning() << error;
            return {};
        }
        db = connect(where, QStringLiteral("db%1").arg(++m_serial));
        if (!db.isOpen() || !execAll(db, archiveSchemaStatements(ArchiveEngine::PostgreSQL)))
            return {};
    } else {
        where = m_dir.filePath(file);
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("db%1").arg(++m_serial));
        db.setDatabaseName(where);
        // Durability is not under test here; without syncs the fixtures are quick.
        if (!db.open() || !execAll(db, {QStringLiteral("PRAGMA synchronous = OFF")})
            || !execAll(db, archiveSchemaStatements()))
            return {};
    }
    QString error;
    if (withIndex && !installSearchIndex(db, &error)) {
        qWarning() << error;
        return {};
    }
    if (fill)
        for (const Mail &m : Fixture)
            if (!insertMail(db, m))
                return {};
    if (location)
        *location = where;
    return db;
}

void TestArchiveSearch::initTestCase_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

void TestArchiveSearch::init()
{
    QFETCH_GLOBAL(bool, postgres);
    m_postgres = postgres;
    if (m_postgres) {
        m_server = TestServices::postgres();
        if (!m_server)
            QSKIP("No PostgreSQL test cluster (ORDENIX_TEST_PG_PORT unset)");
    }
    QVERIFY(m_dir.isValid());
    m_db = openArchive(QStringLiteral("fixture%1.db").arg(m_serial + 1), true, true, &m_location);
    QVERIFY(m_db.isOpen());
}

void TestArchiveSearch::cleanup()
{
    const QStringList names = QSqlDatabase::connectionNames();
    m_db = QSqlDatabase();
    for (const QString &n : names) {
        QSqlDatabase::database(n, false).close();
        QSqlDatabase::removeDatabase(n);
    }
}

void TestArchiveSearch::operators_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QList<qint64>>("expected");
    using L = QList<qint64>;
    QTest::newRow("word, undated last") << "report" << L{2, 1, 4};
    QTest::newRow("phrase") << "\"big deal\"" << L{3};
    QTest::newRow("words in any order") << "deal big" << L{3};
    QTest::newRow("phrase out of order") << "\"deal big\"" << L{};
    QTest::newRow("prefix, same date by ID") << "photo*" << L{6, 5};
    QTest::newRow("from address start") << "from:joerg@" << L{5, 1};
    QTest::newRow("from domain") << "from:example.org" << L{5, 1};
    QTest::newRow("from whole address") << "from:boss@example.com" << L{4};
    QTest::newRow("from address in a name") << "from:joerg@example.org" << L{5, 1};
    QTest::newRow("from address start") << "from:anna@corvane" << L{6, 2};
    QTest::newRow("whole address is not a start") << "from:joerg@example.o" << L{5, 1};
    QTest::newRow("whole address, exactly") << "to:anna@corvane.invali" << L{};
    QTest::newRow("to address start") << "to:joerg@" << L{6, 2};
    QTest::newRow("not from address") << "-from:joerg@" << L{6, 3, 2, 4};
    QTest::newRow("address or word") << "from:boss@ OR shoes" << L{3, 4};
    QTest::newRow("address and word") << "report from:joerg@" << L{1};
    QTest::newRow("address minus word") << "from:joerg@ -photos" << L{1};
    QTest::newRow("address and date") << "to:joerg@ after:2024-06-01" << L{6};
    QTest::newRow("to") << "to:joerg" << L{6, 2};
    QTest::newRow("cc") << "cc:boss" << L{2};
    QTest::newRow("subject") << "subject:report" << L{2, 1};
    QTest::newRow("category") << "category:finance" << L{1};
    QTest::newRow("attachment name") << "pdf" << L{1};
    QTest::newRow("header not indexed") << "unindexedheaderword" << L{};
    QTest::newRow("has attachment") << "has:attachment" << L{5, 1, 4};
    QTest::newRow("has no attachment") << "-has:attachment" << L{6, 3, 2};
    QTest::newRow("before") << "before:2024-03-02" << L{1};
    QTest::newRow("after") << "after:2024-03-02" << L{6, 5, 3, 2};
    QTest::newRow("on, last second") << "on:2024-05-31" << L{3};
    QTest::newRow("relative") << "after:-1d" << L{6, 5};
    QTest::newRow("yesterday") << "on:yesterday" << L{6, 5};
    QTest::newRow("range") << "report after:2024-03-01 before:2024-03-02" << L{1};
    QTest::newRow("exclude field") << "report -subject:re" << L{1, 4};
    QTest::newRow("exclude only") << "-report" << L{6, 5, 3};
    QTest::newRow("or") << "joerg OR newsletter" << L{6, 5, 3, 2, 1};
    QTest::newRow("or with filter") << "from:joerg OR has:attachment" << L{5, 1, 4};
    QTest::newRow("diacritics") << "cafe" << L{2};
    QTest::newRow("diacritics in name") << "from:jorg" << L{1};
    QTest::newRow("nothing") << "nothingmatches" << L{};
    // Words that look like PostgreSQL's tsquery syntax are only words.
    QTest::newRow("tsquery operators") << "report & (quarterly | !c:*)" << L{2, 1};
    QTest::newRow("tsquery operators, no such words") << "a & b | !c:*" << L{};
    QTest::newRow("tsquery prefix and quotes") << "report:* & 'quarterly'" << L{2, 1};
    QTest::newRow("tsquery weight") << "subject:report:A" << L{};
    QTest::newRow("tsquery phrase operator") << "big <-> deal" << L{3};
    QTest::newRow("tsquery address prefix") << "from:joerg@example.org:*" << L{5, 1};
    QTest::newRow("quote and backslash") << "'report\\ quarter*'" << L{1};
    QTest::newRow("quote in a phrase") << "\"big' | 'deal\"" << L{3};
}

void TestArchiveSearch::operators()
{
    QFETCH(QString, query);
    QTEST(search(m_db, query), "expected");
}

void TestArchiveSearch::hitFields()
{
    const SearchQuery q = SearchQuery::parse(QStringLiteral("meeting OR shoes"), Today);
    QString error;
    const QList<SearchHit> hits = runSearch(m_db, q, 10, 0, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(hits.size(), 2);
    QCOMPARE(hits[0].id, 3);
    QCOMPARE(hits[0].date, QStringLiteral("2024-05-31 23:59:59"));
    QCOMPARE(hits[0].from, QStringLiteral("newsletter@shop.example.net"));
    QCOMPARE(hits[0].subject, QStringLiteral("Big deal on shoes"));
    // Without a readable date the stored text is shown.
    QCOMPARE(hits[1].date, QStringLiteral("1899-12-30 00:00:00"));
}

void TestArchiveSearch::pagesAndCount()
{
    QCOMPARE(search(m_db, QStringLiteral("anna OR joerg"), 2, 0), (QList<qint64>{6, 5}));
    QCOMPARE(search(m_db, QStringLiteral("anna OR joerg"), 2, 2), (QList<qint64>{3, 2}));
    QString error;
    for (const auto &[text, n] : {std::pair{"anna OR joerg", 6}, {"has:attachment", 3}, {"-report", 3},
                                  {"zzz", 0}, {"report after:2024-03-01", 2}}) {
        QCOMPARE(countSearch(m_db, SearchQuery::parse(QString::fromUtf8(text), Today), &error), qint64(n));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

void TestArchiveSearch::rowsWrittenByOthersAreFound()
{
    // A second connection stands for another program writing the archive.
    QSqlDatabase other = connect(m_location, QStringLiteral("other"));
    QVERIFY(other.isOpen());
    QSqlQuery q(other);
    QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (MailFrom, Subject, MessageBody, RecvDate, Attachment)"
                                  " VALUES ('Zoë <zoe@elsewhere.example>', 'Lunch', 'sandwiches', "
                                  "'2024-06-15 12:00:00', 'application/zip;')")));
    QCOMPARE(search(m_db, QStringLiteral("sandwiches")), (QList<qint64>{7}));
    QCOMPARE(search(m_db, QStringLiteral("from:zoe has:attachment on:today")), (QList<qint64>{7}));
    // A date in a form other programs might write, and one SQLite cannot read.
    QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (Subject, RecvDate) VALUES ('isoform', '2024-06-15T13:00:00')")));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (Subject, RecvDate) VALUES ('isoform garbled', '15.06.2024')")));
    QCOMPARE(search(m_db, QStringLiteral("isoform")), (QList<qint64>{8, 9}));
    QCOMPARE(search(m_db, QStringLiteral("isoform on:today")), (QList<qint64>{8}));
    // Rows changed and deleted before any search has indexed them.
    QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (Subject, RecvDate) VALUES ('fresh one', '2024-06-15 14:00:00')")));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (Subject, RecvDate) VALUES ('fresh two', '2024-06-15 15:00:00')")));
    QVERIFY(q.exec(QStringLiteral("UPDATE Messages SET Subject = 'renewed one' WHERE ID = 10")));
    QVERIFY(q.exec(QStringLiteral("DELETE FROM Messages WHERE ID = 11")));
    QCOMPARE(search(m_db, QStringLiteral("fresh")), QList<qint64>{});
    QCOMPARE(search(m_db, QStringLiteral("renewed")), (QList<qint64>{10}));
    QVERIFY(integrityOk(m_db));
}

// While another program holds the archive's write lock (a check storing
// its rows), a search does not wait out the lock time-out: it answers from
// what is indexed, and indexes the new rows once the lock is gone.
// In PostgreSQL the writer's row, indexed by the trigger in its own
// transaction, shows once that transaction commits; the search waits for
// no lock either.
void TestArchiveSearch::busyArchiveIsSearchedAtOnce()
{
    QSqlQuery mine(m_db);
    if (!m_postgres)
        QVERIFY(mine.exec(QStringLiteral("PRAGMA busy_timeout = 5000")));
    // The fixture indexed (SQLite catches up with it on this first search).
    QCOMPARE(search(m_db, QStringLiteral("report")), (QList<qint64>{2, 1, 4}));
    QSqlDatabase other = connect(m_location, QStringLiteral("writer"));
    QVERIFY(other.isOpen());
    QSqlQuery q(other);
    const QString insert =
        QStringLiteral("INSERT INTO Messages (Subject, RecvDate) VALUES ('pending lunch', '2024-06-15 12:00:00')");
    if (m_postgres) {
        QString error;
        QVERIFY2(beginWrite(other, &error), qPrintable(error));
        QVERIFY(q.exec(insert));
    } else {
        QVERIFY(q.exec(insert));
        QVERIFY(q.exec(QStringLiteral("BEGIN IMMEDIATE")));
    }
    QElapsedTimer clock;
    clock.start();
    const QList<qint64> whileBusy = search(m_db, QStringLiteral("lunch"));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(whileBusy.isEmpty());
    QString countError;
    QCOMPARE(countSearch(m_db, SearchQuery::parse(QStringLiteral("lunch OR report"), Today), &countError), 3);
    QVERIFY2(countError.isEmpty(), qPrintable(countError));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    if (!m_postgres) {
        QVERIFY(mine.exec(QStringLiteral("PRAGMA busy_timeout")) && mine.next());
        QCOMPARE(mine.value(0).toInt(), 5000);
    }
    mine.finish();
    QVERIFY(q.exec(QStringLiteral("COMMIT")));
    QCOMPARE(search(m_db, QStringLiteral("lunch")), (QList<qint64>{7}));
    QVERIFY(integrityOk(m_db));
}

void TestArchiveSearch::updateAndDeleteAreReflected()
{
    QSqlQuery q(m_db);
    QVERIFY(q.exec(QStringLiteral("UPDATE Messages SET Subject = 'Annual summary', RecvDate = '2024-06-15 07:00:00'"
                                  " WHERE ID = 1")));
    QCOMPARE(search(m_db, QStringLiteral("subject:report")), (QList<qint64>{2}));
    QCOMPARE(search(m_db, QStringLiteral("annual")), (QList<qint64>{1}));
    QCOMPARE(search(m_db, QStringLiteral("on:today")), (QList<qint64>{1}));
    // Columns outside the index leave it alone.
    QVERIFY(q.exec(QStringLiteral("UPDATE Messages SET MessageHeader = 'x' WHERE ID = 1")));
    QCOMPARE(search(m_db, QStringLiteral("annual")), (QList<qint64>{1}));
    QVERIFY(q.exec(QStringLiteral("DELETE FROM Messages WHERE ID IN (5, 6)")));
    QCOMPARE(search(m_db, QStringLiteral("photos")), QList<qint64>{});
    QCOMPARE(search(m_db, QStringLiteral("-report")), (QList<qint64>{1, 3}));
    // A row put back under its old ID, below the newest one.
    QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (ID, Subject, RecvDate) VALUES (5, 'put back', '2024-01-01 00:00:00')")));
    QCOMPARE(search(m_db, QStringLiteral("back")), (QList<qint64>{5}));
    QVERIFY(integrityOk(m_db));
}

void TestArchiveSearch::resumedBuildMatchesFullBuild()
{
    // Two archives with the same 600 rows and no index yet.
    QSqlDatabase parts = openArchive(QStringLiteral("parts.db"), false, false);
    QSqlDatabase whole = openArchive(QStringLiteral("whole.db"), false, false);
    // The index is installed by the first build, as for an archive made
    // before the search or by another program.
    QVERIFY(parts.isOpen() && whole.isOpen());
    const char *words[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
    QList<QByteArray> store;
    for (QSqlDatabase db : {parts, whole}) {
        QVERIFY(db.transaction());
        for (int i = 0; i < 600; ++i) {
            store << QStringLiteral("%1 %2 n%3").arg(words[i % 5], words[(i / 5) % 5]).arg(i).toUtf8()
                  << QStringLiteral("2023-%1-%2 10:00:00").arg(1 + i % 12, 2, 10, QChar(u'0')).arg(1 + i % 28, 2, 10, QChar(u'0')).toUtf8()
                  << QStringLiteral("user%1@example.org").arg(i % 7).toUtf8();
            const Mail m{store[store.size() - 1].constData(), nullptr, nullptr,
                         store[store.size() - 3].constData(), "body", i % 4 ? nullptr : "Multiple",
                         store[store.size() - 2].constData(), nullptr};
            QVERIFY(insertMail(db, m));
        }
        QVERIFY(db.commit());
    }

    // The first build stops after three batches of 50.
    int calls = 0;
    QString error;
    QVERIFY(!buildSearchIndex(parts, [&](qint64 done, qint64 total) {
        [&] { QCOMPARE(total, 600); QCOMPARE(done, 50 * (calls + 1)); }();
        return ++calls < 3;
    }, &error, 50));
    QCOMPARE(error, QStringLiteral("Indexing cancelled"));
    QVERIFY(!hasSearchIndex(parts));
    // Meanwhile the archive changes: an indexed row and one not yet indexed
    // are updated and deleted, a new row arrives.
    const char *changes[] = {"UPDATE Messages SET Subject = 'changed alpha' WHERE ID = 10",
                               "UPDATE Messages SET Subject = 'changed beta' WHERE ID = 400",
                               "DELETE FROM Messages WHERE ID IN (20, 500)",
                               "INSERT INTO Messages (Subject, MailFrom, RecvDate) VALUES ('late alpha', 'user3@example.org', '2024-01-01 00:00:00')"};
    for (QSqlDatabase db : {parts, whole}) {
        QSqlQuery q(db);
        for (const char *sql : changes)
            QVERIFY2(q.exec(QString::fromUtf8(sql)), sql);
    }

    calls = 0;
    QVERIFY2(buildSearchIndex(parts, [&](qint64, qint64) { return ++calls > 0; }, &error, 50), qPrintable(error));
    QCOMPARE(calls, 9); // the nine batches left
    QVERIFY(hasSearchIndex(parts));
    QVERIFY2(buildSearchIndex(whole, {}, &error), qPrintable(error));
    QVERIFY(integrityOk(parts));
    QVERIFY(integrityOk(whole));

    for (const char *text : {"alpha", "changed", "beta -gamma", "from:user3", "n4*", "has:attachment alpha",
                             "after:2023-06-01 before:2023-07-01", "late", "\"alpha beta\""}) {
        const QList<qint64> expected = search(whole, QString::fromUtf8(text), 1000);
        QVERIFY2(!expected.isEmpty() && expected.first() > 0, text);
        QCOMPARE(search(parts, QString::fromUtf8(text), 1000), expected);
    }
    QCOMPARE(search(parts, QStringLiteral("late")), (QList<qint64>{601}));
    QCOMPARE(search(parts, QStringLiteral("n19")), QList<qint64>{}); // ID 20, deleted
}

void TestArchiveSearch::commonWordWalksDatesNewestFirst()
{
    // More rows with one word than the search sorts whole, dates out of ID
    // order and some rows without a date: the walk along the date index must
    // give the same order as sorting everything.
    QVERIFY(m_db.transaction());
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("INSERT INTO Messages (Subject, RecvDate) VALUES (?, ?)"));
    struct Row { qint64 id; qint64 at; bool odd; };
    constexpr qint64 NoDate = std::numeric_limits<qint64>::min();
    QList<Row> rows;
    const qint64 base = QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    for (int i = 0; i < 21000; ++i) {
        const qint64 at = i % 700 == 5 ? NoDate : base + qint64((i * 7919) % 21000) * 3600;
        q.addBindValue(i % 2 ? QStringLiteral("common odd") : QStringLiteral("common"));
        q.addBindValue(at == NoDate ? QStringLiteral("1899-12-30 00:00:00")
                                    : QDateTime::fromSecsSinceEpoch(at, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        QVERIFY(q.exec());
        rows.append({qint64(7 + i), at, i % 2 == 1});
    }
    QVERIFY(m_db.commit());
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return a.at != b.at ? a.at > b.at : a.id > b.id;
    });
    QList<qint64> all;
    QList<qint64> odd;
    for (const Row &r : rows) {
        all << r.id;
        if (r.odd)
            odd << r.id;
    }
    QCOMPARE(search(m_db, QStringLiteral("common"), 50), all.mid(0, 50));
    QCOMPARE(search(m_db, QStringLiteral("common"), 20, 30), all.mid(30, 20));
    // Across the last dated rows into those without a date.
    QCOMPARE(search(m_db, QStringLiteral("common"), 40, 21000 - 30 - 20), all.mid(21000 - 30 - 20, 40));
    QCOMPARE(search(m_db, QStringLiteral("common"), 100, 20990), all.mid(20990));
    // Also with a filter on the date, and for a match sorted whole.
    QList<qint64> inRange;
    for (const Row &r : rows)
        if (r.at >= searchDayStart(QDate(2021, 2, 21)) && r.at < searchDayStart(QDate(2021, 2, 25)))
            inRange << r.id;
    QVERIFY(inRange.size() > 50);
    QCOMPARE(search(m_db, QStringLiteral("common after:2021-02-21 before:2021-02-25"), 1000), inRange);
    QCOMPARE(search(m_db, QStringLiteral("common odd"), 50), odd.mid(0, 50));
    QCOMPARE(countSearch(m_db, SearchQuery::parse(QStringLiteral("common"), Today), nullptr), 21000);
}

void TestArchiveSearch::command()
{
    // An archive without index: the command builds it first.
    QString path;
    QSqlDatabase db = openArchive(QStringLiteral("cmd.db"), false, true, &path);
    QVERIFY(db.isOpen());
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO Messages (MailFrom, Subject, RecvDate) VALUES (?, ?, '2024-01-02 03:04:05')"));
    q.addBindValue(QStringLiteral("\"Q\" <q@x.example>"));
    q.addBindValue(QStringLiteral("tab\there \"quoted\" back\\slash"));
    QVERIFY(q.exec());
    q.finish();
    db.close();
    const QString outPath = m_dir.filePath(QStringLiteral("out.txt"));

    auto run = [&](const QString &query, bool json, int *status) {
        FILE *out = std::fopen(QFile::encodeName(outPath).constData(), "w");
        *status = searchCommand(path, query, 10, json, out);
        std::fclose(out);
        QFile f(outPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    int status = -1;
    QCOMPARE(run(QStringLiteral("report"), false, &status),
             QStringLiteral("2\t2024-03-02 09:30:00\tAnna Bell <anna@corvane.invalid>\tRe: Quarterly report\n"
                            "1\t2024-03-01 10:00:00\tJörg Müller <joerg@example.org>\tQuarterly report\n"
                            "4\t1899-12-30 00:00:00\tboss@example.com\tMeeting\n"));
    QCOMPARE(status, 0);
    const QString line = run(QStringLiteral("quoted"), true, &status);
    QCOMPARE(status, 0);
    QVERIFY(line.endsWith(u'\n') && line.count(u'\n') == 1);
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    QCOMPARE(o.value(QStringLiteral("id")).toInteger(), 7);
    QCOMPARE(o.value(QStringLiteral("date")).toString(), QStringLiteral("2024-01-02 03:04:05"));
    QCOMPARE(o.value(QStringLiteral("from")).toString(), QStringLiteral("\"Q\" <q@x.example>"));
    QCOMPARE(o.value(QStringLiteral("subject")).toString(), QStringLiteral("tab\there \"quoted\" back\\slash"));
    QCOMPARE(run(QStringLiteral("quoted"), false, &status),
             QStringLiteral("7\t2024-01-02 03:04:05\t\"Q\" <q@x.example>\ttab here \"quoted\" back\\slash\n"));
    QCOMPARE(run(QStringLiteral("nothingmatches"), false, &status), QString());
    QCOMPARE(status, 1);
    QCOMPARE(run(QStringLiteral("\"open"), false, &status), QString());
    QCOMPARE(status, 2);
    const QString missing = m_postgres ? path.section(u'/', 0, -2) + QStringLiteral("/nosuchdatabase")
                                       : m_dir.filePath(QStringLiteral("missing.db"));
    QCOMPARE(searchCommand(missing, QStringLiteral("x"), 10, false, stdout), 3);
}

void TestArchiveSearch::missingIndexIsAnError()
{
    QSqlDatabase bare = openArchive(QStringLiteral("bare.db"), false, true);
    QVERIFY(!hasSearchIndex(bare));
    QString error;
    const QList<SearchHit> hits = runSearch(bare, SearchQuery::parse(QStringLiteral("report"), Today), 10, 0, &error);
    QVERIFY(hits.isEmpty());
    QVERIFY2(error.contains(m_postgres ? QStringLiteral("searchrows") : QStringLiteral("SearchText")), qPrintable(error));
}

// Rows written by plain SQL are in the index when their transaction
// commits, before any search (nothing to catch up with); a rolled-back
// insert leaves nothing; a change of a column outside the index does not
// rewrite its row.
void TestArchiveSearch::postgresTriggerIndexesInTheWritersTransaction()
{
    if (!m_postgres)
        QSKIP("PostgreSQL's trigger");
    auto indexed = [&](qint64 id) {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT count(*) FROM SearchRows WHERE MessageID = ?"));
        q.addBindValue(id);
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    };
    QSqlDatabase other = connect(m_location, QStringLiteral("other"));
    QVERIFY(other.isOpen());
    QSqlQuery q(other);
    QVERIFY(other.transaction());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (MailFrom, Subject, RecvDate) VALUES"
                                  " ('Zoë <zoe@elsewhere.example>', 'Lunch', '2024-06-15 12:00:00')")));
    QCOMPARE(indexed(7), 0); // not committed yet
    QVERIFY(other.commit());
    QCOMPARE(indexed(7), 1);
    QSqlQuery row(m_db);
    QVERIFY(row.exec(QStringLiteral("SELECT SentAt, HasAttachment FROM SearchRows WHERE MessageID = 7")) && row.next());
    QCOMPARE(row.value(0).toLongLong(), QDateTime(QDate(2024, 6, 15), QTime(12, 0), Qt::UTC).toSecsSinceEpoch());
    QCOMPARE(row.value(1).toInt(), 0);
    row.finish();
    QVERIFY(other.transaction());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO Messages (Subject) VALUES ('never')")));
    QVERIFY(other.rollback());
    QCOMPARE(search(m_db, QStringLiteral("never")), QList<qint64>{});
    // The row's xmin shows whether it was written again.
    QVERIFY(row.exec(QStringLiteral("SELECT xmin::text FROM SearchRows WHERE MessageID = 1")) && row.next());
    const QString version = row.value(0).toString();
    row.finish();
    QVERIFY(q.exec(QStringLiteral("UPDATE Messages SET MessageHeader = 'x', DomainTo = 'y' WHERE ID = 1")));
    QVERIFY(row.exec(QStringLiteral("SELECT xmin::text FROM SearchRows WHERE MessageID = 1")) && row.next());
    QCOMPARE(row.value(0).toString(), version);
    row.finish();
    // A new ID moves the row.
    QVERIFY(q.exec(QStringLiteral("UPDATE Messages SET ID = 100 WHERE ID = 3")));
    QCOMPARE(search(m_db, QStringLiteral("shoes")), (QList<qint64>{100}));
    QCOMPARE(indexed(3), 0);
    // Dates other programs might write: with a zone, without seconds, past a
    // month's end (carried over as SQLite does), out of range.
    const std::pair<const char *, qint64> dates[] = {
        {"2024-06-15T13:00:00+02:00", QDateTime(QDate(2024, 6, 15), QTime(11, 0), Qt::UTC).toSecsSinceEpoch()},
        {"2024-06-15 13:00Z", QDateTime(QDate(2024, 6, 15), QTime(13, 0), Qt::UTC).toSecsSinceEpoch()},
        {"2024-02-30 00:00:00.5", QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch()},
        {"2024-13-01 00:00:00", -1},
        {"2024-06-15 25:00:00", -1},
        {" 2024-06-15", -1},
    };
    for (const auto &[text, expected] : dates) {
        QVERIFY(row.prepare(QStringLiteral("SELECT SearchSentAt(?)")));
        row.addBindValue(QString::fromLatin1(text));
        QVERIFY(row.exec() && row.next());
        QCOMPARE(row.value(0).isNull() ? -1 : row.value(0).toLongLong(), expected);
    }
    row.finish();
    QVERIFY(integrityOk(m_db));
}

// The index made inside the transaction that creates an archive (the
// caller's), and installed a second time without harm.
void TestArchiveSearch::installInsideCreation()
{
    QString error;
    QSqlDatabase db;
    const ArchiveEngine engine = m_postgres ? ArchiveEngine::PostgreSQL : ArchiveEngine::SQLite;
    if (m_postgres) {
        const QString url = TestServices::createDatabase(*m_server, QStringLiteral("searchnew"), &error);
        QVERIFY2(!url.isEmpty(), qPrintable(error));
        db = connect(url, QStringLiteral("created"));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("created"));
        db.setDatabaseName(m_dir.filePath(QStringLiteral("created%1.db").arg(++m_serial)));
        db.open();
    }
    QVERIFY(db.isOpen());
    QVERIFY(beginWrite(db, &error));
    QVERIFY(execAll(db, archiveSchemaStatements(engine)));
    QVERIFY2(installSearchIndex(db, &error), qPrintable(error));
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("ROLLBACK")));
    QVERIFY(!hasSearchIndex(db)); // rolled back with the archive
    QVERIFY(beginWrite(db, &error));
    QVERIFY(execAll(db, archiveSchemaStatements(engine)));
    QVERIFY2(installSearchIndex(db, &error), qPrintable(error));
    QVERIFY(q.exec(QStringLiteral("COMMIT")));
    QVERIFY(hasSearchIndex(db));
    QVERIFY2(installSearchIndex(db, &error), qPrintable(error));
    for (const Mail &m : Fixture)
        QVERIFY(insertMail(db, m));
    QCOMPARE(search(db, QStringLiteral("from:joerg@")), (QList<qint64>{5, 1}));
    QVERIFY(integrityOk(db));
}

// The index installed inside a WriteTransaction of the caller's joins it:
// it goes with the caller's rollback and the caller's commit.
void TestArchiveSearch::installJoinsTheCallersWriteTransaction()
{
    QSqlDatabase bare = openArchive(QStringLiteral("joined.db"), false, true);
    QVERIFY(bare.isOpen());
    QString error;
    for (const bool commit : {false, true}) {
        WriteTransaction tx(bare);
        QVERIFY2(installSearchIndex(bare, &error), qPrintable(error));
        QVERIFY(tx.isOpen());
        QVERIFY(transactionOpen(bare)); // the install ended nothing
        if (commit)
            tx.commit();
        else
            tx.rollback();
        QVERIFY(!transactionOpen(bare));
        QCOMPARE(hasSearchIndex(bare), false); // the fixture's rows are left to the build
        QSqlQuery q(bare);
        QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM SearchIndexState")) == commit);
    }
    QVERIFY2(buildSearchIndex(bare, {}, &error), qPrintable(error));
    QCOMPARE(search(bare, QStringLiteral("from:joerg@")), (QList<qint64>{5, 1}));
    QVERIFY(integrityOk(bare));
}

// A writer holding the archive makes the install fail with the data layer's
// reason once the wait is over, and leaves no transaction open; once the
// writer is done, the install goes through.
void TestArchiveSearch::installWhileAnotherWriterHoldsTheArchive()
{
    QString location;
    QSqlDatabase bare = openArchive(QStringLiteral("held.db"), false, true, &location);
    QVERIFY(bare.isOpen());
    QSqlDatabase other = connect(location, QStringLiteral("holder"));
    QVERIFY(other.isOpen());
    QString error;
    QVERIFY2(beginWrite(other, &error), qPrintable(error));
    QSqlQuery q(bare);
    QVERIFY(q.exec(m_postgres ? QStringLiteral("SET lock_timeout = '200ms'") : QStringLiteral("PRAGMA busy_timeout = 200")));
    QVERIFY(!installSearchIndex(bare, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!transactionOpen(bare));
    QVERIFY(!hasSearchIndex(bare));
    QVERIFY(QSqlQuery(other).exec(QStringLiteral("ROLLBACK")));
    error.clear();
    QVERIFY2(installSearchIndex(bare, &error), qPrintable(error));
    QVERIFY(!transactionOpen(bare));
    QVERIFY2(buildSearchIndex(bare, {}, &error), qPrintable(error));
    QCOMPARE(search(bare, QStringLiteral("report")), (QList<qint64>{2, 1, 4}));
}

// A build that finds another one got further stops with its reason, its
// batch rolled back and no transaction left open.
void TestArchiveSearch::buildOvertakenEndsItsTransaction()
{
    QString location;
    QSqlDatabase bare = openArchive(QStringLiteral("overtaken.db"), false, true, &location);
    QVERIFY(bare.isOpen());
    QSqlDatabase other = connect(location, QStringLiteral("other build"));
    QVERIFY(other.isOpen());
    QString error;
    int calls = 0;
    QVERIFY(!buildSearchIndex(bare, [&](qint64 done, qint64) {
        if (++calls == 1) // after the first batch of two
            [&] { QCOMPARE(done, 2); QVERIFY(QSqlQuery(other).exec(QStringLiteral("UPDATE SearchIndexState SET Done = 4"))); }();
        return true;
    }, &error, 2));
    QCOMPARE(calls, 1);
    QCOMPARE(error, QStringLiteral("The search index is being built by another program."));
    QVERIFY(!transactionOpen(bare));
    QSqlQuery q(bare);
    QVERIFY(q.exec(QStringLiteral("SELECT Done, Target FROM SearchIndexState")) && q.next());
    QCOMPARE(q.value(0).toLongLong(), 4); // the other build's, not moved back
    QCOMPARE(q.value(1).toLongLong(), 6);
    q.finish();
    QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM SearchRows WHERE MessageID > 2")) && q.next());
    QCOMPARE(q.value(0).toLongLong(), qint64(0)); // the overtaken batch wrote nothing
}

// A tsvector holds at most 1 MB and lexemes of at most 2046 bytes: a body
// of more distinct words than that, or an address field with an overlong
// token, is still stored (the trigger never refuses a row) and indexed as
// far as it fits: a long body that fits wholly, all of it; one that does
// not, its start. An overlong word in a query is no error.
void TestArchiveSearch::postgresLongTextIsStored()
{
    if (!m_postgres)
        QSKIP("PostgreSQL's limits of a tsvector");
    auto body = [](int words) {
        QStringList out;
        for (int i = 0; i < words; ++i)
            out << QStringLiteral("w%1").arg(i, 7, 36, QLatin1Char('0'));
        return out.join(u' ');
    };
    const QString fits = body(15000);      // 135,000 characters, about 240 kB of tsvector
    const QString tooMany = body(90000);   // 810,000 characters, more than 1 MB of tsvector
    const QString longToken = QString(3000, u'x') + QStringLiteral("@example.org");
    QSqlQuery q(m_db);
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO Messages (Subject, MessageBody, MailTo, RecvDate)"
                                     " VALUES (?, ?, ?, '2024-06-15 10:00:00')")));
    for (const auto &[subject, text, to] : {std::tuple{"longfits", fits, QString()},
                                            std::tuple{"longcut", tooMany, longToken + QStringLiteral(", ann@example.org")}}) {
        q.addBindValue(QString::fromLatin1(subject));
        q.addBindValue(text);
        q.addBindValue(to.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(to));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
    QCOMPARE(search(m_db, QStringLiteral("longfits w00000ad")), (QList<qint64>{7}));
    // Word 10000 lies in the first 100,000 characters, word 14976 past them,
    // word 89976 at the end.
    QCOMPARE(search(m_db, QStringLiteral("w00007ps")), (QList<qint64>{8, 7}));
    QCOMPARE(search(m_db, QStringLiteral("w0000bk0")), (QList<qint64>{7}));
    QCOMPARE(search(m_db, QStringLiteral("w0001xfc")), (QList<qint64>{}));
    QCOMPARE(search(m_db, QStringLiteral("to:ann@example.org")), (QList<qint64>{8}));
    QCOMPARE(search(m_db, QString(3000, u'x')), (QList<qint64>{}));
    QCOMPARE(search(m_db, QStringLiteral("to:") + longToken), (QList<qint64>{}));
}

bool TestArchiveSearch::writeMore(const QString &name)
{
    QSqlDatabase other = connect(m_location, name);
    if (!other.isOpen())
        return false;
    for (int i = 0; i < 10; ++i) {
        const Mail m{"later@example.org", "anna@corvane.invalid", nullptr, "Later", "afterwards", nullptr,
                     "2024-06-15 10:00:00", "UNKNOWN"};
        if (!insertMail(other, m))
            return false;
    }
    return execAll(other, {QStringLiteral("UPDATE Messages SET Subject = 'renamed' WHERE ID = 2")});
}

void TestArchiveSearch::catchUpInPacedBatches_data()
{
    QTest::addColumn<int>("batchRows");
    QTest::addColumn<int>("batchMs");
    QTest::addColumn<int>("stopAt");   // the pause that stops it; 0: none
    QTest::addColumn<int>("pauses");   // in SQLite: the batches committed
    QTest::addColumn<int>("left");     // rows left to index in SQLite
    // The queued row is a batch of its own, then the ten new rows.
    QTest::newRow("batches of 4") << 4 << 0 << 0 << 4 << 0;
    QTest::newRow("one batch each") << 100 << 0 << 0 << 2 << 0;
    QTest::newRow("stopped after two batches") << 4 << 0 << 2 << 2 << 6;
    // Quick batches grow fourfold at most from one to the next: 2, 8, 32.
    QTest::newRow("sized by their time") << 2 << 1000 << 0 << 3 << 0;
}

// The catch-up beside the writers indexes what was written since the last
// one in batches of the pace's size, pausing after each, and leaves nothing
// for the first search; stopped at a pause it keeps the batches it
// committed, and the next one goes on from there. PostgreSQL's trigger
// leaves it nothing to do.
void TestArchiveSearch::catchUpInPacedBatches()
{
    QFETCH(int, batchRows);
    QFETCH(int, batchMs);
    QFETCH(int, stopAt);
    QFETCH(int, pauses);
    QFETCH(int, left);
    QString error;
    QCOMPARE(searchIndexBacklog(m_db), m_postgres ? 0 : 6);
    QVERIFY2(catchUpSearchIndex(m_db, {}, &error), qPrintable(error));
    QCOMPARE(searchIndexBacklog(m_db), 0);
    QVERIFY(writeMore(QStringLiteral("writer")));
    QCOMPARE(searchIndexBacklog(m_db), m_postgres ? 0 : 11);

    CatchUpPace pace;
    pace.batchRows = batchRows;
    pace.batchMs = batchMs;
    pace.pauseMs = 7;
    QList<int> waited;
    pace.pause = [&](int ms) {
        waited << ms;
        return waited.size() != stopAt;
    };
    const bool ok = catchUpSearchIndex(m_db, pace, &error);
    if (m_postgres) {
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(waited, QList<int>{});
    } else {
        QCOMPARE(ok, stopAt == 0);
        QCOMPARE(error, ok ? QString() : QStringLiteral("Indexing cancelled"));
        QCOMPARE(waited, QList<int>(pauses, 7));
        QCOMPARE(searchIndexBacklog(m_db), left);
        if (!ok) {
            error.clear();
            QVERIFY2(catchUpSearchIndex(m_db, {}, &error), qPrintable(error));
            QCOMPARE(searchIndexBacklog(m_db), 0);
        }
    }
    QVERIFY(integrityOk(m_db));
    QCOMPARE(search(m_db, QStringLiteral("afterwards")), (QList<qint64>{16, 15, 14, 13, 12, 11, 10, 9, 8, 7}));
    QCOMPARE(search(m_db, QStringLiteral("subject:renamed")), (QList<qint64>{2}));
}

// After a check, SearchCatchUp indexes the new rows on its own thread and
// tells when it is done; a PostgreSQL archive is none of its business.
void TestArchiveSearch::catchUpOnItsOwnThread()
{
    QVERIFY(writeMore(QStringLiteral("writer")));
    SearchCatchUp catchUp;
    CatchUpPace pace = SearchCatchUp::defaultPace();
    pace.pauseMs = 1;
    catchUp.setPace(pace);
    QSignalSpy finished(&catchUp, &SearchCatchUp::finished);
    catchUp.start(m_location);
    if (m_postgres) {
        QVERIFY(!catchUp.busy());
        QTest::qWait(50);
        QCOMPARE(finished.size(), 0);
        return;
    }
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toString(), m_location);
    QCOMPARE(finished[0][1].toBool(), true);
    QCOMPARE(finished[0][2].toString(), QString());
    QVERIFY(!catchUp.busy());
    QCOMPARE(searchIndexBacklog(m_db), 0);
    QVERIFY(integrityOk(m_db));

    // An archive it cannot open is told, not thrown.
    catchUp.start(m_dir.filePath(QStringLiteral("no-such-archive.db")));
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished[1][1].toBool(), false);
    QVERIFY(!finished[1][2].toString().isEmpty());
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("no-such-archive.db"))));
}

// Going away in a pause, SearchCatchUp stops at once; the batch it
// committed stays, the rest is left to the next catch-up (as after a kill,
// which loses at most the batch under way, rolled back).
void TestArchiveSearch::catchUpStopsAfterItsBatch()
{
    if (m_postgres)
        QSKIP("Nothing to catch up with in PostgreSQL");
    QCOMPARE(searchIndexBacklog(m_db), 6);
    QElapsedTimer clock;
    {
        SearchCatchUp catchUp;
        CatchUpPace pace;
        pace.batchRows = 1;
        pace.pauseMs = 60000;
        catchUp.setPace(pace);
        catchUp.start(m_location);
        QTRY_COMPARE_WITH_TIMEOUT(searchIndexBacklog(m_db), qint64(5), 10000);
        clock.start();
    }
    QVERIFY2(clock.elapsed() < 5000, "the pause was not cut short");
    QCOMPARE(searchIndexBacklog(m_db), 5);
    QCOMPARE(search(m_db, QStringLiteral("report")), (QList<qint64>{2, 1, 4}));
    QCOMPARE(searchIndexBacklog(m_db), 0);
    QVERIFY(integrityOk(m_db));
}

// The writers' own catch-up (--import's at its end); when it fails it says
// so once and leaves the rows to the next search instead of failing again at
// each call.
void TestArchiveSearch::writersCatchUpTellsAFailureOnce()
{
    if (m_postgres)
        QSKIP("Nothing to catch up with in PostgreSQL");
    const QString logPath = m_dir.filePath(QStringLiteral("catch-up-%1.log").arg(m_serial));
    FILE *log = std::fopen(QFile::encodeName(logPath).constData(), "w+");
    QVERIFY(log);
    const auto hook = searchIndexCatchUp(log, false);
    hook(m_db);
    QCOMPARE(searchIndexBacklog(m_db), 0);
    // A queue that cannot be read: every later batch would fail alike.
    QVERIFY(writeMore(QStringLiteral("writer")));
    QVERIFY(execAll(m_db, {QStringLiteral("DROP TABLE SearchPending")}));
    hook(m_db);
    hook(m_db);
    std::fclose(log);
    QFile f(logPath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), 2); // one line and its end
    QVERIFY2(lines[0].startsWith("The search index was not brought up to date"), lines[0].constData());
}

QTEST_GUILESS_MAIN(TestArchiveSearch)
#include "tst_archivesearch.moc"
