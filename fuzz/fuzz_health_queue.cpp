// The health diagnostic queue file: what the reader accepts is written and read back unchanged,
// and the written file is stable.

#include "fuzz_support.h"

#include "features/health/domain/health_queue_codec.h"

using namespace qavi;

// Runs the queue codec in a circle: decode the input, check the host names, encode, decode again,
// then compare both the entries and the text. The same corruption exception means two things here.
// From the first decode it is an ordinary refusal that ends the run, from the second it is a
// failure, because the codec then rejects its own output.
std::vector<QByteArray> qaviFuzzSeeds()
{
    HealthDiagnosticQueueEntry entry;
    entry.run.runId = QStringLiteral("4f1c2a3b-0000-4000-8000-000000000001");
    entry.run.trigger = HealthDiagnosticTrigger::temporarySupport;
    entry.run.consentBasis = HealthConsentBasis::temporarySupportSession;
    entry.run.appVersion = QStringLiteral("0.15.1");
    entry.run.platform = QStringLiteral("Linux");
    entry.run.startedAt = UtcTime(std::chrono::seconds(1767225600));
    // 1.500250 seconds after the start. The 250 microseconds would be lost if times were stored in
    // whole milliseconds, and the entries would then no longer compare equal.
    entry.run.completedAt = entry.run.startedAt + std::chrono::microseconds(1500250);
    entry.run.probeResults.push_back(HealthProbeResult::make(HealthProbeKind::signedAudioCdn, HealthProbeStatus::degraded,
                                                             HealthReasonCode::cdnRangeIgnored, entry.run.startedAt,
                                                             entry.run.completedAt, 200, 1024, QStringLiteral("cdn.example")));
    entry.createdAt = entry.run.completedAt;
    entry.supportSessionId = QStringLiteral("session-1");
    // The times build on each other: the entry is created when the run completes, may be tried
    // again 10 seconds later and expires after an hour.
    entry.expiresAt = entry.createdAt + std::chrono::hours(1);
    entry.purgePolicy = HealthQueuePurgePolicy::temporarySessionEnd;
    entry.attemptCount = 2;
    entry.nextAttemptAt = entry.createdAt + std::chrono::seconds(10);
    entry.requiresBundle = true;
    entry.bundleNote = QStringLiteral("Nh\u1ea1c d\u1eebng");
    // Copied once the first entry is complete, so it differs only in the run id, the trigger and
    // the two optional fields cleared below.
    auto automatic = entry;
    automatic.run.runId = QStringLiteral("r2");
    automatic.run.trigger = HealthDiagnosticTrigger::periodic;
    automatic.supportSessionId.reset();
    automatic.bundleNote.reset();
    // The hand-written seeds use 1.0 and 2.0 where whole numbers are expected, and null for a run
    // and a status, to reach the decoder's handling of number types and absent values.
    return {encodeHealthDiagnosticQueue({entry, automatic}), encodeHealthDiagnosticQueue({}),
            QByteArray(R"({"version":1.0,"entries":[{"run":null}]})"),
            QByteArray(R"({"version":1,"entries":[{"run":{"probeResults":[{"bytesRead":2.0,"httpStatus":null}]}}]})")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    std::vector<HealthDiagnosticQueueEntry> entries;
    try {
        entries = decodeHealthDiagnosticQueue(bytes);
    } catch (const HealthDiagnosticQueueCorruption &) {
        return 0;
    }
    // Normalising a stored name again must leave it as it is; a name that still changes got past
    // the decoder in raw form.
    for (const auto &entry : entries)
        for (const auto &result : entry.run.probeResults)
            fuzz::check(result.endpointHostname == normalizeHealthHostname(result.endpointHostname),
                        "a host name that is not normalised accepted");
    const QByteArray written = encodeHealthDiagnosticQueue(entries);
    std::vector<HealthDiagnosticQueueEntry> again;
    try {
        again = decodeHealthDiagnosticQueue(written);
    } catch (const HealthDiagnosticQueueCorruption &) {
        fuzz::check(false, "written queue unreadable");
    }
    // Equal entries show that nothing was lost in the write; the text comparison after it shows
    // that equal entries give equal bytes.
    fuzz::check(again == entries, "queue changed through a write");
    fuzz::check(encodeHealthDiagnosticQueue(again) == written, "written queue is not stable");
    return 0;
}
