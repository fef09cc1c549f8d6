#pragma once

// The service side of a staff account, as responders on a FakeConnectService: AuthService Login
// and Refresh, and with the access token as bearer proof CustomerService GetCustomer,
// BranchService ListBranches, ZoneService ListZones and DeviceService ListDevices. Tokens are
// minted here; a refresh rotates both. Tests change the account, the customer's zones and the
// answers directly.

#include "support/fake_connect_service.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace qavi::music::v1 {
class LoginResponse;
class RefreshResponse;
} // namespace qavi::music::v1

namespace qavi::test {

class FakeAccountService {
public:
    static inline const QString kLoginPath = QStringLiteral("/qavi.music.v1.AuthService/Login");
    static inline const QString kRefreshPath = QStringLiteral("/qavi.music.v1.AuthService/Refresh");
    static inline const QString kGetCustomerPath = QStringLiteral("/qavi.music.v1.CustomerService/GetCustomer");
    static inline const QString kListBranchesPath = QStringLiteral("/qavi.music.v1.BranchService/ListBranches");
    static inline const QString kListZonesPath = QStringLiteral("/qavi.music.v1.ZoneService/ListZones");
    static inline const QString kListDevicesPath = QStringLiteral("/qavi.music.v1.DeviceService/ListDevices");
    static inline const QString kRevokeDevicePath = QStringLiteral("/qavi.music.v1.DeviceService/RevokeDevice");

    struct Branch {
        QString id;
        QString name;
    };
    struct Zone {
        QString id;
        QString name;
        QString branchId;
        int maxDevices = 0;
        int devices = 0; // players ListDevices reports for the zone
    };

    // Installs the responders on `service`, which outlives this object.
    explicit FakeAccountService(FakeConnectService &service);

    // Every access token handed out so far is refused from now on (they expired).
    void expireAccessTokens() { m_validAccess.clear(); }
    // Every refresh token handed out so far is refused from now on (the account was signed out).
    void revokeRefreshTokens() { m_validRefresh.clear(); }
    // The tokens of the latest Login or Refresh answer.
    const QString &lastAccessToken() const { return m_lastAccess; }
    const QString &lastRefreshToken() const { return m_lastRefresh; }

    // The one staff account.
    QString email = QStringLiteral("staff@quanhanh.example");
    QString password = QStringLiteral("m@t-khau đúng");
    QString customerId = QStringLiteral("2f1c6a3e-8b9d-4c1e-9a7b-6c5d4e3f2a1b");
    QString customerName = QStringLiteral("Quán Cà Phê Hạnh");
    std::vector<Branch> branches{{QStringLiteral("1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9"), QStringLiteral("Chi nhánh 1")}};
    std::vector<Zone> zones{{QStringLiteral("6b1d2c3e-4f50-4a6b-8c7d-8e9fa0b1c2d3"), QStringLiteral("Sảnh chính"),
                             QStringLiteral("1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9"), 5, 2}};
    // Change an answer before it is sent (e.g. to hand out a malformed token).
    std::function<void(music::v1::LoginResponse &)> editLogin;
    std::function<void(music::v1::RefreshResponse &)> editRefresh;
    // The next authorized request to `path` (a branch, zone or device call) gets this answer
    // instead of the account's own; several are used in order.
    void scriptNext(const QString &path, FakeReply reply) { m_scripted[path].push_back(std::move(reply)); }
    // The devices RevokeDevice revoked so far, in order (it names the revoked device in its answer).
    QStringList revoked;

private:
    FakeReply login(const RecordedRequest &request);
    FakeReply refresh(const RecordedRequest &request);
    FakeReply getCustomer(const RecordedRequest &request);
    FakeReply listBranches(const RecordedRequest &request);
    FakeReply listZones(const RecordedRequest &request);
    FakeReply listDevices(const RecordedRequest &request);
    FakeReply revokeDevice(const RecordedRequest &request);
    bool authorized(const RecordedRequest &request) const;
    std::optional<FakeReply> takeScripted(const QString &path);
    void mint();

    FakeConnectService &m_service;
    QSet<QString> m_validAccess;
    QSet<QString> m_validRefresh;
    QString m_lastAccess;
    QString m_lastRefresh;
    int m_minted = 0;
    std::map<QString, std::deque<FakeReply>> m_scripted;
};

} // namespace qavi::test
