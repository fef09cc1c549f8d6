#pragma once

#include "core/async/value_notifier.h"
#include "features/channels/data/explore_context_provider.h"
#include "features/channels/data/fetched_value.h"
#include "features/channels/data/keyword_controllers.h"
#include "features/channels/domain/browse_records.h"
#include "features/channels/domain/keyword_records.h"

#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qavi {

class AppLifecycle;
class ChannelsRepository;
class Clock;
class ConnectivityRestoredEpoch;
class DeviceTokenSource;
class Scheduler;

// Values handed out by key and kept while someone holds them: asking for an equal key while the
// value lives gives the same value (one fetch for equal queries); once the last holder lets go the
// value is disposed, and the next ask builds a new one.
template<typename Key, typename Value>
class WatchedFamily {
public:
    template<typename Make>
    std::shared_ptr<Value> obtain(const Key &key, Make &&make)
    {
        std::erase_if(m_entries, [](const auto &entry) { return entry.second.expired(); });
        for (const auto &[entryKey, weak] : m_entries) {
            if (entryKey == key) {
                if (auto value = weak.lock())
                    return value;
            }
        }
        std::shared_ptr<Value> value = std::forward<Make>(make)();
        m_entries.emplace_back(key, value);
        return value;
    }

private:
    std::vector<std::pair<Key, std::weak_ptr<Value>>> m_entries;
};

// The label of the customer's venue for the explore greeting: follows the explore context and the
// taxonomy, and keeps both alive while it is watched.
class ExploreVenueLabel final : public ValueNotifier<std::optional<QString>> {
public:
    ExploreVenueLabel(std::shared_ptr<ExploreContextProvider> context,
                      std::shared_ptr<FetchedValue<ChannelTaxonomy>> taxonomy);

private:
    void update();

    std::shared_ptr<ExploreContextProvider> m_context;
    std::shared_ptr<FetchedValue<ChannelTaxonomy>> m_taxonomy;
};

// What the browsing screens watch instead of calling the catalogue: the explore context, the
// taxonomy, shelves by query, channel detail meta by id, the venue label, and the keyword pages'
// selections and listings by the page's KeywordArgs instance. Each value is built when first asked
// for and disposed when its last holder lets go. Holders must let go before this object and its
// inputs are destroyed.
class BrowseState {
public:
    struct Inputs {
        ChannelsRepository &repository;
        ConnectivityRestoredEpoch &epoch;
        const Clock &clock;
        Scheduler &scheduler;
        AppLifecycle &lifecycle;
        // Null: nothing follows the device token (a scope per token rebuilds everything anyway).
        DeviceTokenSource *deviceTokens = nullptr;
    };

    explicit BrowseState(Inputs inputs);
    BrowseState(const BrowseState &) = delete;
    BrowseState &operator=(const BrowseState &) = delete;

    std::shared_ptr<ExploreContextProvider> exploreContext();
    std::shared_ptr<FetchedValue<ChannelTaxonomy>> channelTaxonomy();
    std::shared_ptr<FetchedValue<PlaylistPage>> channelShelf(const ChannelQuery &query);
    std::shared_ptr<FetchedValue<ChannelDetailMeta>> channelMeta(const QString &channelId);
    std::shared_ptr<ExploreVenueLabel> exploreVenueLabel();
    std::shared_ptr<KeywordSelectionController> keywordSelection(const KeywordArgsRef &args);
    std::shared_ptr<KeywordPageController> keywordPage(const KeywordArgsRef &args);

private:
    template<typename T>
    std::shared_ptr<FetchedValue<T>> started(std::function<Task<T>(CancellationToken)> fetch, const char *tag);

    Inputs m_inputs;
    std::weak_ptr<ExploreContextProvider> m_exploreContext;
    std::weak_ptr<FetchedValue<ChannelTaxonomy>> m_taxonomy;
    std::weak_ptr<ExploreVenueLabel> m_venueLabel;
    WatchedFamily<ChannelQuery, FetchedValue<PlaylistPage>> m_shelves;
    WatchedFamily<QString, FetchedValue<ChannelDetailMeta>> m_metas;
    // Keyed by the instance: equal arguments of another page do not share.
    WatchedFamily<const KeywordArgs *, KeywordSelectionController> m_selections;
    WatchedFamily<const KeywordArgs *, KeywordPageController> m_pages;
};

} // namespace qavi
