#pragma once

#include "core/logging/app_logger.h"

#include <QString>

#include <memory>
#include <optional>

namespace qavi {

enum class DeviceRuntimeStartReason { coldStart, outputRecovery };

struct DeviceRuntimeIdentity {
    QString hostId;
    QString deviceId;
    // Which start attempt of the device this is (a retry builds a runtime of a later generation);
    // positive.
    qint64 runtimeGeneration = 1;
    bool operator==(const DeviceRuntimeIdentity &) const = default;
};

// What per-device code needs to know about the device it serves: its storage namespace, identity,
// start reason and logger. The single-device process has no namespace and no identity; its
// per-device records are host records of "legacy-singleton".
class DeviceRuntimeScope {
public:
    // The scope of the single-device process. Without an installed logger it gets a private one.
    static DeviceRuntimeScope singleDevice(AppLogger *logger);
    // The scope of one device runtime of the playback host.
    static DeviceRuntimeScope forDevice(AppLogger &logger, DeviceRuntimeIdentity identity,
                                        DeviceRuntimeStartReason startReason);

    const std::optional<QString> &storageNamespace() const { return m_namespace; }
    // Throws StateError outside a device runtime.
    const DeviceRuntimeIdentity &identity() const;
    DeviceRuntimeStartReason startReason() const { return m_startReason; }
    const ScopedAppLogger &logger() const { return m_logger; }

    // The folder of a per-device store (not created).
    QString storageDirectory(const QString &appSupport, const QString &child) const;
    // The preference key of a per-device store.
    QString preferenceKey(const QString &baseKey) const;

private:
    DeviceRuntimeScope(std::shared_ptr<AppLogger> ownedLogger, ScopedAppLogger logger,
                       std::optional<QString> storageNamespace, std::optional<DeviceRuntimeIdentity> identity,
                       DeviceRuntimeStartReason startReason);

    // Only when no process logger was installed; copies of the scope share it.
    std::shared_ptr<AppLogger> m_ownedLogger;
    ScopedAppLogger m_logger;
    std::optional<QString> m_namespace;
    std::optional<DeviceRuntimeIdentity> m_identity;
    DeviceRuntimeStartReason m_startReason;
};

// The folder of `child` for a namespace: directly in the application-support folder without one,
// else in "devices/<segment of the namespace>". Throws ArgumentError("child", "must be one safe
// path segment") for an empty child, ".", "..", or one holding "/", "\" or NUL.
QString deviceRuntimeStorageDirectoryForNamespace(const QString &appSupport, const std::optional<QString> &storageNamespace,
                                                  const QString &child);

// The folder that holds everything a device runtime stores: "devices/<segment of the device id>" in
// the application-support folder.
QString deviceRuntimeStorageFolder(const QString &appSupport, const QString &deviceId);

// The folder name of a device id (base64url of its UTF-8, no padding). Throws
// ArgumentError("deviceId", "must be a canonical opaque ID") for an empty or untrimmed id.
QString deviceRuntimeStorageSegment(const QString &deviceId);

// K without a namespace; "K.<namespace>" with one.
QString deviceScopedPreferenceKey(const QString &baseKey, const std::optional<QString> &storageNamespace);

} // namespace qavi
