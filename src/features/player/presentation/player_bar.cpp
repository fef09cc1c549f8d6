/*
 * Builds the playback controls of the wide and narrow layouts: a volume control, a full-width bar
 * and a small card. The widgets share one PlayerUiModel and keep hardly any playback state
 * themselves. A click or drag calls the model, and the model's change signals run a sync method
 * that rewrites the visible widgets from it. Each constructor creates its children, connects the
 * signals and then syncs once, because a signal only reports later changes. Texts come from a
 * stored copy of the localizations, which has to be replaced on a locale change before they are
 * written again; the bar passes the new copy on to its volume control.
 */
#include "features/player/presentation/player_bar.h"

#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "core/utils/formatting.h"
#include "core/widgets/cover_art.h"
#include "core/widgets/equalizer.h"
#include "core/widgets/seek_bar.h"
#include "features/player/presentation/elided_label.h"
#include "features/player/presentation/playback_controls.h"
#include "features/player/presentation/player_ui_model.h"
#include "features/player/presentation/player_ui_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qavi {

namespace {

// QSlider works in whole numbers, so a level from 0 to 1 is spread over this many steps: 0.25 is
// step 250.
constexpr int kSliderSteps = 1000;

// Makes a label for text of unknown length. The result is really an ElidedLabel, which setElided
// relies on. The minimum width of 1 lets a layout squeeze the label instead of being widened by a
// long title.
QLabel *plainLabel(int size, int weight, const QColor &color)
{
    auto *label = new ElidedLabel;
    label->setFont(AppTheme::font(size, weight));
    label->setMinimumWidth(1);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    // The disabled group gets the same colour, so the text doesn't turn grey when the label or a
    // parent is disabled.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// The cast is unchecked: pass only labels made by plainLabel.
void setElided(QLabel *label, const QString &text)
{
    static_cast<ElidedLabel *>(label)->setFullText(text);
}

PlayerGlyph volumeGlyph(VolumeIcon icon)
{
    switch (icon) {
    case VolumeIcon::off:
        return PlayerGlyph::volumeOff;
    case VolumeIcon::down:
        return PlayerGlyph::volumeDown;
    case VolumeIcon::up:
        return PlayerGlyph::volumeUp;
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new icon isn't handled.
    return PlayerGlyph::volumeUp;
}

// %1 takes the colour of the filled part. The handle's negative margin lets it stand out from the
// groove: 4 px of groove plus 4 px above and below gives its 12 px height.
const QString kSliderStyle = QStringLiteral(
    "QSlider::groove:horizontal { height: 4px; background: rgba(255,255,255,40); border-radius: 2px; }"
    "QSlider::sub-page:horizontal { background: %1; border-radius: 2px; }"
    "QSlider::handle:horizontal { background: white; width: 12px; height: 12px; margin: -4px 0; border-radius: 6px; }");

} // namespace

// The two children sit in no layout; place() positions them on each resize. The model is held by
// reference and must outlive this widget.
VolumeControl::VolumeControl(PlayerUiModel &model, const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent), m_model(model), m_l10n(l10n)
{
    setObjectName(QStringLiteral("VolumeControl"));
    m_mute = new GlyphButton(PlayerGlyph::volumeUp, 36, 20, this);
    m_mute->setObjectName(QStringLiteral("mute"));
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName(QStringLiteral("volumeSlider"));
    m_slider->setRange(0, kSliderSteps);
    m_slider->setStyleSheet(kSliderStyle.arg(AppTheme::kPrimary.name()));
    m_slider->setCursor(Qt::PointingHandCursor);
    connect(m_mute, &QToolButton::clicked, &m_model, &PlayerUiModel::toggleMute);
    // Marks a drag of the handle, during which levels are applied but not yet committed.
    connect(m_slider, &QSlider::sliderPressed, this, [this] { m_dragging = true; });
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) {
        // Only the staff's own movements; the slider also moves when the volume changes.
        if (m_slider->property("syncing").toBool())
            return;
        // The level follows the handle live: step 250 sets 0.25.
        m_model.setVolumeLevel(double(value) / kSliderSteps);
        // Keyboard and wheel steps come without a press and so without a release to commit them;
        // they are committed here at once.
        if (!m_dragging)
            m_model.commitVolume();
    });
    // Ends the drag and commits once, however many values it passed through.
    connect(m_slider, &QSlider::sliderReleased, this, [this] {
        m_dragging = false;
        m_model.commitVolume();
    });
    connect(&m_model, &PlayerUiModel::volumeChanged, this, &VolumeControl::sync);
    sync();
}

