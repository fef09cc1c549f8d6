/*
 * Makes a throwaway certificate authority and a server certificate signed by it, then serves and
 * addresses https on the loopback address with them. LoopbackTls::create() generates both keys and
 * certificates with OpenSSL and passes them to Qt as PEM text, so nothing touches the disk. The
 * server certificate and its key go to listenHttps(), while the authority goes into the client
 * configuration, which is what lets a client accept that server. A failed key, extension,
 * signature or conversion to Qt's types ends in an exception from require().
 */
#include "support/loopback_https.h"

#include <QHostAddress>
#include <QHttpServer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace qavi::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells the extension code which certificates are subject and issuer; for a
    // self-signed certificate both are the same.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension, "extension");
    // X509_add_ext stores a copy, appended because of the -1, so the extension made here must
    // still be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// With a null issuer and issuerKey the certificate is self-signed with its own key. Otherwise both
// must be given and belong together, or the signature won't verify against the issuer.
Cert makeCertificate(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, bool authority)
{
    static long serial = 1;
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // The counter lasts for the whole process, so certificates of later create() calls get new
    // serials too; the first call uses 2 and 3.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // Starting an hour in the past tolerates small clock differences; the end is 24 hours from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509 *signer = issuer ? issuer : cert.get();
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, or 0 on failure.
    require(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

QByteArray certificatePem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the bytes are copied before BIO_free.
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

QByteArray keyPem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

} // namespace

LoopbackTls LoopbackTls::create()
{
    Key authorityKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    require(authorityKey && serverKey, "key");
    const Cert authority = makeCertificate(authorityKey.get(), "Qavi Test Authority", nullptr, nullptr, true);
    const Cert server = makeCertificate(serverKey.get(), "127.0.0.1", authority.get(), authorityKey.get(), false);
    LoopbackTls tls;
    tls.authority = QSslCertificate(certificatePem(authority.get()));
    tls.serverCertificate = QSslCertificate(certificatePem(server.get()));
    tls.serverKey = QSslKey(keyPem(serverKey.get()), QSsl::Ec);
    // Qt's PEM constructors report unreadable input as a null object, not an exception.
    require(!tls.authority.isNull() && !tls.serverCertificate.isNull() && !tls.serverKey.isNull(), "pem");
    return tls;
}

QSslConfiguration LoopbackTls::clientConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({authority});
    return configuration;
}

quint16 listenHttps(QHttpServer &server, const LoopbackTls &tls)
{
    server.sslSetup(tls.serverCertificate, tls.serverKey);
    // Port 0 lets the system choose a free port.
    return server.listen(QHostAddress::LocalHost, 0);
}

QUrl loopbackHttpsUrl(quint16 port, const QString &path)
{
    return QUrl(u"https://127.0.0.1:" + QString::number(port) + path);
}

} // namespace qavi::test
