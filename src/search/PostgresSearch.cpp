// The search in a PostgreSQL archive: the SearchRows table of tsvectors,
// written by a trigger in the writer's own transaction (SearchIndex.h), and
// the query run against it in one statement.
#include "search/SearchCompiler.h"
#include "search/SearchEngine.h"
#include "search/SearchTokens.h"

#include "store/ArchiveEngine.h"
#include "store/PartRecords.h"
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

// The message's own words, without its parts', made again from its row
// (r.Words holds both).
const QString PgOwnWordsLack =
    QStringLiteral("NOT EXISTS (SELECT 1 FROM Messages m WHERE m.ID = p.MessageID AND SearchWords(m.Subject,"
                   " m.MailFrom, m.MailTo, m.MailCC, m.Category, m.Attachment, m.MessageBody)"
                   " @@ to_tsquery('simple', SearchFold(?)))");
const QString PgEndsWith = QStringLiteral(" AND lower(p.FileName) LIKE ? ESCAPE '\\'");

class TsqueryDialect final : public SearchDialect
{
public:
    // attachment: over SearchParts.Content, filename: over SearchParts.Name;
    // an ending's words first, then the name's end itself.
    SearchPiece partTerm(const SearchNode &n) const override
    {
        const QStringList words = pgWords(n.text, false);
        if (words.isEmpty())
            return matchesNothing();
        const QString vector = n.part == SearchNode::PartText ? QStringLiteral("s.Content") : QStringLiteral("s.Name");
        SearchPiece p;
        if (n.ending.isEmpty())
            p.sql << QStringLiteral("r.MessageID IN (SELECT s.MessageID FROM SearchParts s WHERE %1"
                                    " @@ to_tsquery('simple', SearchFold(?)))")
                         .arg(vector);
        else
            p.sql << QStringLiteral("r.MessageID IN (SELECT s.MessageID FROM SearchParts s JOIN MessageParts p"
                                    " ON p.PartID = s.PartID WHERE %1 @@ to_tsquery('simple', SearchFold(?))%2)")
                         .arg(vector, PgEndsWith);
        p.binds << phrase(words, n.prefix, QString());
        if (!n.ending.isEmpty())
            p.binds << searchEndingPattern(n.ending);
        return p;
    }
    SearchPiece partLookup(const SearchNode &n) const override
    {
        if (n.part == SearchNode::PartType)
            return SearchDialect::partLookup(n);
        const QStringList words = pgWords(n.text, false);
        SearchPiece p;
        if (words.isEmpty())
            return p;
        const QString vector = n.part == SearchNode::PartName ? QStringLiteral("s.Name") : QStringLiteral("s.Content");
        p.sql << QStringLiteral("EXISTS (SELECT 1 FROM SearchParts s WHERE s.PartID = p.PartID AND %1"
                                " @@ to_tsquery('simple', SearchFold(?)))")
                         .arg(vector)
                     + (n.ending.isEmpty() ? QString() : PgEndsWith);
        p.binds << phrase(words, n.prefix, QString());
        if (!n.ending.isEmpty())
            p.binds << searchEndingPattern(n.ending);
        if (n.part == SearchNode::NotInParts) {
            p.sql << PgOwnWordsLack;
            p.binds << phrase(words, n.prefix, QString());
        }
        return p;
    }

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
        // ---- the parts: one row of SearchParts each, its text and its file
        // name as tsvectors (weight D, as a body's); a message's row of
        // SearchRows has its parts' words in Words after its own.
        QStringLiteral("CREATE TABLE IF NOT EXISTS SearchParts (PartID BIGINT PRIMARY KEY, MessageID BIGINT NOT NULL,"
                       " Content tsvector NOT NULL, Name tsvector NOT NULL)"),
        QStringLiteral("ALTER TABLE SearchParts ALTER COLUMN Content SET STATISTICS 1000,"
                       " ALTER COLUMN Name SET STATISTICS 1000"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchPartsByMessage ON SearchParts (MessageID)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchPartsContent ON SearchParts USING gin (Content)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SearchPartsName ON SearchParts USING gin (Name)"),
        // A part's text: in full when its tsvector fits, else its start.
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchPartText(t text) RETURNS tsvector"
                       " LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $fn$"
                       " BEGIN"
                       "  IF t IS NULL OR length(t) <= %1 THEN"
                       "   RETURN SearchColumnWords(t, 'D');"
                       "  END IF;"
                       "  BEGIN"
                       "   RETURN SearchColumnWords(t, 'D');"
                       "  EXCEPTION WHEN program_limit_exceeded THEN"
                       "   RETURN SearchColumnWords(left(t, %1), 'D');"
                       "  END;"
                       " END $fn$")
            .arg(PgLongBody),
        // A message's words: its own (SearchWords), then those of each part
        // with text in PartID order, a gap before each, as many parts as
        // the 1 MB of a tsvector holds.
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchMessageWords(msg bigint, subject text, mailfrom text,"
                       " mailto text, mailcc text, category text, attachment text, body text) RETURNS tsvector"
                       " LANGUAGE plpgsql STABLE AS $fn$"
                       " DECLARE own tsvector := SearchWords(subject, mailfrom, mailto, mailcc, category, attachment, body);"
                       "  v tsvector := own; part tsvector;"
                       " BEGIN"
                       "  FOR part IN SELECT s.Content FROM SearchParts s WHERE s.MessageID = msg"
                       "   AND s.Content <> ''::tsvector ORDER BY s.PartID LOOP"
                       "   BEGIN"
                       "    v := v || %1 || part;"
                       "   EXCEPTION WHEN program_limit_exceeded THEN"
                       "    EXIT;"
                       "   END;"
                       "  END LOOP;"
                       "  IF v = own THEN RETURN own; END IF;"
                       "  RETURN ts_delete(v, ' ');"
                       " END $fn$")
            .arg(gap),
        // HasAttachment: what the walk of the original found (PartScans),
        // else (not walked yet, or its original could not be read) what the
        // Attachment column says.
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchRowHasAttachment(msg bigint, att text) RETURNS integer"
                       " LANGUAGE sql STABLE AS $fn$"
                       " SELECT COALESCE((SELECT CASE WHEN s.Parts = 0 AND s.Problem IS NOT NULL THEN NULL"
                       " WHEN s.Attachments > 0 THEN 1 ELSE 0 END FROM PartScans s WHERE s.MessageID = msg),"
                       " SearchHasAttachment(att)) $fn$"),
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchRewriteWords(msg bigint) RETURNS void LANGUAGE sql AS $fn$"
                       " UPDATE SearchRows r SET Words = SearchMessageWords(m.ID, m.Subject, m.MailFrom, m.MailTo,"
                       " m.MailCC, m.Category, m.Attachment, m.MessageBody) FROM Messages m"
                       " WHERE m.ID = msg AND r.MessageID = msg $fn$"),
        QStringLiteral("CREATE OR REPLACE FUNCTION SearchRecheckAttachment(msg bigint) RETURNS void LANGUAGE sql AS $fn$"
                       " UPDATE SearchRows r SET HasAttachment = SearchRowHasAttachment(m.ID, m.Attachment) FROM Messages m"
                       " WHERE m.ID = msg AND r.MessageID = msg"
                       " AND r.HasAttachment IS DISTINCT FROM SearchRowHasAttachment(m.ID, m.Attachment) $fn$"),
        // A part written: its row of SearchParts, and its message's words
        // when its text came or went. A change of other columns (Status,
        // Reason) leaves both alone.
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION SearchPartsChanged() RETURNS trigger LANGUAGE plpgsql AS $fn$"
            " DECLARE oldMessage bigint; newMessage bigint;"
            " BEGIN"
            "  IF TG_OP = 'UPDATE' AND new.PartID = old.PartID AND new.MessageID = old.MessageID"
            "   AND new.Content IS NOT DISTINCT FROM old.Content AND new.FileName IS NOT DISTINCT FROM old.FileName THEN"
            "   RETURN NULL;"
            "  END IF;"
            "  IF TG_OP <> 'INSERT' THEN"
            "   DELETE FROM SearchParts WHERE PartID = old.PartID;"
            "   IF old.Content IS NOT NULL THEN oldMessage := old.MessageID; END IF;"
            "  END IF;"
            "  IF TG_OP <> 'DELETE' THEN"
            "   INSERT INTO SearchParts (PartID, MessageID, Content, Name)"
            "    VALUES (new.PartID, new.MessageID, SearchPartText(new.Content), SearchColumnWords(new.FileName, 'D'))"
            "    ON CONFLICT (PartID) DO UPDATE SET MessageID = EXCLUDED.MessageID, Content = EXCLUDED.Content,"
            "     Name = EXCLUDED.Name;"
            "   IF new.Content IS NOT NULL THEN newMessage := new.MessageID; END IF;"
            "  END IF;"
            "  IF oldMessage IS NOT NULL AND oldMessage IS DISTINCT FROM newMessage THEN"
            "   PERFORM SearchRewriteWords(oldMessage);"
            "  END IF;"
            "  IF newMessage IS NOT NULL THEN PERFORM SearchRewriteWords(newMessage); END IF;"
            "  RETURN NULL;"
            " END $fn$"),
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION SearchScansChanged() RETURNS trigger LANGUAGE plpgsql AS $fn$"
            " BEGIN"
            "  IF TG_OP <> 'INSERT' THEN PERFORM SearchRecheckAttachment(old.MessageID); END IF;"
            "  IF TG_OP <> 'DELETE' THEN PERFORM SearchRecheckAttachment(new.MessageID); END IF;"
            "  RETURN NULL;"
            " END $fn$"),
        QStringLiteral("DO $do$ BEGIN"
                       " IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'searchpartschanged'"
                       "  AND tgrelid = 'messageparts'::regclass) THEN"
                       "  CREATE TRIGGER SearchPartsChanged AFTER INSERT OR UPDATE OR DELETE ON MessageParts"
                       "   FOR EACH ROW EXECUTE FUNCTION SearchPartsChanged();"
                       " END IF;"
                       " IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'searchscanschanged'"
                       "  AND tgrelid = 'partscans'::regclass) THEN"
                       "  CREATE TRIGGER SearchScansChanged AFTER INSERT OR UPDATE OR DELETE ON PartScans"
                       "   FOR EACH ROW EXECUTE FUNCTION SearchScansChanged();"
                       " END IF;"
                       " END $do$"),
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
            "   VALUES (new.ID, SearchSentAt(new.RecvDate), SearchRowHasAttachment(new.ID, new.Attachment),"
            "    SearchMessageWords(new.ID, new.Subject, new.MailFrom, new.MailTo, new.MailCC, new.Category,"
            "     new.Attachment, new.MessageBody), SearchFields(new.MailCC, new.Category),"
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
    " SELECT ID, SearchSentAt(RecvDate), SearchRowHasAttachment(ID, Attachment),"
    " SearchMessageWords(ID, Subject, MailFrom, MailTo, MailCC, Category, Attachment, MessageBody),"
    " SearchFields(MailCC, Category), SearchAddresses(MailFrom, MailTo, MailCC)"
    " FROM Messages WHERE ID > ? AND ID <= ? ON CONFLICT (MessageID) DO NOTHING");

