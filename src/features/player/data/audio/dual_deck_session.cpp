/*
 * Runs two player decks as one output. claimForStandby hands out the second deck, beginOverlap
 * swaps it with the selected one, and endOverlap frees the faded deck for the next claim. Volume
 * writes wait in m_writeChain and read the master volume and gains only when they run.
 * silenceAndStopAll raises m_volumeEpoch, which turns writes queued earlier into no-ops. Code that
 * touches the session after a suspension checks a watch on m_life first.
 */
#include "features/player/data/audio/dual_deck_session.h"

#include "core/utils/argument_error.h"

#include <algorithm>

namespace qavi {

namespace {
const QString kCrossfadeTag = QStringLiteral("player.crossfade");
} // namespace

DualDeckSession::DualDeckSession(std::unique_ptr<PlayerDeck> firstDeck, DeckFactory secondDeckFactory,
                                 ScopedAppLogger logger)
    : m_selected(std::move(firstDeck)), m_secondDeckFactory(std::move(secondDeckFactory)), m_logger(std::move(logger))
{
    // Tests the member because firstDeck has already been moved from; later code dereferences
    // m_selected without a null check.
    if (!m_selected)
        throw ArgumentError(QStringLiteral("firstDeck"), QStringLiteral("must not be null"));
}

DualDeckSession::~DualDeckSession()
{
    m_life.end();
}

Task<> DualDeckSession::queue(std::function<Task<>()> write)
{
    // Taken when the write is queued and compared when it runs: a write queued at epoch 4 is
    // skipped once silenceAndStopAll has made it 5.
    const quint64 epoch = m_volumeEpoch;
    const auto alive = m_life.watch();
    // Named before the co_await: GCC 12 destroys a capturing lambda temporary of a co_await
    // expression twice.
    auto step = [this, alive, epoch, write = std::move(write)]() -> Task<> {
        if (!alive || epoch != m_volumeEpoch)
            co_return;
        co_await write();
    };
    auto queued = m_writeChain.run(std::move(step));
    co_await queued;
}

Task<> DualDeckSession::guarded(Task<> action, QString label)
{
    // A copy: the session may be gone when the action ends.
    const ScopedAppLogger logger = m_logger;
    // A failed deck call ends as a warning, so the awaiting coroutine carries on: the retiring
    // deck still gets its volume after the selected deck's write failed.
    try {
        co_await action;
    } catch (...) {
        logger.warn(kCrossfadeTag, label + u" failed", describeException(std::current_exception()));
    }
}

Task<> DualDeckSession::writeVolumes(std::function<bool()> isCurrent)
{
    return queue([this, isCurrent = std::move(isCurrent)]() -> Task<> {
        if (isCurrent && !isCurrent())
            co_return;
        const auto alive = m_life.watch();
        co_await guarded(m_selected->setVolume(m_masterVolume * m_selectedGain),
                         QStringLiteral("setting the selected deck volume"));
        // The session may have gone or the overlap ended during the first write, so the role is
        // read only now. With master 0.8 and outgoing gain 0.5 the retiring deck gets 0.4.
        if (alive && m_role == SecondDeckRole::retiring && m_second)
            co_await guarded(m_second->setVolume(m_masterVolume * m_outgoingGain),
                             QStringLiteral("setting the outgoing deck volume"));
    });
}

Task<> DualDeckSession::writeVolumeFor(PlayerDeck &deck)
{
    // The deck is held by reference and must still exist when the queued write runs.
    return queue([&deck]() -> Task<> { co_await deck.setVolume(0.0); });
}

void DualDeckSession::setGains(double outgoingGain, double selectedGain)
{
    m_outgoingGain = outgoingGain;
    m_selectedGain = selectedGain;
}

Task<> DualDeckSession::setMasterVolume(double value)
{
    m_masterVolume = std::clamp(value, 0.0, 1.0);
    return writeVolumes();
}

PlayerDeck *DualDeckSession::claimForStandby()
{
    if (m_role != SecondDeckRole::free)
        return nullptr;
    if (!m_second) {
        if (!m_secondDeckFactory)
            return nullptr;
        m_second = m_secondDeckFactory();
        // The role is still free here, so a later claim tries the factory again.
        if (!m_second)
            return nullptr;
        // The decks take turns on one music: each one starts where the other's is heard.
        m_second->player().shareOutputWith(m_selected->player());
    }
    m_role = SecondDeckRole::standby;
    return m_second.get();
}

void DualDeckSession::releaseStandby()
{
    if (m_role == SecondDeckRole::standby)
        m_role = SecondDeckRole::free;
}

PlayerDeck &DualDeckSession::beginOverlap()
{
    if (!m_second)
        throw StateError(QStringLiteral("an overlap needs a second deck"));
    // After the swap m_second is the previously selected deck. The gains stay as they were until
    // setGains is called.
    std::swap(m_selected, m_second);
    m_role = SecondDeckRole::retiring;
    return *m_second;
}

PlayerDeck *DualDeckSession::endOverlap()
{
    if (m_role != SecondDeckRole::retiring)
        return nullptr;
    m_role = SecondDeckRole::free;
    return m_second.get();
}

Task<> DualDeckSession::silenceAndStopAll()
{
    ++m_volumeEpoch;
    PlayerDeck *selected = m_selected.get();
    PlayerDeck *second = m_second.get();
    auto first = silenceAndStop(selected, second);
    // A write that was already running when the epoch changed is followed by a second silencing.
    const auto alive = m_life.watch();
    // Uses the chain directly, since this step must run whatever the epoch. The values are
    // parameters because those live in the coroutine frame, while captures would die with the
    // temporary lambda. The caller waits only for the first pass.
    [](SerialChain &chain, DualDeckSession *self, LifetimeGuard::Watch alive, PlayerDeck *selected,
       PlayerDeck *second) -> Task<> {
        auto step = [self, alive, selected, second]() -> Task<> {
            if (alive)
                co_await self->silenceAndStop(selected, second);
        };
        auto queued = chain.run(std::move(step));
        co_await queued;
    }(m_writeChain, this, alive, selected, second);
    co_await first;
}

Task<> DualDeckSession::silenceAndStop(PlayerDeck *selected, PlayerDeck *second)
{
    std::vector<Task<>> steps;
    steps.push_back(guarded(selected->setVolume(0.0), QStringLiteral("muting the selected deck")));
    steps.push_back(guarded(selected->stop(), QStringLiteral("stopping the selected deck")));
    if (second) {
        steps.push_back(guarded(second->setVolume(0.0), QStringLiteral("muting the second deck")));
        steps.push_back(guarded(second->stop(), QStringLiteral("stopping the second deck")));
    }
    // All four run at once (tasks start eagerly); wait for every one.
    for (auto &step : steps)
        co_await step;
}

Task<> DualDeckSession::disposeAll()
{
    const auto alive = m_life.watch();
    // Moved out before the first suspension, so a claim made meanwhile builds a new deck instead
    // of getting the one being disposed.
    auto second = std::move(m_second);
    m_role = SecondDeckRole::free;
    if (second) {
        PlayerDeck *deck = second.get();
        m_disposed.push_back(std::move(second));
        co_await guarded(deck->dispose(), QStringLiteral("disposing the second deck"));
        if (!alive)
            co_return;
    }
    co_await guarded(m_selected->dispose(), QStringLiteral("disposing the selected deck"));
}

} // namespace qavi
