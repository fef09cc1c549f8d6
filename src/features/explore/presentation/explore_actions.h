#pragma once

#include "features/explore/presentation/explore_services.h"

class QWidget;

namespace qavi {

// Plays a playlist known only by its card: loads its playback context, then plays it from its first
// track through the local action gate. A failure is logged ("explore.play") and reported below the
// screen of `anchor`; nothing is retried.
void playPlaylistNow(const ExploreServices &services, QWidget *anchor, const Playlist &playlist);

// Opens the schedule entry sheet for `playlist`; unexpected failures are logged ("explore.schedule")
// and reported below the screen of `anchor`.
void addPlaylistToSchedule(const ExploreServices &services, QWidget *anchor, const QString &deviceId,
                           const Playlist &playlist, std::optional<int> startMinute, std::optional<int> endMinute);

// The device id that "Add to schedule" needs, or none when the control is not offered.
std::optional<QString> scheduleDeviceIdOf(const ExploreServices &services);

// Navigation of the browsing screens; nothing without a router.
void pushPlaylistDetail(const ExploreServices &services, const QString &channelId);
void goToKeywordPage(const ExploreServices &services, BrowseDimension dimension, const QString &key);
void goToSearch(const ExploreServices &services);
// Back when the router can go back, else the explore screen.
void backToExplore(const ExploreServices &services);

// Flips a playlist's saved flag and reports a failure below the screen of `anchor`.
void toggleSaved(const ExploreServices &services, QWidget *anchor, const QString &channelId, bool saved);
// The saved flag a toggle shows: the override, else the playlist's own flag.
bool effectiveSaved(const ExploreServices &services, const Playlist &playlist);

} // namespace qavi
