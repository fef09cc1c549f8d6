/*
 * Shows one playlist in full: an app bar above a body that is a spinner, an error, an empty notice
 * or the tracks with their actions. Data arrives in two stages, first the channel's detail and
 * then, if that reports tracks, the playback context. Either one changing leads to rebuild(),
 * which replaces the app bar and the body as a whole. The sort choice, the track model and the
 * download helper live in the screen and carry over from one body to the next. Actions go out
 * through the service ports, with copies of the data they need.
 */
#include "features/explore/presentation/playlist_detail_screen.h"

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"
#include "core/utils/formatting.h"
#include "core/widgets/cover_art.h"
#include "core/widgets/muted_message.h"
#include "core/widgets/taxonomy_chip.h"
#include "features/catalog/presentation/track_table_view.h"
#include "features/explore/domain/explore_labels.h"
#include "features/explore/presentation/explore_actions.h"
#include "features/explore/presentation/explore_style.h"
#include "features/explore/presentation/playlist_card.h"
#include "features/player/presentation/elided_label.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qavi {

namespace {

// The returned scroll area has no parent, so the caller must put it in a layout or return it to
// one; it owns content from here on. With a resizable widget and no horizontal bar, the content
// follows the viewport's width and scrolls only vertically.
QScrollArea *pageScroll(QWidget *content)
{
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(content);
    return scroll;
}

} // namespace

// The screen owns its copy of the services, and the child widgets borrow from that copy. The model
// is built from m_services, not from the moved-from parameter, so m_services has to be initialised
// before m_model.
PlaylistDetailScreen::PlaylistDetailScreen(ExploreServices services, QString channelId, QWidget *parent)
    : QWidget(parent),
      m_services(std::move(services)),
      m_channelId(std::move(channelId)),
      m_model(std::make_unique<TrackTableModel>(m_services.l10n))
{
    setObjectName(QStringLiteral("PlaylistDetailScreen"));
    setStyleSheet(exploreStyleSheet());
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_meta = m_services.browse.channelMeta(m_channelId);
    connect(m_meta.get(), &ValueNotifierBase::changed, this, [this] { rebuild(); });
    // The value may already be present, in which case no change signal would come, so the first
    // body is built right away.
    rebuild();
}

// Qt would delete child widgets only in the QWidget destructor, after the members of this class
// are gone, so the current body and app bar are deleted by hand here.
PlaylistDetailScreen::~PlaylistDetailScreen()
{
    // The views and toggles go before the model and the services they borrow.
    delete m_bodyWidget;
    delete m_appBar;
}

QString PlaylistDetailScreen::titleText() const
{
    // The cast relies on rebuildAppBar() being the place that sets m_title, with an ElidedLabel.
    // The result is the whole name even when the label shows it shortened.
    return m_title ? static_cast<ElidedLabel *>(m_title)->fullText() : QString();
}

void PlaylistDetailScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // m_expanded is set only while tracks are shown. Resizing within one breakpoint class keeps
    // the body, and with it the scroll position.
    if (m_expanded && *m_expanded != isExpanded(breakpointOf(this)))
        rebuild();
}

// Changes the model and the chips in place, without a rebuild. m_sort remembers the choice so that
// the next body starts with it.
void PlaylistDetailScreen::setSort(TrackSort sort)
{
    m_sort = sort;
    m_model->setSort(sort);
    // Compares a chip's position with the numeric value of the sort, so the choices in
    // buildSortChips() must stand in the same order as the enum values, counting from 0.
    for (int i = 0; i < m_sortChips.size(); ++i)
        m_sortChips[i]->setSelected(i == int(sort));
}

