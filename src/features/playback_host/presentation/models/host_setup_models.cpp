/*
 * Gives the setup models their behaviour: finding a location by id, deciding which player may use
 * an output, and turning a failure kind into text. Each kind has two forms, a fixed name that goes
 * into the exception's message and a sentence in English and Vietnamese for the user. Both
 * switches list the kinds without a default, so a new kind needs a case in each or it is reported
 * as unknown.
 */
#include "features/playback_host/presentation/models/host_setup_models.h"

#include "l10n/app_localizations.h"

namespace qavi {

// Returns a copy of the first option whose id matches exactly, so the result stays usable after
// the authorization is gone. An unknown id gives none.
std::optional<HostLocationOption> HostAuthorization::location(QStringView locationId) const
{
    for (const HostLocationOption &option : locations) {
        if (option.locationId == locationId)
            return option;
    }
    return std::nullopt;
}

// An output without an owner is open to everyone, including a player not set up yet. One owned by
// "a" is available to "a", but not to "b" and not when no id is given.
bool HostAudioEndpoint::availableTo(const std::optional<QString> &deviceId) const
{
    if (!ownerDeviceId)
        return true;
    return deviceId && *deviceId == *ownerDeviceId;
}

QString hostPresentationFailureKindName(HostPresentationFailureKind kind)
{
    switch (kind) {
    case HostPresentationFailureKind::authenticationDenied:
        return QStringLiteral("authenticationDenied");
    case HostPresentationFailureKind::networkUnavailable:
        return QStringLiteral("networkUnavailable");
    case HostPresentationFailureKind::rateLimited:
        return QStringLiteral("rateLimited");
    case HostPresentationFailureKind::quotaExceeded:
        return QStringLiteral("quotaExceeded");
    case HostPresentationFailureKind::outputUnavailable:
        return QStringLiteral("outputUnavailable");
    case HostPresentationFailureKind::recoveryRequired:
        return QStringLiteral("recoveryRequired");
    case HostPresentationFailureKind::customerMismatch:
        return QStringLiteral("customerMismatch");
    case HostPresentationFailureKind::unsupported:
        return QStringLiteral("unsupported");
    case HostPresentationFailureKind::unknown:
        return QStringLiteral("unknown");
    }
    // Reached only by a value that matches no case; the function still has to return a name.
    return QStringLiteral("unknown");
}

QString hostPresentationFailureText(const AppLocalizations &l10n, HostPresentationFailureKind kind)
{
    switch (kind) {
    case HostPresentationFailureKind::authenticationDenied:
        return l10n.pick(u"Sign-in was denied. Check the account and its setup permission.",
                         u"Đăng nhập bị từ chối. Kiểm tra tài khoản và quyền thiết lập.");
    case HostPresentationFailureKind::networkUnavailable:
        return l10n.pick(u"Network error. Nothing was changed.", u"Lỗi mạng. Không có gì thay đổi.");
    case HostPresentationFailureKind::rateLimited:
        return l10n.pick(u"Too many setup attempts. Wait up to 10 minutes, then try again.",
                         u"Quá nhiều lần thử thiết lập. Hãy chờ tối đa 10 phút rồi thử lại.");
    case HostPresentationFailureKind::quotaExceeded:
        return l10n.pick(u"This zone is full. Choose another zone, or remove a player first.",
                         u"Khu vực này đã đầy. Hãy chọn khu vực khác hoặc xóa bớt một bộ phát.");
    case HostPresentationFailureKind::outputUnavailable:
        return l10n.pick(u"That output is gone or in use. Choose another one.",
                         u"Ngõ ra đó không còn hoặc đang được dùng. Hãy chọn ngõ ra khác.");
    case HostPresentationFailureKind::recoveryRequired:
        return l10n.pick(u"Finish the unfinished setup first.", u"Hãy hoàn tất lần thiết lập còn dở trước.");
    case HostPresentationFailureKind::customerMismatch:
        return l10n.pick(u"This account belongs to a different customer. Existing players were not changed.",
                         u"Tài khoản này thuộc khách hàng khác. Các bộ phát hiện có không bị thay đổi.");
    case HostPresentationFailureKind::unsupported:
        return l10n.pick(u"This server cannot complete this setup. Contact support.",
                         u"Máy chủ không thực hiện được thiết lập này. Hãy liên hệ hỗ trợ.");
    // Leaves the switch to share the general message below with any value that matches no case.
    case HostPresentationFailureKind::unknown:
        break;
    }
    return l10n.pick(u"Setup failed. Try again, or contact support if it keeps failing.",
                     u"Thiết lập thất bại. Hãy thử lại, hoặc liên hệ hỗ trợ nếu vẫn lỗi.");
}

// For `rateLimited`, what() reads "HostPresentationFailure(rateLimited)". The text names only the
// kind; the cause is kept beside it as an exception pointer, so its details do not show up in the
// message.
HostPresentationFailure::HostPresentationFailure(HostPresentationFailureKind kind, std::exception_ptr cause)
    : std::runtime_error(QString(u"HostPresentationFailure(" + hostPresentationFailureKindName(kind) + u')').toStdString()),
      m_kind(kind),
      m_cause(std::move(cause))
{
}

} // namespace qavi
