// Packing, unpacking, loading, saving and applying the settings, the INI
// location, the password file and the credential store round trip.
#include "ConfigTestSupport.h"

#include "config/CredentialStore.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Every key of an INI file with its value, as a fresh reader sees them.
QMap<QString, QVariant> allValues(const QString &path, const QStringList &except = {})
{
    QSettings raw(path, QSettings::IniFormat);
    QMap<QString, QVariant> values;
    // QSettings returns keys with their group in front, so names in `except` must be spelled in
    // full, such as "Connection/CaFile". A bare "CaFile" would match nothing and the key would
    // stay in the result.
    const QStringList keys = raw.allKeys();
    for (const QString &k : keys) {
        // The result is compared as a whole map, so a key that was added, lost or changed outside
        // `except` makes two snapshots differ.
        if (!except.contains(k))
            values.insert(k, raw.value(k));
    }
    return values;
}

// The lines of a file outside the group `group` (its header included).
QList<QByteArray> linesOutside(const QString &path, const QByteArray &group)
{
    // A file that cannot be opened gives the same empty list as a file with nothing outside the
    // group. Two such results would compare equal, which is why connectionKeysLeaveTheRestAlone
    // first checks that its list is not empty.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> kept;
    bool inside = false;
    // Each header switches `inside` before the line itself is judged, so the header of `group` is
    // dropped and the next header is kept. For "[A]", "x=1", "[Connection]", "y=2", "[B]" and the
    // group "Connection" the result is "[A]", "x=1", "[B]".
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith('['))
            inside = line.trimmed() == '[' + group + ']';
        // Blank lines are left out, so a changed number of empty lines between groups is no
        // difference. The kept lines are stored untrimmed and in file order, so a changed byte or
        // a moved line is one.
        if (!inside && !line.trimmed().isEmpty())
            kept.append(line);
    }
    return kept;
}

} // namespace

// Each private slot is one test, and a slot ending in `_data` supplies the rows for the test of
// the same name. QtTest runs init() and cleanup() around each row, which matters because the tests
// work on process-wide state: the object behind mailSettings(), the entry chosen in the credential
// store, the password file in use and the environment. A typical test fills mailSettings() or the
// INI file, calls the function under test and then compares the fields, the stored text and the
// number of credential store jobs.
class TestSettings : public QObject
{
    Q_OBJECT

private:
    // Made anew in init() and released in cleanup(), so an INI file or password file written for
    // one row is not found by the next.
    std::unique_ptr<FreshSettings> m_fresh;
    // True when ORDENIX_TEST_KEYRING names something. Without it the tests that need stored
    // passwords skip or stop early, and the others must pass with a save whose password part may
    // fail.
    bool m_keyring = false;

    // Creates or overwrites a file in the folder of this row and gives it exactly `mode`. An empty
    // result means the file could not be opened, so callers that depend on the file check for
    // that.
    QString writeFile(const QString &name, const QByteArray &bytes, int mode)
    {
        const QString path = m_fresh->path() + QLatin1Char('/') + name;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(bytes);
        // Closing flushes the buffered bytes before the mode is set. The mode comes last because a
        // file that is already 0400 could not be opened for writing by an ordinary user, and
        // chmod, unlike the mode given at creation, is not narrowed by the umask.
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
        return path;
    }

