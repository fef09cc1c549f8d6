// The flag through which the engine learns whether crossfades are wanted.

#include "features/player/data/audio/crossfade_enabled_flag.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;

// Checks that the flag starts out false, then mirrors whatever notifier it is told to follow, and
// that a reader obtained earlier sees the later values. A second test covers the stored setting,
// which is looked up by a key built from an optional device id.
class TestCrossfadeEnabledFlag : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void falseUntilItFollowsTheSetting()
    {
        CrossfadeEnabledFlag flag;
        QVERIFY(!flag.value());
        const auto read = flag.reader();
        QVERIFY(!read());

        ValueNotifier<bool> effective(true);
        // The spy is attached before follow(), so adopting the notifier's true counts as a change:
        // false to true, then false, then true gives 3.
        QSignalSpy changes(&flag, &ValueNotifierBase::changed);
        flag.follow(effective);
        QVERIFY(read());
        effective.set(false);
        QVERIFY(!read());
        effective.set(true);
        QCOMPARE(changes.count(), 3);
    }

    void theStoredSettingIsReadPerDevice()
    {
        QTemporaryDir dir;
        PreferencesStore preferences(dir.filePath(QStringLiteral("prefs.ini")));
        QVERIFY(!storedCrossfadeEnabled(preferences, std::nullopt));
        preferences.set(crossfadePreferenceKey(std::nullopt), true);
        QVERIFY(storedCrossfadeEnabled(preferences, std::nullopt));
        QCOMPARE(crossfadePreferenceKey(QStringLiteral("dev-1")).name, QStringLiteral("qavi.crossfadeEnabled.dev-1"));
        // The value stored without a device is true by now, yet dev-1 still reads false: a device
        // does not inherit it.
        QVERIFY(!storedCrossfadeEnabled(preferences, QStringLiteral("dev-1")));
    }
};

QAVI_TEST_GUILESS_MAIN(TestCrossfadeEnabledFlag)
#include "tst_crossfade_enabled_flag.moc"
