/*
 * Keeps per-track content keys in an in-memory map and mirrors the whole map into one AES-GCM
 * sealed file. Operations are queued on m_chain, so the private helpers run inside one operation's
 * turn and take no lock of their own. Each operation first awaits openUnlocked, which loads the
 * master key, the key file and the receipt when needed and reports trouble only through
 * m_degraded. The operation then checks the state flags it depends on, changes the map, and lets
 * flushUnlocked seal and rewrite the complete file. The receipt is a second small sealed file that
 * records that the migration step is done, even when the key file is absent.
 */
#include "features/player/data/cache/content_key_vault.h"

#include "core/crypto/secure_random.h"
#include "core/json/stored_json.h"
#include "core/storage/atomic_file.h"
#include "core/storage/file_error.h"
#include "core/storage/secure_store.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/aes_gcm.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace qavi {

namespace {

// The magic is part of the additional data, so although both files are sealed under the same
// master key, one can't be opened in place of the other.
constexpr char kSidecarMagic[4] = {'Q', 'A', 'K', 'V'};
constexpr char kSidecarVersion = 2;
constexpr char kReceiptMagic[4] = {'Q', 'A', 'K', 'R'};
constexpr char kReceiptVersion = 1;
// The receipt's one plaintext byte.
constexpr char kReceiptMarker = 0x01;
constexpr qsizetype kPrefixLength = 5; // magic + version: the additional data of both files
// An empty plaintext still needs prefix, nonce and tag. Anything shorter cannot be sliced into
// those parts.
constexpr qsizetype kSidecarMinimum = kPrefixLength + kAesGcmNonceLength + kAesGcmTagLength; // 33
constexpr qsizetype kReceiptLength = kPrefixLength + kAesGcmNonceLength + 1 + kAesGcmTagLength; // 34

// The magic arrays have no terminating zero, so the length 4 is passed explicitly.
QByteArray prefix(const char (&magic)[4], char version)
{
    QByteArray bytes(magic, 4);
    bytes.append(version);
    return bytes;
}

// Standard base64 that yields exactly 32 bytes; none for anything else.
std::optional<QByteArray> decodeKey(const QString &text)
{
    // Without the abort flag Qt skips illegal characters, and a damaged text could still decode to
    // something. A 32-byte key is 44 base64 characters including padding.
    auto decoded = QByteArray::fromBase64Encoding(text.toUtf8(), QByteArray::Base64Encoding |
                                                                     QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kAesGcmKeyLength)
        return std::nullopt;
    return decoded.decoded;
}

// Turns the error value returned by the storage helpers into an exception, which openUnlocked
// answers by degrading and a writing operation passes on to its caller.
void throwIfFailed(const std::optional<FileError> &error)
{
    if (error)
        throw FileErrorException(*error);
}

} // namespace

// The parsed key file. The defaults are also what a missing or unreadable file yields: no keys, no
// aliases, not migrated.
struct ContentKeyVault::SidecarContents {
    OrderedMap<QString> keys;
    bool migrated = false;
    QStringList legacyAliases;
    bool legacyEnumerationComplete = false;

    // Tolerant reading: anything of the wrong shape counts as absent.
    static SidecarContents fromJson(const Json &document)
    {
        SidecarContents contents;
        if (!document.is_object())
            return contents;
        if (const auto keys = document.find("keys"); keys != document.end() && keys->is_object()) {
            for (const auto &[trackId, value] : keys->items()) {
                // Only the JSON type is checked here. A string that is not a valid key stays in
                // the map, is written back by later flushes, and counts as no key when lookup
                // decodes it.
                if (value.is_string())
                    contents.keys.insertOrAssign(toQString(trackId), toQString(value.get<std::string>()));
            }
        }
        contents.migrated = jsonBool(document, "migrated").value_or(false);
        contents.legacyEnumerationComplete = jsonBool(document, "legacyEnumerationComplete").value_or(false);
        if (const auto aliases = document.find("legacyAliases"); aliases != document.end() && aliases->is_array()) {
            for (const auto &alias : *aliases) {
                if (!alias.is_string())
                    continue;
                const QString name = toQString(alias.get<std::string>());
                // clear() deletes these names from the secure store, so only names with the legacy
                // prefix are accepted. The master key item "qavi.cekvault.master" does not match
                // "qavi.cek." and therefore can't be deleted through this list.
                if (name.startsWith(kLegacyAliasPrefix) && !contents.legacyAliases.contains(name))
                    contents.legacyAliases << name;
            }
        }
        return contents;
    }
};

