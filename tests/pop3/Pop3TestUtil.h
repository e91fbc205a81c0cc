#pragma once
// Shared by the client tests: records every signal of a Pop3Client, runs
// the login steps the way the server window does, and waits for the result
// of a request where a test reads best as one call after another.
#include "pop3/Pop3Client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <optional>
#include <vector>

struct ClientRecord
{
    QStringList packets;
    QList<int> errors;
    QStringList tlsErrors;
    int statReceived = 0;
    int sessionFailed = 0;

    explicit ClientRecord(Pop3Client &client)
    {
        QObject::connect(&client, &Pop3Client::PacketReceived, &client,
                         [this](const QString &p) { packets << p; });
        QObject::connect(&client, &Pop3Client::WSAError, &client,
                         [this](int e) { errors << e; });
        QObject::connect(&client, &Pop3Client::TLSError, &client,
                         [this](const QString &r) { tlsErrors << r; });
        QObject::connect(&client, &Pop3Client::STATReceived, &client,
                         [this] { ++statReceived; });
        QObject::connect(&client, &Pop3Client::sessionFailed, &client,
                         [this] { ++sessionFailed; });
    }

    bool settled() const
    {
        return statReceived > 0 || sessionFailed > 0 || !errors.isEmpty() || !tlsErrors.isEmpty();
    }
};

// Upper bound for waiting on the network; it only guards against a hang.
constexpr int kHangGuardMs = 30000;

// The request's result, waited for in the test: each request gets exactly
// one, from the event loop. A request that gets none within the hang guard
// ends the test program.
namespace Sync {

class Result
{
public:
    void set(bool ok)
    {
        if (m_ok)
            qFatal("a request of the POP3 client got a second result");
        m_ok = ok;
        m_loop.quit();
    }
    QObject *context() { return &m_loop; }
    bool wait(const char *what)
    {
        if (!m_ok) {
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, &m_loop, &QEventLoop::quit);
            guard.start(kHangGuardMs);
            m_loop.exec();
        }
        if (!m_ok)
            qFatal("%s got no result", what);
        return *m_ok;
    }

private:
    QEventLoop m_loop;
    std::optional<bool> m_ok;
};

// Greater than 0 for a usable connection, 0 for none.
inline int connectToServer(Pop3Client &client)
{
    Result r;
    QObject::connect(&client, &Pop3Client::connected, r.context(), [&r] { r.set(true); });
    QObject::connect(&client, &Pop3Client::connectFailed, r.context(), [&r] { r.set(false); });
    client.connectToServer();
    return r.wait("connectToServer") ? 1 : 0;
}

inline bool retrieve(Pop3Client &client)
{
    Result r;
    QObject::connect(&client, &Pop3Client::messageRetrieved, r.context(), [&r] { r.set(true); });
    QObject::connect(&client, &Pop3Client::retrieveFailed, r.context(), [&r] { r.set(false); });
    client.retrieve();
    return r.wait("retrieve");
}

template <typename... Args>
inline bool deleteMessages(Pop3Client &client, Args &&...args)
{
    Result r;
    QObject::connect(&client, &Pop3Client::deleted, r.context(), [&r](bool all) { r.set(all); });
    client.deleteMessages(std::forward<Args>(args)...);
    return r.wait("deleteMessages");
}

inline bool deleteMessage(Pop3Client &client)
{
    Result r;
    QObject::connect(&client, &Pop3Client::deleted, r.context(), [&r](bool all) { r.set(all); });
    client.deleteMessage();
    return r.wait("deleteMessage");
}

inline bool quit(Pop3Client &client)
{
    Result r;
    QObject::connect(&client, &Pop3Client::quitFinished, r.context(), [&r](bool ok) { r.set(ok); });
    client.quit();
    return r.wait("quit");
}

} // namespace Sync

// USER, PASS and STAT after a good connect, then waits until the count
// arrives or the check ended otherwise.
inline void loginAndCount(Pop3Client &client, ClientRecord &record)
{
    client.sendUser();
    client.sendPassword();
    client.requestCount();
    QTRY_VERIFY_WITH_TIMEOUT(record.settled(), kHangGuardMs);
}

// Peak resident memory of this process since reset() (Linux: the peak is
// reset through /proc/self/clear_refs and read from /proc/self/status).
class PeakMemory
{
public:
    // False when the peak cannot be reset here.
    bool reset()
    {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            return false;
        clear.close();
        m_base = statusKb("VmRSS:");
        return m_base > 0;
    }

    // Growth of the peak over the resident memory at reset(), in bytes.
    qint64 growth() const { return (statusKb("VmHWM:") - m_base) * 1024; }

    static qint64 statusKb(const char *field)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

private:
    qint64 m_base = 0;
};
