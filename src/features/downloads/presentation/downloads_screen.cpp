/*
 * Shows the downloads as a hub of categories, the groups of a category and the tracks of a group,
 * under a line with the storage used. The position is held in a category and an optional open
 * group; openCategory, openGroupById and goBack change these and then call refresh, which also
 * runs when the controller state or the derived library changes. Refresh picks a page: error,
 * loading, empty, hub or category. One list widget serves both groups and tracks, and a remembered
 * kind plus ids decides whether its tiles are kept or rebuilt.
 */
#include "features/downloads/presentation/downloads_screen.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/utils/formatting.h"
#include "core/widgets/muted_message.h"
#include "features/downloads/presentation/downloads_texts.h"

#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace qavi {

namespace T = downloads_texts;

// m_library is built from m_services, not from the parameter, which has been moved from by then.
// This relies on m_services being declared before m_library in the class.
DownloadsBrowseScreen::DownloadsBrowseScreen(DownloadsScreenServices services, std::function<void()> onBack,
                                             QWidget *parent)
    : QWidget(parent),
      m_services(std::move(services)),
      m_onBack(std::move(onBack)),
      m_library(m_services.controller, T::singles(m_services.l10n), T::unknownArtist(m_services.l10n))
{
    const AppLocalizations &l = m_services.l10n;
    setObjectName(QStringLiteral("DownloadsBrowseScreen"));
    m_pages = new QStackedLayout(this);
    m_pages->setContentsMargins(0, 0, 0, 0);
    m_loading = makeLoadingPanel(this);
    m_message = new MutedMessage(QString(), this);
    m_pages->addWidget(m_loading);
    m_pages->addWidget(m_message);

    m_hub = new QWidget(this);
    auto *hubLayout = new QVBoxLayout(m_hub);
    hubLayout->setContentsMargins(0, 8, 0, 0);
    hubLayout->setSpacing(10);
    m_playlistsRow = new DownloadsCategoryRow(BrowseGlyph::playlist, T::playlists(l), 0, m_hub);
    m_artistsRow = new DownloadsCategoryRow(BrowseGlyph::person, T::artists(l), 0, m_hub);
    m_allSongsRow = new DownloadsCategoryRow(BrowseGlyph::note, T::allSongs(l), 0, m_hub);
    hubLayout->addWidget(m_playlistsRow);
    hubLayout->addWidget(m_artistsRow);
    hubLayout->addWidget(m_allSongsRow);
    hubLayout->addStretch(1);
    m_pages->addWidget(m_hub);
    connect(m_playlistsRow, &DownloadsCategoryRow::tapped, this, [this] { openCategory(Category::playlists); });
    connect(m_artistsRow, &DownloadsCategoryRow::tapped, this, [this] { openCategory(Category::artists); });
    connect(m_allSongsRow, &DownloadsCategoryRow::tapped, this, [this] { openCategory(Category::allSongs); });

    m_section = new QWidget(this);
    auto *sectionLayout = new QVBoxLayout(m_section);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->setSpacing(8);
    m_header = new SectionHeader(QString(), T::back(l), m_section);
    connect(m_header, &SectionHeader::back, this, &DownloadsBrowseScreen::goBack);
    m_scroll = new QScrollArea(m_section);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_list = new QWidget(m_scroll);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(4);
    // This stretch keeps short lists at the top and must stay the last item: tiles are inserted at
    // count() - 1, just before it, and clearList leaves it in place.
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_list);
    sectionLayout->addWidget(m_header);
    sectionLayout->addWidget(m_scroll, 1);
    m_pages->addWidget(m_section);

    // The raw state and the grouped library notify separately, so one change can run refresh
    // twice. The second run is cheap when the ids are unchanged, as the tiles are then kept.
    connect(&m_services.controller.state(), &ValueNotifierBase::changed, this, &DownloadsBrowseScreen::refresh);
    connect(&m_library.library(), &ValueNotifierBase::changed, this, &DownloadsBrowseScreen::refresh);
    // The browser never lets the desktop's back gesture leave it by itself.
    interceptSystemBack(this, [this] {
        goBack();
        return true;
    });
    // The connections report only later changes, so the first page has to be chosen here.
    refresh();
}

DownloadsBrowseScreen::~DownloadsBrowseScreen() = default;

void DownloadsBrowseScreen::openCategory(Category category)
{
    m_category = category;
    // A group id is looked up only among the groups of the current category, so an open group must
    // not carry over to another one.
    m_openGroup.reset();
    refresh();
}

void DownloadsBrowseScreen::openGroupById(const QString &groupId)
{
    m_openGroup = groupId;
    refresh();
}

