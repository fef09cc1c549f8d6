#pragma once

// What the audio cache may hold and why it refuses a track: the capacity choices and the
// admission failures that stop an installation.

#include <QString>

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>

namespace qavi {

struct FileError;

// The cache size the user chose. Stored as its storage key.
enum class CacheCapacity { mib512, gib1, gib2, gib5, gib10 };

inline constexpr std::array<CacheCapacity, 5> kAllCacheCapacities{
    CacheCapacity::mib512, CacheCapacity::gib1, CacheCapacity::gib2, CacheCapacity::gib5, CacheCapacity::gib10};
inline constexpr CacheCapacity kDefaultCacheCapacity = CacheCapacity::gib2;

// The capacity in bytes (a MiB is 1,048,576 bytes, a GiB 1,073,741,824).
qint64 cacheCapacityBytes(CacheCapacity capacity);
// "512mib", "1gib", "2gib", "5gib", "10gib".
QString cacheCapacityStorageKey(CacheCapacity capacity);
// The capacity whose storage key equals `key`; the default for anything else, absent included.
CacheCapacity cacheCapacityFromStorage(const std::optional<QString> &key);

// Base of the failures that refuse a track's admission into the cache.
class CacheAdmissionException : public std::exception {
public:
    const QString &trackId() const { return m_trackId; }
    const char *what() const noexcept override { return m_text.constData(); }
    QString text() const { return QString::fromUtf8(m_text); }

protected:
    CacheAdmissionException(QString trackId, const QString &text);

private:
    QString m_trackId;
    QByteArray m_text;
};

// The container alone is larger than the whole capacity.
class CacheEntryTooLargeException : public CacheAdmissionException {
public:
    CacheEntryTooLargeException(QString trackId, qint64 bytes, qint64 maxBytes);
    qint64 bytes() const { return m_bytes; }
    qint64 maxBytes() const { return m_maxBytes; }

private:
    qint64 m_bytes;
    qint64 m_maxBytes;
};

// Even after evicting every eligible entry the container would not fit.
class CacheCapacityExceededException : public CacheAdmissionException {
public:
    CacheCapacityExceededException(QString trackId, qint64 bytes, qint64 excessBytes);
    qint64 bytes() const { return m_bytes; }
    qint64 excessBytes() const { return m_excessBytes; }

private:
    qint64 m_bytes;
    qint64 m_excessBytes;
};

// The device ran out of space while a track was written or installed. `cause` is the file
// system error that said so.
class CacheStorageExhaustedException : public CacheAdmissionException {
public:
    CacheStorageExhaustedException(QString trackId, std::exception_ptr cause);
    const std::exception_ptr &cause() const { return m_cause; }

private:
    std::exception_ptr m_cause;
};

// Tells file system errors that mean "the device is full" (no space left, disk quota exceeded)
// from every other failure.
class DeviceStorageExhaustion {
public:
    static bool describes(const FileError &error);
    static bool describes(const std::exception_ptr &error);
    // A CacheStorageExhaustedException for an error that describes() accepts; the error unchanged
    // otherwise.
    static std::exception_ptr normalize(const std::exception_ptr &error, const QString &trackId);
};

} // namespace qavi
