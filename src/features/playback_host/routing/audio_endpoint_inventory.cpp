/*
 * Keeps the last applied list of audio outputs and derives the labelled options from it on demand.
 * A change reported by the source, or a direct call, runs refresh(), which takes a ticket, waits
 * for the list and applies it only if no later request has been applied. Applying stores the list,
 * reconciles the routing store and then announces the change. The lookups read the stored list
 * without asking the source, so they are only as fresh as that list.
 */
#include "features/playback_host/routing/audio_endpoint_inventory.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/platform/platform_identity.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/routing/output_routing_store.h"

#include <QPointer>

#include <algorithm>
#include <map>
#include <set>

namespace qavi {

// Two outputs labelled HDMI with ids b and a, and one labelled Speakers, become HDMI (1) for a,
// HDMI (2) for b, and plain Speakers. If a goes away, b turns into plain HDMI, so a label is no
// lasting key; compare ids instead.
std::vector<AudioEndpointOption> audioEndpointOptions(const std::vector<AudioRenderEndpoint> &endpoints)
{
    // QString orders by UTF-16 code units, as the labels and ids must be ordered.
    std::map<QString, std::vector<const AudioRenderEndpoint *>> byLabel;
    for (const auto &endpoint : endpoints)
        byLabel[endpoint.label].push_back(&endpoint);

    std::vector<AudioEndpointOption> options;
    options.reserve(endpoints.size());
    for (auto &[label, group] : byLabel) {
        std::stable_sort(group.begin(), group.end(), [](const AudioRenderEndpoint *a, const AudioRenderEndpoint *b) {
            return a->id.text() < b->id.text();
        });
        if (group.size() == 1) {
            options.push_back({group.front()->id, label, group.front()->isSystemDefault});
            continue;
        }
        int number = 0;
        for (const AudioRenderEndpoint *endpoint : group)
            options.push_back({endpoint->id, label + u" (" + QString::number(++number) + u')', endpoint->isSystemDefault});
    }
    return options;
}

AudioEndpointInventory::AudioEndpointInventory(OutputRoutingStore &store, std::unique_ptr<AudioEndpointSource> source,
                                               QObject *parent)
    : QObject(parent), m_store(store), m_source(std::move(source))
{
    connect(m_source.get(), &AudioEndpointSource::endpointsChanged, this, [this] {
        QPointer<AudioEndpointInventory> self(this);
        // The lambda captures nothing and takes the pointer as a parameter, because a coroutine
        // copies its parameters into its frame, while captures would die with the lambda object.
        spawn(
            [](QPointer<AudioEndpointInventory> inventory) -> Task<> {
                try {
                    co_await inventory->refresh();
                } catch (const std::exception &error) {
                    // The next change tries again; meanwhile the last list stays in force.
                    if (auto *logger = AppLogger::installed())
                        logger->warn(QStringLiteral("host.output_inventory"),
                                     QStringLiteral("refreshing the audio outputs failed"),
                                     QString::fromUtf8(error.what()));
                }
            }(self),
            QStringLiteral("host.output_inventory"));
    });
}

AudioEndpointInventory::~AudioEndpointInventory() = default;

Task<std::vector<AudioEndpointOption>> AudioEndpointInventory::refresh()
{
    QPointer<AudioEndpointInventory> self(this);
    // Tickets number the requests in starting order, so this must come before the wait. If 2 is
    // answered before 1, m_lastApplied becomes 2 and list 1 is dropped.
    const std::uint64_t ticket = ++m_lastStarted;
    auto endpoints = co_await m_source->listRenderEndpoints();
    // The inventory may have been destroyed during the wait, so no member may be touched before
    // this check.
    if (!self)
        throw StateError(QStringLiteral("the audio output inventory was disposed"));
    // A list asked for earlier but answered later than one already applied is older than it.
    if (ticket > m_lastApplied) {
        m_lastApplied = ticket;
        apply(std::move(endpoints));
    } else {
        // Its list is not applied, but the refresh still happened: whoever watches for refreshes
        // (a listen test that must not outlast a change of the outputs) hears of it.
        Q_EMIT changed();
    }
    // Built from the stored list, so a caller whose own list was dropped gets the newer one.
    co_return options();
}

void AudioEndpointInventory::apply(std::vector<AudioRenderEndpoint> endpoints)
{
    m_endpoints = std::move(endpoints);
    std::set<QString> present;
    for (const auto &endpoint : m_endpoints)
        present.insert(endpoint.id.text());
    // The store is reconciled before changed() goes out, so listeners find the list and the store
    // in step.
    m_store.reconcilePresentEndpoints(present);
    Q_EMIT changed();
}

std::vector<AudioEndpointOption> AudioEndpointInventory::options() const
{
    return audioEndpointOptions(m_endpoints);
}

bool AudioEndpointInventory::isCurrentSelection(const AudioEndpointOption &option) const
{
    // Only the id counts, so an option with an outdated label still matches.
    return std::any_of(m_endpoints.begin(), m_endpoints.end(),
                       [&option](const AudioRenderEndpoint &endpoint) { return endpoint.id == option.id; });
}

EndpointId AudioEndpointInventory::endpointIdFor(const AudioEndpointOption &option) const
{
    if (!isCurrentSelection(option))
        throw StateError(QString::fromLatin1(platform::kPlatformName) + u" endpoint selection is no longer present");
    return option.id;
}

std::optional<AudioEndpointOption> AudioEndpointInventory::optionForSelectionToken(const QString &token) const
{
    for (auto &option : options()) {
        if (option.id.text() == token)
            return option;
    }
    return std::nullopt;
}

} // namespace qavi
