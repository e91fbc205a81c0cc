#pragma once
// The certificate authorities trusted besides the system's: the PEM file
// named by ORDENIX_CA_FILE (a private CA, the tests' CA) and, for a POP3
// session, the file of the setting [Connection] CaFile the caller passes
// in. Read for every connection, by the POP3 transport and the OAuth token
// client alike. Both files are trusted together, beside the system's store.
//
// Header-only so that ordenix_common stays QtCore-only: only the network
// parts, which link QtNetwork, include it.
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

// The certificates of one PEM file; none for an empty path. A file that
// gives no certificate sets `error` (cleared otherwise) to a plain reason
// naming the file and, in brackets, `source` (where the name came from).
inline QList<QSslCertificate> caCertificatesOf(const QString &caFile, const QString &source, QString *error)
{
    if (error)
        error->clear();
    if (caFile.isEmpty())
        return {};
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (certs.isEmpty() && error)
        *error = QStringLiteral("no CA certificate could be read from %1 (%2)").arg(caFile, source);
    return certs;
}

// The certificates of the ORDENIX_CA_FILE file, then those of
// `sessionCaFile` (the CaFile setting; empty for none). None when neither is
// given. A file that gives no certificate sets `error` (cleared otherwise)
// to a plain reason naming the file.
inline QList<QSslCertificate> extraCaCertificates(QString *error, const QString &sessionCaFile = QString())
{
    QString why;
    QList<QSslCertificate> certs
        = caCertificatesOf(qEnvironmentVariable("ORDENIX_CA_FILE"), QStringLiteral("ORDENIX_CA_FILE"), &why);
    if (why.isEmpty())
        certs += caCertificatesOf(sessionCaFile, QStringLiteral("CA certificates"), &why);
    if (error)
        *error = why;
    return certs;
}

// Makes `configuration` trust the system's store plus the ORDENIX_CA_FILE
// certificates and those of `sessionCaFile`. Without either the
// configuration is left as it is (the system's store, loaded as needed).
// Adding certificates to a configuration ends that loading, so the system's
// store is listed explicitly beside them. False, with `error`, when a file
// gives none.
inline bool trustExtraCaCertificates(QSslConfiguration &configuration, QString *error,
                                     const QString &sessionCaFile = QString())
{
    QString why;
    const QList<QSslCertificate> extra = extraCaCertificates(&why, sessionCaFile);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    if (!extra.isEmpty())
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return true;
}
