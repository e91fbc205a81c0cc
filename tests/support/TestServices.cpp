/*
 * Gives tests access to real mail, OAuth and PostgreSQL servers that are described by environment
 * variables, and runs programs as child processes. The lookups read the environment anew on each
 * call and return an empty optional when the variable that decides is missing, so a caller has to
 * check the result before using it. The mail helpers then work on the server's Maildir tree
 * directly through the file system, without speaking to the server. The database helpers take the
 * connection data from the same kind of record, or look it up themselves.
 */
#include "TestServices.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestServices {

// The POP3 port alone decides whether a server counts as present: unset, not a number, zero or
// negative gives an empty optional. The other variables are not checked, so the TLS port may be 0,
// and the user list or Maildir root empty.
std::optional<Dovecot> dovecot()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("ORDENIX_TEST_POP3_PORT", &ok);
    if (!ok || port <= 0)
        return std::nullopt;
    Dovecot d;
    d.host = qEnvironmentVariable("ORDENIX_TEST_POP3_HOST", QStringLiteral("127.0.0.1"));
    d.port = port;
    d.pop3sPort = qEnvironmentVariableIntValue("ORDENIX_TEST_POP3S_PORT");
    d.caFile = qEnvironmentVariable("ORDENIX_TEST_CA_FILE");
    d.users = qEnvironmentVariable("ORDENIX_TEST_USERS").split(u' ', Qt::SkipEmptyParts);
    d.password = qEnvironmentVariable("ORDENIX_TEST_PASSWORD");
    d.maildirRoot = qEnvironmentVariable("ORDENIX_TEST_MAILDIR_ROOT");
    return d;
}

std::optional<Dovecot> oauthDovecot()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("ORDENIX_TEST_OAUTH_POP3_PORT", &ok);
    if (!ok || port <= 0)
        return std::nullopt;
    Dovecot d;
    d.host = qEnvironmentVariable("ORDENIX_TEST_OAUTH_POP3_HOST", QStringLiteral("127.0.0.1"));
    d.port = port;
    d.pop3sPort = qEnvironmentVariableIntValue("ORDENIX_TEST_OAUTH_POP3S_PORT");
    d.caFile = qEnvironmentVariable("ORDENIX_TEST_OAUTH_CA_FILE");
    d.users = qEnvironmentVariable("ORDENIX_TEST_OAUTH_USERS").split(u' ', Qt::SkipEmptyParts);
    d.maildirRoot = qEnvironmentVariable("ORDENIX_TEST_OAUTH_MAILDIR_ROOT");
    return d;
}

QString oauthDovecotLog()
{
    const QString dir = qEnvironmentVariable("ORDENIX_TEST_OAUTH_DOVECOT_DIR");
    return dir.isEmpty() ? QString() : dir + QLatin1String("/dovecot.log");
}

std::optional<OAuthServer> oauthServer()
{
    // Trailing slashes go first, so that callers can append a path starting with a slash. A value
    // made of slashes alone ends up empty and counts as unset.
    QString url = qEnvironmentVariable("ORDENIX_TEST_OAUTH_URL");
    while (url.endsWith(u'/'))
        url.chop(1);
    if (url.isEmpty())
        return std::nullopt;
    return OAuthServer{url, qEnvironmentVariable("ORDENIX_TEST_OAUTH_CLIENT_ID", QStringLiteral("ordenix-test"))};
}

namespace {

QString maildir(const Dovecot &server, const QString &user)
{
    return server.maildirRoot + u'/' + user + QLatin1String("/Maildir");
}

// Maildir names of the usual form; seconds and microseconds only grow, so the
// server numbers the messages in the order they were put.
QString uniqueName()
{
    // The last value handed out, in microseconds, for this process. The clock gives only
    // milliseconds, so a second call within the same one takes last + 1: 1700000000123 ms gives
    // "1700000000.M123000P", the next call "1700000000.M123001P". The process id keeps names from
    // parallel test programs apart.
    static qint64 last = 0;
    qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
    if (now <= last)
        now = last + 1;
    last = now;
    return QStringLiteral("%1.M%2P%3.ordenix-test")
        .arg(now / 1000000)
        .arg(now % 1000000, 6, 10, QLatin1Char('0'))
        .arg(::getpid());
}

// Only root may give a file away, so without root the file keeps its owner. Mode 0600 is set in
// either case, which leaves the file readable to its owner alone.
void giveToMailUser(const QString &path)
{
    const passwd *pw = ::getpwnam("nobody");
    const group *gr = ::getgrnam("nogroup");
    if (pw && gr && ::geteuid() == 0)
        (void)::chown(QFile::encodeName(path).constData(), pw->pw_uid, gr->gr_gid);
    ::chmod(QFile::encodeName(path).constData(), 0600);
}

} // namespace

