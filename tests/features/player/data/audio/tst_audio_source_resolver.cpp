/*
 * Checks how preparing a track picks between its encrypted cache container, an encrypted
 * download-through and a plain URL, and whether cache leases are given back afterwards.
 * ResolverFixture combines a real cache and key vault with scripted authorizations and a stub
 * stream builder. A test arranges the cache, vault and authorization answer, calls make() to build
 * the resolver, and only then calls prepare(). The counters for authorizations, builds and release
 * hooks reveal which path ran, while the cache's own snapshot tells how many leases are open.
 */
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/downloads/fetch_test_fixture.h"

#include "core/async/promise.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_source_resolver.h"
#include "features/player/data/audio/encrypted_file_audio_source.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/downloads/transfer_types.h"
#include "support/fake_audio_player.h"
#include "support/test_main.h"

using namespace qavi;
using namespace qavi::test;

namespace {

// Authorizations that can be held open, and that can act (cancel, invalidate) as they answer.
class ScriptedAuthorizations final : public StreamAuthorizationRepository {
public:
    StreamAuthorization answer;
    // When set, an authorization waits here until the test calls setValue. It is looked at when
    // the request arrives, so it must be in place before prepare().
    std::optional<Promise<void>> gate;
    // Runs after the gate opens and just before the answer is returned, so a cancellation made
    // here lands between the request and the resolver's use of its result.
    std::function<void()> onAnswer;
    int calls = 0;

    Task<StreamAuthorization> authorize(QString, AudioQuality) override
    {
        // Counted before the gate, so a test can see that a request has started while it is still
        // being held.
        ++calls;
        if (gate) {
            Future<void> wait = gate->future();
            co_await wait;
        }
        if (onAnswer)
            onAnswer();
        // A copy: co_return of an lvalue moves from it.
        StreamAuthorization copy = answer;
        co_return copy;
    }
    // Shares the counter, gate and hook with authorize, so calls covers both kinds of request.
    Task<StreamAuthorization> authorizeDownload(QString trackId, AudioQuality quality) override
    {
        co_return co_await authorize(std::move(trackId), std::move(quality));
    }
};

// Writes a real container of `plaintext` under `key` where the cache stages downloads.
QString stageContainer(TrackCacheManager &cache, const QString &trackId, const QByteArray &plaintext,
                       const QByteArray &key)
{
    EncryptedChunkCodec codec;
    const ChunkContainerHeader header = codec.buildHeader(plaintext.size());
    QByteArray bytes = EncryptedChunkCodec::serializeHeader(header);
    // The chunk index goes into the encryption together with the nonce prefix, so a chunk is only
    // valid at its own position. mid() clips the last slice to whatever plaintext remains.
    for (qint64 i = 0; i < header.chunkCount(); ++i)
        bytes += codec.encryptChunk(static_cast<quint32>(i), key, header.noncePrefix,
                                    plaintext.mid(i * header.chunkSize, header.chunkSize));
    // The staged name is the cached file's path plus a suffix, so the container does not count as
    // the track's cached file until promote takes it over.
    const QString path = cache.fileFor(trackId) + u".download";
    writeFile(path, bytes);
    return path;
}

PlayerTrack trackNamed(const QString &id)
{
    PlayerTrack track;
    track.id = id;
    track.title = id;
    return track;
}

QByteArray readAllFrom(ByteRangeSource &source)
{
    auto reader = source.openReader();
    const auto result = reader->read(0, source.length());
    if (const auto *bytes = std::get_if<QByteArray>(&result))
        return *bytes;
    // A read error becomes a marker value, so the comparison in the test fails with a visible
    // difference instead of an exception from the variant.
    return QByteArray("<read error>");
}

struct ResolverFixture {
    CacheFixture cacheFx{100 * 1000 * 1000};
    FetchFixture fetch;
    ScriptedAuthorizations authorizations;
    // Built from the client, the authorizations and the fetch fixture's clock, so it must be
    // declared after them.
    TrackFetchPolicy policy{*fetch.client, authorizations, fetch.time, fetch.time};
    std::shared_ptr<TransferParticipantPort> port = std::make_shared<TransferParticipantPort>(
        TransferParticipant(QStringLiteral("h"), QStringLiteral("d"), 1, 1));
    // The vault the resolver asks; the cache's own by default.
    std::shared_ptr<ContentKeyVault> resolverVault = cacheFx.vault;
    InMemorySecureStore otherStore;
    QTemporaryDir otherFolder;
    int encryptedBuilds = 0;
    // Held through a shared pointer because release hooks keep their own copy. A lease released
    // late then still counts into live memory.
    std::shared_ptr<int> releaseHookRuns = std::make_shared<int>(0);
    // Empty until make() is called; prepare() dereferences it without a check.
    std::unique_ptr<AudioSourceResolver> resolver;
    QByteArray audio = testAudio(150000);

