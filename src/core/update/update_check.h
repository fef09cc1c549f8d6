#pragma once

#include "core/async/clock.h"
#include "core/async/shared_task.h"
#include "core/update/update_manifest.h"

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace qavi {

class Scheduler;

// The release host of this build (CMake cache QAVI_RELEASE_HOST): a host name, optionally with a port.
QString releaseHostSetting();

// The manifest key of this build ("linux"), or none in a test distribution, which never checks
// (and says so once: info "app.update").
std::optional<QString> updatePlatformKey(bool testDistribution);

struct UpdateCheckSettings {
    // Where the manifest comes from ("https://<host>/qavi-bgm/manifest.json") and where downloads
    // must point.
    QString releaseHost = releaseHostSetting();
    std::optional<QString> platformKey = updatePlatformKey(false);
    // The TLS settings of the request (tests trust their own authority here).
    std::optional<QSslConfiguration> sslConfiguration;
    // The bound of the whole request with its body.
    Duration timeout = std::chrono::seconds(3);
};

// The once-per-run check for a newer release of this build, and whether the user closed its
// banner. The first call of result() (or start()) fetches the release manifest; the answer is the
// entry of this build's key when its download address is trusted and its version is newer than
// the running one, else none. Every failure (time-out, network, TLS, status, JSON) is none,
// silently, and nothing is retried before the app restarts.
class UpdateCheck : public QObject {
    Q_OBJECT
public:
    static constexpr QStringView kManifestPath = u"/qavi-bgm/manifest.json";

    UpdateCheck(UpdateCheckSettings settings, Scheduler &scheduler, QObject *parent = nullptr);
    ~UpdateCheck() override;

    QUrl manifestUrl() const;

    // Never throws.
    Task<std::optional<UpdateManifestEntry>> result();
    void start();

    bool isDone() const { return m_done; }
    const std::optional<UpdateManifestEntry> &available() const { return m_available; }

    bool isDismissed() const { return m_dismissed; }
    // The user closed the banner: it stays hidden for the rest of the run.
    void dismiss();

    // What the banner shows: the newer entry, unless there is none or the banner was closed.
    std::optional<UpdateManifestEntry> bannerEntry() const;

Q_SIGNALS:
    void changed();

private:
    Task<std::optional<UpdateManifestEntry>> run();
    std::optional<UpdateManifestEntry> evaluate(QNetworkReply &reply) const;

    UpdateCheckSettings m_settings;
    Scheduler &m_scheduler;
    QNetworkAccessManager *m_network;
    QPointer<QNetworkReply> m_reply;
    SharedTask<std::optional<UpdateManifestEntry>> m_run;
    std::optional<UpdateManifestEntry> m_available;
    bool m_started = false;
    bool m_done = false;
    bool m_dismissed = false;
    bool m_closing = false;
};

} // namespace qavi