// Makes a whole new bar each time. A null playlist, as during loading or after an error, gives an
// empty title and no menu, but the back button is there whenever a router is.
void PlaylistDetailScreen::rebuildAppBar(const Playlist *playlist)
{
    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("PlaylistDetailAppBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 10, 12, 6);
    row->setSpacing(10);
    auto *back = makeExploreButton(QStringLiteral("ghost"), QString(), bar);
    back->setIcon(exploreIcon(ExploreGlyph::arrowBack, AppTheme::kText, 18));
    back->setToolTip(m_services.l10n.pick(u"Back", u"Quay lại"));
    back->setAccessibleName(back->toolTip());
    back->setVisible(m_services.router != nullptr);
    connect(back, &QPushButton::clicked, this, [this] { backToExplore(m_services); });
    row->addWidget(back);
    auto *title = new ElidedLabel(bar);
    title->setProperty("role", QStringLiteral("sectionTitle"));
    title->setFullText(playlist ? playlist->name : QString());
    title->setToolTip(plainTooltip(title->fullText()));
    m_title = title;
    row->addWidget(title, 1);
    // The old button goes away with the old bar, so the pointer is cleared first and set again
    // only if this playlist gets a menu.
    m_menuButton = nullptr;
    if (playlist && !playlist->isUnsavedCustom && m_services.saving) {
        m_menuButton = makeExploreButton(QStringLiteral("ghost"), QString(), bar);
        m_menuButton->setObjectName(QStringLiteral("PlaylistDetailMenu"));
        m_menuButton->setIcon(exploreIcon(ExploreGlyph::moreVertical, AppTheme::kText, 18));
        m_menuButton->setToolTip(m_services.l10n.pick(u"More", u"Thêm"));
        m_menuButton->setAccessibleName(m_menuButton->toolTip());
        // The click handler keeps its own copy, because the playlist passed in belongs to the
        // fetched value and may be replaced before the click.
        connect(m_menuButton, &QPushButton::clicked, this, [this, copy = *playlist] { openMenu(copy); });
        row->addWidget(m_menuButton);
    }
    if (m_appBar) {
        // replaceWidget() hands back the old layout item, which the caller must delete; the old
        // bar itself remains a child of the screen. It is removed later through the event loop,
        // since one of its own buttons may be what led here.
        delete m_layout->replaceWidget(m_appBar, bar);
        m_appBar->hide();
        m_appBar->deleteLater();
    } else {
        // Index 0 keeps the bar on top, whether or not a body has been added yet.
        m_layout->insertWidget(0, bar);
    }
    m_appBar = bar;
}

void PlaylistDetailScreen::openMenu(const Playlist &playlist)
{
    // Read once when the menu opens. The label and the action use the same value, so choosing the
    // entry does what it says even if the state changes while the menu is up.
    const bool saved = effectiveSaved(m_services, playlist);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("PlaylistDetailMenuPopup"));
    QAction *toggle = menu.addAction(saved ? m_services.l10n.pick(u"Unsave", u"Bỏ lưu") : m_services.l10n.pick(u"Save", u"Lưu"));
    connect(toggle, &QAction::triggered, this,
            [this, id = playlist.id, saved] { toggleSaved(m_services, this, id, saved); });
    // Opens just below the button with left edges aligned. exec() returns when the menu closes, so
    // the menu can live on the stack.
    menu.exec(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())));
}

