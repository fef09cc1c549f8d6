/*
 * Tells the user that no audio output is present and takes the message away once one is back. The
 * gate listens to the monitor and, on a change to unavailable, puts an
 * AudioOutputUnavailableDialog into a ModalOverlay. A retry in the dialog only runs the monitor's
 * check; it is the monitor's status change that makes the gate close the overlay. The retry and
 * the settings picker run as coroutines that may outlast the dialog, so they hold it through a
 * QPointer.
 */
#include "features/player/presentation/audio_output_gate.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "core/widgets/dialog_paragraph.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/output/audio_output_platform.h"
#include "features/player/presentation/modal_overlay.h"
#include "features/player/presentation/transient_message.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Only the emphasised style has a disabled look, because the retry button, the one emphasised
// button, is also the one that sync() disables.
QString buttonStyle(bool emphasised)
{
    if (emphasised)
        return QStringLiteral("QPushButton { background: %1; color: #17130E; border: none; border-radius: 10px; padding: 9px 16px; }"
                              "QPushButton:disabled { background: %2; color: %3; }")
            .arg(AppTheme::kPrimary.name(), AppTheme::kBorderDim.name(), AppTheme::kTextMuted.name());
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 10px; padding: 9px 14px; }"
                          "QPushButton:hover { background: rgba(255,255,255,14); }")
        .arg(AppTheme::kText.name(), AppTheme::kBorderDim.name());
}

QPushButton *actionButton(const QString &text, bool emphasised)
{
    auto *button = new QPushButton(text);
    button->setFont(AppTheme::font(13, emphasised ? 700 : 600));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(buttonStyle(emphasised));
    return button;
}

} // namespace

