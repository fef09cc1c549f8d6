/*
 * Answers a staff account's calls from state held in memory. Login and refresh mint token pairs,
 * and the account calls accept a request only while its bearer token is in the valid set that
 * minting fills. The branch, zone and device handlers check the token first, then give a scripted
 * answer if one is waiting, and otherwise build their own from the public fields. Those fields are
 * read at each request, so a change made by a test shows in the next answer.
 */
#include "support/fake_connect_service_accounts.h"

#include "qavi/music/v1/auth.pb.h"
#include "qavi/music/v1/customer.pb.h"
#include "qavi/music/v1/device.pb.h"

namespace qavi::test {

using namespace music::v1;

namespace {

template<typename Message>
bool parse(const RecordedRequest &request, Message &message)
{
    // Held in a local, so the pointer and the size come from the same array and it lives through
    // the parse.
    const QByteArray body = request.message();
    return message.ParseFromArray(body.constData(), int(body.size()));
}

QString text(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}

FakeReply unauthenticated()
{
    return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("invalid token"));
}

} // namespace

FakeAccountService::FakeAccountService(FakeConnectService &service) : m_service(service)
{
    // Responders run before queued and default answers, so enqueue() on the service has no effect
    // for these paths; scriptNext() does that job. Each lambda holds this object's address, so the
    // object must stay in place while requests can arrive.
    m_service.setResponder(kLoginPath, [this](const RecordedRequest &request) { return login(request); });
    m_service.setResponder(kRefreshPath, [this](const RecordedRequest &request) { return refresh(request); });
    m_service.setResponder(kGetCustomerPath, [this](const RecordedRequest &request) { return getCustomer(request); });
    m_service.setResponder(kListBranchesPath, [this](const RecordedRequest &request) { return listBranches(request); });
    m_service.setResponder(kListZonesPath, [this](const RecordedRequest &request) { return listZones(request); });
    m_service.setResponder(kListDevicesPath, [this](const RecordedRequest &request) { return listDevices(request); });
    m_service.setResponder(kRevokeDevicePath, [this](const RecordedRequest &request) { return revokeDevice(request); });
}

std::optional<FakeReply> FakeAccountService::takeScripted(const QString &path)
{
    // Looking up a path for the first time creates an empty queue, which reads the same as a
    // used-up one: the caller then builds its own answer.
    auto &queue = m_scripted[path];
    if (queue.empty())
        return std::nullopt;
    FakeReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
}

// Adds a new pair without dropping earlier ones, so an older access token stays valid after a
// refresh until expireAccessTokens() clears the set. From a count of 0 the first pair is
// "account-access-1" and "account-refresh-1".
void FakeAccountService::mint()
{
    ++m_minted;
    m_lastAccess = QStringLiteral("account-access-%1").arg(m_minted);
    m_lastRefresh = QStringLiteral("account-refresh-%1").arg(m_minted);
    m_validAccess.insert(m_lastAccess);
    m_validRefresh.insert(m_lastRefresh);
}

bool FakeAccountService::authorized(const RecordedRequest &request) const
{
    const QByteArray header = request.header("authorization");
    // 7 is the length of "Bearer ", so "Bearer account-access-1" is looked up as
    // "account-access-1". An absent header comes back empty and fails the prefix test.
    return header.startsWith("Bearer ") && m_validAccess.contains(QString::fromUtf8(header.mid(7)));
}

FakeReply FakeAccountService::login(const RecordedRequest &request)
{
    LoginRequest message;
    if (!parse(request, message))
        return FakeReply::error(ConnectCode::invalidArgument, QStringLiteral("bad request"));
    if (text(message.email()) != email || text(message.password()) != password)
        return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("invalid credentials"));
    mint();
    LoginResponse answer;
    answer.set_access_token(m_lastAccess.toStdString());
    answer.set_refresh_token(m_lastRefresh.toStdString());
    answer.mutable_user()->set_id("user-1");
    answer.mutable_user()->set_customer_id(customerId.toStdString());
    answer.mutable_user()->set_email(email.toStdString());
    answer.mutable_user()->set_role(ROLE_STAFF);
    // Runs after minting, so a token replaced here reaches the client but not the valid set, and
    // lastAccessToken() still gives the minted one.
    if (editLogin)
        editLogin(answer);
    return FakeReply::message(answer);
}

