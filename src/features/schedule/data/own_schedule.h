#pragma once

#include "core/async/async_value.h"
#include "core/async/promise.h"
#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/schedule/domain/device_schedule.h"
#include "features/schedule/domain/own_schedule_ports.h"

#include <QObject>

#include <memory>
#include <optional>

namespace qavi {

class OwnScheduleStore;
class ScheduleRepository;
class ScheduledChannelsPrefetcher;

// The paired device's own schedule for the rest of the app: the stored copy at once after start,
// then the service's copy whenever it is not older, stored, its channels' contexts prefetched and
// its audio handed to the pre-download. The schedule data of a previous identity is thrown away
// before anything is loaded under a new one.
class OwnSchedule final : public QObject {
    Q_OBJECT

public:
    using State = AsyncValue<std::optional<DeviceSchedule>>;

    // Borrows the identity, the repository and the audio port, which outlive this object. Shares
    // the three holders of the schedule's records with the purge of a previous identity, which
    // runs to its end when this object (and the scope that owns it) goes while the disk works.
    OwnSchedule(const ScheduleIdentitySource &identity, std::shared_ptr<OwnScheduleStore> store,
                std::shared_ptr<StationDayRecordsClearer> stationDays,
                std::shared_ptr<ScheduledChannelsPrefetcher> prefetcher, ScheduleRepository &repository,
                ScheduleAudioPredownloadPort &audio, ScopedAppLogger logger, QObject *parent = nullptr);
    ~OwnSchedule() override;

    const State &state() const { return m_state; }
    // The schedule in the state; none while loading, in error, or when there is none.
    std::optional<DeviceSchedule> current() const;

    // Loads for the current identity. The owner calls it at start and again whenever the device
    // token or the paired-device record settles on a new value; an older build in flight stops
    // publishing. Completes when this build's state is published.
    Task<> build();

    // Asks the service for the current copy. Calls while a refresh runs coalesce into one further
    // run, and every caller completes when the run it joined (and the runs after it) ends.
    Task<> refresh();

    // Completes when every schedule audio job queued so far has ended.
    Task<> whenAudioIdle() const { return m_audioChain.whenIdle(); }

Q_SIGNALS:
    void changed();

private:
    Task<> buildFor(quint64 generation);
    Task<> drainRefreshes(Promise<void> done);
    Task<> refreshOnce();
    bool matches(const ScheduleIdentity &identity) const;
    void publish(State state);
    // The purge of a previous identity's records; runs to its end whatever becomes of this object.
    Task<> clearAllRecords(bool includingChannelCache);
    void queueSync(DeviceSchedule schedule, ScheduleIdentity identity);
    void queueRelease();

    const ScheduleIdentitySource &m_identitySource;
    // Shared with a purge in flight, which may outlive this object.
    std::shared_ptr<OwnScheduleStore> m_store;
    std::shared_ptr<StationDayRecordsClearer> m_stationDays;
    std::shared_ptr<ScheduledChannelsPrefetcher> m_prefetcher;
    ScheduleRepository &m_repository;
    ScheduleAudioPredownloadPort &m_audio;
    ScopedAppLogger m_logger;

    State m_state = State::loading();
    quint64 m_buildGeneration = 0;
    std::optional<Future<void>> m_inFlightRefresh;
    bool m_refreshPending = false;
    quint64 m_requestSeq = 0;
    quint64 m_appliedSeq = 0;
    SerialChain m_audioChain;
    std::optional<ScheduleIdentity> m_identity;
};

} // namespace qavi
