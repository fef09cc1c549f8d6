/*
 * Turns the newest host snapshot and the router's location into what the window shows. chooseMount
 * maps a player's runtime state to one kind of page, and each mount widget swaps its child in
 * place when that choice changes. Screens of running players sit in m_mounts, one entry per device
 * id, shared by the player's pages and the shell. A snapshot is handled in a fixed order: pages
 * are rebuilt, then the shell is detached and the screens of stopped players dropped, then the
 * route guard runs again. A change of location reaches the context bar and the shell through
 * syncShell.
 */
#include "app/host/host_root_view.h"

#include "app/host/device_context_bar.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/app_pages.h"
#include "app/startup/presentation/app_shell.h"
#include "app/startup/presentation/device_screens.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "core/router/presentation/shell_frame.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/presentation/models/host_route_guard.h"
#include "features/playback_host/presentation/providers/host_presentation_providers.h"
#include "features/playback_host/presentation/screens/host_overview_screen.h"
#include "features/playback_host/presentation/screens/host_setup_screen.h"
#include "features/playback_host/presentation/widgets/host_runtime_failure.h"
#include "features/player/presentation/player_queue_views.h"
#include "features/player/presentation/player_route_pages.h"
#include "features/player/domain/player_navigation.h"
#include "features/settings/presentation/settings_screen.h"

#include <QPointer>
#include <QStackedLayout>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace qavi {

namespace {

const QString kHostRoot = QStringLiteral("/host");

// The player a location of a player's pages belongs to, decoded; empty for any other location.
QString deviceIdOf(QStringView location)
{
    const QString base = hostDeviceBaseOf(location);
    if (base.isEmpty())
        return QString();
    // The id is the last segment of the base, percent-decoded: a base ending in "/p%201" gives "p
    // 1".
    return QUrl::fromPercentEncoding(base.mid(base.lastIndexOf(u'/') + 1).toUtf8());
}

QString queryValue(const QString &location, const QString &key)
{
    // A missing key gives an empty string, so callers compare with the one value they look for:
    // "?presentation=multi" yields "multi", and no query at all yields "".
    return QUrlQuery(QUrl(location).query()).queryItemValue(key, QUrl::FullyDecoded);
}

// What a player's page shows for the newest snapshot: the player's own screen over its running
// scope, the start-up continuation, or a failure surface.
struct MountChoice {
    enum class Kind { empty, overview, continuation, running, singleFailure, multiUnavailable };
    Kind kind = Kind::empty;
    // Set for the running kind only; null for every other kind.
    DeviceScope *scope = nullptr;
    // Tells the single-player failure page whether the reason lies with the output. It is false
    // unless the runtime was not started for such a reason.
    bool concernsOutput = false;

    // The scope takes part in the comparison, so a player that runs again on another scope counts
    // as a change and its pages are rebuilt.
    bool operator==(const MountChoice &) const = default;
};

// Depends on the snapshot and the id alone, so the pages, the shell and the clean-up in
// onSnapshot() reach the same answer for the same snapshot.
MountChoice chooseMount(const HostPresentationSnapshot &snapshot, const QString &deviceId)
{
    const bool multi = snapshot.usageMode() == UsageMode::multi;
    const bool single = snapshot.usageMode() == UsageMode::single;
    const HostDeviceView *row = snapshot.device(deviceId);
    if (!row) {
        // The guard sends the location to "/host" right after.
        return {multi ? MountChoice::Kind::overview : MountChoice::Kind::empty};
    }
    // Only single mode gets the page with a retry; any other mode gets the one that leads back to
    // the player list.
    const auto failure = [single](bool concernsOutput) {
        return MountChoice{single ? MountChoice::Kind::singleFailure : MountChoice::Kind::multiUnavailable, nullptr,
                           concernsOutput};
    };
    return std::visit(
        [&](const auto &view) -> MountChoice {
            using View = std::decay_t<decltype(view)>;
            if constexpr (std::is_same_v<View, DeviceRuntimeRunningView>) {
                // A runtime may be reported as running without a scope to show. It is treated as
                // still starting, so the running kind always carries a scope that is not null.
                if (!view.container)
                    return {MountChoice::Kind::continuation};
                return {MountChoice::Kind::running, view.container};
            } else if constexpr (std::is_same_v<View, DeviceRuntimeNotStartedView>) {
                // Without a reason nothing has failed yet, so the page keeps waiting; with one,
                // for example an output problem, it turns into the failure surface.
                if (!view.reason)
                    return {MountChoice::Kind::continuation};
                return failure(concernsOutput(*view.reason));
            } else if constexpr (std::is_same_v<View, DeviceRuntimeStartingView> ||
                                 std::is_same_v<View, DeviceRuntimeStoppingView>) {
                return {MountChoice::Kind::continuation};
            } else {
                // Every state not named above counts as a failure that has nothing to do with the
                // output.
                return failure(false);
            }
        },
        row->runtime);
}

} // namespace

