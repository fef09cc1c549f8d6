#pragma once

#include "core/async/clock.h"
#include "core/network/audio_tls_probe.h"

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <memory>

class QNetworkReply;

namespace qavi {

class Scheduler;
class TimedNetworkAccess;

// A root certificate the audio delivery network chains to, by identity.
struct AudioTrustAnchor {
    QString name;
    UtcTime validFrom;
    UtcTime validUntil;
    QString publishedAt;  // path on the issuing authority's public repository
};

// Whether one anchor was added to the audio trust.
struct AudioTrustAnchorLoadResult {
    QString anchor;
    bool loaded = false;
    QString error;
};

struct AudioTrustBundleLoadReport {
    QList<AudioTrustAnchorLoadResult> results;
};

// What the audio trust adds to the system's root certificates.
struct AudioTrustBundle {
    // Declared anchors; added only where the platform's store may lack them (never on this
    // build, where the system's store is used as it is and the load report stays empty).
    QList<AudioTrustAnchor> anchors;
    bool anchorsApply = false;
    // Further roots to trust (a deployment's own CA; the certificates tests make).
    QList<QSslCertificate> extraCaCertificates;
};

// The two anchors of the delivery network, not applied on this platform.
AudioTrustBundle platformTrustBundle();

struct AudioSecurityContextResult {
    QSslConfiguration context;
    AudioTrustBundleLoadReport report;
};

// The audio trust: the system's root certificates plus what the bundle adds.
AudioSecurityContextResult createAudioSecurityContext(const AudioTrustBundle &bundle = platformTrustBundle());

// The HTTP client of the audio bytes (signed URLs on the delivery network): streamed responses,
// byte ranges, the audio trust, a connection time-out of 15 s, and a TLS probe over the same trust
// that explains a failed handshake. Each user creates and closes its own.
class AudioHttpClient {
public:
    static constexpr Duration kConnectTimeout = std::chrono::seconds(15);

    AudioHttpClient(Scheduler &scheduler, const Clock &clock, AudioSecurityContextResult security,
                    Duration connectTimeout = kConnectTimeout);
    AudioHttpClient(const AudioHttpClient &) = delete;
    AudioHttpClient &operator=(const AudioHttpClient &) = delete;
    ~AudioHttpClient();

    // Sends a GET of `request` (with its Range header, if any). The reply streams: read it as
    // readyRead() says. It is a child of the client: the caller deletes it when done, or it goes
    // with the client. A failed reply's failure: TimedNetworkAccess::failureOf(reply).
    QNetworkReply *send(const QNetworkRequest &request);

    const AudioTlsProbe &probe() const { return m_probe; }
    const AudioTrustBundleLoadReport &trustReport() const { return m_trustReport; }
    TimedNetworkAccess &network() { return *m_network; }

    // Aborts every request in flight; later requests fail at once. Idempotent.
    void close();
    bool isClosed() const;

private:
    std::unique_ptr<TimedNetworkAccess> m_network;
    AudioTlsProbe m_probe;
    AudioTrustBundleLoadReport m_trustReport;
};

// A new client over the audio trust of `bundle`.
std::unique_ptr<AudioHttpClient> createAudioHttpClient(Scheduler &scheduler, const Clock &clock,
                                                       const AudioTrustBundle &bundle = platformTrustBundle());

} // namespace qavi
