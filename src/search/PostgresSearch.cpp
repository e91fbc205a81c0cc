// The search in a PostgreSQL archive: the SearchRows table of tsvectors,
// written by a trigger in the writer's own transaction (SearchIndex.h), and
// the query run against it in one statement.
#include "search/SearchCompiler.h"
#include "search/SearchEngine.h"
#include "search/SearchTokens.h"

#include "store/Sql.h"
#include "store/WriteTransaction.h"

namespace {

// ---- the query's leaves and operators: tsquery texts -------------------------

// Longer words cannot be lexemes: to_tsvector leaves them out, tsquery's
// input refuses them, and so does tsvector's for the addresses the index
// builds by hand.
constexpr int PgLongestLexeme = 2046;

const QString PgInFields = QStringLiteral("r.Fields @@ to_tsquery('simple', SearchFold(?))");
// The lexemes of an address are taken as they are (no parser); folded and
// lower-cased as the index's SearchColumnAddresses() does.
const QString PgInAddresses = QStringLiteral("r.Addresses @@ CAST(lower(SearchFold(?)) AS tsquery)");

// The words of `text` that can be lexemes: one longer than 2046 bytes is in
// no index row (to_tsvector leaves it out) and tsquery refuses it.
QStringList pgWords(const QString &text, bool forAddresses)
{
    QStringList words = searchWords(text, forAddresses);
    words.removeIf([](const QString &w) { return w.toUtf8().size() > PgLongestLexeme; });
    return words;
}

// A lexeme in tsquery quotes.
QString lexeme(const QString &word)
{
    QString t = word;
    t.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("''"));
    return u'\'' + t + u'\'';
}

// The words as a phrase, the last one a prefix when asked, each limited to
// `weight` (empty: any).
QString phrase(const QStringList &words, bool prefix, const QString &weight)
{
    QStringList parts;
    for (qsizetype i = 0; i < words.size(); ++i) {
        QString label = i == words.size() - 1 && prefix ? QStringLiteral("*") : QString();
        label += weight;
        parts << lexeme(words[i]) + (label.isEmpty() ? QString() : u':' + label);
    }
    return parts.size() == 1 ? parts.first() : u'(' + parts.join(QStringLiteral(" <-> ")) + u')';
}

// A term no index row can match.
SearchPiece matchesNothing()
{
    SearchPiece p;
    p.sql << QStringLiteral("FALSE");
    return p;
}

class TsqueryDialect final : public SearchDialect
{
public:
    // subject:, from: and to: are the weights A, B and C of r.Words; cc: and
    // category: the weights A and B of r.Fields.
    SearchPiece textTerm(const SearchNode &n) const override
    {
        const QStringList words = pgWords(n.text, false);
        if (words.isEmpty())
            return matchesNothing(); // no word the index could hold
        SearchPiece p;
        if (n.column == QLatin1String("MailCC") || n.column == QLatin1String("Category")) {
            p.sql << PgInFields;
            p.binds << phrase(words, n.prefix, n.column == QLatin1String("MailCC") ? QStringLiteral("A")
                                                                                : QStringLiteral("B"));
            return p;
        }
        const QString weight = n.column == QLatin1String("Subject") ? QStringLiteral("A")
            : n.column == QLatin1String("MailFrom")                 ? QStringLiteral("B")
            : n.column == QLatin1String("MailTo")                   ? QStringLiteral("C")
                                                                    : QString();
        p.text = phrase(words, n.prefix, weight);
        return p;
    }
    // Each token led by its column, as SearchColumnAddresses() makes them;
    // several (an address with separators around) must all be there.
    SearchPiece addressTerm(const SearchNode &n) const override
    {
        const QString field = n.column == QLatin1String("MailFrom") ? QStringLiteral("from:")
            : n.column == QLatin1String("MailTo")                   ? QStringLiteral("to:")
                                                                    : QStringLiteral("cc:");
        QStringList tokens = pgWords(n.text, true);
        tokens.removeIf([&](const QString &t) { return (field + t).toUtf8().size() > PgLongestLexeme; });
        if (tokens.isEmpty())
            return matchesNothing();
        QStringList parts;
        for (qsizetype i = 0; i < tokens.size(); ++i)
            parts << lexeme(field + tokens[i]) + (n.prefix && i == tokens.size() - 1 ? QStringLiteral(":*") : QString());
        SearchPiece p;
        p.sql << PgInAddresses;
        p.binds << parts.join(QStringLiteral(" & "));
        return p;
    }
    QString allOf(const QStringList &texts) const override
    {
        return texts.size() > 1 ? u'(' + texts.join(QStringLiteral(" & ")) + u')' : texts.join(QString());
    }
    QString anyOf(const QStringList &texts) const override { return texts.join(QStringLiteral(" | ")); }
    QString without(const QString &text, const QString &anyNegative) const override
    {
        return QStringLiteral("(%1 & !(%2))").arg(text, anyNegative);
    }
    QString matchCondition() const override
    {
        return QStringLiteral("r.Words @@ to_tsquery('simple', SearchFold(?))");
    }
    QString noMatchCondition() const override
    {
        return QStringLiteral("NOT (r.Words @@ to_tsquery('simple', SearchFold(?)))");
    }
};

} // namespace

