#pragma once
// The browser sign-in's listener for the redirect: HTTP on 127.0.0.1 at a
// free port, taking exactly one request, the first GET of "/" whose query
// has a `state`, a `code` or an `error`. Anything else (a favicon, another
// path, another method, garbage) is answered 400/404/405/431 and closed,
// and the listener goes on waiting. Each connection may send at most 8 KB of
// request head and has a few seconds to send it. Once the request is
// taken nothing more is served: the listener stops taking connections
// and drops the others.
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace OAuth {

class LoopbackListener : public QObject
{
    Q_OBJECT
public:
    explicit LoopbackListener(QObject *parent = nullptr);
    ~LoopbackListener() override;

    // Per connection (defaults 8 KB, 5 s).
    static constexpr int kMaxRequestBytes = 8 * 1024;
    static constexpr int kConnectionTimeoutMs = 5000;

    // Listens on 127.0.0.1 at a free port; false with `error` if it cannot.
    bool listen(QString *error);
    quint16 port() const;

    // Answers the request `redirected` told of with a short page saying
    // `sentence` ("You can close this window" follows it), then closes that
    // connection. Does nothing when there is none.
    void respond(const QString &sentence);
    // Stops taking connections and drops those still open (a page being
    // sent by respond() is finished first).
    void stop();

signals:
    // The one request: its query's parameters, decoded. Emitted once.
    void redirected(const QMap<QString, QString> &parameters);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void reject(QTcpSocket *socket, int status, const char *statusText);
    void closeAfterWriting(QTcpSocket *socket, const QByteArray &bytes);

    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_pending; // connections not yet answered
    QPointer<QTcpSocket> m_answering;          // the redirect's connection
    bool m_taken = false;
};

} // namespace OAuth
