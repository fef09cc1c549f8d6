/*
 * Runs diagnostics sends and decides what happens when a report is requested remotely. The upload
 * controller obtains a coordinator, asks it for a run, awaits the completion and turns the outcome
 * into one status. A run that is only queued is watched until the queue reports its delivery,
 * which can later move the status from queued to sent. The request controller sits in front: it
 * starts a send at once under standing consent, or raises a prompt that accept or decline clears.
 */
#include "features/health/presentation/diagnostics_controllers.h"

#include "core/async/spawn.h"
#include "core/utils/argument_error.h"
#include "features/health/data/health_coordinator.h"

namespace qavi {

QString diagnosticsUploadStatusName(DiagnosticsUploadStatus status)
{
    static const char *const names[] = {"idle", "sending", "sent", "queued", "failed"};
    return u"DiagnosticsUploadStatus." + QLatin1String(names[int(status)]);
}

DiagnosticsUploadController::DiagnosticsUploadController(CoordinatorSource coordinator, std::optional<ScopedAppLogger> logger,
                                                         QObject *parent)
    : QObject(parent), m_coordinator(std::move(coordinator)), m_logger(std::move(logger))
{
}

DiagnosticsUploadController::~DiagnosticsUploadController()
{
    *m_alive = false;
    for (auto &[runId, connection] : m_watches)
        QObject::disconnect(connection);
}

// The new value is stored before the signal, so a slot that calls status() sees it. Setting the
// same status again emits nothing.
void DiagnosticsUploadController::setStatus(DiagnosticsUploadStatus status)
{
    if (m_status == status)
        return;
    m_status = status;
    Q_EMIT statusChanged(status);
}

// Failures do not reach the caller as exceptions: they are logged and returned as failed. None
// means that another send was running or that the controller was destroyed meanwhile.
Task<std::optional<DiagnosticsUploadStatus>> DiagnosticsUploadController::send(DiagnosticsTrigger trigger,
                                                                                std::optional<QString> note)
{
    if (m_status == DiagnosticsUploadStatus::sending)
        co_return std::nullopt;
    // The copy lives in the coroutine, so it can still be read after the controller is gone.
    const auto alive = m_alive;
    m_queuedRunId.reset();
    // Set before the first await, so a second call during the wait meets the guard above.
    setStatus(DiagnosticsUploadStatus::sending);
    std::exception_ptr failure;
    try {
        HealthDiagnosticsCoordinator *coordinator = co_await m_coordinator();
        if (!coordinator)
            throw StateError(QStringLiteral("health diagnostics are not available"));
        HealthRunAdmission admission;
        if (trigger == DiagnosticsTrigger::remote)
            admission = co_await coordinator->requestRemote();
        else
            admission = co_await coordinator->requestUser(note);
        // A coalesced request counts as admitted, and its completion is awaited like that of a new
        // run. Answers such as busy, cooldown or dailyCap end as failed.
        if ((admission.status != HealthRunAdmissionStatus::accepted
             && admission.status != HealthRunAdmissionStatus::coalesced)
            || !admission.completion)
            throw StateError(QStringLiteral("health diagnostics request was not admitted"));
        const auto completion = co_await *admission.completion;
        if (!completion)
            throw StateError(QStringLiteral("health diagnostics run was superseded"));
        if (!*alive)
            co_return std::nullopt;
        if (completion->delivery == HealthRunDelivery::queuedForRetry) {
            setStatus(DiagnosticsUploadStatus::queued);
            // The id and the queued status must both be set before the watch starts: if the run
            // has already gone out, the watch reports it at once, and the status moves to sent
            // only when both match.
            m_queuedRunId = completion->run.runId;
            watchQueuedDelivery(coordinator->queue(), completion->run.runId);
        } else {
            setStatus(DiagnosticsUploadStatus::sent);
        }
    } catch (...) {
        // Kept for later, so that the test for a destroyed controller comes before the logger and
        // status are used.
        failure = std::current_exception();
    }
    if (!*alive)
        co_return std::nullopt;
    if (failure) {
        if (m_logger) {
            QString text;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception &error) {
                text = QString::fromUtf8(error.what());
            } catch (...) {
                text = QStringLiteral("unknown error");
            }
            m_logger->warn(QStringLiteral("reporting.diagnostics"),
                           u"diagnostics bundle upload failed (" + diagnosticsTriggerWireText(trigger) + u")", text);
        }
        setStatus(DiagnosticsUploadStatus::failed);
    }
    co_return m_status;
}

void DiagnosticsUploadController::watchQueuedDelivery(HealthDiagnosticQueue &queue, const QString &runId)
{
    // A delivery that happened before the connection would never be signalled again to this
    // watcher, so the queue's record is asked first.
    if (queue.wasDelivered(runId)) {
        onQueuedRunDelivered(runId);
        return;
    }
    // One connection per run id; a second would announce the same delivery twice.
    if (m_watches.contains(runId))
        return;
    m_watches[runId] = connect(&queue, &HealthDiagnosticQueue::runDelivered, this, [this, runId](const QString &delivered) {
        if (delivered != runId)
            return;
        const auto it = m_watches.find(runId);
        if (it != m_watches.end()) {
            QObject::disconnect(it->second);
            m_watches.erase(it);
        }
        onQueuedRunDelivered(runId);
    });
}

void DiagnosticsUploadController::onQueuedRunDelivered(const QString &runId)
{
    // Removing the id first keeps it unique and moves it to the newest place. With 16 remembered,
    // a further id drops the oldest.
    m_delivered.removeAll(runId);
    m_delivered.append(runId);
    while (m_delivered.size() > kDeliveredMemory)
        m_delivered.removeFirst();
    Q_EMIT deliveredQueuedRunId(runId);
    // Only the latest queued run may change the status. If run A is queued and a new send is in
    // progress, A's delivery is still announced but the status stays sending.
    if (m_queuedRunId == runId && m_status == DiagnosticsUploadStatus::queued)
        setStatus(DiagnosticsUploadStatus::sent);
}

// The upload controller is held by plain pointer and not owned, so it must outlive this object.
DiagnosticsRequestController::DiagnosticsRequestController(DiagnosticsUploadController &upload,
                                                           std::function<bool()> standingConsent, QObject *parent)
    : QObject(parent), m_upload(&upload), m_standingConsent(std::move(standingConsent))
{
}

void DiagnosticsRequestController::setPrompt(DiagnosticsRequestPrompt prompt)
{
    if (m_prompt == prompt)
        return;
    m_prompt = prompt;
    Q_EMIT promptChanged(prompt);
}

void DiagnosticsRequestController::handleRemoteRequest()
{
    // Consent is asked afresh for each request, and a missing callback counts as no consent. If a
    // send is already running, the one started here ends without a second upload.
    if (m_standingConsent && m_standingConsent()) {
        spawn(m_upload->send(DiagnosticsTrigger::remote), QStringLiteral("reporting.diagnostics"));
        return;
    }
    setPrompt(DiagnosticsRequestPrompt::awaitingConfirm);
}

Task<> DiagnosticsRequestController::accept()
{
    // The prompt is cleared before the wait, so it does not stay up while the upload runs.
    setPrompt(DiagnosticsRequestPrompt::none);
    co_await m_upload->send(DiagnosticsTrigger::remote);
}

// Nothing is sent and the upload status stays as it was; a later request can raise the prompt
// again.
void DiagnosticsRequestController::decline()
{
    setPrompt(DiagnosticsRequestPrompt::none);
}

} // namespace qavi