void DownloadsBrowseScreen::goBack()
{
    // From an open artist, repeated calls go to the artists list, then to the hub, then to
    // m_onBack. All songs has no group level and goes straight to the hub.
    if (m_category == Category::hub) {
        if (m_onBack)
            m_onBack();
        return;
    }
    if (m_openGroup)
        m_openGroup.reset();
    else
        m_category = Category::hub;
    refresh();
}

void DownloadsBrowseScreen::refresh()
{
    const AppLocalizations &l = m_services.l10n;
    const auto &state = m_services.controller.state().value();
    // An error is tested first, so it replaces the page even if an earlier value is still held.
    // The category and open group are left alone in these early returns, and the user lands in the
    // same place once data is back.
    if (state.hasError()) {
        m_message->setMessage(T::loadFailed(l));
        m_pages->setCurrentWidget(m_message);
        return;
    }
    if (!state.hasData()) {
        m_pages->setCurrentWidget(m_loading);
        return;
    }
    const DownloadsLibrary &library = m_library.library().value();
    // Tested before the category, so with no downloads at all the message replaces the hub as well
    // as any list.
    if (state.valueOrPrevious()->isEmpty()) {
        m_message->setMessage(T::empty(l));
        m_pages->setCurrentWidget(m_message);
        return;
    }
    if (m_category == Category::hub)
        showHub(library);
    else
        showCategory(library);
}

void DownloadsBrowseScreen::showHub(const DownloadsLibrary &library)
{
    m_playlistsRow->setCount(int(library.playlists.size()));
    m_artistsRow->setCount(int(library.artists.size()));
    m_allSongsRow->setCount(int(library.allTracks.size()));
    m_pages->setCurrentWidget(m_hub);
}

void DownloadsBrowseScreen::showCategory(const DownloadsLibrary &library)
{
    const AppLocalizations &l = m_services.l10n;
    // The page must be switched before showTracks runs, because trackTiles() returns nothing while
    // another page is current and the in-place update would then touch no tile.
    m_pages->setCurrentWidget(m_section);
    if (m_category == Category::allSongs) {
        m_header->setTitle(T::allSongs(l));
        showTracks(library.allTracks, T::queueLabel(l));
        return;
    }
    const QList<DownloadGroup> &groups = m_category == Category::playlists ? library.playlists : library.artists;
    if (m_openGroup) {
        for (const DownloadGroup &group : groups) {
            if (group.id == *m_openGroup) {
                m_header->setTitle(group.label);
                showTracks(group.tracks, group.label);
                return;
            }
        }
        // The group is gone: its category's list instead.
        m_openGroup.reset();
    }
    m_header->setTitle(m_category == Category::playlists ? T::playlists(l) : T::artists(l));
    showGroups(groups);
}

