#include "features/player/data/audio/encrypted_file_audio_source.h"

#include "core/storage/file_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace qavi {

namespace {

AudioSourceFailureEvidence evidenceFor(AudioFailureStage stage, AudioFailureCause cause, AudioByteDomain domain,
                                       std::exception_ptr error)
{
    AudioSourceFailureEvidence evidence;
    evidence.stage = stage;
    evidence.cause = cause;
    evidence.byteDomain = domain;
    evidence.error = std::move(error);
    return evidence;
}

} // namespace

// Runs on a streaming thread. The container is opened (and its header checked) on the first read,
// so a file that vanished or changed since the resolver looked is reported as the read's error.
class EncryptedFileAudioSource::Reader final : public ByteRangeReader {
public:
    explicit Reader(const EncryptedFileAudioSource &source)
        : m_path(source.m_containerPath), m_key(source.m_contentKey), m_header(source.m_header),
          m_binding(source.m_binding)
    {
    }

    ByteRangeReadResult read(qint64 offset, qint64 length) override
    {
        std::lock_guard lock(m_mutex);
        if (m_aborted)
            return ByteRangeReadError{offset, QStringLiteral("the reader was closed"), nullptr};
        if (!m_file) {
            try {
                auto file = ContainerFile::openForReading(m_path);
                m_header.validatePhysicalLength(file.size());
                m_file.emplace(std::move(file));
            } catch (const EncryptedContainerLengthException &error) {
                AudioSourceFailureEvidence evidence = evidenceFor(AudioFailureStage::container,
                                                                  AudioFailureCause::integrity,
                                                                  AudioByteDomain::container, std::current_exception());
                evidence.expectedBytes = error.expected();
                evidence.receivedBytes = error.actual();
                return fail(offset, std::move(evidence));
            } catch (const FileErrorException &) {
                return fail(offset, evidenceFor(AudioFailureStage::read, AudioFailureCause::unknown,
                                                AudioByteDomain::container, std::current_exception()));
            } catch (const std::exception &) {
                return fail(offset, evidenceFor(AudioFailureStage::read, AudioFailureCause::integrity,
                                                AudioByteDomain::container, std::current_exception()));
            }
        }
        try {
            return readPlaintext(offset, length);
        } catch (const FileErrorException &) {
            AudioSourceFailureEvidence evidence = evidenceFor(AudioFailureStage::read, AudioFailureCause::unknown,
                                                              AudioByteDomain::plaintextRange,
                                                              std::current_exception());
            evidence.rangeStart = offset;
            evidence.rangeEndExclusive = offset + length;
            return fail(offset, std::move(evidence));
        } catch (const std::exception &) {
            AudioSourceFailureEvidence evidence = evidenceFor(AudioFailureStage::read, AudioFailureCause::integrity,
                                                              AudioByteDomain::plaintextRange,
                                                              std::current_exception());
            evidence.rangeStart = offset;
            evidence.rangeEndExclusive = offset + length;
            return fail(offset, std::move(evidence));
        }
    }

    void abort() override
    {
        // A read in progress finishes its (bounded, local) decryption; later reads are refused.
        std::lock_guard lock(m_mutex);
        m_aborted = true;
        m_file.reset();
    }

private:
    // Whole chunks are decrypted and the last one is kept: reads are not aligned with chunks, so
    // most of them end inside the chunk the next one starts in.
    QByteArray readPlaintext(qint64 offset, qint64 length)
    {
        const qint64 total = m_header.plaintextLength;
        const qint64 end = std::min(offset + std::max<qint64>(length, 0), total);
        QByteArray out;
        if (offset >= end)
            return out;
        out.reserve(end - offset);
        for (qint64 p = offset; p < end;) {
            const qint64 index = p / m_header.chunkSize;
            const qint64 chunkStart = index * m_header.chunkSize;
            const QByteArray &plain = chunk(index);
            const qint64 from = p - chunkStart;
            const qint64 until = std::min<qint64>(plain.size(), end - chunkStart);
            if (from >= until)
                break;
            out.append(plain.constData() + from, until - from);
            p = chunkStart + until;
        }
        return out;
    }

    const QByteArray &chunk(qint64 index)
    {
        if (m_lastChunkIndex != index) {
            const ContainerFile &file = *m_file;
            const qint64 start = index * m_header.chunkSize;
            const qint64 count = std::min(m_header.chunkSize, m_header.plaintextLength - start);
            m_lastChunkIndex = -1;
            m_lastChunk = m_codec.decryptRangeBlocking(m_header, m_key, count, start, [&file](qint64 at, qint64 n) {
                return file.readAt(at, n);
            });
            m_lastChunkIndex = index;
        }
        return m_lastChunk;
    }

    ByteRangeReadResult fail(qint64 offset, AudioSourceFailureEvidence evidence)
    {
        std::exception_ptr error = evidence.error;
        QString message = QStringLiteral("the cached track could not be read");
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &caught) {
            message = QString::fromUtf8(caught.what());
        } catch (...) {
        }
        m_binding->record(std::move(evidence));
        return ByteRangeReadError{offset, message, error};
    }

    const QString m_path;
    const QByteArray m_key;
    const ChunkContainerHeader m_header;
    const std::shared_ptr<AudioSourceBinding> m_binding;
    const EncryptedChunkCodec m_codec{};
    std::mutex m_mutex;
    std::optional<ContainerFile> m_file;
    bool m_aborted = false;
    qint64 m_lastChunkIndex = -1;
    QByteArray m_lastChunk;
};

EncryptedFileAudioSource::EncryptedFileAudioSource(QString containerPath, QByteArray contentKey, QString contentType,
                                                   ChunkContainerHeader header,
                                                   std::shared_ptr<AudioSourceBinding> binding)
    : m_containerPath(std::move(containerPath)), m_contentKey(std::move(contentKey)),
      m_contentType(std::move(contentType)), m_header(std::move(header)), m_binding(std::move(binding))
{
}

std::unique_ptr<ByteRangeReader> EncryptedFileAudioSource::openReader()
{
    return std::make_unique<Reader>(*this);
}

} // namespace qavi
