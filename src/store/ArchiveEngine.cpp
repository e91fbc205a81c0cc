/*
 * Turns the text of an archive setting into an ArchiveLocation, finds the password for it and
 * picks the engine that serves it. Text with a PostgreSQL scheme is taken apart step by step and
 * refused with a reason at the first part that does not fit; other text is a file path. Passwords
 * stay outside the location: they are looked up by a key built from it, first among those kept in
 * memory and then through an installed source, with one mutex over both. The last functions choose
 * the engine from an open connection's driver and forward to it.
 */
#include "store/ArchiveEngine.h"

#include "store/Sql.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QUrl>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <mutex>

namespace {

// libpq's connection parameters a URL may set. A password is not among them;
// the others name files, timeouts and TLS choices.
const QStringList &allowedParameters()
{
    static const QStringList names = {
        QStringLiteral("sslmode"),         QStringLiteral("sslrootcert"),
        QStringLiteral("sslcert"),         QStringLiteral("sslkey"),
        QStringLiteral("sslcrl"),          QStringLiteral("sslcompression"),
        QStringLiteral("connect_timeout"), QStringLiteral("application_name"),
        QStringLiteral("keepalives"),      QStringLiteral("keepalives_idle"),
        QStringLiteral("keepalives_interval"), QStringLiteral("keepalives_count"),
        QStringLiteral("target_session_attrs"), QStringLiteral("passfile"),
        QStringLiteral("gssencmode"),      QStringLiteral("channel_binding"),
        QStringLiteral("requiressl"),      QStringLiteral("krbsrvname"),
    };
    return names;
}

// Guards both the password source and the kept passwords. It is not recursive, so code holding it
// must not call the public password functions.
std::mutex &sourceMutex()
{
    static std::mutex m;
    return m;
}

ArchivePasswordSource &passwordSource()
{
    static ArchivePasswordSource source;
    return source;
}

// Passwords kept by keepArchivePassword, by archivePasswordKey(); under
// sourceMutex().
QMap<QString, QString> &keptPasswords()
{
    static QMap<QString, QString> kept;
    return kept;
}

QString decoded(const QString &part)
{
    return QUrl::fromPercentEncoding(part.toUtf8());
}

// A value that goes into libpq's connection string as it is: no quotes,
// spaces, separators or backslashes, which could add parameters of their own.
bool plainValue(const QString &v)
{
    // An empty value passes. Callers hand in decoded text, so an encoded space or quote is caught
    // here as well.
    for (const QChar c : v) {
        if (c.isSpace() || c == QLatin1Char(';') || c == QLatin1Char('\'') || c == QLatin1Char('"')
            || c == QLatin1Char('\\') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

} // namespace

// Also the basis of the password key, so a change of this format makes passwords stored under the
// old key unfindable. Parameters such as sslmode are left out.
QString ArchiveLocation::displayName() const
{
    if (!isPostgres())
        return path;
    return QStringLiteral("%1@%2:%3/%4").arg(user, host).arg(port).arg(database);
}

bool isArchiveUrl(const QString &text)
{
    const QString t = text.trimmed();
    return t.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
           || t.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

// Splits first and decodes afterwards, so an encoded separator inside a part cannot move the
// boundaries. For user@host:5433/mail?sslmode=require after the scheme, the query is cut off
// first, then the database mail, then the user, and host:5433 is left to give the host and port
// 5433.
std::optional<ArchiveLocation> parseArchiveLocation(const QString &text, QString *error)
{
    auto fail = [error](const QString &why) -> std::optional<ArchiveLocation> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    ArchiveLocation loc;
    loc.text = text.trimmed();
    if (loc.text.isEmpty())
        return fail(QStringLiteral("No archive file is set."));
    if (!isArchiveUrl(loc.text)) {
        loc.engine = ArchiveEngine::SQLite;
        // The path keeps the text as given, outer spaces included; the trimmed form served the
        // tests above.
        loc.path = text;
        return loc;
    }

    loc.engine = ArchiveEngine::PostgreSQL;
    const auto bad = [&](const QString &why) {
        return fail(QStringLiteral("The archive address %1 cannot be used: %2.").arg(loc.text, why));
    };
    // `shown`: the address as the message may name it, without the password.
    const auto holdsPassword = [&](const QString &shown) {
        return fail(QStringLiteral("The archive address %1 holds a password, which is never kept in the "
                                   "settings. Remove it from the address and keep it in the keyring "
                                   "(ordenix-server --set-archive-password) or in ~/.pgpass.")
                        .arg(shown));
    };
    QString rest = loc.text.mid(loc.text.indexOf(QLatin1String("://")) + 3);
    QString query;
    // The query goes first because its values may hold "/" or "@", as a certificate path does,
    // which the searches below would take for separators.
    const qsizetype q = rest.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        query = rest.mid(q + 1);
        rest.truncate(q);
    }
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    // The second test catches an address that ends in its first slash, where the database name
    // would be empty.
    if (slash < 0 || slash == rest.size() - 1)
        return bad(QStringLiteral("it names no database (postgresql://user@host:port/database)"));
    QString authority = rest.left(slash);
    loc.database = decoded(rest.mid(slash + 1));
    // Catches a further plain slash as well as an encoded one, since the name is already decoded.
    if (loc.database.contains(QLatin1Char('/')))
        return bad(QStringLiteral("the database name has a \"/\" in it"));

    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString userInfo = authority.left(at);
        authority = authority.mid(at + 1);
        // Looks at the raw text: a plain colon starts a password, while one encoded as %3A belongs
        // to the user name.
        if (userInfo.contains(QLatin1Char(':')))
            return holdsPassword(QString(loc.text).replace(QRegularExpression(QStringLiteral("//([^:/@]*):[^@/]*@")),
                                                           QStringLiteral("//\\1:***@")));
        loc.user = decoded(userInfo);
    }
    // host, host:port, [v6]:port, or a percent-encoded socket folder.
    QString portText;
    // An IPv6 address has colons of its own, so the brackets, not the last colon, mark where the
    // host ends.
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return bad(QStringLiteral("an address in [ ] is not closed"));
        loc.host = authority.mid(1, close - 1);
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':')))
                return bad(QStringLiteral("the server part cannot be read"));
            portText = after.mid(1);
        }
    } else {
        // A socket folder arrives here with its slashes encoded, or the search for the database
        // would have cut it; decoding restores them.
        const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0) {
            portText = authority.mid(colon + 1);
            authority.truncate(colon);
        }
        loc.host = decoded(authority);
    }
    // Without a port, or with nothing after the colon, loc.port keeps its initial value. 0 and
    // 65536 are both refused.
    if (!portText.isEmpty()) {
        bool ok = false;
        loc.port = portText.toInt(&ok);
        if (!ok || loc.port < 1 || loc.port > 65535)
            return bad(QStringLiteral("the port %1 is not a number from 1 to 65535").arg(portText));
    }
    if (loc.host.isEmpty())
        loc.host = QStringLiteral("localhost");
    if (!plainValue(loc.host) || !plainValue(loc.user) || !plainValue(loc.database))
        return bad(QStringLiteral("the server, user or database name has spaces or quotes in it"));

    // Parameters come after the address and override it: user, host and port replace what was read
    // above, and a later duplicate of these replaces an earlier one. Names match in any case. A
    // name without "=" has an empty value, so a bare "port" is refused as not a number.
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const QString name = decoded(eq < 0 ? pair : pair.left(eq)).toLower();
        const QString value = eq < 0 ? QString() : decoded(pair.mid(eq + 1));
        if (name == QLatin1String("password"))
            return holdsPassword(loc.database);
        if (name == QLatin1String("user")) {
            loc.user = value;
        } else if (name == QLatin1String("host")) {
            loc.host = value;
        } else if (name == QLatin1String("port")) {
            bool ok = false;
            loc.port = value.toInt(&ok);
            if (!ok || loc.port < 1 || loc.port > 65535)
                return bad(QStringLiteral("the port %1 is not a number from 1 to 65535").arg(value));
        } else if (allowedParameters().contains(name)) {
            loc.params.insert(name, value);
        } else {
            return bad(QStringLiteral("the parameter \"%1\" is not one this program passes on").arg(name));
        }
        // Runs after the value is stored, which does no harm because a refused location is not
        // returned. It covers user and host from the query, which the earlier check could not see.
        if (!plainValue(value))
            return bad(QStringLiteral("the value of \"%1\" has spaces or quotes in it").arg(name));
    }
    if (error)
        error->clear();
    return loc;
}

