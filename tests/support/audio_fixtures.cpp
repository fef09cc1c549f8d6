/*
 * Makes 16-bit PCM WAV bytes from sine tones, encodes them by running command-line tools, and
 * serves a file as a byte-range source that can fail at a chosen offset. Samples pass from
 * stepsWav through wavFromSamples into a byte array, which writeAudioFile stores and hands to lame
 * or flac, while encodeWithGStreamer feeds it to a gst-launch-1.0 pipeline. Encoders run
 * synchronously, and a failing one becomes an exception. Readers of one FileByteRangeSource have
 * separate file handles but add to the same counters.
 */
#include "support/audio_fixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace qavi::test {

namespace {

// Puts the low byte first whatever the host's byte order, as RIFF requires: 0x0102 is appended as
// 02 01.
void appendLe16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void appendLe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// `frames` is interleaved with one entry per channel, so its size already includes the channels:
// one second of 44100 Hz stereo is 88200 entries and 176400 data bytes.
QByteArray wavFromSamples(const std::vector<qint16> &frames, int sampleRate, int channels)
{
    const quint32 dataBytes = quint32(frames.size() * sizeof(qint16));
    QByteArray out;
    out.reserve(int(44 + dataBytes));
    out.append("RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header, hence 44 - 8 = 36 plus the data.
    appendLe32(out, 36 + dataBytes);
    out.append("WAVEfmt ", 8);
    // Body size of the format chunk: the six fields appended next take 2 + 2 + 4 + 4 + 2 + 2
    // bytes.
    appendLe32(out, 16);
    appendLe16(out, 1); // PCM
    appendLe16(out, quint16(channels));
    appendLe32(out, quint32(sampleRate));
    appendLe32(out, quint32(sampleRate * channels * 2));
    appendLe16(out, quint16(channels * 2));
    appendLe16(out, 16);
    out.append("data", 4);
    appendLe32(out, dataBytes);
    for (qint16 s : frames)
        appendLe16(out, quint16(s));
    return out;
}

void run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // A program that cannot start also makes waitForFinished() return false, so an encoder that is
    // not installed ends in the same exception as one that fails or runs longer than 60 seconds.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(QString(program + u" failed: " + QString::fromLocal8Bit(process.readAllStandardError()))
                                     .toStdString());
}

class FileReader final : public ByteRangeReader {
public:
    // A failed open is not reported here; read() checks isOpen() and returns an error instead.
    FileReader(const QString &path, std::optional<qint64> failAt, std::shared_ptr<FileByteRangeSource::Counters> counters)
        : m_file(path), m_failAt(failAt), m_counters(std::move(counters))
    {
        m_file.open(QIODevice::ReadOnly);
        m_length = m_file.size();
    }

    // With failAt 5000 in a 10000-byte file, 4096 bytes at 0 are served; 4096 bytes at 4096 would
    // end at 8192, so they fail with offset 5000. Reads that start at 8976 (10000 - 1024) or later
    // are served again.
    ByteRangeReadResult read(qint64 offset, qint64 length) override
    {
        // Counts failed reads too, whereas `bytes` grows only by what the file delivered.
        ++m_counters->reads;
        // The tail stays readable: parsers look for tags at the end while loading.
        if (m_failAt && offset + length > *m_failAt && offset < m_length - kReadableTail) {
            ++m_counters->failures;
            return ByteRangeReadError{std::max(offset, *m_failAt), QStringLiteral("simulated authentication failure"),
                                      std::make_exception_ptr(std::runtime_error("authentication tag mismatch"))};
        }
        if (!m_file.isOpen() || !m_file.seek(offset))
            return ByteRangeReadError{offset, QStringLiteral("cannot read the file"), nullptr};
        QByteArray bytes = m_file.read(length);
        m_counters->bytes += bytes.size();
        return bytes;
    }

private:
    static constexpr qint64 kReadableTail = 1024;
    QFile m_file;
    qint64 m_length = 0;
    std::optional<qint64> m_failAt;
    std::shared_ptr<FileByteRangeSource::Counters> m_counters;
};

} // namespace

QByteArray toneWav(double frequencyHz, Duration length, double amplitude, int sampleRate, int channels)
{
    return stepsWav({{frequencyHz, length}}, amplitude, sampleRate, channels);
}

