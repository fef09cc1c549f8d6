/*
 * Draws the player's transport buttons and lays them out by hand for the width they get. Clicks go
 * to the player model, and its changed signal leads back to a sync that copies the shuffle, loop
 * and settled playback state into the buttons, so a button's look follows the model and not the
 * click. A resize, or a change of the live flag, recomputes the metrics and one common scale, then
 * sets button sizes before positions. The height reported to the parent layout comes from the same
 * metrics and scale, so the two calculations must be changed together.
 */
#include "features/player/presentation/playback_controls.h"

#include "core/theme/app_theme.h"
#include "features/player/presentation/player_ui_model.h"
#include "l10n/app_localizations.h"

#include <QAccessible>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace qavi {

PlaybackIntentButton::Texts PlaybackIntentButton::textsFor(const AppLocalizations &l10n)
{
    // The order must match the fields of Texts (play, pause, loading, buffering), because this
    // fills the struct by position.
    return {l10n.pick(u"Play", u"Phát"), l10n.pick(u"Pause", u"Tạm dừng"), l10n.pick(u"Loading", u"Đang tải"),
            l10n.pick(u"Buffering", u"Đang đệm")};
}

PlaybackIntentButton::PlaybackIntentButton(int diameter, int iconSize, bool emphasised, QWidget *parent)
    : QAbstractButton(parent), m_diameter(diameter), m_iconSize(iconSize), m_emphasised(emphasised)
{
    setObjectName(QStringLiteral("PlaybackIntentButton"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // One full turn per second, repeated until syncSpinner stops it. Each step repaints the whole
    // button, so a spinner left running costs repaints even when nothing moves.
    m_spin.setStartValue(0.0);
    m_spin.setEndValue(360.0);
    m_spin.setDuration(1000);
    m_spin.setLoopCount(-1);
    connect(&m_spin, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    syncAccessibility();
}

void PlaybackIntentButton::setState(PlaybackIntent intent, PlaybackProcessingState processing)
{
    // PlaybackControls::sync calls this on every change of the model, so an unchanged state must
    // not cause a repaint or touch the accessibility texts.
    if (intent == m_intent && processing == m_processing)
        return;
    m_intent = intent;
    m_processing = processing;
    syncSpinner();
    syncAccessibility();
    update();
}

void PlaybackIntentButton::setTexts(Texts texts)
{
    // The texts are never painted, they only feed the accessible name, the description and the
    // tooltip, so no update() is needed here.
    m_texts = std::move(texts);
    syncAccessibility();
}

void PlaybackIntentButton::setDiameter(int diameter)
{
    if (diameter == m_diameter)
        return;
    m_diameter = diameter;
    // The icon keeps the ratio of the full-size button: a diameter of 72 gives 30, and one of 48
    // gives 20. This replaces the icon size passed to the constructor.
    m_iconSize = qRound(diameter * 5.0 / 12.0);
    updateGeometry();
    update();
}

bool PlaybackIntentButton::showsRing() const
{
    return m_processing == PlaybackProcessingState::loading || m_processing == PlaybackProcessingState::buffering;
}

QString PlaybackIntentButton::label() const
{
    return m_intent == PlaybackIntent::playing ? m_texts.pause : m_texts.play;
}

QString PlaybackIntentButton::stateValue() const
{
    if (m_processing == PlaybackProcessingState::loading)
        return m_texts.loading;
    if (m_processing == PlaybackProcessingState::buffering)
        return m_texts.buffering;
    return {};
}

QSize PlaybackIntentButton::sizeHint() const
{
    // Room around the circle for what paintEvent draws outside it: 8 px for the glow, or 4 px for
    // the focus ring, which reaches 3.75 px out (3 px plus half of its 1.5 px pen). A diameter of
    // 72 with glow gives a box of 88.
    const int glow = m_emphasised ? 8 : 4;
    return {m_diameter + glow * 2, m_diameter + glow * 2};
}

bool PlaybackIntentButton::hitButton(const QPoint &pos) const
{
    // Only the circle takes clicks, not the square box with its glow margin. With a diameter of
    // 72, a point up to 37 px from the centre counts.
    const QPointF centre = QRectF(rect()).center();
    const double dx = pos.x() - centre.x();
    const double dy = pos.y() - centre.y();
    return std::sqrt(dx * dx + dy * dy) <= m_diameter / 2.0 + 1;
}

void PlaybackIntentButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const double radius = m_diameter / 2.0;
    const QRectF circle(centre.x() - radius, centre.y() - radius, m_diameter, m_diameter);
    if (m_emphasised && isEnabled()) {
        // A soft glow: a few widening rings of fading accent.
        for (int i = 8; i >= 1; i -= 1) {
            QColor glow = AppTheme::kPrimary;
            // The widest disc is drawn first, 8 px out with alpha 0.035, and the narrowest last, 1
            // px out with alpha 0.28. They overlap, so the accent builds up toward the circle.
            glow.setAlphaF(0.035 * (9 - i));
            p.setPen(Qt::NoPen);
            p.setBrush(glow);
            p.drawEllipse(circle.adjusted(-i, -i, i, i));
        }
    }
    QLinearGradient fill(circle.topLeft(), circle.bottomLeft());
    QColor top = AppTheme::kPrimary.lighter(112);
    QColor bottom = AppTheme::kPrimary.darker(125);
    if (!isEnabled()) {
        top = AppTheme::kBorderDim;
        bottom = AppTheme::kBorderDim.darker(120);
    } else if (isDown()) {
        top = top.darker(112);
        bottom = bottom.darker(112);
    }
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(circle);
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(AppTheme::kText, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle.adjusted(-3, -3, 3, 3));
    }
    const QRectF iconBox(centre.x() - m_iconSize / 2.0, centre.y() - m_iconSize / 2.0, m_iconSize, m_iconSize);
    const QColor iconColor = isEnabled() ? QColor(Qt::white) : AppTheme::kTextMuted;
    paintGlyph(p, iconBox, m_intent == PlaybackIntent::playing ? PlayerGlyph::pause : PlayerGlyph::play, iconColor);
    if (showsRing()) {
        const double width = m_diameter / 22.0;
        QPen ring(QColor(255, 255, 255, 230), width, Qt::SolidLine, Qt::RoundCap);
        p.setPen(ring);
        p.setBrush(Qt::NoBrush);
        // The arc is inset by its pen width so that the stroke stays inside the circle: at a
        // diameter of 72 the pen is about 3.3 px wide.
        const QRectF arc = circle.adjusted(width, width, -width, -width);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise. The minus sign makes
        // the rising animation value turn the ring clockwise, and the visible part spans 100
        // degrees.
        p.drawArc(arc, int(-m_spin.currentValue().toDouble() * 16), 100 * 16);
    }
}

void PlaybackIntentButton::focusInEvent(QFocusEvent *event)
{
    // The focus ring is for keyboard users; a window that just became active shows none.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
}

void PlaybackIntentButton::showEvent(QShowEvent *event)
{
    QAbstractButton::showEvent(event);
    syncSpinner();
}

void PlaybackIntentButton::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    syncSpinner();
}

