/*
 * Shows the library as a hub of three rows that open playlists, albums or downloads. Two stacked
 * layouts do the switching: the outer one holds the hub and a shared section page, the inner one
 * the three section bodies. m_section names the open section and is empty on the hub; open() and
 * backToHub() change it together with the visible page. The playlist and album panes are redrawn
 * whenever their shared state changes, even while the hub is up, whereas the downloads browser is
 * created on opening and dropped on leaving.
 */
#include "features/catalog/presentation/library_screen.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/widgets/content_bounds.h"
#include "core/widgets/cover_art.h"
#include "core/widgets/muted_message.h"
#include "features/catalog/presentation/catalog_texts.h"
#include "features/downloads/presentation/browse_kit.h"
#include "features/downloads/presentation/downloads_widgets.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace qavi {

namespace T = catalog_texts;
using namespace catalog;

// Widgets come first, then the subscriptions, then the first drawing: the show functions and
// updateHubCounts() write to panes and rows that must already exist.
LibraryScreen::LibraryScreen(LibraryScreenServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    const AppLocalizations &l = m_services.catalog.l10n;
    setObjectName(QStringLiteral("LibraryScreen"));
    setStyleSheet(browseStyleSheet());

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 12);
    layout->setSpacing(16);
    layout->addWidget(makeBrowseLabel(QStringLiteral("screenTitle"), T::library(l), content));

    auto *pagesHost = new QWidget(content);
    m_pages = new QStackedLayout(pagesHost);
    m_pages->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pagesHost, 1);

    m_hub = new QWidget(pagesHost);
    auto *hubLayout = new QVBoxLayout(m_hub);
    hubLayout->setContentsMargins(0, 0, 0, 0);
    hubLayout->setSpacing(10);
    m_playlistsRow = new DownloadsCategoryRow(BrowseGlyph::playlist, T::playlists(l), std::nullopt, m_hub);
    m_albumsRow = new DownloadsCategoryRow(BrowseGlyph::album, T::albums(l), std::nullopt, m_hub);
    m_downloadsRow = new DownloadsCategoryRow(BrowseGlyph::downloaded, T::downloads(l), std::nullopt, m_hub);
    hubLayout->addWidget(m_playlistsRow);
    hubLayout->addWidget(m_albumsRow);
    hubLayout->addWidget(m_downloadsRow);
    hubLayout->addStretch(1);
    m_pages->addWidget(m_hub);
    connect(m_playlistsRow, &DownloadsCategoryRow::tapped, this, [this] { open(Section::playlists); });
    connect(m_albumsRow, &DownloadsCategoryRow::tapped, this, [this] { open(Section::albums); });
    connect(m_downloadsRow, &DownloadsCategoryRow::tapped, this, [this] { open(Section::downloads); });

    // One page serves all three sections, so open() has to set the title, the body and the refresh
    // button each time.
    m_sectionPage = new QWidget(pagesHost);
    auto *sectionLayout = new QVBoxLayout(m_sectionPage);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->setSpacing(10);
    m_header = new SectionHeader(QString(), T::back(l), m_sectionPage);
    auto *refresh = makeIconButton(BrowseGlyph::refresh, AppTheme::kTextLight, T::refresh(l), m_header);
    refresh->setObjectName(QStringLiteral("RefreshButton"));
    m_refresh = refresh;
    m_header->addTrailing(refresh);
    connect(m_header, &SectionHeader::back, this, &LibraryScreen::backToHub);
    connect(refresh, &QToolButton::clicked, this, &LibraryScreen::refreshOpenSection);
    auto *sectionHost = new QWidget(m_sectionPage);
    m_sectionStack = new QStackedLayout(sectionHost);
    m_sectionStack->setContentsMargins(0, 0, 0, 0);
    m_playlistsPane = new ListPane(sectionHost);
    m_albumsPane = new ListPane(sectionHost);
    // Stays empty until open() puts either the downloads browser or a message into it.
    m_downloadsHolder = new QWidget(sectionHost);
    auto *downloadsLayout = new QVBoxLayout(m_downloadsHolder);
    downloadsLayout->setContentsMargins(0, 0, 0, 0);
    m_sectionStack->addWidget(m_playlistsPane);
    m_sectionStack->addWidget(m_albumsPane);
    m_sectionStack->addWidget(m_downloadsHolder);
    sectionLayout->addWidget(m_header);
    sectionLayout->addWidget(sectionHost, 1);
    m_pages->addWidget(m_sectionPage);

    // Sits below the stacked pages rather than inside one, so a warning stays visible if the user
    // returns to the hub meanwhile.
    m_transient = makeBrowseLabel(QStringLiteral("rowWarning"), QString(), content);
    m_transient->setObjectName(QStringLiteral("TransientMessage"));
    m_transient->setAlignment(Qt::AlignCenter);
    m_transient->hide();
    layout->addWidget(m_transient);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ContentBounds(content, std::nullopt, this));

    m_channels = m_services.library.channels();
    m_overrides = m_services.library.savedOverrides();
    m_albums = m_services.catalog.catalog.albums();
    // Playlists appear both as a number on the hub and as rows, so one change updates both. The
    // albums row carries no count, which is why the album state below redraws just its pane.
    connect(m_channels.get(), &ValueNotifierBase::changed, this, [this] {
        updateHubCounts();
        showPlaylists();
    });
    connect(m_albums.get(), &ValueNotifierBase::changed, this, &LibraryScreen::showAlbums);
    // Without downloads services the hub row keeps the empty count it was created with.
    if (m_services.downloads) {
        connect(&m_services.downloads->controller.state(), &ValueNotifierBase::changed, this,
                &LibraryScreen::updateHubCounts);
    }
    // In Playlists and Albums the back gesture returns to the hub instead of leaving the screen;
    // the downloads browser handles its own.
    interceptSystemBack(this, [this] {
        // Returning true consumes the gesture. On the hub m_section is empty, so neither
        // comparison holds and the gesture passes on.
        if (m_section == Section::playlists || m_section == Section::albums) {
            backToHub();
            return true;
        }
        return false;
    });
    // The signals above report later changes; these calls draw what the shared states hold now.
    updateHubCounts();
    showPlaylists();
    showAlbums();
    m_pages->setCurrentWidget(m_hub);
}

