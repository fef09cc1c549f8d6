/*
 * Answers four method calls that make, read, use and delete one RSA key pair per operation id. A
 * call enters through handle(), which checks its arguments and passes it to a coroutine. The
 * private key travels between OpenSSL and the secure store as base64url text of its DER form, and
 * no answer carries it. libcrypto is loaded at run time, so cryptoUnavailable() has to be asked
 * before anything reaches for crypto(). A call can resume after its handler is gone, so the
 * coroutines copy what they need before they suspend or test m_alive before touching a member.
 */
#include "core/platform/recovery_key_channel_handler.h"

#include "core/crypto/secure_random.h"
#include "core/platform/runtime_library.h"
#include "core/storage/qtkeychain_secure_store.h"

#include <QCoroFuture>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>

#include <variant>

namespace qavi {

namespace {

// libcrypto is opened by the first recovery operation, not at every start: merely linked, it costs
// every process about 1.4 MiB of resident memory, though only a support session's rare recovery
// operations call it.
#define QAVI_LIBCRYPTO_FUNCTIONS(X) \
    X(EVP_PKEY_Q_keygen) X(EVP_PKEY_free) X(EVP_PKEY_CTX_new_from_pkey) X(EVP_PKEY_CTX_free) \
    X(EVP_PKEY_decrypt_init) X(EVP_PKEY_CTX_set_rsa_padding) X(EVP_PKEY_CTX_set_rsa_oaep_md) \
    X(EVP_PKEY_CTX_set_rsa_mgf1_md) X(EVP_PKEY_decrypt) X(EVP_sha256) X(i2d_PrivateKey) X(i2d_PUBKEY) \
    X(d2i_AutoPrivateKey) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl) \
    X(EVP_aes_256_gcm) X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex) X(OPENSSL_thread_stop)

// The function list is expanded here to declare the members and in libCrypto() to resolve them, so
// a function added to the list gets both.
struct LibCrypto {
    QAVI_LIBCRYPTO_FUNCTIONS(QAVI_RUNTIME_FUNCTION)
};

// The local static runs the load once, on first use, and keeps its outcome for the life of the
// process, a failure included: later calls see the same error and do not try again.
const LoadedApi<LibCrypto> &libCrypto()
{
    static const auto loaded = loadRuntimeApi<LibCrypto>(
        QStringLiteral("crypto"), OPENSSL_VERSION_MAJOR, [](QLibrary &library, LibCrypto &api) {
            QAVI_LIBCRYPTO_FUNCTIONS(QAVI_RUNTIME_RESOLVE)
            return static_cast<const char *>(nullptr);
        });
    return loaded;
}

// The loaded functions; only called where libCrypto().api was found (or on objects it made).
const LibCrypto &crypto()
{
    return *libCrypto().api;
}

// Sizes A256GCM works with here: a 256-bit key, a 96-bit IV and a 128-bit tag. decrypt() compares
// decoded segments with them before openGcm() is given raw pointers.
constexpr qsizetype kContentKeyBytes = 32;
constexpr qsizetype kIvBytes = 12;
constexpr qsizetype kTagBytes = 16;

// These codes go out to the caller as they stand, so their spelling is part of the channel's
// contract, the underscores of "bad_args" among the hyphens included.
const QString kKeyNotFound = QStringLiteral("key-not-found");
const QString kInvalidReceipt = QStringLiteral("invalid-receipt");
const QString kBadArgs = QStringLiteral("bad_args");
const QString kKeyringUnavailable = QStringLiteral("keyring-unavailable");
const QString kCryptoFailed = QStringLiteral("crypto-failed");

// Wipes a buffer of key material when it goes out of scope.
struct Cleansed {
    QByteArray bytes;
    Cleansed() = default;
    explicit Cleansed(QByteArray b) : bytes(std::move(b)) {}
    Cleansed(const Cleansed &) = delete;
    Cleansed &operator=(const Cleansed &) = delete;
    // Moving leaves the source empty, so its destructor has nothing to wipe and the key bytes keep
    // one owner.
    Cleansed(Cleansed &&other) noexcept : bytes(std::move(other.bytes)) {}
    ~Cleansed() { wipe(); }
    void wipe()
    {
        // Calling data() on a shared buffer would first copy it and then zero only the copy, so a
        // shared buffer is merely released. Whoever wants the bytes wiped must hold the only
        // reference.
        if (!bytes.isEmpty() && bytes.isDetached())
            secureZero(bytes.data(), bytes.size());
        bytes = QByteArray();
    }
};

