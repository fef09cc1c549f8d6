#pragma once

// A cache over a temporary application-support folder with a real key vault, for the cache tests.

#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace qavi::test {

inline QByteArray contentKeyOf(const QString &trackId)
{
    QByteArray key = trackId.toUtf8().leftJustified(32, '#', true);
    return key;
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

// A non-empty folder at `path`: renaming or writing a file there fails (as it would for root too).
inline void blockWithFolder(const QString &path)
{
    if (!QDir().mkpath(path + u"/blocker"))
        qFatal("cannot block %s", qPrintable(path));
}

inline void unblock(const QString &path)
{
    QDir(path).removeRecursively();
}

class CacheFixture {
public:
    explicit CacheFixture(qint64 maxBytes = 1000)
    {
        support = dir.filePath(QStringLiteral("support"));
        QDir().mkpath(support);
        vault = ContentKeyVault::create(store, support, time);
        cacheDir = support + u"/audio_cache";
        cache = TrackCacheManager::create(cacheDir, vault, maxBytes);
        await(cache->load());
        changes = std::make_unique<QSignalSpy>(cache.get(), &TrackCacheManager::changed);
    }

    // A staged container of `bytes` bytes, as a downloader leaves it before installation.
    QString stage(const QString &trackId, qint64 bytes, char fill = 'x')
    {
        const QString path = cache->fileFor(trackId) + u".download";
        writeFile(path, QByteArray(bytes, fill));
        return path;
    }

    void install(const QString &trackId, qint64 bytes, bool pinned = false, char fill = 'x')
    {
        await(cache->promote(trackId, contentKeyOf(trackId), QStringLiteral("audio/flac"), stage(trackId, bytes, fill),
                             PromoteOptions(pinned)));
    }

    std::optional<QByteArray> keyOf(const QString &trackId) { return await(vault->get(trackId)); }

    // Regular files left in the cache folder whose names end with `suffix`.
    QStringList filesEndingWith(const QString &suffix) const
    {
        QStringList names;
        for (const QFileInfo &info : QDir(cacheDir).entryInfoList(QDir::Files | QDir::Hidden)) {
            if (info.fileName().endsWith(suffix))
                names << info.fileName();
        }
        return names;
    }

    qint64 changeEvents() const { return changes->size(); }

    QTemporaryDir dir;
    ManualTime time;
    InMemorySecureStore store;
    QString support;
    QString cacheDir;
    std::shared_ptr<ContentKeyVault> vault;
    std::shared_ptr<TrackCacheManager> cache;
    std::unique_ptr<QSignalSpy> changes;
};

} // namespace qavi::test
