#pragma once

// The window's content when the program runs as a playback host: the host's router (starting at
// "/host", redirected by the host's guard alone and again on every snapshot), its pages, and the
// players' own screens mounted over each player's running device scope.

#include "core/router/presentation/page_factory.h"
#include "core/widgets/qavi_scaffold.h"
#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QList>

#include <functional>
#include <map>
#include <memory>

namespace qavi {

class AppRouter;
class AppShell;
class CacheCapacityController;
class DeviceContextBar;
class DeviceScreens;
class HostPresentationPort;
class HostPresentationProviders;
class ProcessScope;
class QueueSidebarOpenState;
class RouterView;

// One of the host's own pages besides the overview, built for its route from the host's screen
// context. The host's screens register here (hostScreenPages()).
struct HostScreenPage {
    RouteId route;
    std::function<QWidget *(const HostScreenContext &context, const PageRequest &request)> build;
};

// The host's own pages (setup, output, removal, computer settings) over the process's services and
// the host's providers, which outlive the pages; a route without one shows a placeholder.
QList<HostScreenPage> hostScreenPages(ProcessScope &process, HostPresentationProviders &providers);
using HostScreenPages = std::function<QList<HostScreenPage>(ProcessScope &, HostPresentationProviders &)>;

class HostRootView : public QaviScaffold {
    Q_OBJECT
public:
    // Borrows `process`, `port` and `sharedCapacity`, which outlive the view. `sharedCapacity` is
    // the storage limit of the cache every player shares: the computer's settings and each
    // player's own settings change it through that one controller (none: the computer's settings
    // have no storage card and each player's page keeps its own). `pages` registers the host's own
    // pages (none: only the overview and the players' pages).
    HostRootView(ProcessScope &process, HostPresentationPort &port, CacheCapacityController *sharedCapacity = nullptr,
                 HostScreenPages pages = &hostScreenPages, QWidget *parent = nullptr);
    ~HostRootView() override;

    AppRouter &router() const { return *m_router; }
    RouterView &routerView() const { return *m_view; }
    AppShell &shell() const { return *m_shell; }
    // Above a player's pages in multi mode; hidden elsewhere.
    DeviceContextBar &contextBar() const { return *m_contextBar; }
    HostScreenContext screenContext() const;

    // The screens' own objects of a mounted player, or null when none are built for it.
    DeviceScreens *deviceScreens(const QString &deviceId) const;
    int mountedDeviceCount() const { return static_cast<int>(m_mounts.size()); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Mount;

    QWidget *pageFor(const PageRequest &request);
    QWidget *devicePage(const PageRequest &request, const QString &deviceId);
    QWidget *overviewPage();
    QWidget *continuationPage() const;
    DeviceScreens &screensFor(const QString &deviceId, DeviceScope &device);
    void onSnapshot(const HostPresentationSnapshot &snapshot);
    void syncShell();
    void syncContextBar();
    void applyLocale();

    ProcessScope &m_process;
    HostPresentationPort &m_port;
    std::unique_ptr<HostPresentationProviders> m_providers;
    QList<HostScreenPage> m_pages;
    std::unique_ptr<AppRouter> m_router;
    std::unique_ptr<QueueSidebarOpenState> m_queueOpen;
    RouterView *m_view = nullptr;
    AppShell *m_shell = nullptr;
    DeviceContextBar *m_contextBar = nullptr;
    // The device whose parts the shell shows, or empty.
    QString m_shellDevice;
    // What every player's pages were built over, by device id: its running scope (null: a
    // continuation or failure page) and the screens' own objects of that scope.
    std::map<QString, std::unique_ptr<Mount>> m_mounts;
};

} // namespace qavi