// Does for text what Cleansed does for bytes, with the same limit on shared buffers, but has to be
// called by hand on each way out. The size is in bytes: 64 characters are 128 bytes.
void cleanseText(QString &text)
{
    if (!text.isEmpty() && text.isDetached())
        secureZero(text.data(), text.size() * qsizetype(sizeof(QChar)));
    text = QString();
}

// unique_ptr does not call its deleter on null, so crypto() is reached here only for an object the
// loaded library made.
struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { crypto().EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX *ctx) const { crypto().EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { crypto().EVP_CIPHER_CTX_free(ctx); }
};

// The id becomes part of a keyring item's name, so just one spelling is accepted: lower-case hex,
// grouped 8-4-4-4-12. \z, unlike $, also refuses a trailing newline.
bool isOperationId(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\z"));
    return pattern.match(text).hasMatch();
}

// The type must be exactly QString. A missing key gives an invalid QVariant and fails the same
// test, and a number is refused rather than converted to text.
std::optional<QString> textArgument(const MethodCall &call, const QString &key)
{
    const auto map = call.argumentMap();
    if (!map)
        return std::nullopt;
    const QVariant value = map->value(key);
    if (value.metaType().id() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// The first i2d call, given null, only measures; the second writes. It also advances the pointer
// it is given, hence the separate `out`. A second length that differs counts as failure, and what
// was written is wiped.
QByteArray privateKeyDer(EVP_PKEY *key)
{
    const int length = crypto().i2d_PrivateKey(key, nullptr);
    if (length <= 0)
        return {};
    QByteArray der(length, '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    if (crypto().i2d_PrivateKey(key, &out) != length) {
        secureZero(der.data(), der.size());
        return {};
    }
    return der;
}

QByteArray publicKeyDer(EVP_PKEY *key)
{
    const int length = crypto().i2d_PUBKEY(key, nullptr);
    if (length <= 0)
        return {};
    QByteArray der(length, '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    if (crypto().i2d_PUBKEY(key, &out) != length)
        return {};
    return der;
}

// Gives null for empty or malformed DER, so a stored text that did not decode shows up here as a
// key that does not load. d2i advances `in`, which is a local pointer.
Pkey loadPrivateKey(const QByteArray &der)
{
    const auto *in = reinterpret_cast<const unsigned char *>(der.constData());
    return Pkey(crypto().d2i_AutoPrivateKey(nullptr, &in, long(der.size())));
}

struct GeneratedKey {
    bool ok = false;
    QByteArray privateDer; // wiped by the receiver
    QByteArray publicDer;
};

// `ok` needs both encodings, so privateDer can hold a key even when `ok` is false, and the
// receiver must wipe it in either case. The size_t cast matters: the RSA size is a variadic
// argument, which libcrypto reads as size_t.
GeneratedKey generateKey()
{
    GeneratedKey generated;
    Pkey key(crypto().EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(RecoveryKeyChannelHandler::kModulusBits)));
    if (!key)
        return generated;
    generated.privateDer = privateKeyDer(key.get());
    generated.publicDer = publicKeyDer(key.get());
    generated.ok = !generated.privateDer.isEmpty() && !generated.publicDer.isEmpty();
    return generated;
}

// Decoding stops at the first bad character and gives an empty array. Callers therefore treat
// empty as invalid and need no separate error.
QByteArray decodeSegment(QStringView segment)
{
    auto decoded = QByteArray::fromBase64Encoding(segment.toLatin1(), QByteArray::Base64UrlEncoding
                                                                          | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

// The content key unwrapped with RSA-OAEP-256; empty when anything fails or it is not 32 bytes.
Cleansed unwrapContentKey(EVP_PKEY *key, const QByteArray &encryptedKey)
{
    const LibCrypto &c = crypto();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(c.EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || c.EVP_PKEY_decrypt_init(ctx.get()) != 1
        || c.EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || c.EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), c.EVP_sha256()) != 1
        || c.EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), c.EVP_sha256()) != 1)
        return {};
    const auto *in = reinterpret_cast<const unsigned char *>(encryptedKey.constData());
    size_t length = 0;
    // With a null output this only reports the largest size the result can have, 384 bytes for a
    // 3072-bit key. The second call sets `length` to the real size, and the buffer is then cut
    // from 384 to 32.
    if (c.EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, size_t(encryptedKey.size())) != 1)
        return {};
    Cleansed out(QByteArray(qsizetype(length), '\0'));
    if (c.EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.bytes.data()), &length, in,
                           size_t(encryptedKey.size()))
            != 1
        || qsizetype(length) != kContentKeyBytes)
        return {};
    out.bytes.truncate(qsizetype(length));
    return out;
}

