#pragma once

#include "features/catalog/presentation/track_table_model.h"
#include "features/channels/data/browse_state.h"
#include "features/explore/presentation/explore_services.h"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qavi {

class TaxonomyChip;
class TrackDownloadStates;
class TrackListTileView;
class TrackTableView;

// One channel: its cover, name, description and recent additions, the controls that play it in
// order or shuffled, save it and add it to the schedule, and its track list with two sort orders.
// The channel's detail and its playback context are loaded apart; "Try again" reloads only the one
// that failed. A playlist whose detail says it has no tracks shows the empty view and loads no
// playback context.
class PlaylistDetailScreen : public QWidget {
    Q_OBJECT
public:
    enum class Body { loading, metaError, empty, contextLoading, contextError, tracks };

    PlaylistDetailScreen(ExploreServices services, QString channelId, QWidget *parent = nullptr);
    ~PlaylistDetailScreen() override;

    Body body() const { return m_body; }
    QString titleText() const;
    // The "more" button of the app bar; null when the app bar has no actions.
    QPushButton *menuButton() const { return m_menuButton; }
    // The "Try again" of an error body; null otherwise.
    QPushButton *retryButton() const { return m_retry; }
    TrackTableModel &tracks() const { return *m_model; }
    // The table (expanded layout) or the tiles (other layouts); null before the tracks are shown.
    TrackTableView *table() const { return m_table; }
    TrackListTileView *tiles() const { return m_tiles; }
    QList<TaxonomyChip *> sortChips() const { return m_sortChips; }
    QWidget *bodyWidget() const { return m_bodyWidget; }
    // The playback context value, once the detail asked for it.
    const std::shared_ptr<FetchedValue<PlaybackContext>> &contextValue() const { return m_context; }
    const std::shared_ptr<FetchedValue<ChannelDetailMeta>> &metaValue() const { return m_meta; }

    void setSort(TrackSort sort);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void rebuildAppBar(const Playlist *playlist);
    QWidget *buildBody(const PlaybackContext &context, const ChannelDetailMeta &meta, bool expanded);
    QWidget *buildHero(const PlaybackContext &context, int newTracks, QWidget *parent);
    QWidget *buildActions(const PlaybackContext &context, const Playlist &playlist, QWidget *parent);
    QWidget *buildSortChips(QWidget *parent);
    QWidget *buildEmpty(const Playlist &playlist);
    QWidget *buildError(std::function<void()> retry);
    void openMenu(const Playlist &playlist);

    ExploreServices m_services;
    QString m_channelId;
    std::shared_ptr<FetchedValue<ChannelDetailMeta>> m_meta;
    std::shared_ptr<FetchedValue<PlaybackContext>> m_context;
    std::unique_ptr<TrackTableModel> m_model;
    TrackSort m_sort = TrackSort::playlistOrder;
    QVBoxLayout *m_layout;
    QWidget *m_appBar = nullptr;
    QLabel *m_title = nullptr;
    QPushButton *m_menuButton = nullptr;
    QWidget *m_bodyWidget = nullptr;
    QPushButton *m_retry = nullptr;
    TrackTableView *m_table = nullptr;
    TrackListTileView *m_tiles = nullptr;
    // The download states the track rows draw; a child of the screen, made with the first rows.
    TrackDownloadStates *m_trackDownloads = nullptr;
    QList<TaxonomyChip *> m_sortChips;
    Body m_body = Body::loading;
    std::optional<bool> m_expanded;
};

} // namespace qavi
