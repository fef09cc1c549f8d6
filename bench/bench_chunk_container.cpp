// Throughput of the encrypted chunk container: sealing and opening 10 MB containers, in memory and
// through a file, and random 4 KB range reads. Figures are MB/s of audio (plaintext) bytes.
//
// Compare with the cipher library alone on the same machine: "BM_GcryptAes256Gcm64K" below seals
// 64 KiB pieces with it directly. The container's goal is at least 0.7 of that figure for sealing
// and opening; a random 4 KB read decrypts the whole 64 KiB chunk (or two) that covers it, so its
// delivered MB/s is naturally lower. "BM_OpenSslAes256Gcm64K" is the other cipher library on the
// same machine, as `openssl speed -evp aes-256-gcm -bytes 65536` measures it.

#include "core/crypto/secure_random.h"
#include "features/player/data/cache/aes_gcm.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/data/downloads/encrypted_container_writer.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/evp.h>

#include <random>

using namespace qavi;

namespace {

constexpr qint64 kTenMegabytes = 10'000'000;
constexpr qint64 kChunk = EncryptedChunkCodec::kChunkSize;

const QByteArray &contentKey()
{
    static const QByteArray key = secureRandomBytes(32);
    return key;
}

const QByteArray &audio()
{
    static const QByteArray bytes = secureRandomBytes(kTenMegabytes);
    return bytes;
}

// The whole container (header and sealed chunks) in memory.
QByteArray sealInMemory(const EncryptedChunkCodec &codec, const ChunkContainerHeader &header)
{
    QByteArray container = EncryptedChunkCodec::serializeHeader(header);
    container.reserve(header.expectedPhysicalLength());
    const QByteArray &plain = audio();
    for (qint64 offset = 0, index = 0; offset < plain.size(); offset += kChunk, ++index)
        container += codec.encryptChunk(quint32(index), contentKey(), header.noncePrefix,
                                        QByteArrayView(plain).sliced(offset, std::min(kChunk, plain.size() - offset)));
    return container;
}

// A body that hands out the audio in 16 KiB pieces, as a network response would.
class MemoryBody final : public ByteStream {
public:
    Task<std::optional<QByteArray>> next() override
    {
        const QByteArray &plain = audio();
        if (m_offset >= plain.size())
            co_return std::nullopt;
        const qint64 size = std::min<qint64>(16384, plain.size() - m_offset);
        QByteArray piece = plain.mid(m_offset, size);
        m_offset += size;
        co_return piece;
    }

private:
    qint64 m_offset = 0;
};

struct ContainerOnDisk {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("track.enc"));
    ChunkContainerHeader header = EncryptedChunkCodec().buildHeader(kTenMegabytes);

    ContainerOnDisk()
    {
        auto file = ContainerFile::openForWriting(path);
        file.write(sealInMemory(EncryptedChunkCodec(), header));
        file.close();
    }
};

