#include "app/startup/presentation/app_root.h"

#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "core/router/presentation/shell_frame.h"
#include "core/update/presentation/update_banner.h"
#include "core/update/update_check.h"

namespace qavi {

AppRoot::AppRoot(ProcessScope &process, UpdateCheck *updates, PageFactory pages, QWidget *parent)
    : QaviScaffold(nullptr, nullptr, parent), m_process(process), m_updates(updates),
      m_router(std::make_unique<AppRouter>(process.deviceTokens()))
{
    setObjectName(QStringLiteral("App"));
    m_view = new RouterView(*m_router, std::move(pages));
    setBody(m_view);
    // Screens of the paired device go before its scope does, and come back with the next one.
    connect(&m_process.deviceScopes(), &DeviceScopeHost::aboutToEnd, m_view, &RouterView::releaseShellPages);
    connect(&m_process.deviceScopes(), &DeviceScopeHost::currentChanged, m_view, &RouterView::refresh);
    connect(&m_process.localeController(), &LocaleController::changed, this, &AppRoot::applyLocale);
    if (m_updates)
        connect(m_updates, &UpdateCheck::changed, this, &AppRoot::refreshBanner);
    applyLocale();
}

AppRoot::~AppRoot()
{
    // The view goes before the router it shows.
    setBody(nullptr);
}

void AppRoot::showEvent(QShowEvent *event)
{
    QaviScaffold::showEvent(event);
    applyLocale();
}

void AppRoot::applyLocale()
{
    const auto l10n = m_process.localeController().localizations();
    if (QWidget *top = window(); top && top != this)
        top->setWindowTitle(l10n.appTitle());
    setWindowTitle(l10n.appTitle());
    m_view->setLocalizations(l10n);
    refreshBanner();
}

void AppRoot::refreshBanner()
{
    if (!m_updates)
        return;
    m_view->shell()->setBanner(buildUpdateBanner(*m_updates, m_process.localeController().localizations()));
}

} // namespace qavi
