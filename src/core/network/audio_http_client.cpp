/*
 * Assembles the HTTP client for audio from a trust bundle. createAudioSecurityContext turns the
 * bundle into an SSL configuration and a load report; the client then hands that one configuration
 * to both its network access and its TLS probe, so the probe judges servers by the same trust as
 * real requests. Sending, closing and the closed state are all forwarded to the network access.
 */
#include "core/network/audio_http_client.h"

#include "core/network/timed_network_access.h"

#include <QNetworkReply>

namespace qavi {

namespace {

UtcTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0)
{
    using namespace std::chrono;
    return UtcTime(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss));
}

} // namespace

AudioTrustBundle platformTrustBundle()
{
    AudioTrustBundle bundle;
    bundle.anchors = {
        AudioTrustAnchor{QStringLiteral("Amazon Root CA 1"), utc(2015, 5, 26), utc(2038, 1, 17),
                         QStringLiteral("/repository/AmazonRootCA1.pem")},
        AudioTrustAnchor{QStringLiteral("Starfield Services Root Certificate Authority - G2"), utc(2009, 9, 1),
                         utc(2037, 12, 31, 23, 59, 59), QStringLiteral("/repository/SFSRootCAG2.pem")},
    };
    // The system's trust store on Linux carries both roots (ca-certificates).
    bundle.anchorsApply = false;
    return bundle;
}

AudioSecurityContextResult createAudioSecurityContext(const AudioTrustBundle &bundle)
{
    AudioSecurityContextResult result;
    result.context = QSslConfiguration::defaultConfiguration();
    // With the flag off, as platformTrustBundle sets it, the report stays empty. With it on, each
    // declared anchor gets one entry marked not loaded, so two anchors give two entries.
    if (bundle.anchorsApply) {
        // No anchor data ships with this build; say so per anchor instead of failing.
        for (const auto &anchor : bundle.anchors)
            result.report.results.append(
                AudioTrustAnchorLoadResult{anchor.name, false, QStringLiteral("no certificate data on this build")});
    }
    // Added to a copy of the default configuration, so the roots already there stay and other
    // users of the default are unaffected.
    if (!bundle.extraCaCertificates.isEmpty())
        result.context.addCaCertificates(bundle.extraCaCertificates);
    return result;
}

// Only the report is moved out of `security`; the context stays intact for the two members
// initialized before it.
AudioHttpClient::AudioHttpClient(Scheduler &scheduler, const Clock &clock, AudioSecurityContextResult security,
                                 Duration connectTimeout)
    : m_network(std::make_unique<TimedNetworkAccess>(scheduler, connectTimeout, security.context)),
      m_probe(AudioTlsProbe::forContexts(security.context, scheduler, clock)),
      m_trustReport(std::move(security.report))
{
}

// Defined here because the header only forward-declares TimedNetworkAccess, and unique_ptr needs
// the complete type to delete it.
AudioHttpClient::~AudioHttpClient() = default;

QNetworkReply *AudioHttpClient::send(const QNetworkRequest &request)
{
    return m_network->get(request);
}

void AudioHttpClient::close()
{
    m_network->close();
}

bool AudioHttpClient::isClosed() const
{
    return m_network->isClosed();
}

std::unique_ptr<AudioHttpClient> createAudioHttpClient(Scheduler &scheduler, const Clock &clock,
                                                       const AudioTrustBundle &bundle)
{
    return std::make_unique<AudioHttpClient>(scheduler, clock, createAudioSecurityContext(bundle));
}

} // namespace qavi
