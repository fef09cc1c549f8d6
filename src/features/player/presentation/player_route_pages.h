#pragma once

#include "core/router/presentation/page_factory.h"
#include "features/player/presentation/player_screen.h"
#include "features/player/presentation/player_ui_rules.h"

#include <QWidget>

namespace qavi {

class AppRouter;

// The player as an opaque page of a wide window: the player screen centred, at most 640 px wide,
// over a dark diagonal gradient.
class PlayerRouteFullPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 640;
    PlayerRouteFullPage(PlayerScreenServices services, AppRouter *router, QWidget *parent = nullptr);
    PlayerScreen *screen() const { return m_screen; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    PlayerScreen *m_screen;
};

// The player as a sheet of a narrow window, closed by a downward drag of more than 80 px.
class PlayerRouteSheet : public QWidget {
    Q_OBJECT
public:
    PlayerRouteSheet(PlayerScreenServices services, AppRouter *router, QWidget *parent = nullptr);
    PlayerScreen *screen() const { return m_screen; }
    const SheetDragTracker &drag() const { return m_drag; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    AppRouter *m_router;
    PlayerScreen *m_screen;
    SheetDragTracker m_drag;
    std::optional<double> m_lastY;
};

// Pops the player when the router can pop; otherwise nothing.
void collapsePlayer(AppRouter *router);

// The player route's pages ("PlayerRouteFullPage", "PlayerRouteSheet"); every other route is
// built by `fallback`.
PageFactory playerPages(PlayerScreenServices services, PageFactory fallback = placeholderPageFor);

} // namespace qavi