// Picks the body from the two fetched values, checked in order: detail error, detail missing, no
// tracks, then the context's error, absence or data. Each pass starts by clearing the pointers
// into the old body, since they would dangle once it is deleted.
void PlaylistDetailScreen::rebuild()
{
    m_retry = nullptr;
    m_table = nullptr;
    m_tiles = nullptr;
    m_sortChips.clear();
    m_expanded.reset();
    const AsyncValue<ChannelDetailMeta> &metaState = m_meta->value();
    // An error hides any earlier detail, so the app bar loses its title and menu along with the
    // body.
    const ChannelDetailMeta *meta = metaState.hasError() ? nullptr : metaState.valueOrPrevious();
    rebuildAppBar(meta ? &meta->playlist : nullptr);
    QWidget *next = nullptr;
    if (metaState.hasError()) {
        m_body = Body::metaError;
        next = buildError([meta = m_meta] { meta->invalidate(); });
        // Dropping the context makes the next successful detail start a new load instead of
        // showing tracks from before the failure.
        m_context.reset();
    } else if (!meta) {
        m_body = Body::loading;
        next = new QWidget;
        auto *centre = new QVBoxLayout(next);
        centre->addWidget(new ExploreSpinner(32, next), 0, Qt::AlignCenter);
    } else if (meta->playlist.trackCount == 0) {
        // With a track count of 0 the context is never requested. If tracks appear later, a new
        // load starts because m_context is empty.
        m_body = Body::empty;
        m_context.reset();
        next = buildEmpty(meta->playlist);
    } else {
        if (!m_context) {
            // Loaded once the detail says there are tracks; fetched again after a reconnect when it failed.
            const PlaylistPlaybackPort playback = m_services.playback;
            // The loader captures copies of the port and the id rather than the screen, so it does
            // not depend on this widget while it runs.
            const QString id = m_channelId;
            m_context = std::make_shared<FetchedValue<PlaybackContext>>(
                [playback, id](CancellationToken) -> Task<PlaybackContext> {
                    // An unset loader is reported with a readable message here, before the empty
                    // std::function could be called.
                    if (!playback.loadContext)
                        throw std::runtime_error("playback is not available");
                    return playback.loadContext(id);
                },
                m_services.epoch, nullptr, QStringLiteral("explore.detail"));
            m_context->start();
            // Followed once started: the first answer may already be in, read just below.
            connect(m_context.get(), &ValueNotifierBase::changed, this, [this] { rebuild(); });
        }
        const AsyncValue<PlaybackContext> &contextState = m_context->value();
        const PlaybackContext *context = contextState.valueOrPrevious();
        if (contextState.hasError()) {
            m_body = Body::contextError;
            // Retries only the context; the detail has already loaded and stays as it is. The
            // lambda's own pointer keeps the value alive even if m_context is reset.
            next = buildError([value = m_context] { value->invalidate(); });
        } else if (!context) {
            m_body = Body::contextLoading;
            next = new QWidget;
            auto *centre = new QVBoxLayout(next);
            centre->addWidget(new ExploreSpinner(32, next), 0, Qt::AlignCenter);
        } else {
            m_body = Body::tracks;
            const bool expanded = isExpanded(breakpointOf(this));
            m_expanded = expanded;
            next = buildBody(*context, *meta, expanded);
        }
    }
    // Keeps the names given by buildError() and buildEmpty(), and gives the spinner and track
    // bodies a common one.
    next->setObjectName(next->objectName().isEmpty() ? QStringLiteral("PlaylistDetailBody") : next->objectName());
    if (m_bodyWidget) {
        // The new body takes over the old one's place and stretch in the layout. The old body is
        // only hidden for now, because a signal from one of its children may still be running.
        delete m_layout->replaceWidget(m_bodyWidget, next);
        m_bodyWidget->hide();
        m_bodyWidget->deleteLater();
    } else {
        // The stretch of 1 gives the body all the height the app bar leaves.
        m_layout->addWidget(next, 1);
    }
    m_bodyWidget = next;
}

QWidget *PlaylistDetailScreen::buildError(std::function<void()> retry)
{
    auto *message = new MutedMessage(m_services.l10n.pick(u"Couldn't load this playlist. Try again.",
                                                          u"Không tải được playlist này. Vui lòng thử lại."));
    message->setObjectName(QStringLiteral("PlaylistDetailError"));
    // Run once the click is over: the retry replaces this message.
    message->setAction(m_services.l10n.pick(u"Try again", u"Thử lại"), [this, retry = std::move(retry)] {
        // Passing the screen as the context drops the queued call if the screen is destroyed
        // before it runs.
        QMetaObject::invokeMethod(this, retry, Qt::QueuedConnection);
    });
    m_retry = message->actionButton();
    return message;
}

