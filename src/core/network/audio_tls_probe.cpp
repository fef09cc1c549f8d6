/*
 * Runs short TLS handshakes against one host and turns what the socket reports into a probe
 * result. Both attempt and evidenceFor go through runAttempt, where slots on the socket gather
 * errors and a certificate into a shared state, and success, failure or time-out fulfils the
 * promise that the coroutine awaits. evidenceFor starts the app handshake only after the platform
 * handshake has ended in a rejection, so the two run one after the other.
 */
#include "core/network/audio_tls_probe.h"

#include "core/async/promise.h"
#include "core/async/scheduler.h"

#include <QSslSocket>

#include <memory>

namespace qavi {

namespace {

// Setting the promise may resume the coroutine inside one of the socket's own signals. Deleting
// the socket there would destroy an object still on the call stack, so the event loop does it
// later.
struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// What one handshake saw; shared with the socket's slots, which may outlive the attempt's frame.
struct AttemptState {
    Promise<AudioTlsProbeResult> outcome;
    std::optional<QSslCertificate> captured;
    QList<QSslError> errors;
};

Task<AudioTlsProbeResult> runAttempt(AudioTlsProbeEndpoint endpoint, QSslConfiguration context,
                                     Scheduler &scheduler, const Clock &clock)
{
    auto state = std::make_shared<AttemptState>();
    std::unique_ptr<QSslSocket, LaterDeleter> socket(new QSslSocket);
    QSslSocket *raw = socket.get();
    raw->setSslConfiguration(context);

    // Every certificate the verifier refuses is recorded and stays refused: the handshake fails.
    QObject::connect(raw, &QSslSocket::sslErrors, raw, [state, raw](const QList<QSslError> &errors) {
        state->errors += errors;
        // Searched from the back, so the last error that carries a certificate wins: with errors
        // for X, then Y, then one without a certificate, Y is captured. The peer's own certificate
        // is used only when no error carries one.
        for (auto it = errors.crbegin(); it != errors.crend(); ++it) {
            if (!it->certificate().isNull()) {
                state->captured = it->certificate();
                return;
            }
        }
        if (!raw->peerCertificate().isNull())
            state->captured = raw->peerCertificate();
    });
    QObject::connect(raw, &QSslSocket::encrypted, raw,
                     [state] { state->outcome.setValue(AudioTlsProbeResult::succeeded); });
    QObject::connect(raw, &QAbstractSocket::errorOccurred, raw, [state, &clock](QAbstractSocket::SocketError error) {
        // An attempt that already succeeded or timed out keeps its result, whatever error the
        // socket reports afterwards.
        if (state->outcome.isDone())
            return;
        // Qt emits sslErrors before this error, so the state is already filled. A handshake that
        // fails without certificate errors leaves it empty and counts as plain rejected.
        if (error == QAbstractSocket::SslHandshakeFailedError) {
            const auto evidence = audioTlsVerifierEvidence(state->captured, state->errors, clock.utcNow());
            state->outcome.setValue(classifyAudioTlsProbeVerifierEvidence(evidence));
        } else {
            state->outcome.setValue(AudioTlsProbeResult::inconclusive);
        }
    });
    // A host that does not finish the handshake in time is abandoned: the connection is closed
    // below, so nothing completes later.
    const auto timer = scheduler.singleShot(AudioTlsProbe::kAttemptTimeout,
                                            [state] { state->outcome.setValue(AudioTlsProbeResult::inconclusive); });

    // Connecting comes after the slots and the timer are in place, so no signal can be missed.
    raw->connectToHostEncrypted(endpoint.host, quint16(endpoint.port));
    const auto result = co_await state->outcome.future();
    // Drops the connection at once, also after a time-out while it is still being set up.
    raw->abort();
    co_return result;
}

} // namespace

AudioTlsProbeEndpoint AudioTlsProbeEndpoint::fromUri(const QUrl &uri)
{
    return AudioTlsProbeEndpoint{uri.host(), uri.port(443)};
}

AudioTlsProbe::AudioTlsProbe(QSslConfiguration platformContext, QSslConfiguration appContext, Scheduler &scheduler,
                             const Clock &clock)
    : m_platformContext(std::move(platformContext)), m_appContext(std::move(appContext)), m_scheduler(&scheduler),
      m_clock(&clock)
{
}

AudioTlsProbe AudioTlsProbe::forContexts(QSslConfiguration appContext, Scheduler &scheduler, const Clock &clock)
{
    // The default configuration is read here, once; a later change to it does not reach this
    // probe.
    return AudioTlsProbe(QSslConfiguration::defaultConfiguration(), std::move(appContext), scheduler, clock);
}

Task<AudioTlsProbeResult> AudioTlsProbe::attempt(AudioTlsProbeEndpoint endpoint, QSslConfiguration context) const
{
    return runAttempt(std::move(endpoint), std::move(context), *m_scheduler, *m_clock);
}

Task<std::optional<AudioTlsDiagnosticEvidence>> AudioTlsProbe::evidenceFor(QUrl uri) const
{
    // Copies: the probe's owner may go away while the handshakes run.
    const auto endpoint = AudioTlsProbeEndpoint::fromUri(uri);
    const QSslConfiguration platform = m_platformContext;
    const QSslConfiguration app = m_appContext;
    Scheduler &scheduler = *m_scheduler;
    const Clock &clock = *m_clock;

    // An expired certificate, for example, comes back as wrongSystemTime and is reduced to
    // rejected here, which lets the app handshake go ahead.
    const auto platformResult =
        normalizeBuiltInAudioTlsProbeResult(co_await runAttempt(endpoint, platform, scheduler, clock));
    if (platformResult != AudioTlsProbeResult::rejected)
        co_return std::nullopt;
    co_return audioTlsEvidenceFromAppProbe(co_await runAttempt(endpoint, app, scheduler, clock));
}

} // namespace qavi