// AES-256-GCM opening; false when the tag does not verify or anything fails.
bool openGcm(const QByteArray &key, const QByteArray &iv, const QByteArray &aad, const QByteArray &ciphertext,
             QByteArray tag, Cleansed &plaintext)
{
    const LibCrypto &c = crypto();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(c.EVP_CIPHER_CTX_new());
    // The cipher is chosen first and key and IV are set last, because the IV length must be known
    // before the IV is read. The key is passed without a length and 32 bytes are read from it, so
    // the caller must have checked its size.
    if (!ctx || c.EVP_DecryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1
        || c.EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                                reinterpret_cast<const unsigned char *>(iv.constData()))
            != 1)
        return false;
    int length = 0;
    // A null output marks the input as additional data, which is authenticated but not decrypted.
    // It has to go in before the ciphertext.
    if (c.EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.constData()),
                            int(aad.size()))
        != 1)
        return false;
    // From here the caller's buffer may hold decrypted bytes that no tag has confirmed yet. They
    // count only if this function returns true.
    plaintext.bytes = QByteArray(ciphertext.size(), '\0');
    auto *out = reinterpret_cast<unsigned char *>(plaintext.bytes.data());
    const auto *sealed = reinterpret_cast<const unsigned char *>(ciphertext.constData());
    if (c.EVP_DecryptUpdate(ctx.get(), out, &length, sealed, int(ciphertext.size()))
        != 1)
        return false;
    int total = length;
    // The final call is what compares the tag, so the tag must be set before it. GCM adds no bytes
    // there: for 100 bytes of ciphertext the total stays 100.
    if (c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data()) != 1
        || c.EVP_DecryptFinal_ex(ctx.get(), out + total, &length) != 1)
        return false;
    total += length;
    plaintext.bytes.truncate(total);
    return true;
}

// The answer when libcrypto cannot be opened; none when it can.
std::optional<MethodResult> cryptoUnavailable()
{
    if (libCrypto().api)
        return std::nullopt;
    return MethodResult::error(kCryptoFailed, u"the cryptography library cannot be loaded: " + libCrypto().error);
}

// Serves both a store that throws and a call that finds its handler destroyed.
MethodResult keyringUnavailable()
{
    return MethodResult::error(kKeyringUnavailable, QStringLiteral("the Secret Service is unavailable"));
}

} // namespace

// Create, read and delete find the same item only through this name. Changing the prefix would
// leave keys already stored out of reach.
QString RecoveryKeyChannelHandler::privateKeyItem(const QString &operationId)
{
    return QStringLiteral("qavi.playback_host.recovery.key.") + operationId;
}

// m_store is read from m_ownedStore, which works because the class declares m_ownedStore first and
// members are initialised in that order.
RecoveryKeyChannelHandler::RecoveryKeyChannelHandler()
    : m_ownedStore(std::make_unique<QtKeychainSecureStore>()), m_store(m_ownedStore.get())
{
}

RecoveryKeyChannelHandler::RecoveryKeyChannelHandler(SecureStore &store) : m_store(&store) {}

// Suspended calls hold m_alive weakly and ask whether it has expired, which happens once the
// member itself is destroyed. A strong copy kept elsewhere would make a destroyed handler look
// alive.
RecoveryKeyChannelHandler::~RecoveryKeyChannelHandler()
{
    *m_alive = false;
}