void BM_SealContainer10MB(benchmark::State &state)
{
    const EncryptedChunkCodec codec;
    const auto header = codec.buildHeader(kTenMegabytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(sealInMemory(codec, header));
    state.SetBytesProcessed(state.iterations() * kTenMegabytes);
}

void BM_OpenContainer10MB(benchmark::State &state)
{
    const EncryptedChunkCodec codec;
    const auto header = codec.buildHeader(kTenMegabytes);
    const QByteArray container = sealInMemory(codec, header);
    // A view into the container, so that the figure is the codec's, not a copy's.
    const BlockingRangeReader reader = [&](qint64 offset, qint64 count) {
        return QByteArray::fromRawData(container.constData() + offset, std::min(count, container.size() - offset));
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(codec.decryptRangeBlocking(header, contentKey(), kTenMegabytes, 0, reader));
    state.SetBytesProcessed(state.iterations() * kTenMegabytes);
}

void BM_WriteContainerFile10MB(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("track.enc.download"));
    const EncryptedChunkCodec codec;
    for (auto _ : state) {
        const auto header = codec.buildHeader(kTenMegabytes);
        auto file = ContainerFile::openForWriting(path);
        file.write(EncryptedChunkCodec::serializeHeader(header));
        // Nothing here suspends, so the writer runs to its end within this call.
        auto writing = writeEncryptedContainerBody(std::make_unique<MemoryBody>(), codec, header, contentKey(), {},
                                                   file, {}, QStringLiteral("bench"));
        if (!writing.isReady())
            state.SkipWithError("the writer suspended");
        file.close();
    }
    state.SetBytesProcessed(state.iterations() * kTenMegabytes);
}

void BM_ReadContainerFile10MB(benchmark::State &state)
{
    const ContainerOnDisk disk;
    const EncryptedChunkCodec codec;
    const auto file = ContainerFile::openForReading(disk.path);
    const BlockingRangeReader reader = [&](qint64 offset, qint64 count) { return file.readAt(offset, count); };
    for (auto _ : state)
        benchmark::DoNotOptimize(codec.decryptRangeBlocking(disk.header, contentKey(), kTenMegabytes, 0, reader));
    state.SetBytesProcessed(state.iterations() * kTenMegabytes);
}

void BM_RandomRangeRead4KB(benchmark::State &state)
{
    const ContainerOnDisk disk;
    const EncryptedChunkCodec codec;
    const auto file = ContainerFile::openForReading(disk.path);
    const BlockingRangeReader reader = [&](qint64 offset, qint64 count) { return file.readAt(offset, count); };
    std::mt19937_64 random(42);
    std::uniform_int_distribution<qint64> start(0, kTenMegabytes - 4096);
    qint64 decrypted = 0;
    for (auto _ : state) {
        const qint64 at = start(random);
        decrypted += (at + 4095) / kChunk == at / kChunk ? kChunk : 2 * kChunk;
        benchmark::DoNotOptimize(codec.decryptRangeBlocking(disk.header, contentKey(), 4096, at, reader));
    }
    state.SetBytesProcessed(state.iterations() * 4096);
    state.counters["decrypted_MB/s"] =
        benchmark::Counter(double(decrypted) / 1e6, benchmark::Counter::kIsRate);
}

// The cipher alone, as `openssl speed -evp aes-256-gcm -bytes 65536` measures it.
void BM_OpenSslAes256Gcm64K(benchmark::State &state)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    const QByteArray nonce(12, '\x01');
    QByteArray out(kChunk + 16, '\0');
    const auto *in = reinterpret_cast<const unsigned char *>(audio().constData());
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    const auto *key = reinterpret_cast<const unsigned char *>(contentKey().constData());
    EVP_EncryptInit_ex2(context, cipher, key, reinterpret_cast<const unsigned char *>(nonce.constData()), nullptr);
    for (auto _ : state) {
        int length = 0;
        EVP_EncryptInit_ex2(context, nullptr, nullptr, reinterpret_cast<const unsigned char *>(nonce.constData()),
                            nullptr);
        EVP_EncryptUpdate(context, o, &length, in, int(kChunk));
        EVP_EncryptFinal_ex(context, o + length, &length);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(state.iterations() * kChunk);
}

// The cipher library the container uses, alone: one handle, the key set once, a nonce per piece.
void BM_GcryptAes256Gcm64K(benchmark::State &state)
{
    aesGcmSeal(contentKey(), QByteArray(12, '\x01'), "x"); // readies the library as the program does
    gcry_cipher_hd_t handle = nullptr;
    gcry_cipher_open(&handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0);
    gcry_cipher_setkey(handle, contentKey().constData(), size_t(contentKey().size()));
    const QByteArray nonce(12, '\x01');
    QByteArray out(kChunk + 16, '\0');
    for (auto _ : state) {
        gcry_cipher_setiv(handle, nonce.constData(), size_t(nonce.size()));
        gcry_cipher_encrypt(handle, out.data(), size_t(kChunk), audio().constData(), size_t(kChunk));
        gcry_cipher_gettag(handle, out.data() + kChunk, 16);
        benchmark::DoNotOptimize(out.data());
    }
    gcry_cipher_close(handle);
    state.SetBytesProcessed(state.iterations() * kChunk);
}

} // namespace

BENCHMARK(BM_SealContainer10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenContainer10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteContainerFile10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadContainerFile10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomRangeRead4KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GcryptAes256Gcm64K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslAes256Gcm64K)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("compare_with", "BM_GcryptAes256Gcm64K (the cipher alone)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
