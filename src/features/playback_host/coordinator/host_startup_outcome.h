#pragma once

// How the host's start-up (or its last recovery or setup commit) ended, and what the loaders that
// recovery runs give back.

#include "features/playback_host/domain/host_records.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace qavi {

// A committed manifest with its descriptors, fixed once loaded.
struct HostManifestLoaded {
    HostManifest manifest;
    std::vector<DeviceRuntimeDescriptor> descriptors;
};

// The manifest on disk cannot be used; recovery must rebuild it.
struct HostStartupManifestRecovery {
    std::int64_t highestGeneration = 0;
};
struct HostStartupUpgradeRequired {};
struct HostStartupUpgradeResuming {};
struct HostStartupUnconfigured {
    std::optional<std::int64_t> highestGeneration;
};
struct HostStartupReady {
    HostManifestLoaded loaded;
};
using HostStartupOutcome = std::variant<HostStartupUnconfigured, HostStartupManifestRecovery, HostStartupUpgradeRequired,
                                        HostStartupUpgradeResuming, HostStartupReady>;

// The manifest rebuild loader's answer: the account is signed out (with the highest manifest
// generation found), or the manifest was rebuilt.
struct HostRebuildSignedOut {
    std::int64_t highestGeneration = 0;
};
struct HostRebuildRebuilt {
    HostManifestLoaded loaded;
};
using HostManifestRebuild = std::variant<HostRebuildSignedOut, HostRebuildRebuilt>;

} // namespace qavi