// The screens' own objects of one running player, kept while its runtime runs on the same scope.
struct HostRootView::Mount {
    DeviceScope *scope = nullptr;
    std::unique_ptr<DeviceScreens> screens;
};

// One page of a player's route: rebuilt in place whenever the newest snapshot changes what it
// shows, so a player that starts, stops or loses its output switches between its screen, the
// continuation and the failure surface without navigation. Never outlives the root view, which
// owns the router view it sits in.
class HostDeviceMount : public QWidget {
    Q_OBJECT
public:
    using Build = std::function<QWidget *(const MountChoice &choice)>;

    // Builds no page yet: the first show() does, once a choice is known.
    HostDeviceMount(QString deviceId, Build build) : m_deviceId(std::move(deviceId)), m_build(std::move(build))
    {
        setObjectName(QStringLiteral("HostDeviceMount"));
        m_layout = new QStackedLayout(this);
    }

    const QString &deviceId() const { return m_deviceId; }

    void show(const MountChoice &choice, bool retryFailed)
    {
        // m_child is null on the first call and also when the page was deleted elsewhere, since
        // QPointer clears itself; either way a page is built even if the choice is the same.
        if (!m_child || !(choice == m_choice)) {
            // The old page goes first: it may use the screens of a scope that is about to end.
            delete m_child;
            m_choice = choice;
            m_child = m_build(choice);
            // The build function returns a widget without a parent; from here on this mount owns
            // it.
            m_child->setParent(this);
            m_layout->addWidget(m_child);
            m_layout->setCurrentWidget(m_child);
        }
        // The retry result is not part of MountChoice, so a failed retry updates the visible
        // failure page instead of rebuilding it. Pages of other types ignore it.
        if (auto *failure = qobject_cast<SingleModeRuntimeFailure *>(m_child.data()))
            failure->setRetryFailed(retryFailed);
    }

private:
    QString m_deviceId;
    Build m_build;
    QStackedLayout *m_layout = nullptr;
    MountChoice m_choice;
    QPointer<QWidget> m_child;
};

// The page of "/host": the overview in multi mode, the start-up continuation until then.
class HostRootMount : public QWidget {
    Q_OBJECT
public:
    explicit HostRootMount(std::function<QWidget *(bool overview)> build) : m_build(std::move(build))
    {
        setObjectName(QStringLiteral("HostRootMount"));
        m_layout = new QStackedLayout(this);
    }

    void show(const HostPresentationSnapshot &snapshot)
    {
        const bool overview = snapshot.usageMode() == UsageMode::multi;
        // Most snapshots leave the usage mode alone. Returning here keeps the overview and
        // whatever state its widgets hold.
        if (m_child && overview == m_overview)
            return;
        delete m_child;
        m_overview = overview;
        m_child = m_build(overview);
        m_child->setParent(this);
        m_layout->addWidget(m_child);
        m_layout->setCurrentWidget(m_child);
    }

private:
    std::function<QWidget *(bool overview)> m_build;
    QStackedLayout *m_layout = nullptr;
    // Means something only while m_child exists; the check in show() tests the child first.
    bool m_overview = false;
    QPointer<QWidget> m_child;
};