// One phase runs through all steps, so a new frequency continues the wave where the last one left
// it; restarting at zero would put a jump, heard as a click, at the joint.
QByteArray stepsWav(const std::vector<ToneStep> &steps, double amplitude, int sampleRate, int channels)
{
    std::vector<qint16> frames;
    double phase = 0.0;
    for (const auto &step : steps) {
        // The count is in microseconds: 500000 at 44100 Hz gives 22050 frames.
        const auto count = qint64(std::llround(double(step.length.count()) * sampleRate / 1e6));
        const double increment = 2.0 * std::numbers::pi * step.frequencyHz / sampleRate;
        for (qint64 i = 0; i < count; ++i) {
            // An amplitude of 0.5 peaks at about 16384; above 1.0 the peaks would no longer fit in
            // qint16.
            const auto sample = qint16(std::lround(std::sin(phase) * amplitude * 32767.0));
            phase += increment;
            for (int c = 0; c < channels; ++c)
                frames.push_back(sample);
        }
        // Dropping whole turns leaves the sine unchanged and keeps the phase small, so long
        // sequences lose no precision.
        phase = std::fmod(phase, 2.0 * std::numbers::pi);
    }
    return wavFromSamples(frames, sampleRate, channels);
}

QString writeAudioFile(const QString &directory, const QString &name, const QByteArray &wav, AudioFormat format)
{
    const QString wavPath = QDir(directory).filePath(name + u".wav");
    {
        // The enclosing scope closes the file, which flushes it, before an encoder opens the same
        // path.
        QFile file(wavPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size())
            throw std::runtime_error("cannot write the test audio");
    }
    switch (format) {
    case AudioFormat::wav:
        return wavPath;
    case AudioFormat::mp3: {
        const QString out = QDir(directory).filePath(name + u".mp3");
        run(QStringLiteral("lame"), {QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("192"), wavPath, out});
        return out;
    }
    case AudioFormat::flac: {
        const QString out = QDir(directory).filePath(name + u".flac");
        run(QStringLiteral("flac"), {QStringLiteral("--silent"), QStringLiteral("-f"), QStringLiteral("-o"), out, wavPath});
        return out;
    }
    }
    return wavPath;
}

QByteArray encodeWithGStreamer(const QString &directory, const QString &name, const QByteArray &wav,
                               AudioFormat format, int kbps)
{
    // The suffix keeps this intermediate file apart from a "<name>.wav" that writeAudioFile may
    // have put in the same directory.
    const QString wavPath = writeAudioFile(directory, name + u"-source", wav, AudioFormat::wav);
    QString out;
    QStringList encoder;
    switch (format) {
    case AudioFormat::mp3:
        out = QDir(directory).filePath(name + u".mp3");
        encoder = {QStringLiteral("lamemp3enc"), QStringLiteral("target=bitrate"), QStringLiteral("cbr=true"),
                   QStringLiteral("bitrate=%1").arg(kbps), QStringLiteral("!"), QStringLiteral("id3v2mux")};
        break;
    case AudioFormat::flac:
        out = QDir(directory).filePath(name + u".flac");
        encoder = {QStringLiteral("flacenc")};
        break;
    case AudioFormat::wav:
        throw std::runtime_error("WAV needs no encoder");
    }
    // No shell is involved, so each "!" that links two elements is passed as a plain argument
    // without quoting.
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("filesrc"), u"location=" + wavPath, QStringLiteral("!"),
                          QStringLiteral("wavparse"), QStringLiteral("!"), QStringLiteral("audioconvert"),
                          QStringLiteral("!")};
    arguments << encoder << QStringLiteral("!") << QStringLiteral("filesink") << (u"location=" + out);
    run(QStringLiteral("gst-launch-1.0"), arguments);
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the encoder wrote nothing");
    return file.readAll();
}

// m_length is read through m_path, which works because m_path is declared, and so initialised,
// first. The length stays as it was at construction.
FileByteRangeSource::FileByteRangeSource(QString path, std::optional<qint64> failAt, QString contentType)
    : m_path(std::move(path)), m_failAt(failAt), m_contentType(std::move(contentType)), m_length(QFile(m_path).size())
{
}

std::unique_ptr<ByteRangeReader> FileByteRangeSource::openReader()
{
    return std::make_unique<FileReader>(m_path, m_failAt, counters);
}

} // namespace qavi::test
