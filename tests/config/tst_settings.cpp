// Packing, unpacking, loading, saving and applying the settings, the INI
// location, the password file and the credential store round trip.
#include "ConfigTestSupport.h"

#include "config/CredentialStore.h"

#include <QtTest>

#include <sys/stat.h>

class TestSettings : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FreshSettings> m_fresh;
    bool m_keyring = false;

    QString writeFile(const QString &name, const QByteArray &bytes, int mode)
    {
        const QString path = m_fresh->path() + QLatin1Char('/') + name;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(bytes);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
        return path;
    }

    void useTestEntry(const char *testName)
    {
        CredentialStore::setEntry(QStringLiteral("Ordenix Server test"),
                                  QStringLiteral("settings-%1-%2").arg(QLatin1String(testName)).arg(QCoreApplication::applicationPid()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        keepAwayFromRealKeyring();
        m_keyring = !qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING");
    }
    void init() { m_fresh = std::make_unique<FreshSettings>(); }
    void cleanup()
    {
        if (m_keyring)
            CredentialStore::deletePassword(nullptr);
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
        QTest::newRow("five separators, nothing else") << "|||||" << QStringList{"", "", "", "", "", ""} << true;
        QTest::newRow("three pieces: stops after the port")
            << "host|995|login" << QStringList{"host", "995", "L", "W", "I", "D"} << false;
        QTest::newRow("four separators: interval and path kept")
            << "h|1|u|secret|5" << QStringList{"h", "1", "u", "secret", "I", "D"} << false;
        QTest::newRow("no separator: nothing changes") << "justahost" << QStringList{"H", "P", "L", "W", "I", "D"} << false;
        QTest::newRow("empty text fails the first field") << "" << QStringList{"H", "P", "L", "W", "I", "D"} << false;
        QTest::newRow("six separators: the rest is the path")
            << "h|110|u||3|/a|b|c" << QStringList{"h", "110", "u", "", "3", "/a|b|c"} << true;
        QTest::newRow("empty path") << "h|110|u||3|" << QStringList{"h", "110", "u", "", "3", ""} << true;
        QTest::newRow("other characters kept as they are")
            << QStringLiteral(" h ;x|=110,|ü@n|\"p\"|2 min|C:\\a b\\ö.mdb")
            << QStringList{" h ;x", "=110,", QStringLiteral("ü@n"), "\"p\"", "2 min", QStringLiteral("C:\\a b\\ö.mdb")} << true;
        const QString longHost(40000, QLatin1Char('x'));
        QTest::newRow("separator beyond 32767 characters")
            << longHost + "|110|u||1|/db" << QStringList{longHost, "110", "u", "", "1", "/db"} << true;
    }
    void unpack()
    {
        QFETCH(QString, packed);
        QFETCH(QStringList, expected);
        QFETCH(bool, ok);
        mailSettings() = makeSettings("H", "P", "L", "W", "I", "D");
        QString error = QStringLiteral("untouched");
        QCOMPARE(UnpackProperties(packed, &error), ok);
        QCOMPARE(fields(mailSettings()), expected);
        QCOMPARE(error, ok ? QStringLiteral("untouched")
                           : QStringLiteral("An error occurred while unpacking the properties: Invalid procedure call or argument"));
    }

    void packIsUnpackInverse_data()
    {
        QTest::addColumn<QStringList>("values");
        QTest::newRow("usual") << QStringList{"pop.example.org", "110", "archive", "", "2", "/home/a/arch.mdb"};
        QTest::newRow("empty") << QStringList{"", "", "", "", "", ""};
        QTest::newRow("odd characters") << QStringList{" a=b ", "9,9", "ü;#", "", "[x]", "\\\\srv\\share\\a b.mdb"};
    }
    void packIsUnpackInverse()
    {
        QFETCH(QStringList, values);
        mailSettings() = makeSettings(values[0], values[1], values[2], values[3], values[4], values[5]);
        const QString packed = PackProperties();
        QCOMPARE(packed.count(QLatin1Char('|')), 5);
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
        mailSettings() = makeSettings("h", "110", "u", "", "5", "/srv/with, comma; and = signs.mdb");
        SaveSettings(); // the password part may fail without a keyring
        const QString ini = m_fresh->iniPath(QStringLiteral("Ordenix Server"));
        QVERIFY2(QFile::exists(ini), qPrintable(ini));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||5|/srv/with, comma; and = signs.mdb"));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("[InternetMailProperties]"));
        QVERIFY(text.contains("ciPackedProperties="));

        // Without XDG_CONFIG_HOME the folder is $HOME/.config/ordenix.
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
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
        QVERIFY(!SaveSettings(&error));
        QVERIFY2(error.startsWith(QStringLiteral("The settings could not be stored: ")), qPrintable(error));
    }

    void loadSettings()
    {
        // Nothing stored: the settings stay as they are, no message.
        mailSettings() = makeSettings("", "", "", "", "", "");
        QStringList messages;
        LoadSettings(&messages);
        QCOMPARE(fields(mailSettings()), QStringList({"", "", "", "", "", ""}));
        QVERIFY(messages.isEmpty());

        // A broken string: the message reaches the caller once.
        m_fresh->storePacked(QStringLiteral("a|b"));
        LoadSettings(&messages);
        QCOMPARE(messages, QStringList{UnpackErrorMessage()});
        QCOMPARE(mailSettings().HostName, QStringLiteral("a"));
        QCOMPARE(mailSettings().Port, QString());

        // A password in the fourth field is taken as it stands, without
        // asking the credential store.
        m_fresh->storePacked(QStringLiteral("h|110|u|legacy pw|2|/db"));
        messages.clear();
        LoadSettings(&messages);
        QVERIFY(messages.isEmpty());
        QCOMPARE(mailSettings().Password, QStringLiteral("legacy pw"));
        QCOMPARE(LastPasswordLoadProblem(), QString());
    }

    void applySettings_data()
    {
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("intervalText");
        QTest::newRow("two") << "2" << "2 minutes";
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
        QTest::newRow("only one newline stripped") << QByteArray("s3cret\n\n") << 0600 << true << "s3cret\n";
        QTest::newRow("inner blanks kept") << QByteArray(" a b ") << 0600 << true << " a b ";
        QTest::newRow("UTF-8") << QByteArray("p\xc3\xa4ss\n") << 0600 << true << QStringLiteral("päss");
        QTest::newRow("empty file") << QByteArray() << 0600 << true << "";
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

        m_fresh->storePacked(QStringLiteral("h|110|u|field four|2|/db"));
        mailSettings().Password = QStringLiteral("before");
        QString error;
        QCOMPARE(SetPasswordFile(path, &error), accepted);
        QCOMPARE(PasswordFileInUse(), accepted);
        LoadSettings();
        if (accepted) {
            QVERIFY(error.isEmpty());
            // The file wins over the fourth field and the credential store.
            QCOMPARE(mailSettings().Password, password);
        } else {
            QVERIFY2(error.contains(QStringLiteral("other users")), qPrintable(error));
            QVERIFY(error.contains(path));
            QVERIFY(!error.contains(QStringLiteral("s3cret")));
            QCOMPARE(mailSettings().Password, QStringLiteral("field four"));
        }
        QVERIFY(SetPasswordFile(QString(), nullptr));
        QVERIFY(!PasswordFileInUse());
    }

    void passwordFileUnreadable()
    {
        QString error;
        QVERIFY(!SetPasswordFile(m_fresh->path() + QStringLiteral("/missing"), &error));
        QVERIFY(error.startsWith(QStringLiteral("The password file")));
        QVERIFY(!PasswordFileInUse());
        const QString dir = m_fresh->path() + QStringLiteral("/adir");
        QVERIFY(QDir().mkpath(dir));
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        QVERIFY(!SetPasswordFile(dir, &error));
        QVERIFY(!PasswordFileInUse());
    }

    // The password of a password file is not copied into the credential store
    // on save; one typed over it in the dialog is.
    void saveWithPasswordFile()
    {
        useTestEntry("pwfile");
        const QString path = writeFile(QStringLiteral("pw"), "from file\n", 0600);
        QVERIFY(SetPasswordFile(path, nullptr));
        LoadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("from file"));
        QString error;
        QVERIFY2(SaveSettings(&error), qPrintable(error));
        if (!m_keyring)
            return;
        QCOMPARE(CredentialStore::readPassword().status, CredentialStore::Status::NotFound);
        mailSettings().Password = QStringLiteral("typed");
        QVERIFY2(SaveSettings(&error), qPrintable(error));
        QCOMPARE(CredentialStore::readPassword().password, QStringLiteral("typed"));
    }

    void keyringRoundTrip()
    {
        if (!m_keyring)
            QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
        useTestEntry("roundtrip");
        mailSettings() = makeSettings("h", "110", "u", QStringLiteral("pä|ss wörd"), "2", "/db");
        QString error;
        QVERIFY2(SaveSettings(&error), qPrintable(error));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QVERIFY(filesContaining(m_fresh->path(), "ss w").isEmpty());

        mailSettings() = MailSettings();
        LoadSettings();
        QCOMPARE(fields(mailSettings()), QStringList({"h", "110", "u", QStringLiteral("pä|ss wörd"), "2", "/db"}));
        QCOMPARE(LastPasswordLoadProblem(), QString());

        // An empty password is stored as such and replaces the old one.
        mailSettings().Password.clear();
        QVERIFY2(SaveSettings(&error), qPrintable(error));
        mailSettings().Password = QStringLiteral("stale");
        LoadSettings();
        QCOMPARE(mailSettings().Password, QString());

        // No entry: the password is left as it is.
        QCOMPARE(CredentialStore::deletePassword(&error), CredentialStore::Status::Ok);
        mailSettings().Password = QStringLiteral("kept");
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        LoadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("kept"));
    }

    void fourthFieldMovesToKeyring()
    {
        if (!m_keyring)
            QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
        useTestEntry("migrate");
        CredentialStore::writePassword(QStringLiteral("older keyring value"), nullptr);
        m_fresh->storePacked(QStringLiteral("h|110|u|legacy|2|/db"));
        LoadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("legacy"));

        QString error;
        QVERIFY2(SaveSettings(&error), qPrintable(error));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QVERIFY(filesContaining(m_fresh->path(), "legacy").isEmpty());

        mailSettings() = MailSettings();
        LoadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("legacy"));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
