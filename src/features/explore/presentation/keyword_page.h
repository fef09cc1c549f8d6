#pragma once

#include "core/theme/breakpoints.h"
#include "features/channels/data/browse_state.h"
#include "features/explore/presentation/explore_services.h"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qavi {

class PlaylistCard;
class TaxonomyChip;

// The cards of a keyword page: 5 columns expanded, 3 medium, 2 compact, 14 px apart, each cell 0.7
// as wide as tall. Cards already shown are kept when further pages are appended.
class KeywordPlaylistGrid : public QWidget {
    Q_OBJECT
public:
    explicit KeywordPlaylistGrid(const ExploreServices &services, QWidget *parent = nullptr);

    void setItems(const std::vector<Playlist> &items);
    const QList<PlaylistCard *> &cards() const { return m_cards; }
    int columns() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override { return {900, heightForWidth(900)}; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    const ExploreServices &m_services;
    QList<PlaylistCard *> m_cards;
};

// The page of one catalogue keyword (or of every playlist): its header, the filter chips, and the
// matching playlists page by page. A further page is asked for when less than 480 px are left below
// the viewport, checked after every layout and on every scroll; after a failed page nothing more is
// asked for until the footer's retry.
class KeywordPageScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLoadMoreThreshold = 480;

    KeywordPageScreen(ExploreServices services, const QString &dimensionText, const QString &key,
                      QWidget *parent = nullptr);
    ~KeywordPageScreen() override;

    // False for a route that names no page: only "This page does not exist" is shown.
    bool isValidPage() const { return m_args != nullptr; }
    QScrollArea *scrollArea() const { return m_scroll; }
    KeywordPlaylistGrid *grid() const { return m_grid; }
    QString titleText() const;
    QString subtitleText() const;
    // The footer's count, or the text of its retry button; empty while a page is on its way.
    QString footerText() const;
    QPushButton *footerRetry() const { return m_footerRetry; }
    QList<TaxonomyChip *> chips() const;
    const std::shared_ptr<KeywordPageController> &listing() const { return m_page; }
    const std::shared_ptr<KeywordSelectionController> &selection() const { return m_selection; }
    // Asks for a further page when one may be asked for and the end is near.
    void checkLoadMore();
    // Whether a further page may be asked for now.
    bool mayLoadMore() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuildHeader();
    void rebuildChips();
    void rebuildResults();
    void scheduleCheck();

    ExploreServices m_services;
    KeywordArgsRef m_args;
    std::shared_ptr<FetchedValue<ChannelTaxonomy>> m_taxonomy;
    std::shared_ptr<KeywordSelectionController> m_selection;
    std::shared_ptr<KeywordPageController> m_page;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_column = nullptr;
    QWidget *m_header = nullptr;
    QWidget *m_chips = nullptr;
    QWidget *m_results = nullptr;
    KeywordPlaylistGrid *m_grid = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_footerCount = nullptr;
    QPushButton *m_footerRetry = nullptr;
    std::optional<Breakpoint> m_breakpoint;
    bool m_checkPending = false;
};

} // namespace qavi
