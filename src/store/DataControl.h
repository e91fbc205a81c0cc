#pragma once
// Record access over the SQLite archive: a data control that names a
// database file and a record source (a select text), and the record set it
// opens, through which new rows are added. Every failure is thrown as
// DataError (Sql.h) carrying the data layer's own message text and code. Every value is bound
// as a query parameter.
#include "store/Sql.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>


// Thrown by DataControl::syncCommitted() when the file written is no longer
// the archive at its path: the archive file (or its write-ahead log) was
// removed or moved away, or another file put in its place, since it was
// opened. Rows committed since then are in a file nobody will find there.
class ArchiveFileChanged : public DataError
{
public:
    enum class Kind { Removed, Replaced, LogRemoved, LogReplaced };
    ArchiveFileChanged(Kind kind, const QString &path);
    Kind kind() const { return m_kind; }
    // The archive file, or the write-ahead log (Log* kinds).
    QString path() const { return m_path; }
    // What happened to it, as a fragment: "the archive file PATH was
    // replaced by another file".
    QString happened() const;

private:
    Kind m_kind;
    QString m_path;
};

class DataControl;
class DatabaseEngine;

// PostgreSQL's text holds no U+0000: a text value with one gets U+FFFD in
// its place (the original bytes are kept beside the row). True when it had
// one.
bool replaceNulCharacters(QVariant &value);

// The record set of a data control: appends rows, one committed transaction
// per Update().
class Recordset
{
public:
    // Starts a new, empty row in the edit buffer.
    void AddNew();
    // Puts a value into the named column of the row being edited. The name
    // is matched in any letter case; a name outside the record source, or a
    // call without AddNew(), throws.
    void setField(const QString &name, const QVariant &value);
    // The same, the value moved in (a large text is then held once).
    void setField(const QString &name, QVariant &&value);
    // Stores the row being edited (its own transaction); columns not set
    // keep the table's default. Throws when nothing is being edited or the
    // database refuses the row.
    void Update();
    // The same, and `alsoStore` runs inside the row's transaction with the
    // new row's ID: the row and whatever it writes are committed together,
    // or (when either throws) neither is.
    void Update(const std::function<void(qint64 id)> &alsoStore);
    // Closes the record set; the data control needs Refresh() again.
    void Close();

    bool isOpen() const { return m_open; }
    // The record source's column names, as the database reports them.
    QStringList fieldNames() const { return m_fields; }
    // ID the database gave the last stored row.
    qint64 lastInsertId() const { return m_lastId; }

private:
    friend class DataControl;
    explicit Recordset(DataControl &owner) : m_control(owner) {}
    void open(const QString &table, const QStringList &fields);
    int fieldIndex(const QString &name) const;

    DataControl &m_control;
    bool m_open = false;
    bool m_editing = false;
    QString m_table;
    QStringList m_fields;
    std::vector<QVariant> m_values;    // one per field
    std::vector<bool> m_set;           // which fields this row sets
    std::map<QString, std::unique_ptr<QSqlQuery>> m_inserts; // prepared INSERT per set of columns
    qint64 m_lastId = -1;
    const DatabaseEngine *m_engine = nullptr;
};

class DataControl
{
public:
    DataControl();
    ~DataControl();
    DataControl(const DataControl &) = delete;
    DataControl &operator=(const DataControl &) = delete;

    void setDatabaseName(const QString &path) { m_databaseName = path; }
    QString DatabaseName() const { return m_databaseName; }
    void setRecordSource(const QString &select) { m_recordSource = select; }
    QString RecordSource() const { return m_recordSource; }

    // Opens (or reopens) the record set from the database name and the
    // record source. Fails when the file, the table or a named column is
    // missing; never creates a file.
    void Refresh();
    // The open record set; throws when Refresh() has not succeeded.
    Recordset &recordset();

    // Whether each committed Update() is written through to the disk before
    // it returns. In WAL mode rows are committed cheaply (they survive a
    // crash of the program, not of the machine) until this is switched on;
    // a commit made with it on syncs every earlier row as well. Archives in
    // another journal mode sync every row regardless.
    void setDurableUpdates(bool on);
    bool walMode() const { return m_wal; }
    // Switches an archive in another journal mode to WAL (it stays so: the
    // mode is kept in the file). False, with the mode left as it was, when
    // the file cannot be switched (read-only, or another connection holds
    // it); the archive then works as before.
    bool switchToWal();
    // Makes every row committed so far (by this connection or another one)
    // durable, and proves it is at the archive's path: in WAL mode the log
    // SQLite writes (beside the file SQLite opened, symbolic links
    // resolved) is synced to the disk, and then the file at the path given
    // must still be the one opened (same device and inode), as must the log.
    // Throws ArchiveFileChanged when it is not, DataError when the log is
    // missing or cannot be synced. When the file SQLite opened is itself
    // gone or replaced, its log (which SQLite leaves behind, and would apply
    // to whatever file is put at the path next) is renamed "<log>.orphaned"
    // once the connection closes. PostgreSQL: nothing to do (a commit is
    // durable when it returns).
    void syncCommitted();
    // While held, commits never copy the write-ahead log into the file
    // (SQLite's automatic checkpoint is off), so a batch's commits only
    // append to the log; checkpoint() then copies it in one go, away from
    // the commits. Held or not, every row is as durable as syncCommitted()
    // makes it. Kept across Refresh(); PostgreSQL: nothing.
    void holdCheckpoints(bool held);
    // A passive checkpoint: what no reader still needs is copied from the
    // log into the file, which is synced (WAL only; else nothing). Throws
    // DataError.
    void checkpoint();
    // The size of the write-ahead log now (0 without one).
    qint64 walBytes() const;
    // The write-ahead log the last syncCommitted() synced; empty when it
    // synced none (another journal mode, PostgreSQL).
    QString lastSyncedLog() const { return m_syncedLog; }
    // The file SQLite opened for the archive (symbolic links resolved, as
    // SQLite resolves them); empty for PostgreSQL.
    QString archiveFileName() const { return m_fileName; }

    QSqlDatabase database() const { return m_db; }

private:
    friend class Recordset;
    void closeConnection();
    void afterJournalMode();
    void recordArchiveFile();
    void checkArchiveFile() const;
    bool openedFileStillThere() const;
    void setOrphanLogAside();

    QString m_databaseName;
    QString m_recordSource;
    QString m_connectionName;
    QSqlDatabase m_db;
    bool m_wal = false;
    int m_synchronous = -1;
    bool m_checkpointsHeld = false;
    int m_walCheckpointPages = 16384;
    // The archive file as opened: SQLite's name for it, and its identity.
    QString m_fileName;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    QString m_syncedLog;
    // The log of a file found removed or replaced, to be set aside once the
    // connection is closed (SQLite leaves it behind, and would apply it to
    // the next file put at the path), with its identity when synced.
    QString m_orphanLog;
    quint64 m_orphanDevice = 0;
    quint64 m_orphanInode = 0;
    std::unique_ptr<Recordset> m_recordset;
};
