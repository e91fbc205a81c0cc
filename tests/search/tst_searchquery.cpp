// The query language: what each query compiles to, the messages for queries
// that cannot be read, and that no query text ever reaches the SQL text.
#include "search/SearchQuery.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

namespace {

// Feeds query strings to SearchQuery::parse and compares what it compiles them to, for SQLite's
// FTS5 and for PostgreSQL's tsquery, with text written out by hand. Each table-driven test takes
// its rows from the matching _data slot, and parse is given Today instead of the clock, so
// relative dates come out the same on each run. Three further tests glue random fragments into
// queries and check that the SQL holds only listed words, with the user's text confined to bound
// values. An in-memory SQLite database, opened before the first test and closed after the last,
// shows whether the MATCH expressions and, for attachment terms, whole conditions really run.
const QDate Today(2024, 6, 15);
// These strings are compared letter for letter with whereSql(), so a change of spacing or alias in
// the compiler's SQL must be made here too. Each holds exactly one placeholder, which takes one
// whole MATCH expression as its value.
const QString In = QStringLiteral("r.MessageID IN (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)");
const QString NotIn = QStringLiteral("r.MessageID NOT IN (SELECT rowid FROM SearchText WHERE SearchText MATCH ?)");
// A from:, to: or cc: term that holds an address is looked up in SearchAddresses, not in
// SearchText, and always by way of a bound value.
const QString InAddresses =
    QStringLiteral("r.MessageID IN (SELECT rowid FROM SearchAddresses WHERE SearchAddresses MATCH ?)");

// The words the WHERE text may be made of.
const QStringList SqlWords = {"r.MessageID", "IN", "NOT", "SELECT", "rowid", "FROM", "SearchText",
                              "WHERE", "MATCH", "?", "AND", "OR", "r.SentAt", ">=", "<", "=", "SearchAddresses",
                              "r.HasAttachment", "1"};
// The columns that may stand before a colon in a compiled expression. A new field prefix in the
// query language needs its column here, or the random test fails on it.
const QStringList FtsColumns = {"MailFrom", "MailTo", "MailCC", "Subject", "Category"};

// What of an FTS5 expression lies outside its quoted strings; empty string
// when a quote is left open.
// The WHERE text of `text`'s query: the words `allowed` alone, and one
// placeholder per bound value.
void checkWhereText(const QString &text, const QString &whereSql, const QVariantList &binds, const QStringList &allowed)
{
    // Parentheses become spaces so that "(r.SentAt" is checked as the word r.SentAt. Commas stay
    // attached to their word, which is why the word lists hold entries such as "'simple'," and
    // "?,".
    QString where = whereSql;
    where.replace(u'(', QStringLiteral(" ")).replace(u')', QStringLiteral(" "));
    // Words are compared whole and with case, so a piece of user text in the SQL fails here unless
    // it happens to equal a listed word.
    for (const QString &w : where.split(u' ', Qt::SkipEmptyParts))
        QVERIFY2(allowed.contains(w), qPrintable(text + " -> SQL word " + w));
    // A "?" from the query that got into the SQL would pass the word check, as "?" is listed, but
    // it would make this count larger than the number of values.
    QCOMPARE(whereSql.count(u'?'), binds.size());
}

// Walks the expression once and keeps only what stands outside double quotes. For MailFrom:"a""b"*
// it returns "MailFrom:" and "*", and sets `closed` to true. With a quote left open `closed` is
// false, and the words returned are those found before it.
QStringList unquotedWords(const QString &expr, bool *closed)
{
    QString outside;
    bool inQuote = false;
    for (qsizetype i = 0; i < expr.size(); ++i) {
        if (expr[i] == u'"') {
            // Inside a string a doubled quote is FTS5's way to write one quote character, so both
            // are skipped and the string goes on. Taking them as an end and a new start would give
            // the same words but hide what the pair means.
            if (inQuote && i + 1 < expr.size() && expr[i + 1] == u'"') {
                ++i;
                continue;
            }
            inQuote = !inQuote;
            // A space in place of each quote mark keeps the words on its two sides apart, so that
            // a column prefix and a following star are not read as one word.
            outside += u' ';
            continue;
        }
        if (!inQuote)
            outside += expr[i];
    }
    *closed = !inQuote;
    // Parentheses are set apart by spaces so that they come out as words of their own, which
    // isFtsOperatorWord() can look up.
    outside.replace(u'(', QStringLiteral(" ( ")).replace(u')', QStringLiteral(" ) "));
    return outside.split(u' ', Qt::SkipEmptyParts);
}

// Decides whether a word from outside the quotes is syntax the compiler may write: an operator, a
// parenthesis, the prefix star, or a known column with its colon. FTS5's other syntax, such as
// NEAR, ^ and braces, is refused, so it fails the test if it ever appears unquoted.
bool isFtsOperatorWord(const QString &w)
{
    static const QStringList ops = {"AND", "OR", "NOT", "(", ")", "*"};
    if (ops.contains(w))
        return true;
    // The colon is cut off before the lookup: "Subject:" passes as Subject, while "http:" is
    // refused because it names no column.
    if (w.endsWith(u':'))
        return FtsColumns.contains(w.chopped(1));
    return false;
}

} // namespace

// Qt Test runs the private slots as tests, and calls a slot once per row when a slot of the same
// name with _data exists. Helpers such as checkAccepted() therefore have to stay outside the slots
// section.
class TestSearchQuery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void compiles_data();
    void compiles();
    void addressDriver_data();
    void addressDriver();
    void compilesForPostgres_data();
    void compilesForPostgres();
    void rejects_data();
    void rejects();
    void randomTextStaysOutOfSql();
    void randomTextStaysOutOfPostgresSql();
    void wordsForTheParts_data();
    void wordsForTheParts();
    void attachmentTerms_data();
    void attachmentTerms();
    void attachmentTextStaysOutOfSql();

private:
    // An FTS5 table with the index's columns, to check that every MATCH
    // expression the compiler makes is one SQLite accepts.
    QSqlDatabase m_db;
    // A failure here marks the running test as failed but returns only from this helper, so a
    // caller that must stop has to ask QTest::currentTestFailed().
    void checkAccepted(const QString &match);
};

