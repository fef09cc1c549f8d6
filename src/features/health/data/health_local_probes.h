#pragma once

#include "features/health/data/health_runner.h"

#include <QStringList>

namespace qavi {

class DiagnosticsCacheWriteException : public std::runtime_error {
public:
    DiagnosticsCacheWriteException() : std::runtime_error("DiagnosticsCacheWriteException") {}
};
class DiagnosticsCacheFlushException : public std::runtime_error {
public:
    DiagnosticsCacheFlushException() : std::runtime_error("DiagnosticsCacheFlushException") {}
};

// The file operations of the cache probe, in the cache's "diagnostics" folder.
class DiagnosticsCacheFilesystem {
public:
    virtual ~DiagnosticsCacheFilesystem() = default;
    // The cache root joined with "diagnostics".
    virtual QString resolveDiagnosticsDirectory(const QString &cacheRoot) = 0;
    virtual Task<> createDirectory(QString directory) = 0;
    // Names of the plain files directly in the folder.
    virtual Task<QStringList> listFiles(QString directory) = 0;
    // Free bytes of the folder's volume, or none when not measured.
    virtual Task<std::optional<qint64>> availableBytes(QString directory) = 0;
    // Fails with DiagnosticsCacheWriteException or DiagnosticsCacheFlushException.
    virtual Task<> writeNonce(QString path, QByteArray bytes) = 0;
    virtual Task<QByteArray> readNonce(QString path) = 0;
    // A missing file is no error.
    virtual Task<> remove(QString path) = 0;
};

class IoDiagnosticsCacheFilesystem final : public DiagnosticsCacheFilesystem {
public:
    QString resolveDiagnosticsDirectory(const QString &cacheRoot) override;
    Task<> createDirectory(QString directory) override;
    Task<QStringList> listFiles(QString directory) override;
    Task<std::optional<qint64>> availableBytes(QString directory) override;
    Task<> writeNonce(QString path, QByteArray bytes) override;
    Task<QByteArray> readNonce(QString path) override;
    Task<> remove(QString path) override;
};

// Writes 32 random bytes beside the cached audio, reads them back, compares and deletes them.
class CacheDiskHealthProbe final : public HealthProbe {
public:
    static inline const QString kFilePrefix = QStringLiteral("qavi-health-diagnostic-");

    CacheDiskHealthProbe(std::shared_ptr<DiagnosticsCacheFilesystem> filesystem, SecureRandomBytes random = systemSecureRandomBytes)
        : m_filesystem(std::move(filesystem)), m_random(std::move(random))
    {
    }
    HealthProbeKind kind() const override { return HealthProbeKind::cacheReadWrite; }
    Task<HealthProbeResult> run(const HealthProbeContext &context, HealthCancellationToken token) override;

private:
    std::shared_ptr<DiagnosticsCacheFilesystem> m_filesystem;
    SecureRandomBytes m_random;
};

// Equal lengths and bytes, every byte of the shorter one visited whatever the content.
bool constantTimeEquals(const QByteArray &written, const QByteArray &read);

// A separate, muted test player.
class HealthDecoderAdapter {
public:
    virtual ~HealthDecoderAdapter() = default;
    // Ends when the asset is loaded or failed.
    virtual Task<> loadMutedAsset() = 0;
    virtual Task<> dispose() = 0;
};

// Loads a short test asset into a muted player of its own, unless music is playing.
class DecoderHealthProbe final : public HealthProbe {
public:
    HealthProbeKind kind() const override { return HealthProbeKind::localDecoder; }
    Task<HealthProbeResult> run(const HealthProbeContext &context, HealthCancellationToken token) override;
};

// "decoderAssetMissing" when the failure speaks of the asset as missing, else "decoderLoadFailed".
HealthReasonCode decoderLoadReason(const QString &failureText);

} // namespace qavi
