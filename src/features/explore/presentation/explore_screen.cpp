/*
 * Builds the explore page as one scrolled column of sections and keeps it in step with the loaded
 * data. The greeting and the browse-by section watch their own values and refresh themselves,
 * while the screen rebuilds only the playlist shelves, and only when the venue, its label or the
 * loaded state has changed. Replaced widgets are hidden first and deleted later, as the change may
 * come from a click inside them. The sections borrow the screen's own copy of the services, which
 * fixes the order of destruction.
 */
#include "features/explore/presentation/explore_screen.h"

#include "core/async/clock.h"
#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"
#include "core/widgets/content_bounds.h"
#include "features/explore/domain/explore_labels.h"
#include "features/explore/presentation/explore_actions.h"
#include "features/explore/presentation/explore_hero.h"
#include "features/explore/presentation/explore_style.h"
#include "features/explore/presentation/playlist_card.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Uses the zone and the clock of the services, not those of the machine: at 23:30 UTC in a zone
// seven hours ahead it is 6:30, so the result is 6.
int localHour(const ExploreServices &services)
{
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(services.clock.utcNow().time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, services.zone).time().hour();
}

// takeAt() hands over the layout item, which must be deleted here; deleting it leaves its widget
// alive, so the widget is disposed of separately. Widgets inside nested layouts are not reached,
// which suits the hosts, whose layouts hold shelves directly.
void clearLayout(QVBoxLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// Tiles in rows: per row by breakpoint, 10 apart both ways, at least 72 tall.
class TileGrid : public QWidget {
public:
    explicit TileGrid(QWidget *parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred); }
    QList<BrowseTileButton *> tiles;

    bool hasHeightForWidth() const override { return true; }
    // Rounds the row count up: 7 tiles at 6 per row give (7 + 5) / 6 = 2 rows, and with 72 px
    // tiles the height is 2 × 72 + 10 = 154. An empty grid is 0 tall, which also avoids counting a
    // negative gap.
    int heightForWidth(int width) const override
    {
        const int perRow = explore::browseTilesPerRow(breakpointOf(this));
        const int rows = (int(tiles.size()) + perRow - 1) / perRow;
        return rows == 0 ? 0 : rows * tileHeight(width) + (rows - 1) * explore::kBrowseTileGap;
    }
    // The 600 is a nominal width. The height comes from the number of tiles, the badges and the
    // breakpoint, and is the same for any width within one breakpoint.
    QSize sizeHint() const override { return {600, heightForWidth(600)}; }

protected:
    // Tiles are placed here by hand and nowhere else, so the list has to be filled before the grid
    // gets its size. With 1010 px and 6 per row a tile is (1010 − 50) / 6 = 160 wide; the tile at
    // index 7 is in row 1, column 1, at x = 170 and, when 72 tall, y = 82.
    void resizeEvent(QResizeEvent *) override
    {
        const int perRow = explore::browseTilesPerRow(breakpointOf(this));
        const int tileWidth = explore::browseTileWidth(width(), perRow);
        const int height = tileHeight(width());
        for (int i = 0; i < tiles.size(); ++i) {
            const int row = i / perRow;
            const int column = i % perRow;
            tiles[i]->setGeometry(column * (tileWidth + explore::kBrowseTileGap),
                                  row * (height + explore::kBrowseTileGap), tileWidth, height);
        }
    }

private:
    // One tile with a badge raises all of them to 84, so that the rows stay even and the badge has
    // room below the label.
    int tileHeight(int) const
    {
        for (BrowseTileButton *tile : tiles) {
            if (tile->badge())
                return 84;
        }
        return explore::kBrowseTileMinHeight;
    }
};

} // namespace