void TestSearchQuery::initTestCase()
{
    // The connection has a name of its own, so it leaves the default connection alone, and
    // cleanupTestCase() has to remove it under the same name. The in-memory database lasts only as
    // long as this connection stays open.
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fts"));
    m_db.setDatabaseName(QStringLiteral(":memory:"));
    QVERIFY(m_db.open());
    QSqlQuery q(m_db);
    // The table has the address columns as well, so expressions meant for SearchAddresses, such as
    // MailFrom:"a@b"*, can be tried against it too.
    QVERIFY2(q.exec(QStringLiteral("CREATE VIRTUAL TABLE SearchText USING fts5(Subject, MailFrom, MailTo,"
                                   " MailCC, MessageBody, Attachment, Category,"
                                   " tokenize='unicode61 remove_diacritics 2')")),
             qPrintable(q.lastError().text()));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO SearchText VALUES ('a', 'b', 'c', 'd', 'e', 'f', 'g')")));
}

void TestSearchQuery::cleanupTestCase()
{
    m_db.close();
    // removeDatabase() expects that no QSqlDatabase object still refers to the connection.
    // Assigning an empty one gives up the member's hold first; without it Qt warns that the
    // connection is still in use.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("fts"));
}

// Runs the expression as a bound value and looks only at whether the statement succeeds; the count
// it returns is ignored. FTS5 parses the expression when the query is executed, so a syntax error
// shows up in exec() and not in prepare().
void TestSearchQuery::checkAccepted(const QString &match)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT count(*) FROM SearchText WHERE SearchText MATCH ?"));
    q.addBindValue(match);
    QVERIFY2(q.exec(), qPrintable(match + QStringLiteral(": ") + q.lastError().text()));
}

