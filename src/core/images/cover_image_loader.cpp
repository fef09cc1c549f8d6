/*
 * Turns an address into a decoded image in stages, each of which can end in no image. load()
 * filters the address, looks in the cache, then joins or starts the one download for that key and
 * caches what comes back. download() limits the transfer while it runs, then checks the picture's
 * size before decoding it. Both are coroutines that can outlast the loader, so they recheck their
 * guarded pointers after waiting.
 */
#include "core/images/cover_image_loader.h"

#include <QBuffer>
#include <QCoroNetworkReply>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace qavi {

namespace {
// About 64 MiB of decoded images, counted in KiB.
constexpr int kCacheCostKiB = 64 * 1024;
} // namespace

CoverImageLoader::CoverImageLoader(QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_cache(kCacheCostKiB)
{
}

CoverImageLoader::~CoverImageLoader()
{
    // Downloads in flight end now; their coroutines see the loader gone and stop.
    for (auto *reply : m_network->findChildren<QNetworkReply *>())
        reply->abort();
}

bool CoverImageLoader::isLoadable(const QUrl &url)
{
    return url.isValid() && url.scheme() == u"https" && !url.host().isEmpty();
}

Task<std::optional<QImage>> CoverImageLoader::load(QUrl url)
{
    if (!isLoadable(url))
        co_return std::nullopt;
    const QString key = url.toString(QUrl::FullyEncoded);
    if (const QImage *cached = m_cache.object(key))
        co_return *cached;
    QPointer<CoverImageLoader> self(this);
    auto start = [this, url] { return download(url); };
    // Built apart from the co_await: GCC 12 may destroy argument temporaries of an awaited call twice.
    auto loading = m_inFlight.run(key, std::move(start));
    auto image = co_await std::move(loading);
    // The cost is in KiB, like the cache limit: a 1000 x 1000 image at 4 bytes a pixel is
    // 4,000,000 bytes and costs 3906, so 16 of them fit. The minimum of 1 keeps images under 1024
    // bytes from counting as free. The cache owns the new copy and may delete it at once if it
    // exceeds the limit, which leaves `image` untouched.
    if (self && image)
        m_cache.insert(key, new QImage(*image), int(std::max<qsizetype>(1, image->sizeInBytes() / 1024)));
    co_return image;
}

Task<std::optional<QImage>> CoverImageLoader::download(QUrl url)
{
    QNetworkRequest request(url);
    // A redirect from https to http is refused, so the check in isLoadable() holds along the whole
    // chain.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(15000);
    if (m_ssl)
        request.setSslConfiguration(*m_ssl);
    QPointer<QNetworkReply> reply = m_network->get(request);
    // Stop as soon as the artwork turns out too large, announced or while it arrives.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        // A missing length header reads as 0 and passes; the progress handler below then enforces
        // the limit.
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > kMaxBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxBytes)
            reply->abort();
    });
    auto awaitable = qCoro(reply.data());
    co_await awaitable.waitForFinished();
    // The reply is a child of the network manager and goes with the loader. From here on only the
    // reply and locals are used, no members.
    if (!reply)
        co_return std::nullopt;
    reply->deleteLater();
    // An abort by the size handlers, the transfer timeout or the destructor also ends here, as an
    // error.
    if (reply->error() != QNetworkReply::NoError)
        co_return std::nullopt;
    QByteArray body = reply->readAll();
    if (body.size() > kMaxBytes)
        co_return std::nullopt;
    QBuffer buffer(&body);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Asks for the dimensions before decoding, so that a small file declaring a huge picture is
    // refused without allocating its pixels. A format that cannot report its size is refused too.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxDimension || size.height() > kMaxDimension)
        co_return std::nullopt;
    QImage image = reader.read();
    if (image.isNull())
        co_return std::nullopt;
    co_return image;
}

} // namespace qavi