LibraryScreen::~LibraryScreen() = default;

// Brings up a section from the hub. The section's body and title are set before the page is
// switched, so the previous section does not show through.
void LibraryScreen::open(Section section)
{
    const AppLocalizations &l = m_services.catalog.l10n;
    if (section == Section::albums) {
        // All albums, even when the search screen narrowed them.
        spawn(m_albums->search(QString()), QStringLiteral("catalog.albums"));
    }
    m_section = section;
    switch (section) {
    case Section::playlists:
        m_header->setTitle(T::playlists(l));
        m_sectionStack->setCurrentWidget(m_playlistsPane);
        break;
    case Section::albums:
        m_header->setTitle(T::albums(l));
        m_sectionStack->setCurrentWidget(m_albumsPane);
        break;
    case Section::downloads: {
        m_header->setTitle(T::downloads(l));
        // The browser is rebuilt on each opening. Deleting a widget also takes its item out of the
        // layout, so the loop below meets just what is left: the message from an earlier opening,
        // or a browser that backToHub() scheduled for deletion but the event loop has not
        // destroyed yet.
        delete m_downloadsScreen;
        m_downloadsScreen = nullptr;
        QLayout *holder = m_downloadsHolder->layout();
        while (QLayoutItem *item = holder->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (m_services.downloads) {
            // The browser is handed backToHub() as its way out, so leaving it also resets
            // m_section here.
            m_downloadsScreen = new DownloadsScreen(*m_services.downloads, [this] { backToHub(); }, m_downloadsHolder);
            holder->addWidget(m_downloadsScreen);
        } else {
            holder->addWidget(new MutedMessage(T::downloadsUnavailable(l), m_downloadsHolder));
        }
        m_sectionStack->setCurrentWidget(m_downloadsHolder);
        break;
    }
    }
    // refreshOpenSection() has no branch for downloads, so the button is hidden there.
    m_refresh->setVisible(section != Section::downloads);
    m_pages->setCurrentWidget(m_sectionPage);
}

// Shared by the header's back button, the back gesture and the downloads browser's own exit.
// Resetting m_section also makes the gesture handler stop intercepting.
void LibraryScreen::backToHub()
{
    m_section.reset();
    m_pages->setCurrentWidget(m_hub);
    if (m_downloadsScreen) {
        // The browser's place is not kept: it opens on its hub next time.
        m_downloadsScreen->hide();
        // The call may come from the browser's own callback, so it must not be destroyed before
        // that code returns. Clearing the pointer at once keeps open() from deleting it a second
        // time.
        m_downloadsScreen->deleteLater();
        m_downloadsScreen = nullptr;
    }
}

// Acts on the open section alone, and does nothing on the hub or in downloads. The redraw comes
// through the changed signals, not from here.
void LibraryScreen::refreshOpenSection()
{
    if (m_section == Section::playlists)
        spawn(m_channels->refresh(), QStringLiteral("library.channels"));
    else if (m_section == Section::albums)
        m_albums->refresh();
}

void LibraryScreen::updateHubCounts()
{
    // A refetch keeps the count it had; only a first load and a failure show none.
    const auto countOf = [](const auto &state) -> std::optional<int> {
        // The error is tested first because a failed state may still carry an earlier value. A
        // loaded but empty list counts as 0, which differs from no count at all.
        const auto *shown = state.hasError() ? nullptr : state.valueOrPrevious();
        return shown ? std::optional<int>(int(shown->size())) : std::nullopt;
    };
    m_playlistsRow->setCount(countOf(m_channels->value()));
    if (m_services.downloads)
        m_downloadsRow->setCount(countOf(m_services.downloads->controller.state().value()));
}

// Redraws the playlists pane from the channels state. The order of the checks matters: a failure
// replaces even a list that was on show, and the loading panel appears just when there is no list
// to keep.
void LibraryScreen::showPlaylists()
{
    const AppLocalizations &l = m_services.catalog.l10n;
    const auto &state = m_channels->value();
    const PlaylistList *shown = state.valueOrPrevious();
    if (state.hasError()) {
        m_playlistsPane->showMessage(T::libraryFailed(l));
        return;
    }
    // A refetch after an invalidation is loading with the list before it, which stays on show.
    if (!shown) {
        m_playlistsPane->showLoading();
        return;
    }
    if (shown->empty()) {
        m_playlistsPane->showMessage(T::noPlaylists(l));
        return;
    }
    m_playlistsPane->startList();
    for (const Playlist &playlist : *shown) {
        auto *row = new BrowseRow;
        // An empty name marks a saved playlist that can no longer be opened. Its row stays, faded
        // and not tappable, so that the user can still remove it.
        const bool unavailable = playlist.name.isEmpty();
        // An empty artwork address is turned into nullopt, so that the loader is not asked for an
        // empty location.
        auto *cover = makeCover(m_services.catalog.covers, 52, 10, playlist.cover,
                                playlist.artworkUrl.isEmpty() ? std::nullopt : std::optional(playlist.artworkUrl), row);
        row->setLeading(cover);
        if (unavailable) {
            // Halves the cover's opacity alone; the title and the remove button stay at full
            // strength. The widget takes ownership of the effect.
            auto *fade = new QGraphicsOpacityEffect(cover);
            fade->setOpacity(0.5);
            cover->setGraphicsEffect(fade);
            row->setTitle(T::unavailable(l));
            row->setTappable(false);
            auto *remove = makeIconButton(BrowseGlyph::remove, AppTheme::kTextMuted, T::unsave(l), row);
            remove->setObjectName(QStringLiteral("UnsaveButton"));
            // The id is copied because the row's handler can outlive the list that playlist refers
            // to, which a refetch may replace.
            const QString id = playlist.id;
            connect(remove, &QToolButton::clicked, this, [this, id] { unsave(id); });
            row->addTrailing(remove);
        } else {
            row->setTitle(playlist.name);
            row->setSubtitle(T::tracks(l, playlist.trackCount));
            const QString id = playlist.id;
            // Uses go, which replaces the location, while album rows use push and so stack the
            // page on top. Either may be unset.
            connect(row, &BrowseRow::activated, this, [this, id] {
                if (m_services.catalog.go)
                    m_services.catalog.go(libraryChannelDetailRouteFor(id));
            });
        }
        m_playlistsPane->addRow(row);
    }
}

// Unlike showPlaylists(), checks loading first, so a reload covers the albums with the loading
// panel even if earlier ones are known.
void LibraryScreen::showAlbums()
{
    const AppLocalizations &l = m_services.catalog.l10n;
    const auto &state = m_albums->value();
    if (state.isLoading()) {
        m_albumsPane->showLoading();
        return;
    }
    if (state.hasError()) {
        m_albumsPane->showMessage(T::libraryFailed(l));
        return;
    }
    // Dereferenced without a null check; the loading and error returns above must stay ahead of
    // it.
    const std::vector<Album> &albums = *state.valueOrPrevious();
    if (albums.empty()) {
        m_albumsPane->showMessage(T::noAlbums(l));
        return;
    }
    m_albumsPane->startList();
    for (const Album &album : albums) {
        auto *row = new BrowseRow;
        row->setLeading(makeCover(m_services.catalog.covers, 44, 8, CoverGradient::cafe, album.artworkUrl, row));
        row->setTitle(album.name);
        row->setSubtitle(T::withArtist(album.artist, T::tracks(l, album.trackCount)));
        const QString id = album.id;
        connect(row, &BrowseRow::activated, this, [this, id] {
            if (m_services.catalog.push)
                m_services.catalog.push(libraryAlbumDetailRouteFor(id));
        });
        m_albumsPane->addRow(row);
    }
    // The button is the last row of the pane and is rebuilt with the list, so it disappears once
    // no further page is reported. ListPane::rows() therefore returns one more widget than there
    // are albums while it is present.
    if (m_albums->hasMore()) {
        auto *more = new QPushButton(T::loadMore(l));
        more->setProperty("role", QStringLiteral("text"));
        more->setObjectName(QStringLiteral("LoadMore"));
        connect(more, &QPushButton::clicked, this, [this] { spawn(m_albums->loadMore(), QStringLiteral("catalog.albums")); });
        // Placed directly in the pane's vertical layout the button would stretch to the full
        // width; the box keeps it at its own size, centred.
        auto *box = new QWidget;
        auto *boxLayout = new QHBoxLayout(box);
        boxLayout->addWidget(more, 0, Qt::AlignCenter);
        m_albumsPane->addRow(box);
    }
}

// Removes a saved playlist without blocking, and reports just a failure. The screen may be
// destroyed during the wait, so it is held by a QPointer, which then turns null and the message is
// skipped. The library is a plain pointer and must outlive the task.
void LibraryScreen::unsave(const QString &channelId)
{
    QPointer<LibraryScreen> self(this);
    // The lambda captures nothing on purpose: a coroutine copies its parameters into its frame,
    // but captures would live in the temporary lambda, which is gone after this statement. The
    // failure text is prepared up front for the same reason, so the coroutine needs nothing from
    // the screen's services.
    spawn([](QPointer<LibraryScreen> screen, LibraryState *library, QString id, QString failure) -> Task<> {
        const bool done = co_await library->unsave(id);
        if (!done && screen)
            screen->showTransient(failure);
    }(self, &m_services.library, channelId, T::unsaveFailed(m_services.catalog.l10n)),
          QStringLiteral("library.unsave"));
}

// Shows a line under the pages and hides it after 4 seconds. The text itself is not cleared, so
// the label's visibility tells whether a message is current.
void LibraryScreen::showTransient(const QString &message)
{
    m_transient->setText(message);
    m_transient->show();
    m_transientTimer = m_services.catalog.scheduler.singleShot(std::chrono::seconds(4), [this] { m_transient->hide(); });
}

QString LibraryScreen::transientMessage() const
{
    // isVisibleTo() asks whether the label would show if this screen did, so the answer also holds
    // while the screen itself is hidden. It takes a non-const widget, hence the cast.
    return m_transient->isVisibleTo(const_cast<LibraryScreen *>(this)) ? m_transient->text() : QString();
}

} // namespace qavi
