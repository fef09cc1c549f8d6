#pragma once

#include "app/startup/presentation/app_shell.h"
#include "core/router/presentation/page_factory.h"

#include <QList>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class DeviceScope;
class DeviceScreens;
class ProcessScope;

// Builds the page of one of a screen area's routes for the device of `screens` (the single
// player's, or a player's of the playback host), reaching that device only through them; null when
// the route is not one of them.
using DevicePageFunction = QWidget *(*)(const PageRequest &request, DeviceScreens &screens);

// The screen areas' page functions, asked in this order for every route the app does not build
// itself.
const QList<DevicePageFunction> &devicePageFunctions();

// The program's screens over the process's services: the pages of every route, and the shell's
// parts of the paired device. Borrows `process`, which outlives both.
struct AppScreens {
    PageFactory pages = placeholderPageFor;
    // The shell's parts of `device`; none: the bare frame.
    std::function<std::optional<AppShellServices>(DeviceScope &device)> shell;
    // The screens' own objects of the current device, when built; null otherwise.
    std::function<DeviceScreens *()> deviceScreens;
};

AppScreens appScreens(ProcessScope &process);

// The pages of appScreens(process).
PageFactory appPages(ProcessScope &process);

} // namespace qavi
