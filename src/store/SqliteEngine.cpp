// The SQLite archive: a file, its journal and sync level the program's to
// keep, the writers' lock SQLite's own (BEGIN IMMEDIATE).
#include "store/ArchiveEngine.h"

#include "store/Sql.h"

namespace {

class SqliteEngine final : public DatabaseEngine
{
public:
    ArchiveEngine kind() const override { return ArchiveEngine::SQLite; }

    QString beginWriteSql(bool) const override { return QStringLiteral("BEGIN IMMEDIATE"); }
    void lockWriters(QSqlDatabase) const override {}
    bool beginTakesWritersLock() const override { return true; }
    QString beginSnapshotSql() const override { return QStringLiteral("BEGIN"); }

    QString messageIdColumn() const override { return QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT"); }
    // Names the rowid, so that the records' order survives a VACUUM.
    QString recordIdColumn() const override { return QStringLiteral("INTEGER PRIMARY KEY"); }
    QString integerType() const override { return QStringLiteral("INTEGER"); }
    QString blobType() const override { return QStringLiteral("BLOB"); }
    QString schemaVersionStatement(int version) const override
    {
        return QStringLiteral("PRAGMA user_version = %1").arg(version);
    }
    bool hasObject(QSqlDatabase db, const QString &type, const QString &name) const override
    {
        return Sql::scalar(db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?"),
                           {type, name}).value_or(0).toInt() > 0;
    }
    bool hasColumn(QSqlDatabase db, const QString &table, const QString &column) const override
    {
        return Sql::scalar(db, QStringLiteral("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?"),
                           {table, column}).value_or(0).toInt() > 0;
    }

    QString recordSourceSql(const QString &sql) const override { return sql; }
    QString storedTableName(const QString &name, bool) const override { return name; }
    QString sourceRecordOrder() const override { return QStringLiteral("rowid"); }
    QString nullSafeEquals() const override { return QStringLiteral("IS"); }
    // The bytes taken as text by a cast.
    QString utf8TextPlaceholder() const override { return QStringLiteral("CAST(? AS TEXT)"); }
    QString insertIdSuffix() const override { return {}; }
    qint64 insertedId(QSqlQuery &q) const override { return q.lastInsertId().toLongLong(); }
    bool textHoldsAnyBytes() const override { return true; }

    bool commitIsDurable() const override { return false; }
    QString durableCommitsStatement() const override { return QStringLiteral("PRAGMA synchronous = FULL"); }
    QStringList afterExplicitIdsStatements() const override { return {}; }
};

} // namespace

const DatabaseEngine &sqliteEngine()
{
    static const SqliteEngine engine;
    return engine;
}
