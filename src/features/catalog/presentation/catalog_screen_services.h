#pragma once

#include "features/catalog/data/playlist_playback.h"
#include "l10n/app_localizations.h"

#include <QString>
#include <QWidget>

#include <functional>

class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace qavi {

class CoverImageLoader;
class DownloadsController;
class MutedMessage;
class Scheduler;

namespace catalog {
class CatalogBrowseState;
}

// What the catalog screens work with; every reference outlives the screens.
struct CatalogScreenServices {
    catalog::CatalogBrowseState &catalog;
    // Every play passes the local action gate.
    LocalPlayback playback;
    Scheduler &scheduler;
    CoverImageLoader *covers = nullptr;
    AppLocalizations l10n{AppLanguage::en};
    // The device's downloads: track rows carry a download control (null: they carry none).
    DownloadsController *downloads = nullptr;
    // Navigation: put a location on top of the branch; replace the location; leave the page.
    std::function<void(const QString &location)> push;
    std::function<void(const QString &location)> go;
    std::function<void()> pop;
};

// The locations of the catalog's pages, ids percent-encoded.
QString albumDetailRouteFor(const QString &albumId);
QString artistDetailRouteFor(const QString &artistId);
QString libraryAlbumDetailRouteFor(const QString &albumId);
QString libraryChannelDetailRouteFor(const QString &channelId);

// A list area with three faces: a busy ring, a muted message (with an optional action), or a
// scrolling list of rows.
class ListPane : public QWidget {
    Q_OBJECT
public:
    explicit ListPane(QWidget *parent = nullptr);

    void showLoading();
    void showMessage(const QString &message, const QString &actionLabel = {}, std::function<void()> action = {});
    // Empties the list and shows it; add rows with addRow().
    void startList();
    void addRow(QWidget *row);

    enum class Face { loading, message, list };
    Face face() const { return m_face; }
    QString message() const;
    MutedMessage *messageWidget() const { return m_message; }
    QList<QWidget *> rows() const;
    QScrollArea *scrollArea() const { return m_scroll; }

private:
    QStackedLayout *m_stack;
    QWidget *m_loading;
    MutedMessage *m_message;
    QScrollArea *m_scroll;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    Face m_face = Face::loading;
};

} // namespace qavi
