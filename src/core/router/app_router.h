#pragma once

#include "core/router/routes.h"

#include <QList>
#include <QObject>

#include <array>
#include <functional>
#include <memory>

namespace qavi {

class DeviceTokenSource;

// Where the app is: a sign-in page (on the playback host: any host page outside a player's
// shell), or the shell with one page stack per branch (a stack is empty until its branch is first
// shown), and whether the player lies above the shell.
struct NavigationState {
    enum class Surface { signIn, shell };

    Surface surface = Surface::shell;
    std::optional<RouteMatch> signInPage;
    int currentBranch = 0;
    std::array<QList<RouteMatch>, kShellBranchCount> branchStacks;
    bool playerOpen = false;
    // Where the open player is: "/player", or on the host the player of the shell's device.
    QString playerLocation = QStringLiteral("/player");

    // The current location: the player's while it is open, else the sign-in page or the top of
    // the current branch.
    QString location() const;

    bool operator==(const NavigationState &) const = default;
};

// The router: opens routes by location, keeps one page stack per shell branch (switching
// branches keeps each stack), keeps the player above the shell. Every navigation passes the
// redirect first.
// - The single player's router sends the user to sign-in whenever the device has no token and
//   away from it once it has one; a change of the device token re-runs the redirect on the
//   current location. Starts at "/channels". The host's pages do not exist for it.
// - The playback host's router starts at "/host" and redirects by the rule it is given alone;
//   its owner calls refresh() whenever what the rule reads changes. A player's pages on the host
//   keep one shell per player: opening another player's page starts that player's shell afresh.
class AppRouter : public QObject {
    Q_OBJECT
public:
    static constexpr QStringView kInitialLocation = u"/channels";
    static constexpr QStringView kHostInitialLocation = u"/host";

    // Where to go instead of a location (which may carry a query), or none to go there.
    using RedirectRule = std::function<std::optional<QString>(const QString &location)>;

    // Borrows `tokens` (read, not watched, at each redirect), which outlives the router.
    explicit AppRouter(DeviceTokenSource &tokens, QObject *parent = nullptr);
    // The playback host's router.
    static std::unique_ptr<AppRouter> forHost(RedirectRule redirect, QObject *parent = nullptr);

    bool isHostRouter() const { return m_host; }

    const NavigationState &state() const { return m_state; }
    QString location() const { return m_state.location(); }
    // How often a change of the device token refreshed the router.
    int refreshCount() const { return m_refreshCount; }

    // Replaces the current location. Within the shell the target branch's stack becomes the
    // route's own pages (its branch root, then the page); leaving the shell for a sign-in page
    // drops every branch stack. An unknown location changes nothing.
    void go(const QString &location);
    // Puts a page on top: the player above the shell (once), a branch page on its branch's stack.
    void push(const QString &location);
    bool canPop() const;
    // Closes the player or pops the current branch's top page; false when there is nothing to pop.
    bool pop();
    // Shows branch `index` with the stack it had; `toRoot` (or a branch never shown) starts it
    // again at its root page.
    void goBranch(int index, bool toRoot = false);
    // The system's back gesture: pops when possible, else returns a non-first destination to the
    // first one. False when the app leaves the gesture to the platform.
    bool handleSystemBack();
    // Re-runs the redirect on the current location.
    void refresh();

Q_SIGNALS:
    void changed();

private:
    enum class Mode { go, push };
    AppRouter(RedirectRule redirect, bool host, QObject *parent);
    void navigate(const QString &location, Mode mode);
    std::optional<RouteMatch> resolve(const QString &location) const;
    void publish(NavigationState state);

    RedirectRule m_redirect;
    bool m_host = false;
    NavigationState m_state;
    int m_refreshCount = 0;
};

} // namespace qavi
