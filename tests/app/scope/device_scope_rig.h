#pragma once

// A paired player over the fake service on 127.0.0.1 for the device scope's tests: the process
// scope on virtual time with its device scope host, which builds the device scope once the device
// token is stored.

#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/logging/app_logger.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "app/scope/device_scope_host.h"
#include "features/player/domain/playback_context.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/local_content_network.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>
#include <QTest>

namespace qavi::test {

namespace v1 = qavi::music::v1;

inline const QString kSubscribe = QStringLiteral("/qavi.music.v1.DeviceGatewayService/Subscribe");
inline const QString kPlays = QStringLiteral("/qavi.music.v1.ReportingService/BatchReportPlays");
inline const QString kAcquireSlot = QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot");
inline const QString kStreamHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetStreamHandle");
inline const QString kDownloadHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetDownloadHandle");

inline PairedDeviceInfo pairedDevice(const QString &id, UtcTime at)
{
    PairedDeviceInfo device;
    device.deviceId = id;
    device.name = QStringLiteral("Front bar");
    device.status = QStringLiteral("active");
    device.pairedAt = at;
    return device;
}

// A paired player over the fake service: the process scope with its device scope host, which
// builds the device scope once the device token is stored.
struct Player {
    QTemporaryDir dir;
    ManualTime time;
    AppLifecycle lifecycle;
    InMemorySecureStore secure;
    FakeConnectService service;
    LocalContentNetwork content;
    std::unique_ptr<ProcessScope> process;

    explicit Player(std::function<std::shared_ptr<DeviceMediaSession>()> mediaSession = {})
    {
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        // Nothing here needs to be heard.
        overrides.player.output.sinkFactory = QStringLiteral("fakesink");
        overrides.player.mediaSession = std::move(mediaSession);
        content.start();
        overrides.player.extraCaCertificates = {content.caCertificate()};
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
    }

    // The device scope of `deviceId`, once the host has built it; null if it never comes.
    DeviceScope *pair(const QString &deviceId)
    {
        await(process->pairedDevices().save(pairedDevice(deviceId, time.utcNow())));
        await(process->deviceTokenController().save(QStringLiteral("qdv_token")));
        (void)QTest::qWaitFor([this] { return process->deviceScopes().current() != nullptr; }, 5000);
        return process->deviceScopes().current();
    }

    // A play is granted its slot, and the body of its track never comes: the load stays pending,
    // so the intent stays what the test asked for.
    void grantSlotsAndHoldStreams()
    {
        v1::AcquirePlaybackSlotResponse slot;
        slot.set_session_id("session-1");
        service.setDefault(kAcquireSlot, FakeReply::message(slot));
        content.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply silent;
            silent.silent = true;
            return silent;
        };
        const auto handle = [this](const RecordedRequest &request) {
            v1::GetStreamHandleRequest asked;
            asked.ParseFromString(request.message().toStdString());
            v1::GetStreamHandleResponse answer;
            answer.mutable_handle()->set_track_id(asked.track_id());
            answer.mutable_handle()->set_url(
                content.url(u'/' + QString::fromStdString(asked.track_id())).toString().toStdString());
            answer.mutable_handle()->set_content_key(std::string(32, 'k'));
            answer.mutable_handle()->set_key_scheme("AES-256-GCM");
            return FakeReply::message(answer);
        };
        service.setResponder(kStreamHandle, handle);
        service.setResponder(kDownloadHandle, handle);
    }

    bool logged(const LogProvenance &provenance, const QString &message) const
    {
        for (const auto &record : process->logger().recent(provenance))
            if (record.message == message)
                return true;
        return false;
    }
};

inline PlaybackContext threeTracks()
{
    PlaybackContext context;
    context.channelId = QStringLiteral("ch-1");
    for (const char *id : {"t1", "t2", "t3"}) {
        PlayerTrack track;
        track.id = QString::fromLatin1(id);
        track.title = track.id.toUpper();
        track.channelId = context.channelId;
        track.duration = std::chrono::seconds(180);
        context.tracks << track;
    }
    return context;
}

} // namespace qavi::test