// Matches the animation to both the processing state and the visibility, so it has to run whenever
// either changes. A loading state set while the button is hidden starts nothing; showEvent picks
// it up later. The checks of the running state keep a repeated call from restarting the turn.
void PlaybackIntentButton::syncSpinner()
{
    // Idle means idle: the ring turns only while it is shown.
    const bool spin = showsRing() && isVisible();
    if (spin && m_spin.state() != QAbstractAnimation::Running)
        m_spin.start();
    else if (!spin && m_spin.state() == QAbstractAnimation::Running)
        m_spin.stop();
}

// Derives name, description, tooltip and checked flag from the state and texts, so both setters
// call it. The checked flag mirrors the playing intent.
void PlaybackIntentButton::syncAccessibility()
{
    setAccessibleName(label());
    setAccessibleDescription(stateValue());
    setToolTip(label());
    setCheckable(true);
    setChecked(m_intent == PlaybackIntent::playing);
}

GlyphButton::GlyphButton(PlayerGlyph glyph, int extent, int iconSize, QWidget *parent)
    : QToolButton(parent), m_glyph(glyph), m_color(AppTheme::kText)
{
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setExtent(extent, iconSize);
    restyle();
}

void GlyphButton::setGlyph(PlayerGlyph glyph, const QColor &color)
{
    m_glyph = glyph;
    m_color = color;
    restyle();
}

void GlyphButton::setActive(bool active)
{
    m_active = active;
    restyle();
}

