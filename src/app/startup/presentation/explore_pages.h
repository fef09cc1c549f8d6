#pragma once

#include "core/router/presentation/page_factory.h"
#include "features/explore/presentation/explore_services.h"

class QWidget;

namespace qavi {

class DeviceScreens;
class NowPlayingController;
class PlayerRepository;
class SupportLocalActionRunner;

// Builds the page of one of the browsing routes of this area (the explore screen, a keyword page,
// a playlist detail under "/channels" or "/library") for the device of `screens`; null when the
// route is not one of them. Every request of the page goes with that device's credential. The page
// borrows `screens`, which outlive it.
QWidget *explorePageFor(const PageRequest &request, DeviceScreens &screens);

// Playing playlists on a device: contexts from `repository`, plays through the local action gate
// to the now-playing controller. All three are borrowed and outlive the port.
PlaylistPlaybackPort playlistPlaybackThrough(SupportLocalActionRunner &gate, NowPlayingController &controller,
                                             std::shared_ptr<PlayerRepository> repository);

} // namespace qavi
