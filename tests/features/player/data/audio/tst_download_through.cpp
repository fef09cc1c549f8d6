/*
 * These tests cover playing a track while its download is still being encrypted and written into
 * the cache. A fixture puts a scripted network, a cache and a transfer coordinator behind an
 * AudioSourceResolver, and a prepared lease gives the source that is read. Reads run on their own
 * threads while the test thread keeps the event loop turning, because the loop moves the download
 * that the reads wait for. The tests choose when pieces of the body go out, then follow the
 * session to committed, failed or canceled. Leases have to be disposed before the cache's lease
 * count can come back to zero.
 */
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/downloads/fetch_test_fixture.h"

#include "features/player/data/audio/audio_source_resolver.h"
#include "features/player/data/audio/downloading_audio_source.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"

#include "support/task_probe.h"
#include "support/test_main.h"

#include <future>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// The body is cut at the codec's chunk size, so one released piece completes one container chunk
// and committedChunks() can be predicted.
constexpr qint64 kChunk = EncryptedChunkCodec::kChunkSize;

PlayerTrack trackNamed(const QString &id)
{
    PlayerTrack track;
    track.id = id;
    return track;
}

struct ThroughFixture {
    CacheFixture cacheFx{100 * 1000 * 1000};
    FetchFixture fetch;
    // Built from fetch.time, so fetch must be declared above it. It is also the clock that the
    // stall test moves forward by hand.
    std::shared_ptr<TrackTransferCoordinator> transfers = TrackTransferCoordinator::create(fetch.time);
    std::shared_ptr<TransferParticipantPort> port = std::make_shared<TransferParticipantPort>(
        TransferParticipant(QStringLiteral("h"), QStringLiteral("d"), 1, 1));
    std::unique_ptr<AudioSourceResolver> resolver;
    // Five whole chunks and a tail of 12345 bytes, so the body goes out in six pieces and the last
    // chunk is a short one.
    QByteArray audio = testAudio(5 * kChunk + 12345);

    ThroughFixture()
    {
        fetch.network.files.insert("/t1.mp3", audio);
        fetch.authorizations.answers = {authorizationFor(u"t1"_qs, fetch.network.url(u"/t1.mp3?sig=secret"_qs))};

        DownloadThroughContext context;
        context.cache = cacheFx.cache;
        context.transfers = transfers;
        context.participantPort = port;
        // This pointer and the one to the authorizations are borrowed from fetch, which therefore
        // has to outlive the resolver.
        context.fetchPolicy = fetch.policy.get();
        context.authorizations = &fetch.authorizations;
        AudioSourceResolver::Dependencies deps;
        deps.cache = cacheFx.cache;
        deps.vault = cacheFx.vault;
        deps.fetchPolicy = fetch.policy.get();
        deps.participantPort = port;
        deps.streamQuality = [] { return AudioQuality::mp3_320; };
        // The builder is what lets the resolver answer with a download-through source. It must be
        // set before deps is moved away below.
        deps.encryptedSourceBuilder = downloadThroughSourceBuilder(context);
        resolver = std::make_unique<AudioSourceResolver>(std::move(deps));
    }

    ~ThroughFixture()
    {
        // The resolver goes first, so it cannot ask for a new transfer while the coordinator shuts
        // down.
        resolver.reset();
        transfers->dispose();
    }

    // The body in whole chunks, of which the first `sent` go out at once and the rest on pushNext().
    void holdBodyAfter(int sent)
    {
        // The handler keeps `this` and reads `audio` at request time, so the fixture must stay in
        // place while requests can come in.
        fetch.network.handler = [this, sent](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            for (qint64 at = 0; at < audio.size(); at += kChunk)
                reply.pieces << audio.mid(at, kChunk);
            reply.holdAfter = sent;
            return reply;
        };
    }

    std::unique_ptr<PreparedSourceLease> prepare(PreparedSourcePurpose purpose = PreparedSourcePurpose::active)
    {
        return await(resolver->prepare(trackNamed(u"t1"_qs), {}, purpose, MediaItem{}, false));
    }

    static std::shared_ptr<ByteRangeSource> sourceOf(const PreparedSourceLease &lease)
    {
        // Null when the lease plays from an address instead of a byte range, as it does for a
        // reply without a length.
        return lease.source().byteRange() ? lease.source().byteRange()->source : nullptr;
    }

