/*
 * Translates between the protobuf answers of the two data sources and the plain types of the
 * pairing domain. Each method awaits one call, copies out the fields the app needs and drops the
 * rest. Errors are not caught here, so they travel through the awaiting coroutine to the caller.
 */
#include "features/pairing/data/onboarding_repositories.h"

namespace qavi {

using namespace music::v1;

namespace {

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

} // namespace

Task<PairingSession> PairingRepositoryImpl::startPairing(QString, QString)
{
    const StartPairingResponse response = co_await m_devices.startPairing();
    co_return PairingSession{text(response.pairing_session_id()), text(response.code()),
                             int(response.expires_in_seconds())};
}

Task<std::optional<PairedDevice>> PairingRepositoryImpl::pollPairing(QString pairingSessionId)
{
    const PollPairingResponse response = co_await m_devices.pollPairing(pairingSessionId);
    // A claimed answer that lacks a token counts as not paired yet, because the device would have
    // no credential to store.
    if (!response.claimed() || response.device_token().empty())
        co_return std::nullopt;
    co_return pairedDeviceFromProto(response.device(), text(response.device_token()), text(response.zone_name()));
}

Task<LoginResult> DeviceLoginRepositoryImpl::login(QString email, QString password)
{
    const LoginResponse response = co_await m_login.login(email, password);
    // If the response has no user, protobuf hands back a default message, so the customer id is
    // then empty and no error is raised.
    co_return LoginResult{text(response.access_token()), text(response.user().customer_id())};
}

Task<QList<BranchOption>> DeviceLoginRepositoryImpl::listBranches(QString customerId)
{
    const ListBranchesResponse response = co_await m_login.listBranches(customerId);
    QList<BranchOption> out;
    for (const auto &branch : response.branches())
        out << BranchOption{text(branch.id()), text(branch.name())};
    co_return out;
}

Task<QList<ZoneOption>> DeviceLoginRepositoryImpl::listZones(QString customerId)
{
    const ListZonesResponse response = co_await m_login.listZones(customerId);
    QList<ZoneOption> out;
    for (const auto &zone : response.zones())
        out << ZoneOption{text(zone.id()), text(zone.name()), text(zone.branch_id())};
    co_return out;
}

// The data source takes the zone first and the name second, the reverse of their order here. Both
// are strings, so a mix-up would compile.
Task<PairedDevice> DeviceLoginRepositoryImpl::registerDevice(QString, QString deviceName, QString, QString zoneId)
{
    const RegisterDeviceResponse response = co_await m_devices.registerDevice(zoneId, deviceName);
    co_return pairedDeviceFromProto(response.device(), text(response.device_token()), text(response.zone_name()));
}

} // namespace qavi
