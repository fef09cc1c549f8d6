#include "features/player/data/audio/encrypted_file_audio_source.h"

#include "core/storage/file_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <optional>

namespace qavi {

namespace {

// Reads shorter than this are tag lookups rather than the stream being read on.
constexpr qint64 kProbeBytes = 1024;
// Chunks read from the file at once while a stream reads on.
constexpr qint64 kReadAheadChunks = 4;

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
          m_binding(source.m_binding), m_decryptions(source.m_decryptions)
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
    // Whole chunks are decrypted (a chunk's tag covers all of it) and one is kept: reads are not
    // aligned with chunks, so most of them end inside the chunk the next one starts in, and a
    // parser that steps back a little finds it again. The other chunks of a read open straight into
    // the result: those before the last, and the last too when the read covers it to its end (the
    // next read starts after it). The result then starts at the first chunk's start, and the bytes
    // before the offset are dropped from its front (which moves no bytes).
    //
    // A small read far from the kept chunk (a parser looking for tags at the other end of the file)
    // does not displace it: loading goes back and forth between the start and the end, and each
    // way back would decrypt the first chunk again.
    //
    // A read that lies within the kept chunk (most reads of a stream, which are smaller than a
    // chunk) is handed out as a piece of the kept chunk's own buffer, not a copy: the piece keeps
    // that buffer alive, and the next chunk is then opened into a new one.
    QByteArray readPlaintext(qint64 offset, qint64 length)
    {
        const qint64 size = m_header.chunkSize;
        const qint64 end = std::min(offset + std::max<qint64>(length, 0), m_header.plaintextLength);
        if (offset >= end)
            return {};
        const qint64 first = offset / size;
        const qint64 last = (end - 1) / size;
        const bool probe = end - offset < kProbeBytes && m_lastChunkIndex >= 0 && std::abs(last - m_lastChunkIndex) > 1;
        const bool lastIsWhole = last * size >= offset && last * size + m_header.chunkPlaintextLength(last) <= end;
        const qint64 cached = probe || lastIsWhole ? -1 : last;
        if (first == last && (first == m_lastChunkIndex || first == cached)) {
            const QByteArray &plain = chunk(first);
            const qint64 from = offset - first * size;
            return pieceOf(plain, from, std::min<qint64>(plain.size(), end - first * size) - from);
        }
        // The chunks opened straight into the result: all but the kept one and the one to keep.
        const auto direct = [&](qint64 index) { return index != m_lastChunkIndex && index != cached; };
        const qint64 resultStart = direct(first) ? first * size : offset;
        QByteArray out(end - resultStart, Qt::Uninitialized);
        for (qint64 index = first; index <= last; ++index) {
            const qint64 chunkStart = index * size;
            if (direct(index)) {
                openChunk(index, out.data() + (chunkStart - resultStart), end - chunkStart);
                continue;
            }
            const QByteArray &plain = chunk(index);
            const qint64 from = std::max(offset, chunkStart);
            const qint64 until = std::min<qint64>(chunkStart + plain.size(), end);
            if (from >= until)
                break;
            std::copy_n(plain.constData() + (from - chunkStart), until - from, out.data() + (from - resultStart));
        }
        out.remove(0, offset - resultStart);
        return out;
    }

    // Chunk `index` opened at `into`, where `room` bytes of the result are; a chunk longer than
    // that (the end of a small read) is opened into a piece of its own first.
    void openChunk(qint64 index, char *into, qint64 room)
    {
        const QByteArrayView stored = storedChunk(index);
        m_decryptions->fetch_add(1, std::memory_order_relaxed);
        const qint64 length = m_header.chunkPlaintextLength(index);
        if (length <= room) {
            open(index, stored, into);
            return;
        }
        QByteArray piece(length, Qt::Uninitialized);
        const qint64 count = open(index, stored, piece.data());
        std::copy_n(piece.constData(), std::min(count, room), into);
    }

    // `count` bytes of `plain` from `from`, sharing its buffer. The piece does not end with the
    // terminating zero that QByteArray usually adds: the bytes after it are the chunk's own (and
    // its buffer still ends with one), and nothing reads audio bytes as a C string.
    static QByteArray pieceOf(const QByteArray &plain, qint64 from, qint64 count)
    {
        if (count <= 0)
            return {};
        QByteArray::DataPointer piece = const_cast<QByteArray &>(plain).data_ptr(); // shares, counts a reference
        piece.ptr += from;
        piece.size = qsizetype(count);
        return QByteArray(std::move(piece));
    }

    // The one decrypted chunk kept. Going from chunk to chunk reuses its buffer, unless pieces of it
    // handed out are still in use: the next chunk then gets a buffer of its own.
    const QByteArray &chunk(qint64 index)
    {
        if (m_lastChunkIndex != index) {
            const QByteArrayView stored = storedChunk(index);
            m_lastChunkIndex = -1;
            if (!m_lastChunk.isDetached())
                m_lastChunk = QByteArray(); // a new buffer, not a copy of the one the pieces hold
            m_lastChunk.resize(m_header.chunkPlaintextLength(index));
            m_lastChunk.resize(open(index, stored, m_lastChunk.data()));
            m_lastChunkIndex = index;
            m_decryptions->fetch_add(1, std::memory_order_relaxed);
        }
        return m_lastChunk;
    }

    qint64 open(qint64 index, QByteArrayView stored, char *into)
    {
        if (!m_opener)
            m_opener.emplace(m_key);
        try {
            return m_codec.openStoredChunk(m_header, *m_opener, index, stored, into);
        } catch (...) {
            // What was read may be what failed: the next attempt reads the file again.
            m_storedCount = 0;
            throw;
        }
    }

    // The stored bytes of chunk `index` (fewer where the file ended), from the one buffer of stored
    // bytes. A chunk that follows the one opened before is read together with the next few: the
    // stream reads on, and one read of several chunks costs the system much less than several
    // reads. Any other chunk is read alone.
    QByteArrayView storedChunk(qint64 index)
    {
        const auto held = [&] { return index >= m_storedFirst && index < m_storedFirst + m_storedCount; };
        if (!held()) {
            const bool onward = index == m_lastOpened + 1;
            const qint64 count = onward ? std::min(kReadAheadChunks, m_header.chunkCount() - index) : 1;
            const qint64 from = m_header.chunkOffset(index);
            const qint64 wanted = m_header.chunkOffset(index + count - 1) +
                                  EncryptedChunkCodec::storedChunkLength(m_header, index + count - 1) - from;
            m_storedCount = 0;
            m_stored.resize(qsizetype(wanted));
            m_storedBytes = m_file->readInto(from, m_stored.data(), wanted);
            m_storedFirst = index;
            m_storedCount = count;
        }
        m_lastOpened = index;
        const qint64 at = m_header.chunkOffset(index) - m_header.chunkOffset(m_storedFirst);
        const qint64 available = std::clamp<qint64>(m_storedBytes - at, 0,
                                                    EncryptedChunkCodec::storedChunkLength(m_header, index));
        return QByteArrayView(m_stored.constData() + at, qsizetype(available));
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
    std::optional<AesGcmOpener> m_opener;
    qint64 m_lastChunkIndex = -1;
    QByteArray m_lastChunk;
    // The stored bytes of chunks [m_storedFirst, m_storedFirst + m_storedCount), of which
    // m_storedBytes could be read.
    QByteArray m_stored;
    qint64 m_storedFirst = 0;
    qint64 m_storedCount = 0;
    qint64 m_storedBytes = 0;
    qint64 m_lastOpened = -1;
    const std::shared_ptr<std::atomic<qint64>> m_decryptions;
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
