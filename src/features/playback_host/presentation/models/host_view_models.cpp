/*
 * Derives what the host screens show for a player and for the host as a whole.
 * HostDeviceView::status() folds the removal flag, runtime view and output state into one status,
 * and hasProblem(), canTogglePlayback() and the snapshot's problemCount() all build on it. The
 * text functions take such a status and pick its label or the reason its control is disabled. A
 * change to the order of checks in status() therefore reaches the counts, the controls and the
 * wording together.
 */
#include "features/playback_host/presentation/models/host_view_models.h"

#include "core/platform/platform_identity.h"
#include "l10n/app_localizations.h"

#include <algorithm>

namespace qavi {

QString hostRecoveryRetryName(HostRecoveryRetry retry)
{
    switch (retry) {
    case HostRecoveryRetry::refused:
        return QStringLiteral("refused");
    case HostRecoveryRetry::unreachable:
        return QStringLiteral("unreachable");
    case HostRecoveryRetry::outputMissing:
        return QStringLiteral("outputMissing");
    // Leaves the switch for the shared return below, so a value outside the enumerators also reads
    // as "failed".
    case HostRecoveryRetry::failed:
        break;
    }
    return QStringLiteral("failed");
}

bool concernsOutput(DeviceStartupSkipReason reason)
{
    // The first four reasons lie in the binding, the route or the output itself; the other three
    // stay as they are whatever output is chosen. A new reason must be placed in one of the
    // groups, or it counts as not concerning the output.
    switch (reason) {
    case DeviceStartupSkipReason::noBinding:
    case DeviceStartupSkipReason::routeMissing:
    case DeviceStartupSkipReason::outputAbsent:
    case DeviceStartupSkipReason::generationMismatch:
        return true;
    case DeviceStartupSkipReason::pendingRemoval:
    case DeviceStartupSkipReason::notSelectedInSingleMode:
    case DeviceStartupSkipReason::startupIncomplete:
        return false;
    }
    return false;
}

HostDeviceStatus HostDeviceView::status() const
{
    // The order of these checks is the priority of the statuses. A pending removal hides all else:
    // a player that is still running with its output present reads revokePending, not playing.
    if (pendingRemoval)
        return HostDeviceStatus::revokePending;
    if (std::holds_alternative<DeviceRuntimeRevokedView>(runtime))
        return HostDeviceStatus::revoked;
    // The output is judged before the rest of the runtime, so a failed runtime whose output is
    // missing reads outputMissing, not faulted. Only a present output lets the runtime decide
    // below.
    switch (output) {
    case HostDeviceOutput::unbound:
        return HostDeviceStatus::pendingOutput;
    case HostDeviceOutput::missing:
        return HostDeviceStatus::outputMissing;
    case HostDeviceOutput::returned:
        return HostDeviceStatus::outputReturned;
    case HostDeviceOutput::present:
        break;
    }
    // Reached only with a present output; a stopped player without a binding has already returned
    // pendingOutput.
    if (std::holds_alternative<DeviceRuntimeStoppedView>(runtime) || std::holds_alternative<DeviceRuntimeStoppingView>(runtime))
        return HostDeviceStatus::revoked;
    if (std::holds_alternative<DeviceRuntimeFailedView>(runtime))
        return HostDeviceStatus::faulted;
    // The playing flag counts only here, so a flag left set on a player that is not running cannot
    // make its status playing.
    if (std::holds_alternative<DeviceRuntimeRunningView>(runtime))
        return playing ? HostDeviceStatus::playing : HostDeviceStatus::ready;
    return HostDeviceStatus::pendingOutput; // not started or starting
}

bool HostDeviceView::hasProblem() const
{
    const HostDeviceStatus s = status();
    // outputReturned counts as a problem although canTogglePlayback() accepts it: such a player
    // still calls for attention but can be started.
    return s != HostDeviceStatus::ready && s != HostDeviceStatus::playing;
}

bool HostDeviceView::canTogglePlayback() const
{
    const HostDeviceStatus s = status();
    return s == HostDeviceStatus::ready || s == HostDeviceStatus::playing || s == HostDeviceStatus::outputReturned;
}

// The lists and strings are taken by value and moved in, so the snapshot keeps its own copy and
// later changes to the caller's data do not reach it.
HostPresentationSnapshot::HostPresentationSnapshot(HostSurface surface, QString computerName,
                                                   std::optional<QString> customerName,
                                                   std::optional<UsageMode> usageMode, QList<HostDeviceView> devices,
                                                   QList<HostZoneQuota> zoneQuotas, bool zoneQuotasStale,
                                                   std::optional<QString> selectedDeviceId)
    : m_surface(std::move(surface)),
      m_computerName(std::move(computerName)),
      m_customerName(std::move(customerName)),
      m_appVersion(QString::fromLatin1(platform::kAppVersion)),
      m_usageMode(usageMode),
      m_devices(std::move(devices)),
      m_zoneQuotas(std::move(zoneQuotas)),
      m_zoneQuotasStale(zoneQuotasStale),
      m_selectedDeviceId(std::move(selectedDeviceId))
{
}

const HostDeviceView *HostPresentationSnapshot::device(QStringView deviceId) const
{
    for (const HostDeviceView &row : m_devices) {
        // The pointer leads into this snapshot's own list and is valid only while the snapshot
        // lives. Keep a snapshot returned by value in a variable before using a row from it.
        if (row.deviceId == deviceId)
            return &row;
    }
    return nullptr;
}

int HostPresentationSnapshot::problemCount() const
{
    return int(std::count_if(m_devices.cbegin(), m_devices.cend(), [](const HostDeviceView &row) { return row.hasProblem(); }));
}

int HostPresentationSnapshot::playingCount() const
{
    // Counts the raw flag, not the status, so the two counts can overlap: one row with playing set
    // and its output missing adds 1 here and 1 to problemCount().
    return int(std::count_if(m_devices.cbegin(), m_devices.cend(), [](const HostDeviceView &row) { return row.playing; }));
}

QString hostDeviceStatusLabel(const AppLocalizations &l10n, HostDeviceStatus status)
{
    // Each status carries its English and Vietnamese text side by side, so a new status needs
    // both. A value outside the enumerators gives an empty label.
    switch (status) {
    case HostDeviceStatus::ready:
        return l10n.pick(u"Ready", u"Sẵn sàng");
    case HostDeviceStatus::playing:
        return l10n.pick(u"Playing", u"Đang phát");
    case HostDeviceStatus::outputMissing:
        return l10n.pick(u"Output lost", u"Mất ngõ ra");
    case HostDeviceStatus::outputReturned:
        return l10n.pick(u"Output returned", u"Ngõ ra đã trở lại");
    case HostDeviceStatus::pendingOutput:
        return l10n.pick(u"Registered, output incomplete", u"Đã đăng ký, chưa xong ngõ ra");
    case HostDeviceStatus::revoked:
        return l10n.pick(u"Player revoked", u"Bộ phát đã bị thu hồi");
    case HostDeviceStatus::revokePending:
        return l10n.pick(u"Removal pending", u"Đang chờ thu hồi");
    case HostDeviceStatus::faulted:
        return l10n.pick(u"Player error", u"Lỗi bộ phát");
    }
    return {};
}

QString hostDeviceDisabledReason(const AppLocalizations &l10n, HostDeviceStatus status)
{
    switch (status) {
    case HostDeviceStatus::outputMissing:
        return l10n.pick(u"Reconnect or change this player's output first.",
                         u"Hãy kết nối lại hoặc đổi ngõ ra của bộ phát này trước.");
    case HostDeviceStatus::pendingOutput:
        return l10n.pick(u"Finish output setup before starting.", u"Hoàn tất thiết lập ngõ ra trước khi bắt đầu.");
    case HostDeviceStatus::revoked:
        return l10n.pick(u"This player has been revoked.", u"Bộ phát này đã bị thu hồi.");
    case HostDeviceStatus::revokePending:
        return l10n.pick(u"Wait for removal confirmation before using this player.",
                         u"Chờ xác nhận thu hồi trước khi sử dụng bộ phát này.");
    case HostDeviceStatus::faulted:
        return l10n.pick(u"Try again; if it keeps failing, remove this player and add it again.",
                         u"Thử lại; nếu vẫn lỗi, hãy xóa bộ phát này rồi thêm lại.");
    // These are exactly the statuses canTogglePlayback() accepts, so they have no reason of their
    // own and get the general text below. Keep the two lists in step when a status is added.
    case HostDeviceStatus::ready:
    case HostDeviceStatus::playing:
    case HostDeviceStatus::outputReturned:
        break;
    }
    return l10n.pick(u"Not available yet", u"Chưa khả dụng");
}

} // namespace qavi
