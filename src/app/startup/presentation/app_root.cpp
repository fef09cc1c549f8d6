/*
 * Ties the process's current device to what the window shows. The constructor builds the router,
 * the view over it and the shell on the view's frame, then runs the device and locale handlers
 * once by hand; from then on signals drive them. When a device is ending, its shell parts and
 * shell pages go while the device still exists; when the current device changes, the new one's
 * parts are attached and the view is refreshed.
 */
#include "app/startup/presentation/app_root.h"

#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/app_shell.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "core/router/presentation/shell_frame.h"
#include "features/player/presentation/player_queue_views.h"

namespace qavi {

// The shell function is left empty, so a device changes the pages shown but attaches nothing to
// the frame.
AppRoot::AppRoot(ProcessScope &process, UpdateCheck *updates, PageFactory pages, QWidget *parent)
    : AppRoot(process, updates, AppScreens{std::move(pages), {}}, parent)
{
}

AppRoot::AppRoot(ProcessScope &process, UpdateCheck *updates, AppScreens screens, QWidget *parent)
    : QaviScaffold(nullptr, nullptr, parent), m_process(process), m_updates(updates), m_screens(std::move(screens)),
      m_router(std::make_unique<AppRouter>(process.deviceTokens())),
      m_queueOpen(std::make_unique<QueueSidebarOpenState>())
{
    setObjectName(QStringLiteral("App"));
    // Screens of the paired device go before its scope does, and before anything the screens
    // share of it: this connection comes ahead of every other made for the device's screens.
    connect(&m_process.deviceScopes(), &DeviceScopeHost::aboutToEnd, this, &AppRoot::onDeviceEnding);
    m_view = new RouterView(*m_router, m_screens.pages);
    setBody(m_view);
    m_shell = new AppShell(*m_view->shell(), *m_router, m_process.localeController(), m_process.scheduler(),
                           *m_queueOpen, m_updates, this);
    connect(&m_process.deviceScopes(), &DeviceScopeHost::currentChanged, this, &AppRoot::onDeviceChanged);
    connect(&m_process.localeController(), &LocaleController::changed, this, &AppRoot::applyLocale);
    // The signals only report later changes, so a device and language already present are taken up
    // here.
    onDeviceChanged();
    applyLocale();
}

// Left to QObject, the child shell would be deleted only after the members, and so after the
// router and queue state it borrows.
AppRoot::~AppRoot()
{
    // The shell's parts of the device, then the view before the router it shows.
    delete m_shell;
    m_shell = nullptr;
    setBody(nullptr);
}

void AppRoot::showEvent(QShowEvent *event)
{
    QaviScaffold::showEvent(event);
    // The root may have been built outside its window; by now window() finds the one whose title
    // is to be set.
    applyLocale();
}

void AppRoot::onDeviceEnding()
{
    // The connection is made before the shell and the view exist, hence both null checks.
    if (m_shell)
        m_shell->detach();
    if (m_view)
        m_view->releaseShellPages();
}

void AppRoot::onDeviceChanged()
{
    DeviceScope *device = m_process.deviceScopes().current();
    // A device without a shell function takes neither branch, which leaves the frame as it is.
    if (device && m_screens.shell) {
        if (auto services = m_screens.shell(*device))
            m_shell->attach(std::move(*services));
    } else if (!device) {
        m_shell->detach();
    }
    m_view->refresh();
}

void AppRoot::applyLocale()
{
    const auto l10n = m_process.localeController().localizations();
    if (QWidget *top = window(); top && top != this)
        top->setWindowTitle(l10n.appTitle());
    setWindowTitle(l10n.appTitle());
    m_view->setLocalizations(l10n);
}

} // namespace qavi
