/*
 * Turns the stream's events, raised on another thread, into route reports made on this object's
 * event loop. The constructor opens the stream with a listener that queues each event here; the
 * status then moves from opening to ready or failed, and failed is final. activate() sets the key
 * to report on and reports at once if the outcome is known, otherwise the event handlers do so
 * later.
 */
#include "features/player/data/audio/pulse_routed_output.h"

#include "features/player/data/audio/audio_route.h"
#include "features/player/data/audio/pulse_playback_stream.h"
#include "features/player/data/audio/pulse_routed_sink.h"

#include <QMetaObject>

namespace qavi {

PulseRoutedOutput::PulseRoutedOutput(QString sinkName, QString mediaRole, QObject *parent)
    : QObject(parent), m_sinkName(std::move(sinkName))
{
    // Called on the sound server's client thread, and never once shutdown() has returned, which
    // happens before this object goes; a call still queued then is dropped with the object.
    auto listener = [this](PulsePlaybackStream::Event event, const QString &detail) {
        QMetaObject::invokeMethod(
            this,
            [this, event, detail] {
                switch (event) {
                case PulsePlaybackStream::Event::ready:
                    onReady();
                    break;
                case PulsePlaybackStream::Event::failedBeforeReady:
                    onFailure(false, detail);
                    break;
                case PulsePlaybackStream::Event::failedAfterReady:
                    onFailure(true, detail);
                    break;
                }
            },
            Qt::QueuedConnection);
    };
    m_stream = std::make_shared<PulsePlaybackStream>(m_sinkName, std::move(mediaRole), std::move(listener));
}

PulseRoutedOutput::~PulseRoutedOutput()
{
    shutdown();
}

GstElement *PulseRoutedOutput::createElement() const
{
    return makePulseRoutedSink(m_stream);
}

void PulseRoutedOutput::activate(const QString &key)
{
    // A new key clears the reported mark. If "a" was acknowledged and "b" is activated on the
    // ready stream, "b" is acknowledged at once and a later failure invalidates only "b".
    m_key = key;
    m_reported = false;
    switch (m_status) {
    case Status::opening:
        break;
    case Status::ready:
        reportCurrent(route_trace::endpointAcknowledged);
        break;
    case Status::failed:
        reportCurrent(route_trace::rejected);
        break;
    }
}

void PulseRoutedOutput::shutdown()
{
    m_stream->shutdown();
}

void PulseRoutedOutput::onReady()
{
    if (m_status != Status::opening)
        return;
    m_status = Status::ready;
    reportCurrent(route_trace::endpointAcknowledged);
}

void PulseRoutedOutput::onFailure(bool afterReady, const QString &message)
{
    if (m_status == Status::failed)
        return;
    // Set before anything is reported or emitted, so an activate() called from a slot of failed()
    // already meets the failed status and is rejected.
    m_status = Status::failed;
    // An activation that was never acknowledged was refused, whenever the stream ended.
    if (afterReady && m_reported)
        AudioRouteRegistry::instance().report(m_key, QString::fromLatin1(route_trace::routeInvalidated));
    else
        reportCurrent(route_trace::rejected);
    Q_EMIT failed(message);
}

void PulseRoutedOutput::reportCurrent(const char *kind)
{
    // Without a key the mark stays clear, so a stream that is ready before its first activation is
    // still acknowledged by activate().
    if (m_key.isEmpty() || m_reported)
        return;
    m_reported = true;
    AudioRouteRegistry::instance().report(m_key, QString::fromLatin1(kind));
}

} // namespace qavi
