/*
 * Draws the controller's pairing state as one of three pages: busy, code or failure. The
 * constructor builds the widget tree once; render() then refills the texts and picks the page
 * whenever the controller or the locale signals a change. User input flows the other way: the New
 * code button calls start() on the controller, and the frame's link runs the navigation callback.
 * The destructor disposes the controller while the widgets still exist.
 */
#include "features/pairing/presentation/pairing_screen.h"

#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "features/pairing/domain/pairing_controller.h"
#include "features/pairing/presentation/onboarding_frame.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Builds a column with the spinner above `text`. The layout reparents both to the page, which
// itself has no parent until the caller adds it to the switcher.
QWidget *busyPage(QLabel *text)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 16, 0, 16);
    layout->setSpacing(18);
    layout->addWidget(new BusyIndicator(40), 0, Qt::AlignHCenter);
    text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(text);
    return page;
}

} // namespace

PairingScreen::PairingScreen(std::unique_ptr<PairingController> controller, LocaleController &locale,
                             std::function<void()> openSignIn, QWidget *parent)
    : QWidget(parent), m_controller(std::move(controller)), m_locale(locale), m_openSignIn(std::move(openSignIn)),
      m_frame(new OnboardingFrame), m_pages(new PageSwitcher)
{
    setObjectName(QStringLiteral("PairingScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);
    m_frame->setBody(m_pages);
    connect(m_frame, &OnboardingFrame::linkActivated, this, [this] {
        // An empty callback is allowed and leaves the link without effect; calling an empty
        // std::function would throw.
        if (m_openSignIn)
            m_openSignIn();
    });

    m_busyText = onboarding::label(onboarding::Tone::muted);
    m_busyPage = busyPage(m_busyText);
    m_pages->addWidget(m_busyPage);

    // The code: large, letter-spaced, on its own inset panel so it reads from across a counter.
    m_codePage = new QWidget;
    auto *codeLayout = new QVBoxLayout(m_codePage);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(18);
    auto *panel = new QFrame;
    panel->setObjectName(QStringLiteral("PairingCodePanel"));
    // The object-name selector keeps the border and background off the label inside, which a plain
    // QFrame rule would also reach because QLabel is a QFrame. darker(160) divides the colour's
    // HSV value by 1.6, so a value of 240 becomes 150.
    panel->setStyleSheet(QStringLiteral("QFrame#PairingCodePanel { background: %1; border: 1px solid %2; border-radius: 14px; }")
                             .arg(AppTheme::kBackgroundBottom.name(), AppTheme::kPrimary.darker(160).name()));
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(16, 22, 16, 22);
    m_code = new QLabel;
    m_code->setObjectName(QStringLiteral("pairingCode"));
    // Shows the code's characters literally; the default format detection could take some text for
    // markup.
    m_code->setTextFormat(Qt::PlainText);
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont codeFont = AppTheme::font(44, 800);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    m_code->setFont(codeFont);
    QPalette codePalette = m_code->palette();
    codePalette.setColor(QPalette::WindowText, AppTheme::kPrimary);
    m_code->setPalette(codePalette);
    panelLayout->addWidget(m_code);
    codeLayout->addWidget(panel);
    m_waitingText = onboarding::label(onboarding::Tone::muted);
    m_waitingText->setAlignment(Qt::AlignHCenter);
    codeLayout->addWidget(m_waitingText);
    m_pages->addWidget(m_codePage);

    m_failurePage = new QWidget;
    auto *failureLayout = new QVBoxLayout(m_failurePage);
    failureLayout->setContentsMargins(0, 4, 0, 4);
    failureLayout->setSpacing(18);
    m_failureText = onboarding::label(onboarding::Tone::error);
    m_failureText->setAlignment(Qt::AlignHCenter);
    failureLayout->addWidget(m_failureText);
    m_newCode = onboarding::primaryButton();
    m_newCode->setObjectName(QStringLiteral("newCodeButton"));
    failureLayout->addWidget(m_newCode);
    connect(m_newCode, &QPushButton::clicked, this, [this] { m_controller->start(); });
    m_pages->addWidget(m_failurePage);

    // Both signals lead to the same full redraw. With `this` as receiver, Qt drops the connections
    // when the screen goes, which matters for the locale controller because it outlives the
    // screen.
    connect(m_controller.get(), &ValueNotifierBase::changed, this, &PairingScreen::render);
    connect(&m_locale, &LocaleController::changed, this, &PairingScreen::render);
    // Neither signal has reached this screen yet, so the first texts and page come from this
    // direct call.
    render();
}

PairingScreen::~PairingScreen()
{
    // Runs before the members and child widgets are destroyed, so a change raised during disposal
    // would still find the labels render() writes to.
    m_controller->dispose();
}

// Follows the page on show, so the returned label changes with the state. The busy text is also
// the answer while no page is current.
QLabel *PairingScreen::statusLabel() const
{
    QWidget *page = m_pages->currentWidget();
    if (page == m_codePage)
        return m_waitingText;
    if (page == m_failurePage)
        return m_failureText;
    return m_busyText;
}

void PairingScreen::render()
{
    const AppLocalizations l10n = m_locale.localizations();
    m_frame->setTitle(l10n.pick(u"Pair this device", u"Ghép nối thiết bị"));
    m_frame->setLead(l10n.pick(u"Enter this code in the QAVI dashboard to link this player to a zone.",
                               u"Nhập mã này trong dashboard QAVI để liên kết trình phát với một chi nhánh."));
    m_frame->setLinkText(l10n.pick(u"On a phone or tablet? Sign in with your account",
                                   u"Dùng điện thoại/máy tính bảng? Đăng nhập bằng tài khoản"));
    m_newCode->setText(l10n.pick(u"New code", u"Mã mới"));

    const PairingState &state = m_controller->state();
    switch (state.status) {
    case PairingStatus::requesting:
        m_busyText->setText(l10n.pick(u"Requesting a pairing code…", u"Đang lấy mã ghép nối…"));
        onboarding::showPage(m_pages, m_busyPage);
        break;
    case PairingStatus::waiting:
        // Without a session the label is emptied, so no earlier code stays on show.
        m_code->setText(state.session ? spacedPairingCode(state.session->code) : QString());
        // Assistive tools get the session's code as it is, not the spaced form on display.
        m_code->setAccessibleName(state.session ? state.session->code : QString());
        m_waitingText->setText(l10n.pick(u"Waiting for the dashboard to claim this code…",
                                         u"Đang chờ dashboard xác nhận mã này…"));
        onboarding::showPage(m_pages, m_codePage);
        break;
    // Shares the busy page with the requesting state; only the text tells them apart, so each case
    // sets it again.
    case PairingStatus::claimed:
        m_busyText->setText(l10n.pick(u"Paired. Starting the player…", u"Đã ghép nối. Đang mở trình phát…"));
        onboarding::showPage(m_pages, m_busyPage);
        break;
    case PairingStatus::expired:
        m_failureText->setText(l10n.pick(u"This code expired. Request a new one.", u"Mã đã hết hạn. Hãy lấy mã mới."));
        onboarding::showPage(m_pages, m_failurePage);
        break;
    case PairingStatus::error:
        m_failureText->setText(l10n.pick(u"Pairing failed. Check the connection and try again.",
                                         u"Ghép nối thất bại. Kiểm tra kết nối và thử lại."));
        onboarding::showPage(m_pages, m_failurePage);
        break;
    }
}

} // namespace qavi
