/*
 * Captures what a PulseAudio sink plays and measures it. MonitorRecorder runs parec into a file in
 * a temporary folder and turns that file into float samples, during the recording or after stop().
 * OwnNullSink loads and unloads a sink through pactl, and its monitor name can be given to a
 * recorder. The functions in `signal` work on the returned samples alone, so they need no sound
 * server.
 */
#include "support/monitor_recorder.h"

#include <QFile>

#include <algorithm>

#include <cmath>
#include <numbers>

namespace qavi::test {

MonitorRecorder::MonitorRecorder(QString monitorSource) : m_source(std::move(monitorSource))
{
    m_path = m_dir.filePath(QStringLiteral("monitor.raw"));
}

MonitorRecorder::~MonitorRecorder()
{
    // parec must be gone before the members are destroyed, since the temporary folder it writes to
    // is removed with them.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool MonitorRecorder::testSinkAvailable(const QString &sink)
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    if (!pactl.waitForFinished(5000) || pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return false;
    const auto lines = QString::fromUtf8(pactl.readAllStandardOutput()).split(u'\n');
    return std::any_of(lines.begin(), lines.end(), [&](const QString &line) {
        // Rows are tab-separated with the index in field 0 and the name in field 1; comparing the
        // whole field keeps a longer name with the same beginning from matching.
        return line.section(u'\t', 1, 1) == sink;
    });
}

bool MonitorRecorder::start()
{
    // Written to a file, not a pipe: a pipe that is not drained in time would stall parec.
    m_process.start(QStringLiteral("parec"),
                    {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(kSampleRate),
                     QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20"), QStringLiteral("-d"), m_source,
                     m_path});
    if (!m_process.waitForStarted(5000))
        return false;
    // Wait until the stream is connected and data flows.
    for (int i = 0; i < 200; ++i) {
        if (QFile(m_path).size() > 0)
            return true;
        // Doubles as the 10 ms pause between checks, about 2 s in all, and gives up early when
        // parec exits.
        if (m_process.waitForFinished(10))
            return false;
    }
    return QFile(m_path).size() > 0;
}

std::vector<float> MonitorRecorder::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        // Asks parec to end by itself first and kills it only after 5 s; the file is read after
        // that, so the result includes what parec wrote on its way out.
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    return samplesSoFar();
}

std::vector<float> MonitorRecorder::samplesSoFar() const
{
    QFile file(m_path);
    std::vector<float> samples;
    if (!file.open(QIODevice::ReadOnly))
        return samples;
    const QByteArray raw = file.readAll();
    // A read during recording can catch half a sample; the division drops the odd byte, so 5 bytes
    // give 2 samples.
    samples.resize(size_t(raw.size() / 2));
    const auto *data = reinterpret_cast<const qint16 *>(raw.constData());
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(data[i]) / 32768.0f;
    return samples;
}

OwnNullSink::OwnNullSink(QString name) : m_name(std::move(name))
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"),
                {QStringLiteral("load-module"), QStringLiteral("module-null-sink"), u"sink_name=" + m_name,
                 QStringLiteral("norewinds=1"), u"sink_properties=device.description=" + m_name});
    if (!pactl.waitForFinished(5000) || pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return;
    // pactl prints the index of the new module, which the destructor needs to unload it. After a
    // failure it stays empty, and isLoaded() is false.
    m_module = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
}

OwnNullSink::~OwnNullSink()
{
    if (m_module.isEmpty())
        return;
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("unload-module"), m_module});
    pactl.waitForFinished(5000);
}

namespace {

// pactl's short listing of `what`, one row of tab-separated fields per line; empty on failure.
QList<QStringList> pactlRows(const QString &what)
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), what});
    if (!pactl.waitForFinished(5000) || pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return {};
    QList<QStringList> rows;
    for (const QString &line : QString::fromUtf8(pactl.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        rows << line.split(u'\t');
    return rows;
}

} // namespace

// Works in two lookups: the sink's index by its name, then the sink inputs whose second field is
// that index. An input row starting with 12 and 3 is stream 12 on sink 3. Only streams that pacmd
// ended with success are counted.
int OwnNullSink::endStreams() const
{
    QString index;
    for (const QStringList &sink : pactlRows(QStringLiteral("sinks")))
        if (sink.size() > 1 && sink[1] == m_name)
            index = sink[0];
    if (index.isEmpty())
        return 0;
    int ended = 0;
    for (const QStringList &input : pactlRows(QStringLiteral("sink-inputs"))) {
        if (input.size() < 2 || input[1] != index)
            continue;
        // pactl has no such command; pacmd has it (and loads the server's command module for it).
        QProcess pacmd;
        pacmd.start(QStringLiteral("pacmd"), {QStringLiteral("kill-sink-input"), input[0]});
        if (pacmd.waitForFinished(5000) && pacmd.exitStatus() == QProcess::NormalExit && pacmd.exitCode() == 0)
            ++ended;
    }
    return ended;
}

namespace signal {

std::vector<double> windowRms(const std::vector<float> &samples, Duration window, int sampleRate)
{
    // The window's count is taken as microseconds: 10 ms is 10000, times 44100 / 1e6 gives 441
    // samples.
    const auto n = qsizetype(double(window.count()) * sampleRate / 1e6);
    std::vector<double> out;
    if (n <= 0)
        return out;
    // Windows do not overlap, and a rest shorter than one window is left out: 1000 samples in
    // windows of 441 give 2 values.
    for (qsizetype start = 0; start + n <= qsizetype(samples.size()); start += n) {
        double sum = 0;
        for (qsizetype i = start; i < start + n; ++i)
            sum += double(samples[size_t(i)]) * samples[size_t(i)];
        out.push_back(std::sqrt(sum / double(n)));
    }
    return out;
}

double toneAmplitude(const std::vector<float> &samples, qsizetype from, qsizetype count, double frequencyHz, int sampleRate)
{
    from = std::max<qsizetype>(0, from);
    // Cuts the range at the end of the recording; a start beyond the end makes the count negative
    // and the result 0.
    count = std::min<qsizetype>(count, qsizetype(samples.size()) - from);
    if (count <= 0)
        return 0.0;
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (qsizetype i = 0; i < count; ++i) {
        // Each step needs only the last two states, so one frequency is measured without a full
        // Fourier transform.
        const double s = samples[size_t(from + i)] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A over whole cycles has magnitude A * count / 2, hence the factor 2 /
    // count: 0.5 over 441 samples gives 110.25 and comes back as 0.5. Rounding can push the power
    // slightly below zero, which the square root must not see.
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(count);
}

double toDb(double value)
{
    // The floor keeps silence finite: 0 gives -180 dB instead of minus infinity.
    return 20.0 * std::log10(std::max(value, 1e-9));
}

qsizetype onset(const std::vector<float> &samples, double threshold, qsizetype from, Duration window, int sampleRate)
{
    const auto n = qsizetype(double(window.count()) * sampleRate / 1e6);
    for (qsizetype start = std::max<qsizetype>(0, from); start + n <= qsizetype(samples.size()); start += n) {
        double sum = 0;
        for (qsizetype i = start; i < start + n; ++i)
            sum += double(samples[size_t(i)]) * samples[size_t(i)];
        if (std::sqrt(sum / double(n)) > threshold)
            return start;
    }
    return -1;
}

} // namespace signal

} // namespace qavi::test
