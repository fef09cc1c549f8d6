/*
 * Runs the downloader from authorization to installed cache entry against a test server, a cache
 * fixture and a transfer coordinator. A fetch obtains an authorization, claims or joins the
 * transfer for its track and quality, writes to a staging file, and installs the result as an
 * encrypted container; explicit downloads are pinned as well. Failure tests check that no staging
 * file or active transfer stays behind. A fetch starts running when it is called, so several tests
 * hold it unawaited, bring about a situation, and only then await its result.
 */
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/downloads/fetch_test_fixture.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/downloads/track_downloader.h"
#include "support/test_main.h"

using namespace qavi;
using namespace qavi::test;

namespace {

// The base is built first, so its clock and client are ready for the members here. The downloader
// is declared after the cache, coordinator and port and is therefore destroyed before them.
struct DownloaderFixture : FetchFixture {
    CacheFixture cacheFx{100 * 1000 * 1000};
    std::shared_ptr<TrackTransferCoordinator> transfers = TrackTransferCoordinator::create(time);
    std::shared_ptr<TransferParticipantPort> port = singleDeviceTransferParticipantPort();
    std::unique_ptr<TrackDownloader> downloader;
    QByteArray audio = testAudio(150000);

    DownloaderFixture()
    {
        downloader = std::make_unique<TrackDownloader>(cacheFx.cache, transfers, port, *client, authorizations, time,
                                                       time);
        network.files.insert("/t1.flac", audio);
        authorizations.answers = {authorizationFor(u"t1"_qs, network.url(u"/t1.flac?sig=1"_qs))};
    }

    // The partial file lies next to the final entry under the same name plus a suffix. Tests look
    // for it to tell whether a transfer is under way or has been cleaned up.
    QString staging() const { return cacheFx.cache->fileFor(u"t1"_qs) + u".download"; }
};

} // namespace

