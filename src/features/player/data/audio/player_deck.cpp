/*
 * Wraps one audio player as a deck whose play() finishes only when the position has moved past
 * where it began. The core is a StartAttempt that play() shares with its helper coroutines, the
 * player's signal handlers and, through m_pendingStart, with pause, stop, dispose and the
 * destructor; whichever settles it first decides the result. Code that resumes after a wait checks
 * a watch on m_life before touching members, because the deck may be gone by then. The volume
 * written to the player is the product of fader and track gain, so a change of either rewrites
 * both.
 */
#include "features/player/data/audio/player_deck.h"

#include "core/async/errors.h"

#include <QObject>

#include <algorithm>
#include <cmath>

namespace qavi {

namespace {

const QString kDeckTag = QStringLiteral("player.deck");

std::exception_ptr stateError(const char *text)
{
    return std::make_exception_ptr(StateError(QString::fromUtf8(text)));
}

} // namespace

// The one-shot outcome of a start: the first success or failure decides, later ones are dropped.
struct PlayerDeck::StartAttempt {
    Promise<void> promise;
    Future<void> outcome = promise.future();
    // Tells success from failure, which decided() cannot: it is true after both. play() uses it to
    // choose where a later error goes.
    bool confirmed = false;

    bool decided() const { return promise.isDone(); }
    void succeed()
    {
        if (decided())
            return;
        confirmed = true;
        promise.setValue();
    }
    void fail(std::exception_ptr error)
    {
        if (!decided())
            promise.setException(std::move(error));
    }
};

PlayerDeck::PlayerDeck(std::unique_ptr<AudioPlayer> player, ScopedAppLogger logger, SessionActivation activateSession)
    : m_player(std::move(player)), m_logger(std::move(logger)), m_activateSession(std::move(activateSession))
{
    // Tests the member, not the argument, which is already empty after the move.
    if (!m_player)
        throw ArgumentError(QStringLiteral("player"), QStringLiteral("must not be null"));
    AudioPlayer *p = m_player.get();
    // The deck owns the player, and the player goes last (it is declared first), so these
    // connections never outlive the members they reach; the destructor cuts them first anyway.
    QObject::connect(p, &AudioPlayer::playingChanged, p, [this](bool) { publishState(); });
    QObject::connect(p, &AudioPlayer::processingStateChanged, p, [this](AudioProcessingState) { publishState(); });
    QObject::connect(p, &AudioPlayer::positionChanged, p, [this](Duration position) { m_positions.add(position); });
    QObject::connect(p, &AudioPlayer::durationChanged, p,
                     [this](std::optional<Duration> duration) { m_durations.add(duration); });
}

PlayerDeck::~PlayerDeck()
{
    // Ended before the pending start is failed, so a coroutine woken by that failure finds the
    // deck gone and leaves its members alone.
    m_life.end();
    QObject::disconnect(m_player.get(), nullptr, m_player.get(), nullptr);
    cancelPendingStart();
}

double PlayerDeck::linearFromDb(double gainDb)
{
    // Amplitude scale, 20 dB to a factor of ten: 0 dB gives 1.0, -20 dB gives 0.1 and +20 dB gives
    // 10.
    return std::pow(10.0, gainDb / 20.0);
}

Duration PlayerDeck::position() const
{
    return m_player->position();
}

std::optional<Duration> PlayerDeck::duration() const
{
    return m_player->duration();
}

Duration PlayerDeck::bufferedPosition() const
{
    return m_player->bufferedPosition();
}

DeckState PlayerDeck::state() const
{
    return DeckState{deckPhaseOf(m_player->processingState()), m_player->playing()};
}

// Two player signals lead here and may leave the combined state as it was, so repeats are dropped.
// m_lastState begins empty, so the first call publishes whatever the state is.
void PlayerDeck::publishState()
{
    const DeckState current = state();
    if (m_lastState == current)
        return;
    m_lastState = current;
    m_states.add(current);
}

void PlayerDeck::routeThrough(std::shared_ptr<OutputRouteAdapter> adapter, RouteRole role)
{
    m_route = std::move(adapter);
    m_routeRole = role;
}

Task<> PlayerDeck::setSource(AudioSource source)
{
    if (m_route) {
        // Held for the call: the deck may go while the player loads.
        const auto route = m_route;
        co_await route->setSource(*m_player, std::move(source), m_routeRole);
        co_return;
    }
    co_await m_player->setSource(std::move(source));
}

Task<> PlayerDeck::play()
{
    auto start = std::make_shared<StartAttempt>();
    m_pendingStart = start;
    const auto alive = m_life.watch();
    AudioPlayer *const player = m_player.get();

    // Wait for the audio session, or for the start to be decided (cancelled) meanwhile.
    struct Race {
        Promise<void> wake;
        std::optional<bool> granted;
        std::exception_ptr error;
    };
    auto race = std::make_shared<Race>();
    const auto woken = race->wake.future();
    // Everything is passed as a parameter, not captured: the coroutine keeps its parameters, while
    // the lambda object is gone at the end of this statement.
    [](SessionActivation activate, std::shared_ptr<Race> race) -> Task<> {
        try {
            // No co_await inside a conditional expression: GCC 12 evaluates both arms.
            bool granted = true;
            if (activate)
                granted = co_await activate();
            race->granted = granted;
        } catch (...) {
            // Kept for play() to turn into the start's failure, so that this error takes the same
            // way out as a refusal.
            race->error = std::current_exception();
        }
        race->wake.setValue();
    }(m_activateSession, race);
    [](Future<void> outcome, std::shared_ptr<Race> race) -> Task<> {
        try {
            co_await outcome;
        } catch (...) {
        }
        race->wake.setValue();
    }(start->outcome, race);
    co_await woken;

    if (!alive)
        throw StateError(QStringLiteral("the start was cancelled"));
    // Cancelled during the wait for the session: awaiting the outcome rethrows that failure, and
    // the player is never told to play.
    if (start->decided()) {
        co_await start->outcome;
        co_return;
    }
    if (race->error)
        start->fail(race->error);
    else if (!race->granted.value_or(false))
        start->fail(stateError("the audio session was not granted"));

    // Lives until this start is decided; destroying it cuts the connections below.
    QObject watcher;
    // The handlers are connected before the player is asked to play, so an early signal is not
    // missed.
    if (!start->decided()) {
        // Only movement beyond this point confirms the start: from 30 s, a report of 30 s proves
        // nothing, one of 30.1 s does.
        const Duration startPosition = player->position();
        auto wasPlaying = std::make_shared<bool>(false);
        QObject::connect(player, &AudioPlayer::positionChanged, &watcher, [start, startPosition](Duration position) {
            if (position > startPosition)
                start->succeed();
        });
        // A false flag counts as a stop only once the player has been seen playing.
        QObject::connect(player, &AudioPlayer::playingChanged, &watcher, [start, wasPlaying](bool playing) {
            if (playing)
                *wasPlaying = true;
            else if (*wasPlaying)
                start->fail(stateError("playback stopped before producing audio"));
        });
        QObject::connect(player, &AudioPlayer::processingStateChanged, &watcher, [start](AudioProcessingState state) {
            if (state == AudioProcessingState::completed)
                start->fail(std::make_exception_ptr(PlaybackEndedBeforeAudio()));
        });
        QObject::connect(player, &AudioPlayer::errorOccurred, &watcher,
                         [start](std::exception_ptr error) { start->fail(std::move(error)); });
        QObject::connect(player, &AudioPlayer::closed, &watcher,
                         [start] { start->fail(stateError("the player closed before producing audio")); });
        // The player's flag and state streams replay their current value to a new listener.
        if (player->playing())
            *wasPlaying = true;
        if (player->processingState() == AudioProcessingState::completed)
            start->fail(std::make_exception_ptr(PlaybackEndedBeforeAudio()));
    }

    if (!start->decided()) {
        // Not awaited here: the player's play runs until playback stops again.
        [](AudioPlayer *player, std::shared_ptr<StartAttempt> start, LifetimeGuard::Watch alive,
           PlayerDeck *deck) -> Task<> {
            std::exception_ptr failure;
            try {
                co_await player->play();
            } catch (...) {
                failure = std::current_exception();
            }
            // The deck pointer is dangling here, so only the shared start may be used. Failing it
            // does nothing if it was already decided.
            if (!alive) {
                start->fail(failure ? failure : stateError("the player closed before producing audio"));
                co_return;
            }
            if (!failure) {
                // A normal return fails the start only when the player went idle; a start already
                // confirmed is unaffected.
                if (player->processingState() == AudioProcessingState::idle)
                    start->fail(std::make_exception_ptr(PlaybackEndedBeforeAudio()));
                co_return;
            }
            const bool wasConfirmed = start->confirmed;
            start->fail(failure);
            // Before confirmation the error reaches the caller of play() through the outcome;
            // afterwards that call has its answer, so the error goes to the failure stream. After
            // a cancelled start it is dropped.
            if (wasConfirmed) {
                deck->m_logger.warn(kDeckTag, QStringLiteral("playback stopped with an error"), describeException(failure));
                // dispose() closes this stream while the deck still lives, so the watch alone is
                // not enough.
                if (!deck->m_failures.isClosed())
                    deck->m_failures.add(failure);
            }
        }(player, start, alive, this);
    }

    // Held rather than thrown at once, so the pending slot is cleared after failure as well as
    // success.
    std::exception_ptr outcome;
    try {
        co_await start->outcome;
    } catch (...) {
        outcome = std::current_exception();
    }
    // A later play() may have put its own attempt in the slot, which must stay cancellable.
    if (alive && m_pendingStart == start)
        m_pendingStart.reset();
    if (outcome)
        std::rethrow_exception(outcome);
}

void PlayerDeck::cancelPendingStart()
{
    // The slot is emptied first, so code woken by the failure no longer sees a pending start.
    auto start = std::exchange(m_pendingStart, nullptr);
    if (start && !start->decided())
        start->fail(stateError("the start was cancelled"));
}

Task<> PlayerDeck::pause()
{
    // Cancelled before the player pauses; otherwise the playing flag going false could decide the
    // start first, with a different error.
    cancelPendingStart();
    co_await m_player->pause();
}

Task<> PlayerDeck::stop()
{
    cancelPendingStart();
    co_await m_player->stop();
}

Task<> PlayerDeck::seek(Duration position)
{
    co_await m_player->seek(position);
}

Task<> PlayerDeck::setVolume(double value)
{
    // With a track gain of 0.5, a value of 1.4 becomes a fader of 1.0 and 0.5 is written to the
    // player.
    const double v = std::clamp(value, 0.0, 1.0);
    if (v == m_fader)
        co_return;
    const auto alive = m_life.watch();
    co_await m_player->setVolume(v * m_trackGain);
    // Stored only after the write succeeded, so a failed write can be repeated with the same value
    // instead of being skipped as unchanged.
    if (alive)
        m_fader = v;
}

Task<> PlayerDeck::setTrackGain(double gainDb)
{
    // Stored before the wait, and no member is touched after it, so no watch is needed here.
    m_trackGain = linearFromDb(gainDb);
    co_await m_player->setVolume(m_fader * m_trackGain);
}

Task<> PlayerDeck::dispose()
{
    cancelPendingStart();
    m_failures.close();
    m_disposed = true;
    co_await m_player->dispose();
}

} // namespace qavi