void VolumeControl::setLocalizations(const AppLocalizations &l10n)
{
    m_l10n = l10n;
    sync();
}

// Brings glyph, tooltip, accessible names and slider in line with the model. Runs on each volume
// change, including those this control caused, and after a language change.
void VolumeControl::sync()
{
    const auto look = volumeAppearanceOf(m_model.volume(), m_l10n);
    m_mute->setGlyph(volumeGlyph(look.icon), AppTheme::kText);
    m_mute->setToolTip(look.tooltip);
    m_mute->setAccessibleName(look.tooltip);
    m_slider->setAccessibleName(m_l10n.pick(u"Volume", u"Âm lượng"));
    // While the handle is held the pointer decides its place; moving it from here would pull it
    // away from the user.
    if (!m_slider->isSliderDown()) {
        // setValue emits valueChanged before it returns, so the flag must be up around the call.
        // Without it the rounded level would go back to the model and be committed as if the user
        // had chosen it: 0.3337 becomes step 334 and would return as 0.334.
        m_slider->setProperty("syncing", true);
        m_slider->setValue(int(std::lround(look.effectiveLevel * kSliderSteps)));
        m_slider->setProperty("syncing", false);
    }
}

void VolumeControl::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

// The available width decides which parts are shown. Both are centred vertically: at a height of
// 36 the button starts at 0 and the 20 px slider at 8.
void VolumeControl::place()
{
    const auto parts = volumeControlPartsFor(width());
    m_mute->setVisible(parts.button);
    m_slider->setVisible(parts.slider);
    // The slider starts at 42, which is the 36 px button plus a gap of 6. It takes the remaining
    // width up to 96: a control 100 wide gives it 58, and the hinted 138 gives it the full 96.
    m_mute->setGeometry(0, (height() - 36) / 2, 36, 36);
    if (parts.slider)
        m_slider->setGeometry(42, (height() - 20) / 2, std::min(96, width() - 42), 20);
}

