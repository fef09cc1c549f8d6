#include "features/support/presentation/support_session_gate.h"

#include "core/async/spawn.h"
#include "features/support/domain/support_session_controller.h"
#include "features/support/presentation/support_session_request_dialog.h"

#include <QTimer>
#include <QWidget>

namespace qavi {

SupportSessionGate::SupportSessionGate(SupportSessionController &controller, const AppLocalizations &l10n,
                                       QWidget *shell)
    : QObject(shell), m_controller(controller), m_l10n(l10n), m_shell(shell)
{
    connect(&controller.states(), &ValueNotifierBase::changed, this, &SupportSessionGate::build);
    // Losing the estimate of the service's clock (invalidated, or too old) changes no session
    // state, yet a request can no longer be judged unexpired: its dialog must close.
    connect(&controller.serverClock().estimate(), &ValueNotifierBase::changed, this, &SupportSessionGate::build);
    build();
}

SupportSessionGate::~SupportSessionGate()
{
    if (m_dialog)
        m_dialog->deleteLater();
}

void SupportSessionGate::build()
{
    const auto &state = m_controller.state();
    const auto now = m_controller.serverClock().serverNow();
    const bool request = state.phase == SupportSessionPhase::pending && state.session && now
        && state.session->expiresAt > *now;
    if (request)
        schedule(state.session->id);
    else
        closeStale();
}

void SupportSessionGate::schedule(const QString &sessionId)
{
    if (m_open && m_sessionId == sessionId)
        return;
    if (m_open)
        closeStale();
    m_open = true;
    m_sessionId = sessionId;
    // After the current frame, and only when the gate still waits to show this request.
    QTimer::singleShot(0, this, [this, sessionId] {
        if (!m_open || m_sessionId != sessionId || m_dialog || !m_shell)
            return;
        const auto &state = m_controller.state();
        if (!state.session || state.session->id != sessionId)
            return;
        auto *dialog = new SupportSessionRequestDialog(*state.session, m_l10n, m_shell->window());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        m_dialog = dialog;
        connect(dialog, &QDialog::finished, this,
                [this, dialog, sessionId](int result) { onFinished(dialog, sessionId, result); });
        dialog->open();
    });
}

void SupportSessionGate::closeStale()
{
    if (!m_open)
        return;
    QPointer<SupportSessionRequestDialog> dialog = m_dialog;
    m_open = false;
    m_sessionId.clear();
    m_dialog.clear();
    QTimer::singleShot(0, this, [dialog] {
        if (dialog && dialog->isVisible())
            dialog->done(QDialog::Rejected);
    });
}

void SupportSessionGate::onFinished(SupportSessionRequestDialog *dialog, const QString &sessionId, int result)
{
    // A late result counts only while both the session id and the dialog on screen still match.
    if (!m_open || m_sessionId != sessionId || m_dialog != dialog)
        return;
    m_open = false;
    m_sessionId.clear();
    m_dialog.clear();
    const auto &state = m_controller.state();
    const bool approve = result == QDialog::Accepted;
    SupportScopes scopes;
    if (approve && state.session && state.session->id == sessionId)
        scopes = state.session->requestedScopes;
    spawn(m_controller.respond(approve, scopes, sessionId), QStringLiteral("support.session"));
}

} // namespace qavi
