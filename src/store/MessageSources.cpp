#include "store/MessageSources.h"

#include "common/Sha256.h"
#include "store/ArchiveEngine.h"
#include "store/DataControl.h"
#include "store/MessageOriginals.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/WriteTransaction.h"

#include <QDateTime>
#include <QSet>
#include <QSqlError>
#include <QtEndian>

namespace {

// Statements built on this put it first among their parameters, so the account takes positions 0
// to 2, where prepared() binds it, and their own values start at 3.
const QString Account = QStringLiteral("Host = ? AND Port = ? AND Login = ?");

QVariant nullOf(QMetaType::Type type)
{
    return QVariant(QMetaType(type));
}

// What ensureTable() has to do: nothing, add the chain column to a table of
// the first form, or create what is missing.
enum class Upgrade { None, Create, AddChainColumn };

// The column is looked for before the other objects. That hides nothing that is missing, because
// ensureTable() runs all the CREATE statements for AddChainColumn as well.
Upgrade neededUpgrade(QSqlDatabase db)
{
    if (!archiveHasObject(db, QStringLiteral("table"), QStringLiteral("MessageSources")))
        return Upgrade::Create;
    if (!archiveHasColumn(db, QStringLiteral("MessageSources"), QStringLiteral("ChainHash")))
        return Upgrade::AddChainColumn;
    const bool complete = archiveHasObject(db, QStringLiteral("table"), QStringLiteral("ArchiveChain"))
                          && archiveHasObject(db, QStringLiteral("table"), QStringLiteral("MessageOriginals"))
                          && archiveHasObject(db, QStringLiteral("index"), QStringLiteral("MessageSourcesBySha256"));
    return complete ? Upgrade::None : Upgrade::Create;
}

// Fixed width and byte order make the hash the same on every machine: 1 becomes seven zero bytes
// and then 01.
void appendInt(QByteArray &out, qint64 v)
{
    char b[8];
    qToBigEndian<qint64>(v, b);
    out.append(b, 8);
}

// The length counts UTF-8 bytes, not characters. It keeps neighbouring fields apart: "ab" then "c"
// hashes differently from "a" then "bc".
void appendText(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    appendInt(out, utf8.size());
    out.append(utf8);
}

} // namespace

QStringList messageSourcesStatements(ArchiveEngine kind)
{
    const DatabaseEngine &engine = engineFor(kind);
    return {
        // RecordID names the rowid, so the order of the records (the
        // chain's order) survives a VACUUM; in PostgreSQL it is an identity
        // column, numbered under the writers' lock, so it too follows the
        // order the records were written in.
        QStringLiteral("CREATE TABLE IF NOT EXISTS MessageSources ("
                       " RecordID %1,"
                       " MessageID %2 NOT NULL,"
                       " Host TEXT NOT NULL,"
                       " Port INTEGER NOT NULL,"
                       " Login TEXT NOT NULL,"
                       " UniqueID TEXT,"
                       " ListSize %3,"
                       " Sha256 TEXT NOT NULL,"
                       " ArchivedAt TEXT NOT NULL,"
                       " ChainHash TEXT,"
                       " UNIQUE (Host, Port, Login, UniqueID),"
                       " UNIQUE (Host, Port, Login, Sha256)"
                       ")").arg(engine.recordIdColumn(), engine.integerType(), engine.integerType()),
        QStringLiteral("CREATE INDEX IF NOT EXISTS MessageSourcesByMessage ON MessageSources (MessageID)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS MessageSourcesBySha256 ON MessageSources (Sha256)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS ArchiveChain ("
                       " Id INTEGER PRIMARY KEY CHECK (Id = 1),"
                       " Head TEXT NOT NULL,"
                       " Length %1 NOT NULL,"
                       " LastMessageID %1 NOT NULL"
                       ")").arg(engine.integerType()),
    };
}

QString chainHeadUpsertSql()
{
    return QStringLiteral("INSERT INTO ArchiveChain (Id, Head, Length, LastMessageID) VALUES (1, ?, ?, ?)"
                          " ON CONFLICT (Id) DO UPDATE SET Head = excluded.Head, Length = excluded.Length,"
                          " LastMessageID = excluded.LastMessageID");
}