class TstTrackDownloader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void prefetchInstallsUnpinnedAndDecrypts()
    {
        DownloaderFixture fx;
        QList<qint64> progress;
        const qint64 bytes = await(fx.downloader->fetch(u"t1"_qs, std::nullopt, EncryptedFetchPurpose::prefetch,
                                                        AudioQuality::mp3_320, {},
                                                        [&](qint64 received, qint64 total) {
                                                            // Progress is measured in audio bytes, not container
                                                            // bytes. A failing QCOMPARE returns from this
                                                            // callback only, so the fetch goes on, but the test
                                                            // is still marked as failed.
                                                            QCOMPARE(total, fx.audio.size());
                                                            progress << received;
                                                        }));
        QVERIFY(fx.cacheFx.cache->has(u"t1"_qs));
        // The returned count is the size of the installed entry, which is what the cache accounts
        // for.
        QCOMPARE(fx.cacheFx.cache->entryBytes(u"t1"_qs), bytes);
        QVERIFY(!fx.cacheFx.cache->pinnedTrackIds().contains(u"t1"_qs));
        QCOMPARE(progress.last(), fx.audio.size());
        QVERIFY(!QFile::exists(fx.staging()));
        QCOMPARE(fx.authorizations.streamCalls, 1);

        // The container holds exactly the delivered audio under the authorization's key.
        auto file = std::make_shared<const ContainerFile>(ContainerFile::openForReading(fx.cacheFx.cache->fileFor(u"t1"_qs)));
        EncryptedChunkCodec codec;
        auto reader = rangeReaderFor(file);
        const auto header = await(codec.readHeader(reader));
        // Decrypting the full range with the same key the authorization fixture hands out shows
        // that the stored container can be read back without the downloader.
        QCOMPARE(await(codec.decryptRange(header, QByteArray(32, 'k'), fx.audio.size(), 0, reader)), fx.audio);
        QVERIFY(!fx.transfers->isTransferActive(u"t1"_qs));
    }

    void explicitDownloadPins()
    {
        DownloaderFixture fx;
        await(fx.downloader->download(u"t1"_qs, {}, AudioQuality::mp3_320));
        QVERIFY(fx.cacheFx.cache->pinnedTrackIds().contains(u"t1"_qs));
        // An explicit download asks for a download authorization, where the prefetch above used a
        // stream authorization.
        QCOMPARE(fx.authorizations.downloadCalls, 1);
    }

    void twoPrefetchesShareOneTransfer()
    {
        DownloaderFixture fx;
        // Both fetches must be started before either is awaited. Awaiting the first one here would
        // finish its transfer and leave the second nothing to join.
        auto a = fx.downloader->fetch(u"t1"_qs, std::nullopt, EncryptedFetchPurpose::prefetch, AudioQuality::mp3_320);
        auto b = fx.downloader->fetch(u"t1"_qs, std::nullopt, EncryptedFetchPurpose::explicitDownload,
                                      AudioQuality::mp3_320);
        const qint64 first = await(std::move(a));
        const qint64 second = await(std::move(b));
        QCOMPARE(first, second);
        QCOMPARE(fx.network.requests().size(), 1);
        // The explicit joiner pins what the prefetch installed.
        QVERIFY(fx.cacheFx.cache->pinnedTrackIds().contains(u"t1"_qs));
    }

    void noContentLengthLeavesNothing()
    {
        DownloaderFixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            // The total has to be known up front, so a reply without Content-Length is refused
            // even though its body is complete.
            reply.contentLength = false;
            reply.pieces = {"abc"};
            return reply;
        };
        QCOMPARE(failureOf<TrackDownloadException>(fx.downloader->fetch(
                     u"t1"_qs, std::nullopt, EncryptedFetchPurpose::prefetch, AudioQuality::mp3_320)),
                 u"TrackDownloadException: no content length for t1"_qs);
        QVERIFY(!QFile::exists(fx.staging()));
        QVERIFY(!fx.transfers->isTransferActive(u"t1"_qs));
    }

    void bodyCutShortLeavesNothing()
    {
        DownloaderFixture fx;
        fx.network.handler = [&](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            // The reply announces 150000 bytes but closes after 70000, so the shortfall has to be
            // noticed when the connection ends.
            reply.contentLengthOverride = fx.audio.size();
            reply.pieces = {fx.audio.left(70000)};
            reply.closeAfterPieces = true;
            return reply;
        };
        const QString text = failureOf<TrackDownloadException>(
            fx.downloader->fetch(u"t1"_qs, std::nullopt, EncryptedFetchPurpose::prefetch, AudioQuality::mp3_320));
        // Only the prefix is compared, since the rest of the text depends on how the network
        // reports the early close.
        QVERIFY2(text.startsWith(u"TrackDownloadException: "), qPrintable(text));
        QVERIFY(!QFile::exists(fx.staging()));
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
    }

    void refusalsBeforeAnyRequest()
    {
        DownloaderFixture fx;
        auto shortKey = authorizationFor(u"t1"_qs, fx.network.url(u"/t1.flac"_qs));
        // One byte short of the 32-byte key. Such a key is treated like no key at all and refused
        // before any audio is requested.
        shortKey.contentKey = QByteArray(31, 'k');
        fx.authorizations.answers = {shortKey};
        QCOMPARE(failureOf<DownloadNotSupported>(fx.downloader->fetch(
                     u"t1"_qs, std::nullopt, EncryptedFetchPurpose::prefetch, AudioQuality::mp3_320)),
                 u"TrackDownloadException: track t1 is not downloadable (no content key)"_qs);
        // The refused fetch leaves no claim behind: both numbers in the snapshot are zero.
        QCOMPARE(fx.transfers->snapshot(), (TransferCoordinatorSnapshot{true, 0, 0}));

        fx.authorizations.answers = {authorizationFor(u"t1"_qs, fx.network.url(u"/t1.flac"_qs))};
        // Nothing is running, so the drain ends at once and leaves admission closed.
        await(fx.downloader->closeAdmissionAndDrain());
        QCOMPARE(failureOf<TrackDownloaderAdmissionClosedException>(
                     fx.downloader->download(u"t1"_qs, {}, AudioQuality::mp3_320)),
                 u"TrackDownloaderAdmissionClosedException"_qs);
        // Covers both refusals above. It has to come before the prefetch below, which does send a
        // request.
        QCOMPARE(fx.network.requests().size(), 0);
        // Prefetches are not subject to the downloader's admission.
        await(fx.downloader->fetch(u"t1"_qs, std::nullopt, EncryptedFetchPurpose::prefetch, AudioQuality::mp3_320));
        fx.downloader->reopenAdmission();
        QVERIFY(fx.downloader->isAdmissionOpen());
    }

    void cancelDuringBody()
    {
        DownloaderFixture fx;
        fx.network.handler = [&](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.pieces = {fx.audio.left(70000), fx.audio.mid(70000)};
            // The server sends the first 70000 bytes and then holds back the rest, so the fetch
            // stays in the middle of the body until it is canceled.
            reply.holdAfter = 1;
            return reply;
        };
        EncryptedFetchCancellation token;
        qint64 received = 0;
        auto fetch = fx.downloader->fetch(u"t1"_qs, token, EncryptedFetchPurpose::prefetch, AudioQuality::mp3_320, {},
                                          [&](qint64 bytes, qint64) { received = bytes; });
        // Waiting for the first progress report makes sure the staging file exists; canceling
        // earlier would not test its removal.
        QVERIFY(fx.spinUntil([&] { return received > 0; }));
        QVERIFY(QFile::exists(fx.staging()));
        token.cancel();
        QCOMPARE(failureOf<EncryptedFetchCanceled>(std::move(fetch)),
                 u"TrackDownloadException: encrypted fetch for t1 was canceled"_qs);
        QVERIFY(!QFile::exists(fx.staging()));
        QVERIFY(!fx.transfers->isTransferActive(u"t1"_qs));
    }

    void drainCancelsExplicitDownloads()
    {
        DownloaderFixture fx;
        fx.network.handler = [&](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.pieces = {fx.audio.left(70000), fx.audio.mid(70000)};
            reply.holdAfter = 1;
            return reply;
        };
        qint64 received = 0;
        auto download = fx.downloader->download(u"t1"_qs, [&](qint64 bytes, qint64) { received = bytes; },
                                                AudioQuality::mp3_320);
        QVERIFY(fx.spinUntil([&] { return received > 0; }));
        // The drain is started before the download is awaited. The server never sends the second
        // piece, so only the drain's cancellation can end the download.
        auto drain = fx.downloader->closeAdmissionAndDrain();
        QCOMPARE(failureOf<EncryptedFetchCanceled>(std::move(download)),
                 u"TrackDownloadException: encrypted fetch for t1 was canceled"_qs);
        await(std::move(drain));
        // Once the drain has finished, no explicit download may still be counted, and the canceled
        // one has left neither an entry nor a staging file.
        QCOMPARE(fx.downloader->runningExplicitDownloads(), 0);
        QVERIFY(!fx.cacheFx.cache->has(u"t1"_qs));
        QVERIFY(!QFile::exists(fx.staging()));
    }

    void joinerReclaimsAfterAbandonedOwner()
    {
        DownloaderFixture fx;
        // Somebody else (the player) owns the transfer and gives up.
        auto request = fx.transfers->claim({u"t1"_qs, AudioQuality::mp3_320}, fx.port, TransferPurpose::activePlayback);
        auto fetch = fx.downloader->fetch(u"t1"_qs, std::nullopt, EncryptedFetchPurpose::prefetch, AudioQuality::mp3_320);
        // The fetch cannot start a transfer of its own while the claim above is held. Seeing its
        // authorization call shows that it has got under way before the owner gives up.
        QVERIFY(fx.spinUntil([&] { return fx.authorizations.streamCalls == 1; }));
        request->cancel();
        // Wraps the Future in a Task for await. The lambda captures nothing and takes the Future
        // by value, so the coroutine does not depend on the temporary lambda.
        auto claim = await([](Future<TransferClaim> f) -> Task<TransferClaim> { co_return co_await f; }(request->result()));
        // std::get throws if the claim is not an ownership, which would end the test here.
        // Releasing it as canceled lets the waiting fetch claim the transfer itself and send the
        // one request counted below.
        std::get<std::shared_ptr<TransferOwnership>>(claim)->releaseCanceled();
        QVERIFY(await(std::move(fetch)) > 0);
        QCOMPARE(fx.network.requests().size(), 1);
    }

    void joinerOfSupersededOwnerFails()
    {
        DownloaderFixture fx;
        auto request = fx.transfers->claim({u"t1"_qs, AudioQuality::mp3_320}, fx.port, TransferPurpose::prefetch);
        auto fetch = fx.downloader->fetch(u"t1"_qs, std::nullopt, EncryptedFetchPurpose::prefetch, AudioQuality::mp3_320);
        QVERIFY(fx.spinUntil([&] { return fx.authorizations.streamCalls == 1; }));
        // Same track in another quality and for playback, which outranks the prefetch and
        // supersedes its transfer.
        fx.transfers->claim({u"t1"_qs, AudioQuality::lossless}, fx.port, TransferPurpose::activePlayback);
        auto claim = await([](Future<TransferClaim> f) -> Task<TransferClaim> { co_return co_await f; }(request->result()));
        std::get<std::shared_ptr<TransferOwnership>>(claim)->releaseCanceled();
        // Unlike after a plain cancel, the joiner does not claim again. It fails and names the
        // reason and the purpose that took over.
        QCOMPARE(failureOf<TrackDownloadException>(std::move(fetch)),
                 u"TrackDownloadException: shared transfer for t1 was canceled (TransferCancellation("
                 "supersededByHigherPriority, by activePlayback))"_qs);
    }
};

QAVI_TEST_GUILESS_MAIN(TstTrackDownloader)
#include "tst_track_downloader.moc"
