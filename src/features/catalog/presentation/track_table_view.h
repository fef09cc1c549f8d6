#pragma once

#include "features/catalog/presentation/track_table_model.h"

#include <QListView>
#include <QStyledItemDelegate>
#include <QTableView>

#include <functional>

namespace qavi {

class CoverImageLoader;

// Draws the rows of a TrackTableModel, as table rows (cover, title and artist, added date with its
// "NEW" badge, duration, the row actions) or as list tiles (position, cover, title, artist with the
// added date, duration). Nothing is a widget: each row is painted when it scrolls into view.
class TrackRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum class Look { tableRow, listTile };
    TrackRowDelegate(Look look, const AppLocalizations &l10n, bool showDownload, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Where the download control of a row lies within the row's actions cell (table) or tile.
    static QRect downloadArea(const QRect &cell, Look look);

private:
    void paintTableCell(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintTile(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;

    Look m_look;
    AppLocalizations m_l10n;
    bool m_showDownload;
};

// The track table of the expanded playlist detail: the header in capitals with a rule below it,
// then the rows. The whole row is one tap target.
class TrackTableView : public QTableView {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 60;

    TrackTableView(TrackTableModel &model, const AppLocalizations &l10n, bool showDownload, QWidget *parent = nullptr);

    // Lays the columns out after the model changed its columns.
    void applyColumns();

Q_SIGNALS:
    // A tap on a row: play the playlist from this track's index in playlist order.
    void trackActivated(int playlistIndex);
    void downloadRequested(int playlistIndex);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    TrackTableModel &m_model;
};

// The track list tiles of the narrower playlist detail, as tall as all its rows (the page scrolls).
class TrackListTileView : public QListView {
    Q_OBJECT
public:
    static constexpr int kTileHeight = 64;

    TrackListTileView(TrackTableModel &model, const AppLocalizations &l10n, bool showDownload, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void trackActivated(int playlistIndex);
    void downloadRequested(int playlistIndex);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    TrackTableModel &m_model;
    bool m_showDownload;
};

} // namespace qavi
