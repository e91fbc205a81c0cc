#pragma once
// Where each archived message came from: one row of MessageSources per row of
// Messages the pass stores, written in the same transaction. It lets a later
// check see that a message is in the archive already (by the server's
// unique-id and size, or by the SHA-256 of its bytes), so nothing is stored
// twice after a crash, a full disk or a lost connection. The Messages table
// itself is never touched here.
#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <memory>

// CREATE TABLE IF NOT EXISTS for the side table and its indexes.
QStringList messageSourcesStatements();

class MessageSources
{
public:
    // The account whose messages are looked up and recorded (the host name
    // in lower case: DNS names do not tell letter case apart).
    MessageSources(QSqlDatabase db, const QString &host, int port, const QString &login);
    ~MessageSources();

    // Creates the table when the archive has none (an archive made before
    // it existed, or by another tool). Throws DataError.
    void ensureTable();

    // A message of this account with this unique-id and LIST size (-1: none
    // was given) is recorded.
    bool hasUniqueId(const QString &uid, qint64 listSize);
    // A message of this account with these bytes (SHA-256) is recorded.
    bool hasHash(const QByteArray &sha256);
    // Records the message stored as Messages row `messageId`; call inside
    // that row's transaction. A unique-id already held by another message of
    // the account is left out. Throws DataError.
    void record(qint64 messageId, const QString &uid, qint64 listSize, const QByteArray &sha256);

private:
    QSqlQuery &prepared(std::unique_ptr<QSqlQuery> &q, const QString &sql);
    bool exists(QSqlQuery &q);

    QSqlDatabase m_db;
    QString m_host;
    int m_port;
    QString m_login;
    std::unique_ptr<QSqlQuery> m_byUid, m_byUidAny, m_byHash, m_insert;
};
