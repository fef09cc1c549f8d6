#pragma once

#include "features/player/domain/now_playing.h"
#include "features/player/domain/player_volume.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace qavi {

class NowPlayingController;
class SupportLocalActionRunner;
class VolumeController;

// The now-playing controller and the volume as the player's screens watch and drive them. It
// keeps no playback state of its own. Every local playback action goes through the local action
// gate and is not awaited; its effect comes back through the watched state. Only the retry of a
// failed first load goes to the controller directly.
class PlayerUiModel : public QObject {
    Q_OBJECT
public:
    enum class Phase { loading, failed, settled };

    // Borrows all three, which outlive the model (they belong to the device scope).
    PlayerUiModel(NowPlayingController &nowPlaying, SupportLocalActionRunner &gate, VolumeController &volume,
                  QObject *parent = nullptr);

    Phase phase() const;
    // The state only while it is settled.
    const std::optional<NowPlaying> &settled() const;
    const PlayerQueueView &queue() const;
    PlayerPlaybackOptions options() const;
    PlayerVolume volume() const;
    bool isAudible() const;
    bool isReady() const;

    // Through the gate.
    void togglePlay();
    void next();
    void previous();
    // The position at `fraction` of the current duration; ignored unless the track is ready.
    void seekToFraction(double fraction);
    void jumpToTrack(const QString &trackId);
    void toggleShuffle();
    void toggleLoopMode();
    void toggleMute();
    void setVolumeLevel(double level);
    void commitVolume();

    // Reloads the selection after a failed first load; the model shows loading meanwhile.
    void retryLoad();
    // Tells the model that the controller's first build ended (a failure shows only then).
    void noteBuildEnded();

Q_SIGNALS:
    // The now-playing state, the queue or the playback options changed.
    void changed();
    void volumeChanged();

private:
    using Action = std::function<void(NowPlayingController &, VolumeController &)>;
    void runGated(Action action, const char *what);

    NowPlayingController &m_nowPlaying;
    SupportLocalActionRunner &m_gate;
    VolumeController &m_volume;
    bool m_reloading = false;
};

} // namespace qavi
