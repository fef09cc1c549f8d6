#pragma once

#include "features/support/domain/support_session.h"
#include "l10n/app_localizations.h"

#include <QDialog>

class QPushButton;

namespace qavi {

// The venue's approve-or-decline question for a pending support request. Only its two buttons
// close it (or the gate, when the request went away): back, escape and clicks outside do nothing.
// Accepted means "Allow".
class SupportSessionRequestDialog final : public QDialog {
    Q_OBJECT
public:
    SupportSessionRequestDialog(const SupportSession &session, const AppLocalizations &l10n,
                                QWidget *parent = nullptr);

    QPushButton *allowButton() const { return m_allow; }
    QPushButton *declineButton() const { return m_decline; }
    // The expiry in local time: the localised full date, a blank and the time of day.
    static QString expiryText(UtcTime expiresAt, const AppLocalizations &l10n);

    void reject() override {}

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QPushButton *m_allow = nullptr;
    QPushButton *m_decline = nullptr;
};

} // namespace qavi
