// The program's --import, --export and --verify as a user runs them: exit
// statuses and messages, the exported mbox read by another mbox reader
// (Python's mailbox module), and an import killed with SIGKILL and run again.
#include "TestServices.h"
#include "TransferCorpus.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

using Run = TestServices::ProgramRun;

// The user's own settings and state stay out of the tests because both folders point below home.
// An archive is taken from settings only when a test puts an ini file in home/config, as
// archiveFromTheSettings does.
QProcessEnvironment environment(const QString &home)
{
    // Starting from the system environment keeps variables such as PATH; the inserts below then
    // replace any values the caller had for these names.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No settings: an archive must be named.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    // A fixed time zone keeps dates that depend on local time the same on every machine.
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    return env;
}

Run run(const QString &home, const QString &program, const QStringList &args)
{
    return TestServices::runProgram(program, args, environment(home), 120000);
}

// The program with its standard output sent to /dev/full: every write to
// it fails (ENOSPC) once the buffer is flushed.
Run runIntoFullDevice(const QString &home, const QString &program, const QStringList &args)
{
    return TestServices::runProgram(program, args, environment(home), 120000, QStringLiteral("/dev/full"));
}

// The table name is pasted into the SQL, so pass only fixed names. When the query yields no row,
// value(0) gives an empty string and the result is 0, the same as for an empty table.
qint64 count(const QString &archive, const QString &table)
{
    return TransferCorpus::rows(archive, QStringLiteral("SELECT count(*) FROM ") + table).value(0).toLongLong();
}

} // namespace

// Qt Test runs initTestCase first, then the other slots in order of declaration, calling a slot
// once per row where a _data slot exists. The tests share one folder and the corpus in it, so
// every archive and output file needs a name of its own.
class TestTransferCli : public QObject
{
    Q_OBJECT

private:
    // Serves as home for server() and holds the corpus, archives and exports; it is deleted with
    // the test object. Keep it free of settings, since the "no archive in the settings" row
    // depends on that.
    QTemporaryDir m_dir;
    // The build must define the macro as a string literal, because QStringLiteral accepts nothing
    // else.
    const QString m_bin = QStringLiteral(ORDENIX_SERVER_BINARY);

    Run server(const QStringList &args) { return run(m_dir.path(), m_bin, args); }
    QString newArchive(const QString &name)
    {
        // The path comes back only if --create-archive exits with 0; otherwise the caller gets an
        // empty string.
        const QString path = m_dir.filePath(name);
        return server({QStringLiteral("--create-archive"), path}).exitCode == 0 ? path : QString();
    }

private slots:
    void initTestCase()
    {
        // If either check here fails, Qt Test runs none of the test functions, which all build on
        // this folder.
        QVERIFY(m_dir.isValid());
        // Written once and only read afterwards. The totals of 20 in the import and export tests
        // are the number of messages in this corpus, so adding one there means changing them.
        QVERIFY(TransferCorpus::writeMaildir(m_dir.filePath(QStringLiteral("corpus"))));
    }