std::shared_ptr<ContentKeyVault> ContentKeyVault::create(SecureStore &store, QString appSupportFolder,
                                                         const Clock &clock)
{
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<ContentKeyVault>(new ContentKeyVault(store, std::move(appSupportFolder), clock));
}

ContentKeyVault::ContentKeyVault(SecureStore &store, QString appSupportFolder, const Clock &clock)
    : m_store(store), m_appSupportFolder(std::move(appSupportFolder)), m_clock(clock)
{
}

ContentKeyVault::~ContentKeyVault() = default;

QString ContentKeyVault::sidecarPath() const
{
    return m_appSupportFolder + u'/' + kSidecarFileName;
}

QString ContentKeyVault::receiptPath() const
{
    return m_appSupportFolder + u'/' + kReceiptFileName;
}

// ---- operations ----------------------------------------------------------------------------

Task<> ContentKeyVault::initialize()
{
    // The captured self owns the vault while the operation is queued or suspended; a bare this
    // would not.
    return m_chain.run([this, self = shared_from_this()]() -> Task<> {
        co_await openUnlocked(/*migrateLegacy=*/true, /*retryMigration=*/true);
        // openUnlocked swallows its failures, so the check has to come after it. It also comes
        // before the flag tests below, so that a degraded vault is reported as unavailable rather
        // than unverifiable.
        requireAvailable();
        if (!m_sidecarVerified || !m_migrated)
            throw ContentKeyVaultUnverifiableException();
        // The open above has normally written the receipt already, and then this returns at once.
        ensureMigrationReceipt();
        m_ready = true;
    });
}

Task<ContentKeyLookup> ContentKeyVault::lookup(QString trackId)
{
    return m_chain.run([this, self = shared_from_this(), trackId]() -> Task<ContentKeyLookup> {
        // There is no requireAvailable here: keys loaded before a failure are still served from
        // the map while the vault is degraded.
        co_await openUnlocked(true, false);
        ContentKeyLookup result;
        result.degraded = m_degraded || !m_sidecarVerified;
        if (const QString *text = m_keys.find(trackId))
            result.key = decodeKey(*text);
        co_return result;
    });
}

Task<std::optional<QByteArray>> ContentKeyVault::get(QString trackId)
{
    // The degraded flag is dropped, so a caller that must tell a missing key from a temporarily
    // unavailable one has to use lookup.
    const ContentKeyLookup result = co_await lookup(std::move(trackId));
    co_return result.key;
}

Task<> ContentKeyVault::put(QString trackId, QByteArray key)
{
    if (key.size() != kAesGcmKeyLength)
        throw ArgumentError(QStringLiteral("key.length"), QStringLiteral("content key must be exactly 32 bytes"));
    // A named operation: GCC 12 destroys a closure temporary inside a co_await expression twice.
    auto operation = [this, self = shared_from_this(), trackId, key]() -> Task<> {
        co_await openUnlocked(true, false);
        // flushUnlocked returns silently when degraded, so without this check a put would look
        // stored although nothing was written.
        requireAvailable();
        // The map is changed before the write. As a flush writes the whole map, a key whose own
        // write failed goes out with the next successful one.
        m_keys.insertOrAssign(trackId, QString::fromLatin1(key.toBase64()));
        flushUnlocked();
    };
    co_await m_chain.run(std::move(operation));
}

Task<> ContentKeyVault::remove(QString trackId)
{
    return m_chain.run([this, self = shared_from_this(), trackId]() -> Task<> {
        co_await openUnlocked(true, false);
        requireAvailable();
        // An id that was not present costs no file write.
        if (m_keys.erase(trackId))
            flushUnlocked();
    });
}

Task<> ContentKeyVault::removeAll(QStringList trackIds)
{
    return m_chain.run([this, self = shared_from_this(), trackIds]() -> Task<> {
        co_await openUnlocked(true, false);
        requireAvailable();
        bool removed = false;
        // erase stands on the left on purpose: with the operands swapped, the short circuit would
        // skip every erase after the first hit.
        for (const QString &trackId : trackIds)
            removed = m_keys.erase(trackId) || removed;
        if (removed)
            flushUnlocked();
    });
}

