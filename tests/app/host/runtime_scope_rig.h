#pragma once

// Device runtimes of the playback host over the fake service on 127.0.0.1: the process scope (its
// single player idle, as in host mode: its token source reads no token), the host's one cache
// manager and media-session handler, and one device scope per runtime, each with its own token.

#include "app/host/runtime_media_session.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/async/shared_task.h"
#include "core/logging/app_logger.h"
#include "core/platform/app_lifecycle.h"
#include "core/scope/device_token_source.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/audio/qavi_audio_handler.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/cache/track_cache_manager_provider.h"
#include "features/player/domain/cache_policy.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/local_content_network.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

#include <memory>

namespace qavi::test {

// The "Device" authorization a request carried; empty without one.
inline QString deviceTokenOf(const RecordedRequest &request)
{
    const QByteArray value = request.header("authorization");
    if (!value.startsWith("Device "))
        return QString();
    return QString::fromUtf8(value.mid(7));
}

inline const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");
inline const QString kStreamHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetStreamHandle");
inline const QString kDownloadHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetDownloadHandle");

// Which of two devices "a" and "b" a request is about, from the channel ("ch-a") or the track
// ("a1") it names; empty when it names neither.
inline QString deviceNamedBy(const RecordedRequest &request)
{
    std::string id;
    if (request.path == kGetChannel) {
        qavi::music::v1::GetChannelRequest asked;
        asked.ParseFromString(request.message().toStdString());
        id = asked.channel_id().size() > 3 ? asked.channel_id().substr(3) : std::string();
    } else if (request.path == kStreamHandle || request.path == kDownloadHandle) {
        qavi::music::v1::GetStreamHandleRequest asked;
        asked.ParseFromString(request.message().toStdString());
        id = asked.track_id();
    }
    return id.empty() ? QString() : QString::fromStdString(id.substr(0, 1));
}

// Runs a shared task (a runtime's start or shutdown) to its end.
inline void awaitShared(SharedTask<> task)
{
    await([](SharedTask<> task) -> Task<> { co_await task; }(std::move(task)));
}

struct RuntimeHost {
    QTemporaryDir dir;
    std::unique_ptr<ManualTime> time;
    AppLifecycle lifecycle;
    InMemorySecureStore secure;
    // The fake service this host's process speaks to: its own, unless the options name another.
    FakeConnectService ownService;
    FakeConnectService &service;
    LocalContentNetwork content;
    // The single player's token source in host mode: read, no token, so its scope host stays idle.
    DeviceTokenValue idleTokens{DeviceTokenState::ready(std::nullopt)};
    QaviAudioHandler media;
    std::unique_ptr<ProcessScope> process;
    std::shared_ptr<TrackCacheManager> cache;

    struct Options {
        // Virtual time (the manual clock); otherwise the system's clock and event loop.
        bool manualTime = true;
        // The process's output; "fakesink" where nothing needs to be heard.
        PlayerAudioOutput output = {QStringLiteral("fakesink"), QString()};
        // Another fake service (for one that also answers the host's setup); null: its own.
        FakeConnectService *service = nullptr;
    };

    explicit RuntimeHost(Options options) : service(options.service ? *options.service : ownService)
    {
        if (options.manualTime)
            time = std::make_unique<ManualTime>();
        ProcessScope::Overrides overrides{time.get(), time.get(), &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        overrides.deviceTokens = &idleTokens;
        overrides.player.output = options.output;
        content.start();
        overrides.player.extraCaCertificates = {content.caCertificate()};
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
        // The host's one cache manager over the one cache folder.
        auto readCapacity = []() -> Task<CacheCapacity> { co_return kDefaultCacheCapacity; };
        cache = await(buildTrackCacheManager(process->paths().appSupport, process->player().vault(),
                                             std::move(readCapacity), CancellationToken()));
    }

    RuntimeHost() : RuntimeHost(Options()) {}

    ~RuntimeHost()
    {
        if (cache)
            await(cache->dispose());
    }

    // The scope of one device runtime with its own token; `revoked` is set when the service
    // rejects that token.
    std::unique_ptr<DeviceScope> runtime(const QString &deviceId, const QString &token,
                                         std::shared_ptr<bool> revoked = std::make_shared<bool>(false),
                                         qint64 generation = 1)
    {
        return runtimeOf(PairedDeviceInfo{deviceId, {}, {}, {}, {}, {}, std::nullopt}, token, std::move(revoked),
                         generation);
    }

    // The same for a device the host recorded as `device`.
    std::unique_ptr<DeviceScope> runtimeOf(const PairedDeviceInfo &device, const QString &token,
                                           std::shared_ptr<bool> revoked = std::make_shared<bool>(false),
                                           qint64 generation = 1)
    {
        const QString deviceId = device.deviceId;
        DeviceScopeRuntimeParts parts;
        parts.device = device;
        parts.deviceToken = token;
        parts.onRevoked = [revoked] { *revoked = true; };
        parts.cache = cache;
        parts.mediaSession = RuntimeMediaSessionBinding::factory(media, deviceId);
        return std::make_unique<DeviceScope>(
            *process,
            DeviceRuntimeScope::forDevice(process->logger(), {QStringLiteral("host-1"), deviceId, generation},
                                          DeviceRuntimeStartReason::coldStart),
            std::move(parts));
    }
};

// The service opens playback slots and hands out stream and download handles whose bodies never
// come: each load stays pending, so what a test asked the player for stays as it asked.
inline void answerPendingTracks(RuntimeHost &host)
{
    qavi::music::v1::AcquirePlaybackSlotResponse slot;
    slot.set_session_id("session-1");
    host.service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot"),
                            FakeReply::message(slot));
    host.content.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
        ContentReply silent;
        silent.silent = true;
        return silent;
    };
    const auto handle = [&host](const RecordedRequest &request) {
        qavi::music::v1::GetStreamHandleRequest asked;
        asked.ParseFromString(request.message().toStdString());
        qavi::music::v1::GetStreamHandleResponse answer;
        answer.mutable_handle()->set_track_id(asked.track_id());
        answer.mutable_handle()->set_url(
            host.content.url(u'/' + QString::fromStdString(asked.track_id())).toString().toStdString());
        answer.mutable_handle()->set_content_key(std::string(32, 'k'));
        answer.mutable_handle()->set_key_scheme("AES-256-GCM");
        return FakeReply::message(answer);
    };
    host.service.setResponder(kStreamHandle, handle);
    host.service.setResponder(kDownloadHandle, handle);
}

} // namespace qavi::test

