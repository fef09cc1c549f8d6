#pragma once

#include "core/async/scheduler.h"
#include "core/async/value_notifier.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <type_traits>

namespace qavi {

// A counter that rises once after the connection to the service came back, so that what failed to
// load while offline loads again. Starts at 0 and only increases. Lives for the process.
class ConnectivityRestoredEpoch final : public ValueNotifier<int> {
public:
    static constexpr Duration kSettleDelay = std::chrono::seconds(3);

    explicit ConnectivityRestoredEpoch(Scheduler &scheduler, QObject *parent = nullptr);

    // The connection was restored: the epoch rises 3 s after the last of a burst of signals.
    void signalRestored();

private:
    Scheduler &m_scheduler;
    Scheduler::Timer m_timer;
};

// Loads again after a reconnect what failed to load. The owner runs its load through run(); when
// that load fails, the next rise of the epoch calls `reload` (which starts a new load through
// run()); a load that succeeded is left alone. Destroying the object stops listening.
class RefetchAfterReconnect final : public QObject {
public:
    RefetchAfterReconnect(ConnectivityRestoredEpoch &epoch, std::function<void()> reload, QObject *parent = nullptr);

    // Awaits `work` and returns its value; a failure is passed on and arms the reload. A load that
    // fails after the epoch rose while it was under way reloads at once: that rise was the one it
    // waited for.
    template<typename T>
    Task<T> run(Task<T> work)
    {
        const auto build = beginBuild();
        QPointer<RefetchAfterReconnect> self(this);
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                if (self)
                    endBuild(build, false);
                co_return;
            } else {
                T value = co_await std::move(work);
                if (self)
                    endBuild(build, false);
                co_return value;
            }
        } catch (...) {
            if (self)
                endBuild(build, true);
            throw;
        }
    }

    bool reloadArmed() const { return m_failed; }

private:
    std::uint64_t beginBuild();
    void endBuild(std::uint64_t build, bool failed);
    void onEpochChanged();

    std::function<void()> m_reload;
    std::uint64_t m_build = 0;
    bool m_failed = false;
    bool m_loading = false;
    bool m_restoredWhileLoading = false;
};

} // namespace qavi
