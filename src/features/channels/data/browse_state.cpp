/*
 * Builds and shares the values that browsing watches. Each accessor first looks for a live value
 * through weak pointers, its own or those of a WatchedFamily, and builds a new one only when none
 * is left, so BrowseState itself keeps no value alive. Fetched values and the explore context are
 * started before they are handed out. ExploreVenueLabel joins two of these values and recomputes
 * its text when either one changes.
 */
#include "features/channels/data/browse_state.h"

#include "features/channels/domain/channels_repository.h"
#include "features/channels/domain/explore_refresh.h"

namespace qavi {

ExploreVenueLabel::ExploreVenueLabel(std::shared_ptr<ExploreContextProvider> context,
                                     std::shared_ptr<FetchedValue<ChannelTaxonomy>> taxonomy)
    : m_context(std::move(context)), m_taxonomy(std::move(taxonomy))
{
    connect(m_context.get(), &ValueNotifierBase::changed, this, [this] { update(); });
    connect(m_taxonomy.get(), &ValueNotifierBase::changed, this, [this] { update(); });
    // The connections only bring later changes, so this call sets the label from what both sources
    // hold already.
    update();
}

// Recomputes from both sources each time, so it does not matter which one changed or which came
// first.
void ExploreVenueLabel::update()
{
    set(qavi::exploreVenueLabel(m_context->value().valueOrPrevious(), m_taxonomy->value().valueOrPrevious()));
}

BrowseState::BrowseState(Inputs inputs) : m_inputs(inputs) {}

// Passes the device token source on to the value, where channelTaxonomy() and channelMeta() pass
// nullptr instead.
template<typename T>
std::shared_ptr<FetchedValue<T>> BrowseState::started(std::function<Task<T>(CancellationToken)> fetch, const char *tag)
{
    auto value = std::make_shared<FetchedValue<T>>(std::move(fetch), m_inputs.epoch, m_inputs.deviceTokens,
                                                   QString::fromLatin1(tag));
    value->start();
    return value;
}

std::shared_ptr<ExploreContextProvider> BrowseState::exploreContext()
{
    if (auto existing = m_exploreContext.lock())
        return existing;
    auto provider = std::make_shared<ExploreContextProvider>(m_inputs.repository, m_inputs.epoch,
                                                             m_inputs.deviceTokens, m_inputs.clock,
                                                             m_inputs.scheduler, m_inputs.lifecycle);
    provider->start();
    // Recorded only after start(), so a call back into this method from start() would find no
    // provider and build a second one.
    m_exploreContext = provider;
    return provider;
}

std::shared_ptr<FetchedValue<ChannelTaxonomy>> BrowseState::channelTaxonomy()
{
    if (auto existing = m_taxonomy.lock())
        return existing;
    // The lambda binds to the repository object, not to this local name or to BrowseState, so the
    // fetch stays usable for as long as the repository lives.
    ChannelsRepository &repository = m_inputs.repository;
    // The taxonomy does not depend on the device, so it does not follow the token.
    auto taxonomy = std::make_shared<FetchedValue<ChannelTaxonomy>>([&repository](CancellationToken cancel) { return repository.listTaxonomy(std::move(cancel)); },
                                                                    m_inputs.epoch, nullptr,
                                                                    QStringLiteral("channels.taxonomy"));
    taxonomy->start();
    m_taxonomy = taxonomy;
    return taxonomy;
}

std::shared_ptr<FetchedValue<PlaylistPage>> BrowseState::channelShelf(const ChannelQuery &query)
{
    return m_shelves.obtain(query, [&] {
        ChannelsRepository &repository = m_inputs.repository;
        // The query is captured by value because the fetch outlives this call, while the caller's
        // reference may not.
        return started<PlaylistPage>([&repository, query](CancellationToken cancel) { return repository.listChannels(query, std::move(cancel)); },
                                     "channels.shelf");
    });
}

std::shared_ptr<FetchedValue<ChannelDetailMeta>> BrowseState::channelMeta(const QString &channelId)
{
    return m_metas.obtain(channelId, [&] {
        ChannelsRepository &repository = m_inputs.repository;
        // Fetched again only by a retry, or after a reconnect when it failed.
        auto meta = std::make_shared<FetchedValue<ChannelDetailMeta>>(
            [&repository, channelId](CancellationToken cancel) {
                return repository.getChannelMeta(channelId, std::move(cancel));
            }, m_inputs.epoch, nullptr,
            QStringLiteral("channels.meta"));
        meta->start();
        return meta;
    });
}

std::shared_ptr<ExploreVenueLabel> BrowseState::exploreVenueLabel()
{
    if (auto existing = m_venueLabel.lock())
        return existing;
    // Both sources come through the shared accessors, so the label follows the same instances as
    // their other holders.
    auto label = std::make_shared<ExploreVenueLabel>(exploreContext(), channelTaxonomy());
    m_venueLabel = label;
    return label;
}

std::shared_ptr<KeywordSelectionController> BrowseState::keywordSelection(const KeywordArgsRef &args)
{
    return m_selections.obtain(args.get(), [&] { return std::make_shared<KeywordSelectionController>(args); });
}

std::shared_ptr<KeywordPageController> BrowseState::keywordPage(const KeywordArgsRef &args)
{
    return m_pages.obtain(args.get(), [&] {
        // Taken from keywordSelection() rather than built here, so the page and a caller asking
        // with the same args instance work on one selection.
        return std::make_shared<KeywordPageController>(args, keywordSelection(args), m_inputs.repository,
                                                       m_inputs.deviceTokens);
    });
}

} // namespace qavi
