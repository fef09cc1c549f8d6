#pragma once

#include "core/router/routes.h"

#include <QList>
#include <QObject>

#include <array>

namespace qavi {

class DeviceTokenSource;

// Where the app is: a sign-in page, or the shell with one page stack per branch (a stack is
// empty until its branch is first shown), and whether the player lies above the shell.
struct NavigationState {
    enum class Surface { signIn, shell };

    Surface surface = Surface::shell;
    std::optional<RouteMatch> signInPage;
    int currentBranch = 0;
    std::array<QList<RouteMatch>, kShellBranchCount> branchStacks;
    bool playerOpen = false;

    // The current location: "/player" while it is open, else the sign-in page or the top of the
    // current branch.
    QString location() const;

    bool operator==(const NavigationState &) const = default;
};

// The single-device router: opens routes by location, keeps one page stack per shell branch
// (switching branches keeps each stack), keeps the player above the shell, and sends the user
// to sign-in whenever the device has no token and away from it once it has one. Every
// navigation passes the redirect first; a change of the device token re-runs it on the current
// location. Starts at "/channels".
class AppRouter : public QObject {
    Q_OBJECT
public:
    static constexpr QStringView kInitialLocation = u"/channels";

    // Borrows `tokens` (read, not watched, at each redirect), which outlives the router.
    explicit AppRouter(DeviceTokenSource &tokens, QObject *parent = nullptr);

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

Q_SIGNALS:
    void changed();

private:
    enum class Mode { go, push };
    void navigate(const QString &location, Mode mode);
    std::optional<RouteMatch> resolve(const QString &location) const;
    void refresh();
    void publish(NavigationState state);

    DeviceTokenSource &m_tokens;
    NavigationState m_state;
    int m_refreshCount = 0;
};

} // namespace qavi
