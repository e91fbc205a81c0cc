// The archive and the record access layer, on real SQLite files and, where
// the behaviour is the engine's to keep, on both engines from the same
// tests (the PostgreSQL rows run against the test cluster).
#include "TestServices.h"
#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/DataControl.h"
#include "store/MessageSources.h"

#include <QCryptographicHash>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

Q_DECLARE_METATYPE(ChainFields)

namespace {

const QString PassSource = QStringLiteral(
    "Select Messages.MailTo,Messages.MailFrom,Messages.MailCC,Messages.Subject,"
    "Messages.MessageHeader ,Messages.Category, Messages.DomainTo, Messages.DomainFrom, "
    "Messages.MessageBody,Messages.MessageRecvDate,Messages.MessageSendDate,"
    "Messages.ReturnPath,Messages.Attachment,Messages.RecvDate From Messages");
const QString BrowserSource = QStringLiteral(
    "Select [ID],[RecvDate], [MailTo],[MailFrom],[MailCC],[Subject], [MessageRecvDate], "
    "[MessageBody],[Attachment] from [Messages] Order by [ID]");

const QStringList PassColumns = {
    "MailTo", "MailFrom", "MailCC", "Subject", "MessageHeader", "Category", "DomainTo",
    "DomainFrom", "MessageBody", "MessageRecvDate", "MessageSendDate", "ReturnPath",
    "Attachment", "RecvDate"};

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Runs `fn` with a plain connection to `path` (created if missing) or to
// the test cluster's database a URL names, outside the code under test.
template <typename Fn>
void withRawDb(const QString &path, Fn fn)
{
    const QString name = QStringLiteral("raw-%1").arg(quintptr(&fn));
    {
        QSqlDatabase db = TestServices::rawConnection(path, name);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        fn(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// A source record of a message stored without its original.
SourceRecord withoutOriginal(const QString &uid, qint64 listSize, const QByteArray &sha256)
{
    SourceRecord r;
    r.uid = uid;
    r.listSize = listSize;
    r.sha256 = sha256;
    return r;
}

QString newArchive(const QTemporaryDir &dir, const QString &name = QStringLiteral("cozarvo.mdb"))
{
    const QString path = dir.filePath(name);
    if (createArchiveCommand(path) != 0)
        return {};
    return path;
}

// A new, empty archive of the engine a test row names ("sqlite" or
// "postgresql"): a file in a folder of its own, or a database of its own
// in the test cluster.
struct TestArchive
{
    explicit TestArchive(const QString &engine)
    {
        if (engine == QLatin1String("sqlite")) {
            location = newArchive(dir);
            return;
        }
        const auto server = TestServices::postgres();
        if (!server) {
            skipped = true;
            return;
        }
        const QString url = TestServices::createDatabase(*server, QStringLiteral("store"), &error);
        if (!url.isEmpty() && createArchive(url, &error))
            location = url;
    }
    QTemporaryDir dir;
    QString location;
    QString error;
    bool skipped = false;
};

void engineRows()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// The rows of a query, each as its values joined by '/', NULL as "NULL".
QStringList rowsOf(QSqlQuery &q)
{
    QStringList rows;
    while (q.next()) {
        QStringList values;
        for (int i = 0; i < q.record().count(); ++i)
            values << (q.value(i).isNull() ? QStringLiteral("NULL") : q.value(i).toString());
        rows << values.join(QLatin1Char('/'));
    }
    return rows;
}

} // namespace

// Opens the archive of the row's engine as `var`, or skips the row when
// its engine is not there.
#define ENGINE_ARCHIVE(var)                                                                  \
    QFETCH(QString, engine);                                                                 \
    TestArchive var(engine);                                                                 \
    if (var.skipped)                                                                         \
        QSKIP("no PostgreSQL test cluster (run the tests through test.sh)");                 \
    QVERIFY2(!var.location.isEmpty(), qPrintable(var.error))

class TestArchiveStore : public QObject
{
    Q_OBJECT
private slots:
    void createMakesTheMessagesTable();
    void createRefusesExistingPath_data();
    void createRefusesExistingPath();
    void createFailsCleanlyInMissingFolder();
    void openNeverCreatesAFile_data();
    void openNeverCreatesAFile();
    void openRejectsANonDatabase();
    void refreshAcceptsTheRecordSources();
    void refreshFailsOnMissingParts_data();
    void refreshFailsOnMissingParts();
    void rowsAreStoredAsBoundValues_data() { engineRows(); }
    void rowsAreStoredAsBoundValues();
    void largeTextsAreStoredAsText_data() { engineRows(); }
    void largeTextsAreStoredAsText();
    void fieldErrors_data() { engineRows(); }
    void fieldErrors();
    void rollbackJournalArchiveWorks();
    void lockedArchiveFailsTheUpdate();
    void createMakesTheSourceTable();
    void rowAndSourceCommitOrRollBackTogether_data() { engineRows(); }
    void rowAndSourceCommitOrRollBackTogether();
    void sourceLookups_data() { engineRows(); }
    void sourceLookups();
    void rollbackJournalArchiveSwitchesToWal();
    void newArchivesHaveLargePagesExistingOnesKeepTheirs();
    void checkpointsHeldUntilAsked();
    void syncProvesTheArchiveFile_data();
    void syncProvesTheArchiveFile();
    void chainLinksFollowEachOther_data() { engineRows(); }
    void chainLinksFollowEachOther();
    void locationsAreRead_data();
    void locationsAreRead();
    void postgresArchiveIsCreatedOnceAndOpenedWithoutAPasswordInTheUrl();
    void postgresTextsWithoutNulCharacters();
    void chainEncodingTellsFieldsApart_data();
    void chainEncodingTellsFieldsApart();
};

void TestArchiveStore::createMakesTheMessagesTable()
{
    QTemporaryDir dir;
    const QString path = newArchive(dir);
    QVERIFY(!path.isEmpty());
    // Only the archive is left in the folder: no temporary files.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"cozarvo.mdb"});
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());

    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("PRAGMA table_info(Messages)"));
        QStringList names, types;
        while (q.next()) {
            names << q.value(1).toString();
            types << q.value(2).toString();
        }
        QCOMPARE(names, QStringList{"ID"} + PassColumns);
        QCOMPARE(types.first(), QString("INTEGER"));
        for (int i = 1; i < types.size(); ++i)
            QCOMPARE(types.at(i), QString("TEXT"));
        QVERIFY(q.exec("SELECT sql FROM sqlite_master WHERE name = 'Messages'") && q.next());
        QVERIFY(q.value(0).toString().contains("AUTOINCREMENT"));
        QVERIFY(q.exec("PRAGMA journal_mode") && q.next());
        QCOMPARE(q.value(0).toString(), QString("wal"));
        QVERIFY(q.exec("SELECT count(*) FROM Messages") && q.next());
        QCOMPARE(q.value(0).toInt(), 0);
    });
}

