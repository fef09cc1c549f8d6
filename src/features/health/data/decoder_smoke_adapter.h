#pragma once

#include "features/health/data/health_local_probes.h"

#include <memory>

namespace qavi {

class AudioPlayer;

// The decoder probe's own muted player: made for one run, never one of the engine's decks.
class PlayerDecoderSmokeAdapter final : public HealthDecoderAdapter {
public:
    PlayerDecoderSmokeAdapter(std::unique_ptr<AudioPlayer> player, QString assetPath);
    ~PlayerDecoderSmokeAdapter() override;

    Task<> loadMutedAsset() override;
    Task<> dispose() override;

private:
    std::unique_ptr<AudioPlayer> m_player;
    QString m_assetPath;
    bool m_disposed = false;
};

// The application's resource ":/qavi/diagnostics/decoder-smoke.wav", written once into `folder`
// (a player reads files, not resources); the file's path, or empty when it cannot be written.
QString extractDecoderSmokeAsset(const QString &folder);

// Makes an adapter over a new GStreamer player (the output element given, "pulsesink" by default).
std::function<std::unique_ptr<HealthDecoderAdapter>()> gstDecoderSmokeAdapterFactory(QString assetPath,
                                                                                  QString sinkFactory = QStringLiteral("pulsesink"));

} // namespace qavi