const SearchDialect &tsquerySearchDialect()
{
    static const TsqueryDialect dialect;
    return dialect;
}

// ---- the index ----------------------------------------------------------------
//
// One row of SearchRows per message holds its words as tsvectors, computed by
// the functions below from the columns of Messages:
//  - Words: every indexed column; Subject with weight A, MailFrom B, MailTo C,
//    the others D, so that subject:, from: and to: are weight restrictions;
//  - Fields: MailCC (A) and Category (B), for cc: and category:;
//  - Addresses: the whole addresses (tokens with an @) of MailFrom, MailTo
//    and MailCC, each lexeme led by its column ("from:joerg@example.org",
//    "to:...", "cc:..."; ':' is never inside a token), so that the
//    planner's figures are those of each column's addresses, which weights
//    would not give: it then picks the GIN index for a sender of a few
//    messages instead of walking the dates.
// The statistics target of the three columns is 1000: with the default the
// planner takes a word it has no figure for as about 3,000 rows in a
// million, and walks the date index for a rare word through every row.
// Columns are joined with a gap of one position, so a phrase never spans
// two columns. Text is folded before it is split: decomposed (NFD) and the
// combining accents removed, as FTS5's remove_diacritics does, when the
// database is UTF-8 and the server 13 or later (otherwise accents stay and
// must be typed as they are written). Separators
// become spaces (SearchTokens.h), so the parser of the 'simple'
// configuration sees plain words and lower-cases them.
namespace {

// A body longer than this is indexed in full only when its tsvector fits
// the 1 MB a tsvector can hold; otherwise its start alone.
constexpr int PgLongBody = 100000;

QStringList postgresStatements(bool foldAccents)
{
    const QString fold = foldAccents
        ? QStringLiteral("SELECT CASE WHEN octet_length(t) = char_length(t) THEN t"
                         " ELSE regexp_replace(normalize(t, NFD), '[\\u0300-\\u036f]', '', 'g') END")
        : QStringLiteral("SELECT t");
    const QString wordClass = searchSeparatorClass(false);
    const QString addressClass = searchSeparatorClass(true);
    const QString gap = QStringLiteral("''' '':1'::tsvector"); // a lexeme no text gives; deleted at the end
    return {
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchFold(t text) RETURNS text"
                       " LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $fn$ %1 $fn$")
            .arg(fold),
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchColumnWords(t text, w \"char\") RETURNS tsvector"
                       " LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$ SELECT setweight(to_tsvector('simple',"
                       " regexp_replace(COALESCE(SearchFold(t), ''), '%1+', ' ', 'g')), w) $fn$")
            .arg(wordClass),
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchColumnAddresses(t text, field text) RETURNS tsvector"
                       " LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$"
                       " SELECT COALESCE(array_to_tsvector(array_agg(DISTINCT field || a)), ''::tsvector)"
                       " FROM regexp_split_to_table(lower(SearchFold(t)), '%1+') AS a WHERE strpos(a, '@') > 0"
                       " AND octet_length(field || a) <= %2 $fn$")
            .arg(addressClass)
            .arg(PgLongestLexeme),
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchWords(subject text, mailfrom text, mailto text,"
                       " mailcc text, category text, attachment text, body text) RETURNS tsvector"
                       " LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $fn$"
                       " DECLARE head tsvector := SearchColumnWords(subject, 'A') || %1 || SearchColumnWords(mailfrom, 'B')"
                       "  || %1 || SearchColumnWords(mailto, 'C') || %1 || SearchColumnWords(mailcc, 'D') || %1"
                       "  || SearchColumnWords(category, 'D') || %1 || SearchColumnWords(attachment, 'D') || %1;"
                       " BEGIN"
                       "  IF body IS NULL OR length(body) <= %2 THEN"
                       "   RETURN ts_delete(head || SearchColumnWords(body, 'D'), ' ');"
                       "  END IF;"
                       "  BEGIN"
                       "   RETURN ts_delete(head || SearchColumnWords(body, 'D'), ' ');"
                       "  EXCEPTION WHEN program_limit_exceeded THEN"
                       "   RETURN ts_delete(head || SearchColumnWords(left(body, %2), 'D'), ' ');"
                       "  END;"
                       " END $fn$")
            .arg(gap)
            .arg(PgLongBody),
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchFields(mailcc text, category text) RETURNS tsvector"
                       " LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$"
                       " SELECT ts_delete(SearchColumnWords(mailcc, 'A') || %1 || SearchColumnWords(category, 'B'), ' ')"
                       " $fn$")
            .arg(gap),
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchAddresses(mailfrom text, mailto text, mailcc text)"
                       " RETURNS tsvector LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$"
                       " SELECT SearchColumnAddresses(mailfrom, 'from:') || SearchColumnAddresses(mailto, 'to:')"
                       " || SearchColumnAddresses(mailcc, 'cc:') $fn$"),
        // The date as SQLite's strftime('%s', ...) reads it: yyyy-MM-dd, then
        // optionally HH:mm[:ss[.fff]] after spaces or a T, and a zone (Z or
        // +HH:MM); the numbers within SQLite's ranges; days past a month's
        // end carry over, as there. NULL for anything else and the zero date.
        // The shape is checked by one match and the fields taken by place:
        // capturing the fields with regexp_match costs a millisecond a row.
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION SearchSentAt(t text) RETURNS bigint"
            " LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $fn$"
            " DECLARE y int; mo int; d int; hh int := 0; mi int := 0; ss int := 0; zone text; a int; yy int; mm int;"
            "  rest text;"
            " BEGIN"
            "  IF t IS NULL OR t = '1899-12-30 00:00:00' OR t !~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[ T]+[0-9]{2}:[0-9]{2}"
            "(?::[0-9]{2}(?:\\.[0-9]+)?)? *(?:[Zz]|[-+][0-9]{2}:[0-9]{2})?)?[ T]*$' THEN RETURN NULL; END IF;"
            "  y := substr(t, 1, 4)::int; mo := substr(t, 6, 2)::int; d := substr(t, 9, 2)::int;"
            "  rest := ltrim(substr(t, 11), ' T');"
            "  IF rest <> '' THEN"
            "   hh := substr(rest, 1, 2)::int; mi := substr(rest, 4, 2)::int;"
            "   IF substr(rest, 6, 1) = ':' THEN ss := substr(rest, 7, 2)::int; END IF;"
            "   zone := substring(rest from '[-+][0-9]{2}:[0-9]{2} *$');"
            "  END IF;"
            "  IF mo < 1 OR mo > 12 OR d < 1 OR d > 31 OR hh > 24 OR mi > 59 OR ss > 59"
            "   OR COALESCE(substr(zone, 2, 2)::int, 0) > 14 OR COALESCE(substr(zone, 5, 2)::int, 0) > 59 THEN"
            "   RETURN NULL;"
            "  END IF;"
            "  a := (14 - mo) / 12; yy := y + 4800 - a; mm := mo + 12 * a - 3;"
            "  RETURN (d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045 - 2440588)::bigint * 86400"
            "   + hh * 3600 + mi * 60 + ss"
            "   - CASE substr(zone, 1, 1) WHEN '+' THEN 1 WHEN '-' THEN -1 ELSE 0 END"
            "     * COALESCE(substr(zone, 2, 2)::int * 3600 + substr(zone, 5, 2)::int * 60, 0);"
            " END $fn$"),
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchHasAttachment(a text) RETURNS integer"
                       " LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$"
                       " SELECT CASE WHEN a IS NULL OR trim(a) = '' OR lower(trim(a)) IN ('nil', 'unknown')"
                       " OR lower(trim(a)) LIKE 'text%' THEN 0 ELSE 1 END $fn$"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchRows (MessageID BIGINT PRIMARY KEY, SentAt BIGINT,"
                       " HasAttachment INTEGER NOT NULL DEFAULT 0, Words tsvector NOT NULL,"
                       " Fields tsvector NOT NULL, Addresses tsvector NOT NULL)"),
        // The tsvectors kept out of the table's own pages (TOAST): its pages
        // then hold the keys and dates of some eighty rows each, and the
        // rows a search sorts are read from a few cached pages instead of
        // one page each (a sender's 1,100 rows: 8 ms instead of 300 ms).
        QStringLiteral("ALTER TABLE SearchRows SET (toast_tuple_target = 128),"
                       " ALTER COLUMN Words SET STATISTICS 1000,"
                       " ALTER COLUMN Fields SET STATISTICS 1000, ALTER COLUMN Addresses SET STATISTICS 1000"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchRowsBySent ON SearchRows"
                       " (SentAt DESC NULLS LAST, MessageID DESC)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchRowsWords ON SearchRows USING gin (Words)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchRowsFields ON SearchRows USING gin (Fields)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchRowsAddresses ON SearchRows USING gin (Addresses)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchIndexState (Id INTEGER PRIMARY KEY CHECK (Id = 1),"
                       " Target BIGINT NOT NULL, Done BIGINT NOT NULL, CaughtUp BIGINT NOT NULL)"),
        // Every row written from now on is indexed by the trigger, in the
        // writer's transaction; an update of other columns leaves it alone.
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION SearchMessagesChanged() RETURNS trigger LANGUAGE plpgsql AS $fn$"
            " BEGIN"
            "  IF TG_OP = 'DELETE' THEN"
            "   DELETE FROM SearchRows WHERE MessageID = old.ID;"
            "   RETURN NULL;"
            "  END IF;"
            "  IF TG_OP = 'UPDATE' THEN"
            "   IF new.ID <> old.ID THEN"
            "    DELETE FROM SearchRows WHERE MessageID = old.ID;"
            "   ELSIF new.Subject IS NOT DISTINCT FROM old.Subject"
            "   AND new.MailFrom IS NOT DISTINCT FROM old.MailFrom AND new.MailTo IS NOT DISTINCT FROM old.MailTo"
            "   AND new.MailCC IS NOT DISTINCT FROM old.MailCC AND new.Category IS NOT DISTINCT FROM old.Category"
            "   AND new.Attachment IS NOT DISTINCT FROM old.Attachment"
            "   AND new.MessageBody IS NOT DISTINCT FROM old.MessageBody"
            "    AND new.RecvDate IS NOT DISTINCT FROM old.RecvDate THEN"
            "    RETURN NULL;"
            "   END IF;"
            "  END IF;"
            "  INSERT INTO SearchRows (MessageID, SentAt, HasAttachment, Words, Fields, Addresses)"
            "   VALUES (new.ID, SearchSentAt(new.RecvDate), SearchHasAttachment(new.Attachment),"
            "    SearchWords(new.Subject, new.MailFrom, new.MailTo, new.MailCC, new.Category, new.Attachment,"
            "     new.MessageBody), SearchFields(new.MailCC, new.Category),"
            "    SearchAddresses(new.MailFrom, new.MailTo, new.MailCC))"
            "   ON CONFLICT (MessageID) DO UPDATE SET SentAt = EXCLUDED.SentAt,"
            "    HasAttachment = EXCLUDED.HasAttachment, Words = EXCLUDED.Words, Fields = EXCLUDED.Fields,"
            "    Addresses = EXCLUDED.Addresses;"
            "  RETURN NULL;"
            " END $fn$"),
        QStringLiteral("DO $do$ BEGIN"
                       " IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'searchmessageschanged'"
                       "  AND tgrelid = 'messages'::regclass) THEN"
                       "  CREATE TRIGGER SearchMessagesChanged AFTER INSERT OR UPDATE OR DELETE ON Messages"
                       "   FOR EACH ROW EXECUTE FUNCTION SearchMessagesChanged();"
                       " END IF;"
                       " END $do$"),
        // After the trigger, under its lock on Messages: every row up to
        // Target is committed, every later one goes through the trigger.
        QStringLiteral("INSERT INTO SearchIndexState (Id, Target, Done, CaughtUp)"
                       " SELECT 1, COALESCE(MAX(ID), 0), 0, COALESCE(MAX(ID), 0) FROM Messages"
                       " ON CONFLICT (Id) DO NOTHING"),
    };
}

