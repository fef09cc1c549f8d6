#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/health/data/health_bundle.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace qavi {

class HealthDiagnosticsCoordinator;

enum class DiagnosticsRequestPrompt { none, awaitingConfirm };
enum class DiagnosticsUploadStatus { idle, sending, sent, queued, failed };
// "DiagnosticsUploadStatus.<value>".
QString diagnosticsUploadStatusName(DiagnosticsUploadStatus status);

// Every send of diagnostics and its outcome; one per application.
class DiagnosticsUploadController : public QObject {
    Q_OBJECT
public:
    static constexpr int kDeliveredMemory = 16;
    // Gives the started coordinator of the current device; fails when none can be built.
    using CoordinatorSource = std::function<Task<HealthDiagnosticsCoordinator *>()>;

    DiagnosticsUploadController(CoordinatorSource coordinator, std::optional<ScopedAppLogger> logger,
                                QObject *parent = nullptr);
    ~DiagnosticsUploadController() override;

    DiagnosticsUploadStatus status() const { return m_status; }
    const std::optional<QString> &queuedRunId() const { return m_queuedRunId; }
    bool wasQueuedRunDelivered(const QString &runId) const { return m_delivered.contains(runId); }

    // One send; none when a send is already in progress.
    Task<std::optional<DiagnosticsUploadStatus>> send(DiagnosticsTrigger trigger, std::optional<QString> note = std::nullopt);

Q_SIGNALS:
    void statusChanged(qavi::DiagnosticsUploadStatus status);
    // A queued run that went out later (synchronous).
    void deliveredQueuedRunId(const QString &runId);

private:
    void setStatus(DiagnosticsUploadStatus status);
    void watchQueuedDelivery(HealthDiagnosticQueue &queue, const QString &runId);
    void onQueuedRunDelivered(const QString &runId);

    CoordinatorSource m_coordinator;
    std::optional<ScopedAppLogger> m_logger;
    DiagnosticsUploadStatus m_status = DiagnosticsUploadStatus::idle;
    std::optional<QString> m_queuedRunId;
    std::map<QString, QMetaObject::Connection> m_watches;
    QStringList m_delivered;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Support requests for a report: sent at once under standing consent, else asked on screen.
class DiagnosticsRequestController : public QObject {
    Q_OBJECT
public:
    DiagnosticsRequestController(DiagnosticsUploadController &upload, std::function<bool()> standingConsent,
                                 QObject *parent = nullptr);

    DiagnosticsRequestPrompt prompt() const { return m_prompt; }

    void handleRemoteRequest();
    Task<> accept();
    void decline();

Q_SIGNALS:
    void promptChanged(qavi::DiagnosticsRequestPrompt prompt);

private:
    void setPrompt(DiagnosticsRequestPrompt prompt);

    DiagnosticsUploadController *m_upload;
    std::function<bool()> m_standingConsent;
    DiagnosticsRequestPrompt m_prompt = DiagnosticsRequestPrompt::none;
};

} // namespace qavi
