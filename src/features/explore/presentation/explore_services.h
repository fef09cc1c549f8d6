#pragma once

#include "core/async/task.h"
#include "features/channels/domain/browse_records.h"
#include "features/player/domain/playback_context.h"
#include "l10n/app_localizations.h"

#include <QObject>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <optional>

class QWidget;

namespace qavi {

class AppRouter;
class BrowseState;
class Clock;
class ConnectivityRestoredEpoch;
class CoverImageLoader;
class ScopedAppLogger;
class TrackDownloadStates;

// Playing a channel's playlist: load its playback context (one channel call), and hand a context to
// the player through the local action gate. The callers do not catch failures of `play` and
// `playShuffled`; `loadContext` fails for a channel without tracks.
struct PlaylistPlaybackPort {
    std::function<Task<PlaybackContext>(QString channelId)> loadContext;
    std::function<Task<>(PlaybackContext context, int startIndex)> play;
    std::function<Task<>(PlaybackContext context)> playShuffled;
};

// The saved flags of channels as the library keeps them: an optimistic override per channel id,
// and the toggle that sets it at once, calls the service, and reverts it when the call fails.
class PlaylistSavingPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The override of one channel, none when there is none.
    virtual std::optional<bool> savedOverride(const QString &channelId) const = 0;
    // Saves (or unsaves, when `saved`); true on success.
    virtual Task<bool> toggle(QString channelId, bool saved) = 0;

Q_SIGNALS:
    // Some override changed.
    void overridesChanged();
};

// Adding a playlist to the device's schedule: the device id when one is known, and the flow that
// opens the schedule entry sheet (it reports its own failures; unexpected errors are passed on).
struct ScheduleActionsPort {
    std::function<std::optional<QString>()> deviceId;
    std::function<Task<>(QWidget *anchor, QString deviceId, Playlist playlist, std::optional<int> startMinute,
                         std::optional<int> endMinute)>
        addChannel;
};

// What the explore screen, the keyword pages and the playlist detail need. Borrowed objects outlive
// the pages built with it.
struct ExploreServices {
    BrowseState &browse;
    ConnectivityRestoredEpoch &epoch;
    const Clock &clock;
    AppLocalizations l10n;
    // Null: nothing navigates.
    AppRouter *router = nullptr;
    // Null: covers show their gradients only.
    CoverImageLoader *covers = nullptr;
    // Null: failures of user actions are shown, not logged.
    const ScopedAppLogger *logger = nullptr;
    QTimeZone zone = QTimeZone::systemTimeZone();
    PlaylistPlaybackPort playback = {};
    // Null: no save toggles and no save menu.
    PlaylistSavingPort *saving = nullptr;
    ScheduleActionsPort schedule = {};
    // The explore screen's section of radio stations; none: the section is left out.
    std::function<QWidget *(QWidget *parent)> stationSection = {};
    // The download control of a whole playlist, and the download states of the track rows, owned
    // by `owner` (none: no download control).
    std::function<QWidget *(const PlaybackContext &context, QWidget *parent)> playlistDownloadButton = {};
    std::function<TrackDownloadStates *(QObject *owner)> trackDownloads = {};
};

} // namespace qavi