// Both callbacks may be empty and are tested before each call. The services are copied, but the
// model and locale controller behind them are shared and must outlive the bar.
PlayerBar::PlayerBar(PlayerScreenServices services, std::function<void()> openPlayer, std::function<void()> toggleQueue,
                     QWidget *parent)
    : QFrame(parent), m_services(services), m_openPlayer(std::move(openPlayer)), m_toggleQueue(std::move(toggleQueue)),
      m_l10n(services.locale.localizations())
{
    setObjectName(QStringLiteral("PlayerBar"));
    setAttribute(Qt::WA_StyledBackground);
    // The selector names this object because QLabel is a QFrame too; a bare QFrame rule would also
    // give the labels inside the background and top line.
    setStyleSheet(QStringLiteral("QFrame#PlayerBar { background: %1; border-top: 1px solid %2; }")
                      .arg(AppTheme::kSurface.name(), AppTheme::kBorderDim.name()));
    setFixedHeight(84);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(16);

    // Left: what plays.
    m_label = new QWidget;
    m_label->setObjectName(QStringLiteral("nowPlayingLabel"));
    auto *labelRow = new QHBoxLayout(m_label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(12);
    m_cover = new CoverArt(services.covers);
    m_cover->setSide(48);
    m_cover->setRadius(8);
    labelRow->addWidget(m_cover);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = plainLabel(14, 700, AppTheme::kText);
    m_title->setObjectName(QStringLiteral("barTitle"));
    m_subtitle = plainLabel(12, 500, AppTheme::kTextMuted);
    m_subtitle->setObjectName(QStringLiteral("barSubtitle"));
    texts->addStretch();
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    texts->addStretch();
    labelRow->addLayout(texts, 1);
    // The three sections share the width 3:4:3, until the centre reaches its maximum of 520.
    row->addWidget(m_label, 3);

    // Centre: the compact transport over the time row.
    auto *centre = new QWidget;
    centre->setMaximumWidth(520);
    auto *centreColumn = new QVBoxLayout(centre);
    centreColumn->setContentsMargins(0, 0, 0, 0);
    centreColumn->setSpacing(4);
    auto *transport = new QHBoxLayout;
    transport->setSpacing(8);
    transport->addStretch(1);
    m_previous = new GlyphButton(PlayerGlyph::previous, 36, 22);
    m_previous->setObjectName(QStringLiteral("barPrevious"));
    m_play = new PlaybackIntentButton(44, 22, false);
    m_play->setObjectName(QStringLiteral("barPlay"));
    m_next = new GlyphButton(PlayerGlyph::next, 36, 22);
    m_next->setObjectName(QStringLiteral("barNext"));
    transport->addWidget(m_previous);
    transport->addWidget(m_play);
    transport->addWidget(m_next);
    transport->addStretch(1);
    centreColumn->addLayout(transport);
    m_timeRow = new QWidget;
    auto *timeLayout = new QHBoxLayout(m_timeRow);
    timeLayout->setContentsMargins(0, 0, 0, 0);
    timeLayout->setSpacing(10);
    m_position = plainLabel(11, 500, AppTheme::kTextMuted);
    m_duration = plainLabel(11, 500, AppTheme::kTextMuted);
    m_seek = new SeekBar;
    m_seek->setShowThumb(false);
    timeLayout->addWidget(m_position);
    timeLayout->addWidget(m_seek, 1);
    timeLayout->addWidget(m_duration);
    centreColumn->addWidget(m_timeRow);
    row->addWidget(centre, 4);
    // The transport talks straight to the model. Its new state comes back through the changed
    // signal and sync().
    connect(m_previous, &QToolButton::clicked, &services.model, &PlayerUiModel::previous);
    connect(m_next, &QToolButton::clicked, &services.model, &PlayerUiModel::next);
    connect(m_play, &QAbstractButton::clicked, &services.model, &PlayerUiModel::togglePlay);
    connect(m_seek, &SeekBar::seekRequested, &services.model, &PlayerUiModel::seekToFraction);

    // Right: volume, queue (or retry) and open-player.
    m_right = new QWidget;
    auto *rightRow = new QHBoxLayout(m_right);
    rightRow->setContentsMargins(0, 0, 0, 0);
    rightRow->setSpacing(4);
    // The stretch takes the spare width and keeps the controls at the right edge. When space is
    // short the volume control can give way, as its minimum width hint is 0.
    rightRow->addStretch(1);
    m_volume = new VolumeControl(services.model, m_l10n);
    rightRow->addWidget(m_volume, 0);
    rightRow->addSpacing(8);
    m_retry = new GlyphButton(PlayerGlyph::refresh, 36, 20);
    m_retry->setObjectName(QStringLiteral("barRetry"));
    m_queue = new GlyphButton(PlayerGlyph::queue, 36, 20);
    m_queue->setObjectName(QStringLiteral("barQueue"));
    m_open = new GlyphButton(PlayerGlyph::openFull, 36, 20);
    m_open->setObjectName(QStringLiteral("barOpen"));
    rightRow->addWidget(m_retry);
    rightRow->addWidget(m_queue);
    rightRow->addWidget(m_open);
    row->addWidget(m_right, 3);
    connect(m_retry, &QToolButton::clicked, &services.model, &PlayerUiModel::retryLoad);
    connect(m_queue, &QToolButton::clicked, this, [this] {
        if (m_toggleQueue)
            m_toggleQueue();
    });
    connect(m_open, &QToolButton::clicked, this, [this] {
        if (m_openPlayer)
            m_openPlayer();
    });

    connect(&services.model, &PlayerUiModel::changed, this, &PlayerBar::sync);
    // The stored copy must be replaced first, since both sync methods read it. sync() is needed as
    // well because the idle and failed titles are translated there.
    connect(&services.locale, &LocaleController::changed, this, [this] {
        m_l10n = m_services.locale.localizations();
        m_volume->setLocalizations(m_l10n);
        syncTexts();
        sync();
    });
    syncTexts();
    sync();
}

// Sets the texts that depend on the language alone, so that sync() needn't repeat them on each
// model change.
void PlayerBar::syncTexts()
{
    m_previous->setToolTip(m_l10n.pick(u"Previous track", u"Bài trước"));
    m_next->setToolTip(m_l10n.pick(u"Next track", u"Bài kế tiếp"));
    m_play->setTexts(PlaybackIntentButton::textsFor(m_l10n));
    m_retry->setToolTip(m_l10n.pick(u"Retry", u"Thử lại"));
    m_queue->setToolTip(m_l10n.pick(u"More", u"Thêm"));
    m_open->setToolTip(m_l10n.pick(u"Now playing from playlist", u"Đang phát từ playlist"));
}

// Redraws the bar from the model's phase. Whatever isn't settled counts as idle, a failed load
// included; the failure only changes the title and swaps the queue button for retry.
void PlayerBar::sync()
{
    const auto phase = m_services.model.phase();
    m_idle = phase != PlayerUiModel::Phase::settled;
    const bool failed = phase == PlayerUiModel::Phase::failed;
    if (m_idle) {
        m_cover->setGradient(CoverGradient::night);
        m_cover->setImageUrl(QString());
        m_cover->setCaption(QString());
        setElided(m_title, failed ? m_l10n.pick(u"Couldn't load playback", u"Không tải được nội dung phát")
                                  : m_l10n.pick(u"Nothing playing yet", u"Chưa phát bài nào"));
        setElided(m_subtitle, QString());
        m_play->setState(PlaybackIntent::paused, PlaybackProcessingState::idle);
        // A live track may have hidden the row, so idle has to show it again, with both clocks at
        // zero.
        m_timeRow->setVisible(true);
        m_position->setText(formatClock(Duration::zero()));
        m_duration->setText(formatClock(Duration::zero()));
        m_seek->setProgress(0);
        m_seek->setSeekable(false);
        m_seek->setEnabled(false);
        m_label->setCursor(Qt::ArrowCursor);
    } else {
        // Dereferenced without a test: this relies on the model having a settled value whenever
        // its phase is settled.
        const NowPlaying &state = *m_services.model.settled();
        m_cover->setGradient(state.track.cover);
        m_cover->setImageUrl(state.track.artworkUrl.value_or(QString()));
        setElided(m_title, state.track.title);
        setElided(m_subtitle, state.track.playlistName);
        m_play->setState(state.intent, state.processing);
        // A live stream shows no position, seek bar or duration.
        m_timeRow->setVisible(!state.isLive);
        m_position->setText(formatClock(state.position));
        m_duration->setText(formatClock(state.duration()));
        m_seek->setEnabled(true);
        m_seek->setProgress(state.progress());
        // Seeking is allowed only once processing is ready; until then the bar still shows
        // progress.
        m_seek->setSeekable(state.processing == PlaybackProcessingState::ready);
        m_label->setCursor(Qt::PointingHandCursor);
    }
    m_previous->setEnabled(!m_idle);
    m_next->setEnabled(!m_idle);
    m_play->setEnabled(!m_idle);
    // Retry and queue share one place, so exactly one is visible. A failed load shows retry, a
    // settled track shows an enabled queue button, and any other phase shows it disabled.
    m_retry->setVisible(m_idle && failed);
    m_queue->setVisible(!(m_idle && failed));
    m_queue->setEnabled(!m_idle);
    m_open->setEnabled(!m_idle);
}

// The label is a direct child of the bar, so its geometry and the event position use the same
// coordinates.
void PlayerBar::mouseReleaseEvent(QMouseEvent *event)
{
    // A tap on the now-playing label opens the player.
    if (!m_idle && event->button() == Qt::LeftButton && m_label->geometry().contains(event->position().toPoint()) &&
        m_openPlayer)
        m_openPlayer();
    QFrame::mouseReleaseEvent(event);
}

void PlayerBar::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
}

