#pragma once

#include "l10n/app_localizations.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace qavi {

class BusyIndicator;
class LocaleController;
class OnboardingFrame;
class PageSwitcher;
class PairingController;

// The pairing screen ("/pairing"): the code to enter in the dashboard, large and letter-spaced,
// while the controller waits for the claim; a spinner while it asks for a code or stores the
// pairing; "New code" after expiry or a failure. Its link leads to staff sign-in. Owns its
// controller: leaving the screen disposes it.
class PairingScreen final : public QWidget {
    Q_OBJECT
public:
    // Borrows `locale`, which outlives the screen. `openSignIn` navigates to "/login".
    PairingScreen(std::unique_ptr<PairingController> controller, LocaleController &locale,
                  std::function<void()> openSignIn, QWidget *parent = nullptr);
    ~PairingScreen() override;

    PairingController &controller() const { return *m_controller; }
    QLabel *codeLabel() const { return m_code; }
    QLabel *statusLabel() const;
    QPushButton *newCodeButton() const { return m_newCode; }
    OnboardingFrame *frame() const { return m_frame; }

private:
    void render();

    std::unique_ptr<PairingController> m_controller;
    LocaleController &m_locale;
    std::function<void()> m_openSignIn;
    OnboardingFrame *m_frame;
    PageSwitcher *m_pages;
    // busy page
    QWidget *m_busyPage;
    QLabel *m_busyText;
    // code page
    QWidget *m_codePage;
    QLabel *m_code;
    QLabel *m_waitingText;
    // failure page
    QWidget *m_failurePage;
    QLabel *m_failureText;
    QPushButton *m_newCode;
};

} // namespace qavi
