// The settings screen and its storage card over real parts: a real cache in a temporary folder,
// the preferences file, the launch-at-login channel writing into a temporary config folder.
#include "core/i18n/locale_controller.h"
#include "core/platform/os_autostart_channel_handler.h"
#include "core/storage/preferences_store.h"
#include "core/theme/app_theme.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/settings/data/os_autostart_controller.h"
#include "features/settings/data/playback_settings.h"
#include "features/settings/data/settings_repository.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/settings/presentation/settings_cards.h"
#include "features/settings/presentation/settings_screen.h"
#include "features/settings/presentation/snack_bar.h"
#include "features/storage/presentation/storage_card.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;

// Lets QtTest carry the language in a QVariant, as the screenshots table needs for its column. The
// macro has to stay at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(AppLanguage)

namespace {

// The sample values are chosen for the checks: markup and an ampersand in the name, a zone with
// both an id and a name so that one can be cleared, and the version that the footer repeats.
DeviceSettings venueDevice()
{
    DeviceSettings device;
    device.deviceName = QStringLiteral("<b>Quầy bar</b> & Sảnh");
    device.platform = QStringLiteral("linux");
    device.zoneId = QStringLiteral("zone-7f3a");
    device.zoneName = QStringLiteral("Sân vườn & Quầy bar");
    device.deviceId = QStringLiteral("dev-2c9e41b7");
    device.appVersion = QStringLiteral("0.15.1");
    device.status = QStringLiteral("active");
    return device;
}

// One device's settings over real parts, with the screen's inputs.
struct Rig {
    // The default of 2,147,483,648 bytes is 2 GiB, the same as the capacity read from empty
    // preferences, so cache and setting agree at the start. Initialisation follows the order of
    // the fields, not of this list.
    explicit Rig(AppLanguage language = AppLanguage::en, qint64 cacheBytes = 2'147'483'648)
        : cache(cacheBytes), preferences(prefsDir.filePath(QStringLiteral("preferences.ini"))),
          locale(&preferences),
          autostartHandler([this] { return config.filePath(QStringLiteral("autostart")); },
                           QStringLiteral("/usr/bin/qavi-bgm"), [] { return true; }),
          autostartGateway(channels), autostart(&autostartGateway, log.logger.scoped(singleDeviceProcessProvenance())),
          capacity(preferences, [this]() -> Task<TrackCacheManager *> { co_return cache.cache.get(); }),
          crossfade(preferences, std::nullopt),
          streamQuality(preferences, kStreamQualityKey, std::nullopt),
          downloadQuality(preferences, kDownloadQualityKey, std::nullopt),
          consent(SettingsRepositoryImpl::instance(), &preferences, singleDeviceLogProvenance(QStringLiteral("dev-1"))),
          storage([this]() -> Task<TrackCacheManager *> { co_return cache.cache.get(); },
                  [this]() -> Task<AudioDataClearResult> {
                      // Counted before the gate and the failure check, so an attempt that fails or
                      // is still waiting is included.
                      ++clears;
                      // With a gate set, the clear stops here until the test calls setValue(),
                      // which gives time to look at the card while clearing is in progress.
                      // Without one it runs straight through.
                      if (clearGate) {
                          auto waiting = clearGate->future();
                          co_await waiting;
                      }
                      // Read after the gate opens, so the outcome is decided by the flag's value
                      // at release and not at the click.
                      if (clearFails)
                          throw AudioDataClearException(AudioDataClearResult{clears, {}});
                      co_return AudioDataClearResult{clears, {}};
                  },
                  []() -> Task<> { co_return; })
    {
        qavi::test::await(locale.setLanguage(language));
        // The handler must be registered before load() below, because the gateway's question
        // travels through this channel.
        channels.setHandler(channels::kOsAutostart.toString(),
                            [this](MethodCall call) { return autostartHandler.handle(std::move(call)); });
        await(autostart.load());
        identity.set(DeviceSettingsView{false, venueDevice()});
    }

    // Hands out plain pointers to the Rig's fields and lambdas that capture this, so the Rig must
    // outlive each screen built from them. Every call returns a new struct, so a test can blank an
    // entry without touching other screens.
    SettingsScreenParts parts()
    {
        SettingsScreenParts parts;
        parts.locale = &locale;
        parts.identity = &identity;
        parts.autostart = &autostart;
        parts.storage = &storage;
        parts.capacity = &capacity;
        parts.crossfade = &crossfade;
        parts.streamQuality = &streamQuality;
        parts.downloadQuality = &downloadQuality;
        parts.telemetryConsent = &consent;
        // Stands in for the real sign-out: it counts the call and answers with signOutConfirmed,
        // so false plays a sign-out the service did not confirm.
        parts.signOut = [this]() -> Task<bool> {
            ++signOuts;
            co_return signOutConfirmed;
        };
        // Replaces the question dialog with an immediate answer. Nothing blocks the test, and the
        // count shows whether the user would have been asked.
        parts.confirmClearAll = [this](QWidget *, const AppLocalizations &) {
            ++confirmations;
            return confirmAnswer;
        };
        return parts;
    }

    // Comes first because the constructor of autostart takes its logger from here.
    InstalledLogger log;
    CacheFixture cache;
    // Both folders precede the objects that use their paths, so they are created earlier and
    // removed later than those objects.
    QTemporaryDir prefsDir;
    QTemporaryDir config;
    PreferencesStore preferences;
    LocaleController locale;
    MethodChannelRegistry channels;
    OsAutostartChannelHandler autostartHandler;
    MethodChannelOsAutostartGateway autostartGateway;
    OsAutostartController autostart;
    CacheCapacityController capacity;
    CrossfadeController crossfade;
    AudioQualityController streamQuality;
    AudioQualityController downloadQuality;
    TelemetryConsentController consent;
    // This and the next two fields are used by the clear callback held in storage. Declared before
    // it, they are ready when it is built and still alive when it is destroyed.
    std::optional<Promise<void>> clearGate;
    bool clearFails = false;
    qint64 clears = 0;
    StorageController storage;
    ValueNotifier<DeviceSettingsView> identity;
    int signOuts = 0;
    bool signOutConfirmed = true;
    int confirmations = 0;
    bool confirmAnswer = true;
};

// Searches the whole tree below root by object name and returns null when no widget of that type
// has the name, which is also how tests check for absence.
template<typename T>
T *child(QWidget *root, const QString &name)
{
    return root->findChild<T *>(name);
}

// Asks isVisibleTo(root) and not isVisible(), which would be false for everything here because the
// screens are mostly never shown. Labels come before buttons, not in screen order, so use the
// result to look for a text and not to check layout.
QStringList visibleTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (label->isVisibleTo(root))
            texts << label->text();
    }
    for (QPushButton *button : root->findChildren<QPushButton *>()) {
        if (button->isVisibleTo(root))
            texts << button->text();
    }
    return texts;
}

} // namespace