FakeReply FakeAccountService::refresh(const RecordedRequest &request)
{
    RefreshRequest message;
    if (!parse(request, message))
        return FakeReply::error(ConnectCode::invalidArgument, QStringLiteral("bad request"));
    // remove() tells whether the token was there, so checking and using it up are one step: a
    // second refresh with the same token is refused. A malformed request fails earlier and uses up
    // nothing.
    if (!m_validRefresh.remove(text(message.refresh_token())))
        return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("refresh token revoked"));
    mint();
    RefreshResponse answer;
    answer.set_access_token(m_lastAccess.toStdString());
    answer.set_refresh_token(m_lastRefresh.toStdString());
    if (editRefresh)
        editRefresh(answer);
    return FakeReply::message(answer);
}

FakeReply FakeAccountService::getCustomer(const RecordedRequest &request)
{
    GetCustomerRequest message;
    if (!authorized(request))
        return unauthenticated();
    // An unreadable request gets the same permission error as a foreign customer id.
    if (!parse(request, message) || text(message.customer_id()) != customerId)
        return FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("another customer"));
    GetCustomerResponse answer;
    answer.mutable_customer()->set_id(customerId.toStdString());
    answer.mutable_customer()->set_name(customerName.toStdString());
    return FakeReply::message(answer);
}

FakeReply FakeAccountService::listBranches(const RecordedRequest &request)
{
    if (!authorized(request))
        return unauthenticated();
    // Taken only after the token check, so a refused request leaves the scripted answer for the
    // client's retry with a new token.
    if (auto scripted = takeScripted(kListBranchesPath))
        return std::move(*scripted);
    ListBranchesResponse answer;
    for (const Branch &branch : branches) {
        auto *added = answer.add_branches();
        added->set_id(branch.id.toStdString());
        added->set_customer_id(customerId.toStdString());
        added->set_name(branch.name.toStdString());
    }
    return FakeReply::message(answer);
}

FakeReply FakeAccountService::listZones(const RecordedRequest &request)
{
    if (!authorized(request))
        return unauthenticated();
    if (auto scripted = takeScripted(kListZonesPath))
        return std::move(*scripted);
    // The request body is not read: every configured zone is listed, whatever the client asked
    // for.
    ListZonesResponse answer;
    for (const Zone &zone : zones) {
        auto *added = answer.add_zones();
        added->set_id(zone.id.toStdString());
        added->set_customer_id(customerId.toStdString());
        added->set_name(zone.name.toStdString());
        added->set_branch_id(zone.branchId.toStdString());
        added->set_max_devices(zone.maxDevices);
    }
    return FakeReply::message(answer);
}

FakeReply FakeAccountService::listDevices(const RecordedRequest &request)
{
    ListDevicesRequest message;
    if (!authorized(request))
        return unauthenticated();
    // Comes before parsing, so a scripted answer is given even when the body is unreadable;
    // revokeDevice parses first.
    if (auto scripted = takeScripted(kListDevicesPath))
        return std::move(*scripted);
    if (!parse(request, message))
        return FakeReply::error(ConnectCode::invalidArgument, QStringLiteral("bad request"));
    ListDevicesResponse answer;
    for (const Zone &zone : zones) {
        // An unknown zone id matches nothing and gives a successful, empty list, not an error.
        if (zone.id != text(message.zone_id()))
            continue;
        for (int index = 0; index < zone.devices; ++index) {
            auto *device = answer.add_devices();
            // Numbered from 1: a zone "z" with two devices lists "z-device-1" and "z-device-2".
            device->set_id(QStringLiteral("%1-device-%2").arg(zone.id).arg(index + 1).toStdString());
            device->set_zone_id(zone.id.toStdString());
        }
    }
    return FakeReply::message(answer);
}

FakeReply FakeAccountService::revokeDevice(const RecordedRequest &request)
{
    RevokeDeviceRequest message;
    if (!authorized(request))
        return unauthenticated();
    if (!parse(request, message))
        return FakeReply::error(ConnectCode::invalidArgument, QStringLiteral("bad request"));
    if (auto scripted = takeScripted(kRevokeDevicePath))
        return std::move(*scripted);
    // Reached only without a scripted answer, so a scripted refusal records nothing. The id is not
    // checked against the zones, a repeated id is recorded again, and the zone's device count
    // stays as it was.
    revoked.push_back(text(message.device_id()));
    RevokeDeviceResponse answer;
    answer.mutable_device()->set_id(message.device_id());
    answer.mutable_device()->set_status(DEVICE_STATUS_REVOKED);
    return FakeReply::message(answer);
}

} // namespace qavi::test
