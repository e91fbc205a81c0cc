// The PostgreSQL archive: tables made without quotes (stored in lower case),
// every commit durable on the server, the writers' lock an advisory lock
// every writer of the database takes.
#include "store/ArchiveEngine.h"

#include "store/ArchiveConnection.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/SqlErrorText.h"
#include "store/WriteTransaction.h"

#include <QRegularExpression>
#include <QSqlError>

namespace {

// The advisory lock every writer of a PostgreSQL archive takes: one number
// for the database ("ordenix" as eight bytes).
constexpr qint64 WriterLockKey = 0x6f7264656e6978LL;

QSqlDatabase openPostgres(const ArchiveLocation &loc, const QString &connectionName, QString *error)
{
    auto fail = [&](QSqlDatabase &db, const QString &why) { return openFailed(db, connectionName, why, error); };
    QSqlDatabase db = namedConnection(QStringLiteral("QPSQL"), connectionName);
    if (!db.isValid())
        return fail(db, QStringLiteral("The PostgreSQL driver is not available (install libqt6sql6-psql)."));
    db.close();
    db.setHostName(loc.host);
    db.setPort(loc.port);
    db.setUserName(loc.user);
    db.setDatabaseName(loc.database);
    // The keyring's entry first; without one libpq reads PGPASSFILE or
    // ~/.pgpass itself.
    db.setPassword(archivePasswordFor(loc));
    QStringList options;
    QMap<QString, QString> params = loc.params;
    if (!params.contains(QStringLiteral("connect_timeout")))
        params.insert(QStringLiteral("connect_timeout"), QStringLiteral("10"));
    if (!params.contains(QStringLiteral("application_name")))
        params.insert(QStringLiteral("application_name"), QStringLiteral("ordenix-server"));
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        options << it.key() + QLatin1Char('=') + it.value();
    db.setConnectOptions(options.join(QLatin1Char(';')));
    const bool opened = db.open();
    db.setPassword(QString());
    if (!opened)
        return fail(db, QStringLiteral("%1: %2").arg(loc.displayName(), sqlErrorText(db.lastError()).trimmed()));
    QSqlQuery q(db);
    // Notices ("relation already exists, skipping") are not errors. Every
    // commit waits until it is on the server's disk, whatever the server's
    // default: a message is deleted from the mail server only after that.
    if (!q.exec(QStringLiteral("SET client_min_messages = warning"))
        || !q.exec(QStringLiteral("SET synchronous_commit = on"))) {
        const QString why = sqlErrorText(q.lastError());
        q = QSqlQuery();
        return fail(db, QStringLiteral("%1: %2").arg(loc.displayName(), why));
    }
    if (error)
        error->clear();
    return db;
}

bool createPostgresArchive(const ArchiveLocation &loc, const ArchiveCreationHook &alsoCreate, QString *error)
{
    const QString connectionName = QStringLiteral("ordenix-create-archive");
    QString failure;
    {
        QSqlDatabase db = openPostgres(loc, connectionName, &failure);
        if (db.isOpen()) {
            try {
                // Under the writers' lock: two creators, or a creator and a
                // writer, cannot both find the database empty.
                WriteTransaction tx(db);
                if (archiveHasObject(db, QStringLiteral("table"), QStringLiteral("Messages"))) {
                    failure = QStringLiteral("%1 already holds a Messages table; it was left unchanged.")
                                  .arg(loc.displayName());
                } else {
                    failure = buildSchema(tx, archiveSchemaStatements(ArchiveEngine::PostgreSQL), alsoCreate);
                    if (!failure.isEmpty())
                        failure = QStringLiteral("cannot create the archive in %1: %2").arg(loc.displayName(), failure);
                }
            } catch (const DataError &e) {
                failure = e.message();
            }
            dropConnection(db, connectionName);
        }
    }
    if (error)
        *error = failure;
    return failure.isEmpty();
}

class PostgresEngine final : public DatabaseEngine
{
public:
    ArchiveEngine kind() const override { return ArchiveEngine::PostgreSQL; }

    QSqlDatabase open(const ArchiveLocation &location, const QString &connectionName, QString *error) const override
    {
        return openPostgres(location, connectionName, error);
    }
    // The schema in an existing database (refused when it holds a
    // Messages table already).
    bool create(const ArchiveLocation &location, const ArchiveCreationHook &alsoCreate, QString *error) const override
    {
        return createPostgresArchive(location, alsoCreate, error);
    }