// Works from the detail's playlist alone, as no playback context is loaded for an empty playlist.
QWidget *PlaylistDetailScreen::buildEmpty(const Playlist &playlist)
{
    auto *empty = new QWidget;
    empty->setObjectName(QStringLiteral("PlaylistEmptyDetail"));
    auto *column = new QVBoxLayout(empty);
    column->setSpacing(14);
    column->addStretch(1);
    auto *cover = new CoverArt(m_services.covers, empty);
    cover->setGradient(playlist.cover);
    cover->setSide(120);
    cover->setRadius(16);
    cover->setImageUrl(playlist.artworkUrl);
    cover->setFixedSize(120, 120);
    column->addWidget(cover, 0, Qt::AlignHCenter);
    auto *name = makeExploreLabel(QStringLiteral("sectionTitle"), playlist.name, empty, true);
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name);
    auto *text = makeExploreLabel(QStringLiteral("muted"),
                                  m_services.l10n.pick(u"This playlist is empty. Add tracks from search to get started.",
                                                       u"Playlist này chưa có bài hát. Thêm bài từ tìm kiếm để bắt đầu."),
                                  empty, true);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    // Stretches of 1 above and 2 below put the block a little above the middle: with 300 px to
    // spare, 100 go above it and 200 below.
    column->addStretch(2);
    return empty;
}

