/*
 * Builds the page of one album or one artist from a single fetched value. The constructor lays out
 * a header above a ListPane, asks the browse state for the detail that matches the kind, and
 * listens for its changes. refresh() turns that value into a face of the pane: loading, a message
 * for a failure or an empty track list, or the hero and rows built by showDetail(). showDetail()
 * also stores the tracks and the name, and play() turns these back into a playback context, so a
 * row's handler needs to hold just an index.
 */
#include "features/catalog/presentation/catalog_detail_screen.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/utils/formatting.h"
#include "core/widgets/content_bounds.h"
#include "core/widgets/cover_art.h"
#include "features/catalog/presentation/catalog_texts.h"
#include "features/downloads/presentation/browse_kit.h"
#include "features/downloads/presentation/downloads_widgets.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

namespace T = catalog_texts;
using namespace catalog;

// id and services are moved into the members, so the body reads m_id and m_services and leaves the
// emptied parameters alone.
CatalogDetailScreen::CatalogDetailScreen(Kind kind, QString id, CatalogScreenServices services, QWidget *parent)
    : QWidget(parent), m_kind(kind), m_id(std::move(id)), m_services(std::move(services))
{
    setObjectName(kind == Kind::album ? QStringLiteral("AlbumDetailScreen") : QStringLiteral("ArtistDetailScreen"));
    setStyleSheet(browseStyleSheet());
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 20, 24, 0);
    layout->setSpacing(8);
    m_header = new SectionHeader(QString(), T::back(m_services.l10n), content);
    // pop may be unset, and calling an empty std::function throws, hence the check.
    connect(m_header, &SectionHeader::back, this, [this] {
        if (m_services.pop)
            m_services.pop();
    });
    m_pane = new ListPane(content);
    layout->addWidget(m_header);
    layout->addWidget(m_pane, 1);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ContentBounds(content, std::nullopt, this));

    // One of the two pointers is filled and the other stays null, so later code must choose by
    // m_kind before it dereferences either.
    if (kind == Kind::album) {
        m_album = m_services.catalog.albumDetail(m_id);
        connect(m_album.get(), &ValueNotifierBase::changed, this, &CatalogDetailScreen::refresh);
    } else {
        m_artist = m_services.catalog.artistDetail(m_id);
        connect(m_artist.get(), &ValueNotifierBase::changed, this, &CatalogDetailScreen::refresh);
    }
    // The signal reports later changes; this call draws the state the value already has.
    refresh();
}

QString CatalogDetailScreen::title() const
{
    return m_header->title();
}

// m_trackRows keeps its pointers when the pane turns to loading or a message, so the face decides
// whether they count as shown.
QList<QWidget *> CatalogDetailScreen::trackRows() const
{
    return m_pane->face() == ListPane::Face::list ? m_trackRows : QList<QWidget *>{};
}

// m_heroCount is null until the first showDetail(), and afterwards it outlives a change of face,
// so both conditions are needed.
QString CatalogDetailScreen::heroCountText() const
{
    return m_heroCount && m_pane->face() == ListPane::Face::list ? m_heroCount->text() : QString();
}

void CatalogDetailScreen::refresh()
{
    const AppLocalizations &l = m_services.l10n;
    const bool album = m_kind == Kind::album;
    const bool loading = album ? m_album->value().isLoading() : m_artist->value().isLoading();
    const bool failed = album ? m_album->value().hasError() : m_artist->value().hasError();
    // Cleared before the early returns, so that loading and failure leave no title behind; an
    // empty album or artist still gets its name below.
    m_header->setTitle(QString());
    if (loading) {
        m_pane->showLoading();
        return;
    }
    if (failed) {
        m_pane->showMessage(album ? T::albumLoadFailed(l) : T::artistLoadFailed(l));
        return;
    }
    // valueOrPrevious() is dereferenced without a null check, which relies on the loading and
    // failure returns above having run first.
    if (album) {
        const AlbumDetail &detail = *m_album->value().valueOrPrevious();
        m_header->setTitle(detail.album.name);
        if (detail.tracks.empty()) {
            m_pane->showMessage(T::albumEmpty(l));
            return;
        }
        showDetail(detail.album.name, detail.album.artist, detail.album.artworkUrl, detail.tracks);
    } else {
        const ArtistDetail &detail = *m_artist->value().valueOrPrevious();
        m_header->setTitle(detail.artist.name);
        if (detail.tracks.empty()) {
            m_pane->showMessage(T::artistEmpty(l));
            return;
        }
        showDetail(detail.artist.name, QString(), detail.artist.artworkUrl, detail.tracks);
    }
}

