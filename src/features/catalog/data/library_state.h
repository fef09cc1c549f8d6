#pragma once

#include "core/async/async_value.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/channels/domain/browse_records.h"

#include <QMap>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class ChannelsRepository;
class ConnectivityRestoredEpoch;
class DeviceTokenSource;
class RefetchAfterReconnect;

using PlaylistList = std::vector<Playlist>;

// The playlists the device saved, in the service's order. Fetched when built; fetched again on
// invalidate() (a save, an unsave, a refresh), which keeps the current list or failure on show
// until the new outcome arrives; on a change of the device token, which shows loading instead;
// and, after a failure, at the next reconnect.
class LibraryChannels final : public ValueNotifier<AsyncValue<PlaylistList>> {
public:
    // `tokens` may be null: nothing follows the device token.
    LibraryChannels(ChannelsRepository &repository, ConnectivityRestoredEpoch &epoch, DeviceTokenSource *tokens);
    ~LibraryChannels() override;

    void invalidate();
    // Completes when the fetch that it starts has ended (a pull to refresh waits for it).
    Task<> refresh();

private:
    Task<> fetch(bool keepShown);

    ChannelsRepository &m_repository;
    RefetchAfterReconnect *m_refetch;   // child
    std::optional<QString> m_token;
    std::uint64_t m_generation = 0;
};

// The saved flags the user changed, by channel id; an entry stays while the object lives. Each
// change publishes a new map.
class SavedOverrides final : public ValueNotifier<QMap<QString, bool>> {
public:
    void set(const QString &channelId, bool saved);
    // The playlist's flag as every reader shows it: its override, else its own flag.
    bool effectiveSaved(const Playlist &playlist) const;
};

// What a channel picker offers: the library's playlists that still have a name, in order; loading
// and failure follow the library.
class LibraryPickerPlaylists final : public ValueNotifier<AsyncValue<PlaylistList>> {
public:
    explicit LibraryPickerPlaylists(std::shared_ptr<LibraryChannels> library);

private:
    void follow();
    std::shared_ptr<LibraryChannels> m_library;
};

// The library of the paired device: the saved playlists, the optimistic saved flags and the
// save/unsave operation that playlist cards, playlist detail and the library screen share.
class LibraryState {
public:
    LibraryState(ChannelsRepository &repository, ConnectivityRestoredEpoch &epoch, DeviceTokenSource *tokens);
    LibraryState(const LibraryState &) = delete;
    LibraryState &operator=(const LibraryState &) = delete;
    ~LibraryState();

    // Built on the first ask and kept for the life of this object.
    const std::shared_ptr<LibraryChannels> &channels();
    // Built on the first ask, disposed (the overrides forgotten) when the last holder lets go.
    std::shared_ptr<SavedOverrides> savedOverrides();
    // Built on the first ask, disposed when the last holder lets go.
    std::shared_ptr<LibraryPickerPlaylists> pickerPlaylists();

    // Shows the opposite of `currentlySaved` at once, then saves or unsaves. True when the service
    // accepted it (the library is fetched again); false when it failed and the flag was put back.
    Task<bool> toggleChannelSaved(QString channelId, bool currentlySaved);
    // Unsaves a library entry. True on success (the entry shows unsaved and the library is fetched
    // again); false when it failed, with nothing changed.
    Task<bool> unsave(QString channelId);

private:
    ChannelsRepository &m_repository;
    ConnectivityRestoredEpoch &m_epoch;
    DeviceTokenSource *m_tokens;
    std::shared_ptr<LibraryChannels> m_channels;
    std::weak_ptr<SavedOverrides> m_overrides;
    std::weak_ptr<LibraryPickerPlaylists> m_picker;
    // Lets a save that outlives this object see that it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