    ResolverFixture()
    {
        // This default answer leads to the encrypted builder. Clearing its keyScheme switches the
        // resolver to playing the URL directly.
        authorizations.answer = authorizationFor(u"t1"_qs, QUrl(u"https://cdn.example/t1.flac?sig=secret"_qs));
    }

    AudioSourceResolver &make()
    {
        AudioSourceResolver::Dependencies deps;
        deps.cache = cacheFx.cache;
        deps.vault = resolverVault;
        deps.fetchPolicy = &policy;
        deps.participantPort = port;
        deps.streamQuality = [] { return AudioQuality::mp3_320; };
        // Stands in for the download-through: it counts the build and returns a source with
        // nothing to play, whose release hook records each run. That is enough to prove which path
        // was taken and that it was cleaned up.
        deps.encryptedSourceBuilder = [this](StreamAuthorization, std::shared_ptr<AudioSourceBinding>,
                                             PreparedSourcePurpose, AudioQuality,
                                             PreparationCancellation) -> Task<RemoteAudioSource> {
            ++encryptedBuilds;
            // Copied to a local so that the hook captures only the counter and not the fixture.
            auto runs = releaseHookRuns;
            co_return RemoteAudioSource(AudioSource::fromByteRange(std::make_shared<NullByteRangeSource>()),
                                        [runs]() -> Task<> {
                                            ++*runs;
                                            co_return;
                                        });
        };
        resolver = std::make_unique<AudioSourceResolver>(std::move(deps));
        return *resolver;
    }

    // The same key encrypts the container and is handed to promote, so by default the cached file
    // can be read back. Tests that need a mismatch change the vault or the file afterwards.
    void installContainer(const QByteArray &plaintext, const QByteArray &key = QByteArray(32, 'k'))
    {
        await(cacheFx.cache->promote(u"t1"_qs, key, u"audio/flac"_qs,
                                     stageContainer(*cacheFx.cache, u"t1"_qs, plaintext, key)));
    }

    // Plain forwarding, not a coroutine: the resolver's task is returned as it is, so the work
    // starts exactly as it would for a direct caller.
    Task<std::unique_ptr<PreparedSourceLease>> prepare(PreparationCancellation token = {}, bool bypassCache = false)
    {
        return resolver->prepare(trackNamed(u"t1"_qs), std::move(token), PreparedSourcePurpose::active, MediaItem{},
                                 bypassCache);
    }

    qint64 openLeases() { return await(cacheFx.cache->snapshot()).leases; }
};

} // namespace