void TestArchiveStore::createRefusesExistingPath_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("archive") << "archive";
    QTest::newRow("other file") << "file";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("dangling symlink") << "symlink";
}

void TestArchiveStore::createRefusesExistingPath()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath("cozarvo.mdb");
    if (kind == "archive") {
        QVERIFY(!newArchive(dir).isEmpty());
        withRawDb(path, [](QSqlDatabase &db) {
            QSqlQuery q(db);
            QVERIFY(q.exec("INSERT INTO Messages (MailTo) VALUES ('kept')"));
        });
    } else if (kind == "file" || kind == "empty") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        if (kind == "file")
            f.write("not an archive\0\x01\x02", 17);
    } else {
        QVERIFY(QFile::link(dir.filePath("nowhere"), path));
    }
    const QByteArray before = readAll(path);
    const QStringList filesBefore = QDir(dir.path()).entryList(QDir::Files | QDir::System);

    QVERIFY(createArchiveCommand(path) != 0);

    QCOMPARE(readAll(path), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System), filesBefore);
    if (kind == "symlink")
        QVERIFY(!QFileInfo::exists(dir.filePath("nowhere")));
}

void TestArchiveStore::createFailsCleanlyInMissingFolder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("no/such/folder/cozarvo.mdb");
    QVERIFY(createArchiveCommand(path) != 0);
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(createArchiveCommand(QString()) != 0);
}

void TestArchiveStore::openNeverCreatesAFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "cozarvo.mdb";
    QTest::newRow("query and fragment marks") << "a?mode=rwc#x.mdb";
    QTest::newRow("percent and blanks") << "100% mail %41 box.mdb";
    QTest::newRow("non-ASCII") << "Ärchiv ü.mdb";
}

void TestArchiveStore::openNeverCreatesAFile()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);

    QString error;
    QSqlDatabase db = openArchiveConnection(path, "t-missing", &error);
    QVERIFY(!db.isOpen());
    QVERIFY(!error.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System), QStringList());

    // The same name, once created, opens and is the file that was meant.
    QCOMPARE(createArchiveCommand(path), 0);
    db = openArchiveConnection(path, "t-existing", &error);
    QVERIFY2(db.isOpen(), qPrintable(error));
    QSqlQuery q(db);
    QVERIFY(q.exec("INSERT INTO Messages (Subject) VALUES ('x')"));
    q = QSqlQuery();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("t-existing");
    withRawDb(path, [](QSqlDatabase &raw) {
        QSqlQuery r(raw);
        QVERIFY(r.exec("SELECT Subject FROM Messages") && r.next());
        QCOMPARE(r.value(0).toString(), QString("x"));
    });
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{name});
}

void TestArchiveStore::openRejectsANonDatabase()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("cozarvo.mdb");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    const QByteArray before = readAll(path);

    QString error;
    QSqlDatabase db = openArchiveConnection(path, "t-garbage", &error);
    QVERIFY(!db.isOpen());
    QVERIFY2(error.contains("not a database"), qPrintable(error));
    QCOMPARE(readAll(path), before);

    QVERIFY(!openArchiveConnection(QString(), "t-empty", &error).isOpen());
    QVERIFY(!error.isEmpty());
}

void TestArchiveStore::refreshAcceptsTheRecordSources()
{
    QTemporaryDir dir;
    const QString path = newArchive(dir);
    DataControl dc;
    dc.setDatabaseName(path);

    dc.setRecordSource(PassSource);
    dc.Refresh();
    QCOMPARE(dc.recordset().fieldNames(), PassColumns);
    QVERIFY(dc.walMode());

    dc.setRecordSource(BrowserSource);
    dc.Refresh();
    QCOMPARE(dc.recordset().fieldNames(),
             (QStringList{"ID", "RecvDate", "MailTo", "MailFrom", "MailCC", "Subject",
                          "MessageRecvDate", "MessageBody", "Attachment"}));
}

void TestArchiveStore::refreshFailsOnMissingParts_data()
{
    QTest::addColumn<QString>("schema");   // empty: no file at all
    QTest::addColumn<QString>("expected"); // part of the data layer's message
    QTest::newRow("no file") << QString() << "unable to open";
    QTest::newRow("no table") << "CREATE TABLE Other (x TEXT)" << "no such table";
    QTest::newRow("no RecvDate column")
        << "CREATE TABLE Messages (ID INTEGER PRIMARY KEY, MailTo, MailFrom, MailCC, Subject,"
           " MessageHeader, Category, DomainTo, DomainFrom, MessageBody, MessageRecvDate,"
           " MessageSendDate, ReturnPath, Attachment)"
        << "no such column";
}

