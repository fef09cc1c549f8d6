/*
 * Reads a container header between two key lookups and returns it only if both gave the same key.
 * A changed key leads to another pass, while a missing key or a failed header read ends the loop
 * at once by exception.
 */
#include "features/player/data/audio/installed_container_generation.h"

#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_source_resolver.h"
#include "features/player/data/cache/content_key_vault.h"

namespace qavi {

namespace {

constexpr int kAttempts = 3;

QByteArray requireKey(const ContentKeyLookup &lookup, const QString &trackId)
{
    if (!lookup.key)
        throw SharedContentKeyUnavailableException(trackId, lookup.degraded);
    return *lookup.key;
}

} // namespace

// Both parameters are taken by value so that the coroutine frame owns the id and the callbacks
// across each suspension.
Task<InstalledContainerGeneration> openInstalledContainerGeneration(QString trackId, InstalledContainerAccess access)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const QByteArray before = requireKey(co_await access.lookupKey(), trackId);
        const ChunkContainerHeader header = access.readHeader();
        const QByteArray after = requireKey(co_await access.lookupKey(), trackId);
        if (before == after)
            co_return InstalledContainerGeneration{header, after};
    }
    throw StateError(u"cache entry for " + trackId + u" kept changing while reading");
}

} // namespace qavi