QString archivePasswordKey(const ArchiveLocation &location)
{
    // Addresses that differ just in parameters such as sslmode share one password; another user,
    // host, port or database has its own.
    return QStringLiteral("archive-password:") + location.displayName();
}

void setArchivePasswordSource(ArchivePasswordSource source)
{
    std::lock_guard<std::mutex> lock(sourceMutex());
    passwordSource() = std::move(source);
}

void keepArchivePassword(const ArchiveLocation &location, const QString &password)
{
    std::lock_guard<std::mutex> lock(sourceMutex());
    keptPasswords().insert(archivePasswordKey(location), password);
}

bool archivePasswordKept(const ArchiveLocation &location)
{
    std::lock_guard<std::mutex> lock(sourceMutex());
    return keptPasswords().contains(archivePasswordKey(location));
}

// A kept password wins over the source, even when it is empty. With neither, the result is an
// empty string.
QString archivePasswordFor(const ArchiveLocation &location)
{
    ArchivePasswordSource source;
    {
        std::lock_guard<std::mutex> lock(sourceMutex());
        const auto kept = keptPasswords().constFind(archivePasswordKey(location));
        if (kept != keptPasswords().constEnd())
            return *kept;
        // The source is copied under the lock and called after its release, so a slow source does
        // not block other threads and may itself call keepArchivePassword without a deadlock.
        source = passwordSource();
    }
    return source ? source(location) : QString();
}

const DatabaseEngine &engineFor(ArchiveEngine kind)
{
    return kind == ArchiveEngine::PostgreSQL ? postgresEngine() : sqliteEngine();
}

const DatabaseEngine &engineOf(const QSqlDatabase &db)
{
    // Qt's PostgreSQL driver is named QPSQL; a connection with another driver name counts as
    // SQLite.
    return db.driverName() == QLatin1String("QPSQL") ? postgresEngine() : sqliteEngine();
}

ArchiveEngine archiveEngine(const QSqlDatabase &db)
{
    return engineOf(db).kind();
}

QString sourceRecordOrder(const QSqlDatabase &db)
{
    return engineOf(db).sourceRecordOrder();
}

// Lets a caller write one statement for both engines and have the connection's own engine adapt
// it.
QString engineSql(const QSqlDatabase &db, const QString &sql)
{
    return engineOf(db).recordSourceSql(sql);
}