// Each row gives a query and the three things it compiles to: the one MATCH expression over the
// text, the remaining WHERE conditions, and the values of their placeholders in order. {} stands
// for an empty string, so a row also states which part must stay empty.
void TestSearchQuery::compiles_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("match");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QVariantList>("binds");

    const QVariantList none;
    // The query is decoded as UTF-8 explicitly because some rows hold umlauts. An expected value
    // that holds one has to be wrapped in the same way by the row itself.
    auto row = [](const char *name, const char *query, const QString &match, const QString &where,
                  const QVariantList &binds) {
        QTest::newRow(name) << QString::fromUtf8(query) << match << where << binds;
    };
    row("word", "hello", R"("hello")", {}, none);
    row("words side by side", "hello world", R"("hello" AND "world")", {}, none);
    row("phrase", R"("big deal")", R"("big deal")", {}, none);
    row("prefix", "report*", R"("report"*)", {}, none);
    row("prefix phrase", R"("quarterly rep"*)", R"("quarterly rep"*)", {}, none);
    // An "@" with something before it makes the term an address. One that is not complete yet gets
    // a star, so joerg@ finds every address that starts so.
    row("from address start", "from:joerg@", {}, InAddresses, {R"(MailFrom:"joerg@"*)"});
    // A complete address is matched exactly, without a star, and keeps the case it was typed in.
    row("to whole address", "to:Anna@Example.org", {}, InAddresses, {R"(MailTo:"Anna@Example.org")"});
    row("whole address as prefix", "to:anna@example.org*", {}, InAddresses, {R"(MailTo:"anna@example.org"*)"});
    row("start of a domain", "to:anna@example.", {}, InAddresses, {R"(MailTo:"anna@example."*)"});
    row("start of a top-level domain", "to:anna@example.o", {}, InAddresses, {R"(MailTo:"anna@example.o"*)"});
    row("cc address with quote", R"(cc:a"b@c)", {}, InAddresses, {R"(MailCC:"a""b@c"*)"});
    row("from word", "from:joerg", R"(MailFrom:"joerg")", {}, none);
    row("from domain", "from:example.org", R"(MailFrom:"example.org")", {}, none);
    // Nothing stands before the "@", so this is a domain and not the start of an address, and it
    // is searched as ordinary text in MailFrom.
    row("from domain with at", "from:@example.org", R"(MailFrom:"@example.org")", {}, none);
    row("subject with at", "subject:a@b", R"(Subject:"a@b")", {}, none);
    // The excluded address belongs to another table than the word, so it cannot go into the same
    // MATCH expression. It becomes a negated condition in the WHERE text, with its expression
    // bound.
    row("address with text", "invoice -from:spam@x", R"("invoice")", "NOT (" + InAddresses + ")",
        {R"(MailFrom:"spam@x"*)"});
    row("from phrase", R"(FROM:"Jörg Müller")", QString::fromUtf8(R"(MailFrom:"Jörg Müller")"), {}, none);
    row("fields", "to:a cc:b subject:c category:d",
        R"(MailTo:"a" AND MailCC:"b" AND Subject:"c" AND Category:"d")", {}, none);
    row("or", "a OR b", R"(("a" OR "b"))", {}, none);
    // OR takes only its direct neighbours: x a OR b means x and (a or b). Many languages bind the
    // other way round, so the parentheses in the result matter.
    row("or binds closer than and", "x a OR b", R"("x" AND ("a" OR "b"))", {}, none);
    row("lower-case or is a word", "a or b", R"("a" AND "or" AND "b")", {}, none);
    // NOT in FTS5 takes an operand on each side, so exclusions are gathered behind the wanted
    // terms. Several of them are joined by OR, as in the next row, since a hit on any one rules
    // the message out.
    row("exclude", "a -b", R"(("a" NOT ("b")))", {}, none);
    row("exclude field terms", "a -from:spam -c", R"(("a" NOT (MailFrom:"spam" OR "c")))", {}, none);
    row("groups", "(a OR b) -(c d)", R"((("a" OR "b") NOT ("c" AND "d")))", {}, none);
    row("double exclusion", "-(-a)", R"("a")", {}, none);
    // With nothing wanted there is no left side for FTS5's NOT. The word is searched for on its
    // own, and its hits are left out through NOT IN.
    row("only exclusion", "-spam", {}, NotIn, {R"("spam")"});
    row("quote inside a word", R"(o"neil)", R"("o""neil")", {}, none);
    // Text that reads like SQL is only a list of words here: the star and the dashes leave no
    // term, and the semicolon stays inside its quoted string.
    row("sql-looking text", "SELECT * FROM Messages; --", R"("SELECT" AND "FROM" AND "Messages;")", {}, none);
    row("single quote", "Drop'; x", R"("Drop';" AND "x")", {}, none);
    row("punctuation dropped", "a & b", R"("a" AND "b")", {}, none);
    row("unknown field is a word", "http://example.org/x", R"("http://example.org/x")", {}, none);
    row("has attachment", "HAS:Attachment", {}, "r.HasAttachment = 1", none);
    // Dates become seconds since 1970 at midnight UTC. after: includes the named day (>=) and
    // before: excludes it (<), so the two never overlap.
    row("after", "after:2024-01-01", {}, "r.SentAt >= ?", {qint64(1704067200)});
    row("before", "before:2024-01-01", {}, "r.SentAt < ?", {qint64(1704067200)});
    // A day is a half-open range from its midnight to the next: 1709164800 + 86400 = 1709251200,
    // which is 1 March.
    row("on leap day", "on:2024-02-29", {}, "(r.SentAt >= ? AND r.SentAt < ?)",
        {qint64(1709164800), qint64(1709251200)});
    // Counted back from Today, 2024-06-15: 1718409600 - 30 * 86400 = 1715817600, which is
    // 2024-05-16.
    row("after -30d", "after:-30d", {}, "r.SentAt >= ?", {qint64(1715817600)});
    row("after -2w", "after:-2w", {}, "r.SentAt >= ?", {qint64(1717200000)});
    // Months and years follow the calendar and not a set number of days: -6m gives 2023-12-15, and
    // -1y gives 2023-06-15, which is 366 days back because 29 February lies between.
    row("after -6m", "after:-6m", {}, "r.SentAt >= ?", {qint64(1702598400)});
    row("after -1y", "after:-1Y", {}, "r.SentAt >= ?", {qint64(1686787200)});
    row("on today", "on:today", {}, "(r.SentAt >= ? AND r.SentAt < ?)",
        {qint64(1718409600), qint64(1718496000)});
    row("before yesterday", "before:Yesterday", {}, "r.SentAt < ?", {qint64(1718323200)});
    row("excluded date", "-before:2024-01-01", {}, "NOT (r.SentAt < ?)", {qint64(1704067200)});
    row("text with filters", "invoice after:2024-01-01 has:attachment", R"("invoice")",
        "r.SentAt >= ? AND r.HasAttachment = 1", {qint64(1704067200)});
    // One side of the OR is no text search, so the word cannot stay in the common MATCH
    // expression: that would demand it of every hit. The whole OR moves into the WHERE text, and
    // the word becomes a bound expression of its own.
    row("text or filter", "a OR has:attachment", {}, "(" + In + " OR r.HasAttachment = 1)", {R"("a")"});
    row("field or date", "from:x OR after:2024-01-01", {}, "(" + In + " OR r.SentAt >= ?)",
        {R"(MailFrom:"x")", qint64(1704067200)});
    row("exclusion inside or", "a OR -b", {}, "(" + In + " OR " + NotIn + ")", {R"("a")", R"("b")"});
    // The group mixes text with a filter, so it is negated as one condition in the WHERE text,
    // while the wanted word w stays in the MATCH expression.
    row("excluded mixed group", "w -(x has:attachment)", R"("w")",
        "NOT ((" + In + " AND r.HasAttachment = 1))", {R"("x")"});
    // 64 levels are the most the parser takes; rejects_data() has the same query shape with 65.
    // The surplus parentheses leave no trace in the compiled expression.
    QTest::newRow("groups nested as deep as allowed")
        << QString(64, u'(') + QStringLiteral("a OR b") + QString(64, u')') << QStringLiteral(R"(("a" OR "b"))")
        << QString() << none;
}

// The error text is printed if a query is refused. QTEST compares with the row's column of the
// given name, so the names have to agree with those in compiles_data().
void TestSearchQuery::compiles()
{
    QFETCH(QString, query);
    const SearchQuery q = SearchQuery::parse(query, Today);
    QVERIFY2(q.isValid(), qPrintable(q.error()));
    QTEST(q.matchExpression(), "match");
    QTEST(q.whereSql(), "where");
    QTEST(q.binds(), "binds");
    if (!q.matchExpression().isEmpty())
        checkAccepted(q.matchExpression());
}

// One wanted address can be taken out of the WHERE text so that a lookup by address can lead the
// search. The rows give that address expression, the conditions that remain, and the values that
// remain with them.
void TestSearchQuery::addressDriver_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("rest");
    QTest::addColumn<QVariantList>("restBinds");
    const qint64 day = 1704067200;
    QTest::newRow("alone") << "from:a@b" << R"(MailFrom:"a@b"*)" << "" << QVariantList{};
    QTest::newRow("with a word") << "x from:a@b" << R"(MailFrom:"a@b"*)" << "" << QVariantList{};
    // Only the first of two addresses is taken out; the second stays behind as an ordinary
    // condition with its value.
    QTest::newRow("the first of two") << "to:c@ from:a@b" << R"(MailTo:"c@"*)" << InAddresses
                                      << QVariantList{R"(MailFrom:"a@b"*)"};
    // The address comes last in this query, so its value has to be removed from behind the other
    // two, leaving "x" and the date in the order of their placeholders.
    QTest::newRow("after other values") << "-x after:2024-01-01 cc:d@e" << R"(MailCC:"d@e"*)"
                                        << NotIn + " AND r.SentAt >= ?" << QVariantList{R"("x")", day};
    // An excluded address names the messages to leave out, and in the next row y alone is enough
    // for a hit. Starting from the address would lose messages in both cases, so none is taken
    // out.
    QTest::newRow("excluded") << "-from:a@b" << "" << "NOT (" + InAddresses + ")"
                              << QVariantList{R"(MailFrom:"a@b"*)"};
    QTest::newRow("in an or") << "from:a@b OR y" << "" << "(" + InAddresses + " OR " + In + ")"
                              << QVariantList{R"(MailFrom:"a@b"*)", R"("y")"};
    QTest::newRow("no address") << "from:joerg after:2024-01-01" << "" << "r.SentAt >= ?" << QVariantList{day};
}

