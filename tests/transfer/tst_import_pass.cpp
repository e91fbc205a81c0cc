// An import makes the rows a check makes: the corpus served by the scripted
// POP3 server and archived by the real cycle, and the same corpus imported,
// give the same Messages rows (every column but ID) and the same hashes.
#include "../app/tst_archive_common.h"
#include "FakePop3Server.h"
#include "TransferCorpus.h"

#include "transfer/Import.h"
#include "transfer/MailText.h"

#include <QTemporaryDir>
#include <QtTest>

class TestImportPass : public QObject
{
    Q_OBJECT

private slots:
    void sameRowsAsThePass()
    {
        QTemporaryDir dir;
        const QString passArchive = dir.filePath(QStringLiteral("pass.db"));
        const QString importArchive = dir.filePath(QStringLiteral("import.db"));
        QCOMPARE(createArchiveCommand(passArchive), 0);
        QCOMPARE(createArchiveCommand(importArchive), 0);

        // The server holds each message with CR LF line ends, as the import
        // makes them.
        QList<QByteArray> served;
        for (const QByteArray &m : TransferCorpus::messages())
            served << MailText::toCrlf(m);
        FakePop3Server server;
        QVERIFY(server.listen());
        server.setMessages(served);
        RecordingView view;
        ArchiveCycle cycle(view);
        cycle.databasePath = [&] { return passArchive; };
        cycle.allowUnencryptedLogin = [] { return true; };
        QVERIFY2(runCheck(cycle, QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("user"),
                          QStringLiteral("secret")),
                 qPrintable(view.log));

        const QString corpus = dir.filePath(QStringLiteral("corpus"));
        QVERIFY(TransferCorpus::writeMaildir(corpus));
        Importer importer(importArchive, qint64(1) << 28);
        QString error;
        QVERIFY2(importer.open(&error), qPrintable(error));
        importer.importPath(corpus);
        importer.finish();
        QCOMPARE(importer.counts().imported, served.size());

        const QList<Row> byPass = readRows(passArchive);
        const QList<Row> byImport = readRows(importArchive);
        QCOMPARE(byPass.size(), served.size());
        QCOMPARE(byImport.size(), served.size());
        for (qsizetype i = 0; i < byPass.size(); ++i) {
            QString why;
            QVERIFY2(rowMatches(byImport[i], byPass[i], &why),
                     qPrintable(QStringLiteral("message %1: %2").arg(i + 1).arg(why)));
        }
        QCOMPARE(TransferCorpus::rows(importArchive, TransferCorpus::Hashes),
                 TransferCorpus::rows(passArchive, TransferCorpus::Hashes));
    }
};

QTEST_GUILESS_MAIN(TestImportPass)
#include "tst_import_pass.moc"
