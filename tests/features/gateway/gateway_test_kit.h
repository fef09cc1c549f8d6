#pragma once

// Shared pieces of the gateway client tests: a client over the fake service on virtual time, the
// snapshots it published, and a wait that processes network events without sleeping.

#include "core/network/connect_error.h"
#include "features/gateway/data/gateway_client.h"
#include "features/gateway/domain/reconnect_backoff.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <memory>
#include <vector>

namespace qavi::test {

inline const QString kSubscribePath = QStringLiteral("/qavi.music.v1.DeviceGatewayService/Subscribe");
inline const QString kTestInstanceId = QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
inline const QString kTestDeviceId = QStringLiteral("dev-1");

// Processes events until `done` holds (or 10 s of real time pass, for a broken test). Network
// events arrive on the event loop; virtual time moves only when a test advances it.
template<typename Predicate>
bool pumpUntil(Predicate done, int limitMs = 10'000)
{
    if (done())
        return true;
    QDeadlineTimer deadline(limitMs);
    // Wakes the blocking wait now and then, so the deadline is seen even when nothing happens.
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline music::v1::SubscribeResponse keepaliveFrame()
{
    return {};
}

inline music::v1::SubscribeResponse commandFrame(const std::string &commandId,
                                                 music::v1::CommandType type = music::v1::COMMAND_TYPE_PLAY)
{
    music::v1::SubscribeResponse frame;
    frame.mutable_command()->set_type(type);
    frame.mutable_command()->set_command_id(commandId);
    return frame;
}

inline music::v1::SubscribeResponse policyFrame(bool periodicHealthEnabled)
{
    music::v1::SubscribeResponse frame;
    frame.mutable_health_diagnostics_policy()->set_periodic_health_enabled(periodicHealthEnabled);
    return frame;
}

// One gateway client over the fake service and virtual time, recording what it published.
struct GatewayRig {
    explicit GatewayRig(GatewayClientOptions options = {})
        : transport(service.baseUrl())
    {
        transport.currentCredential = Credential{QStringLiteral("Device"), QStringLiteral("qdv_device_token")};
        options.clock = &time;
        options.scheduler = &time;
        if (!options.clientInstanceId)
            options.clientInstanceId = kTestInstanceId;
        if (!options.backoffSeed)
            options.backoffSeed = 7;
        client = std::make_unique<GatewayClient>(transport, logs.logger.scoped(singleDeviceLogProvenance(kTestDeviceId)),
                                                 options);
        QObject::connect(client.get(), &GatewayClient::connectionSnapshotPublished,
                         [this](const GatewayConnectionSnapshot &snapshot) {
                             snapshots.push_back(snapshot);
                             recordedAt.push_back(time.utcNow());
                         });
    }

    void listen()
    {
        client->listen([this](const music::v1::DeviceCommand &command) {
            events.push_back(QStringLiteral("command:") + QString::fromStdString(command.command_id()));
        }, [this] { events.push_back(QStringLiteral("connected")); });
    }

    GatewayConnectionState state() const { return client->connectionSnapshot().state; }
    int count(GatewayConnectionState state) const
    {
        int n = 0;
        for (const auto &snapshot : snapshots)
            n += snapshot.state == state ? 1 : 0;
        return n;
    }
    // The virtual times at which attempts started.
    std::vector<UtcTime> attemptStarts() const
    {
        std::vector<UtcTime> starts;
        for (std::size_t i = 0; i < snapshots.size(); ++i) {
            if (snapshots[i].state == GatewayConnectionState::connecting
                && (i == 0 || snapshots[i - 1].state != GatewayConnectionState::connecting))
                starts.push_back(recordedAt[i]);
        }
        return starts;
    }
    // The stream the service holds open now, waiting for it to open.
    QPointer<FakeStream> openStream(std::size_t index)
    {
        if (!pumpUntil([&] { return service.streams().size() > index; }))
            return nullptr;
        return service.streams()[index];
    }
    bool logged(const QString &tag, const QString &message) const
    {
        for (const auto &record : logs.sink.records) {
            if (record.tag == tag && record.message == message)
                return true;
        }
        return false;
    }
    std::optional<LogRecord> lastRecord(const QString &message) const
    {
        for (auto it = logs.sink.records.rbegin(); it != logs.sink.records.rend(); ++it) {
            if (it->message == message)
                return *it;
        }
        return std::nullopt;
    }

    InstalledLogger logs;
    ManualTime time;
    FakeConnectService service;
    FakeApiTransport transport;
    std::unique_ptr<GatewayClient> client;
    std::vector<GatewayConnectionSnapshot> snapshots;
    std::vector<UtcTime> recordedAt;
    std::vector<QString> events;
};

} // namespace qavi::test
