/*
 * Reads and changes the launch-at-login registration through a platform channel and publishes the
 * result as one view value. The gateway turns the channel's loosely typed answers into domain
 * types; the controller adds immediate display, rollback and protection against late answers. load
 * has to succeed first, because refresh and setEnabled do nothing until a value without an
 * unavailability reason is there. Generation numbers decide which answer may be shown, and a weak
 * reference to m_life tells a resumed coroutine whether the controller still exists.
 */
#include "features/settings/data/os_autostart_controller.h"

namespace qavi {

namespace {
const QString kChannelTag = QStringLiteral("settings.autostart");
}

MethodChannelOsAutostartGateway::MethodChannelOsAutostartGateway(MethodChannelRegistry &registry)
    : m_channel(registry, channels::kOsAutostart.toString())
{
}

Task<OsAutostartCapability> MethodChannelOsAutostartGateway::capability()
{
    auto asking = m_channel.invokeMethod(QStringLiteral("status"));
    const QVariant answer = co_await std::move(asking);
    // Availability comes from the same "status" call as the registration; any answer other than
    // "unsupported" counts as available.
    if (answer.toString() == u"unsupported")
        co_return OsAutostartCapability{OsAutostartUnavailableReason::autostartFolderUnwritable};
    co_return OsAutostartCapability{};
}

Task<OsAutostartStatus> MethodChannelOsAutostartGateway::status()
{
    auto asking = m_channel.invokeMethod(QStringLiteral("status"));
    const QString answer = (co_await std::move(asking)).toString();
    if (answer == u"enabled")
        co_return OsAutostartStatus::enabled;
    if (answer == u"requiresApproval")
        co_return OsAutostartStatus::requiresApproval;
    // An unknown or empty answer is taken as not registered.
    co_return OsAutostartStatus::disabled;
}

Task<> MethodChannelOsAutostartGateway::setEnabled(bool enabled)
{
    try {
        auto setting = m_channel.invokeMethod(QStringLiteral("setEnabled"),
                                              QVariantMap{{QStringLiteral("enabled"), enabled}});
        co_await std::move(setting);
    } catch (const PlatformChannelError &error) {
        // The controller rolls back on this exception type alone, so a gateway has to report a
        // refusal with it.
        throw OsAutostartFailure(enabled, error.code() + u": " + error.message());
    }
}

Task<bool> MethodChannelOsAutostartGateway::openSystemLoginItems()
{
    auto opening = m_channel.invokeMethod(QStringLiteral("openLoginItems"));
    const QVariant answer = co_await std::move(opening);
    // The type is checked because QVariant would also convert other values, such as a non-empty
    // string, to true.
    co_return answer.typeId() == QMetaType::Bool && answer.toBool();
}

OsAutostartController::OsAutostartController(OsAutostartGateway *gateway, ScopedAppLogger logger)
    : m_gateway(gateway), m_logger(std::move(logger))
{
}

Task<> OsAutostartController::load()
{
    if (!m_gateway) {
        // Without a gateway the view still leaves the loading state, with a reason that makes
        // canAct false.
        m_view.set({false, OsAutostartState{{OsAutostartUnavailableReason::mobileHost}, OsAutostartStatus::disabled},
                     std::nullopt});
        co_return;
    }
    const std::weak_ptr<int> life = m_life;
    try {
        auto asking = m_gateway->capability();
        const OsAutostartCapability capability = co_await std::move(asking);
        OsAutostartStatus status = OsAutostartStatus::disabled;
        // The status is asked for only when the feature is available; otherwise it stays disabled.
        if (!capability.reason) {
            auto reading = m_gateway->status();
            status = co_await std::move(reading);
        }
        if (!life.expired())
            m_view.set({false, OsAutostartState{capability, status}, std::nullopt});
    } catch (...) {
        // Leaves an error without a value, so refresh and setEnabled remain inactive until another
        // load succeeds.
        if (!life.expired())
            m_view.set({false, std::nullopt, describeException(std::current_exception())});
    }
}

bool OsAutostartController::canAct() const
{
    return m_gateway && m_view.value().value && !m_view.value().value->capability.reason;
}

Task<std::optional<OsAutostartStatus>> OsAutostartController::readStatus(QString reason)
{
    try {
        auto reading = m_gateway->status();
        co_return co_await std::move(reading);
    } catch (...) {
        m_logger.warn(kChannelTag, u"could not read the OS autostart status (" + reason + u')',
                      describeException(std::current_exception()));
        // No value means "unknown", and each caller picks its own fallback.
        co_return std::nullopt;
    }
}

void OsAutostartController::publish(qint64 generation, const OsAutostartState &state)
{
    // If a change is generation 1 and a refresh then starts generation 2, a late answer to the
    // change is dropped here.
    if (generation == m_generation)
        m_view.set({false, state, std::nullopt});
}

Task<> OsAutostartController::refresh()
{
    if (!canAct())
        co_return;
    const qint64 generation = ++m_generation;
    const std::weak_ptr<int> life = m_life;
    auto reading = readStatus(QStringLiteral("refresh"));
    const auto status = co_await std::move(reading);
    // An unreadable status leaves the shown one as it is. The current value is taken after the
    // wait, so its capability is kept.
    if (!life.expired() && status && m_view.value().value)
        publish(generation, m_view.value().value->withStatus(*status));
}

Task<> OsAutostartController::setEnabled(bool enabled)
{
    if (!canAct())
        co_return;
    const qint64 generation = ++m_generation;
    const std::weak_ptr<int> life = m_life;
    // Copied before the optimistic value replaces it, as the rollback may need it.
    const OsAutostartState before = *m_view.value().value;
    const OsAutostartState optimistic =
        before.withStatus(enabled ? OsAutostartStatus::enabled : OsAutostartStatus::disabled);
    publish(generation, optimistic);
    // Kept outside the handler because C++ does not allow co_await inside a catch block, and the
    // rollback has to await a status read.
    std::exception_ptr refusal;
    try {
        auto setting = m_gateway->setEnabled(enabled);
        co_await std::move(setting);
    } catch (const OsAutostartFailure &) {
        refusal = std::current_exception();
    }
    if (refusal) {
        // The caller still learns of the refusal when the controller is gone; only the rollback is
        // skipped.
        if (life.expired())
            std::rethrow_exception(refusal);
        auto reading = readStatus(QStringLiteral("rollback"));
        const auto status = co_await std::move(reading);
        // The system's own report is preferred; the earlier state is used only when that cannot be
        // read.
        if (!life.expired())
            publish(generation, status ? before.withStatus(*status) : before);
        std::rethrow_exception(refusal);
    }
    if (life.expired())
        co_return;
    // Success does not prove the status: after enabling, the system may report requiresApproval,
    // which then replaces the optimistic enabled. If the read fails, the optimistic state stays.
    auto reading = readStatus(QStringLiteral("confirm"));
    const auto status = co_await std::move(reading);
    if (!life.expired())
        publish(generation, status ? before.withStatus(*status) : optimistic);
}

Task<bool> OsAutostartController::openSystemLoginItems()
{
    if (!m_gateway)
        co_return false;
    auto opening = m_gateway->openSystemLoginItems();
    co_return co_await std::move(opening);
}

} // namespace qavi
