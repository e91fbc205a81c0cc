#pragma once
// Access to the services the test scripts start: the private Dovecot (its
// ports, users, test CA and Maildirs) and the fake server's test certificates.
#include <QByteArray>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <optional>

namespace TestServices {

struct Dovecot
{
    QString host;         // 127.0.0.1
    int port = 0;         // plain POP3, STLS offered
    int pop3sPort = 0;    // implicit TLS
    QString caFile;       // the CA that signed the server's certificate
    QStringList users;    // logins, one mailbox each
    QString password;     // the same for every login
    QString maildirRoot;  // Maildir of user U: maildirRoot/U/Maildir
};

// The running test Dovecot, or nothing when the tests run without it
// (ORDENIX_TEST_POP3_PORT unset): QSKIP then.
std::optional<Dovecot> dovecot();

// The Dovecot that takes OAuth 2.0 access tokens (XOAUTH2, OAUTHBEARER),
// or nothing when the tests run without it (ORDENIX_TEST_OAUTH_POP3_PORT
// unset): QSKIP then. Its logins have no password (`password` is empty);
// putMessage, clearMailbox and mailboxCount work on it as on the other.
std::optional<Dovecot> oauthDovecot();
// Its log (every login with its mechanism, each refusal with its reason).
QString oauthDovecotLog();

// The test authorization server that run-tests.sh starts beside that
// Dovecot (oauth-server.py), or nothing without it (ORDENIX_TEST_OAUTH_URL
// unset).
struct OAuthServer
{
    QString url;        // http://127.0.0.1:PORT, no slash at the end
    QString clientId;   // the client it knows
};
std::optional<OAuthServer> oauthServer();

// Delivers one message into the Maildir of `user` (written to tmp/, owned by
// the mail user, moved into new/). Messages are numbered in delivery order.
bool putMessage(const Dovecot &server, const QString &user, const QByteArray &message,
                QString *error = nullptr);
// Removes every message of `user`.
bool clearMailbox(const Dovecot &server, const QString &user);
// Number of messages in the Maildir of `user` (new/ and cur/).
int mailboxCount(const Dovecot &server, const QString &user);

// PEM files for FakePop3Server::enableTls and ORDENIX_CA_FILE: a server
// certificate for localhost/127.0.0.1, the CA that signed it, and an unrelated CA.
QString fakeServerCert();
QString fakeServerKey();
QString fakeServerCa();
QString unrelatedCa();

// A program run to its end: its exit code (-1 when it crashed or did not end
// within the time given, in which case it was killed) and its output.
struct ProgramRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
// `stdoutFile`: standard output goes there instead (e.g. /dev/full, where
// every write fails); `out` is then empty.
ProgramRun runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                      int timeoutMs, const QString &stdoutFile = QString());

// The private PostgreSQL cluster of the test scripts (postgres.sh).
struct Postgres
{
    QString socketDir;    // Unix socket folder (trusted, no password)
    int port = 0;         // 127.0.0.1, password needed
    QString user;         // the cluster's superuser
    QString password;
    QString passFile;     // a pgpass file with that password for 127.0.0.1
};

// The running test cluster, or nothing when the tests run without it
// (ORDENIX_TEST_PG_PORT unset): QSKIP then.
std::optional<Postgres> postgres();

// Creates a new, empty database named `prefix` + a unique suffix and
// returns its URL (TCP on 127.0.0.1, user and no password: the pgpass file
// holds it, and the tests' environment names it in PGPASSFILE). Empty, with
// `error` set, when it cannot be made.
QString createDatabase(const Postgres &server, const QString &prefix, QString *error = nullptr);
// A plain connection named `name` to an archive outside the code under
// test: the SQLite file `location` (created if missing), or the test
// cluster's database a URL names (over its socket). Not yet open: open() it
// and look at lastError(); removeDatabase(name) when done.
QSqlDatabase rawConnection(const QString &location, const QString &name);

// The URL of the same database over the Unix socket.
QString socketUrl(const Postgres &server, const QString &database);

} // namespace TestServices
