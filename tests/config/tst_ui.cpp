// Window positions and the Properties dialog, offscreen.
#include "ConfigTestSupport.h"

#include "common/Twips.h"
#include "config/ConnectionTest.h"
#include "config/CredentialStore.h"
#include "config/FormHelpers.h"
#include "config/OAuthDialog.h"
#include "config/OAuthSettings.h"
#include "config/Properties.h"
#include "config/RefreshTokens.h"
#include "config/StatePersistance.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QStyle>
#include <QStyleOptionButton>
#include <QUrlQuery>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

struct ChooserCall {
    QString title, folder, proposed, filter, suffix;
};

// The dialog's file chooser, message boxes and browser, recorded into the
// test's lists; the chooser answers with `chosenFile`, or is the real one.
class RecordingEffects : public DialogEffects
{
public:
    RecordingEffects(QStringList &messages, QString &chosenFile, QList<ChooserCall> &chooserCalls)
        : m_messages(messages), m_chosenFile(chosenFile), m_chooserCalls(chooserCalls)
    {
    }
    bool realChooser = false;

    QString chooseFile(QWidget *parent, const FileQuestion &q) override
    {
        if (realChooser)
            return DialogEffects::real().chooseFile(parent, q);
        m_chooserCalls.append({q.title, q.folder, q.proposedName, q.filter, q.defaultSuffix});
        return m_chosenFile;
    }
    void showMessage(QWidget *, const QString &text) override { m_messages << text; }
    void showMessageLater(QWidget *, const QString &text) override { m_messages << text; }
    // The addresses given to the browser; `browserOpens` is the answer.
    QList<QUrl> opened;
    bool browserOpens = true;
    bool openUrl(const QUrl &address) override
    {
        opened << address;
        return browserOpens;
    }
    // The questions asked; `answer` is the reply to each.
    QStringList questions;
    bool answer = false;
    bool question(QWidget *, const QString &text) override
    {
        questions << text;
        return answer;
    }

private:
    QStringList &m_messages;
    QString &m_chosenFile;
    QList<ChooserCall> &m_chooserCalls;
};

// A settings store that records what the dialog asks of it and refuses
// with the texts it is given.
class FakeStore : public SettingsStore
{
public:
    QStringList loadMessages;
    bool allowed = false;
    QString saveError;    // non-empty: the INI file cannot be written
    QString allowError;   // non-empty: the box's key cannot be written
    int loads = 0;
    int saves = 0;
    QList<bool> allowWrites;
    OAuthSettings oauth;  // what oauthSettings() gives
    QString oauthError;   // non-empty: the [OAuth2] group cannot be written
    QList<OAuthSettings> oauthWrites;
    QString ca;             // what caFile() gives
    QStringList caWrites;
    std::function<void(const QString &)> whenStored;

    void load(QStringList *messages) override
    {
        ++loads;
        *messages << loadMessages;
    }
    bool saveInBackground(QString *error, std::function<void(const QString &)> done) override
    {
        ++saves;
        if (!saveError.isEmpty()) {
            *error = saveError;
            return false;
        }
        whenStored = std::move(done);
        return true;
    }
    bool allowUnencryptedLogin() override { return allowed; }
    bool setAllowUnencryptedLogin(bool allow, QString *error) override
    {
        allowWrites << allow;
        if (allowError.isEmpty())
            return true;
        *error = allowError;
        return false;
    }
    OAuthSettings oauthSettings() override { return oauth; }
    bool setOAuthSettings(const OAuthSettings &settings, QString *error) override
    {
        oauthWrites << settings;
        if (oauthError.isEmpty())
            return true;
        *error = oauthError;
        return false;
    }
    QString caFile() override { return ca; }
    bool setCaFile(const QString &path, QString *) override
    {
        caWrites << path;
        ca = path;
        return true;
    }
};

// The test authorization server (tests/support/oauth-server.py) on
// 127.0.0.1 at a free port; stopped by its PID.
class AuthServer
{
public:
    bool start(const QStringList &extra = {})
    {
        const QString script = QFINDTESTDATA("../support/oauth-server.py");
        if (script.isEmpty())
            return false;
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments(QStringList{QStringLiteral("-B"), script} + extra);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray line;
        while (!line.endsWith('\n')) {
            if (!m_process.waitForReadyRead(20000))
                return false;
            line += m_process.readLine();
        }
        m_port = line.startsWith("PORT ") ? line.mid(5).trimmed().toInt() : 0;
        return m_port > 0;
    }
    ~AuthServer()
    {
        const qint64 pid = m_process.processId();
        if (pid > 0) {
            ::kill(pid_t(pid), SIGTERM);
            if (!m_process.waitForFinished(10000))
                ::kill(pid_t(pid), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }
    int port() const { return m_port; }
    QString url(const char *path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QLatin1String(path));
    }
    // A custom provider of this server, with the client it accepts.
    OAuthSettings settings() const
    {
        OAuthSettings s;
        s.provider = QStringLiteral("custom");
        s.clientId = QStringLiteral("ordenix-test");
        s.authorizationUrl = url("/authorize");
        s.tokenUrl = url("/token");
        s.scope = QStringLiteral("pop3");
        return s;
    }

private:
    QProcess m_process;
    int m_port = 0;
};

// A full set of custom settings that resolves.
OAuthSettings customSettings()
{
    OAuthSettings s;
    s.provider = QStringLiteral("custom");
    s.clientId = QStringLiteral("client-7");
    s.clientSecret = QStringLiteral("not-so-secret");
    s.authorizationUrl = QStringLiteral("https://auth.example.org/authorize");
    s.tokenUrl = QStringLiteral("https://auth.example.org/token");
    s.deviceAuthorizationUrl = QStringLiteral("https://auth.example.org/device");
    s.scope = QStringLiteral("mail offline");
    return s;
}

// The member of OAuthSettings that the OAuth 2.0 dialog's field `name` edits.
QString OAuthSettings::*memberOf(const QString &name)
{
    static const QHash<QString, QString OAuthSettings::*> members = {
        {QStringLiteral("txtClientId"), &OAuthSettings::clientId},
        {QStringLiteral("txtClientSecret"), &OAuthSettings::clientSecret},
        {QStringLiteral("txtTenant"), &OAuthSettings::tenant},
        {QStringLiteral("txtAuthorizationUrl"), &OAuthSettings::authorizationUrl},
        {QStringLiteral("txtTokenUrl"), &OAuthSettings::tokenUrl},
        {QStringLiteral("txtDeviceAuthorizationUrl"), &OAuthSettings::deviceAuthorizationUrl},
        {QStringLiteral("txtScope"), &OAuthSettings::scope},
    };
    return members.value(name);
}

// Opens the "OAuth 2.0..." dialog of `dialog` and gives it back once shown.
OAuthDialog *openOAuthDialog(Properties &dialog)
{
    QTest::mouseClick(dialog.cmdOAuth, Qt::LeftButton);
    OAuthDialog *found = nullptr;
    if (!QTest::qWaitFor([&] {
            found = dialog.findChild<OAuthDialog *>();
            return found && found->isVisible();
        }, 5000))
        return nullptr;
    return found;
}

// What the browser does in a sign-in: the address opened, the provider's
// redirect followed to the dialog's loopback listener.
QNetworkReply *openInBrowser(QNetworkAccessManager &nam, const QUrl &address)
{
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return nam.get(request);
}

QPoint centredPos(const QWidget &w)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    return QPoint(screen.x() + (screen.width() - w.width()) / 2, screen.y() + (screen.height() - w.height()) / 2);
}

QString storedWindowState()
{
    return ReadStoreText(QStringLiteral("InternetMailPropertiesWindow"), QStringLiteral("WindowState"),
                         QStringLiteral("Ordenix Server"));
}

// A POP3 server of a few lines on 127.0.0.1 for what the test Dovecot does
// not do: no STLS in CAPA, a refused PASS, or no greeting at all. It keeps
// every command it was sent (the password too: it is the test's own).
class LinePop3Server : public QObject
{
public:
    enum class Mode { Plain, RefusePass, Silent };
    explicit LinePop3Server(Mode mode) : m_mode(mode)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::disconnected, this, [this] { ++disconnections; });
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
                if (m_mode != Mode::Silent)
                    socket->write("+OK ready\r\n");
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    int port() const { return m_server.serverPort(); }

    QList<QByteArray> commands;
    int connections = 0;
    int disconnections = 0;

private:
    void answer(QTcpSocket *socket)
    {
        while (socket->canReadLine()) {
            const QByteArray line = socket->readLine().trimmed();
            commands << line;
            const QByteArray verb = line.split(' ').value(0).toUpper();
            if (verb == "CAPA")
                socket->write("+OK\r\nUSER\r\nUIDL\r\n.\r\n");
            else if (verb == "PASS" && m_mode == Mode::RefusePass)
                socket->write("-ERR [AUTH] Authentication failed.\r\n");
            else if (verb == "QUIT") {
                socket->write("+OK bye\r\n");
                socket->disconnectFromHost();
            } else
                socket->write("+OK\r\n");
        }
    }

    Mode m_mode;
    QTcpServer m_server;
};

// A port on 127.0.0.1 that nothing listens on (free a moment ago).
int closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// The test Dovecot of run-tests.sh, from its variables; port 0 without it.
struct TestDovecot
{
    int port = qEnvironmentVariableIntValue("ORDENIX_TEST_POP3_PORT");
    int pop3sPort = qEnvironmentVariableIntValue("ORDENIX_TEST_POP3S_PORT");
    QString caFile = qEnvironmentVariable("ORDENIX_TEST_CA_FILE");
    QString user = qEnvironmentVariable("ORDENIX_TEST_USERS").split(u' ', Qt::SkipEmptyParts).value(0);
    QString password = qEnvironmentVariable("ORDENIX_TEST_PASSWORD");
};

// The tables of an SQLite archive file, read without the code under test.
QStringList sqliteTables(const QString &path)
{
    QStringList tables;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tables"));
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
            while (q.next())
                tables << q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tables"));
    return tables;
}

// Environment variables set for one test, put back as they were.
class EnvironmentFor
{
public:
    void set(const char *name, const QByteArray &value)
    {
        remember(name);
        qputenv(name, value);
    }
    void unset(const char *name)
    {
        remember(name);
        qunsetenv(name);
    }
    ~EnvironmentFor()
    {
        for (const auto &[name, was] : std::as_const(m_was)) {
            if (was)
                qputenv(name.constData(), *was);
            else
                qunsetenv(name.constData());
        }
    }

private:
    void remember(const char *name)
    {
        for (const auto &kept : std::as_const(m_was)) {
            if (kept.first == name)
                return;
        }
        m_was.append({QByteArray(name), qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                                        : std::nullopt});
    }
    QList<std::pair<QByteArray, std::optional<QByteArray>>> m_was;
};

} // namespace

class TestUi : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FreshSettings> m_fresh;
    bool m_keyring = false;
    QStringList m_messages;
    QString m_chosenFile;
    QList<ChooserCall> m_chooserCalls;
    RecordingEffects m_effects{m_messages, m_chosenFile, m_chooserCalls};

    // A dialog as File > Properties opens it, shown and active.
    std::unique_ptr<Properties> open(RecordingTarget &target)
    {
        auto dialog = std::make_unique<Properties>(target, nullptr, m_effects);
        dialog->show();
        dialog->activateWindow();
        if (!QTest::qWaitForWindowActive(dialog.get()))
            qWarning("the dialog did not become active");
        return dialog;
    }

    // Messages other than a failed password save (expected without a keyring).
    QStringList otherMessages() const
    {
        QStringList rest;
        for (const QString &m : m_messages) {
            if (!m.startsWith(QStringLiteral("The password could not be stored: ")))
                rest << m;
        }
        return rest;
    }

