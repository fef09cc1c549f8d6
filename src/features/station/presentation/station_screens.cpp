/*
 * Draws the radio shelf with its cards, badges and placeholders, the banner for a stopped station
 * and the message for a failed start. StationRadioSection::sync rebuilds the whole strip when the
 * station list or the language changes, while each card follows the playback state by itself in
 * syncCurrent. Tap, key and accessibility press all end in StationCard::play, which runs the start
 * callback through the gate in the services. Cards can be destroyed while such a start is still
 * running, so play keeps its own copies of what it needs afterwards.
 */
#include "features/station/presentation/station_screens.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "core/widgets/action_snack_bar.h"
#include "core/widgets/cover_art.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/station/data/stations_list.h"
#include "features/station/domain/station_day.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace qavi {

namespace {

const QString kBrowseTag = QStringLiteral("station.browse");
// The name and description sizes and line heights, with the two gaps, feed both
// StationCard::heightFor and its paintEvent. Taking them from here in both places keeps the
// painted lines inside the fixed height of the card.
constexpr int kNameSize = 15;
constexpr int kDescriptionSize = 13;
constexpr double kNameLineHeight = 1.25;
constexpr double kDescriptionLineHeight = 1.3;
constexpr int kArtworkGap = 10;
constexpr int kTextGap = 3;

// A radio: a rounded body with a speaker grille and an antenna.
void paintRadio(QPainter &painter, const QRectF &box, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = qMin(box.width(), box.height());
    const QPointF c = box.center();
    // Maps a 24 by 24 drawing grid onto the largest centred square of the box. In a 48 px box at
    // the origin, p(6, 8) is (24 - 6 * 2, 24 - 4 * 2), that is (12, 16). Radii and pen widths
    // scale by s in the same way.
    auto p = [&](qreal x, qreal y) { return QPointF(c.x() + (x - 12) * s / 24, c.y() + (y - 12) * s / 24); };
    QPen pen(color, s / 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(p(3, 8), p(21, 20)), s / 16, s / 16);
    painter.drawLine(p(6, 8), p(17, 3.5));
    painter.drawEllipse(p(8.5, 14), s * 2.6 / 24, s * 2.6 / 24);
    painter.drawLine(p(14, 12), p(18, 12));
    painter.drawLine(p(14, 16), p(18, 16));
    painter.restore();
}

double scaledSize(int size, double textScale)
{
    return size * textScale;
}

} // namespace

// A stopped station can still be held in the state, so the id alone does not decide: isActive
// makes a station with a stop reason count as not current.
bool isCurrentStation(const StationPlaybackState &state, const QString &stationId)
{
    return state.isActive() && state.stationId == stationId;
}

// ---- badge and artwork ----

StationNowPlayingBadge::StationNowPlayingBadge(const AppLocalizations &l10n, QWidget *parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("StationNowPlayingBadge"));
    setTextFormat(Qt::PlainText);
    setText(l10n.pick(u"Now playing", u"Đang phát"));
    setFont(AppTheme::font(11, 700));
    setAlignment(Qt::AlignCenter);
    // Measured after the font and the text are set, since both decide the size. The sums leave 10
    // px at each side and 4 px above and below; the size is not measured again later.
    const QFontMetrics metrics(font());
    setFixedSize(metrics.horizontalAdvance(text()) + 20, metrics.height() + 8);
}

// Replaces the label's own painting, so the pill can lie under the text; text, font and size still
// come from the label.
void StationNowPlayingBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppTheme::kPrimary);
    const QRectF pill = QRectF(rect());
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    painter.setPen(AppTheme::kBackgroundBottom);
    painter.setFont(font());
    painter.drawText(pill, Qt::AlignCenter, text());
}

