#pragma once

#include "features/pairing/domain/login_state.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qavi {

class LocaleController;
class LoginController;
class OnboardingButton;
class OnboardingFrame;
class PageSwitcher;

// The staff sign-in screen ("/login"): e-mail and password, then the branch and zone choice, the
// player's name and its registration. Its link leads to pairing by code. Owns its controller:
// leaving the screen disposes it (and forgets the staff access token). The e-mail and password
// stay typed in for as long as the screen is shown. Works with the keyboard alone: Tab goes
// e-mail, password, "Sign in", then the link; Enter in the e-mail moves on, Enter in the password
// signs in.
class LoginScreen final : public QWidget {
    Q_OBJECT
public:
    // Borrows `locale`, which outlives the screen. `openPairing` navigates to "/pairing".
    LoginScreen(std::unique_ptr<LoginController> controller, LocaleController &locale,
                std::function<void()> openPairing, QWidget *parent = nullptr);
    ~LoginScreen() override;

    LoginController &controller() const { return *m_controller; }
    OnboardingFrame *frame() const { return m_frame; }
    QLineEdit *emailField() const { return m_email; }
    QLineEdit *passwordField() const { return m_password; }
    QPushButton *signInButton() const { return m_signIn; }
    QLineEdit *deviceNameField() const { return m_deviceName; }
    QPushButton *registerButton() const { return m_register; }
    QPushButton *anotherZoneButton() const { return m_anotherZone; }
    QLabel *zoneFullLabel() const { return m_zoneFull; }
    QPushButton *retryButton() const { return m_retry; }
    // The branch or zone buttons shown, in list order.
    QList<OnboardingButton *> choiceButtons() const { return m_choiceButtons; }
    // The page of the card shown now.
    QWidget *currentBody() const;
    QLabel *messageLabel() const { return m_message; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void render();
    void renderChoices(const LoginState &state);
    void submit();
    void confirmName();

    std::unique_ptr<LoginController> m_controller;
    LocaleController &m_locale;
    std::function<void()> m_openPairing;
    OnboardingFrame *m_frame;
    PageSwitcher *m_pages;

    QWidget *m_formPage;
    QLabel *m_emailLabel;
    QLineEdit *m_email;
    QLabel *m_passwordLabel;
    QLineEdit *m_password;
    QPushButton *m_signIn;

    QWidget *m_busyPage;
    QLabel *m_busyText;

    QWidget *m_choicePage;
    QLabel *m_choiceHeading;
    QVBoxLayout *m_choiceList;
    QList<OnboardingButton *> m_choiceButtons;
    LoginStatus m_choicesFor = LoginStatus::idle;
    QList<QString> m_choiceIds;

    QWidget *m_namePage;
    QLabel *m_deviceNameLabel;
    QLineEdit *m_deviceName;
    QLabel *m_zoneFull;
    QPushButton *m_register;
    QPushButton *m_anotherZone;

    QWidget *m_messagePage;
    QLabel *m_message;
    QPushButton *m_retry;

    LoginStatus m_shown = LoginStatus::idle;
    bool m_firstRender = true;
};

} // namespace qavi
