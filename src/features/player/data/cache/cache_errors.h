#pragma once

// Failures of the encrypted container format, the content key vault and the cache's maintenance.
// Each has a fixed text (what()); callers tell them apart by type.

#include "features/player/data/audio/audio_source_cancellation.h"

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace qavi {

// A container or key file whose bytes do not follow the format ("encrypted cache: bad magic", …).
class EncryptedContainerFormatError : public std::runtime_error {
public:
    explicit EncryptedContainerFormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// A sealed chunk whose tag does not verify: wrong key, damaged or moved bytes, a short read.
class ChunkAuthenticationError : public std::runtime_error {
public:
    ChunkAuthenticationError() : std::runtime_error("AES-256-GCM authentication failed") {}
};

// A container whose length on disk differs from what its header implies.
class EncryptedContainerLengthException : public std::runtime_error {
public:
    EncryptedContainerLengthException(qint64 expected, qint64 actual)
        : std::runtime_error("EncryptedContainerLengthException"), m_expected(expected), m_actual(actual)
    {
    }
    qint64 expected() const { return m_expected; }
    qint64 actual() const { return m_actual; }

private:
    qint64 m_expected;
    qint64 m_actual;
};

// Writing a container stopped because its abort check answered yes.
class EncryptedContainerWriteAborted : public std::runtime_error, public AudioSourceCancellation {
public:
    EncryptedContainerWriteAborted() : std::runtime_error("EncryptedContainerWriteAborted") {}
};

// The secure store could not be used, so keys cannot be written.
class ContentKeyVaultUnavailableException : public std::runtime_error {
public:
    ContentKeyVaultUnavailableException()
        : std::runtime_error(
              "ContentKeyVaultUnavailableException: the secure store is unavailable, so content keys cannot be written")
    {
    }
};

// The vault's stored state cannot be shown to be complete and readable.
class ContentKeyVaultUnverifiableException : public std::runtime_error {
public:
    ContentKeyVaultUnverifiableException()
        : std::runtime_error("ContentKeyVaultUnverifiableException: content-key state cannot be verified")
    {
    }
};

// A purge was asked for while tracks are still protected by open leases.
class CacheProtectionLeakException : public std::runtime_error {
public:
    explicit CacheProtectionLeakException(QStringList trackIds)
        : std::runtime_error(
              QString(u"CacheProtectionLeakException: active protection leases remain for " + trackIds.join(u", "))
                  .toStdString()),
          m_trackIds(std::move(trackIds))
    {
    }
    const QStringList &trackIds() const { return m_trackIds; }

private:
    QStringList m_trackIds;
};

} // namespace qavi