void GlyphButton::setRound(bool round, const QColor &background)
{
    m_round = round;
    m_background = background;
    restyle();
}

void GlyphButton::setExtent(int extent, int iconSize)
{
    // The fixed size has to be set before restyle, which takes the corner radius from the current
    // width.
    setFixedSize(extent, extent);
    setIconSize(QSize(iconSize, iconSize));
    restyle();
}

void GlyphButton::restyle()
{
    // The accent replaces the given colour only while active. m_color is kept, so the button
    // returns to it when it is switched off.
    const QColor color = m_active ? AppTheme::kPrimary : m_color;
    setIcon(glyphIcon(m_glyph, color, std::max(iconSize().width(), 16)));
    QColor background = Qt::transparent;
    // Active wins over round: an active round button shows the faint accent and not its own
    // background.
    if (m_active) {
        background = AppTheme::kPrimary;
        background.setAlphaF(0.12);
    } else if (m_round) {
        background = m_background;
    }
    const int radius = width() / 2;
    // Half the width as radius makes a circle, 18 px for an extent of 36. The pressed rule must
    // stay after the hover rule, since both match during a press and the later one wins. The
    // background is written with its alpha, or the 12 percent accent would turn solid.
    setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: %1px; background: %2; padding: 0; }"
                                 "QToolButton:hover { background: rgba(255,255,255,22); }"
                                 "QToolButton:pressed { background: rgba(255,255,255,40); }")
                      .arg(radius)
                      .arg(background.name(QColor::HexArgb)));
}

PlaybackControls::PlaybackControls(PlayerUiModel &model, const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("PlaybackControls"));
    m_shuffle = new GlyphButton(PlayerGlyph::shuffle, 36, 22, this);
    m_shuffle->setObjectName(QStringLiteral("shuffle"));
    m_previous = new GlyphButton(PlayerGlyph::previous, 44, 34, this);
    m_previous->setObjectName(QStringLiteral("previous"));
    m_play = new PlaybackIntentButton(72, 30, true, this);
    m_next = new GlyphButton(PlayerGlyph::next, 44, 34, this);
    m_next->setObjectName(QStringLiteral("next"));
    m_loop = new GlyphButton(PlayerGlyph::repeat, 36, 22, this);
    m_loop->setObjectName(QStringLiteral("loop"));
    m_shuffle->setToolTip(QStringLiteral("Shuffle"));
    connect(m_shuffle, &QToolButton::clicked, &m_model, &PlayerUiModel::toggleShuffle);
    connect(m_loop, &QToolButton::clicked, &m_model, &PlayerUiModel::toggleLoopMode);
    connect(m_previous, &QToolButton::clicked, &m_model, &PlayerUiModel::previous);
    connect(m_next, &QToolButton::clicked, &m_model, &PlayerUiModel::next);
    connect(m_play, &QAbstractButton::clicked, &m_model, &PlayerUiModel::togglePlay);
    connect(&m_model, &PlayerUiModel::changed, this, &PlaybackControls::sync);
    // The texts are set once the buttons exist, since setLocalizations writes to them.
    setLocalizations(l10n);
    sync();
}

void PlaybackControls::setLocalizations(const AppLocalizations &l10n)
{
    m_previous->setToolTip(l10n.pick(u"Previous track", u"Bài trước"));
    m_next->setToolTip(l10n.pick(u"Next track", u"Bài kế tiếp"));
    m_play->setTexts(PlaybackIntentButton::textsFor(l10n));
    m_loopAllText = QStringLiteral("Loop all");
    m_loopOffText = QStringLiteral("Loop off");
    sync();
}

void PlaybackControls::setLive(bool live)
{
    if (live == m_live)
        return;
    m_live = live;
    place();
}

void PlaybackControls::sync()
{
    const auto options = m_model.options();
    m_shuffle->setActive(options.shuffleEnabled);
    const bool loopAll = options.loopMode == VenueLoopMode::all;
    // The muted colour shows only while looping is off; setActive below swaps it for the accent.
    // The glyph changes as well, so the mode does not depend on colour alone.
    m_loop->setGlyph(loopAll ? PlayerGlyph::repeat : PlayerGlyph::repeatOff, AppTheme::kTextMuted);
    m_loop->setActive(loopAll);
    m_loop->setToolTip(loopAll ? m_loopAllText : m_loopOffText);
    m_shuffle->setGlyph(PlayerGlyph::shuffle, AppTheme::kTextMuted);
    const auto &state = m_model.settled();
    // With no settled state the button falls back to paused and idle, which shows the play icon
    // without a ring.
    m_play->setState(state ? state->intent : PlaybackIntent::paused,
                     state ? state->processing : PlaybackProcessingState::idle);
}

