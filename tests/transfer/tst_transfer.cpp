// Import and export against real archives: the round trip through each
// format keeps every row and every hash, a rerun adds nothing, bad input is
// refused one file or message at a time, and the export's selection,
// rebuilt messages and refusal to overwrite.
#include "TransferCorpus.h"

#include "common/Compression.h"
#include "store/ArchiveDatabase.h"
#include "transfer/Export.h"
#include "transfer/Import.h"
#include "transfer/MailFiles.h"

#include <QSqlError>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Two kinds of trouble are kept apart: problems holds the lines about single files or messages
// that were passed over, failure what stopped the run as a whole. Bad input should fill only the
// first.
struct ImportRun {
    ImportCounts counts;
    QString problems;   // what went to the error stream
    QString failure;
};

// Runs one import from open to finish. The default limit of 256 MB is far above the size of the
// test messages, so only a test that passes its own max meets it.
ImportRun importInto(const QString &archive, const QStringList &paths, qint64 max = qint64(1) << 28)
{
    ImportRun r;
    FILE *err = std::tmpfile();
    {
        // The importer holds the pointer err, so the block ends its life before the stream is
        // rewound, read and closed. Anything it still writes while being destroyed is caught too.
        Importer imp(archive, max, err);
        QString error;
        if (!imp.open(&error)) {
            r.failure = error;
        } else {
            // An exception leaves the remaining paths and finish() undone and becomes the failure
            // text, so the calling test can report it with its own comparison.
            try {
                for (const QString &p : paths)
                    imp.importPath(p);
                imp.finish();
            } catch (const std::exception &e) {
                r.failure = QString::fromLocal8Bit(e.what());
            }
        }
        // Taken while the importer still exists, and after a failure as well, so the counts show
        // how far the run got.
        r.counts = imp.counts();
    }
    // C requires a repositioning between writing to a stream and reading from it. This also
    // flushes what was written and moves back to the start.
    std::rewind(err);
    QByteArray text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err)) > 0)
        text.append(buf, qsizetype(n));
    std::fclose(err);
    r.problems = QString::fromLocal8Bit(text);
    return r;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    // A short write counts as a failure too. The file is closed when f goes out of scope, so its
    // bytes are on hand for whoever opens the path next.
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace

// The tests share one temporary folder and the corpus in it, which they only read. Each test makes
// its archives under names of its own, so the order in which they run does not matter.
class TestTransfer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    qint64 m_corpusSize = 0;

    // Removing the old file lets the rows of one test use the same name and still start with an
    // empty archive. A null string tells the caller that the archive could not be made.
    QString newArchive(const QString &name)
    {
        const QString path = m_dir.filePath(name);
        QFile::remove(path);
        return createArchiveCommand(path) == 0 ? path : QString();
    }

