#pragma once

// A paired player over the fake service, as the shell holds it: the process scope with a private
// folder, an in-memory keychain and a silent sink, and a device scope once pair() stored a device.
#include "app/scope/device_scope.h"
#include "app/scope/device_scope_host.h"
#include "app/scope/process_scope.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace qavi::test {

struct PairedPlayerRig {
    QTemporaryDir dir;
    ManualTime time;
    AppLifecycle lifecycle;
    InMemorySecureStore secure;
    FakeConnectService service;
    std::unique_ptr<ProcessScope> process;

    PairedPlayerRig()
    {
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        overrides.player.output.sinkFactory = QStringLiteral("fakesink");
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
    }

    DeviceScope *pair()
    {
        PairedDeviceInfo device;
        device.deviceId = QStringLiteral("dev-1");
        device.name = QStringLiteral("Front bar");
        device.status = QStringLiteral("active");
        device.pairedAt = time.utcNow();
        await(process->pairedDevices().save(device));
        await(process->deviceTokenController().save(QStringLiteral("qdv_token")));
        (void)QTest::qWaitFor([this] { return process->deviceScopes().current() != nullptr; }, 5000);
        return process->deviceScopes().current();
    }
};

} // namespace qavi::test
