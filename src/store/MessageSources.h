#pragma once
// Where each archived message came from: one row of MessageSources per row of
// Messages the pass stores, written in the same transaction. It lets a later
// check see that a message is in the archive already (by the server's
// unique-id and size, or by the SHA-256 of its bytes), so nothing is stored
// twice after a crash, a full disk or a lost connection. The Messages table
// itself is never touched here.
//
// Each record written since the chain exists is a link of a hash chain over
// the records in the order they were archived (rowid order, RecordID in a
// table made since the chain exists): its ChainHash
// is SHA-256 over the previous link's hash (32 zero bytes for the first) and
// a length-prefixed encoding of its own fields (see chainLinkHash()). The
// one-row table ArchiveChain holds the last link's hash, the chain's length
// and the last record's message ID, updated in the same transaction, so a
// record changed, moved or removed (the last one too) shows when the chain
// is checked (ArchiveVerify.h). Records written before the chain existed
// (ChainHash NULL) are outside it. Writers are serialised on the head row:
// each record reads and replaces it inside its own write transaction, under
// the writers' lock (ArchiveEngine.h), so several writers keep one chain. In
// PostgreSQL that lock is taken by record() itself, after the row was
// inserted: the chain's order (RecordID) is then the order in which the
// records were linked, which may differ from the order of the rows' IDs.
#include "store/ArchiveEngine.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// CREATE TABLE IF NOT EXISTS for the side table, its indexes and the chain
// head table.
QStringList messageSourcesStatements(ArchiveEngine engine = ArchiveEngine::SQLite);

// Thrown by MessageSources::record() when the message's bytes are recorded
// for the account already: another writer stored them since they were
// looked up. The
// row's transaction is rolled back; the message counts as found.
class AlreadyArchived : public std::exception
{
public:
    const char *what() const noexcept override { return "the message is in the archive already"; }
};

// The statement that sets the chain head: Head, Length and LastMessageID
// bound in that order.
QString chainHeadUpsertSql();

// What a record holds besides the account and the time.
struct SourceRecord
{
    QString uid;                 // UIDL unique-id; empty without one
    qint64 listSize = -1;        // size LIST gave; -1 without one
    QByteArray sha256;           // of the bytes as retrieved, raw 32 bytes
    QByteArray zstdOriginal;     // those bytes as one zstd frame; empty: no original kept
    qint64 originalSize = -1;    // their length before compression
};

// The fields of one record as stored, for its chain link.
struct ChainFields
{
    qint64 messageId = 0;
    QString host;
    qint64 port = 0;
    QString login;
    std::optional<QString> uniqueId;   // NULL when none
    std::optional<qint64> listSize;    // NULL when none
    QString sha256Hex;
    QString archivedAt;
};

// SHA-256 over `previous` (the previous link's 32 bytes, or 32 zero bytes
// for the first link) and the fields, each length-prefixed (integers as 8
// bytes big-endian, texts as UTF-8 after an 8-byte length, a NULL as a
// single 0 byte where a present value has a 1 byte first). Raw 32 bytes.
QByteArray chainLinkHash(const QByteArray &previous, const ChainFields &fields);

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
    // Any account has a message with these bytes recorded (an import's
    // check that a message is archived exactly once).
    bool hasHashAnyAccount(const QByteArray &sha256);
    // Records the message stored as Messages row `messageId`: its source
    // record, its original (when given) and its chain link. Call inside that
    // row's transaction. A unique-id already held by another message of the
    // account is left out. Throws AlreadyArchived when the account has the
    // same bytes (SHA-256) recorded already, whatever their unique-id; a
    // record under the same unique-id and size but of other bytes does not
    // count. DataError on a database error.
    void record(qint64 messageId, const SourceRecord &r);

    // The same in two steps, for rows stored in a group (PostgreSQL, where
    // the writers' lock is held only while the group's links are written):
    // storeOriginal() beside each row as it is stored, without the lock;
    // linkAll() once for the group, which takes the lock, looks each row's
    // bytes up again and links the record of every row not stored by
    // another writer meanwhile (linked set), in the order given. A row left
    // unlinked is the caller's to take out. Throw DataError.
    struct PendingLink
    {
        qint64 messageId = 0;
        const SourceRecord *source = nullptr;
        bool linked = false;
    };
    void storeOriginal(qint64 messageId, const SourceRecord &r);
    void linkAll(std::vector<PendingLink> &rows);

private:
    struct ChainHead
    {
        QByteArray hash;            // the last link's 32 bytes
        qint64 length = 0;
        qint64 lastMessageId = -1;  // -1: no link written since read
    };
    ChainHead readHead();
    void writeHead(const ChainHead &head);
    // The record's link after `head`, which it then becomes.
    void writeLink(qint64 messageId, const SourceRecord &r, ChainHead &head);

    // The query, prepared once; the account bound to its first three
    // parameters when `forAccount`.
    QSqlQuery &prepared(std::unique_ptr<QSqlQuery> &q, const QString &sql, bool forAccount = true);
    bool exists(QSqlQuery &q);

    QSqlDatabase m_db;
    QString m_host;
    int m_port;
    QString m_login;
    std::unique_ptr<QSqlQuery> m_byUid, m_byUidAny, m_byHash, m_byHashAny, m_insert;
    std::unique_ptr<QSqlQuery> m_head, m_setHead, m_insertOriginal;
    // linkAll()'s statements, by the number of records they take.
    std::map<int, std::unique_ptr<QSqlQuery>> m_byHashes, m_byUids, m_inserts;
};
