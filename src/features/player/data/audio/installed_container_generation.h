#pragma once

// Pairs an installed container's header with the content key it was written with. Another
// transfer may re-install the track while we look, so the key is fetched before and after the
// header is read and only a pair seen under one unchanged key is trusted.

#include "core/async/task.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace qavi {

struct ContentKeyLookup;

struct InstalledContainerGeneration {
    ChunkContainerHeader header;
    QByteArray contentKey;
};

struct InstalledContainerAccess {
    // The vault's key for the track (and whether the vault is degraded).
    std::function<Task<ContentKeyLookup>()> lookupKey;
    // Opens the installed container, reads its header and closes it again.
    std::function<ChunkContainerHeader()> readHeader;
};

// Up to three attempts. No key fails with SharedContentKeyUnavailableException; a header that
// cannot be read propagates; a key that changed on every attempt fails with a StateError
// "cache entry for <id> kept changing while reading".
Task<InstalledContainerGeneration> openInstalledContainerGeneration(QString trackId, InstalledContainerAccess access);

} // namespace qavi
