/*
 * Shows the recommended playlist and its alternates, built from two watched values: the explore
 * context and the venue label. A change to either one, or a resize that crosses the expanded
 * breakpoint, discards the content and builds it again, so no widget is updated in place. Clicks
 * are passed on to the shared explore actions. The click handlers refer to the caller's
 * ExploreServices object, which therefore has to outlive the hero.
 */
#include "features/explore/presentation/explore_hero.h"

#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"
#include "core/widgets/cover_art.h"
#include "features/explore/domain/explore_labels.h"
#include "features/explore/presentation/explore_actions.h"
#include "features/explore/presentation/explore_style.h"
#include "features/explore/presentation/playlist_card.h"
#include "features/player/presentation/elided_label.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// A frame that is one tap target besides the buttons inside it.
class TappableFrame : public QFrame {
public:
    TappableFrame(std::function<void()> tap, QWidget *parent) : QFrame(parent), m_tap(std::move(tap))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Fires on a left release inside the frame, so pressing and then dragging out cancels the
        // tap. Buttons inside accept their own clicks, which keeps "play" from also opening the
        // detail page.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_tap)
            m_tap();
    }

private:
    std::function<void()> m_tap;
};

// The hero card's frame: a warm gradient over the raised surface.
class HeroFrame : public TappableFrame {
public:
    using TappableFrame::TappableFrame;

protected:
    // Replaces the frame's own painting altogether. The one-pixel border is centred on its path,
    // so the half-pixel inset keeps the whole line inside the widget.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(rect().topLeft(), rect().bottomRight());
        fill.setColorAt(0, QColor(0x3A, 0x2F, 0x22));
        fill.setColorAt(0.55, AppTheme::kSurfaceRaised);
        fill.setColorAt(1, AppTheme::kSurface);
        painter.setPen(QPen(QColor(0xD3, 0xA5, 0x6D, 70), 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 24, 24);
    }
};

// Limits the height, not the text: what goes beyond the last line is cut off without an ellipsis.
// The limit is worked out once from the label's present font; with a line spacing of 20, three
// lines give 20 × 3 + 4 = 64 px.
QLabel *capped(QLabel *label, int lines)
{
    label->setWordWrap(true);
    label->setMaximumHeight(label->fontMetrics().lineSpacing() * lines + 4);
    return label;
}

} // namespace

ExploreHero::ExploreHero(const ExploreServices &services, QWidget *parent)
    : QWidget(parent), m_services(services)
{
    setObjectName(QStringLiteral("ExploreHero"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_context = services.browse.exploreContext();
    m_venueLabel = services.browse.exploreVenueLabel();
    connect(m_context.get(), &ValueNotifierBase::changed, this, [this] { rebuild(); });
    connect(m_venueLabel.get(), &ValueNotifierBase::changed, this, [this] { rebuild(); });
    // The signals report later changes only, so the first state has to be built by hand, once the
    // layout and both watched values are set.
    rebuild();
}

void ExploreHero::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // m_expanded is set only while a lead is shown. The skeleton, the error and the hidden state
    // don't depend on the breakpoint, so a resize leaves them alone, as it does when the width
    // stays on the same side of the breakpoint.
    if (m_expanded && *m_expanded != isExpanded(breakpointOf(this)))
        rebuild();
}

void ExploreHero::rebuild()
{
    // Hidden at once so that old and new content never show together, but deleted later: a rebuild
    // can be reached from a click inside the old content, and that widget must survive until its
    // handler returns.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
        m_content = nullptr;
    }
    // These point into the content just discarded. Clearing them keeps leadCard() and
    // alternatesPanel() from handing out widgets that are about to be deleted, and leaves them
    // null in the states without a lead.
    m_leadCard = nullptr;
    m_alternates = nullptr;
    m_expanded.reset();
    const AsyncValue<ExploreContext> &state = m_context->value();
    const ExploreContext *context = state.valueOrPrevious();
    // The error is tested before the value, so a failed reload shows the error even when an
    // earlier context is still held. A reload in progress has no error and goes on showing the
    // previous value.
    if (state.hasError()) {
        m_content = exploreSectionError(m_services.l10n, [provider = m_context] { provider->invalidate(); }, this);
    } else if (!context) {
        m_content = exploreSectionFrame(new ExploreSkeletonBox(std::nullopt, 240, 24), this);
    } else if (!context->lead) {
        // Hides the whole hero so that it takes no room in the column. The watched values stay
        // connected, and a later context with a lead makes it visible again below.
        setVisible(false);
        return;
    } else {
        const bool expanded = isExpanded(breakpointOf(this));
        m_expanded = expanded;
        auto *body = new QWidget(this);
        const std::vector<Playlist> alternates = explore::heroAlternates(*context);
        m_leadCard = buildLeadCard(*context, expanded, body);
        if (!alternates.empty())
            m_alternates = buildAlternates(alternates, body);
        if (expanded) {
            auto *row = new QHBoxLayout(body);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(18);
            // The factors share the width 155 to 100: of 1038 px, 18 go to the gap and the
            // remaining 1020 split into 620 and 400, as far as the minimum sizes allow. Without
            // alternates the lead card gets the full row.
            row->addWidget(m_leadCard, 155);
            if (m_alternates)
                row->addWidget(m_alternates, 100);
        } else {
            auto *column = new QVBoxLayout(body);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(12);
            column->addWidget(m_leadCard);
            if (m_alternates)
                column->addWidget(m_alternates);
        }
        m_content = exploreSectionFrame(body, this);
    }
    setVisible(true);
    m_layout->addWidget(m_content);
}