StationCardArtwork::StationCardArtwork(const StationSummary &station, CoverImageLoader *covers,
                                       const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(kSide, kSide);
    m_cover = new CoverArt(covers, this);
    m_cover->setSide(kSide);
    m_cover->setRadius(14);
    m_cover->setGradient(coverForStation(station.id));
    // An address of nothing but spaces counts as none. The cover then shows only its gradient, and
    // StationCard reads this flag to lay the radio icon over it.
    m_radioIcon = !station.artworkUrl || station.artworkUrl->trimmed().isEmpty();
    if (!m_radioIcon)
        m_cover->setImageUrl(*station.artworkUrl);
    m_cover->setGeometry(0, 0, kSide, kSide);
    m_cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 140));
    m_cover->setGraphicsEffect(shadow);
    m_badge = new StationNowPlayingBadge(l10n, this);
    m_badge->hide();
    // The artwork and its cover both let the mouse through, so a press on the picture reaches the
    // card, which handles all presses.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StationCardArtwork::setCurrent(bool current)
{
    m_badge->setVisible(current);
    // Keeps the badge above siblings that were added after it, such as the radio icon.
    m_badge->raise();
}

// Runs on each step of the press animation, because the card resizes the artwork. The cover
// follows the new size, while the badge keeps its own and stays 10 px from the left and bottom
// edges.
void StationCardArtwork::resizeEvent(QResizeEvent *)
{
    m_cover->setSide(width());
    m_cover->setGeometry(rect());
    m_badge->move(10, height() - 10 - m_badge->height());
}

void StationCardArtwork::paintEvent(QPaintEvent *)
{
    // The cover, the radio icon and the badge are children; nothing of its own to draw.
}

namespace {

// The radio icon, as a tiny child that paints it (above a cover, or on the stopped banner).
class StationRadioGlyph : public QWidget {
public:
    // A widget of its own because a parent paints beneath its children: an icon drawn by the
    // artwork itself would be hidden by the cover. It lets the mouse through for the same reason
    // as the cover.
    StationRadioGlyph(QColor colour, QWidget *parent) : QWidget(parent), m_colour(colour)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintRadio(painter, QRectF(rect()), m_colour);
    }

private:
    QColor m_colour;
};

} // namespace

// ---- card ----

namespace {

// What assistive technology sees of a card: a button named after the station, selected while the
// station is current, whose press starts the station as a tap does. Without it a screen reader
// found a plain pane that it could focus but not start.
class StationCardAccessible final : public QAccessibleWidget {
public:
    explicit StationCardAccessible(StationCard *card) : QAccessibleWidget(card, QAccessible::Button) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Added to the base state, so that focus, enabled and the other flags Qt works out are
        // kept.
        state.selected = card()->isCurrent();
        return state;
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &action) override
    {
        if (action == pressAction()) {
            // A disabled card swallows the press: the action counts as handled, but nothing
            // starts.
            if (card()->isEnabled())
                spawn(card()->play(), kBrowseTag);
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    // The cast holds because stationCardAccessible creates this interface for nothing but a
    // StationCard.
    StationCard *card() const { return static_cast<StationCard *>(widget()); }
};

QAccessibleInterface *stationCardAccessible(const QString &className, QObject *object)
{
    // Compared with the meta-object's name, which includes the namespace. Qt offers the factory
    // other classes too, and nullptr lets it go on looking for an interface elsewhere.
    if (object && object->isWidgetType() && className == QLatin1String(StationCard::staticMetaObject.className()))
        return new StationCardAccessible(static_cast<StationCard *>(object));
    return nullptr;
}

} // namespace

// Reserves two name lines whatever the name's length, so that cards in the row are equally high.
// At scale 1 the texts and gaps add 2 * 1.25 * 15 + 1.3 * 13 + 10 + 3 = 67.4 px to the artwork's
// side, and the sum is rounded up.
int StationCard::heightFor(double textScale)
{
    const double name = 2 * kNameLineHeight * scaledSize(kNameSize, textScale);
    const double description = kDescriptionLineHeight * scaledSize(kDescriptionSize, textScale);
    return int(std::ceil(name + StationCardArtwork::kSide + kArtworkGap + kTextGap + description));
}

StationCard::StationCard(StationSummary station, const StationScreenServices &services, const AppLocalizations &l10n,
                         QWidget *parent)
    : QWidget(parent), m_station(std::move(station)), m_services(services), m_l10n(l10n)
{
    // A static local, so the factory is installed once, when the first card is built. The comma
    // expression is there to give the variable a value.
    static const bool accessibleAsButton = (QAccessible::installFactory(stationCardAccessible), true);
    Q_UNUSED(accessibleAsButton);
    setObjectName(QStringLiteral("StationCard"));
    setFixedSize(kWidth, heightFor(m_services.textScale));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(m_station.name);
    m_artwork = new StationCardArtwork(m_station, m_services.covers, m_l10n, this);
    if (m_artwork->showsRadioIcon()) {
        QColor colour(Qt::white);
        colour.setAlphaF(0.85);
        auto *glyph = new StationRadioGlyph(colour, m_artwork);
        glyph->setGeometry(StationCardArtwork::kSide / 2 - 28, StationCardArtwork::kSide / 2 - 28, 56, 56);
        glyph->raise();
        // The icon was just raised to the top, so the badge has to be raised again to stay
        // readable over it.
        m_artwork->badge()->raise();
    }
    m_press.setDuration(kPressMs);
    m_press.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_press, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setPressScale(value.toDouble()); });
    // Without a playback notifier the card is never current. The connection ends with the card,
    // which matters because sync throws cards away on each rebuild.
    if (m_services.playback)
        connect(m_services.playback, &ValueNotifierBase::changed, this, &StationCard::syncCurrent);
    syncCurrent();
    placeArtwork();
}

