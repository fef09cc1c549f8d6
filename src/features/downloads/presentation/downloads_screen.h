#pragma once

#include "features/downloads/data/downloads_controller.h"
#include "features/downloads/presentation/downloads_widgets.h"
#include "l10n/app_localizations.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace qavi {

class CoverImageLoader;
class MutedMessage;

// What the downloads screens work with. The controller and the launcher outlive the screens.
struct DownloadsScreenServices {
    DownloadsController &controller;
    // Plays a tapped download with its list, through the local action gate.
    std::shared_ptr<DownloadsPlaybackLauncher> launcher;
    CoverImageLoader *covers = nullptr;
    AppLocalizations l10n{AppLanguage::en};
};

// The browser of the downloads: a hub of Playlists, Artists and All songs, the groups of a
// category and the tracks of a group. Going back (the header's button or the desktop's back
// gesture) closes the group, then the category; on the hub it runs `onBack`.
class DownloadsBrowseScreen : public QWidget {
    Q_OBJECT
public:
    enum class Category { hub, playlists, artists, allSongs };

    DownloadsBrowseScreen(DownloadsScreenServices services, std::function<void()> onBack, QWidget *parent = nullptr);
    ~DownloadsBrowseScreen() override;

    Category category() const { return m_category; }
    const std::optional<QString> &openGroup() const { return m_openGroup; }

    void openCategory(Category category);
    void openGroupById(const QString &groupId);
    // One level back, as the back button does.
    void goBack();

    // For tests and screenshots: what is shown.
    QList<DownloadsCategoryRow *> categoryRows() const;
    QList<DownloadGroupTile *> groupTiles() const;
    QList<DownloadTile *> trackTiles() const;
    QString headerTitle() const;
    // The message shown instead of the hub or a list, or empty.
    QString shownMessage() const;

private:
    void refresh();
    void showHub(const DownloadsLibrary &library);
    void showCategory(const DownloadsLibrary &library);
    void showTracks(const QList<DownloadedTrack> &tracks, const QString &queueLabel);
    void showGroups(const QList<DownloadGroup> &groups);
    void clearList();

    DownloadsScreenServices m_services;
    std::function<void()> m_onBack;
    DownloadsLibraryModel m_library;
    Category m_category = Category::hub;
    std::optional<QString> m_openGroup;

    QStackedLayout *m_pages;
    QWidget *m_loading;
    MutedMessage *m_message;
    QWidget *m_hub;
    DownloadsCategoryRow *m_playlistsRow;
    DownloadsCategoryRow *m_artistsRow;
    DownloadsCategoryRow *m_allSongsRow;
    QWidget *m_section;
    SectionHeader *m_header;
    QScrollArea *m_scroll;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    // What the list shows now: tiles are updated in place while their tracks stay the same.
    QStringList m_shownIds;
    QList<DownloadedTrack> m_shownTracks;
    QString m_shownKind;
};

// The downloads section of the library: the storage used, then the browser.
class DownloadsScreen : public QWidget {
    Q_OBJECT
public:
    DownloadsScreen(DownloadsScreenServices services, std::function<void()> onBack, QWidget *parent = nullptr);

    DownloadsBrowseScreen *browser() const { return m_browser; }
    QString usageText() const;

private:
    void refreshUsage();

    DownloadsController &m_controller;
    AppLocalizations m_l10n;
    QLabel *m_usage;
    DownloadsBrowseScreen *m_browser;
};

} // namespace qavi
