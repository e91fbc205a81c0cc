#pragma once
// A new archive of the engine a test row names ("sqlite" or "postgresql"):
// a file in a folder of its own, or a database of its own in the test
// cluster, made by createArchive() and open through the code under test on
// a connection of the test's own. `skipped` without a PostgreSQL cluster;
// `db` not open (and `error` saying why) when it could not be made.
#include "TestServices.h"
#include "store/ArchiveDatabase.h"

#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

struct EngineArchive
{
    // `prefix` names the PostgreSQL database and the connection.
    EngineArchive(const QString &engine, const QString &prefix)
    {
        static int serial = 0;
        name = QStringLiteral("%1-%2").arg(prefix).arg(++serial);
        if (engine == QLatin1String("sqlite")) {
            location = dir.filePath(QStringLiteral("archive.db"));
        } else {
            const auto server = TestServices::postgres();
            if (!server) {
                skipped = true;
                return;
            }
            location = TestServices::createDatabase(*server, prefix, &error);
            if (location.isEmpty())
                return;
        }
        if (!createArchive(location, &error)) {
            location.clear();
            return;
        }
        db = openArchiveConnection(location, name, &error);
    }
    ~EngineArchive()
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    EngineArchive(const EngineArchive &) = delete;
    EngineArchive &operator=(const EngineArchive &) = delete;

    // The test rows of both engines (a column "engine").
    static void rows()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    QTemporaryDir dir;
    QString name;
    QString location;
    QString error;
    QSqlDatabase db;
    bool skipped = false;
};

// In a test of a row of EngineArchive::rows(): `var`, the archive of the
// row's engine (of type `Type`, EngineArchive or one made from it); skips
// without a PostgreSQL cluster.
#define ENGINE_ARCHIVE_OF(Type, var)                                               \
    QFETCH(QString, engine);                                                       \
    Type var(engine);                                                              \
    if (var.skipped)                                                               \
        QSKIP("no PostgreSQL test cluster (run the tests through run-tests.sh)"); \
    QVERIFY2(var.db.isOpen(), qPrintable(var.error))
