/*
 * Builds a stack of three pages (spinner, failure text, scrolling body) once and afterwards
 * rewrites their contents in place. The model's changed signal runs sync, which picks the page and
 * copies the now-playing state into the widgets. A seek goes to the model and is not applied to
 * the state here; its effect arrives with a later changed signal. A change of language reloads the
 * texts and then runs the same sync. The cover's size follows the screen's, so it is worked out
 * again on each resize.
 */
#include "features/player/presentation/player_screen.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "core/utils/formatting.h"
#include "core/widgets/cover_art.h"
#include "core/widgets/equalizer.h"
#include "core/widgets/seek_bar.h"
#include "features/player/data/output/audio_output_platform.h"
#include "features/player/presentation/elided_label.h"
#include "features/player/presentation/player_busy_ring.h"
#include "features/player/presentation/player_queue_views.h"
#include "features/player/presentation/playback_controls.h"
#include "features/player/presentation/player_ui_model.h"
#include "features/player/presentation/transient_message.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace qavi {

namespace {

// Forced to plain text because QLabel otherwise detects markup, and an artist or playlist name
// with tags in it would be rendered instead of shown as written. The label starts without a
// parent; the layout or stack it is added to takes it over.
QLabel *plainLabel(int size, int weight, const QColor &color)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setFont(AppTheme::font(size, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// The "Offline" pill over the artwork's top right corner.
class OfflineBadge final : public QWidget {
public:
    explicit OfflineBadge(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("OfflineBadge"));
        setFixedSize(sizeHint());
        setAccessibleName(text());
    }
    static QString text() { return QStringLiteral("Offline"); }
    QSize sizeHint() const override
    {
        // The 36 px beside the text match paintEvent: 9 before the glyph, 14 for the glyph, 4
        // between glyph and text, and 9 after the text. A change to one of these offsets has to be
        // made in both places, with the same font, or the text is cut off.
        return {QFontMetrics(AppTheme::font(12, 700)).horizontalAdvance(text()) + 14 + 16 + 6, 28};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 150));
        // A radius of 14 is half the fixed height of 28, which makes the ends full half circles.
        p.drawRoundedRect(QRectF(rect()), 14, 14);
        paintGlyph(p, QRectF(9, 7, 14, 14), PlayerGlyph::download, AppTheme::kSecondary);
        p.setPen(AppTheme::kText);
        p.setFont(AppTheme::font(12, 700));
        p.drawText(QRectF(27, 0, width() - 27, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

// The playlist link: tappable only while it leads somewhere.
class LinkArea final : public QWidget {
public:
    // May stay empty; a tap then does nothing.
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The position is checked because Qt sends the release to the widget that was pressed,
        // even when the pointer has left it. Dragging out before letting go therefore cancels the
        // tap.
        if (onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            onTap();
    }
};

} // namespace

// The order matters: syncTexts and sync write to widgets without null checks, so the failure label
// and the whole body must exist before either runs or a signal can trigger them.
PlayerScreen::PlayerScreen(PlayerScreenServices services, std::function<void()> collapse,
                           std::function<void(const QString &)> openPlayingFrom, QWidget *parent)
    : QWidget(parent), m_services(services), m_collapse(std::move(collapse)),
      m_openPlayingFrom(std::move(openPlayingFrom)), m_l10n(services.locale.localizations())
{
    setObjectName(QStringLiteral("PlayerScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget;
    layout->addWidget(m_pages);

    m_loading = new QWidget;
    auto *loadingLayout = new QVBoxLayout(m_loading);
    loadingLayout->addWidget(new PlayerBusyRing(36), 0, Qt::AlignCenter);
    m_pages->addWidget(m_loading);

    m_failure = plainLabel(15, 500, AppTheme::kTextMuted);
    m_failure->setObjectName(QStringLiteral("playerFailure"));
    m_failure->setAlignment(Qt::AlignCenter);
    m_failure->setWordWrap(true);
    m_pages->addWidget(m_failure);

    buildBody();
    connect(&m_services.model, &PlayerUiModel::changed, this, &PlayerScreen::sync);
    // The new localizations are stored first, since both calls read them. sync has to follow
    // syncTexts because the device line, with its translated prefix, is written there and not in
    // syncTexts.
    connect(&m_services.locale, &LocaleController::changed, this, [this] {
        m_l10n = m_services.locale.localizations();
        syncTexts();
        sync();
    });
    // The signals report later changes only, so the present language and state are applied once by
    // hand.
    syncTexts();
    sync();
}

// Lays out the body from top to bottom and wires its buttons. The widgets stay without text or
// state until syncTexts and sync fill them. The finished column goes into a scroll area, which
// becomes the third page of the stack.
void PlayerScreen::buildBody()
{
    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("PlayerBody"));
    auto *column = new QVBoxLayout(m_body);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    const QColor round(255, 255, 255, 18);
    m_collapseButton = new GlyphButton(PlayerGlyph::collapse, 40, 18);
    m_collapseButton->setObjectName(QStringLiteral("collapse"));
    m_collapseButton->setRound(true, round);
    m_outputButton = new GlyphButton(PlayerGlyph::cast, 40, 18);
    m_outputButton->setObjectName(QStringLiteral("audioOutput"));
    m_outputButton->setRound(true, round);
    m_queueButton = new GlyphButton(PlayerGlyph::queue, 40, 18);
    m_queueButton->setObjectName(QStringLiteral("more"));
    m_queueButton->setRound(true, round);
    header->addWidget(m_collapseButton);
    header->addStretch(1);
    header->addWidget(m_outputButton);
    header->addWidget(m_queueButton);
    column->addLayout(header);
    column->addSpacing(18);
    connect(m_collapseButton, &QToolButton::clicked, this, [this] {
        if (m_collapse)
            m_collapse();
    });
    connect(m_outputButton, &QToolButton::clicked, this, &PlayerScreen::showOutputPicker);
    connect(m_queueButton, &QToolButton::clicked, this, &PlayerScreen::openQueue);

    m_art = new CoverArt(m_services.covers);
    m_art->setObjectName(QStringLiteral("playerArtwork"));
    m_art->setRadius(20);
    // A child of the cover and in no layout, so it moves with the cover and fitArtwork has to
    // position it.
    m_badge = new OfflineBadge(m_art);
    column->addWidget(m_art, 0, Qt::AlignHCenter);
    column->addSpacing(22);

    auto *titleRow = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    m_title = new ElidedLabel;
    m_title->setFont(AppTheme::font(22, 700));
    {
        QPalette palette = m_title->palette();
        palette.setColor(QPalette::WindowText, AppTheme::kText);
        m_title->setPalette(palette);
    }
    m_title->setObjectName(QStringLiteral("playerTitle"));
    // An explicit minimum replaces the label's own minimum, which may be as wide as its text.
    // Without it a long title could push the column wider than the window, where no horizontal
    // scroll bar would reach it.
    m_title->setMinimumWidth(1);
    m_artist = plainLabel(15, 500, AppTheme::kTextLight);
    m_artist->setMinimumWidth(1);
    titles->addWidget(m_title);
    titles->addWidget(m_artist);
    titleRow->addLayout(titles, 1);
    m_equalizer = new Equalizer(4, 18);
    titleRow->addWidget(m_equalizer, 0, Qt::AlignVCenter);
    column->addLayout(titleRow);
    column->addSpacing(18);

    m_seekBlock = new QWidget;
    auto *seekLayout = new QVBoxLayout(m_seekBlock);
    seekLayout->setContentsMargins(0, 0, 0, 0);
    seekLayout->setSpacing(6);
    m_seek = new SeekBar;
    m_seek->setShowThumb(true);
    seekLayout->addWidget(m_seek);
    auto *times = new QHBoxLayout;
    m_position = plainLabel(12, 500, AppTheme::kTextMuted);
    m_position->setObjectName(QStringLiteral("position"));
    m_duration = plainLabel(12, 500, AppTheme::kTextMuted);
    m_duration->setObjectName(QStringLiteral("duration"));
    times->addWidget(m_position);
    times->addStretch(1);
    times->addWidget(m_duration);
    seekLayout->addLayout(times);
    column->addWidget(m_seekBlock);
    // The bar hands over a fraction, not a time. The model turns it into a position using the
    // duration at that moment.
    connect(m_seek, &SeekBar::seekRequested, &m_services.model, &PlayerUiModel::seekToFraction);
    column->addSpacing(10);

    m_controls = new PlaybackControls(m_services.model, m_l10n);
    column->addWidget(m_controls);
    column->addSpacing(14);

    // Kept in a typed local as well, because m_link is a plain QWidget pointer and onTap could not
    // be set through it.
    auto *link = new LinkArea;
    m_link = link;
    m_link->setObjectName(QStringLiteral("playlistLink"));
    auto *linkLayout = new QVBoxLayout(m_link);
    linkLayout->setContentsMargins(0, 4, 0, 4);
    linkLayout->setSpacing(3);
    m_linkCaption = plainLabel(11, 600, AppTheme::kTextMuted);
    // The spacing is changed on a copy of the font, so the copy has to be set back on the label to
    // take effect.
    QFont captionFont = m_linkCaption->font();
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    m_linkCaption->setFont(captionFont);
    m_linkCaption->setAlignment(Qt::AlignHCenter);
    linkLayout->addWidget(m_linkCaption);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    nameRow->addStretch(1);
    m_linkName = plainLabel(15, 600, AppTheme::kPrimary);
    m_linkName->setObjectName(QStringLiteral("playlistName"));
    nameRow->addWidget(m_linkName);
    m_linkChevron = new QLabel;
    m_linkChevron->setPixmap(glyphIcon(PlayerGlyph::chevronRight, AppTheme::kPrimary, 16).pixmap(16, 16));
    nameRow->addWidget(m_linkChevron);
    nameRow->addStretch(1);
    linkLayout->addLayout(nameRow);
    // Reads the state at the time of the tap rather than when the link was built, so it opens the
    // channel playing now. Without a settled state, a channel id or a callback, the tap is
    // ignored.
    link->onTap = [this] {
        const auto &state = m_services.model.settled();
        if (state && !state->channelId.isEmpty() && m_openPlayingFrom)
            m_openPlayingFrom(state->channelId);
    };
    column->addWidget(m_link);
    column->addSpacing(12);

    m_device = plainLabel(12, 500, AppTheme::kTextMuted);
    m_device->setObjectName(QStringLiteral("deviceFooter"));
    m_device->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_device);
    column->addStretch(1);

    m_scroll = new QScrollArea;
    m_scroll->setWidget(m_body);
    // Lets the body follow the width of the viewport, while a body taller than the window scrolls
    // vertically.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The selectors reach the scroll area and the body inside its viewport, so that neither paints
    // a background over what lies behind the screen.
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_pages->addWidget(m_scroll);
}

// Derived from the page on display, with no separate flag to keep in step. Any page other than the
// body and the failure label counts as loading.
PlayerScreen::Shown PlayerScreen::shown() const
{
    if (m_pages->currentWidget() == m_scroll)
        return Shown::body;
    return m_pages->currentWidget() == m_failure ? Shown::failed : Shown::loading;
}

// Makes the same state test as the link's tap handler, but does not look at whether a callback was
// given.
bool PlayerScreen::linkNavigates() const
{
    const auto &state = m_services.model.settled();
    return state && !state->channelId.isEmpty();
}

// Holds the texts that depend on the language alone. Text that mixes language and playback state
// belongs in sync, which also runs after each language change.
void PlayerScreen::syncTexts()
{
    m_failure->setText(m_l10n.pick(u"Couldn't load playback", u"Không tải được nội dung phát"));
    m_collapseButton->setToolTip(m_l10n.pick(u"Collapse", u"Thu gọn"));
    m_outputButton->setToolTip(m_l10n.pick(u"Audio output", u"Thiết bị phát"));
    m_queueButton->setToolTip(m_l10n.pick(u"More", u"Thêm"));
    m_linkCaption->setText(m_l10n.pick(u"Now playing from playlist", u"Đang phát từ playlist").toUpper());
    m_controls->setLocalizations(m_l10n);
}

// Copies the whole state each time instead of tracking differences, so it can be called at any
// moment after construction and repeated calls give the same result.
void PlayerScreen::sync()
{
    const auto phase = m_services.model.phase();
    // Leaves the body's widgets with their last values; they are out of sight on a hidden page and
    // are rewritten before the next settled state is painted.
    if (phase != PlayerUiModel::Phase::settled) {
        m_pages->setCurrentWidget(phase == PlayerUiModel::Phase::failed ? static_cast<QWidget *>(m_failure) : m_loading);
        return;
    }
    m_pages->setCurrentWidget(m_scroll);
    // Dereferencing is valid here because the phase is settled exactly when the controller's
    // optional holds a value. Moving this above the phase check would break that.
    const NowPlaying &state = *m_services.model.settled();
    m_art->setGradient(state.track.cover);
    m_art->setCaption(state.track.playlistName);
    m_art->setImageUrl(state.track.artworkUrl.value_or(QString()));
    m_badge->setVisible(state.offlineAvailable);
    // The cast holds because buildBody creates this label as an ElidedLabel. Calling setText
    // instead would bypass the setter that takes the full title.
    static_cast<ElidedLabel *>(m_title)->setFullText(state.track.title);
    m_artist->setText(state.track.artist);
    m_equalizer->setPlaying(state.isAudible);
    // A live stream hides the seek bar together with both times, and further down the playlist
    // link.
    m_seekBlock->setVisible(!state.isLive);
    m_seek->setProgress(state.progress());
    // Matches the model's own readiness check in seekToFraction, so the bar does not offer a seek
    // that would be dropped.
    m_seek->setSeekable(state.processing == PlaybackProcessingState::ready);
    m_position->setText(formatClock(state.position));
    m_duration->setText(formatClock(state.duration()));
    m_controls->setLive(state.isLive);
    m_link->setVisible(!state.isLive);
    m_linkName->setText(state.track.playlistName);
    // A playlist without a channel id still shows its name, but loses the chevron and the hand
    // cursor that promise navigation.
    const bool navigates = !state.channelId.isEmpty();
    m_linkChevron->setVisible(navigates);
    m_link->setCursor(navigates ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_device->setText(m_l10n.pick(u"Device: ", u"Thiết bị: ") + state.deviceLabel);
    fitArtwork();
}

void PlayerScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitArtwork();
}

void PlayerScreen::fitArtwork()
{
    // The full column width, but never so tall that the controls leave a desktop window.
    const int available = std::max(120, width() - 48);
    // The side is the smaller of the width left by the two 24 px margins and 42% of the height,
    // with floors of 120 and 200. A screen of 400 by 800 gives min(352, 336) = 336; at 360 by 800
    // the width decides and the side is 312.
    const int side = std::min(available, std::max(200, int(height() * 0.42)));
    m_art->setSide(side);
    m_art->setFixedSize(side, side);
    // In the cover's coordinates, 14 px from its top and right edges. With a side of 336 and a
    // badge 90 wide, x is 232.
    m_badge->move(side - 14 - m_badge->width(), 14);
    m_badge->raise();
}

ModalOverlay *PlayerScreen::openQueue()
{
    return showNowPlayingQueue(this, m_services.model, m_l10n, m_services.covers);
}

// Covers three failures with one message: no platform, a picker that throws, and a picker that
// returns false.
void PlayerScreen::showOutputPicker()
{
    QPointer<PlayerScreen> self(this);
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would live in the lambda object, which is gone once this method
    // returns while the task may still be waiting.
    auto run = [](QPointer<PlayerScreen> screen, AudioOutputPlatform *platform) -> Task<> {
        bool shown = false;
        if (platform) {
            try {
                shown = co_await platform->showPicker();
            } catch (...) {
                shown = false;
            }
        }
        // The screen may have been destroyed or hidden while the picker was awaited, so the
        // guarded pointer is tested before anything is read from it.
        if (!shown && screen && screen->isVisible())
            TransientMessage::show(screen, screen->m_l10n.pick(u"Audio output picker is not available on this device.",
                                                      u"Không mở được bộ chọn thiết bị phát trên máy này."));
    };
    spawn(run(self, m_services.output), QStringLiteral("player.ui.outputPicker"));
}

} // namespace qavi
