// The watch of the sound server's outputs through an outage of a PulseAudio daemon of the test's
// own, in a process that also has a device provider which starts without any sound server (as
// GStreamer's ALSA provider does on a desktop): whatever ran during the outage, the server's return
// and the outputs after it are heard, and only the server's outputs count.

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/gst_audio_sink_monitor.h"
#include "support/private_sound_server.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <gst/gst.h>

using namespace qavi;
using namespace qavi::test;

// The device provider that needs no server: it lists one output whenever asked, started or not.
struct QaviTestOutputDevice {
    GstDevice parent;
};
struct QaviTestOutputDeviceClass {
    GstDeviceClass parentClass;
};
G_DEFINE_TYPE(QaviTestOutputDevice, qavi_test_output_device, GST_TYPE_DEVICE)
static void qavi_test_output_device_class_init(QaviTestOutputDeviceClass *) {}
static void qavi_test_output_device_init(QaviTestOutputDevice *) {}

struct QaviTestOutputProvider {
    GstDeviceProvider parent;
};
struct QaviTestOutputProviderClass {
    GstDeviceProviderClass parentClass;
};
G_DEFINE_TYPE(QaviTestOutputProvider, qavi_test_output_provider, GST_TYPE_DEVICE_PROVIDER)

static GList *probeTestOutputs(GstDeviceProvider *)
{
    GstCaps *caps = gst_caps_new_empty_simple("audio/x-raw");
    gpointer device = g_object_new(qavi_test_output_device_get_type(), "display-name", "Built-in Speakers",
                                   "device-class", "Audio/Sink", "caps", caps, nullptr);
    gst_caps_unref(caps);
    return g_list_append(nullptr, device);
}

static void qavi_test_output_provider_class_init(QaviTestOutputProviderClass *klass)
{
    auto *providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
    // Probing alone: started, it lists what a probe finds, with or without a sound server.
    providerClass->probe = &probeTestOutputs;
    gst_device_provider_class_set_static_metadata(providerClass, "Test outputs", "Audio/Sink",
                                                  "Outputs found without any sound server", "Qavi");
}
static void qavi_test_output_provider_init(QaviTestOutputProvider *) {}

namespace {

// A change is told on the event loop within about 2 s of the server making it.
constexpr int kChangeTold = 2000;
// The server's return is found within about 2 s of its socket answering; starting the daemon
// itself takes a moment more on a busy machine.
constexpr int kReturnTold = 6000;

struct Watching {
    int heard = 0;
    AudioOutputWatch watch{[this] { ++heard; }};
};

AudioOutputProbeResult check()
{
    return await(probeAudioOutputs());
}

// The outputs the process's monitor lists now, through a lease of its own: the sound server's by
// their sink names, others by their display names.
QStringList listedOutputs()
{
    const auto lease = GstAudioSinkMonitorLease::acquire();
    if (!lease)
        return {};
    QStringList names;
    GList *devices = lease->devices(true);
    for (GList *item = devices; item; item = item->next) {
        gchar *name = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(item->data), "internal-name"))
            g_object_get(item->data, "internal-name", &name, nullptr);
        else
            name = gst_device_get_display_name(GST_DEVICE(item->data));
        names << QString::fromUtf8(name);
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    return names;
}

bool runsOnTheServer()
{
    const auto lease = GstAudioSinkMonitorLease::acquire();
    return lease && lease->running();
}

} // namespace

class TestSoundServerOutage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
        QVERIFY(gst_init_check(nullptr, nullptr, nullptr));
        // Before the process's monitor is made, which takes the providers registered by then.
        QVERIFY(gst_device_provider_register(nullptr, "qavitestoutputs", GST_RANK_PRIMARY,
                                             qavi_test_output_provider_get_type()));
    }

    // Something asks for the outputs while the server is away: the output check, or a listing
    // that takes a lease of its own. The server comes back: its return is heard, so is an output
    // loaded after it, and only the server's outputs are listed and counted.
    void theWatchFollowsTheServerWhateverAskedDuringTheOutage_data()
    {
        QTest::addColumn<bool>("byCheck");
        QTest::newRow("output check") << true;
        QTest::newRow("lease taken") << false;
    }
    void theWatchFollowsTheServerWhateverAskedDuringTheOutage()
    {
        QFETCH(bool, byCheck);
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        Watching w;
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > 0, kReturnTold);

        int before = w.heard;
        QVERIFY(server.stop());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);
        if (byCheck) {
            // The provider's speakers are not the sound server's: nothing is known while it may
            // be restarting.
            QCOMPARE(check(), AudioOutputProbeResult::unknown);
        } else {
            const auto lease = GstAudioSinkMonitorLease::acquire();
            QVERIFY(lease);
            QVERIFY(!lease->running());
            QCOMPARE(listedOutputs(), QStringList{});
        }

        drainEvents();
        before = w.heard;
        server.start();
        QVERIFY(server.waitReady());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kReturnTold);

        // Settled on the returned server: what its return told has been heard.
        QTRY_VERIFY_WITH_TIMEOUT(runsOnTheServer(), kReturnTold);
        drainEvents();
        before = w.heard;
        QVERIFY(!server.loadNullSink(QStringLiteral("outage_after_return")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);
        QTRY_VERIFY_WITH_TIMEOUT(listedOutputs().contains(QStringLiteral("outage_after_return")), kChangeTold);
        QVERIFY2(!listedOutputs().contains(QStringLiteral("Built-in Speakers")), qPrintable(listedOutputs().join(u',')));
        QCOMPARE(check(), AudioOutputProbeResult::available);
    }
};

QAVI_TEST_GUILESS_MAIN(TestSoundServerOutage)
#include "tst_sound_server_outage.moc"