QWidget *ExploreHero::buildLeadCard(const ExploreContext &context, bool expanded, QWidget *parent)
{
    const Playlist lead = *context.lead;
    // The handlers below capture this reference by reference, which binds them to the
    // ExploreServices object itself and not to the local name. They stay valid after the method
    // returns. The playlist is captured by value, as the context may be replaced before a click.
    const ExploreServices &services = m_services;
    auto *card = new HeroFrame([&services, id = lead.id] { pushPlaylistDetail(services, id); }, parent);
    card->setObjectName(QStringLiteral("ExploreHeroLeadCard"));
    card->setAccessibleName(lead.name);

    auto *cover = new CoverArt(services.covers, card);
    cover->setGradient(lead.cover);
    cover->setSide(expanded ? 196 : 96);
    cover->setRadius(expanded ? 16 : 12);
    cover->setCaption(lead.name);
    cover->setImageUrl(lead.artworkUrl);
    cover->setFixedSize(expanded ? 196 : 96, expanded ? 196 : 96);

    auto *details = new QWidget(card);
    auto *text = new QVBoxLayout(details);
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(6);
    // The label may arrive later than the context. Its own change signal then rebuilds the card
    // with the full eyebrow.
    const std::optional<QString> venueLabel = m_venueLabel->value();
    auto *eyebrow = capped(makeExploreLabel(QStringLiteral("eyebrow"),
                                            explore::heroEyebrow(context.timeSlot, venueLabel, services.l10n).toUpper(),
                                            details),
                           2);
    eyebrow->setObjectName(QStringLiteral("HeroEyebrow"));
    text->addWidget(eyebrow);
    auto *name = capped(makeExploreLabel(expanded ? QStringLiteral("heroTitle") : QStringLiteral("heroTitleCompact"),
                                         lead.name, details),
                        expanded ? 6 : 4);
    name->setObjectName(QStringLiteral("HeroName"));
    text->addWidget(name);
    if (expanded && !lead.description.isEmpty())
        text->addWidget(capped(makeExploreLabel(QStringLiteral("body"), lead.description, details), 3));
    text->addWidget(makeExploreLabel(QStringLiteral("muted"), explore::trackCountAndVocals(lead, services.l10n), details));

    auto *actions = new QWidget(card);
    auto *actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(10);
    auto *play = makeExploreButton(QStringLiteral("primary"), services.l10n.pick(u"Play now", u"Phát ngay"), actions);
    play->setObjectName(QStringLiteral("HeroPlayNow"));
    play->setIcon(exploreIcon(ExploreGlyph::play, AppTheme::kBackgroundBottom, 18));
    // The card serves as both the connection's context and the message anchor, so the handler goes
    // away with the card.
    connect(play, &QPushButton::clicked, card, [&services, card, lead] { playPlaylistNow(services, card, lead); });
    actionRow->addWidget(play);
    // The device id is fixed when the card is built. With no usable id the button is left out
    // rather than disabled.
    if (const auto deviceId = scheduleDeviceIdOf(services)) {
        auto *schedule = makeExploreButton(QStringLiteral("outlined"),
                                           services.l10n.pick(u"Add to schedule", u"Thêm vào lịch"), actions);
        schedule->setObjectName(QStringLiteral("HeroAddToSchedule"));
        schedule->setIcon(exploreIcon(ExploreGlyph::calendar, AppTheme::kText, 18));
        // The window's minutes count only when the context names a slot; otherwise both are passed
        // as none. A slot from 420 to 660 hands on 7:00 to 11:00.
        const std::optional<int> start = context.timeSlot ? std::optional(context.slotStartMinute) : std::nullopt;
        const std::optional<int> end = context.timeSlot ? std::optional(context.slotEndMinute) : std::nullopt;
        connect(schedule, &QPushButton::clicked, card, [&services, card, id = *deviceId, lead, start, end] {
            addPlaylistToSchedule(services, card, id, lead, start, end);
        });
        actionRow->addWidget(schedule);
    }
    actionRow->addStretch(1);

    // In the wide form the stretch pushes the buttons to the bottom, beside the cover. In the
    // compact form they go below the cover and the text and so have the card's full width.
    if (expanded) {
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(24, 24, 24, 24);
        row->setSpacing(24);
        row->addWidget(cover, 0, Qt::AlignTop);
        auto *right = new QVBoxLayout;
        right->setSpacing(18);
        right->addWidget(details);
        right->addStretch(1);
        right->addWidget(actions);
        row->addLayout(right, 1);
    } else {
        auto *column = new QVBoxLayout(card);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(16);
        auto *top = new QHBoxLayout;
        top->setSpacing(14);
        top->addWidget(cover, 0, Qt::AlignTop);
        top->addWidget(details, 1);
        column->addLayout(top);
        column->addWidget(actions);
    }
    return card;
}

