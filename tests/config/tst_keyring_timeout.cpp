// A Secret Service that takes every call and never answers, as a locked
// keyring waiting on a prompt does: the credential store must give up after
// its time-out, and loading and saving must go on.
//
// Runs inside its own dbus-run-session; started with --silent-service the
// same program plays the silent service.
#include "ConfigTestSupport.h"

#include "config/CredentialStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QtTest>

namespace {

class SwallowEverything : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return QString(); }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
};

int runSilentService(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    SwallowEverything swallow;
    if (!bus.registerVirtualObject(QStringLiteral("/"), &swallow, QDBusConnection::SubPath))
        return 2;
    if (!bus.registerService(QStringLiteral("org.freedesktop.secrets")))
        return 3;
    return app.exec();
}

} // namespace

class TestKeyringTimeout : public QObject
{
    Q_OBJECT

private:
    QProcess m_service;
    std::unique_ptr<FreshSettings> m_fresh;

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("ORDENIX_PRIVATE_BUS"))
            QSKIP("needs a private session bus (run through ctest)");
        m_service.setProgram(QCoreApplication::applicationFilePath());
        m_service.setArguments({QStringLiteral("--silent-service")});
        m_service.start();
        QVERIFY(m_service.waitForStarted());
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        QVERIFY(bus);
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(), 10000);
        CredentialStore::setTimeoutMs(500);
        m_fresh = std::make_unique<FreshSettings>();
    }
    void cleanupTestCase()
    {
        m_service.kill();
        m_service.waitForFinished();
    }

    void callsGiveUp()
    {
        const CredentialStore::ReadResult read = CredentialStore::readPassword();
        QCOMPARE(read.status, CredentialStore::Status::Failed);
        QVERIFY2(read.reason.contains(QStringLiteral("did not answer")), qPrintable(read.reason));

        QString reason;
        QCOMPARE(CredentialStore::writePassword(QStringLiteral("x"), &reason), CredentialStore::Status::Failed);
        QVERIFY2(reason.contains(QStringLiteral("did not answer")), qPrintable(reason));
    }

    void loadAndSaveGoOn()
    {
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        mailSettings().Password = QStringLiteral("held");
        LoadSettings();
        QCOMPARE(mailSettings().HostName, QStringLiteral("h"));
        QCOMPARE(mailSettings().Password, QStringLiteral("held"));
        QVERIFY(!LastPasswordLoadProblem().isEmpty());

        mailSettings().HostName = QStringLiteral("h2");
        QString error;
        QVERIFY(!SaveSettings(&error));
        QVERIFY2(error.startsWith(QStringLiteral("The password could not be stored: ")), qPrintable(error));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h2|110|u||2|/db"));
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--silent-service") == 0)
        return runSilentService(argc, argv);
    QCoreApplication app(argc, argv);
    TestKeyringTimeout test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_keyring_timeout.moc"
