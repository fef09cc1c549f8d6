/*
 * Guards the station day store for the paired device. Each operation first asks for the device id
 * and does nothing without one, then calls the store and turns an exception into a warning. The
 * store keys its data by that id, so a changed pairing leads to a different stored day.
 */
#include "features/station/data/station_playback_cache.h"

#include "features/station/domain/station_day_store.h"

#include <exception>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("station.playback");
} // namespace

StationPlaybackCache::StationPlaybackCache(StationDayStore &store, PairedDeviceId pairedDeviceId,
                                           ScopedAppLogger logger)
    : m_store(store), m_pairedDeviceId(std::move(pairedDeviceId)), m_logger(std::move(logger))
{
}

std::optional<QString> StationPlaybackCache::currentDeviceId() const
{
    // A missing callback, no id and an empty id all count as not paired.
    if (!m_pairedDeviceId)
        return std::nullopt;
    auto deviceId = m_pairedDeviceId();
    if (deviceId && deviceId->isEmpty())
        return std::nullopt;
    return deviceId;
}

std::optional<StationDay> StationPlaybackCache::cachedFor(const QString &stationId) const
{
    const auto deviceId = currentDeviceId();
    if (!deviceId)
        return std::nullopt;
    try {
        auto day = m_store.load(*deviceId);
        // A day of another station is reported as none but stays in the store.
        if (day && day->stationId == stationId)
            return day;
    } catch (...) {
        m_logger.warn(kTag, QStringLiteral("cached station chain read failed"),
                      describeException(std::current_exception()));
    }
    return std::nullopt;
}

Task<> StationPlaybackCache::persist(StationDay day)
{
    // Taken before the wait, so a pairing change during the save does not redirect it.
    const auto deviceId = currentDeviceId();
    if (!deviceId)
        co_return;
    // Copied: the logger is used after the wait, when this object may be gone.
    const ScopedAppLogger logger = m_logger;
    std::exception_ptr failure;
    try {
        auto save = m_store.save(*deviceId, std::move(day));
        co_await std::move(save);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger.warn(kTag, QStringLiteral("persisting the station chain failed"), describeException(failure));
}

// A caller that passes no station id removes whatever day is stored for the device.
Task<> StationPlaybackCache::clear(std::optional<QString> onlyStationId)
{
    const auto deviceId = currentDeviceId();
    if (!deviceId)
        co_return;
    // Copied for the same reason as in persist.
    const ScopedAppLogger logger = m_logger;
    std::exception_ptr failure;
    try {
        auto clearing = m_store.clear(*deviceId, std::move(onlyStationId));
        co_await std::move(clearing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger.warn(kTag, QStringLiteral("clearing the stopped chain failed"), describeException(failure));
}

} // namespace qavi