    // Each message is a fragment that must occur somewhere in stderr. Most rows name no archive
    // and still expect a complaint about the arguments themselves.
    void wrongUse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("bad since") << QStringList{"--export", "x", "--since", "yesterday"} << QByteArray("Not a date: yesterday");
        // The text has the shape of a date, but there is no month 13, so checking the pattern
        // alone would let it through.
        QTest::newRow("impossible until") << QStringList{"--export", "x", "--until", "2024-13-01"} << QByteArray("Not a date");
        // The first item is a good ID; the message has to name just the item that failed, "a".
        QTest::newRow("bad ids") << QStringList{"--export", "x", "--ids", "1,a"} << QByteArray("Not a list of message IDs: a");
        QTest::newRow("bad format") << QStringList{"--export", "x", "--format", "pst"} << QByteArray("Unknown export format pst");
        QTest::newRow("export without a destination") << QStringList{"--export"} << QByteArray("--export needs a value");
        QTest::newRow("import without a path") << QStringList{"--import"} << QByteArray("--import needs a file or folder");
        QTest::newRow("export option alone") << QStringList{"--force"} << QByteArray("need --export");
        QTest::newRow("archive alone") << QStringList{"--archive", "a.db"} << QByteArray("--archive needs --export, --import or --search");
        QTest::newRow("two commands") << QStringList{"--verify", "--import", "x"} << QByteArray("Give only one of");
        QTest::newRow("import with headless") << QStringList{"--headless", "--import", "x"} << QByteArray("Give only one of");
        QTest::newRow("limit without search") << QStringList{"--limit", "5"} << QByteArray("--limit needs --search");
        // 0 is made of digits and is refused all the same, so the smallest limit that could be
        // accepted is 1.
        QTest::newRow("limit not a number") << QStringList{"--search", "x", "--limit", "0"} << QByteArray("--limit needs a whole number");
        QTest::newRow("search with once") << QStringList{"--search", "x", "--once"} << QByteArray("take no window or check options");
        QTest::newRow("no archive in the settings") << QStringList{"--import", "x"} << QByteArray("No archive is set in the settings");
        // The line end inside the argument must be printed as a backslash and an n. Printed raw,
        // it would make one argument look like two lines of messages. The final line end in the
        // expected text shows that nothing follows the word.
        QTest::newRow("a stray word with a line end")
            << QStringList{"--headless", "now\nforged: line"} << QByteArray("Unknown argument now\\nforged: line\n");
        // With 20000 opening parentheses the 65th is the first beyond the limit of 64, hence "at
        // 65". A parser that recursed through all of them could run out of stack instead of
        // reporting an error. The archive named here is not created by the tests, yet the query is
        // what must be reported.
        QTest::newRow("search nested too deep")
            << QStringList{"--search", QString(20000, u'(') + "a" + QString(20000, u')'), "--archive", "none.db"}
            << QByteArray("Parentheses nest deeper than 64 levels at 65\n");
    }
    void wrongUse()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, message);
        // No archive is created for these rows: status 2, the message on stderr and an empty
        // stdout are the whole contract for wrong use.
        const Run r = server(args);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains(message), r.err.constData());
        QVERIFY(r.out.isEmpty());
    }

    // What a command prints must reach its output: when it cannot be
    // written (a full disk, here /dev/full) the command says so on stderr
    // and its exit status is no success, nor --search's "nothing found".
    void outputNotWritten_data()
    {
        QTest::addColumn<QStringList>("args");   // "A": the archive
        // The status differs by command. Search uses 3 because 1 already means nothing found and 2
        // a query that cannot be read, as searchCommandLine checks.
        QTest::addColumn<int>("status");
        // The words A, CORPUS and OUT stand for paths that are known only once the test function
        // runs; its lambda fills them in.
        QTest::newRow("search with hits") << QStringList{"--search", "example", "--archive", "A"} << 3;
        QTest::newRow("search, json") << QStringList{"--search", "example", "--json", "--archive", "A"} << 3;
        QTest::newRow("verify") << QStringList{"--verify", "A"} << 2;
        QTest::newRow("import") << QStringList{"--import", "CORPUS", "--archive", "A"} << 1;
        QTest::newRow("export") << QStringList{"--export", "OUT", "--archive", "A"} << 1;
        QTest::newRow("help") << QStringList{"--help"} << 1;
        QTest::newRow("version") << QStringList{"--version"} << 1;
    }
    void outputNotWritten()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        // The function runs once per row, and the static counter survives between the calls,
        // giving full1.db, full2.db and so on. It also numbers the export destinations.
        static int round = 0;
        const QString a = newArchive(QStringLiteral("full%1.db").arg(++round));
        QCOMPARE(server({QStringLiteral("--import"), m_dir.filePath(QStringLiteral("corpus")), QStringLiteral("--archive"), a}).exitCode, 0);
        // Works on a copy, so args keeps its placeholders for the second call. The out name
        // differs between the two calls because an export onto an existing file can be refused,
        // which would hide the failure being tested.
        auto filled = [&](const QString &out) {
            QStringList full = args;
            for (QString &arg : full) {
                // Only a whole argument equal to a placeholder is replaced; words such as
                // "example" or "--archive" pass unchanged.
                if (arg == QLatin1String("A"))
                    arg = a;
                else if (arg == QLatin1String("CORPUS"))
                    arg = m_dir.filePath(QStringLiteral("corpus"));
                else if (arg == QLatin1String("OUT"))
                    arg = m_dir.filePath(out + QString::number(round));
            }
            return full;
        };
        // The same command to a writable output succeeds.
        const Run fine = server(filled(QStringLiteral("fine-out")));
        // This run is the control: it shows that the arguments and the archive are good, so the
        // failure below can come only from the output. For the import row all messages are already
        // present, which still counts as success.
        QCOMPARE(fine.exitCode, 0);
        QVERIFY(!fine.out.isEmpty());
        const Run r = runIntoFullDevice(m_dir.path(), m_bin, filled(QStringLiteral("full-out")));
        QCOMPARE(r.exitCode, status);
        QVERIFY2(r.err.contains("ordenix-server: the output could not be written: "), r.err.constData());
    }

    // --export onto the archive, named as it is or through a link, with
    // --force: refused, and the archive is what it was.
    void exportOntoTheArchive()
    {
        const QString a = newArchive(QStringLiteral("onto.db"));
        QCOMPARE(server({QStringLiteral("--import"), m_dir.filePath(QStringLiteral("corpus")), QStringLiteral("--archive"), a}).exitCode, 0);
        // The link has another name and ending but leads to the same file, so comparing path
        // strings would not recognise it as the archive.
        const QString link = m_dir.filePath(QStringLiteral("onto-link.mbox"));
        QVERIFY(QFile::link(a, link));
        QFile f(a);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Taken after the import has ended, so the bytes compared at the end are those of a filled
        // archive.
        const QByteArray before = f.readAll();
        f.close();
        for (const QString &dest : {a, link}) {
            // With --force the ordinary refusal to overwrite an existing file no longer applies,
            // leaving only the check for the archive itself to stop the export.
            const Run r = server({QStringLiteral("--export"), dest, QStringLiteral("--format"), QStringLiteral("mbox"),
                                  QStringLiteral("--force"), QStringLiteral("--archive"), a});
            QCOMPARE(r.exitCode, 1);
            QVERIFY2(r.err.contains("is the archive or one of its files; nothing was written over it."), r.err.constData());
            QVERIFY(r.out.isEmpty());
        }
        // One comparison after the loop covers both attempts, since neither may change a byte.
        // Reopening the file reads it from the start again.
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        QCOMPARE(server({QStringLiteral("--verify"), a}).exitCode, 0);
    }

    void helpNamesTheOptions()
    {
        // The fragments include the placeholders, so changing "--export DEST" in the help text
        // means changing it here too. Layout and the surrounding words are free.
        const Run r = server({QStringLiteral("--help")});
        for (const char *word : {"--verify [ARCHIVE]", "--export DEST", "--format", "--since DATE", "--until DATE",
                                 "--ids LIST", "--force", "--import PATH...", "--archive PATH", "RecvDate"})
            QVERIFY2(r.out.contains(word), word);
    }

    // Exit status and summary of an import, a rerun, and verify.
    void importExitStatus()
    {
        const QString a = newArchive(QStringLiteral("cli.db"));
        QVERIFY(!a.isEmpty());
        // A readable file that is not mail, to be refused by the import while the corpus beside it
        // is accepted.
        const QString bad = m_dir.filePath(QStringLiteral("notes.txt"));
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("just some notes\n");
        f.close();
        const QString corpus = m_dir.filePath(QStringLiteral("corpus"));

        // One refused file makes the status 1, though the other 20 messages are stored. The steps
        // below build on this filled archive, so their order matters.
        Run r = server({QStringLiteral("--import"), corpus, bad, QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.out, QByteArray("20 imported, 0 already present, 1 refused\n"));
        QVERIFY2(r.err.contains("notes.txt: it is not a mail message"), r.err.constData());

        // Messages already present are no failure: the rerun without the bad file adds nothing and
        // exits with 0.
        r = server({QStringLiteral("--import"), corpus, QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QByteArray("0 imported, 20 already present, 0 refused\n"));

        r = server({QStringLiteral("--verify"), a});
        QCOMPARE(r.exitCode, 0);
        // An archive that does not exist gives 2.
        r = server({QStringLiteral("--verify"), m_dir.filePath(QStringLiteral("missing.db"))});
        QCOMPARE(r.exitCode, 2);

        const QString out = m_dir.filePath(QStringLiteral("cli.mbox"));
        r = server({QStringLiteral("--export"), out, QStringLiteral("--format"), QStringLiteral("mbox"),
                    QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QByteArray("20 exported (0 rebuilt from their rows), 0 failed\n"));
        // The destination is left over from the export above, so this one must be refused. It also
        // uses the joined form --format=mbox, where the first used two arguments.
        r = server({QStringLiteral("--export"), out, QStringLiteral("--format=mbox"), QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains("exists already. Nothing was written; --force overwrites."), r.err.constData());
    }

    // --search over an imported archive: the index is built on first use,
    // hits come newest first, and the exit status tells hits, none and a
    // query that cannot be read apart.
    void searchCommandLine()
    {
        const QString a = newArchive(QStringLiteral("search.db"));
        QCOMPARE(server({QStringLiteral("--import"), m_dir.filePath(QStringLiteral("corpus")), QStringLiteral("--archive"), a}).exitCode, 0);
        Run r = server({QStringLiteral("--search"), QStringLiteral("from:alice@example.org"), QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 0);
        // Each hit is one line, so counting line ends counts hits. The check below shows that
        // "plain one" is the last tab-separated field of its line.
        QCOMPARE(r.out.count('\n'), 1);
        QVERIFY2(r.out.contains("\tplain one\n"), r.out.constData());

        r = server({QStringLiteral("--search"), QStringLiteral("subject:dots OR subject:forwarded"), QStringLiteral("--json"),
                    QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 0);
        // Every line is a JSON object of its own, not part of one array. Trimming first removes
        // the last line end, which would otherwise give an empty third element.
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        for (const QByteArray &line : lines) {
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            QVERIFY2(doc.isObject(), line.constData());
            // toInteger returns 0 for a missing or non-numeric value, so this also fails when
            // there is no id.
            QVERIFY(doc.object().value(QStringLiteral("id")).toInteger() > 0);
        }

        // Finding nothing gives status 1 and no output, while the unclosed quote below gives 2 and
        // a message, so a script can tell the two apart.
        r = server({QStringLiteral("--search"), QStringLiteral("nosuchwordanywhere"), QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.out.isEmpty());
        r = server({QStringLiteral("--search"), QStringLiteral("subject:\"unclosed"), QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains("quote"), r.err.constData());
        // A limit cuts the list.
        r = server({QStringLiteral("--search"), QStringLiteral("example"), QStringLiteral("--limit"), QStringLiteral("3"),
                    QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out.count('\n'), 3);
    }

    // Without --archive (or an ARCHIVE for --verify), the archive named in
    // the settings is used; the keyring is not needed for it.
    void archiveFromTheSettings()
    {
        // A separate home, because settings written into the shared folder would be seen by every
        // other test that uses server().
        QTemporaryDir home;
        const QString a = newArchive(QStringLiteral("settings.db"));
        // The folder has to lie below home/config, which environment() passes as XDG_CONFIG_HOME.
        QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("config/ordenix"))));
        QFile ini(home.filePath(QStringLiteral("config/ordenix/Ordenix Server.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The fields are separated by bars and the archive path is the sixth; the empty fourth
        // field must stay or the path would move forward.
        ini.write("[InternetMailProperties]\nciPackedProperties=pop.example.org|110|user||5|" + a.toUtf8() + "\n");
        // Closing flushes the buffered text, which the program could otherwise miss.
        ini.close();
        Run r = run(home.path(), m_bin, {QStringLiteral("--import"), m_dir.filePath(QStringLiteral("corpus"))});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QByteArray("20 imported, 0 already present, 0 refused\n"));
        // Counting in the file itself proves that the import went to the archive named in the
        // settings.
        QCOMPARE(count(a, QStringLiteral("Messages")), 20);
        r = run(home.path(), m_bin, {QStringLiteral("--verify")});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.contains(a.toUtf8()), r.out.constData());
    }

    // Another mbox reader finds the same messages in the export: the same
    // count (no "From " line in a body split a message) and subjects.
    void exportReadByPython()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            QSKIP("python3 is not installed");
        const QString a = newArchive(QStringLiteral("py.db"));
        QCOMPARE(server({QStringLiteral("--import"), m_dir.filePath(QStringLiteral("corpus")), QStringLiteral("--archive"), a}).exitCode, 0);
        const QString out = m_dir.filePath(QStringLiteral("py.mbox"));
        QCOMPARE(server({QStringLiteral("--export"), out, QStringLiteral("--format"), QStringLiteral("mbox"),
                         QStringLiteral("--archive"), a}).exitCode, 0);
        // With create=False a missing file raises an error instead of passing as an empty mailbox.
        // Splitting and joining the subject turns a folded header into one line, so each message
        // prints exactly one line.
        const QString script = QStringLiteral(
            "import mailbox, sys\n"
            "box = mailbox.mbox(sys.argv[1], create=False)\n"
            "for m in box:\n"
            "    s = m['Subject']\n"
            "    print(' '.join(str(s).split()) if s is not None else '<none>')\n");
        const Run py = run(m_dir.path(), QStringLiteral("python3"), {QStringLiteral("-c"), script, out});
        QCOMPARE(py.exitCode, 0);
        QStringList expected;
        // Continuation lines start with a space or tab and belong to the subject. "Subject: a\n b"
        // captures " a\n b", which simplified() turns into "a b", the same text the Python script
        // prints.
        static const QRegularExpression subject(QStringLiteral("^Subject:(.*(?:\\r?\\n[ \\t].*)*)"),
                                                QRegularExpression::MultilineOption);
        for (const QByteArray &m : TransferCorpus::messages()) {
            // The search is cut at the first empty line so that a "Subject:" line in the body is
            // not taken for the header; without an empty line the whole message is searched.
            const QString header = QString::fromLatin1(m.left(m.indexOf("\n\n") < 0 ? m.size() : m.indexOf("\n\n")));
            const QRegularExpressionMatch s = subject.match(header);
            expected << (s.hasMatch() ? s.captured(1).simplified() : QStringLiteral("<none>"));
        }
        // The lists are compared in order, so a split, lost or moved message shows as well as a
        // changed subject.
        QCOMPARE(QString::fromUtf8(py.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
    }

    // SIGKILL in the middle of a large import, then the same import again:
    // every message is in the archive exactly once and the file is sound.
    void killedImportRerun()
    {
        // Large enough that thousands of messages are still to come when the polling below sees
        // 300 stored.
        constexpr int Messages = 8000;
        const QString mbox = m_dir.filePath(QStringLiteral("big.mbox"));
        {
            // The inner block destroys the file object, and so flushes and closes the mbox, before
            // the import starts.
            QFile f(mbox);
            QVERIFY(f.open(QIODevice::WriteOnly));
            for (int i = 0; i < Messages; ++i) {
                // The number in the subject makes every message distinct, which the count of
                // distinct subjects at the end relies on. The senders repeat: message 97 is from
                // user0 again.
                QByteArray m = "From gen Mon Jan  1 00:00:00 2024\nFrom: user" + QByteArray::number(i % 97)
                               + "@example.org\nTo: someone@example.net\nSubject: message " + QByteArray::number(i)
                               + "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\n";
                for (int l = 0; l < 8; ++l)
                    m += "Line " + QByteArray::number(l) + " of message " + QByteArray::number(i) + ".\n";
                // The extra line end leaves an empty line before the next "From " line, which mbox
                // readers expect between messages.
                f.write(m + "\n");
            }
        }
        const QString a = newArchive(QStringLiteral("killed.db"));
        // Started directly instead of through server(), which returns only with the exit status of
        // a finished run and so leaves nothing to kill.
        QProcess p;
        p.setProcessEnvironment(environment(m_dir.path()));
        p.start(m_bin, {QStringLiteral("--import"), mbox, QStringLiteral("--archive"), a});
        QVERIFY(p.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        qint64 before = 0;
        while (clock.elapsed() < 60000 && p.state() == QProcess::Running) {
            // Read from outside the importing process, this sees only committed rows, so the
            // import has to commit as it goes and not just once at the end.
            before = count(a, QStringLiteral("Messages"));
            if (before >= 300)
                break;
            QThread::msleep(10);
        }
        QVERIFY2(p.state() == QProcess::Running, "the import ended before it could be killed");
        ::kill(pid_t(p.processId()), SIGKILL);
        QVERIFY(p.waitForFinished());
        // QProcess reports a process ended by a signal as CrashExit; NormalExit would mean that
        // the import finished by itself.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        // Counted again after the process is gone, since more messages may have been committed
        // between the last poll and the kill. That is why the count may exceed before but never
        // fall below it.
        const qint64 atKill = count(a, QStringLiteral("Messages"));
        qInfo("killed with %lld of %d messages stored", static_cast<long long>(atKill), Messages);
        QVERIFY(atKill >= before && atKill < Messages);
        // Equal counts show that the kill did not leave a message stored without its source row,
        // or the reverse.
        QCOMPARE(count(a, QStringLiteral("MessageSources")), atKill);

        const Run r = server({QStringLiteral("--import"), mbox, QStringLiteral("--archive"), a});
        QCOMPARE(r.exitCode, 0);
        // The rerun must take up exactly what was left: with 500 stored at the kill it reports
        // 7500 imported and 500 already present.
        QCOMPARE(r.out, QStringLiteral("%1 imported, %2 already present, 0 refused\n").arg(Messages - atKill).arg(atKill).toLatin1());
        QCOMPARE(count(a, QStringLiteral("Messages")), Messages);
        QCOMPARE(count(a, QStringLiteral("MessageSources")), Messages);
        // 8000 rows with 8000 different subjects leave no room for a message stored twice or one
        // missing.
        QCOMPARE(TransferCorpus::rows(a, QStringLiteral("SELECT count(DISTINCT Subject) FROM Messages")),
                 QStringList{QString::number(Messages)});
        // SQLite answers with the single row "ok" when it finds no damage; otherwise the rows
        // describe the problems.
        QCOMPARE(TransferCorpus::rows(a, QStringLiteral("PRAGMA integrity_check")), QStringList{QStringLiteral("ok")});
        QCOMPARE(server({QStringLiteral("--verify"), a}).exitCode, 0);
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTransferCli)
#include "tst_transfer_cli.moc"