// m_l10n is read from m_services, not from the parameter, which has been moved from by then; this
// relies on m_services being declared first.
AudioOutputUnavailableDialog::AudioOutputUnavailableDialog(AudioOutputGateServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_l10n(m_services.locale.localizations())
{
    setObjectName(QStringLiteral("AudioOutputUnavailableDialog"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(14);
    auto *title = new QLabel(m_l10n.pick(u"No audio output device", u"Không có thiết bị phát âm thanh"));
    title->setObjectName(QStringLiteral("dialogTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setFont(AppTheme::font(19, 700));
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, AppTheme::kText);
    title->setPalette(titlePalette);
    layout->addWidget(title);

    auto *body = new QWidget;
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    bodyLayout->addWidget(new DialogParagraph(m_l10n.pick(
        u"This device has no active speaker or audio output right now, so playback cannot start. Plug in or enable "
        u"an output device, then try again.",
        u"Máy này hiện không có loa hay thiết bị phát âm thanh nào đang hoạt động nên không thể phát nhạc. Hãy cắm "
        u"hoặc bật thiết bị phát rồi thử lại.")));
    bodyLayout->addWidget(new DialogParagraph(m_l10n.pick(u"Playback resumes on its own once an output device is back.",
                                                          u"Nhạc sẽ tự phát lại khi thiết bị phát hoạt động trở lại.")));
    // Created in every case and only shown or hidden by sync(), so that a failed retry needs no
    // change to the layout.
    m_stillMissing = new DialogParagraph(
        m_l10n.pick(u"Still no audio output device found.", u"Vẫn chưa tìm thấy thiết bị phát âm thanh."));
    m_stillMissing->setObjectName(QStringLiteral("stillMissing"));
    bodyLayout->addWidget(m_stillMissing);
    // Without an address m_guide stays null, which heightForWidth() takes as no link to make room
    // for.
    if (!m_services.guideUrl.isEmpty()) {
        m_guide = new QPushButton(m_l10n.pick(u"Troubleshooting guide", u"Hướng dẫn khắc phục"));
        m_guide->setObjectName(QStringLiteral("guideLink"));
        m_guide->setFlat(true);
        m_guide->setCursor(Qt::PointingHandCursor);
        QFont guideFont = AppTheme::font(13, 600);
        guideFont.setUnderline(true);
        m_guide->setFont(guideFont);
        m_guide->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 0; text-align: left; }")
                                   .arg(AppTheme::kPrimary.name()));
        bodyLayout->addWidget(m_guide, 0, Qt::AlignLeft);
        connect(m_guide, &QPushButton::clicked, this, &AudioOutputUnavailableDialog::openGuide);
    }
    bodyLayout->addStretch(1);
    // The text scrolls and takes the spare height, so the buttons below stay in view when the
    // panel is lower than its content.
    auto *scroll = new QScrollArea;
    scroll->setWidget(body);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area and its content are transparent so that the surface ModalOverlay paints
    // behind the panel shows through.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    layout->addWidget(scroll, 1);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    m_close = actionButton(m_l10n.pick(u"Close", u"Đóng"), false);
    m_close->setObjectName(QStringLiteral("close"));
    m_settings = actionButton(m_l10n.pick(u"Open Sound settings", u"Mở cài đặt âm thanh"), false);
    m_settings->setObjectName(QStringLiteral("openSettings"));
    m_retry = actionButton(m_l10n.pick(u"Try again", u"Thử lại"), true);
    m_retry->setObjectName(QStringLiteral("tryAgain"));
    actions->addWidget(m_close);
    actions->addWidget(m_settings);
    actions->addWidget(m_retry);
    layout->addLayout(actions);
    // Close only emits a signal: the dialog does not know its overlay, and AudioOutputGate::show()
    // connects the two.
    connect(m_close, &QPushButton::clicked, this, &AudioOutputUnavailableDialog::closeRequested);
    connect(m_settings, &QPushButton::clicked, this, &AudioOutputUnavailableDialog::openSettings);
    connect(m_retry, &QPushButton::clicked, this, &AudioOutputUnavailableDialog::tryAgain);
    // Must come last, as it uses m_stillMissing and m_retry, which have no initial value before
    // this constructor sets them.
    sync();
}

QWidget *AudioOutputUnavailableDialog::stillMissingParagraph() const
{
    return m_stillMissing;
}

// ModalOverlay::place() asks for this height to size the panel. The fixed parts add up to 142,
// plus 24 at the end: 166 without the paragraphs, or 190 with the guide link. At width 520 the
// paragraphs are measured at 472, the width left between the two side margins of 24. A change to
// the constructor's margins or spacing has to be carried over here.
int AudioOutputUnavailableDialog::heightForWidth(int width) const
{
    const int inner = width - 48;
    int height = 22 + 30 + 14 + 18 + 14 + 44;
    // isHidden() is true only for a paragraph hidden on purpose. isVisible() would not do, since
    // the overlay measures the panel before showing it and would then count no paragraph at all.
    for (auto *paragraph : findChildren<DialogParagraph *>()) {
        if (!paragraph->isHidden())
            height += paragraph->heightForWidth(inner) + DialogParagraph::kGapAfter;
    }
    if (m_guide)
        height += 24;
    return height + 24;
}

void AudioOutputUnavailableDialog::sync()
{
    m_stillMissing->setVisible(m_lastRetryFailed);
    m_retry->setEnabled(!m_checking);
}

// The flags are set and shown before the check is spawned, so the button is disabled against a
// second, overlapping check and the message of the last failure is gone while this one runs.
void AudioOutputUnavailableDialog::tryAgain()
{
    m_checking = true;
    m_lastRetryFailed = false;
    sync();
    QPointer<AudioOutputUnavailableDialog> self(this);
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame; captures would be lost with the lambda when tryAgain() returns.
    auto run = [](QPointer<AudioOutputUnavailableDialog> dialog, AudioOutputMonitor *monitor) -> Task<> {
        AudioOutputStatus status = AudioOutputStatus::unknown;
        try {
            status = co_await monitor->check(AudioOutputCheckReason::userRetry);
        } catch (...) {
            // A check that throws counts as unknown, which is not available, so the user sees the
            // same message as for a missing device.
            status = AudioOutputStatus::unknown;
        }
        // Applied only while the dialog is still shown; when an output is back, the gate
        // closes it on the monitor's new status.
        if (!dialog)
            co_return;
        dialog->m_checking = false;
        dialog->m_lastRetryFailed = status != AudioOutputStatus::available;
        dialog->sync();
    };
    spawn(run(self, &m_services.monitor), QStringLiteral("player.output.retry"));
}

void AudioOutputUnavailableDialog::openSettings()
{
    QPointer<AudioOutputUnavailableDialog> self(this);
    auto run = [](QPointer<AudioOutputUnavailableDialog> dialog, AudioOutputPlatform *platform) -> Task<> {
        bool opened = false;
        try {
            opened = co_await platform->showPicker();
        } catch (...) {
            opened = false;
        }
        // A picker that throws and one that reports false end in the same message; it is dropped
        // when the dialog has gone meanwhile.
        if (!opened && dialog)
            TransientMessage::show(dialog, dialog->m_l10n.pick(u"Audio output picker is not available on this device.",
                                                               u"Không mở được bộ chọn thiết bị phát trên máy này."));
    };
    spawn(run(self, &m_services.platform), QStringLiteral("player.output.settings"));
}

void AudioOutputUnavailableDialog::openGuide()
{
    bool opened = false;
    try {
        // An empty openUrl is not called and counts as a failure to open.
        opened = m_services.openUrl && m_services.openUrl(QUrl(m_services.guideUrl));
    } catch (...) {
        opened = false;
    }
    if (!opened)
        TransientMessage::show(this, m_l10n.pick(u"Couldn't open the troubleshooting guide.",
                                                 u"Không mở được hướng dẫn khắc phục."));
}

// m_previous starts from the monitor's present value, so onStatus() compares the first change with
// the status at this moment.
AudioOutputGate::AudioOutputGate(AudioOutputGateServices services, QWidget *host)
    : QObject(host), m_services(std::move(services)), m_host(host), m_previous(m_services.monitor.value())
{
    // Connected before the check is spawned, so that a change the check brings about at once is
    // not missed.
    connect(&m_services.monitor, &ValueNotifierBase::changed, this, &AudioOutputGate::onStatus);
    spawn(m_services.monitor.check(AudioOutputCheckReason::startup), QStringLiteral("player.output.gate"));
}

// Acts on the change, not on the status alone: repeated unavailable reports do not reopen a dialog
// the user has closed. Unknown neither opens nor closes one. m_previous is updated first, so it is
// already right if showing or closing leads to another status change.
void AudioOutputGate::onStatus()
{
    const AudioOutputStatus previous = m_previous;
    const AudioOutputStatus current = m_services.monitor.value();
    m_previous = current;
    if (current == AudioOutputStatus::unavailable && previous != AudioOutputStatus::unavailable)
        show();
    else if (current == AudioOutputStatus::available)
        close();
}

void AudioOutputGate::show()
{
    if (m_dialog || !m_host)
        return;
    auto *content = new AudioOutputUnavailableDialog(m_services);
    auto *overlay = new ModalOverlay(m_host, content, ModalOverlay::Placement::dialog, 0.54, QSize(520, 560));
    overlay->setObjectName(QStringLiteral("AudioOutputDialog"));
    connect(content, &AudioOutputUnavailableDialog::closeRequested, overlay, &ModalOverlay::dismiss);
    m_dialog = overlay;
    ++m_shown;
    // The overlay is deleted only later, so m_dialog is cleared at once to let show() open a new
    // one. The comparison keeps an old overlay from clearing the pointer to its successor.
    connect(overlay, &ModalOverlay::closed, this, [this, overlay] {
        if (m_dialog == overlay)
            m_dialog = nullptr;
    });
}

void AudioOutputGate::close()
{
    if (auto *dialog = m_dialog.data()) {
        // Cleared before dismiss(), whose closed() signal then finds nothing left to reset.
        m_dialog = nullptr;
        dialog->dismiss();
    }
}

} // namespace qavi
