#include "config/RefreshTokens.h"

#include "config/CredentialStore.h"
#include "config/OwnerOnlyFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Store = OAuth::RefreshTokenStore;
using Status = Store::Status;

constexpr qint64 kMaxTokenFileSize = 64 * 1024;
constexpr int kTokenFileVersion = 1;
const char *const kTokenFileVariable = "ORDENIX_TOKEN_FILE";

QString &tokenFileSet()
{
    static QString path;
    return path;
}

QString absolute(const QString &path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString errorText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Runs `call` from the event loop, unless the store behind `alive` is gone
// by then. Without an event loop it runs at once.
void later(const std::weak_ptr<char> &alive, std::function<void()> call)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        call();
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [alive, call = std::move(call)] {
            if (!alive.expired())
                call();
        },
        Qt::QueuedConnection);
}

QString noTokenText() { return QStringLiteral("there is no refresh token to keep"); }

// --- the keyring --------------------------------------------------------------

class KeyringStore final : public Store
{
public:
    explicit KeyringStore(QString key) : m_key(std::move(key)) {}

    void read(ReadDone done) override
    {
        CredentialStore::readPasswordInBackground(
            m_key, [alive = weak(), done = std::move(done)](const CredentialStore::ReadResult &stored) {
                if (alive.expired() || !done)
                    return;
                ReadResult r;
                switch (stored.status) {
                case CredentialStore::Status::Ok:
                    r.status = stored.password.isEmpty() ? Status::NotFound : Status::Ok;
                    r.refreshToken = stored.password;
                    break;
                case CredentialStore::Status::NotFound: r.status = Status::NotFound; break;
                case CredentialStore::Status::Failed:
                    r.status = Status::Failed;
                    r.reason = QStringLiteral("the keyring could not be read: ") + stored.reason;
                    break;
                }
                done(r);
            });
    }

    void write(const QString &refreshToken, WriteDone done) override
    {
        if (refreshToken.isEmpty()) {
            later(weak(), [done = std::move(done)] {
                if (done)
                    done(Status::Failed, noTokenText());
            });
            return;
        }
        CredentialStore::writePasswordInBackground(m_key, refreshToken,
                                                   answer(std::move(done), QStringLiteral("the keyring could not keep the refresh token: ")));
    }

    void remove(WriteDone done) override
    {
        CredentialStore::deletePasswordInBackground(m_key,
                                                    answer(std::move(done), QStringLiteral("the keyring could not remove the refresh token: ")));
    }

    QString where() const override { return QStringLiteral("the keyring"); }

private:
    std::weak_ptr<char> weak() const { return m_alive; }

    CredentialStore::WriteDone answer(WriteDone done, const QString &prefix) const
    {
        return [alive = weak(), done = std::move(done), prefix](CredentialStore::Status status, const QString &reason) {
            if (alive.expired() || !done)
                return;
            if (status == CredentialStore::Status::Ok)
                done(Status::Ok, QString());
            else
                done(Status::Failed, prefix + reason);
        };
    }

    QString m_key;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

// --- the token file -----------------------------------------------------------

class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes it and says whether the close succeeded.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

class FileStore final : public Store
{
public:
    FileStore(QString path, RefreshTokenAccount account) : m_path(std::move(path)), m_account(std::move(account)) {}

    void read(ReadDone done) override
    {
        const ReadResult r = readNow();
        later(m_alive, [done = std::move(done), r] {
            if (done)
                done(r);
        });
    }

    void write(const QString &refreshToken, WriteDone done) override
    {
        QString reason;
        const Status status = refreshToken.isEmpty() ? (reason = noTokenText(), Status::Failed)
                                                     : writeNow(refreshToken, &reason);
        later(m_alive, [done = std::move(done), status, reason] {
            if (done)
                done(status, reason);
        });
    }

    void remove(WriteDone done) override
    {
        QString reason;
        const Status status = removeNow(&reason);
        later(m_alive, [done = std::move(done), status, reason] {
            if (done)
                done(status, reason);
        });
    }