// Each test builds its own fixture and works on the single track t1, so lease counts and
// generations start from zero.
class TstAudioSourceResolver : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // How the cache's state decides between the container and the stream.
    void resolution_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("bypassCache");
        QTest::addColumn<int>("expectedType");
        // Tells whether the cache still holds the track after the preparation, which separates a
        // container that was merely passed over from one that was evicted.
        QTest::addColumn<bool>("entryKept");
        QTest::addColumn<int>("authorizationCalls");

        const int cacheHit = int(PlaybackSourceType::cacheHit);
        const int through = int(PlaybackSourceType::downloadThrough);
        QTest::newRow("complete container") << u"complete"_qs << false << cacheHit << true << 0;
        QTest::newRow("empty container, no trial") << u"empty"_qs << false << cacheHit << true << 0;
        // Bypassing streams the track although the container is good, so the entry must survive.
        QTest::newRow("bypassed") << u"complete"_qs << true << through << true << 1;
        QTest::newRow("wrong key: evicted, streamed") << u"wrongKey"_qs << false << through << false << 1;
        QTest::newRow("damaged first chunk") << u"damaged"_qs << false << through << false << 1;
        QTest::newRow("truncated file") << u"truncated"_qs << false << through << false << 1;
        // A healthy vault without the key means the container can never be opened, so the entry is
        // dropped. The next row has a vault that cannot be read: the key may still exist, so the
        // track is streamed but the entry stays.
        QTest::newRow("key missing, healthy vault") << u"noKeyHealthy"_qs << false << through << false << 1;
        QTest::newRow("key missing, degraded vault") << u"noKeyDegraded"_qs << false << through << true << 1;
        QTest::newRow("not cached") << u"none"_qs << false << through << false << 1;
    }

    void resolution()
    {
        QFETCH(QString, setup);
        QFETCH(bool, bypassCache);
        QFETCH(int, expectedType);
        QFETCH(bool, entryKept);
        QFETCH(int, authorizationCalls);

        ResolverFixture fx;
        const QByteArray plaintext = setup == u"empty" ? QByteArray() : fx.audio;
        if (setup != u"none")
            fx.installContainer(plaintext);
        const QString path = fx.cacheFx.cache->fileFor(u"t1"_qs);
        if (setup == u"wrongKey") {
            // The container was encrypted with a key of k bytes; replacing only the vault's entry
            // leaves an intact file that no longer decrypts.
            await(fx.cacheFx.vault->put(u"t1"_qs, QByteArray(32, 'w')));
        } else if (setup == u"damaged") {
            QByteArray bytes = readFile(path);
            // Changes one byte just past the header, within the first chunk. XOR with a non-zero
            // value guarantees that the byte really differs.
            bytes[ChunkContainerHeader::kLength + 10] = char(bytes[ChunkContainerHeader::kLength + 10] ^ 0x5a);
            writeFile(path, bytes);
        } else if (setup == u"truncated") {
            // Losing a single byte is enough to make the file's length disagree with its header.
            writeFile(path, readFile(path).chopped(1));
        } else if (setup == u"noKeyHealthy") {
            // A second vault over its own empty store and folder: it works, but has never been
            // given the key for t1.
            fx.resolverVault = ContentKeyVault::create(fx.otherStore, fx.otherFolder.path(), fx.cacheFx.time);
        } else if (setup == u"noKeyDegraded") {
            // Reads are made to fail before the vault is created, so it is already degraded when
            // the resolver first asks it.
            fx.otherStore.failReads = true;
            fx.resolverVault = ContentKeyVault::create(fx.otherStore, fx.otherFolder.path(), fx.cacheFx.time);
        }
        fx.make();

        auto lease = await(fx.prepare({}, bypassCache));
        QCOMPARE(int(lease->binding()->sourceType()), expectedType);
        QCOMPARE(lease->trackId(), u"t1"_qs);
        QCOMPARE(fx.cacheFx.cache->has(u"t1"_qs), entryKept);
        QCOMPARE(fx.authorizations.calls, authorizationCalls);
        // Whichever source was chosen, the prepared track is protected and exactly one lease is
        // open. A second lease here would mean the path that was given up did not return its own.
        QVERIFY(fx.cacheFx.cache->isProtected(u"t1"_qs));
        QCOMPARE(fx.openLeases(), 1);

        if (expectedType == int(PlaybackSourceType::cacheHit)) {
            const auto *range = lease->source().byteRange();
            QVERIFY(range);
            QCOMPARE(range->source->length(), plaintext.size());
            QCOMPARE(range->source->contentType(), u"audio/flac"_qs);
            QCOMPARE(readAllFrom(*range->source), plaintext);
            QCOMPARE(fx.encryptedBuilds, 0);
        } else {
            QCOMPARE(fx.encryptedBuilds, 1);
        }

        // Released exactly once, however often it is disposed.
        await(lease->dispose());
        await(lease->dispose());
        QCOMPARE(fx.openLeases(), 0);
        QVERIFY(!fx.cacheFx.cache->isProtected(u"t1"_qs));
        // The hook belongs to the remote source, so a cache hit never runs it, while a stream runs
        // it once despite the second dispose.
        QCOMPARE(*fx.releaseHookRuns, expectedType == int(PlaybackSourceType::cacheHit) ? 0 : 1);
        // Destroying a lease that was already disposed must not release it again, hence the same
        // expectation once more.
        lease.reset();
        QCOMPARE(*fx.releaseHookRuns, expectedType == int(PlaybackSourceType::cacheHit) ? 0 : 1);
    }

    void unencryptedStreamPlaysItsUrl()
    {
        ResolverFixture fx;
        // Without a key scheme there is nothing to decrypt, so the answer's URL is handed to the
        // player and the encrypted builder is never called.
        fx.authorizations.answer.keyScheme.clear();
        fx.make();
        auto lease = await(fx.prepare());
        QCOMPARE(lease->binding()->sourceType(), PlaybackSourceType::direct);
        QVERIFY(lease->source().url());
        QCOMPARE(lease->source().url()->url, fx.authorizations.answer.url);
        QCOMPARE(fx.encryptedBuilds, 0);
        await(lease->dispose());
        QCOMPARE(fx.openLeases(), 0);
    }

    // Every way a preparation is called off ends in PreparationCancelledException with no lease open.
    void cancellation_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<int>("authorizationCalls");
        QTest::newRow("before the cache check") << u"before"_qs << 0;
        QTest::newRow("while authorizing") << u"during"_qs << 1;
        QTest::newRow("as the authorization answers") << u"after"_qs << 1;
        QTest::newRow("participant invalidated") << u"participant"_qs << 1;
    }

    void cancellation()
    {
        QFETCH(QString, when);
        QFETCH(int, authorizationCalls);
        ResolverFixture fx;
        fx.make();
        PreparationCancellation token;
        // Cancelled before the preparation starts, so no authorization may be requested at all.
        if (when == u"before")
            token.cancel();
        if (when == u"during")
            fx.authorizations.gate.emplace();
        // The token is captured by copy and still stops the preparation, because copies share one
        // cancellation state.
        if (when == u"after")
            fx.authorizations.onAnswer = [token] { token.cancel(); };
        // Here the token stays untouched. Invalidating the participant must end the preparation
        // with the same exception as a cancelled token.
        if (when == u"participant")
            fx.authorizations.onAnswer = [port = fx.port] { port->invalidate(); };

        // The task runs up to its first suspension as soon as it is created, which is why the
        // authorization count can already be checked below without awaiting anything.
        auto task = fx.prepare(token);
        if (when == u"during") {
            QCOMPARE(fx.authorizations.calls, 1);
            // No lease may be held while waiting for an answer that could take any length of time.
            QCOMPARE(fx.openLeases(), 0);
            // The gate is still closed, so the failure has to arrive without the authorization
            // ever answering.
            token.cancel();
        }
        QCOMPARE(failureOf<PreparationCancelledException>(std::move(task)), u"PreparationCancelledException: t1"_qs);
        QCOMPARE(fx.authorizations.calls, authorizationCalls);
        QCOMPARE(fx.encryptedBuilds, 0);
        QCOMPARE(fx.openLeases(), 0);
        QVERIFY(!fx.cacheFx.cache->isProtected(u"t1"_qs));
        // Lets the held authorization run to its end, instead of leaving its coroutine suspended
        // when the fixture is destroyed.
        if (fx.authorizations.gate)
            fx.authorizations.gate->setValue();
    }

    void cancelledWithUsableContainerReleasesItsLease()
    {
        ResolverFixture fx;
        fx.installContainer(fx.audio);
        fx.make();
        PreparationCancellation token;
        token.cancel();
        QCOMPARE(failureOf<PreparationCancelledException>(fx.prepare(token)), u"PreparationCancelledException: t1"_qs);
        QCOMPARE(fx.openLeases(), 0);
        // A cancellation says nothing about the container, so the entry must not be evicted the
        // way an unusable one is.
        QVERIFY(fx.cacheFx.cache->has(u"t1"_qs));
    }

    void failuresPassOnAndReleaseLeases()
    {
        ResolverFixture fx;
        fx.authorizations.answer.url = QUrl();
        fx.make();
        QCOMPARE(failureOf<StateError>(fx.prepare()), u"no stream url for t1"_qs);
        QCOMPARE(fx.openLeases(), 0);

        // Restores a usable URL so that the second half gets past authorization and fails in the
        // builder.
        fx.authorizations.answer = authorizationFor(u"t1"_qs, QUrl(u"https://cdn.example/t1"_qs));
        // A failing download-through build releases the second protection lease.
        AudioSourceResolver::Dependencies failing;
        failing.cache = fx.cacheFx.cache;
        failing.vault = fx.cacheFx.vault;
        failing.fetchPolicy = &fx.policy;
        failing.participantPort = fx.port;
        failing.streamQuality = [] { return AudioQuality::mp3_128; };
        failing.encryptedSourceBuilder = [](StreamAuthorization, std::shared_ptr<AudioSourceBinding>,
                                            PreparedSourcePurpose, AudioQuality,
                                            PreparationCancellation) -> Task<RemoteAudioSource> {
            throw std::runtime_error("build failed");
            // Never reached, but the co_return makes the lambda a coroutine. The exception is then
            // delivered through the task, not thrown straight out of the call.
            co_return RemoteAudioSource(AudioSource::fromUrl(QUrl()));
        };
        // A separate resolver over the same cache, so the fixture's lease count covers its leases
        // too.
        AudioSourceResolver resolver(std::move(failing));
        QCOMPARE(failureOf<std::runtime_error>(resolver.prepare(trackNamed(u"t1"_qs), {},
                                                                PreparedSourcePurpose::standby, MediaItem{}, false)),
                 u"build failed"_qs);
        QCOMPARE(fx.openLeases(), 0);
    }

    void generationsAreUniquePerPreparation()
    {
        ResolverFixture fx;
        fx.installContainer(fx.audio);
        fx.make();
        auto first = await(fx.prepare());
        // Bypassing the cache makes this a stream. Generations come from one counter for both
        // kinds of source, so it gets 1 after the cache hit's 0.
        auto second = await(fx.prepare({}, true));
        QCOMPARE(first->binding()->sourceGeneration(), 0);
        QCOMPARE(second->binding()->sourceGeneration(), 1);
        QCOMPARE(fx.openLeases(), 2);
        await(first->dispose());
        // Both leases protect the same track, so giving back one must leave it protected by the
        // other.
        QVERIFY(fx.cacheFx.cache->isProtected(u"t1"_qs));
        second.reset(); // destroying an undisposed lease releases it too
        // A destructor cannot wait for the asynchronous release, so the count is polled until it
        // drops.
        QTRY_COMPARE(fx.openLeases(), 0);
    }

    void cachedReadsAreRangesAndRecordEvidence()
    {
        ResolverFixture fx;
        fx.installContainer(fx.audio);
        fx.make();
        auto lease = await(fx.prepare());
        auto source = lease->source().byteRange()->source;
        auto reader = source->openReader();
        // A range across the chunk boundary, and one past the end.
        QCOMPARE(std::get<QByteArray>(reader->read(65530, 20)), fx.audio.mid(65530, 20));
        // Asks for 100 bytes where 5 remain and gets those 5. Starting exactly at the end, as in
        // the next line, gives an empty result and not an error.
        QCOMPARE(std::get<QByteArray>(reader->read(fx.audio.size() - 5, 100)), fx.audio.right(5));
        QCOMPARE(std::get<QByteArray>(reader->read(fx.audio.size(), 10)), QByteArray());

        // The file changes under a new reader: its length no longer matches the header.
        const QString path = fx.cacheFx.cache->fileFor(u"t1"_qs);
        // One extra byte leaves the chunks themselves intact, so only the length check can notice
        // the change.
        writeFile(path, readFile(path) + "x");
        auto second = source->openReader();
        const auto failed = second->read(0, 10);
        QVERIFY(std::holds_alternative<ByteRangeReadError>(failed));
        // The read error itself only tells the caller that the read failed; the reason is kept as
        // evidence on the lease's binding.
        const auto evidence = lease->binding()->evidence();
        QVERIFY(evidence);
        QCOMPARE(evidence->stage, AudioFailureStage::container);
        QCOMPARE(evidence->cause, AudioFailureCause::integrity);
        QCOMPARE(evidence->byteDomain, std::optional(AudioByteDomain::container));
        // The evidence reports the size found on disk, including the appended byte, counted in
        // container bytes and not in plaintext bytes.
        QCOMPARE(evidence->receivedBytes, std::optional(qint64(readFile(path).size())));
        await(lease->dispose());
    }
};

QAVI_TEST_MAIN(TstAudioSourceResolver)
#include "tst_audio_source_resolver.moc"
