#pragma once

#include "features/player/data/audio/audio_player.h"

namespace qavi {

// A deck's processing phase: its player's processing state under the deck's own name.
enum class DeckProcessingPhase { idle, loading, buffering, ready, completed };

inline DeckProcessingPhase deckPhaseOf(AudioProcessingState state)
{
    switch (state) {
    case AudioProcessingState::idle:
        return DeckProcessingPhase::idle;
    case AudioProcessingState::loading:
        return DeckProcessingPhase::loading;
    case AudioProcessingState::buffering:
        return DeckProcessingPhase::buffering;
    case AudioProcessingState::ready:
        return DeckProcessingPhase::ready;
    case AudioProcessingState::completed:
        return DeckProcessingPhase::completed;
    }
    return DeckProcessingPhase::idle;
}

// The state of a deck as the engine follows it: phase and playing flag.
struct DeckState {
    DeckProcessingPhase phase = DeckProcessingPhase::idle;
    bool playing = false;

    static DeckState idleStopped() { return {DeckProcessingPhase::idle, false}; }
    static DeckState readyPlaying() { return {DeckProcessingPhase::ready, true}; }

    bool operator==(const DeckState &) const = default;
};

} // namespace qavi