void TestSearchQuery::addressDriver()
{
    QFETCH(QString, query);
    const SearchQuery q = SearchQuery::parse(query, Today);
    QVERIFY2(q.isValid(), qPrintable(q.error()));
    QTEST(q.addressExpression(), "address");
    QTEST(q.whereSqlBesideAddress(), "rest");
    QTEST(q.bindsBesideAddress(), "restBinds");
    // Without an address to lead the search, the remaining conditions and values must be the
    // complete ones, or part of the query would be lost.
    if (q.addressExpression().isEmpty()) {
        QCOMPARE(q.whereSqlBesideAddress(), q.whereSql());
        QCOMPARE(q.bindsBesideAddress(), q.binds());
    }
}

// The same queries for PostgreSQL: the tsquery text over r.Words, the
// conditions over SearchRows r and their values.
void TestSearchQuery::compilesForPostgres_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QVariantList>("binds");

    // The words of a query go through to_tsquery. Addresses are cast to tsquery instead, which
    // takes each quoted lexeme as it stands and does not split it into words.
    const QString InWords = QStringLiteral("r.Words @@ to_tsquery('simple', SearchFold(?))");
    const QString NotInWords = "NOT (" + InWords + ")";
    const QString InFields = QStringLiteral("r.Fields @@ to_tsquery('simple', SearchFold(?))");
    const QString InAddressesPg = QStringLiteral("r.Addresses @@ CAST(lower(SearchFold(?)) AS tsquery)");
    const QVariantList none;
    auto row = [](const char *name, const QString &query, const QString &words, const QString &where,
                  const QVariantList &binds) { QTest::newRow(name) << query << words << where << binds; };
    row("word", "hello", "'hello'", {}, none);
    row("words side by side", "hello world", "('hello' & 'world')", {}, none);
    row("phrase", R"("big deal")", "('big' <-> 'deal')", {}, none);
    row("prefix phrase", R"("quarterly rep"*)", "('quarterly' <-> 'rep':*)", {}, none);
    row("prefix", "report*", "'report':*", {}, none);
    // An apostrophe or a backslash inside a word splits it, and the pieces must follow each other
    // directly (<->), so report's becomes 'report' <-> 's'. No separator is left inside a lexeme.
    row("separators split a word", "report's a\\b", "(('report' <-> 's') & ('a' <-> 'b'))", {}, none);
    row("punctuation dropped", "&& report", "'report'", {}, none);
    row("accents kept for the server to fold", QString::fromUtf8("Café"), QString::fromUtf8("'Café'"), {}, none);
    // A field is expressed as a weight letter on the lexeme: A for subject, B for from and C for
    // to in r.Words. The letters in r.Fields are separate: there A is cc and B is category.
    row("subject", "subject:report", "'report':A", {}, none);
    row("from word", "from:joerg", "'joerg':B", {}, none);
    row("to phrase", R"(to:"Anna Bell")", "('Anna':C <-> 'Bell':C)", {}, none);
    row("cc", "cc:boss", {}, InFields, {"'boss':A"});
    row("category prefix", "category:finance*", {}, InFields, {"'finance':*B"});
    // The field's name is part of the address lexeme, so 'from:joerg@':* cannot match the same
    // address among the recipients.
    row("address start", "from:joerg@", {}, InAddressesPg, {"'from:joerg@':*"});
    row("whole address", "to:anna@example.org", {}, InAddressesPg, {"'to:anna@example.org'"});
    row("address with tsquery syntax", "from:joerg@example.org:*", {}, InAddressesPg,
        {"'from:joerg@example.org':*"});
    // The colon splits the term into two tokens, and each gets the cc: prefix again.
    // randomTextStaysOutOfPostgresSql() has to allow for that second prefix.
    row("address with separators", "cc:x:y@z.org", {}, InAddressesPg, {"'cc:x' & 'cc:y@z.org'"});
    // 2047 characters are already too many for a lexeme. The term becomes FALSE with no bound
    // value, so the query finds nothing instead of making the server raise an error.
    row("word too long for a lexeme", QString(2047, u'y'), {}, "FALSE", none);
    // The prefix counts towards the length: the address has 2046 characters (2 + 2040 + 4), and
    // with "to:" the lexeme would have 2049.
    row("address too long for a lexeme", "to:a@" + QString(2040, u'z') + ".org", {}, "FALSE", none);
    row("or", "a OR b", "('a' | 'b')", {}, none);
    row("or binds closer than and", "x a OR b", "('x' & ('a' | 'b'))", {}, none);
    row("exclude", "a -b", "('a' & !('b'))", {}, none);
    row("exclude field terms", "a -from:spam -c", "('a' & !('spam':B | 'c'))", {}, none);
    row("groups", "(a OR b) -(c d)", "(('a' | 'b') & !(('c' & 'd')))", {}, none);
    row("double exclusion", "-(-a)", "'a'", {}, none);
    row("only exclusion", "-spam", {}, NotInWords, {"'spam'"});
    row("text or filter", "a OR has:attachment", {}, "(" + InWords + " OR r.HasAttachment = 1)", {"'a'"});
    row("exclusion inside or", "a OR -b", {}, "(" + InWords + " OR " + NotInWords + ")", {"'a'", "'b'"});
    row("excluded mixed group", "w -(x has:attachment)", "'w'", "NOT ((" + InWords + " AND r.HasAttachment = 1))",
        {"'x'"});
    row("excluded date", "-before:2024-01-01", {}, "NOT (r.SentAt < ?)", {qint64(1704067200)});
    row("text with filters", "invoice after:2024-01-01 has:attachment", "'invoice'",
        "r.SentAt >= ? AND r.HasAttachment = 1", {qint64(1704067200)});
    row("on leap day", "on:2024-02-29", {}, "(r.SentAt >= ? AND r.SentAt < ?)",
        {qint64(1709164800), qint64(1709251200)});
    row("address and word", "report from:joerg@ -to:x", "('report' & !('x':C))", InAddressesPg,
        {"'from:joerg@':*"});
}

