#pragma once

#include "features/channels/data/browse_state.h"
#include "features/explore/presentation/explore_services.h"

#include <QAbstractButton>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qavi {

class ExploreHero;

// "Good morning, <customer>" and what the picks fit: the venue label and the slot window.
class ExploreGreeting : public QWidget {
    Q_OBJECT
public:
    explicit ExploreGreeting(const ExploreServices &services, QWidget *parent = nullptr);
    QString title() const;
    // Empty when there is no subtitle.
    QString subtitle() const;

private:
    void refresh();

    const ExploreServices &m_services;
    std::shared_ptr<ExploreContextProvider> m_context;
    std::shared_ptr<ExploreVenueLabel> m_venueLabel;
    QLabel *m_title;
    QLabel *m_subtitle;
};

// One browse tile: its label on up to two lines, its badge, drawn in the accent colour when
// highlighted.
class BrowseTileButton : public QAbstractButton {
    Q_OBJECT
public:
    BrowseTileButton(QString label, std::optional<QString> badge, bool highlighted, QWidget *parent = nullptr);
    bool isHighlighted() const { return m_highlighted; }
    const std::optional<QString> &badge() const { return m_badge; }
    QSize sizeHint() const override { return {160, 72}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QString> m_badge;
    bool m_highlighted;
};

// Browse by venue type, mood, style or time of day: tabs, and the tiles of the selected one.
class BrowseBySection : public QWidget {
    Q_OBJECT
public:
    explicit BrowseBySection(const ExploreServices &services, QWidget *parent = nullptr);

    BrowseDimension selected() const { return m_selected; }
    void select(BrowseDimension dimension);
    QList<BrowseTileButton *> tiles() const;
    // The tiles' area (its children are the tiles or the loading bar or the error).
    QWidget *tileArea() const { return m_tileArea; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuildTabs();
    void rebuildTiles();

    const ExploreServices &m_services;
    std::shared_ptr<ExploreContextProvider> m_context;
    std::shared_ptr<FetchedValue<ChannelTaxonomy>> m_taxonomy;
    BrowseDimension m_selected = BrowseDimension::venue;
    QWidget *m_tabs = nullptr;
    QVBoxLayout *m_layout;
    QWidget *m_tileArea = nullptr;
    std::optional<bool> m_expanded;
};

// The Explore tab: heading and search, greeting, hero, the venue's shelf, stations, browse-by,
// the shelves of music with vocals and of instrumental music, and the card of all playlists. Each
// section loads and fails by itself.
class ExploreScreen : public QWidget {
    Q_OBJECT
public:
    explicit ExploreScreen(ExploreServices services, QWidget *parent = nullptr);
    ~ExploreScreen() override;

    ExploreHero *hero() const { return m_hero; }
    ExploreGreeting *greeting() const { return m_greeting; }
    BrowseBySection *browseBy() const { return m_browseBy; }
    QScrollArea *scrollArea() const { return m_scroll; }

private:
    void rebuildShelves();

    ExploreServices m_services;
    std::shared_ptr<ExploreContextProvider> m_context;
    std::shared_ptr<ExploreVenueLabel> m_venueLabel;
    QScrollArea *m_scroll;
    ExploreGreeting *m_greeting;
    ExploreHero *m_hero;
    BrowseBySection *m_browseBy;
    QWidget *m_venueShelf;
    QWidget *m_vocalsShelf;
    QWidget *m_instrumentalShelf;
    // What the shelves were last built for: the context's venue, the label, and whether it loaded.
    std::optional<std::tuple<std::optional<QString>, std::optional<QString>, bool>> m_shelvesKey;
};

} // namespace qavi
