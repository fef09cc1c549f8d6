#include "core/update/update_check.h"

#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "core/logging/app_logger.h"
#include "core/platform/platform_identity.h"
#include "core/update/semver.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace qavi {

namespace {

// Ends when the reply finishes, or with OperationCancelled when the reply is destroyed first: the
// promise's only owner is the connection, which goes with the reply. A wait that outlives its
// time-out therefore always ends (abort() finishes the reply at once) and never stays suspended
// on a signal that can no longer come.
Task<> untilFinished(QPointer<QNetworkReply> reply)
{
    if (!reply || reply->isFinished())
        co_return;
    auto promise = std::make_shared<Promise<void>>();
    const Future<void> finished = promise->future();
    QObject::connect(reply.data(), &QNetworkReply::finished, reply.data(), [promise] { promise->setValue(); });
    promise.reset();
    co_await finished;
}

} // namespace

QString releaseHostSetting()
{
    return QStringLiteral(QAVI_RELEASE_HOST);
}

std::optional<QString> updatePlatformKey(bool testDistribution)
{
    if (testDistribution) {
        Log::info(QStringLiteral("app.update"),
                  QStringLiteral("qavi-bgm-test-distribution: production update checks disabled"));
        return std::nullopt;
    }
    return QString::fromLatin1(platform::kPlatformId);
}

UpdateCheck::UpdateCheck(UpdateCheckSettings settings, Scheduler &scheduler, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_scheduler(scheduler),
      m_network(new QNetworkAccessManager(this))
{
}

UpdateCheck::~UpdateCheck()
{
    // The request in flight ends now; the check sees that and stops.
    m_closing = true;
    if (m_reply)
        m_reply->abort();
}

QUrl UpdateCheck::manifestUrl() const
{
    return QUrl(u"https://" % m_settings.releaseHost % kManifestPath);
}

void UpdateCheck::start()
{
    // Set first: the check may end (and announce its end) before run() returns.
    if (m_started)
        return;
    m_started = true;
    m_run = SharedTask<std::optional<UpdateManifestEntry>>(run());
}

Task<std::optional<UpdateManifestEntry>> UpdateCheck::result()
{
    start();
    const auto run = m_run;
    co_return co_await run;
}

void UpdateCheck::dismiss()
{
    if (m_dismissed)
        return;
    m_dismissed = true;
    Q_EMIT changed();
}

std::optional<UpdateManifestEntry> UpdateCheck::bannerEntry() const
{
    if (m_dismissed)
        return std::nullopt;
    return m_available;
}

Task<std::optional<UpdateManifestEntry>> UpdateCheck::run()
{
    QPointer<UpdateCheck> self(this);
    std::optional<UpdateManifestEntry> found;
    if (m_settings.platformKey) {
        QNetworkRequest request(manifestUrl());
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
        if (m_settings.sslConfiguration)
            request.setSslConfiguration(*m_settings.sslConfiguration);
        QPointer<QNetworkReply> reply = m_network->get(request);
        m_reply = reply;
        CancellationToken timedOut;
        const auto abortOnTimeout = timedOut.onCancel([reply] {
            if (reply)
                reply->abort();
        });
        bool finished = false;
        try {
            auto waiting = withTimeout(untilFinished(reply), m_settings.timeout, m_scheduler, timedOut);
            co_await std::move(waiting);
            finished = true;
        } catch (const std::exception &) {
            // Timed out: no update this run.
        }
        if (!self || m_closing)
            co_return std::nullopt;
        if (reply) {
            if (finished)
                found = evaluate(*reply);
            reply->deleteLater();
        }
    }
    m_available = found;
    m_done = true;
    Q_EMIT changed();
    co_return found;
}

std::optional<UpdateManifestEntry> UpdateCheck::evaluate(QNetworkReply &reply) const
{
    if (reply.error() != QNetworkReply::NoError ||
        reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const auto entry = UpdateManifest::fromJson(document.object()).entryFor(*m_settings.platformKey);
    if (!entry || !entry->isDownloadUrlTrusted(m_settings.releaseHost))
        return std::nullopt;
    if (compareSemver(entry->version) != SemverComparison::newer)
        return std::nullopt;
    return entry;
}

} // namespace qavi
