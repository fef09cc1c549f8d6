/*
 * Runs the own schedule screen in a real window, with a fake service answering its schedule calls
 * and test-owned tables and counters standing behind its other callbacks. A test usually calls
 * openWith(), which queues a schedule reply, shows the screen and waits for the editor to finish
 * loading. It then works on the widgets found by form(), overlay() and dialogButton(), and checks
 * the editor's data or what the fakes recorded. The world owns everything the screen points to, so
 * it has to outlive the window.
 */
#pragma once

// The schedule screens over the real editor and repository against the fake Connect service, a
// library whose state the test sets, channel details the test answers, and the real local action
// gate around run-now.

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/network/connect_error.h"
#include "core/storage/preferences_store.h"
#include "core/theme/app_theme.h"
#include "core/widgets/action_snack_bar.h"
#include "features/channels/domain/channels_repository.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/schedule/data/schedule_editor_family.h"
#include "features/schedule/data/schedule_repository.h"
#include "features/schedule/domain/schedule_channel_library.h"
#include "features/schedule/presentation/own_schedule_screen.h"
#include "features/schedule/presentation/schedule_entry_form_sheet.h"
#include "features/schedule/presentation/schedule_overlay.h"
#include "features/schedule/presentation/schedule_section.h"
#include "qavi/music/v1/schedule.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

namespace qavi::test {

namespace v1 = qavi::music::v1;

inline const QString kGetSchedule = QStringLiteral("/qavi.music.v1.ScheduleService/GetSchedule");
inline const QString kSetSchedule = QStringLiteral("/qavi.music.v1.ScheduleService/SetSchedule");
// Serves both as the initially paired device and as the device id in each wire schedule, so the
// two match unless a test changes the pairing.
inline const QString kDevice = QStringLiteral("dev-1");

inline void saveShot(QWidget &widget, const QString &name)
{
    // Overlays settle their size once shown.
    QCoreApplication::processEvents();
    // A second pass handles events that the first one posted, such as layout requests.
    QCoreApplication::processEvents();
    saveScreenshot(widget, name);
}

// processEvents() alone does not reliably deliver deleteLater() requests made outside a running
// event loop, so they are sent explicitly. The rounds repeat because a destructor can post further
// deletions.
inline void flushDeletes()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// One schedule entry in wire units. mask has one bit per day, the low five for weekdays and the
// next two for the weekend; start and end are minutes from midnight, so 420 to 660 is 07:00 to
// 11:00.
struct WireEntry {
    int mask;
    int start;
    int end;
    std::string channel;
    std::string source;
};

// Copies entries as given, in order and without checks, so a test can also send ones the editor
// would not produce.
inline v1::Schedule wireSchedule(qint64 version, const std::vector<WireEntry> &entries, bool enabled = true,
                                 const std::string &zone = "UTC")
{
    v1::Schedule schedule;
    schedule.set_device_id(kDevice.toStdString());
    schedule.set_enabled(enabled);
    schedule.set_timezone(zone);
    schedule.set_version(version);
    for (const WireEntry &e : entries) {
        auto *entry = schedule.add_entries();
        entry->set_dow_mask(e.mask);
        entry->set_start_minute(e.start);
        entry->set_end_minute(e.end);
        entry->set_channel_id(e.channel);
        entry->set_source_schedule_name(e.source);
    }
    return schedule;
}

inline FakeReply getReply(qint64 version, const std::vector<WireEntry> &entries, bool enabled = true,
                          const std::string &zone = "UTC")
{
    v1::GetScheduleResponse response;
    *response.mutable_schedule() = wireSchedule(version, entries, enabled, zone);
    return FakeReply::message(response);
}

// Answers with the entries passed in, not with what the editor sent, and always as an enabled UTC
// schedule. A test of another zone or of a disabled schedule has to build its reply from
// wireSchedule().
inline FakeReply setReply(qint64 version, const std::vector<WireEntry> &entries)
{
    v1::SetScheduleResponse response;
    *response.mutable_schedule() = wireSchedule(version, entries);
    return FakeReply::message(response);
}

// Covers the shapes a week can take: two weekday entries that touch at 660 (11:00), a weekend
// entry from 09:00 to 18:00, and a nightly one from 22:00 to 02:00 whose end is smaller than its
// start because it crosses midnight. Two entries carry no source name.
inline std::vector<WireEntry> venueWeek()
{
    return {{31, 420, 660, "ch-morning", "Weekday mornings"},
            {31, 660, 840, "ch-lunch", ""},
            {96, 540, 1080, "ch-weekend", "Weekend"},
            {127, 1320, 120, "ch-night", ""}};
}

inline Playlist playlist(const QString &id, const QString &name, int tracks = 24, bool saved = true)
{
    Playlist p;
    p.id = id;
    p.name = name;
    p.trackCount = tracks;
    p.saved = saved;
    return p;
}

// A library whose state the test sets; counts how often it is asked to fetch again.
class ScriptedLibrary final : public ScheduleChannelLibrary {
public:
    // Starts as loaded and empty, not as loading.
    ValueNotifier<Playlists> playlists{Playlists::data({})};
    QHash<QString, bool> overrides;
    int invalidations = 0;