// The method is checked before the arguments, so an unknown method is "not implemented" whatever
// it carries. Decrypt is what remains after the other branches: a method added to `known` needs a
// branch of its own or it would be treated as decrypt.
Task<MethodResult> RecoveryKeyChannelHandler::handle(MethodCall call)
{
    const bool known = call.method == kCreate || call.method == kReadPublicKey || call.method == kDecrypt
        || call.method == kDelete;
    if (!known)
        co_return MethodResult::notImplemented();
    const auto operationId = textArgument(call, QStringLiteral("operationId"));
    if (!operationId || !isOperationId(*operationId))
        co_return MethodResult::error(kBadArgs, QStringLiteral("expects {operationId: canonical UUID text}"));
    if (call.method == kCreate)
        co_return co_await create(*operationId);
    if (call.method == kReadPublicKey)
        co_return co_await readPublicKey(*operationId);
    if (call.method == kDelete)
        co_return co_await remove(*operationId);
    const auto receipt = textArgument(call, QStringLiteral("receipt"));
    if (!receipt)
        co_return MethodResult::error(kBadArgs, QStringLiteral("decrypt expects {operationId, receipt: String}"));
    co_return co_await decrypt(*operationId, *receipt);
}

Task<MethodResult> RecoveryKeyChannelHandler::create(QString operationId)
{
    // Loads the library before the worker starts, since generateKey() calls crypto() without
    // checking that it is there.
    if (auto unavailable = cryptoUnavailable())
        co_return std::move(*unavailable);
    const std::weak_ptr<bool> alive = m_alive;
    // Key generation takes a noticeable moment: off the event loop. The key comes back through a
    // slot only this call holds, not as the future's result: the future would keep a copy of the
    // private key in its result store, sharing the buffer, so that neither copy could be wiped.
    const auto slot = std::make_shared<GeneratedKey>();
    // The worker then frees what libcrypto keeps per thread (its random generators, its error queue):
    // a thread of the shared pool lives on after the work, and libcrypto frees that state only as the
    // thread ends; at the program's exit the pool's threads may still be ending while the process
    // checks its memory.
    QFuture<void> generating = QtConcurrent::run([slot] {
        *slot = generateKey();
        crypto().OPENSSL_thread_stop();
    });
    co_await generating;
    // Moving out of the slot leaves it empty, so the lambda's share of it holds no key. The
    // private part then goes straight into a Cleansed, ahead of the `ok` test, so that the failure
    // path wipes it too.
    GeneratedKey generated = std::move(*slot);
    Cleansed privateDer(std::move(generated.privateDer));
    if (!generated.ok)
        co_return MethodResult::error(kCryptoFailed, QStringLiteral("the key pair could not be made"));
    // The handler may have been destroyed while the key was being made, so this comes before
    // m_store is read. After the write below no member is touched, and no second test is needed.
    if (alive.expired())
        co_return keyringUnavailable();
    QString item = QString::fromLatin1(
        privateDer.bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Wiped now rather than at the end of the scope, which would keep the bytes in the coroutine's
    // frame for as long as the keyring takes to answer.
    privateDer.wipe();
    SecureStore *store = m_store;
    try {
        co_await store->write(privateKeyItem(operationId), item);
    } catch (const std::exception &) {
        cleanseText(item);
        co_return keyringUnavailable();
    }
    cleanseText(item);
    // The public key is answered only after the write succeeded, so a caller never receives one
    // whose private key was not stored.
    co_return MethodResult::success(generated.publicDer);
}

namespace {

// The operation's private key from the keyring, or the answer that says why there is none. The
// stored text and its decoded bytes are wiped as soon as the key is loaded.
Task<std::variant<Pkey, MethodResult>> loadStoredKey(SecureStore &store, QString item)
{
    if (auto unavailable = cryptoUnavailable())
        co_return std::move(*unavailable);
    std::optional<QString> stored;
    try {
        stored = co_await store.read(item);
    } catch (const std::exception &) {
        co_return keyringUnavailable();
    }
    // An empty optional means the store answered and has no such item; a store that cannot answer
    // throws and was handled above. The caller gets a different code for each.
    if (!stored)
        co_return MethodResult::error(kKeyNotFound, QStringLiteral("no recovery key for the operation"));
    Cleansed der(decodeSegment(*stored));
    cleanseText(*stored);
    // The loaded key is an object of its own and does not refer to `der`, which can be wiped at
    // once, whether or not loading worked.
    Pkey key = loadPrivateKey(der.bytes);
    der.wipe();
    if (!key)
        co_return MethodResult::error(kCryptoFailed, QStringLiteral("the stored recovery key does not load"));
    co_return std::move(key);
}

} // namespace

// The public key is not stored separately but derived from the private one at each call. After the
// await only locals are used, so m_alive need not be tested.
Task<MethodResult> RecoveryKeyChannelHandler::readPublicKey(QString operationId)
{
    // Awaited into a local of its own: GCC 12 mishandles a co_await result used inside an expression.
    std::variant<Pkey, MethodResult> loaded = co_await loadStoredKey(*m_store, privateKeyItem(operationId));
    if (auto *answer = std::get_if<MethodResult>(&loaded))
        co_return std::move(*answer);
    Pkey key = std::move(std::get<Pkey>(loaded));
    const QByteArray publicDer = publicKeyDer(key.get());
    if (publicDer.isEmpty())
        co_return MethodResult::error(kCryptoFailed, QStringLiteral("the stored recovery key does not load"));
    co_return MethodResult::success(publicDer);
}

Task<MethodResult> RecoveryKeyChannelHandler::decrypt(QString operationId, QString receipt)
{
    // Awaited into a local of its own: GCC 12 mishandles a co_await result used inside an expression.
    std::variant<Pkey, MethodResult> loaded = co_await loadStoredKey(*m_store, privateKeyItem(operationId));
    if (auto *answer = std::get_if<MethodResult>(&loaded))
        co_return std::move(*answer);
    Pkey key = std::move(std::get<Pkey>(loaded));

    // Each failure from here on gives this same answer, so the caller cannot tell which step
    // refused the receipt.
    const MethodResult invalid = MethodResult::error(kInvalidReceipt, QStringLiteral("the receipt cannot be decrypted"));
    // The five parts are header, encrypted key, IV, ciphertext and tag. Empty parts are kept by
    // split() and counted, then refused below. The views point into `receipt`, which the
    // coroutine's frame owns.
    const QList<QStringView> segments = QStringView(receipt).split(QLatin1Char('.'));
    if (segments.size() != 5)
        co_return invalid;
    // The header is authenticated in its encoded form, as compact JWE requires, so it must not be
    // decoded first. Its content is not read: the algorithms are the ones fixed in this code.
    const QByteArray aad = segments[0].toLatin1();
    const QByteArray encryptedKey = decodeSegment(segments[1]);
    const QByteArray iv = decodeSegment(segments[2]);
    const QByteArray ciphertext = decodeSegment(segments[3]);
    const QByteArray tag = decodeSegment(segments[4]);
    // A segment that failed to decode is empty and fails here as well. GCM ciphertext is as long
    // as its plaintext, so a receipt for an empty plaintext is refused too.
    if (aad.isEmpty() || encryptedKey.isEmpty() || iv.size() != kIvBytes || ciphertext.isEmpty()
        || tag.size() != kTagBytes)
        co_return invalid;
    Cleansed contentKey = unwrapContentKey(key.get(), encryptedKey);
    // The private key is needed only for the unwrapping, so it is freed before the content is
    // opened.
    key.reset();
    if (contentKey.bytes.size() != kContentKeyBytes)
        co_return invalid;
    // Being a Cleansed, it also wipes whatever openGcm() wrote before the tag was found not to
    // match.
    Cleansed plaintext;
    if (!openGcm(contentKey.bytes, iv, aad, ciphertext, tag, plaintext))
        co_return invalid;
    // The answer leaves in a buffer of its own; the receiver wipes it.
    co_return MethodResult::success(QByteArray(plaintext.bytes.constData(), plaintext.bytes.size()));
}

// Needs no libcrypto, so a key can be deleted even where the library does not load.
Task<MethodResult> RecoveryKeyChannelHandler::remove(QString operationId)
{
    const QString item = privateKeyItem(operationId);
    const std::weak_ptr<bool> alive = m_alive;
    SecureStore *store = m_store;
    try {
        co_await store->remove(item);
        // A store the handler owns is destroyed with it, so the copied pointer may be used again
        // only while the handler lives.
        if (alive.expired())
            co_return keyringUnavailable();
        // Success is reported only once a fresh read finds nothing. If the item is still there,
        // its text is private key material and is wiped before the error goes out.
        std::optional<QString> left = co_await store->read(item);
        if (left) {
            cleanseText(*left);
            co_return MethodResult::error(kKeyringUnavailable, QStringLiteral("the recovery key is still stored"));
        }
    } catch (const std::exception &) {
        co_return keyringUnavailable();
    }
    co_return MethodResult::success();
}

} // namespace qavi