// The rows (Done, Target] of a build: the trigger has written those changed
// since, which are left as they are.
const QString PgFillRows = QStringLiteral(
    "INSERT INTO SearchRows (MessageID, SentAt, HasAttachment, Words, Fields, Addresses)"
    " SELECT ID, SearchSentAt(RecvDate), SearchHasAttachment(Attachment),"
    " SearchWords(Subject, MailFrom, MailTo, MailCC, Category, Attachment, MessageBody),"
    " SearchFields(MailCC, Category), SearchAddresses(MailFrom, MailTo, MailCC)"
    " FROM Messages WHERE ID > ? AND ID <= ? ON CONFLICT (MessageID) DO NOTHING");

// Whether the server can remove accents: normalize() needs a UTF-8
// database and PostgreSQL 13 or later.
bool canFoldAccents(QSqlDatabase db)
{
    return Sql::scalar(db, QStringLiteral("SELECT current_setting('server_encoding') = 'UTF8'"
                                          " AND current_setting('server_version_num')::int >= 130000"))
        .value_or(false)
        .toBool();
}

// Whether a transaction of the caller's is open on `db`: in PostgreSQL a
// statement outside one is a transaction of its own, which starts with it.
bool insideTransaction(QSqlDatabase db)
{
    return WriteTransaction::isOpenOn(db)
        || Sql::scalar(db, QStringLiteral("SELECT transaction_timestamp() <> statement_timestamp()"))
               .value_or(false)
               .toBool();
}

