/*
 * Shows the staff sign-in as a set of pages inside one frame and turns clicks and Enter into
 * controller calls. The constructor builds the pages once; afterwards render() fills in the texts
 * and picks the page, on a controller change as on a language change. Input travels the other way:
 * a slot calls the controller, the controller publishes a new LoginState, and render() follows it.
 * m_shown remembers the status last drawn, which lets render() tell a new step, where focus and
 * the proposed name are set, from a mere redraw, where typed text must stay.
 */
#include "features/pairing/presentation/login_screen.h"

#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "features/pairing/domain/login_controller.h"
#include "features/pairing/presentation/onboarding_frame.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Makes the caption of a field. The property selects the frame's caption style, and the buddy ties
// the label to its field. The text stays empty until render() sets it.
QLabel *fieldLabel(QLineEdit *buddy)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setProperty("fieldLabel", true);
    label->setBuddy(buddy);
    return label;
}

// Gives a page a column without margins, since the frame's card already pads its body by 28 px.
QVBoxLayout *pageLayout(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

} // namespace

// Builds the pages up front and ends with render(), which touches widgets of several pages and so
// must run after the last one exists.
LoginScreen::LoginScreen(std::unique_ptr<LoginController> controller, LocaleController &locale,
                         std::function<void()> openPairing, QWidget *parent)
    : QWidget(parent), m_controller(std::move(controller)), m_locale(locale), m_openPairing(std::move(openPairing)),
      m_frame(new OnboardingFrame), m_pages(new PageSwitcher)
{
    setObjectName(QStringLiteral("LoginScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);
    m_frame->setBody(m_pages);
    // The callback may be empty; the link then does nothing.
    connect(m_frame, &OnboardingFrame::linkActivated, this, [this] {
        if (m_openPairing)
            m_openPairing();
    });

    // The form.
    m_formPage = new QWidget;
    auto *form = pageLayout(m_formPage);
    m_email = new QLineEdit;
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    m_emailLabel = fieldLabel(m_email);
    form->addWidget(m_emailLabel);
    form->addWidget(m_email);
    form->addSpacing(10);
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setEchoMode(QLineEdit::Password);
    // The hints ask an on-screen keyboard not to predict or store what is typed; masking the
    // characters is the echo mode's job.
    m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    m_passwordLabel = fieldLabel(m_password);
    form->addWidget(m_passwordLabel);
    form->addWidget(m_password);
    form->addSpacing(18);
    m_signIn = onboarding::primaryButton();
    m_signIn->setObjectName(QStringLiteral("signInButton"));
    form->addWidget(m_signIn);
    connect(m_email, &QLineEdit::returnPressed, m_password, [this] { m_password->setFocus(Qt::TabFocusReason); });
    connect(m_password, &QLineEdit::returnPressed, this, &LoginScreen::submit);
    connect(m_signIn, &QPushButton::clicked, this, &LoginScreen::submit);
    m_pages->addWidget(m_formPage);

    // Waiting for the service.
    m_busyPage = new QWidget;
    auto *busy = pageLayout(m_busyPage);
    busy->setContentsMargins(0, 16, 0, 16);
    busy->setSpacing(18);
    busy->addWidget(new BusyIndicator(40), 0, Qt::AlignHCenter);
    m_busyText = onboarding::label(onboarding::Tone::muted);
    m_busyText->setAlignment(Qt::AlignHCenter);
    busy->addWidget(m_busyText);
    m_pages->addWidget(m_busyPage);

    // A branch or a zone to choose.
    m_choicePage = new QWidget;
    auto *choices = pageLayout(m_choicePage);
    m_choiceHeading = onboarding::label(onboarding::Tone::body);
    m_choiceHeading->setFont(AppTheme::font(16, 600));
    choices->addWidget(m_choiceHeading);
    choices->addSpacing(8);
    m_choiceList = new QVBoxLayout;
    m_choiceList->setSpacing(10);
    choices->addLayout(m_choiceList);
    m_pages->addWidget(m_choicePage);

    // The player's name.
    m_namePage = new QWidget;
    auto *name = pageLayout(m_namePage);
    m_deviceName = new QLineEdit;
    m_deviceName->setObjectName(QStringLiteral("deviceNameField"));
    m_deviceNameLabel = fieldLabel(m_deviceName);
    name->addWidget(m_deviceNameLabel);
    name->addWidget(m_deviceName);
    m_zoneFull = onboarding::label(onboarding::Tone::error);
    m_zoneFull->setObjectName(QStringLiteral("zoneFullLabel"));
    name->addSpacing(4);
    name->addWidget(m_zoneFull);
    name->addSpacing(14);
    m_register = onboarding::primaryButton();
    m_register->setObjectName(QStringLiteral("registerButton"));
    name->addWidget(m_register);
    m_anotherZone = onboarding::textButton();
    m_anotherZone->setObjectName(QStringLiteral("anotherZoneButton"));
    name->addWidget(m_anotherZone, 0, Qt::AlignHCenter);
    // Keeps the button in step with typing: a name of spaces only disables it. confirmName()
    // repeats the test because Enter in the field bypasses the button.
    connect(m_deviceName, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_register->setEnabled(!text.trimmed().isEmpty()); });
    connect(m_deviceName, &QLineEdit::returnPressed, this, &LoginScreen::confirmName);
    connect(m_register, &QPushButton::clicked, this, &LoginScreen::confirmName);
    connect(m_anotherZone, &QPushButton::clicked, this, [this] { m_controller->back(); });
    m_pages->addWidget(m_namePage);

    // A dead end with a way back.
    m_messagePage = new QWidget;
    auto *message = pageLayout(m_messagePage);
    message->setSpacing(18);
    m_message = onboarding::label(onboarding::Tone::error);
    m_message->setAlignment(Qt::AlignHCenter);
    message->addWidget(m_message);
    m_retry = onboarding::primaryButton();
    m_retry->setObjectName(QStringLiteral("retryButton"));
    message->addWidget(m_retry);
    // Nothing in this screen clears the form's fields, so after the reset the e-mail and password
    // can be corrected rather than retyped.
    connect(m_retry, &QPushButton::clicked, this, [this] { m_controller->reset(); });
    m_pages->addWidget(m_messagePage);

    // Keyboard order: the fields, the button, then the link under the card.
    setTabOrder(m_email, m_password);
    setTabOrder(m_password, m_signIn);
    setTabOrder(m_signIn, m_frame->link());

    connect(m_controller.get(), &ValueNotifierBase::changed, this, &LoginScreen::render);
    connect(&m_locale, &LocaleController::changed, this, &LoginScreen::render);
    render();
}

LoginScreen::~LoginScreen()
{
    // Disposing comes first, while the widgets still exist, so that no later answer can publish a
    // state for render() to draw.
    m_controller->dispose();
}

QWidget *LoginScreen::currentBody() const
{
    return m_pages->currentWidget();
}

void LoginScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first render() runs before the screen is visible and leaves the focus alone, so the form
    // takes it here. A field that already has the focus keeps it.
    if (m_pages->currentWidget() == m_formPage && !m_email->hasFocus() && !m_password->hasFocus())
        m_email->setFocus(Qt::OtherFocusReason);
}

