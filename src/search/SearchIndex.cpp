#include "search/SearchIndex.h"

#include "search/SearchTokens.h"
#include "store/ArchiveEngine.h"
#include "store/SqlErrorText.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

const QString Columns = QStringLiteral("Subject, MailFrom, MailTo, MailCC, MessageBody, Attachment, Category");
const QString AddressColumns = QStringLiteral("MailFrom, MailTo, MailCC");

QString columnsOf(const QString &prefix, const QString &columns = Columns)
{
    QStringList out;
    for (const QString &c : columns.split(QStringLiteral(", ")))
        out << prefix + c;
    return out.join(QStringLiteral(", "));
}

// Whether the row `id` (an SQL expression) lies where the index holds rows:
// passed by the build, or added after the install and caught up with.
QString inZone(const QString &id)
{
    return QStringLiteral("EXISTS (SELECT 1 FROM SearchIndexState WHERE Id = 1"
                          " AND (%1 <= Done OR (%1 > Target AND %1 <= CaughtUp)))")
        .arg(id);
}

// SentAt from a RecvDate text: only "yyyy-MM-dd..." texts, never the zero
// date, and NULL when SQLite cannot read it.
QString sentAt(const QString &recvDate)
{
    return QStringLiteral("CASE WHEN %1 GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'"
                          " AND %1 <> '1899-12-30 00:00:00'"
                          " THEN CAST(strftime('%s', %1) AS INTEGER) END")
        .arg(recvDate);
}

// The Attachment column holds the first content type of the message
// ("Multiple", "application/pdf;", ...), "Text" for plain text, or nothing.
QString hasAttachment(const QString &attachment)
{
    return QStringLiteral("CASE WHEN %1 IS NULL OR trim(%1) = '' OR lower(trim(%1)) IN ('nil', 'unknown')"
                          " OR lower(trim(%1)) GLOB 'text*' THEN 0 ELSE 1 END")
        .arg(attachment);
}

QString rowValues(const QString &p)
{
    return QStringLiteral("%1ID, %2, %3").arg(p, sentAt(p + QStringLiteral("RecvDate")),
                                              hasAttachment(p + QStringLiteral("Attachment")));
}

bool exec(QSqlQuery &q, const QString &sql, QString *error)
{
    if (q.exec(sql))
        return true;
    if (error)
        *error = sqlErrorText(q.lastError());
    return false;
}

bool readState(QSqlDatabase db, qint64 *target, qint64 *done)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT Target, Done FROM SearchIndexState WHERE Id = 1")) || !q.next())
        return false;
    *target = q.value(0).toLongLong();
    *done = q.value(1).toLongLong();
    return true;
}

} // namespace

// ---- PostgreSQL -------------------------------------------------------------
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
// Longer words cannot be lexemes: to_tsvector leaves them out, and so must
// the addresses built by hand (tsvector's input refuses them).
constexpr int PgLongestLexeme = 2046;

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
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT current_setting('server_encoding') = 'UTF8'"
                                 " AND current_setting('server_version_num')::int >= 130000"))
        && q.next() && q.value(0).toBool();
}

} // namespace

QStringList searchIndexStatements()
{
    const QString indexedOld = inZone(QStringLiteral("old.ID"))
        + QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM SearchPending WHERE MessageID = old.ID)");
    const QString ftsDeleteOld =
        QStringLiteral("INSERT INTO SearchText (SearchText, rowid, %1) SELECT 'delete', old.ID, %2 WHERE %3;"
                       " INSERT INTO SearchAddresses (SearchAddresses, rowid, %4) SELECT 'delete', old.ID, %5 WHERE %3;"
                       " DELETE FROM SearchPending WHERE MessageID = old.ID;"
                       " DELETE FROM SearchRows WHERE MessageID = old.ID;")
            .arg(Columns, columnsOf(QStringLiteral("old.")), indexedOld, AddressColumns,
                 columnsOf(QStringLiteral("old."), AddressColumns));
    const QString queueNew = QStringLiteral("INSERT OR IGNORE INTO SearchPending (MessageID) SELECT new.ID WHERE %1;")
                                 .arg(inZone(QStringLiteral("new.ID")));
    return {
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS SearchText USING fts5(%1,"
                       " content='Messages', content_rowid='ID', columnsize=0,"
                       " tokenize='unicode61 remove_diacritics 2')")
            .arg(Columns),
        // Whole addresses as single tokens, for from:, to: and cc: with an
        // address or its start ("joerg@"): a look-up of one token instead
        // of a phrase of words that are in nearly every row.
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS SearchAddresses USING fts5(%1,"
                       " content='Messages', content_rowid='ID', columnsize=0,"
                       " tokenize=\"unicode61 remove_diacritics 2 tokenchars '.@-_+'\")")
            .arg(AddressColumns),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchRows (MessageID INTEGER PRIMARY KEY,"
                       " SentAt INTEGER, HasAttachment INTEGER NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchRowsBySent ON SearchRows (SentAt)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchPending (MessageID INTEGER PRIMARY KEY)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchIndexState (Id INTEGER PRIMARY KEY CHECK (Id = 1),"
                       " Target INTEGER NOT NULL, Done INTEGER NOT NULL, CaughtUp INTEGER NOT NULL)"),
        QStringLiteral("INSERT OR IGNORE INTO SearchIndexState (Id, Target, Done, CaughtUp)"
                       " SELECT 1, COALESCE(MAX(ID), 0), 0, COALESCE(MAX(ID), 0) FROM Messages"),
        // New rows get IDs above CaughtUp and need no trigger; this one is for
        // rows inserted with an ID of their own below it.
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesInsert AFTER INSERT ON Messages WHEN %1"
                       " BEGIN INSERT OR IGNORE INTO SearchPending (MessageID) VALUES (new.ID); END")
            .arg(inZone(QStringLiteral("new.ID"))),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesDelete AFTER DELETE ON Messages BEGIN %1 END")
            .arg(ftsDeleteOld),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SearchMessagesUpdate AFTER UPDATE OF ID, %1, RecvDate"
                       " ON Messages BEGIN %2 %3 END")
            .arg(Columns, ftsDeleteOld, queueNew),
    };
}

