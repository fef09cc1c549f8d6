/*
 * Keeps a roster entry for each device of the host manifest and starts, retries and shuts down the
 * runtimes behind these entries. A start or retry is recorded in its entry as a shared task under
 * a fresh token before it runs, so that later callers can join it, and the record is cleared when
 * it ends. Its failure is stored in the entry instead of being thrown. Each attempt also carries
 * the entry's shutdown count from the moment it was asked for; a shutdown raises that count, which
 * tells the attempt to start nothing. A new manifest is checked in full before the roster changes.
 */
#include "features/playback_host/runtime/playback_host_controller.h"

#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/recorded_run.h"

#include <map>
#include <set>

namespace qavi {

namespace {

using EntryPtr = std::shared_ptr<DeviceRuntimeRosterEntry>;
using DescriptorIndex = std::map<QString, DeviceRuntimeDescriptor>;

const QString kRuntimeTag = QStringLiteral("playback_host.runtime");

ArgumentError notConfigured()
{
    return ArgumentError(QStringLiteral("deviceId"), QStringLiteral("Not configured"));
}

ArgumentError descriptorError(const QString &message)
{
    return ArgumentError(QStringLiteral("descriptors"), message);
}

// Indexes the descriptors by device id and checks them against the manifest's roster.
DescriptorIndex indexDescriptors(std::vector<DeviceRuntimeDescriptor> descriptors, const HostManifest &manifest)
{
    DescriptorIndex index;
    for (auto &descriptor : descriptors) {
        // Read before the descriptor is moved into the index. Of two descriptors with the same id,
        // the later one stays.
        const QString deviceId = descriptor.deviceId();
        index.insert_or_assign(deviceId, std::move(descriptor));
    }
    std::set<QString> referenced;
    for (const auto &reference : manifest.descriptorReferences())
        referenced.insert(reference.deviceId());
    std::set<QString> given;
    for (const auto &[deviceId, descriptor] : index)
        given.insert(deviceId);
    // Compared as sets, so order does not matter, but a missing and a surplus descriptor are both
    // refused: roster a, b with descriptors a, c fails. This is also what lets the callers use
    // index.at() for each manifest reference.
    if (referenced != given)
        throw descriptorError(QStringLiteral("Descriptors must exactly match the Host manifest roster"));
    for (const auto &[deviceId, descriptor] : index) {
        if (descriptor.hostId() != manifest.hostId())
            throw descriptorError(u"Descriptor " + deviceId + u" belongs to another Host");
        // A descriptor without a customer context passes; one that has a context must name the
        // manifest's customer.
        if (descriptor.customerContext()
            && descriptor.customerContext()->customerId() != manifest.customerContext().customerId())
            throw descriptorError(u"Descriptor " + deviceId + u" belongs to another customer");
    }
    return index;
}

} // namespace

// ---- entry

DeviceRuntimeState DeviceRuntimeRosterEntry::state() const
{
    // A runtime in the entry speaks for itself, including its own failed state. The stored failure
    // shows through only while the entry holds no runtime, for example when the factory threw.
    if (m_runtime)
        return m_runtime->currentState();
    if (m_failure)
        return *m_failure;
    return DeviceRuntimeIdle{};
}

// ---- controller

// One start attempt: builds a runtime, keeps it in the entry and awaits its start. Never throws: a
// runtime that cannot be built or started leaves its failure in the entry. A shutdown of the device
// asked for after this attempt ends it without a running runtime.
Task<> PlaybackHostController::runStartAttempt(EntryPtr entry, DeviceRuntimeFactory factory, HostServices services,
                                               quint64 shutdowns)
{
    // Recorded as a failure, not as idle, so that a later startDevice() leaves the device alone
    // until a retry clears it.
    const auto overtaken = [&entry] {
        entry->m_failure = DeviceRuntimeFailed{std::make_exception_ptr(
            StateError(u"Device runtime " + entry->deviceId() + u" was shut down before it started"))};
    };
    // A retry may have waited behind an earlier start and the old runtime's shutdown, so the count
    // can have moved before anything is built. An attempt asked for at count 2 stops here once the
    // count is 3.
    if (entry->m_shutdowns != shutdowns) {
        overtaken();
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto runtime = co_await factory(entry->descriptor(), std::move(services));
        if (!runtime)
            throw StateError(QStringLiteral("The runtime factory built no runtime"));
        if (entry->m_shutdowns != shutdowns) {
            // Built while the device was being shut down: it never starts, and its services close
            // as every runtime's do.
            try {
                auto stopping = runtime->shutdown();
                co_await stopping;
            } catch (...) {
                Log::error(kRuntimeTag, u"Device " + entry->deviceId() + u" could not close a runtime it never started",
                           describeException(std::current_exception()));
            }
            overtaken();
            co_return;
        }
        // Stored before the start, so that the entry shows the runtime's progress and
        // shutdownDevice() can reach it. Nothing suspends between the count check above and this
        // line, so no shutdown can slip in between.
        entry->m_runtime = runtime;
        auto started = runtime->start();
        co_await started;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached when the factory threw or gave no runtime, or when the start task itself failed. A
    // start that merely ends in the runtime's failed state completes normally and does not come
    // here.
    Log::error(kRuntimeTag, u"Device " + entry->deviceId() + u" could not be built or started",
               describeException(failure));
    entry->m_failure = DeviceRuntimeFailed{failure};
}

// A retry: after the start it queued behind, the entry's runtime is detached and shut down, then a
// new one is started. Never throws.
Task<> PlaybackHostController::runRetry(EntryPtr entry, std::optional<SharedTask<>> previous,
                                        DeviceRuntimeFactory factory, HostServices services, quint64 shutdowns)
{
    if (previous) {
        try {
            co_await *previous;
        } catch (...) {
            // The start's outcome shows in the entry.
        }
    }
    // Detached first, so the entry reads as idle while the old runtime closes. A shutdown asked
    // for meanwhile finds no runtime in the entry and waits for this attempt instead.
    auto runtime = std::exchange(entry->m_runtime, nullptr);
    entry->m_failure.reset();
    if (runtime) {
        std::exception_ptr shutdownFailure;
        try {
            auto stopping = runtime->shutdown();
            co_await stopping;
        } catch (...) {
            shutdownFailure = std::current_exception();
        }
        // No new runtime is built after a failed shutdown. The failure stays in the entry, and
        // since the old runtime is already detached, the next retry goes straight to building.
        if (shutdownFailure) {
            entry->m_failure = DeviceRuntimeFailed{shutdownFailure};
            co_return;
        }
    }
    co_await runStartAttempt(std::move(entry), std::move(factory), std::move(services), shutdowns);
}

// Runs an attempt and clears the entry's in-flight records of it when it ends (only those that are
// still this attempt's).
Task<> PlaybackHostController::clearWhenDone(Task<> attempt, EntryPtr entry, quint64 token)
{
    // The failure is held back until the records are cleared, then passed on to those who await
    // the attempt.
    std::exception_ptr failure;
    try {
        co_await attempt;
    } catch (...) {
        failure = std::current_exception();
    }
    // A retry takes over the start record while the earlier start may still run. If the start has
    // token 1 and the retry token 2, the end of the start finds 2 here and leaves the record; the
    // end of the retry clears both.
    if (entry->m_startInFlight && entry->m_startInFlight->token == token)
        entry->m_startInFlight.reset();
    if (entry->m_retryInFlight && entry->m_retryInFlight->token == token)
        entry->m_retryInFlight.reset();
    if (failure)
        std::rethrow_exception(failure);
}

namespace {

// Holds the entry itself, so the caller gets the one the attempt worked on even if a new manifest
// has since replaced it in the roster.
Task<std::shared_ptr<const DeviceRuntimeRosterEntry>> entryAfter(SharedTask<> attempt, EntryPtr entry)
{
    co_await attempt;
    co_return entry;
}

} // namespace

PlaybackHostController::PlaybackHostController(HostManifest manifest, std::vector<DeviceRuntimeDescriptor> descriptors,
                                               HostServices hostServices, DeviceRuntimeFactory runtimeFactory)
    : m_manifest(std::move(manifest)), m_hostServices(std::move(hostServices)),
      m_runtimeFactory(std::move(runtimeFactory))
{
    auto index = indexDescriptors(std::move(descriptors), m_manifest);
    for (const auto &reference : m_manifest.descriptorReferences())
        m_roster.push_back(std::make_shared<DeviceRuntimeRosterEntry>(index.at(reference.deviceId())));
}

PlaybackHostController::~PlaybackHostController() = default;

std::vector<std::shared_ptr<const DeviceRuntimeRosterEntry>> PlaybackHostController::roster() const
{
    return {m_roster.begin(), m_roster.end()};
}

std::shared_ptr<const DeviceRuntimeRosterEntry> PlaybackHostController::entry(const QString &deviceId) const
{
    return find(deviceId);
}

PlaybackHostController::EntryPtr PlaybackHostController::find(const QString &deviceId) const
{
    for (const auto &entry : m_roster) {
        if (entry->deviceId() == deviceId)
            return entry;
    }
    return nullptr;
}

PlaybackHostController::EntryPtr PlaybackHostController::requireEntry(const QString &deviceId) const
{
    auto entry = find(deviceId);
    if (!entry)
        throw notConfigured();
    return entry;
}

void PlaybackHostController::applyCommittedManifest(std::vector<DeviceRuntimeDescriptor> descriptors,
                                                    HostManifest manifest)
{
    // The generation must grow: a manifest of generation 5 is refused when the current one is
    // already 5.
    if (manifest.hostId() != m_manifest.hostId()
        || manifest.customerContext().customerId() != m_manifest.customerContext().customerId()
        || manifest.generation() <= m_manifest.generation())
        throw StateError(QStringLiteral("Host manifest is not a later generation for this Host"));
    auto index = indexDescriptors(std::move(descriptors), manifest);
    for (const auto &entry : m_roster) {
        const auto kept = index.find(entry->deviceId());
        // Change is judged by generation alone; a descriptor of the same generation keeps the
        // entry and the descriptor it already has.
        if (kept == index.end() || kept->second.generation() == entry->descriptor().generation())
            continue;
        if (entry->runtime() && !std::holds_alternative<DeviceRuntimeStopped>(entry->runtime()->currentState()))
            throw StateError(QStringLiteral("A running Device descriptor cannot be replaced in place"));
    }
    // Nothing was refused: from here on the controller changes.
    std::erase_if(m_roster, [&](const EntryPtr &entry) { return !index.contains(entry->deviceId()); });
    // Kept and replaced entries stay at their place in the roster, and new devices go to the end.
    // A replacement is a new object, so holders of the old pointer go on seeing the old entry.
    for (const auto &reference : manifest.descriptorReferences()) {
        const auto &descriptor = index.at(reference.deviceId());
        auto position = std::find_if(m_roster.begin(), m_roster.end(),
                                     [&](const EntryPtr &entry) { return entry->deviceId() == reference.deviceId(); });
        if (position == m_roster.end())
            m_roster.push_back(std::make_shared<DeviceRuntimeRosterEntry>(descriptor));
        else if ((*position)->descriptor().generation() != descriptor.generation())
            *position = std::make_shared<DeviceRuntimeRosterEntry>(descriptor);
    }
    m_manifest = std::move(manifest);
}

SharedTask<> PlaybackHostController::recordStart(const EntryPtr &entry)
{
    const quint64 token = ++m_nextToken;
    auto [run, finish] = prepareRecordedRun();
    // Recorded before the attempt is handed to finish(). An attempt that ended at once would
    // otherwise find no record to clear, and the one written afterwards would stay for good.
    entry->m_startInFlight = DeviceRuntimeRosterEntry::InFlight{token, run};
    finish(clearWhenDone(runStartAttempt(entry, m_runtimeFactory, m_hostServices, entry->m_shutdowns), entry, token));
    return run;
}

Task<std::shared_ptr<const DeviceRuntimeRosterEntry>> PlaybackHostController::startDevice(QString deviceId)
{
    auto entry = requireEntry(deviceId);
    if (entry->m_startInFlight) {
        // Copied out of the record, which may be reset while this coroutine still awaits the task.
        auto running = entry->m_startInFlight->task;
        co_await running;
        co_return entry;
    }
    // A failed device is returned as it is; starting it again takes retryRuntime().
    if (std::holds_alternative<DeviceRuntimeFailed>(entry->state()))
        co_return entry;
    auto attempt = recordStart(entry);
    co_await attempt;
    co_return entry;
}

// Not a coroutine: an unknown id throws at the call itself, and the retry is recorded before the
// function returns.
Task<std::shared_ptr<const DeviceRuntimeRosterEntry>> PlaybackHostController::retryRuntime(
    const QString &deviceId, DeviceRuntimeStartReason reason)
{
    auto entry = requireEntry(deviceId);
    // A second retry joins the running one, and its own start reason is not used.
    if (entry->m_retryInFlight)
        return entryAfter(entry->m_retryInFlight->task, entry);
    std::optional<SharedTask<>> previous;
    // Taken before the record is overwritten below. The retry then stands in both records, so that
    // startDevice() and shutdownDevice() wait for it and not for the start it queued behind.
    if (entry->m_startInFlight)
        previous = entry->m_startInFlight->task;
    const quint64 token = ++m_nextToken;
    auto [retry, finish] = prepareRecordedRun();
    entry->m_startInFlight = DeviceRuntimeRosterEntry::InFlight{token, retry};
    entry->m_retryInFlight = DeviceRuntimeRosterEntry::InFlight{token, retry};
    finish(clearWhenDone(
        runRetry(entry, std::move(previous), m_runtimeFactory, m_hostServices.forStart(reason), entry->m_shutdowns),
        entry, token));
    return entryAfter(retry, entry);
}

Task<> PlaybackHostController::shutdownDevice(QString deviceId)
{
    auto entry = requireEntry(deviceId);
    // Raised before the first suspension, so an attempt already in flight sees the new count at
    // its next check.
    ++entry->m_shutdowns;
    std::exception_ptr failure;
    const auto stop = [&failure](std::shared_ptr<DeviceRuntime> runtime) -> Task<> {
        try {
            auto stopping = runtime->shutdown();
            co_await stopping;
        } catch (...) {
            // The first failure is kept and thrown at the end; a failed stop does not keep the
            // remaining steps from running.
            if (!failure)
                failure = std::current_exception();
        }
    };
    const auto isStopped = [](const std::shared_ptr<DeviceRuntime> &runtime) {
        return std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState());
    };
    // Without a live runtime in the entry, an attempt in flight holds one apart: a retry stopping
    // its old runtime, or a start building a new one. The attempt starts nothing now (the count
    // moved), and the shutdown waits for it, so that nothing of the device still runs or writes
    // when it completes. A live runtime is stopped here; an attempt behind it starts nothing.
    const bool heldApart = !entry->runtime() || isStopped(entry->runtime());
    if (auto runtime = entry->runtime())
        co_await stop(runtime);
    if (heldApart && entry->m_startInFlight) {
        auto running = entry->m_startInFlight->task;
        try {
            co_await running;
        } catch (...) {
            // The attempt's outcome shows in the entry.
        }
    }
    // The entry is read again because it may have gained a runtime during the waits above.
    // Stopping the same runtime twice is harmless, as later calls share its one shutdown.
    if (auto runtime = entry->runtime(); runtime && !isStopped(runtime))
        co_await stop(runtime);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace qavi