// Here the results are only compared as text, as no PostgreSQL server takes part in this test.
void TestSearchQuery::compilesForPostgres()
{
    QFETCH(QString, query);
    const SearchQuery q = SearchQuery::parse(query, Today);
    QVERIFY2(q.isValid(), qPrintable(q.error()));
    QTEST(q.wordsQuery(), "words");
    QTEST(q.postgresWhere(), "where");
    QTEST(q.postgresBinds(), "binds");
}

// Messages are compared in full, with the position they end in. Positions count characters from 1:
// in x from:"joerg the open quote is the eighth character.
void TestSearchQuery::rejects_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("error");
    const QString dateHint = QStringLiteral("needs a date like 2024-05-31, today, yesterday or -30d");
    QTest::newRow("open quote") << R"("unclosed)" << "Unclosed quote at 1";
    QTest::newRow("open quote later") << R"(hello "world)" << "Unclosed quote at 7";
    QTest::newRow("open quote in field") << R"(x from:"joerg)" << "Unclosed quote at 8";
    QTest::newRow("bad month") << "before:2024-13-01" << "\"before:\" " + dateHint + " at 1";
    QTest::newRow("date word") << "x after:soon" << "\"after:\" " + dateHint + " at 3";
    QTest::newRow("empty date") << "on:" << "\"on:\" " + dateHint + " at 1";
    QTest::newRow("relative unit") << "after:-3h" << "\"after:\" " + dateHint + " at 1";
    // The space ends the term, so from: is left without a value and joerg would be a separate
    // word. The position is that of the field, not of the gap.
    QTest::newRow("empty field") << "from: joerg" << "\"from:\" needs a word or a \"phrase\" at 1";
    QTest::newRow("has what") << "has:pictures" << "\"has:\" knows only \"attachment\" at 1";
    const QString nameHint = QStringLiteral("\"filename:\" needs a name, the start of one (invoice*) or an ending (*.pdf)");
    const QString typeHint = QStringLiteral("\"type:\" needs a file type like pdf, docx or image");
    QTest::newRow("empty attachment") << "attachment: x" << "\"attachment:\" needs a word or a \"phrase\" at 1";
    QTest::newRow("empty file name") << "x filename:" << "\"filename:\" needs a word or a \"phrase\" at 3";
    QTest::newRow("open quote in attachment") << R"(attachment:"due)" << "Unclosed quote at 12";
    // A leading star is accepted only as "*." followed by a word and without a further star. This
    // row and the three after it each break one part of that rule.
    QTest::newRow("star, no dot") << "filename:*pdf" << nameHint + " at 1";
    QTest::newRow("star inside the ending") << "filename:*.p*f" << nameHint + " at 1";
    QTest::newRow("ending without a word") << "filename:*.-" << nameHint + " at 1";
    QTest::newRow("star alone") << "filename:**" << nameHint + " at 1";
    QTest::newRow("empty type") << "type:" << typeHint + " at 1";
    QTest::newRow("type with a quote") << "x type:pdf'" << typeHint + " at 3";
    QTest::newRow("type with LIKE's _") << "type:p_f" << typeHint + " at 1";
    QTest::newRow("type with LIKE's %") << "type:%" << typeHint + " at 1";
    QTest::newRow("leading or") << "OR a" << "\"OR\" needs a term on each side at 1";
    QTest::newRow("trailing or") << "a OR" << "\"OR\" needs a term on each side at 3";
    QTest::newRow("double or") << "a OR OR b" << "\"OR\" needs a term on each side at 3";
    QTest::newRow("or in group") << "a (OR b)" << "\"OR\" needs a term on each side at 4";
    QTest::newRow("lone minus") << "a - b" << "Nothing to exclude after \"-\" at 3";
    QTest::newRow("open group") << "x (a b" << "Unclosed parenthesis at 3";
    QTest::newRow("stray close") << "a b)" << "Unmatched \")\" at 4";
    QTest::newRow("empty") << "" << "Nothing to search for at 1";
    QTest::newRow("only punctuation") << "& * ()" << "Nothing to search for at 1";
    // The parser descends once per level: thousands of them would run it
    // out of stack.
    const QString tooDeep = QStringLiteral("Parentheses nest deeper than 64 levels at ");
    QTest::newRow("one group too deep") << QString(65, u'(') + QStringLiteral("a") + QString(65, u')') << tooDeep + "65";
    QTest::newRow("20000 groups") << QString(20000, u'(') + QStringLiteral("a") + QString(20000, u')') << tooDeep + "65";
    QString excluded;
    for (int i = 0; i < 20000; ++i)
        excluded += QStringLiteral("x -(");
    // Each piece is four characters long with its parenthesis last, so the 65th parenthesis stands
    // at 65 * 4 = 260. The depth error comes first, although none of the groups is ever closed.
    QTest::newRow("20000 excluded groups") << excluded << tooDeep + QString::number(65 * 4);
}

void TestSearchQuery::rejects()
{
    QFETCH(QString, query);
    const SearchQuery q = SearchQuery::parse(query, Today);
    QVERIFY(!q.isValid());
    QTEST(q.error(), "error");
    // A refused query must leave nothing that could be run by mistake, so a caller that reads
    // these without asking isValid() gets empty text.
    QVERIFY(q.matchExpression().isEmpty());
    QVERIFY(q.whereSql().isEmpty());
}

