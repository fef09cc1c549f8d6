// The playback session's plain values: equality, authorizations, gain entries, slot outcomes and
// the queue playback intent signal.

#include "features/player/domain/audio_quality.h"
#include "features/player/domain/effective_queue_projection.h"
#include "features/player/domain/playback_context.h"
#include "features/player/domain/player_audio_maintenance.h"
#include "features/player/domain/playback_slot_admission.h"
#include "features/player/domain/queue_playback_intent_signal.h"
#include "features/player/domain/stream_authorization.h"
#include "features/player/domain/track_gain.h"
#include "core/time/iso8601.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

namespace {

// Everything except id and title keeps its default, so two tracks made from the same id compare
// equal.
PlayerTrack track(const QString &id)
{
    PlayerTrack t;
    t.id = id;
    t.title = u"Title " + id;
    return t;
}

// Dereferences the parse result without a check, so pass only valid ISO instants.
UtcTime at(const char *iso)
{
    return *parseIsoInstant(QString::fromLatin1(iso));
}

} // namespace

class TestPlayerDomain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An optional that holds an empty string differs from one that holds nothing, and equality
    // must see that. Otherwise a change from "no artwork" to "empty artwork" would pass as no
    // change. The same is checked for the track, the context and the source attribution.
    void absentAndEmptyAreDifferentValues()
    {
        PlayerTrack absentArtwork = track(QStringLiteral("a"));
        PlayerTrack emptyArtwork = absentArtwork;
        emptyArtwork.artworkUrl = QString();
        QVERIFY(absentArtwork != emptyArtwork);
        PlayerTrack live = absentArtwork;
        live.isLive = true;
        QVERIFY(absentArtwork != live);
        // The control case: a second track built in the same way is equal, so the differences
        // above come from the changed field alone.
        QCOMPARE(absentArtwork, track(QStringLiteral("a")));

        PlaybackContext adHoc;
        adHoc.tracks = {absentArtwork};
        PlaybackContext withArtwork = adHoc;
        withArtwork.artworkUrl = QString();
        QVERIFY(adHoc != withArtwork);

        PlaybackSourceAttribution initial;
        QCOMPARE(initial.kind, PlaybackSourceKind::none);
        PlaybackSourceAttribution emptyChannel;
        emptyChannel.channelId = QString();
        QVERIFY(initial != emptyChannel);
        QCOMPARE(playbackSourceKindText(PlaybackSourceKind::manualChannel), QStringLiteral("PlaybackSourceKind.manualChannel"));
    }

    // The projection holds copies. Renaming the first track and appending a third to the source
    // list afterwards must leave it with two tracks and the title "Title a".
    void projectionKeepsItsOwnLists()
    {
        QList<PlayerTrack> order{track(QStringLiteral("a")), track(QStringLiteral("b"))};
        EffectiveQueueProjection projection{7, QStringLiteral("a"), order, {order[1]}};
        order[0].title = QStringLiteral("changed");
        order.push_back(track(QStringLiteral("c")));
        QCOMPARE(projection.order.size(), 2);
        QCOMPARE(projection.order[0].title, QStringLiteral("Title a"));
    }

    // Only exact, lower-case names are recognised; "MP3_320", an empty string and "flac" all give
    // mp3_128.
    void audioQualityFromStorage_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<AudioQuality>("quality");
        QTest::newRow("upper case") << QStringLiteral("MP3_320") << AudioQuality::mp3_128;
        QTest::newRow("empty") << QString() << AudioQuality::mp3_128;
        QTest::newRow("other") << QStringLiteral("flac") << AudioQuality::mp3_128;
        QTest::newRow("mp3_320") << QStringLiteral("mp3_320") << AudioQuality::mp3_320;
        QTest::newRow("lossless") << QStringLiteral("lossless") << AudioQuality::lossless;
    }
    void audioQualityFromStorage()
    {
        QFETCH(QString, stored);
        QFETCH(AudioQuality, quality);
        // The qualification is required: this slot has the same name as the free function and
        // would hide it.
        QCOMPARE(qavi::audioQualityFromStorage(stored), quality);
    }

    // Encryption takes both the exact scheme name and a 32-byte key. Each false row breaks just
    // one of the two conditions.
    void authorizationEncryptionAndExpiry_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<int>("keyBytes");
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("AES-256-GCM, 32 bytes") << QStringLiteral("AES-256-GCM") << 32 << true;
        QTest::newRow("AES-256-GCM, 16 bytes") << QStringLiteral("AES-256-GCM") << 16 << false;
        QTest::newRow("empty scheme, 32 bytes") << QString() << 32 << false;
        QTest::newRow("lower case scheme") << QStringLiteral("aes-256-gcm") << 32 << false;
    }
    void authorizationEncryptionAndExpiry()
    {
        QFETCH(QString, scheme);
        QFETCH(int, keyBytes);
        QFETCH(bool, encrypted);
        StreamAuthorization authorization;
        authorization.keyScheme = scheme;
        authorization.contentKey = QByteArray(keyBytes, 'k');
        QCOMPARE(authorization.isEncrypted(), encrypted);
        // No URL was set above, so this holds for each row, whatever the key is.
        QVERIFY(!authorization.hasUrl());

        const UtcTime now = at("2026-05-01T12:00:00Z");
        authorization.expiry = now;
        // The expiry instant itself still counts as valid; a single microsecond later does not.
        QVERIFY(!authorization.isExpired(now));
        QVERIFY(authorization.isExpired(now + std::chrono::microseconds(1)));
        authorization.expiry = StreamAuthorization::kNeverExpires;
        QCOMPARE(formatIsoUtc(*authorization.expiry), QStringLiteral("9999-01-01T00:00:00.000Z"));
        // One second before the far-off instant that stands for "never".
        QVERIFY(!authorization.isExpired(at("9998-12-31T23:59:59Z")));
    }

    void slotAdmissionEquality()
    {
        // One shared error for both outcomes below, so that they differ in their kind alone.
        const auto error = std::make_exception_ptr(std::runtime_error("x"));
        QCOMPARE(PlaybackSlotAdmission(PlaybackSlotAcquired{QStringLiteral("s1")}),
                 PlaybackSlotAdmission(PlaybackSlotAcquired{QStringLiteral("s1")}));
        QVERIFY(PlaybackSlotAdmission(PlaybackSlotAcquired{QStringLiteral("s1")})
                != PlaybackSlotAdmission(PlaybackSlotAcquired{QStringLiteral("s2")}));
        QVERIFY(PlaybackSlotAdmission(PlaybackSlotTransientFailure{error})
                != PlaybackSlotAdmission(PlaybackSlotAuthoritativeDenied{error}));
        QVERIFY(admitsStart(PlaybackSlotChannelLess{}));
        // A transient failure lets playback start without a slot; only an authoritative denial
        // stops it.
        QVERIFY(admitsStart(PlaybackSlotTransientFailure{error}));
        QVERIFY(!admitsStart(PlaybackSlotAuthoritativeDenied{error}));
    }

    // The measuring date decides first: the later-date row wins with version 1 against 9. An entry
    // with a date beats one without, again whatever the versions. The analyzer version counts only
    // when both dates are missing. A tie supersedes in both cases, so an equal entry replaces the
    // one it is compared with.
    void gainSupersedes_data()
    {
        QTest::addColumn<QString>("mine");
        QTest::addColumn<qint64>("myVersion");
        QTest::addColumn<QString>("theirs");
        QTest::addColumn<qint64>("theirVersion");
        QTest::addColumn<bool>("supersedes");
        QTest::newRow("later date") << "2025-03-02T00:00:00Z" << qint64(1) << "2025-03-01T00:00:00Z" << qint64(9) << true;
        QTest::newRow("same date") << "2025-03-01T00:00:00Z" << qint64(1) << "2025-03-01T00:00:00Z" << qint64(1) << true;
        QTest::newRow("earlier date") << "2025-02-28T00:00:00Z" << qint64(9) << "2025-03-01T00:00:00Z" << qint64(1) << false;
        QTest::newRow("dated over undated") << "2025-01-01T00:00:00Z" << qint64(1) << "" << qint64(9) << true;
        QTest::newRow("undated under dated") << "" << qint64(9) << "2025-01-01T00:00:00Z" << qint64(1) << false;
        QTest::newRow("undated, higher analyzer") << "" << qint64(3) << "" << qint64(2) << true;
        QTest::newRow("undated, equal analyzer") << "" << qint64(2) << "" << qint64(2) << true;
        QTest::newRow("undated, lower analyzer") << "" << qint64(1) << "" << qint64(2) << false;
    }
    void gainSupersedes()
    {
        QFETCH(QString, mine);
        QFETCH(qint64, myVersion);
        QFETCH(QString, theirs);
        QFETCH(qint64, theirVersion);
        QFETCH(bool, supersedes);
        // An empty text stands for a missing date. The gains differ in every row and must not
        // influence the result.
        const TrackGainEntry a{-3.0, myVersion, mine.isEmpty() ? std::nullopt : parseIsoInstant(mine)};
        const TrackGainEntry b{-5.0, theirVersion, theirs.isEmpty() ? std::nullopt : parseIsoInstant(theirs)};
        QCOMPARE(a.supersedes(b), supersedes);
    }

    // The range is -24 to +6 dB: 9.5 is cut to 6, -30 is raised to -24, and -7.25 passes
    // unchanged.
    void gainClamp()
    {
        QCOMPARE(clampTrackGainDb(9.5), 6.0);
        QCOMPARE(clampTrackGainDb(-30.0), -24.0);
        QCOMPARE(clampTrackGainDb(-7.25), -7.25);
    }

    // The stored bytes are compared literally, so the key order and number format are part of the
    // contract.
    void gainStoredForm()
    {
        const TrackGainEntry dated{-6.5, 3, at("2025-03-01T10:15:00Z")};
        QCOMPARE(dated.toJson(), QByteArray(R"({"gainDb":-6.5,"analyzerVersion":3,"measuredAt":"2025-03-01T10:15:00.000Z"})"));
        // Whole milliseconds are written with three decimals; a finer instant keeps all six, so no
        // precision is lost.
        const TrackGainEntry micro{1.0, 2, at("2025-03-01T10:15:00.123456Z")};
        QVERIFY(micro.toJson().contains("\"2025-03-01T10:15:00.123456Z\""));
        // A missing date leaves its key out instead of writing null, and a whole gain keeps its
        // ".0".
        const TrackGainEntry undated{2.0, 4, std::nullopt};
        QCOMPARE(undated.toJson(), QByteArray(R"({"gainDb":2.0,"analyzerVersion":4})"));
        const auto back = decodeTrackGainEntry(dated.toJson());
        // std::get throws if decoding gave another alternative, which would fail the test too.
        QCOMPARE(std::get<TrackGainEntry>(back), dated);
    }

    // Broken JSON is told apart from readable JSON of the wrong shape: "{gainDb:" is undecodable,
    // while an array or a gain given as text counts as absent. A bad date does not spoil the
    // entry, which is kept undated. A fractional analyzer version is cut, so 3.9 becomes 3.
    void gainDecoding_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("kind"); // 0 absent, 1 entry, 2 undecodable
        QTest::addColumn<qint64>("analyzer");
        QTest::addColumn<bool>("dated");
        QTest::newRow("empty") << QByteArray() << 0 << qint64(0) << false;
        QTest::newRow("not JSON") << QByteArray("{gainDb:") << 2 << qint64(0) << false;
        QTest::newRow("array") << QByteArray("[1,2]") << 0 << qint64(0) << false;
        QTest::newRow("gain as text") << QByteArray(R"({"gainDb":"1","analyzerVersion":1})") << 0 << qint64(0) << false;
        QTest::newRow("no analyzer") << QByteArray(R"({"gainDb":1})") << 0 << qint64(0) << false;
        QTest::newRow("real analyzer truncated") << QByteArray(R"({"gainDb":1,"analyzerVersion":3.9})") << 1 << qint64(3) << false;
        QTest::newRow("unparsable date ignored") << QByteArray(R"({"gainDb":1,"analyzerVersion":2,"measuredAt":"soon"})") << 1 << qint64(2) << false;
        QTest::newRow("numeric date ignored") << QByteArray(R"({"gainDb":1,"analyzerVersion":2,"measuredAt":5})") << 1 << qint64(2) << false;
        QTest::newRow("dated") << QByteArray(R"({"gainDb":1,"analyzerVersion":2,"measuredAt":"2025-03-01T10:15:00.000Z"})") << 1 << qint64(2) << true;
    }
    void gainDecoding()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, kind);
        QFETCH(qint64, analyzer);
        QFETCH(bool, dated);
        const auto decoded = decodeTrackGainEntry(stored);
        // The kind is the alternative's position in the variant, so reordering the alternatives
        // changes these numbers.
        QCOMPARE(int(decoded.index()), kind);
        // The analyzer and dated columns have meaning only for rows that decode to an entry;
        // elsewhere they are fillers.
        if (const auto *entry = std::get_if<TrackGainEntry>(&decoded)) {
            QCOMPARE(entry->analyzerVersion, analyzer);
            QCOMPARE(entry->measuredAt.has_value(), dated);
        }
    }

    void maintenanceSnapshotVerification()
    {
        // Already verified although the fourth flag is false, so that flag does not take part in
        // the verdict.
        PlayerAudioMaintenanceSnapshot snapshot{true, true, true, false, AudioEngineReleaseSnapshot{}};
        QVERIFY(snapshot.isVerified());
        // Neither decksStopped nor installChainIdle counts towards verification: with both false
        // the snapshot still passes. A preparation in flight does block it.
        snapshot.engine.decksStopped = false;
        snapshot.engine.installChainIdle = false;
        QVERIFY(snapshot.isVerified());
        snapshot.engine.noPreparationInFlight = false;
        QVERIFY(!snapshot.isVerified());
        // Restored first, so that the next failure can only come from noTimers.
        snapshot.engine.noPreparationInFlight = true;
        snapshot.noTimers = false;
        QVERIFY(!snapshot.isVerified());
    }

    // Listeners run only on the change into playing, in the order they were added. Setting playing
    // again or going to paused calls nobody. The first edge therefore adds "first" and "second",
    // and the later one only "second".
    void intentSignalCallsListenersOnEachEdge()
    {
        QueuePlaybackIntentSignal signal;
        QStringList calls;
        auto removeFirst = signal.addIntendedListener([&] { calls << QStringLiteral("first"); });
        auto removeSecond = signal.addIntendedListener([&] { calls << QStringLiteral("second"); });
        signal.set(PlaybackIntent::playing);
        signal.set(PlaybackIntent::playing);
        QCOMPARE(calls, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
        signal.set(PlaybackIntent::paused);
        QVERIFY(!signal.playing());
        removeFirst();
        // Removing twice is allowed and must not take the other listener with it.
        removeFirst();
        signal.set(PlaybackIntent::playing);
        QCOMPARE(calls, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("second")}));
    }

    void aListenerRemovedDuringAnEdgeIsSkipped()
    {
        auto signal = std::make_unique<QueuePlaybackIntentSignal>();
        // Declared empty and captured by reference, because the first listener is registered
        // before the second one's remover exists. It is filled before the signal is set, so the
        // call inside the listener finds a valid function.
        std::function<void()> removeSecond;
        int secondCalls = 0;
        auto removeFirst = signal->addIntendedListener([&] { removeSecond(); });
        removeSecond = signal->addIntendedListener([&] { ++secondCalls; });
        // The first listener removes the second while the edge is being delivered. The signal must
        // notice this during its pass and must not call a listener that has just been removed.
        signal->set(PlaybackIntent::playing);
        QCOMPARE(secondCalls, 0);
        signal.reset();
        removeFirst(); // harmless once the signal is gone
    }
};

QAVI_TEST_GUILESS_MAIN(TestPlayerDomain)
#include "tst_player_domain.moc"