void LoginScreen::submit()
{
    // A second Enter or click after the state has moved on to submitting is dropped. After an
    // error, the retry button must bring the form back first.
    if (m_controller->state().status != LoginStatus::idle)
        return;
    m_controller->submit(m_email->text().trimmed(), m_password->text());
}

void LoginScreen::confirmName()
{
    if (m_deviceName->text().trimmed().isEmpty())
        return;
    m_controller->confirmName(m_deviceName->text());
}

// Fills the choice page from the branches or the zones, flattened into parallel lists of ids and
// names. render() calls it for selectingBranch and selectingZone only; a status other than
// selectingBranch is read as zones.
void LoginScreen::renderChoices(const LoginState &state)
{
    QList<QString> ids;
    QList<QString> names;
    if (state.status == LoginStatus::selectingBranch) {
        for (const auto &branch : state.branches) {
            ids << branch.id;
            names << branch.name;
        }
    } else {
        for (const auto &zone : state.zones) {
            ids << zone.id;
            names << zone.name;
        }
    }
    // With the same step and the same ids in the same order, the buttons are kept and only
    // relabelled, so keyboard focus survives a redraw. The status is compared too because a button
    // is bound to selectBranch or selectZone when it is made. Ids a, b turning into a, b, c
    // rebuild the list.
    if (m_choicesFor == state.status && m_choiceIds == ids && m_choiceButtons.size() == names.size()) {
        for (qsizetype i = 0; i < names.size(); ++i)
            m_choiceButtons[i]->setLabel(names[i]);
        return;
    }
    qDeleteAll(m_choiceButtons);
    m_choiceButtons.clear();
    m_choicesFor = state.status;
    m_choiceIds = ids;
    QWidget *previous = nullptr;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        auto *button = onboarding::choiceButton(names[i]);
        const QString id = ids[i];
        const bool branch = state.status == LoginStatus::selectingBranch;
        connect(button, &QPushButton::clicked, this, [this, id, branch] {
            if (branch)
                m_controller->selectBranch(id);
            else
                m_controller->selectZone(id);
        });
        m_choiceList->addWidget(button);
        // Qt can only order widgets of one window, so the button has to be in the layout by now.
        // Three choices chain as 1, 2, 3 and then the link.
        if (previous)
            setTabOrder(previous, button);
        previous = button;
        m_choiceButtons << button;
    }
    if (previous)
        setTabOrder(previous, m_frame->link());
}

