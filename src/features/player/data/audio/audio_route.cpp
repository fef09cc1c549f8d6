/*
 * Keeps the register that links an activation key to its device, player and routing generation,
 * and converts between sink names and endpoint ids. A key comes from issueKey(),
 * registerActivation() validates and stores the activation, and report() looks the key up and
 * hands a filled-in trace to publish(). From there the trace is queued on the application's event
 * loop and reaches the subscribers of traces(). The map and the key counter have no lock, so calls
 * must stay on the event loop thread.
 */
#include "features/player/data/audio/audio_route.h"

#include "core/utils/argument_error.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <map>

namespace qavi {

namespace {

const QString pulsePrefix = QStringLiteral("pulse/");

// Format characters are refused too because they are invisible: with a zero-width space (U+200B)
// inside, two different ids would look the same.
bool isSinkName(QStringView name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return false;
    }
    return true;
}

} // namespace

void validateAudioActivation(const AudioActivation &activation)
{
    if (activation.key.isEmpty())
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("must not be empty"));
    // Called only for its exception; the returned sink name is not needed here.
    pulseSinkNameOfEndpoint(activation.outputEndpointId);
    if (activation.routingGeneration <= 0)
        throw ArgumentError(QStringLiteral("routingGeneration"), QStringLiteral("must be positive"));
}

// Does not check the name: an empty one gives "pulse/", which pulseSinkNameOfEndpoint() refuses.
QString pulseEndpointIdOfSink(const QString &sinkName)
{
    return pulsePrefix + sinkName;
}

QString pulseSinkNameOfEndpoint(const QString &endpointId)
{
    if (!endpointId.startsWith(pulsePrefix) || !isSinkName(QStringView(endpointId).mid(pulsePrefix.size())))
        throw ArgumentError(QStringLiteral("outputEndpointId"),
                            QStringLiteral("outputEndpointId must be an exact PulseAudio endpoint ID"));
    // "pulse/speaker" gives "speaker"; further slashes stay part of the name.
    return endpointId.mid(pulsePrefix.size());
}

// Held through a shared_ptr so that a queued delivery can hold it weakly and notice that the
// registry is gone.
struct AudioRouteRegistry::State {
    struct Registration {
        QString deviceId;
        QString playerId;
        qint64 routingGeneration;
    };
    std::map<QString, Registration> activations;
    quint64 nextKey = 0;
    Broadcast<AudioRouteTrace> traces;
};

AudioRouteRegistry &AudioRouteRegistry::instance()
{
    static AudioRouteRegistry registry;
    return registry;
}

AudioRouteRegistry::AudioRouteRegistry() : m_state(std::make_shared<State>()) {}

AudioRouteRegistry::~AudioRouteRegistry()
{
    m_state->traces.close();
}

QString AudioRouteRegistry::issueKey()
{
    // Incremented before use, so the first key is "activation-1".
    return QStringLiteral("activation-%1").arg(++m_state->nextKey);
}

void AudioRouteRegistry::registerActivation(const AudioActivation &activation, const QString &deviceId,
                                            const QString &playerId)
{
    validateAudioActivation(activation);
    // Registering a key again replaces its device, player and generation.
    m_state->activations.insert_or_assign(activation.key,
                                          State::Registration{deviceId, playerId, activation.routingGeneration});
}

void AudioRouteRegistry::forget(const QString &key)
{
    m_state->activations.erase(key);
}

bool AudioRouteRegistry::isRegistered(const QString &key) const
{
    return m_state->activations.contains(key);
}

void AudioRouteRegistry::report(const QString &key, const QString &kind)
{
    // The lookup happens at report time, so a forget() that follows does not withdraw a trace
    // already queued.
    const auto found = m_state->activations.find(key);
    if (found == m_state->activations.end())
        return;
    const auto &registration = found->second;
    publish(AudioRouteTrace{kind, registration.deviceId, key, registration.routingGeneration, registration.playerId});
}

void AudioRouteRegistry::publish(AudioRouteTrace trace)
{
    // Listeners react by reading the routing store and faulting engines; never inside the
    // output's own call.
    auto *app = QCoreApplication::instance();
    // Without an application object there is no loop to deliver on, and the trace is dropped.
    if (!app)
        return;
    std::weak_ptr<State> weak = m_state;
    QMetaObject::invokeMethod(
        app,
        [weak, trace = std::move(trace)] {
            if (const auto state = weak.lock())
                state->traces.add(trace);
        },
        Qt::QueuedConnection);
}

EventStream<AudioRouteTrace> AudioRouteRegistry::traces() const
{
    return m_state->traces.stream();
}

} // namespace qavi