Task<QStringList> ContentKeyVault::removeStale(std::function<bool(const QString &trackId)> isStale)
{
    // A named operation: GCC 12 destroys a closure temporary inside a co_await expression twice.
    auto operation = [this, self = shared_from_this(), isStale = std::move(isStale)]() -> Task<QStringList> {
        co_await openUnlocked(true, false);
        requireAvailable();
        // Ids are collected first and erased afterwards, because erasing inside the loop would
        // change the map while it is being walked. It also means that an exception from isStale
        // leaves the map untouched.
        QStringList stale;
        for (const auto &[trackId, key] : m_keys) {
            if (isStale(trackId))
                stale << trackId;
        }
        for (const QString &trackId : std::as_const(stale))
            m_keys.erase(trackId);
        if (!stale.isEmpty())
            flushUnlocked();
        co_return stale;
    };
    co_return co_await m_chain.run(std::move(operation));
}

Task<> ContentKeyVault::clear()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<> {
        // A clear does not run the migration step itself. As requireVerifiable wants m_ready, an
        // earlier operation such as initialize must have completed that step; a clear as the very
        // first operation is refused.
        co_await openUnlocked(/*migrateLegacy=*/false, false);
        requireAvailable();
        requireVerifiable();
        ensureMigrationReceipt();

        // Each legacy item must be shown gone before any file is touched.
        while (!m_legacyAliases.isEmpty()) {
            // The alias leaves the list only after the read-back found nothing. When the store
            // throws or the item is still there, it stays first in the list, and the next clear
            // resumes with it.
            const QString alias = m_legacyAliases.first();
            co_await m_store.remove(alias);
            if (co_await m_store.read(alias))
                throw ContentKeyVaultUnverifiableException();
            m_legacyAliases.removeFirst();
        }

        // All three paths are tried even if one fails; the first error is kept and thrown at the
        // end. The receipt and the master key are not deleted, so keys put later are sealed under
        // the same master key.
        std::exception_ptr firstError;
        const QString sidecar = sidecarPath();
        for (const QString &path : QStringList{sidecar, sidecar + u".tmp", sidecar + u".bak"}) {
            try {
                cachefs::removeIfExists(path);
            } catch (...) {
                if (!firstError)
                    firstError = std::current_exception();
            }
        }
        // Memory is emptied before the error is rethrown, so a clear that could not delete a file
        // still leaves no key in the map.
        m_keys.clear();
        m_loaded = m_migrated = m_migrationAttempted = m_legacyEnumerationComplete = true;
        m_sidecarVerified = m_ready = true;
        if (firstError)
            std::rethrow_exception(firstError);
    });
}

Task<ContentKeyVaultSnapshot> ContentKeyVault::snapshot()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<ContentKeyVaultSnapshot> {
        // As in clear, the migration step is not run here, so a snapshot needs an earlier
        // operation that made the vault ready. The counts come from memory, the file flags from
        // the disk at this moment.
        co_await openUnlocked(/*migrateLegacy=*/false, false);
        requireAvailable();
        requireVerifiable();
        ContentKeyVaultSnapshot snapshot;
        snapshot.keys = m_keys.size();
        snapshot.sidecarExists = QFileInfo::exists(sidecarPath());
        snapshot.sidecarTmpExists = QFileInfo::exists(sidecarPath() + u".tmp");
        snapshot.sidecarBakExists = QFileInfo::exists(sidecarPath() + u".bak");
        snapshot.legacyAliases = m_legacyAliases.size();
        co_return snapshot;
    });
}

void ContentKeyVault::requireAvailable() const
{
    if (m_degraded)
        throw ContentKeyVaultUnavailableException();
}

void ContentKeyVault::requireVerifiable() const
{
    // Ready means the migration step has completed, verified means the key file was opened or
    // absent, and the receipt must have been opened or written under the current master key. A
    // flush does not raise m_sidecarVerified again, so a vault loaded from an unreadable file
    // keeps refusing.
    if (!m_ready || !m_sidecarVerified || !m_receiptPresent)
        throw ContentKeyVaultUnverifiableException();
}

// ---- opening -------------------------------------------------------------------------------