HostRootView::HostRootView(ProcessScope &process, HostPresentationPort &port, CacheCapacityController *sharedCapacity,
                           HostScreenPages pages, QWidget *parent)
    : QaviScaffold(nullptr, nullptr, parent), m_process(process), m_port(port),
      m_providers(std::make_unique<HostPresentationProviders>(port, process.scheduler(), sharedCapacity)),
      m_queueOpen(std::make_unique<QueueSidebarOpenState>())
{
    // Without a page provider the list stays empty, and host routes other than the overview end at
    // the placeholder.
    if (pages)
        m_pages = pages(process, *m_providers);
    setObjectName(QStringLiteral("HostApp"));
    HostPresentationPort *portPtr = &m_port;
    // The guard asks the port for its snapshot on every redirect, so it judges a location by the
    // present state and not by the one at construction.
    m_router = AppRouter::forHost(
        [portPtr](const QString &location) { return redirectHostLocation(portPtr->snapshot(), location); });
    m_view = new RouterView(*m_router, [this](const PageRequest &request) { return pageFor(request); });
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_contextBar = new DeviceContextBar(body);
    // Stays hidden until syncContextBar() finds a player to name.
    m_contextBar->hide();
    column->addWidget(m_contextBar);
    column->addWidget(m_view, 1);
    setBody(body);
    m_shell = new AppShell(*m_view->shell(), *m_router, m_process.localeController(), m_process.scheduler(),
                           *m_queueOpen, nullptr, this);
    connect(m_router.get(), &AppRouter::changed, this, &HostRootView::syncShell);
    connect(&m_port, &HostPresentationPort::changes, this, &HostRootView::onSnapshot);
    connect(&m_process.localeController(), &LocaleController::changed, this, &HostRootView::applyLocale);
    // The guard of the first snapshot decides where the host opens.
    m_router->refresh();
    m_view->refresh();
    // Called directly, so the first state of the shell and the context bar does not hang on a
    // signal being emitted.
    syncShell();
    applyLocale();
}

// Child widgets would otherwise be deleted by the QWidget base destructor, which runs after the
// members of this class are gone. Pages and shell would then outlive the router, the providers and
// the screens they point to.
HostRootView::~HostRootView()
{
    // The shell's parts of a player and every page go before the screens' objects they use.
    delete m_shell;
    m_shell = nullptr;
    setBody(nullptr);
    // Must follow the two steps above: the entries own the screens that the shell and the pages
    // borrow.
    m_mounts.clear();
    m_pages.clear();
}

// The context borrows the port, the locale controller and the router, so whoever keeps a copy must
// not outlive this view. Its functions capture the router and not the view.
HostScreenContext HostRootView::screenContext() const
{
    AppRouter *router = m_router.get();
    HostScreenContext context;
    context.port = &m_port;
    context.locale = &m_process.localeController();
    context.go = [router](const QString &location) { router->go(location); };
    context.push = [router](const QString &location) { router->push(location); };
    return context;
}

// Only looks up: null means that no screens are held for the player. Unlike screensFor(), it never
// creates them.
DeviceScreens *HostRootView::deviceScreens(const QString &deviceId) const
{
    const auto found = m_mounts.find(deviceId);
    return found == m_mounts.end() ? nullptr : found->second->screens.get();
}

void HostRootView::showEvent(QShowEvent *event)
{
    QaviScaffold::showEvent(event);
    // The view may have been placed in another window since the last call, and that window has no
    // title from here yet.
    applyLocale();
}

void HostRootView::applyLocale()
{
    const auto l10n = m_process.localeController().localizations();
    // The title is set on an enclosing window only; when this view is itself the top-level widget,
    // it is left alone.
    if (QWidget *top = window(); top && top != this)
        top->setWindowTitle(l10n.appTitle());
    m_view->setLocalizations(l10n);
    // The bar's texts are translated when its context is set, so a new language needs a new
    // context.
    syncContextBar();
}

// The order of the checks is the precedence: the overview, then the supplied pages, then a
// player's pages, and last the placeholder.
QWidget *HostRootView::pageFor(const PageRequest &request)
{
    if (request.match.id == RouteId::hostOverview)
        return overviewPage();
    for (const HostScreenPage &page : std::as_const(m_pages)) {
        // The first entry for a route wins; a supplied page also goes before a player's page on
        // the same route.
        if (page.route == request.match.id)
            return page.build(screenContext(), request);
    }
    const QString deviceId = deviceIdOf(request.match.location);
    // A player's location alone is not enough: the route must belong to a shell branch or be the
    // full player, otherwise the placeholder is shown.
    if (!deviceId.isEmpty() && (routeBranch(request.match.id) >= 0 || request.match.id == RouteId::player))
        return devicePage(request, deviceId);
    return placeholderPageFor(request);
}

QWidget *HostRootView::overviewPage()
{
    auto *mount = new HostRootMount([this](bool overview) -> QWidget * {
        if (!overview)
            return new HostStartupContinuation;
        return new HostOverviewScreen(screenContext());
    });
    // The signal reports later changes only, so the present snapshot is shown by hand first.
    mount->show(m_port.snapshot());
    // The mount is the connection's context object, so the connection ends with the page and the
    // captured pointer is not used after that.
    connect(&m_port, &HostPresentationPort::changes, mount,
            [mount](const HostPresentationSnapshot &snapshot) { mount->show(snapshot); });
    return mount;
}