QByteArray chainLinkHash(const QByteArray &previous, const ChainFields &f)
{
    QByteArray data;
    data.reserve(256);
    data.append(previous.size() == 32 ? previous : QByteArray(32, '\0'));
    appendInt(data, f.messageId);
    appendText(data, f.host);
    appendInt(data, f.port);
    appendText(data, f.login);
    data.append(char(f.uniqueId ? 1 : 0));
    if (f.uniqueId)
        appendText(data, *f.uniqueId);
    data.append(char(f.listSize ? 1 : 0));
    if (f.listSize)
        appendInt(data, *f.listSize);
    appendText(data, f.sha256Hex);
    appendText(data, f.archivedAt);
    return Sha256::hash(data);
}

// Lookups and records both use this form of the host: " MailHost " becomes "mailhost". The login
// is kept exactly as given.
MessageSources::MessageSources(QSqlDatabase db, const QString &host, int port, const QString &login)
    : m_db(std::move(db)), m_host(host.trimmed().toLower()), m_port(port), m_login(login)
{
}

MessageSources::~MessageSources() = default;

void MessageSources::ensureTable()
{
    if (neededUpgrade(m_db) == Upgrade::None)
        return;
    // Only when something is missing: a write, which an archive locked by
    // another writer would otherwise have to wait for at every check.
    WriteTransaction tx(m_db);
    // Looked at again inside the write lock: another writer may have done
    // it meanwhile.
    QStringList statements;
    if (neededUpgrade(m_db) == Upgrade::AddChainColumn)
        statements << QStringLiteral("ALTER TABLE MessageSources ADD COLUMN ChainHash TEXT");
    statements += messageSourcesStatements(archiveEngine(m_db));
    statements += messageOriginalsStatements(archiveEngine(m_db));
    for (const QString &sql : statements)
        Sql::exec(m_db, sql);
    tx.commit();
}

QSqlQuery &MessageSources::prepared(std::unique_ptr<QSqlQuery> &q, const QString &sql, bool forAccount)
{
    if (!q) {
        auto made = std::make_unique<QSqlQuery>(m_db);
        if (!made->prepare(sql))
            Sql::fail(*made);
        q = std::move(made);
    }
    if (forAccount) {
        q->bindValue(0, m_host);
        q->bindValue(1, m_port);
        q->bindValue(2, m_login);
    }
    return *q;
}

bool MessageSources::exists(QSqlQuery &q)
{
    Sql::exec(q);
    const bool found = q.next();
    q.finish();
    return found;
}

bool MessageSources::hasUniqueId(const QString &uid, qint64 listSize)
{
    if (uid.isEmpty())
        return false;
    const QString sameSize = engineOf(m_db).nullSafeEquals();
    QSqlQuery &q = prepared(m_byUid, QStringLiteral("SELECT 1 FROM MessageSources WHERE %1"
                                                     " AND UniqueID = ? AND ListSize %2 ?").arg(Account, sameSize));
    q.bindValue(3, uid);
    q.bindValue(4, listSize >= 0 ? QVariant(listSize) : nullOf(QMetaType::LongLong));
    return exists(q);
}

bool MessageSources::hasHash(const QByteArray &sha256)
{
    QSqlQuery &q = prepared(m_byHash, QStringLiteral("SELECT 1 FROM MessageSources WHERE %1"
                                                      " AND Sha256 = ?").arg(Account));
    // The same lower-case hex text that record() stores; the comparison is between texts.
    q.bindValue(3, QString::fromLatin1(sha256.toHex()));
    return exists(q);
}

bool MessageSources::hasHashAnyAccount(const QByteArray &sha256)
{
    QSqlQuery &q = prepared(m_byHashAny, QStringLiteral("SELECT 1 FROM MessageSources WHERE Sha256 = ? LIMIT 1"), false);
    q.bindValue(0, QString::fromLatin1(sha256.toHex()));
    return exists(q);
}

