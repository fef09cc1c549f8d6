#pragma once

#include "core/async/single_flight.h"
#include "core/async/task.h"

#include <QCache>
#include <QImage>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace qavi {

// Loads cover art for every CoverArt of the process. Artwork comes from outside, so it is taken
// only over https, only up to kMaxBytes of download and kMaxDimension pixels a side; anything
// else, like any failure, is no image (the view shows its fallback). Loaded images are cached;
// one download per address at a time.
class CoverImageLoader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxBytes = 4 * 1024 * 1024;
    static constexpr int kMaxDimension = 4096;

    explicit CoverImageLoader(QObject *parent = nullptr);
    ~CoverImageLoader() override;

    // The TLS settings of the downloads (tests trust their own authority here).
    void setSslConfiguration(const QSslConfiguration &configuration) { m_ssl = configuration; }

    // The image at `url`, or none. Never throws.
    Task<std::optional<QImage>> load(QUrl url);

    // Whether `url` may be loaded at all (https with a host).
    static bool isLoadable(const QUrl &url);

private:
    Task<std::optional<QImage>> download(QUrl url);

    QNetworkAccessManager *m_network;
    std::optional<QSslConfiguration> m_ssl;
    QCache<QString, QImage> m_cache;
    KeyedSingleFlight<QString, std::optional<QImage>> m_inFlight;
};

} // namespace qavi