void TestArchiveStore::refreshFailsOnMissingParts()
{
    QFETCH(QString, schema);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath("cozarvo.mdb");
    if (!schema.isEmpty()) {
        withRawDb(path, [&](QSqlDatabase &db) {
            QSqlQuery q(db);
            QVERIFY(q.exec(schema));
        });
    }
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(PassSource);
    try {
        dc.Refresh();
        QFAIL("Refresh succeeded");
    } catch (const DataError &e) {
        QVERIFY2(e.message().contains(expected, Qt::CaseInsensitive), qPrintable(e.message()));
    }
    QVERIFY_THROWS_EXCEPTION(DataError, dc.recordset());
    QCOMPARE(QFileInfo::exists(path), !schema.isEmpty());
}

void TestArchiveStore::rowsAreStoredAsBoundValues()
{
    ENGINE_ARCHIVE(archive);
    const QString path = archive.location;
    const QString hostile = QStringLiteral("x'); DROP TABLE Messages; --\" [ID] ? :a @b $c");
    const QString longBody = QString(200000, QChar(u'é'));
    const QString longList = QString(300, 'a') + "@example.com";
    {
        DataControl dc;
        dc.setDatabaseName(path);
        dc.setRecordSource(PassSource);
        dc.Refresh();
        Recordset &rs = dc.recordset();

        rs.AddNew();
        rs.setField("mailto", longList);            // any letter case
        rs.setField("SUBJECT", hostile);
        rs.setField("MessageBody", longBody);
        rs.setField("recvdate", "1997-12-05 17:31:42");
        rs.Update();
        const qint64 first = rs.lastInsertId();

        rs.AddNew();                                  // a fresh row: nothing carried over
        rs.setField("MailFrom", "second");
        rs.Update();
        QVERIFY(rs.lastInsertId() > first);

        rs.AddNew();
        rs.Update();                                  // no field set at all
        rs.Close();
        QVERIFY(!rs.isOpen());
    }
    withRawDb(path, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT MailTo, Subject, MessageBody, RecvDate, MailFrom, MailCC FROM Messages ORDER BY ID"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), longList);
        QCOMPARE(q.value(1).toString(), hostile);
        QCOMPARE(q.value(2).toString(), longBody);
        QCOMPARE(q.value(3).toString(), QString("1997-12-05 17:31:42"));
        QVERIFY(q.value(4).isNull());
        QVERIFY(q.next());
        QVERIFY(q.value(0).isNull());
        QVERIFY(q.value(1).isNull());
        QCOMPARE(q.value(4).toString(), QString("second"));
        QVERIFY(q.next());
        for (int i = 0; i < 6; ++i)
            QVERIFY(q.value(i).isNull());
        QVERIFY(!q.next());
    });
}

// Texts over a million UTF-16 units take another way into the database;
// they must come back as the same text, stored with the text type.
void TestArchiveStore::largeTextsAreStoredAsText()
{
    ENGINE_ARCHIVE(archive);
    const QString path = archive.location;
    QString large;
    const QString piece = QStringLiteral("line \u00e9\u00fc \U0001F600 end\r\n");
    while (large.size() <= (1 << 20) + 10)
        large += piece;
    const QString small = QStringLiteral("small \u00e9");
    {
        DataControl dc;
        dc.setDatabaseName(path);
        dc.setRecordSource(PassSource);
        dc.Refresh();
        Recordset &rs = dc.recordset();
        for (const QString &body : {large, small, large}) {
            rs.AddNew();
            rs.setField("MessageBody", body);
            rs.setField("Subject", body.size() > 100 ? QStringLiteral("large") : body);
            rs.Update();
        }
        rs.Close();
    }
    withRawDb(path, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT MessageBody, %1(MessageBody), length(MessageBody), Subject "
                                      "FROM Messages ORDER BY ID")
                           .arg(isPostgres(db) ? "pg_typeof" : "typeof")));
        for (const QString &body : {large, small, large}) {
            QVERIFY(q.next());
            QCOMPARE(q.value(1).toString(), QString("text"));
            QCOMPARE(q.value(2).toLongLong(), qlonglong(body.toUcs4().size()));
            QVERIFY(q.value(0).toString() == body);
            QCOMPARE(q.value(3).toString(), body.size() > 100 ? QStringLiteral("large") : body);
        }
        QVERIFY(!q.next());
    });
}

void TestArchiveStore::fieldErrors()
{
    ENGINE_ARCHIVE(archive);
    const QString path = archive.location;
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(BrowserSource);
    dc.Refresh();
    Recordset &rs = dc.recordset();

    QVERIFY_THROWS_EXCEPTION(DataError, rs.setField("MailTo", "before AddNew"));
    QVERIFY_THROWS_EXCEPTION(DataError, rs.Update());
    rs.AddNew();
    // MessageHeader is a column of the table but not of this record source.
    QVERIFY_THROWS_EXCEPTION(DataError, rs.setField("MessageHeader", "x"));
    QVERIFY_THROWS_EXCEPTION(DataError, rs.setField("NoSuchColumn", "x"));
    rs.setField("mailto", "kept");
    rs.Update();
    QVERIFY_THROWS_EXCEPTION(DataError, rs.Update()); // the row was stored already
    rs.Close();
    QVERIFY_THROWS_EXCEPTION(DataError, rs.AddNew());

    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT count(*), max(MailTo) FROM Messages") && q.next());
        QCOMPARE(q.value(0).toInt(), 1);
        QCOMPARE(q.value(1).toString(), QString("kept"));
    });
}

void TestArchiveStore::rollbackJournalArchiveWorks()
{
    // An archive made by other tools, in the default journal mode.
    QTemporaryDir dir;
    const QString path = dir.filePath("cozarvo.mdb");
    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("CREATE TABLE Messages (ID INTEGER PRIMARY KEY AUTOINCREMENT, MailTo TEXT,"
                       " MailFrom TEXT, MailCC TEXT, Subject TEXT, MessageHeader TEXT, Category TEXT,"
                       " DomainTo TEXT, DomainFrom TEXT, MessageBody TEXT, MessageRecvDate TEXT,"
                       " MessageSendDate TEXT, ReturnPath TEXT, Attachment TEXT, RecvDate TEXT)"));
    });
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(PassSource);
    dc.Refresh();
    QVERIFY(!dc.walMode());
    Recordset &rs = dc.recordset();
    rs.AddNew();
    rs.setField("Subject", "rollback");
    rs.Update();
    QCOMPARE(rs.lastInsertId(), qint64(1));
}

