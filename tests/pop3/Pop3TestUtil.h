#pragma once
// Shared by the client tests: records every signal of a Pop3Client and runs
// the login steps the way the server window does.
#include "pop3/Pop3Client.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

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

// USER, PASS and STAT after a good connect, then waits until the count
// arrives or the check ended otherwise.
inline void loginAndCount(Pop3Client &client, ClientRecord &record)
{
    client.sendUser();
    QCoreApplication::processEvents();
    client.sendPassword();
    QCoreApplication::processEvents();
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