QSize PlaybackControls::sizeHint() const
{
    return {360, heightForWidth(360)};
}

// Has to agree with place(): same metrics, same scale, the same 16 px of row padding and 8 px
// above a stacked mode row. The result is rounded up so that a fraction of a pixel does not cut
// the row.
int PlaybackControls::heightForWidth(int width) const
{
    const auto metrics = PlaybackControlsMetrics::forWidth(false, !m_live, width);
    const double scale = std::min(1.0, width / std::max(1.0, metrics.rowWidth()));
    double height = std::max(metrics.playDiameter, metrics.transportExtent) + 16;
    if (metrics.arrangement == PlaybackControlsArrangement::stacked && metrics.showModes)
        height += 8 + metrics.modeExtent;
    return int(std::ceil(height * scale));
}

void PlaybackControls::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void PlaybackControls::place()
{
    m_metrics = PlaybackControlsMetrics::forWidth(false, !m_live, width());
    const auto &m = m_metrics;
    // Never scaled up; scaled down uniformly when even the stacked row is too wide.
    m_scale = std::min(1.0, width() / std::max(1.0, m.rowWidth()));
    const double s = m_scale;
    const int transport = qRound(m.transportExtent * s);
    const int mode = qRound(m.modeExtent * s);
    const int play = qRound(m.playDiameter * s);
    const int transportIcon = qRound((m.padHitAreas ? 30 : 34) * s);
    const int modeIcon = qRound(22 * s);
    // Extents come before positions: these buttons have a fixed size, and setGeometry further down
    // would be held to the old one.
    m_previous->setExtent(transport, transportIcon);
    m_next->setExtent(transport, transportIcon);
    m_shuffle->setExtent(mode, modeIcon);
    m_loop->setExtent(mode, modeIcon);
    m_play->setDiameter(play);
    m_shuffle->setVisible(m.showModes);
    m_loop->setVisible(m.showModes);

    const int rowHeight = std::max(play, transport) + qRound(16 * s);
    const double rowWidth = m.rowWidth() * s;
    double x = (width() - rowWidth) / 2.0;
    const int centreY = rowHeight / 2;
    // Places one square button centred on the row and moves x past it. x stays fractional and is
    // rounded per button, so rounding errors in the gaps do not add up.
    auto put = [&](QWidget *w, int extent) {
        w->setGeometry(qRound(x), centreY - extent / 2, extent, extent);
        x += extent;
    };
    const bool single = m.arrangement == PlaybackControlsArrangement::singleRow;
    if (single && m.showModes) {
        put(m_shuffle, mode);
        x += m.modeGap * s;
    }
    put(m_previous, transport);
    x += m.transportGap * s;
    // The play button's box is larger than its circle because of the glow margin. The box is
    // centred on the circle's slot, but x advances by the circle alone, so the gaps are measured
    // from the circle. With a circle of 72 and a box of 88, the box starts 8 px before the slot.
    const int playBox = m_play->sizeHint().width();
    m_play->setGeometry(qRound(x + play / 2.0 - playBox / 2.0), centreY - playBox / 2, playBox, playBox);
    x += play;
    x += m.transportGap * s;
    put(m_next, transport);
    if (single && m.showModes) {
        x += m.modeGap * s;
        put(m_loop, mode);
    }
    if (!single && m.showModes) {
        // The stacked arrangement puts shuffle and loop in a centred row of their own below the
        // transport buttons.
        const double modeRow = (m.modeExtent * 2 + m.modeGap) * s;
        const int top = rowHeight + qRound(8 * s);
        const double left = (width() - modeRow) / 2.0;
        m_shuffle->setGeometry(qRound(left), top, mode, mode);
        m_loop->setGeometry(qRound(left + (m.modeExtent + m.modeGap) * s), top, mode, mode);
    }
    // The glow margin can overlap the neighbours, so the play button goes on top. The height may
    // have changed without a resize, as after setLive, so the parent layout is told to ask again.
    m_play->raise();
    updateGeometry();
}

} // namespace qavi
