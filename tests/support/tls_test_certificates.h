#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <chrono>

namespace qavi::test {

// What a certificate made at test time should say. Validity is relative to the real "now".
struct CertificateProfile {
    QString commonName;
    QString organization;
    QStringList dnsNames;     // subjectAltName DNS entries
    QStringList ipAddresses;  // subjectAltName IP entries
    std::chrono::seconds validFromOffset = std::chrono::hours(-1);
    std::chrono::seconds validUntilOffset = std::chrono::hours(24);
    bool isCa = false;
};

// A certificate and its private key (EC P-256), made with OpenSSL.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    QByteArray keyPem;
};

// A self-signed certificate (a root CA when profile.isCa, else a self-signed server certificate).
TestCertificate makeSelfSigned(const CertificateProfile &profile);
// A certificate signed by `issuer`.
TestCertificate issueCertificate(const CertificateProfile &profile, const TestCertificate &issuer);

// A server certificate for 127.0.0.1 (IP and "localhost"), with the given validity.
CertificateProfile loopbackServerProfile(std::chrono::seconds validFromOffset = std::chrono::hours(-1),
                                   std::chrono::seconds validUntilOffset = std::chrono::hours(24));

} // namespace qavi::test