void TestSearchQuery::randomTextStaysOutOfSql()
{
    // Pieces that exercise the parser's paths, glued at random.
    const QStringList pieces = {
        "a", "Zürich", "x1", "\"", "'", "(", ")", "-", "*", ":", ";", " ", " ", " OR ", "OR",
        "from:", "to:", "cc:", "subject:", "category:", "has:attachment", "after:", "before:",
        "on:", "2024-05-31", "-30d", "today", "DROP TABLE Messages", "?", "%1", "\\", "--",
        "/*", "r.SentAt", "NOT", "AND", "{", "}", "^", "NEAR", "\t", "é",
    };
    // The constant seed makes each run produce the same 4000 queries, so a failure can be
    // repeated. Changing the pieces or the number of draws changes all later queries.
    QRandomGenerator rng(20240615);
    int valid = 0;
    for (int run = 0; run < 4000; ++run) {
        QString text;
        // bounded(8) gives 0 to 7, so a query is made of one to eight pieces.
        const int n = 1 + rng.bounded(8);
        for (int k = 0; k < n; ++k)
            text += pieces[rng.bounded(int(pieces.size()))];
        const SearchQuery q = SearchQuery::parse(text, Today);
        if (!q.isValid()) {
            // Random text is often refused, which is fine, but the message must still end in a
            // position.
            QVERIFY2(QRegularExpression(QStringLiteral(" at \\d+$")).match(q.error()).hasMatch(),
                     qPrintable(text + " -> " + q.error()));
            continue;
        }
        ++valid;
        // The WHERE text: fixed words only, one placeholder per bound value.
        checkWhereText(text, q.whereSql(), q.binds(), SqlWords);
        // A failed check inside a helper returns only from the helper. Without this test the loop
        // would run on and report failures for later queries as well.
        if (QTest::currentTestFailed())
            return;

        // Every MATCH expression: user text only inside quoted strings, and
        // one SQLite accepts.
        QStringList matches;
        if (!q.matchExpression().isEmpty())
            matches << q.matchExpression();
        // String values are MATCH expressions and get the same checks as the main one. Dates are
        // bound as integers and are passed over.
        for (const QVariant &b : q.binds())
            if (b.typeId() == QMetaType::QString)
                matches << b.toString();
        for (const QString &m : matches) {
            bool closed = false;
            for (const QString &w : unquotedWords(m, &closed))
                QVERIFY2(isFtsOperatorWord(w), qPrintable(text + " -> MATCH word " + w + " in " + m));
            QVERIFY2(closed, qPrintable(m));
            checkAccepted(m);
        }
    }
    // Refused queries skip the checks, so without a lower limit the test would pass even if the
    // parser refused nearly everything.
    QVERIFY(valid > 1000);
}

namespace {

// The words PostgreSQL's WHERE text may be made of.
const QStringList PgSqlWords = {"r.Words", "r.Fields", "r.Addresses", "@@", "to_tsquery", "'simple',", "SearchFold",
                                "?", "CAST", "lower", "AS", "tsquery", "NOT", "AND", "OR", "FALSE", "r.SentAt",
                                ">=", "<", "=", "r.HasAttachment", "1"};

// Whether a tsquery text has user text only inside its quoted lexemes
// ('' and \ escaped) and nothing but operators, groups, prefix marks and
// weights outside them; `lexemes` gets the lexemes read.
bool tsqueryShapeOk(const QString &ts, QStringList *lexemes)
{
    for (qsizetype i = 0; i < ts.size(); ++i) {
        const QChar c = ts[i];
        if (c == u'\'') {
            QString lexeme;
            // Reads one lexeme and leaves `i` on its closing quote, which the outer loop then
            // steps over. Text that ends before that quote is refused.
            for (++i;; ++i) {
                if (i >= ts.size())
                    return false; // open quote
                // A backslash takes the next character literally, even a quote. One at the very
                // end has nothing to escape, so it is added as it is and the loop then reports the
                // open quote.
                if (ts[i] == u'\\' && i + 1 < ts.size()) {
                    lexeme += ts[++i];
                } else if (ts[i] == u'\'') {
                    if (i + 1 < ts.size() && ts[i + 1] == u'\'') {
                        lexeme += ts[++i];
                    } else {
                        break;
                    }
                } else {
                    lexeme += ts[i];
                }
            }
            *lexemes << lexeme;
            continue;
        }
        if (ts.mid(i, 3) == QLatin1String("<->")) {
            // Two steps here and one from the loop pass the three characters of <->. The check
            // comes first because "<", "-" and ">" are not allowed singly.
            i += 2;
            continue;
        }
        if (!QStringLiteral(" &|!():*ABC").contains(c))
            return false;
    }
    return true;
}

} // namespace

// The same for PostgreSQL's form: the WHERE text of fixed words, every
// tsquery a value whose user text lies inside quoted lexemes, each lexeme a
// word of the query without separators.
void TestSearchQuery::randomTextStaysOutOfPostgresSql()
{
    const QStringList pieces = {
        "a", "Zürich", "x1", "\"", "'", "(", ")", "-", "*", ":", ";", " ", " ", " OR ", "OR",
        "from:", "to:", "cc:", "subject:", "category:", "has:attachment", "after:", "before:",
        "on:", "2024-05-31", "-30d", "today", "DROP TABLE Messages", "?", "%1", "\\", "--",
        "&", "|", "!", "<->", ":*", ":A", "''", "joerg@", "example.org", "\t", "é",
    };
    QRandomGenerator rng(20261216);
    int valid = 0;
    for (int run = 0; run < 4000; ++run) {
        QString text;
        const int n = 1 + rng.bounded(8);
        for (int k = 0; k < n; ++k)
            text += pieces[rng.bounded(int(pieces.size()))];
        const SearchQuery q = SearchQuery::parse(text, Today);
        if (!q.isValid())
            continue;
        ++valid;
        checkWhereText(text, q.postgresWhere(), q.postgresBinds(), PgSqlWords);
        if (QTest::currentTestFailed())
            return;
        QStringList queries;
        if (!q.wordsQuery().isEmpty())
            queries << q.wordsQuery();
        for (const QVariant &b : q.postgresBinds())
            if (b.typeId() == QMetaType::QString)
                queries << b.toString();
        for (const QString &ts : queries) {
            QStringList lexemes;
            QVERIFY2(tsqueryShapeOk(ts, &lexemes), qPrintable(text + " -> " + ts));
            // A tsquery without a lexeme would be a search for nothing, so such a term has to be
            // dropped by the compiler and not passed on empty.
            QVERIFY2(!lexemes.isEmpty(), qPrintable(text + " -> " + ts));
            for (QString l : lexemes) {
                // The tokens of an address term are led by its column.
                if (!text.contains(l))
                    l.remove(QRegularExpression(QStringLiteral("^(from|to|cc):")));
                // The comparison respects case because the compiler passes words on as typed;
                // folding them is left to SearchFold in the SQL.
                QVERIFY2(!l.isEmpty() && text.contains(l, Qt::CaseSensitive), qPrintable(text + " -> " + l));
                QVERIFY2(!l.contains(u'\'') && !l.contains(u'\\') && !l.contains(u' '), qPrintable(l));
            }
        }
    }
    QVERIFY(valid > 1000);
}

