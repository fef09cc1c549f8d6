/*
 * Gives per-device code its logger, identity, storage folders and preference keys. A scope is made
 * by one of two factories: the single-device one leaves namespace and identity empty, the other
 * takes both from the device's identity. The scope's path and key methods pass the optional
 * namespace on to free functions, which fall back to the plain, unscoped location when it is
 * empty.
 */
#include "features/playback_host/runtime/device_runtime_scope.h"

#include "core/utils/argument_error.h"
#include "core/utils/opaque_id.h"

namespace qavi {

DeviceRuntimeScope::DeviceRuntimeScope(std::shared_ptr<AppLogger> ownedLogger, ScopedAppLogger logger,
                                       std::optional<QString> storageNamespace,
                                       std::optional<DeviceRuntimeIdentity> identity,
                                       DeviceRuntimeStartReason startReason)
    : m_ownedLogger(std::move(ownedLogger)), m_logger(std::move(logger)), m_namespace(std::move(storageNamespace)),
      m_identity(std::move(identity)), m_startReason(startReason)
{
}

DeviceRuntimeScope DeviceRuntimeScope::singleDevice(AppLogger *logger)
{
    // Stays null when the caller brings a logger; otherwise the scope and its copies keep the
    // private one alive.
    std::shared_ptr<AppLogger> owned;
    if (!logger) {
        owned = std::make_shared<AppLogger>(singleDeviceProcessProvenance());
        logger = owned.get();
    }
    return DeviceRuntimeScope(owned, logger->scoped(singleDeviceProcessProvenance()), std::nullopt, std::nullopt,
                              DeviceRuntimeStartReason::coldStart);
}

DeviceRuntimeScope DeviceRuntimeScope::forDevice(AppLogger &logger, DeviceRuntimeIdentity identity,
                                                 DeviceRuntimeStartReason startReason)
{
    auto scoped = logger.scoped(LogProvenance::device(identity.hostId, identity.deviceId));
    // Copied before the call below, because the identity is moved in the same argument list and
    // arguments have no fixed order of evaluation.
    auto ns = identity.deviceId;
    return DeviceRuntimeScope(nullptr, std::move(scoped), std::move(ns), std::move(identity), startReason);
}

const DeviceRuntimeIdentity &DeviceRuntimeScope::identity() const
{
    if (!m_identity)
        throw StateError(QStringLiteral("DeviceRuntimeIdentity is only available inside a Device runtime"));
    return *m_identity;
}

QString DeviceRuntimeScope::storageDirectory(const QString &appSupport, const QString &child) const
{
    return deviceRuntimeStorageDirectoryForNamespace(appSupport, m_namespace, child);
}

QString DeviceRuntimeScope::preferenceKey(const QString &baseKey) const
{
    return deviceScopedPreferenceKey(baseKey, m_namespace);
}

QString deviceRuntimeStorageDirectoryForNamespace(const QString &appSupport, const std::optional<QString> &storageNamespace,
                                                  const QString &child)
{
    // Checked ahead of both branches, so that a child such as ".." is refused with and without a
    // namespace.
    if (!isSafePathSegment(child))
        throw ArgumentError(QStringLiteral("child"), QStringLiteral("must be one safe path segment"));
    if (!storageNamespace)
        return appSupport % u'/' % child;
    // With "/data", namespace "ab" and child "queue" this gives "/data/devices/YWI/queue".
    return deviceRuntimeStorageFolder(appSupport, *storageNamespace) % u'/' % child;
}

QString deviceRuntimeStorageFolder(const QString &appSupport, const QString &deviceId)
{
    return appSupport % u"/devices/" % deviceRuntimeStorageSegment(deviceId);
}

QString deviceRuntimeStorageSegment(const QString &deviceId)
{
    return opaqueIdPathSegment(deviceId);
}

QString deviceScopedPreferenceKey(const QString &baseKey, const std::optional<QString> &storageNamespace)
{
    if (!storageNamespace)
        return baseKey;
    // The namespace goes in as it is, unlike in folder names: "volume" for "ab" becomes
    // "volume.ab".
    return baseKey % u'.' % *storageNamespace;
}

} // namespace qavi
