#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "core/storage/serialized_storage_mutation.h"
#include "features/player/domain/playback_context.h"
#include "features/schedule/data/schedule_audio_plan.h"
#include "features/schedule/domain/device_schedule.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace qavi {

class ChannelPlaybackDatasource;
class PreferencesStore;

// Keeps one stored playback context per scheduled channel, refreshed from the channel service on
// every applied schedule, so that a scheduled channel can start without waiting for the network.
class ScheduledChannelsPrefetcher {
public:
    // Borrows the preferences and the channel source, which outlive it. `runtimeNamespace` is the
    // device runtime's storage namespace (none in the single-device mode).
    ScheduledChannelsPrefetcher(PreferencesStore &preferences, ChannelPlaybackDatasource &channels,
                                ScopedAppLogger logger, std::optional<QString> runtimeNamespace = std::nullopt);

    const QString &storageKey() const { return m_key; }

    // The stored context of one channel; reads the whole record, outside the chain.
    std::optional<PlaybackContext> cachedContext(const QString &channelId) const;
    // One chain step: rebuilds the record for exactly these channels (empty ids skipped), each
    // fetched in turn; a channel that fails to fetch keeps its previous context, if any.
    Task<> refresh(QStringList channelIds);
    // One chain step: removes the record. Runs also after close().
    Task<> clear();

    // The channel source is about to go with its scope, while a purge may still hold this object:
    // a refresh in flight stops at its next step and writes nothing, and later ones do nothing.
    void close() { m_closed = true; }

private:
    PreferencesStore &m_preferences;
    ChannelPlaybackDatasource &m_channels;
    ScopedAppLogger m_logger;
    QString m_key;
    SerializedStorageMutation m_mutations;
    bool m_closed = false;
    // A step suspended on the service, or queued behind one, may resume after this object is gone.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

// The non-empty channel ids of the entries, in entry order and without repeats.
QStringList scheduledChannelIds(const DeviceSchedule &schedule);

// The cached contexts of the schedule's channels in the order the schedule first names them;
// channels without a cached context are left out; a disabled schedule demands nothing.
ScheduleAudioDemand resolveScheduleAudioDemand(const DeviceSchedule &schedule, const ScheduledChannelsPrefetcher &prefetcher);

} // namespace qavi