    QString beginWriteSql(bool) const override { return QStringLiteral("BEGIN"); }
    void lockWriters(QSqlDatabase db) const override
    {
        Sql::exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(WriterLockKey));
    }
    bool beginTakesWritersLock() const override { return false; }
    QString beginSnapshotSql() const override
    {
        return QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }

    // An identity column that also takes IDs given explicitly (a copied
    // archive); RecordID is numbered under the writers' lock, so it follows
    // the order the records were written in.
    QString messageIdColumn() const override
    {
        return QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
    }
    QString recordIdColumn() const override { return messageIdColumn(); }
    QString integerType() const override { return QStringLiteral("BIGINT"); }
    QString blobType() const override { return QStringLiteral("BYTEA"); }
    QString schemaVersionStatement(int version) const override
    {
        return QStringLiteral("COMMENT ON TABLE Messages IS 'Ordenix Server archive, schema version %1'").arg(version);
    }
    bool hasObject(QSqlDatabase db, const QString &type, const QString &name) const override
    {
        // Names made without quotes are stored in lower case.
        if (type == QLatin1String("trigger"))
            return count(db, QStringLiteral("SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
                                            " WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())"
                                            " AND t.tgname = lower(?)"), {name});
        const QString kind = type == QLatin1String("index") ? QStringLiteral("i")
                             : type == QLatin1String("view") ? QStringLiteral("v") : QStringLiteral("r");
        return count(db, QStringLiteral("SELECT count(*) FROM pg_class WHERE relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())"
                                        " AND relname = lower(?) AND relkind = ?"), {name, kind});
    }
    bool hasColumn(QSqlDatabase db, const QString &table, const QString &column) const override
    {
        return count(db, QStringLiteral("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema()"
                                        " AND table_name = lower(?) AND column_name = lower(?)"), {table, column});
    }

    QString recordSourceSql(const QString &sql) const override
    {
        static const QRegularExpression bracketed(QStringLiteral(R"(\[([A-Za-z_][A-Za-z0-9_]*)\])"));
        QString out = sql;
        out.replace(bracketed, QStringLiteral("\\1"));
        return out;
    }
    QString storedTableName(const QString &name, bool quoted) const override
    {
        return quoted ? name : name.toLower();
    }
    QString sourceRecordOrder() const override { return QStringLiteral("RecordID"); }
    QString nullSafeEquals() const override { return QStringLiteral("IS NOT DISTINCT FROM"); }
    // Converted from the bytes: a cast of bytes would give their escaped form.
    QString utf8TextPlaceholder() const override { return QStringLiteral("convert_from(?, 'UTF8')"); }
    // The new ID in the statement's own reply.
    QString insertIdSuffix() const override { return QStringLiteral(" RETURNING ID"); }
    qint64 insertedId(QSqlQuery &q) const override { return q.next() ? q.value(0).toLongLong() : -1; }
    bool textHoldsAnyBytes() const override { return false; }

    bool commitIsDurable() const override { return true; }
    // A log of the server's own, every commit synced: nothing to set.
    bool journalIsWal(QSqlDatabase) const override { return false; }
    bool switchJournalToWal(QSqlDatabase) const override { return false; }
    void setWalCheckpointPages(QSqlDatabase, int) const override {}
    void setSyncLevel(QSqlDatabase, int) const override {}
    QString archiveFileName(QSqlDatabase) const override { return {}; }
    QString durableCommitsStatement() const override { return QStringLiteral("SET synchronous_commit TO on"); }
    QStringList afterExplicitIdsStatements() const override
    {
        return {
            QStringLiteral("SELECT setval(pg_get_serial_sequence('messages', 'id'),"
                           " COALESCE((SELECT max(ID) FROM Messages), 0) + 1, false)"),
            QStringLiteral("SELECT setval(pg_get_serial_sequence('messagesources', 'recordid'),"
                           " COALESCE((SELECT max(RecordID) FROM MessageSources), 0) + 1, false)"),
        };
    }

private:
    static bool count(QSqlDatabase db, const QString &sql, const QVariantList &binds)
    {
        return Sql::scalar(db, sql, binds).value_or(0).toInt() > 0;
    }
};

} // namespace

const DatabaseEngine &postgresEngine()
{
    static const PostgresEngine engine;
    return engine;
}