QWidget *HostRootView::devicePage(const PageRequest &request, const QString &deviceId)
{
    // A copy, because the build function runs again on later snapshots, long after the caller's
    // request may be gone.
    const PageRequest pageRequest = request;
    auto *mount = new HostDeviceMount(deviceId, [this, pageRequest, deviceId](const MountChoice &choice) -> QWidget * {
        const QString base = DevicePlayerRouteBuilder(deviceId).basePath();
        AppRouter *router = m_router.get();
        auto openPlayerList = [router] { router->go(QStringLiteral("/host?showRoster=true")); };
        switch (choice.kind) {
        case MountChoice::Kind::empty:
            return new QWidget;
        case MountChoice::Kind::overview:
            return new HostOverviewScreen(screenContext());
        case MountChoice::Kind::continuation:
            return new HostStartupContinuation;
        case MountChoice::Kind::multiUnavailable:
            return new MultiModeRuntimeUnavailable(m_process.localeController().localizations(), openPlayerList);
        case MountChoice::Kind::singleFailure: {
            const HostDeviceView *row = m_port.snapshot().device(deviceId);
            return new SingleModeRuntimeFailure(screenContext(), deviceId, choice.concernsOutput,
                                                row && row->outputRetryFailed,
                                                [router, base] { router->push(base + u"/output"); });
        }
        case MountChoice::Kind::running:
            break;
        }
        // Only the running kind gets this far, and chooseMount() gives that kind a scope, so the
        // pointer can be followed.
        DeviceScope &device = *choice.scope;
        // Asks for the player's shared screens, so a second page of the same player works on the
        // same objects.
        DeviceScreens &own = screensFor(deviceId, device);
        if (pageRequest.match.id == RouteId::player) {
            PlayerScreenServices services{own.player(), m_process.localeController(), &m_process.coverImages(),
                                          &own.outputPlatform()};
            return playerPages(services)(pageRequest);
        }
        if (pageRequest.match.id == RouteId::settings) {
            SettingsScreenParts parts = own.settingsParts();
            // Two separate query flags: "presentation=multi" picks the layout, while
            // "hostMode=single" adds the entry that opens the setup. Either may be present without
            // the other.
            const bool multi = queryValue(pageRequest.match.location, QStringLiteral("presentation")) == u"multi";
            if (queryValue(pageRequest.match.location, QStringLiteral("hostMode")) == u"single")
                parts.changeSetup = [router] { router->push(QStringLiteral("/host/setup?purpose=mode")); };
            auto *screen = new SettingsScreen(std::move(parts), multi ? SettingsPresentationMode::multiDevice
                                                                      : SettingsPresentationMode::standard);
            screen->setObjectName(QStringLiteral("SettingsScreen"));
            return screen;
        }
        // Each function returns null for a route it does not serve, so the first page returned is
        // used and the order of the list decides between overlaps.
        for (DevicePageFunction pageFunction : devicePageFunctions()) {
            if (QWidget *page = pageFunction(pageRequest, own))
                return page;
        }
        return placeholderPageFor(pageRequest);
    });
    const HostPresentationSnapshot snapshot = m_port.snapshot();
    const HostDeviceView *row = snapshot.device(deviceId);
    // Shows the first page at once. No connection is made here: onSnapshot() finds this mount
    // among the router view's children and calls show() for it.
    mount->show(chooseMount(snapshot, deviceId), row && row->outputRetryFailed);
    // After the root's own handler, which lets go of the screens of stopped players only once
    // every page over them has been rebuilt: see onSnapshot().
    return mount;
}

DeviceScreens &HostRootView::screensFor(const QString &deviceId, DeviceScope &device)
{
    // The lookup inserts an empty entry for a new player, which is filled just below.
    auto &mount = m_mounts[deviceId];
    if (!mount)
        mount = std::make_unique<Mount>();
    // Screens are tied to one scope. They are reused while the player runs on it, and another
    // scope gets new ones.
    if (!mount->screens || mount->scope != &device) {
        mount->screens.reset();
        mount->scope = &device;
        DeviceScreenExtras extras = deviceScreenExtras(device);
        // One limit for the one cache: a player's page changes the one the computer's page shows.
        extras.sharedCacheCapacity = m_providers->sharedCacheCapacity();
        mount->screens = std::make_unique<DeviceScreens>(device, std::move(extras));
    }
    return *mount->screens;
}

