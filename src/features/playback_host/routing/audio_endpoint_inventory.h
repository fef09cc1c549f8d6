#pragma once

// The computer's audio outputs as the host offers them to be bound to players: the current list
// of the sound server's sinks, their display options with unambiguous labels, and whether an
// option that a screen still shows names an output that is present. Every new list also tells
// the routing store which routed and candidate outputs are present, so a route whose output went
// away stops being trusted.

#include "core/async/task.h"
#include "features/playback_host/routing/output_routing_values.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class OutputRoutingStore;

// One output the sound server reports.
struct AudioRenderEndpoint {
    EndpointId id;
    // The output's display name.
    QString label;
    // The sound server's default output.
    bool isSystemDefault = false;
    bool operator==(const AudioRenderEndpoint &) const = default;
};

// One output as the screens show it: the label is unique among the options.
struct AudioEndpointOption {
    EndpointId id;
    QString label;
    bool isSystemDefault = false;
    bool operator==(const AudioEndpointOption &) const = default;
};

// The options of a list of outputs: ordered by label, then by id text (both in UTF-16 code-unit
// order). A label that several outputs share gets " (1)", " (2)", … in the order of their ids.
std::vector<AudioEndpointOption> audioEndpointOptions(const std::vector<AudioRenderEndpoint> &endpoints);

// Where the outputs come from: the sound server (SoundServerEndpointSource) or a scripted list.
class AudioEndpointSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioEndpointSource() override = default;

    // The outputs now, in the order the sound server gives them.
    virtual Task<std::vector<AudioRenderEndpoint>> listRenderEndpoints() = 0;

Q_SIGNALS:
    // An output appeared, went away or changed (once listing has started).
    void endpointsChanged();
};

class AudioEndpointInventory : public QObject {
    Q_OBJECT
public:
    // Refreshes on its own whenever the source reports a change.
    AudioEndpointInventory(OutputRoutingStore &store, std::unique_ptr<AudioEndpointSource> source,
                           QObject *parent = nullptr);
    ~AudioEndpointInventory() override;

    // Asks the source for the outputs, applies them (store reconciled, changed() emitted) and
    // returns the options. When refreshes overlap, a list older than the one applied is dropped;
    // changed() is emitted for it all the same.
    Task<std::vector<AudioEndpointOption>> refresh();

    // The outputs of the last refresh; empty before the first.
    const std::vector<AudioRenderEndpoint> &endpoints() const { return m_endpoints; }
    std::vector<AudioEndpointOption> options() const;
    bool isCurrentSelection(const AudioEndpointOption &option) const;
    // The option's endpoint while it is present, else StateError "Linux endpoint selection is no
    // longer present".
    EndpointId endpointIdFor(const AudioEndpointOption &option) const;
    // The first option whose endpoint id text is `token` (a stored endpoint id), if present.
    std::optional<AudioEndpointOption> optionForSelectionToken(const QString &token) const;

Q_SIGNALS:
    // After every refresh, also one whose list was dropped as older than the one applied.
    void changed();

private:
    void apply(std::vector<AudioRenderEndpoint> endpoints);

    OutputRoutingStore &m_store;
    std::unique_ptr<AudioEndpointSource> m_source;
    std::vector<AudioRenderEndpoint> m_endpoints;
    std::uint64_t m_lastStarted = 0;
    std::uint64_t m_lastApplied = 0;
};

} // namespace qavi
