#pragma once

// A device runtime over scripted handles: every operation is written to one journal, and the test
// decides per operation whether it fails or waits for a gate the test opens.

#include "core/async/promise.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/device_runtime_playback.h"
#include "features/player/data/downloads/transfer_types.h"
#include "features/player/data/output/audio_output_monitor.h"

#include <QHash>
#include <QStringList>

#include <memory>

namespace qavi::test {

// What the scripted handles did and what they are told to do.
struct RuntimeScript {
    QStringList journal;
    // Operation → the text of the StateError it fails with.
    QHash<QString, QString> failures;
    // Operation → a gate it waits for before it ends (or fails).
    QHash<QString, std::shared_ptr<Promise<void>>> gates;
    // The token the last reporting drain was given.
    CancellationToken drainAbandoned;
    bool containerDisposed = false;
    // The player's now-playing as the container reports it.
    bool playing = false;
    bool loading = false;
    bool failed = false;

    std::shared_ptr<Promise<void>> gate(const QString &operation)
    {
        auto promise = std::make_shared<Promise<void>>();
        gates.insert(operation, promise);
        return promise;
    }
    void open(const QString &operation)
    {
        if (auto promise = gates.take(operation))
            promise->setValue();
    }
    void failIfScripted(const QString &operation) const
    {
        if (failures.contains(operation))
            throw StateError(failures.value(operation));
    }
};

using ScriptPtr = std::shared_ptr<RuntimeScript>;

// An asynchronous operation: journal, wait for its gate if any, then fail if told to.
inline Task<> scriptedStep(ScriptPtr script, QString operation)
{
    script->journal.push_back(operation);
    if (auto gate = script->gates.value(operation))
        co_await gate->future();
    script->failIfScripted(operation);
}

class ScriptedHandles final : public DeviceRuntimeAdmissionOwner,
                              public DeviceRuntimePlaybackOwner,
                              public DeviceRuntimeReportingOwner,
                              public DeviceRuntimeProtectionOwner,
                              public DeviceRuntimeStreamOwner,
                              public DeviceRuntimeFailureLog {
public:
    explicit ScriptedHandles(ScriptPtr script) : m_script(std::move(script)) {}

    void closeAdmissions() override { synchronous(QStringLiteral("closeAdmissions")); }
    Task<> releaseSlots() override { return scriptedStep(m_script, QStringLiteral("releaseSlots")); }
    void requestStopAndMute() override { synchronous(QStringLiteral("requestStopAndMute")); }
    Task<> drainSources() override { return scriptedStep(m_script, QStringLiteral("drainSources")); }
    Task<> drain(CancellationToken abandoned) override
    {
        m_script->drainAbandoned = abandoned;
        if (endDrainWhenAbandoned) {
            // Ends, cancelled, as soon as the runtime stops waiting.
            m_drainRegistration = abandoned.onCancel([script = m_script] {
                script->failures.insert(QStringLiteral("drain"), QStringLiteral("Operation cancelled"));
                script->open(QStringLiteral("drain"));
            });
        }
        return scriptedStep(m_script, QStringLiteral("drain"));
    }
    Task<> persistRetryIntent() override { return scriptedStep(m_script, QStringLiteral("persistRetryIntent")); }
    Task<> releaseAll() override { return scriptedStep(m_script, QStringLiteral("releaseAll")); }
    Task<> closeStreams() override { return scriptedStep(m_script, QStringLiteral("closeDeviceStreams")); }
    void runtimeFailed(const std::exception_ptr &error) override
    {
        loggedErrors.push_back(error);
        synchronous(QStringLiteral("runtimeFailed"));
    }

    std::vector<std::exception_ptr> loggedErrors;
    bool endDrainWhenAbandoned = false;

private:
    void synchronous(const QString &operation)
    {
        m_script->journal.push_back(operation);
        m_script->failIfScripted(operation);
    }

    ScriptPtr m_script;
    CancellationToken::Registration m_drainRegistration;
};

class ScriptedTransport final : public DeviceRuntimeTransportPort {
public:
    ScriptedTransport(ScriptPtr script, QString name) : m_script(std::move(script)), m_name(std::move(name)) {}
    Task<> close() override { return scriptedStep(m_script, m_name + u"Close"); }

private:
    ScriptPtr m_script;
    QString m_name;
};

class ScriptedEagerService final : public DeviceRuntimeEagerService {
public:
    explicit ScriptedEagerService(ScriptPtr script) : m_script(std::move(script)) {}
    Task<> start() override { return scriptedStep(m_script, QStringLiteral("eagerStart")); }
    Task<> close() override { return scriptedStep(m_script, QStringLiteral("eagerClose")); }

private:
    ScriptPtr m_script;
};

// The device's services; its player keeps the real output route recovery record, which the test
// changes as the player would. A start once the engine is ready journals "startWhenEngineReady"
// (failing or waiting as scripted) and then plays, as the player does: unless it was abandoned
// meanwhile, or its route is lost.
class ScriptedContainer final : public DeviceRuntimeContainer, public DeviceRuntimePlayback {
public:
    explicit ScriptedContainer(ScriptPtr script) : m_script(std::move(script)) {}
    Task<> dispose() override
    {
        m_script->containerDisposed = true;
        return scriptedStep(m_script, QStringLiteral("disposeContainer"));
    }
    const ValueNotifier<OutputRouteRecoveryState> *outputRouteRecovery() const override { return &routeRecovery; }
    Task<bool> startWhenEngineReady(CancellationToken abandoned) override
    {
        const ScriptPtr script = m_script;
        co_await scriptedStep(script, QStringLiteral("startWhenEngineReady"));
        if (abandoned.isCancelled() || script->containerDisposed || routeRecovery.value().lost)
            co_return false;
        script->playing = true;
        co_return true;
    }
    void outputRouteRestored() override
    {
        m_script->journal.push_back(QStringLiteral("outputRouteRestored"));
        routeRecovery.markRestored();
    }
    bool isPlayingSteadily() const override { return m_script->playing && !m_script->loading && !m_script->failed; }
    void togglePlay() override
    {
        m_script->journal.push_back(QStringLiteral("togglePlay"));
        m_script->playing = !m_script->playing;
    }
    std::optional<QString> nowPlayingTitle() const override { return title.value(); }
    bool isPlaying() const override { return m_script->playing; }
    std::optional<PlayerVolume> volume() const override { return playerVolume.value(); }
    std::vector<const ValueNotifierBase *> presentationSources() const override { return {&title, &playerVolume}; }
    QString name = QStringLiteral("device services");
    OutputRouteRecoveryController routeRecovery;
    // The player's title and volume as the test sets them; playing is the script's.
    ValueNotifier<std::optional<QString>> title;
    ValueNotifier<PlayerVolume> playerVolume;

private:
    ScriptPtr m_script;
};

struct ScriptedRuntime {
    ScriptPtr script;
    std::shared_ptr<ScriptedHandles> handles;
    std::shared_ptr<TransferParticipantPort> port;
    std::shared_ptr<DeviceRuntime> runtime;
    // Owned by the runtime.
    ScriptedContainer *container = nullptr;
};

inline ScriptedRuntime scriptedRuntime(Scheduler &scheduler, ScriptPtr script, const QString &deviceId = QStringLiteral("dev-1"),
                                       qint64 runtimeGeneration = 1, HostServices hostServices = {},
                                       std::shared_ptr<DeviceRuntimeFailureLog> failureLog = nullptr)
{
    ScriptedRuntime built;
    built.script = std::move(script);
    built.handles = std::make_shared<ScriptedHandles>(built.script);
    const DeviceRuntimeIdentity identity{QStringLiteral("host-1"), deviceId, runtimeGeneration};
    built.port = std::make_shared<TransferParticipantPort>(
        TransferParticipant(identity.hostId, identity.deviceId, runtimeGeneration, 1));
    DeviceRuntimeParts parts;
    auto container = std::make_unique<ScriptedContainer>(built.script);
    built.container = container.get();
    parts.container = std::move(container);
    parts.identity = identity;
    parts.services.admissions = built.handles;
    parts.services.playback = built.handles;
    parts.services.reporting = built.handles;
    parts.services.protection = built.handles;
    parts.services.streams = built.handles;
    parts.services.failureLog = failureLog ? std::move(failureLog) : built.handles;
    parts.services.rpcTransport = std::make_shared<ScriptedTransport>(built.script, QStringLiteral("rpc"));
    parts.services.gatewayTransport = std::make_shared<ScriptedTransport>(built.script, QStringLiteral("gateway"));
    parts.services.eagerServices.push_back(std::make_shared<ScriptedEagerService>(built.script));
    parts.hostServices = std::move(hostServices);
    parts.transferParticipantPort = built.port;
    auto journal = built.script;
    parts.eagerProviders.push_back([journal](DeviceRuntimeContainer &) -> DeviceRuntimeEagerSubscription {
        journal->journal.push_back(QStringLiteral("eagerProvider"));
        return [journal] { journal->journal.push_back(QStringLiteral("eagerProviderClosed")); };
    });
    built.runtime = DeviceRuntime::create(std::move(parts), scheduler);
    return built;
}

// The whole shutdown of a runtime whose start ran, in order.
inline QStringList fullShutdownJournal()
{
    return {QStringLiteral("closeAdmissions"),    QStringLiteral("requestStopAndMute"),
            QStringLiteral("persistRetryIntent"), QStringLiteral("drain"),
            QStringLiteral("releaseSlots"),       QStringLiteral("drainSources"),
            QStringLiteral("releaseAll"),         QStringLiteral("closeDeviceStreams"),
            QStringLiteral("rpcClose"),           QStringLiteral("gatewayClose"),
            QStringLiteral("eagerProviderClosed"), QStringLiteral("eagerClose"),
            QStringLiteral("disposeContainer")};
}

} // namespace qavi::test
