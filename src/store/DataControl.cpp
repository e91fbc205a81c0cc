#include "store/DataControl.h"

#include "common/Utf8.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/WriteTransaction.h"

#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

namespace {

QString changedPhrase(ArchiveFileChanged::Kind kind, const QString &path)
{
    switch (kind) {
    case ArchiveFileChanged::Kind::Removed:
        return QStringLiteral("the archive file %1 was removed or moved away").arg(path);
    case ArchiveFileChanged::Kind::Replaced:
        return QStringLiteral("the archive file %1 was replaced by another file").arg(path);
    case ArchiveFileChanged::Kind::LogRemoved:
        return QStringLiteral("the archive's write-ahead log %1 was removed").arg(path);
    case ArchiveFileChanged::Kind::LogReplaced:
        return QStringLiteral("the archive's write-ahead log %1 was replaced by another file").arg(path);
    }
    return path;
}

QString changedSentence(ArchiveFileChanged::Kind kind, const QString &path)
{
    QString sentence = changedPhrase(kind, path);
    sentence[0] = sentence[0].toUpper();
    const bool log = kind == ArchiveFileChanged::Kind::LogRemoved || kind == ArchiveFileChanged::Kind::LogReplaced;
    return sentence + (log ? QStringLiteral(" while the archive was being written.")
                           : QStringLiteral(" while it was being written."));
}

} // namespace

ArchiveFileChanged::ArchiveFileChanged(Kind kind, const QString &path)
    : DataError(changedSentence(kind, path)), m_kind(kind), m_path(path)
{
}

QString ArchiveFileChanged::happened() const
{
    return changedPhrase(m_kind, m_path);
}

