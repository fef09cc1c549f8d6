#pragma once

#include "core/time/iso8601.h"
#include "features/health/data/health_queue.h"
#include "support/manual_time.h"

#include <QDir>
#include <QFile>

namespace qavi::test {

inline UtcTime at(const char *iso)
{
    return *parseIsoInstant(QString::fromLatin1(iso));
}

// Deterministic "secure" bytes for tests: a counter.
inline SecureRandomBytes countingRandom(quint8 start = 0)
{
    auto next = std::make_shared<quint8>(start);
    return [next](int count) {
        QByteArray bytes;
        for (int i = 0; i < count; ++i)
            bytes.append(char((*next)++));
        return bytes;
    };
}

// Every draw differs: its first bytes count the draws.
inline SecureRandomBytes distinctRandom()
{
    auto calls = std::make_shared<quint64>(0);
    return [calls](int count) {
        QByteArray bytes(count, '\0');
        const quint64 n = ++*calls;
        for (int i = 0; i < count && i < 8; ++i)
            bytes[i] = char((n >> (8 * i)) & 0xff);
        return bytes;
    };
}

// Bytes that always give the same fraction (0 .. 255 per byte; 0x80… is one half).
inline SecureRandomBytes fixedRandom(quint8 byte)
{
    return [byte](int count) { return QByteArray(count, char(byte)); };
}

// Each draw: `lead` then zero bytes (0x80 gives exactly one half as a fraction).
inline SecureRandomBytes leadingByteRandom(quint8 lead)
{
    return [lead](int count) {
        QByteArray bytes(count, '\0');
        if (count > 0)
            bytes[0] = char(lead);
        return bytes;
    };
}

inline HealthDiagnosticRun sampleRun(const QString &runId, HealthDiagnosticTrigger trigger = HealthDiagnosticTrigger::periodic,
                                     HealthConsentBasis basis = HealthConsentBasis::standingTelemetry)
{
    HealthDiagnosticRun run;
    run.runId = runId;
    run.trigger = trigger;
    run.consentBasis = basis;
    run.appVersion = QStringLiteral("0.15.1");
    run.platform = QStringLiteral("Linux");
    run.startedAt = at("2026-01-01T00:00:00.000Z");
    run.completedAt = at("2026-01-01T00:00:02.000Z");
    for (const auto kind : kHealthProbeKinds)
        run.probeResults.push_back(HealthProbeResult::make(kind, HealthProbeStatus::pass, HealthReasonCode::ok,
                                                           run.startedAt, run.completedAt));
    return run;
}

inline HealthDiagnosticQueueEntry sampleEntry(const QString &runId,
                                              HealthDiagnosticTrigger trigger = HealthDiagnosticTrigger::periodic,
                                              HealthConsentBasis basis = HealthConsentBasis::standingTelemetry)
{
    HealthDiagnosticQueueEntry entry;
    entry.run = sampleRun(runId, trigger, basis);
    entry.createdAt = at("2026-01-01T00:00:03.000Z");
    return entry;
}

// A storage in memory that counts writes and can be made to fail.
class MemoryQueueStorage final : public HealthDiagnosticQueueStorage {
public:
    struct State {
        std::optional<QByteArray> bytes;
        int writes = 0;
        int removes = 0;
        int quarantines = 0;
        bool failWrites = false;
        // Runs at each write before the bytes are kept (the queue's chain waits for it).
        std::function<Task<>()> beforeWrite;
    };
    explicit MemoryQueueStorage(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Task<std::optional<QByteArray>> read() override { co_return m_state->bytes; }
    Task<> write(QByteArray bytes) override
    {
        if (m_state->beforeWrite)
            co_await m_state->beforeWrite();
        if (m_state->failWrites)
            throw std::runtime_error("disk full");
        ++m_state->writes;
        m_state->bytes = bytes;
        co_return;
    }
    Task<> remove() override
    {
        ++m_state->removes;
        m_state->bytes.reset();
        co_return;
    }
    Task<> quarantine() override
    {
        ++m_state->quarantines;
        m_state->bytes.reset();
        co_return;
    }

private:
    std::shared_ptr<State> m_state;
};

} // namespace qavi::test
