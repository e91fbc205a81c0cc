// `ordenix-server --create-archive PATH` as an installer runs it.
#include "store/ArchiveDatabase.h"

#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

class TestArchiveCli : public QObject
{
    Q_OBJECT
private slots:
    void createThenRefuse();
};

void TestArchiveCli::createThenRefuse()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("cozarvo.mdb");
    // A crash gives -1, and a process that has not ended within the default wait gives -2. The
    // later check for a positive code therefore accepts only an orderly exit with an error.
    auto run = [&](QByteArray *err) {
        QProcess p;
        p.start(ORDENIX_SERVER_BINARY, {"--create-archive", path});
        if (!p.waitForFinished())
            return -2;
        *err = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };

    QByteArray err;
    QCOMPARE(run(&err), 0);
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(path, "cli", &error);
        QVERIFY2(db.isOpen(), qPrintable(error));
        QSqlQuery q(db);
        // The row sets this archive apart from a new one, so a second run that replaced the file
        // would show in the byte comparison.
        QVERIFY(q.exec("INSERT INTO Messages (Subject) VALUES ('kept')"));
    }
    // Qt wants all database and query objects of a connection gone before it is removed; the end
    // of the block sees to that.
    QSqlDatabase::removeDatabase("cli");

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();

    const int second = run(&err);
    QVERIFY(second > 0);
    QVERIFY2(err.contains(QFile::encodeName(path)), err.constData());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

QTEST_GUILESS_MAIN(TestArchiveCli)
#include "tst_archive_cli.moc"