void TestArchiveStore::lockedArchiveFailsTheUpdate()
{
    QTemporaryDir dir;
    const QString path = newArchive(dir);
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(PassSource);
    dc.Refresh();
    Recordset &rs = dc.recordset();

    withRawDb(path, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("BEGIN IMMEDIATE"));
        QVERIFY(q.exec("INSERT INTO Messages (Subject) VALUES ('other writer')"));
        rs.AddNew();
        rs.setField("Subject", "blocked");
        try {
            rs.Update();
            QFAIL("Update succeeded while another writer held the lock");
        } catch (const DataError &e) {
            QVERIFY2(e.message().contains("locked"), qPrintable(e.message()));
        }
        QVERIFY(q.exec("COMMIT"));
    });
    // The lock is gone: the same record set stores rows again.
    rs.AddNew();
    rs.setField("Subject", "after");
    rs.Update();
    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT group_concat(Subject, '|') FROM (SELECT Subject FROM Messages ORDER BY ID)") && q.next());
        QCOMPARE(q.value(0).toString(), QString("other writer|after"));
    });
}

void TestArchiveStore::createMakesTheSourceTable()
{
    QTemporaryDir dir;
    const QString path = newArchive(dir);
    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("PRAGMA table_info(MessageSources)"));
        QStringList names;
        while (q.next())
            names << q.value(1).toString();
        QCOMPARE(names, (QStringList{"RecordID", "MessageID", "Host", "Port", "Login", "UniqueID", "ListSize",
                                     "Sha256", "ArchivedAt", "ChainHash"}));
        QVERIFY(q.exec("PRAGMA table_info(MessageOriginals)"));
        names.clear();
        while (q.next())
            names << q.value(1).toString() + ' ' + q.value(2).toString();
        QCOMPARE(names, (QStringList{"MessageID INTEGER", "Size INTEGER", "Codec TEXT", "Data BLOB"}));
        QVERIFY(q.exec("SELECT count(*) FROM ArchiveChain") && q.next());
        QCOMPARE(q.value(0).toInt(), 0);
    });
}

void TestArchiveStore::rowAndSourceCommitOrRollBackTogether()
{
    ENGINE_ARCHIVE(archive);
    const QString path = archive.location;
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(PassSource);
    dc.Refresh();
    MessageSources sources(dc.database(), "pop.example", 110, "bob");
    sources.ensureTable();
    Recordset &rs = dc.recordset();
    const QByteArray hash1 = QCryptographicHash::hash("one", QCryptographicHash::Sha256);

    rs.AddNew();
    rs.setField("Subject", "stored");
    rs.Update([&](qint64 id) { sources.record(id, withoutOriginal("u1", 3, hash1)); });
    const qint64 first = rs.lastInsertId();

    // The same bytes again (another writer stored them since they were
    // looked up): the record is refused as archived already, the row goes.
    rs.AddNew();
    rs.setField("Subject", "rolled back");
    QVERIFY_THROWS_EXCEPTION(AlreadyArchived,
                             rs.Update([&](qint64 id) { sources.record(id, withoutOriginal("u2", 3, hash1)); }));
    // Whatever the callback throws rolls the row back as well.
    rs.AddNew();
    rs.setField("Subject", "thrown");
    QVERIFY_THROWS_EXCEPTION(DataError, rs.Update([](qint64) { throw DataError("stop"); }));
    QCOMPARE(rs.lastInsertId(), first);

    // The same unique-id and size with other bytes is another message (a
    // server that gave one unique-id to several): it is stored, without
    // the unique-id that names the first one.
    rs.AddNew();
    rs.setField("Subject", "other bytes");
    rs.Update([&](qint64 id) {
        sources.record(id, withoutOriginal("u1", 3, QCryptographicHash::hash("other", QCryptographicHash::Sha256)));
    });

    // The record set goes on afterwards.
    rs.AddNew();
    rs.setField("Subject", "after");
    rs.Update([&](qint64 id) {
        sources.record(id, withoutOriginal("u3", 5, QCryptographicHash::hash("three", QCryptographicHash::Sha256)));
    });
    withRawDb(path, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT m.Subject, s.UniqueID FROM Messages m"
                       " LEFT JOIN MessageSources s ON s.MessageID = m.ID ORDER BY m.ID"));
        QCOMPARE(rowsOf(q), (QStringList{"stored/u1", "other bytes/NULL", "after/u3"}));
        QVERIFY(q.exec("SELECT Host, Port, Login, ListSize, Sha256, ArchivedAt FROM MessageSources"
                       " WHERE UniqueID = 'u1'") && q.next());
        QCOMPARE(q.value(0).toString(), QString("pop.example"));
        QCOMPARE(q.value(1).toInt(), 110);
        QCOMPARE(q.value(2).toString(), QString("bob"));
        QCOMPARE(q.value(3).toLongLong(), qint64(3));
        QCOMPARE(q.value(4).toString(), QString::fromLatin1(hash1.toHex()));
        QVERIFY(QDateTime::fromString(q.value(5).toString(), Qt::ISODate).isValid());
    });
}

