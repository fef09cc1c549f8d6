#pragma once

#include "core/async/task.h"
#include "features/health/presentation/diagnostics_controllers.h"
#include "l10n/app_localizations.h"

#include <QDialog>
#include <QFrame>
#include <QPointer>

#include <functional>

class QLabel;
class QPushButton;

namespace qavi {

// Makes the privacy-policy link shown under a dialog's text (the settings feature's link).
using PrivacyLinkFactory = std::function<QWidget *(QWidget *parent)>;

struct DiagnosticsDialogTexts {
    QString title;
    QString body;
    QString confirmLabel;
    QString cancelLabel;

    static DiagnosticsDialogTexts supportRequest(const AppLocalizations &l10n);
    static DiagnosticsDialogTexts userRequest(const AppLocalizations &l10n);
};

// The confirmation used by every entry point: title, scrolling body with the privacy link, a
// plain cancel button and a filled confirm button.
class DiagnosticsConfirmDialog : public QDialog {
    Q_OBJECT
public:
    DiagnosticsConfirmDialog(DiagnosticsDialogTexts texts, PrivacyLinkFactory privacyLink = {}, bool dismissible = true,
                             QWidget *parent = nullptr);

    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }

    // Escape and closing the window count as cancel only when the dialog is dismissible.
    void reject() override;

private:
    QPushButton *m_confirm;
    QPushButton *m_cancel;
    bool m_dismissible;
    bool m_buttonPressed = false;
};

// Shows the dialog (window-modal) and yields true only when the confirm button was pressed.
Task<bool> askToSendDiagnostics(QWidget *parent, DiagnosticsDialogTexts texts, PrivacyLinkFactory privacyLink = {},
                                bool barrierDismissible = true);

// Wraps the shell's content and raises the support-request question, one dialog at a time.
class DiagnosticsGate : public QWidget {
    Q_OBJECT
public:
    DiagnosticsGate(DiagnosticsRequestController &requests, const AppLocalizations &l10n, QWidget *child,
                    PrivacyLinkFactory privacyLink = {}, QWidget *parent = nullptr);

    bool isAsking() const { return m_asking; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void ask();

    QPointer<DiagnosticsRequestController> m_requests;
    AppLocalizations m_l10n;
    PrivacyLinkFactory m_privacyLink;
    bool m_asking = false;
};

// The settings card "Send error report".
class SendDiagnosticsCard : public QFrame {
    Q_OBJECT
public:
    SendDiagnosticsCard(DiagnosticsUploadController &upload, const AppLocalizations &l10n, PrivacyLinkFactory privacyLink = {},
                        QWidget *parent = nullptr);

    QPushButton *sendButton() const { return m_send; }
    QLabel *noteLabel() const { return m_note; }

private:
    void refresh();
    void confirmAndSend();

    QPointer<DiagnosticsUploadController> m_upload;
    AppLocalizations m_l10n;
    PrivacyLinkFactory m_privacyLink;
    QLabel *m_title;
    QPushButton *m_send;
    QLabel *m_note;
};

} // namespace qavi