    QString where() const override { return QDir::toNativeSeparators(m_path); }

private:
    QString shown() const { return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(m_path)); }
    QString file() const { return QStringLiteral("the token file ") + shown(); }

    ReadResult failed(const QString &reason) const
    {
        ReadResult r;
        r.status = Status::Failed;
        r.reason = reason;
        return r;
    }

    QString notRegularText(mode_t mode) const
    {
        const QString kind = fileKindText(mode);
        if (kind.startsWith(QLatin1String("not ")))
            return file() + QStringLiteral(" is not a regular file");
        return file() + QStringLiteral(" is %1, not a regular file").arg(kind);
    }

    ReadResult readNow() const
    {
        using Problem = OwnerOnlyRead::Problem;
        const OwnerOnlyRead read = readOwnerOnlyFile(m_path, OwnerOnlyRules{kMaxTokenFileSize, false, true});
        switch (read.problem) {
        case Problem::None: break;
        case Problem::CannotRead:
            if (read.error == ENOENT) {
                ReadResult r;
                r.status = Status::NotFound;
                return r;
            }
            return failed(file() + QStringLiteral(" could not be read: ") + errorText(read.error));
        case Problem::NotRegular: return failed(notRegularText(read.mode));
        case Problem::SymbolicLink:
            return failed(file() + QStringLiteral(" is refused because it is a symbolic link; name the file itself"));
        case Problem::OtherOwner:
            return failed(file() + QStringLiteral(" is refused because it belongs to another user (user ID %1)")
                                       .arg(read.owner));
        case Problem::OpenToOthers:
            return failed(file() + QStringLiteral(" is refused because other users can access it (permissions %1); "
                                                  "make it readable by its owner only, e.g. chmod 600")
                                       .arg(permissionsText(read.mode)));
        case Problem::TooLarge: return failed(file() + QStringLiteral(" is too large to hold a refresh token"));
        }

        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject())
            return failed(file() + QStringLiteral(" is not a token file of this program (no JSON object)"));
        const QJsonObject o = doc.object();
        if (o.value(QLatin1StringView("version")).toInt(-1) != kTokenFileVersion)
            return failed(file() + QStringLiteral(" is of a version this program does not read"));
        const QString provider = o.value(QLatin1StringView("provider")).toString();
        const QString host = o.value(QLatin1StringView("host")).toString();
        const QString login = o.value(QLatin1StringView("login")).toString();
        if (provider.compare(m_account.provider, Qt::CaseInsensitive) != 0
            || host.compare(m_account.host, Qt::CaseInsensitive) != 0 || login != m_account.login) {
            return failed(file() + QStringLiteral(" is for another account (%1, %2 at %3)")
                                       .arg(provider.toLower(), login, host));
        }
        const QString token = o.value(QLatin1StringView("refreshToken")).toString();
        if (token.isEmpty())
            return failed(file() + QStringLiteral(" holds no refresh token"));
        ReadResult r;
        r.status = Status::Ok;
        r.refreshToken = token;
        return r;
    }

    QByteArray contents(const QString &refreshToken) const
    {
        QJsonObject o;
        o.insert(QStringLiteral("version"), kTokenFileVersion);
        o.insert(QStringLiteral("provider"), m_account.provider.toLower());
        o.insert(QStringLiteral("host"), m_account.host);
        o.insert(QStringLiteral("login"), m_account.login);
        o.insert(QStringLiteral("clientId"), m_account.clientId);
        o.insert(QStringLiteral("tokenUrl"), m_account.tokenUrl);
        o.insert(QStringLiteral("refreshToken"), refreshToken);
        return QJsonDocument(o).toJson(QJsonDocument::Indented);
    }

    // A temporary file beside the token file (created 0600, exclusively),
    // written, synced and renamed over it; then the folder synced.
    Status writeNow(const QString &refreshToken, QString *reason) const
    {
        auto fail = [reason](const QString &text) {
            *reason = text;
            return Status::Failed;
        };
        const QByteArray name = QFile::encodeName(m_path);
        struct stat st {};
        if (::lstat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (S_ISLNK(st.st_mode))
                return fail(file() + QStringLiteral(" is a symbolic link; it is not replaced"));
            return fail(notRegularText(st.st_mode) + QStringLiteral("; it is not replaced"));
        }
        const QFileInfo info(m_path);
        const QByteArray folder = QFile::encodeName(info.absolutePath());
        struct stat folderStat {};
        if (::stat(folder.constData(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode))
            return fail(QStringLiteral("the folder of the token file %1 does not exist").arg(shown()));

        QByteArray temporary = folder + '/' + '.' + QFile::encodeName(info.fileName()) + ".XXXXXX";
        Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (fd.get() < 0)
            return fail(file() + QStringLiteral(" could not be written: ") + errorText(errno));
        auto failAndRemove = [&](int err) {
            fd.reset();
            ::unlink(temporary.constData());
            return fail(file() + QStringLiteral(" could not be written: ") + errorText(err));
        };
        // mkostemp made it 0600 already (less under a strict umask); 0600 it is.
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
            return failAndRemove(errno);
        const QByteArray bytes = contents(refreshToken);
        qsizetype written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.constData() + written, size_t(bytes.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failAndRemove(errno);
            written += n;
        }
        if (::fsync(fd.get()) != 0)
            return failAndRemove(errno);
        if (!fd.close()) {
            const int err = errno;
            ::unlink(temporary.constData());
            return fail(file() + QStringLiteral(" could not be written: ") + errorText(err));
        }
        if (::rename(temporary.constData(), name.constData()) != 0) {
            const int err = errno;
            ::unlink(temporary.constData());
            return fail(file() + QStringLiteral(" could not be written: ") + errorText(err));
        }
        // The rename itself made durable; the file is in place either way.
        Descriptor dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0)
            (void)::fsync(dir.get());
        return Status::Ok;
    }

    Status removeNow(QString *reason) const
    {
        const QByteArray name = QFile::encodeName(m_path);
        struct stat st {};
        if (::lstat(name.constData(), &st) != 0) {
            if (errno == ENOENT)
                return Status::Ok;
            *reason = file() + QStringLiteral(" could not be removed: ") + errorText(errno);
            return Status::Failed;
        }
        if (S_ISDIR(st.st_mode)) {
            *reason = file() + QStringLiteral(" is a folder; it is not removed");
            return Status::Failed;
        }
        if (::unlink(name.constData()) != 0 && errno != ENOENT) {
            *reason = file() + QStringLiteral(" could not be removed: ") + errorText(errno);
            return Status::Failed;
        }
        return Status::Ok;
    }

    QString m_path;
    RefreshTokenAccount m_account;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

} // namespace

QString RefreshTokenKey(const RefreshTokenAccount &account)
{
    return QStringLiteral("oauth2-refresh:%1:%2@%3").arg(account.provider.toLower(), account.login, account.host);
}

QString TokenFilePath()
{
    if (!tokenFileSet().isEmpty())
        return tokenFileSet();
    return absolute(qEnvironmentVariable(kTokenFileVariable));
}

void SetTokenFile(const QString &path) { tokenFileSet() = absolute(path); }

std::unique_ptr<OAuth::RefreshTokenStore> RefreshTokenStoreFor(const RefreshTokenAccount &account)
{
    const QString path = TokenFilePath();
    if (!path.isEmpty())
        return FileRefreshTokens(path, account);
    return KeyringRefreshTokens(account);
}

std::unique_ptr<OAuth::RefreshTokenStore> KeyringRefreshTokens(const RefreshTokenAccount &account)
{
    return std::make_unique<KeyringStore>(RefreshTokenKey(account));
}

std::unique_ptr<OAuth::RefreshTokenStore> FileRefreshTokens(const QString &path, const RefreshTokenAccount &account)
{
    return std::make_unique<FileStore>(absolute(path), account);
}
