// A Secret Service that takes every call and never answers, as a locked
// keyring waiting on a prompt does: the credential store must give up after
// its time-out, loading and saving must go on, and the Properties dialog
// must close without waiting for it.
//
// Runs inside its own dbus-run-session; started with --silent-service the
// same program plays the silent service.
#include "ConfigTestSupport.h"

#include "config/CredentialStore.h"
#include "config/Properties.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QtTest>

namespace {

// Both overrides are needed because the base class declares them pure virtual. The class keeps no
// state, so one object can stand for any path registered on it.
class SwallowEverything : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return QString(); }
    // Returning true tells Qt the message has been dealt with, so Qt sends no reply, not even an
    // error. The caller is left with its own time-out. Returning false would make Qt answer with
    // an error at once, and the tests would see a refusal instead of silence.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
};

// Runs in the child process until initTestCase's QProcess is killed. The exit codes 2 and 3 tell a
// failed object registration from a failed name registration. The swallowing object lives on this
// stack frame, so it outlasts the event loop that delivers calls to it.
int runSilentService(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    SwallowEverything swallow;
    // SubPath makes the one object take calls for "/" and for the paths below it, so this service
    // need not know which object paths the client will use.
    if (!bus.registerVirtualObject(QStringLiteral("/"), &swallow, QDBusConnection::SubPath))
        return 2;
    // The name comes after the object: the test waits for this name to appear, and by then calls
    // must already have something to land on. Registration fails when another process owns the
    // name.
    if (!bus.registerService(QStringLiteral("org.freedesktop.secrets")))
        return 3;
    return app.exec();
}

} // namespace