private slots:
    // Qt Test calls this once before the other tests and runs none of them if it fails, so they
    // can rely on the corpus folder and on m_corpusSize.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_corpusSize = TransferCorpus::messages().size();
        QVERIFY(TransferCorpus::writeMaildir(m_dir.filePath(QStringLiteral("corpus"))));
    }

    void roundTrip_data()
    {
        QTest::addColumn<ExportOptions::Format>("format");
        QTest::newRow("mbox") << ExportOptions::Format::Mbox;
        QTest::newRow("maildir") << ExportOptions::Format::Maildir;
        QTest::newRow("eml") << ExportOptions::Format::Eml;
    }
    // Corpus -> archive A -> export -> fresh archive B: the same rows (every
    // column but ID; RecvDate is the message's own date, so it matches too)
    // and the same hashes. Importing the export into A again adds nothing.
    void roundTrip()
    {
        QFETCH(ExportOptions::Format, format);
        // The row name becomes part of the paths, which keeps the three formats from meeting each
        // other's archives and output.
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString a = newArchive(tag + QStringLiteral("-a.db"));
        const QString b = newArchive(tag + QStringLiteral("-b.db"));
        QVERIFY(!a.isEmpty() && !b.isEmpty());

        const ImportRun first = importInto(a, {m_dir.filePath(QStringLiteral("corpus"))});
        QCOMPARE(first.failure, QString());
        QCOMPARE(first.problems, QString());
        QCOMPARE(first.counts.imported, m_corpusSize);

        ExportOptions o;
        o.format = format;
        // Neither level exists yet, so the export has to make the outer folder as well, and the
        // mode of that one is checked too. For mbox "deeper" is the file itself.
        o.dest = m_dir.filePath(tag + QStringLiteral("-out/deeper"));
        ExportCounts ec;
        QString error;
        // Whatever the umask, what the export makes is its owner's alone.
        const mode_t umaskBefore = ::umask(0);
        // The result is kept and checked only after the umask is back, because a failing QVERIFY2
        // leaves the function at once and would leave the whole process with a umask of 0.
        const bool exported = exportArchive(a, o, &ec, &error, stderr, false);
        ::umask(umaskBefore);
        QVERIFY2(exported, qPrintable(error));
        QCOMPARE(ec.exported, m_corpusSize);
        QCOMPARE(ec.reconstructed, 0);
        QStringList made{m_dir.filePath(tag + QStringLiteral("-out")), o.dest};
        // Starts from the two known paths and adds all that lies below, hidden entries included.
        // An mbox is a single file with nothing below it, which is why only that format may end
        // with just two paths.
        for (QDirIterator it(o.dest, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();)
            made << it.next();
        QVERIFY(made.size() > 2 || format == ExportOptions::Format::Mbox);
        for (const QString &path : made) {
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
            // With a umask of 0 the mode bits are those the export asked for itself: 0700 for
            // folders and 0600 for files. The mask 0777 takes the file type out of the comparison.
            QVERIFY2((st.st_mode & 0777) == (S_ISDIR(st.st_mode) ? 0700u : 0600u),
                     qPrintable(QStringLiteral("%1: %2").arg(path).arg(st.st_mode & 0777, 0, 8)));
        }

        const ImportRun second = importInto(b, {o.dest});
        QCOMPARE(second.problems, QString());
        QCOMPARE(second.counts.imported, m_corpusSize);

        const QStringList rowsA = TransferCorpus::rows(a, TransferCorpus::AllButId);
        const QStringList rowsB = TransferCorpus::rows(b, TransferCorpus::AllButId);
        // Checked before the rows are compared, since two empty results would be equal as well.
        // The loop then names the first row that differs, and value(i) gives an empty string where
        // B has fewer rows.
        QCOMPARE(rowsA.size(), m_corpusSize);
        for (qsizetype i = 0; i < rowsA.size(); ++i)
            QCOMPARE(rowsB.value(i), rowsA[i]);
        const QStringList hashesA = TransferCorpus::rows(a, TransferCorpus::Hashes);
        QCOMPARE(hashesA.size(), m_corpusSize);
        QCOMPARE(TransferCorpus::rows(b, TransferCorpus::Hashes), hashesA);

        // Each message is met twice here, once in the exported form and once in the corpus, so
        // present is twice the corpus size. The exported form has to be recognised although its
        // line ends and file names may differ from what was first imported.
        const ImportRun again = importInto(a, {o.dest, m_dir.filePath(QStringLiteral("corpus"))});
        QCOMPARE(again.counts.imported, 0);
        QCOMPARE(again.counts.present, 2 * m_corpusSize);
        QCOMPARE(again.counts.refused, 0);
        QCOMPARE(TransferCorpus::rows(a, QStringLiteral("SELECT count(*) FROM Messages")), QStringList{QString::number(m_corpusSize)});
    }

    // The source record of an import: host "import", port 0, the absolute
    // path given, and the Maildir file's unique name (none for mbox).
    void sourceRecords()
    {
        const QString a = newArchive(QStringLiteral("sources.db"));
        const QString mbox = m_dir.filePath(QStringLiteral("two.mbox"));
        QVERIFY(writeFile(mbox, "From x\nA: 1\n\none\n\nFrom y\nA: 2\n\ntwo\n"));
        // The mbox is then given by a relative name, so the absolute path expected in the record
        // can only come from the import. The current folder belongs to the whole process and stays
        // changed after this test.
        QDir::setCurrent(m_dir.path());
        QCOMPARE(importInto(a, {QStringLiteral("two.mbox"), QStringLiteral("corpus")}).counts.imported, m_corpusSize + 2);
        // The mbox is imported first and holds two messages, so the first three records are those
        // two and the first one of the corpus.
        const QStringList got = TransferCorpus::rows(
            a, QStringLiteral("SELECT Host, Port, Login, UniqueID FROM MessageSources ORDER BY MessageID LIMIT 3"));
        const QString corpus = QFileInfo(m_dir.filePath(QStringLiteral("corpus"))).absoluteFilePath();
        QCOMPARE(got, (QStringList{QStringLiteral("import | 0 | %1 | <NULL>").arg(QFileInfo(mbox).absoluteFilePath()),
                                   QStringLiteral("import | 0 | %1 | <NULL>").arg(QFileInfo(mbox).absoluteFilePath()),
                                   QStringLiteral("import | 0 | %1 | 1700000010.M1P1Q0.corpus").arg(corpus)}));
    }

    void badInput_data()
    {
        // name=content pairs, written first; the content "<fifo>" makes a
        // FIFO, "<link>TARGET" a symbolic link to TARGET.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("paths");        // what is imported
        QTest::addColumn<qint64>("max");
        QTest::addColumn<int>("imported");
        QTest::addColumn<int>("refused");
        QTest::addColumn<QStringList>("problems");     // words each line must hold, in order
        const qint64 big = 1 << 20;
        QTest::newRow("empty file") << QStringList{"e.eml="} << QStringList{"e.eml"} << big << 0 << 1
                                    << QStringList{"e.eml: it is empty"};
        // The NUL is added as a QChar because a string literal turned into a QString would end at
        // it. toLatin1() later makes one byte of each character.
        QTest::newRow("binary file") << QStringList{QStringLiteral("b.bin=\x01\x02") + QChar(0) + QStringLiteral("\x03")}
                                     << QStringList{"b.bin"} << big << 0 << 1 << QStringList{"b.bin: it holds binary data"};
        QTest::newRow("not mail, then good mail")
            << QStringList{"n.txt=Shopping list:\nmilk\n", "g.eml=A: 1\n\ngood\n"}
            << QStringList{"n.txt", "g.eml"} << big << 1 << 1 << QStringList{"n.txt: it is not a mail message"};
        QTest::newRow("truncated mbox: the whole messages are kept")
            << QStringList{"t.mbox=From a\nA: 1\n\none\n\nFrom b\nA: 2\n\ntwo\n\nFrom c\nA: 3\nB: cut"}
            << QStringList{"t.mbox"} << big << 2 << 1 << QStringList{"t.mbox: the file is truncated"};
        // The 300 letters put the first message over the limit of 200. The second one has to be
        // taken all the same, and the problem line gives the number of the message as well as the
        // file.
        QTest::newRow("one message over the limit in an mbox")
            << QStringList{QStringLiteral("l.mbox=From a\nA: 1\n\n%1\n\nFrom b\nA: 2\n\nsmall\n").arg(QString(300, QLatin1Char('x')))}
            << QStringList{"l.mbox"} << qint64(200) << 1 << 1 << QStringList{"l.mbox: message 1 is larger than the limit"};
        QTest::newRow("eml over the limit") << QStringList{QStringLiteral("big.eml=A: 1\n\n") + QString(300, QLatin1Char('x'))}
                                            << QStringList{"big.eml"} << qint64(200) << 0 << 1
                                            << QStringList{"big.eml: it is larger than the limit"};
        QTest::newRow("missing path") << QStringList{} << QStringList{"nowhere.mbox"} << big << 0 << 1
                                      << QStringList{"nowhere.mbox: no such file or folder"};
        QTest::newRow("folder without mail") << QStringList{"folder/readme.txt=hi"} << QStringList{"folder"} << big << 0 << 1
                                             << QStringList{"folder: the folder is no Maildir and holds no .eml files"};
        QTest::newRow("folder of eml with one bad file")
            << QStringList{"emls/1.eml=A: 1\n\none\n", "emls/2.eml=", "emls/3.eml=A: 3\n\nthree\n"}
            << QStringList{"emls"} << big << 2 << 1 << QStringList{"2.eml: it is empty"};
        // Maildir names are unique only while nobody copies files about: the
        // bytes decide what is stored, not the name.
        QTest::newRow("Maildir: other bytes under one unique name")
            << QStringList{"md/cur/1700.M1P1.host:2,S=A: 1\n\none\n", "md/new/1700.M1P1.host=A: 2\n\ntwo\n",
                           "md/new/1701.M2P1.host=A: 3\n\nthree\n"}
            << QStringList{"md"} << big << 3 << 0 << QStringList{};
        // The second file is neither imported nor refused: it is counted as present, since its
        // bytes are already in the archive. It causes no problem line.
        QTest::newRow("Maildir: the same bytes under one unique name")
            << QStringList{"md/cur/1700.M1P1.host:2,S=A: 1\n\none\n", "md/new/1700.M1P1.host=A: 1\n\none\n"}
            << QStringList{"md"} << big << 1 << 0 << QStringList{};
        // Reading /dev/zero would never end, and opening a FIFO that nobody writes to would block,
        // so both have to be recognised before they are read. The good message among them is still
        // imported.
        QTest::newRow("Maildir: a device, a FIFO and a link loop among messages")
            << QStringList{"md/cur/dev:2,S=<link>/dev/zero", "md/cur/fifo:2,S=<fifo>", "md/cur/good:2,S=A: 1\n\ngood\n",
                           "md/new/loop=<link>loop"}
            << QStringList{"md"} << big << 1 << 3
            << QStringList{"dev:2,S: it is a device, not a regular file", "fifo:2,S: it is a FIFO, not a regular file",
                           "loop: it cannot be read: its symbolic links lead round in a loop"};
        QTest::newRow("a FIFO given") << QStringList{"f.mbox=<fifo>"} << QStringList{"f.mbox"} << big << 0 << 1
                                      << QStringList{"f.mbox: it is not a regular file"};
        // The link is called l.mbox and its target is l.mbox, so following it leads back to
        // itself. Such a path exists as a link but not as a file, and the wording differs from
        // that for a missing path.
        QTest::newRow("a link loop given") << QStringList{"l.mbox=<link>l.mbox"} << QStringList{"l.mbox"} << big << 0 << 1
                                           << QStringList{"l.mbox: it is a symbolic link that leads nowhere, or round in a loop"};
        // The file name holds a line end and an escape character. Printed as they are, they could
        // make one problem look like two lines or control the terminal, so they are expected as
        // the visible text \n and \x1b.
        QTest::newRow("a name with a line end prints one line")
            << QStringList{"emls/x\nforged.eml: it is fine\x1b[2J.eml=", "emls/1.eml=A: 1\n\none\n"}
            << QStringList{"emls"} << big << 1 << 1
            << QStringList{"/x\\nforged.eml: it is fine\\x1b[2J.eml: it is empty"};
    }
    void badInput()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, paths);
        QFETCH(qint64, max);
        QFETCH(int, imported);
        QFETCH(int, refused);
        QFETCH(QStringList, problems);
        QTemporaryDir dir;
        for (const QString &f : files) {
            // The name is what stands before the first '=', and the content is all the rest, later
            // '=' signs included. For "e.eml=" the content is empty, which makes an empty file.
            const QString name = f.section(QLatin1Char('='), 0, 0);
            const QString content = f.section(QLatin1Char('='), 1);
            const QString path = dir.filePath(name);
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            if (content == QLatin1String("<fifo>"))
                QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            else if (content.startsWith(QLatin1String("<link>")))
                QVERIFY(QFile::link(content.mid(6), path));
            else
                QVERIFY(writeFile(path, content.toLatin1()));
        }
        const QString a = dir.filePath(QStringLiteral("a.db"));
        QCOMPARE(createArchiveCommand(a), 0);
        QStringList full;
        for (const QString &p : paths)
            full << dir.filePath(p);
        const ImportRun r = importInto(a, full, max);
        // Bad input must be counted and printed but must not end the run, so failure stays empty
        // in every row.
        QCOMPARE(r.failure, QString());
        QCOMPARE(r.counts.imported, imported);
        QCOMPARE(r.counts.refused, refused);
        const QStringList lines = r.problems.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Each refusal has to print exactly one line. The count also guards the loop, which uses
        // the same index for both lists.
        QCOMPARE(lines.size(), problems.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(lines[i].contains(problems[i]), qPrintable(lines[i]));
        QCOMPARE(TransferCorpus::rows(a, QStringLiteral("SELECT count(*) FROM Messages")), QStringList{QString::number(imported)});

        // Run again: everything taken is found, the same is refused.
        const ImportRun again = importInto(a, full, max);
        QCOMPARE(again.failure, QString());
        QCOMPARE(again.counts.imported, 0);
        // What the first run imported or already found is now all present. For the two equal
        // Maildir files the first run gives 1 imported and 1 present, and the second 2 present.
        QCOMPARE(again.counts.present, r.counts.imported + r.counts.present);
        QCOMPARE(again.counts.refused, refused);
        QCOMPARE(TransferCorpus::rows(a, QStringLiteral("SELECT count(*) FROM Messages")), QStringList{QString::number(imported)});
    }

    void exportSelection_data()
    {
        QTest::addColumn<QString>("since");
        QTest::addColumn<QString>("until");
        QTest::addColumn<QString>("ids");
        QTest::addColumn<QStringList>("files");
        // Corpus rows 1..4 carry the dates 2024-01-01 .. 2024-01-04.
        QTest::newRow("ids") << "" << "" << "2,4" << QStringList{"2.eml", "4.eml"};
        // The conditions are combined: the IDs allow rows 1 to 5 and the date leaves 1 and 2. Row
        // 2 is in because the bound is the last second of 2 January, not its first.
        QTest::newRow("until a day: all of it")
            << "" << "2024-01-02" << "1-5" << QStringList{"1.eml", "2.eml"};
        QTest::newRow("since a time") << "2024-01-02 10:00" << "2024-01-04" << "1-4"
                                      << QStringList{"2.eml", "3.eml", "4.eml"};
        // The range has no end and the corpus has 20 messages, so 19 and 20 are written and the
        // numbers after them cause no error.
        QTest::newRow("ids past the last row") << "" << "" << "19-" << QStringList{"19.eml", "20.eml"};
        // An empty selection is no error: the export succeeds with a count of 0 and leaves no
        // files.
        QTest::newRow("nothing selected") << "2030-01-01" << "" << "" << QStringList{};
    }
    void exportSelection()
    {
        QFETCH(QString, since);
        QFETCH(QString, until);
        QFETCH(QString, ids);
        QFETCH(QStringList, files);
        const QString a = newArchive(QStringLiteral("select.db"));
        QCOMPARE(importInto(a, {m_dir.filePath(QStringLiteral("corpus"))}).counts.imported, m_corpusSize);
        // The format is left at its default, which writes one .eml file for each message, named by
        // its ID. The file names therefore show which rows were selected.
        ExportOptions o;
        QString error;
        // An empty text leaves the option unset, which means no bound on that side. It is not
        // passed to the parser, because that refuses an empty bound.
        if (!since.isEmpty())
            QVERIFY(parseDateBound(since, false, &o.since, &error));
        if (!until.isEmpty())
            QVERIFY(parseDateBound(until, true, &o.until, &error));
        if (!ids.isEmpty())
            QVERIFY(parseIdList(ids, &o.ids, &error));
        QTemporaryDir out;
        o.dest = out.filePath(QStringLiteral("eml"));
        ExportCounts c;
        QVERIFY2(exportArchive(a, o, &c, &error, stderr, false), qPrintable(error));
        // Both lists are sorted, so the order in which the files were written does not count, only
        // which ones are there.
        QCOMPARE(QDir(o.dest).entryList(QDir::Files, QDir::Name | QDir::LocaleAware),
                 [&] { QStringList s = files; s.sort(); return s; }());
        QCOMPARE(c.exported, files.size());
        // An exported file is the original, byte for byte (CR LF).
        if (files.contains(QStringLiteral("2.eml")))
            QCOMPARE(readFile(o.dest + QStringLiteral("/2.eml")), MailText_toCrlf(TransferCorpus::messages()[1]));
    }

    // A row archived before originals were kept comes out rebuilt from its
    // columns, marked as such.
    void exportRebuildsRowsWithoutOriginal()
    {
        const QString a = newArchive(QStringLiteral("old.db"));
        {
            // The row goes in through a separate named connection. The block destroys the query
            // and the handle before removeDatabase, which may only be called when nothing uses the
            // connection any more.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            db.setDatabaseName(a);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // Only three columns are filled, and neither an original nor a source record is made.
            // Being the first row of an empty archive it gets ID 1, and the corpus imported
            // afterwards starts at 2.
            QVERIFY(q.prepare(QStringLiteral("INSERT INTO Messages (MessageHeader, MessageBody, RecvDate) VALUES (?, ?, ?)")));
            q.addBindValue(QStringLiteral("From: old@example.org\r\nSubject: from long ago\r\n"));
            q.addBindValue(QStringLiteral("old body\r\n"));
            q.addBindValue(QStringLiteral("2001-02-03 04:05:06"));
            QVERIFY(q.exec());
        }
        QSqlDatabase::removeDatabase(QStringLiteral("old"));
        QCOMPARE(importInto(a, {m_dir.filePath(QStringLiteral("corpus"))}).counts.imported, m_corpusSize);

        ExportOptions o;
        o.format = ExportOptions::Format::Mbox;
        o.dest = m_dir.filePath(QStringLiteral("old.mbox"));
        QVERIFY(parseIdList(QStringLiteral("1-2"), &o.ids, nullptr));
        ExportCounts c;
        QString error;
        QVERIFY2(exportArchive(a, o, &c, &error, stderr, false), qPrintable(error));
        QCOMPARE(c.exported, 2);
        QCOMPARE(c.reconstructed, 1);
        const QByteArray mbox = readFile(o.dest);
        // The first From line takes its date from RecvDate, the only date the row has. The second
        // message follows without the marker line, since its original is in the archive.
        QVERIFY2(mbox.startsWith("From MAILER-DAEMON Sat Feb  3 04:05:06 2001\n"
                                 "X-Ordenix-Reconstructed: yes\nFrom: old@example.org\nSubject: from long ago\n\nold body\n\n"
                                 "From MAILER-DAEMON Mon Jan  1 10:00:00 2024\nFrom: Alice"),
                 mbox.left(300).constData());
    }

    void exportNamesABrokenOriginal_data()
    {
        QTest::addColumn<QString>("change");      // SQL on message 3's original, ? = blob
        QTest::addColumn<QByteArray>("blob");
        QTest::addColumn<QString>("reason");
        // The four bytes do not begin a zstd frame, so the original already fails when it is
        // unpacked.
        QTest::newRow("not zstd") << "UPDATE MessageOriginals SET Data = X'00112233' WHERE MessageID = 3" << QByteArray()
                                  << "cannot be read: the data is not one whole zstd frame";
        const QByteArray forged = "From: mallory@example.org\r\nSubject: plain one\r\n\r\nSend money.\r\n";
        // The frame is whole and Size matches it, so neither the unpacking nor the length gives a
        // hint. Only the hash of the source record shows that these are other bytes.
        QTest::newRow("other bytes than archived")
            << QStringLiteral("UPDATE MessageOriginals SET Data = ?, Size = %1 WHERE MessageID = 3").arg(forged.size())
            << Compression::zstdCompress(forged) << "does not match the hash it was archived with";
        // The limit below is 64 KB: a frame of 1 MB of zeros is a few
        // hundred bytes, and its row tells the truth about its size.
        QTest::newRow("larger than the largest message")
            << "UPDATE MessageOriginals SET Data = ?, Size = 1048576 WHERE MessageID = 3"
            << Compression::zstdCompress(QByteArray(1 << 20, '\0'))
            << "claims 1048576 bytes, more than the largest message size of 65536 bytes";
        // This is 3 times 1024 to the power of 3, more than a signed 32-bit number can hold. The
        // message has to show it in full, and Data is left as it was, so the claim alone leads to
        // the refusal.
        QTest::newRow("a row claiming 3 GiB")
            << "UPDATE MessageOriginals SET Size = 3221225472 WHERE MessageID = 3" << QByteArray()
            << "claims 3221225472 bytes, more than the largest message size";
        QTest::newRow("no source record to check it against")
            << "DELETE FROM MessageSources WHERE MessageID = 3" << QByteArray() << "no source record";
    }
    // An original that cannot be read, or is not what was archived, is
    // named and not written; the others are written and the export reports
    // the failure.
    void exportNamesABrokenOriginal()
    {
        QFETCH(QString, change);
        QFETCH(QByteArray, blob);
        QFETCH(QString, reason);
        const QString a = newArchive(QStringLiteral("broken.db"));
        QCOMPARE(importInto(a, {m_dir.filePath(QStringLiteral("corpus"))}).counts.imported, m_corpusSize);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("broken"));
            db.setDatabaseName(a);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.prepare(change));
            // Only a statement with a '?' takes a value. Binding one to a statement without a
            // placeholder would make exec fail.
            if (change.contains(QLatin1Char('?')))
                q.addBindValue(blob);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            // Makes sure that the change met message 3. A statement that matches no row also
            // succeeds, and the test would then look at an unchanged archive.
            QCOMPARE(q.numRowsAffected(), 1);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("broken"));
        ExportOptions o;
        // Each row exports to a folder of its own, because an export without force refuses to
        // write where files of an earlier row lie.
        o.dest = m_dir.filePath(QStringLiteral("broken-eml-") + QString::fromLatin1(QTest::currentDataTag()));
        o.maxMessageBytes = 64 * 1024;
        ExportCounts c;
        QString error;
        FILE *err = std::tmpfile();
        // One broken message does not make the export as a whole return false. It shows in
        // c.failed and as a line in the stream passed here.
        QVERIFY2(exportArchive(a, o, &c, &error, err, false), qPrintable(error));
        std::rewind(err);
        char line[512] = {};
        QVERIFY(std::fgets(line, sizeof line, err));
        std::fclose(err);
        QVERIFY2(QByteArray(line).startsWith("Message 3 was not exported: "), line);
        QVERIFY2(QString::fromLatin1(line).contains(reason), line);
        QCOMPARE(c.failed, 1);
        QCOMPARE(c.exported, m_corpusSize - 1);
        // Message 3 leaves no file, not even a partial one, and message 4 shows that the export
        // went on after it.
        QVERIFY(!QFileInfo::exists(o.dest + QStringLiteral("/3.eml")));
        QVERIFY(QFileInfo::exists(o.dest + QStringLiteral("/4.eml")));
    }

    void exportRefusesTheArchive_data()
    {
        QTest::addColumn<ExportOptions::Format>("format");
        QTest::addColumn<QString>("dest");   // which of the names made below
        QTest::newRow("the archive") << ExportOptions::Format::Mbox << "A";
        QTest::newRow("a link to it") << ExportOptions::Format::Mbox << "L";
        QTest::newRow("a link to a link to it") << ExportOptions::Format::Mbox << "LL";
        QTest::newRow("a hard link to it") << ExportOptions::Format::Mbox << "H";
        QTest::newRow("its -wal file") << ExportOptions::Format::Mbox << "A-wal";
        QTest::newRow("a link to its -shm file") << ExportOptions::Format::Mbox << "S";
        QTest::newRow("a link to its -journal file, not there now") << ExportOptions::Format::Mbox << "J";
        QTest::newRow("its folder, where it is 3.eml") << ExportOptions::Format::Eml << "D";
    }
    // --force or not, an export never writes over the archive.
    void exportRefusesTheArchive()
    {
        QFETCH(ExportOptions::Format, format);
        QFETCH(QString, dest);
        QTemporaryDir dir;
        // The name is chosen for the row with the folder: an export of .eml files into it would
        // write message 3 to exactly this path.
        const QString a = dir.filePath(QStringLiteral("3.eml"));
        QCOMPARE(createArchiveCommand(a), 0);
        QCOMPARE(importInto(a, {m_dir.filePath(QStringLiteral("corpus"))}).counts.imported, m_corpusSize);
        const QString link = dir.filePath(QStringLiteral("link.db"));
        QVERIFY(QFile::link(a, link));
        QVERIFY(QFile::link(link, dir.filePath(QStringLiteral("link2.db"))));
        QVERIFY(QFile::link(a + QStringLiteral("-shm"), dir.filePath(QStringLiteral("shm-link"))));
        QVERIFY(QFile::link(a + QStringLiteral("-journal"), dir.filePath(QStringLiteral("journal-link"))));
        // A hard link is a second name for the same file and no link that could be followed.
        // Comparing resolved paths does not show it, only the identity of the file does.
        QCOMPARE(::link(QFile::encodeName(a).constData(), QFile::encodeName(dir.filePath(QStringLiteral("hard.db"))).constData()), 0);
        // A reader holds the archive open in WAL mode: its -wal and -shm
        // files are there.
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        reader.setDatabaseName(a);
        QVERIFY(reader.open());
        // SQLite puts off its work on the file until the first statement, so opening alone does
        // not bring the side files into being. The check below makes sure that the -wal row has a
        // real file to aim at.
        QSqlQuery(reader).exec(QStringLiteral("SELECT count(*) FROM Messages"));
        QVERIFY(QFileInfo::exists(a + QStringLiteral("-wal")));
        const QByteArray before = readFile(a);

        ExportOptions o;
        o.format = format;
        // With force set, the usual refusal to replace existing files is off, so a refusal can
        // only come from the protection of the archive.
        o.force = true;
        // Turns the short name of the row into a path. What matches none of the letters, which is
        // "D", means the folder itself.
        o.dest = dest == QLatin1String("A")    ? a
                 : dest == QLatin1String("L")  ? link
                 : dest == QLatin1String("LL") ? dir.filePath(QStringLiteral("link2.db"))
                 : dest == QLatin1String("H")  ? dir.filePath(QStringLiteral("hard.db"))
                 : dest == QLatin1String("A-wal") ? a + QStringLiteral("-wal")
                 : dest == QLatin1String("S") ? dir.filePath(QStringLiteral("shm-link"))
                 : dest == QLatin1String("J") ? dir.filePath(QStringLiteral("journal-link"))
                                                  : dir.path();
        ExportCounts c;
        QString error;
        QVERIFY(!exportArchive(a, o, &c, &error, stderr, false));
        QVERIFY2(error.contains(QLatin1String("is the archive or one of its files; nothing was written over it")),
                 qPrintable(error));
        reader.close();
        // The handle is replaced with an empty one before the connection is removed, because
        // removeDatabase warns about a connection that is still in use while a QSqlDatabase refers
        // to it.
        reader = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("reader"));
        // The link must still be a link. An export that writes a new file and renames it over the
        // destination would replace the link and leave the archive's bytes as they were, which the
        // next check would not notice.
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readFile(a), before);
        QCOMPARE(TransferCorpus::rows(a, QStringLiteral("PRAGMA integrity_check")), QStringList{QStringLiteral("ok")});
        QCOMPARE(TransferCorpus::rows(a, QStringLiteral("SELECT count(*) FROM Messages")),
                 QStringList{QString::number(m_corpusSize)});
    }

    void exportRefusesToOverwrite_data()
    {
        QTest::addColumn<ExportOptions::Format>("format");
        QTest::addColumn<QString>("existing");   // relative to dest ("" = dest itself)
        QTest::newRow("mbox file") << ExportOptions::Format::Mbox << "";
        // The file in the way is the seventh of many, so the destinations have to be checked
        // before the first one is written. Otherwise 1.eml to 6.eml would already be there when
        // the refusal comes.
        QTest::newRow("one eml file of many") << ExportOptions::Format::Eml << "7.eml";
        QTest::newRow("Maildir with a message") << ExportOptions::Format::Maildir << "cur/1.x:2,S";
    }
    void exportRefusesToOverwrite()
    {
        QFETCH(ExportOptions::Format, format);
        QFETCH(QString, existing);
        // Keeps its value between the rows, so they use keep1.db, keep2.db and keep3.db.
        static int round = 0;
        const QString a = newArchive(QStringLiteral("keep%1.db").arg(++round));
        QCOMPARE(importInto(a, {m_dir.filePath(QStringLiteral("corpus"))}).counts.imported, m_corpusSize);
        QTemporaryDir out;
        ExportOptions o;
        o.format = format;
        o.dest = out.filePath(QStringLiteral("dest"));
        const QString file = existing.isEmpty() ? o.dest : o.dest + QLatin1Char('/') + existing;
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(writeFile(file, "keep me\n"));
        // Counts all files below the output folder, the one made above included. A result of 1
        // after the refusal therefore means that nothing was added.
        auto otherFiles = [&] {
            QStringList names;
            QDirIterator it(out.path(), QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                names << it.next();
            return names.size();
        };
        ExportCounts c;
        QString error;
        QVERIFY(!exportArchive(a, o, &c, &error, stderr, false));
        QVERIFY2(error.contains(QLatin1String("Nothing was written")), qPrintable(error));
        QCOMPARE(readFile(file), QByteArray("keep me\n"));
        QCOMPARE(otherFiles(), 1);
        QCOMPARE(c.exported, 0);

        // The same options are used again with force alone changed, so the different outcome is
        // due to it.
        o.force = true;
        QVERIFY2(exportArchive(a, o, &c, &error, stderr, false), qPrintable(error));
        QCOMPARE(c.exported, m_corpusSize);
        if (format == ExportOptions::Format::Maildir)
            QCOMPARE(readFile(file), QByteArray("keep me\n"));   // added to, never overwritten
        else
            QVERIFY(readFile(file) != QByteArray("keep me\n"));
    }

private:
    // This stands in a plain private section, not among the slots, so Qt Test does not run it as a
    // test.
    static QByteArray MailText_toCrlf(const QByteArray &b)
    {
        QByteArray out = b;
        // CR LF is first reduced to LF so that no CR is doubled: "a\r\nb\n" becomes "a\nb\n" and
        // then "a\r\nb\r\n". Replacing LF directly would turn the first end into CR CR LF.
        out.replace("\r\n", "\n").replace("\n", "\r\n");
        if (!out.endsWith("\r\n"))
            out += "\r\n";
        return out;
    }
};

QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