void TestArchiveStore::sourceLookups()
{
    ENGINE_ARCHIVE(archive);
    const QString path = archive.location;
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(PassSource);
    dc.Refresh();
    MessageSources bob(dc.database(), "pop.example", 110, "bob");
    MessageSources otherPort(dc.database(), "pop.example", 995, "bob");
    MessageSources alice(dc.database(), "pop.example", 110, "alice");
    MessageSources bobUpper(dc.database(), "POP.Example", 110, "bob");
    const QByteArray h1 = QCryptographicHash::hash("1", QCryptographicHash::Sha256);
    const QByteArray h2 = QCryptographicHash::hash("2", QCryptographicHash::Sha256);
    const QByteArray h3 = QCryptographicHash::hash("3", QCryptographicHash::Sha256);
    Recordset &rs = dc.recordset();
    auto store = [&](MessageSources &account, const QString &uid, qint64 size, const QByteArray &h) {
        rs.AddNew();
        rs.setField("Subject", uid);
        rs.Update([&](qint64 id) { account.record(id, withoutOriginal(uid, size, h)); });
    };
    store(bob, "A", 100, h1);
    store(bob, "", -1, h2);        // no unique-id, no size
    store(bob, "A", 120, h3);      // the server gave A to other bytes: kept without it

    QVERIFY(bob.hasUniqueId("A", 100));
    QVERIFY(!bob.hasUniqueId("A", 120));   // another size: not the same message
    QVERIFY(!bob.hasUniqueId("A", -1));
    QVERIFY(!bob.hasUniqueId("", -1));
    QVERIFY(!bob.hasUniqueId("B", 100));
    QVERIFY(bob.hasHash(h1) && bob.hasHash(h2) && bob.hasHash(h3));
    // The host name in another letter case is the same account.
    QVERIFY(bobUpper.hasUniqueId("A", 100) && bobUpper.hasHash(h2));
    // Another account (another port or login) has none of them.
    QVERIFY(!otherPort.hasUniqueId("A", 100) && !otherPort.hasHash(h1));
    QVERIFY(!alice.hasUniqueId("A", 100) && !alice.hasHash(h1));
    // The same unique-id and bytes may be stored once for another account.
    store(alice, "A", 100, h1);
    QVERIFY(alice.hasUniqueId("A", 100));
    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT UniqueID, ListSize FROM MessageSources ORDER BY MessageID"));
        QCOMPARE(rowsOf(q), (QStringList{"A/100", "NULL/NULL", "NULL/120", "A/100"}));
    });
}

void TestArchiveStore::rollbackJournalArchiveSwitchesToWal()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("other.db");
    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("CREATE TABLE Messages (ID INTEGER PRIMARY KEY AUTOINCREMENT, MailTo TEXT,"
                       " MailFrom TEXT, MailCC TEXT, Subject TEXT, MessageHeader TEXT, Category TEXT,"
                       " DomainTo TEXT, DomainFrom TEXT, MessageBody TEXT, MessageRecvDate TEXT,"
                       " MessageSendDate TEXT, ReturnPath TEXT, Attachment TEXT, RecvDate TEXT)"));
    });
    {
        DataControl dc;
        dc.setDatabaseName(path);
        dc.setRecordSource(PassSource);
        dc.Refresh();
        QVERIFY(!dc.walMode());
        QVERIFY(dc.switchToWal());
        QVERIFY(dc.walMode());
        MessageSources sources(dc.database(), "h", 1, "l");
        sources.ensureTable();
        sources.ensureTable();   // a second time changes nothing
        Recordset &rs = dc.recordset();
        rs.AddNew();
        rs.setField("Subject", "in wal");
        rs.Update([&](qint64 id) { sources.record(id, withoutOriginal("u", 1, QByteArray(32, 'x'))); });
        dc.syncCommitted();
    }
    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("PRAGMA journal_mode") && q.next());
        QCOMPARE(q.value(0).toString(), QString("wal"));
        QVERIFY(q.exec("SELECT count(*) FROM MessageSources") && q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    });

    // A read-only archive stays as it is, and says so.
    if (::geteuid() != 0) {
        const QString ro = dir.filePath("ro.db");
        withRawDb(ro, [](QSqlDatabase &db) {
            QSqlQuery q(db);
            QVERIFY(q.exec("CREATE TABLE Messages (ID INTEGER PRIMARY KEY, Subject TEXT, MailTo TEXT,"
                           " MailFrom TEXT, MailCC TEXT, MessageHeader TEXT, Category TEXT, DomainTo TEXT,"
                           " DomainFrom TEXT, MessageBody TEXT, MessageRecvDate TEXT, MessageSendDate TEXT,"
                           " ReturnPath TEXT, Attachment TEXT, RecvDate TEXT)"));
        });
        QVERIFY(QFile::setPermissions(ro, QFile::ReadOwner));
        DataControl dc;
        dc.setDatabaseName(ro);
        dc.setRecordSource(PassSource);
        dc.Refresh();
        QVERIFY(!dc.switchToWal());
        QVERIFY(!dc.walMode());
    }
}

void TestArchiveStore::newArchivesHaveLargePagesExistingOnesKeepTheirs()
{
    QTemporaryDir dir;
    auto pragma = [](const QString &path, const QString &name) {
        QString value;
        withRawDb(path, [&](QSqlDatabase &db) {
            QSqlQuery q(db);
            QVERIFY2(q.exec("PRAGMA " + name) && q.next(), qPrintable(q.lastError().text()));
            value = q.value(0).toString();
        });
        return value;
    };
    const QString made = newArchive(dir);
    QVERIFY(!made.isEmpty());
    QCOMPARE(pragma(made, "page_size"), QString("32768"));
    QCOMPARE(pragma(made, "journal_mode"), QString("wal"));
    QCOMPARE(pragma(made, "integrity_check"), QString("ok"));

    // An archive made by another tool, with SQLite's default pages: written
    // through the data control, its pages stay as they were.
    const QString other = dir.filePath("other.db");
    withRawDb(other, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("PRAGMA page_size = 4096"));
        QVERIFY(q.exec("CREATE TABLE Messages (ID INTEGER PRIMARY KEY AUTOINCREMENT, MailTo TEXT,"
                       " MailFrom TEXT, MailCC TEXT, Subject TEXT, MessageHeader TEXT, Category TEXT,"
                       " DomainTo TEXT, DomainFrom TEXT, MessageBody TEXT, MessageRecvDate TEXT,"
                       " MessageSendDate TEXT, ReturnPath TEXT, Attachment TEXT, RecvDate TEXT)"));
    });
    {
        DataControl dc;
        dc.setDatabaseName(other);
        dc.setRecordSource(PassSource);
        dc.Refresh();
        QVERIFY(dc.switchToWal());
        MessageSources sources(dc.database(), "h", 1, "l");
        sources.ensureTable();
        Recordset &rs = dc.recordset();
        rs.AddNew();
        rs.setField("Subject", "kept pages");
        rs.Update([&](qint64 id) { sources.record(id, withoutOriginal("u", 1, QByteArray(32, 'k'))); });
        dc.syncCommitted();
    }
    QCOMPARE(pragma(other, "page_size"), QString("4096"));
    QCOMPARE(pragma(other, "integrity_check"), QString("ok"));
}