void LoginScreen::render()
{
    const AppLocalizations l10n = m_locale.localizations();
    m_frame->setTitle(l10n.pick(u"Sign in to this device", u"Đăng nhập thiết bị"));
    m_frame->setLinkText(l10n.pick(u"Use a pairing code", u"Dùng mã ghép nối"));
    m_emailLabel->setText(QStringLiteral("Email"));
    m_email->setAccessibleName(QStringLiteral("Email"));
    m_passwordLabel->setText(l10n.pick(u"Password", u"Mật khẩu"));
    m_password->setAccessibleName(m_passwordLabel->text());
    m_signIn->setText(l10n.pick(u"Sign in", u"Đăng nhập"));
    m_deviceNameLabel->setText(l10n.pick(u"Device name", u"Tên thiết bị"));
    m_deviceName->setAccessibleName(m_deviceNameLabel->text());
    m_register->setText(l10n.pick(u"Register this device", u"Đăng ký thiết bị"));
    m_anotherZone->setText(l10n.pick(u"Choose another zone", u"Chọn khu vực khác"));
    m_retry->setText(l10n.pick(u"Try again", u"Thử lại"));
    m_zoneFull->setText(l10n.pick(
        u"This zone is at its device limit. Choose another zone, or free up a device on it first.",
        u"Khu vực này đã đạt giới hạn thiết bị. Chọn khu vực khác, hoặc gỡ bớt một thiết bị trong khu vực đó trước."));

    const LoginState &state = m_controller->state();
    // True for the first drawing and for a change of status, such as submitting to selectingZone;
    // false when only the language changed. m_firstRender is needed because m_shown starts as
    // idle, which is also LoginState's default status.
    const bool shownAnew = m_firstRender || state.status != m_shown;
    m_firstRender = false;
    switch (state.status) {
    case LoginStatus::idle:
        onboarding::showPage(m_pages, m_formPage);
        // Skipped while hidden, when showEvent() sets the focus instead.
        if (shownAnew && isVisible())
            m_email->setFocus(Qt::OtherFocusReason);
        break;
    case LoginStatus::submitting:
        m_busyText->setText(l10n.pick(u"Signing in…", u"Đang đăng nhập…"));
        onboarding::showPage(m_pages, m_busyPage);
        break;
    case LoginStatus::selectingBranch:
    case LoginStatus::selectingZone:
        m_choiceHeading->setText(state.status == LoginStatus::selectingBranch
                                     ? l10n.pick(u"Choose a branch for this device", u"Chọn chi nhánh cho thiết bị này")
                                     : l10n.pick(u"Choose a zone for this device", u"Chọn khu vực cho thiết bị này"));
        renderChoices(state);
        onboarding::showPage(m_pages, m_choicePage);
        // Going from branches to zones counts as a new step, so the focus lands on the first zone.
        if (shownAnew && !m_choiceButtons.isEmpty())
            m_choiceButtons.first()->setFocus(Qt::OtherFocusReason);
        break;
    case LoginStatus::namingDevice:
        // The proposed name is written on entry only; a later redraw, say for another language,
        // keeps what the user typed. It is selected so that typing replaces it.
        if (shownAnew) {
            m_deviceName->setText(state.deviceName);
            m_deviceName->setFocus(Qt::OtherFocusReason);
            m_deviceName->selectAll();
        }
        // Needed besides the textChanged slot: setting an unchanged text emits no signal, so an
        // empty proposal in an empty field would leave the button enabled.
        m_register->setEnabled(!m_deviceName->text().trimmed().isEmpty());
        // An absent message compares unequal to kZoneFull, so the notice is hidden unless the zone
        // was full.
        m_zoneFull->setVisible(state.errorMessage == LoginState::kZoneFull);
        m_anotherZone->setVisible(state.hasMultipleZones);
        // The link belongs to the frame and serves all pages, so it is moved behind this page's
        // last control. Tab skips the other-zone button while it is hidden.
        setTabOrder(m_deviceName, m_register);
        setTabOrder(m_register, m_anotherZone);
        setTabOrder(m_anotherZone, m_frame->link());
        onboarding::showPage(m_pages, m_namePage);
        break;
    case LoginStatus::emptyZones:
        m_message->setText(l10n.pick(
            u"This account has no zones to register into. Use a pairing code instead.",
            u"Tài khoản này chưa có khu vực nào để đăng ký. Hãy dùng mã ghép nối."));
        onboarding::showPage(m_pages, m_messagePage);
        break;
    // Success keeps the busy page, since the stored token makes the router leave this screen.
    case LoginStatus::registering:
    case LoginStatus::success:
        m_busyText->setText(l10n.pick(u"Registering this device…", u"Đang đăng ký thiết bị…"));
        onboarding::showPage(m_pages, m_busyPage);
        break;
    case LoginStatus::error:
        m_message->setText(l10n.pick(u"Sign-in failed. Check your credentials and try again.",
                                     u"Đăng nhập thất bại. Kiểm tra thông tin đăng nhập và thử lại."));
        onboarding::showPage(m_pages, m_messagePage);
        break;
    }
    // Updated last, because shownAnew compares against the status drawn before.
    m_shown = state.status;
}

} // namespace qavi