    const ValueNotifier<Playlists> &pickerPlaylists() override { return playlists; }
    // Only counts; the list changes when the test sets playlists itself.
    void invalidate() override { ++invalidations; }
    // Three answers: no value when nothing was overridden, otherwise the stored true or false. An
    // override of false is therefore not the same as none.
    std::optional<bool> savedOverride(const QString &channelId) const override
    {
        const auto found = overrides.constFind(channelId);
        return found == overrides.cend() ? std::nullopt : std::optional<bool>(*found);
    }
    void setSavedOverride(const QString &channelId, bool saved) override { overrides.insert(channelId, saved); }
};

// Saves and unsaves that the test can make fail; every other call fails.
class RecordingChannels final : public ChannelsRepository {
public:
    // Holds successful calls only, since a failing one throws before it appends.
    QStringList saved;
    QStringList unsaved;
    // The fail flags stay in force until the test clears them, so a retry fails as well.
    bool failSave = false;
    bool failUnsave = false;
    std::vector<Playlist> library;
    bool failLibrary = false;
    int libraryCalls = 0;

    // Without co_return this is a plain function, so it throws at the call itself. The methods
    // below that use co_return are coroutines, and their errors travel through the returned task.
    Task<PlaylistPage> listChannels(ChannelQuery, CancellationToken) override { throw std::runtime_error("unused"); }
    Task<ExploreContext> getExploreContext(CancellationToken) override { throw std::runtime_error("unused"); }
    Task<ChannelTaxonomy> listTaxonomy(CancellationToken) override { throw std::runtime_error("unused"); }
    Task<std::vector<Playlist>> listLibraryPlaylists() override
    {
        // Counted before the failure check, so failed attempts are included.
        ++libraryCalls;
        if (failLibrary)
            throw ConnectError(ConnectCode::unavailable, QStringLiteral("down"));
        co_return std::vector<Playlist>(library);
    }
    Task<ChannelDetailMeta> getChannelMeta(QString, CancellationToken) override { throw std::runtime_error("unused"); }
    Task<> saveChannel(QString channelId) override
    {
        if (failSave)
            throw ConnectError(ConnectCode::unavailable, QStringLiteral("down"));
        saved << channelId;
        co_return;
    }
    Task<> unsaveChannel(QString channelId) override
    {
        if (failUnsave)
            throw ConnectError(ConnectCode::unavailable, QStringLiteral("down"));
        unsaved << channelId;
        co_return;
    }
};

// Declaration order matters here too: the transport needs the service's base URL and the
// repository needs the transport.
struct ScheduleWorld {
    QTemporaryDir dir;
    InstalledLogger log;
    FakeConnectService service;
    FakeApiTransport transport{service.baseUrl()};
    ScheduleRepository repository{transport};
    std::unique_ptr<PreferencesStore> preferences;
    std::unique_ptr<LocaleController> locale;
    // The editor and the screen both follow this value, so a test can change or clear the pairing
    // while the screen is open.
    ValueNotifier<std::optional<QString>> paired{std::optional<QString>(kDevice)};
    ScriptedLibrary library;
    RecordingChannels channels;
    // Channel details: answered from this table, "[not_found]" for ids listed as gone.
    QHash<QString, QString> channelNames;
    QStringList goneChannels;
    std::unique_ptr<ScheduleEditorFamily> editors;
    // The support side of the gate: how often a local action passed it, and what run-now played.
    int gatedActions = 0;
    // Filled only when the gate lets the action run, in step with gatedActions.
    QList<ScheduleEntry> playedNow;
    std::unique_ptr<SupportLocalActionRunner> gate;
    int libraryVisits = 0;
    std::unique_ptr<QWidget> window;
    // Owned by the window and null until open(). settle(), editor(), data() and body() dereference
    // it without a check, so open the screen first.
    OwnScheduleScreen *screen = nullptr;

    explicit ScheduleWorld(AppLanguage language = AppLanguage::en)
    {
        preferences = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("prefs.ini")));
        locale = std::make_unique<LocaleController>(preferences.get());
        // Waits for the language to be set before any screen exists, so the first texts already
        // use it.
        qavi::test::await(locale->setLanguage(language));
        editors = std::make_unique<ScheduleEditorFamily>([this](const QString &deviceId) {
            ScheduleEditor::Dependencies deps;
            deps.repository = &repository;
            // Read at each call rather than copied, so editors created earlier see a later change
            // of paired.
            deps.pairedDeviceId = [this] { return paired.value(); };
            deps.refreshOwnSchedule = [] {};
            return std::make_unique<ScheduleEditor>(deviceId, deps,
                                                    log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        });
        gate = std::make_unique<SupportLocalActionRunner>([] { return false; }, []() -> Task<> { co_return; });
        window = std::make_unique<QWidget>();
        window->resize(820, 1180);
        window->setStyleSheet(QStringLiteral("QWidget { font-family: Montserrat; }"));
        // The layout belongs to the window through its parent argument; open() finds it again with
        // layout().
        new QVBoxLayout(window.get());
        window->layout()->setContentsMargins(0, 0, 0, 0);
    }

