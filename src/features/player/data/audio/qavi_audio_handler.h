#pragma once

#include "features/player/data/audio/device_media_session.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace qavi {

class BoundDeviceMediaSession;

// The controls the system offers for the current state.
enum class MediaControl { skipToPrevious, play, pause, skipToNext };

// What the system is shown of the playback state.
struct PublishedPlaybackState {
    std::vector<MediaControl> controls{MediaControl::skipToPrevious, MediaControl::play, MediaControl::skipToNext};
    bool seekAction = false;
    MediaProcessingState processingState = MediaProcessingState::idle;
    bool playing = false;
    Duration updatePosition{0};
    Duration bufferedPosition{0};
    // Nothing until a device's player says what it can act on.
    MediaActionAvailability actions;

    bool operator==(const PublishedPlaybackState &) const = default;
};

// The process's media-session handler: one binding per device id; only the selected device's
// binding publishes to the system and receives its commands. Lives for the whole process.
class QaviAudioHandler : public QObject {
    Q_OBJECT
public:
    explicit QaviAudioHandler(QObject *parent = nullptr);
    ~QaviAudioHandler() override;

    // Throws ArgumentError for an empty id, StateError "A media session is already bound for
    // Device <id>" when a binding for the id exists.
    std::shared_ptr<DeviceMediaSession> bind(const QString &deviceId);
    // The id need not be bound; none clears the selection. Throws ArgumentError for an empty id.
    void selectDevice(const std::optional<QString> &deviceId);
    const std::optional<QString> &selectedDeviceId() const { return m_selectedDeviceId; }

    const PublishedPlaybackState &playbackState() const { return m_playbackState; }
    const std::optional<MediaItem> &mediaItem() const { return m_mediaItem; }

    // Commands from the system.
    void play();
    void pause();
    void stop();
    void skipToNext();
    void skipToPrevious();
    Task<> seek(Duration position);

Q_SIGNALS:
    void playbackStateChanged();
    void mediaItemChanged();

private:
    friend class BoundDeviceMediaSession;
    bool isSelected(const BoundDeviceMediaSession *binding) const;
    BoundDeviceMediaSession *selectedBinding() const;
    void emitAction(PlayerMediaAction action);
    void publishItem(const MediaItem &item);
    void publishTransport(const MediaTransport &transport);
    void publishActions(const MediaActionAvailability &actions);
    void forget(const QString &deviceId, const BoundDeviceMediaSession *binding);

    // Shared with the engine that publishes through each binding; the map only finds them.
    std::map<QString, std::weak_ptr<BoundDeviceMediaSession>> m_bindings;
    std::optional<QString> m_selectedDeviceId;
    PublishedPlaybackState m_playbackState;
    std::optional<MediaItem> m_mediaItem;
};

} // namespace qavi
