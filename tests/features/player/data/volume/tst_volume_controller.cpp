// The volume: stored level, mute never stored, and what the engine hears.

#include "core/storage/preferences_store.h"
#include "features/player/data/volume/volume_controller.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <unistd.h>
#include <limits>

using namespace qavi;
using namespace qavi::test;

namespace {

// The key used when no device id is given, as in make(). With an id, the id is appended after a
// dot.
const QString kKey = QStringLiteral("qavi.playerVolume");

// The preferences file lies in a temporary folder declared before the store, so the folder is
// removed only after the store is gone. A test may call make() more than once: the controllers
// then share one store, which imitates a restart, and add to the same heard list.
struct Fixture {
    QTemporaryDir dir;
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    InstalledLogger log;
    QList<double> heard;

    // Connecting the engine makes the controller report its current volume at once, so heard
    // already has one entry when this returns. The callback captures the fixture, which must
    // therefore outlive the controller.
    std::unique_ptr<VolumeController> make()
    {
        auto controller = std::make_unique<VolumeController>(
            preferences, std::nullopt, log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        controller->setEngine([this](double level) { heard << level; });
        return controller;
    }
    std::optional<double> stored() const { return preferences.number(kKey); }
};

} // namespace

class TestVolumeController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Only a number above zero is taken as a stored level. Zero, negative values, NaN, text and a
    // missing key all give full volume, and 1.7 is cut to 1.0.
    void storedLevels_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<double>("level");
        QTest::newRow("nothing") << QVariant() << 1.0;
        QTest::newRow("0.0") << QVariant(0.0) << 1.0;
        QTest::newRow("negative") << QVariant(-0.5) << 1.0;
        QTest::newRow("NaN") << QVariant(std::numeric_limits<double>::quiet_NaN()) << 1.0;
        QTest::newRow("1.7") << QVariant(1.7) << 1.0;
        QTest::newRow("0.35") << QVariant(0.35) << 0.35;
        QTest::newRow("text") << QVariant(QStringLiteral("loud")) << 1.0;
    }
    void storedLevels()
    {
        QFETCH(QVariant, stored);
        QFETCH(double, level);
        Fixture f;
        // The variant's type picks the way of writing: a double is stored as a number, text as a
        // string, and an invalid variant leaves the key unset.
        if (stored.typeId() == QMetaType::Double)
            f.preferences.setNumber(kKey, stored.toDouble());
        else if (stored.isValid())
            f.preferences.setString(kKey, stored.toString());
        auto controller = f.make();
        QCOMPARE(controller->value(), (PlayerVolume{level, false}));
        // Exactly one call, so the engine does not hear a default first and the stored level
        // afterwards.
        QCOMPARE(f.heard, QList<double>{level});
    }

    // NaN becomes 1.0 and is written, as nothing was stored before it. 1.4 is cut to 1.0, and 150
    // percent, which is 1.5, ends at 1.0 as well.
    void levelsAreClampedAndStored()
    {
        Fixture f;
        auto controller = f.make();
        controller->setLevel(std::numeric_limits<double>::quiet_NaN());
        QCOMPARE(controller->value().level, 1.0);
        QCOMPARE(f.stored(), std::optional<double>(1.0));
        controller->setLevel(1.4);
        QCOMPARE(f.stored(), std::optional<double>(1.0));
        controller->setPercent(150);
        QCOMPARE(controller->value(), (PlayerVolume{1.0, false}));
    }

    // Level and mute are separate. Setting 0.0 after 0.6 leaves the level at 0.6 and turns mute
    // on; the engine hears 0.0 while the store keeps 0.6. That is what lets toggleMute() return to
    // 0.6. A negative percentage takes the same path.
    void zeroMutesWithoutLosingTheLevel()
    {
        Fixture f;
        auto controller = f.make();
        controller->setLevel(0.6);
        controller->setLevel(0.0);
        QCOMPARE(controller->value(), (PlayerVolume{0.6, true}));
        QCOMPARE(f.heard.last(), 0.0);
        QCOMPARE(f.stored(), std::optional<double>(0.6));
        controller->toggleMute();
        QCOMPARE(controller->value(), (PlayerVolume{0.6, false}));
        QCOMPARE(f.heard.last(), 0.6);
        controller->setPercent(-5);
        QVERIFY(controller->value().muted);
        QCOMPARE(f.stored(), std::optional<double>(0.6));
    }

    void slidingDoesNotStoreUntilCommitted()
    {
        Fixture f;
        auto controller = f.make();
        // False means the slider is still moving: the engine follows at once, but nothing is
        // written until commitLevel().
        controller->setLevel(0.3, false);
        QCOMPARE(f.heard.last(), 0.3);
        QCOMPARE(f.stored(), std::nullopt);
        controller->commitLevel();
        QCOMPARE(f.stored(), std::optional<double>(0.3));
        controller->setLevel(0.5, false);
        controller->toggleMute();
        // A commit while muted writes nothing, so the store keeps 0.3 and not the 0.5 that was set
        // before muting.
        controller->commitLevel();
        QCOMPARE(f.stored(), std::optional<double>(0.3));
    }

    void muteIsNeverStored()
    {
        Fixture f;
        {
            auto controller = f.make();
            controller->setLevel(0.4);
            controller->toggleMute();
        }
        auto next = f.make();
        QCOMPARE(next->value(), (PlayerVolume{0.4, false}));
    }

    // The replacement engine gets the effective volume, 0.0 while muted, and not the level of 0.7
    // behind it. Only later changes follow.
    void aNewEngineHearsTheCurrentVolumeAtOnce()
    {
        Fixture f;
        auto controller = f.make();
        controller->setLevel(0.7);
        controller->toggleMute();
        QList<double> rebuilt;
        controller->setEngine([&](double level) { rebuilt << level; });
        QCOMPARE(rebuilt, QList<double>{0.0});
        controller->toggleMute();
        QCOMPARE(rebuilt, (QList<double>{0.0, 0.7}));
    }

    void aLevelSetDuringLifeSurvivesARebuild()
    {
        Fixture f;
        auto controller = f.make();
        // Left unstored on purpose: after the rebuild under another key, 0.25 can only come from
        // the controller's own memory.
        controller->setLevel(0.25, false);
        controller->rebuild(f.preferences, QStringLiteral("dev-1"));
        QCOMPARE(controller->value().level, 0.25);
        QCOMPARE(controller->storageKey(), QStringLiteral("qavi.playerVolume.dev-1"));
    }

    void aFailedWriteIsLoggedAndKeepsTheValue()
    {
        Fixture f;
        auto controller = f.make();
        // The file's place is taken by a folder: nothing can be saved.
        QFile::remove(f.preferences.filePath());
        QVERIFY(QDir().mkpath(f.preferences.filePath() + u"/blocker"));
        controller->setLevel(0.45);
        // Writing reports its failure through saved() and not through setLevel(), so the
        // controller keeps 0.45 and the user still hears it.
        QCOMPARE(failureOf<PreferencesWriteError>(f.preferences.saved()),
                 QStringLiteral("Could not save the preference qavi.playerVolume"));
        QCOMPARE(controller->value().level, 0.45);
        QCOMPARE(f.log.sink.records.back().tag, QStringLiteral("core.preferences"));
        QCOMPARE(f.log.sink.records.back().level, LogLevel::warn);
    }
};

QAVI_TEST_GUILESS_MAIN(TestVolumeController)
#include "tst_volume_controller.moc"
