/*
 * Supplies the catalog's search results, paged lists and single records as observable values that
 * move from loading to data or error. CatalogBrowseState holds its three lists by weak pointer, so
 * simultaneous holders share one instance and a new one is built after the last has gone. Requests
 * are coroutines: after each await they check that the notifier still exists and, for searches,
 * that no newer request has started. Searches and paged lists that are in error run again when the
 * connectivity epoch changes.
 */
#include "features/catalog/data/catalog_browse_state.h"

#include "features/player/data/remote/channel_playback_datasource.h"

#include <QSet>

namespace qavi::catalog {

// The pointer must hold an exception, since rethrowing a null one is undefined. Anything not
// derived from std::exception gets the fixed text.
QString failureMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Ids a, b, a give a, b: the set remembers the ids already taken, while the vector keeps the
// order.
std::vector<Track> dedupById(const std::vector<Track> &tracks)
{
    std::vector<Track> unique;
    QSet<QString> seen;
    for (const Track &track : tracks) {
        if (seen.contains(track.id))
            continue;
        seen.insert(track.id);
        unique.push_back(track);
    }
    return unique;
}

SearchNotifier::SearchNotifier(CatalogRepository &repository, ConnectivityRestoredEpoch &epoch)
    : ValueNotifier(AsyncValue<std::vector<Track>>::data({})), m_repository(repository)
{
    // Only a search in error is repeated, with the query and filters remembered from the latest
    // call. Passing this as context ends the connection together with the notifier.
    connect(&epoch, &ValueNotifierBase::changed, this, [this] {
        if (value().hasError())
            spawn(search(m_lastQuery, m_lastFilters), QStringLiteral("catalog.search"));
    });
}

Task<> SearchNotifier::search(QString query, SearchFilters filters)
{
    using State = AsyncValue<std::vector<Track>>;
    const QString trimmed = query.trimmed();
    m_lastQuery = trimmed;
    m_lastFilters = filters;
    // Raised before the early return below, so clearing the query also invalidates a search still
    // in flight, whose late answer would otherwise replace the empty list.
    const std::uint64_t token = ++m_sequence;
    if (trimmed.isEmpty() && !filters.isActive()) {
        set(State::data({}));
        co_return;
    }
    set(State::loading());
    // The notifier may be destroyed while the request is awaited. The guard lives in the coroutine
    // frame and can still be tested then.
    QPointer<ValueNotifierBase> self(this);
    State outcome = State::loading();
    try {
        const auto tracks = co_await m_repository.listTracks(filters.genre, filters.mood, trimmed, filters.vocals);
        outcome = State::data(dedupById(tracks));
    } catch (...) {
        outcome = State::error(failureMessage(std::current_exception()));
    }
    // self is tested first because m_sequence is a member. If search 1 is waiting when search 2
    // starts, 1 no longer equals 2, so its result is dropped, even if it is a failure.
    if (!self || token != m_sequence)
        co_return;
    set(std::move(outcome));
}

CatalogBrowseState::CatalogBrowseState(CatalogRepository &repository, ConnectivityRestoredEpoch &epoch)
    : m_repository(repository), m_epoch(epoch)
{
}

std::shared_ptr<SearchNotifier> CatalogBrowseState::search()
{
    // lock() returns null once the last holder has let go, and a fresh notifier with an empty
    // result is then built.
    if (auto existing = m_search.lock())
        return existing;
    auto made = std::make_shared<SearchNotifier>(m_repository, m_epoch);
    m_search = made;
    return made;
}

std::shared_ptr<AlbumsNotifier> CatalogBrowseState::albums()
{
    if (auto existing = m_albums.lock())
        return existing;
    auto *repository = &m_repository;
    // query and token are taken by value, so the coroutine frame owns them while listAlbums() is
    // awaited.
    auto made = std::make_shared<AlbumsNotifier>(
        [repository](QString query, QString token) -> Task<AlbumsNotifier::Page> {
            AlbumsPage page = co_await repository->listAlbums(query, token);
            co_return AlbumsNotifier::Page{std::move(page.items), std::move(page.nextPageToken)};
        },
        m_epoch, QStringLiteral("catalog.albums"));
    m_albums = made;
    // The constructor only sets the loading state; without this call the first page would not be
    // requested.
    made->start();
    return made;
}

std::shared_ptr<ArtistsNotifier> CatalogBrowseState::artists()
{
    if (auto existing = m_artists.lock())
        return existing;
    auto *repository = &m_repository;
    // Takes the same path as albums(), with its own weak pointer and tag.
    auto made = std::make_shared<ArtistsNotifier>(
        [repository](QString query, QString token) -> Task<ArtistsNotifier::Page> {
            ArtistsPage page = co_await repository->listArtists(query, token);
            co_return ArtistsNotifier::Page{std::move(page.items), std::move(page.nextPageToken)};
        },
        m_epoch, QStringLiteral("catalog.artists"));
    m_artists = made;
    made->start();
    return made;
}

std::shared_ptr<FetchedOnce<AlbumDetail>> CatalogBrowseState::albumDetail(const QString &albumId)
{
    auto *repository = &m_repository;
    return m_albumDetails.obtain(albumId, [&] {
        // Copies albumId, so the fetch does not depend on the caller's string. FetchedOnce starts
        // fetching in its constructor, so there is no start() here.
        return std::make_shared<FetchedOnce<AlbumDetail>>([repository, albumId] { return repository->getAlbum(albumId); },
                                                          QStringLiteral("catalog.album"));
    });
}

std::shared_ptr<FetchedOnce<ArtistDetail>> CatalogBrowseState::artistDetail(const QString &artistId)
{
    auto *repository = &m_repository;
    return m_artistDetails.obtain(artistId, [&] {
        return std::make_shared<FetchedOnce<ArtistDetail>>(
            [repository, artistId] { return repository->getArtist(artistId); }, QStringLiteral("catalog.artist"));
    });
}

PlaylistDetails::PlaylistDetails(PlayerRepository &player, ConnectivityRestoredEpoch &epoch)
    : m_player(player), m_epoch(epoch)
{
}

std::shared_ptr<FetchedValue<PlaybackContext>> PlaylistDetails::playlist(const QString &channelId)
{
    auto *player = &m_player;
    return m_playlists.obtain(channelId, [&] {
        // The loader ignores its cancellation token, so loadContext() is not told of a
        // cancellation. Unlike the album and artist records, this value is given the epoch and
        // needs an explicit start().
        auto value = std::make_shared<FetchedValue<PlaybackContext>>(
            [player, channelId](CancellationToken) { return player->loadContext(channelId); }, m_epoch, nullptr,
            QStringLiteral("channels.playlist"));
        value->start();
        return value;
    });
}

} // namespace qavi::catalog