// The conditions of `q` over SearchRows r, and their binds.
QString whereOf(const SearchQuery &q, QVariantList &binds)
{
    QStringList where;
    if (!q.wordsQuery().isEmpty()) {
        where << tsquerySearchDialect().matchCondition();
        binds << q.wordsQuery();
    }
    if (!q.postgresWhere().isEmpty()) {
        where << q.postgresWhere();
        binds += q.postgresBinds();
    }
    return where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
}

class PostgresSearch final : public SearchEngine
{
public:
    void install(QSqlDatabase db) const override
    {
        const QStringList statements = postgresStatements(canFoldAccents(db));
        // Inside the caller's transaction (the archive being created), the
        // statements join it and the caller ends it.
        if (insideTransaction(db)) {
            for (const QString &statement : statements)
                Sql::exec(db, statement);
            return;
        }
        WriteTransaction tx(db);
        // The trigger waits for the transactions writing Messages; a program
        // that holds one open for long makes the install fail (lock not
        // available, 55P03) instead of waiting with it.
        Sql::exec(db, QStringLiteral("SET LOCAL lock_timeout = '5s'"));
        for (const QString &statement : statements)
            Sql::exec(db, statement);
        tx.commit();
    }

    // The trigger has indexed every row in its writer's transaction.
    bool catchUp(QSqlDatabase, int, const CatchUpPacer &) const override { return true; }

