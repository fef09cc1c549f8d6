#pragma once

// The service side of the host's provisioning protocol, as responders on a FakeConnectService:
// GetDeviceSetupCapabilities, RegisterDevice, StartPairing, PollPairing, FinalizeDevicePairing,
// RecoverDeviceProvisioning and AcknowledgeDeviceProvisioning. Each operation is kept by its id;
// device tokens are minted here and handed out only sealed to the operation's recovery key.
// Tests read and change the operations directly, and make a call fail before or after its effect.

#include "support/fake_connect_service.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <map>

namespace qavi::test {

class FakeProvisioningService {
public:
    static inline const QString kCapabilitiesPath =
        QStringLiteral("/qavi.music.v1.DeviceService/GetDeviceSetupCapabilities");
    static inline const QString kRegisterPath = QStringLiteral("/qavi.music.v1.DeviceService/RegisterDevice");
    static inline const QString kStartPairingPath = QStringLiteral("/qavi.music.v1.DeviceService/StartPairing");
    static inline const QString kPollPairingPath = QStringLiteral("/qavi.music.v1.DeviceService/PollPairing");
    static inline const QString kFinalizePath = QStringLiteral("/qavi.music.v1.DeviceService/FinalizeDevicePairing");
    static inline const QString kRecoverPath =
        QStringLiteral("/qavi.music.v1.DeviceService/RecoverDeviceProvisioning");
    static inline const QString kAcknowledgePath =
        QStringLiteral("/qavi.music.v1.DeviceService/AcknowledgeDeviceProvisioning");

    // The wire states (1 to 8).
    enum State {
        pendingAuthorization = 1,
        grantAuthorized = 2,
        committedUnacknowledged = 3,
        acknowledged = 4,
        expired = 5,
        cancelled = 6,
        receiptExpired = 7,
        revoked = 8,
    };

    struct Operation {
        QByteArray operationId; // 16 wire bytes
        bool pairing = false;
        int state = pendingAuthorization;
        QByteArray publicKey;
        QByteArray recoverySecret;
        QByteArray hostId;
        QString hostName;
        QByteArray installationSecret;
        QString zoneId;     // registration: as asked; pairing: once approved
        QString deviceName; // the same
        QString pairingSessionId;
        QString code;
        QByteArray sessionSecret;
        QString deviceId;   // once committed
        QString token;      // once committed
    };

    // What a call does instead of answering normally, once.
    enum class Failure {
        none,
        // Answers "unavailable" without any effect (RegisterDevice: the staff account's grant is
        // recorded, state grantAuthorized, but no device is made).
        before,
        // Does the call's work, then answers "unavailable" (the answer was lost).
        after,
    };

    // Installs the responders on `service`, which outlives this object; with `installResponders`
    // false the owner routes the calls itself through respond().
    explicit FakeProvisioningService(FakeConnectService &service, bool installResponders = true);

    // The answer to one provisioning call (one of the paths above).
    FakeReply respond(const QString &path, const RecordedRequest &request);
    // True when `path` is one of the provisioning calls.
    static bool handles(const QString &path);

    // Approves the pairing whose code is `code` for the zone and the device name.
    bool approve(const QString &code, const QString &deviceName = QStringLiteral("Bar"));
    // The operation of a canonical id text, or null.
    Operation *operation(const QString &operationId);
    // Removes the player `deviceId` as the dashboard does: its operation reads revoked and its
    // credential is refused, also for an acknowledgement. False when no operation made it.
    bool removeDevice(const QString &deviceId);
    // Makes the next call to `path` fail as told.
    void failNext(const QString &path, Failure failure) { m_failures[path] = failure; }
    // Answers the next `times` calls to `path` with `refusal` and no effect, as the service or a
    // proxy or gateway in front of it would refuse them (a Connect error, a bare HTTP status).
    void refuseNext(const QString &path, FakeReply refusal, int times = 1);

    QSet<quint32> capabilities{1};
    // The customer context of every device.
    QByteArray customerId = QByteArray::fromHex("2f1c6a3e8b9d4c1e9a7b6c5d4e3f2a1b");
    QString customerName = QStringLiteral("Quán Cà Phê Hạnh");
    QByteArray zoneIdBytes = QByteArray::fromHex("6b1d2c3e4f504a6b8c7d8e9fa0b1c2d3");
    QString zoneName = QStringLiteral("Sảnh chính");
    QByteArray branchId = QByteArray::fromHex("1a2b3c4d5e6f40718293a4b5c6d7e8f9");
    QString branchName = QStringLiteral("Chi nhánh 1");
    int maxDevices = 5;
    // How the credential of a removed player is refused (also for an acknowledgement).
    ConnectCode removedPlayerRefusal = ConnectCode::unauthenticated;
    // When not 0: a recovery of a committed, unacknowledged operation still hands out its receipt,
    // but reports this state (a service at odds with itself).
    int receiptInState = 0;
    // The zone id as its canonical text (the form a device's zone id takes).
    QString zoneIdText() const;

    std::map<QByteArray, Operation> operations; // by wire operation id
    int devicesMade = 0;

private:
    FakeReply capabilitiesReply() const;
    FakeReply registerDevice(const RecordedRequest &request);
    FakeReply startPairing(const RecordedRequest &request);
    FakeReply pollPairing(const RecordedRequest &request);
    FakeReply finalize(const RecordedRequest &request);
    FakeReply recover(const RecordedRequest &request);
    FakeReply acknowledge(const RecordedRequest &request);
    void commit(Operation &operation);
    QString receiptFor(const Operation &operation) const;
    Failure takeFailure(const QString &path);
    FakeReply dispatch(const QString &path, const RecordedRequest &request);

    FakeConnectService &m_service;
    std::map<QString, Failure> m_failures;
    // By path: the refusal and how many calls it still answers.
    std::map<QString, std::pair<FakeReply, int>> m_refusals;
    int m_sessionsMade = 0;
};

} // namespace qavi::test
