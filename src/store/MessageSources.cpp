#include "store/MessageSources.h"

#include "store/DataControl.h"
#include "store/SqlErrorText.h"

#include <QDateTime>
#include <QSqlError>

namespace {

const QString Account = QStringLiteral("Host = ? AND Port = ? AND Login = ?");

} // namespace

QStringList messageSourcesStatements()
{
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS MessageSources ("
                       " MessageID INTEGER NOT NULL,"
                       " Host TEXT NOT NULL,"
                       " Port INTEGER NOT NULL,"
                       " Login TEXT NOT NULL,"
                       " UniqueID TEXT,"
                       " ListSize INTEGER,"
                       " Sha256 TEXT NOT NULL,"
                       " ArchivedAt TEXT NOT NULL,"
                       " UNIQUE (Host, Port, Login, UniqueID),"
                       " UNIQUE (Host, Port, Login, Sha256)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS MessageSourcesByMessage ON MessageSources (MessageID)"),
    };
}

MessageSources::MessageSources(QSqlDatabase db, const QString &host, int port, const QString &login)
    : m_db(std::move(db)), m_host(host.trimmed().toLower()), m_port(port), m_login(login)
{
}

MessageSources::~MessageSources() = default;

void MessageSources::ensureTable()
{
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'MessageSources'")))
        throw DataError(sqlErrorText(q.lastError()));
    const bool present = q.next() && q.value(0).toInt() > 0;
    q.finish();
    if (present)
        return;
    // Only when missing: a write, which an archive locked by another writer
    // would otherwise have to wait for at every check.
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        throw DataError(sqlErrorText(q.lastError()));
    for (const QString &sql : messageSourcesStatements()) {
        if (!q.exec(sql)) {
            const QString why = sqlErrorText(q.lastError());
            q.exec(QStringLiteral("ROLLBACK"));
            throw DataError(why);
        }
    }
    if (!q.exec(QStringLiteral("COMMIT"))) {
        const QString why = sqlErrorText(q.lastError());
        q.exec(QStringLiteral("ROLLBACK"));
        throw DataError(why);
    }
}

QSqlQuery &MessageSources::prepared(std::unique_ptr<QSqlQuery> &q, const QString &sql)
{
    if (!q) {
        auto made = std::make_unique<QSqlQuery>(m_db);
        if (!made->prepare(sql))
            throw DataError(sqlErrorText(made->lastError()));
        q = std::move(made);
    }
    q->bindValue(0, m_host);
    q->bindValue(1, m_port);
    q->bindValue(2, m_login);
    return *q;
}

bool MessageSources::exists(QSqlQuery &q)
{
    if (!q.exec())
        throw DataError(sqlErrorText(q.lastError()));
    const bool found = q.next();
    q.finish();
    return found;
}

bool MessageSources::hasUniqueId(const QString &uid, qint64 listSize)
{
    if (uid.isEmpty())
        return false;
    QSqlQuery &q = prepared(m_byUid, QStringLiteral("SELECT 1 FROM MessageSources WHERE %1"
                                                     " AND UniqueID = ? AND ListSize IS ?").arg(Account));
    q.bindValue(3, uid);
    q.bindValue(4, listSize >= 0 ? QVariant(listSize) : QVariant(QMetaType(QMetaType::LongLong)));
    return exists(q);
}

bool MessageSources::hasHash(const QByteArray &sha256)
{
    QSqlQuery &q = prepared(m_byHash, QStringLiteral("SELECT 1 FROM MessageSources WHERE %1"
                                                      " AND Sha256 = ?").arg(Account));
    q.bindValue(3, QString::fromLatin1(sha256.toHex()));
    return exists(q);
}

void MessageSources::record(qint64 messageId, const QString &uid, qint64 listSize,
                            const QByteArray &sha256)
{
    bool uidFree = !uid.isEmpty();
    if (uidFree) {
        // A server that gives a unique-id anew to other bytes (or a size
        // that changed): the new message is kept, its unique-id is not.
        QSqlQuery &q = prepared(m_byUidAny, QStringLiteral("SELECT 1 FROM MessageSources WHERE %1"
                                                            " AND UniqueID = ?").arg(Account));
        q.bindValue(3, uid);
        uidFree = !exists(q);
    }
    QSqlQuery &q = prepared(m_insert, QStringLiteral(
        "INSERT INTO MessageSources (Host, Port, Login, MessageID, UniqueID, ListSize, Sha256, ArchivedAt)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    q.bindValue(3, messageId);
    q.bindValue(4, uidFree ? QVariant(uid) : QVariant(QMetaType(QMetaType::QString)));
    q.bindValue(5, listSize >= 0 ? QVariant(listSize) : QVariant(QMetaType(QMetaType::LongLong)));
    q.bindValue(6, QString::fromLatin1(sha256.toHex()));
    q.bindValue(7, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    const bool ok = q.exec();
    const QString why = ok ? QString() : sqlErrorText(q.lastError());
    q.finish();
    if (!ok)
        throw DataError(why);
}
