#pragma once

#include "core/router/presentation/page_factory.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QPropertyAnimation;

namespace qavi {

// The player route, above everything else. In a window at least 600 px wide it is an opaque
// full page that fades in ("PlayerRouteFullPage"); narrower, a sheet that slides up from one
// full height below over a 28 % black barrier, dismissed by a tap outside it ("PlayerRouteSheet").
// Both move in 300 ms; the page is built for each opening and again when the window crosses
// the breakpoint while it is open.
class PlayerRouteOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTransitionMs = 300;
    static constexpr double kNarrowBarrierOpacity = 0.28;

    // `router` (may be null) is handed to the page, which closes the player through it; it
    // outlives the overlay.
    PlayerRouteOverlay(PageFactory pages, QWidget *parent, AppRouter *router = nullptr);

    void open(const RouteMatch &match);
    void close();

    bool isOpen() const { return m_match.has_value(); }
    bool isWide() const { return m_wide; }
    QWidget *page() const { return m_page; }
    QColor barrierColor() const;
    bool isOpaque() const { return m_wide; }
    bool dismissesOnOutsideTap() const { return !m_wide; }
    // Where the page rests once it has moved in.
    QRect pageRestingGeometry() const;
    bool isAnimating() const;

Q_SIGNALS:
    // A tap outside the sheet.
    void dismissRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void build(bool animate);
    void animateIn();

    PageFactory m_pages;
    AppRouter *m_router;
    std::optional<RouteMatch> m_match;
    bool m_wide = true;
    QPointer<QWidget> m_page;
    QPointer<QPropertyAnimation> m_animation;
};

} // namespace qavi