QWidget *ExploreHero::buildAlternates(const std::vector<Playlist> &alternates, QWidget *parent)
{
    const ExploreServices &services = m_services;
    auto *panel = new QFrame(parent);
    panel->setObjectName(QStringLiteral("ExploreHeroAlternates"));
    panel->setProperty("role", QStringLiteral("panel"));
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(10);
    column->addWidget(makeExploreLabel(QStringLiteral("caps"),
                                       services.l10n.pick(u"Also fits right now", u"Cũng hợp lúc này").toUpper(), panel));
    for (const Playlist &alternate : alternates) {
        // Each handler copies what it needs from the alternate, because the vector belongs to
        // rebuild() and is gone by the time of a click.
        auto *row = new TappableFrame([&services, id = alternate.id] { pushPlaylistDetail(services, id); }, panel);
        row->setObjectName(QStringLiteral("HeroAlternate"));
        row->setAccessibleName(alternate.name);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(12);
        auto *cover = new CoverArt(services.covers, row);
        cover->setGradient(alternate.cover);
        cover->setSide(52);
        cover->setRadius(10);
        cover->setImageUrl(alternate.artworkUrl);
        cover->setFixedSize(52, 52);
        line->addWidget(cover);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *name = new ElidedLabel(row);
        name->setProperty("role", QStringLiteral("cardTitle"));
        name->setFullText(alternate.name);
        // The label may elide a long name, so the tooltip carries the full text.
        name->setToolTip(plainTooltip(alternate.name));
        texts->addWidget(name);
        auto *meta = new ElidedLabel(row);
        meta->setProperty("role", QStringLiteral("cardMeta"));
        meta->setFullText(explore::tagAndTrackCount(alternate, services.l10n));
        meta->setToolTip(plainTooltip(meta->fullText()));
        texts->addWidget(meta);
        line->addLayout(texts, 1);
        auto *play = makeExploreButton(QStringLiteral("ghost"), QString(), row);
        play->setObjectName(QStringLiteral("AlternatePlay"));
        play->setIcon(exploreIcon(ExploreGlyph::play, AppTheme::kPrimary, 18));
        // The button shows an icon without text, so the tooltip also serves as the name that
        // assistive tools read.
        play->setToolTip(services.l10n.pick(u"Play", u"Phát"));
        play->setAccessibleName(play->toolTip());
        connect(play, &QPushButton::clicked, row, [&services, row, alternate] { playPlaylistNow(services, row, alternate); });
        line->addWidget(play);
        column->addWidget(row);
    }
    // Keeps the rows at the top when the lead card beside them is taller.
    column->addStretch(1);
    return panel;
}

} // namespace qavi