// After the statements made SearchParts anew (its triggers in place, under
// their locks): the parts listed before, and the rows of their messages.
const QStringList PgFillParts = {
    QStringLiteral("INSERT INTO SearchParts (PartID, MessageID, Content, Name)"
                   " SELECT PartID, MessageID, SearchPartText(Content), SearchColumnWords(FileName, 'D')"
                   " FROM MessageParts ON CONFLICT (PartID) DO NOTHING"),
    QStringLiteral("UPDATE SearchRows r SET Words = SearchMessageWords(m.ID, m.Subject, m.MailFrom, m.MailTo,"
                   " m.MailCC, m.Category, m.Attachment, m.MessageBody) FROM Messages m WHERE m.ID = r.MessageID"
                   " AND r.MessageID IN (SELECT MessageID FROM MessageParts WHERE Content IS NOT NULL)"),
    QStringLiteral("UPDATE SearchRows r SET HasAttachment = SearchRowHasAttachment(m.ID, m.Attachment)"
                   " FROM Messages m WHERE m.ID = r.MessageID AND r.MessageID IN (SELECT MessageID FROM PartScans)"
                   " AND r.HasAttachment IS DISTINCT FROM SearchRowHasAttachment(m.ID, m.Attachment)"),
};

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
        const auto run = [&] {
            // The parts' tables first: the index's triggers are on them.
            ensurePartRecords(db);
            const bool partsNew = !partsIndexed(db);
            for (const QString &statement : statements)
                Sql::exec(db, statement);
            if (partsNew)
                for (const QString &statement : PgFillParts)
                    Sql::exec(db, statement);
        };
        // Inside the caller's transaction (the archive being created), the
        // statements join it and the caller ends it.
        if (insideTransaction(db)) {
            run();
            return;
        }
        WriteTransaction tx(db);
        // The trigger waits for the transactions writing Messages; a program
        // that holds one open for long makes the install fail (lock not
        // available, 55P03) instead of waiting with it.
        Sql::exec(db, QStringLiteral("SET LOCAL lock_timeout = '5s'"));
        run();
        tx.commit();
    }

    bool partsIndexed(QSqlDatabase db) const override
    {
        return engineOf(db).hasObject(db, QStringLiteral("table"), QStringLiteral("SearchParts"));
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
    // build), and reads Messages for the page's rows alone. The trigger
    // keeps the index in step, so nothing is caught up first and no writer
    // is waited for.
    QList<SearchHit> hits(QSqlDatabase db, const SearchQuery &q, int limit, int offset) const override
    {
        QVariantList binds;
        const QString where = whereOf(q, binds);
        binds << limit << offset;
        // The page chosen from SearchRows, then its rows of Messages, and
        // the part each hit names: its first that meets a term.
        const bool parts = !q.postgresPartWhere().isEmpty();
        if (parts)
            binds += q.postgresPartBinds();
        const QString sql =
            QStringLiteral("SELECT h.MessageID, h.SentAt, m.MailFrom, m.Subject,"
                           " CASE WHEN h.SentAt IS NULL THEN m.RecvDate END%1"
                           " FROM (SELECT r.MessageID, r.SentAt FROM SearchRows r%2"
                           " ORDER BY r.SentAt DESC NULLS LAST, r.MessageID DESC LIMIT ? OFFSET ?) h"
                           " JOIN Messages m ON m.ID = h.MessageID%3"
                           " ORDER BY h.SentAt DESC NULLS LAST, h.MessageID DESC")
                .arg(parts ? QStringLiteral(", n.Path, n.FileName") : QString(), where,
                     parts ? QStringLiteral(" LEFT JOIN LATERAL (SELECT p.Path, p.FileName FROM MessageParts p"
                                            " WHERE p.MessageID = h.MessageID AND (%1) ORDER BY p.PartID LIMIT 1) n"
                                            " ON TRUE")
                                 .arg(q.postgresPartWhere())
                           : QString());
        QSqlQuery query = Sql::query(db, sql, binds);
        QList<SearchHit> hits;
        while (Sql::next(query)) {
            SearchHit h;
            h.id = query.value(0).toLongLong();
            h.date = searchHitDate(query.value(1), query.value(4));
            h.from = query.value(2).toString();
            h.subject = query.value(3).toString();
            if (parts && !query.value(5).isNull()) {
                h.partPath = query.value(5).toString();
                h.partFileName = query.value(6).toString();
            }
            hits.append(h);
        }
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