ExploreGreeting::ExploreGreeting(const ExploreServices &services, QWidget *parent)
    : QWidget(parent), m_services(services)
{
    setObjectName(QStringLiteral("ExploreGreeting"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_title = makeExploreLabel(QStringLiteral("greeting"), QString(), this, true);
    m_subtitle = makeExploreLabel(QStringLiteral("subtitle"), QString(), this, true);
    column->addWidget(m_title);
    column->addWidget(m_subtitle);
    m_context = services.browse.exploreContext();
    m_venueLabel = services.browse.exploreVenueLabel();
    connect(m_context.get(), &ValueNotifierBase::changed, this, [this] { refresh(); });
    connect(m_venueLabel.get(), &ValueNotifierBase::changed, this, [this] { refresh(); });
    refresh();
}

QString ExploreGreeting::title() const
{
    return m_title->text();
}

QString ExploreGreeting::subtitle() const
{
    // isHidden() tells whether the label itself was hidden. isVisible() would also be false while
    // the screen around it has not been shown yet.
    return m_subtitle->isHidden() ? QString() : m_subtitle->text();
}

void ExploreGreeting::refresh()
{
    // Null until a first context arrives; the title is then made from the local hour alone. During
    // a reload the previous context still counts.
    const ExploreContext *context = m_context->value().valueOrPrevious();
    const int hour = localHour(m_services);
    m_title->setText(explore::greetingTitle(context ? context->timeSlot : std::nullopt, hour,
                                            context ? context->customerName : std::nullopt, m_services.l10n));
    const std::optional<QString> window = context ? explore::slotWindowOf(*context) : std::nullopt;
    const std::optional<QString> subtitle = explore::greetingSubtitle(m_venueLabel->value(), window, m_services.l10n);
    m_subtitle->setText(subtitle.value_or(QString()));
    // Hiding the empty label also removes its line from the column, which an empty text would not
    // do.
    m_subtitle->setVisible(subtitle.has_value());
}

// The badge and the highlight are fixed for the button's life. When the context changes them, the
// section builds new buttons.
BrowseTileButton::BrowseTileButton(QString label, std::optional<QString> badge, bool highlighted, QWidget *parent)
    : QAbstractButton(parent), m_badge(std::move(badge)), m_highlighted(highlighted)
{
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void BrowseTileButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = m_highlighted ? AppTheme::kPrimary : AppTheme::kSurfaceRaised;
    // The highlighted tile keeps its fill under the pointer; the lighter shade is for the others.
    if (!m_highlighted && underMouse())
        fill = fill.lighter(118);
    painter.setPen(QPen(m_highlighted ? AppTheme::kPrimary : (hasFocus() ? AppTheme::kPrimary : AppTheme::kBorderDim), 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 14, 14);
    const QColor ink = m_highlighted ? AppTheme::kBackgroundBottom : AppTheme::kText;
    const QRect inner = rect().adjusted(14, 10, -14, -10);
    painter.setFont(AppTheme::font(14, 600));
    painter.setPen(ink);
    const QFontMetrics metrics(painter.font());
    const int lines = 2;
    QRect textBox(inner.left(), inner.top(), inner.width(), metrics.lineSpacing() * lines);
    QString label = text();
    // Two lines at most; the rest is elided.
    const QString elided = metrics.elidedText(label, Qt::ElideRight, inner.width() * lines - metrics.averageCharWidth());
    // The eliding budget is the width of two lines less one average character, as word wrap can
    // leave a gap at the end of the first line. With 150 px inside and 7 px characters that is 293
    // px. The box is two lines high and clips whatever still doesn't fit.
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, elided);
    if (m_badge) {
        painter.setFont(AppTheme::font(11, 700));
        QColor badgeInk = m_highlighted ? AppTheme::kBackgroundBottom : AppTheme::kPrimary;
        painter.setPen(badgeInk);
        const QFontMetrics small(painter.font());
        // The badge is a single line along the bottom of the padded area, measured and elided with
        // its own smaller font, since the label's metrics don't apply to it.
        painter.drawText(QRect(inner.left(), inner.bottom() - small.height(), inner.width(), small.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, small.elidedText(*m_badge, Qt::ElideRight, inner.width()));
    }
}

BrowseBySection::BrowseBySection(const ExploreServices &services, QWidget *parent)
    : QWidget(parent), m_services(services)
{
    setObjectName(QStringLiteral("BrowseBySection"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(20, 0, 20, 32);
    m_layout->setSpacing(14);
    m_layout->addWidget(makeExploreLabel(QStringLiteral("sectionTitle"), services.l10n.pick(u"Browse by", u"Duyệt theo"), this));
    m_context = services.browse.exploreContext();
    m_taxonomy = services.browse.channelTaxonomy();
    connect(m_context.get(), &ValueNotifierBase::changed, this, [this] { rebuildTiles(); });
    connect(m_taxonomy.get(), &ValueNotifierBase::changed, this, [this] { rebuildTiles(); });
    // Tabs before tiles: on this first run each method appends its widget to the layout, and later
    // runs replace it in place, so the order here settles the order on screen.
    rebuildTabs();
    rebuildTiles();
}

void BrowseBySection::select(BrowseDimension dimension)
{
    // Selecting the current dimension again would only throw away tiles that are already right.
    if (dimension == m_selected)
        return;
    m_selected = dimension;
    rebuildTabs();
    rebuildTiles();
}

QList<BrowseTileButton *> BrowseBySection::tiles() const
{
    // Searches the current area, so the list is empty while the skeleton or the error stands in
    // for the grid.
    return m_tileArea ? m_tileArea->findChildren<BrowseTileButton *>() : QList<BrowseTileButton *>();
}

void BrowseBySection::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The tabs have a different structure on each side of the expanded breakpoint, so crossing it
    // needs a rebuild. Other resizes are left to the grid, which places its tiles anew by itself.
    if (m_expanded && *m_expanded != isExpanded(breakpointOf(this))) {
        rebuildTabs();
        rebuildTiles();
    }
}

void BrowseBySection::rebuildTabs()
{
    const bool expanded = isExpanded(breakpointOf(this));
    m_expanded = expanded;
    // The old strip has to stay in the layout until the new one is ready, because it marks the
    // position to be replaced.
    QWidget *old = m_tabs;
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("BrowseTabs"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto *strip = new QWidget(scroll);
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(expanded ? 0 : 20);
    QFrame *track = nullptr;
    QHBoxLayout *segments = row;
    // Expanded, the tabs are segments inside a framed track with a small gap; otherwise they sit
    // directly on the strip, 20 px apart. The loop below fills whichever layout `segments` points
    // to.
    if (expanded) {
        track = new QFrame(strip);
        track->setProperty("role", QStringLiteral("segmentTrack"));
        segments = new QHBoxLayout(track);
        segments->setContentsMargins(3, 3, 3, 3);
        segments->setSpacing(2);
        row->addWidget(track);
    }
    // The "all" dimension has no tab; the card at the end of the page leads there.
    for (BrowseDimension dimension :
         {BrowseDimension::venue, BrowseDimension::mood, BrowseDimension::vibe, BrowseDimension::time}) {
        auto *tab = makeExploreButton(expanded ? QStringLiteral("segment") : QStringLiteral("tab"),
                                      explore::browseTabLabel(dimension, m_services.l10n), expanded ? static_cast<QWidget *>(track) : strip);
        tab->setCheckable(true);
        tab->setChecked(dimension == m_selected);
        tab->setObjectName(QStringLiteral("BrowseTab_") + browseDimensionRouteKey(dimension));
        connect(tab, &QPushButton::clicked, this, [this, dimension] {
            if (m_selected == dimension) {
                // Clicking a checkable button flips it, so a click on the selected tab would leave
                // no tab checked. Rebuilding the strip restores the mark, which select() would not
                // do, as it returns early for an unchanged dimension.
                rebuildTabs();
                return;
            }
            // Rebuilt on the next turn: the clicked tab is one of the widgets replaced.
            QMetaObject::invokeMethod(this, [this, dimension] { select(dimension); }, Qt::QueuedConnection);
        });
        segments->addWidget(tab);
    }
    row->addStretch(1);
    scroll->setWidget(strip);
    scroll->setFixedHeight(expanded ? 46 : 40);
    if (old) {
        // replaceWidget() returns the old layout item, which now belongs to the caller. Deleting
        // it frees the item but not the strip, which is hidden and deleted later because the
        // clicked tab may be inside it.
        delete m_layout->replaceWidget(old, scroll);
        old->hide();
        old->deleteLater();
    } else {
        m_layout->addWidget(scroll);
    }
    m_tabs = scroll;
}

void BrowseBySection::rebuildTiles()
{
    QWidget *old = m_tileArea;
    const AppLocalizations &l10n = m_services.l10n;
    const ExploreContext *context = m_context->value().valueOrPrevious();
    QWidget *area = nullptr;
    // Time tiles don't depend on the taxonomy, so its failure or absence must not block them. For
    // the other dimensions the error comes first, then the skeleton while nothing has ever loaded;
    // a reload keeps the previous tiles.
    if (m_selected != BrowseDimension::time && m_taxonomy->value().hasError()) {
        area = new ExploreInlineError(l10n.pick(u"Couldn't load this section", u"Không tải được mục này"),
                                      l10n.pick(u"Retry", u"Thử lại"), [taxonomy = m_taxonomy] { taxonomy->invalidate(); },
                                      this);
    } else if (m_selected != BrowseDimension::time && !m_taxonomy->value().valueOrPrevious()) {
        area = new ExploreSkeletonBox(std::nullopt, 72, 14, this);
    } else {
        auto *grid = new TileGrid(this);
        // The taxonomy can be null here only for the time dimension, as the branches above have
        // caught the other cases.
        const auto tiles = explore::browseTiles(m_selected, m_taxonomy->value().valueOrPrevious(),
                                                context ? context->venue : std::nullopt, l10n);
        const BrowseDimension dimension = m_selected;
        for (const explore::BrowseTile &tile : tiles) {
            auto *button = new BrowseTileButton(tile.label, tile.badge, tile.highlighted, grid);
            button->setObjectName(QStringLiteral("BrowseTile_") + tile.key);
            // The handler keeps the dimension and the key that its tile was built with, so it
            // doesn't depend on the selection or on the local tile list at the time of the click.
            connect(button, &QAbstractButton::clicked, this,
                    [this, dimension, key = tile.key] { goToKeywordPage(m_services, dimension, key); });
            grid->tiles << button;
        }
        area = grid;
    }
    // An area that already named itself keeps its name; the plain grid has none and becomes
    // "BrowseTiles".
    area->setObjectName(area->objectName().isEmpty() ? QStringLiteral("BrowseTiles") : area->objectName());
    if (old) {
        delete m_layout->replaceWidget(old, area);
        old->hide();
        old->deleteLater();
    } else {
        m_layout->addWidget(area);
    }
    m_tileArea = area;
}

namespace {

// Built again by its host for a new breakpoint, so the arrangement can be chosen once here: title
// and search field side by side when expanded, one above the other otherwise. The handler keeps a
// reference to the services, so the caller has to pass an object that outlives the header.
QWidget *buildHeader(const ExploreServices &services, QWidget *parent, Breakpoint breakpoint)
{
    auto *header = new QWidget(parent);
    const bool expanded = isExpanded(breakpoint);
    auto *title = makeExploreLabel(QStringLiteral("screenTitle"), services.l10n.pick(u"Explore", u"Khám phá"), header);
    auto *search = makeExploreButton(QStringLiteral("search"),
                                     services.l10n.pick(u"Search playlists, spaces, vibes…", u"Tìm playlist, không gian, vibe…"),
                                     header);
    search->setObjectName(QStringLiteral("ExploreSearchField"));
    search->setIcon(exploreIcon(ExploreGlyph::search, AppTheme::kTextMuted, 18));
    search->setMinimumWidth(expanded ? 380 : 0);
    QObject::connect(search, &QPushButton::clicked, header, [&services] { goToSearch(services); });
    QBoxLayout *layout = expanded ? static_cast<QBoxLayout *>(new QHBoxLayout(header))
                                  : static_cast<QBoxLayout *>(new QVBoxLayout(header));
    layout->setContentsMargins(20, 24, 20, 20);
    layout->setSpacing(expanded ? 24 : 14);
    layout->addWidget(title);
    if (expanded)
        layout->addStretch(1);
    layout->addWidget(search);
    return header;
}

// The button opens the keyword page of the "all" dimension, which takes "all" as its key too.
QWidget *buildAllPlaylistsCta(const ExploreServices &services, QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("AllPlaylistsCta"));
    card->setProperty("role", QStringLiteral("cta"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(24, 22, 24, 22);
    row->setSpacing(18);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(makeExploreLabel(QStringLiteral("sectionTitle"), services.l10n.pick(u"All playlists", u"Tất cả playlist"), card));
    texts->addWidget(makeExploreLabel(
        QStringLiteral("body"),
        services.l10n.pick(u"Every curated QAVI playlist — filter by venue, mood, vocals or instrumental",
                           u"Toàn bộ playlist tuyển chọn từ QAVI — lọc theo loại hình, không khí, có lời / không lời"),
        card, true));
    row->addLayout(texts, 1);
    auto *seeAll = makeExploreButton(QStringLiteral("primary"), services.l10n.pick(u"See all", u"Xem tất cả"), card);
    seeAll->setObjectName(QStringLiteral("AllPlaylistsSeeAll"));
    QObject::connect(seeAll, &QPushButton::clicked, card,
                     [&services] { goToKeywordPage(services, BrowseDimension::all, QStringLiteral("all")); });
    row->addWidget(seeAll, 0, Qt::AlignVCenter);
    return exploreSectionFrame(card, parent);
}

// A lasting slot in the page's column. Shelves are cleared and refilled inside it, so a rebuild
// can't change the order of the sections. rebuildShelves() casts the layout back to QVBoxLayout
// without a check, so the type has to stay the same.
QWidget *host(QWidget *parent, const QString &name)
{
    auto *widget = new QWidget(parent);
    widget->setObjectName(name);
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    return widget;
}

} // namespace

// The parameter is moved into m_services before the body runs. The sections must be given
// m_services, since they keep references to it and the parameter is gone once the constructor
// returns.
ExploreScreen::ExploreScreen(ExploreServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("ChannelsScreen"));
    setStyleSheet(exploreStyleSheet());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the content width steady while sections load and the page
    // grows past the window's height.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(m_scroll);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 24);
    column->setSpacing(0);
    // The layout's breakpoint is the window's; the sections that change with it rebuild themselves.
    column->addWidget(new BreakpointHost(
        [this](QWidget *parent, Breakpoint breakpoint) { return buildHeader(m_services, parent, breakpoint); }, content));
    m_greeting = new ExploreGreeting(m_services, content);
    column->addWidget(exploreSectionFrame(m_greeting, content));
    m_hero = new ExploreHero(m_services, content);
    column->addWidget(m_hero);
    m_venueShelf = host(content, QStringLiteral("ExploreVenueShelf"));
    column->addWidget(m_venueShelf);
    // The station section is optional twice over: the hook may be unset, or it may return null,
    // and in both cases the column simply goes on with the next section.
    if (m_services.stationSection) {
        if (QWidget *stations = m_services.stationSection(content))
            column->addWidget(exploreSectionFrame(stations, content));
    }
    m_browseBy = new BrowseBySection(m_services, content);
    column->addWidget(m_browseBy);
    m_vocalsShelf = host(content, QStringLiteral("ExploreVocalsShelf"));
    column->addWidget(m_vocalsShelf);
    m_instrumentalShelf = host(content, QStringLiteral("ExploreInstrumentalShelf"));
    column->addWidget(m_instrumentalShelf);
    column->addWidget(buildAllPlaylistsCta(m_services, content));
    column->addStretch(1);
    // setWidget() gives the scroll area ownership of the wrapper, so deleting m_scroll takes the
    // page's sections with it.
    m_scroll->setWidget(new BoundedContent(content));

    m_context = m_services.browse.exploreContext();
    m_venueLabel = m_services.browse.exploreVenueLabel();
    connect(m_context.get(), &ValueNotifierBase::changed, this, [this] { rebuildShelves(); });
    connect(m_venueLabel.get(), &ValueNotifierBase::changed, this, [this] { rebuildShelves(); });
    rebuildShelves();
}

// Members are destroyed before the QWidget base deletes its children. Left to that order, the
// sections would still exist after m_services, which they hold by reference, was gone.
ExploreScreen::~ExploreScreen()
{
    // The sections let go of what they watch before the services they borrow go away.
    delete m_scroll;
}

void ExploreScreen::rebuildShelves()
{
    const ExploreContext *context = m_context->value().valueOrPrevious();
    // A failed context counts as loaded: with no venue known, the vocals and instrumental shelves
    // are then built without a venue filter instead of staying skeletons.
    const bool loaded = context != nullptr || m_context->value().hasError();
    const std::optional<QString> venue = context ? context->venue : std::nullopt;
    const std::optional<QString> label = m_venueLabel->value();
    // Holds what the shelves depend on. A reload that brings a new lead but the same venue, label
    // and loaded state gives an equal key, so the shelves and their contents are left as they are.
    const auto key = std::make_tuple(venue, label, loaded);
    if (m_shelvesKey == key)
        return;
    m_shelvesKey = key;
    const AppLocalizations &l10n = m_services.l10n;
    auto *venueLayout = static_cast<QVBoxLayout *>(m_venueShelf->layout());
    auto *vocalsLayout = static_cast<QVBoxLayout *>(m_vocalsShelf->layout());
    auto *instrumentalLayout = static_cast<QVBoxLayout *>(m_instrumentalShelf->layout());
    clearLayout(venueLayout);
    clearLayout(vocalsLayout);
    clearLayout(instrumentalLayout);
    const QString vocalsTitle = l10n.pick(u"Music with vocals", u"Nhạc có lời");
    const QString instrumentalTitle = l10n.pick(u"Instrumental music", u"Nhạc không lời");
    if (!loaded) {
        // The venue shelf's title depends on the venue, which isn't known yet, so its skeleton has
        // none; the other two titles are fixed.
        venueLayout->addWidget(playlistShelfSkeleton(l10n, std::nullopt, m_venueShelf));
        vocalsLayout->addWidget(playlistShelfSkeleton(l10n, vocalsTitle, m_vocalsShelf));
        instrumentalLayout->addWidget(playlistShelfSkeleton(l10n, instrumentalTitle, m_instrumentalShelf));
        return;
    }
    // Stays empty without a venue. Otherwise it opens the venue's keyword page and is shared by
    // all the shelves below, the vocals and instrumental ones included.
    std::function<void()> seeAllVenue;
    if (venue) {
        seeAllVenue = [this, key = *venue] { goToKeywordPage(m_services, BrowseDimension::venue, key); };
        // Falls back to the raw key when there is no label: the venue "cafe" then gives the title
        // "For cafe".
        const QString shown = label.value_or(*venue);
        ChannelQuery query;
        query.venue = venue;
        query.pageSize = kShelfPageSize;
        venueLayout->addWidget(new PlaylistShelf(
            m_services, {l10n.pick(u"For ", u"Dành cho ") + shown, query, std::nullopt, true, true, seeAllVenue},
            m_venueShelf));
    }
    // Unlike the title above, this text has no fallback to the key: without a label the shelves
    // get none.
    const std::optional<QString> fits = label ? std::optional(l10n.pick(u"Fits ", u"Hợp ") + *label) : std::nullopt;
    // The two shelves differ only in filter, title and host. Both narrow their query to the venue
    // when there is one.
    for (const auto &[filter, title, layout, parent] :
         {std::tuple(VocalsFilter::vocals, vocalsTitle, vocalsLayout, m_vocalsShelf),
          std::tuple(VocalsFilter::instrumental, instrumentalTitle, instrumentalLayout, m_instrumentalShelf)}) {
        ChannelQuery query;
        query.venue = venue;
        query.vocals = filter;
        query.pageSize = kShelfPageSize;
        layout->addWidget(new PlaylistShelf(m_services, {title, query, fits, false, false, seeAllVenue}, parent));
    }
}

} // namespace qavi