    ~ScheduleWorld()
    {
        // The window is destroyed before the members its widgets point to, although member order
        // alone would not free all of them late enough. Flushing then removes objects waiting in
        // deleteLater() while the editors and the repository still exist.
        window.reset();
        flushDeletes();
    }

    // The result holds raw pointers into this world and lambdas that capture it, so it must not be
    // used after the world is gone.
    ScheduleScreenServices services()
    {
        ScheduleScreenServices s;
        s.locale = locale.get();
        s.editors = editors.get();
        s.pairedDeviceId = &paired;
        s.library = &library;
        s.goToLibrary = [this] { ++libraryVisits; };
        // An id listed as gone wins over a name in the table, and an id in neither stays loading
        // for good, which lets a test hold that state. Each call builds a new value, so later
        // edits to the tables do not reach values already handed out.
        s.channelMeta = [this](const QString &id) {
            auto meta = std::make_shared<ChannelMetaValue>(AsyncValue<ChannelDetailMeta>::loading());
            if (goneChannels.contains(id)) {
                meta->set(AsyncValue<ChannelDetailMeta>::error(QStringLiteral("[not_found] no such channel")));
            } else if (channelNames.contains(id)) {
                ChannelDetailMeta detail;
                // Uses the defaults of playlist(), so each named channel has 24 tracks and counts
                // as saved.
                detail.playlist = playlist(id, channelNames.value(id));
                meta->set(AsyncValue<ChannelDetailMeta>::data(detail));
            }
            return meta;
        };
        s.runNow = [this](const ScheduleEntry &entry) {
            // The entry is captured by value because the spawned task may outlive the reference
            // passed in.
            spawn(gate->run([this, entry]() -> Task<> {
                ++gatedActions;
                playedNow << entry;
                co_return;
            }),
                  QStringLiteral("test.runNow"));
        };
        return s;
    }

    // Returns without waiting for the schedule to load; call settle() before using the editor.
    // Each call adds another screen to the window, and screen points to the newest.
    OwnScheduleScreen &open()
    {
        screen = new OwnScheduleScreen(services(), window.get());
        window->layout()->addWidget(screen);
        window->show();
        return *screen;
    }

    // Serves a schedule and opens the screen once the editor shows it.
    OwnScheduleScreen &openWith(const std::vector<WireEntry> &entries, qint64 version = 5, bool enabled = true,
                                const std::string &zone = "UTC")
    {
        // Queued before the screen exists, so the reply is ready whenever the editor first asks.
        service.enqueue(kGetSchedule, getReply(version, entries, enabled, zone));
        open();
        settle();
        return *screen;
    }

    void settle()
    {
        // Polls while running the event loop, for up to five seconds. A load that ends in an error
        // also passes, as only the loading state is waited out.
        QTRY_VERIFY_WITH_TIMEOUT(screen->section() && !screen->section()->editor()->state().isLoading(), 5000);
        QCoreApplication::processEvents();
    }

    ScheduleEditor &editor() { return *screen->section()->editor(); }
    // Needs a load that produced data; after an error there is nothing to dereference.
    const ScheduleEditorData &data() { return *editor().data(); }
    ScheduleEditorBody *body() { return screen->section()->body(); }

    // Returns the last visible match in child order, or null. Hidden widgets are skipped, and
    // since visibility depends on the parents, nothing is found before the window is shown.
    template<typename T>
    T *live() const
    {
        T *found = nullptr;
        for (T *candidate : window->findChildren<T *>()) {
            if (candidate->isVisible())
                found = candidate;
        }
        return found;
    }

    ScheduleEntryForm *form() const { return live<ScheduleEntryForm>(); }
    // Judges by isClosed() instead of visibility, so an overlay that has closed but is still a
    // child of the window is not returned. With several open, the last in child order wins.
    ScheduleOverlay *overlay() const
    {
        ScheduleOverlay *found = nullptr;
        for (ScheduleOverlay *candidate : window->findChildren<ScheduleOverlay *>()) {
            if (!candidate->isClosed())
                found = candidate;
        }
        return found;
    }
    // Looks up the button by object name, in the overlay that overlay() picks only. Null means
    // either no open overlay or no such button.
    QPushButton *dialogButton(const QString &name) const
    {
        ScheduleOverlay *top = overlay();
        return top ? top->findChild<QPushButton *>(name) : nullptr;
    }
    ActionSnackBar *message() const { return ActionSnackBar::current(window.get()); }
};

} // namespace qavi::test
