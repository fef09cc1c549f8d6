#pragma once

// Where the playback host's router sends a location instead, so that navigation always agrees
// with the state of the host: a computer that is not set up, or must be repaired first, shows its
// setup; single mode shows the one selected player; a player that is gone sends the user back to
// the list. Pure functions of a snapshot and a location, so that every case reads as one row of a
// table.

#include "core/async/async_value.h"
#include "features/playback_host/presentation/models/host_view_models.h"

#include <QString>

#include <optional>

namespace qavi {

// The redirect of `location` (a path, with or without a query) for `snapshot`, or none to stay.
// In order, the first that decides wins:
//  1. a location outside "/host" goes to "/host";
//  2. "/host/setup" stays (setup is always reachable);
//  3. a computer not set up, being upgraded, or whose host files or carried-over player need
//     repair goes to "/host/setup";
//  4. an unfinished setup or output routing to repair: multi mode stays (the overview offers the
//     repair), no usage mode goes to "/host/setup", single mode goes on;
//  5. a player that the snapshot does not have goes to "/host";
//  6. single mode without a selected player goes to "/host/setup"; another player's page goes to
//     the selected player's channels;
//  7. a player's settings page gets "presentation=multi" in multi mode and "hostMode=single" in
//     single mode (and loses the other), its other query parameters kept;
//  8. single mode: "/host/settings" opens the selected player's settings, "/host" its channels;
//  9. the bare page of a player opens its channels.
// Rules 5 and 6 leave a player's removal page alone: after a removal the row leaves the snapshot
// while the page still has to confirm it, and the page itself answers for a player that is not
// there.
std::optional<QString> redirectHostLocation(const HostPresentationSnapshot &snapshot, QStringView location);

// The same while the snapshots are obtained asynchronously: with a snapshot, as above; after a
// failure, every location but "/host" (which shows the failure) goes to "/host"; while loading,
// `lastPublished` (the port's most recent snapshot) decides.
std::optional<QString> redirectHostLocation(const AsyncValue<HostPresentationSnapshot> &snapshots,
                                            QStringView location, const HostPresentationSnapshot &lastPublished);

} // namespace qavi
