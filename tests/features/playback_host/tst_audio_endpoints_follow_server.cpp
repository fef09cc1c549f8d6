// The host's listing of the sound server's outputs against a PulseAudio daemon of the test's own
// that the test starts, stops and starts again: it shares the process's monitor of outputs and
// follows the server with it, and never offers the server's placeholder sink.

#include "features/playback_host/routing/sound_server_endpoint_source.h"
#include "features/player/data/audio/audio_route.h"
#include "support/private_sound_server.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace qavi;
using namespace qavi::test;

namespace {

constexpr int kChangeTold = 2000;
// The server's return is found within about 2 s of its socket answering.
constexpr int kReturnTold = 6000;

bool listsSink(SoundServerEndpointSource &source, const QString &sink)
{
    try {
        const auto endpoints = await(source.listRenderEndpoints());
        return std::any_of(endpoints.begin(), endpoints.end(), [&](const AudioRenderEndpoint &endpoint) {
            return endpoint.id.text() == pulseEndpointIdOfSink(sink);
        });
    } catch (const std::runtime_error &) {
        return false;
    }
}

// Whether the listing fails, as it does while no server runs.
bool listingFails(SoundServerEndpointSource &source)
{
    try {
        (void)await(source.listRenderEndpoints());
        return false;
    } catch (const std::runtime_error &) {
        return true;
    }
}

} // namespace

class TestAudioEndpointsFollowServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
    }

    // The host's listing shares the process's monitor: it follows the server as well, telling
    // its loss and return as changes and listing the outputs of the server that came back.
    void theHostListingFollowsTheServer()
    {
        PrivateSoundServer server(false);
        SoundServerEndpointSource source;
        QSignalSpy changed(&source, &AudioEndpointSource::endpointsChanged);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(source.listRenderEndpoints()));

        server.start();
        QVERIFY(server.waitReady());
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, kReturnTold);
        // With no output the server offers only its placeholder sink (as PipeWire does by
        // itself): nothing to bind a player to.
        QTRY_VERIFY_WITH_TIMEOUT(!listingFails(source), kReturnTold);
        QVERIFY(await(source.listRenderEndpoints()).empty());
        QVERIFY(!server.loadNullSink(QStringLiteral("host_first")).isEmpty());
        // The first change may be the server's absence, told before it started.
        QTRY_VERIFY_WITH_TIMEOUT(listsSink(source, QStringLiteral("host_first")), kReturnTold);

        changed.clear();
        QVERIFY(server.stop());
        // The outputs' provider may tell their removal before the server's loss is noticed: the
        // first change need not be the last one, but the listing fails soon after.
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, kChangeTold);
        QTRY_VERIFY_WITH_TIMEOUT(listingFails(source), kChangeTold);

        changed.clear();
        server.start();
        QVERIFY(server.waitReady());
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, kReturnTold);
        changed.clear();
        QVERIFY(!server.loadNullSink(QStringLiteral("host_second")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, kChangeTold);
        // A change may still be the server's return told late (each output found told as added).
        QTRY_VERIFY_WITH_TIMEOUT(listsSink(source, QStringLiteral("host_second")), kChangeTold);
        QVERIFY(!listsSink(source, QStringLiteral("host_first")));
    }

};

QAVI_TEST_GUILESS_MAIN(TestAudioEndpointsFollowServer)
#include "tst_audio_endpoints_follow_server.moc"
