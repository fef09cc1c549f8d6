#pragma once

#include "core/async/clock.h"
#include "features/player/data/audio/deck_state.h"
#include "features/player/data/audio/source_failure_evidence.h"

#include <QString>

#include <exception>
#include <memory>

namespace qavi {

// Which track plays on the selected deck, under which selection, from which source.
struct SelectedDeckIdentity {
    QString trackId;
    qint64 selectionEpoch = 0;
    // Shared: the prepared-source lease and the source's readers hold the same binding.
    std::shared_ptr<AudioSourceBinding> binding;

    bool operator==(const SelectedDeckIdentity &) const = default;
};

struct SelectedDeckReport {
    SelectedDeckIdentity identity;
    DeckState state;

    bool operator==(const SelectedDeckReport &) const = default;
};

// A failure of the selected deck after its confirmed start.
struct SelectedDeckFailure {
    // The identity when the failure relay attached to the deck.
    SelectedDeckIdentity identity;
    std::exception_ptr error;
    // The coordinator's selected state and the deck's position when the failure arrived.
    DeckState state;
    Duration position{0};
};

} // namespace qavi