// Which words SQLite looks up in the parts' index (the rest of a message's
// hits coming from its row alone): every plain word, excluded or not, never
// a field term; none where the query has no plain word.
void TestSearchQuery::wordsForTheParts_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("parts");
    QTest::newRow("word") << "invoice" << R"(Content:"invoice")";
    QTest::newRow("prefix and phrase") << R"(inv* "amount due")" << R"(Content:"inv"* OR Content:"amount due")";
    QTest::newRow("excluded, or, groups") << "a -(b OR c)" << R"(Content:"a" OR Content:"b" OR Content:"c")";
    // A word that occurs three times is looked up once, so repeating it does not lengthen the
    // expression.
    QTest::newRow("once each") << "a a OR a" << R"(Content:"a")";
    QTest::newRow("quote") << R"(o"neil)" << R"(Content:"o""neil")";
    QTest::newRow("field terms") << "subject:a from:b to:c@d cc:e category:f" << "";
    QTest::newRow("attachment terms") << "attachment:a filename:b type:pdf has:attachment" << "";
    QTest::newRow("word beside fields") << "subject:a b after:2024-01-01" << R"(Content:"b")";
}

void TestSearchQuery::wordsForTheParts()
{
    QFETCH(QString, query);
    const SearchQuery q = SearchQuery::parse(query, Today);
    QVERIFY2(q.isValid(), qPrintable(q.error()));
    QTEST(q.partsExpression(), "parts");
    // The whole query over the rows and the parts exactly when it is needed.
    QCOMPARE(q.exactWhere().isEmpty(), q.partsExpression().isEmpty());
}

