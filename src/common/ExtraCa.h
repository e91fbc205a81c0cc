#pragma once
// The certificate authorities trusted besides the system's: the PEM file
// named by ORDENIX_CA_FILE (a private CA, the tests' CA). Read for every
// connection, by the POP3 transport and the OAuth token client alike.
//
// Header-only so that ordenix_common stays QtCore-only: only the network
// parts, which link QtNetwork, include it.
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

// The certificates of the ORDENIX_CA_FILE file; none when the variable is
// unset or empty. A file that gives no certificate sets `error` (cleared
// otherwise) to a plain reason naming the file.
inline QList<QSslCertificate> extraCaCertificates(QString *error)
{
    if (error)
        error->clear();
    const QString caFile = qEnvironmentVariable("ORDENIX_CA_FILE");
    if (caFile.isEmpty())
        return {};
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (certs.isEmpty() && error)
        *error = QStringLiteral("no CA certificate could be read from %1 (ORDENIX_CA_FILE)").arg(caFile);
    return certs;
}

// Makes `configuration` trust the system's store plus the ORDENIX_CA_FILE
// certificates. Without the variable the configuration is left as it is
// (the system's store, loaded as needed). Adding certificates to a
// configuration ends that loading, so the system's store is listed
// explicitly beside them. False, with `error`, when the file gives none.
inline bool trustExtraCaCertificates(QSslConfiguration &configuration, QString *error)
{
    QString why;
    const QList<QSslCertificate> extra = extraCaCertificates(&why);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    if (!extra.isEmpty())
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return true;
}
