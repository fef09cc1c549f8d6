#pragma once

#include "core/async/task.h"
#include "core/utils/argument_error.h"
#include "features/player/domain/playback_context.h"

#include <optional>

namespace qavi {

class ApiTransport;

// A channel that the service lists without any track.
class ChannelHasNoTracks : public StateError {
public:
    explicit ChannelHasNoTracks(const QString &channelId) : StateError(u"channel " + channelId + u" has no tracks") {}
};

// Loads channels as playback contexts. No time limit at this level.
class ChannelPlaybackDatasource {
public:
    // Borrows the channel service's transport, which outlives this object.
    explicit ChannelPlaybackDatasource(ApiTransport &channelTransport) : m_transport(channelTransport) {}

    // The channel with its tracks (each id once, at its first position); ids come from the answer.
    Task<PlaybackContext> fetchContext(QString channelId);
    // The first channel the service lists; "no channels available for playback" when none.
    Task<PlaybackContext> fetchActiveContext();

private:
    ApiTransport &m_transport;
};

// What the player plays from the service: a named channel, or the service's current one.
class PlayerRepository {
public:
    virtual ~PlayerRepository() = default;
    // Without a channel id (absent, not merely empty) the service's current channel.
    virtual Task<PlaybackContext> loadContext(std::optional<QString> channelId) = 0;
};

class PlayerRepositoryImpl final : public PlayerRepository {
public:
    explicit PlayerRepositoryImpl(ChannelPlaybackDatasource &channels) : m_channels(channels) {}
    Task<PlaybackContext> loadContext(std::optional<QString> channelId) override;

private:
    ChannelPlaybackDatasource &m_channels;
};

} // namespace qavi
