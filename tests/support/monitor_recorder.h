#pragma once

#include "core/async/clock.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace qavi::test {

// Records what a PulseAudio sink plays, from its monitor, with parec (mono, 16 bit, 44.1 kHz).
// The sink must be loaded with norewinds=1, or the recording loses audio at stream starts.
class MonitorRecorder {
public:
    static constexpr int kSampleRate = 44100;

    explicit MonitorRecorder(QString monitorSource = QStringLiteral("qavi_null.monitor"));
    ~MonitorRecorder();

    // True when the sound server of the test services answers and has the sink `sink`
    // (scripts/with-test-services loads "qavi_null" and "qavi_second").
    static bool testSinkAvailable(const QString &sink = QStringLiteral("qavi_null"));

    // Starts recording; false when parec cannot run.
    bool start();
    // Stops and returns the samples in [-1, 1].
    std::vector<float> stop();
    // The samples recorded so far, while recording goes on.
    std::vector<float> samplesSoFar() const;

private:
    QString m_source;
    QTemporaryDir m_dir;
    QString m_path;
    QProcess m_process;
};

// A null sink of one test's own (loaded with norewinds=1) on the test services' sound server, so
// tests that play real audio neither hear each other nor wait for one another. Unloaded when it
// goes away.
class OwnNullSink {
public:
    // `name` must be unique on the server: a test's name does.
    explicit OwnNullSink(QString name);
    ~OwnNullSink();
    OwnNullSink(const OwnNullSink &) = delete;
    OwnNullSink &operator=(const OwnNullSink &) = delete;

    bool isLoaded() const { return !m_module.isEmpty(); }
    const QString &name() const { return m_name; }
    QString monitor() const { return m_name + u".monitor"; }
    // Ends every stream playing on the sink from the sound server's side (the sink stays), as a
    // sound server that drops its clients' streams; how many it ended.
    int endStreams() const;

private:
    QString m_name;
    QString m_module;
};

// Simple measurements of recorded audio.
namespace signal {
// The RMS of each consecutive window of `window` length.
std::vector<double> windowRms(const std::vector<float> &samples, Duration window, int sampleRate = MonitorRecorder::kSampleRate);
// The amplitude of the `frequencyHz` component in samples [from, from + count) (Goertzel).
double toneAmplitude(const std::vector<float> &samples, qsizetype from, qsizetype count, double frequencyHz,
                     int sampleRate = MonitorRecorder::kSampleRate);
double toDb(double value);
// The first sample index at or after `from` whose window RMS exceeds `threshold`; -1 when none.
qsizetype onset(const std::vector<float> &samples, double threshold, qsizetype from = 0, Duration window = std::chrono::milliseconds(10),
                int sampleRate = MonitorRecorder::kSampleRate);
} // namespace signal

} // namespace qavi::test
