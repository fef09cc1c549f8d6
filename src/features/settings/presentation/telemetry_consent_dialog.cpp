/*
 * Asks whether diagnostic logs may be sent and stores the answer. Both buttons lead to choose,
 * which locks them through setSaving, passes the consent to the controller and awaits the write.
 * Success emits answered, for a refusal as well as for a grant; a failed write unlocks the buttons
 * and shows a snack bar, so the user can try again. The explanation scrolls between the title and
 * the buttons, and fitWithin derives the dialog's size from the space on offer.
 */
#include "features/settings/presentation/telemetry_consent_dialog.h"

#include "core/async/spawn.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/settings/presentation/snack_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qavi {

namespace {
QLabel *paragraph(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}
} // namespace

TelemetryConsentDialog::TelemetryConsentDialog(TelemetryConsentController &controller, const AppLocalizations &l10n,
                                               UrlLauncher launcher, QWidget *parent)
    : QFrame(parent), m_controller(&controller), m_l10n(l10n)
{
    setObjectName(QStringLiteral("TelemetryConsentDialog"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    // Selected by object name because the labels and the scroll area are QFrames too, and a bare
    // QFrame rule would style them as well.
    setStyleSheet(QStringLiteral("QFrame#TelemetryConsentDialog { background: palette(window); border-radius: 12px; }"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);

    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    QFont titleFont = m_title->font();
    // The theme sets its fonts in pixels, where the point size reads -1.
    if (titleFont.pixelSize() > 0)
        titleFont.setPixelSize(qRound(titleFont.pixelSize() * 1.3));
    else
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    layout->addWidget(m_title);

    // Created without a parent, as setWidget below takes ownership. Only this part scrolls, so the
    // title and both buttons stay in view when height is short.
    auto *body = m_body = new QWidget;
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(12);
    m_whatParagraph = paragraph(body);
    m_whyParagraph = paragraph(body);
    m_offParagraph = paragraph(body);
    m_link = new PrivacyPolicyLink(l10n, std::move(launcher), privacyPolicyUrl(), body);
    bodyLayout->addWidget(m_whatParagraph);
    bodyLayout->addWidget(m_whyParagraph);
    bodyLayout->addWidget(m_offParagraph);
    bodyLayout->addWidget(m_link, 0, Qt::AlignLeft);
    auto *scroll = m_scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("TelemetryConsentDialogBody"));
    scroll->setWidget(body);
    // Gives the body the width of the viewport, so the paragraphs wrap to it and vertical
    // scrolling is enough.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll, 1);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    m_deny = new QPushButton(this);
    m_deny->setObjectName(QStringLiteral("TelemetryConsentDeny"));
    m_deny->setFlat(true);
    m_grant = new QPushButton(this);
    m_grant->setObjectName(QStringLiteral("TelemetryConsentGrant"));
    m_grant->setDefault(true);
    m_grant->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text); border: none;"
        " border-radius: 6px; padding: 8px 18px; }"
        "QPushButton:disabled { background: palette(mid); }"));
    m_deny->setStyleSheet(QStringLiteral("QPushButton { padding: 8px 12px; }"));
    actions->addWidget(m_deny);
    actions->addWidget(m_grant);
    layout->addLayout(actions);

    connect(m_deny, &QPushButton::clicked, this, [this] { choose(false); });
    connect(m_grant, &QPushButton::clicked, this, [this] { choose(true); });
    setLocalizations(l10n);
}