void TestArchiveStore::checkpointsHeldUntilAsked()
{
    QTemporaryDir dir;
    const QString path = newArchive(dir);
    QVERIFY(!path.isEmpty());
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(PassSource);
    dc.holdCheckpoints(true);
    dc.Refresh();
    QVERIFY(dc.walMode());
    auto autoCheckpoint = [&dc] {
        QSqlQuery q(dc.database());
        return q.exec("PRAGMA wal_autocheckpoint") && q.next() ? q.value(0).toInt() : -1;
    };
    QCOMPARE(autoCheckpoint(), 0);
    const qint64 fileBefore = QFileInfo(path).size();
    Recordset &rs = dc.recordset();
    for (int i = 0; i < 20; ++i) {
        rs.AddNew();
        rs.setField("Subject", QString("held %1").arg(i));
        rs.setField("MessageBody", QString(200000, QChar('a' + i % 26)));
        rs.Update();
    }
    dc.syncCommitted();
    // The rows are in the log only, synced; the file has not grown.
    QCOMPARE(QFileInfo(path).size(), fileBefore);
    QVERIFY(dc.walBytes() > 20 * 200000);
    dc.checkpoint();
    QVERIFY2(QFileInfo(path).size() > fileBefore + 20 * 200000,
             qPrintable(QString::number(QFileInfo(path).size())));
    // Let go: commits copy the log again past its bound (64 MB of pages).
    dc.holdCheckpoints(false);
    QCOMPARE(autoCheckpoint(), int((qint64(64) << 20) / 32768));
}

void TestArchiveStore::syncProvesTheArchiveFile_data()
{
    // How the archive is reached ("link": a symbolic link beside the file),
    // what happens to it after a row was committed, and what syncCommitted()
    // then says (-1: nothing, the log beside the real file synced).
    // `setAside`: the log SQLite leaves behind a file that is gone is
    // renamed once the connection is closed, so that it is never applied
    // to the file now at the path; the log of a file still there stays.
    QTest::addColumn<bool>("throughLink");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("setAside");
    QTest::newRow("the file itself") << false << "" << -1 << false;
    QTest::newRow("through a symbolic link") << true << "" << -1 << false;
    QTest::newRow("file removed") << false << "remove" << int(ArchiveFileChanged::Kind::Removed) << true;
    QTest::newRow("another archive renamed over it")
        << false << "rename over" << int(ArchiveFileChanged::Kind::Replaced) << true;
    QTest::newRow("the link's target renamed over")
        << true << "rename over" << int(ArchiveFileChanged::Kind::Replaced) << true;
    QTest::newRow("the link pointed at another archive")
        << true << "relink" << int(ArchiveFileChanged::Kind::Replaced) << false;
    QTest::newRow("write-ahead log removed")
        << false << "remove log" << int(ArchiveFileChanged::Kind::LogRemoved) << false;
}

void TestArchiveStore::syncProvesTheArchiveFile()
{
    QFETCH(bool, throughLink);
    QFETCH(QString, fault);
    QFETCH(int, kind);
    QFETCH(bool, setAside);
    QTemporaryDir dir;
    const QString target = newArchive(dir, "target.mdb");
    const QString other = newArchive(dir, "other.mdb");
    QVERIFY(!target.isEmpty() && !other.isEmpty());
    const QString link = dir.filePath("link.mdb");
    QVERIFY(QFile::link("target.mdb", link));
    const QString path = throughLink ? link : target;

    auto control = std::make_unique<DataControl>();
    DataControl &dc = *control;
    dc.setDatabaseName(path);
    dc.setRecordSource(PassSource);
    dc.Refresh();
    QVERIFY(dc.walMode());
    const QString real = QFileInfo(target).canonicalFilePath();
    QCOMPARE(dc.archiveFileName(), real);
    Recordset &rs = dc.recordset();
    rs.AddNew();
    rs.setField("Subject", "committed");
    rs.Update();
    // SQLite's log is beside the file it opened, never beside the link.
    QVERIFY(QFileInfo::exists(real + "-wal"));
    QVERIFY(!QFileInfo::exists(link + "-wal"));

    if (fault == "remove") {
        QVERIFY(QFile::remove(target));
    } else if (fault == "rename over") {
        QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(target).constData()), 0);
    } else if (fault == "relink") {
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link("other.mdb", link));
    } else if (fault == "remove log") {
        QVERIFY(QFile::remove(target + "-wal"));
    }

    if (kind < 0) {
        dc.syncCommitted();
        QCOMPARE(dc.lastSyncedLog(), real + "-wal");
        return;
    }
    try {
        dc.syncCommitted();
        QFAIL("the sync went through although the archive file changed");
    } catch (const ArchiveFileChanged &e) {
        QCOMPARE(int(e.kind()), kind);
        const QString named = kind == int(ArchiveFileChanged::Kind::LogRemoved) ? real + "-wal"
                                                                                 : QFileInfo(path).absoluteFilePath();
        QCOMPARE(e.path(), named);
        QVERIFY2(e.message().contains(named), qPrintable(e.message()));
    }
    control.reset();
    QCOMPARE(QFileInfo::exists(real + "-wal.orphaned"), setAside);
    if (setAside)
        QVERIFY(!QFileInfo::exists(real + "-wal"));
    // Whatever file is at the path now opens with its own rows only.
    if (fault == "rename over" || fault == "relink") {
        withRawDb(path, [](QSqlDatabase &db) {
            QSqlQuery q(db);
            QVERIFY(q.exec("SELECT count(*) FROM Messages") && q.next());
            QCOMPARE(q.value(0).toInt(), 0);
        });
    }
}

