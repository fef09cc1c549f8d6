/*
 * Keeps a stored record of playback contexts in step with the scheduled channels and answers audio
 * demand from it. Refresh and clear run as steps of one mutation chain, while lookups read the
 * stored record directly and so see the last completed write. A refresh collects its results in
 * memory and writes once at the end, so stopping midway leaves the earlier record whole.
 */
#include "features/schedule/data/scheduled_channels_prefetcher.h"

#include "core/storage/preferences_store.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/schedule/data/scheduled_channels_record.h"

namespace qavi {

namespace {
const QString kTag = QStringLiteral("schedule.prefetcher");
} // namespace

ScheduledChannelsPrefetcher::ScheduledChannelsPrefetcher(PreferencesStore &preferences,
                                                         ChannelPlaybackDatasource &channels, ScopedAppLogger logger,
                                                         std::optional<QString> runtimeNamespace)
    : m_preferences(preferences), m_channels(channels), m_logger(std::move(logger)),
      m_key(ScheduledChannelsRecord::storageKey(runtimeNamespace))
{
}

std::optional<PlaybackContext> ScheduledChannelsPrefetcher::cachedContext(const QString &channelId) const
{
    const auto contexts = ScheduledChannelsRecord::readAll(m_preferences, m_key, m_logger);
    const auto it = contexts.constFind(channelId);
    if (it == contexts.cend())
        return std::nullopt;
    return *it;
}

Task<> ScheduledChannelsPrefetcher::refresh(QStringList channelIds)
{
    return m_mutations.run([this, channelIds, life = std::weak_ptr<int>(m_life)]() -> Task<> {
        // The lifetime test must come first: m_closed is read through `this`, which is invalid
        // once the object is gone. For the same reason the test is repeated after each await
        // before a member is used.
        const auto gone = [this, &life] { return life.expired() || m_closed; };
        if (gone())
            co_return;
        // Read inside the step, not when refresh() is called, so that it reflects the chain steps
        // that ran before.
        const auto prior = ScheduledChannelsRecord::readAll(m_preferences, m_key, m_logger);
        ScheduledChannelsRecord::Contexts fresh;
        for (const auto &channelId : channelIds) {
            // A repeated id is skipped once it has a context; one that failed and had no earlier
            // context is tried again.
            if (channelId.isEmpty() || fresh.contains(channelId))
                continue;
            std::exception_ptr failure;
            try {
                auto fetch = m_channels.fetchContext(channelId);
                auto context = co_await std::move(fetch);
                if (gone())
                    co_return;
                fresh.insert(channelId, std::move(context));
            } catch (...) {
                // Held instead of handled here, so that the lifetime test below runs before the
                // logger, a member, is touched.
                failure = std::current_exception();
            }
            if (gone())
                co_return;
            if (failure) {
                m_logger.warn(kTag, u"schedule: prefetch failed for channel " + channelId + u" (keeping prior cache)",
                              describeException(failure));
                if (const auto it = prior.constFind(channelId); it != prior.cend())
                    fresh.insert(channelId, *it);
            }
        }
        // Replaces the whole record, so channels missing from the list drop out; an empty list
        // stores a record without channels. Nothing suspends between the last lifetime test and
        // this write.
        ScheduledChannelsRecord::writeAll(m_preferences, m_key, fresh);
    });
}

Task<> ScheduledChannelsPrefetcher::clear()
{
    return m_mutations.run([this, life = std::weak_ptr<int>(m_life)]() -> Task<> {
        if (!life.expired())
            m_preferences.remove(m_key);
        co_return;
    });
}

QStringList scheduledChannelIds(const DeviceSchedule &schedule)
{
    QStringList ids;
    for (const auto &entry : schedule.entries) {
        // Entries naming channels a, empty, b, a give the list a, b.
        if (!entry.channelId.isEmpty() && !ids.contains(entry.channelId))
            ids.push_back(entry.channelId);
    }
    return ids;
}

ScheduleAudioDemand resolveScheduleAudioDemand(const DeviceSchedule &schedule, const ScheduledChannelsPrefetcher &prefetcher)
{
    if (!schedule.enabled)
        return ScheduleAudioDemand::none();
    ScheduleAudioDemand demand;
    for (const auto &channelId : scheduledChannelIds(schedule)) {
        // Each lookup decodes the whole record again, so the cost grows with the number of
        // distinct channels.
        if (auto context = prefetcher.cachedContext(channelId))
            demand.contexts.push_back(std::move(*context));
    }
    return demand;
}

} // namespace qavi
