// The record of the last check (last-check.json): written whole or not at
// all, read back exactly, refused when damaged, and shown by --status. The
// history of checks (checks.jsonl): a line per check, kept to its cap,
// read newest first.
#include "app/CheckState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// QtTest keeps the values of data rows in QVariant, so the record type must be known to the
// meta-type system before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(CheckRecord)

class TestCheckState : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this before each test function and again before each of its data rows, so no
    // row sees files or a state folder left by an earlier one.
    void init();
    void pathFollowsXdgStateHome_data();
    void pathFollowsXdgStateHome();
    void roundTrip_data();
    void roundTrip();
    void writeCreatesPrivateFolderAndFile();
    void replaceIsAtomic();
    void failedWriteKeepsOldRecord();
    void missingFile();
    void damagedFile_data();
    void damagedFile();
    void format_data();
    void format();
    void jsonFormatParses();
    void signInNeededUntilSignedIn();
    void historyRecordsEveryCheck();
    void historyKeepsTheNewest_data();
    void historyKeepsTheNewest();
    void historyAtItsCap();
    void historySkipsDamagedLines();
    void historyFromSeveralWriters();
    void historyLine_data();
    void historyLine();

private:
    // Spelled out by hand instead of calling CheckStatePath(), so a changed location makes the
    // tests fail. It matches the code under test only while XDG_STATE_HOME has the value set by
    // init().
    QString statePath() const { return m_dir->path() + QStringLiteral("/state/ordenix/last-check.json"); }
    QString historyPath() const { return m_dir->path() + QStringLiteral("/state/ordenix/checks.jsonl"); }
    QList<QByteArray> historyLines() const;
    void writeRaw(const QByteArray &bytes);
    // Replaced by init(). Destroying the old object removes its folder with everything in it, so
    // paths must not be kept from one test to the next.
    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

// The time is fixed at 13:20:05.123 UTC. The milliseconds are there so that a format dropping them
// fails the comparisons. signInNeeded keeps its default, and tests that need it set it afterwards.
CheckRecord record(bool completed, const QString &reason, int archived, int present, int refused)
{
    CheckRecord r;
    r.finished = QDateTime(QDate(2026, 12, 16), QTime(13, 20, 5, 123), Qt::UTC);
    r.completed = completed;
    r.reason = reason;
    r.archived = archived;
    r.alreadyPresent = present;
    r.refused = refused;
    return r;
}

} // namespace

void TestCheckState::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Only the variable is set; the state folder itself is not created. Tests that place a file by
    // hand must make the folder first, and writeCreatesPrivateFolderAndFile() relies on its
    // absence.
    qputenv("XDG_STATE_HOME", (m_dir->path() + QStringLiteral("/state")).toLocal8Bit());
}