    // Points the credential store at an entry of this test's own. It has to run before a save that
    // may write a password; cleanup() later removes the entry and goes back to the default one.
    void useTestEntry(const char *testName)
    {
        // The process id keeps two runs at the same time apart: "warning" in process 4711 becomes
        // the key "settings-warning-4711".
        CredentialStore::setEntry(QStringLiteral("Ordenix Server test"),
                                  QStringLiteral("settings-%1-%2").arg(QLatin1String(testName)).arg(QCoreApplication::applicationPid()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        keepAwayFromRealKeyring();
        // A variable that is set but empty counts as not set, so the keyring tests stay off in
        // that case too.
        m_keyring = !qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING");
    }
    void init() { m_fresh = std::make_unique<FreshSettings>(); }
    void cleanup()
    {
        // The deletion must come before setEntry(), while the entry picked by useTestEntry() is
        // still the current one. The other way round it would be aimed at the default entry and
        // the test's password would stay behind. A failure is ignored, since a test may have
        // stored nothing.
        if (m_keyring)
            KeyringWait::deletePassword(nullptr);
        // The chosen entry is shared by the whole process and would otherwise carry over into the
        // next test.
        CredentialStore::setEntry(CredentialStore::defaultService(), CredentialStore::defaultKey());
        m_fresh.reset();
    }

    void unpack_data()
    {
        QTest::addColumn<QString>("packed");
        QTest::addColumn<QStringList>("expected"); // the six fields afterwards
        QTest::addColumn<bool>("ok");

        // Every row starts from the fields "H", "P", "L", "W", "I", "D".
        QTest::newRow("six fields") << "mail.example.org|110|arch|pw|2|/srv/a.mdb"
                                    << QStringList{"mail.example.org", "110", "arch", "pw", "2", "/srv/a.mdb"} << true;
        // Five separators are enough for success: all six fields are overwritten with empty text,
        // which is different from being left alone.
        QTest::newRow("five separators, nothing else") << "|||||" << QStringList{"", "", "", "", "", ""} << true;
        // One of the first five fields is taken only when a separator follows it. In
        // "host|995|login" the host and the port have one, "login" has none, so the login keeps
        // its "L" and unpacking reports failure. What was taken before the stop is not rolled
        // back.
        QTest::newRow("three pieces: stops after the port")
            << "host|995|login" << QStringList{"host", "995", "L", "W", "I", "D"} << false;
        // The same rule one step later: "secret" is followed by a separator and is stored, "5" is
        // not, so the interval keeps "I" and the path keeps "D".
        QTest::newRow("four separators: interval and path kept")
            << "h|1|u|secret|5" << QStringList{"h", "1", "u", "secret", "I", "D"} << false;
        QTest::newRow("no separator: nothing changes") << "justahost" << QStringList{"H", "P", "L", "W", "I", "D"} << false;
        QTest::newRow("empty text fails the first field") << "" << QStringList{"H", "P", "L", "W", "I", "D"} << false;
        // Splitting ends at the fifth separator. The sixth field is whatever remains, here
        // "/a|b|c", so an archive path may contain the separator while the other fields may not.
        QTest::newRow("six separators: the rest is the path")
            << "h|110|u||3|/a|b|c" << QStringList{"h", "110", "u", "", "3", "/a|b|c"} << true;
        QTest::newRow("empty path") << "h|110|u||3|" << QStringList{"h", "110", "u", "", "3", ""} << true;
        // Nothing is trimmed, unquoted or unescaped on the way: the leading and trailing blanks of
        // the host, the quotes around the password and the backslashes of the path come out as
        // they went in.
        QTest::newRow("other characters kept as they are")
            << QStringLiteral(" h ;x|=110,|ü@n|\"p\"|2 min|C:\\a b\\ö.mdb")
            << QStringList{" h ;x", "=110,", QStringLiteral("ü@n"), "\"p\"", "2 min", QStringLiteral("C:\\a b\\ö.mdb")} << true;
        // The first separator then sits at index 40000, past the range of a signed 16-bit
        // position, so a search that kept its position in such a type would fail on this row.
        const QString longHost(40000, QLatin1Char('x'));
        QTest::newRow("separator beyond 32767 characters")
            << longHost + "|110|u||1|/db" << QStringList{longHost, "110", "u", "", "1", "/db"} << true;
    }
    void unpack()
    {
        QFETCH(QString, packed);
        QFETCH(QStringList, expected);
        QFETCH(bool, ok);
        // The one-letter values act as markers: a letter that is still there afterwards shows that
        // its field was not touched.
        mailSettings() = makeSettings("H", "P", "L", "W", "I", "D");
        // The preset text tells "not written" from "written as empty": a successful unpack must
        // leave the caller's string alone.
        QString error = QStringLiteral("untouched");
        QCOMPARE(UnpackProperties(packed, &error), ok);
        QCOMPARE(fields(mailSettings()), expected);
        QCOMPARE(error, ok ? QStringLiteral("untouched")
                           : QStringLiteral("An error occurred while unpacking the properties: Invalid procedure call or argument"));
    }

    void packIsUnpackInverse_data()
    {
        QTest::addColumn<QStringList>("values");
        // The password is empty in each of these rows because PackProperties() leaves it out; any
        // other value would come back empty and the comparison would fail. The first five values
        // must also be free of the separator.
        QTest::newRow("usual") << QStringList{"pop.example.org", "110", "archive", "", "2", "/home/a/arch.mdb"};
        QTest::newRow("empty") << QStringList{"", "", "", "", "", ""};
        QTest::newRow("odd characters") << QStringList{" a=b ", "9,9", "ü;#", "", "[x]", "\\\\srv\\share\\a b.mdb"};
    }
    void packIsUnpackInverse()
    {
        QFETCH(QStringList, values);
        mailSettings() = makeSettings(values[0], values[1], values[2], values[3], values[4], values[5]);
        const QString packed = PackProperties();
        // The separator count stays at five even though the password is omitted, since its empty
        // place is still needed for the interval and the path to be found.
        QCOMPARE(packed.count(QLatin1Char('|')), 5);
        // Without this reset the old values would still be in place, and an unpack that did
        // nothing would pass the comparison.
        mailSettings() = makeSettings("H", "P", "L", "W", "I", "D");
        QVERIFY(UnpackProperties(packed));
        QCOMPARE(fields(mailSettings()), values);
    }

    void packLeavesPasswordOut()
    {
        mailSettings() = makeSettings("h", "110", "u", "hunter2", "5", "/db");
        QCOMPARE(PackProperties(), QStringLiteral("h|110|u||5|/db"));
    }

    void storeLocationFollowsEnvironment()
    {
        // Comma, semicolon and equals sign have a meaning of their own in an INI file. The path
        // must survive them: unquoted, a comma would make QSettings read the value as a list.
        mailSettings() = makeSettings("h", "110", "u", "", "5", "/srv/with, comma; and = signs.mdb");
        KeyringWait::saveSettings(); // the password part may fail without a keyring
        const QString ini = m_fresh->iniPath(QStringLiteral("Ordenix Server"));
        QVERIFY2(QFile::exists(ini), qPrintable(ini));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||5|/srv/with, comma; and = signs.mdb"));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The raw bytes are searched, not read through QSettings, so the group and key names are
        // checked with their exact spelling in the file.
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("[InternetMailProperties]"));
        QVERIFY(text.contains("ciPackedProperties="));

        // Without XDG_CONFIG_HOME the folder is $HOME/.config/ordenix.
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        // Set to empty, not removed: an empty XDG_CONFIG_HOME has to count as absent, so that the
        // path falls back to the home folder.
        qputenv("XDG_CONFIG_HOME", "");
        QCOMPARE(SettingsFilePath(QStringLiteral("Ordenix Server")),
                 home.path() + QStringLiteral("/.config/ordenix/Ordenix Server.ini"));
        qputenv("HOME", oldHome);
    }

    void unwritableStoreIsReported()
    {
        // A file where the settings folder should be.
        QFile blocker(m_fresh->path() + QStringLiteral("/ordenix"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        mailSettings() = makeSettings("h", "110", "u", "", "5", "/db");
        QString error;
        QVERIFY(!KeyringWait::saveSettings(&error));
        // Only the beginning is compared, as the rest of the text gives the reason and is not
        // fixed here.
        QVERIFY2(error.startsWith(QStringLiteral("The settings could not be stored: ")), qPrintable(error));
    }

    void loadSettings()
    {
        // Nothing stored: the settings stay as they are, no message.
        mailSettings() = makeSettings("", "", "", "", "", "");
        QStringList messages;
        KeyringWait::loadSettings(&messages);
        QCOMPARE(fields(mailSettings()), QStringList({"", "", "", "", "", ""}));
        QVERIFY(messages.isEmpty());

        // A broken string: the message reaches the caller once.
        m_fresh->storePacked(QStringLiteral("a|b"));
        // The list is still empty from the first load, so the comparison below also proves that
        // the message was added exactly once. "a|b" has one separator: the host becomes "a", while
        // "b" has none after it and the port stays empty.
        KeyringWait::loadSettings(&messages);
        QCOMPARE(messages, QStringList{UnpackErrorMessage()});
        QCOMPARE(mailSettings().HostName, QStringLiteral("a"));
        QCOMPARE(mailSettings().Port, QString());

        // A password in the fourth field is taken as it stands, without
        // asking the credential store.
        m_fresh->storePacked(QStringLiteral("h|110|u|legacy pw|2|/db"));
        // Clears out the message of the broken string, so that the check below speaks for this
        // load alone.
        messages.clear();
        KeyringWait::loadSettings(&messages);
        QVERIFY(messages.isEmpty());
        QCOMPARE(mailSettings().Password, QStringLiteral("legacy pw"));
        QCOMPARE(LastPasswordLoadProblem(), QString());
    }

    void applySettings_data()
    {
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("intervalText");
        QTest::newRow("two") << "2" << "2 minutes";
        // The unit is appended to the text as it stands. No number is parsed, so an empty interval
        // gives " minutes" and " 7x" keeps its leading blank.
        QTest::newRow("empty") << "" << " minutes";
        QTest::newRow("text kept as typed") << " 7x" << " 7x minutes";
    }
    void applySettings()
    {
        QFETCH(QString, interval);
        QFETCH(QString, intervalText);
        mailSettings() = makeSettings("host", "110", "login", "pw", interval, "/db");
        RecordingTarget target;
        ApplySettings(target);
        // The whole list is compared, so the order counts too: port, host, login, password,
        // interval. The archive path is not among the calls, and an additional call would fail the
        // test.
        QCOMPARE(target.calls, QStringList({"port=110", "host=host", "login=login", "password=pw",
                                            "interval=" + intervalText}));
    }

    void passwordFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("password");
        QTest::newRow("owner only, newline stripped") << QByteArray("s3cret\n") << 0600 << true << "s3cret";
        QTest::newRow("read-only for owner") << QByteArray("s3cret") << 0400 << true << "s3cret";
        QTest::newRow("CR LF stripped") << QByteArray("s3cret\r\n") << 0600 << true << "s3cret";
        // Stripping ends after one line end: "s3cret\n\n" gives "s3cret\n". A password that really
        // ends in a newline can thus be written by adding one more.
        QTest::newRow("only one newline stripped") << QByteArray("s3cret\n\n") << 0600 << true << "s3cret\n";
        QTest::newRow("inner blanks kept") << QByteArray(" a b ") << 0600 << true << " a b ";
        QTest::newRow("UTF-8") << QByteArray("p\xc3\xa4ss\n") << 0600 << true << QStringLiteral("päss");
        // An empty file is accepted and means an empty password. It still wins over the packed
        // string, so "field four" must not show up in this row.
        QTest::newRow("empty file") << QByteArray() << 0600 << true << "";
        // One permission bit for the group or for others is enough for a refusal, be it read
        // (0640, 0604) or write (0620). The owner's own bits do not matter for that, as 0400 and
        // 0600 both pass.
        QTest::newRow("group can read") << QByteArray("s3cret") << 0640 << false << "";
        QTest::newRow("others can read") << QByteArray("s3cret") << 0604 << false << "";
        QTest::newRow("group can write") << QByteArray("s3cret") << 0620 << false << "";
    }
    void passwordFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QFETCH(bool, accepted);
        QFETCH(QString, password);
        const QString path = writeFile(QStringLiteral("pw"), content, mode);
        QVERIFY(!path.isEmpty());

        // Each possible source has its own text, so the password after the load names its origin:
        // the file's content, "field four" from the packed string, or "before" if the load changed
        // nothing.
        m_fresh->storePacked(QStringLiteral("h|110|u|field four|2|/db"));
        mailSettings().Password = QStringLiteral("before");
        QString error;
        QCOMPARE(SetPasswordFile(path, &error), accepted);
        QCOMPARE(PasswordFileInUse(), accepted);
        KeyringWait::loadSettings();
        if (accepted) {
            QVERIFY(error.isEmpty());
            // The file wins over the fourth field and the credential store.
            QCOMPARE(mailSettings().Password, password);
        } else {
            QVERIFY2(error.contains(QStringLiteral("other users")), qPrintable(error));
            QVERIFY(error.contains(path));
            // The message may name the file and the reason but must not quote what is in it, since
            // it is shown or logged.
            QVERIFY(!error.contains(QStringLiteral("s3cret")));
            QCOMPARE(mailSettings().Password, QStringLiteral("field four"));
        }
        // An empty path switches the password file off. The setting belongs to the process and not
        // to this row, so it is undone here, which also checks that doing so succeeds.
        QVERIFY(SetPasswordFile(QString(), nullptr));
        QVERIFY(!PasswordFileInUse());
    }

    // A check reads the password file again: what happened to the file since
    // it was accepted decides the password (a fixed file is used at once; one
    // that cannot be read leaves the password read last, and says why).
    void passwordFileReadForEveryCheck_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("problemPart");
        // The empty `change` matches none of the branches in the test, so the file is simply read
        // a second time.
        QTest::newRow("unchanged") << "" << "first" << "";
        QTest::newRow("fixed") << "rewrite" << "fixed" << "";
        // After the mode change the file is refused, but the password read while it was still
        // acceptable, "first", is kept and the answer carries the reason.
        QTest::newRow("others can read") << "chmod" << "first" << "other users";
        QTest::newRow("removed") << "remove" << "first" << "could not be read";
    }
    void passwordFileReadForEveryCheck()
    {
        QFETCH(QString, change);
        QFETCH(QString, password);
        QFETCH(QString, problemPart);
        const QString path = writeFile(QStringLiteral("pw"), "first\n", 0600);
        QVERIFY(SetPasswordFile(path, nullptr));
        // A failing check returns from the test at once. The guard switches the password file off
        // on that way out too.
        const auto done = qScopeGuard([] { SetPasswordFile(QString(), nullptr); });
        if (change == QLatin1String("rewrite"))
            QVERIFY(!writeFile(QStringLiteral("pw"), "fixed\n", 0600).isEmpty());
        else if (change == QLatin1String("chmod"))
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        else if (change == QLatin1String("remove"))
            QVERIFY(QFile::remove(path));
        // Remembered so that the last check can show that the credential store was not asked.
        const int jobs = CredentialStore::jobsStarted();
        QStringList answers;
        // The password of the fields does not count while a file is in use.
        ObtainPassword(QStringLiteral("typed"), [&answers](const QString &pw, const QString &problem) {
            // One answer adds two entries, the password and then the problem, so exactly one
            // answer makes a list of two.
            answers << pw << problem;
        });
        // No event loop has run since the call, so the answer must have come from inside it. That
        // differs from the calls of the credential store itself, which answer later.
        QCOMPARE(answers.size(), 2);   // at once
        QCOMPARE(answers[0], password);
        QCOMPARE(mailSettings().Password, password);
        // A row without an expected problem demands an empty message; otherwise a `contains("")`
        // would accept any text.
        QVERIFY2(problemPart.isEmpty() ? answers[1].isEmpty() : answers[1].contains(problemPart),
                 qPrintable(answers[1]));
        QVERIFY(!answers[1].contains(QStringLiteral("first")));
        // A problem with the file does not switch it off. The next check tries it again, which is
        // how a repaired file comes back into use without a new SetPasswordFile().
        QVERIFY(PasswordFileInUse());
        QCOMPARE(CredentialStore::jobsStarted(), jobs);
    }