void StationCard::syncCurrent()
{
    const bool current = m_services.playback && isCurrentStation(m_services.playback->value(), m_station.id);
    // Only this card's own answer matters: nothing is redrawn when another station changes.
    if (current == m_current && m_artwork->badge()->isVisible() == current)
        return;
    // The badge also reports itself invisible while the card is not on screen, so this point is
    // reached without a real change too. Remembering the difference keeps assistive technology
    // from hearing about a selection that stayed the same.
    const bool changed = current != m_current;
    m_current = current;
    m_artwork->setCurrent(current);
    setAccessibleDescription(current ? m_l10n.pick(u"Now playing", u"Đang phát") : QString());
    if (changed && QAccessible::isActive()) {
        // The flags in this event name the states that changed, not their new values, so selected
        // is set for gaining and for losing the station. The new value is read back through
        // isCurrent, hence m_current is updated first.
        QAccessible::State selection;
        selection.selected = true;
        QAccessibleStateChangeEvent event(this, selection);
        QAccessible::updateAccessibility(&event);
    }
    update();
}

QFont StationCard::nameFont() const
{
    QFont font = AppTheme::font(scaledSize(kNameSize, m_services.textScale), 600);
    return font;
}

QFont StationCard::descriptionFont() const
{
    return AppTheme::font(scaledSize(kDescriptionSize, m_services.textScale), 400);
}

QString StationCard::shownName() const
{
    // At most two lines: the second is elided.
    const QFontMetricsF metrics(nameFont());
    // Collapses line breaks and runs of spaces, so that the newline joined in at the end is the
    // only one and paintEvent can split on it.
    const QString name = m_station.name.simplified();
    QTextLayout layout(name, nameFont());
    layout.beginLayout();
    QStringList lines;
    int consumed = 0;
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(kWidth);
        if (lines.size() == 1) {
            // Takes all the rest of the name, not just what fits the second line; otherwise
            // elidedText would see nothing too long and add no ellipsis.
            lines << metrics.elidedText(name.mid(line.textStart()), Qt::ElideRight, kWidth);
            consumed = name.size();
        } else {
            lines << name.mid(line.textStart(), line.textLength()).trimmed();
            consumed = line.textStart() + line.textLength();
        }
    }
    layout.endLayout();
    Q_UNUSED(consumed);
    return lines.join(u'\n');
}

