#pragma once

#include "features/catalog/presentation/track_table_model.h"

#include <QListView>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>

#include <functional>

namespace qavi {

class CoverImageLoader;
class TrackDownloadStates;

// Draws the rows of a TrackTableModel, as table rows (cover, title and artist, added date with its
// "NEW" badge, duration, the row actions) or as list tiles (position, cover, title, artist with the
// added date, duration, the download control). Nothing is a widget: each row is painted when it
// scrolls into view, its download control too (the badge of a finished download, a ring while it
// runs, a retry button after a failure, else the download button), with its tooltip.
class TrackRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum class Look { tableRow, listTile };
    // Without `downloads` the rows have no download control.
    TrackRowDelegate(Look look, const AppLocalizations &l10n, const TrackDownloadStates *downloads,
                     QAbstractItemView *view);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // Where the download control of a row lies within the row's actions cell (table) or tile.
    static QRect downloadArea(const QRect &cell, Look look);
    // The download control under `pos` in the view's viewport, if any: its row's index.
    QModelIndex downloadAt(const QPoint &pos) const;
    // Shows the control under the mouse as hovered.
    void setHovered(const QModelIndex &index);

private:
    void paintTableCell(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintTile(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintDownload(QPainter *painter, const QRect &area, const QModelIndex &index) const;
    QRect downloadAreaOf(const QModelIndex &index) const;

    Look m_look;
    AppLocalizations m_l10n;
    const TrackDownloadStates *m_downloads;
    QAbstractItemView *m_view;
    QPersistentModelIndex m_hovered;
    // A ring of unknown progress turns while one is on screen: each frame that drew one asks for
    // the next.
    mutable QTimer m_turn;
    int m_angle = 0;
    mutable bool m_turning = false;
};

// The track table of the expanded playlist detail: the header in capitals with a rule below it,
// then the rows. The whole row is one tap target, apart from its download control.
class TrackTableView : public QTableView {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 60;

    TrackTableView(TrackTableModel &model, const AppLocalizations &l10n, TrackDownloadStates *downloads,
                   QWidget *parent = nullptr);

    // Lays the columns out after the model changed its columns.
    void applyColumns();

Q_SIGNALS:
    // A tap on a row: play the playlist from this track's index in playlist order.
    void trackActivated(int playlistIndex);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    TrackTableModel &m_model;
    TrackDownloadStates *m_downloads;
    TrackRowDelegate *m_delegate;
};

// The track list tiles of the narrower playlist detail, as tall as all its rows (the page scrolls).
class TrackListTileView : public QListView {
    Q_OBJECT
public:
    static constexpr int kTileHeight = 64;

    TrackListTileView(TrackTableModel &model, const AppLocalizations &l10n, TrackDownloadStates *downloads,
                      QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void trackActivated(int playlistIndex);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    TrackTableModel &m_model;
    TrackDownloadStates *m_downloads;
    TrackRowDelegate *m_delegate;
};

} // namespace qavi
