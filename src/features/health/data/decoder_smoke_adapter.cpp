#include "features/health/data/decoder_smoke_adapter.h"

#include "core/storage/atomic_file.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/gst_audio_player.h"

#include <QDir>
#include <QFile>

namespace qavi {

PlayerDecoderSmokeAdapter::PlayerDecoderSmokeAdapter(std::unique_ptr<AudioPlayer> player, QString assetPath)
    : m_player(std::move(player)), m_assetPath(std::move(assetPath))
{
}

PlayerDecoderSmokeAdapter::~PlayerDecoderSmokeAdapter() = default;

Task<> PlayerDecoderSmokeAdapter::loadMutedAsset()
{
    if (m_disposed || !m_player)
        throw StateError(QStringLiteral("the decoder smoke adapter was disposed"));
    co_await m_player->setVolume(0.0);
    if (m_disposed || !m_player)
        throw StateError(QStringLiteral("the decoder smoke adapter was disposed"));
    if (m_assetPath.isEmpty() || !QFile::exists(m_assetPath))
        throw std::runtime_error("Unable to load asset: the decoder test sound is missing");
    co_await m_player->setSource(AudioSource::fromUrl(QUrl::fromLocalFile(m_assetPath)));
}

Task<> PlayerDecoderSmokeAdapter::dispose()
{
    m_disposed = true;
    if (auto player = std::move(m_player))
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
    if (ensurePrivateDirectory(folder) || replaceFileAtomically(path, bytes))
        return {};
    return path;
}

std::function<std::unique_ptr<HealthDecoderAdapter>()> gstDecoderSmokeAdapterFactory(QString assetPath, QString sinkFactory)
{
    return [assetPath, sinkFactory]() -> std::unique_ptr<HealthDecoderAdapter> {
        GstAudioPlayer::Options options;
        options.sinkFactory = sinkFactory;
        options.fakeSinkSync = false;
        options.mediaRole = QStringLiteral("event");
        return std::make_unique<PlayerDecoderSmokeAdapter>(std::make_unique<GstAudioPlayer>(options), assetPath);
    };
}

} // namespace qavi
