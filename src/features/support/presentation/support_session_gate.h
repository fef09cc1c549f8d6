#pragma once

#include "l10n/app_localizations.h"

#include <QObject>
#include <QPointer>

class QWidget;

namespace qavi {

class SupportSessionController;
class SupportSessionRequestDialog;

// Raises the venue's approval dialog for a pending, unexpired request above the app shell, and
// closes it when the request goes away. At most one dialog, tied to one session id; a dialog whose
// session id or dialog no longer match the gate's when it closes sends no answer. Borrows the
// controller, which outlives the gate.
class SupportSessionGate final : public QObject {
    Q_OBJECT
public:
    SupportSessionGate(SupportSessionController &controller, const AppLocalizations &l10n, QWidget *shell);
    ~SupportSessionGate() override;

    void setLocalizations(const AppLocalizations &l10n) { m_l10n = l10n; }
    // Looks at the state again (also done on every state change).
    void build();

    SupportSessionRequestDialog *openDialog() const { return m_dialog; }
    bool isOpen() const { return m_open; }
    const QString &openSessionId() const { return m_sessionId; }

private:
    void schedule(const QString &sessionId);
    void closeStale();
    void onFinished(SupportSessionRequestDialog *dialog, const QString &sessionId, int result);

    SupportSessionController &m_controller;
    AppLocalizations m_l10n;
    QPointer<QWidget> m_shell;
    bool m_open = false;
    QString m_sessionId;
    QPointer<SupportSessionRequestDialog> m_dialog;
};

} // namespace qavi