// The service process and the settings folder are shared by all the tests here, so a test that
// depends on settings or on a held password sets them itself first. The background time-out is 500
// ms between tests; whoever raises it must put it back.
class TestKeyringTimeout : public QObject
{
    Q_OBJECT

private:
    QProcess m_service;
    std::unique_ptr<FreshSettings> m_fresh;

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the test functions as well. Without a private bus the child
        // would claim the secrets name on whatever session bus the user has.
        if (qEnvironmentVariableIsEmpty("ORDENIX_PRIVATE_BUS"))
            QSKIP("needs a private session bus (run through ctest)");
        // The child is this same executable; it inherits the environment and with it the address
        // of the private bus, so both processes meet on one bus.
        m_service.setProgram(QCoreApplication::applicationFilePath());
        m_service.setArguments({QStringLiteral("--silent-service")});
        m_service.start();
        QVERIFY(m_service.waitForStarted());
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        QVERIFY(bus);
        // A started process has not necessarily claimed its name yet. Without this wait the first
        // calls could fail because no service is there, which is another failure than the silence
        // under test.
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(), 10000);
        CredentialStore::setBackgroundTimeoutMs(500);
        m_fresh = std::make_unique<FreshSettings>();
    }
    void cleanupTestCase()
    {
        m_service.kill();
        m_service.waitForFinished();
    }

    // Read, write and delete each run into the 500 ms set in initTestCase, which the reason words
    // as "0.5 seconds". The reason is cleared before the delete so that the text left by the write
    // cannot satisfy the last check.
    void callsGiveUp()
    {
        const CredentialStore::ReadResult read = KeyringWait::readPassword();
        QCOMPARE(read.status, CredentialStore::Status::Failed);
        QVERIFY2(read.reason.contains(QStringLiteral("did not answer")), qPrintable(read.reason));

        QString reason;
        QCOMPARE(KeyringWait::writePassword(QStringLiteral("x"), &reason), CredentialStore::Status::Failed);
        QVERIFY2(reason.contains(QStringLiteral("did not answer")), qPrintable(reason));

        reason.clear();
        QCOMPARE(KeyringWait::deletePassword(&reason), CredentialStore::Status::Failed);
        QVERIFY2(reason.contains(QStringLiteral("did not answer within 0.5 seconds")), qPrintable(reason));
    }

    void loadAndSaveGoOn()
    {
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        // A recognisable value, so that the check after the load can tell a kept password from one
        // that was cleared or replaced by the failed read.
        mailSettings().Password = QStringLiteral("held");
        KeyringWait::loadSettings();
        QCOMPARE(mailSettings().HostName, QStringLiteral("h"));
        QCOMPARE(mailSettings().Password, QStringLiteral("held"));
        QVERIFY(!LastPasswordLoadProblem().isEmpty());

        mailSettings().HostName = QStringLiteral("h2");
        QString error;
        // The save reports failure because of the password, yet the other settings must have
        // reached the file: the stored host becomes "h2" while the fourth field, the password's,
        // stays empty.
        QVERIFY(!KeyringWait::saveSettings(&error));
        QVERIFY2(error.startsWith(QStringLiteral("The password could not be stored: ")), qPrintable(error));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h2|110|u||2|/db"));
    }

    // The background write returns before the store answers and reports
    // the silence after its own time-out.
    void backgroundWriteDoesNotWait()
    {
        // The 1500 ms go with the 1000 ms limit below: a call that waited for the store would take
        // at least 1500 ms and break the limit, while one that returns at once has a whole second
        // to spare on a slow machine.
        CredentialStore::setBackgroundTimeoutMs(1500);
        // QVERIFY and QCOMPARE return from the function on failure, so the guard is what brings
        // the 500 ms back for the following tests in that case too.
        const auto restore = qScopeGuard([] { CredentialStore::setBackgroundTimeoutMs(500); });
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        mailSettings().Password = QStringLiteral("typed while locked");
        QVERIFY(PasswordNeedsStoring());

        QStringList reports;
        QString error;
        // The count runs on across tests, so what matters is the difference: exactly one job more
        // after the save.
        const int jobs = CredentialStore::jobsStarted();
        QElapsedTimer call;
        call.start();
        QVERIFY2(SaveSettingsInBackground(&error, [&reports](const QString &problem) { reports << problem; }),
                 qPrintable(error));
        const qint64 callMs = call.elapsed();
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 1);
        QVERIFY(reports.isEmpty());
        QVERIFY2(callMs < 1000, qPrintable(QString::number(callMs)));
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, 20000);
        QVERIFY2(reports[0].startsWith(QStringLiteral("The password could not be stored: ")), qPrintable(reports[0]));
        QVERIFY2(reports[0].contains(QStringLiteral("did not answer within 1.5 seconds")), qPrintable(reports[0]));
        QVERIFY(!reports[0].contains(QStringLiteral("typed while locked")));
        // Not known to be stored: the next save tries again.
        QVERIFY(PasswordNeedsStoring());
    }

    // What a check and the window's start-up ask of the keyring returns at
    // once: the event loop goes on handling input while the read is
    // pending, the silence is reported after the background time-out, and
    // the next check asks again.
    void backgroundReadDoesNotWait()
    {
        CredentialStore::setBackgroundTimeoutMs(1500);
        const auto restore = qScopeGuard([] { CredentialStore::setBackgroundTimeoutMs(500); });
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        mailSettings().Password.clear();
        QLineEdit typing;
        typing.show();
        QVERIFY(QTest::qWaitForWindowExposed(&typing));

        // Collects what each callback was given, in order of arrival; the checks below rely on
        // that order.
        struct Answer {
            QString password, problem;
        };
        QList<Answer> answers;
        const int jobs = CredentialStore::jobsStarted();
        QElapsedTimer call;
        call.start();
        ObtainPassword(QString(), [&answers](const QString &password, const QString &problem) {
            answers.append({password, problem});
        });
        QVERIFY2(call.elapsed() < 1000, qPrintable(QString::number(call.elapsed())));
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 1);
        QVERIFY(answers.isEmpty());

        // Input reaches the window while the keyring has not answered.
        QCoreApplication::postEvent(&typing, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
        // The posted key is delivered only once the event loop runs, which this macro does while
        // it waits. Its limit of 1000 ms lies below the 1500 ms time-out, and the check after it
        // confirms that the read was still pending.
        QTRY_COMPARE_WITH_TIMEOUT(typing.text(), QStringLiteral("a"), 1000);
        QVERIFY(answers.isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 20000);
        QVERIFY(answers[0].password.isEmpty());
        QVERIFY2(answers[0].problem.startsWith(QStringLiteral("The password could not be read from the credential store: "))
                     && answers[0].problem.contains(QStringLiteral("did not answer within 1.5 seconds")),
                 qPrintable(answers[0].problem));

        // The next check asks again; a password of the fields asks nothing.
        ObtainPassword(QString(), [&answers](const QString &password, const QString &problem) {
            answers.append({password, problem});
        });
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 2);
        ObtainPassword(QStringLiteral("typed"), [&answers](const QString &password, const QString &problem) {
            answers.append({password, problem});
        });
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 2);
        // No event loop has run since the typed password was passed in, so that answer came inside
        // the call and overtook the pending read. The order is therefore: first read, typed
        // password, second read.
        QCOMPARE(answers.size(), 2);
        QCOMPARE(answers[1].password, QStringLiteral("typed"));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, 20000);
        QVERIFY(!answers[2].problem.isEmpty());

        // The window's start-up: the settings at once, the keyring's silence later.
        mailSettings().Password = QStringLiteral("held");
        QStringList reports;
        call.restart();
        QVERIFY(LoadSettingsInBackground(nullptr, [&reports](const QString &problem) { reports << problem; }));
        QVERIFY2(call.elapsed() < 1000, qPrintable(QString::number(call.elapsed())));
        QCOMPARE(mailSettings().HostName, QStringLiteral("h"));
        QVERIFY(reports.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, 20000);
        QVERIFY2(reports[0].contains(QStringLiteral("did not answer")), qPrintable(reports[0]));
        QCOMPARE(LastPasswordLoadProblem(), reports[0]);
        QCOMPARE(mailSettings().Password, QStringLiteral("held"));
    }

    // The reported freeze: OK in the Properties dialog with a keyring that
    // never answers. The dialog closes at once and the failure comes later.
    void dialogClosesWithoutWaiting()
    {
        CredentialStore::setBackgroundTimeoutMs(1500);
        const auto restore = qScopeGuard([] { CredentialStore::setBackgroundTimeoutMs(500); });
        // Both ways of showing a message feed the same list, so a message counts whichever way the
        // dialog chooses. The file question is answered with an empty name.
        struct Messages : DialogEffects {
            QStringList texts;
            QString chooseFile(QWidget *, const FileQuestion &) override { return QString(); }
            void showMessage(QWidget *, const QString &text) override { texts << text; }
            void showMessageLater(QWidget *, const QString &text) override { texts << text; }
        } effects;
        QStringList &messages = effects.texts;
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        mailSettings().Password.clear();

        struct Target : SettingsTarget {
            void setPortText(const QString &) override {}
            void setHostNameText(const QString &) override {}
            void setLoginNameText(const QString &) override {}
            void setPasswordText(const QString &) override {}
            void setIntervalText(const QString &) override {}
        } target;

        // An empty password: the close starts nothing at all.
        {
            // The first opening asks the store for the password without
            // waiting for its answer.
            QElapsedTimer opening;
            opening.start();
            Properties dialog(target, nullptr, effects);
            const qint64 openMs = opening.elapsed();
            QVERIFY2(openMs < 1000, qPrintable(QString::number(openMs)));
            dialog.show();
            // Counted after the opening, so the read started by the constructor is left out and
            // the difference shows what the click on OK alone starts.
            const int jobs = CredentialStore::jobsStarted();
            QTest::mouseClick(dialog.cmdOK, Qt::LeftButton);
            QVERIFY(!dialog.isVisible());
            QCOMPARE(CredentialStore::jobsStarted(), jobs);
        }

        Properties dialog(target, nullptr, effects);
        dialog.show();
        // Index 3 is the password box, matching the fourth field of the packed settings. The new
        // text is what makes this close start one write, unlike the close above.
        dialog.txtProperty[3]->setText(QStringLiteral("new secret"));
        const int jobs = CredentialStore::jobsStarted();
        QElapsedTimer closing;
        closing.start();
        QTest::mouseClick(dialog.cmdOK, Qt::LeftButton);
        const qint64 closeMs = closing.elapsed();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(CredentialStore::jobsStarted(), jobs + 1);
        QVERIFY(messages.isEmpty());
        QVERIFY2(closeMs < 1000, qPrintable(QString::number(closeMs)));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));

        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 20000);
        // The first message has to be about storing, so the unanswered read from the first opening
        // must not have put one up before it.
        QVERIFY2(messages[0].startsWith(QStringLiteral("The password could not be stored: ")), qPrintable(messages[0]));
        QVERIFY2(messages[0].contains(QStringLiteral("did not answer")), qPrintable(messages[0]));
    }
};

int main(int argc, char **argv)
{
    // Decided before any application object exists, because runSilentService makes its own
    // QCoreApplication and a process may hold just one. The test itself needs the full
    // QApplication for its widgets.
    if (argc > 1 && qstrcmp(argv[1], "--silent-service") == 0)
        return runSilentService(argc, argv);
    QApplication app(argc, argv);
    TestKeyringTimeout test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_keyring_timeout.moc"
