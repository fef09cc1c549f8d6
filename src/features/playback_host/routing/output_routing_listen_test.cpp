/*
 * Plays a short sound on a chosen output and cleans up after it in a fixed order. The service's
 * listen() reserves the output in the store, has a player made, activates it with a route, waits,
 * then disposes the player and releases the reservation. The player wrapper works once: its two
 * flags are set before the first suspension, so overlapping calls see them. Failures are collected
 * while the cleanup runs on, and the first one is rethrown at the end.
 */
#include "features/playback_host/routing/output_routing_listen_test.h"

#include "core/async/scheduler.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/player/data/audio/audio_player.h"
#include "features/player/data/audio/gst_audio_player.h"

#include <QFile>

#include <exception>
#include <stdexcept>

namespace qavi {

namespace {

// Bytes held in memory; reading them is safe from any thread (they never change).
class MemoryByteRangeSource final : public ByteRangeSource {
public:
    MemoryByteRangeSource(QByteArray bytes, QString contentType)
        : m_bytes(std::move(bytes)), m_contentType(std::move(contentType))
    {
    }

    qint64 length() const override { return m_bytes.size(); }
    QString contentType() const override { return m_contentType; }
    // Each reader holds its own QByteArray, which shares the data without copying it, so a reader
    // can outlive the source.
    std::unique_ptr<ByteRangeReader> openReader() override { return std::make_unique<Reader>(m_bytes); }

private:
    class Reader final : public ByteRangeReader {
    public:
        explicit Reader(QByteArray bytes) : m_bytes(std::move(bytes)) {}
        ByteRangeReadResult read(qint64 offset, qint64 length) override
        {
            // Negative values are refused, while reading past the end is no error: of 100 bytes,
            // offset 90 with length 20 yields 10 bytes, and offset 100 yields none.
            if (offset < 0 || length < 0)
                return ByteRangeReadError{offset, QStringLiteral("read outside the sound"), nullptr};
            return m_bytes.mid(offset, length);
        }

    private:
        const QByteArray m_bytes;
    };

    const QByteArray m_bytes;
    QString m_contentType;
};

} // namespace

// The resource is read whole on each call, so no file stays open while the sound plays.
AudioSource outputListenTestSound()
{
    QFile resource(QStringLiteral(":/qavi/diagnostics/output-listen-test.wav"));
    if (!resource.open(QIODevice::ReadOnly))
        throw std::runtime_error("Unable to load asset: the listen test sound is missing");
    return AudioSource::fromByteRange(std::make_shared<MemoryByteRangeSource>(resource.readAll(), QStringLiteral("audio/x-wav")));
}

// ---- AudioDiagnosticPlayer ----

AudioDiagnosticPlayer::AudioDiagnosticPlayer(std::unique_ptr<AudioPlayer> player, std::function<AudioSource()> sound)
    : m_player(std::move(player)), m_sound(std::move(sound))
{
}

// Defined here because the header only declares AudioPlayer, and destroying the unique_ptr needs
// the complete type.
AudioDiagnosticPlayer::~AudioDiagnosticPlayer() = default;

Task<> AudioDiagnosticPlayer::activateAndPlay(AudioActivation activation)
{
    if (m_activated || m_disposed)
        throw StateError(QStringLiteral("diagnostic player cannot be activated again"));
    // Set before the first co_await, so a second call is refused while this one is suspended. A
    // failed activation uses the player up as well.
    m_activated = true;
    co_await m_player->setRoutedSource(m_sound(), std::move(activation));
    // dispose() may have run while the source was being set; without this second look, playing
    // would start on a disposed player.
    if (m_disposed)
        throw StateError(QStringLiteral("diagnostic player was disposed"));
    // Not awaited: the test lasts as long as the service waits; dispose() collects the outcome.
    m_play.emplace(m_player->play());
}

Task<> AudioDiagnosticPlayer::dispose()
{
    if (m_disposed)
        co_return;
    // Set before any waiting, so a second call returns at once, even while the first is still at
    // work.
    m_disposed = true;
    std::exception_ptr failure;
    try {
        co_await m_player->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await m_player->dispose();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    // Empty when activation failed or was cut short before playing. The play is awaited after stop
    // and disposal, since waiting for it first would let the sound run on.
    if (m_play) {
        try {
            co_await *m_play;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- OutputRoutingListenTestService ----

OutputRoutingListenTestService::OutputRoutingListenTestService(OutputRoutingStore &store,
                                                               AudioEndpointInventory &inventory,
                                                               PlayerFactory playerFactory, Wait wait)
    : m_store(store), m_inventory(inventory), m_playerFactory(std::move(playerFactory)), m_wait(std::move(wait))
{
    if (!m_playerFactory) {
        // Makes a new player for each test, because an AudioDiagnosticPlayer can be activated only
        // once.
        m_playerFactory = []() -> Task<std::unique_ptr<AudioDiagnosticPlayer>> {
            GstAudioPlayer::Options options;
            options.mediaRole = QStringLiteral("event");
            co_return std::make_unique<AudioDiagnosticPlayer>(std::make_unique<GstAudioPlayer>(options));
        };
    }
    if (!m_wait)
        m_wait = [](Duration duration) { return Scheduler::system().sleep(duration); };
}

// The arguments are taken by value: they live in the coroutine's frame and stay valid across its
// suspensions.
Task<> OutputRoutingListenTestService::listen(AudioEndpointOption option, std::optional<PlaybackHostDeviceId> forDevice)
{
    std::exception_ptr failure;
    std::optional<DiagnosticReservation> reservation;
    std::unique_ptr<AudioDiagnosticPlayer> player;
    try {
        if (!m_inventory.isCurrentSelection(option))
            throw StateError(QStringLiteral("diagnostic endpoint is unavailable"));
        // The output is held before the player is made. If the store refuses, no player exists yet
        // and nothing has to be undone.
        reservation = m_store.reserveDiagnostic(option.id, forDevice);
        player = co_await m_playerFactory();
        if (!player)
            throw StateError(QStringLiteral("diagnostic player could not be made"));
        const AudioActivation activation{AudioRouteRegistry::instance().issueKey(), option.id.text(),
                                         m_store.diagnosticGeneration().value};
        co_await player->activateAndPlay(activation);
        co_await m_wait(kListenDuration);
    } catch (...) {
        // C++ forbids co_await inside a catch block, so the failure is stored and the cleanup
        // follows after it.
        failure = std::current_exception();
    }
    // Neither the player nor the hold outlives the test, whatever happened.
    if (player) {
        try {
            co_await player->dispose();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    // Released after the disposal, so the output does not become free while the test's player may
    // still be using it.
    if (reservation)
        m_store.releaseDiagnostic(*reservation);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace qavi
