// The station shelf, cards, badge, stopped banner and unavailable notice over the real station
// list (following the device token), a station service the test scripts, the station state the
// test publishes and the real local action gate. Screenshots in both languages go to the test
// artifacts.

#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/scope/device_token_source.h"
#include "core/storage/preferences_store.h"
#include "core/theme/app_theme.h"
#include "core/widgets/action_snack_bar.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/station/data/stations_list.h"
#include "features/station/presentation/station_screens.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace qavi;
using namespace qavi::test;

// A StationWorld joins a scripted repository, a device token, a playback notifier and the action
// gate to one window. Opening the shelf creates the station list, which asks the repository once a
// token is there; pressing a card runs the play callback, which records the id and may throw what
// the test chose. Tests set the token, the repository script or the playback state and then read
// the widgets. Answers that come through a task are waited for with the QTRY macros, while
// playback changes are checked at once. The metatype lets a language be a column of a data-driven
// test.
Q_DECLARE_METATYPE(qavi::AppLanguage)

namespace {

// Fields not set here keep their defaults, so a test station differs from a plain one just in its
// texts and its artwork address.
StationSummary station(const QString &id, const QString &name, const QString &description,
                       std::optional<QString> artwork = std::nullopt)
{
    StationSummary s;
    s.id = id;
    s.name = name;
    s.description = description;
    s.artworkUrl = std::move(artwork);
    return s;
}

QList<StationSummary> venueStations()
{
    // The entries carry the edge cases: the first description is padded with blanks, and the
    // second station has a name too long for one line and an artwork address made of blanks. Tests
    // pick cards by position, so the order matters: 0 café, 1 lounge, 2 spa, 3 bistro.
    return {station(QStringLiteral("st-cafe"), QStringLiteral("Saigon Café Mornings"),
                    QStringLiteral("  Warm acoustic sets for the first coffee of the day  ")),
            station(QStringLiteral("st-lounge"), QStringLiteral("Rooftop Lounge Live — sunset to late night sessions"),
                    QStringLiteral("Deep house and downtempo"), QStringLiteral("   ")),
            station(QStringLiteral("st-spa"), QStringLiteral("Lotus Spa"), QStringLiteral("Calm piano and nature")),
            station(QStringLiteral("st-bistro"), QStringLiteral("Bistro Jazz Radio"), QStringLiteral("Swing, bebop and ballads"))};
}

// The station service as the list sees it: a scripted answer, a failure, or a pending call.
class ScriptedStations final : public StationRepository {
public:
    int listCalls = 0;
    QList<StationSummary> answer;
    bool fail = false;
    // Null means that the call does not wait. A test that sets it decides through the promise when
    // the listing goes on.
    std::shared_ptr<Promise<void>> hold;

    Task<QList<StationSummary>> listStations() override
    {
        ++listCalls;
        // The local copy keeps the promise alive while the call is suspended, even if the test
        // replaces or clears the member meanwhile.
        if (auto held = hold) {
            auto future = held->future();
            co_await future;
        }
        // Read after the wait, so a test can still change the outcome of a call that is already
        // pending.
        if (fail)
            throw std::runtime_error("stations unavailable");
        co_return QList<StationSummary>(answer);
    }
    // This is not a coroutine, so it throws at the call itself and not when a task is awaited. The
    // screens under test are not expected to ask for a playback.
    Task<StationDay> getStationPlayback(QString) override { throw std::runtime_error("unused"); }
};

// Widgets and services hold plain pointers into this struct, so it has to outlive them; the
// destructor sees to that for the window.
struct StationWorld {
    // Declared before the preferences store so that the directory still exists when the store is
    // destroyed.
    QTemporaryDir dir;
    InstalledLogger log;
    std::unique_ptr<PreferencesStore> preferences;
    std::unique_ptr<LocaleController> locale;
    // A token is present from the start, so the list fetches as soon as it is created unless the
    // test sets another state first.
    DeviceTokenValue tokens{DeviceTokenState::ready(QStringLiteral("tok-1"))};
    ScriptedStations repository;
    std::unique_ptr<StationsList> stations;
    ValueNotifier<StationPlaybackState> playback;
    // The support side of the gate, and what the station controller was asked to play.
    int gatedActions = 0;
    QStringList played;
    // Does nothing by default, which means a successful start. A test replaces it with a function
    // that throws to make the start fail.
    std::function<void(const QString &)> playOutcome = [](const QString &) {};
    std::unique_ptr<SupportLocalActionRunner> gate;
    std::unique_ptr<QWidget> window;

