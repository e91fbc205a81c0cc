#pragma once
// Pop3Transport over QSslSocket: certificates checked against the system's
// CA store plus the PEM file named by ORDENIX_CA_FILE and the one given by
// setCaFile (common/ExtraCa.h), TLS 1.2 or later.
#include "pop3/Pop3Transport.h"

#include <QList>
#include <QSslError>

class QSslSocket;

class Pop3SslTransport : public Pop3Transport
{
    Q_OBJECT
public:
    explicit Pop3SslTransport(QObject *parent = nullptr);
    ~Pop3SslTransport() override;

    // A PEM file of CA certificates trusted for this connection besides the
    // system's and ORDENIX_CA_FILE's (empty: none); read when TLS starts.
    void setCaFile(const QString &path) { m_caFile = path; }
    QString caFile() const { return m_caFile; }

    void open(const QString &host, quint16 port, bool implicitTls,
              const QString &peerName) override;
    void startTls() override;
    void write(const QByteArray &bytes) override;
    bool flush() override;
    qint64 bytesToWrite() const override;
    qint64 bytesAvailable() const override;
    qint64 read(char *data, qint64 max) override;
    bool poll() override;
    void abort() override;
    bool isEncrypted() const override;
    qintptr descriptor() const override;

private:
    bool configureTls();
    void onError(int socketError);

    QSslSocket *m_socket;
    QString m_peerName;
    QString m_caFile;
    bool m_implicit = false;
    bool m_handshake = false;  // a TLS handshake runs
    bool m_done = false;       // a failure or the close has been reported
    bool m_polling = false;    // inside poll()
    QList<QSslError> m_sslErrors;
};