QString StationCard::shownDescription() const
{
    const QFontMetricsF metrics(descriptionFont());
    return metrics.elidedText(m_station.description.trimmed().simplified(), Qt::ElideRight, kWidth);
}

void StationCard::setPressScale(double scale)
{
    m_scale = scale;
    placeArtwork();
    update();
}

// Centres the shrunken artwork in its full-size place. With a side of 200 and a scale of 0.95, the
// side becomes 190 and the inset 5.
void StationCard::placeArtwork()
{
    const int side = int(std::round(StationCardArtwork::kSide * m_scale));
    const int inset = (StationCardArtwork::kSide - side) / 2;
    m_artwork->setFixedSize(side, side);
    m_artwork->move(inset, inset);
}

void StationCard::resizeEvent(QResizeEvent *)
{
    placeArtwork();
}

void StationCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::Antialiasing);
    // The texts shrink with the press around the card's centre, like the artwork.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(m_scale, m_scale);
    painter.translate(-width() / 2.0, -height() / 2.0);
    const double nameTop = StationCardArtwork::kSide + kArtworkGap;
    const double nameLine = kNameLineHeight * scaledSize(kNameSize, m_services.textScale);
    painter.setFont(nameFont());
    painter.setPen(m_current ? AppTheme::kPrimary : AppTheme::kText);
    const QStringList lines = shownName().split(u'\n');
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(QRectF(0, nameTop + i * nameLine, kWidth, nameLine), Qt::AlignLeft | Qt::AlignVCenter, lines[i]);
    // Follows the lines actually shown: under a one-line name the description moves up, and the
    // spare height stays at the bottom of the card.
    const double descriptionTop = nameTop + lines.size() * nameLine + kTextGap;
    const double descriptionLine = kDescriptionLineHeight * scaledSize(kDescriptionSize, m_services.textScale);
    painter.setFont(descriptionFont());
    painter.setPen(AppTheme::kTextMuted);
    painter.drawText(QRectF(0, descriptionTop, kWidth, descriptionLine), Qt::AlignLeft | Qt::AlignVCenter,
                     shownDescription());
    if (hasFocus()) {
        painter.resetTransform();
        painter.setPen(QPen(AppTheme::kPrimary, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(1, 1, StationCardArtwork::kSide - 2, StationCardArtwork::kSide - 2), 14, 14);
    }
}

// Starts from the scale reached so far, so letting go halfway through the press turns back without
// a jump. The running animation is stopped before its end points are replaced.
void StationCard::animatePress(bool pressed)
{
    m_pressed = pressed;
    m_press.stop();
    m_press.setStartValue(m_scale);
    m_press.setEndValue(pressed ? kPressedScale : 1.0);
    m_press.start();
}

void StationCard::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        animatePress(true);
}

void StationCard::mouseReleaseEvent(QMouseEvent *event)
{
    // Nothing to release when the press was already cancelled by leaveEvent or came from another
    // button alone.
    if (!m_pressed)
        return;
    animatePress(false);
    // Qt keeps sending mouse events to the pressed widget even outside its bounds, so the position
    // decides: dragging off the card and letting go cancels the start.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        spawn(play(), kBrowseTag);
}

void StationCard::leaveEvent(QEvent *event)
{
    if (m_pressed)
        animatePress(false);
    QWidget::leaveEvent(event);
}

void StationCard::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Space) {
        spawn(play(), kBrowseTag);
        return;
    }
    // The base class ignores the event, which passes other keys on to the parent.
    QWidget::keyPressEvent(event);
}

