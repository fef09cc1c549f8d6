#pragma once

#include "app/startup/presentation/app_pages.h"
#include "core/router/presentation/page_factory.h"
#include "core/widgets/qavi_scaffold.h"

#include <memory>

namespace qavi {

class AppRouter;
class AppShell;
class ProcessScope;
class QueueSidebarOpenState;
class RouterView;
class UpdateCheck;

// The root view: the router with its view on the app's scaffold, the app shell around the four
// destinations of a paired device, and the locale (window title, destination labels). Lives
// while the window shows it.
class AppRoot : public QaviScaffold {
    Q_OBJECT
public:
    // Borrows `process` and `updates` (may be null: no update banner), which outlive the root.
    AppRoot(ProcessScope &process, UpdateCheck *updates, PageFactory pages = placeholderPageFor,
            QWidget *parent = nullptr);
    AppRoot(ProcessScope &process, UpdateCheck *updates, AppScreens screens, QWidget *parent = nullptr);
    ~AppRoot() override;

    AppRouter &router() const { return *m_router; }
    RouterView &routerView() const { return *m_view; }
    AppShell &shell() const { return *m_shell; }
    // Whether the wide layout wants the queue panel; lasts as long as the root.
    QueueSidebarOpenState &queueSidebarOpen() const { return *m_queueOpen; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void applyLocale();
    void onDeviceChanged();
    void onDeviceEnding();

    ProcessScope &m_process;
    UpdateCheck *m_updates;
    AppScreens m_screens;
    std::unique_ptr<AppRouter> m_router;
    std::unique_ptr<QueueSidebarOpenState> m_queueOpen;
    RouterView *m_view = nullptr;
    AppShell *m_shell = nullptr;
};

} // namespace qavi
