#pragma once

// Seals a device token to a recovery public key the way the service does: a compact JWE with
// RSA-OAEP-256 (MGF1 SHA-256) key wrapping of a fresh AES-256 key and A256GCM content encryption,
// the protected header {"alg":"RSA-OAEP-256","enc":"A256GCM","kid":<operation id>}.

#include <QByteArray>
#include <QString>

namespace qavi::test {

// `publicKeyDer` is a SubjectPublicKeyInfo DER. Throws std::runtime_error when it does not load.
QString sealRecoveryReceipt(const QByteArray &publicKeyDer, const QString &operationId, const QByteArray &plaintext,
                            const QByteArray &protectedHeader = {});

// A new RSA key pair of `bits`: the SubjectPublicKeyInfo DER (for tests that need a key of
// another size than the host's).
QByteArray generateRsaPublicKeyDer(int bits);

// A token of the service's form: the prefix and 32 random bytes in unpadded base64url.
QString mintDeviceToken();

} // namespace qavi::test