private Q_SLOTS:
    void initTestCase()
    {
        keepAwayFromRealKeyring();
        m_keyring = !qEnvironmentVariableIsEmpty("ORDENIX_TEST_KEYRING");
        CredentialStore::setEntry(QStringLiteral("Ordenix Server test"),
                                  QStringLiteral("ui-%1").arg(QCoreApplication::applicationPid()));
    }
    void init()
    {
        m_fresh = std::make_unique<FreshSettings>();
        m_messages.clear();
        m_chooserCalls.clear();
        m_chosenFile.clear();
        m_effects.realChooser = false;
        m_effects.questions.clear();
        m_effects.answer = false;
        Properties::resetFirstCreation();
    }
    void cleanup()
    {
        if (m_keyring)
            KeyringWait::deletePassword(nullptr);
        m_fresh.reset();
    }

    void restoreFormState_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("sizeFlag");
        QTest::addColumn<QString>("expect"); // "centre", "stay", "max", "min" or "x,y,w,h" in twips

        QTest::newRow("position only") << "0.2220.1860.5475.3450" << false << "2220,1860,-,-";
        QTest::newRow("position and size") << "0.2220.1860.5475.3450" << true << "2220,1860,5475,3450";
        QTest::newRow("six numbers: fifth skipped") << "0.2220.1860.5475.999.3450" << true << "2220,1860,5475,3450";
        QTest::newRow("height's leading number") << "0.2220.1860.5475.3450 twips" << true << "2220,1860,5475,3450";
        QTest::newRow("negative position: into the corner") << "0.-300.-150.5475.3450" << false << "0,0,-,-";
        QTest::newRow("partly past the right edge: pushed in") << "0.11000.1860.5475.3450" << true << "inside";
        QTest::newRow("partly below: pushed up") << "0.2220.11500.5475.3450" << true << "inside";
        QTest::newRow("larger than the screen: cut to it") << "0.-150.-150.30000.30000" << true << "screen";
        QTest::newRow("maximised") << "2.2220.1860.5475.3450" << true << "max";
        QTest::newRow("minimised") << "1.2220.1860.5475.3450" << true << "min";
        QTest::newRow("unknown state: nothing") << "5.2220.1860.5475.3450" << true << "stay";
        QTest::newRow("nothing stored") << "" << true << "centre";
        QTest::newRow("not a number") << "0.abc.1860.5475.3450" << true << "centre";
        QTest::newRow("height not a number") << "0.2220.1860.5475.px" << true << "centre";
        QTest::newRow("beyond 16 bits") << "0.2220.40000.5475.3450" << true << "centre";
        QTest::newRow("too few numbers") << "0.2220.1860" << true << "centre";
        QTest::newRow("on no screen") << "0.30000.30000.1500.1500" << false << "centre";
    }
    void restoreFormState()
    {
        QFETCH(QString, stored);
        QFETCH(bool, sizeFlag);
        QFETCH(QString, expect);
        if (!stored.isEmpty()) {
            QVERIFY(WriteStoreText(QStringLiteral("TestWindow"), QStringLiteral("WindowState"),
                                   QStringLiteral("Ordenix Server"), stored));
        }
        QWidget window;
        window.resize(300, 200);
        window.move(33, 44);
        RestoreFormState(&window, QStringLiteral("TestWindow"), sizeFlag);

        if (expect == QLatin1String("centre")) {
            QCOMPARE(window.pos(), centredPos(window));
            QCOMPARE(window.size(), QSize(300, 200));
        } else if (expect == QLatin1String("stay")) {
            QCOMPARE(window.pos(), QPoint(33, 44));
            QCOMPARE(window.windowState(), Qt::WindowNoState);
        } else if (expect == QLatin1String("max")) {
            QVERIFY(window.windowState() & Qt::WindowMaximized);
            QCOMPARE(window.pos(), QPoint(33, 44));
        } else if (expect == QLatin1String("min")) {
            QVERIFY(window.windowState() & Qt::WindowMinimized);
        } else if (expect == QLatin1String("inside") || expect == QLatin1String("screen")) {
            const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
            const QRect placed(window.pos(), window.frameGeometry().size());
            const QString seen = QStringLiteral("%1,%2 %3x%4 in %5,%6 %7x%8")
                                     .arg(placed.x()).arg(placed.y()).arg(placed.width()).arg(placed.height())
                                     .arg(available.x()).arg(available.y()).arg(available.width())
                                     .arg(available.height());
            QVERIFY2(available.contains(placed), qPrintable(seen));
            if (expect == QLatin1String("screen")) {
                QCOMPARE(placed, available);
            } else {
                // Moved only as far as needed: touching the edge it was past.
                const QStringList v = stored.split(QLatin1Char('.'));
                const QPoint wanted(Twips::toPx(v[1].toInt()), Twips::toPx(v[2].toInt()));
                QVERIFY2(placed.right() == available.right() || placed.bottom() == available.bottom(), qPrintable(seen));
                QVERIFY2(placed.x() == wanted.x() || placed.y() == wanted.y(), qPrintable(seen));
                QCOMPARE(window.size(), QSize(Twips::toPx(v[3].toInt()), Twips::toPx(v[4].toInt())));
            }
        } else {
            const QStringList v = expect.split(QLatin1Char(','));
            QCOMPARE(window.pos(), QPoint(Twips::toPx(v[0].toInt()), Twips::toPx(v[1].toInt())));
            if (v[2] == QLatin1String("-"))
                QCOMPARE(window.size(), QSize(300, 200));
            else
                QCOMPARE(window.size(), QSize(Twips::toPx(v[2].toInt()), Twips::toPx(v[3].toInt())));
        }
    }

    void saveFormStateRoundTrip()
    {
        QWidget window;
        window.setGeometry(100, 50, 365, 230);
        QVERIFY(SaveFormState(&window, QStringLiteral("TestWindow")));
        const auto twips = [](int px) { return QString::number(std::lround(Twips::fromPx(px))); };
        QSettings raw(m_fresh->iniPath(QStringLiteral("TestWindow")), QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("WindowState/Ordenix Server")).toString(),
                 QStringLiteral("0.%1.%2.%3.%4").arg(twips(100), twips(50), twips(365), twips(230)));

        QWidget again;
        again.setGeometry(0, 0, 10, 10);
        RestoreFormState(&again, QStringLiteral("TestWindow"));
        QCOMPARE(again.geometry(), QRect(100, 50, 365, 230));

        window.setWindowState(Qt::WindowMaximized);
        QVERIFY(SaveFormState(&window, QStringLiteral("TestWindow")));
        QSettings reread(m_fresh->iniPath(QStringLiteral("TestWindow")), QSettings::IniFormat);
        QVERIFY(reread.value(QStringLiteral("WindowState/Ordenix Server")).toString().startsWith(QStringLiteral("2.")));
    }

    void selectAllText()
    {
        QLineEdit box(QStringLiteral("some text"));
        box.setCursorPosition(3);
        SelectAllText(&box);
        QCOMPARE(box.selectedText(), QStringLiteral("some text"));
        QCOMPARE(box.selectionStart(), 0);
    }

    void dialogLooksAsDesigned()
    {
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Ordenix Properties"));
        // Two rows (330 and 360 twips) taller than the six fields needed:
        // the unencrypted-login box and the sign-in; wider by the column of
        // CA certificates and Test Connection.
        QCOMPARE(dialog.size(), QSize(Twips::toPx(8355), Twips::toPx(4140)));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QCOMPARE(dialog.property("helpContextId").toInt(), 1000000208);
        QVERIFY(!(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QCOMPARE(dialog.txtProperty[3]->echoMode(), QLineEdit::Password);
        QVERIFY(dialog.cmdOK->isDefault());

        const char *names[] = {"picFrame(1)", "cmdFindFile", "cmdOK",     "cmdCancel", "chkAllowUnencrypted",
                               "lblSignIn",   "cboSignIn",   "cmdSignIn", "cmdOAuth",  "lblCaFile",
                               "txtCaFile",   "cmdFindCaFile", "cmdTestConnection", "lblTestResult"};
        for (const char *n : names)
            QVERIFY2(dialog.findChild<QWidget *>(QLatin1String(n)), n);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(dialog.findChild<QLineEdit *>(QStringLiteral("txtProperty(%1)").arg(i)), dialog.txtProperty[i]);
        for (int i = 0; i < 7; ++i)
            QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lblGeneric(%1)").arg(i)), dialog.lblGeneric[i]);
        const auto widgets = dialog.findChildren<QWidget *>();
        for (QWidget *w : widgets)
            QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));

        // ORDENIX_SCREENSHOT_DIR: a picture of the dialog to look at.
        const QString shots = qEnvironmentVariable("ORDENIX_SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            dialog.txtProperty[0]->setText(QStringLiteral("mail.example.org"));
            dialog.txtProperty[3]->setText(QStringLiteral("secret"));
            dialog.txtProperty[4]->setText(QStringLiteral("2"));
            dialog.show();
            QVERIFY(dialog.grab().save(shots + QStringLiteral("/properties.png")));
        }

        // Each caption fits its label, and no label runs into its field.
        QList<QLabel *> labels(std::begin(dialog.lblGeneric), std::end(dialog.lblGeneric));
        labels << dialog.lblSignIn;
        for (QLabel *label : std::as_const(labels)) {
            const QString text = label->text().remove(QLatin1Char('&'));
            const QFontMetrics fm(label->font());
            QVERIFY2(fm.horizontalAdvance(text) <= label->contentsRect().width(), qPrintable(text));
            QVERIFY2(fm.height() <= label->contentsRect().height(), qPrintable(text));
        }
        for (int index : {5, 3, 4, 1, 0, 6}) {
            QLabel *label = dialog.lblGeneric[index];
            QLineEdit *field = qobject_cast<QLineEdit *>(label->buddy());
            QVERIFY(field);
            QVERIFY2(label->geometry().right() < field->geometry().left(), qPrintable(label->text()));
        }
        QCOMPARE(dialog.lblSignIn->buddy(), dialog.cboSignIn);
        QVERIFY(dialog.lblSignIn->geometry().right() < dialog.cboSignIn->geometry().left());
        QVERIFY(dialog.lblGeneric[2]->geometry().left() > dialog.txtProperty[4]->geometry().right());
        QVERIFY(dialog.lblGeneric[2]->geometry().right() < dialog.picFrame1->width());

        // The unencrypted-login box: below the Database row, lined up with
        // the fields, its caption whole, inside the panel and above the
        // buttons, with a help page of its own.
        QCheckBox *box = dialog.chkAllowUnencrypted;
        QCOMPARE(dialog.findChild<QCheckBox *>(QStringLiteral("chkAllowUnencrypted")), box);
        QCOMPARE(box->text().remove(QLatin1Char('&')), QStringLiteral("Allow login without encryption"));
        QCOMPARE(box->accessibleName(), QStringLiteral("Allow login without encryption"));
        QCOMPARE(box->property("helpContextId").toInt(), Properties::UnencryptedLoginHelpContextId);
        QVERIFY(Properties::UnencryptedLoginHelpContextId != Properties::HelpContextId);
        QCOMPARE(box->parentWidget(), dialog.picFrame1);
        const QRect boxRect = box->geometry();
        QCOMPARE(boxRect.left(), dialog.txtProperty[5]->geometry().left());
        QVERIFY(boxRect.top() > dialog.txtProperty[5]->geometry().bottom());
        QVERIFY(boxRect.top() > dialog.cmdFindFile->geometry().bottom());
        QVERIFY(boxRect.width() >= box->sizeHint().width());
        QVERIFY(boxRect.height() >= box->sizeHint().height());
        QVERIFY(dialog.picFrame1->rect().contains(boxRect));
        const QRect boxInDialog = boxRect.translated(dialog.picFrame1->pos());
        for (QPushButton *button : {dialog.cmdOK, dialog.cmdCancel}) {
            QVERIFY(boxInDialog.bottom() < button->geometry().top());
            QVERIFY(dialog.rect().contains(button->geometry()));
        }

        // The sign-in row: between User Name and the password, in the
        // panel, the buttons' captions whole (also the one shown while a
        // sign-in runs), each with a help page of its own.
        QCOMPARE(dialog.cboSignIn->count(), 4);
        QStringList items;
        for (int i = 0; i < dialog.cboSignIn->count(); ++i)
            items << dialog.cboSignIn->itemText(i);
        QCOMPARE(items, QStringList({"Password", "Google", "Microsoft", "Other"}));
        QCOMPARE(dialog.cboSignIn->accessibleName(), QStringLiteral("Sign-in"));
        const QRect row = dialog.cboSignIn->geometry();
        QVERIFY(row.top() > dialog.txtProperty[2]->geometry().bottom());
        QVERIFY(row.bottom() < dialog.txtProperty[3]->geometry().top());
        QCOMPARE(row.left(), dialog.txtProperty[2]->geometry().left());
        QVERIFY(row.width() >= dialog.cboSignIn->sizeHint().width());
        QCOMPARE(dialog.cmdOAuth->geometry().right(), dialog.txtProperty[3]->geometry().right());
        // Each caption within the rectangle of its button the style draws text
        // in.
        for (QPushButton *button : {dialog.cmdSignIn, dialog.cmdOAuth}) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.rect = button->rect();
            const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            const QFontMetrics fm(button->font());
            const QStringList captions = button == dialog.cmdSignIn
                ? QStringList{QStringLiteral("Sign In..."), QStringLiteral("Cancel Sign-In")}
                : QStringList{button->text().remove(QLatin1Char('&'))};
            for (const QString &caption : captions) {
                QVERIFY2(fm.horizontalAdvance(caption) <= contents.width(), qPrintable(caption));
            }
        }
        QVERIFY(dialog.cboSignIn->geometry().right() < dialog.cmdSignIn->geometry().left());
        QVERIFY(dialog.cmdSignIn->geometry().right() < dialog.cmdOAuth->geometry().left());
        QCOMPARE(dialog.cboSignIn->property("helpContextId").toInt(), Properties::SignInHelpContextId);
        QCOMPARE(dialog.lblSignIn->property("helpContextId").toInt(), Properties::SignInHelpContextId);
        QCOMPARE(dialog.cmdSignIn->property("helpContextId").toInt(), Properties::SignInButtonHelpContextId);
        QCOMPARE(dialog.cmdOAuth->property("helpContextId").toInt(), Properties::OAuthHelpContextId);
        const QSet<int> ids{Properties::HelpContextId, Properties::UnencryptedLoginHelpContextId,
                            Properties::SignInHelpContextId, Properties::SignInButtonHelpContextId,
                            Properties::OAuthHelpContextId};
        QCOMPARE(ids.size(), 5);

        // Nothing in the panel overlaps anything else, and all of it is
        // inside the panel.
        QList<QWidget *> inPanel;
        for (QObject *child : dialog.picFrame1->children()) {
            if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow())
                inPanel << w;
        }
        QVERIFY(inPanel.size() >= 19);
        for (qsizetype i = 0; i < inPanel.size(); ++i) {
            QVERIFY2(dialog.picFrame1->rect().contains(inPanel[i]->geometry()), qPrintable(inPanel[i]->objectName()));
            for (qsizetype j = i + 1; j < inPanel.size(); ++j) {
                QVERIFY2(!inPanel[i]->geometry().intersects(inPanel[j]->geometry()),
                         qPrintable(inPanel[i]->objectName() + QStringLiteral(" / ") + inPanel[j]->objectName()));
            }
        }
        QVERIFY(dialog.picFrame1->geometry().bottom() < dialog.cmdOK->geometry().top());

        // The column beside the panel: every control of the dialog inside
        // it and apart from the others, the field's label above it, the
        // captions whole, help pages of their own.
        QList<QWidget *> onDialog;
        for (QObject *child : dialog.children()) {
            if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow())
                onDialog << w;
        }
        QCOMPARE(onDialog.size(), 8);   // the panel, the column's five, OK, Cancel
        for (qsizetype i = 0; i < onDialog.size(); ++i) {
            QVERIFY2(dialog.rect().contains(onDialog[i]->geometry()), qPrintable(onDialog[i]->objectName()));
            for (qsizetype j = i + 1; j < onDialog.size(); ++j) {
                QVERIFY2(!onDialog[i]->geometry().intersects(onDialog[j]->geometry()),
                         qPrintable(onDialog[i]->objectName() + QStringLiteral(" / ") + onDialog[j]->objectName()));
            }
        }
        QCOMPARE(dialog.lblCaFile->buddy(), dialog.txtCaFile);
        QVERIFY(dialog.lblCaFile->geometry().bottom() < dialog.txtCaFile->geometry().top());
        QCOMPARE(dialog.lblCaFile->geometry().left(), dialog.txtCaFile->geometry().left());
        {
            const QString text = dialog.lblCaFile->text().remove(QLatin1Char('&'));
            QCOMPARE(text, QStringLiteral("CA certificates:"));
            const QFontMetrics fm(dialog.lblCaFile->font());
            QVERIFY(fm.horizontalAdvance(text) <= dialog.lblCaFile->contentsRect().width());
            QVERIFY(fm.height() <= dialog.lblCaFile->contentsRect().height());
        }
        QVERIFY(dialog.txtCaFile->geometry().right() < dialog.cmdFindCaFile->geometry().left());
        QCOMPARE(dialog.cmdFindCaFile->geometry().top(), dialog.txtCaFile->geometry().top());
        QVERIFY(dialog.txtCaFile->geometry().bottom() < dialog.cmdTestConnection->geometry().top());
        QVERIFY(dialog.cmdTestConnection->geometry().bottom() < dialog.lblTestResult->geometry().top());
        // The column begins right of the panel's fields.
        QVERIFY(dialog.lblCaFile->geometry().left() > dialog.picFrame1->geometry().right());
        {
            QPushButton *button = dialog.cmdTestConnection;
            QStyleOptionButton option;
            option.initFrom(button);
            option.rect = button->rect();
            const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            QVERIFY(QFontMetrics(button->font()).horizontalAdvance(QStringLiteral("Test Connection"))
                    <= contents.width());
        }
        // The longest sentence fits the result's box when wrapped.
        {
            const QString longest = QStringLiteral(
                "The server's certificate is not trusted: The issuer certificate of a locally looked up "
                "certificate could not be found; The host name did not match any of the valid hosts for this "
                "certificate. Choose its CA file under CA certificates.");
            const QRect resultBox = dialog.lblTestResult->contentsRect();
            const QRect needed = QFontMetrics(dialog.lblTestResult->font())
                                     .boundingRect(QRect(0, 0, resultBox.width(), 10000), Qt::TextWordWrap, longest);
            QVERIFY2(needed.height() <= resultBox.height(), qPrintable(QString::number(needed.height())));
            QVERIFY(dialog.lblTestResult->wordWrap());
        }
        QCOMPARE(dialog.txtCaFile->property("helpContextId").toInt(), Properties::CaFileHelpContextId);
        QCOMPARE(dialog.lblCaFile->property("helpContextId").toInt(), Properties::CaFileHelpContextId);
        QCOMPARE(dialog.cmdFindCaFile->property("helpContextId").toInt(), Properties::CaFileHelpContextId);
        QCOMPARE(dialog.cmdTestConnection->property("helpContextId").toInt(), Properties::TestConnectionHelpContextId);
        QCOMPARE(dialog.lblTestResult->property("helpContextId").toInt(), Properties::TestConnectionHelpContextId);
        QVERIFY(!ids.contains(Properties::CaFileHelpContextId));
        QVERIFY(!ids.contains(Properties::TestConnectionHelpContextId));
        QVERIFY(Properties::CaFileHelpContextId != Properties::TestConnectionHelpContextId);
        QVERIFY(!dialog.cmdFindCaFile->autoDefault());
        QVERIFY(!dialog.cmdTestConnection->autoDefault());
    }

    void emptyStartAndCancel()
    {
        RecordingTarget target;
        auto dialog = open(target);
        for (QLineEdit *field : dialog->txtProperty)
            QCOMPARE(field->text(), QString());
        QCOMPARE(dialog->pos(), centredPos(*dialog));
        QTest::mouseClick(dialog->cmdCancel, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(target.calls.isEmpty());
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("|||||"));
        QVERIFY(storedWindowState().startsWith(QStringLiteral("0.")));
        QCOMPARE(otherMessages(), QStringList());
    }

    void okAppliesAndStores()
    {
        mailSettings() = makeSettings("old.host", "110", "old", "oldpw", "5", "/old.mdb");
        m_fresh->storePacked(QStringLiteral("old.host|110|old||5|/old.mdb"));
        RecordingTarget target;
        auto dialog = open(target);
        QCOMPARE(dialog->txtProperty[0]->text(), QStringLiteral("old.host"));
        const QString typed[6] = {"pop.example.org", "995", "archiver", "n3w pass", "2", "/srv/archive.mdb"};
        for (int i = 0; i < 6; ++i) {
            dialog->txtProperty[i]->setFocus(Qt::TabFocusReason);
            // The whole old text is selected, so typing replaces it.
            QTest::keyClicks(dialog->txtProperty[i], typed[i]);
            QCOMPARE(dialog->txtProperty[i]->text(), typed[i]);
        }
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(target.calls, QStringList({"port=995", "host=pop.example.org", "login=archiver",
                                            "password=n3w pass", "interval=2 minutes"}));
        QCOMPARE(fields(mailSettings()), QStringList({"pop.example.org", "995", "archiver", "n3w pass", "2",
                                                      "/srv/archive.mdb"}));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("pop.example.org|995|archiver||2|/srv/archive.mdb"));
        QCOMPARE(filesContaining(m_fresh->path(), "n3w pass"), QStringList());
        QCOMPARE(otherMessages(), QStringList());
        if (m_keyring)
            QCOMPARE(KeyringWait::readPassword().password, QStringLiteral("n3w pass"));
    }

    // The archive field takes a PostgreSQL URL as it takes a file; one that
    // holds a password is refused with a message and nothing is stored.
    void archiveUrlInTheFileField()
    {
        mailSettings() = makeSettings("h", "110", "u", "", "5", "/old.mdb");
        m_fresh->storePacked(QStringLiteral("h|110|u||5|/old.mdb"));
        RecordingTarget target;
        auto dialog = open(target);
        dialog->txtProperty[5]->setText(QStringLiteral("postgresql://arch:s3cret@db.example/mail"));
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        QVERIFY(dialog->isVisible());
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.first().contains(QStringLiteral("holds a password")), qPrintable(m_messages.first()));
        QVERIFY(!m_messages.first().contains(QStringLiteral("s3cret")));
        QCOMPARE(mailSettings().DatabasePath, QStringLiteral("/old.mdb"));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||5|/old.mdb"));
        m_messages.clear();

        const QString url = QStringLiteral("postgresql://arch@db.example:5432/mail?sslmode=verify-full");
        dialog->txtProperty[5]->setText(url);
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(mailSettings().DatabasePath, url);
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||5|") + url);
        QCOMPARE(otherMessages(), QStringList());
    }

    void cancelKeepsChosenFile()
    {
        mailSettings() = makeSettings("h", "110", "u", "", "5", "/old.mdb");
        RecordingTarget target;
        auto dialog = open(target);

        // A cancelled chooser changes nothing and says nothing.
        QTest::mouseClick(dialog->cmdFindFile, Qt::LeftButton);
        QCOMPARE(m_chooserCalls.size(), 1);
        const ChooserCall call = m_chooserCalls.first();
        QCOMPARE(call.title, QStringLiteral("Find Database File"));
        QCOMPARE(call.folder, QStringLiteral("/"));
        QCOMPARE(call.proposed, QStringLiteral("old.mdb"));
        QCOMPARE(call.filter, QStringLiteral("Database (*.mdb)"));
        QCOMPARE(call.suffix, QStringLiteral("mdb"));
        QCOMPARE(mailSettings().DatabasePath, QStringLiteral("/old.mdb"));
        QCOMPARE(dialog->txtProperty[5]->text(), QStringLiteral("/old.mdb"));
        QVERIFY(m_messages.isEmpty());

        m_chosenFile = QStringLiteral("/data/arch ive.mdb");
        QTest::mouseClick(dialog->cmdFindFile, Qt::LeftButton);
        QCOMPARE(dialog->txtProperty[5]->text(), m_chosenFile);
        QCOMPARE(mailSettings().DatabasePath, m_chosenFile);
        dialog->txtProperty[0]->setText(QStringLiteral("typed but cancelled"));
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());

        QVERIFY(target.calls.isEmpty());
        QCOMPARE(fields(mailSettings()), QStringList({"h", "110", "u", "", "5", m_chosenFile}));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||5|") + m_chosenFile);
    }

    // The real open-file dialog: how it is set up, and cancelling it. (The
    // choice itself is driven through the hook above: accepting the real
    // dialog from a test races with its folder model.)
    void realFileDialog()
    {
        m_effects.realChooser = true;
        mailSettings() = makeSettings("h", "110", "u", "", "5", "/old.mdb");
        RecordingTarget target;
        auto dialog = open(target);
        QStringList seen;
        auto *timer = new QTimer(dialog.get());
        connect(timer, &QTimer::timeout, this, [&seen, timer] {
            auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!chooser || !chooser->isVisible())
                return;
            timer->stop();
            seen = {chooser->windowTitle(), chooser->defaultSuffix(), chooser->nameFilters().join(';'),
                    chooser->directory().absolutePath(), chooser->selectedFiles().value(0)};
            chooser->reject();
        });
        timer->start(10);

        QTest::mouseClick(dialog->cmdFindFile, Qt::LeftButton);
        m_effects.realChooser = false;
        QCOMPARE(seen.size(), 5);
        QCOMPARE(seen[0], QStringLiteral("Find Database File"));
        QCOMPARE(seen[1], QStringLiteral("mdb"));
        QCOMPARE(seen[2], QStringLiteral("Database (*.mdb)"));
        QCOMPARE(seen[3], QStringLiteral("/"));
        QCOMPARE(QFileInfo(seen[4]).fileName(), QStringLiteral("old.mdb"));
        QCOMPARE(dialog->txtProperty[5]->text(), QStringLiteral("/old.mdb"));
        QCOMPARE(mailSettings().DatabasePath, QStringLiteral("/old.mdb"));
        QCOMPARE(otherMessages(), QStringList());
        dialog->reject();
    }

    void positionRemembered()
    {
        RecordingTarget target;
        auto first = open(target);
        first->move(123, 77);
        first->close(); // the close box
        QVERIFY(!first->isVisible());
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("|||||"));

        auto second = open(target);
        QCOMPARE(second->pos(), QPoint(123, 77));
        QCOMPARE(second->size(), QSize(Twips::toPx(8355), Twips::toPx(4140)));
        second->move(40, 30);
        QTest::mouseClick(second->cmdCancel, Qt::LeftButton);

        auto third = open(target);
        QCOMPARE(third->pos(), QPoint(40, 30));
        third->reject();
    }

    // Only the first dialog of a run reads the store again.
    void firstCreationReloads()
    {
        m_fresh->storePacked(QStringLiteral("stored.host|110|u||3|/s.mdb"));
        mailSettings() = makeSettings("held.host", "1", "x", "", "9", "/h.mdb");
        RecordingTarget target;
        auto first = open(target);
        QCOMPARE(first->txtProperty[0]->text(), QStringLiteral("stored.host"));
        QCOMPARE(first->txtProperty[4]->text(), QStringLiteral("3"));
        first->reject();

        mailSettings().HostName = QStringLiteral("changed.host");
        auto second = open(target);
        QCOMPARE(second->txtProperty[0]->text(), QStringLiteral("changed.host"));
        second->reject();
    }

    void unpackErrorShownOnFirstOpening()
    {
        m_fresh->storePacked(QStringLiteral("only.host|110"));
        RecordingTarget target;
        auto dialog = open(target);
        QCOMPARE(otherMessages(), QStringList{UnpackErrorMessage()});
        QCOMPARE(dialog->txtProperty[0]->text(), QStringLiteral("only.host"));
        dialog->reject();
    }

    void shortFieldsLimit()
    {
        const QString longPassword(50, QLatin1Char('p'));
        mailSettings() = makeSettings("h", "110", "u", longPassword, "2", "/db");
        RecordingTarget target;
        auto dialog = open(target);
        // A stored password longer than the typing limit is kept whole.
        QCOMPARE(dialog->txtProperty[3]->text(), longPassword);

        for (int index : {3, 4}) {
            QLineEdit *field = dialog->txtProperty[index];
            field->setMaxLength(1); // the limit comes back when the dialog is filled anew
            field->clear();
        }
        dialog->reject();
        mailSettings().Password.clear();
        auto fresh = open(target);
        for (int index : {3, 4}) {
            QLineEdit *field = fresh->txtProperty[index];
            field->setFocus(Qt::TabFocusReason);
            QTest::keyClicks(field, QString(45, QLatin1Char('7')));
            QCOMPARE(field->text().size(), 40);
        }
        fresh->reject();
    }

    void keyboard()
    {
        mailSettings() = makeSettings("host", "110", "user", "pw", "2", "/db.mdb");
        RecordingTarget target;
        auto dialog = open(target);
        QCOMPARE(QApplication::focusWidget(), dialog->txtProperty[0]);

        // Tab order through the fields and buttons; each field selects all.
        // With Password chosen, the sign-in buttons are disabled and
        // skipped.
        QList<QWidget *> expected;
        for (QLineEdit *f : dialog->txtProperty)
            expected << f;
        expected.insert(3, dialog->cboSignIn);
        expected << dialog->cmdFindFile << dialog->chkAllowUnencrypted << dialog->txtCaFile << dialog->cmdFindCaFile
                 << dialog->cmdTestConnection << dialog->cmdOK << dialog->cmdCancel << dialog->txtProperty[0];
        for (QWidget *next : expected.mid(1)) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
            if (auto *field = qobject_cast<QLineEdit *>(next))
                QCOMPARE(field->selectedText(), field->text());
        }

        // Access keys put the focus into the field after the label.
        const QList<QPair<Qt::Key, int>> keys = {{Qt::Key_H, 0}, {Qt::Key_P, 1}, {Qt::Key_N, 2}, {Qt::Key_W, 3}};
        for (const auto &[key, index] : keys) {
            dialog->cmdCancel->setFocus();
            QTest::keyClick(dialog.get(), key, Qt::AltModifier);
            QCOMPARE(QApplication::focusWidget(), dialog->txtProperty[index]);
            QCOMPARE(dialog->txtProperty[index]->selectedText(), dialog->txtProperty[index]->text());
        }
        dialog->cmdCancel->setFocus();
        QTest::keyClick(dialog.get(), Qt::Key_S, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), dialog->cboSignIn);
        dialog->cmdCancel->setFocus();
        QTest::keyClick(dialog.get(), Qt::Key_C, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), dialog->txtCaFile);

        // Alt+E toggles the unencrypted-login box.
        QVERIFY(!dialog->chkAllowUnencrypted->isChecked());
        QTest::keyClick(dialog.get(), Qt::Key_E, Qt::AltModifier);
        QTRY_VERIFY(dialog->chkAllowUnencrypted->isChecked());
        QTest::keyClick(dialog.get(), Qt::Key_E, Qt::AltModifier);
        QTRY_VERIFY(!dialog->chkAllowUnencrypted->isChecked());

        // A click into a field selects its whole text too.
        QLineEdit *interval = dialog->txtProperty[4];
        dialog->txtProperty[0]->setFocus();
        QTest::mouseClick(interval, Qt::LeftButton, {}, QPoint(3, interval->height() / 2));
        QCOMPARE(QApplication::focusWidget(), interval);
        QTRY_COMPARE(interval->selectedText(), QStringLiteral("2"));

        // Enter in a field is OK.
        QTest::keyClick(interval, Qt::Key_Return);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(target.calls.last(), QStringLiteral("interval=2 minutes"));
    }

    // The box shows the stored setting; OK stores its state, any other close
    // leaves the setting as it was.
    void allowUnencryptedLoadedAndStored_data()
    {
        QTest::addColumn<QString>("stored"); // "-": no key
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("click");     // click the box before closing
        QTest::addColumn<QString>("close");  // "ok", "cancel", "escape", "closebox"
        QTest::addColumn<QString>("after");  // the key afterwards; "-": still none
        QTest::newRow("none, OK untouched") << "-" << false << false << "ok" << "false";
        QTest::newRow("none, checked, OK") << "-" << false << true << "ok" << "true";
        QTest::newRow("true, cleared, OK") << "true" << true << true << "ok" << "false";
        QTest::newRow("true, OK untouched") << "true" << true << false << "ok" << "true";
        QTest::newRow("not a boolean shows clear") << "yes" << false << true << "ok" << "true";
        QTest::newRow("checked, Cancel") << "false" << false << true << "cancel" << "false";
        QTest::newRow("checked, Esc") << "-" << false << true << "escape" << "-";
        QTest::newRow("cleared, close box") << "true" << true << true << "closebox" << "true";
    }
    void allowUnencryptedLoadedAndStored()
    {
        QFETCH(QString, stored);
        QFETCH(bool, shown);
        QFETCH(bool, click);
        QFETCH(QString, close);
        QFETCH(QString, after);
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        const QString app = QStringLiteral("Ordenix Server");
        const QString group = QStringLiteral("Connection");
        const QString key = QStringLiteral("AllowUnencryptedLogin");
        if (stored != QLatin1String("-"))
            QVERIFY(WriteStoreText(app, group, key, stored));

        RecordingTarget target;
        auto dialog = open(target);
        QCOMPARE(dialog->chkAllowUnencrypted->isChecked(), shown);
        if (click) {
            QTest::mouseClick(dialog->chkAllowUnencrypted, Qt::LeftButton);
            QCOMPARE(dialog->chkAllowUnencrypted->isChecked(), !shown);
        }
        if (close == QLatin1String("ok"))
            QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        else if (close == QLatin1String("cancel"))
            QTest::mouseClick(dialog->cmdCancel, Qt::LeftButton);
        else if (close == QLatin1String("escape"))
            QTest::keyClick(dialog.get(), Qt::Key_Escape);
        else
            dialog->close();
        QVERIFY(!dialog->isVisible());

        QCOMPARE(ReadStoreText(app, group, key), after == QLatin1String("-") ? QString() : after);
        QCOMPARE(AllowUnencryptedLogin(), after == QLatin1String("true"));
        // The packed string is not touched by the box.
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QCOMPARE(otherMessages(), QStringList());

        // The next dialog shows what was stored.
        auto again = open(target);
        QCOMPARE(again->chkAllowUnencrypted->isChecked(), after == QLatin1String("true"));
        again->reject();
    }

    // Closing starts a keyring job only for a password that changed; never
    // for an empty one. Jobs are counted from the opened dialog to the end
    // of the close, so the reading at the first opening is not counted.
    void closeWritesKeyringOnlyForChangedPassword_data()
    {
        QTest::addColumn<QString>("inKeyring"); // "-": no entry
        QTest::addColumn<QString>("typed");     // "-": the field is left alone
        QTest::addColumn<QString>("close");     // "ok" or "cancel"
        QTest::addColumn<int>("jobs");
        QTest::addColumn<QString>("afterwards"); // the keyring's password afterwards; "-": no entry
        QTest::addColumn<bool>("needsKeyring");
        QTest::newRow("empty, nothing stored, OK") << "-" << "-" << "ok" << 0 << "-" << false;
        QTest::newRow("empty, nothing stored, Cancel") << "-" << "-" << "cancel" << 0 << "-" << false;
        QTest::newRow("typed, Cancel") << "-" << "typed" << "cancel" << 0 << "-" << false;
        QTest::newRow("stored, unchanged, OK") << "kept" << "-" << "ok" << 0 << "kept" << true;
        QTest::newRow("stored, emptied, OK") << "kept" << "" << "ok" << 0 << "kept" << true;
        QTest::newRow("stored, retyped the same, OK") << "kept" << "kept" << "ok" << 0 << "kept" << true;
        QTest::newRow("stored, changed, OK") << "kept" << "n3w" << "ok" << 1 << "n3w" << true;
        QTest::newRow("nothing stored, typed, OK") << "-" << "typed" << "ok" << 1 << "typed" << true;
    }
    void closeWritesKeyringOnlyForChangedPassword()
    {
        QFETCH(QString, inKeyring);
        QFETCH(QString, typed);
        QFETCH(QString, close);
        QFETCH(int, jobs);
        QFETCH(QString, afterwards);
        QFETCH(bool, needsKeyring);
        if (needsKeyring && !m_keyring)
            QSKIP("needs the test keyring (ORDENIX_TEST_KEYRING)");
        if (m_keyring) {
            QString reason;
            if (inKeyring == QLatin1String("-"))
                QCOMPARE(KeyringWait::deletePassword(&reason), CredentialStore::Status::Ok);
            else
                QCOMPARE(KeyringWait::writePassword(inKeyring, &reason), CredentialStore::Status::Ok);
        }
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        RecordingTarget target;
        auto dialog = open(target);
        // The keyring is not waited on: its answer fills the field when it comes.
        QTRY_COMPARE(dialog->txtProperty[3]->text(), inKeyring == QLatin1String("-") ? QString() : inKeyring);

        const int before = CredentialStore::jobsStarted();
        if (typed != QLatin1String("-"))
            dialog->txtProperty[3]->setText(typed);
        QElapsedTimer closing;
        closing.start();
        QTest::mouseClick(close == QLatin1String("ok") ? dialog->cmdOK : dialog->cmdCancel, Qt::LeftButton);
        const qint64 closeMs = closing.elapsed();
        QVERIFY(!dialog->isVisible());
        QCOMPARE(CredentialStore::jobsStarted() - before, jobs);
        // Generous: a close that waited for a keyring prompt takes 10 s.
        QVERIFY2(closeMs < 5000, qPrintable(QString::number(closeMs)));

        if (m_keyring) {
            // The store works through its jobs in order: this read comes
            // after the write started by the close.
            const CredentialStore::ReadResult now = KeyringWait::readPassword();
            if (afterwards == QLatin1String("-")) {
                QCOMPARE(now.status, CredentialStore::Status::NotFound);
            } else {
                QCOMPARE(now.status, CredentialStore::Status::Ok);
                QCOMPARE(now.password, afterwards);
            }
        }
        QCOMPARE(filesContaining(m_fresh->path(), "typed"), QStringList());
        QCOMPARE(filesContaining(m_fresh->path(), "n3w"), QStringList());
        QCOMPARE(otherMessages(), QStringList());
        // A write's success is not announced.
        QTest::qWait(20);
        QCOMPARE(m_messages, QStringList());
    }

    // Registered a second time with no session bus: the failed password save
    // is shown to the operator, and the close goes on.
    // The dialog loads from and saves to the store it is given: the first
    // dialog of a run loads, every close saves, only OK writes the box, and
    // the store's refusals are shown (the same text once).
    void dialogUsesItsStore_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("saveError");
        QTest::addColumn<QString>("allowError");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QList<bool>>("allowWrites");

        QTest::newRow("OK") << true << "" << "" << QStringList() << QList<bool>{true};
        QTest::newRow("Cancel") << false << "" << "" << QStringList() << QList<bool>();
        QTest::newRow("OK, one file refused twice") << true << "unwritable" << "unwritable"
                                                    << QStringList{"unwritable"} << QList<bool>{true};
        QTest::newRow("OK, two refusals") << true << "no INI" << "no key" << QStringList{"no INI", "no key"}
                                          << QList<bool>{true};
        QTest::newRow("OK, only the box refused") << true << "" << "no key" << QStringList{"no key"}
                                                  << QList<bool>{true};
        QTest::newRow("Cancel, INI refused") << false << "no INI" << "no key" << QStringList{"no INI"}
                                             << QList<bool>();
    }
    void dialogUsesItsStore()
    {
        QFETCH(bool, ok);
        QFETCH(QString, saveError);
        QFETCH(QString, allowError);
        QFETCH(QStringList, shown);
        QFETCH(QList<bool>, allowWrites);

        FakeStore store;
        store.loadMessages = {QStringLiteral("from loading")};
        store.saveError = saveError;
        store.allowError = allowError;
        RecordingTarget target;
        {
            Properties dialog(target, nullptr, m_effects, store);
            QCOMPARE(store.loads, 1);
            QCOMPARE(m_messages, QStringList{QStringLiteral("from loading")});
            QVERIFY(!dialog.chkAllowUnencrypted->isChecked());
            m_messages.clear();
            dialog.chkAllowUnencrypted->setChecked(true);
            (ok ? dialog.cmdOK : dialog.cmdCancel)->click();
            QCOMPARE(store.saves, 1);
            QCOMPARE(m_messages, shown);
            QCOMPARE(store.allowWrites, allowWrites);
        }
        // Only the first dialog of a run loads; it shows what the store holds.
        store.allowed = true;
        Properties again(target, nullptr, m_effects, store);
        QCOMPARE(store.loads, 1);
        QVERIFY(again.chkAllowUnencrypted->isChecked());

        // A password write that fails after the dialog closed is still shown.
        if (store.whenStored) {
            m_messages.clear();
            store.whenStored(QStringLiteral("The password could not be stored: later"));
            QCOMPARE(m_messages, QStringList{QStringLiteral("The password could not be stored: later")});
        }
    }

    // The sign-in box shows the stored provider (in any letter case; one it
    // does not know as it is) and OK stores the one chosen; the rest of the
    // group is kept. A provider that could not sign in is refused by OK
    // with its reason, as an unusable archive URL is.
    void signInChoiceMapsToProvider_data()
    {
        QTest::addColumn<QString>("stored");   // [OAuth2] Provider before
        QTest::addColumn<QString>("clientId"); // [OAuth2] ClientId before
        QTest::addColumn<QString>("shown");    // the box's text on opening
        QTest::addColumn<QString>("choose");   // the item chosen; "-": none
        QTest::addColumn<QString>("after");    // Provider after OK; "refused": OK refused
        QTest::newRow("none, untouched") << "" << "" << "Password" << "-" << "";
        QTest::newRow("none to Google") << "" << "app-1" << "Password" << "Google" << "google";
        QTest::newRow("none to Microsoft") << "" << "app-1" << "Password" << "Microsoft" << "microsoft";
        QTest::newRow("none to Other") << "" << "app-1" << "Password" << "Other" << "custom";
        QTest::newRow("Google to Password") << "google" << "app-1" << "Google" << "Password" << "";
        QTest::newRow("Microsoft in capitals") << "MICROSOFT" << "app-1" << "Microsoft" << "-" << "microsoft";
        QTest::newRow("custom to Google") << "custom" << "app-1" << "Other" << "Google" << "google";
        QTest::newRow("unknown shown as it is") << "yahoo" << "app-1" << "yahoo" << "-" << "refused";
        QTest::newRow("unknown to Password") << "yahoo" << "app-1" << "yahoo" << "Password" << "";
        QTest::newRow("Google without client") << "" << "" << "Password" << "Google" << "refused";
    }
    void signInChoiceMapsToProvider()
    {
        QFETCH(QString, stored);
        QFETCH(QString, clientId);
        QFETCH(QString, shown);
        QFETCH(QString, choose);
        QFETCH(QString, after);
        m_fresh->storePacked(QStringLiteral("h|110|u||2|/db"));
        OAuthSettings before = customSettings();
        before.provider = stored;
        before.clientId = clientId;
        QVERIFY(WriteOAuthSettings(before));

        RecordingTarget target;
        auto dialog = open(target);
        QCOMPARE(dialog->cboSignIn->currentText(), shown);
        if (choose != QLatin1String("-")) {
            const int index = dialog->cboSignIn->findText(choose);
            QVERIFY(index >= 0);
            dialog->cboSignIn->setCurrentIndex(index);
        }
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        if (after == QLatin1String("refused")) {
            QVERIFY(dialog->isVisible());
            QCOMPARE(m_messages.size(), 1);
            QVERIFY2(m_messages.first().contains(QStringLiteral("Provider"))
                         || m_messages.first().contains(QStringLiteral("ClientId")),
                     qPrintable(m_messages.first()));
            QCOMPARE(QApplication::focusWidget(), dialog->cboSignIn);
            QCOMPARE(ReadOAuthSettings(), before);
            QVERIFY(target.calls.isEmpty());
            dialog->reject();
            QCOMPARE(ReadOAuthSettings(), before);
            return;
        }
        QVERIFY(!dialog->isVisible());
        QCOMPARE(otherMessages(), QStringList());
        OAuthSettings expected = before;
        expected.provider = after;
        QCOMPARE(ReadOAuthSettings(), expected);
        QCOMPARE(OAuthSignInConfigured(), !after.isEmpty());
        // The packed string is not touched by the choice.
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));

        auto again = open(target);
        const int index = again->cboSignIn->findData(after);
        QVERIFY(index >= 0);
        QCOMPARE(again->cboSignIn->currentIndex(), index);
        again->reject();
    }

    // While a provider is chosen the password field is disabled with its
    // text kept; Sign In... and OAuth 2.0... are enabled only then.
    void passwordFieldFollowsChoice()
    {
        mailSettings() = makeSettings("h", "110", "u", "", "2", "/db");
        FakeStore store;
        store.oauth.clientId = QStringLiteral("app-1");
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        dialog.txtProperty[3]->setText(QStringLiteral("typed pw"));
        struct Step
        {
            const char *item;
            bool password;
        };
        for (const Step &step : {Step{"Password", true}, Step{"Google", false}, Step{"Microsoft", false},
                                 Step{"Password", true}, Step{"Other", false}}) {
            dialog.cboSignIn->setCurrentIndex(dialog.cboSignIn->findText(QLatin1String(step.item)));
            QCOMPARE(dialog.txtProperty[3]->isEnabled(), step.password);
            QCOMPARE(dialog.lblGeneric[1]->isEnabled(), step.password);
            QCOMPARE(dialog.cmdSignIn->isEnabled(), !step.password);
            QCOMPARE(dialog.cmdOAuth->isEnabled(), !step.password);
            QCOMPARE(dialog.txtProperty[3]->text(), QStringLiteral("typed pw"));
        }
        // Google: OK keeps the password that was typed, not an empty one.
        dialog.cboSignIn->setCurrentIndex(dialog.cboSignIn->findText(QStringLiteral("Google")));
        dialog.cmdOK->click();
        QCOMPARE(m_messages, QStringList());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(mailSettings().Password, QStringLiteral("typed pw"));
        QCOMPARE(store.oauthWrites.size(), 1);
        QCOMPARE(store.oauthWrites.first().provider, QStringLiteral("google"));
        QCOMPARE(store.oauthWrites.first().clientId, QStringLiteral("app-1"));
    }

    // The sign-in settings are written only by OK, and only when they
    // changed; Cancel, Esc and the close box write nothing, whatever was
    // chosen or edited in the OAuth 2.0 dialog. A refused write is shown.
    void signInSettingsStoredOnlyByOk_data()
    {
        QTest::addColumn<bool>("change");   // Other chosen and the client ID edited
        QTest::addColumn<QString>("close"); // "ok", "cancel", "escape", "closebox"
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<int>("writes");
        QTest::newRow("changed, OK") << true << "ok" << "" << 1;
        QTest::newRow("unchanged, OK") << false << "ok" << "" << 0;
        QTest::newRow("changed, Cancel") << true << "cancel" << "" << 0;
        QTest::newRow("changed, Esc") << true << "escape" << "" << 0;
        QTest::newRow("changed, close box") << true << "closebox" << "" << 0;
        QTest::newRow("changed, OK, refused") << true << "ok" << "settings not stored" << 1;
    }
    void signInSettingsStoredOnlyByOk()
    {
        QFETCH(bool, change);
        QFETCH(QString, close);
        QFETCH(QString, refusal);
        QFETCH(int, writes);
        mailSettings() = makeSettings("h", "110", "u", "", "2", "/db");
        FakeStore store;
        store.oauth = customSettings();
        store.oauth.provider.clear();
        store.oauthError = refusal;
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.cboSignIn->currentText(), QStringLiteral("Password"));
        if (change) {
            dialog.cboSignIn->setCurrentIndex(dialog.cboSignIn->findText(QStringLiteral("Other")));
            OAuthDialog *oauth = openOAuthDialog(dialog);
            QVERIFY(oauth);
            oauth->txtClientId->setText(QStringLiteral("edited-client"));
            oauth->cmdOK->click();
            QCOMPARE(m_messages, QStringList());
            QCOMPARE(dialog.oauthSettings().clientId, QStringLiteral("edited-client"));
        }
        if (close == QLatin1String("ok"))
            dialog.cmdOK->click();
        else if (close == QLatin1String("cancel"))
            dialog.cmdCancel->click();
        else if (close == QLatin1String("escape"))
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(store.oauthWrites.size(), writes);
        if (writes) {
            OAuthSettings expected = customSettings();
            expected.clientId = QStringLiteral("edited-client");
            QCOMPARE(store.oauthWrites.first(), expected);
        }
        QCOMPARE(m_messages, refusal.isEmpty() ? QStringList() : QStringList{refusal});
        // The box's setting follows the same rule.
        QCOMPARE(store.allowWrites.size(), close == QLatin1String("ok") ? 1 : 0);
    }

    // The OAuth 2.0 dialog: the fields of the provider chosen, the others
    // disabled with their values kept; the secret shown as dots.
    void oauthDialogFollowsProvider_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("tenant");
        QTest::addColumn<bool>("addresses");
        QTest::addColumn<QString>("scopeHint");
        QTest::newRow("Google") << "Google" << false << false << GoogleScope();
        QTest::newRow("Microsoft") << "Microsoft" << true << false << MicrosoftScope();
        QTest::newRow("Other") << "Other" << false << true << "required";
    }
    void oauthDialogFollowsProvider()
    {
        QFETCH(QString, item);
        QFETCH(bool, tenant);
        QFETCH(bool, addresses);
        QFETCH(QString, scopeHint);
        FakeStore store;
        store.oauth = customSettings();
        store.oauth.tenant = QStringLiteral("contoso.example");
        store.oauth.mechanism = QStringLiteral("oauthbearer");
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.cboSignIn->setCurrentIndex(dialog.cboSignIn->findText(item));
        OAuthDialog *oauth = openOAuthDialog(dialog);
        QVERIFY(oauth);
        QCOMPARE(oauth->property("helpContextId").toInt(), Properties::OAuthHelpContextId);
        QVERIFY(oauth->lblProvider->text().contains(item));
        QCOMPARE(oauth->txtClientId->text(), QStringLiteral("client-7"));
        QCOMPARE(oauth->txtClientSecret->echoMode(), QLineEdit::Password);
        QCOMPARE(oauth->txtClientSecret->text(), QStringLiteral("not-so-secret"));
        QVERIFY(oauth->txtClientId->isEnabled());
        QVERIFY(oauth->txtClientSecret->isEnabled());
        QVERIFY(oauth->txtScope->isEnabled());
        QVERIFY(oauth->cboMechanism->isEnabled());
        QCOMPARE(oauth->txtTenant->isEnabled(), tenant);
        for (QLineEdit *field : {oauth->txtAuthorizationUrl, oauth->txtTokenUrl, oauth->txtDeviceAuthorizationUrl})
            QCOMPARE(field->isEnabled(), addresses);
        QCOMPARE(oauth->txtScope->placeholderText(), scopeHint);
        // Kept while disabled.
        QCOMPARE(oauth->txtTenant->text(), QStringLiteral("contoso.example"));
        QCOMPARE(oauth->txtTokenUrl->text(), QStringLiteral("https://auth.example.org/token"));
        // The mechanism as stored, in any letter case.
        QCOMPARE(oauth->cboMechanism->currentText(), QStringLiteral("OAUTHBEARER"));
        QStringList mechanisms;
        for (int i = 0; i < oauth->cboMechanism->count(); ++i)
            mechanisms << oauth->cboMechanism->itemText(i);
        QCOMPARE(mechanisms, QStringList({"Automatic", "XOAUTH2", "OAUTHBEARER"}));
        oauth->cboMechanism->setCurrentIndex(0);
        oauth->cmdOK->click();
        QCOMPARE(m_messages, QStringList());
        OAuthSettings expected = store.oauth;
        expected.provider = dialog.cboSignIn->currentData().toString();
        expected.mechanism.clear();
        QCOMPARE(dialog.oauthSettings(), expected);
        dialog.reject();
    }

    // The dialog's OK takes only settings that make a usable provider; any
    // other is refused with its reason and the dialog stays open. Cancel
    // leaves the Properties dialog's settings as they were.
    void oauthDialogValidates_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("field");    // the field typed into
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("refusal");  // what the message contains; empty: taken
        QTest::newRow("remote http token URL") << "Other" << "txtTokenUrl" << "http://auth.example.org/token"
                                               << "must be an https address";
        QTest::newRow("loopback http token URL") << "Other" << "txtTokenUrl" << "http://127.0.0.1:8080/token"
                                                 << "";
        QTest::newRow("custom without scope") << "Other" << "txtScope" << "" << "Scope is empty";
        QTest::newRow("custom without authorization") << "Other" << "txtAuthorizationUrl" << ""
                                                      << "AuthorizationUrl is empty";
        QTest::newRow("not an address") << "Other" << "txtDeviceAuthorizationUrl" << "auth.example.org"
                                        << "not a complete address";
        QTest::newRow("no client ID") << "Google" << "txtClientId" << "  " << "ClientId is empty";
        QTest::newRow("tenant with a slash") << "Microsoft" << "txtTenant" << "a/../b" << "Tenant must be";
        QTest::newRow("Microsoft tenant") << "Microsoft" << "txtTenant" << "contoso.example" << "";
        QTest::newRow("Google, remote http URL not used") << "Google" << "txtTokenUrl"
                                                          << "http://auth.example.org/token" << "";
        QTest::newRow("valid custom set") << "Other" << "txtScope" << "  mail  " << "";
    }
    void oauthDialogValidates()
    {
        QFETCH(QString, item);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, refusal);
        FakeStore store;
        store.oauth = customSettings();
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.cboSignIn->setCurrentIndex(dialog.cboSignIn->findText(item));
        const OAuthSettings before = dialog.oauthSettings();

        OAuthDialog *oauth = openOAuthDialog(dialog);
        QVERIFY(oauth);
        auto *edit = oauth->findChild<QLineEdit *>(field);
        QVERIFY(edit);
        edit->setText(value);
        oauth->cmdOK->click();
        if (!refusal.isEmpty()) {
            QCOMPARE(m_messages.size(), 1);
            QVERIFY2(m_messages.first().contains(refusal), qPrintable(m_messages.first()));
            QVERIFY(!m_messages.first().contains(QStringLiteral("not-so-secret")));
            QVERIFY(oauth->isVisible());
            QCOMPARE(dialog.oauthSettings(), before);
            // Cancel keeps the old values.
            oauth->cmdCancel->click();
            QVERIFY(!oauth->isVisible());
            QCOMPARE(dialog.oauthSettings(), before);
        } else {
            QCOMPARE(m_messages, QStringList());
            QVERIFY(!oauth->isVisible());
            OAuthSettings expected = before;
            expected.*memberOf(field) = value.trimmed();
            QCOMPARE(dialog.oauthSettings(), expected);
        }
        dialog.reject();
    }

    // Sign In... against the test authorization server: the address goes to
    // the browser, the dialog stays usable while it waits, and the outcome
    // is shown; signedIn() only when the token is kept. Pressing the button
    // again or closing the dialog cancels. The token file keeps the token
    // (no keyring needed).
    void signInWithBrowser_data()
    {
        QTest::addColumn<QString>("how");  // "ok", "no browser", "denied", "button", "close"
        QTest::newRow("signed in") << "ok";
        QTest::newRow("no browser: the address is shown") << "no browser";
        QTest::newRow("refused by the provider") << "denied";
        QTest::newRow("cancelled by the button") << "button";
        QTest::newRow("cancelled by closing") << "close";
    }
    void signInWithBrowser()
    {
        QFETCH(QString, how);
        AuthServer server;
        QVERIFY(server.start(how == QLatin1String("denied") ? QStringList{QStringLiteral("--deny")}
                                                           : QStringList()));
        QTemporaryDir tokens;
        const QString tokenFile = tokens.filePath(QStringLiteral("token.json"));
        qputenv("ORDENIX_TOKEN_FILE", QFile::encodeName(tokenFile));
        const auto unset = qScopeGuard([] { qunsetenv("ORDENIX_TOKEN_FILE"); });
        m_effects.browserOpens = how != QLatin1String("no browser");
        m_effects.opened.clear();

        mailSettings() = makeSettings("pop.example.org", "995", "arch1", "", "2", "/db");
        FakeStore store;
        store.oauth = server.settings();
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.cboSignIn->currentText(), QStringLiteral("Other"));
        QSignalSpy signedIn(&dialog, &Properties::signedIn);

        QTest::mouseClick(dialog.cmdSignIn, Qt::LeftButton);
        // Started, not waited for: the browser is asked from the event loop.
        QVERIFY(dialog.signingIn());
        QVERIFY(m_effects.opened.isEmpty());
        QCOMPARE(dialog.cmdSignIn->text().remove(QLatin1Char('&')), QStringLiteral("Cancel Sign-In"));
        QVERIFY(dialog.cmdSignIn->isEnabled());
        for (QWidget *w : {static_cast<QWidget *>(dialog.cboSignIn), static_cast<QWidget *>(dialog.cmdOAuth),
                           static_cast<QWidget *>(dialog.txtProperty[0]),
                           static_cast<QWidget *>(dialog.txtProperty[2])})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        QTRY_COMPARE(m_effects.opened.size(), 1);
        const QUrl address = m_effects.opened.first();
        QCOMPARE(address.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(address.port(), server.port());
        QCOMPARE(address.path(), QStringLiteral("/authorize"));
        const QUrlQuery query(address);
        QCOMPARE(query.queryItemValue(QStringLiteral("client_id")), QStringLiteral("ordenix-test"));
        QCOMPARE(query.queryItemValue(QStringLiteral("scope")), QStringLiteral("pop3"));
        QVERIFY(QUrl(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).host()
                == QStringLiteral("127.0.0.1"));
        if (how == QLatin1String("no browser")) {
            QCOMPARE(m_messages.size(), 1);
            QVERIFY2(m_messages.first().startsWith(QStringLiteral("No web browser could be opened.")),
                     qPrintable(m_messages.first()));
            QVERIFY(m_messages.first().contains(address.toString(QUrl::FullyEncoded)));
            m_messages.clear();
        } else {
            QCOMPARE(m_messages, QStringList());
        }

        // The dialog's own event loop turns while the sign-in waits for
        // the browser: a timer fires, and the fields take typing.
        bool fired = false;
        QTimer::singleShot(0, &dialog, [&fired] { fired = true; });
        QTRY_VERIFY(fired);
        QVERIFY(dialog.signingIn());
        dialog.txtProperty[4]->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(dialog.txtProperty[4], QStringLiteral("7"));
        QCOMPARE(dialog.txtProperty[4]->text(), QStringLiteral("7"));

        if (how == QLatin1String("button")) {
            QTest::mouseClick(dialog.cmdSignIn, Qt::LeftButton);
            QVERIFY(!dialog.signingIn());
        } else if (how == QLatin1String("close")) {
            dialog.cmdCancel->click();
            QVERIFY(!dialog.isVisible());
            QVERIFY(!dialog.signingIn());
        }

        QNetworkAccessManager nam;
        QNetworkReply *reply = openInBrowser(nam, address);
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        const bool cancelled = how == QLatin1String("button") || how == QLatin1String("close");
        if (cancelled) {
            // Nobody listens any more: the redirect finds no listener.
            QCOMPARE(reply->error(), QNetworkReply::ConnectionRefusedError);
            QCOMPARE(m_messages, QStringList());
            QCOMPARE(signedIn.size(), 0);
            QVERIFY(!QFile::exists(tokenFile));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.signingIn(), 20000);
            QCOMPARE(m_messages.size(), 1);
            if (how == QLatin1String("denied")) {
                QVERIFY2(m_messages.first().startsWith(QStringLiteral("The sign-in did not succeed")),
                         qPrintable(m_messages.first()));
                QCOMPARE(signedIn.size(), 0);
                QVERIFY(!QFile::exists(tokenFile));
            } else {
                QVERIFY2(m_messages.first().startsWith(QStringLiteral("Signed in.")), qPrintable(m_messages.first()));
                QCOMPARE(signedIn.size(), 1);
                QFile file(tokenFile);
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QJsonObject kept = QJsonDocument::fromJson(file.readAll()).object();
                QCOMPARE(kept.value(QLatin1String("host")).toString(), QStringLiteral("pop.example.org"));
                QCOMPARE(kept.value(QLatin1String("login")).toString(), QStringLiteral("arch1"));
                QCOMPARE(kept.value(QLatin1String("provider")).toString(), QStringLiteral("custom"));
                const QString token = kept.value(QLatin1String("refreshToken")).toString();
                QVERIFY(!token.isEmpty());
                QVERIFY(!m_messages.first().contains(token));
            }
        }
        // The button and the fields are as before the sign-in.
        QCOMPARE(dialog.cmdSignIn->text().remove(QLatin1Char('&')), QStringLiteral("Sign In..."));
        for (QWidget *w : {static_cast<QWidget *>(dialog.cmdSignIn), static_cast<QWidget *>(dialog.cboSignIn),
                           static_cast<QWidget *>(dialog.cmdOAuth), static_cast<QWidget *>(dialog.txtProperty[0]),
                           static_cast<QWidget *>(dialog.txtProperty[2])})
            QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
        QVERIFY(!dialog.txtProperty[3]->isEnabled());
        delete reply;
        // The sign-in wrote no settings of its own.
        QCOMPARE(store.oauthWrites.size(), 0);
    }

    // Sign In... with settings that cannot sign in, or without the mailbox
    // to keep the sign-in for: the reason, and nothing started.
    void signInRefusedBeforeStarting_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("clientId");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("message");  // what it contains
        QTest::newRow("no client ID") << "Google" << "" << "h" << "u" << "ClientId is empty";
        QTest::newRow("no host") << "Google" << "app-1" << " " << "u" << "Fill in Host Name and User Name";
        QTest::newRow("no login") << "Microsoft" << "app-1" << "h" << "" << "Fill in Host Name and User Name";
    }
    void signInRefusedBeforeStarting()
    {
        QFETCH(QString, item);
        QFETCH(QString, clientId);
        QFETCH(QString, host);
        QFETCH(QString, login);
        QFETCH(QString, message);
        mailSettings() = makeSettings(host, "995", login, "", "2", "/db");
        FakeStore store;
        store.oauth.clientId = clientId;
        m_effects.opened.clear();
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        QSignalSpy signedIn(&dialog, &Properties::signedIn);
        dialog.cboSignIn->setCurrentIndex(dialog.cboSignIn->findText(item));
        dialog.cmdSignIn->click();
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.first().contains(message), qPrintable(m_messages.first()));
        QVERIFY(!dialog.signingIn());
        QCOMPARE(dialog.cmdSignIn->text().remove(QLatin1Char('&')), QStringLiteral("Sign In..."));
        QTest::qWait(20);
        QVERIFY(m_effects.opened.isEmpty());
        QCOMPARE(signedIn.size(), 0);
    }

    // The OAuth 2.0 dialog: its fields lined up, captions whole, nothing
    // overlapping, every control named.
    void oauthDialogLooksAsDesigned()
    {
        OAuthDialog oauth(customSettings(), m_effects);
        QCOMPARE(oauth.windowTitle(), QStringLiteral("OAuth 2.0 Settings"));
        QCOMPARE(oauth.minimumSize(), oauth.maximumSize());
        QVERIFY(oauth.cmdOK->isDefault());
        QList<QWidget *> controls;
        for (QObject *child : oauth.children()) {
            if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow())
                controls << w;
        }
        QCOMPARE(controls.size(), 19);
        for (qsizetype i = 0; i < controls.size(); ++i) {
            QVERIFY2(!controls[i]->accessibleName().isEmpty(), qPrintable(controls[i]->objectName()));
            QVERIFY2(oauth.rect().contains(controls[i]->geometry()), qPrintable(controls[i]->objectName()));
            for (qsizetype j = i + 1; j < controls.size(); ++j)
                QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                         qPrintable(controls[i]->objectName() + QStringLiteral(" / ") + controls[j]->objectName()));
        }
        for (QLabel *label : oauth.lblField) {
            const QString text = label->text().remove(QLatin1Char('&'));
            const QFontMetrics fm(label->font());
            QVERIFY2(fm.horizontalAdvance(text) <= label->contentsRect().width(), qPrintable(text));
            QVERIFY2(label->buddy(), qPrintable(text));
            QVERIFY(label->geometry().right() < label->buddy()->geometry().left());
            QCOMPARE(label->buddy()->geometry().left(), oauth.txtClientId->geometry().left());
        }
        const QString shots = qEnvironmentVariable("ORDENIX_SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            oauth.show();
            QVERIFY(oauth.grab().save(shots + QStringLiteral("/oauth.png")));
        }
    }

    // Where a place is put so that the whole window is on its screen.
    void clampToScreen_data()
    {
        QTest::addColumn<QRect>("window");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        const QRect primary(0, 0, 1920, 1080);
        const QRect second(1920, 0, 1280, 1024);   // to the right of the primary
        QTest::newRow("inside: unchanged") << QRect(100, 100, 400, 300) << primary << QRect(100, 100, 400, 300);
        QTest::newRow("exactly the screen") << primary << primary << primary;
        QTest::newRow("off to the right") << QRect(1800, 100, 400, 300) << primary << QRect(1520, 100, 400, 300);
        QTest::newRow("below") << QRect(100, 1000, 400, 300) << primary << QRect(100, 780, 400, 300);
        QTest::newRow("right and below") << QRect(5000, 4000, 400, 300) << primary << QRect(1520, 780, 400, 300);
        QTest::newRow("negative") << QRect(-50, -20, 400, 300) << primary << QRect(0, 0, 400, 300);
        QTest::newRow("far negative") << QRect(-30000, -30000, 400, 300) << primary << QRect(0, 0, 400, 300);
        QTest::newRow("left only") << QRect(-50, 500, 400, 300) << primary << QRect(0, 500, 400, 300);
        QTest::newRow("wider than the screen") << QRect(100, 100, 2500, 300) << primary << QRect(0, 100, 1920, 300);
        QTest::newRow("taller than the screen") << QRect(100, 100, 400, 1500) << primary << QRect(100, 0, 400, 1080);
        QTest::newRow("larger both ways") << QRect(-10, 50, 3000, 2000) << primary << primary;
        QTest::newRow("below a top panel") << QRect(100, 0, 400, 300) << QRect(0, 32, 1920, 1048)
                                           << QRect(100, 32, 400, 300);
        QTest::newRow("second screen: inside") << QRect(2000, 100, 400, 300) << second << QRect(2000, 100, 400, 300);
        QTest::newRow("second screen: off its right") << QRect(3100, 900, 400, 300) << second
                                                       << QRect(2800, 724, 400, 300);
        QTest::newRow("second screen: over its left edge") << QRect(1800, 100, 400, 300) << second
                                                            << QRect(1920, 100, 400, 300);
        QTest::newRow("second screen: larger") << QRect(1900, -10, 1500, 1100) << second << second;
        QTest::newRow("no screen: unchanged") << QRect(-50, -20, 400, 300) << QRect() << QRect(-50, -20, 400, 300);
    }
    void clampToScreen()
    {
        QFETCH(QRect, window);
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        const QRect clamped = ::clampToScreen(window, available);
        QCOMPARE(clamped, expected);
        if (available.isValid())
            QVERIFY(available.contains(clamped));
    }

    // The file chooser of "..." starts in the folder of the archive the
    // field names, or the nearest folder that exists; without a file, in
    // the data folder (or the nearest that exists, which is not made).
    void archiveChooserStartFolder_data()
    {
        QTest::addColumn<QString>("field");     // "T" stands for a fresh folder, "~" for the home folder (T/home)
        QTest::addColumn<QString>("dataHome");  // XDG_DATA_HOME; "-": unset
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("proposed");
        QTest::newRow("an existing archive") << "T/arch/a.mdb" << "-" << "T/arch" << "a.mdb";
        QTest::newRow("an archive not made yet") << "T/arch/new one.mdb" << "-" << "T/arch" << "new one.mdb";
        QTest::newRow("its folder missing") << "T/missing/deeper/x.mdb" << "-" << "T" << "x.mdb";
        QTest::newRow("in the home folder") << "~/a.mdb" << "-" << "T/home" << "a.mdb";
        QTest::newRow("empty, data folder there") << "" << "T/share" << "T/share/ordenix" << "cozarvo.mdb";
        QTest::newRow("empty, data folder missing") << "" << "T/nothing/here" << "T" << "cozarvo.mdb";
        QTest::newRow("empty, no XDG_DATA_HOME") << "" << "-" << "T/home" << "cozarvo.mdb";
        QTest::newRow("blanks only") << "   " << "T/share" << "T/share/ordenix" << "cozarvo.mdb";
        QTest::newRow("an archive URL") << "postgresql://arch@db.example/mail" << "T/share" << "T/share/ordenix"
                                        << "cozarvo.mdb";
    }
    void archiveChooserStartFolder()
    {
        QFETCH(QString, field);
        QFETCH(QString, dataHome);
        QFETCH(QString, folder);
        QFETCH(QString, proposed);
        QTemporaryDir t;
        const QString root = QFileInfo(t.path()).canonicalFilePath();
        for (const char *made : {"/arch", "/home", "/share/ordenix"})
            QVERIFY(QDir().mkpath(root + QLatin1String(made)));
        QFile archive(root + QStringLiteral("/arch/a.mdb"));
        QVERIFY(archive.open(QIODevice::WriteOnly));
        archive.close();
        EnvironmentFor env;
        env.set("HOME", QFile::encodeName(root + QStringLiteral("/home")));
        if (dataHome == QLatin1String("-"))
            env.unset("XDG_DATA_HOME");
        else
            env.set("XDG_DATA_HOME", QFile::encodeName(QString(dataHome).replace(QLatin1Char('T'), root)));
        field.replace(QStringLiteral("T/"), root + QLatin1Char('/'));
        folder.replace(QLatin1Char('T'), root);

        mailSettings() = makeSettings("h", "110", "u", "", "5", field);
        RecordingTarget target;
        auto dialog = open(target);
        QTest::mouseClick(dialog->cmdFindFile, Qt::LeftButton);
        QCOMPARE(m_chooserCalls.size(), 1);
        QCOMPARE(m_chooserCalls[0].folder, folder);
        QCOMPARE(m_chooserCalls[0].proposed, proposed);
        QCOMPARE(m_chooserCalls[0].title, QStringLiteral("Find Database File"));
        // Nothing was made to start there.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/nothing")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/home/.local")));
        dialog->reject();
    }

    // OK with an archive file that is not there asks whether to create it:
    // Yes makes an archive with its tables, No makes nothing; an existing
    // file, a URL or an empty field is never asked about. `~` is the home
    // folder, and the path is stored expanded.
    void createArchiveOffer_data()
    {
        QTest::addColumn<QString>("field");    // "T" stands for a fresh folder, "~" for the home folder (T)
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("asked");    // the archive asked about; empty: no question
        QTest::addColumn<QString>("stored");   // the archive field of the packed string
        QTest::addColumn<bool>("created");
        QTest::newRow("Yes creates it") << "T/a.mdb" << true << "T/a.mdb" << "T/a.mdb" << true;
        QTest::newRow("Yes creates its folder too") << "T/new/folder/a.mdb" << true << "T/new/folder/a.mdb"
                                                    << "T/new/folder/a.mdb" << true;
        QTest::newRow("No creates nothing") << "T/new/a.mdb" << false << "T/new/a.mdb" << "T/new/a.mdb" << false;
        QTest::newRow("home folder, Yes") << "~/b.mdb" << true << "T/b.mdb" << "T/b.mdb" << true;
        QTest::newRow("home folder, No") << "~/b.mdb" << false << "T/b.mdb" << "T/b.mdb" << false;
        QTest::newRow("an existing file: not asked") << "T/there.mdb" << true << "" << "T/there.mdb" << false;
        QTest::newRow("an archive URL: never asked") << "postgresql://arch@db.example/mail" << true << ""
                                                     << "postgresql://arch@db.example/mail" << false;
        QTest::newRow("empty: not asked") << "" << true << "" << "" << false;
    }
    void createArchiveOffer()
    {
        QFETCH(QString, field);
        QFETCH(bool, yes);
        QFETCH(QString, asked);
        QFETCH(QString, stored);
        QFETCH(bool, created);
        QTemporaryDir t;
        const QString root = t.path();
        QFile there(root + QStringLiteral("/there.mdb"));
        QVERIFY(there.open(QIODevice::WriteOnly));
        there.write("not touched");
        there.close();
        EnvironmentFor env;
        env.set("HOME", QFile::encodeName(root));
        const auto expand = [&root](QString text) {
            return text.startsWith(QLatin1String("T/")) ? root + text.mid(1) : text;
        };
        m_effects.answer = yes;

        RecordingTarget target;
        auto dialog = open(target);
        dialog->txtProperty[5]->setText(expand(field));
        const QStringList before = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));

        const QString archive = expand(asked);
        if (asked.isEmpty()) {
            QCOMPARE(m_effects.questions, QStringList());
        } else {
            QCOMPARE(m_effects.questions,
                     QStringList{QStringLiteral("The archive %1 does not exist yet. Create it now?").arg(archive)});
        }
        QCOMPARE(mailSettings().DatabasePath, expand(stored));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("|||||") + expand(stored));
        if (created) {
            QVERIFY(QFileInfo(archive).isFile());
            QVERIFY2(sqliteTables(archive).contains(QStringLiteral("Messages")),
                     qPrintable(sqliteTables(archive).join(u' ')));
            QCOMPARE(otherMessages(), QStringList{QStringLiteral("The archive %1 was created.").arg(archive)});
        } else {
            QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
            QCOMPARE(otherMessages(), QStringList());
        }
        QVERIFY(there.open(QIODevice::ReadOnly));
        QCOMPARE(there.readAll(), QByteArray("not touched"));
    }

    // An archive that cannot be created keeps the dialog open and says
    // why; OK asks again, and No then closes. The creator set by the main
    // window is the one used.
    void createArchiveFailsOrUsesTheCreator()
    {
        QTemporaryDir t;
        QFile blocker(t.filePath(QStringLiteral("a file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString impossible = t.filePath(QStringLiteral("a file/a.mdb"));
        m_effects.answer = true;
        RecordingTarget target;
        auto dialog = open(target);
        dialog->txtProperty[5]->setText(impossible);
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        QVERIFY(dialog->isVisible());
        QCOMPARE(m_effects.questions.size(), 1);
        QCOMPARE(otherMessages().size(), 1);
        QVERIFY2(otherMessages()[0].startsWith(QStringLiteral("The archive %1 could not be created: ").arg(impossible)),
                 qPrintable(otherMessages()[0]));
        QCOMPARE(QApplication::focusWidget(), dialog->txtProperty[5]);
        QVERIFY(target.calls.isEmpty());
        m_effects.answer = false;
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        QCOMPARE(m_effects.questions.size(), 2);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(mailSettings().DatabasePath, impossible);

        // The creator given: called with the path once Yes is answered; its
        // refusal is shown as its own.
        m_effects.questions.clear();
        m_messages.clear();
        m_effects.answer = true;
        QStringList creations;
        auto second = open(target);
        second->setArchiveCreator([&creations](const QString &path, QString *error) {
            creations << path;
            *error = QStringLiteral("the index could not be made");
            return false;
        });
        const QString wanted = t.filePath(QStringLiteral("new/b.mdb"));
        second->txtProperty[5]->setText(wanted);
        QTest::mouseClick(second->cmdOK, Qt::LeftButton);
        QCOMPARE(creations, QStringList{wanted});
        QCOMPARE(otherMessages(),
                 QStringList{QStringLiteral("The archive %1 could not be created: the index could not be made").arg(wanted)});
        QVERIFY(second->isVisible());
        second->reject();
    }

    // The first run: an empty Database field gets the default archive in
    // the data folder, which Yes creates with the folder; a field with a
    // value keeps it.
    void firstRunProposesTheDefaultArchive()
    {
        QTemporaryDir t;
        EnvironmentFor env;
        env.set("XDG_DATA_HOME", QFile::encodeName(t.filePath(QStringLiteral("share"))));
        const QString expected = t.filePath(QStringLiteral("share/ordenix/cozarvo.mdb"));
        QVERIFY(!SettingsExist());
        m_effects.answer = true;
        RecordingTarget target;
        auto dialog = open(target);
        dialog->prepareForFirstRun();
        QCOMPARE(dialog->txtProperty[5]->text(), expected);
        QVERIFY(!QFileInfo::exists(t.filePath(QStringLiteral("share"))));
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(m_effects.questions,
                 QStringList{QStringLiteral("The archive %1 does not exist yet. Create it now?").arg(expected)});
        QVERIFY(sqliteTables(expected).contains(QStringLiteral("Messages")));
        QCOMPARE(mailSettings().DatabasePath, expected);
        QVERIFY(SettingsExist());

        mailSettings().DatabasePath = QStringLiteral("/srv/kept.mdb");
        auto again = open(target);
        again->prepareForFirstRun();
        QCOMPARE(again->txtProperty[5]->text(), QStringLiteral("/srv/kept.mdb"));
        again->reject();
    }

    // CA certificates: shown as stored, written by OK only and only when
    // changed (`~` expanded); a file that gives no certificate is refused.
    void caFileLoadedAndStored_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");    // "-": left alone; "{ca}": a CA file; "~": the same through ~/
        QTest::addColumn<QString>("close");    // "ok", "cancel"
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("message");  // empty: none, and the dialog closes
        QTest::newRow("shown, OK: not written") << "{ca}" << "-" << "ok" << QStringList() << "";
        QTest::newRow("chosen, OK: written") << "" << "{ca}" << "ok" << QStringList{"{ca}"} << "";
        QTest::newRow("through the home folder") << "" << "~" << "ok" << QStringList{"{ca}"} << "";
        QTest::newRow("chosen, Cancel: not written") << "" << "{ca}" << "cancel" << QStringList() << "";
        QTest::newRow("emptied, OK: written empty") << "{ca}" << "" << "ok" << QStringList{""} << "";
        QTest::newRow("not a certificate: refused") << "" << "{notpem}" << "ok" << QStringList()
                                                    << "No CA certificate could be read from {notpem}.";
        QTest::newRow("no such file: refused") << "" << "{missing}" << "ok" << QStringList()
                                               << "The CA file {missing} does not exist.";
    }
    void caFileLoadedAndStored()
    {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(QString, close);
        QFETCH(QStringList, writes);
        QFETCH(QString, message);
        QTemporaryDir t;
        const QString ca = t.filePath(QStringLiteral("ca.pem"));
        QVERIFY(QFile::copy(QFINDTESTDATA("../support/certs/ca.crt"), ca));
        const QString notPem = t.filePath(QStringLiteral("notes.txt"));
        QFile notes(notPem);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("not a certificate\n");
        notes.close();
        EnvironmentFor env;
        env.set("HOME", QFile::encodeName(t.path()));
        const auto real = [&](QString text) {
            return text.replace(QStringLiteral("{notpem}"), notPem)
                .replace(QStringLiteral("{missing}"), t.filePath(QStringLiteral("gone.pem")))
                .replace(QStringLiteral("{ca}"), ca);
        };
        FakeStore store;
        store.ca = real(stored);
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        dialog.show();
        QCOMPARE(dialog.txtCaFile->text(), store.ca);
        if (typed == QLatin1String("~"))
            dialog.txtCaFile->setText(QStringLiteral("~/ca.pem"));
        else if (typed != QLatin1String("-"))
            dialog.txtCaFile->setText(real(typed));
        (close == QLatin1String("ok") ? dialog.cmdOK : dialog.cmdCancel)->click();
        QStringList expected;
        for (const QString &w : std::as_const(writes))
            expected << real(w);
        QCOMPARE(store.caWrites, expected);
        if (message.isEmpty()) {
            QVERIFY(!dialog.isVisible());
            QCOMPARE(m_messages, QStringList());
        } else {
            QVERIFY(dialog.isVisible());
            QCOMPARE(m_messages, QStringList{real(message)});
            QCOMPARE(dialog.focusWidget(), dialog.txtCaFile);
            dialog.reject();
            QCOMPARE(store.caWrites, QStringList());
        }
    }

    // The chooser of CA certificates starts where the field's file is, and
    // its choice goes into the field.
    void caFileChooser()
    {
        QTemporaryDir t;
        EnvironmentFor env;
        env.set("HOME", QFile::encodeName(t.path()));
        FakeStore store;
        store.ca = t.filePath(QStringLiteral("missing/ca.pem"));
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        dialog.show();
        QTest::mouseClick(dialog.cmdFindCaFile, Qt::LeftButton);
        QCOMPARE(m_chooserCalls.size(), 1);
        QCOMPARE(m_chooserCalls[0].title, QStringLiteral("Find CA Certificates File"));
        QCOMPARE(m_chooserCalls[0].folder, t.path());
        QCOMPARE(m_chooserCalls[0].proposed, QStringLiteral("ca.pem"));
        QVERIFY(m_chooserCalls[0].filter.contains(QStringLiteral("*.pem")));
        QCOMPARE(dialog.txtCaFile->text(), store.ca);   // cancelled: unchanged

        dialog.txtCaFile->clear();
        m_chosenFile = QStringLiteral("/etc/ssl/private ca.pem");
        QTest::mouseClick(dialog.cmdFindCaFile, Qt::LeftButton);
        QCOMPARE(m_chooserCalls[1].folder, t.path());   // the home folder
        QCOMPARE(m_chooserCalls[1].proposed, QString());
        QCOMPARE(dialog.txtCaFile->text(), m_chosenFile);
        dialog.reject();
        QCOMPARE(store.caWrites, QStringList());
    }

    // Test Connection's session, with the outcome's one sentence: against
    // the test Dovecot (ORDENIX_CA_FILE unset in this process, so only the
    // CA file given makes its certificate trusted), a small server of our
    // own for what Dovecot does not do, and a closed port. The server gets
    // nothing but the login and QUIT.
    void connectionTest_data()
    {
        QTest::addColumn<QString>("server");   // "stls", "pop3s" (Dovecot), "plain", "refusing" (ours), "closed", "-"
        QTest::addColumn<QString>("ca");       // "test", "other", "notpem", ""
        QTest::addColumn<QString>("password"); // "right", "wrong", "" (none)
        QTest::addColumn<bool>("provider");
        QTest::addColumn<bool>("allowUnencrypted");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("begins");   // {at}: host:port, {user}: the login
        QTest::addColumn<QString>("ends");
        QTest::addColumn<QStringList>("commands"); // of our own server; not checked for the others
        using O = ConnectionTest::Outcome;
        const QString loggedIn = QStringLiteral("Connected to {at} over TLS and logged in as {user}.");
        const QString untrusted = QStringLiteral("The server's certificate is not trusted: ");
        const QString chooseCa = QStringLiteral(". Choose its CA file under CA certificates.");
        QTest::newRow("STLS, CA given") << "stls" << "test" << "right" << false << false << int(O::LoggedIn)
                                        << loggedIn << "" << QStringList();
        QTest::newRow("implicit TLS, CA given") << "pop3s" << "test" << "right" << false << false
                                                << int(O::LoggedIn) << loggedIn << "" << QStringList();
        QTest::newRow("STLS, no CA") << "stls" << "" << "right" << false << false << int(O::Untrusted) << untrusted
                                     << chooseCa << QStringList();
        QTest::newRow("implicit TLS, no CA") << "pop3s" << "" << "right" << false << false << int(O::Untrusted)
                                             << untrusted << chooseCa << QStringList();
        QTest::newRow("another CA") << "stls" << "other" << "right" << false << false << int(O::Untrusted)
                                    << untrusted << chooseCa << QStringList();
        QTest::newRow("wrong password") << "stls" << "test" << "wrong" << false << false << int(O::LoginRefused)
                                        << "The server refused the login: -ERR" << "." << QStringList();
        QTest::newRow("sign-in provider: no login")
            << "pop3s" << "test" << "right" << true << false << int(O::Connected)
            << "Connected to {at} over TLS; with a sign-in provider only the connection and TLS are tested." << ""
            << QStringList();
        QTest::newRow("no password: no login")
            << "stls" << "test" << "" << false << false << int(O::Connected)
            << "Connected to {at} over TLS; fill in User Name and User Password to test the login too." << ""
            << QStringList();
        QTest::newRow("closed port") << "closed" << "" << "right" << false << false << int(O::Refused)
                                     << "The connection to {at} was refused (is the port right?)." << ""
                                     << QStringList();
        QTest::newRow("no TLS offered: nothing sent")
            << "plain" << "" << "right" << false << false << int(O::NoTls)
            << "The server offers no TLS; the password was not sent." << "" << QStringList{"CAPA", "QUIT"};
        QTest::newRow("no TLS, unencrypted login allowed")
            << "plain" << "" << "right" << false << true << int(O::LoggedIn)
            << "Connected to {at} without encryption and logged in as {user}." << ""
            << QStringList{"CAPA", "USER {user}", "PASS {password}", "QUIT"};
        QTest::newRow("login refused by our server")
            << "refusing" << "" << "right" << false << true << int(O::LoginRefused)
            << "The server refused the login: -ERR [AUTH] Authentication failed." << ""
            << QStringList{"CAPA", "USER {user}", "PASS {password}", "QUIT"};
        QTest::newRow("CA file that is no certificate") << "closed" << "notpem" << "right" << false << false
                                                        << int(O::NotStarted) << "No CA certificate could be read from "
                                                        << "; choose a PEM file under CA certificates." << QStringList();
        QTest::newRow("no host name") << "-" << "" << "right" << false << false << int(O::NotStarted)
                                      << "Fill in Host Name to test the connection." << "" << QStringList();
    }
    void connectionTest()
    {
        QFETCH(QString, server);
        QFETCH(QString, ca);
        QFETCH(QString, password);
        QFETCH(bool, provider);
        QFETCH(bool, allowUnencrypted);
        QFETCH(int, outcome);
        QFETCH(QString, begins);
        QFETCH(QString, ends);
        QFETCH(QStringList, commands);
        EnvironmentFor env;
        env.unset("ORDENIX_CA_FILE");
        const TestDovecot dovecot;
        const bool needsDovecot = server == QLatin1String("stls") || server == QLatin1String("pop3s");
        if (needsDovecot && (dovecot.port == 0 || dovecot.pop3sPort == 0 || dovecot.caFile.isEmpty()))
            QSKIP("needs the test Dovecot (run-tests.sh)");
        QTemporaryDir t;
        const QString notPem = t.filePath(QStringLiteral("notes.pem"));
        QFile notes(notPem);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
        notes.close();

        std::unique_ptr<LinePop3Server> ours;
        ConnectionTest::Account account;
        account.host = server == QLatin1String("-") ? QString() : QStringLiteral("127.0.0.1");
        account.login = needsDovecot ? dovecot.user : QStringLiteral("arch9");
        account.password = password == QLatin1String("right")
                               ? (needsDovecot ? dovecot.password : QStringLiteral("pw 9"))
                               : password == QLatin1String("wrong") ? QStringLiteral("not the password") : QString();
        int port = 0;
        if (server == QLatin1String("stls")) {
            port = dovecot.port;
        } else if (server == QLatin1String("pop3s")) {
            port = dovecot.pop3sPort;
        } else if (server == QLatin1String("plain") || server == QLatin1String("refusing")) {
            ours = std::make_unique<LinePop3Server>(server == QLatin1String("plain") ? LinePop3Server::Mode::Plain
                                                                                    : LinePop3Server::Mode::RefusePass);
            QVERIFY(ours->listen());
            port = ours->port();
        } else if (server == QLatin1String("closed")) {
            port = closedPort();
            QVERIFY(port > 0);
        } else {
            port = 110;
        }
        account.port = QString::number(port);
        account.caFile = ca == QLatin1String("test")    ? dovecot.caFile
                         : ca == QLatin1String("other") ? QFINDTESTDATA("../support/certs/other-ca.crt")
                         : ca == QLatin1String("notpem") ? notPem
                                                         : QString();
        if (ca == QLatin1String("test") && account.caFile.isEmpty())
            QSKIP("needs the test Dovecot's CA (run-tests.sh)");
        account.signInProvider = provider;
        account.allowUnencryptedLogin = allowUnencrypted;

        ConnectionTest test;
        QSignalSpy finished(&test, &ConnectionTest::finished);
        test.start(account);
        // Never answered inside the call.
        QCOMPARE(finished.size(), 0);
        QVERIFY(test.running());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
        QVERIFY(!test.running());
        const auto fill = [&](QString text) {
            return text.replace(QStringLiteral("{at}"), QStringLiteral("127.0.0.1:%1").arg(port))
                .replace(QStringLiteral("{user}"), account.login)
                .replace(QStringLiteral("{password}"), account.password);
        };
        const QString sentence = finished[0][1].toString();
        QCOMPARE(int(finished[0][0].value<ConnectionTest::Outcome>()), outcome);
        QVERIFY2(sentence.startsWith(fill(begins)), qPrintable(sentence));
        QVERIFY2(sentence.endsWith(fill(ends)), qPrintable(sentence));
        QVERIFY2(!sentence.contains(QStringLiteral("not the password")), qPrintable(sentence));
        if (ends.isEmpty() && !begins.endsWith(QLatin1Char(' ')) && !begins.endsWith(QStringLiteral("-ERR")))
            QCOMPARE(sentence, fill(begins));
        if (ours) {
            QStringList expected;
            for (const QString &c : std::as_const(commands))
                expected << fill(c);
            QTRY_COMPARE(ours->commands.size(), expected.size());
            QStringList got;
            for (const QByteArray &c : std::as_const(ours->commands))
                got << QString::fromUtf8(c);
            QCOMPARE(got, expected);
        }
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
    }

    // The dialog's button: the test uses the fields as they are now (the
    // unencrypted-login box, the CA file, the sign-in choice), is disabled
    // while it runs, and shows the outcome under it, also to assistive
    // technology. Nothing is stored by a test.
    void testConnectionButton_data()
    {
        QTest::addColumn<QString>("server");   // "ours", "dovecot"
        QTest::addColumn<bool>("provider");
        QTest::addColumn<QString>("expected"); // {at}: host:port
        QTest::newRow("unencrypted login allowed in the box")
            << "ours" << false << "Connected to {at} without encryption and logged in as arch9.";
        QTest::newRow("a sign-in provider chosen")
            << "ours" << true
            << "Connected to {at} without encryption; with a sign-in provider only the connection and TLS are tested.";
        QTest::newRow("the CA file of the field") << "dovecot" << false
                                                   << "Connected to {at} over TLS and logged in as {user}.";
    }
    void testConnectionButton()
    {
        QFETCH(QString, server);
        QFETCH(bool, provider);
        QFETCH(QString, expected);
        EnvironmentFor env;
        env.unset("ORDENIX_CA_FILE");
        const TestDovecot dovecot;
        std::unique_ptr<LinePop3Server> ours;
        int port = 0;
        QString user = QStringLiteral("arch9");
        QString password = QStringLiteral("pw 9");
        if (server == QLatin1String("dovecot")) {
            if (dovecot.port == 0 || dovecot.caFile.isEmpty())
                QSKIP("needs the test Dovecot (run-tests.sh)");
            port = dovecot.port;
            user = dovecot.user;
            password = dovecot.password;
        } else {
            ours = std::make_unique<LinePop3Server>(LinePop3Server::Mode::Plain);
            QVERIFY(ours->listen());
            port = ours->port();
        }
        FakeStore store;
        store.oauth.provider = provider ? QStringLiteral("google") : QString();
        store.oauth.clientId = QStringLiteral("client-7");
        store.allowed = server == QLatin1String("ours");
        store.ca = server == QLatin1String("dovecot") ? dovecot.caFile : QString();
        mailSettings() = makeSettings("127.0.0.1", QString::number(port), user, password, "5", "/db");
        RecordingTarget target;
        Properties dialog(target, nullptr, m_effects, store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.lblTestResult->text(), QString());

        dialog.cmdTestConnection->setFocus();
        QTest::keyClick(dialog.cmdTestConnection, Qt::Key_Space);
        QVERIFY(dialog.testingConnection());
        QVERIFY(!dialog.cmdTestConnection->isEnabled());
        QCOMPARE(dialog.lblTestResult->text(), QStringLiteral("Testing the connection..."));
        // A second press while it runs starts nothing.
        dialog.cmdTestConnection_Click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.testingConnection(), 60000);
        QVERIFY(dialog.cmdTestConnection->isEnabled());
        QCOMPARE(QApplication::focusWidget(), dialog.cmdTestConnection);
        const QString sentence = QString(expected)
                                     .replace(QStringLiteral("{at}"), QStringLiteral("127.0.0.1:%1").arg(port))
                                     .replace(QStringLiteral("{user}"), user);
        QCOMPARE(dialog.lblTestResult->text(), sentence);
        QCOMPARE(dialog.lblTestResult->accessibleDescription(), sentence);
        if (ours)
            QCOMPARE(ours->connections, 1);
        QCOMPARE(m_messages, QStringList());
        QVERIFY(dialog.isVisible());
        dialog.reject();
        QCOMPARE(store.caWrites, QStringList());
        QCOMPARE(store.oauthWrites.size(), 0);
    }

    // A server that never answers: the dialog stays usable while the test
    // waits, and closing the dialog ends the test, dropping the connection
    // without a word to the server.
    void closingEndsTheTest()
    {
        EnvironmentFor env;
        env.unset("ORDENIX_CA_FILE");
        LinePop3Server silent(LinePop3Server::Mode::Silent);
        QVERIFY(silent.listen());
        mailSettings() = makeSettings("127.0.0.1", QString::number(silent.port()), "u", "pw", "5", "/db");
        RecordingTarget target;
        auto dialog = open(target);
        QTest::mouseClick(dialog->cmdTestConnection, Qt::LeftButton);
        QTRY_COMPARE(silent.connections, 1);
        QVERIFY(dialog->testingConnection());
        // The window goes on taking input.
        dialog->txtProperty[0]->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(dialog->txtProperty[0], QStringLiteral("typed"));
        QCOMPARE(dialog->txtProperty[0]->text(), QStringLiteral("typed"));
        QVERIFY(dialog->testingConnection());

        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        QVERIFY(!dialog->testingConnection());
        QTRY_COMPARE(silent.disconnections, 1);
        QCOMPARE(silent.commands, QList<QByteArray>());
        QCOMPARE(dialog->lblTestResult->text(), QString());
        QCOMPARE(otherMessages(), QStringList());
    }

    void saveFailureShowsMessage()
    {
        if (m_keyring)
            QSKIP("runs without a credential store (config_ui_nokeyring)");
        mailSettings() = makeSettings("h", "110", "u", "Secret-Typed", "2", "/db");
        RecordingTarget target;
        auto dialog = open(target);
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        // Reported once the credential store has answered, after the close.
        QTRY_COMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.first().startsWith(QStringLiteral("The password could not be stored: ")),
                 qPrintable(m_messages.first()));
        QCOMPARE(m_fresh->storedPacked(), QStringLiteral("h|110|u||2|/db"));
        QCOMPARE(filesContaining(m_fresh->path(), "Secret-Typed"), QStringList());
        QVERIFY(!storedWindowState().isEmpty());
    }
};

QTEST_MAIN(TestUi)
#include "tst_ui.moc"
