#pragma once

#include "features/settings/presentation/privacy_policy_link.h"
#include "l10n/app_localizations.h"

#include <QPointer>
#include <QWidget>

namespace qavi {

class TelemetryConsentController;
class TelemetryConsentPrompt;

// Shows its child unchanged and, while the device's consent is unset, asks once in its life with
// the consent prompt above the whole window. The prompt is shown only while the gate's screen is
// on top: a dialog or the player opened above hides it until that route is gone.
class TelemetryConsentGate : public QWidget {
    Q_OBJECT
public:
    TelemetryConsentGate(TelemetryConsentController &controller, QWidget *child, const AppLocalizations &l10n,
                         UrlLauncher launcher = systemUrlLauncher(), QWidget *parent = nullptr);
    ~TelemetryConsentGate() override;

    void setLocalizations(const AppLocalizations &l10n);

    QWidget *child() const { return m_child; }
    // The prompt on screen, or null.
    TelemetryConsentPrompt *prompt() const { return m_prompt; }
    bool hasAsked() const { return m_asked; }
    bool isOverlayShown() const { return m_overlayShown; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onPromptCondition();
    void ask();
    void scheduleVisibilityCheck();
    void checkVisibility();
    void syncPrompt();
    void hideOverlay();

    QPointer<TelemetryConsentController> m_controller;
    QWidget *m_child;
    AppLocalizations m_l10n;
    UrlLauncher m_launcher;
    QPointer<TelemetryConsentPrompt> m_prompt;
    bool m_asked = false;
    bool m_askScheduled = false;
    bool m_routesCurrent = true;
    bool m_overlayShown = false;
    bool m_checkScheduled = false;
};

} // namespace qavi
