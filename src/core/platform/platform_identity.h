#pragma once

// The platform texts of this build. Nothing else in the code base spells them.

namespace qavi::platform {

// Wire and manifest identifier of the platform.
inline constexpr char kPlatformId[] = "linux";
// Human name of the platform.
inline constexpr char kPlatformName[] = "Linux";
// Client name sent to the service.
inline constexpr char kClientName[] = "QAVI Player (linux)";
// The application version (the project's version).
inline constexpr char kAppVersion[] = QAVI_APP_VERSION;
// The application's title.
inline constexpr char kAppTitle[] = "Qavi BGM";

} // namespace qavi::platform
