#pragma once

#include "features/player/data/audio/audio_source.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/cache/chunk_container_header.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

namespace qavi {

// A cached track as a byte-range source: each read decrypts only the container chunks that cover
// the requested plaintext range. Every reader opens the container with a handle of its own and
// validates its header first; failures are recorded as evidence on the source's binding and
// returned to the player as read errors.
class EncryptedFileAudioSource final : public ByteRangeSource {
public:
    // `header` is the container's header as the resolver read it; its plaintext length is the
    // source's length.
    EncryptedFileAudioSource(QString containerPath, QByteArray contentKey, QString contentType,
                             ChunkContainerHeader header, std::shared_ptr<AudioSourceBinding> binding);

    qint64 length() const override { return m_header.plaintextLength; }
    QString contentType() const override { return m_contentType; }
    std::unique_ptr<ByteRangeReader> openReader() override;

    const QString &containerPath() const { return m_containerPath; }
    // How many chunks the readers of this source decrypted so far (a measure of their reading).
    qint64 chunksDecrypted() const { return m_decryptions->load(std::memory_order_relaxed); }

private:
    class Reader;

    const QString m_containerPath;
    const QByteArray m_contentKey;
    const QString m_contentType;
    const ChunkContainerHeader m_header;
    // Shared with the prepared-source lease and the engine, which read the evidence.
    const std::shared_ptr<AudioSourceBinding> m_binding;
    const std::shared_ptr<std::atomic<qint64>> m_decryptions = std::make_shared<std::atomic<qint64>>(0);
};

} // namespace qavi
