#pragma once

#include "core/router/presentation/page_factory.h"
#include "core/widgets/qavi_scaffold.h"

#include <memory>

namespace qavi {

class AppRouter;
class ProcessScope;
class RouterView;
class UpdateCheck;

// The root view: the router with its view on the app's scaffold, the locale (window title,
// destination labels) and the update banner in the shell. Lives while the window shows it.
class AppRoot : public QaviScaffold {
    Q_OBJECT
public:
    // Borrows `process` and `updates` (may be null: no banner), which outlive the root.
    AppRoot(ProcessScope &process, UpdateCheck *updates, PageFactory pages = placeholderPageFor,
            QWidget *parent = nullptr);
    ~AppRoot() override;

    AppRouter &router() const { return *m_router; }
    RouterView &routerView() const { return *m_view; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void applyLocale();
    void refreshBanner();

    ProcessScope &m_process;
    UpdateCheck *m_updates;
    std::unique_ptr<AppRouter> m_router;
    RouterView *m_view;
};

} // namespace qavi