void DownloadsBrowseScreen::clearList()
{
    // Stops at one item, the trailing stretch.
    while (m_listLayout->count() > 1) {
        QLayoutItem *item = m_listLayout->takeAt(0);
        // takeAt gives up only the layout item; the widget is still a child of m_list and needs
        // its own deletion. It is deferred because a rebuild can start inside a tile's own signal,
        // as when a tapped group tile opens its tracks, and the sender must survive until that
        // call returns.
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    m_shownIds.clear();
    m_shownKind.clear();
}

void DownloadsBrowseScreen::showTracks(const QList<DownloadedTrack> &tracks, const QString &queueLabel)
{
    QStringList ids;
    for (const DownloadedTrack &track : tracks)
        ids << track.id;
    // The label is part of the kind because the play handlers capture it: two groups with the same
    // tracks but different labels need new tiles.
    const QString kind = QStringLiteral("tracks:") + queueLabel;
    // Stored even when the tiles are kept, since the play handler reads this list at the time of
    // the tap.
    m_shownTracks = tracks;
    if (kind == m_shownKind && ids == m_shownIds) {
        // Same ids in the same order, so tile i belongs to track i and only its record needs
        // replacing.
        const QList<DownloadTile *> tiles = trackTiles();
        for (qsizetype i = 0; i < tiles.size() && i < tracks.size(); ++i)
            tiles[i]->setRecord(tracks[i]);
        return;
    }
    clearList();
    m_shownKind = kind;
    m_shownIds = ids;
    for (const DownloadedTrack &track : tracks) {
        auto *tile = new DownloadTile(track, m_services.l10n, m_services.covers, m_list);
        const QString id = track.id;
        connect(tile, &DownloadTile::playRequested, this, [this, id, queueLabel] {
            // Without a launcher, a tap does nothing.
            if (!m_services.launcher)
                return;
            spawn(m_services.launcher->play(m_shownTracks, queueLabel, id), QStringLiteral("downloads"));
        });
        // Reads the record from the tile instead of capturing the track, as setRecord may have
        // replaced it since the tile was made.
        connect(tile, &DownloadTile::retryRequested, this, [this, tile] {
            spawn(m_services.controller.download(trackOfRecord(tile->record())), QStringLiteral("downloads"));
        });
        // If the delete ran first, a refresh could already have closed the emptied group, and
        // goBack would then go up a second level, to the hub.
        connect(tile, &DownloadTile::deleteRequested, this, [this, id] {
            // Leaving a list of one first: the delete may already have emptied it when it returns.
            if (m_shownIds.size() == 1)
                goBack();
            spawn(m_services.controller.deleteDownload(id), QStringLiteral("downloads"));
        });
        m_listLayout->insertWidget(m_listLayout->count() - 1, tile);
    }
}

void DownloadsBrowseScreen::showGroups(const QList<DownloadGroup> &groups)
{
    const AppLocalizations &l = m_services.l10n;
    QStringList ids;
    // Each key holds what makes a tile outdated: a group "p1" named "Mix" with 3 tracks gives p1,
    // Mix and 3 on separate lines, and a fourth track changes the key and rebuilds the list.
    for (const DownloadGroup &group : groups)
        ids << group.id + u'\n' + group.label + u'\n' + QString::number(group.tracks.size());
    const QString kind = QStringLiteral("groups");
    if (kind == m_shownKind && ids == m_shownIds)
        return;
    clearList();
    m_shownKind = kind;
    m_shownIds = ids;
    // Reached on the first showing of an empty category too, because the kind differs from
    // "groups" until a group list has been shown.
    if (groups.isEmpty()) {
        auto *message = new MutedMessage(T::nothingHere(l), m_list);
        m_listLayout->insertWidget(0, message);
        return;
    }
    for (const DownloadGroup &group : groups) {
        auto *tile = new DownloadGroupTile(group, l, m_services.covers, m_list);
        const QString id = group.id;
        connect(tile, &BrowseRow::activated, this, [this, id] { openGroupById(id); });
        m_listLayout->insertWidget(m_listLayout->count() - 1, tile);
    }
}

QList<DownloadsCategoryRow *> DownloadsBrowseScreen::categoryRows() const
{
    if (m_pages->currentWidget() != m_hub)
        return {};
    return {m_playlistsRow, m_artistsRow, m_allSongsRow};
}

QList<DownloadGroupTile *> DownloadsBrowseScreen::groupTiles() const
{
    // The list keeps its tiles while another page is in front, so the page is checked to report
    // only what is visible.
    if (m_pages->currentWidget() != m_section)
        return {};
    QList<DownloadGroupTile *> tiles;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        if (auto *tile = qobject_cast<DownloadGroupTile *>(m_listLayout->itemAt(i)->widget()))
            tiles << tile;
    }
    return tiles;
}

QList<DownloadTile *> DownloadsBrowseScreen::trackTiles() const
{
    if (m_pages->currentWidget() != m_section)
        return {};
    QList<DownloadTile *> tiles;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        // The stretch has no widget, and qobject_cast passes null through, so it is skipped along
        // with any message.
        if (auto *tile = qobject_cast<DownloadTile *>(m_listLayout->itemAt(i)->widget()))
            tiles << tile;
    }
    return tiles;
}

QString DownloadsBrowseScreen::headerTitle() const
{
    return m_pages->currentWidget() == m_section ? m_header->title() : QString();
}

QString DownloadsBrowseScreen::shownMessage() const
{
    if (m_pages->currentWidget() == m_message)
        return m_message->message();
    // An empty category has its message inside the list, put there by showGroups, not on the
    // message page.
    if (m_pages->currentWidget() == m_section) {
        for (int i = 0; i < m_listLayout->count(); ++i) {
            if (auto *message = qobject_cast<MutedMessage *>(m_listLayout->itemAt(i)->widget()))
                return message->message();
        }
    }
    return QString();
}

// The controller reference and the texts are taken from services here, before the body moves it
// into the browser.
DownloadsScreen::DownloadsScreen(DownloadsScreenServices services, std::function<void()> onBack, QWidget *parent)
    : QWidget(parent), m_controller(services.controller), m_l10n(services.l10n)
{
    setObjectName(QStringLiteral("DownloadsScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_usage = makeBrowseLabel(QStringLiteral("usage"), QString(), this);
    m_browser = new DownloadsBrowseScreen(std::move(services), std::move(onBack), this);
    layout->addWidget(m_usage);
    layout->addWidget(m_browser, 1);
    connect(&m_controller.state(), &ValueNotifierBase::changed, this, &DownloadsScreen::refreshUsage);
    refreshUsage();
}

QString DownloadsScreen::usageText() const
{
    return m_usage->text();
}

void DownloadsScreen::refreshUsage()
{
    // The total is read afresh from the controller on every state change; nothing is added up
    // here.
    m_usage->setText(T::used(m_l10n, formatBytes(m_controller.storageUsedBytes())));
}

} // namespace qavi