// Replaces the whole list: the hero first, then one row per track. refresh() calls this with at
// least one track, and passes an empty secondLine for an artist.
void CatalogDetailScreen::showDetail(const QString &name, const QString &secondLine,
                                     const std::optional<QString> &artwork, const std::vector<Track> &tracks)
{
    const AppLocalizations &l = m_services.l10n;
    const bool album = m_kind == Kind::album;
    // Stored for play(), which runs long after the arguments of this call are gone.
    m_name = name;
    m_tracks = tracks;
    // startList() schedules the old rows for deletion, so the list of pointers to them is dropped
    // first.
    m_trackRows.clear();
    m_pane->startList();

    auto *hero = new QWidget;
    hero->setObjectName(album ? QStringLiteral("AlbumHero") : QStringLiteral("ArtistHero"));
    auto *heroLayout = new QVBoxLayout(hero);
    heroLayout->setContentsMargins(0, 8, 0, 12);
    heroLayout->setSpacing(6);
    auto *cover = makeCover(m_services.covers, 200, album ? 16 : 100, album ? CoverGradient::cafe : CoverGradient::night,
                            artwork, hero);
    heroLayout->addWidget(cover, 0, Qt::AlignHCenter);
    heroLayout->addSpacing(10);
    auto *title = makeBrowseLabel(QStringLiteral("heroTitle"), name, hero);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    heroLayout->addWidget(title);
    if (album && !secondLine.isEmpty()) {
        auto *artist = makeBrowseLabel(QStringLiteral("heroSubtitle"), secondLine, hero);
        artist->setAlignment(Qt::AlignHCenter);
        heroLayout->addWidget(artist);
    }
    m_heroCount = makeBrowseLabel(QStringLiteral("heroCount"), T::tracks(l, qsizetype(tracks.size())), hero);
    m_heroCount->setAlignment(Qt::AlignHCenter);
    heroLayout->addWidget(m_heroCount);
    heroLayout->addSpacing(10);
    m_playAll = new QPushButton(browseIcon(BrowseGlyph::play, AppTheme::kBackgroundBottom, 18), T::playAll(l), hero);
    m_playAll->setProperty("role", QStringLiteral("primary"));
    m_playAll->setObjectName(QStringLiteral("PlayAll"));
    m_playAll->setCursor(Qt::PointingHandCursor);
    heroLayout->addWidget(m_playAll);
    // Index 0 exists because empty track lists never get here.
    connect(m_playAll, &QPushButton::clicked, this, [this] { play(0); });
    m_pane->addRow(hero);

    // The tracks as they play: what a row's download control downloads.
    const PlaybackContext context = adHocContext(tracks, name);
    for (int index = 0; index < int(tracks.size()); ++index) {
        const Track &track = tracks[std::size_t(index)];
        auto *row = new BrowseRow;
        // Positions count from 1 on screen and from 0 in play(): the row labelled 1 plays index 0.
        auto *position = makeBrowseLabel(QStringLiteral("index"), QString::number(index + 1), row);
        position->setFixedWidth(28);
        position->setAlignment(Qt::AlignCenter);
        row->setLeading(position);
        row->setTitle(track.title);
        // The subtitle gives what the hero does not: the track's artist on an album page, its
        // album on an artist page.
        row->setSubtitle(album ? track.artist : track.album);
        // A duration of zero or less gets no label rather than a clock reading of nothing.
        if (track.durationMs > 0)
            row->addTrailing(makeBrowseLabel(QStringLiteral("duration"),
                                             formatClock(std::chrono::milliseconds(track.durationMs)), row));
        // The bound is checked against the context's own list, because that is the list indexed
        // here.
        if (m_services.downloads && index < context.tracks.size())
            row->addTrailing(new TrackDownloadButton(context.tracks[index], *m_services.downloads, l, row));
        connect(row, &BrowseRow::activated, this, [this, index] { play(index); });
        m_pane->addRow(row);
        m_trackRows << row;
    }
}

// The context is rebuilt from the stored tracks and name at each call, and index is a position in
// m_tracks. The work is spawned, so the click handler returns without waiting for playback.
void CatalogDetailScreen::play(int index)
{
    spawn(playPlaylist(m_services.playback, adHocContext(m_tracks, m_name), index), QStringLiteral("catalog.play"));
}

} // namespace qavi