void MessageSources::record(qint64 messageId, const SourceRecord &r)
{
    // Under the writers' lock (taken here in PostgreSQL, held by the row's
    // transaction in SQLite) until the transaction ends: a writer that
    // stored the same bytes since this one looked is seen now, and the
    // chain's head is this writer's alone. The bytes decide: a record under
    // the same unique-id and size but of other bytes is another message
    // (a server that gave one unique-id to several), which is stored.
    lockArchiveWriters(m_db);
    if (hasHash(r.sha256))
        throw AlreadyArchived();
    storeOriginal(messageId, r);
    ChainHead head = readHead();
    writeLink(messageId, r, head);
    writeHead(head);
}

void MessageSources::storeOriginal(qint64 messageId, const SourceRecord &r)
{
    if (r.zstdOriginal.isEmpty())
        return;
    QSqlQuery &q = prepared(m_insertOriginal, QStringLiteral(
        "INSERT INTO MessageOriginals (MessageID, Size, Codec, Data) VALUES (?, ?, ?, ?)"), false);
    q.bindValue(0, messageId);
    q.bindValue(1, r.originalSize);
    q.bindValue(2, QStringLiteral("zstd"));
    q.bindValue(3, r.zstdOriginal);
    const bool ok = q.exec();
    const std::optional<DataError> why = ok ? std::nullopt : std::optional<DataError>(q.lastError());
    q.finish();
    q.bindValue(3, QVariant());   // the blob is not kept until the next message
    if (why)
        throw *why;
}

