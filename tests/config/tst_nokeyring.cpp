// Runs with DBUS_SESSION_BUS_ADDRESS pointing at a bus that does not exist
// (set by CTest): no credential store answers.
#include "ConfigTestSupport.h"

#include <QtTest>

class TestNoKeyring : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<FreshSettings> m_fresh;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").contains(QStringLiteral("nonexistent")),
                 "run through ctest: it points the session bus nowhere");
    }
    void init()
    {
        // A private home too: a credential store falling back to a plain
        // file would write below it.
        m_home = std::make_unique<QTemporaryDir>();
        qputenv("HOME", m_home->path().toUtf8());
        qputenv("XDG_DATA_HOME", (m_home->path() + QStringLiteral("/.local/share")).toUtf8());
        m_fresh = std::make_unique<FreshSettings>();
    }
    void cleanup()
    {
        m_fresh.reset();
        m_home.reset();
    }

    void loadLeavesPassword()
    {
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        mailSettings().Password = QStringLiteral("as it was");
        QStringList messages;
        KeyringWait::loadSettings(&messages);
        QCOMPARE(mailSettings().Password, QStringLiteral("as it was"));
        QCOMPARE(mailSettings().HostName, QStringLiteral("h"));
        QVERIFY(messages.isEmpty());
        QVERIFY2(LastPasswordLoadProblem().startsWith(
                     QStringLiteral("The password could not be read from the credential store: ")),
                 qPrintable(LastPasswordLoadProblem()));
    }

    // The fourth field's password cannot move into a credential store: the
    // save says so, and the password still ends up in no file.
    void saveFailsAndWritesNothingInClear()
    {
        m_fresh->storePacked(QStringLiteral("h|110|u|Legacy-Secret|2|/db"));
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().Password, QStringLiteral("Legacy-Secret"));

        QString error;
        QVERIFY(!KeyringWait::saveSettings(&error));
        QVERIFY2(error.startsWith(QStringLiteral("The password could not be stored: ")), qPrintable(error));
        QVERIFY(error.size() > QStringLiteral("The password could not be stored: ").size());
        QVERIFY(!error.contains(QStringLiteral("Legacy-Secret")));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QCOMPARE(filesContaining(m_fresh->path(), "Legacy-Secret"), QStringList());
        QCOMPARE(filesContaining(m_home->path(), "Legacy-Secret"), QStringList());
        // The password is still there for this run.
        QCOMPARE(mailSettings().Password, QStringLiteral("Legacy-Secret"));
    }

    // Every call of the credential store fails with a reason, later.
    void storeCallsFail()
    {
        QString reason;
        QCOMPARE(KeyringWait::writePassword(QStringLiteral("k"), QStringLiteral("x"), &reason),
                 CredentialStore::Status::Failed);
        QVERIFY(!reason.isEmpty());
        reason.clear();
        QCOMPARE(KeyringWait::deletePassword(&reason), CredentialStore::Status::Failed);
        QVERIFY(!reason.isEmpty());
        const CredentialStore::ReadResult read = KeyringWait::readPassword(QStringLiteral("k"));
        QCOMPARE(read.status, CredentialStore::Status::Failed);
        QVERIFY(!read.reason.isEmpty());
        QVERIFY(read.password.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNoKeyring)
#include "tst_nokeyring.moc"