    void indexRows(QSqlDatabase db, qint64 after, qint64 upTo) const override
    {
        Sql::exec(db, PgFillRows, {after, upTo});
    }

    // Figures for the planner, which picks between the word indexes and
    // the walk along the dates by them.
    void finishBuild(QSqlDatabase db) const override { Sql::exec(db, QStringLiteral("ANALYZE SearchRows")); }
    // Its trigger fills SearchRows in the row's own transaction.
    bool indexesAsRowsAreWritten() const override { return true; }

    // One statement; the planner picks the word indexes or the walk along
    // SearchRowsBySent by what it knows of the words (ANALYZE after a
    // build). The trigger keeps the index in step, so nothing is caught up
    // first and no writer is waited for.
    QList<SearchHit> hits(QSqlDatabase db, const SearchQuery &q, int limit, int offset) const override
    {
        QVariantList binds;
        const QString where = whereOf(q, binds);
        QSqlQuery query = Sql::query(db,
                                     QStringLiteral("SELECT r.MessageID, r.SentAt, m.MailFrom, m.Subject,"
                                                    " CASE WHEN r.SentAt IS NULL THEN m.RecvDate END"
                                                    " FROM SearchRows r JOIN Messages m ON m.ID = r.MessageID%1"
                                                    " ORDER BY r.SentAt DESC NULLS LAST, r.MessageID DESC LIMIT ? OFFSET ?")
                                         .arg(where),
                                     binds + QVariantList{limit, offset});
        QList<SearchHit> hits;
        while (Sql::next(query))
            hits.append({query.value(0).toLongLong(), searchHitDate(query.value(1), query.value(4)),
                         query.value(2).toString(), query.value(3).toString()});
        return hits;
    }

    qint64 count(QSqlDatabase db, const SearchQuery &q) const override
    {
        QVariantList binds;
        const QString where = whereOf(q, binds);
        return Sql::scalar(db, QStringLiteral("SELECT count(*) FROM SearchRows r") + where, binds)
            .value_or(0)
            .toLongLong();
    }
};

} // namespace

const SearchEngine &postgresSearch()
{
    static const PostgresSearch engine;
    return engine;
}