Task<> StationCard::play()
{
    // The shelf may delete this card while the start is awaited. After the co_await only locals
    // are used, and the pointer turns null once the card is gone.
    QPointer<StationCard> self(this);
    const QString stationId = m_station.id;
    const AppLocalizations l10n = m_l10n;
    std::function<Task<>(QString)> start = m_services.play;
    bool failed = false;
    try {
        // Thrown inside the try, so a missing gate or callback ends in the same message as a
        // failed start.
        if (!m_services.gate || !start)
            throw std::runtime_error("station start is not available");
        auto run = m_services.gate->run([start, stationId]() { return start(stationId); });
        co_await std::move(run);
    } catch (const std::exception &) {
        failed = true;
    }
    // The failure is not passed on to whoever spawned the task. A card that is gone or no longer
    // visible shows no message.
    if (failed && self && self->isVisible())
        showStationUnavailableSnackBar(self, l10n);
}

// ---- skeleton ----

StationSkeletonCard::StationSkeletonCard(double textScale, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("StationSkeletonCard"));
    // The same size as a real card, so the shelf keeps its height when the stations replace the
    // placeholders.
    setFixedSize(StationCard::kWidth, StationCard::heightFor(textScale));
}

void StationSkeletonCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor faint(Qt::white);
    faint.setAlphaF(0.07);
    painter.setBrush(faint);
    painter.drawRoundedRect(QRectF(0, 0, StationCardArtwork::kSide, StationCardArtwork::kSide), 14, 14);
    const double top = StationCardArtwork::kSide + kArtworkGap;
    painter.drawRoundedRect(QRectF(0, top + 2, 118, 15), 4, 4);
    // Starts 8 px below the first bar: 2 + 15 + 8 puts it 25 px under the top of the text area.
    // The bars do not grow with the text scale.
    painter.drawRoundedRect(QRectF(0, top + 2 + 15 + 8, 74, 13), 4, 4);
}

// ---- shelf ----

StationRadioSection::StationRadioSection(StationScreenServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("StationRadioSection"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_title = new QLabel(QStringLiteral("Radio"), this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setContentsMargins(20, 0, 20, 0);
    m_title->setFont(AppTheme::font(20, 700));
    m_title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::kText.name()));
    column->addWidget(m_title);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"
                                           "QScrollArea > QWidget > QWidget { background: transparent; }"
                                           "QScrollBar:horizontal { height: 0px; }"));
    // Cards have a fixed height, so the shelf needs exactly that much; the style sheet above gives
    // the horizontal scroll bar no height, and it takes nothing away.
    m_scroll->setFixedHeight(StationCard::heightFor(m_services.textScale));
    column->addWidget(m_scroll);
    if (m_services.stations)
        connect(m_services.stations, &ValueNotifierBase::changed, this, &StationRadioSection::sync);
    if (m_services.locale)
        connect(m_services.locale, &LocaleController::changed, this, &StationRadioSection::sync);
    // The notifiers report changes only, so the first content has to be built here.
    sync();
}

int StationRadioSection::skeletonCount() const
{
    // Counts in the current strip only; without a strip, as in the hidden states, the answer is 0.
    return m_strip ? int(m_strip->findChildren<StationSkeletonCard *>().size()) : 0;
}

