/*
 * Keeps the playlists offered to pickers in an observable value fed by asynchronous fetches, next
 * to an in-memory map of saved flags per channel. The first request for the playlists, or an
 * invalidation, raises the generation number and starts a fetch that carries it; a fetch whose
 * number is no longer the latest publishes neither its list nor its error. The flags are
 * independent of the fetches and survive an invalidation.
 */
#include "features/schedule/data/repository_channel_library.h"

#include "core/async/spawn.h"
#include "features/channels/domain/channels_repository.h"

namespace qavi {

RepositoryChannelLibrary::RepositoryChannelLibrary(ChannelsRepository &repository) : m_repository(repository) {}

RepositoryChannelLibrary::~RepositoryChannelLibrary() = default;

const ValueNotifier<ScheduleChannelLibrary::Playlists> &RepositoryChannelLibrary::pickerPlaylists()
{
    if (!m_started)
        invalidate();
    return m_playlists;
}

void RepositoryChannelLibrary::invalidate()
{
    m_started = true;
    const std::uint64_t generation = ++m_generation;
    const std::vector<Playlist> *previous = m_playlists.value().valueOrPrevious();
    // The last list is carried into the loading state, so watchers still have it while the new
    // fetch runs.
    m_playlists.set(Playlists::loading(previous ? std::optional(*previous) : std::nullopt));
    spawn(fetch(generation), QStringLiteral("schedule.library"));
}

Task<> RepositoryChannelLibrary::fetch(std::uint64_t generation)
{
    std::weak_ptr<int> alive = m_alive;
    QString failure;
    try {
        std::vector<Playlist> library = co_await m_repository.listLibraryPlaylists();
        // Expiry is tested first: once this object is gone, reading m_generation would touch freed
        // memory.
        if (alive.expired() || generation != m_generation)
            co_return;
        m_playlists.set(Playlists::data(offeredToPickers(library)));
        co_return;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (alive.expired() || generation != m_generation)
        co_return;
    m_playlists.set(Playlists::error(failure));
}

std::optional<bool> RepositoryChannelLibrary::savedOverride(const QString &channelId) const
{
    const auto found = m_overrides.constFind(channelId);
    if (found == m_overrides.cend())
        return std::nullopt;
    return *found;
}

void RepositoryChannelLibrary::setSavedOverride(const QString &channelId, bool saved)
{
    m_overrides.insert(channelId, saved);
}

std::vector<Playlist> RepositoryChannelLibrary::offeredToPickers(const std::vector<Playlist> &library)
{
    std::vector<Playlist> offered;
    for (const Playlist &playlist : library) {
        if (!playlist.name.isEmpty())
            offered.push_back(playlist);
    }
    return offered;
}

} // namespace qavi
