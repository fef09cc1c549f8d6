#pragma once

// The single player of a process over the program's own process scope and device scope host,
// against the fake service on 127.0.0.1 answering one tone channel from a local content network,
// heard on a sink of the test's own. How the test moves its scheduler's time on is its own.

#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/device_scope_host.h"
#include "app/scope/process_scope.h"
#include "core/async/clock.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "features/player/data/session/now_playing_controller.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/local_content_network.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/tone_channel.h"

#include <QTemporaryDir>

#include <memory>

namespace qavi::test {

struct SinglePlayerOnSink {
    QTemporaryDir dir;
    ManualTime time;
    AppLifecycle lifecycle;
    InMemorySecureStore secure;
    FakeConnectService service;
    LocalContentNetwork content;
    std::unique_ptr<ProcessScope> process;

    // Its channel "ch-1" plays "t1", a 440 Hz tone of `trackLength`, on `sink`.
    SinglePlayerOnSink(const QString &sink, Duration trackLength)
    {
        content.start();
        answerOneToneChannel(service, content, QStringLiteral("t1"), 440, trackLength);
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        overrides.player.output = {QStringLiteral("soundserver"), sink};
        overrides.player.extraCaCertificates = {content.caCertificate()};
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
    }

    ~SinglePlayerOnSink()
    {
        if (process)
            await(process->deviceScopes().shutdown());
    }

    SinglePlayerOnSink(const SinglePlayerOnSink &) = delete;
    SinglePlayerOnSink &operator=(const SinglePlayerOnSink &) = delete;

    DeviceScope *scope() const { return process->deviceScopes().current(); }

    bool playsAudibly() const
    {
        DeviceScope *device = scope();
        if (!device)
            return false;
        const auto &state = device->player().nowPlaying().settled();
        return state && state->track.id == u"t1" && state->isAudible && state->intent == PlaybackIntent::playing;
    }

    // Stores the `n`th pairing's record ("dev-n") and token ("qdv_n"): the process builds its
    // device scope for it.
    QString storePairing(int n)
    {
        PairedDeviceInfo device;
        device.deviceId = QStringLiteral("dev-") + QString::number(n);
        device.name = QStringLiteral("Front bar");
        device.status = QStringLiteral("active");
        device.pairedAt = time.utcNow();
        await(process->pairedDevices().save(device));
        const QString token = QStringLiteral("qdv_") + QString::number(n);
        await(process->deviceTokenController().save(token));
        return token;
    }
};

} // namespace qavi::test
