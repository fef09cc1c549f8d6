#pragma once

#include "features/settings/presentation/privacy_policy_link.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QPointer>

class QCheckBox;
class QLabel;

namespace qavi {

class TelemetryConsentController;

// The settings switch "Send diagnostic logs": on exactly when the consent is granted. It follows
// the controller, so it flips at once and flips back when a failed write is rolled back (with a
// snack bar). It is never disabled.
class TelemetryConsentCard : public QFrame {
    Q_OBJECT
public:
    TelemetryConsentCard(TelemetryConsentController &controller, const AppLocalizations &l10n,
                         UrlLauncher launcher = systemUrlLauncher(), QWidget *parent = nullptr);

    void setLocalizations(const AppLocalizations &l10n);
    QCheckBox *toggle() const { return m_switch; }

private:
    void sync();
    void onToggled(bool on);

    QPointer<TelemetryConsentController> m_controller;
    AppLocalizations m_l10n;
    QLabel *m_title;
    QCheckBox *m_switch;
    QLabel *m_description;
    PrivacyPolicyLink *m_link;
};

} // namespace qavi