// attachment:, filename: and type: are conditions over r with their values
// bound: the MATCH expressions of the parts' index, and the LIKE patterns of
// file names ending so (lower case, LIKE's own characters escaped).
void TestSearchQuery::attachmentTerms_data()
{
    // Each row gives the same term's values for both databases. Only the values are compared; the
    // SQL around them is checked in attachmentTextStaysOutOfSql().
    QTest::addColumn<QString>("query");
    QTest::addColumn<QVariantList>("binds");
    QTest::addColumn<QVariantList>("postgresBinds");
    auto row = [](const char *name, const char *query, const QVariantList &binds, const QVariantList &pg) {
        QTest::newRow(name) << QString::fromUtf8(query) << binds << pg;
    };
    row("attachment word", "attachment:Invoice", {R"(Content:"Invoice")"}, {"'Invoice'"});
    row("attachment phrase prefix", R"(attachment:"amount du"*)", {R"(Content:"amount du"*)"},
        {"('amount' <-> 'du':*)"});
    // FTS5 keeps the apostrophe and doubles the closing quote. The tsquery splits at the
    // apostrophe and drops the quote, which leaves O followed by Brien.
    row("attachment with quotes", R"(attachment:O'Brien")", {R"(Content:"O'Brien""")"}, {"('O' <-> 'Brien')"});
    row("file name prefix", "filename:invoice*", {R"(FileName:"invoice"*)"}, {"'invoice':*"});
    // An ending takes two values: the word search finds names that contain PDF anywhere, and the
    // pattern %.pdf then keeps those that end so. The pattern is in lower case, to be compared
    // with a lowered file name.
    row("ending", "filename:*.PDF", {R"(FileName:"PDF")", "%.pdf"}, {"'PDF'", "%.pdf"});
    row("ending of two words", "filename:*.tar.gz", {R"(FileName:"tar.gz")", "%.tar.gz"},
        {"('tar' <-> 'gz')", "%.tar.gz"});
    row("ending with LIKE's characters", R"(filename:*.a%b_c\d)", {R"(FileName:"a%b_c\d")", R"(%.a\%b\_c\\d)"},
        {"('a' <-> 'b' <-> 'c' <-> 'd')", R"(%.a\%b\_c\\d)"});
    row("type by its rule", "type:CSV", {"csv", "%/csv", "%.csv"}, {"csv", "%/csv", "%.csv"});
    // The leading dot is dropped and jpeg brings in its other name jpg, so each of the three kinds
    // of value (name, content type ending, file ending) appears twice: six values in all.
    row("type with another name", "type:.jpeg", {"jpg", "jpeg", "%/jpg", "%/jpeg", "%.jpg", "%.jpeg"},
        {"jpg", "jpeg", "%/jpg", "%/jpeg", "%.jpg", "%.jpeg"});
    // This type also has a content type that does not end in /docx, so its full name is bound as a
    // fourth value.
    row("type with its content type", "type:docx",
        {"docx", "%/docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "%.docx"},
        {"docx", "%/docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "%.docx"});
}

void TestSearchQuery::attachmentTerms()
{
    QFETCH(QString, query);
    const SearchQuery q = SearchQuery::parse(query, Today);
    QVERIFY2(q.isValid(), qPrintable(q.error()));
    // These terms search the parts and not the message text, so both text expressions must stay
    // empty and everything must arrive through the bound values.
    QVERIFY(q.matchExpression().isEmpty());
    QVERIFY(q.wordsQuery().isEmpty());
    QTEST(q.binds(), "binds");
    QTEST(q.postgresBinds(), "postgresBinds");
}

// Random queries with the attachment terms: every SQL text the compiler
// makes for SQLite is run against tables of the index's shape (so each
// MATCH expression is one FTS5 accepts and each placeholder has its value),
// and is, like PostgreSQL's, made of fixed words alone.
void TestSearchQuery::attachmentTextStaysOutOfSql()
{
    // The tables are added to the connection that already holds SearchText, since conditions may
    // refer to both. The index has to exist under this name: SQLite refuses a statement whose
    // INDEXED BY names an unknown one.
    QSqlQuery setup(m_db);
    for (const char *sql : {
             "CREATE TABLE SearchRows (MessageID INTEGER PRIMARY KEY, SentAt INTEGER, HasAttachment INTEGER)",
             "CREATE VIRTUAL TABLE SearchAddresses USING fts5(MailFrom, MailTo, MailCC)",
             "CREATE VIRTUAL TABLE SearchParts USING fts5(Content, FileName)",
             "CREATE TABLE MessageParts (PartID INTEGER PRIMARY KEY, MessageID INTEGER, Path TEXT, FileName TEXT,"
             " ContentType TEXT, IsAttachment INTEGER, Format TEXT)",
             "CREATE INDEX SearchPartsOwners ON MessageParts (PartID, MessageID)",
             "INSERT INTO SearchRows VALUES (1, 0, 1)", "INSERT INTO SearchAddresses VALUES ('a@b', 'c@d', 'e@f')",
             "INSERT INTO SearchParts VALUES ('a b', 'c.pdf')",
             "INSERT INTO MessageParts VALUES (1, 1, '2', 'c.pdf', 'application/pdf', 1, 'pdf')"})
        QVERIFY2(setup.exec(QString::fromUtf8(sql)), qPrintable(setup.lastError().text()));
    // The word lists of the earlier tests are extended here and not changed at their source, so
    // those tests keep refusing the words that only attachment terms need.
    const QStringList sqliteWords = SqlWords + QStringList{
        "CROSS", "JOIN", "ON", "SearchParts", "MessageParts", "p", "p.MessageID", "p.PartID", "SearchParts.rowid",
        "EXISTS", "SearchText.rowid", "lower", "p.FileName", "LIKE", "ESCAPE", "'\\'", "p.IsAttachment",
        "p.Format", "p.ContentType", "'image/%'", "?,", "INDEXED", "BY", "SearchPartsOwners"};
    const QStringList pgWords = PgSqlWords + QStringList{
        "IN", "SELECT", "s.MessageID", "FROM", "SearchParts", "s", "WHERE", "s.Content", "s.Name", "JOIN",
        "MessageParts", "p", "ON", "p.PartID", "=", "s.PartID", "lower", "p.FileName", "LIKE", "ESCAPE", "'\\'",
        "r.MessageID", "p.MessageID", "p.IsAttachment", "p.Format", "p.ContentType", "'image/%'", "?,", "EXISTS",
        "Messages", "m", "m.ID", "SearchWords", "m.Subject,", "m.MailFrom,", "m.MailTo,", "m.MailCC,",
        "m.Category,", "m.Attachment,", "m.MessageBody"};
    const QStringList pieces = {
        "a", "Zürich", "x1", "pdf", "\"", "'", "(", ")", "-", "*", "*.", ".", ":", ";", "%", "_", "\\", " ",
        " ", " OR ", "attachment:", "filename:", "filename:*.", "type:", "has:attachment", "subject:", "from:",
        "NEAR", "AND", "NOT", "{", "}", "^", "&", "|", "!", ":*", "DROP TABLE MessageParts", "?", "é", "--",
    };
    // Binds the values in order and executes, so a syntax error, an unknown column or a wrong
    // number of values fails the test. A failure leaves only this lambda, and the check at the end
    // of the loop body stops the test.
    const auto runs = [&](const QString &text, const QString &sql, const QVariantList &binds) {
        QSqlQuery q(m_db);
        q.prepare(sql);
        for (const QVariant &b : binds)
            q.addBindValue(b);
        QVERIFY2(q.exec(), qPrintable(text + " -> " + sql + ": " + q.lastError().text()));
    };
    QRandomGenerator rng(20240616);
    int withParts = 0;
    for (int run = 0; run < 4000; ++run) {
        QString text;
        const int n = 1 + rng.bounded(7);
        for (int k = 0; k < n; ++k)
            text += pieces[rng.bounded(int(pieces.size()))];
        const SearchQuery q = SearchQuery::parse(text, Today);
        if (!q.isValid())
            continue;
        if (!q.partWhere().isEmpty())
            ++withParts;
        // The three conditions are checked in pairs with their own values, because each has its
        // own placeholders. An empty condition passes only if it has no values either.
        const QList<std::pair<QString, QVariantList>> sqlite = {
            {q.whereSql(), q.binds()}, {q.exactWhere(), q.exactBinds()}, {q.partWhere(), q.partBinds()}};
        for (const auto &[where, binds] : sqlite) {
            checkWhereText(text, where, binds, sqliteWords);
            if (QTest::currentTestFailed())
                return;
        }
        // PostgreSQL's texts get the word and placeholder checks alone; only those for SQLite are
        // executed below.
        for (const auto &[where, binds] :
             {std::pair{q.postgresWhere(), q.postgresBinds()}, std::pair{q.postgresPartWhere(), q.postgresPartBinds()}}) {
            checkWhereText(text, where, binds, pgWords);
            if (QTest::currentTestFailed())
                return;
        }
        if (!q.matchExpression().isEmpty())
            checkAccepted(q.matchExpression());
        // Empty conditions are skipped, as a WHERE with nothing after it would be a syntax error.
        // The alias r must match the one the compiler writes into its conditions.
        if (!q.whereSql().isEmpty())
            runs(text, "SELECT count(*) FROM SearchRows r WHERE " + q.whereSql(), q.binds());
        if (!q.exactWhere().isEmpty())
            runs(text, "SELECT count(*) FROM SearchRows r WHERE " + q.exactWhere(), q.exactBinds());
        if (!q.partsExpression().isEmpty())
            runs(text, QStringLiteral("SELECT count(*) FROM SearchParts WHERE SearchParts MATCH ?"),
                 {q.partsExpression()});
        // This condition is written over the alias p, so it runs against MessageParts by itself,
        // without the message rows.
        if (!q.partWhere().isEmpty())
            runs(text, "SELECT count(*) FROM MessageParts p WHERE " + q.partWhere(), q.partBinds());
        if (QTest::currentTestFailed())
            return;
    }
    // Makes sure that enough random queries produced a condition on the parts; otherwise the
    // checks above would hardly have touched the attachment terms.
    QVERIFY(withParts > 500);
}

// The main function this creates uses QCoreApplication, so the tests run without a display. The
// .moc include is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSearchQuery)
#include "tst_searchquery.moc"