void MessageSources::linkAll(std::vector<PendingLink> &rows)
{
    // One lock, one read and one write of the chain head for the group, and
    // one statement for each step of all its records; held from here until
    // the group's transaction ends.
    lockArchiveWriters(m_db);
    if (rows.empty())
        return;
    auto marks = [](int count, const QString &one) {
        QStringList m;
        for (int i = 0; i < count; ++i)
            m << one;
        return m.join(QLatin1Char(','));
    };
    auto preparedFor = [this](std::map<int, std::unique_ptr<QSqlQuery>> &cache, int count, const QString &sql)
        -> QSqlQuery & { return prepared(cache[count], sql, false); };
    // Which of `values` the account has in `column` already: one statement
    // for them all, prepared once for each number of values.
    auto takenOf = [&](std::map<int, std::unique_ptr<QSqlQuery>> &cache, const QString &column,
                       const QStringList &values) {
        QSet<QString> taken;
        if (values.isEmpty())
            return taken;
        const int count = int(values.size());
        QSqlQuery &q = preparedFor(cache, count,
                                   QStringLiteral("SELECT %1 FROM MessageSources WHERE %2 AND %1 IN (%3)")
                                       .arg(column, Account, marks(count, QStringLiteral("?"))));
        q.bindValue(0, m_host);
        q.bindValue(1, m_port);
        q.bindValue(2, m_login);
        for (int i = 0; i < count; ++i)
            q.bindValue(3 + i, values.at(i));
        Sql::exec(q);
        while (q.next())
            taken.insert(q.value(0).toString());
        q.finish();
        return taken;
    };

    QStringList hashes, uids;
    for (const PendingLink &row : rows) {
        hashes << QString::fromLatin1(row.source->sha256.toHex());
        if (!row.source->uid.isEmpty())
            uids << row.source->uid;
    }
    // The bytes another writer recorded since they were looked up.
    QSet<QString> recorded = takenOf(m_byHashes, QStringLiteral("Sha256"), hashes);
    // The unique-ids held by other messages of the account.
    QSet<QString> uidsTaken = takenOf(m_byUids, QStringLiteral("UniqueID"), uids);

    ChainHead head = readHead();
    QVariantList values;
    int linked = 0;
    for (PendingLink &row : rows) {
        const SourceRecord &r = *row.source;
        const QString sha = QString::fromLatin1(r.sha256.toHex());
        row.linked = false;
        if (recorded.contains(sha))
            continue;   // stored by another writer since it was looked up
        recorded.insert(sha);
        ChainFields link;
        link.messageId = row.messageId;
        link.host = m_host;
        link.port = m_port;
        link.login = m_login;
        // A server that gives a unique-id anew to other bytes (or a size
        // that changed): the new message is kept, its unique-id is not.
        if (!r.uid.isEmpty() && !uidsTaken.contains(r.uid)) {
            link.uniqueId = r.uid;
            uidsTaken.insert(r.uid);
        }
        if (r.listSize >= 0)
            link.listSize = r.listSize;
        link.sha256Hex = sha;
        link.archivedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        const QByteArray chainHash = chainLinkHash(head.hash, link);
        values << m_host << m_port << m_login << row.messageId
               << (link.uniqueId ? QVariant(*link.uniqueId) : nullOf(QMetaType::QString))
               << (link.listSize ? QVariant(*link.listSize) : nullOf(QMetaType::LongLong)) << link.sha256Hex
               << link.archivedAt << QString::fromLatin1(chainHash.toHex());
        head.hash = chainHash;
        head.length += 1;
        head.lastMessageId = row.messageId;
        row.linked = true;
        ++linked;
    }
    if (linked == 0)
        return;
    QSqlQuery &ins = preparedFor(m_inserts, linked, QStringLiteral(
        "INSERT INTO MessageSources (Host, Port, Login, MessageID, UniqueID, ListSize, Sha256, ArchivedAt, ChainHash)"
        " VALUES %1").arg(marks(linked, QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?)"))));
    for (int i = 0; i < values.size(); ++i)
        ins.bindValue(i, values.at(i));
    Sql::exec(ins);
    ins.finish();
    writeHead(head);
}

MessageSources::ChainHead MessageSources::readHead()
{
    // The chain head, read inside this write transaction: the previous link.
    ChainHead head;
    head.hash = QByteArray(32, '\0');
    QSqlQuery &q = prepared(m_head, QStringLiteral("SELECT Head, Length FROM ArchiveChain WHERE Id = 1"), false);
    Sql::exec(q);
    if (q.next()) {
        head.hash = QByteArray::fromHex(q.value(0).toString().toLatin1());
        head.length = q.value(1).toLongLong();
    }
    q.finish();
    return head;
}

void MessageSources::writeHead(const ChainHead &head)
{
    if (head.lastMessageId < 0)
        return;   // no link written
    QSqlQuery &q = prepared(m_setHead, chainHeadUpsertSql(), false);
    q.bindValue(0, QString::fromLatin1(head.hash.toHex()));
    q.bindValue(1, head.length);
    q.bindValue(2, head.lastMessageId);
    Sql::exec(q);
    q.finish();
}

void MessageSources::writeLink(qint64 messageId, const SourceRecord &r, ChainHead &head)
{
    bool uidFree = !r.uid.isEmpty();
    if (uidFree) {
        // A server that gives a unique-id anew to other bytes (or a size
        // that changed): the new message is kept, its unique-id is not.
        QSqlQuery &q = prepared(m_byUidAny, QStringLiteral("SELECT 1 FROM MessageSources WHERE %1"
                                                            " AND UniqueID = ?").arg(Account));
        q.bindValue(3, r.uid);
        uidFree = !exists(q);
    }

    ChainFields link;
    link.messageId = messageId;
    link.host = m_host;
    link.port = m_port;
    link.login = m_login;
    if (uidFree)
        link.uniqueId = r.uid;
    if (r.listSize >= 0)
        link.listSize = r.listSize;
    link.sha256Hex = QString::fromLatin1(r.sha256.toHex());
    link.archivedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);

    const QByteArray chainHash = chainLinkHash(head.hash, link);
    const QString chainHex = QString::fromLatin1(chainHash.toHex());

    QSqlQuery &ins = prepared(m_insert, QStringLiteral(
        "INSERT INTO MessageSources (Host, Port, Login, MessageID, UniqueID, ListSize, Sha256, ArchivedAt, ChainHash)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    ins.bindValue(3, messageId);
    ins.bindValue(4, link.uniqueId ? QVariant(*link.uniqueId) : nullOf(QMetaType::QString));
    ins.bindValue(5, link.listSize ? QVariant(*link.listSize) : nullOf(QMetaType::LongLong));
    ins.bindValue(6, link.sha256Hex);
    ins.bindValue(7, link.archivedAt);
    ins.bindValue(8, chainHex);
    Sql::exec(ins);
    ins.finish();

    head.hash = chainHash;
    head.length += 1;
    head.lastMessageId = messageId;
}
