#pragma once

#include "features/health/data/health_local_probes.h"
#include "features/player/data/audio/output_route_adapter.h"

#include <functional>
#include <memory>

namespace qavi {

class AudioPlayer;

// The decoder probe's own muted player: made for one run, never one of the engine's decks. With a
// route adapter (a device of the playback host) its source goes through the device's route as the
// decoder check player, and the adapter forgets the player when it is disposed.
class PlayerDecoderSmokeAdapter final : public HealthDecoderAdapter {
public:
    PlayerDecoderSmokeAdapter(std::unique_ptr<AudioPlayer> player, QString assetPath,
                              std::shared_ptr<OutputRouteAdapter> routeAdapter = nullptr);
    ~PlayerDecoderSmokeAdapter() override;

    Task<> loadMutedAsset() override;
    Task<> dispose() override;

private:
    std::unique_ptr<AudioPlayer> m_player;
    QString m_assetPath;
    // Shared with the device's engine, which disposes it.
    std::shared_ptr<OutputRouteAdapter> m_routeAdapter;
    bool m_disposed = false;
};

// The application's resource ":/qavi/diagnostics/decoder-smoke.wav", written once into `folder`
// (a player reads files, not resources); the file's path, or empty when it cannot be written.
QString extractDecoderSmokeAsset(const QString &folder);

// Makes an adapter over a new GStreamer player (on the output given, the sound server by default).
// `routeAdapter`, when given, is asked at each run for the device's current route adapter (a
// device of the playback host: its engine's); none routes nothing.
std::function<std::unique_ptr<HealthDecoderAdapter>()>
gstDecoderSmokeAdapterFactory(QString assetPath, QString sinkFactory = QStringLiteral("soundserver"),
                              std::function<std::shared_ptr<OutputRouteAdapter>()> routeAdapter = {});

} // namespace qavi
