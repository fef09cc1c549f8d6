#pragma once

#include "core/async/task.h"
#include "features/pairing/domain/paired_device.h"

#include <QList>
#include <QString>

namespace qavi {

struct BranchOption {
    QString id;
    QString name;
    bool operator==(const BranchOption &) const = default;
};

struct ZoneOption {
    QString id;
    QString name;
    QString branchId;
    bool operator==(const ZoneOption &) const = default;
};

// A staff sign-in: the access token (a secret) and the customer it belongs to.
struct LoginResult {
    QString accessToken;
    QString customerId;
};

// Staff sign-in and registration as the controller sees the service. Failures pass through
// unchanged (a ConnectError carries the service's code).
class DeviceLoginRepository {
public:
    virtual ~DeviceLoginRepository() = default;
    virtual Task<LoginResult> login(QString email, QString password) = 0;
    // In the service's order.
    virtual Task<QList<BranchOption>> listBranches(QString customerId) = 0;
    virtual Task<QList<ZoneOption>> listZones(QString customerId) = 0;
    virtual Task<PairedDevice> registerDevice(QString appVersion, QString deviceName, QString platform,
                                              QString zoneId) = 0;
};

} // namespace qavi
