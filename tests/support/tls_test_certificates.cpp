/*
 * Makes X.509 certificates with fresh EC keys through OpenSSL and hands them back as Qt objects.
 * Both public makers end in make(), which builds, extends and signs one certificate; what differs
 * is whether an issuer's certificate and key are passed in. PEM text is the bridge between the
 * libraries: results are written to PEM and imported by Qt, and an issuer is turned back from PEM
 * into OpenSSL handles. Failures caught by check() surface as std::runtime_error naming the step.
 */
#include "support/tls_test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace qavi::test {

namespace {

// The free function is a template argument, so the deleter holds no state and each handle type is
// bound to its own OpenSSL release call.
template<typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

KeyPtr newKey()
{
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The memory BIO keeps ownership of the bytes behind `data`; QByteArray copies them, so the text
// outlives the BIO.
QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QByteArray keyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written unencrypted, which lets readKey() load
    // it without a password callback.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return bioText(bio.get());
}

QByteArray certPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bioText(bio.get());
}

KeyPtr readKey(const QByteArray &pem)
{
    // The BIO reads straight from `pem` without copying it, so the array must stay alive until
    // parsing is done.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "key read");
    return key;
}

CertPtr readCert(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "certificate read");
    return cert;
}

// An empty organization leaves out the O entry, while CN is added in every case. In both calls the
// first -1 has OpenSSL measure the NUL-terminated text and the second appends the entry at the
// end.
void setName(X509_NAME *name, const CertificateProfile &profile)
{
    if (!profile.organization.isEmpty()) {
        const QByteArray o = profile.organization.toUtf8();
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(o.constData()),
                                   -1, -1, 0);
    }
    const QByteArray cn = profile.commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()),
                               -1, -1, 0);
}

void addExtension(X509 *cert, X509V3_CTX *ctx, int nid, const QByteArray &value)
{
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.constData());
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Null issuer arguments mean self-signed: the new certificate then serves as its own issuer and
// its own key signs it. Pass both or neither, since the issuer name and the signing key are chosen
// separately.
TestCertificate make(const CertificateProfile &profile, X509 *issuerCert, EVP_PKEY *issuerKey)
{
    KeyPtr key = newKey();
    CertPtr cert(X509_new());
    // Versions are encoded from zero, so 2 means X.509 v3, the version that permits extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16-byte serial positive in DER without an extra leading byte;
    // a first byte of 0xC3 becomes 0x43.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Offsets are seconds from the current time: the default profile gives -3600 and 86400, valid
    // since an hour ago and for another day.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(profile.validFromOffset.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(profile.validUntilOffset.count()));
    setName(X509_get_subject_name(cert.get()), profile);
    // When self-signed, the issuer name is copied from this certificate's own subject, so the
    // subject must be set first.
    X509 *issuer = issuerCert ? issuerCert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    X509_set_pubkey(cert.get(), key.get());

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_basic_constraints, profile.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert.get(), &ctx, NID_key_usage,
                 profile.isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyAgreement");
    // "hash" is computed from the public key, which therefore has to be set before this point.
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    // The authority identifier is copied from the issuer's subject key identifier; "always" makes
    // this fail if the issuer has none.
    if (issuerCert)
        addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (!profile.isCa)
        addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    QStringList altNames;
    for (const auto &dns : profile.dnsNames)
        altNames << QStringLiteral("DNS:") + dns;
    for (const auto &ip : profile.ipAddresses)
        altNames << QStringLiteral("IP:") + ip;
    if (!altNames.isEmpty())
        addExtension(cert.get(), &ctx, NID_subject_alt_name, altNames.join(u',').toUtf8());

    // Signing comes last because the signature covers all fields and extensions set above. Success
    // returns the signature's size, hence the test for more than zero.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) > 0, "signing");

    TestCertificate result;
    result.keyPem = keyPem(key.get());
    result.certificate = QSslCertificate(certPem(cert.get()), QSsl::Pem);
    result.key = QSslKey(result.keyPem, QSsl::Ec, QSsl::Pem);
    // Qt reports an unreadable PEM as a null object rather than throwing, so it is checked here.
    check(!result.certificate.isNull() && !result.key.isNull(), "Qt import");
    return result;
}

} // namespace

TestCertificate makeSelfSigned(const CertificateProfile &profile)
{
    return make(profile, nullptr, nullptr);
}

TestCertificate issueCertificate(const CertificateProfile &profile, const TestCertificate &issuer)
{
    // These handles own the parsed issuer and live until make() returns, which only borrows them.
    const CertPtr issuerCert = readCert(issuer.certificate.toPem());
    const KeyPtr issuerKey = readKey(issuer.keyPem);
    return make(profile, issuerCert.get(), issuerKey.get());
}

CertificateProfile loopbackServerProfile(std::chrono::seconds validFromOffset, std::chrono::seconds validUntilOffset)
{
    CertificateProfile profile;
    profile.commonName = QStringLiteral("localhost");
    profile.organization = QStringLiteral("Qavi Test Server");
    profile.dnsNames = {QStringLiteral("localhost")};
    profile.ipAddresses = {QStringLiteral("127.0.0.1")};
    profile.validFromOffset = validFromOffset;
    profile.validUntilOffset = validUntilOffset;
    return profile;
}

} // namespace qavi::test
