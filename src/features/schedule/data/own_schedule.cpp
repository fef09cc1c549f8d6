#include "features/schedule/data/own_schedule.h"

#include "core/async/spawn.h"
#include "features/schedule/data/schedule_audio_plan.h"
#include "features/schedule/data/schedule_repository.h"
#include "features/schedule/data/scheduled_channels_prefetcher.h"
#include "features/schedule/domain/own_schedule_store.h"

#include <QPointer>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("schedule.ownSchedule");

// Each clear is attempted whatever became of the one before; the first failure is passed on once
// all were tried. Holds what it clears, so that it runs to its end when the pairing's end tears
// the scope down while the disk work is awaited. Without a channel cache (a new identity under the
// same pairing), that record stays.
Task<> purgeRecords(std::shared_ptr<OwnScheduleStore> schedules, std::shared_ptr<StationDayRecordsClearer> stationDays,
                    std::shared_ptr<ScheduledChannelsPrefetcher> channelCache)
{
    std::exception_ptr failure;
    try {
        auto clearing = schedules->clearAll();
        co_await std::move(clearing);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        auto clearing = stationDays->clearAll();
        co_await std::move(clearing);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (channelCache) {
        try {
            auto clearing = channelCache->clear();
            co_await std::move(clearing);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

OwnSchedule::OwnSchedule(const ScheduleIdentitySource &identity, std::shared_ptr<OwnScheduleStore> store,
                         std::shared_ptr<StationDayRecordsClearer> stationDays,
                         std::shared_ptr<ScheduledChannelsPrefetcher> prefetcher, ScheduleRepository &repository,
                         ScheduleAudioPredownloadPort &audio, ScopedAppLogger logger, QObject *parent)
    : QObject(parent), m_identitySource(identity), m_store(std::move(store)), m_stationDays(std::move(stationDays)),
      m_prefetcher(std::move(prefetcher)), m_repository(repository), m_audio(audio), m_logger(std::move(logger))
{
}

OwnSchedule::~OwnSchedule() = default;

std::optional<DeviceSchedule> OwnSchedule::current() const
{
    if (!m_state.hasData())
        return std::nullopt;
    return *m_state.valueOrPrevious();
}

void OwnSchedule::publish(State state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    Q_EMIT changed();
}

bool OwnSchedule::matches(const ScheduleIdentity &identity) const
{
    return m_identitySource.currentIdentity() == identity;
}

Task<> OwnSchedule::build()
{
    const auto generation = ++m_buildGeneration;
    publish(State::loading(m_state.hasData() ? std::optional<std::optional<DeviceSchedule>>(current()) : std::nullopt));
    return buildFor(generation);
}

Task<> OwnSchedule::clearAllRecords(bool includingChannelCache)
{
    return purgeRecords(m_store, m_stationDays, includingChannelCache ? m_prefetcher : nullptr);
}

Task<> OwnSchedule::buildFor(quint64 generation)
{
    QPointer<OwnSchedule> self(this);
    try {
        const auto identity = m_identitySource.currentIdentity();
        if (!identity && !m_identitySource.isSettled()) {
            // The credentials are still being read (a paired player's start): stay loading; their
            // change builds again. Clearing here wiped the stored schedule and the channels' cache
            // on every start, so an offline start had nothing to play.
            co_return;
        }
        if (!identity) {
            // No token or no pairing: nothing of a previous identity may survive. The hold on the
            // cached tracks is let go first: the clearing waits for the disk, and the scope may be
            // gone once it is done (the clearing itself runs to its end all the same).
            queueRelease();
            auto cleared = clearAllRecords(true);
            co_await std::move(cleared);
            if (!self)
                co_return;
            m_identity.reset();
            if (generation == m_buildGeneration)
                publish(State::data(std::nullopt));
            co_return;
        }
        if (m_identity && *m_identity != *identity) {
            queueRelease();
            auto cleared = clearAllRecords(false);
            co_await std::move(cleared);
            if (!self)
                co_return;
        }
        m_identity = identity;
        auto load = m_store->load(identity->deviceId);
        const auto stored = co_await std::move(load);
        if (!self || generation != m_buildGeneration)
            co_return;
        if (!matches(*identity)) {
            publish(State::data(std::nullopt));
            co_return;
        }
        if (stored)
            queueSync(*stored, *identity);
        // Published before the refresh starts: a refresh that ends at once must not be overwritten.
        publish(State::data(stored));
        spawn(refresh(), kTag);
    } catch (...) {
        if (self && generation == m_buildGeneration)
            publish(State::error(describeException(std::current_exception())));
    }
}

Task<> OwnSchedule::refresh()
{
    m_refreshPending = true;
    std::optional<Future<void>> joined = m_inFlightRefresh;
    if (!joined) {
        // Stored before the loop starts, so that a loop that ends at once is seen to have ended.
        Promise<void> done;
        joined = done.future();
        m_inFlightRefresh = joined;
        spawn(drainRefreshes(std::move(done)), kTag);
    }
    co_await *joined;
}

Task<> OwnSchedule::drainRefreshes(Promise<void> done)
{
    QPointer<OwnSchedule> self(this);
    while (self && m_refreshPending) {
        m_refreshPending = false;
        auto run = refreshOnce();
        co_await std::move(run);
    }
    if (self)
        m_inFlightRefresh.reset();
    done.setValue();
}

Task<> OwnSchedule::refreshOnce()
{
    QPointer<OwnSchedule> self(this);
    try {
        const auto identity = m_identitySource.currentIdentity();
        if (!identity || identity->deviceId.isEmpty())
            co_return;
        const quint64 n = ++m_requestSeq;
        if (!matches(*identity))
            co_return;
        auto get = m_repository.getSchedule(identity->deviceId);
        const DeviceSchedule server = co_await std::move(get);
        if (!self || !matches(*identity) || n < m_appliedSeq)
            co_return;
        // A copy saved from this device a moment ago may be newer than the service's answer.
        if (const auto held = current(); held && held->version > server.version)
            co_return;
        auto load = m_store->load(identity->deviceId);
        const auto stored = co_await std::move(load);
        if (!self || !matches(*identity))
            co_return;
        if (stored && stored->version > server.version)
            co_return;
        auto save = m_store->save(identity->deviceId, server);
        co_await std::move(save);
        if (!self || !matches(*identity) || n < m_appliedSeq)
            co_return;
        m_appliedSeq = n;
        publish(State::data(server));
        auto prefetch = m_prefetcher->refresh(scheduledChannelIds(server));
        co_await std::move(prefetch);
        if (!self || !matches(*identity))
            co_return;
        queueSync(server, *identity);
    } catch (...) {
        if (self)
            m_logger.warn(kTag, QStringLiteral("own schedule refresh failed; keeping the last known copy"),
                          describeException(std::current_exception()));
    }
}

void OwnSchedule::queueSync(DeviceSchedule schedule, ScheduleIdentity identity)
{
    QPointer<OwnSchedule> self(this);
    auto job = m_audioChain.run([self, schedule, identity]() -> Task<> {
        if (!self)
            co_return;
        try {
            const auto demand = resolveScheduleAudioDemand(schedule, *self->m_prefetcher);
            if (!self->matches(identity))
                co_return;
            auto sync = self->m_audio.sync(demand);
            co_await std::move(sync);
        } catch (...) {
            if (self)
                self->m_logger.warn(kTag, QStringLiteral("schedule audio sync skipped"),
                                    describeException(std::current_exception()));
        }
    });
    spawn(std::move(job), kTag);
}

void OwnSchedule::queueRelease()
{
    QPointer<OwnSchedule> self(this);
    auto job = m_audioChain.run([self]() -> Task<> {
        if (!self)
            co_return;
        try {
            auto release = self->m_audio.release();
            co_await std::move(release);
        } catch (...) {
            if (self)
                self->m_logger.warn(kTag, QStringLiteral("schedule audio release skipped"),
                                    describeException(std::current_exception()));
        }
    });
    spawn(std::move(job), kTag);
}

} // namespace qavi
