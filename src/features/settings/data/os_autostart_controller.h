#pragma once

#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "core/platform/method_channel.h"
#include "features/settings/domain/os_autostart.h"

#include <memory>
#include <optional>

namespace qavi {

// Launch at login over the platform channel "co.qavi.music/os_autostart".
class MethodChannelOsAutostartGateway final : public OsAutostartGateway {
public:
    // Borrows the registry, which outlives the gateway.
    explicit MethodChannelOsAutostartGateway(MethodChannelRegistry &registry);

    Task<OsAutostartCapability> capability() override;
    Task<OsAutostartStatus> status() override;
    Task<> setEnabled(bool enabled) override;
    Task<bool> openSystemLoginItems() override;

private:
    MethodChannel m_channel;
};

// What the settings card shows: loading until the first read, then a value (or, when that read
// failed, an error without a value).
struct OsAutostartView {
    bool loading = true;
    std::optional<OsAutostartState> value;
    std::optional<QString> error;
    bool operator==(const OsAutostartView &) const = default;
};

// Holds the capability and the registration status. Each refresh or change starts a generation;
// only the newest generation's answer is shown. A change shows at once and is rolled back to what
// the system reports when it refuses.
class OsAutostartController {
public:
    // Borrows the gateway (none: the platform offers no launch at login).
    OsAutostartController(OsAutostartGateway *gateway, ScopedAppLogger logger);
    OsAutostartController(const OsAutostartController &) = delete;
    OsAutostartController &operator=(const OsAutostartController &) = delete;

    const ValueNotifier<OsAutostartView> &view() const { return m_view; }

    Task<> load();
    Task<> refresh();
    // Fails with OsAutostartFailure when the system refuses (after rolling back).
    Task<> setEnabled(bool enabled);
    Task<bool> openSystemLoginItems();

private:
    bool canAct() const;
    Task<std::optional<OsAutostartStatus>> readStatus(QString reason);
    void publish(qint64 generation, const OsAutostartState &state);

    OsAutostartGateway *m_gateway;
    ScopedAppLogger m_logger;
    ValueNotifier<OsAutostartView> m_view;
    qint64 m_generation = 0;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
