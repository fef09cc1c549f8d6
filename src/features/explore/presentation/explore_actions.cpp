/*
 * Carries out what the browsing screens offer: play, schedule, save and navigate. The asynchronous
 * actions share one shape: the public function spawns a coroutine that holds its own copy of the
 * services and a guarded anchor, and the coroutine catches whatever is thrown and reports it on
 * the anchor's screen. Navigation derives its target from the router's current state, so the same
 * call can lead to a device's own pages or to the general ones.
 */
#include "features/explore/presentation/explore_actions.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/router/app_router.h"
#include "features/player/domain/player_navigation.h"
#include "features/player/presentation/transient_message.h"

#include <QPointer>
#include <QWidget>

namespace qavi {

namespace {

// The pointer must hold an exception, because rethrowing a null one is undefined; both callers
// fill it in their catch block first. Rethrowing is how the stored exception's text is reached.
QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The anchor can be destroyed while a coroutine waits. The QPointer then reads null and the
// message is dropped.
void report(QPointer<QWidget> anchor, const QString &text)
{
    if (anchor)
        TransientMessage::show(anchor, text);
}

Task<> playNow(ExploreServices services, QPointer<QWidget> anchor, Playlist playlist)
{
    // Carries the exception out of the handler. Success leaves through co_return, so the code
    // after the try runs for failures only.
    std::exception_ptr failure;
    try {
        // A missing hook takes the same path as a failed load: the throw is caught below, logged
        // and shown.
        if (!services.playback.loadContext || !services.playback.play)
            throw std::runtime_error("playback is not available");
        // Named steps: no temporary of a class type lives across an await.
        Task<PlaybackContext> loading = services.playback.loadContext(playlist.id);
        PlaybackContext context = co_await loading;
        Task<> playing = services.playback.play(std::move(context), 0);
        co_await playing;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (services.logger)
        services.logger->warn(QStringLiteral("explore.play"), QStringLiteral("play now failed"), errorText(failure));
    report(anchor, services.l10n.pick(u"Couldn't play this playlist. Try again later.",
                                      u"Không thể phát playlist này. Thử lại sau."));
}

Task<> addToSchedule(ExploreServices services, QPointer<QWidget> anchor, QString deviceId, Playlist playlist,
                     std::optional<int> startMinute, std::optional<int> endMinute)
{
    std::exception_ptr failure;
    try {
        Task<> adding = services.schedule.addChannel(anchor, std::move(deviceId), std::move(playlist), startMinute, endMinute);
        co_await adding;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (services.logger)
        services.logger->warn(QStringLiteral("explore.schedule"), QStringLiteral("add to schedule failed"),
                              errorText(failure));
    report(anchor, services.l10n.pick(u"Couldn't add to the schedule. Try again later.",
                                      u"Không thể thêm vào lịch. Thử lại sau."));
}

Task<> toggle(ExploreServices services, QPointer<QWidget> anchor, QString channelId, bool saved)
{
    // A false result and an exception end in the same message. The caller has already checked that
    // services.saving is set, as it is dereferenced here without a test.
    bool ok = false;
    try {
        Task<bool> toggling = services.saving->toggle(std::move(channelId), saved);
        ok = co_await toggling;
    } catch (...) {
        ok = false;
    }
    if (!ok)
        report(anchor, services.l10n.pick(u"Couldn't update saved status. Try again.",
                                          u"Không thể cập nhật trạng thái lưu. Thử lại."));
}

PlayerRouteContext routeContext(const ExploreServices &services)
{
    return services.router ? PlayerRouteContext::of(services.router->state()) : PlayerRouteContext{};
}

} // namespace

void playPlaylistNow(const ExploreServices &services, QWidget *anchor, const Playlist &playlist)
{
    spawn(playNow(services, anchor, playlist), QStringLiteral("explore.play"));
}

void addPlaylistToSchedule(const ExploreServices &services, QWidget *anchor, const QString &deviceId,
                           const Playlist &playlist, std::optional<int> startMinute, std::optional<int> endMinute)
{
    if (!services.schedule.addChannel)
        return;
    spawn(addToSchedule(services, anchor, deviceId, playlist, startMinute, endMinute),
          QStringLiteral("explore.schedule"));
}

std::optional<QString> scheduleDeviceIdOf(const ExploreServices &services)
{
    // Both hooks are needed to offer the control. An id of blanks, such as "  ", counts as none,
    // while any other id is returned untrimmed.
    if (!services.schedule.addChannel || !services.schedule.deviceId)
        return std::nullopt;
    auto id = services.schedule.deviceId();
    if (id && id->trimmed().isEmpty())
        return std::nullopt;
    return id;
}

void pushPlaylistDetail(const ExploreServices &services, const QString &channelId)
{
    if (services.router)
        services.router->push(channelDetailRouteFor(routeContext(services), channelId));
}

void goToKeywordPage(const ExploreServices &services, BrowseDimension dimension, const QString &key)
{
    if (services.router)
        services.router->go(channelBrowseRouteFor(routeContext(services), dimension, key));
}

void goToSearch(const ExploreServices &services)
{
    if (!services.router)
        return;
    // When the current route belongs to a device, search opens among that device's routes;
    // otherwise the general search page is used.
    const auto device = devicePlayerRoutesOf(routeContext(services));
    services.router->go(device ? device->search() : QStringLiteral("/channels/search"));
}

void backToExplore(const ExploreServices &services)
{
    if (!services.router)
        return;
    // A screen reached without history has nothing to pop, so the explore route is opened instead.
    if (services.router->canPop())
        services.router->pop();
    else
        services.router->go(channelsRouteFor(routeContext(services)));
}

void toggleSaved(const ExploreServices &services, QWidget *anchor, const QString &channelId, bool saved)
{
    if (services.saving)
        spawn(toggle(services, anchor, channelId, saved), QStringLiteral("explore.save"));
}

bool effectiveSaved(const ExploreServices &services, const Playlist &playlist)
{
    // An override wins even when it is false: a playlist loaded as saved with an override of false
    // shows as unsaved.
    if (services.saving) {
        if (const auto saved = services.saving->savedOverride(playlist.id))
            return *saved;
    }
    return playlist.saved;
}

} // namespace qavi
