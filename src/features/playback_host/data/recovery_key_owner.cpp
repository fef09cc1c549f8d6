/*
 * Manages the two halves of an operation's recovery material: a key pair reached through a
 * platform method channel, of which only the public key is returned here, and a random secret kept
 * in the secure store. Both are filed under the operation id. create makes the key first and then
 * the secret, read accepts both or neither, decrypt has the platform open a receipt, and remove
 * deletes both halves. Channel errors pass through call, which turns them into this class's
 * exceptions, and buffers holding secrets are wiped on the way out.
 */
#include "features/playback_host/data/recovery_key_owner.h"

#include "core/platform/method_channel.h"
#include "core/platform/platform_identity.h"
#include "core/storage/record_format_error.h"
#include "core/storage/secure_store.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "features/playback_host/data/recovery_receipt.h"

namespace qavi {

namespace {

// The rest has to begin with its own space, as it is appended directly to the platform name.
std::string platformText(const char *rest)
{
    return std::string(platform::kPlatformName) + rest;
}

// The platform side has no key for the operation ("key-not-found").
struct KeyNotFound {};

const QString kOperationIdArgument = QStringLiteral("operationId");
const QString kCreate = QStringLiteral("create");
const QString kReadPublicKey = QStringLiteral("readPublicKey");
const QString kDecrypt = QStringLiteral("decrypt");
const QString kDelete = QStringLiteral("delete");

QVariantMap operationArguments(const RecoveryOperationId &operationId)
{
    return QVariantMap{{kOperationIdArgument, operationId.text()}};
}

} // namespace

RecoveryKeyUnsupportedException::RecoveryKeyUnsupportedException()
    : std::runtime_error(platformText(" recovery-key provisioning is unsupported on this platform."))
{
}

RecoveryKeyUnavailableException::RecoveryKeyUnavailableException()
    : std::runtime_error(platformText(" recovery-key material is unavailable."))
{
}

RecoveryKeyStateException::RecoveryKeyStateException()
    : std::runtime_error(platformText(" recovery-key material is incomplete or invalid."))
{
}

// Both arrays are built from pointer and size, which copies the bytes. The caller can therefore
// wipe its own secret buffer, as create and read do, without emptying this object.
RecoveryKeyMaterial::RecoveryKeyMaterial(RecoveryOperationId operationId, QByteArrayView publicKey, QByteArrayView secret)
    : m_operationId(std::move(operationId)), m_publicKey(publicKey.data(), publicKey.size()),
      m_secret(secret.data(), secret.size())
{
}

RecoveryKeyMaterial::~RecoveryKeyMaterial()
{
    wipe();
}

void RecoveryKeyMaterial::wipe()
{
    wipeBytes(m_secret);
}

QString RecoveryKeyOwner::secretItem(const RecoveryOperationId &operationId)
{
    return QStringLiteral("qavi.playback_host.recovery.secret.") + operationId.text();
}

RecoveryKeyOwner::RecoveryKeyOwner(MethodChannelRegistry &registry, SecureStore &store, PlatformTest isHostPlatform)
    : m_registry(registry), m_store(store), m_isHostPlatform(std::move(isHostPlatform))
{
}

void RecoveryKeyOwner::requirePlatform() const
{
    // An empty test function counts as no restriction, so the check is then skipped.
    if (m_isHostPlatform && !m_isHostPlatform())
        throw RecoveryKeyUnsupportedException();
}

// Takes its arguments by value, so they live in the coroutine's frame while the channel call is
// suspended.
Task<QVariant> RecoveryKeyOwner::call(QString method, QVariantMap arguments)
{
    MethodChannel channel(m_registry, channels::kRecoveryKey.toString());
    std::optional<QString> errorCode;
    bool missing = false;
    QVariant value;
    try {
        value = co_await channel.invokeMethod(method, arguments);
    } catch (const MissingPlatformHandler &) {
        missing = true;
    } catch (const PlatformChannelError &error) {
        errorCode = error.code();
    } catch (const std::exception &) {
        // An empty code matches neither of the names tested below, so an unexpected exception ends
        // as unavailable.
        errorCode = QString();
    }
    if (missing)
        throw RecoveryKeyUnsupportedException();
    if (errorCode) {
        // KeyNotFound does not derive from std::exception, so a general handler would not catch
        // it. Each caller of call handles it and decides what a missing key means: none when
        // reading, a failure when creating or decrypting, success when removing.
        if (*errorCode == u"key-not-found")
            throw KeyNotFound();
        if (*errorCode == u"invalid-receipt")
            throw RecoveryReceiptException();
        throw RecoveryKeyUnavailableException();
    }
    co_return value;
}

namespace {

QByteArray publicKeyOf(const QVariant &value)
{
    // The exact type is checked first because toByteArray would also convert a string or a number.
    // An empty reply fails here as unavailable, while a byte array outside the size limits, which
    // are themselves allowed, is reported as invalid material.
    if (value.metaType().id() != QMetaType::QByteArray)
        throw RecoveryKeyUnavailableException();
    QByteArray key = value.toByteArray();
    if (key.size() < RecoveryKeyOwner::kMinPublicKeyBytes || key.size() > RecoveryKeyOwner::kMaxPublicKeyBytes)
        throw RecoveryKeyStateException();
    return key;
}

} // namespace

Task<QByteArray> RecoveryKeyOwner::createNativeKey(const RecoveryOperationId &operationId)
{
    QVariant value;
    try {
        value = co_await call(kCreate, operationArguments(operationId));
    } catch (const KeyNotFound &) {
        throw RecoveryKeyUnavailableException();
    }
    co_return publicKeyOf(value);
}

Task<std::optional<QByteArray>> RecoveryKeyOwner::readPublicKey(const RecoveryOperationId &operationId)
{
    QVariant value;
    try {
        value = co_await call(kReadPublicKey, operationArguments(operationId));
    } catch (const KeyNotFound &) {
        co_return std::nullopt;
    }
    co_return publicKeyOf(value);
}

Task<> RecoveryKeyOwner::writeSecret(const RecoveryOperationId &operationId, const QByteArray &secret)
{
    if (secret.size() != kSecretBytes)
        throw RecoveryKeyStateException();
    QString text = base64UrlUnpadded(secret);
    // The failure is only noted in the handler, so that the encoded secret is wiped on both paths
    // before anything is thrown.
    bool failed = false;
    try {
        co_await m_store.write(secretItem(operationId), text);
    } catch (const std::exception &) {
        failed = true;
    }
    wipeText(text);
    if (failed)
        throw RecoveryKeyUnavailableException();
}

Task<std::optional<QByteArray>> RecoveryKeyOwner::readSecret(const RecoveryOperationId &operationId)
{
    std::optional<QString> stored;
    try {
        stored = co_await m_store.read(secretItem(operationId));
    } catch (const std::exception &) {
        throw RecoveryKeyUnavailableException();
    }
    if (!stored)
        co_return std::nullopt;
    QByteArray secret;
    try {
        secret = decodeBase64UrlStrict(*stored);
    } catch (const RecordFormatError &) {
        // The stored text is the secret in another form, so it is wiped on the failing path as
        // well as after a successful decode.
        wipeText(*stored);
        throw RecoveryKeyStateException();
    }
    wipeText(*stored);
    if (secret.size() != kSecretBytes) {
        wipeBytes(secret);
        throw RecoveryKeyStateException();
    }
    co_return secret;
}

Task<RecoveryKeyMaterial> RecoveryKeyOwner::create(RecoveryOperationId operationId)
{
    requirePlatform();
    // If the secret cannot be written afterwards, the platform key stays behind alone, and read
    // then reports the material as incomplete until remove is called.
    const QByteArray publicKey = co_await createNativeKey(operationId);
    QByteArray secret = hostSecureRandomBytes(kSecretBytes);
    WipeOnExit wipeSecret(secret);
    co_await writeSecret(operationId, secret);
    co_return RecoveryKeyMaterial(operationId, publicKey, secret);
}

Task<std::optional<RecoveryKeyMaterial>> RecoveryKeyOwner::read(RecoveryOperationId operationId)
{
    requirePlatform();
    const std::optional<QByteArray> publicKey = co_await readPublicKey(operationId);
    // Both halves are fetched before judging, since one without the other is an error and only the
    // absence of both means that nothing was created.
    std::optional<QByteArray> secret = co_await readSecret(operationId);
    if (!publicKey && !secret)
        co_return std::nullopt;
    if (!publicKey || !secret) {
        if (secret)
            wipeBytes(*secret);
        throw RecoveryKeyStateException();
    }
    WipeOnExit wipeSecret(*secret);
    co_return RecoveryKeyMaterial(operationId, *publicKey, *secret);
}

Task<QString> RecoveryKeyOwner::decrypt(RecoveryOperationId operationId, QString receipt)
{
    requirePlatform();
    // The parsed result is not used. The call stands here so that a receipt it refuses throws
    // before the platform is asked to decrypt.
    CompactRecoveryJwe::parse(receipt, operationId);
    QVariantMap arguments = operationArguments(operationId);
    arguments.insert(QStringLiteral("receipt"), receipt);
    QVariant value;
    try {
        value = co_await call(kDecrypt, arguments);
    } catch (const KeyNotFound &) {
        // A receipt to open implies a key that should exist, so its absence is reported as
        // incomplete material rather than as none.
        throw RecoveryKeyStateException();
    }
    if (value.metaType().id() != QMetaType::QByteArray)
        throw RecoveryKeyUnavailableException();
    QByteArray plaintext = value.toByteArray();
    // QByteArray shares its data between copies, so the variant's reference is dropped before the
    // plaintext is due to be wiped.
    value = QVariant();
    WipeOnExit wipePlaintext(plaintext);
    QString token = QString::fromUtf8(plaintext);
    // fromUtf8 replaces invalid bytes instead of failing, so the text is encoded again and
    // compared. A byte 0xFF becomes U+FFFD, which encodes as EF BF BD and no longer matches.
    if (token.toUtf8() != plaintext || !isServerMintedDeviceToken(token)) {
        wipeText(token);
        throw RecoveryReceiptException();
    }
    co_return token;
}

Task<> RecoveryKeyOwner::remove(RecoveryOperationId operationId)
{
    requirePlatform();
    try {
        // A missing key is tolerated so that a removal that broke off after this step can be
        // repeated and still reach the secret. Any other channel failure throws before the secret
        // is touched.
        co_await call(kDelete, operationArguments(operationId));
    } catch (const KeyNotFound &) {
        // Already gone.
    }
    try {
        co_await m_store.remove(secretItem(operationId));
    } catch (const std::exception &) {
        throw RecoveryKeyUnavailableException();
    }
}

} // namespace qavi