void TelemetryConsentDialog::setLocalizations(const AppLocalizations &l10n)
{
    m_l10n = l10n;
    m_title->setText(l10n.pick(u"Send diagnostic logs to QAVI?", u"Gửi nhật ký chẩn đoán cho QAVI?"));
    m_whatParagraph->setText(
        l10n.pick(u"Technical app logs only: errors and warnings. Nothing about what your guests listen to is "
                  u"collected.",
                  u"Chỉ nhật ký kỹ thuật của ứng dụng: lỗi và cảnh báo. Không thu thập dữ liệu khách tại địa điểm "
                  u"nghe gì."));
    m_whyParagraph->setText(
        l10n.pick(u"The logs help QAVI technical support find the cause of a problem faster. They stay inside "
                  u"QAVI and only QAVI technical staff can read them.",
                  u"Nhật ký giúp bộ phận hỗ trợ kỹ thuật của QAVI tìm nguyên nhân sự cố nhanh hơn. Dữ liệu chỉ nằm "
                  u"trong hệ thống nội bộ của QAVI và chỉ nhân sự kỹ thuật của QAVI xem được."));
    m_offParagraph->setText(
        l10n.pick(u"If you leave this off, the app still writes logs but keeps them on this device and sends "
                  u"nothing automatically. You can turn it on or off at any time in Settings.",
                  u"Nếu không bật, ứng dụng vẫn ghi nhật ký nhưng chỉ lưu trên thiết bị và không tự động gửi đi. "
                  u"Bạn có thể bật hoặc tắt bất cứ lúc nào trong phần Cài đặt."));
    m_link->setLocalizations(l10n);
    m_deny->setText(l10n.pick(u"Don't send", u"Không gửi"));
    m_grant->setText(l10n.pick(u"Turn on", u"Bật gửi nhật ký"));
}

// Turns the available space into a fixed width and body height. With 800 by 600 on offer the width
// is 520 and inner is 520 - 48 = 472. If the title is 30 high and the button 36, chrome is 44 + 30
// + 36 + 32 = 142, so a body of 300 is shown whole, while one of 500 is held to 458 and scrolls.
// These sizes stay until the next call; setLocalizations changes the texts without refitting.
void TelemetryConsentDialog::fitWithin(QSize available)
{
    const int width = qBound(260, available.width(), 520);
    setFixedWidth(width);
    const QMargins margins = layout()->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    const int bodyHeight = m_body->layout()->totalHeightForWidth(inner);
    // Everything but the body: margins, title, actions and the spacing between them.
    const int chrome = margins.top() + margins.bottom() + m_title->heightForWidth(inner)
        + m_grant->sizeHint().height() + 2 * static_cast<QBoxLayout *>(layout())->spacing();
    // The floor of 80 keeps some text visible when height is very short, even if the dialog then
    // exceeds the available height.
    m_scroll->setFixedHeight(qMax(80, qMin(bodyHeight, available.height() - chrome)));
}

void TelemetryConsentDialog::setSaving(bool saving)
{
    m_saving = saving;
    m_deny->setEnabled(!saving);
    m_grant->setEnabled(!saving);
}

void TelemetryConsentDialog::choose(bool grant)
{
    if (m_saving || !m_controller)
        return;
    // Locked before the write starts, so a second click cannot start a competing one.
    setSaving(true);
    const TelemetryConsent consent = grant ? TelemetryConsent::granted : TelemetryConsent::denied;
    // The dialog travels as a weak pointer parameter, held in the coroutine frame, because it may
    // be destroyed while the write is pending.
    spawn(
        [](QPointer<TelemetryConsentDialog> self, Task<> write) -> Task<> {
            bool failed = false;
            try {
                co_await std::move(write);
            } catch (const TelemetryConsentFailure &) {
                failed = true;
            }
            if (!self)
                co_return;
            if (!failed) {
                // The buttons stay locked after success, so one dialog reports one answer. A
                // receiver may delete the dialog in response, which is why nothing touches self
                // after this.
                Q_EMIT self->answered();
                co_return;
            }
            // Unlocked before the message appears, so that both choices are open again.
            self->setSaving(false);
            SnackBar::show(self, self->m_l10n.pick(u"Could not save this choice — please try again.",
                                                   u"Không lưu được lựa chọn này — vui lòng thử lại."));
        }(QPointer<TelemetryConsentDialog>(this), m_controller->setConsent(consent)),
        QStringLiteral("settings.telemetry_consent"));
}

} // namespace qavi
