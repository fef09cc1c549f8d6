#pragma once

#include "core/async/task.h"
#include "features/schedule/domain/schedule_channel_library.h"

#include <QHash>

#include <cstdint>
#include <memory>

namespace qavi {

class ChannelsRepository;

// The library over the channels repository's library listing: fetched when first watched and on
// every invalidate(); an answer that a newer fetch replaced is dropped.
class RepositoryChannelLibrary final : public ScheduleChannelLibrary {
public:
    explicit RepositoryChannelLibrary(ChannelsRepository &repository);
    ~RepositoryChannelLibrary() override;

    const ValueNotifier<Playlists> &pickerPlaylists() override;
    void invalidate() override;
    std::optional<bool> savedOverride(const QString &channelId) const override;
    void setSavedOverride(const QString &channelId, bool saved) override;

    // Library playlists as the picker offers them: those with a non-empty name, in order.
    static std::vector<Playlist> offeredToPickers(const std::vector<Playlist> &library);

private:
    Task<> fetch(std::uint64_t generation);

    ChannelsRepository &m_repository;
    ValueNotifier<Playlists> m_playlists{Playlists::loading()};
    QHash<QString, bool> m_overrides;
    bool m_started = false;
    std::uint64_t m_generation = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace qavi