Task<> ContentKeyVault::openUnlocked(bool migrateLegacy, bool retryMigration)
{
    // Already open: the files are not read again, and only the migration step may still have work.
    // It can fail while writing the receipt, which degrades the vault.
    if (m_loaded && !m_degraded) {
        if (migrateLegacy) {
            try {
                migrateLegacyItems(retryMigration);
            } catch (...) {
                markDegraded();
            }
        }
        co_return;
    }
    // Limits attempts while degraded. After a failure at 100 s, an operation at 129 s returns here
    // still degraded, and one at 130 s tries again; another failure restarts the interval.
    if (m_degradedAt && m_clock.monotonicNow() - *m_degradedAt < kRetryInterval)
        co_return;
    try {
        // Must come first, since both the key file and the receipt are opened with this key.
        m_masterKey = co_await readOrCreateMasterKey();
        // After a failure in a loaded vault the map may hold keys whose write failed. Reading the
        // file again would discard them, so only the first successful load takes its contents.
        if (!m_loaded) {
            SidecarContents contents = readSidecar();
            m_keys = std::move(contents.keys);
            m_legacyAliases = std::move(contents.legacyAliases);
            m_migrated = contents.migrated;
            m_legacyEnumerationComplete = contents.legacyEnumerationComplete;
        }
        m_receiptPresent = readMigrationReceipt();
        // The receipt outranks the flags in the key file. After a clear the key file is gone, yet
        // the receipt still says that migration is done.
        if (m_receiptPresent)
            m_migrated = m_legacyEnumerationComplete = true;
        // Set before the migration step: if that step fails, the vault degrades but stays loaded,
        // and the next attempt keeps the map.
        m_loaded = true;
        m_degraded = false;
        m_degradedAt.reset();
        if (migrateLegacy)
            migrateLegacyItems(retryMigration);
    } catch (...) {
        markDegraded();
    }
}

void ContentKeyVault::markDegraded()
{
    // Only the state and the time change. The map stays, so lookups can go on answering from it.
    m_degraded = true;
    m_degradedAt = m_clock.monotonicNow();
}

Task<QByteArray> ContentKeyVault::readOrCreateMasterKey()
{
    // An exception from the store passes through and degrades the vault; a new key is made only
    // when the item is absent or does not decode to 32 bytes. Under a new key an existing key file
    // no longer authenticates, so readSidecar backs it up and starts empty.
    if (const auto stored = co_await m_store.read(kMasterKeyItem)) {
        if (auto key = decodeKey(*stored))
            co_return *key;
    }
    const QByteArray key = secureRandomBytes(kAesGcmKeyLength);
    // Stored before it is returned, so no file is sealed under a key that could not be saved.
    co_await m_store.write(kMasterKeyItem, QString::fromLatin1(key.toBase64()));
    co_return key;
}

ContentKeyVault::SidecarContents ContentKeyVault::readSidecar()
{
    // No file is a valid empty vault, not damage, so lookups are not reported as degraded.
    if (!cachefs::exists(sidecarPath())) {
        m_sidecarVerified = true;
        return {};
    }
    // A file that cannot be read at all (permissions, I/O) is a failure of the open, not damage:
    // the vault degrades and tries again later instead of letting the next write replace it.
    const ContainerFile file = ContainerFile::openForReading(sidecarPath());
    const QByteArray bytes = file.readAt(0, file.size());
    try {
        // This check comes first because at(4) and the slices below need the bytes to be there.
        if (bytes.size() < kSidecarMinimum)
            throw EncryptedContainerFormatError(QStringLiteral("content key sidecar: truncated"));
        if (!bytes.startsWith(QByteArrayView(kSidecarMagic, 4)))
            throw EncryptedContainerFormatError(QStringLiteral("content key sidecar: bad magic"));
        if (bytes.at(4) != kSidecarVersion)
            throw EncryptedContainerFormatError(u"content key sidecar: unsupported version " +
                                                QString::number(quint8(bytes.at(4))));
        const QByteArrayView view(bytes);
        // The layout is prefix in bytes 0 to 4, nonce in 5 to 16, then ciphertext and tag from 17
        // on. The prefix is authenticated as additional data, so a changed version byte fails here
        // too.
        const auto plain = aesGcmOpen(m_masterKey, view.sliced(kPrefixLength, kAesGcmNonceLength),
                                      view.sliced(kPrefixLength + kAesGcmNonceLength), view.first(kPrefixLength));
        if (!plain)
            throw ChunkAuthenticationError();
        // Provisional: a bad text or document below sets it back to false in the catch block.
        m_sidecarVerified = true;
        QStringDecoder utf8(QStringDecoder::Utf8);
        // The decoder does its work when its result is converted to QString, so hasError means
        // something only after this line. The JSON parser reads the original bytes.
        const QString text = utf8(*plain);
        if (utf8.hasError())
            throw EncryptedContainerFormatError(QStringLiteral("content key sidecar: bad text"));
        const auto document = parseJson(*plain);
        if (!document)
            throw EncryptedContainerFormatError(QStringLiteral("content key sidecar: bad document"));
        return SidecarContents::fromJson(*document);
    } catch (const std::exception &) {
        // Unreadable: keep a copy for recovery and start empty; the next write replaces the file.
        m_sidecarVerified = false;
        backupUnreadableSidecar();
        return {};
    }
}