bool putMessage(const Dovecot &server, const QString &user, const QByteArray &message,
                QString *error)
{
    const QString dir = maildir(server, user);
    QDir().mkpath(dir + QLatin1String("/tmp"));
    QDir().mkpath(dir + QLatin1String("/new"));
    const QString name = uniqueName();
    const QString tmp = dir + QLatin1String("/tmp/") + name;
    QFile out(tmp);
    if (!out.open(QIODevice::WriteOnly) || out.write(message) != message.size()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    out.close();
    // Owner and mode must be right before the rename, because the server can pick the message up
    // as soon as it appears in new/. Writing in tmp/ first also means it never sees half a
    // message.
    giveToMailUser(tmp);
    if (!QFile::rename(tmp, dir + QLatin1String("/new/") + name)) {
        if (error)
            *error = QStringLiteral("cannot move %1 into new/").arg(tmp);
        return false;
    }
    return true;
}

bool clearMailbox(const Dovecot &server, const QString &user)
{
    bool ok = true;
    for (const char *sub : {"new", "cur", "tmp"}) {
        QDir dir(maildir(server, user) + u'/' + QLatin1String(sub));
        // remove() stands before "&& ok", so one failed removal does not stop the others from
        // being tried. A folder that does not exist lists no files and counts as cleared.
        for (const QString &f : dir.entryList(QDir::Files))
            ok = dir.remove(f) && ok;
    }
    return ok;
}

// Counts delivered messages, both unseen (new) and seen (cur); files still in tmp are left out.
int mailboxCount(const Dovecot &server, const QString &user)
{
    int n = 0;
    for (const char *sub : {"new", "cur"})
        n += int(QDir(maildir(server, user) + u'/' + QLatin1String(sub)).entryList(QDir::Files).size());
    return n;
}

QString fakeServerCert() { return QStringLiteral(ORDENIX_TEST_CERT_DIR "/server.crt"); }
QString fakeServerKey() { return QStringLiteral(ORDENIX_TEST_CERT_DIR "/server.key"); }
QString fakeServerCa() { return QStringLiteral(ORDENIX_TEST_CERT_DIR "/ca.crt"); }
QString unrelatedCa() { return QStringLiteral(ORDENIX_TEST_CERT_DIR "/other-ca.crt"); }

ProgramRun runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                      int timeoutMs, const QString &stdoutFile)
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!stdoutFile.isEmpty())
        p.setStandardOutputFile(stdoutFile);
    p.start(program, args);
    ProgramRun r;
    // Also false when the program could not be started. The result then keeps its defaults, and
    // output written before a time-out is dropped. The second wait reaps the killed child before
    // the QProcess is destroyed.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // After a crash the exit code keeps its default, but the output is still collected. With
    // `stdoutFile` given, standard output went to that file and `out` stays empty.
    if (p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

std::optional<Postgres> postgres()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("ORDENIX_TEST_PG_PORT", &ok);
    if (!ok || port <= 0)
        return std::nullopt;
    Postgres p;
    p.socketDir = qEnvironmentVariable("ORDENIX_TEST_PG_SOCKET");
    p.port = port;
    p.user = qEnvironmentVariable("ORDENIX_TEST_PG_USER");
    p.password = qEnvironmentVariable("ORDENIX_TEST_PG_PASSWORD");
    p.passFile = qEnvironmentVariable("ORDENIX_TEST_PG_PASSFILE");
    return p;
}

QString createDatabase(const Postgres &server, const QString &prefix, QString *error)
{
    // Lower case matters because PostgreSQL folds unquoted names: with capitals, the name in the
    // returned URL would not match the database created. Prefix "Mig" gives "mig_" and 12 hex
    // digits.
    const QString name = (prefix + QLatin1Char('_')
                          + QUuid::createUuid().toString(QUuid::Id128).left(12)).toLower();
    const QString connection = QStringLiteral("test-support-admin-") + name;
    QString why;
    {
        // The handle and the query must be gone before removeDatabase(), or Qt warns that the
        // connection is still in use; hence the inner block, with the error text carried out in
        // `why`.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(server.socketDir);
        db.setPort(server.port);
        db.setUserName(server.user);
        db.setDatabaseName(QStringLiteral("postgres"));
        if (!db.open()) {
            why = db.lastError().text();
        } else {
            // The name is made here of letters, digits and '_' alone.
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("CREATE DATABASE %1").arg(name)))
                why = q.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return {};
    }
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(server.user).arg(server.port).arg(name);
}

// Returns the connection unopened; the caller opens it and later removes it by `name`. Whatever
// does not begin with "postgres" is taken as an SQLite file path.
QSqlDatabase rawConnection(const QString &location, const QString &name)
{
    const bool url = location.startsWith(QLatin1String("postgres"));
    QSqlDatabase db = QSqlDatabase::addDatabase(url ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), name);
    if (!url) {
        db.setDatabaseName(location);
        return db;
    }
    if (const auto server = postgres()) {
        db.setHostName(server->socketDir);
        db.setPort(server->port);
        db.setUserName(server->user);
    }
    db.setDatabaseName(location.section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0));
    return db;
}

QString socketUrl(const Postgres &server, const QString &database)
{
    return QStringLiteral("postgresql://%1@%2:%3/%4")
        .arg(server.user, QString::fromLatin1(QUrl::toPercentEncoding(server.socketDir)))
        .arg(server.port)
        .arg(database);
}

} // namespace TestServices
