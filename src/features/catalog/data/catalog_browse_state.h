#pragma once

#include "core/async/async_value.h"
#include "core/async/spawn.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "core/network/connectivity_restored_epoch.h"
#include "features/catalog/domain/catalog_repository.h"
#include "features/channels/data/browse_state.h"
#include "features/player/domain/playback_context.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace qavi {
class PlayerRepository;
}

namespace qavi::catalog {

// The text of a failure for an error state.
QString failureMessage(std::exception_ptr error);

// Tracks in the given order, each id at its first occurrence only.
std::vector<Track> dedupById(const std::vector<Track> &tracks);

// The track search: one unpaged request per search, with filters. A search that a newer one
// overtook is dropped when it answers; a failed search runs again after the next reconnect.
class SearchNotifier final : public ValueNotifier<AsyncValue<std::vector<Track>>> {
public:
    SearchNotifier(CatalogRepository &repository, ConnectivityRestoredEpoch &epoch);

    // Trims the query. An empty query without an active filter shows an empty list at once and
    // makes no request.
    Task<> search(QString query, SearchFilters filters);

    const QString &lastQuery() const { return m_lastQuery; }
    const SearchFilters &lastFilters() const { return m_lastFilters; }

private:
    CatalogRepository &m_repository;
    std::uint64_t m_sequence = 0;
    QString m_lastQuery;
    SearchFilters m_lastFilters;
};

// A catalog list paged by token and searched by query alone (albums, artists). The first page of
// the whole catalog loads when it is built; a newer search drops the outcome of an older one; a
// failed list runs again after the next reconnect.
template<typename Item>
class PagedCatalogNotifier final : public ValueNotifier<AsyncValue<std::vector<Item>>> {
public:
    struct Page {
        std::vector<Item> items;
        QString nextPageToken;
    };
    using Fetch = std::function<Task<Page>(QString query, QString pageToken)>;
    using State = AsyncValue<std::vector<Item>>;

    PagedCatalogNotifier(Fetch fetch, ConnectivityRestoredEpoch &epoch, QString tag)
        : ValueNotifier<State>(State::loading()), m_fetch(std::move(fetch)), m_tag(std::move(tag))
    {
        QObject::connect(&epoch, &ValueNotifierBase::changed, this, [this] {
            if (this->value().hasError())
                spawn(run(m_requestedQuery), m_tag);
        });
    }

    // The first page of the whole catalog. Call once built.
    void start() { refresh(); }

    // Starts again as a fresh list would: the first page for the empty query.
    void refresh()
    {
        m_appliedQuery.clear();
        m_nextPageToken.clear();
        spawn(run(QString()), m_tag);
    }

    // Nothing happens when the query is the one already asked for, unless the list failed.
    Task<> search(QString query)
    {
        const QString trimmed = query.trimmed();
        if (trimmed == m_requestedQuery && !this->value().hasError())
            co_return;
        co_await run(trimmed);
    }

    // The next page, appended; a failure leaves everything as it was. A second call while one
    // runs does nothing.
    Task<> loadMore()
    {
        if (m_nextPageToken.isEmpty() || m_loadingMore)
            co_return;
        const std::uint64_t sequence = m_sequence;
        std::vector<Item> list = this->value().hasData() ? *this->value().valueOrPrevious() : std::vector<Item>{};
        QPointer<ValueNotifierBase> self(this);
        m_loadingMore = true;
        Page page;
        try {
            page = co_await m_fetch(m_appliedQuery, m_nextPageToken);
        } catch (...) {
            if (self)
                m_loadingMore = false;
            co_return;
        }
        if (!self)
            co_return;
        m_loadingMore = false;
        if (sequence != m_sequence)
            co_return;
        m_nextPageToken = page.nextPageToken;
        list.insert(list.end(), page.items.begin(), page.items.end());
        if (!this->set(State::data(std::move(list))))
            Q_EMIT this->changed();
    }

