// The GStreamer player over many tracks: what a replaced track leaves behind is freed. A venue
// plays all day, so anything kept per track (a bus message keeps the element that posted it, and
// with it that track's source, parsers, decoders and their buffers) makes memory grow for good.
// The MP3 parsers made (one for each MP3 track) are counted as they are added to a bin and as
// they are finalised.

#include "features/player/data/audio/gst_audio_player.h"
#include "support/audio_fixtures.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <gst/gst.h>

#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// MP3 parsers made and not yet finalised: every element added to any bin passes the hook.
std::atomic<int> g_liveParsers{0};

void parserFinalised(gpointer, GObject *)
{
    --g_liveParsers;
}

gboolean onElementAdded(GSignalInvocationHint *, guint count, const GValue *values, gpointer)
{
    if (count < 2)
        return TRUE;
    auto *element = static_cast<GObject *>(g_value_get_object(&values[1]));
    if (element && qstrcmp(G_OBJECT_TYPE_NAME(element), "GstMpegAudioParse") == 0
        && !g_object_get_data(element, "qavi-counted")) {
        g_object_set_data(element, "qavi-counted", GINT_TO_POINTER(1));
        ++g_liveParsers;
        g_object_weak_ref(element, &parserFinalised, nullptr);
    }
    return TRUE; // stays installed
}

} // namespace

class TestGstPlayerMemory : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    bool playTrack(GstAudioPlayer &player, const QString &path)
    {
        TaskProbe<> loading(player.setSource(AudioSource::fromByteRange(std::make_shared<FileByteRangeSource>(path))));
        if (!loading.waitDone(10s) || !loading.succeeded())
            return false;
        TaskProbe<> playing(player.play());
        if (!QTest::qWaitFor([&] { return player.processingState() == AudioProcessingState::completed; }, 5000))
            return false;
        return playing.waitDone(1s) && playing.succeeded();
    }

private Q_SLOTS:
    void initTestCase()
    {
        GstAudioPlayer::ensureRuntime();
        g_signal_add_emission_hook(g_signal_lookup("element-added", GST_TYPE_BIN), 0, &onElementAdded, nullptr, nullptr);
        QVERIFY(m_dir.isValid());
    }

    void aReplacedTrackLeavesNoElementsBehind()
    {
        const QString path = writeAudioFile(m_dir.path(), QStringLiteral("short"), toneWav(440, 600ms, 0.3), AudioFormat::mp3);
        GstAudioPlayer::Options options;
        options.sinkFactory = QStringLiteral("fakesink");
        options.fakeSinkSync = false;
        GstAudioPlayer player(std::move(options));

        for (int track = 0; track < 8; ++track)
            QVERIFY(playTrack(player, path));
        // Only the track still loaded has its parser.
        QTRY_VERIFY2_WITH_TIMEOUT(g_liveParsers.load() == 1,
                                  qPrintable(u"%1 MP3 parsers alive after 8 tracks"_qs.arg(g_liveParsers.load())), 2000);
        await(player.dispose());
        QTRY_COMPARE_WITH_TIMEOUT(g_liveParsers.load(), 0, 2000);
    }
};

QAVI_TEST_GUILESS_MAIN(TestGstPlayerMemory)
#include "tst_gst_player_memory.moc"
