#pragma once

#include "features/catalog/data/catalog_browse_state.h"
#include "features/catalog/presentation/catalog_screen_services.h"

#include <QWidget>

#include <memory>
#include <variant>

class QLabel;
class QPushButton;

namespace qavi {

class SectionHeader;

// The page of one album or one artist: the cover, the name, the number of tracks received, "Play
// all" and the tracks. Fetched once per visit; the tracks play as a list named after the album or
// the artist.
class CatalogDetailScreen : public QWidget {
    Q_OBJECT
public:
    enum class Kind { album, artist };

    CatalogDetailScreen(Kind kind, QString id, CatalogScreenServices services, QWidget *parent = nullptr);

    Kind kind() const { return m_kind; }
    // The app bar's title: the name once loaded, empty before and after a failure.
    QString title() const;
    ListPane *pane() const { return m_pane; }
    QPushButton *playAllButton() const { return m_playAll; }
    // The track rows, in order.
    QList<QWidget *> trackRows() const;
    QString heroCountText() const;

private:
    void refresh();
    void showDetail(const QString &name, const QString &secondLine, const std::optional<QString> &artwork,
                    const std::vector<catalog::Track> &tracks);
    void play(int index);

    Kind m_kind;
    QString m_id;
    CatalogScreenServices m_services;
    std::shared_ptr<catalog::FetchedOnce<catalog::AlbumDetail>> m_album;
    std::shared_ptr<catalog::FetchedOnce<catalog::ArtistDetail>> m_artist;
    SectionHeader *m_header;
    ListPane *m_pane;
    QPushButton *m_playAll = nullptr;
    QLabel *m_heroCount = nullptr;
    QList<QWidget *> m_trackRows;
    std::vector<catalog::Track> m_tracks;
    QString m_name;
};

} // namespace qavi
