/*
 * Lets the user switch the sending of diagnostic logs on or off. A click runs onToggled, which
 * hands the choice to the controller and awaits the write; changes of the controller's consent
 * come back through sync, which moves the switch. The controller holds the real state and the card
 * has only a weak pointer to it, so both paths do nothing once it is gone.
 */
#include "features/settings/presentation/telemetry_consent_card.h"

#include "core/async/spawn.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/settings/presentation/settings_style.h"
#include "features/settings/presentation/snack_bar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace qavi {

TelemetryConsentCard::TelemetryConsentCard(TelemetryConsentController &controller, const AppLocalizations &l10n,
                                           UrlLauncher launcher, QWidget *parent)
    : QFrame(parent), m_controller(&controller), m_l10n(l10n)
{
    setObjectName(QStringLiteral("TelemetryConsentCard"));
    setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);

    auto *row = new QHBoxLayout;
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_switch = new SettingsSwitch(this);
    m_switch->setObjectName(QStringLiteral("TelemetryConsentSwitch"));
    row->addWidget(m_title, 1);
    row->addWidget(m_switch);
    layout->addLayout(row);

    m_description = new QLabel(this);
    m_description->setTextFormat(Qt::PlainText);
    m_description->setWordWrap(true);
    layout->addWidget(m_description);
    m_link = new PrivacyPolicyLink(l10n, std::move(launcher), privacyPolicyUrl(), this);
    layout->addWidget(m_link, 0, Qt::AlignLeft);

    connect(&controller.consent(), &ValueNotifierBase::changed, this, &TelemetryConsentCard::sync);
    connect(m_switch, &QCheckBox::toggled, this, &TelemetryConsentCard::onToggled);
    // The first texts and switch position come from the same methods that later updates use.
    setLocalizations(l10n);
    sync();
}

void TelemetryConsentCard::setLocalizations(const AppLocalizations &l10n)
{
    // Kept because onToggled picks its failure message later, in the language that is current
    // then.
    m_l10n = l10n;
    m_title->setText(l10n.pick(u"Send diagnostic logs", u"Gửi nhật ký chẩn đoán"));
    // The switch carries no text of its own, so assistive tools are given the title as its name.
    m_switch->setAccessibleName(m_title->text());
    m_description->setText(l10n.pick(
        u"Technical logs only — app errors and warnings, never what your guests listen to. They go to QAVI "
        u"technical support so problems get fixed faster. Details are in the privacy policy.",
        u"Chỉ nhật ký kỹ thuật — lỗi và cảnh báo của ứng dụng, không có dữ liệu khách nghe gì. Nhật ký được gửi cho "
        u"bộ phận hỗ trợ kỹ thuật của QAVI để xử lý sự cố nhanh hơn. Chi tiết trong Chính sách bảo mật."));
    m_link->setLocalizations(l10n);
}

void TelemetryConsentCard::sync()
{
    if (!m_controller)
        return;
    // Without the blocker setChecked would emit toggled, and onToggled would write back a consent
    // that had just come from the controller.
    const QSignalBlocker blocker(m_switch);
    m_switch->setChecked(m_controller->state() == TelemetryConsent::granted);
}

void TelemetryConsentCard::onToggled(bool on)
{
    if (!m_controller)
        return;
    // The lambda captures nothing on purpose of lifetime: its parameters are copied into the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    spawn(
        [](QPointer<TelemetryConsentCard> self, Task<> write) -> Task<> {
            bool failed = false;
            try {
                co_await std::move(write);
            } catch (const TelemetryConsentFailure &) {
                failed = true;
            }
            // The card can be destroyed while the write is awaited, so the pointer is checked
            // before any use.
            if (!self)
                co_return;
            // The switch already follows the rollback; what is left is to say so.
            if (failed) {
                self->sync();
                SnackBar::show(self, self->m_l10n.pick(u"Could not save this choice — please try again.",
                                                       u"Không lưu được lựa chọn này — vui lòng thử lại."));
            }
        }(QPointer<TelemetryConsentCard>(this),
          m_controller->setConsent(on ? TelemetryConsent::granted : TelemetryConsent::denied)),
        QStringLiteral("settings.telemetry_consent"));
}

} // namespace qavi