bool hasSearchIndex(QSqlDatabase db)
{
    qint64 target = 0;
    qint64 done = 0;
    return readState(db, &target, &done) && done >= target;
}

namespace {

bool endWrite(QSqlDatabase db, bool ok, QString *error)
{
    QSqlQuery q(db);
    if (ok)
        return exec(q, QStringLiteral("COMMIT"), error);
    q.exec(QStringLiteral("ROLLBACK"));
    return false;
}

// Runs `sql` with `binds`.
bool run(QSqlDatabase db, const QString &sql, const QVariantList &binds, QString *error)
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        if (error)
            *error = sqlErrorText(q.lastError());
        return false;
    }
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (q.exec())
        return true;
    if (error)
        *error = sqlErrorText(q.lastError());
    return false;
}

} // namespace

namespace {

// Whether a transaction of the caller's is open on `db`: in PostgreSQL a
// statement outside one is a transaction of its own, which starts with it.
bool insidePgTransaction(QSqlDatabase db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT transaction_timestamp() <> statement_timestamp()")) && q.next()
        && q.value(0).toBool();
}

} // namespace

bool installSearchIndex(QSqlDatabase db, QString *error)
{
    const bool postgres = isPostgres(db);
    const QStringList statements = postgres ? postgresStatements(canFoldAccents(db)) : searchIndexStatements();
    // Inside the caller's transaction (the archive being created), the
    // statements join it and the caller ends it.
    bool own = !(postgres && insidePgTransaction(db));
    if (own) {
        QString why;
        if (!beginWrite(db, &why)) {
            if (postgres || !why.contains(QLatin1String("within a transaction"))) {
                if (error)
                    *error = why;
                return false;
            }
            own = false;
        }
    }
    QSqlQuery q(db);
    bool ok = true;
    // The trigger waits for the transactions writing Messages; a program
    // that holds one open for long makes the install fail (55P03, "locked")
    // instead of waiting with it.
    if (own && postgres)
        ok = exec(q, QStringLiteral("SET LOCAL lock_timeout = '5s'"), error);
    for (const QString &statement : statements)
        if (!ok || !(ok = exec(q, statement, error)))
            break;
    q.finish();
    return own ? endWrite(db, ok, error) : ok;
}