void ContentKeyVault::backupUnreadableSidecar()
{
    const QString backup = sidecarPath() + u".bak";
    // The first copy is kept, so a later unreadable file does not displace it.
    if (QFileInfo::exists(backup))
        return;
    QFile::copy(sidecarPath(), backup); // a failed copy only loses the chance of recovery
}

bool ContentKeyVault::readMigrationReceipt() const
{
    QFile file(receiptPath());
    // Whatever is wrong with the receipt's contents, the answer is just "no receipt", and the
    // migration step then writes a new one. That is also the outcome after the master key was
    // replaced, since the old receipt no longer opens.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.size() != kReceiptLength || !bytes.startsWith(QByteArrayView(kReceiptMagic, 4)) ||
        bytes.at(4) != kReceiptVersion)
        return false;
    try {
        const QByteArrayView view(bytes);
        const auto plain = aesGcmOpen(m_masterKey, view.sliced(kPrefixLength, kAesGcmNonceLength),
                                      view.sliced(kPrefixLength + kAesGcmNonceLength), view.first(kPrefixLength));
        return plain && plain->size() == 1 && plain->at(0) == kReceiptMarker;
    } catch (const CipherError &) {
        return false;
    }
}

void ContentKeyVault::migrateLegacyItems(bool retryMigration)
{
    if (m_migrated) {
        ensureMigrationReceipt();
    } else {
        if (m_migrationAttempted && !retryMigration)
            return;
        // Keys of the old one-item-per-track form are not copied; their aliases are only carried
        // along so that a clear can delete them.
        m_migrationAttempted = m_migrated = m_legacyEnumerationComplete = true;
        // The flags are already set when this throws, so the next attempt takes the branch above
        // and only writes the receipt. They reach the key file with the next flush; until then the
        // receipt alone carries them across a restart.
        ensureMigrationReceipt();
    }
    // Reached only once the receipt is in place.
    m_ready = true;
}

void ContentKeyVault::ensureMigrationReceipt()
{
    if (m_receiptPresent)
        return;
    throwIfFailed(ensurePrivateDirectory(m_appSupportFolder));
    const QByteArray header = prefix(kReceiptMagic, kReceiptVersion);
    // A fresh nonce for each seal: GCM loses its protection when one key and nonce seal two
    // different messages, and both files share the master key.
    const QByteArray nonce = secureRandomBytes(kAesGcmNonceLength);
    const QByteArray sealed = aesGcmSeal(m_masterKey, nonce, QByteArrayView(&kReceiptMarker, 1), header);
    throwIfFailed(replaceFileAtomically(receiptPath(), QByteArray(header + nonce + sealed), Durability::Flushed));
    // Set last, so a failed write is tried again by the next call.
    m_receiptPresent = true;
}

void ContentKeyVault::flushUnlocked()
{
    // A vault that never opened has no master key to seal with. Callers check requireAvailable
    // first, so they don't mistake this return for a write.
    if (m_degraded)
        return;
    Json keys = Json::object();
    for (const auto &[trackId, text] : m_keys)
        keys[toStdString(trackId)] = toStdString(text);
    Json aliases = Json::array();
    for (const QString &alias : std::as_const(m_legacyAliases))
        aliases.push_back(toStdString(alias));
    // The names must match those read by SidecarContents::fromJson, which treats an unknown or
    // missing one as absent without any error.
    Json document = Json::object();
    document["migrated"] = m_migrated;
    document["keys"] = std::move(keys);
    document["legacyAliases"] = std::move(aliases);
    document["legacyEnumerationComplete"] = m_legacyEnumerationComplete;

    const QByteArray header = prefix(kSidecarMagic, kSidecarVersion);
    const QByteArray nonce = secureRandomBytes(kAesGcmNonceLength);
    const QByteArray sealed = aesGcmSeal(m_masterKey, nonce, toCompactJson(document), header);
    throwIfFailed(ensurePrivateDirectory(m_appSupportFolder));
    throwIfFailed(replaceFileAtomically(sidecarPath(), QByteArray(header + nonce + sealed), Durability::Flushed));
}

} // namespace qavi
