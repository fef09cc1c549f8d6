#pragma once

#include "features/pairing/data/device_remote_datasource.h"
#include "features/pairing/data/login_remote_datasource.h"
#include "features/pairing/domain/login_repository.h"
#include "features/pairing/domain/pairing_repository.h"

namespace qavi {

// Pairing by code over the device service.
class PairingRepositoryImpl final : public PairingRepository {
public:
    explicit PairingRepositoryImpl(ApiTransport &transport) : m_devices(transport) {}

    // The response's session id, code and expiry. The arguments are this build's version and
    // platform, which the data source sends.
    Task<PairingSession> startPairing(QString appVersion, QString platform) override;
    // A device when the answer is claimed with a non-empty token; none otherwise.
    Task<std::optional<PairedDevice>> pollPairing(QString pairingSessionId) override;

private:
    DeviceRemoteDatasource m_devices;
};

// Staff sign-in and registration over the auth, branch, zone and device services.
class DeviceLoginRepositoryImpl final : public DeviceLoginRepository {
public:
    explicit DeviceLoginRepositoryImpl(ApiTransport &transport) : m_login(transport), m_devices(transport) {}

    Task<LoginResult> login(QString email, QString password) override;
    Task<QList<BranchOption>> listBranches(QString customerId) override;
    // Every listed zone, whatever its status or device limit.
    Task<QList<ZoneOption>> listZones(QString customerId) override;
    Task<PairedDevice> registerDevice(QString appVersion, QString deviceName, QString platform,
                                      QString zoneId) override;

private:
    LoginRemoteDatasource m_login;
    DeviceRemoteDatasource m_devices;
};

} // namespace qavi