void TestArchiveStore::chainLinksFollowEachOther()
{
    ENGINE_ARCHIVE(archive);
    const QString path = archive.location;
    DataControl dc;
    dc.setDatabaseName(path);
    dc.setRecordSource(PassSource);
    dc.Refresh();
    MessageSources bob(dc.database(), "pop.example", 110, "bob");
    MessageSources alice(dc.database(), "mail.example", 995, "alice");
    Recordset &rs = dc.recordset();
    const QByteArray h1 = QCryptographicHash::hash("1", QCryptographicHash::Sha256);
    const QByteArray h2 = QCryptographicHash::hash("2", QCryptographicHash::Sha256);
    auto store = [&](MessageSources &account, const SourceRecord &r) {
        rs.AddNew();
        rs.setField("Subject", r.uid);
        rs.Update([&](qint64 id) { account.record(id, r); });
    };
    store(bob, withoutOriginal("A", 10, h1));
    store(alice, withoutOriginal("", -1, h2));
    store(bob, withoutOriginal("B", 20, h2));

    // hasHashAnyAccount looks past the account; hasHash does not.
    QVERIFY(bob.hasHashAnyAccount(h2) && alice.hasHashAnyAccount(h1));
    QVERIFY(!alice.hasHash(h1));
    QVERIFY(!bob.hasHashAnyAccount(QCryptographicHash::hash("3", QCryptographicHash::Sha256)));

    // Each link recomputes from the one before it and the row's own fields;
    // the head holds the last one.
    withRawDb(path, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT MessageID, Host, Port, Login, UniqueID, ListSize, Sha256, ArchivedAt, ChainHash"
                       " FROM MessageSources ORDER BY RecordID"));
        QByteArray previous(32, '\0');
        int links = 0;
        while (q.next()) {
            ChainFields f{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toLongLong(),
                          q.value(3).toString(), {}, {}, q.value(6).toString(), q.value(7).toString()};
            if (!q.value(4).isNull())
                f.uniqueId = q.value(4).toString();
            if (!q.value(5).isNull())
                f.listSize = q.value(5).toLongLong();
            const QByteArray link = chainLinkHash(previous, f);
            QCOMPARE(q.value(8).toString(), QString::fromLatin1(link.toHex()));
            previous = link;
            ++links;
        }
        QCOMPARE(links, 3);
        QVERIFY(q.exec("SELECT Head, Length, LastMessageID FROM ArchiveChain") && q.next());
        QCOMPARE(q.value(0).toString(), QString::fromLatin1(previous.toHex()));
        QCOMPARE(q.value(1).toInt(), 3);
        QCOMPARE(q.value(2).toInt(), 3);
        QVERIFY(!q.next());
    });
}

void TestArchiveStore::chainEncodingTellsFieldsApart_data()
{
    // Pairs of records that plain concatenation of their fields would
    // confuse: each must give another link.
    QTest::addColumn<ChainFields>("a");
    QTest::addColumn<ChainFields>("b");
    const ChainFields base{7, "pop.example", 110, "bob", QString("u1"), qint64(42), QString(64, 'a'),
                           "2026-01-01T00:00:00Z"};
    ChainFields b = base;
    ChainFields a = base;
    a.host = "pop.exampleb";
    a.login = "ob";
    QTest::newRow("a letter moved from login to host") << a << base;
    a = base;
    a.uniqueId.reset();
    b.uniqueId = QString();
    QTest::newRow("no unique-id against an empty one") << a << b;
    a = base;
    b = base;
    a.listSize.reset();
    b.listSize = 0;
    QTest::newRow("no size against size 0") << a << b;
    a = base;
    a.messageId = 8;
    QTest::newRow("another message ID") << a << base;
    a = base;
    a.archivedAt = "2026-01-01T00:00:01Z";
    QTest::newRow("another time") << a << base;
}

void TestArchiveStore::chainEncodingTellsFieldsApart()
{
    QFETCH(ChainFields, a);
    QFETCH(ChainFields, b);
    const QByteArray zero(32, '\0');
    QVERIFY(chainLinkHash(zero, a) != chainLinkHash(zero, b));
    // The previous link is part of it too.
    QVERIFY(chainLinkHash(zero, a) != chainLinkHash(QByteArray(31, '\0') + '\1', a));
    QCOMPARE(chainLinkHash(zero, a).size(), 32);
}

QTEST_GUILESS_MAIN(TestArchiveStore)
#include "tst_archivestore.moc"

