#pragma once

#include "core/async/clock.h"
#include "features/player/data/audio/audio_source.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace qavi::test {

// Audio made at test time: tones as WAV bytes, converted to MP3 (lame) or FLAC (flac) when asked.
enum class AudioFormat { wav, mp3, flac };

// 16-bit PCM WAV of a sine tone, the same on every channel.
QByteArray toneWav(double frequencyHz, Duration length, double amplitude = 0.5, int sampleRate = 44100, int channels = 2);

// Tone segments one after another, e.g. {{300, 1s}, {400, 1s}}.
struct ToneStep {
    double frequencyHz;
    Duration length;
};
QByteArray stepsWav(const std::vector<ToneStep> &steps, double amplitude = 0.5, int sampleRate = 44100, int channels = 2);

// Writes `wav` into `directory` as "<name>.wav", ".mp3" or ".flac" and returns the path. Throws
// std::runtime_error when an encoder is missing or fails.
QString writeAudioFile(const QString &directory, const QString &name, const QByteArray &wav, AudioFormat format);

// Encodes `wav` with GStreamer's own encoders (lamemp3enc at a constant `kbps` behind an ID3v2
// tag, or flacenc) into `directory` as "<name>.mp3" or ".flac" and returns the file's bytes.
// Throws std::runtime_error when an encoder is missing or fails.
QByteArray encodeWithGStreamer(const QString &directory, const QString &name, const QByteArray &wav,
                               AudioFormat format, int kbps = 320);

// A byte-range source over a file. Each reader opens its own handle. With `failAt`, a read
// that reaches that offset fails there (as an authentication failure would), with the offset;
// only the last KiB stays readable, where parsers look for tags while loading.
class FileByteRangeSource final : public ByteRangeSource {
public:
    explicit FileByteRangeSource(QString path, std::optional<qint64> failAt = std::nullopt,
                                 QString contentType = QStringLiteral("audio/mpeg"));
    qint64 length() const override { return m_length; }
    QString contentType() const override { return m_contentType; }
    std::unique_ptr<ByteRangeReader> openReader() override;

    // Shared with the readers (streaming threads).
    struct Counters {
        std::atomic<int> reads{0};
        std::atomic<qint64> bytes{0};
        std::atomic<int> failures{0};
    };
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();

private:
    QString m_path;
    std::optional<qint64> m_failAt;
    QString m_contentType;
    qint64 m_length = 0;
};

} // namespace qavi::test
