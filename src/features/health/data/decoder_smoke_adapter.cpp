/*
 * Loads a short test sound, muted, into a player made for that purpose. extractDecoderSmokeAsset()
 * puts the sound on disk, the factory builds an adapter with a new player on each call, and the
 * adapter hands the file to the route adapter or straight to the player. After dispose() the
 * adapter cannot be used again: a later load throws.
 */
#include "features/health/data/decoder_smoke_adapter.h"

#include "core/storage/atomic_file.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/gst_audio_player.h"

#include <QDir>
#include <QFile>

namespace qavi {

PlayerDecoderSmokeAdapter::PlayerDecoderSmokeAdapter(std::unique_ptr<AudioPlayer> player, QString assetPath,
                                                     std::shared_ptr<OutputRouteAdapter> routeAdapter)
    : m_player(std::move(player)), m_assetPath(std::move(assetPath)), m_routeAdapter(std::move(routeAdapter))
{
}

PlayerDecoderSmokeAdapter::~PlayerDecoderSmokeAdapter() = default;

Task<> PlayerDecoderSmokeAdapter::loadMutedAsset()
{
    if (m_disposed || !m_player)
        throw StateError(QStringLiteral("the decoder smoke adapter was disposed"));
    co_await m_player->setVolume(0.0);
    // dispose() may have run during the await and taken the player away, so the state is checked
    // again before the player is used.
    if (m_disposed || !m_player)
        throw StateError(QStringLiteral("the decoder smoke adapter was disposed"));
    if (m_assetPath.isEmpty() || !QFile::exists(m_assetPath))
        throw std::runtime_error("Unable to load asset: the decoder test sound is missing");
    auto source = AudioSource::fromUrl(QUrl::fromLocalFile(m_assetPath));
    if (m_routeAdapter) {
        // The local copy keeps the route adapter alive during the await, even if dispose() empties
        // the member meanwhile.
        const auto route = m_routeAdapter;
        co_await route->setSource(*m_player, std::move(source), RouteRole::decoderSmoke);
        co_return;
    }
    co_await m_player->setSource(std::move(source));
}

Task<> PlayerDecoderSmokeAdapter::dispose()
{
    // Flag and player are both taken before the first await, so a load that resumes later stops
    // and a second dispose() finds no player.
    m_disposed = true;
    auto player = std::move(m_player);
    if (!player)
        co_return;
    if (const auto route = std::exchange(m_routeAdapter, nullptr))
        route->forgetPlayer(*player);
    co_await player->dispose();
}

QString extractDecoderSmokeAsset(const QString &folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("decoder-smoke.wav"));
    QFile resource(QStringLiteral(":/qavi/diagnostics/decoder-smoke.wav"));
    if (!resource.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = resource.readAll();
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes)
        return path;
    // A true result from either call means failure. The folder comes first, and the file is not
    // written if preparing the folder fails.
    if (ensurePrivateDirectory(folder) || replaceFileAtomically(path, bytes))
        return {};
    return path;
}

std::function<std::unique_ptr<HealthDecoderAdapter>()>
gstDecoderSmokeAdapterFactory(QString assetPath, QString sinkFactory,
                              std::function<std::shared_ptr<OutputRouteAdapter>()> routeAdapter)
{
    return [assetPath, sinkFactory, routeAdapter]() -> std::unique_ptr<HealthDecoderAdapter> {
        GstAudioPlayer::Options options;
        options.sinkFactory = sinkFactory;
        options.fakeSinkSync = false;
        options.mediaRole = QStringLiteral("event");
        return std::make_unique<PlayerDecoderSmokeAdapter>(std::make_unique<GstAudioPlayer>(options), assetPath,
                                                           routeAdapter ? routeAdapter() : nullptr);
    };
}

} // namespace qavi