// Like the bar, keeps references to the shared model and locale controller through its copy of the
// services. The open callback may be empty.
MiniPlayer::MiniPlayer(PlayerScreenServices services, std::function<void()> open, QWidget *parent)
    : QFrame(parent), m_services(services), m_open(std::move(open)), m_l10n(services.locale.localizations())
{
    setObjectName(QStringLiteral("MiniPlayer"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QFrame#MiniPlayer { background: %1; border: 1px solid %2; border-radius: 16px; }")
                      .arg(AppTheme::kSurfaceRaised.name(), AppTheme::kBorderDim.name()));
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(64);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(11, 10, 11, 10);
    row->setSpacing(12);
    m_cover = new CoverArt(services.covers);
    m_cover->setSide(42);
    m_cover->setRadius(8);
    row->addWidget(m_cover);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = plainLabel(14, 700, AppTheme::kText);
    m_title->setObjectName(QStringLiteral("miniTitle"));
    m_subtitle = plainLabel(12, 500, AppTheme::kTextMuted);
    texts->addStretch();
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    texts->addStretch();
    row->addLayout(texts, 1);
    m_equalizer = new Equalizer(3, 14);
    row->addWidget(m_equalizer, 0, Qt::AlignVCenter);
    m_play = new PlaybackIntentButton(40, 18, false);
    m_play->setObjectName(QStringLiteral("miniPlay"));
    row->addWidget(m_play);
    connect(m_play, &QAbstractButton::clicked, &services.model, &PlayerUiModel::togglePlay);
    connect(&services.model, &PlayerUiModel::changed, this, &MiniPlayer::sync);
    // One sync is enough here, as it also sets the play button's texts.
    connect(&services.locale, &LocaleController::changed, this, [this] {
        m_l10n = m_services.locale.localizations();
        sync();
    });
    sync();
}

// Shows the card only while the model has a settled value. The button texts are set before the
// early return, so a hidden card follows a language change too.
void MiniPlayer::sync()
{
    const auto &state = m_services.model.settled();
    // Nothing settled: the card takes no space at all.
    setVisible(state.has_value());
    m_play->setTexts(PlaybackIntentButton::textsFor(m_l10n));
    if (!state)
        return;
    m_cover->setGradient(state->track.cover);
    m_cover->setImageUrl(state->track.artworkUrl.value_or(QString()));
    setElided(m_title, state->track.title);
    setElided(m_subtitle, state->track.playlistName);
    // Follows whether sound is heard, not the intent that drives the play button.
    m_equalizer->setPlaying(state->isAudible);
    m_play->setState(state->intent, state->processing);
}

// Qt keeps sending mouse events to the pressed widget after the pointer leaves it, so the rect
// test lets the user cancel by dragging off the card. A left click on the play button is handled
// by the button and doesn't open the player.
void MiniPlayer::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_open)
        m_open();
    QFrame::mouseReleaseEvent(event);
}

} // namespace qavi