    static DownloadThroughSession &sessionOf(const PreparedSourceLease &lease)
    {
        // The cast is unchecked: call this only for leases whose source is a
        // DownloadingAudioSource. The reference does not keep the session alive, so hold the
        // shared pointer instead where the session is looked at after the lease is disposed.
        return *std::static_pointer_cast<DownloadingAudioSource>(sourceOf(lease))->session();
    }

    // Reads on a thread of its own, as the player's streaming thread does, while the loop runs.
    std::future<ByteRangeReadResult> readAsync(ByteRangeReader &reader, qint64 offset, qint64 length)
    {
        // The reader is captured by reference and must outlive the read. The tests declare it
        // before the future, whose destructor waits for the thread to end.
        return std::async(std::launch::async, [&reader, offset, length] { return reader.read(offset, length); });
    }

    template<typename T>
    bool finishes(std::future<T> &future)
    {
        // Polls with a zero wait while the loop runs. Calling get() on an unfinished read would
        // block the very loop that has to deliver its bytes.
        return fetch.spinUntil([&] { return future.wait_for(0s) == std::future_status::ready; });
    }

    qint64 openLeases() { return await(cacheFx.cache->snapshot()).leases; }
    // The growing container lies here during a download. The tests expect it to be gone after a
    // commit, a failure or a cancellation.
    QString staging() const { return cacheFx.cache->fileFor(u"t1"_qs) + u".tmp"; }
};

// Writes a real container of `plaintext` under `key` where the cache stages downloads, `lengthChange`
// bytes longer (positive) or cut short (negative).
QString stageContainer(TrackCacheManager &cache, const QString &trackId, const QByteArray &plaintext,
                       const QByteArray &key, qint64 lengthChange)
{
    EncryptedChunkCodec codec;
    // The header is built from the full plaintext size and stays that way when the bytes are cut
    // or padded below, so the file's length then disagrees with its own header.
    const ChunkContainerHeader header = codec.buildHeader(plaintext.size());
    QByteArray bytes = EncryptedChunkCodec::serializeHeader(header);
    // Each chunk is encrypted under its index and the header's nonce prefix, so order matters.
    // mid() returns fewer bytes for the last chunk, which needs no case of its own.
    for (qint64 i = 0; i < header.chunkCount(); ++i)
        bytes += codec.encryptChunk(static_cast<quint32>(i), key, header.noncePrefix,
                                    plaintext.mid(i * header.chunkSize, header.chunkSize));
    // A change of -16 chops 16 bytes off the end and +1 appends one zero byte. Zero takes the
    // other branch and appends nothing.
    if (lengthChange < 0)
        bytes.chop(-lengthChange);
    else
        bytes += QByteArray(lengthChange, '\0');
    const QString path = cache.fileFor(trackId) + u".download";
    writeFile(path, bytes);
    return path;
}

QByteArray bytesOf(const ByteRangeReadResult &result)
{
    // An error becomes readable text instead of an exception from std::get, so a failed comparison
    // prints the message of the read error.
    if (const auto *bytes = std::get_if<QByteArray>(&result))
        return *bytes;
    return QByteArray("<error: ") + std::get<ByteRangeReadError>(result).message.toUtf8() + ">";
}

} // namespace