void StationRadioSection::sync()
{
    m_l10n = m_services.locale ? m_services.locale->localizations() : AppLocalizations(AppLanguage::en);
    // The delayed deletion serves the hidden states, where no new strip follows; otherwise
    // QScrollArea::setWidget deletes the one it held.
    if (m_strip) {
        m_strip->hide();
        m_strip->deleteLater();
        m_strip = nullptr;
    }
    // The cards belong to the old strip, so these pointers must not outlive it.
    m_cards.clear();
    // Without a list notifier the state is an empty list, which hides the section.
    const StationsList::State state = m_services.stations ? m_services.stations->value() : StationsList::State::data({});
    const double scale = m_services.textScale;
    m_scroll->setFixedHeight(StationCard::heightFor(scale));
    auto strip = [&] {
        // Has no parent until setWidget hands it to the scroll area, which then owns it.
        m_strip = new QWidget;
        auto *row = new QHBoxLayout(m_strip);
        row->setContentsMargins(20, 0, 20, 0);
        row->setSpacing(12);
        return row;
    };
    // One warning per failed fetch: the next fetch (loading or data) ends the episode.
    if (!state.hasError())
        m_failureLogged = false;
    if (state.isLoading()) {
        m_shown = Shown::loading;
        QHBoxLayout *row = strip();
        for (int i = 0; i < 3; ++i)
            row->addWidget(new StationSkeletonCard(scale, m_strip));
        row->addStretch(1);
        m_scroll->setWidget(m_strip);
        show();
        return;
    }
    if (state.hasError()) {
        m_shown = Shown::hidden;
        // A language change runs sync again with the same error, and the flag keeps that from
        // logging a second warning.
        if (!m_failureLogged && m_services.logger) {
            m_failureLogged = true;
            m_services.logger->warn(kBrowseTag, QStringLiteral("station list failed"), state.errorMessage());
        }
        hide();
        return;
    }
    const QList<StationSummary> &stations = *state.valueOrPrevious();
    if (stations.isEmpty()) {
        m_shown = Shown::hidden;
        hide();
        return;
    }
    m_shown = Shown::stations;
    QHBoxLayout *row = strip();
    for (const StationSummary &station : stations) {
        auto *card = new StationCard(station, m_services, m_l10n, m_strip);
        row->addWidget(card);
        m_cards << card;
    }
    row->addStretch(1);
    // Set after the cards are in the layout, because the scroll area sizes the strip from its size
    // hint at this moment.
    m_scroll->setWidget(m_strip);
    // Needed after an earlier error or empty list, which hid the whole section together with its
    // title.
    show();
}

// ---- banner and notice ----

StationStoppedBanner::StationStoppedBanner(const AppLocalizations &l10n, std::function<void()> onClose, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("StationStoppedBanner"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 8, 10);
    row->setSpacing(12);
    // Ink on gold.
    auto *icon = new StationRadioGlyph(AppTheme::kBackgroundBottom, this);
    icon->setFixedSize(22, 22);
    row->addWidget(icon);
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setText(l10n.pick(u"This radio station was unpublished. Playback stopped after the current track.",
                              u"Kênh radio này đã bị ngừng phát hành. Nhạc đã dừng sau bài đang phát."));
    m_text->setFont(AppTheme::font(13, 600));
    m_text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::kBackgroundBottom.name()));
    row->addWidget(m_text, 1);
    m_close = new QPushButton(QStringLiteral("✕"), this);
    m_close->setToolTip(tr("Close"));
    // The button's text is only a symbol, so a screen reader gets the tooltip's word instead.
    m_close->setAccessibleName(m_close->toolTip());
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; font-size: 16px;"
                                          " padding: 4px 10px; border-radius: 14px; }"
                                          "QPushButton:hover { background: rgba(0,0,0,0.12); }")
                               .arg(AppTheme::kBackgroundBottom.name()));
    // The banner does not hide itself: closing it is left to the callback, and with an empty one
    // the click does nothing.
    connect(m_close, &QPushButton::clicked, this, [onClose = std::move(onClose)] {
        if (onClose)
            onClose();
    });
    row->addWidget(m_close);
}

QString StationStoppedBanner::text() const
{
    return m_text->text();
}

void StationStoppedBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Fills the whole banner; the icon, text and button have no background of their own, so this
    // colour shows behind them.
    painter.fillRect(rect(), AppTheme::kPrimary);
}

void showStationUnavailableSnackBar(QWidget *anchor, const AppLocalizations &l10n)
{
    if (!anchor || !anchor->window())
        return;
    ActionSnackBar::show(anchor, l10n.pick(u"This station is not available right now", u"Kênh radio này hiện không khả dụng"));
}

} // namespace qavi