    bool hasMore() const { return !m_nextPageToken.isEmpty(); }
    bool isLoadingMore() const { return m_loadingMore; }
    const QString &appliedQuery() const { return m_appliedQuery; }
    const QString &requestedQuery() const { return m_requestedQuery; }

private:
    Task<> run(QString query)
    {
        m_requestedQuery = query;
        const std::uint64_t token = ++m_sequence;
        m_loadingMore = false;
        this->set(State::loading());
        QPointer<ValueNotifierBase> self(this);
        State outcome = State::loading();
        try {
            Page page = co_await m_fetch(query, QString());
            if (!self || token != m_sequence)
                co_return;
            m_appliedQuery = query;
            m_nextPageToken = page.nextPageToken;
            outcome = State::data(std::move(page.items));
        } catch (...) {
            outcome = State::error(failureMessage(std::current_exception()));
        }
        if (!self || token != m_sequence)
            co_return;
        if (!this->set(std::move(outcome)))
            Q_EMIT this->changed();
    }

    Fetch m_fetch;
    QString m_tag;
    std::uint64_t m_sequence = 0;
    QString m_appliedQuery;
    QString m_requestedQuery;
    QString m_nextPageToken;
    bool m_loadingMore = false;
};

using AlbumsNotifier = PagedCatalogNotifier<Album>;
using ArtistsNotifier = PagedCatalogNotifier<Artist>;

// One record fetched once, when built; it is not fetched again (the screen is opened again instead).
template<typename T>
class FetchedOnce final : public ValueNotifier<AsyncValue<T>> {
public:
    explicit FetchedOnce(std::function<Task<T>()> fetch, QString tag)
        : ValueNotifier<AsyncValue<T>>(AsyncValue<T>::loading())
    {
        spawn(run(std::move(fetch)), std::move(tag));
    }

private:
    Task<> run(std::function<Task<T>()> fetch)
    {
        QPointer<ValueNotifierBase> self(this);
        AsyncValue<T> outcome = AsyncValue<T>::loading();
        try {
            outcome = AsyncValue<T>::data(co_await fetch());
        } catch (...) {
            outcome = AsyncValue<T>::error(failureMessage(std::current_exception()));
        }
        if (self)
            this->set(std::move(outcome));
    }
};

// The catalog state that the browsing screens watch: the three search lists, shared by every
// screen that holds them (the library's albums are the search screen's), and album and artist
// records by id. Each is built on the first ask and disposed when its last holder lets go.
// Holders let go before this object, the repository and the epoch are destroyed.
class CatalogBrowseState {
public:
    CatalogBrowseState(CatalogRepository &repository, ConnectivityRestoredEpoch &epoch);
    CatalogBrowseState(const CatalogBrowseState &) = delete;
    CatalogBrowseState &operator=(const CatalogBrowseState &) = delete;

    std::shared_ptr<SearchNotifier> search();
    std::shared_ptr<AlbumsNotifier> albums();
    std::shared_ptr<ArtistsNotifier> artists();
    std::shared_ptr<FetchedOnce<AlbumDetail>> albumDetail(const QString &albumId);
    std::shared_ptr<FetchedOnce<ArtistDetail>> artistDetail(const QString &artistId);

private:
    CatalogRepository &m_repository;
    ConnectivityRestoredEpoch &m_epoch;
    std::weak_ptr<SearchNotifier> m_search;
    std::weak_ptr<AlbumsNotifier> m_albums;
    std::weak_ptr<ArtistsNotifier> m_artists;
    WatchedFamily<QString, FetchedOnce<AlbumDetail>> m_albumDetails;
    WatchedFamily<QString, FetchedOnce<ArtistDetail>> m_artistDetails;
};

// A channel's playlist loaded for playback, by channel id: one GetChannel per watched id, loaded
// again after the next reconnect when it failed. Holders let go before this object.
class PlaylistDetails {
public:
    PlaylistDetails(PlayerRepository &player, ConnectivityRestoredEpoch &epoch);

    std::shared_ptr<FetchedValue<PlaybackContext>> playlist(const QString &channelId);

private:
    PlayerRepository &m_player;
    ConnectivityRestoredEpoch &m_epoch;
    WatchedFamily<QString, FetchedValue<PlaybackContext>> m_playlists;
};

} // namespace qavi::catalog