    void passwordFileUnreadable()
    {
        QString error;
        QVERIFY(!SetPasswordFile(m_fresh->path() + QStringLiteral("/missing"), &error));
        QVERIFY(error.startsWith(QStringLiteral("The password file")));
        QVERIFY(!PasswordFileInUse());
        const QString dir = m_fresh->path() + QStringLiteral("/adir");
        // The folder gets mode 0700 next, so nobody else has access to it and the refusal must
        // come from its being a folder, not from the rule about other users.
        QVERIFY(QDir().mkpath(dir));
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        QVERIFY(!SetPasswordFile(dir, &error));
        QVERIFY(!PasswordFileInUse());
    }

    // --- The [Connection] group ------------------------------------------------

    void allowUnencryptedLogin_data()
    {
        QTest::addColumn<QByteArray>("line"); // the line under [Connection]; empty: no such key
        QTest::addColumn<bool>("allowed");
        QTest::newRow("no key") << QByteArray() << false;
        QTest::newRow("true") << QByteArray("AllowUnencryptedLogin=true") << true;
        QTest::newRow("false") << QByteArray("AllowUnencryptedLogin=false") << false;
        QTest::newRow("any letter case") << QByteArray("AllowUnencryptedLogin=True") << true;
        QTest::newRow("blanks around") << QByteArray("AllowUnencryptedLogin =  true  ") << true;
        QTest::newRow("quoted") << QByteArray("AllowUnencryptedLogin=\"true\"") << true;
        // Only the word "true" counts. QVariant::toBool() would also take "yes", "1" and "true
        // please" as true, so reading the key that way would allow the login in these rows.
        QTest::newRow("yes is not true") << QByteArray("AllowUnencryptedLogin=yes") << false;
        QTest::newRow("1 is not true") << QByteArray("AllowUnencryptedLogin=1") << false;
        QTest::newRow("empty") << QByteArray("AllowUnencryptedLogin=") << false;
        QTest::newRow("true and more") << QByteArray("AllowUnencryptedLogin=true please") << false;
    }
    void allowUnencryptedLogin()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, allowed);
        QVERIFY(QDir().mkpath(m_fresh->path() + QStringLiteral("/ordenix")));
        QFile f(m_fresh->iniPath(QStringLiteral("Ordenix Server")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The bytes are written directly and not through QSettings, which would normalise quotes
        // and blanks. The reader gets what a person might have typed. For the row without a key
        // the group is there but empty.
        f.write("[InternetMailProperties]\nciPackedProperties=h|110|u||2|/db\n\n[Connection]\n" + line + "\n");
        f.close();
        QCOMPARE(AllowUnencryptedLogin(), allowed);
    }

    void setAllowUnencryptedLogin()
    {
        // No file yet: false; each write is read back at once.
        QCOMPARE(AllowUnencryptedLogin(), false);
        QString error = QStringLiteral("untouched");
        QVERIFY(SetAllowUnencryptedLogin(true, &error));
        QCOMPARE(error, QStringLiteral("untouched"));
        QCOMPARE(AllowUnencryptedLogin(), true);
        QSettings raw(m_fresh->iniPath(QStringLiteral("Ordenix Server")), QSettings::IniFormat);
        // The stored form is the lower-case word, read here with a plain QSettings, so the file
        // holds what the strict reading of the key accepts.
        QCOMPARE(raw.value(QStringLiteral("Connection/AllowUnencryptedLogin")).toString(), QStringLiteral("true"));
        QVERIFY(SetAllowUnencryptedLogin(false));
        QCOMPARE(AllowUnencryptedLogin(), false);

        // A file where the settings folder should be.
        FreshSettings blocked;
        QFile blocker(blocked.path() + QStringLiteral("/ordenix"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(!SetAllowUnencryptedLogin(true, &error));
        QVERIFY2(error.startsWith(QStringLiteral("The settings could not be stored: ")), qPrintable(error));
        QCOMPARE(AllowUnencryptedLogin(), false);
    }

    // Writing the new key leaves every other key of the file as it was, and
    // saving the packed string leaves the new keys as they were.
    void connectionKeysLeaveTheRestAlone_data()
    {
        QTest::addColumn<QByteArray>("file");      // written as it stands; empty: `values` through QSettings
        QTest::addColumn<QVariantMap>("values");
        // Written by the program itself (QSettings): the lines outside
        // [Connection] keep their bytes.
        QTest::newRow("written by the program")
            << QByteArray()
            << QVariantMap{{"InternetMailProperties/ciPackedProperties",
                            QStringLiteral("mail.example.org|110|arch|| 2 |/srv/with, comma; semi = eq \"q\" \\b ä.mdb")},
                           {"Connection/MaxMessageMB", "64"},
                           {"Other/key", "value"},
                           {"Other/list", QStringList{"a", "b"}}};
        // The setter must change its own key and nothing more. If it went through a full save, the
        // clear password would vanish from the fourth field and the packed strings would differ.
        QTest::newRow("password in the fourth field")
            << QByteArray() << QVariantMap{{"InternetMailProperties/ciPackedProperties", "h|110|u|in clear|2|/db"}};
        // Edited by hand: the values read the same afterwards.
        QTest::newRow("edited by hand")
            << QByteArray("; written by hand\n[InternetMailProperties]\nciPackedProperties = h|995|u||5|/srv/a b.mdb\n"
                          "Extra=\"x, y\"\nUnquoted=x, y\n\n[Connection]\nMaxMessageMB = 10\n\n[Zeta]\nk=v\n")
            << QVariantMap();
    }
    void connectionKeysLeaveTheRestAlone()
    {
        QFETCH(QByteArray, file);
        QFETCH(QVariantMap, values);
        // The save at the end may write a password such as "in clear" to the store, so it has to
        // go to an entry of this test.
        useTestEntry("connection");
        const QString ini = m_fresh->iniPath(QStringLiteral("Ordenix Server"));
        QVERIFY(QDir().mkpath(m_fresh->path() + QStringLiteral("/ordenix")));
        if (file.isEmpty()) {
            QSettings raw(ini, QSettings::IniFormat);
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                raw.setValue(it.key(), it.value());
            // Forces the values into the file before anything else reads it; otherwise they might
            // still be held in memory when linesOutside() opens the file itself.
            raw.sync();
            QCOMPARE(raw.status(), QSettings::NoError);
        } else {
            QFile f(ini);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file);
        }
        const bool programWritten = file.isEmpty();
        const QString allowKey = QStringLiteral("Connection/AllowUnencryptedLogin");
        // The snapshots are taken before the key exists. Later ones leave `allowKey` out, so the
        // new key is the one permitted difference.
        const QMap<QString, QVariant> before = allValues(ini);
        const QString packedBefore = m_fresh->storedPacked();
        const QList<QByteArray> outsideBefore = linesOutside(ini, "Connection");
        const qint64 maxBefore = MaxMessageBytes();
        QVERIFY(!packedBefore.isEmpty());
        QVERIFY(!outsideBefore.isEmpty());

        // The first pass adds the key, the second and third change an existing one. The sequence
        // must end with true, because the check after the save below expects it.
        for (bool allow : {true, false, true}) {
            QVERIFY(SetAllowUnencryptedLogin(allow));
            QCOMPARE(AllowUnencryptedLogin(), allow);
            QCOMPARE(allValues(ini, {allowKey}), before);
            QCOMPARE(m_fresh->storedPacked(), packedBefore);
            QCOMPARE(MaxMessageBytes(), maxBefore);
            if (programWritten)
                QCOMPARE(linesOutside(ini, "Connection"), outsideBefore);
        }
        mailSettings() = MailSettings();
        KeyringWait::loadSettings();
        QStringList packedFields = packedBefore.split(QLatin1Char('|'));
        // Loading takes the password out of the fourth field and packing leaves that place empty:
        // "h|110|u|in clear|2|/db" is expected as "h|110|u||2|/db". The other fields, blanks
        // included, must match exactly.
        packedFields[3].clear();
        QCOMPARE(PackProperties(), packedFields.join(QLatin1Char('|')));

        // And the other way round: saving the packed string keeps [Connection].
        mailSettings().HostName = QStringLiteral("changed.example.org");
        KeyringWait::saveSettings(); // the password part may fail without a keyring
        // The new host name proves that the save did reach the file; without it, an unchanged
        // [Connection] group would prove nothing.
        QVERIFY(m_fresh->storedPacked().startsWith(QStringLiteral("changed.example.org|")));
        QCOMPARE(AllowUnencryptedLogin(), true);
        QCOMPARE(MaxMessageBytes(), maxBefore);
    }

    // A leading ~ is the home folder, in the function and in the archive
    // path of a packed string written by hand, which is saved back expanded;
    // anything else is left as it is.
    void expandHomeFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // "HOME" stands for the home folder
        QTest::newRow("tilde alone") << "~" << "HOME";
        QTest::newRow("tilde and slash") << "~/" << "HOME/";
        QTest::newRow("file in the home folder") << "~/a.db" << "HOME/a.db";
        QTest::newRow("deeper, with blanks") << "~/mail/old ones/ä b.mdb" << "HOME/mail/old ones/ä b.mdb";
        // The tilde is replaced only if it is the first character and is followed by a slash or by
        // the end of the text. "~arch" would need a look-up of another user and stays as it is.
        QTest::newRow("another user's home: as it is") << "~arch/a.db" << "~arch/a.db";
        QTest::newRow("two tildes") << "~~/a.db" << "~~/a.db";
        QTest::newRow("tilde inside") << "/srv/~/a.db" << "/srv/~/a.db";
        QTest::newRow("tilde after a letter") << "a~/b.db" << "a~/b.db";
        QTest::newRow("blank before the tilde") << " ~/a.db" << " ~/a.db";
        QTest::newRow("absolute") << "/srv/a.mdb" << "/srv/a.mdb";
        QTest::newRow("relative") << "a.mdb" << "a.mdb";
        // An archive can be given as a URL as well, and its text must reach the settings
        // unchanged.
        QTest::newRow("archive URL") << "postgresql://arch@db.example/mail" << "postgresql://arch@db.example/mail";
        QTest::newRow("empty") << "" << "";
    }
    void expandHomeFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
        qputenv("HOME", home.path().toUtf8());
        // The temporary folder is known only now, so the marker in the row is replaced here: with
        // a home of /tmp/x, "HOME/a.db" becomes "/tmp/x/a.db". Inputs in the table must not
        // contain the marker word themselves.
        expected.replace(QStringLiteral("HOME"), home.path());
        QCOMPARE(ExpandHomeFolder(path), expected);

        m_fresh->storePacked(QStringLiteral("h|110|u||2|") + path);
        // Empties the fields first, so the path checked below can come only from this load.
        mailSettings() = MailSettings();
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().DatabasePath, expected);
        // The expanded path is what gets packed. After the next save the file holds the full path
        // and no longer follows a change of the home folder.
        QCOMPARE(PackProperties(), QStringLiteral("h|110|u||2|") + expected);
        QCOMPARE(PackProperties().count(QLatin1Char('|')), 5);
    }

    void dataFolderAndDefaultArchive_data()
    {
        QTest::addColumn<QString>("dataHome");  // "-": unset; "HOME" stands for the home folder
        QTest::addColumn<QString>("expected");
        QTest::newRow("unset") << "-" << "HOME/.local/share/ordenix/cozarvo.mdb";
        QTest::newRow("empty") << "" << "HOME/.local/share/ordenix/cozarvo.mdb";
        QTest::newRow("set") << "/srv/data" << "/srv/data/ordenix/cozarvo.mdb";
        QTest::newRow("trailing slash") << "/srv/data/" << "/srv/data/ordenix/cozarvo.mdb";
        // A relative value is treated like a missing one; otherwise the archive would land in a
        // folder that depends on where the program was started.
        QTest::newRow("relative: ignored") << "data" << "HOME/.local/share/ordenix/cozarvo.mdb";
    }
    void dataFolderAndDefaultArchive()
    {
        QFETCH(QString, dataHome);
        QFETCH(QString, expected);
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        // qgetenv() gives the same empty result for a variable that is unset and one that is
        // empty. The flag keeps the two apart, so the guard can restore the real state.
        const bool hadData = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            if (hadData)
                qputenv("XDG_DATA_HOME", oldData);
            else
                qunsetenv("XDG_DATA_HOME");
        });
        qputenv("HOME", home.path().toUtf8());
        if (dataHome == QLatin1String("-"))
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", dataHome.toUtf8());
        expected.replace(QStringLiteral("HOME"), home.path());
        QCOMPARE(DefaultArchivePath(), expected);
        QCOMPARE(DataFolder() + QStringLiteral("/cozarvo.mdb"), expected);
        // Only named, never made.
        QVERIFY(!QFileInfo::exists(DataFolder()));
    }

    // The first run: no settings until the packed string is stored.
    void settingsExist()
    {
        QVERIFY(!SettingsExist());
        QVERIFY(SetAllowUnencryptedLogin(true));
        QVERIFY(SetCaFile(QStringLiteral("/etc/ca.pem")));
        // The two setters have already created the INI file, so its presence alone does not count:
        // the packed string decides.
        QVERIFY(!SettingsExist());
        mailSettings() = MailSettings();
        KeyringWait::saveSettings(); // without a keyring the password is not stored
        // Even settings with six empty fields are stored as five separators. That text is not
        // empty, so the first run is over after this save.
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("|||||"));
        QVERIFY(SettingsExist());
    }

    void caFileRead_data()
    {
        QTest::addColumn<QByteArray>("line"); // under [Connection]; empty: no such key
        QTest::addColumn<QString>("expected"); // "HOME" stands for the home folder
        QTest::newRow("no key") << QByteArray() << "";
        QTest::newRow("a file") << QByteArray("CaFile=/etc/ordenix/ca.pem") << "/etc/ordenix/ca.pem";
        QTest::newRow("blanks around") << QByteArray("CaFile =  /etc/ca.pem  ") << "/etc/ca.pem";
        QTest::newRow("quoted, with blanks") << QByteArray("CaFile=\"/srv/my CA/ca.pem\"") << "/srv/my CA/ca.pem";
        // QSettings reads an unquoted comma as the boundary between list items. The path has to be
        // put together again, or "/srv/a,b.pem" would be lost or cut.
        QTest::newRow("unquoted comma") << QByteArray("CaFile=/srv/a,b.pem") << "/srv/a,b.pem";
        QTest::newRow("home folder") << QByteArray("CaFile=~/ca.pem") << "HOME/ca.pem";
        QTest::newRow("empty") << QByteArray("CaFile=") << "";
    }
    void caFileRead()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, expected);
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
        qputenv("HOME", home.path().toUtf8());
        expected.replace(QStringLiteral("HOME"), home.path());
        QVERIFY(QDir().mkpath(m_fresh->path() + QStringLiteral("/ordenix")));
        QFile f(m_fresh->iniPath(QStringLiteral("Ordenix Server")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[InternetMailProperties]\nciPackedProperties=h|110|u||2|/db\n\n[Connection]\n" + line + "\n");
        f.close();
        QCOMPARE(CaFile(), expected);
    }

    // CaFile written and read back; the packed string and every other key
    // stay as they were, and saving the packed string keeps CaFile.
    void caFileRoundTrip()
    {
        const QString ini = m_fresh->iniPath(QStringLiteral("Ordenix Server"));
        const QString packed = QStringLiteral("mail.example.org|995|arch|| 2 |/srv/with, comma; semi = eq.mdb");
        m_fresh->storePacked(packed);
        // Puts a second key into [Connection] before the snapshot, so a setter that rewrote the
        // whole group would be noticed.
        QVERIFY(SetAllowUnencryptedLogin(true));
        const QMap<QString, QVariant> before = allValues(ini);
        const QList<QByteArray> outsideBefore = linesOutside(ini, "Connection");
        const QString caKey = QStringLiteral("Connection/CaFile");

        // The first path needs quoting in the file, the second replaces it, and the empty one
        // takes the setting back. Leaving `caKey` out of the comparison makes it irrelevant
        // whether clearing removes the key or stores it empty.
        for (const QString &path : {QStringLiteral("/srv/my CA/ca, 2.pem"), QStringLiteral("/etc/ca.pem"), QString()}) {
            QString error = QStringLiteral("untouched");
            QVERIFY(SetCaFile(path, &error));
            QCOMPARE(error, QStringLiteral("untouched"));
            QCOMPARE(CaFile(), path);
            QCOMPARE(allValues(ini, {caKey}), before);
            QCOMPARE(m_fresh->storedPacked(), packed);
            QCOMPARE(linesOutside(ini, "Connection"), outsideBefore);
            QCOMPARE(AllowUnencryptedLogin(), true);
        }
        // The loop ended with an empty path, so a value is set again for the save below to
        // preserve.
        QVERIFY(SetCaFile(QStringLiteral("/etc/ca.pem")));
        mailSettings() = MailSettings();
        // The load fills the other fields from the file; without it the save would replace the
        // port "995" and the rest with empty text.
        KeyringWait::loadSettings();
        mailSettings().HostName = QStringLiteral("changed.example.org");
        KeyringWait::saveSettings(); // without a keyring the password is not stored
        QVERIFY(m_fresh->storedPacked().startsWith(QStringLiteral("changed.example.org|995|")));
        QCOMPARE(CaFile(), QStringLiteral("/etc/ca.pem"));

        // A file where the settings folder should be.
        FreshSettings blocked;
        QFile blocker(blocked.path() + QStringLiteral("/ordenix"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QString error;
        QVERIFY(!SetCaFile(QStringLiteral("/etc/ca.pem"), &error));
        QVERIFY2(error.startsWith(QStringLiteral("The settings could not be stored: ")), qPrintable(error));
        QCOMPARE(CaFile(), QString());
    }

    void maxMessageBytes_data()
    {
        QTest::addColumn<QString>("stored");      // MaxMessageMB in the file; "-" for no key
        QTest::addColumn<QString>("environment"); // ORDENIX_MAX_MESSAGE_MB; "-" for not set
        QTest::addColumn<qint64>("megabytes");
        QTest::newRow("nothing: 256") << "-" << "-" << qint64(256);
        QTest::newRow("from the file") << "100" << "-" << qint64(100);
        // The environment comes first, then the file, then 256. A value that is not usable falls
        // through to the next source: "fifty" leaves the 100 of the file, and "0" with no key in
        // the file ends at 256.
        QTest::newRow("environment wins") << "100" << "50" << qint64(50);
        QTest::newRow("environment alone") << "-" << "1" << qint64(1);
        QTest::newRow("bad environment ignored") << "100" << "fifty" << qint64(100);
        QTest::newRow("empty environment ignored") << "100" << "" << qint64(100);
        QTest::newRow("zero environment ignored") << "-" << "0" << qint64(256);
        QTest::newRow("zero in the file") << "0" << "-" << qint64(256);
        // A usable value consists of digits, apart from blanks around it, and is above zero. Sign,
        // fraction, exponent and unit each make the text unusable, and the result is the default
        // and not the part that could be read.
        QTest::newRow("negative") << "-5" << "-" << qint64(256);
        QTest::newRow("plus sign") << "+5" << "-" << qint64(256);
        QTest::newRow("fraction") << "1.5" << "-" << qint64(256);
        QTest::newRow("unit after the number") << "12MB" << "-" << qint64(256);
        QTest::newRow("exponent") << "1e3" << "-" << qint64(256);
        QTest::newRow("blanks around") << "  64 " << "-" << qint64(64);
        QTest::newRow("leading zeros") << "007" << "-" << qint64(7);
        QTest::newRow("largest") << "1048576" << "-" << qint64(1048576);
        // Too large is treated differently from unusable: the value is lowered to 1048576 and does
        // not fall back to 256.
        QTest::newRow("above the largest") << "1048577" << "-" << qint64(1048576);
        // The number does not fit into 64 bits, so a plain conversion would fail and look like bad
        // text. It still has to be recognised as large and end at the upper limit.
        QTest::newRow("beyond 64 bits") << "-" << "99999999999999999999999" << qint64(1048576);
    }
    void maxMessageBytes()
    {
        QFETCH(QString, stored);
        QFETCH(QString, environment);
        QFETCH(qint64, megabytes);
        if (stored != QLatin1String("-"))
            QVERIFY(WriteStoreText(QStringLiteral("Ordenix Server"), QStringLiteral("Connection"),
                                   QStringLiteral("MaxMessageMB"), stored));
        if (environment != QLatin1String("-"))
            qputenv("ORDENIX_MAX_MESSAGE_MB", environment.toUtf8());
        const qint64 bytes = MaxMessageBytes();
        // The variable is removed before the comparison, because a failing QCOMPARE leaves the
        // function at once and the value would then affect later tests.
        qunsetenv("ORDENIX_MAX_MESSAGE_MB");
        // The largest value gives 1048576 * 1024 * 1024 = 1099511627776 bytes, which no longer
        // fits into 32 bits; the factor is a qint64 for that reason.
        QCOMPARE(bytes, megabytes * 1024 * 1024);
    }

    // --- Secrets ------------------------------------------------------------------

    void clearPasswordWarning()
    {
        const QString ini = QDir::toNativeSeparators(m_fresh->iniPath(QStringLiteral("Ordenix Server")));
        const QString expected = QStringLiteral("Warning: the password is stored in clear in %1; it moves to the "
                                                "keyring the next time the settings are saved.").arg(ini);
        QCOMPARE(ClearPasswordWarning(), QString());

        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        KeyringWait::loadSettings();
        QCOMPARE(ClearPasswordWarning(), QString());

        m_fresh->storePacked(QStringLiteral("h|110|u|in clear|2|/db"));
        QStringList messages;
        KeyringWait::loadSettings(&messages);
        QCOMPARE(ClearPasswordWarning(), expected);
        // The warning itself contains the words "in clear in", so searching for the bare password
        // would always hit. With the separator the search finds only a piece of the packed string.
        QVERIFY(!ClearPasswordWarning().contains(QStringLiteral("in clear|")));
        QCOMPARE(messages, QStringList()); // for the caller's status log, not a message box
        QCOMPARE(mailSettings().Password, QStringLiteral("in clear"));

        // The next load without it forgets the warning.
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        KeyringWait::loadSettings();
        QCOMPARE(ClearPasswordWarning(), QString());

        // A save takes it out of the file (the keyring part may fail here).
        m_fresh->storePacked(QStringLiteral("h|110|u|in clear|2|/db"));
        KeyringWait::loadSettings();
        QCOMPARE(ClearPasswordWarning(), expected);
        // Needed before the save, which would otherwise offer the password "in clear" to the
        // default entry.
        useTestEntry("warning");
        KeyringWait::saveSettings();
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QCOMPARE(ClearPasswordWarning(), QString());

        // With a password file the clear one is not used, but still there.
        const QString path = writeFile(QStringLiteral("pw"), "from file\n", 0600);
        QVERIFY(SetPasswordFile(path, nullptr));
        m_fresh->storePacked(QStringLiteral("h|110|u|in clear|2|/db"));
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("from file"));
        // The wording starts with "a password" here, not "the password", because the one in use
        // comes from the file. Only the start is compared.
        QVERIFY2(ClearPasswordWarning().startsWith(QStringLiteral("Warning: a password is stored in clear in ") + ini),
                 qPrintable(ClearPasswordWarning()));
    }

    // The credential store is written only for a password that is not empty,
    // not the password file's, and not what the store is known to hold.
    void passwordWrittenOnlyWhenChanged()
    {
        useTestEntry("changed");
        mailSettings() = makeSettings("h", "110", "u", "", "2", "/db");
        // jobsStarted() only counts up, so each step below compares against a value taken shortly
        // before.
        int jobs = CredentialStore::jobsStarted();
        QString error;
        // This save must succeed even without a keyring: with an empty password no job is started,
        // so there is nothing that could fail.
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::jobsStarted(), jobs);
        QVERIFY(!PasswordNeedsStoring());

        const QString path = writeFile(QStringLiteral("pw"), "from file\n", 0600);
        QVERIFY(SetPasswordFile(path, nullptr));
        KeyringWait::loadSettings();
        QVERIFY(!PasswordNeedsStoring());
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::jobsStarted(), jobs);
        QVERIFY(SetPasswordFile(QString(), nullptr));

        // The password file is off again, so this counts as a typed password that the store is not
        // known to hold. Whether it needs storing can be told without a keyring; the writing
        // itself cannot be checked without one.
        mailSettings().Password = QStringLiteral("first");
        QVERIFY(PasswordNeedsStoring());
        if (!m_keyring)
            QSKIP("the rest needs the test keyring (ORDENIX_TEST_KEYRING)");

        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 1);
        // Written once: the same password again is no write.
        QVERIFY(!PasswordNeedsStoring());
        jobs = CredentialStore::jobsStarted();
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::jobsStarted(), jobs);

        // Read from the store: no write either.
        mailSettings() = MailSettings();
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("first"));
        // Taken after the load, because reading the password starts a job as well and would
        // otherwise be counted as a write.
        jobs = CredentialStore::jobsStarted();
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::jobsStarted(), jobs);

        // Another entry does not hold it.
        useTestEntry("changed-other");
        // What is known about the stored password belongs to one entry. After the switch the same
        // "first" needs storing again, or the new entry would stay empty.
        QVERIFY(PasswordNeedsStoring());
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 1);
        QCOMPARE(KeyringWait::readPassword().password, QStringLiteral("first"));
        // cleanup() deletes the current entry alone, so this second one must be removed before
        // switching back.
        KeyringWait::deletePassword(nullptr);
        useTestEntry("changed");

        // A changed one is written.
        mailSettings().Password = QStringLiteral("second");
        jobs = CredentialStore::jobsStarted();
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 1);
        QCOMPARE(KeyringWait::readPassword().password, QStringLiteral("second"));
    }

    void saveInBackground()
    {
        if (!m_keyring)
            QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
        useTestEntry("background");
        mailSettings() = makeSettings("h", "110", "u", QStringLiteral("bäckground"), "2", "/db");
        QStringList reports;
        QString error = QStringLiteral("untouched");
        const int jobs = CredentialStore::jobsStarted();
        QVERIFY(SaveSettingsInBackground(&error, [&reports](const QString &problem) { reports << problem; }));
        // The call empties the error text on success, unlike the setters for the [Connection]
        // keys, which leave it as it was.
        QVERIFY(error.isEmpty());
        // The packed string is in the file as soon as the call returns; the password alone is
        // still on its way to the store.
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 1);
        // Reported from the event loop, never inside the call.
        QVERIFY(reports.isEmpty());
        // Runs the event loop until the report arrives. An empty text in the list means that the
        // write succeeded.
        QTRY_COMPARE(reports, QStringList{QString()});
        QCOMPARE(KeyringWait::readPassword().password, QStringLiteral("bäckground"));
        // The part after the umlaut is searched, so the result does not depend on how "ä" would be
        // encoded in a file.
        QVERIFY(filesContaining(m_fresh->path(), "ckground").isEmpty());

        // Now known to be stored: a second save starts nothing, reports nothing.
        QVERIFY(SaveSettingsInBackground(&error, [&reports](const QString &problem) { reports << problem; }));
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 2); // the read above
        // Leaves time for an unwanted second report to arrive; checking straight away could not
        // notice it.
        QTest::qWait(50);
        QCOMPARE(reports.size(), 1);
    }

    // Each call of the credential store returns at once, starts one job and
    // answers once, later, from the event loop: write, read, delete (also
    // of an absent entry), and a key of its own beside the entry.
    void storeCallsAnswerLater()
    {
        if (!m_keyring)
            QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
        useTestEntry("calls");
        // Derived from the current key, so useTestEntry() has to come first; the second key then
        // carries the process id too.
        const QString otherKey = CredentialStore::key() + QStringLiteral("-other");
        // cleanup() knows only the current entry. The guard therefore switches to the other key,
        // deletes it and switches back, so that cleanup() still finds the test's own entry. It
        // also runs when a check fails halfway.
        auto forgetOther = qScopeGuard([otherKey] {
            const QString own = CredentialStore::key();
            CredentialStore::setEntry(CredentialStore::service(), otherKey);
            KeyringWait::deletePassword(nullptr);
            CredentialStore::setEntry(CredentialStore::service(), own);
        });
        struct Answer {
            CredentialStore::Status status;
            QString text; // the password read, or the reason
        };
        QList<Answer> answers;
        auto written = [&answers](CredentialStore::Status status, const QString &reason) {
            answers.append({status, reason});
        };
        // Puts the password or the reason into the same field, so that reads, writes and deletions
        // can be compared with one list of expected answers.
        auto read = [&answers](const CredentialStore::ReadResult &r) {
            answers.append({r.status, r.status == CredentialStore::Status::Ok ? r.password : r.reason});
        };
        // The steps build on each other and are started one by one, each after the answer to the
        // one before. An empty key in a read stands for the entry's own key: the second step reads
        // what the first wrote without naming a key.
        const std::function<void()> steps[] = {
            [&] { CredentialStore::writePasswordInBackground(QStringLiteral("wr itten"), written); },
            [&] { CredentialStore::readPasswordInBackground(QString(), read); },
            [&] { CredentialStore::writePasswordInBackground(otherKey, QStringLiteral("other"), written); },
            [&] { CredentialStore::readPasswordInBackground(otherKey, read); },
            [&] { CredentialStore::deletePasswordInBackground(written); },
            [&] { CredentialStore::readPasswordInBackground(QString(), read); },
            [&] { CredentialStore::deletePasswordInBackground(written); },   // absent: removed all the same
            [&] { CredentialStore::readPasswordInBackground(otherKey, read); }, // not touched by the deletion
        };
        // One answer per step, in the same order. The deletion in the fifth step makes the next
        // read report NotFound, deleting again still gives Ok, and the last read finds "other"
        // untouched.
        const QList<Answer> expected{
            {CredentialStore::Status::Ok, QString()},
            {CredentialStore::Status::Ok, QStringLiteral("wr itten")},
            {CredentialStore::Status::Ok, QString()},
            {CredentialStore::Status::Ok, QStringLiteral("other")},
            {CredentialStore::Status::Ok, QString()},
            {CredentialStore::Status::NotFound, QString()},
            {CredentialStore::Status::Ok, QString()},
            {CredentialStore::Status::Ok, QStringLiteral("other")},
        };
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const int jobs = CredentialStore::jobsStarted();
            steps[i]();
            QCOMPARE(CredentialStore::jobsStarted(), jobs + 1);
            QCOMPARE(answers.size(), i);   // never inside the call
            QTRY_COMPARE(answers.size(), i + 1);
            QCOMPARE(int(answers[i].status), int(expected[i].status));
            QCOMPARE(answers[i].text, expected[i].text);
        }
        // Gives a repeated answer time to arrive before the total is compared.
        QTest::qWait(50);
        QCOMPARE(answers.size(), expected.size());   // each answers once
    }

    // A FIFO, a folder, a device or a socket is refused at once, saying what
    // it is. The call runs on a thread of its own so that a call that blocks
    // fails the test instead of hanging it.
    void passwordFileNotRegular_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("said");
        QTest::newRow("FIFO") << "fifo" << "is a FIFO (named pipe), not a regular file";
        QTest::newRow("folder") << "folder" << "is a folder, not a regular file";
        QTest::newRow("character device") << "device" << "is a character device, not a regular file";
        QTest::newRow("socket") << "socket" << "is a socket, not a regular file";
        // The link is followed to say what kind of file it is, but the message names the path that
        // was given, that is, the link.
        QTest::newRow("link to a FIFO") << "link" << "is a FIFO (named pipe), not a regular file";
    }
    void passwordFileNotRegular()
    {
        QFETCH(QString, kind);
        QFETCH(QString, said);
        QString path = m_fresh->path() + QStringLiteral("/pw-") + kind;
        const QByteArray native = QFile::encodeName(path);
        int socketFd = -1;
        const auto closeSocket = qScopeGuard([&socketFd] {
            if (socketFd >= 0)
                ::close(socketFd);
        });
        if (kind == QLatin1String("fifo") || kind == QLatin1String("link")) {
            const QByteArray fifo = QFile::encodeName(m_fresh->path() + QStringLiteral("/fifo"));
            QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
            if (kind == QLatin1String("link"))
                QCOMPARE(::symlink(fifo.constData(), native.constData()), 0);
            else
                path = QFile::decodeName(fifo);
        } else if (kind == QLatin1String("folder")) {
            // Mode 0700 here, like 0600 for the FIFO and the socket, leaves other users no access,
            // so the refusal must be about the kind of file.
            QCOMPARE(::mkdir(native.constData(), 0700), 0);
        } else if (kind == QLatin1String("device")) {
            path = QStringLiteral("/dev/null");
        } else {
            socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QVERIFY(socketFd >= 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // The path must be shorter than sun_path, not just as long, so that a zero byte
            // remains after it. The structure is zeroed above, which supplies that byte.
            QVERIFY(size_t(native.size()) < sizeof address.sun_path);
            std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
            // Binding is what creates the socket's name in the file system; the descriptor stays
            // open until the guard closes it.
            QCOMPARE(::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ::chmod(native.constData(), 0600);
        }

        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        mailSettings().Password = QStringLiteral("before");
        // Starts as true so that the check below can pass only if the call really ran and returned
        // false.
        bool accepted = true;
        QString error;
        // The thread writes to `accepted` and `error` on this function's stack, so the function
        // must not return before the thread has ended.
        QThread *call = QThread::create([&] { accepted = SetPasswordFile(path, &error); });
        call->start();
        const bool returned = call->wait(QDeadlineTimer(10000));
        // Opening a FIFO for reading waits until someone opens it for writing. O_NONBLOCK keeps
        // this open from waiting itself: with no reader there it fails at once.
        if (!returned) {
            // Blocked in open(): a writer lets it go on, so the thread can end.
            const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            call->wait();
            if (writer >= 0)
                ::close(writer);
        }
        delete call;
        // Checked only now, after the thread has ended and is deleted. A failing check returns
        // immediately, and a thread still running would go on using variables that are gone.
        QVERIFY2(returned, "SetPasswordFile waited on the file");
        QVERIFY(!accepted);
        QVERIFY(!PasswordFileInUse());
        QCOMPARE(error, QStringLiteral("The password file \"%1\" %2.").arg(QDir::toNativeSeparators(path), said));
        // The refused file gives no password (/dev/null would give an empty one).
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("before"));
    }

    // The password of a password file is not copied into the credential store
    // on save; one typed over it in the dialog is.
    void saveWithPasswordFile()
    {
        useTestEntry("pwfile");
        const QString path = writeFile(QStringLiteral("pw"), "from file\n", 0600);
        QVERIFY(SetPasswordFile(path, nullptr));
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("from file"));
        QString error;
        // Succeeds without a keyring as well, since the password that came from the file starts no
        // write.
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        // A plain return and not a skip: the part above has been checked and counts as passed.
        if (!m_keyring)
            return;
        QCOMPARE(KeyringWait::readPassword().status, CredentialStore::Status::NotFound);
        mailSettings().Password = QStringLiteral("typed");
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(KeyringWait::readPassword().password, QStringLiteral("typed"));
    }

    void keyringRoundTrip()
    {
        if (!m_keyring)
            QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
        useTestEntry("roundtrip");
        // The separator inside the password would shift the fields if it were packed. It is
        // harmless here because the password goes to the store and its place in the packed string
        // stays empty.
        mailSettings() = makeSettings("h", "110", "u", QStringLiteral("pä|ss wörd"), "2", "/db");
        QString error;
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QVERIFY(filesContaining(m_fresh->path(), "ss w").isEmpty());

        mailSettings() = MailSettings();
        KeyringWait::loadSettings();
        QCOMPARE(fields(mailSettings()), QStringList({"h", "110", "u", QStringLiteral("pä|ss wörd"), "2", "/db"}));
        QCOMPARE(LastPasswordLoadProblem(), QString());

        // An empty password starts no write: the stored one stays.
        mailSettings().Password.clear();
        const int jobs = CredentialStore::jobsStarted();
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::jobsStarted(), jobs);
        // A different value is put in first, so that the stored password can reappear only through
        // the load.
        mailSettings().Password = QStringLiteral("stale");
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("pä|ss wörd"));

        // No entry: the password is left as it is.
        QCOMPARE(KeyringWait::deletePassword(&error), CredentialStore::Status::Ok);
        mailSettings().Password = QStringLiteral("kept");
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("kept"));
    }

    void fourthFieldMovesToKeyring()
    {
        if (!m_keyring)
            QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
        useTestEntry("migrate");
        // Fills the store beforehand, so the test shows which source wins: on loading, the fourth
        // field does, and on saving, it replaces this older value.
        KeyringWait::writePassword(QStringLiteral("older keyring value"), nullptr);
        m_fresh->storePacked(QStringLiteral("h|110|u|legacy|2|/db"));
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("legacy"));

        QString error;
        QVERIFY2(KeyringWait::saveSettings(&error), qPrintable(error));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QVERIFY(filesContaining(m_fresh->path(), "legacy").isEmpty());

        // The fourth field is empty in the file by now, so after this reset "legacy" can come only
        // from the store.
        mailSettings() = MailSettings();
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("legacy"));
    }
};

// Provides a QCoreApplication without a display. The event loop is needed for the answers of the
// credential store, and the process id for the entry names.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
