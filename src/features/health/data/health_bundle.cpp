/*
 * Compresses a device's log chunks and sends them as the bundle of a queued health run. submit()
 * queues the run, lets the health uploader send it and then sends the bundle, while flushBundles()
 * works through the bundles that are due. Both go through uploadBundle(), which allows one send
 * per run at a time, to sendBundle(), which asks for authorization, calls the bundle uploader and
 * records the outcome in the queue. The queue holds the state these steps share. An entry can
 * vanish or the fence can close during an await, so both are checked again along the way.
 */
#include "features/health/data/health_bundle.h"

#include "core/utils/argument_error.h"
#include "gen/qavi/music/v1/reporting_service_client.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <zlib.h>

namespace qavi {

QString diagnosticsTriggerWireText(DiagnosticsTrigger trigger)
{
    return trigger == DiagnosticsTrigger::user ? QStringLiteral("user") : QStringLiteral("remote");
}

namespace {

QByteArray gzip(QByteArrayView data)
{
    z_stream stream{};
    // Window bits of 31 mean a 15-bit window plus 16, which makes zlib write a gzip header and
    // trailer.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip could not start");
    QByteArray out;
    // Sized for the worst case up front, so that a single deflate() call with Z_FINISH can end the
    // stream; any status but Z_STREAM_END is treated as an error.
    out.resize(qsizetype(deflateBound(&stream, uLong(data.size()))) + 64);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const auto written = qsizetype(stream.total_out);
    // Released before the status is tested, so that the throw below does not leak the zlib state.
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("gzip did not finish");
    out.resize(written);
    return out;
}

QByteArray joined(const std::vector<QByteArray> &chunks, std::size_t from)
{
    QByteArray all;
    for (std::size_t i = from; i < chunks.size(); ++i)
        all += chunks[i];
    return all;
}

} // namespace

QByteArray compressDiagnosticsBundle(const std::vector<QByteArray> &chunks, qsizetype maxBytes)
{
    std::size_t first = 0;
    QByteArray data = joined(chunks, first);
    QByteArray result = gzip(data);
    // The limit applies to the compressed size, which is known only after compressing, so each
    // dropped chunk means joining and compressing the rest again. With three chunks at most the
    // first two are dropped here.
    while (result.size() > maxBytes && chunks.size() - first > 1) {
        ++first;
        data = joined(chunks, first);
        result = gzip(data);
    }
    // Keeps the later half, counted in bytes: 1001 bytes leave the last 501, then 251. Halving
    // stops below two bytes, so the loop ends even when maxBytes is smaller than gzip's own
    // framing.
    while (result.size() > maxBytes && data.size() >= 2) {
        data = data.mid(data.size() / 2);
        result = gzip(data);
    }
    return result;
}

Task<QByteArray> compressDiagnosticsBundleInBackground(std::vector<QByteArray> chunks, qsizetype maxBytes)
{
    // Held in a local: QCoro's awaiter must not outlive a temporary future.
    auto compressing = QtConcurrent::run([chunks = std::move(chunks), maxBytes] {
        return compressDiagnosticsBundle(chunks, maxBytes);
    });
    co_return co_await compressing;
}

DiagnosticsBundleUploader::DiagnosticsBundleUploader(const LogProvenance &provenance, ApiTransport &transport,
                                                     ChunkReader reader, qsizetype byteBudget)
    : m_transport(&transport), m_reader(std::move(reader)), m_budget(byteBudget)
{
    if (provenance.kind() != LogProvenanceKind::device)
        throw ArgumentError(QStringLiteral("provenance"), QStringLiteral("Diagnostic bundles require Device provenance"));
}

Task<QString> DiagnosticsBundleUploader::send(const QByteArray &gzipBytes, DiagnosticsTrigger trigger, const Guard &guard,
                                              const QString &runId, const std::optional<QString> &note)
{
    // Asked at each attempt, just before the request is built, because reading and compressing the
    // logs took time in which the run may have lost its right to be sent. An empty guard counts as
    // a refusal.
    if (!guard || !guard())
        throw DiagnosticsBundleFenced();
    music::v1::UploadDiagnosticsBundleRequest request;
    request.set_gzip(gzipBytes.toStdString());
    request.set_trigger(diagnosticsTriggerWireText(trigger).toStdString());
    request.set_note(note.value_or(QString()).toStdString());
    request.set_diagnostic_run_id(runId.toStdString());
    const auto response = co_await music::v1::ReportingServiceClient(*m_transport).uploadDiagnosticsBundle(request);
    co_return QString::fromStdString(response.bundle_id());
}

Task<QString> DiagnosticsBundleUploader::uploadCorrelated(DiagnosticsTrigger trigger, Guard guard, QString runId,
                                                          std::optional<QString> note)
{
    if (!m_reader)
        throw DiagnosticsBundleFailure(QStringLiteral("on-disk logging is not running"));
    auto chunks = co_await m_reader();
    if (chunks.empty())
        throw DiagnosticsBundleFailure(QStringLiteral("no local logs to send"));
    const QByteArray bytes = co_await compressDiagnosticsBundleInBackground(std::move(chunks), m_budget);
    std::exception_ptr failure;
    // Both attempts send the same compressed bytes under the same run id; the logs are not read
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            co_return co_await send(bytes, trigger, guard, runId, note);
        } catch (const DiagnosticsBundleFenced &) {
            // A refusal by the guard ends the upload at once instead of using up the second
            // attempt, and reaches the caller with its own type.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The cause is attached so that sendBundle() can tell this failure from the local ones above,
    // which carry none.
    throw DiagnosticsBundleFailure(QStringLiteral("upload failed twice"), failure);
}

Task<QString> StandingConsentBundleUploader::uploadCorrelated(DiagnosticsTrigger trigger, Guard guard, QString runId,
                                                              std::optional<QString> note)
{
    const auto entry = m_queue->entryFor(runId);
    // An unset m_standing counts as consent being off. A run that is no longer queued passes this
    // test, but the narrowed guard below then answers false for it.
    if (entry && entry->run.consentBasis == HealthConsentBasis::standingTelemetry && !(m_standing && m_standing()))
        throw DiagnosticsBundleFailure(QStringLiteral("standing consent withdrawn"));
    auto *queue = m_queue;
    // Captures the queue by plain pointer and not this object, so the queue has to outlive the
    // upload.
    Guard narrower = [guard, queue, runId] { return guard && guard() && queue->entryFor(runId).has_value(); };
    co_return co_await m_inner->uploadCorrelated(trigger, std::move(narrower), std::move(runId), std::move(note));
}

// Queue and uploaders are kept as plain pointers and must outlive this object. The fence is the
// one the health uploader hands out, so closing it ends the bundle work here too.
HealthDiagnosticBundleCorrelation::HealthDiagnosticBundleCorrelation(HealthDiagnosticQueue &queue,
                                                                     HealthDiagnosticQueueUploader &uploader,
                                                                     CorrelatedDiagnosticsUploader &bundleUploader)
    : m_queue(&queue), m_uploader(&uploader), m_bundleUploader(&bundleUploader), m_fence(uploader.fence())
{
}

Task<HealthBundleCorrelationResult> HealthDiagnosticBundleCorrelation::submit(std::optional<QString> bundleNote,
                                                                              DiagnosticsTrigger trigger,
                                                                              std::optional<UtcTime> expiresAt,
                                                                              HealthDiagnosticRun run,
                                                                              std::optional<QString> supportSessionId)
{
    HealthDiagnosticQueueEntry entry;
    entry.createdAt = m_uploader->clock().now();
    entry.expiresAt = expiresAt;
    entry.supportSessionId = supportSessionId;
    // The purge policy follows the consent the run was made under; any basis other than the two
    // named here gets temporarySessionEnd.
    entry.purgePolicy = run.consentBasis == HealthConsentBasis::standingTelemetry ? HealthQueuePurgePolicy::standingRevocation
        : run.consentBasis == HealthConsentBasis::oneShotDiagnostics               ? HealthQueuePurgePolicy::expiry
                                                                                   : HealthQueuePurgePolicy::temporarySessionEnd;
    entry.requiresBundle = true;
    entry.bundleNote = validatedHealthBundleNote(bundleNote);
    // Copied before the run is moved into the entry, as the steps below look the run up by its id.
    const QString runId = run.runId;
    entry.run = std::move(run);
    using Status = HealthBundleCorrelationStatus;
    if (co_await m_queue->enqueue(std::move(entry)) == HealthQueueEnqueueStatus::rejectedFreshEntry)
        co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
    co_await m_uploader->flushIncluding(runId);
    // Without a given time sendBundle() reads the clock itself, after the health upload has
    // finished, so a retry delay does not start from a stale time.
    auto result = co_await uploadBundle(runId, trigger, std::nullopt);
    if (result.status == Status::waitingForHealth) {
        // Nothing was sent here because a pending flush had already sent this run's bundle: the
        // caller is told what became of it, not that it still waits.
        const auto entryNow = m_queue->entryFor(runId);
        // A run gone from the queue counts as uploaded only if the queue recorded its delivery;
        // one still queued is judged by its flags. In the remaining cases waitingForHealth stands.
        if (!entryNow && m_queue->wasDelivered(runId))
            result.status = Status::bundleUploaded;
        else if (entryNow && entryNow->bundleUploaded && !entryNow->healthTerminal)
            result.status = entryNow->healthUploaded ? Status::bundleUploaded : Status::bundleUploadedWaitingForHealth;
    }
    co_return result;
}

Task<HealthBundleCorrelationResult> HealthDiagnosticBundleCorrelation::uploadBundle(QString runId, DiagnosticsTrigger trigger,
                                                                                   std::optional<UtcTime> now)
{
    // Not a coroutine itself: the flight owns its key and the send's callable from here on.
    QString key = runId;
    // A caller that joins a running send gets that send's outcome; its own trigger and time then
    // have no effect.
    return m_bundleSends.run(std::move(key), [this, runId = std::move(runId), trigger, now] {
        return sendBundle(runId, trigger, now);
    });
}

Task<HealthBundleCorrelationResult> HealthDiagnosticBundleCorrelation::sendBundle(QString runId, DiagnosticsTrigger trigger,
                                                                                 std::optional<UtcTime> givenNow)
{
    using Status = HealthBundleCorrelationStatus;
    // The fence can close during an await, so it is checked at the start, after the authorization
    // and after a failed upload. The guard built below carries the same check into the uploader.
    const auto fence = m_fence;
    const auto entry = m_queue->entryFor(runId);
    if (fence->isClosed())
        co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
    // Here waitingForHealth means that there is nothing to send: the run is gone, needs no bundle,
    // or its bundle was already sent or given up. submit() looks further into which it was.
    if (!entry || !entry->requiresBundle || entry->bundleUploaded || entry->bundleTerminal)
        co_return HealthBundleCorrelationResult{Status::waitingForHealth, std::nullopt};
    HealthDiagnosticUploadAuthorization authorization;
    try {
        authorization = co_await m_uploader->authorizer().allowsEntryUpload(*entry);
    } catch (...) {
        authorization = {};
    }
    if (fence->isClosed())
        co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
    if (!authorization.allowed) {
        // A refusal under one-shot consent gives up only the bundle, so an unfinished health part
        // can stay queued. Under any other basis the whole run is removed.
        if (entry->run.consentBasis == HealthConsentBasis::oneShotDiagnostics) {
            try {
                const auto updated = co_await m_queue->markBundleTerminal(runId);
                co_await removeIfComplete(*m_queue, updated);
            } catch (const HealthQueueEntryNotFound &) {
            }
        } else {
            co_await m_queue->remove(runId);
        }
        co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
    }
    const UtcTime now = givenNow.value_or(m_uploader->clock().now());
    auto *queue = m_queue;
    CorrelatedDiagnosticsUploader::Guard guard = [fence, queue, runId] {
        return !fence->isClosed() && queue->entryFor(runId).has_value();
    };

    // The exception is stored and dealt with after the handler, because C++ does not allow
    // co_await inside a catch block.
    std::exception_ptr failure;
    try {
        co_await m_bundleUploader->uploadCorrelated(trigger, guard, runId, entry->bundleNote);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        std::optional<HealthDiagnosticQueueEntry> marked;
        try {
            marked = co_await m_queue->markBundleUploaded(runId);
            co_await removeIfComplete(*m_queue, *marked);
        } catch (const HealthQueueEntryNotFound &) {
        }
        // Empty when the entry vanished before the upload could be recorded: the run is then
        // reported as dropped although the call succeeded. If only the removal threw, the marked
        // entry still decides the result.
        if (!marked)
            co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
        const auto &updated = *marked;
        if (updated.healthTerminal)
            co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
        co_return HealthBundleCorrelationResult{
            updated.healthUploaded ? Status::bundleUploaded : Status::bundleUploadedWaitingForHealth, std::nullopt};
    }

    std::optional<QString> localReason;
    try {
        std::rethrow_exception(failure);
    } catch (const HealthQueueEntryNotFound &) {
        co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
    } catch (const DiagnosticsBundleFailure &bundleFailure) {
        // These texts must match the ones thrown in DiagnosticsBundleUploader::uploadCorrelated()
        // word for word; a change on one side alone would lose the drop reason.
        if (!bundleFailure.cause()
            && (bundleFailure.message() == QLatin1String("on-disk logging is not running")
                || bundleFailure.message() == QLatin1String("no local logs to send")))
            localReason = bundleFailure.message();
    } catch (...) {
    }
    if (fence->isClosed())
        co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
    const auto classified = classifyHealthDiagnosticUploadError(failure);
    // The attempt count is the one read with the entry at the start, before this upload. The delay
    // is added to `now`, which in a flush is the time of the whole pass, not the moment of the
    // failure.
    if (classified.kind() == HealthDiagnosticUploadFailureKind::transient
        && entry->bundleAttemptCount < HealthDiagnosticRetryPolicy::kMaxAttempts) {
        try {
            co_await m_queue->recordArtifactRetry(
                HealthQueueArtifact::bundle,
                now + HealthDiagnosticRetryPolicy::nextDelay(entry->bundleAttemptCount, m_uploader->random()), runId);
            co_return HealthBundleCorrelationResult{Status::retryScheduled, std::nullopt};
        } catch (const HealthQueueEntryNotFound &) {
            co_return HealthBundleCorrelationResult{Status::dropped, std::nullopt};
        }
    }
    // From here the bundle is given up for good, either because the failure is not transient or
    // because the attempts are used up. Only the bundle is marked; the health part keeps its own
    // state.
    HealthBundleCorrelationResult dropped{Status::dropped, localReason};
    try {
        const auto updated = co_await m_queue->markBundleTerminal(runId);
        dropped.healthUploaded = updated.healthUploaded;
        dropped.healthTerminal = updated.healthTerminal;
        co_await removeIfComplete(*m_queue, updated);
    } catch (const HealthQueueEntryNotFound &) {
        // The entry is gone, so the reason, which tells of a health run that goes its own way, is
        // withdrawn as well.
        dropped.localBundleDropReason.reset();
    }
    co_return dropped;
}

Task<int> HealthDiagnosticBundleCorrelation::flushBundles()
{
    const auto fence = m_fence;
    co_await m_queue->load();
    // Read once, so that one time both selects the due bundles and is the base of their retry
    // delays throughout the pass.
    const UtcTime now = m_uploader->clock().now();
    int count = 0;
    while (!fence->isClosed()) {
        const auto next = co_await m_queue->nextReady(now, HealthQueueArtifact::bundle);
        if (!next || fence->isClosed())
            break;
        // Only a person at the venue asks as "user"; a remote operator and a support session ask remotely.
        const auto trigger = next->run.trigger == HealthDiagnosticTrigger::userRequest ? DiagnosticsTrigger::user
                                                                                         : DiagnosticsTrigger::remote;
        // A bundle already being sent (a person's own send) is left to that send: this pass waits
        // for it, so that the bundle has left the due set, and does not count it.
        const bool sentHere = !m_bundleSends.isRunning(next->run.runId);
        const auto result = co_await uploadBundle(next->run.runId, trigger, now);
        // Scheduled retries and dropped bundles are not counted, but the loop goes on to the next
        // bundle after them.
        if (sentHere
            && (result.status == HealthBundleCorrelationStatus::bundleUploaded
                || result.status == HealthBundleCorrelationStatus::bundleUploadedWaitingForHealth))
            ++count;
    }
    co_return count;
}

} // namespace qavi
