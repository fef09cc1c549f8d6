/*
 * Lets a test play the server and the clock for the browsing screens. It builds an ExploreWorld
 * and takes services() from it; a screen's requests then pass through the real BrowseState to
 * ScriptedChannels, where each kind of call is recorded and answered. After an answer, settle()
 * lets the widgets catch up. The world owns everything the services refer to, so it must outlive
 * the screens.
 */
#pragma once

// The browsing screens' world: the real browse state over a channel catalogue whose calls the test
// answers (at once from a script, or later by hand), a manual clock, a fake library of saved flags
// and recorders for play and schedule requests.

#include "core/async/promise.h"
#include "core/network/connect_error.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/platform/app_lifecycle.h"
#include "core/scope/device_token_source.h"
#include "core/theme/app_theme.h"
#include "features/channels/data/browse_state.h"
#include "features/channels/domain/channels_repository.h"
#include "features/explore/presentation/explore_services.h"
#include "support/manual_time.h"
#include "support/screenshots.h"

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <deque>
#include <functional>
#include <map>

namespace qavi::test {

template<typename T>
Task<T> awaitFuture(Future<T> future)
{
    // The future is taken by value, so it lives in the coroutine's frame until the answer comes.
    co_return co_await future;
}

// Calls of one kind: answered at once by `script` when there is one, else left open until the
// test answers them in the order they came.
template<typename T, typename Argument>
struct ScriptedCalls {
    std::function<T(const Argument &)> script;
    std::vector<Argument> arguments;
    // Entries are never removed, so an index given to answer() or fail() is the call's position in
    // `arguments`. A deque keeps the reference held in add() valid even if the script makes
    // another call that appends here.
    std::deque<Promise<T>> open;

    Task<T> add(Argument argument)
    {
        arguments.push_back(argument);
        open.emplace_back();
        Promise<T> &promise = open.back();
        if (script) {
            try {
                promise.setValue(script(argument));
            } catch (const std::exception &error) {
                // A script reports a failed call by throwing; the exception reaches the caller as
                // an unavailable connection.
                promise.setError(ConnectError(ConnectCode::unavailable, QString::fromUtf8(error.what())));
            }
        }
        return awaitFuture(promise.future());
    }
    int count() const { return int(arguments.size()); }
    void answer(int index, T value) { open.at(std::size_t(index)).setValue(std::move(value)); }
    void fail(int index) { open.at(std::size_t(index)).setError(ConnectError(ConnectCode::unavailable, QStringLiteral("offline"))); }
};

class ScriptedChannels final : public ChannelsRepository {
public:
    Task<PlaylistPage> listChannels(ChannelQuery query, CancellationToken) override { return pages.add(std::move(query)); }
    // The call has no argument, so a 0 stands in and only the number of calls tells anything.
    Task<ExploreContext> getExploreContext(CancellationToken) override { return explore.add(0); }
    Task<ChannelTaxonomy> listTaxonomy(CancellationToken) override { return taxonomy.add(0); }
    Task<std::vector<Playlist>> listLibraryPlaylists() override { co_return std::vector<Playlist>{}; }
    Task<ChannelDetailMeta> getChannelMeta(QString channelId, CancellationToken) override
    {
        return metas.add(std::move(channelId));
    }
    Task<> saveChannel(QString) override { co_return; }
    Task<> unsaveChannel(QString) override { co_return; }

    ScriptedCalls<PlaylistPage, ChannelQuery> pages;
    ScriptedCalls<ExploreContext, int> explore;
    ScriptedCalls<ChannelTaxonomy, int> taxonomy;
    ScriptedCalls<ChannelDetailMeta, QString> metas;
};

// The library's saved flags: overrides set by the test, toggles answered by `toggleSucceeds`.
class FakeSaving final : public PlaylistSavingPort {
public:
    std::map<QString, bool> overrides;
    bool toggleSucceeds = true;
    QStringList toggles;

    std::optional<bool> savedOverride(const QString &channelId) const override
    {
        const auto found = overrides.find(channelId);
        return found == overrides.end() ? std::nullopt : std::optional(found->second);
    }
    Task<bool> toggle(QString channelId, bool saved) override
    {
        toggles << channelId + (saved ? u":unsave" : u":save");
        // `saved` is the state before the toggle. toggle("c1", true) notes "c1:unsave", sets the
        // flag to false and signals; if it is to fail, the flag goes back to true with a second
        // signal, so a screen sees both changes.
        overrides[channelId] = !saved;
        Q_EMIT overridesChanged();
        if (!toggleSucceeds) {
            overrides[channelId] = saved;
            Q_EMIT overridesChanged();
        }
        co_return toggleSucceeds;
    }
};

inline void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        // processEvents() alone does not carry out deleteLater() here, so deferred deletes are
        // sent by hand. The passes repeat because handling one event can post others.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline Playlist playlistNamed(const QString &id, const QString &name, std::vector<QString> venues = {},
                              bool vocals = true, int tracks = 24, int recent = 0)
{
    Playlist p;
    p.id = id;
    p.name = name;
    p.venues = std::move(venues);
    p.hasVocals = vocals;
    // Tag and cover are derived from the fields, so these must be set first; `venues` has been
    // moved from by now.
    p.tag = playlistTag(p.vibe, p.venues, p.times, p.hasVocals);
    p.cover = playlistCover(p.venues, p.hasVocals);
    p.trackCount = tracks;
    p.recentTrackCount = recent;
    return p;
}

// The clock reads 08:30 in Saigon (01:30 UTC) on 10 March 2026.
inline UtcTime morningInSaigon()
{
    using namespace std::chrono;
    return UtcTime(sys_days(year(2026) / March / 10) + hours(1) + minutes(30));
}

struct ExploreWorld {
    // Declared first because the epoch and the browse state are built from it, and so destroyed
    // last.
    ManualTime time{morningInSaigon()};
    ScriptedChannels channels;
    ConnectivityRestoredEpoch epoch{time};
    AppLifecycle lifecycle;
    BrowseState browse{{channels, epoch, time, time, lifecycle, nullptr}};
    FakeSaving saving;
    QStringList played;
    QStringList scheduled;

    ExploreServices services(AppLanguage language = AppLanguage::en)
    {
        ExploreServices s{browse, epoch, time, AppLocalizations(language)};
        // A fixed zone, so that the test machine's own zone does not matter.
        s.zone = QTimeZone("Asia/Ho_Chi_Minh");
        s.saving = &saving;
        return s;
    }
};

} // namespace qavi::test
