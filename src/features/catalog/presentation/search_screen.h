#pragma once

#include "core/async/scheduler.h"
#include "features/catalog/data/catalog_browse_state.h"
#include "features/catalog/presentation/catalog_screen_services.h"

#include <QWidget>

#include <memory>

class QComboBox;
class QLineEdit;
class QTabBar;
class QStackedWidget;

namespace qavi {

class TaxonomyChip;

// The catalog search: a query field, the track filters, and tabs of tracks, albums and artists.
// Typing searches 350 ms after the last keystroke; a tapped track plays the results from there;
// an album or an artist opens its page.
class SearchScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kDebounce = std::chrono::milliseconds(350);

    explicit SearchScreen(CatalogScreenServices services, QWidget *parent = nullptr);
    ~SearchScreen() override;

    QLineEdit *queryField() const { return m_query; }
    QTabBar *tabs() const { return m_tabs; }
    QWidget *filterBar() const { return m_filterBar; }
    QComboBox *genreMenu() const { return m_genre; }
    QComboBox *moodMenu() const { return m_mood; }
    QList<TaxonomyChip *> vocalsChips() const { return m_vocalsChips; }
    ListPane *tracksPane() const { return m_tracksPane; }
    ListPane *albumsPane() const { return m_albumsPane; }
    ListPane *artistsPane() const { return m_artistsPane; }
    const catalog::SearchFilters &filters() const { return m_filters; }

    // Sets the filters and searches at once (a pending debounce is dropped).
    void updateFilters(const catalog::SearchFilters &filters);

private:
    void onTextChanged();
    void showFilters();
    void runSearch();
    void showTab(int index);
    void showTracks();
    void showAlbums();
    void showArtists();
    void play(const std::vector<catalog::Track> &results, int index);
    void retry();

    CatalogScreenServices m_services;
    std::shared_ptr<catalog::SearchNotifier> m_search;
    std::shared_ptr<catalog::AlbumsNotifier> m_albums;
    std::shared_ptr<catalog::ArtistsNotifier> m_artists;
    catalog::SearchFilters m_filters;
    Scheduler::Timer m_debounce;

    QLineEdit *m_query;
    QWidget *m_filterBar;
    QComboBox *m_genre;
    QComboBox *m_mood;
    QList<TaxonomyChip *> m_vocalsChips;
    QTabBar *m_tabs;
    QStackedWidget *m_panes;
    ListPane *m_tracksPane;
    ListPane *m_albumsPane;
    ListPane *m_artistsPane;
};

} // namespace qavi
