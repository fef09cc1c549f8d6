#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/network/audio_tls_classification.h"

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <optional>

namespace qavi {

class Scheduler;

// The host and port a probe connects to.
struct AudioTlsProbeEndpoint {
    QString host;
    int port = 443;

    bool operator==(const AudioTlsProbeEndpoint &) const = default;

    // The URI's host, and its explicit port or else 443.
    static AudioTlsProbeEndpoint fromUri(const QUrl &uri);
};

// Explains a failed TLS handshake to the audio delivery network: it opens its own short TLS
// connections to the host, once with the platform's default trust and once with the app's own,
// and compares what each verifier said. Never fails; every connection it opens is closed,
// including one still pending when its time bound passes. Several probes may run at once.
class AudioTlsProbe {
public:
    static constexpr Duration kAttemptTimeout = std::chrono::seconds(3);

    // `platformContext`: the trust of the platform probe; `appContext`: the app's audio trust.
    // The scheduler and clock are borrowed and outlive every probe.
    AudioTlsProbe(QSslConfiguration platformContext, QSslConfiguration appContext, Scheduler &scheduler,
                  const Clock &clock);

    // The probe whose platform side uses the platform's default trust.
    static AudioTlsProbe forContexts(QSslConfiguration appContext, Scheduler &scheduler, const Clock &clock);

    // One handshake to `endpoint` with `context`, bounded by 3 s: succeeded, inconclusive (time-out,
    // a failure before the handshake) or the classification of a refused handshake.
    Task<AudioTlsProbeResult> attempt(AudioTlsProbeEndpoint endpoint, QSslConfiguration context) const;

    // None unless the platform's trust rejects the host now; then the app probe's explanation.
    // Takes at most about 6 s (two bounded handshakes).
    Task<std::optional<AudioTlsDiagnosticEvidence>> evidenceFor(QUrl uri) const;

private:
    QSslConfiguration m_platformContext;
    QSslConfiguration m_appContext;
    Scheduler *m_scheduler;
    const Clock *m_clock;
};

} // namespace qavi
