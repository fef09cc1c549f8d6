/*
 * Holds the device's saved playlists and the flags the user has just changed, and keeps both in
 * step with the service. LibraryChannels fetches the list and publishes it as loading, data or
 * error; the picker's list is derived from it on each change. LibraryState builds these objects on
 * demand and runs saves and unsaves, writing the flag to the overrides and then invalidating the
 * list. Fetches and saves may finish after their owner is destroyed, so each checks for that
 * before touching members again.
 */
#include "features/catalog/data/library_state.h"

#include "core/async/spawn.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/scope/device_token_source.h"
#include "features/catalog/data/catalog_browse_state.h"
#include "features/channels/domain/channels_repository.h"

#include <QPointer>

namespace qavi {

LibraryChannels::LibraryChannels(ChannelsRepository &repository, ConnectivityRestoredEpoch &epoch,
                                 DeviceTokenSource *tokens)
    : ValueNotifier(AsyncValue<PlaylistList>::loading()),
      m_repository(repository),
      m_refetch(new RefetchAfterReconnect(epoch, [this] { invalidate(); }, this))
{
    if (tokens) {
        // Remembered before subscribing, so that a notification that leaves the token as it was
        // does not start a fetch.
        m_token = tokens->deviceTokenState().token();
        tokens->subscribe(this, [this, tokens] {
            auto token = tokens->deviceTokenState().token();
            if (token == m_token)
                return;
            m_token = std::move(token);
            // Another device's library: nothing of the old list stays on show.
            spawn(fetch(false), QStringLiteral("library.channels"));
        });
    }
    spawn(fetch(false), QStringLiteral("library.channels"));
}

LibraryChannels::~LibraryChannels()
{
    // A QPointer turns null only when the QObject base is destroyed. Raising the number makes a
    // fetch that resumes before then discard its outcome.
    ++m_generation;
}

void LibraryChannels::invalidate()
{
    spawn(fetch(true), QStringLiteral("library.channels"));
}

// Waits for its own fetch only. If a newer one overtakes it, this completes while the list may
// still be loading.
Task<> LibraryChannels::refresh()
{
    co_await fetch(true);
}

Task<> LibraryChannels::fetch(bool keepShown)
{
    using State = AsyncValue<PlaylistList>;
    // Each fetch takes a new number and only the latest may publish. If a token change starts
    // fetch 2 while fetch 1 is waiting, fetch 1 later finds 1 != 2 and drops the old device's
    // list.
    const std::uint64_t generation = ++m_generation;
    if (keepShown) {
        // A shown failure is left untouched; otherwise the current list is copied into the loading
        // state, so it stays visible.
        const PlaylistList *shown = value().valueOrPrevious();
        if (!value().hasError())
            set(State::loading(shown ? std::optional<PlaylistList>(*shown) : std::nullopt));
    } else {
        set(State::loading());
    }
    QPointer<ValueNotifierBase> self(this);
    State outcome = State::loading();
    try {
        outcome = State::data(co_await m_refetch->run(m_repository.listLibraryPlaylists()));
    } catch (...) {
        // The object may already be gone here, so the outcome goes into a local and no member is
        // used.
        outcome = State::error(catalog::failureMessage(std::current_exception()));
    }
    // The pointer has to be tested first, because m_generation can be read only while the object
    // exists.
    if (!self || generation != m_generation)
        co_return;
    set(std::move(outcome));
}

void SavedOverrides::set(const QString &channelId, bool saved)
{
    QMap<QString, bool> copy = value();
    copy.insert(channelId, saved);
    // When the base's set returns false, the signal is emitted by hand, so listeners read the
    // flags again after that call too.
    if (!ValueNotifier::set(std::move(copy)))
        Q_EMIT changed();
}

bool SavedOverrides::effectiveSaved(const Playlist &playlist) const
{
    // An override of false hides a playlist's own saved = true; without an entry the playlist's
    // flag counts.
    return value().value(playlist.id, playlist.saved);
}

LibraryPickerPlaylists::LibraryPickerPlaylists(std::shared_ptr<LibraryChannels> library)
    : ValueNotifier(AsyncValue<PlaylistList>::loading()), m_library(std::move(library))
{
    connect(m_library.get(), &ValueNotifierBase::changed, this, &LibraryPickerPlaylists::follow);
    // The library may have its list already, and the signal reports later changes only, so the
    // current state is taken over at once.
    follow();
}

void LibraryPickerPlaylists::follow()
{
    using State = AsyncValue<PlaylistList>;
    const auto narrowed = [](const PlaylistList &list) {
        PlaylistList named;
        for (const Playlist &playlist : list) {
            if (!playlist.name.isEmpty())
                named.push_back(playlist);
        }
        return named;
    };
    const State &library = m_library->value();
    const PlaylistList *shown = library.valueOrPrevious();
    const std::optional<PlaylistList> previous = shown ? std::optional(narrowed(*shown)) : std::nullopt;
    // Relies on valueOrPrevious() being non-null whenever there is data. A list with no named
    // playlist is still data, just empty.
    if (library.hasData())
        set(State::data(*previous));
    else if (library.hasError())
        set(State::error(library.errorMessage(), previous));
    else
        set(State::loading(previous));
}

LibraryState::LibraryState(ChannelsRepository &repository, ConnectivityRestoredEpoch &epoch, DeviceTokenSource *tokens)
    : m_repository(repository), m_epoch(epoch), m_tokens(tokens)
{
}

LibraryState::~LibraryState()
{
    *m_alive = false;
}

const std::shared_ptr<LibraryChannels> &LibraryState::channels()
{
    if (!m_channels)
        m_channels = std::make_shared<LibraryChannels>(m_repository, m_epoch, m_tokens);
    return m_channels;
}

std::shared_ptr<SavedOverrides> LibraryState::savedOverrides()
{
    if (auto existing = m_overrides.lock())
        return existing;
    // Only a weak reference is kept here, so the caller must hold the result for the flags to
    // last.
    auto made = std::make_shared<SavedOverrides>();
    m_overrides = made;
    return made;
}

std::shared_ptr<LibraryPickerPlaylists> LibraryState::pickerPlaylists()
{
    if (auto existing = m_picker.lock())
        return existing;
    // Asking for the picker also builds the library if needed, which starts its first fetch.
    auto made = std::make_shared<LibraryPickerPlaylists>(channels());
    m_picker = made;
    return made;
}

Task<bool> LibraryState::toggleChannelSaved(QString channelId, bool currentlySaved)
{
    // Held for the whole call, so that the rollback reaches the same overrides.
    const std::shared_ptr<SavedOverrides> overrides = savedOverrides();
    // The flag is shared, so it can still be read after the wait, when this object may be gone.
    const std::shared_ptr<bool> alive = m_alive;
    const bool saved = !currentlySaved;
    overrides->set(channelId, saved);
    try {
        if (saved)
            co_await m_repository.saveChannel(channelId);
        else
            co_await m_repository.unsaveChannel(channelId);
    } catch (...) {
        // Writes the former flag as an override instead of removing the entry, and uses locals
        // only, so it works without this object.
        overrides->set(channelId, currentlySaved);
        co_return false;
    }
    if (*alive)
        channels()->invalidate();
    co_return true;
}

Task<bool> LibraryState::unsave(QString channelId)
{
    const std::shared_ptr<bool> alive = m_alive;
    try {
        co_await m_repository.unsaveChannel(channelId);
    } catch (...) {
        co_return false;
    }
    // The service has accepted the unsave, so the result is true even with nobody left to update.
    if (!*alive)
        co_return true;
    // Unlike the toggle, the flag changes only after success. If nobody holds the overrides, this
    // entry is forgotten at once and the change shows through the new fetch alone.
    savedOverrides()->set(channelId, false);
    channels()->invalidate();
    co_return true;
}

} // namespace qavi