// Puts bytes in place of the record without going through WriteCheckState(). A failing QVERIFY
// here returns from this helper only: the test is marked as failed, but its caller runs on.
void TestCheckState::writeRaw(const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(statePath()).absolutePath()));
    QFile f(statePath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

void TestCheckState::pathFollowsXdgStateHome_data()
{
    QTest::addColumn<QByteArray>("xdgStateHome");
    QTest::addColumn<QString>("expected");   // "~" stands for the home folder
    QTest::newRow("set") << QByteArray("/srv/state") << "/srv/state/ordenix/last-check.json";
    // An empty value tells the test to remove the variable altogether, which gives the default
    // below the home folder.
    QTest::newRow("unset") << QByteArray() << "~/.local/state/ordenix/last-check.json";
    // The XDG base directory specification has relative paths ignored, so the result is the same
    // as for an unset variable.
    QTest::newRow("relative, ignored") << QByteArray("state") << "~/.local/state/ordenix/last-check.json";
}

void TestCheckState::pathFollowsXdgStateHome()
{
    QFETCH(QByteArray, xdgStateHome);
    QFETCH(QString, expected);
    // The change to the environment needs no undoing, since init() sets the variable again before
    // the next row or test.
    if (xdgStateHome.isEmpty())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", xdgStateHome);
    expected.replace(QLatin1Char('~'), QDir::homePath());
    QCOMPARE(CheckStatePath(), expected);
}

void TestCheckState::roundTrip_data()
{
    QTest::addColumn<CheckRecord>("written");
    QTest::newRow("completed") << record(true, QString(), 12, 3, 1);
    QTest::newRow("not completed, with reason") << record(false, QStringLiteral("the server did not answer in time"), 0, 0, 0);
    QTest::newRow("not completed, no reason") << record(false, QString(), 5, 0, 0);
    QTest::newRow("reason with quotes, line break, non-ASCII")
        << record(false, QStringLiteral("-ERR \"mailbox\" locked\nby Zoë\u2019s session"), 1, 2, 3);
    // 2147483647 is the largest 32-bit int and must still be accepted. The row "count beyond int"
    // of damagedFile_data() covers the other side of this limit.
    QTest::newRow("largest counts") << record(true, QString(), 2147483647, 2147483647, 2147483647);
    CheckRecord local = record(true, QString(), 1, 0, 0);
    // 08:00 at two hours ahead of UTC is 06:00 UTC. QDateTime compares instants, so the row passes
    // whichever offset the record is read back with, as long as the moment is the same.
    local.finished = QDateTime(QDate(2026, 6, 1), QTime(8, 0), Qt::OffsetFromUTC, 2 * 3600);
    QTest::newRow("time with an offset") << local;
    CheckRecord signIn = record(false, QStringLiteral("the account must sign in again"), 0, 0, 0);
    signIn.signInNeeded = true;
    QTest::newRow("sign-in needed") << signIn;
}

void TestCheckState::roundTrip()
{
    QFETCH(CheckRecord, written);
    QString error;
    QVERIFY2(WriteCheckState(written, &error), qPrintable(error));
    const std::optional<CheckRecord> read = ReadCheckState(&error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(read->finished, written.finished);   // same instant
    QCOMPARE(read->completed, written.completed);
    QCOMPARE(read->reason, written.reason);
    QCOMPARE(read->archived, written.archived);
    QCOMPARE(read->alreadyPresent, written.alreadyPresent);
    QCOMPARE(read->refused, written.refused);
    QCOMPARE(read->signInNeeded, written.signInNeeded);
}

void TestCheckState::writeCreatesPrivateFolderAndFile()
{
    // Makes sure that the write below has to create the folder, otherwise the mode checked for it
    // would say nothing about WriteCheckState().
    QVERIFY(!QFileInfo::exists(QFileInfo(statePath()).absolutePath()));
    QString error;
    QVERIFY2(WriteCheckState(record(true, QString(), 1, 0, 0), &error), qPrintable(error));

    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(statePath()).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits beside the
    // permissions, so a stray special bit fails as well.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(::stat(QFile::encodeName(QFileInfo(statePath()).absolutePath()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0700));

    // A file left readable by others (written by hand, say) is private again
    // after the next check.
    QVERIFY(QFile::setPermissions(statePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QVERIFY(WriteCheckState(record(false, QStringLiteral("x"), 0, 0, 0)));
    QCOMPARE(::stat(QFile::encodeName(statePath()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
}

// Holds on to the first file through a hard link, writes a second record and then looks at both
// names. The old bytes under one and the new record under the other show that the file was
// replaced and not overwritten.
void TestCheckState::replaceIsAtomic()
{
    QVERIFY(WriteCheckState(record(true, QString(), 7, 0, 0)));
    // A second name for the first file: a write into the file itself would
    // show through it; a new file renamed over the name does not.
    const QString held = m_dir->path() + QStringLiteral("/held.json");
    QCOMPARE(::link(QFile::encodeName(statePath()).constData(), QFile::encodeName(held).constData()), 0);
    QFile before(held);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray oldBytes = before.readAll();
    before.close();

    QVERIFY(WriteCheckState(record(false, QStringLiteral("the connection was lost"), 0, 9, 0)));

    // Opened again by its second name, which still leads to the first file even though
    // last-check.json now names another one.
    QVERIFY(before.open(QIODevice::ReadOnly));
    QCOMPARE(before.readAll(), oldBytes);
    const std::optional<CheckRecord> now = ReadCheckState();
    QVERIFY(now);
    QCOMPARE(now->completed, false);
    QCOMPARE(now->alreadyPresent, 9);
    // Nothing else is left in the folder (no temporary file): the record and
    // the history.
    QCOMPARE(QDir(QFileInfo(statePath()).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{QStringLiteral("checks.jsonl"), QStringLiteral("last-check.json")}));
}

// Covers two ways for a write to fail: a path that cannot exist, and a folder that takes no new
// entries. In the second case the earlier record must still be readable.
void TestCheckState::failedWriteKeepsOldRecord()
{
    // The folder where the state folder should be is a file: nothing can be
    // written, and the caller is told why.
    const QString blocked = m_dir->path() + QStringLiteral("/blocked");
    {
        QFile f(blocked);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // A regular file cannot have folders below it, so creating the state folder fails here even
    // for root.
    qputenv("XDG_STATE_HOME", blocked.toLocal8Bit());
    QString error;
    QVERIFY(!WriteCheckState(record(true, QString(), 1, 0, 0), &error));
    QVERIFY2(error.contains(blocked), qPrintable(error));

    // A state file whose folder is read-only for everyone: root writes
    // anyway, so this half only means something for other users.
    qputenv("XDG_STATE_HOME", (m_dir->path() + QStringLiteral("/state")).toLocal8Bit());
    // The record that has to survive: its 4 archived messages are looked for after the failed
    // write.
    QVERIFY(WriteCheckState(record(true, QString(), 4, 0, 0)));
    if (::geteuid() == 0)
        return;
    const QString folder = QFileInfo(statePath()).absolutePath();
    // Without write permission on the folder no file can be created in it or renamed over another,
    // though the existing record can still be read.
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    error.clear();
    const bool written = WriteCheckState(record(false, QStringLiteral("y"), 0, 0, 0), &error);
    // Given back before anything is checked, because a failing QVERIFY leaves the function at once
    // and the temporary folder could then not be emptied.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!written);
    QVERIFY(!error.isEmpty());
    const std::optional<CheckRecord> kept = ReadCheckState();
    QVERIFY(kept);
    QCOMPARE(kept->archived, 4);
    QCOMPARE(kept->completed, true);
}

void TestCheckState::missingFile()
{
    QString error;
    QVERIFY(!ReadCheckState(&error));
    QVERIFY2(error.contains(QStringLiteral("No check has been recorded yet")), qPrintable(error));
    QVERIFY2(error.contains(statePath()), qPrintable(error));
}

void TestCheckState::damagedFile_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("why");
    // A valid record, from which most rows are made by one replacement each. It has no
    // signInNeeded, which is allowed, so that cannot be the cause of a refusal.
    const QByteArray good = R"({"finished":"2026-12-16T13:20:05.123Z","completed":true,"reason":"","archived":1,"alreadyPresent":0,"refused":0})";
    // Works on a copy, so the rows do not affect each other. If the searched text were not found,
    // the record would stay valid and the row would fail, as the test expects a refusal.
    auto with = [&](const char *from, const char *to) { return QByteArray(good).replace(from, to); };
    // An empty "why" is contained in any message, so this row and the next check only that the
    // file is called damaged.
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("cut short") << good.left(good.size() / 2) << "";
    QTest::newRow("not an object") << QByteArray("[1,2,3]") << "not a JSON object";
    // The comma goes together with the key, so the rest is still valid JSON and the refusal must
    // come from the absent field, not from the parser.
    QTest::newRow("no time") << with(R"("finished":"2026-12-16T13:20:05.123Z",)", "") << "finished";
    QTest::newRow("bad time") << with("2026-12-16T13", "yesterday") << "finished";
    QTest::newRow("completed as text") << with(R"("completed":true)", R"("completed":"yes")") << "completed";
    QTest::newRow("reason as number") << with(R"("reason":"")", R"("reason":5)") << "reason";
    QTest::newRow("negative count") << with(R"("archived":1)", R"("archived":-1)") << "archived";
    QTest::newRow("fractional count") << with(R"("alreadyPresent":0)", R"("alreadyPresent":0.5)") << "alreadyPresent";
    // 3000000000 is a whole number and valid JSON, but above 2147483647, so it must be refused
    // rather than wrapped or cut to fit an int.
    QTest::newRow("count beyond int") << with(R"("refused":0)", R"("refused":3000000000)") << "refused";
    QTest::newRow("count missing") << with(R"(,"refused":0)", "") << "refused";
    QTest::newRow("sign-in as text") << with(R"("refused":0)", R"("refused":0,"signInNeeded":"yes")")
                                     << "signInNeeded";
    // Leading spaces are allowed in JSON, so this would parse as a good record. Only the size,
    // 70000 bytes and more, can be the reason for refusing it.
    QTest::newRow("too large") << QByteArray(" ").repeated(70000) + good << "too large";
}

void TestCheckState::damagedFile()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, why);
    writeRaw(contents);
    QString error;
    QVERIFY(!ReadCheckState(&error));
    QVERIFY2(error.contains(QStringLiteral("is damaged")), qPrintable(error));
    QVERIFY2(error.contains(why), qPrintable(error));

    // The next check replaces it.
    QVERIFY(WriteCheckState(record(true, QString(), 2, 0, 0)));
    // A damaged file must not block later writes: the record just written over it is readable
    // again.
    QVERIFY(ReadCheckState());
}

void TestCheckState::format_data()
{
    QTest::addColumn<CheckRecord>("r");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("completed") << record(true, QString(), 12, 3, 1) << "Outcome:         completed\n";
    QTest::newRow("not completed") << record(false, QString(), 12, 3, 1) << "Outcome:         not completed\n";
    QTest::newRow("with reason") << record(false, QStringLiteral("-ERR mailbox locked"), 12, 3, 1)
                                 << "Outcome:         not completed: -ERR mailbox locked\n";
    // Each control character becomes one space: the escape character gives one, the carriage
    // return and line feed give two. The text from the server therefore stays on the outcome line
    // and cannot pass for a line of its own.
    QTest::newRow("control characters from the server")
        << record(false, QStringLiteral("-ERR \x1b[31mred\r\nLast check: forged"), 12, 3, 1)
        << "Outcome:         not completed: -ERR  [31mred  Last check: forged\n";
}

void TestCheckState::format()
{
    QFETCH(CheckRecord, r);
    QFETCH(QString, outcome);
    // Fixes the time zone, so the expected "13:20:05 UTC" does not depend on the settings of the
    // machine.
    qputenv("TZ", "UTC");
    const QString text = FormatCheckState(r, false);
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 6);   // five lines, each ended
    QCOMPARE(lines.at(0), QStringLiteral("Last check:      2026-12-16 13:20:05 UTC"));
    // split() took the line break away while the expected text carries one, so it is put back for
    // the comparison.
    QCOMPARE(lines.at(1) + QLatin1Char('\n'), outcome);
    QCOMPARE(lines.at(2), QStringLiteral("Archived:        12"));
    QCOMPARE(lines.at(3), QStringLiteral("Already present: 3"));
    QCOMPARE(lines.at(4), QStringLiteral("Refused:         1"));
    QCOMPARE(lines.at(5), QString());
}

// Records of older versions have no "signInNeeded": none is needed. A
// successful sign-in clears it and leaves the rest of the record as it was;
// the terminal form says what to do.
void TestCheckState::signInNeededUntilSignedIn()
{
    writeRaw(R"({"finished":"2026-12-16T13:20:05.123Z","completed":true,"reason":"","archived":1,)"
             R"("alreadyPresent":0,"refused":0})");
    std::optional<CheckRecord> r = ReadCheckState();
    QVERIFY(r && !r->signInNeeded);
    // Clearing succeeds too when there is nothing to clear.
    QVERIFY(ClearSignInNeeded());

    CheckRecord needed = record(false, QStringLiteral("the provider refused the refresh token"), 0, 4, 0);
    needed.signInNeeded = true;
    QVERIFY(WriteCheckState(needed));
    qputenv("TZ", "UTC");
    const QString text = FormatCheckState(needed, false);
    QVERIFY2(text.endsWith(QLatin1String("Sign-in:         needed: sign in again with File > Properties > Sign In..., "
                                         "or ordenix-server --authorize\n")),
             qPrintable(text));
    QVERIFY(FormatCheckState(needed, true).contains(QLatin1String("\"signInNeeded\":true")));

    QString error;
    QVERIFY2(ClearSignInNeeded(&error), qPrintable(error));
    // Read again from the file, since ClearSignInNeeded() changes the stored record and not the
    // copy held here.
    r = ReadCheckState();
    QVERIFY(r.has_value());
    QVERIFY(!r->signInNeeded);
    QCOMPARE(r->reason, needed.reason);
    QCOMPARE(r->alreadyPresent, 4);
    QCOMPARE(r->finished, needed.finished);
    QVERIFY(!FormatCheckState(*r, false).contains(QLatin1String("Sign-in")));
}

void TestCheckState::jsonFormatParses()
{
    const CheckRecord r = record(false, QStringLiteral("-ERR \"locked\"\n"), 12, 3, 1);
    const QString text = FormatCheckState(r, true);
    QVERIFY(text.endsWith(QLatin1Char('\n')));
    // The reason ends in a line break of its own. It must appear escaped in the JSON, which leaves
    // the closing one as the only real line break.
    QCOMPARE(text.count(QLatin1Char('\n')), 1);   // one line
    QJsonParseError e;
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8(), &e).object();
    QCOMPARE(e.error, QJsonParseError::NoError);
    QCOMPARE(o.value("finished").toString(), QStringLiteral("2026-12-16T13:20:05.123Z"));
    // The default is the opposite of the expected value, so a missing key fails instead of passing
    // as false.
    QCOMPARE(o.value("completed").toBool(true), false);
    QCOMPARE(o.value("reason").toString(), r.reason);
    QCOMPARE(o.value("archived").toInt(), 12);
    QCOMPARE(o.value("alreadyPresent").toInt(), 3);
    QCOMPARE(o.value("refused").toInt(), 1);
}

// Gives the lines as they stand in the file, damaged or blank ones included, where
// ReadCheckHistory() gives only the records. A file that cannot be opened counts as no lines.
QList<QByteArray> TestCheckState::historyLines() const
{
    QFile f(historyPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Text ending in a line break leaves an empty piece after the split. Just that one is removed,
    // and a last line without a line break is kept.
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

namespace {

// Tells an append from a rewrite: appending keeps the inode, while a new file renamed over the
// name brings another. 0 means that the file could not be examined.
ino_t inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Check number `i`: its counts say which it is.
CheckRecord numbered(int i)
{
    // Every third check is a failed one with a reason. Check 6, for example, is not completed,
    // says "failure 6", has 6 archived and ends at 13:20:11.123.
    CheckRecord r = record(i % 3 != 0, i % 3 != 0 ? QString() : QStringLiteral("failure %1").arg(i), i, 1, 0);
    r.finished = r.finished.addSecs(i);
    return r;
}

} // namespace

// Every written record is a line of the history, with the keys monitoring
// reads; a sign-in cleared afterwards is the same check, not another one.
void TestCheckState::historyRecordsEveryCheck()
{
    QString error;
    QVERIFY(ReadCheckHistory(0, &error).isEmpty());
    QVERIFY2(error.contains(QStringLiteral("No check has been recorded yet")), qPrintable(error));

    CheckRecord third = record(false, QStringLiteral("the provider refused the refresh token"), 0, 2, 0);
    third.signInNeeded = true;
    third.finished = third.finished.addSecs(120);
    const QList<CheckRecord> written = {record(true, QString(), 5, 1, 0), record(false, QStringLiteral("-ERR locked"), 1, 0, 2),
                                        third};
    for (int i = 0; i < written.size(); ++i) {
        CheckRecord r = written.at(i);
        // Only the copy is moved on by a minute, so the entry in the list keeps its old time. That
        // is why the loop further down leaves the times out and only the third record's time is
        // compared.
        if (i == 1)
            r.finished = r.finished.addSecs(60);
        QVERIFY2(WriteCheckState(r, &error), qPrintable(error));
    }
    // Changes last-check.json alone. The history must still have three lines, and its newest one
    // must still say that a sign-in was needed.
    QVERIFY(ClearSignInNeeded());
    const QList<QByteArray> lines = historyLines();
    QCOMPARE(lines.size(), 3);
    for (const QByteArray &line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        QStringList keys = o.keys();
        keys.sort();
        // The history calls the time "time", where last-check.json calls it "finished".
        QCOMPARE(keys, (QStringList{"alreadyPresent", "archived", "completed", "reason", "refused", "signInNeeded", "time"}));
    }
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(historyPath()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));

    // A limit of 0 asks for the whole history.
    const QList<CheckRecord> read = ReadCheckHistory(0, &error);
    QCOMPARE(read.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const CheckRecord &got = read.at(i);
        const CheckRecord &want = written.at(2 - i);   // newest first
        QCOMPARE(got.completed, want.completed);
        QCOMPARE(got.reason, want.reason);
        QCOMPARE(got.archived, want.archived);
        QCOMPARE(got.alreadyPresent, want.alreadyPresent);
        QCOMPARE(got.refused, want.refused);
        QCOMPARE(got.signInNeeded, want.signInNeeded);   // as the check ended
    }
    QCOMPARE(read.at(0).finished, third.finished);
    QCOMPARE(ReadCheckHistory(2).size(), 2);
    QCOMPARE(ReadCheckHistory(2).at(1).reason, QStringLiteral("-ERR locked"));
}

void TestCheckState::historyKeepsTheNewest_data()
{
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("checks");
    QTest::newRow("cap 50") << 50 << 200;
    QTest::newRow("cap 10") << 10 << 37;
    QTest::newRow("cap 1") << 1 << 6;
}

// Past its cap by a tenth the history is rewritten with its newest checks;
// not at every check.
void TestCheckState::historyKeepsTheNewest()
{
    QFETCH(int, cap);
    QFETCH(int, checks);
    // The number of lines at which a rewrite is due: 55 for a cap of 50, 11 for 10, and 2 for 1,
    // where a tenth would round down to 0 and qMax makes it 1.
    const int most = cap + qMax(1, cap / 10);
    int rewrites = 0;
    ino_t inode = 0;
    for (int i = 0; i < checks; ++i) {
        QString error;
        QVERIFY2(AppendCheckHistory(numbered(i), &error, cap), qPrintable(error));
        const ino_t now = inodeOf(historyPath());
        // The first check creates the file, which does not count as a rewrite; inode is still 0
        // then.
        if (inode != 0 && now != inode)
            ++rewrites;
        inode = now;
        QVERIFY2(historyLines().size() < most, qPrintable(QString::number(i)));
    }
    QVERIFY(rewrites > 0);
    // A rewrite makes room for a tenth of the cap. With cap 50 and 200 checks, one falls due at 55
    // lines and then at every fifth check, 30 in all, within the allowed 200 / 5 = 40.
    QVERIFY2(rewrites <= checks / qMax(1, cap / 10), qPrintable(QString::number(rewrites)));

    const QList<CheckRecord> kept = ReadCheckHistory(0);
    QVERIFY(kept.size() >= cap && kept.size() < most);
    for (int i = 0; i < kept.size(); ++i)
        QCOMPARE(kept.at(i).archived, checks - 1 - i);   // the newest, none missing
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(historyPath()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
}

// The real cap: a history of 10999 checks takes one more as it is; at 11000
// it keeps the newest 10000.
void TestCheckState::historyAtItsCap()
{
    QVERIFY(QDir().mkpath(QFileInfo(historyPath()).absolutePath()));
    {
        QByteArray bytes;
        // The JSON form of FormatHistoryLine() is the form the file holds, so the lines can be
        // laid down directly. They are checks 0 to 10997, and the two appends below bring the
        // count to 10999 and then 11000.
        for (int i = 0; i < 10998; ++i)
            bytes += FormatHistoryLine(numbered(i), true).toUtf8();
        QFile f(historyPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    const ino_t before = inodeOf(historyPath());
    QVERIFY(AppendCheckHistory(numbered(10998)));
    QCOMPARE(historyLines().size(), 10999);
    QCOMPARE(inodeOf(historyPath()), before);

    QVERIFY(AppendCheckHistory(numbered(10999)));
    QVERIFY(inodeOf(historyPath()) != before);
    const QList<CheckRecord> kept = ReadCheckHistory(0);
    QCOMPARE(kept.size(), kCheckHistoryCap);
    QCOMPARE(kept.first().archived, 10999);
    // Of checks 0 to 10999 the newest 10000 stay, so the oldest one left is 11000 - 10000 = 1000.
    QCOMPARE(kept.last().archived, 1000);
    QCOMPARE(ReadCheckHistory(3).size(), 3);
}

// Lines that are not records are passed over; a line cut short (the
// program ended while writing it) does not swallow the next check.
void TestCheckState::historySkipsDamagedLines()
{
    QVERIFY(QDir().mkpath(QFileInfo(historyPath()).absolutePath()));
    {
        QFile f(historyPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(FormatHistoryLine(numbered(1), true).toUtf8());
        f.write("not json\n\n[1,2]\n");
        f.write(R"({"time":"yesterday","completed":true,"archived":1,"alreadyPresent":0,"refused":0,"reason":""})" "\n");
        // 40 characters with no line break after them. The next append has to start a new line
        // first, or its record would be joined to this remnant.
        f.write(FormatHistoryLine(numbered(2), true).toUtf8().left(40));   // cut short
    }
    QVERIFY(AppendCheckHistory(numbered(3)));
    const QList<CheckRecord> read = ReadCheckHistory(0);
    // Checks 1 and 3 are left. The text, the blank line, the array, the record with a bad time and
    // the remnant of check 2 are passed over without failing the read.
    QCOMPARE(read.size(), 2);
    QCOMPARE(read.at(0).archived, 3);
    QCOMPARE(read.at(1).archived, 1);
    QVERIFY(historyLines().last().startsWith("{\"alreadyPresent\""));
}

// Several programs (the window and a headless timer run) writing at once:
// every line whole, none lost.
void TestCheckState::historyFromSeveralWriters()
{
    constexpr int kWriters = 4;
    constexpr int kEach = 100;
    QList<QThread *> threads;
    QAtomicInt failures;
    // Each thread has its own range of numbers, 0 to 99, 100 to 199 and so on, so every check can
    // be told apart. The total of 400 is far below the cap, so no line may go missing through a
    // rewrite.
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while threads run; failures is shared
        // by reference and is atomic.
        threads << QThread::create([w, &failures] {
            for (int i = 0; i < kEach; ++i)
                if (!AppendCheckHistory(numbered(w * kEach + i)))
                    failures.ref();
        });
        threads.last()->start();
    }
    for (QThread *t : threads) {
        QVERIFY(t->wait(120000));
        delete t;
    }
    QCOMPARE(failures.loadRelaxed(), 0);
    const QList<QByteArray> lines = historyLines();
    QCOMPARE(lines.size(), kWriters * kEach);
    QSet<int> seen;
    for (const QByteArray &line : lines) {
        QJsonParseError e;
        const QJsonObject o = QJsonDocument::fromJson(line, &e).object();
        QVERIFY2(e.error == QJsonParseError::NoError, line.constData());
        seen.insert(o.value("archived").toInt());
    }
    // 400 lines with 400 different numbers mean that no check was lost and none was written twice.
    QCOMPARE(seen.size(), kWriters * kEach);
}

void TestCheckState::historyLine_data()
{
    QTest::addColumn<CheckRecord>("r");
    QTest::addColumn<QString>("text");
    QTest::newRow("completed") << record(true, QString(), 12, 3, 1)
                               << "2026-12-16 13:20:05 UTC  completed  archived 12, already present 3, refused 1\n";
    QTest::newRow("not completed") << record(false, QStringLiteral("the server did not answer in time"), 0, 0, 0)
                                   << "2026-12-16 13:20:05 UTC  not completed  archived 0, already present 0, "
                                      "refused 0: the server did not answer in time\n";
    CheckRecord signIn = record(false, QStringLiteral("the account must sign in again"), 0, 0, 0);
    signIn.signInNeeded = true;
    // A needed sign-in takes the place of "not completed" in the line, though the record is not
    // completed either.
    QTest::newRow("sign-in needed") << signIn
                                    << "2026-12-16 13:20:05 UTC  sign-in needed  archived 0, already present 0, "
                                       "refused 0: the account must sign in again\n";
    // The two line-break characters turn into two spaces, so one check remains one line of the
    // listing whatever the server sent.
    QTest::newRow("control characters from the server")
        << record(false, QStringLiteral("-ERR \x1b[31mred\r\nforged"), 1, 0, 0)
        << "2026-12-16 13:20:05 UTC  not completed  archived 1, already present 0, refused 0: -ERR  [31mred  forged\n";
}

void TestCheckState::historyLine()
{
    QFETCH(CheckRecord, r);
    QFETCH(QString, text);
    qputenv("TZ", "UTC");
    QCOMPARE(FormatHistoryLine(r, false), text);

    const QString json = FormatHistoryLine(r, true);
    QCOMPARE(json.count(QLatin1Char('\n')), 1);
    QVERIFY(json.endsWith(QLatin1Char('\n')));
    const QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
    QCOMPARE(o.value("time").toString(), QStringLiteral("2026-12-16T13:20:05.123Z"));
    // The default is the opposite of the expected value, so a missing key cannot pass. The -1 for
    // the archived count serves the same end.
    QCOMPARE(o.value("completed").toBool(!r.completed), r.completed);
    QCOMPARE(o.value("reason").toString(), r.reason);
    QCOMPARE(o.value("archived").toInt(-1), r.archived);
    QCOMPARE(o.value("signInNeeded").toBool(!r.signInNeeded), r.signInNeeded);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file must be included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCheckState)
#include "tst_checkstate.moc"
