#pragma once

#include "core/async/clock.h"
#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "features/player/data/cache/ordered_map.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class SecureStore;

// The answer of ContentKeyVault::lookup: the track's key, and whether the vault is running without
// a verified key store right now (then a missing key may only be unavailable for the moment).
struct ContentKeyLookup {
    bool degraded = false;
    std::optional<QByteArray> key;
    bool operator==(const ContentKeyLookup &) const = default;
};

struct ContentKeyVaultSnapshot {
    qint64 keys = 0;
    bool sidecarExists = false;
    bool sidecarTmpExists = false;
    bool sidecarBakExists = false;
    qint64 legacyAliases = 0;
    bool operator==(const ContentKeyVaultSnapshot &) const = default;
};

// The process-wide store of per-track 32-byte content keys. All keys live in memory and in one
// file, "content_keys.enc" in the application-support folder, sealed with AES-256-GCM under a
// master key that is made on this device and kept in the secure store ("qavi.cekvault.master").
// "content_key_migration.receipt" proves that the stored state was written under the current
// master key.
//
// When the secure store or the files cannot be used the vault degrades instead of failing the
// app: lookups answer from memory and say "degraded", writes throw
// ContentKeyVaultUnavailableException, and the first operation 30 s (monotonic) after the failure
// tries to open again.
//
// Every operation runs alone, in call order. Made through create(): operations in flight keep the
// vault alive, and so does every cache manager that uses it.
class ContentKeyVault : public std::enable_shared_from_this<ContentKeyVault> {
public:
    static inline const QString kMasterKeyItem = QStringLiteral("qavi.cekvault.master");
    static inline const QString kLegacyAliasPrefix = QStringLiteral("qavi.cek.");
    static inline const QString kSidecarFileName = QStringLiteral("content_keys.enc");
    static inline const QString kReceiptFileName = QStringLiteral("content_key_migration.receipt");
    static constexpr std::chrono::seconds kRetryInterval{30};

    // `store` and `clock` are borrowed and must outlive the vault and its operations.
    static std::shared_ptr<ContentKeyVault> create(SecureStore &store, QString appSupportFolder, const Clock &clock);

    ContentKeyVault(const ContentKeyVault &) = delete;
    ContentKeyVault &operator=(const ContentKeyVault &) = delete;
    ~ContentKeyVault();

    // Start-up's open: retries the migration step; throws ContentKeyVaultUnavailableException when
    // degraded, ContentKeyVaultUnverifiableException when the key file could not be read or the
    // state is not migrated; then ensures the receipt and marks the vault ready.
    Task<> initialize();

    // Never fails for a degraded vault; a stored text that is not a 32-byte key counts as no key.
    // A key file that could not be read counts as degraded: its ".bak" copy may still hold the key.
    Task<ContentKeyLookup> lookup(QString trackId);
    Task<std::optional<QByteArray>> get(QString trackId);
    // ArgumentError "key.length" unless the key has 32 bytes (before queueing). Degraded:
    // ContentKeyVaultUnavailableException. A failed file write keeps the key in memory.
    Task<> put(QString trackId, QByteArray key);
    Task<> remove(QString trackId);
    // Writes the key file once, and only when at least one key was present.
    Task<> removeAll(QStringList trackIds);
    // Removes every key for which `isStale(trackId)` answers true, asked inside the vault's turn so
    // that no key stored meanwhile is judged on an older view; writes the key file once when a key
    // went. The ids removed, in key order.
    Task<QStringList> removeStale(std::function<bool(const QString &trackId)> isStale);

    // Deletes every legacy alias item (verified by reading it back), the key file and its ".tmp"
    // and ".bak" copies, and empties the vault. Refuses an unverifiable state before deleting.
    Task<> clear();
    Task<ContentKeyVaultSnapshot> snapshot();

    // Completes once every operation queued so far has ended.
    Task<> whenIdle() const { return m_chain.whenIdle(); }

    QString sidecarPath() const;
    QString receiptPath() const;

private:
    struct SidecarContents;

    ContentKeyVault(SecureStore &store, QString appSupportFolder, const Clock &clock);

    Task<> openUnlocked(bool migrateLegacy, bool retryMigration);
    Task<QByteArray> readOrCreateMasterKey();
    SidecarContents readSidecar();
    void backupUnreadableSidecar();
    bool readMigrationReceipt() const;
    void migrateLegacyItems(bool retryMigration);
    void ensureMigrationReceipt();
    void flushUnlocked();
    void markDegraded();
    void requireAvailable() const;
    void requireVerifiable() const;

    SecureStore &m_store;
    const QString m_appSupportFolder;
    const Clock &m_clock;

    OrderedMap<QString> m_keys;          // track id → standard base64 of the key
    QStringList m_legacyAliases;         // ordered, no duplicates
    QByteArray m_masterKey;
    bool m_loaded = false;
    bool m_migrated = false;
    bool m_migrationAttempted = false;
    bool m_legacyEnumerationComplete = false;
    bool m_receiptPresent = false;
    bool m_ready = false;
    bool m_sidecarVerified = true;
    bool m_degraded = false;
    std::optional<MonotonicTime> m_degradedAt;
    SerialChain m_chain;
};

} // namespace qavi