bool updateSearchIndex(QSqlDatabase db, QString *error, int batchSize)
{
    if (isPostgres(db))
        return true; // the trigger has indexed every row in its writer's transaction
    batchSize = std::max(1, batchSize);
    const QString fillText = QStringLiteral("INSERT INTO SearchText (rowid, %1) SELECT m.ID, %2 FROM %3")
                                 .arg(Columns, columnsOf(QStringLiteral("m.")));
    const QString fillAddresses = QStringLiteral("INSERT INTO SearchAddresses (rowid, %1) SELECT m.ID, %2 FROM %3")
                                      .arg(AddressColumns, columnsOf(QStringLiteral("m."), AddressColumns));
    const QString fillRows = QStringLiteral("INSERT OR REPLACE INTO SearchRows (MessageID, SentAt, HasAttachment)"
                                            " SELECT %1 FROM %2")
                                 .arg(rowValues(QStringLiteral("m.")));
    const QString pending = QStringLiteral("SearchPending p CROSS JOIN Messages m ON m.ID = p.MessageID"
                                           " WHERE p.MessageID <= ?");
    const QString tail = QStringLiteral("Messages m WHERE m.ID > ? AND m.ID <= ?");

    // Rows changed below CaughtUp, from the queue.
    for (;;) {
        {
            QSqlQuery q(db);
            if (!exec(q, QStringLiteral("SELECT 1 FROM SearchPending LIMIT 1"), error))
                return false;
            if (!q.next())
                break;
        }
        if (!beginWrite(db, error))
            return false;
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT COALESCE((SELECT MessageID FROM SearchPending ORDER BY MessageID"
                                 " LIMIT 1 OFFSET ?), (SELECT MAX(MessageID) FROM SearchPending))"));
        q.addBindValue(batchSize - 1);
        if (!q.exec() || !q.next()) {
            if (error)
                *error = sqlErrorText(q.lastError());
            return endWrite(db, false, error);
        }
        const QVariant upTo = q.value(0);
        q.finish();
        const bool ok = upTo.isNull()
            || (run(db, fillText.arg(pending), {upTo}, error) && run(db, fillAddresses.arg(pending), {upTo}, error)
                && run(db, fillRows.arg(pending), {upTo}, error)
                && run(db, QStringLiteral("DELETE FROM SearchPending WHERE MessageID <= ?"), {upTo}, error));
        if (!endWrite(db, ok, error))
            return false;
    }

    // Rows added above CaughtUp.
    for (;;) {
        qint64 caughtUp = 0;
        qint64 last = 0;
        {
            QSqlQuery q(db);
            if (!exec(q, QStringLiteral("SELECT CaughtUp, (SELECT MAX(ID) FROM Messages) FROM SearchIndexState"
                                        " WHERE Id = 1"),
                      error))
                return false;
            if (!q.next())
                return true;
            caughtUp = q.value(0).toLongLong();
            last = q.value(1).toLongLong();
        }
        if (last <= caughtUp)
            return true;
        if (!beginWrite(db, error))
            return false;
        const qint64 upTo = std::min(last, caughtUp + batchSize);
        // Within the transaction: only when no one else moved CaughtUp.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE SearchIndexState SET CaughtUp = ? WHERE Id = 1 AND CaughtUp = ?"));
        q.addBindValue(upTo);
        q.addBindValue(caughtUp);
        if (!q.exec()) {
            if (error)
                *error = sqlErrorText(q.lastError());
            return endWrite(db, false, error);
        }
        const bool mine = q.numRowsAffected() == 1;
        q.finish();
        const bool ok = !mine
            || (run(db, fillText.arg(tail), {caughtUp, upTo}, error)
                && run(db, fillAddresses.arg(tail), {caughtUp, upTo}, error)
                && run(db, fillRows.arg(tail), {caughtUp, upTo}, error));
        if (!endWrite(db, ok, error))
            return false;
    }
}

bool buildSearchIndex(QSqlDatabase db, const std::function<bool(qint64, qint64)> &progress,
                      QString *error, int batchSize)
{
    auto failed = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };

    qint64 target = 0;
    qint64 done = 0;
    if (!readState(db, &target, &done)) {
        if (!installSearchIndex(db, error))
            return false;
        if (!readState(db, &target, &done))
            return failed(QStringLiteral("The search index could not be installed."));
    }

    const QString fillText = QStringLiteral("INSERT INTO SearchText (rowid, %1) SELECT ID, %1 FROM Messages"
                                            " WHERE ID > ? AND ID <= ?")
                                 .arg(Columns);
    const QString fillAddresses = QStringLiteral("INSERT INTO SearchAddresses (rowid, %1) SELECT ID, %1 FROM Messages"
                                                 " WHERE ID > ? AND ID <= ?")
                                      .arg(AddressColumns);
    const QString fillRows = QStringLiteral("INSERT OR REPLACE INTO SearchRows (MessageID, SentAt, HasAttachment)"
                                            " SELECT %1 FROM Messages WHERE ID > ? AND ID <= ?")
                                 .arg(rowValues(QString()));
    const bool postgres = isPostgres(db);
    const bool merge = done < target;
    while (done < target) {
        const qint64 upTo = std::min(target, done + std::max(1, batchSize));
        if (!beginWrite(db, error))
            return false;
        // Done moves only forward, also when another build got further.
        qint64 now = 0;
        qint64 stateTarget = 0;
        if (!readState(db, &stateTarget, &now) || now != done) {
            endWrite(db, false, error);
            return failed(QStringLiteral("The search index is being built by another program."));
        }
        const bool ok = (postgres ? run(db, PgFillRows, {done, upTo}, error)
                                  : run(db, fillText, {done, upTo}, error)
                                 && run(db, fillAddresses, {done, upTo}, error)
                                 && run(db, fillRows, {done, upTo}, error))
            && run(db, QStringLiteral("UPDATE SearchIndexState SET Done = ? WHERE Id = 1"), {upTo}, error);
        if (!endWrite(db, ok, error))
            return false;
        done = upTo;
        if (progress && !progress(done, target))
            return failed(QStringLiteral("Indexing cancelled"));
    }
    if (!updateSearchIndex(db, error, batchSize))
        return false;
    if (merge && postgres) {
        // Figures for the planner, which picks between the word indexes and
        // the walk along the dates by them.
        QSqlQuery q(db);
        return exec(q, QStringLiteral("ANALYZE SearchRows"), error);
    }
    if (merge) {
        QSqlQuery q(db);
        if (!exec(q, QStringLiteral("INSERT INTO SearchText (SearchText) VALUES ('optimize')"), error)
            || !exec(q, QStringLiteral("INSERT INTO SearchAddresses (SearchAddresses) VALUES ('optimize')"), error))
            return false;
    }
    return true;
}