// Tests click real widgets and then look at both the widget and what lies behind it: controller,
// preferences or file. Where the work finishes in a later turn of the event loop the check is a
// QTRY_ one, since a plain comparison could run too early. Only screenshots() shows a window.
class TestSettingsScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void identityStates()
    {
        Rig rig;
        rig.identity.set(DeviceSettingsView{true, std::nullopt});
        SettingsScreen screen(rig.parts());
        QVERIFY(child<QProgressBar>(&screen, QStringLiteral("SettingsLoading")));
        QVERIFY(screen.captions().isEmpty());

        // The same screen is kept while the identity changes, so it has to follow the notifier on
        // its own: from loading, to no device, to a full device.
        rig.identity.set(DeviceSettingsView{false, std::nullopt});
        QVERIFY(visibleTexts(&screen).contains(QStringLiteral("Device identity unavailable. Re-pair to refresh.")));
        QVERIFY(screen.captions().isEmpty());
        QVERIFY(!screen.signOutButton());

        DeviceSettings device = venueDevice();
        // With no zone name the row falls back to the zone id, zone-7f3a, and does not stay empty.
        device.zoneName.clear();
        device.status = QStringLiteral("revoked");
        rig.identity.set(DeviceSettingsView{false, device});
        QCOMPARE(child<QLabel>(&screen, QStringLiteral("ZoneValue"))->text(), QStringLiteral("zone-7f3a"));
        QCOMPARE(child<QLabel>(&screen, QStringLiteral("StatusValue"))->text(), QStringLiteral("Not available yet"));
        // Outside names stay plain text.
        QLabel *name = child<QLabel>(&screen, QStringLiteral("DeviceNameValue"));
        QCOMPARE(name->text(), QStringLiteral("<b>Quầy bar</b> & Sảnh"));
        // A label left on automatic format would take the b tags for rich text and show the name
        // in bold without them.
        QCOMPARE(name->textFormat(), Qt::PlainText);
    }

    void sectionsByPresentation()
    {
        Rig rig;
        SettingsScreen standard(rig.parts());
        QCOMPARE(standard.captions(),
                 (QStringList{"THIS DEVICE", "STARTUP", "STORAGE", "PLAYBACK", "STREAMING QUALITY", "DOWNLOAD QUALITY",
                              "DIAGNOSTICS", "LANGUAGE"}));
        QVERIFY(standard.signOutButton());
        QVERIFY(visibleTexts(&standard).contains(QStringLiteral("Qavi BGM Player · version 0.15.1")));

        SettingsScreenParts parts = rig.parts();
        // The multi-device screen is given no autostart controller, but it still receives storage
        // and locale. The missing storage and language sections therefore come from the mode, not
        // from missing parts.
        parts.autostart = nullptr;
        SettingsScreen multi(parts, SettingsPresentationMode::multiDevice);
        QCOMPARE(multi.captions(), (QStringList{"THIS PLAYER", "PLAYBACK", "STREAMING QUALITY", "DOWNLOAD QUALITY",
                                                "DIAGNOSTICS"}));
        QVERIFY(!multi.signOutButton());

        SettingsScreenParts withoutSignOut = rig.parts();
        // An empty callback removes the button even in standard mode, so the screen never offers a
        // sign-out that it could not carry out.
        withoutSignOut.signOut = nullptr;
        SettingsScreen standardWithoutSignOut(withoutSignOut);
        QVERIFY(!standardWithoutSignOut.signOutButton());
        QVERIFY(!visibleTexts(&standardWithoutSignOut).contains(QStringLiteral("Sign out of this device")));
        QVERIFY(visibleTexts(&multi).contains(QStringLiteral("Player settings")));
        QVERIFY(!child<QLabel>(&multi, QStringLiteral("SettingsFooter")));
    }

    void languageSwitchesEveryTextAndIsKept()
    {
        Rig rig(AppLanguage::en);
        SettingsScreen screen(rig.parts());
        auto *card = screen.findChild<LanguageSettingCard *>();
        QVERIFY(card->englishButton()->isChecked());
        QTest::mouseClick(card->vietnameseButton(), Qt::LeftButton);
        QTRY_COMPARE(rig.locale.language(), AppLanguage::vi);
        // The screen was built in English and is not rebuilt by the test, so it must replace its
        // own texts when the locale changes.
        QVERIFY(screen.captions().contains(QStringLiteral("THIẾT BỊ NÀY")));
        QVERIFY(visibleTexts(&screen).contains(QStringLiteral("Đăng xuất khỏi thiết bị này")));
        QVERIFY(!visibleTexts(&screen).contains(QStringLiteral("Sign out of this device")));
        // A second controller on the same preferences starts in Vietnamese, which proves the
        // choice was stored and not just held in memory.
        QCOMPARE(LocaleController(&rig.preferences).language(), AppLanguage::vi);
    }

    void qualityAndCrossfadeFollowTheirControllers()
    {
        Rig rig;
        SettingsScreen screen(rig.parts());
        auto *stream = child<AudioQualityCard>(&screen, QStringLiteral("StreamQualityCard"));
        // The first option is the default, mp3_128, and the third is lossless. The checks rely on
        // this order.
        QVERIFY(stream->options().at(0)->isChecked());
        QTest::mouseClick(stream->options().at(2), Qt::LeftButton);
        QTRY_COMPARE(rig.streamQuality.current(), AudioQuality::lossless);
        QVERIFY(stream->options().at(2)->isChecked());
        // Both quality cards share one class, so this guards against a click in the streaming card
        // reaching the download setting.
        QCOMPARE(rig.downloadQuality.current(), AudioQuality::mp3_128);

        auto *crossfade = screen.findChild<CrossfadeSettingCard *>();
        crossfade->toggle()->click();
        QTRY_VERIFY(rig.crossfade.enabled().value());
        QCOMPARE(crossfade->note()->text(),
                 QStringLiteral("Overlaps the end of a track with the start of the next one for 3 seconds."));
    }

    void launchAtLoginWritesTheAutostartEntry()
    {
        Rig rig;
        SettingsScreen screen(rig.parts());
        auto *card = screen.findChild<OsAutostartSettingCard *>();
        // Enabled from the start because the Rig has already awaited autostart.load() before the
        // screen is built.
        QVERIFY(card->toggle()->isEnabled());
        QVERIFY(!card->toggle()->isChecked());
        card->toggle()->click();
        // The handler gets its autostart folder from the Rig, so the entry lands in a temporary
        // folder and the real login settings of the machine stay untouched.
        const QString entry = rig.config.filePath(QStringLiteral("autostart/qavi-bgm.desktop"));
        QTRY_VERIFY(QFile::exists(entry));
        QTRY_VERIFY(card->toggle()->isChecked());
        QVERIFY(!card->openSettingsButton()->isVisibleTo(card));
        card->toggle()->click();
        // Switching off removes the entry altogether, so the file's absence is the state to check.
        QTRY_VERIFY(!QFile::exists(entry));
    }

    void signOutNoticeOutlivesTheScreen()
    {
        Rig rig;
        rig.signOutConfirmed = false;
        QWidget window;
        window.resize(600, 700);
        // The window is the parent so that something survives the screen: the notice has to be
        // attached there to be found after the screen is deleted.
        auto *screen = new SettingsScreen(rig.parts(), SettingsPresentationMode::standard, &window);
        std::optional<Promise<void>> gate;
        gate.emplace();
        SettingsScreenParts parts = rig.parts();
        QPointer<SettingsScreen> held = screen;
        // The screen goes away (the cleared token leaves it) before the service's answer comes.
        screen->signOutButton()->click();
        // Deleted directly after the click, with no event loop turn between. What continues the
        // sign-out must not touch the screen any more.
        delete screen;
        QTRY_VERIFY(window.findChild<SnackBar *>());
        QVERIFY(window.findChild<SnackBar *>()->text().startsWith(QStringLiteral("Signed out on this device.")));
        QCOMPARE(rig.signOuts, 1);

        Rig confirmed;
        QWidget other;
        auto *again = new SettingsScreen(confirmed.parts(), SettingsPresentationMode::standard, &other);
        again->signOutButton()->click();
        QTRY_COMPARE(confirmed.signOuts, 1);
        // The absence of a notice cannot be waited for, so the event loop runs for a short while
        // to give a wrong one the chance to appear.
        QTest::qWait(20);
        QVERIFY(!other.findChild<SnackBar *>());
    }

    void storageCardFigures_data()
    {
        QTest::addColumn<qint64>("capacity");
        QTest::addColumn<qint64>("pinned");
        QTest::addColumn<qint64>("streamed");
        QTest::addColumn<QString>("usage");
        QTest::addColumn<QString>("streamedText");
        QTest::addColumn<bool>("clearCacheEnabled");
        QTest::addColumn<bool>("over");
        QTest::addColumn<bool>("full");
        // Sizes use decimal units: 1500 pinned and 2500 streamed bytes make 4000, shown as 4.0 KB
        // of 10.0 KB.
        QTest::newRow("room to spare") << qint64(10'000) << qint64(1500) << qint64(2500)
                                       << QStringLiteral("4.0 KB of 10.0 KB used") << QStringLiteral("2.5 KB") << true
                                       << false << false;
        // Downloads are not part of the streamed cache, so with nothing streamed the clear-cache
        // button has nothing to remove and stays disabled.
        QTest::newRow("only downloads") << qint64(10'000) << qint64(3000) << qint64(0)
                                        << QStringLiteral("3.0 KB of 10.0 KB used") << QStringLiteral("0 B") << false
                                        << false << false;
        // Pinned entries survive the shrinking of the limit, which is how usage of 3000 bytes can
        // exceed a capacity of 2000.
        QTest::newRow("downloads fill the limit")
            << qint64(2000) << qint64(3000) << qint64(0) << QStringLiteral("3.0 KB of 2.0 KB used")
            << QStringLiteral("0 B") << false << true << true;
    }
    void storageCardFigures()
    {
        QFETCH(qint64, capacity);
        QFETCH(qint64, pinned);
        QFETCH(qint64, streamed);
        // Starts with a limit that holds the files of each row. They are installed first and the
        // limit is lowered afterwards, because the last row would not fit within its own capacity.
        Rig rig(AppLanguage::en, 100'000);
        if (pinned)
            rig.cache.install(QStringLiteral("download"), pinned, true);
        if (streamed)
            rig.cache.install(QStringLiteral("streamed"), streamed);
        // Resized on the cache directly, since such small limits are not among the selectable
        // capacities. The expected usage text therefore depends on the cache's real limit, not on
        // the chosen chip.
        await(rig.cache.cache->resizeMaxBytes(capacity));
        StorageCard card(rig.storage, rig.capacity, storageCapacityLabels(AppLocalizations(AppLanguage::en)),
                         AppLocalizations(AppLanguage::en), rig.parts().confirmClearAll);
        // Checked before load(): until the figures arrive the card shows a progress bar.
        QVERIFY(card.findChild<QProgressBar *>()->isVisibleTo(&card));
        await(rig.storage.load());
        QTEST(card.usageLabel()->text(), "usage");
        QTEST(card.streamedValue()->text(), "streamedText");
        QTEST(card.clearCacheButton()->isEnabled(), "clearCacheEnabled");
        QTEST(card.capacitySection()->overCapacityLabel()->isVisibleTo(&card), "over");
        QTEST(card.capacitySection()->fullLabel()->isVisibleTo(&card), "full");
        // Applies to the last row alone: 3000 bytes held minus the limit of 2000 gives the 1.0 KB
        // in the text.
        if (card.capacitySection()->overCapacityLabel()->isVisibleTo(&card)) {
            QCOMPARE(card.capacitySection()->overCapacityLabel()->text(),
                     QStringLiteral("Downloads and the playing track hold 1.0 KB over this limit. Delete downloads or "
                                    "raise the limit."));
        }
    }

    void vietnameseStorageTexts()
    {
        Rig rig(AppLanguage::vi, 10'000);
        rig.cache.install(QStringLiteral("download"), 2500, true);
        // The pinned 2500 bytes stay, 500 over the new limit. Amounts under 1000 are shown in
        // plain bytes, hence 500 B.
        await(rig.cache.cache->resizeMaxBytes(2000));
        await(rig.storage.load());
        const AppLocalizations vi(AppLanguage::vi);
        StorageCard card(rig.storage, rig.capacity, storageCapacityLabels(vi), vi, rig.parts().confirmClearAll);
        QCOMPARE(card.usageLabel()->text(), QStringLiteral("Đã dùng 2.5 KB / 2.0 KB"));
        QCOMPARE(card.capacitySection()->overCapacityLabel()->text(),
                 QStringLiteral("Bản tải và bài đang phát đang vượt giới hạn 500 B. Hãy xoá bớt bản tải hoặc tăng giới hạn."));
        QCOMPARE(card.capacitySection()->fullLabel()->text(),
                 QStringLiteral("Bộ nhớ đã đầy. Không lưu thêm được cho tới khi bạn xoá bớt bản tải hoặc tăng giới hạn."));
        QCOMPARE(card.clearAllButton()->text(), QStringLiteral("Xoá toàn bộ dữ liệu nhạc"));
    }

    void clearAllAsksFirstAndRetriesWithoutAsking()
    {
        Rig rig(AppLanguage::en, 10'000);
        rig.cache.install(QStringLiteral("streamed"), 1000);
        await(rig.storage.load());
        StorageCard card(rig.storage, rig.capacity, storageCapacityLabels(AppLocalizations(AppLanguage::en)),
                         AppLocalizations(AppLanguage::en), rig.parts().confirmClearAll);

        // The answer comes back within click(), so a refusal can be checked at once: one question
        // asked and no clear started.
        rig.confirmAnswer = false;
        card.clearAllButton()->click();
        QCOMPARE(rig.confirmations, 1);
        QCOMPARE(rig.clears, qint64(0));

        rig.confirmAnswer = true;
        rig.clearFails = true;
        rig.clearGate.emplace();
        card.clearAllButton()->click();
        QCOMPARE(rig.confirmations, 2);
        QTRY_VERIFY(card.clearingRow()->isVisibleTo(&card));
        QVERIFY(!card.clearAllButton()->isEnabled());
        QVERIFY(!card.clearCacheButton()->isEnabled());
        // Chips are locked as well, so the limit cannot be changed while files are being deleted.
        for (QPushButton *chip : card.capacitySection()->chips())
            QVERIFY(!chip->isEnabled());
        // Releases the waiting clear, which now sees clearFails and throws. The card turns that
        // into its failed label.
        rig.clearGate->setValue();
        QTRY_VERIFY(card.failedLabel()->isVisibleTo(&card));
        QCOMPARE(card.failedLabel()->text(), QStringLiteral("Audio data could not be cleared completely. Try again."));

        rig.clearFails = false;
        // The first promise is already fulfilled and would not hold the retry, so a new one takes
        // its place.
        rig.clearGate.emplace();
        card.retryButton()->click();
        // Still 2, because a retry continues something the user has already agreed to.
        QCOMPARE(rig.confirmations, 2);
        QTRY_VERIFY(card.clearingRow()->isVisibleTo(&card));
        QVERIFY(!card.failedLabel()->isVisibleTo(&card));
        rig.clearGate->setValue();
        QTRY_COMPARE(rig.storage.clearState().value().status, AudioDataClearStatus::succeeded);
        QVERIFY(!card.clearingRow()->isVisibleTo(&card));
        QVERIFY(!card.failedLabel()->isVisibleTo(&card));
        // The failed run and the retry make two. The refused question never reached the callback.
        QCOMPARE(rig.clears, qint64(2));
    }

    void capacityChipsApplyTheLimit()
    {
        Rig rig(AppLanguage::en, 2'147'483'648);
        await(rig.storage.load());
        StorageCapacitySettingCard card(rig.capacity, storageCapacityLabels(AppLocalizations(AppLanguage::en)));
        const QList<QPushButton *> chips = card.section()->chips();
        QCOMPARE(chips.size(), 5);
        QCOMPARE(chips.at(2)->text(), QStringLiteral("2 GiB"));
        QVERIFY(chips.at(2)->isChecked());
        chips.at(2)->click();  // the chosen chip: nothing happens and it stays marked
        QVERIFY(chips.at(2)->isChecked());
        chips.at(0)->click();
        QTRY_COMPARE(rig.capacity.state().value().capacity, CacheCapacity::mib512);
        // The new capacity is visible while it is still being applied, so the test also waits for
        // this flag before it reads the cache limit and the stored text.
        QTRY_VERIFY(!rig.capacity.state().value().applying);
        QCOMPARE(rig.cache.cache->maxBytes(), qint64(512) * 1024 * 1024);
        QVERIFY(chips.at(0)->isChecked() && !chips.at(2)->isChecked());
        QCOMPARE(rig.preferences.string(kCacheCapacityKey), std::optional<QString>(QStringLiteral("512mib")));
        QVERIFY(!card.section()->failedLabel()->isVisibleTo(&card));
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<int>("width");
        for (const AppLanguage language : {AppLanguage::en, AppLanguage::vi}) {
            // The widths lie on either side of the layout switch at 600: 599 is the widest narrow
            // layout and 1200 is clearly wide. Row names such as "en-599" match the ends of the
            // file names.
            for (const int width : {599, 1200})
                QTest::newRow(qPrintable(languageCode(language) + u'-' + QString::number(width))) << language << width;
        }
    }
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        QFETCH(int, width);
        Rig rig(language, 2'147'483'648);
        rig.cache.install(QStringLiteral("download-1"), 180'000, true);
        rig.cache.install(QStringLiteral("download-2"), 240'000, true);
        rig.cache.install(QStringLiteral("streamed"), 95'000);
        await(rig.storage.load());
        await(rig.crossfade.setEnabled(true));
        await(rig.streamQuality.setQuality(AudioQuality::mp3_320));
        DeviceSettings device = venueDevice();
        device.deviceName = QStringLiteral("Quầy bar & Sảnh chính");
        rig.identity.set(DeviceSettingsView{false, device});

        QWidget window;
        window.setObjectName(QStringLiteral("ScreenshotWindow"));
        window.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *screen = new SettingsScreen(rig.parts());
        // The layout gives the screen to the window, so it is destroyed with the window and before
        // the Rig it points into.
        layout->addWidget(screen);
        window.resize(width, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString base = u"settings-" + languageCode(language) + u'-' + QString::number(width);

        // The whole scrolling list, page by page.
        QScrollBar *bar = screen->scrollArea()->verticalScrollBar();
        int page = 0;
        // The step of 800 is smaller than the window height of 900, so neighbouring pages overlap.
        // setValue() clamps to the maximum: with a maximum of 1000 the offsets 0, 800 and 1600
        // give three pages, the last one at 1000.
        for (int offset = 0;; offset += 800) {
            bar->setValue(offset);
            // Lets pending layout and paint work finish, so the grab does not catch the previous
            // position.
            QTest::qWait(60);
            const QImage image = window.grab().toImage();
            // A grabbed image is measured in device pixels, so this holds at a scale factor of 1.
            QCOMPARE(image.width(), width);
            QVERIFY(saveScreenshot(image, base + u"-" + QString::number(++page)));
            if (offset >= bar->maximum())
                break;
        }
        // A single page would mean the list did not scroll and the lower sections might be missing
        // from the pictures.
        QVERIFY(page >= 2);
        const int column = screen->column()->width();
        // From 600 up the column stops growing at a fixed maximum. Below that it fills the
        // viewport except for 40 pixels, so at 599 the result depends on the viewport and not on
        // the window.
        if (width >= 600)
            QCOMPARE(column, SettingsScreen::kMaxWideWidth);
        else
            QCOMPARE(column, screen->scrollArea()->viewport()->width() - 40);
    }
};

// Widgets cannot be created without a QApplication, so a main without a GUI would not do here.
QAVI_TEST_THEMED_MAIN(TestSettingsScreen)

#include "tst_settings_screen.moc"
