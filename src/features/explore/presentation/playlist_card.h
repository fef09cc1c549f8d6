#pragma once

#include "features/channels/data/fetched_value.h"
#include "features/explore/presentation/explore_services.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace qavi {

class CoverArt;

// The two looks of the save toggle: a small round button over artwork, or a plain icon button.
enum class PlaylistSaveToggleStyle { artworkOverlay, ghost };

// Saves or unsaves a playlist. Shows the library's optimistic override when there is one, else the
// playlist's own flag; its tooltip says what a tap does ("Save" / "Unsave").
class PlaylistSaveToggle : public QAbstractButton {
    Q_OBJECT
public:
    PlaylistSaveToggle(const ExploreServices &services, Playlist playlist, PlaylistSaveToggleStyle style,
                       QWidget *parent = nullptr);

    bool isSaved() const { return m_saved; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    const ExploreServices &m_services;
    Playlist m_playlist;
    PlaylistSaveToggleStyle m_style;
    bool m_saved = false;
};

// One playlist as a card: its cover with the save toggle, its name, "<tag> · <n> tracks", and with
// the show-new flag the count of recently added tracks. A tap opens the playlist.
class PlaylistCard : public QWidget {
    Q_OBJECT
public:
    PlaylistCard(const ExploreServices &services, Playlist playlist, bool showNew, QWidget *parent = nullptr);

    const Playlist &playlist() const { return m_playlist; }
    // The line of recently added tracks; null when the card shows none.
    QLabel *newTracksLabel() const { return m_newTracks; }
    PlaylistSaveToggle *saveToggle() const { return m_toggle; }
    // Lays the card out in a cell of this size (the cover as wide as the card and as tall as what
    // is left above the text, at most square).
    void setCellSize(QSize size);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void activated(const QString &channelId);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();
    int textHeight() const;

    const ExploreServices &m_services;
    Playlist m_playlist;
    CoverArt *m_cover;
    PlaylistSaveToggle *m_toggle = nullptr;
    QLabel *m_name;
    QLabel *m_meta;
    QLabel *m_newTracks = nullptr;
};

// The frame of one explore section: 20 px side margins and 32 px below.
QWidget *exploreSectionFrame(QWidget *content, QWidget *parent);
// "Couldn't load this section" with its Retry, in a section frame.
QWidget *exploreSectionError(const AppLocalizations &l10n, std::function<void()> retry, QWidget *parent);

// A shelf's header: the title (a skeleton bar without one), the subtitle 12 to its right, and the
// "See all →" link at the right when there is an action for it.
QWidget *playlistShelfHeader(const AppLocalizations &l10n, const std::optional<QString> &title,
                             const std::optional<QString> &subtitle, std::function<void()> seeAll, QWidget *parent);

// The cards of a shelf: in the expanded layout a row of exactly 6 equal columns 16 apart holding the
// first 6; otherwise a horizontally scrolling row of all of them, 150 wide and 12 apart.
class PlaylistShelfRow : public QWidget {
    Q_OBJECT
public:
    PlaylistShelfRow(const ExploreServices &services, std::vector<Playlist> items, bool showNew, bool expanded,
                     QWidget *parent = nullptr);
    QList<PlaylistCard *> cards() const;
};

// The loading form of a shelf: the header (or its skeleton bar) above three skeleton cards.
QWidget *playlistShelfSkeleton(const AppLocalizations &l10n, const std::optional<QString> &title, QWidget *parent);

// A shelf of playlists on one query: skeleton while loading, the section error on failure, nothing
// for an empty page, else the header above a shelf row.
class PlaylistShelf : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString title;
        ChannelQuery query;
        std::optional<QString> subtitle;
        bool showTotal = false;
        bool showNew = false;
        std::function<void()> seeAll;
    };

    PlaylistShelf(const ExploreServices &services, Options options, QWidget *parent = nullptr);

    PlaylistShelfRow *row() const { return m_row; }
    const std::shared_ptr<FetchedValue<PlaylistPage>> &page() const { return m_page; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();

    const ExploreServices &m_services;
    Options m_options;
    std::shared_ptr<FetchedValue<PlaylistPage>> m_page;
    QVBoxLayout *m_layout;
    QWidget *m_content = nullptr;
    QPointer<PlaylistShelfRow> m_row;
    std::optional<bool> m_expanded;
};

} // namespace qavi
