#pragma once

#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/audio/lifetime_guard.h"
#include "features/player/data/audio/player_deck.h"

#include <functional>
#include <memory>
#include <vector>

namespace qavi {

// What the second deck is doing.
enum class SecondDeckRole {
    free,     // absent or idle; may be claimed
    standby,  // holds, or is being given, the next track's source
    retiring, // the deck that fades out
};

// The two decks, the role of the second one, the master volume and the two crossfade gains.
// Every deck volume goes through one serialised queue, so a late write can never overtake a newer
// one or revive a deck that was just silenced.
class DualDeckSession {
public:
    using DeckFactory = std::function<std::unique_ptr<PlayerDeck>()>;

    DualDeckSession(std::unique_ptr<PlayerDeck> firstDeck, DeckFactory secondDeckFactory, ScopedAppLogger logger);
    DualDeckSession(const DualDeckSession &) = delete;
    DualDeckSession &operator=(const DualDeckSession &) = delete;
    ~DualDeckSession();

    PlayerDeck &selectedDeck() const { return *m_selected; }
    PlayerDeck *secondDeck() const { return m_second.get(); }
    SecondDeckRole role() const { return m_role; }
    double masterVolume() const { return m_masterVolume; }
    double selectedGain() const { return m_selectedGain; }
    double outgoingGain() const { return m_outgoingGain; }

    // Queues a write of both decks' volumes (selected: master × selected gain; a retiring deck:
    // master × outgoing gain), read when the write runs. `isCurrent`, when given, is asked then
    // and the write is skipped unless it answers true.
    Task<> writeVolumes(std::function<bool()> isCurrent = {});
    // Queues a write of volume 0 to `deck`.
    Task<> writeVolumeFor(PlayerDeck &deck);
    void setGains(double outgoingGain, double selectedGain);
    // Stores the value clamped to 0…1 and writes the volumes.
    Task<> setMasterVolume(double value);

    // The second deck, created on first need, with role standby; none unless the role is free.
    PlayerDeck *claimForStandby();
    // standby → free; any other role is left alone.
    void releaseStandby();
    // The second deck becomes the selected deck; the previous selected deck retires and is returned.
    PlayerDeck &beginOverlap();
    // retiring → free: returns the deck that faded out; none for any other role.
    PlayerDeck *endOverlap();

    // Skips every write queued before, then mutes and stops both decks.
    Task<> silenceAndStopAll();
    Task<> disposeAll();
    // Completes once every write queued so far has run.
    Task<> whenWritesIdle() const { return m_writeChain.whenIdle(); }

private:
    Task<> queue(std::function<Task<>()> write);
    Task<> silenceAndStop(PlayerDeck *selected, PlayerDeck *second);
    Task<> guarded(Task<> action, QString label);

    std::unique_ptr<PlayerDeck> m_selected;
    std::unique_ptr<PlayerDeck> m_second;
    // Decks that were disposed stay until the session goes, so a late coroutine never reaches freed memory.
    std::vector<std::unique_ptr<PlayerDeck>> m_disposed;
    DeckFactory m_secondDeckFactory;
    ScopedAppLogger m_logger;
    SecondDeckRole m_role = SecondDeckRole::free;
    double m_masterVolume = 1.0;
    double m_selectedGain = 1.0;
    double m_outgoingGain = 0.0;
    quint64 m_volumeEpoch = 0;
    SerialChain m_writeChain;
    LifetimeGuard m_life;
};

} // namespace qavi