namespace {

// The table a single-table select reads: the name after its FROM, in any of
// SQLite's quoting forms. `quoted` tells whether it was in quotes (PostgreSQL
// folds an unquoted name to lower case).
QString tableOf(const QString &select, bool *quoted = nullptr)
{
    static const QRegularExpression re(
        QStringLiteral(R"re(\bfrom\s+(?:\[([^\]]+)\]|"((?:[^"]|"")+)"|`([^`]+)`|([A-Za-z_][A-Za-z0-9_$]*)))re"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(select);
    if (!m.hasMatch())
        return {};
    for (int i = 1; i <= 4; ++i) {
        if (m.capturedLength(i) > 0 && quoted)
            *quoted = i == 2 || i == 3;   // [name] is plain in PostgreSQL (engineSql)
        if (m.capturedLength(i) > 0)
            return i == 2 ? m.captured(i).replace(QStringLiteral("\"\""), QStringLiteral("\""))
                          : m.captured(i);
    }
    return {};
}

// Bytes of write-ahead log after which a commit copies the log into the
// database (in pages of the archive's size).
constexpr qint64 WalCheckpointBytes = qint64(64) << 20;
// Texts longer than this (UTF-16 units) are handed to the database as UTF-8.
constexpr qsizetype LargeTextUnits = qsizetype(1) << 20;

} // namespace

bool replaceNulCharacters(QVariant &value)
{
    if (value.typeId() != QMetaType::QString)
        return false;
    const QString &text = *static_cast<const QString *>(value.constData());
    if (!text.contains(QChar(0)))
        return false;
    QString copy = text;
    copy.replace(QChar(0), QChar(0xFFFD));
    value = QVariant(std::move(copy));
    return true;
}

// ---------------------------------------------------------------- Recordset

void Recordset::open(const QString &table, const QStringList &fields)
{
    m_table = table;
    m_engine = &engineOf(m_control.m_db);
    m_fields = fields;
    m_values.assign(fields.size(), QVariant());
    m_set.assign(fields.size(), false);
    m_inserts.clear();
    m_editing = false;
    m_open = true;
}

int Recordset::fieldIndex(const QString &name) const
{
    for (int i = 0; i < m_fields.size(); ++i) {
        if (m_fields.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

void Recordset::AddNew()
{
    if (!m_open)
        throw DataError(QStringLiteral("The record set is not open."));
    std::fill(m_values.begin(), m_values.end(), QVariant());
    std::fill(m_set.begin(), m_set.end(), false);
    m_editing = true;
}

void Recordset::setField(const QString &name, const QVariant &value)
{
    setField(name, QVariant(value));
}

void Recordset::setField(const QString &name, QVariant &&value)
{
    if (!m_open)
        throw DataError(QStringLiteral("The record set is not open."));
    if (!m_editing)
        throw DataError(QStringLiteral("No row is being edited (AddNew was not called)."));
    const int i = fieldIndex(name);
    if (i < 0)
        throw DataError(QStringLiteral("Column \"%1\" is not in the record source.").arg(name));
    m_values[i] = std::move(value);
    m_set[i] = true;
}

void Recordset::Update()
{
    Update(std::function<void(qint64)>());
}

void Recordset::Update(const std::function<void(qint64 id)> &alsoStore)
{
    if (!m_open)
        throw DataError(QStringLiteral("The record set is not open."));
    if (!m_editing)
        throw DataError(QStringLiteral("No row is being edited (AddNew was not called)."));

    // A large text goes to the database as UTF-8 made here, its UTF-16 form
    // let go first: otherwise the text, the driver's conversion and the
    // record would all be held at once. It is bound as bytes and cast back
    // to text, so the column holds text as it does for every other row.
    auto isLarge = [this](size_t i) {
        return m_values[i].typeId() == QMetaType::QString
               && static_cast<const QString *>(m_values[i].constData())->size() > LargeTextUnits;
    };
    QString key(m_fields.size(), QLatin1Char('0'));
    for (size_t i = 0; i < m_set.size(); ++i) {
        if (m_set[i])
            key[qsizetype(i)] = isLarge(i) ? QLatin1Char('2') : QLatin1Char('1');
    }

    QSqlDatabase db = m_control.m_db;
    auto it = m_inserts.find(key);
    if (it == m_inserts.end()) {
        QSqlDriver *drv = db.driver();
        // The UTF-8 bytes of a large text taken as text, and the new ID read
        // back, as the engine does them.
        const QString largeMark = m_engine->utf8TextPlaceholder();
        QStringList cols, marks;
        for (size_t i = 0; i < m_set.size(); ++i) {
            if (!m_set[i])
                continue;
            cols << drv->escapeIdentifier(m_fields.at(qsizetype(i)), QSqlDriver::FieldName);
            marks << (key[qsizetype(i)] == QLatin1Char('2') ? largeMark : QStringLiteral("?"));
        }
        const QString table = drv->escapeIdentifier(m_table, QSqlDriver::TableName);
        QString sql = cols.isEmpty()
            ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(table)
            : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                  .arg(table, cols.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
        sql += m_engine->insertIdSuffix();
        auto q = std::make_unique<QSqlQuery>(db);
        if (!q->prepare(sql))
            throw DataError(q->lastError());
        it = m_inserts.emplace(key, std::move(q)).first;
    }

    // With something to store beside the row, both go in one transaction
    // (rolled back when either throws).
    std::optional<WriteTransaction> tx;
    if (alsoStore)
        tx.emplace(db, WriteTransaction::RowLock);

    QSqlQuery &q = *it->second;
    int pos = 0;
    std::vector<int> largeAt;
    for (size_t i = 0; i < m_set.size(); ++i) {
        if (!m_set[i])
            continue;
        if (!m_engine->textHoldsAnyBytes())
            replaceNulCharacters(m_values[i]);
        if (key[qsizetype(i)] == QLatin1Char('2')) {
            // Converted in steps, its UTF-16 given back as it goes.
            QByteArray utf8 = Utf8::takeUtf8(std::move(*static_cast<QString *>(m_values[i].data())));
            m_values[i] = QVariant();
            largeAt.push_back(pos);
            q.bindValue(pos++, QVariant(std::move(utf8)));
        } else {
            q.bindValue(pos++, m_values[i]);
        }
    }
    const bool ok = q.exec();
    // The bound copy of a large text is not kept until the next row.
    for (int at : largeAt)
        q.bindValue(at, QVariant());
    if (!ok)
        Sql::fail(q);
    const qint64 id = m_engine->insertedId(q);
    q.finish();
    if (alsoStore) {
        alsoStore(id);
        tx->commit();
    }
    m_lastId = id;
    m_editing = false;
    std::fill(m_values.begin(), m_values.end(), QVariant());
}

void Recordset::Close()
{
    m_inserts.clear();
    m_editing = false;
    m_open = false;
}

// -------------------------------------------------------------- DataControl

DataControl::DataControl()
{
    static std::atomic<int> serial{0};
    m_connectionName = QStringLiteral("ordenix-data-control-%1").arg(++serial);
}

DataControl::~DataControl()
{
    closeConnection();
}

void DataControl::closeConnection()
{
    m_recordset.reset();
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
    }
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
    if (!m_orphanLog.isEmpty())
        setOrphanLogAside();
}

void DataControl::Refresh()
{
    closeConnection();
    m_synchronous = -1;
    m_wal = false;
    m_fileName.clear();
    m_syncedLog.clear();

    bool quotedTable = false;
    QString table = tableOf(m_recordSource, &quotedTable);
    if (table.isEmpty())
        throw DataError(QStringLiteral("The record source names no table: %1").arg(m_recordSource));

    QString error;
    m_db = openArchiveConnection(m_databaseName, m_connectionName, &error);
    if (!m_db.isOpen()) {
        closeConnection();
        throw DataError(error);
    }

    const DatabaseEngine &engine = engineOf(m_db);
    QStringList fields;
    std::optional<DataError> failure;
    {
        // Compiling the select checks its table and columns; LIMIT 0 reads
        // no row and leaves no read transaction behind.
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("SELECT * FROM (%1) AS record_source LIMIT 0").arg(engine.recordSourceSql(m_recordSource)))) {
            failure.emplace(q.lastError());
        } else {
            const QSqlRecord rec = q.record();
            for (int i = 0; i < rec.count(); ++i)
                fields << rec.fieldName(i);
            q.finish();
            table = engine.storedTableName(table, quotedTable);
            try {
                m_wal = engine.journalIsWal(m_db);
            } catch (const DataError &e) {
                failure = e;
            }
        }
    }
    if (failure) {
        closeConnection();
        throw *failure;
    }

    try {
        recordArchiveFile();
        afterJournalMode();
    } catch (...) {
        closeConnection();
        throw;
    }
    m_recordset.reset(new Recordset(*this));
    m_recordset->open(table, fields);
}

void DataControl::afterJournalMode()
{
    if (engineOf(m_db).commitIsDurable())
        return;   // every commit is durable when it returns
    if (m_wal) {
        const qint64 page = Sql::scalar(m_db, QStringLiteral("PRAGMA page_size")).value_or(4096).toLongLong();
        m_walCheckpointPages = int(WalCheckpointBytes / qMax<qint64>(page, 512));
        engineOf(m_db).setWalCheckpointPages(m_db, m_checkpointsHeld ? 0 : m_walCheckpointPages);
    }
    m_synchronous = -1;
    setDurableUpdates(false);
}

bool DataControl::switchToWal()
{
    if (!m_db.isOpen())
        throw DataError(QStringLiteral("The data control has no open record set."));
    if (m_wal || engineOf(m_db).commitIsDurable())
        return true;   // PostgreSQL: a log of its own, nothing to switch
    m_wal = engineOf(m_db).switchJournalToWal(m_db);
    if (m_wal)
        afterJournalMode();
    return m_wal;
}

void DataControl::holdCheckpoints(bool held)
{
    m_checkpointsHeld = held;
    if (m_db.isOpen() && m_wal)
        engineOf(m_db).setWalCheckpointPages(m_db, held ? 0 : m_walCheckpointPages);
}

void DataControl::checkpoint()
{
    if (!m_db.isOpen() || !m_wal)
        return;
    // PASSIVE: copies what no reader needs, never waits for one, and
    // syncs the database file before the log may be reused.
    Sql::exec(m_db, QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
}

qint64 DataControl::walBytes() const
{
    if (!m_wal || m_fileName.isEmpty())
        return 0;
    struct stat st {};
    if (::stat(QFile::encodeName(m_fileName + QStringLiteral("-wal")).constData(), &st) != 0)
        return 0;
    return qint64(st.st_size);
}

void DataControl::syncCommitted()
{
    m_syncedLog.clear();
    if (!m_db.isOpen())
        throw DataError(QStringLiteral("The data control has no open record set."));
    if (engineOf(m_db).commitIsDurable())
        return;   // PostgreSQL: every commit is durable when it returns
    if (m_wal) {
        // The log SQLite writes is the file it opened with "-wal" after it;
        // a commit is in it once it returns, and syncing it is what a FULL
        // commit would have done (for other writers' commits as well). While
        // a connection is open in WAL mode the log exists: a missing one
        // means the rows went into a file that is gone.
        const QString log = m_fileName + QStringLiteral("-wal");
        const QByteArray name = QFile::encodeName(log);
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                throw ArchiveFileChanged(ArchiveFileChanged::Kind::LogRemoved, log);
            throw DataError(QStringLiteral("%1: %2").arg(log, errnoText(errno)));
        }
        struct stat synced {};
        int rc = ::fsync(fd);
        int err = errno;
        if (rc == 0) {
            rc = ::fstat(fd, &synced);
            err = errno;
        }
        ::close(fd);
        if (rc != 0)
            throw DataError(QStringLiteral("%1: %2").arg(log, errnoText(err)));
        // The log's name in its folder, made when the archive turned to WAL.
        const QByteArray folder = QFile::encodeName(QFileInfo(log).absolutePath());
        const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            rc = ::fsync(dirFd);
            err = errno;
            ::close(dirFd);
            if (rc != 0 && err != EINVAL && err != EROFS)
                throw DataError(QStringLiteral("%1: %2").arg(QFileInfo(log).absolutePath(), errnoText(err)));
        }
        struct stat now {};
        if (::stat(name.constData(), &now) != 0)
            throw ArchiveFileChanged(ArchiveFileChanged::Kind::LogRemoved, log);
        if (now.st_dev != synced.st_dev || now.st_ino != synced.st_ino)
            throw ArchiveFileChanged(ArchiveFileChanged::Kind::LogReplaced, log);
        m_syncedLog = log;
        try {
            // After the sync: the rows are where the archive is looked for.
            checkArchiveFile();
        } catch (const ArchiveFileChanged &) {
            if (!openedFileStillThere()) {
                m_orphanLog = log;
                m_orphanDevice = quint64(synced.st_dev);
                m_orphanInode = quint64(synced.st_ino);
            }
            throw;
        }
        return;
    }
    checkArchiveFile();
}

bool DataControl::openedFileStillThere() const
{
    struct stat st {};
    return ::stat(QFile::encodeName(m_fileName).constData(), &st) == 0
           && quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode;
}

void DataControl::setOrphanLogAside()
{
    const QString log = m_orphanLog;
    m_orphanLog.clear();
    const QByteArray name = QFile::encodeName(log);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0 || quint64(st.st_dev) != m_orphanDevice
        || quint64(st.st_ino) != m_orphanInode)
        return;   // gone, or another file's by now: not this connection's to move
    QString aside = log + QStringLiteral(".orphaned");
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = log + QStringLiteral(".orphaned-%1").arg(n);
    if (::rename(name.constData(), QFile::encodeName(aside).constData()) == 0)
        qWarning("The write-ahead log %s of an archive file that was removed or replaced was renamed %s, "
                 "so that it is not applied to another file at that path.",
                 qPrintable(log), qPrintable(aside));
    else
        qWarning("The write-ahead log %s of an archive file that was removed or replaced could not be "
                 "renamed: %s", qPrintable(log), std::strerror(errno));
}

void DataControl::recordArchiveFile()
{
    m_fileName.clear();
    m_device = m_inode = 0;
    if (engineOf(m_db).commitIsDurable())
        return;   // PostgreSQL: no file of the program's
    m_fileName = engineOf(m_db).archiveFileName(m_db);
    if (m_fileName.isEmpty())
        throw DataError(QStringLiteral("%1: SQLite names no file for the archive.").arg(m_databaseName));
    struct stat st {};
    if (::stat(QFile::encodeName(m_fileName).constData(), &st) != 0)
        throw DataError(QStringLiteral("%1: %2").arg(m_fileName, errnoText(errno)));
    m_device = quint64(st.st_dev);
    m_inode = quint64(st.st_ino);
    // The path given leads to that file (through its links, if any), or it
    // changed while it was being opened.
    checkArchiveFile();
}

void DataControl::checkArchiveFile() const
{
    if (m_fileName.isEmpty())
        return;
    const QString given = QFileInfo(m_databaseName).absoluteFilePath();
    for (const QString &path : {given, m_fileName}) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                throw ArchiveFileChanged(ArchiveFileChanged::Kind::Removed, given);
            throw DataError(QStringLiteral("%1: %2").arg(path, errnoText(errno)));
        }
        if (quint64(st.st_dev) != m_device || quint64(st.st_ino) != m_inode)
            throw ArchiveFileChanged(ArchiveFileChanged::Kind::Replaced, given);
    }
}

Recordset &DataControl::recordset()
{
    if (!m_recordset || !m_db.isOpen())
        throw DataError(QStringLiteral("The data control has no open record set."));
    return *m_recordset;
}

void DataControl::setDurableUpdates(bool on)
{
    // NORMAL in WAL mode: a commit reaches the operating system at once and
    // the disk at the next checkpoint or FULL commit. FULL: every commit is
    // synced before it returns. PostgreSQL: every commit is synced.
    if (engineOf(m_db).commitIsDurable())
        return;
    const int level = (on || !m_wal) ? 2 : 1;
    if (level == m_synchronous)
        return;
    engineOf(m_db).setSyncLevel(m_db, level);
    m_synchronous = level;
}