void HostRootView::onSnapshot(const HostPresentationSnapshot &snapshot)
{
    // Every player's page shows what the snapshot says of its player first...
    // A page rebuilt may take others with it (a page inside the one it replaces): each is
    // asked only while it still exists.
    QList<QPointer<HostDeviceMount>> pages;
    // The search is recursive, so mounts nested inside other pages are found as well.
    for (HostDeviceMount *page : m_view->findChildren<HostDeviceMount *>())
        pages << page;
    for (const QPointer<HostDeviceMount> &page : std::as_const(pages)) {
        if (!page)
            continue;
        // A removed player has no row; its retry flag then reads as false, and chooseMount() picks
        // the overview or an empty page.
        const HostDeviceView *row = snapshot.device(page->deviceId());
        page->show(chooseMount(snapshot, page->deviceId()), row && row->outputRetryFailed);
    }
    // ...then the shell lets go of a player that no longer runs, and the screens of such players go.
    for (auto it = m_mounts.begin(); it != m_mounts.end();) {
        const MountChoice choice = chooseMount(snapshot, it->first);
        // Screens stay only for a player that still runs on the scope they were built for. One
        // that goes from running to stopping yields the continuation, so its entry falls through
        // to the removal.
        if (choice.kind == MountChoice::Kind::running && choice.scope == it->second->scope) {
            ++it;
            continue;
        }
        // The shell borrows its services from these screens, so it is detached before the entry
        // that owns them is erased.
        if (m_shellDevice == it->first) {
            m_shell->detach();
            m_shellDevice.clear();
        }
        // Erasing returns the next entry, which is why only the kept case advances the iterator
        // itself.
        it = m_mounts.erase(it);
    }
    // Runs the guard against the new state, for example to leave the pages of a player that was
    // removed.
    m_router->refresh();
    // The location may be unchanged although a player has just started, so the shell is synced
    // here as well.
    syncShell();
}

void HostRootView::syncContextBar()
{
    const HostPresentationSnapshot snapshot = m_port.snapshot();
    const NavigationState &state = m_router->state();
    // A player is named only while the shell or the full player is showing; on other surfaces the
    // id stays empty and the bar hides.
    const QString deviceId =
        state.surface == NavigationState::Surface::shell || state.playerOpen ? deviceIdOf(state.location()) : QString();
    const HostDeviceView *row = deviceId.isEmpty() ? nullptr : snapshot.device(deviceId);
    // With a single player there is nothing to tell apart, so the bar belongs to multi mode.
    if (!row || snapshot.usageMode() != UsageMode::multi) {
        m_contextBar->hide();
        return;
    }
    AppRouter *router = m_router.get();
    DeviceShellContext context;
    context.playerLabel = row->deviceName;
    context.zoneLabel = row->zoneName;
    context.outputLabel = row->outputLabel;
    context.backToPlayerList = [router] { router->go(QStringLiteral("/host")); };
    context.openComputerSettings = [router] { router->go(QStringLiteral("/host/settings")); };
    m_contextBar->setContext(context, m_process.localeController().localizations());
    m_contextBar->show();
}

void HostRootView::syncShell()
{
    syncContextBar();
    const NavigationState &state = m_router->state();
    QString deviceId;
    // Narrower than the context bar's condition: a full player open over another surface does not
    // attach the shell.
    if (state.surface == NavigationState::Surface::shell)
        deviceId = deviceIdOf(state.location());
    // An empty id gives the default choice, whose kind is empty, so leaving a player's pages takes
    // the same path as a player that does not run.
    const MountChoice choice = deviceId.isEmpty() ? MountChoice{} : chooseMount(m_port.snapshot(), deviceId);
    if (choice.kind != MountChoice::Kind::running) {
        if (!m_shellDevice.isEmpty()) {
            m_shell->detach();
            m_shellDevice.clear();
        }
        return;
    }
    // Moving between pages of one player keeps the shell's parts attached.
    if (m_shellDevice == deviceId)
        return;
    DeviceScreens &own = screensFor(deviceId, *choice.scope);
    m_shell->attach(own.shellServices());
    // Remembered so that onSnapshot() and later calls know whose services the shell holds; empty
    // means detached.
    m_shellDevice = deviceId;
}

} // namespace qavi

#include "host_root_view.moc"
