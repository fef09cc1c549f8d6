#pragma once

#include "features/catalog/data/catalog_browse_state.h"
#include "features/catalog/data/library_state.h"
#include "features/catalog/presentation/catalog_screen_services.h"
#include "core/async/scheduler.h"
#include "features/downloads/presentation/downloads_screen.h"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QStackedLayout;

namespace qavi {

class DownloadsCategoryRow;
class SectionHeader;

// What the library screen works with besides the catalog's.
struct LibraryScreenServices {
    CatalogScreenServices catalog;
    LibraryState &library;
    // The downloads section; without one the section says the downloads could not be loaded.
    std::optional<DownloadsScreenServices> downloads;
};

// The library: a hub of Playlists, Albums and Downloads, and the open section. Back (the header's
// button, or the desktop's back gesture in Playlists and Albums) returns to the hub.
class LibraryScreen : public QWidget {
    Q_OBJECT
public:
    enum class Section { playlists, albums, downloads };

    explicit LibraryScreen(LibraryScreenServices services, QWidget *parent = nullptr);
    ~LibraryScreen() override;

    std::optional<Section> openSection() const { return m_section; }
    void open(Section section);
    void backToHub();

    QList<DownloadsCategoryRow *> hubRows() const { return {m_playlistsRow, m_albumsRow, m_downloadsRow}; }
    ListPane *playlistsPane() const { return m_playlistsPane; }
    ListPane *albumsPane() const { return m_albumsPane; }
    SectionHeader *sectionHeader() const { return m_header; }
    DownloadsScreen *downloadsScreen() const { return m_downloadsScreen; }
    // The transient message at the bottom, or empty.
    QString transientMessage() const;

private:
    void showPlaylists();
    void showAlbums();
    void updateHubCounts();
    void unsave(const QString &channelId);
    void refreshOpenSection();
    void showTransient(const QString &message);

    LibraryScreenServices m_services;
    std::shared_ptr<LibraryChannels> m_channels;
    std::shared_ptr<SavedOverrides> m_overrides;
    std::shared_ptr<catalog::AlbumsNotifier> m_albums;
    std::optional<Section> m_section;

    QStackedLayout *m_pages;
    QWidget *m_hub;
    DownloadsCategoryRow *m_playlistsRow;
    DownloadsCategoryRow *m_albumsRow;
    DownloadsCategoryRow *m_downloadsRow;
    QWidget *m_sectionPage;
    SectionHeader *m_header;
    QWidget *m_refresh;
    QStackedLayout *m_sectionStack;
    ListPane *m_playlistsPane;
    ListPane *m_albumsPane;
    QWidget *m_downloadsHolder;
    DownloadsScreen *m_downloadsScreen = nullptr;
    QLabel *m_transient;
    Scheduler::Timer m_transientTimer;
};

} // namespace qavi
