/*
 * Decides when the consent prompt exists and removes it again. A change of the controller's
 * promptWanted() leads to ask(), which one event-loop turn later turns the overlay on and starts
 * watching the whole application's events. From then on those events lead to a deferred check of
 * the routes, and syncPrompt() creates or removes the prompt to match the flags. The prompt's
 * answered() ends this through hideOverlay().
 */
#include "features/settings/presentation/telemetry_consent_gate.h"

#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/settings/presentation/enclosing_routes.h"
#include "features/settings/presentation/telemetry_consent_prompt.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace qavi {

TelemetryConsentGate::TelemetryConsentGate(TelemetryConsentController &controller, QWidget *child,
                                           const AppLocalizations &l10n, UrlLauncher launcher, QWidget *parent)
    : QWidget(parent), m_controller(&controller), m_child(child), m_l10n(l10n), m_launcher(std::move(launcher))
{
    setObjectName(QStringLiteral("TelemetryConsentGate"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    connect(&controller.promptWanted(), &ValueNotifierBase::changed, this, &TelemetryConsentGate::onPromptCondition);
    // The signal reports only later changes, so a condition that already holds at construction is
    // picked up by this call.
    onPromptCondition();
}

TelemetryConsentGate::~TelemetryConsentGate()
{
    qApp->removeEventFilter(this);
    // The prompt is a child of the window, not of the gate, so it would outlive the gate without
    // this. If the window has already deleted it, the QPointer is null.
    delete m_prompt;
}

void TelemetryConsentGate::setLocalizations(const AppLocalizations &l10n)
{
    m_l10n = l10n;
    if (m_prompt)
        m_prompt->setLocalizations(l10n);
}

void TelemetryConsentGate::onPromptCondition()
{
    if (m_controller && m_controller->promptWanted().value())
        ask();
}

void TelemetryConsentGate::ask()
{
    if (m_asked || m_askScheduled)
        return;
    m_askScheduled = true;
    // After the current frame, so the shell is laid out and on screen first.
    QTimer::singleShot(0, this, [this] {
        m_askScheduled = false;
        // The condition may have changed, or the controller gone, since the timer was set. m_asked
        // is still false then, so a later change can ask again.
        if (!m_controller || !m_controller->promptWanted().value())
            return;
        m_asked = true;
        m_overlayShown = true;
        // Any widget shown, hidden or restacked in the app may be a route above the shell.
        qApp->installEventFilter(this);
        m_routesCurrent = enclosingRoutesAreCurrent(this, m_prompt);
        syncPrompt();
    });
}

// m_asked stays true, so the prompt does not come back after an answer.
void TelemetryConsentGate::hideOverlay()
{
    m_overlayShown = false;
    qApp->removeEventFilter(this);
    syncPrompt();
}

void TelemetryConsentGate::syncPrompt()
{
    const bool wanted = m_overlayShown && m_routesCurrent && m_controller;
    if (wanted && !m_prompt) {
        m_prompt = new TelemetryConsentPrompt(*m_controller, m_l10n, window(), m_launcher);
        connect(m_prompt, &TelemetryConsentPrompt::answered, this, &TelemetryConsentGate::hideOverlay);
    } else if (!wanted && m_prompt) {
        // The prompt may be the sender of the signal being handled, so it is only hidden here and
        // deleted once control is back in the event loop.
        TelemetryConsentPrompt *prompt = m_prompt;
        m_prompt = nullptr;
        prompt->hide();
        prompt->deleteLater();
    }
}

bool TelemetryConsentGate::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
    case QEvent::ParentChange:
    case QEvent::WindowActivate:
        if (watched != m_prompt && watched->isWidgetType())
            scheduleVisibilityCheck();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TelemetryConsentGate::scheduleVisibilityCheck()
{
    // One opened dialog can raise several of the watched events; they share a single check, which
    // runs after they are delivered.
    if (m_checkScheduled || !m_overlayShown)
        return;
    m_checkScheduled = true;
    QTimer::singleShot(0, this, &TelemetryConsentGate::checkVisibility);
}

void TelemetryConsentGate::checkVisibility()
{
    m_checkScheduled = false;
    if (!m_overlayShown)
        return;
    const bool current = enclosingRoutesAreCurrent(this, m_prompt);
    if (current == m_routesCurrent)
        return;
    m_routesCurrent = current;
    syncPrompt();
}

} // namespace qavi
