#pragma once

#include "features/settings/presentation/privacy_policy_link.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QPointer>

class QLabel;
class QPushButton;
class QScrollArea;

namespace qavi {

class TelemetryConsentController;

// The question of the one-time consent prompt: what is sent and why, the privacy-policy link, and
// "Don't send" / "Turn on". Both buttons are disabled while the answer is being stored; answered()
// follows once it is stored. A failed write shows a snack bar and the dialog can be answered again.
class TelemetryConsentDialog : public QFrame {
    Q_OBJECT
public:
    TelemetryConsentDialog(TelemetryConsentController &controller, const AppLocalizations &l10n,
                           UrlLauncher launcher = systemUrlLauncher(), QWidget *parent = nullptr);

    void setLocalizations(const AppLocalizations &l10n);
    // Sizes the dialog for a window area: at most 520 px wide, the body scrolling only when the
    // whole text does not fit.
    void fitWithin(QSize available);

    QPushButton *denyButton() const { return m_deny; }
    QPushButton *grantButton() const { return m_grant; }
    bool isSaving() const { return m_saving; }

Q_SIGNALS:
    void answered();

private:
    void choose(bool grant);
    void setSaving(bool saving);

    QPointer<TelemetryConsentController> m_controller;
    AppLocalizations m_l10n;
    QLabel *m_title;
    QLabel *m_whatParagraph;
    QLabel *m_whyParagraph;
    QLabel *m_offParagraph;
    PrivacyPolicyLink *m_link;
    QWidget *m_body;
    QScrollArea *m_scroll;
    QPushButton *m_deny;
    QPushButton *m_grant;
    bool m_saving = false;
};

} // namespace qavi