class TstDownloadThrough : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readerWaitsForTheFirstChunkThenThePromotedFileServes()
    {
        ThroughFixture fx;
        // Not even the first piece goes out by itself, so the lease below is ready before any
        // audio has arrived.
        fx.holdBodyAfter(0);
        auto lease = fx.prepare();
        QCOMPARE(lease->binding()->sourceType(), PlaybackSourceType::downloadThrough);
        auto source = fx.sourceOf(*lease);
        QVERIFY(source);
        // The length is known before the first chunk, which lets a reader place its offsets while
        // the file is still growing.
        QCOMPARE(source->length(), fx.audio.size());
        QCOMPARE(source->contentType(), u"audio/flac"_qs);
        QCOMPARE(fx.sessionOf(*lease).lifecycle(), DownloadThroughLifecycle::transferring);

        auto reader = source->openReader();
        auto first = fx.readAsync(*reader, 0, 1000);
        // Runs the loop for a moment, so that a read that wrongly returned early would have time
        // to show up.
        QTest::qWait(50);
        QCOMPARE(first.wait_for(0s), std::future_status::timeout); // nothing on disk yet
        QVERIFY(fx.fetch.network.pushNext());
        QVERIFY(fx.finishes(first));
        QCOMPARE(bytesOf(first.get()), fx.audio.left(1000));
        QVERIFY(QFile::exists(fx.staging()));

        // The last bytes come from the last, short chunk once it is written.
        auto tail = fx.readAsync(*reader, fx.audio.size() - 100, 1000);
        // Releases the five pieces still held. pushNext() returns false once nothing is left to
        // send.
        while (fx.fetch.network.pushNext()) {
        }
        QVERIFY(fx.finishes(tail));
        // The read asked for 1000 bytes starting 100 before the end and gets just those 100: a
        // range is clipped at the end of the audio.
        QCOMPARE(bytesOf(tail.get()), fx.audio.right(100));

        QVERIFY(fx.fetch.spinUntil([&] { return fx.cacheFx.cache->has(u"t1"_qs); }));
        QCOMPARE(fx.sessionOf(*lease).lifecycle(), DownloadThroughLifecycle::committed);
        QVERIFY(!QFile::exists(fx.staging()));
        // The reader opened during the download goes on working after the staging file became the
        // cache entry, here across all six chunks in one read.
        auto whole = fx.readAsync(*reader, 0, fx.audio.size());
        QVERIFY(fx.finishes(whole));
        QCOMPARE(bytesOf(whole.get()), fx.audio);
        // An offset past the end gives empty bytes, not an error.
        auto beyond = fx.readAsync(*reader, fx.audio.size() + 5, 10);
        QVERIFY(fx.finishes(beyond));
        QCOMPARE(bytesOf(beyond.get()), QByteArray());

        await(lease->dispose());
        QCOMPARE(fx.openLeases(), 0);
        QCOMPARE(fx.fetch.network.requests().size(), 1);

        // Played again: straight from the cache.
        auto again = fx.prepare();
        QCOMPARE(again->binding()->sourceType(), PlaybackSourceType::cacheHit);
        await(again->dispose());
    }

    void stallOnChunkFiveLeavesEvidence()
    {
        ThroughFixture fx;
        fx.holdBodyAfter(5);
        auto lease = fx.prepare();
        auto source = fx.sourceOf(*lease);
        auto &session = fx.sessionOf(*lease);
        // Chunks 0 to 4 must be on disk before the stall begins, otherwise the failed chunk
        // checked below could be an earlier one.
        QVERIFY(fx.fetch.spinUntil([&] { return session.head()->committedChunks() == 5; }));

        auto reader = source->openReader();
        // Ten bytes into chunk 5, the first one that never arrives.
        auto blocked = fx.readAsync(*reader, 5 * kChunk + 10, 100);
        QTest::qWait(20);
        QCOMPARE(blocked.wait_for(0s), std::future_status::timeout);
        // Moves the test clock past the transfer's timeout without waiting 20 real seconds.
        fx.fetch.time.advance(20s);
        QVERIFY(fx.finishes(blocked));
        const auto result = blocked.get();
        QVERIFY(std::holds_alternative<ByteRangeReadError>(result));
        QCOMPARE(std::get<ByteRangeReadError>(result).message, u"DownloadThroughException"_qs);

        const auto evidence = lease->binding()->evidence();
        QVERIFY(evidence);
        QCOMPARE(evidence->stage, AudioFailureStage::transfer);
        QCOMPARE(evidence->cause, AudioFailureCause::timeout);
        // Chunks count from zero, so with five committed the one that failed is number 5.
        QCOMPARE(evidence->failedChunk, std::optional<qint64>(5));
        QCOMPARE(evidence->byteDomain, std::optional(AudioByteDomain::plaintextRange));
        // The last read failure is offered through a separate interface, which the lease object is
        // asked for with a cast.
        const auto *explaining = dynamic_cast<const LastReadFailureSource *>(lease.get());
        QVERIFY(explaining);
        // A timeout must not pass for a cancellation, or a real failure would look like an
        // ordinary stop.
        QVERIFY(isAudioSourceCancellation(explaining->lastReadFailure()) == false);
        QVERIFY(explaining->lastReadFailure());

        QCOMPARE(session.lifecycle(), DownloadThroughLifecycle::failed);
        QVERIFY(!QFile::exists(fx.staging()));
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
        QVERIFY(!fx.transfers->isTransferActive(u"t1"_qs));
        // Earlier chunks fail too once the head failed.
        QVERIFY(std::holds_alternative<ByteRangeReadError>(reader->read(0, 10)));
        await(lease->dispose());
        QCOMPARE(fx.openLeases(), 0);
    }

    void stagingRenamedUnderTheReaderIsReadAgain()
    {
        ThroughFixture fx;
        fx.holdBodyAfter(1);
        auto lease = fx.prepare();
        auto &session = fx.sessionOf(*lease);
        QVERIFY(fx.fetch.spinUntil([&] { return session.head()->committedChunks() == 1; }));
        const QString finalFile = fx.cacheFx.cache->fileFor(u"t1"_qs);
        QStringList located;
        // The hook runs on the reading thread, between finding the file's path and using it.
        // `located` is therefore looked at only after the read has finished.
        session.head()->setAfterLocatingFileForTests([&](const QString &path) {
            located << path;
            // Only the first lookup renames. The second one already finds the final file, which
            // must stay where it is.
            if (located.size() == 1)
                cachefs::rename(path, finalFile); // the installation's rename wins the race
        });
        auto reader = fx.sourceOf(*lease)->openReader();
        auto read = fx.readAsync(*reader, 100, 200);
        QVERIFY(fx.finishes(read));
        QCOMPARE(bytesOf(read.get()), fx.audio.mid(100, 200));
        // Two lookups prove the retry: the staging path that vanished, then the final path that
        // served the bytes.
        QCOMPARE(located, (QStringList{fx.staging(), finalFile}));
        // The hook refers to local variables, so it is taken out before they go away.
        session.head()->setAfterLocatingFileForTests({});
        await(lease->dispose());
        QCOMPARE(fx.openLeases(), 0);
    }

    void responseWithoutLengthPlaysDirectly()
    {
        ThroughFixture fx;
        fx.fetch.network.handler = [&](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            // The container header is built from the plaintext size, so without a length there is
            // nothing to start a container with and the lease falls back to the address itself.
            reply.contentLength = false;
            reply.pieces = {fx.audio.left(1000)};
            return reply;
        };
        auto lease = fx.prepare();
        QVERIFY(lease->source().url());
        QCOMPARE(lease->source().url()->url, fx.fetch.network.url(u"/t1.mp3?sig=secret"_qs));
        QVERIFY(!fx.transfers->isTransferActive(u"t1"_qs));
        QVERIFY(!QFile::exists(fx.staging()));
        await(lease->dispose());
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
        QCOMPARE(fx.openLeases(), 0);
    }

    void releaseCancelsDrainsAndWakesReaders()
    {
        ThroughFixture fx;
        fx.holdBodyAfter(1);
        auto lease = fx.prepare();
        // Holds the session by shared pointer, because its lifecycle is read after the lease has
        // been disposed.
        auto session = std::static_pointer_cast<DownloadingAudioSource>(fx.sourceOf(*lease))->session();
        QVERIFY(fx.fetch.spinUntil([&] { return session->head()->committedChunks() == 1; }));
        auto reader = fx.sourceOf(*lease)->openReader();
        // Only chunk 0 is there, so a read at chunk 3 is still waiting when the lease is released.
        auto blocked = fx.readAsync(*reader, 3 * kChunk, 10);

        auto first = lease->dispose();
        // The second disposal starts before the first is awaited. Both must complete, and the
        // lease may be given back only once.
        auto second = lease->dispose();
        await(std::move(first));
        await(std::move(second));
        QVERIFY(fx.finishes(blocked));
        QVERIFY(std::holds_alternative<ByteRangeReadError>(blocked.get()));
        QCOMPARE(session->lifecycle(), DownloadThroughLifecycle::canceled);
        QCOMPARE(fx.openLeases(), 0);
        QVERIFY(!fx.transfers->isTransferActive(u"t1"_qs));
        // Waits for the staging file to go instead of expecting it to be gone the moment disposal
        // returns.
        QVERIFY(fx.fetch.spinUntil([&] { return !QFile::exists(fx.staging()); }));
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
        // A cancellation is no evidence of a failure of the source.
        const auto evidence = lease->binding()->evidence();
        QVERIFY(!evidence || evidence->cause == AudioFailureCause::cancelled);
    }

    // A joiner serves the container another transfer installed; one that is cut or padded is
    // refused before any byte is served, as a cache hit would be.
    void joinerChecksTheInstalledContainersLength_data()
    {
        QTest::addColumn<qint64>("lengthChange");
        QTest::newRow("whole") << qint64(0);
        QTest::newRow("one byte short") << qint64(-1);
        QTest::newRow("one chunk tag short") << qint64(-16);
        QTest::newRow("one byte over") << qint64(1);
    }

    void joinerChecksTheInstalledContainersLength()
    {
        QFETCH(qint64, lengthChange);
        ThroughFixture fx;
        // The test takes the transfer first and plays the other party, so the resolver below can
        // only join.
        auto claim = fx.transfers->claim(TransferSpec(u"t1"_qs, AudioQuality::mp3_320), fx.port,
                                         TransferPurpose::activePlayback);
        // The small coroutine turns the claim's Future into a Task that await() can run. std::get
        // throws if the claim did not yield ownership.
        auto ownership = std::get<std::shared_ptr<TransferOwnership>>(
            await([](Future<TransferClaim> f) -> Task<TransferClaim> { co_return co_await f; }(claim->result())));

        // The probe keeps the outcome for later checks, since three of the four rows expect
        // prepare to fail.
        TaskProbe<std::unique_ptr<PreparedSourceLease>> standby(
            fx.resolver->prepare(trackNamed(u"t1"_qs), {}, PreparedSourcePurpose::standby, MediaItem{}, false));
        // One authorization call shows that the standby has really started, so the check that it
        // is not done means it waits for the claim.
        QVERIFY(fx.fetch.spinUntil([&] { return fx.fetch.authorizations.streamCalls == 1; }));
        QVERIFY(!standby.done());

        const QByteArray key = contentKeyOf(u"t1"_qs);
        const QString staged = stageContainer(*fx.cacheFx.cache, u"t1"_qs, fx.audio, key, lengthChange);
        auto cache = fx.cacheFx.cache;
        // Commit runs the promotion as its install step. The container must be staged by then, and
        // the joiner finishes only afterwards.
        await(ownership->commit([cache, key, staged]() -> Task<> {
            co_await cache->promote(u"t1"_qs, key, u"audio/flac"_qs, staged, PromoteOptions(false));
        }));
        QVERIFY(fx.fetch.spinUntil([&] { return standby.done(); }));
        QCOMPARE(fx.fetch.network.requests().size(), 0); // the joiner never downloads

        if (lengthChange == 0) {
            QVERIFY2(standby.succeeded(), qPrintable(standby.errorText()));
            auto lease = std::move(*standby.value());
            QCOMPARE(fx.sessionOf(*lease).lifecycle(), DownloadThroughLifecycle::committed);
            auto reader = fx.sourceOf(*lease)->openReader();
            auto whole = fx.readAsync(*reader, 0, fx.audio.size());
            QVERIFY(fx.finishes(whole));
            QCOMPARE(bytesOf(whole.get()), fx.audio);
            await(lease->dispose());
        } else {
            QVERIFY(standby.failed());
            QVERIFY2(standby.errorText().contains(u"EncryptedContainerLengthException"), qPrintable(standby.errorText()));
        }
        // Holds for the refused rows too: a prepare that fails must not leave a cache lease
        // behind.
        QCOMPARE(fx.openLeases(), 0);
    }

    void standbyJoinsTheActiveDownload()
    {
        ThroughFixture fx;
        fx.holdBodyAfter(2);
        auto active = fx.prepare();
        // Not awaited yet: the standby waits for the active transfer to commit, and the pieces
        // that requires are released only below.
        auto standbyTask = fx.resolver->prepare(trackNamed(u"t1"_qs), {}, PreparedSourcePurpose::standby,
                                                MediaItem{}, false);
        while (fx.fetch.network.pushNext()) {
        }
        auto standby = await(std::move(standbyTask));
        QCOMPARE(fx.sessionOf(*standby).lifecycle(), DownloadThroughLifecycle::committed);
        auto reader = fx.sourceOf(*standby)->openReader();
        auto whole = fx.readAsync(*reader, 0, fx.audio.size());
        QVERIFY(fx.finishes(whole));
        QCOMPARE(bytesOf(whole.get()), fx.audio);
        // Two leases but one request: the standby shared the active download.
        QCOMPARE(fx.fetch.network.requests().size(), 1);
        await(active->dispose());
        await(standby->dispose());
        QCOMPARE(fx.openLeases(), 0);
    }
};

QAVI_TEST_MAIN(TstDownloadThrough)
#include "tst_download_through.moc"