// Takes name, artwork and track count from the playback context, not from the detail, so the count
// shown is the number of tracks that can be played from here.
QWidget *PlaylistDetailScreen::buildHero(const PlaybackContext &context, int newTracks, QWidget *parent)
{
    auto *hero = new QWidget(parent);
    hero->setObjectName(QStringLiteral("PlaylistDetailHero"));
    auto *column = new QVBoxLayout(hero);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *cover = new CoverArt(m_services.covers, hero);
    // Without tracks there is no first cover to borrow a gradient from, so a fixed one stands in.
    cover->setGradient(context.tracks.isEmpty() ? CoverGradient::cafe : context.tracks.first().cover);
    cover->setSide(200);
    cover->setRadius(16);
    cover->setCaption(context.channelName);
    cover->setImageUrl(context.artworkUrl.value_or(QString()));
    cover->setFixedSize(200, 200);
    column->addWidget(cover, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    column->addWidget(makeExploreLabel(QStringLiteral("eyebrow"),
                                       m_services.l10n.pick(u"QAVI curated playlist", u"Playlist QAVI tuyển chọn").toUpper(),
                                       hero));
    column->addWidget(makeExploreLabel(QStringLiteral("heroTitle"), context.channelName, hero, true));
    if (!context.description.isEmpty()) {
        auto *description = makeExploreLabel(QStringLiteral("body"), context.description, hero, true);
        // Limits the description to about three lines plus 4 px of slack: a line spacing of 20
        // gives 64. Longer text is cut off there.
        description->setMaximumHeight(description->fontMetrics().lineSpacing() * 3 + 4);
        column->addWidget(description);
    }
    auto *line = new QHBoxLayout;
    line->setSpacing(0);
    auto *count = makeExploreLabel(QStringLiteral("muted"),
                                   explore::detailTrackCount(int(context.tracks.size()), m_services.l10n), hero);
    count->setObjectName(QStringLiteral("DetailTrackCount"));
    line->addWidget(count);
    if (newTracks > 0) {
        line->addWidget(makeExploreLabel(QStringLiteral("muted"), QStringLiteral(" · "), hero));
        auto *added = makeExploreLabel(QStringLiteral("accentLine"), explore::detailNewTracks(newTracks, m_services.l10n), hero);
        added->setObjectName(QStringLiteral("DetailNewTracks"));
        line->addWidget(added);
    }
    line->addStretch(1);
    column->addLayout(line);
    return hero;
}

QWidget *PlaylistDetailScreen::buildActions(const PlaybackContext &context, const Playlist &playlist, QWidget *parent)
{
    auto *actions = new QWidget(parent);
    actions->setObjectName(QStringLiteral("PlaylistDetailActions"));
    auto *column = new QVBoxLayout(actions);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    const PlaylistPlaybackPort playback = m_services.playback;
    auto *shuffle = makeExploreButton(QStringLiteral("ghost"), QString(), actions);
    shuffle->setObjectName(QStringLiteral("DetailShuffle"));
    shuffle->setIcon(exploreIcon(ExploreGlyph::shuffle, AppTheme::kText, 20));
    shuffle->setToolTip(m_services.l10n.pick(u"Shuffle play", u"Phát ngẫu nhiên"));
    shuffle->setAccessibleName(shuffle->toolTip());
    // The port and the context are captured by value, as the reference passed in points into the
    // fetched value, which a reload may replace while the button is still on screen.
    connect(shuffle, &QPushButton::clicked, this, [playback, context] {
        if (playback.playShuffled)
            spawn(playback.playShuffled(context), QStringLiteral("explore.detail"));
    });
    row->addWidget(shuffle);
    auto *play = makeExploreButton(QStringLiteral("primary"), m_services.l10n.pick(u"Play now", u"Phát ngay"), actions);
    play->setObjectName(QStringLiteral("DetailPlayNow"));
    play->setIcon(exploreIcon(ExploreGlyph::play, AppTheme::kBackgroundBottom, 18));
    connect(play, &QPushButton::clicked, this, [playback, context] {
        // Index 0 starts at the first track in the context's own order, whatever sort the list
        // shows.
        if (playback.play)
            spawn(playback.play(context, 0), QStringLiteral("explore.detail"));
    });
    row->addWidget(play, 1);
    if (m_services.playlistDownloadButton) {
        // The factory may return null to say that there is no button for this playlist, and the
        // row then simply has one item fewer.
        if (QWidget *download = m_services.playlistDownloadButton(context, actions))
            row->addWidget(download);
    }
    // Same condition as the menu in the app bar, so the two ways of saving appear and disappear
    // together. The toggle borrows m_services, which the destructor keeps alive until the body is
    // gone.
    if (!playlist.isUnsavedCustom && m_services.saving) {
        auto *toggle = new PlaylistSaveToggle(m_services, playlist, PlaylistSaveToggleStyle::ghost, actions);
        toggle->setObjectName(QStringLiteral("DetailSaveToggle"));
        row->addWidget(toggle);
    }
    column->addLayout(row);
    // The button appears only if there is a device to schedule on. Its id is fixed when the body
    // is built, not when the button is clicked.
    if (const auto deviceId = scheduleDeviceIdOf(m_services)) {
        auto *schedule = makeExploreButton(QStringLiteral("outlined"),
                                           m_services.l10n.pick(u"Add to schedule", u"Thêm vào lịch"), actions);
        schedule->setObjectName(QStringLiteral("DetailAddToSchedule"));
        schedule->setIcon(exploreIcon(ExploreGlyph::calendar, AppTheme::kText, 18));
        connect(schedule, &QPushButton::clicked, this, [this, id = *deviceId, playlist] {
            if (m_services.schedule.addChannel)
                spawn(m_services.schedule.addChannel(this, id, playlist, std::nullopt, std::nullopt),
                      QStringLiteral("explore.detail"));
        });
        column->addWidget(schedule);
    }
    return actions;
}

// Appends to m_sortChips, which rebuild() has emptied beforehand; leftover entries would shift the
// positions that setSort() relies on.
QWidget *PlaylistDetailScreen::buildSortChips(QWidget *parent)
{
    auto *chips = new QWidget(parent);
    chips->setObjectName(QStringLiteral("TrackSortChips"));
    auto *row = new QHBoxLayout(chips);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(makeExploreLabel(QStringLiteral("muted"), m_services.l10n.pick(u"Sort", u"Sắp xếp"), chips));
    row->addSpacing(4);
    const std::pair<TrackSort, QString> choices[] = {
        {TrackSort::playlistOrder, m_services.l10n.pick(u"Playlist order", u"Thứ tự playlist")},
        {TrackSort::recentlyAdded, m_services.l10n.pick(u"Recently added", u"Mới thêm gần đây")},
    };
    for (const auto &[sort, label] : choices) {
        auto *chip = new TaxonomyChip(label, sort == m_sort, chips);
        connect(chip, &QAbstractButton::clicked, this, [this, sort] { setSort(sort); });
        m_sortChips << chip;
        row->addWidget(chip);
    }
    row->addStretch(1);
    return chips;
}

QWidget *PlaylistDetailScreen::buildBody(const PlaybackContext &context, const ChannelDetailMeta &meta, bool expanded)
{
    // One reading of the clock serves both the model and the new track count, so a track cannot be
    // new in one and old in the other because time has passed between them.
    const UtcTime now = m_services.clock.utcNow();
    // The model outlives the bodies, so the remembered sort is applied again before the new tracks
    // go in.
    m_model->setSort(m_sort);
    m_model->setTracks(context, meta.addedAt, now, m_services.zone);
    std::vector<UtcTime> times;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        // Tracks with no known adding time are left out and therefore never counted as new.
        if (const auto &added = m_model->rowAt(row).addedAt)
            times.push_back(*added);
    }
    const int newTracks = countNewTracks(times, now);
    // Created at most once and then reused by later bodies. If the factory is unset the pointer
    // stays null, and the views receive that null.
    if (!m_trackDownloads && m_services.trackDownloads)
        m_trackDownloads = m_services.trackDownloads(this);
    // Shared by both layouts. The index goes on unchanged together with the context, whose order
    // the sort chips do not alter, so the views must report positions in that order and not in the
    // sorted one.
    auto play = [this, context](int index) {
        if (m_services.playback.play)
            spawn(m_services.playback.play(context, index), QStringLiteral("explore.detail"));
    };
    if (expanded) {
        auto *body = new QWidget;
        auto *row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto *left = new QWidget;
        auto *leftColumn = new QVBoxLayout(left);
        leftColumn->setContentsMargins(24, 16, 24, 24);
        leftColumn->setSpacing(22);
        leftColumn->addWidget(buildHero(context, newTracks, left));
        leftColumn->addWidget(buildActions(context, meta.playlist, left));
        leftColumn->addStretch(1);
        auto *leftScroll = pageScroll(left);
        // After the 24 px margins, 340 leaves 292 px, enough for the 200 px cover even when a
        // scroll bar appears.
        leftScroll->setFixedWidth(340);
        row->addWidget(leftScroll);
        auto *divider = new QFrame(body);
        divider->setProperty("role", QStringLiteral("vrule"));
        row->addWidget(divider);
        auto *right = new QWidget(body);
        auto *rightColumn = new QVBoxLayout(right);
        rightColumn->setContentsMargins(24, 16, 24, 0);
        rightColumn->setSpacing(14);
        rightColumn->addWidget(buildSortChips(right));
        // The table sits outside any page scroll and takes the remaining height, so the hero and
        // the actions stay in view while the tracks scroll. It borrows the model that the screen
        // owns.
        m_table = new TrackTableView(*m_model, m_services.l10n, m_trackDownloads, right);
        connect(m_table, &TrackTableView::trackActivated, this, play);
        rightColumn->addWidget(m_table, 1);
        row->addWidget(right, 1);
        return body;
    }
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(20, 12, 20, 24);
    column->setSpacing(20);
    column->addWidget(buildHero(context, newTracks, page));
    column->addWidget(buildActions(context, meta.playlist, page));
    column->addWidget(buildSortChips(page));
    // In the narrow layout the tiles are part of one long page and scroll together with the hero
    // and the actions.
    m_tiles = new TrackListTileView(*m_model, m_services.l10n, m_trackDownloads, page);
    connect(m_tiles, &TrackListTileView::trackActivated, this, play);
    column->addWidget(m_tiles);
    column->addStretch(1);
    auto *scroll = pageScroll(page);
    // Overrides the as-needed policy from pageScroll(). A bar that is always there keeps the
    // viewport's width the same whether or not the page overflows.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return scroll;
}

} // namespace qavi