void TestArchiveStore::locationsAreRead_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("display");   // empty: refused
    QTest::addColumn<QString>("errorPart");
    QTest::newRow("a file") << "/var/mail/archive.mdb" << "/var/mail/archive.mdb" << "";
    QTest::newRow("a URL") << "postgresql://arch@db.example:6543/mail" << "arch@db.example:6543/mail" << "";
    QTest::newRow("the short scheme, the default port")
        << "postgres://arch@db.example/mail?sslmode=verify-full" << "arch@db.example:5432/mail" << "";
    QTest::newRow("a socket folder") << "postgresql://arch@%2Frun%2Fpostgresql/mail"
                                     << "arch@/run/postgresql:5432/mail" << "";
    QTest::newRow("an IPv6 address") << "postgresql://arch@[::1]:5433/mail" << "arch@::1:5433/mail" << "";
    QTest::newRow("a password in the user part") << "postgresql://arch:s3cret@db.example/mail" << ""
                                                 << "holds a password";
    QTest::newRow("a password parameter") << "postgresql://arch@db.example/mail?password=s3cret" << ""
                                          << "holds a password";
    QTest::newRow("no database") << "postgresql://arch@db.example:5432/" << "" << "names no database";
    QTest::newRow("a bad port") << "postgresql://arch@db.example:99999/mail" << "" << "port";
    QTest::newRow("an unknown parameter") << "postgresql://arch@db.example/mail?options=-c%20x%3Dy" << ""
                                          << "\"options\"";
    QTest::newRow("a value that would add a parameter") << "postgresql://arch@db.example/mail?sslmode=require%20host%3Devil"
                                                        << "" << "spaces";
    QTest::newRow("nothing") << "  " << "" << "No archive";
}

void TestArchiveStore::locationsAreRead()
{
    QFETCH(QString, text);
    QFETCH(QString, display);
    QFETCH(QString, errorPart);
    QString error;
    const auto location = parseArchiveLocation(text, &error);
    if (display.isEmpty()) {
        QVERIFY(!location);
        QVERIFY2(error.contains(errorPart), qPrintable(error));
        QVERIFY2(!error.contains("s3cret"), qPrintable(error));   // never repeated back
        return;
    }
    QVERIFY2(location, qPrintable(error));
    QCOMPARE(location->displayName(), display);
    QCOMPARE(location->isPostgres(), isArchiveUrl(text));
}

void TestArchiveStore::postgresArchiveIsCreatedOnceAndOpenedWithoutAPasswordInTheUrl()
{
    const auto server = TestServices::postgres();
    if (!server)
        QSKIP("no PostgreSQL test cluster (run the tests through test.sh)");
    QString error;
    const QString url = TestServices::createDatabase(*server, QStringLiteral("create"), &error);
    QVERIFY2(!url.isEmpty(), qPrintable(error));
    QVERIFY2(createArchive(url, &error), qPrintable(error));
    // A second creation finds the Messages table and leaves everything as
    // it is.
    withRawDb(url, [](QSqlDatabase &db) {
        QVERIFY(QSqlQuery(db).exec("INSERT INTO Messages (Subject) VALUES ('kept')"));
    });
    QVERIFY(!createArchive(url, &error));
    QVERIFY2(error.contains("already holds a Messages table"), qPrintable(error));
    withRawDb(url, [](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT Subject FROM Messages"));
        QCOMPARE(rowsOf(q), QStringList{"kept"});
        // The same columns as in a file, in lower case.
        QVERIFY(q.exec("SELECT column_name FROM information_schema.columns WHERE table_name = 'messages'"
                       " ORDER BY ordinal_position"));
        QCOMPARE(rowsOf(q).join(','), QStringLiteral("id,mailto,mailfrom,mailcc,subject,messageheader,category,"
                                                     "domainto,domainfrom,messagebody,messagerecvdate,"
                                                     "messagesenddate,returnpath,attachment,recvdate"));
    });
    // A database that is not there is named in the error.
    const QString missing = url.section('/', 0, -2) + "/no_such_database";
    QVERIFY(!createArchive(missing, &error));
    QVERIFY2(error.contains("no_such_database"), qPrintable(error));

    // The password over TCP: from the pgpass file the tests' environment
    // names, else from the password source (the keyring), never the URL.
    const QByteArray passFile = qgetenv("PGPASSFILE");
    qunsetenv("PGPASSFILE");
    QSqlDatabase db = openArchiveConnection(url, "no-password", &error);
    QVERIFY(!db.isOpen());
    QVERIFY2(error.contains("password", Qt::CaseInsensitive), qPrintable(error));
    setArchivePasswordSource([&](const ArchiveLocation &l) {
        return l.database == url.section('/', -1) ? server->password : QString();
    });
    db = openArchiveConnection(url, "keyring-password", &error);
    QVERIFY2(db.isOpen(), qPrintable(error));
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("keyring-password");
    setArchivePasswordSource({});
    if (!passFile.isEmpty())
        qputenv("PGPASSFILE", passFile);
    QVERIFY(!openArchiveConnection(QString(url).replace("ordenix@", "ordenix:x@"), "url-password", &error).isOpen());
    QVERIFY2(error.contains("holds a password"), qPrintable(error));
}

// PostgreSQL's text cannot hold U+0000: such a value is stored with U+FFFD
// in its place instead of failing the row (and with it the whole check).
void TestArchiveStore::postgresTextsWithoutNulCharacters()
{
    const auto server = TestServices::postgres();
    if (!server)
        QSKIP("no PostgreSQL test cluster (run the tests through test.sh)");
    TestArchive archive(QStringLiteral("postgresql"));
    QVERIFY2(!archive.location.isEmpty(), qPrintable(archive.error));
    QString large(1 << 20 | 7, QLatin1Char('x'));
    large[5] = QChar(0);
    {
        DataControl dc;
        dc.setDatabaseName(archive.location);
        dc.setRecordSource(PassSource);
        dc.Refresh();
        Recordset &rs = dc.recordset();
        rs.AddNew();
        rs.setField("Subject", QString::fromUtf16(u"a\u0000b", 3));
        rs.setField("MessageBody", large);
        rs.Update();
        QCOMPARE(rs.lastInsertId(), qint64(1));
    }
    withRawDb(archive.location, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT Subject, length(MessageBody), strpos(MessageBody, U&'\\FFFD') FROM Messages"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QString::fromUtf16(u"a\uFFFDb"));
        QCOMPARE(q.value(1).toLongLong(), qint64(large.size()));
        QCOMPARE(q.value(2).toInt(), 6);
    });
}
