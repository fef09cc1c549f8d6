#include "core/router/app_router.h"

#include "core/logging/app_logger.h"
#include "core/scope/device_token_source.h"

namespace qavi {

namespace {

// The root location of `branch` in the shell of `base` (a player's base on the host, else empty).
QString branchRootIn(const QString &base, int branch)
{
    return base + branchRootLocation(branch);
}

// The pages of a branch route from its branch root up to it.
QList<RouteMatch> branchPagesOf(const RouteMatch &match)
{
    const auto root = matchLocation(branchRootIn(hostDeviceBaseOf(match.location), routeBranch(match.id)));
    if (!root || root->id == match.id)
        return {match};
    return {*root, match};
}

// Redirects that keep pointing elsewhere after this many hops are a loop.
constexpr int kRedirectLimit = 5;

} // namespace

QString NavigationState::location() const
{
    if (playerOpen)
        return playerLocation;
    if (surface == Surface::signIn)
        return signInPage ? signInPage->location : QString();
    const auto &stack = branchStacks[std::size_t(currentBranch)];
    return stack.isEmpty() ? branchRootLocation(currentBranch) : stack.back().location;
}

AppRouter::AppRouter(RedirectRule redirect, bool host, QObject *parent)
    : QObject(parent), m_redirect(std::move(redirect)), m_host(host)
{
}

AppRouter::AppRouter(DeviceTokenSource &tokens, QObject *parent)
    : AppRouter([&tokens](const QString &location) { return redirectLocation(location, tokens.deviceTokenState()); },
                false, parent)
{
    tokens.subscribe(this, [this] { refresh(); });
    navigate(kInitialLocation.toString(), Mode::go);
}

std::unique_ptr<AppRouter> AppRouter::forHost(RedirectRule redirect, QObject *parent)
{
    std::unique_ptr<AppRouter> router(new AppRouter(std::move(redirect), true, parent));
    router->navigate(kHostInitialLocation.toString(), Mode::go);
    return router;
}

void AppRouter::go(const QString &location)
{
    navigate(location, Mode::go);
}

void AppRouter::push(const QString &location)
{
    navigate(location, Mode::push);
}

bool AppRouter::canPop() const
{
    if (m_state.playerOpen)
        return true;
    return m_state.surface == NavigationState::Surface::shell &&
           m_state.branchStacks[std::size_t(m_state.currentBranch)].size() > 1;
}

bool AppRouter::pop()
{
    if (!canPop())
        return false;
    auto next = m_state;
    if (next.playerOpen)
        next.playerOpen = false;
    else
        next.branchStacks[std::size_t(next.currentBranch)].removeLast();
    publish(std::move(next));
    return true;
}

void AppRouter::goBranch(int index, bool toRoot)
{
    if (index < 0 || index >= kShellBranchCount)
        return;
    auto &stack = m_state.branchStacks[std::size_t(index)];
    if (m_state.surface != NavigationState::Surface::shell || toRoot || stack.isEmpty()) {
        navigate(branchRootIn(hostDeviceBaseOf(location()), index), Mode::go);
        return;
    }
    // The branch's own top page passes the redirect like any navigation.
    if (const auto redirect = m_redirect(stack.back().location)) {
        navigate(*redirect, Mode::go);
        return;
    }
    auto next = m_state;
    next.currentBranch = index;
    publish(std::move(next));
}

bool AppRouter::handleSystemBack()
{
    const QString path = location();
    if (!routerHandlesSystemBack(canPop(), path))
        return false;
    if (!pop())
        goBranch(0);
    return true;
}

std::optional<RouteMatch> AppRouter::resolve(const QString &location) const
{
    QString target = location;
    for (int hop = 0; hop <= kRedirectLimit; ++hop) {
        const auto redirect = m_redirect(target);
        if (!redirect || *redirect == target) {
            // Only the host's router has the host's pages, and only it keeps a location's query
            // (its pages read it).
            auto match = matchLocation(target);
            if (match && isHostLocation(target) != m_host)
                return std::nullopt;
            if (match && m_host)
                match->location = target;
            return match;
        }
        target = *redirect;
    }
    Log::warn(QStringLiteral("app.router"), QStringLiteral("Redirect loop; navigation ignored"));
    return std::nullopt;
}

void AppRouter::navigate(const QString &location, Mode mode)
{
    const auto match = resolve(location);
    if (!match) {
        Log::warn(QStringLiteral("app.router"), QStringLiteral("No route for a location; navigation ignored"));
        return;
    }
    auto next = m_state;
    const int branch = routeBranch(match->id);
    // On the host a shell belongs to one player: a page of another player starts its shell afresh.
    const QString base = hostDeviceBaseOf(match->location);
    if (branch >= 0 || match->id == RouteId::player) {
        for (auto &stack : next.branchStacks) {
            if (!stack.isEmpty() && hostDeviceBaseOf(stack.front().location) != base)
                stack.clear();
        }
    }
    if (match->id == RouteId::player) {
        // The player lies above the shell; a shell never shown starts at its first branch.
        next.surface = NavigationState::Surface::shell;
        next.signInPage.reset();
        auto &stack = next.branchStacks[std::size_t(next.currentBranch)];
        if (stack.isEmpty())
            stack = branchPagesOf(*matchLocation(branchRootIn(base, next.currentBranch)));
        next.playerOpen = true;
        next.playerLocation = match->location;
    } else if (branch < 0) {
        // Leaving the shell ends it: its branch stacks go with it.
        next = NavigationState{};
        next.surface = NavigationState::Surface::signIn;
        next.signInPage = match;
    } else {
        next.surface = NavigationState::Surface::shell;
        next.signInPage.reset();
        next.playerOpen = false;
        auto &stack = next.branchStacks[std::size_t(branch)];
        if (mode == Mode::push && !stack.isEmpty())
            stack.append(*match);
        else
            stack = branchPagesOf(*match);
        next.currentBranch = branch;
    }
    publish(std::move(next));
}

void AppRouter::refresh()
{
    ++m_refreshCount;
    if (const auto redirect = m_redirect(location()))
        navigate(*redirect, Mode::go);
}

void AppRouter::publish(NavigationState state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    Q_EMIT changed();
}

} // namespace qavi