    explicit StationWorld(AppLanguage language = AppLanguage::en)
    {
        preferences = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("prefs.ini")));
        locale = std::make_unique<LocaleController>(preferences.get());
        // Waiting here settles the language before any widget reads its texts.
        qavi::test::await(locale->setLanguage(language));
        repository.answer = venueStations();
        // This is the real runner. Its condition answers false and its task ends at once, so
        // neither adds a wait of its own.
        gate = std::make_unique<SupportLocalActionRunner>([] { return false; }, []() -> Task<> { co_return; });
        window = std::make_unique<QWidget>();
        window->resize(900, 560);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 24, 0, 24);
        window->setAutoFillBackground(true);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, AppTheme::kBackgroundTop);
        window->setPalette(palette);
    }

    // The window goes first, while the list, the notifier and the gate that its widgets were given
    // still exist. Objects left to deleteLater() are then deleted by hand, as they would otherwise
    // outlive those members.
    ~StationWorld()
    {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    StationsList &list()
    {
        // Created on first use and not in the constructor, so a test can set the token, the hold
        // or the failure before the first fetch.
        if (!stations)
            stations = std::make_unique<StationsList>(repository, &tokens);
        return *stations;
    }

    StationScreenServices services(double textScale = 1.0)
    {
        StationScreenServices s;
        s.locale = locale.get();
        s.stations = &list();
        s.playback = &playback;
        s.gate = gate.get();
        // The id is recorded before the outcome runs, so a start that throws still counts as one
        // attempt. The exception travels through the returned task to whoever awaits it.
        s.play = [this](QString id) -> Task<> {
            ++gatedActions;
            played << id;
            playOutcome(id);
            co_return;
        };
        // Derived from the world's own logger, so that failuresLogged() finds the records of the
        // screens in its sink.
        s.logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
        s.textScale = textScale;
        return s;
    }

    StationRadioSection &open(double textScale = 1.0)
    {
        // The window owns the section as its parent, so tests may hold the returned reference
        // until the world ends.
        auto *section = new StationRadioSection(services(textScale), window.get());
        window->layout()->addWidget(section);
        // The stretch takes the spare height below the shelf, which would otherwise be shared out
        // to the section. The cast holds because the constructor installed a QVBoxLayout.
        static_cast<QVBoxLayout *>(window->layout())->addStretch(1);
        window->show();
        return *section;
    }

    // Only builds the state; the test publishes it through the notifier. A stopped state keeps its
    // station id and adds a reason, so comparing ids alone is not enough to tell whether a card is
    // current.
    StationPlaybackState playing(const QString &id, bool stopped = false)
    {
        StationPlaybackState state;
        state.stationId = id;
        state.blockId = QStringLiteral("b-1");
        state.blockName = QStringLiteral("Morning");
        if (stopped)
            state.stopReason = StationStopReason::unpublished;
        return state;
    }

    int failuresLogged() const
    {
        int count = 0;
        // Tag and message must both match exactly, and a match adds 1. Other records in the sink
        // do not disturb the count.
        for (const LogRecord &record : log.sink.records)
            count += record.tag == u"station.browse" && record.message == u"station list failed";
        return count;
    }
};

} // namespace

class TestStationScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests, so that texts are laid out and drawn with the bundled fonts.
    void initTestCase() { AppTheme::loadBundledFonts(); }

    void withoutATokenNothingIsAsked()
    {
        StationWorld w;
        // Has to come before open(), which creates the list; with the default token the list would
        // have asked at once.
        w.tokens.set(DeviceTokenState::ready(std::nullopt));
        StationRadioSection &section = w.open();
        QCOMPARE(w.repository.listCalls, 0);
        QVERIFY(w.list().value().hasData());
        // Having no token is a finished, empty result and not an error or an endless loading
        // state, and an empty result hides the shelf.
        QVERIFY(w.list().value().valueOrPrevious()->isEmpty());
        QCOMPARE(section.shown(), StationRadioSection::Shown::hidden);
        QVERIFY(!section.isVisible());
        // An empty token is none too; a refresh asks nothing either.
        w.tokens.set(DeviceTokenState::ready(QString()));
        w.list().refresh();
        QCOMPARE(w.repository.listCalls, 0);
        // A token fetches the list.
        w.tokens.set(DeviceTokenState::ready(QStringLiteral("tok-2")));
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        // One call in total, so neither the missing token, the empty one nor the refresh left a
        // request behind that ran later.
        QCOMPARE(w.repository.listCalls, 1);
        QCOMPARE(section.cards().size(), 4);
    }

    void whileLoadingThreePlaceholdersShow()
    {
        StationWorld w;
        // Set before open(), so the first listing stops at the promise and the shelf stays in its
        // loading state for as long as the checks need.
        w.repository.hold = std::make_shared<Promise<void>>();
        StationRadioSection &section = w.open();
        // Compared without waiting: the placeholders have to be there as soon as open() returns.
        QCOMPARE(section.shown(), StationRadioSection::Shown::loading);
        QVERIFY(section.isVisible());
        QCOMPARE(section.titleLabel()->text(), QStringLiteral("Radio"));
        QCOMPARE(section.skeletonCount(), 3);
        saveScreenshot(*w.window, QStringLiteral("station-shelf-loading"));
        w.repository.hold->setValue();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
    }

    void aFailingListHidesTheShelfAndIsLogged()
    {
        StationWorld w;
        w.repository.fail = true;
        StationRadioSection &section = w.open();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::hidden);
        QVERIFY(!section.isVisible());
        QCOMPARE(w.failuresLogged(), 1);
        // The shelf does not retry by itself.
        QCoreApplication::processEvents();
        // The turn of the event loop above gives a retry that was already scheduled the chance to
        // run and show up in this count.
        QCOMPARE(w.repository.listCalls, 1);
        // A refresh that fails again is a new failure and is logged again.
        w.list().refresh();
        // The call is counted when it begins and the failure is logged after it ends, so the two
        // numbers are waited for separately.
        QTRY_COMPARE(w.repository.listCalls, 2);
        QTRY_COMPARE(w.failuresLogged(), 2);
        QCOMPARE(section.shown(), StationRadioSection::Shown::hidden);
        // The runtime's refresh asks again.
        w.repository.fail = false;
        w.list().refresh();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        // The three calls are the first listing, the refresh that failed and this one. The log
        // stays at two because the last one succeeded.
        QCOMPARE(w.repository.listCalls, 3);
        QCOMPARE(w.failuresLogged(), 2);
    }

    void theShelfShowsTheStations_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("badge");
        QTest::newRow("en") << AppLanguage::en << QStringLiteral("Now playing");
        QTest::newRow("vi") << AppLanguage::vi << QStringLiteral("Đang phát");
    }
    void theShelfShowsTheStations()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, badge);
        StationWorld w(language);
        // Published before the shelf exists, so a card has to read the current state when it is
        // created and not just react to later changes.
        w.playback.set(w.playing(QStringLiteral("st-cafe")));
        StationRadioSection &section = w.open();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        QCOMPARE(section.titleLabel()->text(), QStringLiteral("Radio"));
        const QList<StationCard *> cards = section.cards();
        QCOMPARE(cards.size(), 4);
        QCOMPARE(cards.at(0)->station().id, QStringLiteral("st-cafe"));
        QCOMPARE(cards.at(3)->station().id, QStringLiteral("st-bistro"));
        // Blanks around the description are removed; a blank artwork address shows the radio icon.
        QVERIFY(cards.at(0)->shownDescription().startsWith(u"Warm acoustic"));
        QVERIFY(!cards.at(0)->shownDescription().startsWith(u' '));
        // This address holds three blanks. It is set but unusable, and must look the same as the
        // missing one of card 0.
        QVERIFY(cards.at(1)->artwork()->showsRadioIcon());
        QVERIFY(cards.at(0)->artwork()->showsRadioIcon());
        QVERIFY(cards.at(0)->isCurrent());
        QVERIFY(cards.at(0)->artwork()->badge()->isVisible());
        QCOMPARE(cards.at(0)->artwork()->badge()->text(), badge);
        QVERIFY(!cards.at(1)->artwork()->badge()->isVisible());
        // Two lines of name at most.
        QVERIFY(cards.at(1)->shownName().count(u'\n') <= 1);
        // The row takes exactly the height of a card, so cards are neither clipped nor surrounded
        // by spare height.
        QCOMPARE(cards.at(0)->height(), StationCard::heightFor(1.0));
        QCOMPARE(section.row()->height(), StationCard::heightFor(1.0));
        saveScreenshot(*w.window, QStringLiteral("station-shelf-") + languageCode(language));
    }

    void theBadgeShowsOnlyWhileTheStationIsActive()
    {
        StationWorld w;
        StationRadioSection &section = w.open();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        // These pointers are used across the state changes below, so the shelf has to update its
        // cards in place and not rebuild them.
        StationCard *lounge = section.cards().at(1);
        StationCard *spa = section.cards().at(2);
        QVERIFY(!lounge->isCurrent());
        w.playback.set(w.playing(QStringLiteral("st-lounge")));
        // Checked right after the change with no event loop in between: a card follows the
        // notifier synchronously.
        QVERIFY(lounge->isCurrent());
        QVERIFY(lounge->artwork()->badge()->isVisible());
        QVERIFY(!spa->isCurrent());
        // Stopped after an unpublish: the badge goes while the banner shows.
        w.playback.set(w.playing(QStringLiteral("st-lounge"), true));
        // The station id is the same as before; the stop reason alone takes the mark away.
        QVERIFY(!lounge->isCurrent());
        QVERIFY(!lounge->artwork()->badge()->isVisible());
        // Switching stations moves the badge.
        w.playback.set(w.playing(QStringLiteral("st-spa")));
        QVERIFY(spa->isCurrent());
        QVERIFY(!lounge->isCurrent());
        w.playback.set(StationPlaybackState{});
        QVERIFY(!spa->isCurrent());
    }

    void aTapStartsTheStationThroughTheGate()
    {
        StationWorld w;
        StationRadioSection &section = w.open();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        StationCard *spa = section.cards().at(2);
        QTest::mouseClick(spa, Qt::LeftButton, {}, QPoint(80, 80));
        // The click only begins the start, which runs as a task through the gate, so its effect is
        // waited for.
        QTRY_COMPARE(w.gatedActions, 1);
        QCOMPARE(w.played, QStringList{QStringLiteral("st-spa")});
        // A start that succeeds shows no notice.
        QVERIFY(!ActionSnackBar::current(w.window.get()));
    }

    // A screen reader meets a card as a button named after its station, selected while it is
    // current; pressing it starts the station through the gate, as a tap does.
    void aScreenReaderPressesTheCardAsAButton()
    {
        StationWorld w;
        StationRadioSection &section = w.open();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        StationCard *spa = section.cards().at(2);
        // Qt's accessibility cache owns this interface, so the test must not delete it. It stays
        // usable while the card lives.
        QAccessibleInterface *card = QAccessible::queryAccessibleInterface(spa);
        QVERIFY(card);
        QCOMPARE(card->role(), QAccessible::Button);
        QCOMPARE(card->text(QAccessible::Name), spa->station().name);
        QVERIFY(!card->state().selected);
        QAccessibleActionInterface *actions = card->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
        QTRY_COMPARE(w.gatedActions, 1);
        QCOMPARE(w.played, QStringList{QStringLiteral("st-spa")});
        w.playback.set(w.playing(QStringLiteral("st-spa")));
        // The state is returned by value, a snapshot, so it has to be asked for again after a
        // change.
        QVERIFY(card->state().selected);
        // Stopped after an unpublish, it is no longer the current one.
        w.playback.set(w.playing(QStringLiteral("st-spa"), true));
        QVERIFY(!card->state().selected);
    }

    // Two different exceptions must lead to the same kind of notice. The rows pair one with
    // English and the other with Vietnamese, which covers both failures and both languages in two
    // runs.
    void aFailedStartShowsTheUnavailableNotice_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("unpublished, en") << AppLanguage::en << QStringLiteral("unavailable")
                                         << QStringLiteral("This station is not available right now");
        QTest::newRow("admission closed, vi") << AppLanguage::vi << QStringLiteral("closed")
                                              << QStringLiteral("Kênh radio này hiện không khả dụng");
    }
    void aFailedStartShowsTheUnavailableNotice()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, failure);
        QFETCH(QString, text);
        StationWorld w(language);
        w.playOutcome = [failure](const QString &id) {
            if (failure == u"closed")
                throw StationAudioAdmissionClosedException();
            throw StationUnavailableException(id);
        };
        StationRadioSection &section = w.open();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        // Awaiting the card's own task shows that it handles the failure itself: an exception
        // passed on would leave this line and fail the test. Afterwards the notice is already up,
        // so no further wait is needed.
        await(section.cards().at(3)->play());
        QCOMPARE(w.gatedActions, 1);
        ActionSnackBar *notice = ActionSnackBar::current(w.window.get());
        QVERIFY(notice);
        QCOMPARE(notice->text(), text);
        saveScreenshot(*w.window, QStringLiteral("station-unavailable-") + languageCode(language));
    }

    void aStartThatFailsAfterTheCardIsGoneShowsNothing()
    {
        StationWorld w;
        // Keeps the start pending until the test releases it, which leaves room to delete the card
        // in between.
        auto hold = std::make_shared<Promise<void>>();
        StationScreenServices services = w.services();
        // Replaces the callback in this copy of the services only. The id is taken by value and so
        // lives in the coroutine's frame, where it is still valid when the exception is built
        // after the wait.
        services.play = [hold](QString id) -> Task<> {
            auto future = hold->future();
            co_await future;
            throw StationUnavailableException(id);
        };
        w.window->show();
        // Built directly under the window and without a shelf, so that the test can delete this
        // one card.
        auto *card = new StationCard(venueStations().first(), services, AppLocalizations(AppLanguage::en), w.window.get());
        bool ended = false;
        // The lambda captures by reference and the task still uses them after it resumes. The
        // lambda and the flag therefore have to stay in scope until the flag is set, which the
        // wait further down is there for.
        auto run = [&]() -> Task<> {
            co_await card->play();
            ended = true;
        };
        spawn(run(), QStringLiteral("test"));
        // The card goes while its play() is suspended. Releasing the promise then makes the start
        // fail with no card left, and the task must still run to its end without touching the
        // deleted widget.
        delete card;
        hold->setValue();
        QTRY_VERIFY(ended);
        QVERIFY(!ActionSnackBar::current(w.window.get()));
    }

    void theRowGrowsWithTheTextScale_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("height");
        // ceil(2 × 1.25 × 15s + 178 + 3 + 1.3 × 13s)
        QTest::newRow("1.0") << 1.0 << 236;
        QTest::newRow("1.3") << 1.3 << 252;
        QTest::newRow("2.0") << 2.0 << 290;
    }
    void theRowGrowsWithTheTextScale()
    {
        QFETCH(double, scale);
        QFETCH(int, height);
        // Checks the formula on its own first; the laid-out row and card are compared with the
        // same number below, so a layout that ignores the formula fails too.
        QCOMPARE(StationCard::heightFor(scale), height);
        StationWorld w;
        StationRadioSection &section = w.open(scale);
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        QCOMPARE(section.row()->height(), height);
        QCOMPARE(section.cards().first()->height(), height);
        if (scale == 2.0)
            saveScreenshot(*w.window, QStringLiteral("station-shelf-large-text"));
    }

    void pressingShrinksTheCard()
    {
        StationWorld w;
        StationRadioSection &section = w.open();
        QTRY_COMPARE(section.shown(), StationRadioSection::Shown::stations);
        StationCard *card = section.cards().first();
        // Press and release are sent separately, because a click would end the pressed state
        // before it could be looked at.
        QTest::mousePress(card, Qt::LeftButton, {}, QPoint(80, 80));
        // The scale is waited for, as it may take some time to reach its final value. The artwork
        // is then narrower than its full side.
        QTRY_COMPARE(card->pressScale(), StationCard::kPressedScale);
        QVERIFY(card->artwork()->width() < StationCardArtwork::kSide);
        QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(80, 80));
        QTRY_COMPARE(card->pressScale(), 1.0);
        // After the release the full side must come back exactly, with no leftover from the
        // shrinking.
        QCOMPARE(card->artwork()->width(), StationCardArtwork::kSide);
    }

    void theStoppedBanner_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("text");
        QTest::newRow("en") << AppLanguage::en
                            << QStringLiteral("This radio station was unpublished. Playback stopped after the current track.");
        QTest::newRow("vi") << AppLanguage::vi
                            << QStringLiteral("Kênh radio này đã bị ngừng phát hành. Nhạc đã dừng sau bài đang phát.");
    }
    void theStoppedBanner()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, text);
        StationWorld w(language);
        int closes = 0;
        // The banner reports a click on its close button through the callback; what happens next
        // is up to whoever supplied it, so the test counts the calls and does not expect the
        // banner to vanish.
        auto *banner = new StationStoppedBanner(AppLocalizations(language), [&closes] { ++closes; }, w.window.get());
        // Added before open() appends the shelf, so the banner sits above it in the layout.
        w.window->layout()->addWidget(banner);
        w.open();
        // Waits for a first card, so that the screenshot shows the banner over a filled shelf and
        // not over the placeholders.
        QTRY_VERIFY(w.window->findChild<StationCard *>());
        QCOMPARE(banner->text(), text);
        QVERIFY(!banner->closeButton()->toolTip().isEmpty());
        saveScreenshot(*w.window, QStringLiteral("station-stopped-banner-") + languageCode(language));
        QTest::mouseClick(banner->closeButton(), Qt::LeftButton);
        QCOMPARE(closes, 1);
    }
};

// Widgets need a full GUI application, unlike the repository tests, which run with the guiless
// variant.
QAVI_TEST_MAIN(TestStationScreens)
#include "tst_station_screens.moc"
