/*
 * Maps capacity choices to bytes and storage keys, and builds the failures that refuse a track.
 * Keys are read back by comparing them with what the writing function returns, so the two
 * directions cannot drift apart. For storage errors, describes() picks out those that mean a full
 * device and normalize() wraps them with the track id, keeping the original as the cause.
 */
#include "features/player/domain/cache_policy.h"

#include "core/logging/app_logger.h"
#include "core/storage/file_error.h"

namespace qavi {

qint64 cacheCapacityBytes(CacheCapacity capacity)
{
    // The arithmetic is 64-bit from the first factor: 10 GiB is 10,737,418,240 bytes, too many for
    // a 32-bit int.
    constexpr qint64 kMiB = 1024LL * 1024;
    constexpr qint64 kGiB = 1024LL * kMiB;
    switch (capacity) {
    case CacheCapacity::mib512:
        return 512 * kMiB;
    case CacheCapacity::gib1:
        return kGiB;
    case CacheCapacity::gib2:
        return 2 * kGiB;
    case CacheCapacity::gib5:
        return 5 * kGiB;
    case CacheCapacity::gib10:
        return 10 * kGiB;
    }
    // Matches kDefaultCacheCapacity, as does the "2gib" fallback of the storage key; change all
    // three together.
    return 2 * kGiB;
}

QString cacheCapacityStorageKey(CacheCapacity capacity)
{
    switch (capacity) {
    case CacheCapacity::mib512:
        return QStringLiteral("512mib");
    case CacheCapacity::gib1:
        return QStringLiteral("1gib");
    case CacheCapacity::gib2:
        return QStringLiteral("2gib");
    case CacheCapacity::gib5:
        return QStringLiteral("5gib");
    case CacheCapacity::gib10:
        return QStringLiteral("10gib");
    }
    return QStringLiteral("2gib");
}

CacheCapacity cacheCapacityFromStorage(const std::optional<QString> &key)
{
    if (key) {
        // A capacity missing from kAllCacheCapacities could be stored but would come back as the
        // default.
        for (const CacheCapacity capacity : kAllCacheCapacities) {
            if (cacheCapacityStorageKey(capacity) == *key)
                return capacity;
        }
    }
    return kDefaultCacheCapacity;
}

// The text is kept as UTF-8 bytes because what() returns a pointer into them, which must last as
// long as the exception.
CacheAdmissionException::CacheAdmissionException(QString trackId, const QString &text)
    : m_trackId(std::move(trackId)), m_text(text.toUtf8())
{
}

// The id is copied to the base, not moved: the text built in the same call reads it too, and the
// order of arguments is unspecified.
CacheEntryTooLargeException::CacheEntryTooLargeException(QString trackId, qint64 bytes, qint64 maxBytes)
    : CacheAdmissionException(trackId, u"CacheEntryTooLargeException: " + trackId + u" needs " +
                                           QString::number(bytes) + u" bytes but the configured capacity is " +
                                           QString::number(maxBytes)),
      m_bytes(bytes), m_maxBytes(maxBytes)
{
}

CacheCapacityExceededException::CacheCapacityExceededException(QString trackId, qint64 bytes, qint64 excessBytes)
    : CacheAdmissionException(trackId, u"CacheCapacityExceededException: " + trackId + u" needs " +
                                           QString::number(bytes) +
                                           u" bytes but evicting all eligible entries still leaves " +
                                           QString::number(excessBytes) + u" over the cap"),
      m_bytes(bytes), m_excessBytes(excessBytes)
{
}

// The base is initialized first, so the text has read `cause` before m_cause takes it over.
CacheStorageExhaustedException::CacheStorageExhaustedException(QString trackId, std::exception_ptr cause)
    : CacheAdmissionException(trackId, u"CacheStorageExhaustedException: device out of space while caching " +
                                           trackId + u" (" + describeException(cause) + u")"),
      m_cause(std::move(cause))
{
}

bool DeviceStorageExhaustion::describes(const FileError &error)
{
    return error.isStorageFull();
}

bool DeviceStorageExhaustion::describes(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        // An exception pointer shows its type only when rethrown. A CacheStorageExhaustedException
        // is no FileErrorException, so an already normalized error is not wrapped twice.
        std::rethrow_exception(error);
    } catch (const FileErrorException &fileError) {
        return describes(fileError.error());
    } catch (...) {
        return false;
    }
}

std::exception_ptr DeviceStorageExhaustion::normalize(const std::exception_ptr &error, const QString &trackId)
{
    // Null is not accepted either and comes back as null.
    if (!describes(error))
        return error;
    return std::make_exception_ptr(CacheStorageExhaustedException(trackId, error));
}

} // namespace qavi
