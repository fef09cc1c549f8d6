#include "features/player/data/audio/pulse_followed_output.h"

#include "features/player/data/audio/pulse_playback_stream.h"
#include "features/player/data/audio/pulse_routed_sink.h"

#include <QMetaObject>
#include <QPointer>

namespace qavi {

PulseFollowedOutput::PulseFollowedOutput(QString device, QString mediaRole, Duration openBound, QObject *parent)
    : QObject(parent), m_device(std::move(device)), m_mediaRole(std::move(mediaRole)), m_openBound(openBound)
{
}

PulseFollowedOutput::~PulseFollowedOutput()
{
    shutdown();
}

bool PulseFollowedOutput::needsNewElement() const
{
    return m_status == Status::none || m_status == Status::failed || m_openedOn != m_device;
}

GstElement *PulseFollowedOutput::createElement()
{
    if (needsNewElement())
        openStream();
    return makePulseRoutedSink(m_stream);
}

void PulseFollowedOutput::setDevice(const QString &device)
{
    m_device = device;
}

void PulseFollowedOutput::setGroup(std::shared_ptr<PulseStreamGroup> group)
{
    m_group = std::move(group);
    if (m_stream && !m_shutDown)
        m_stream->setGroup(m_group);
}

void PulseFollowedOutput::shutdown()
{
    m_shutDown = true;
    if (m_stream)
        m_stream->shutdown();
}

void PulseFollowedOutput::openStream()
{
    // The old stream ends here; its elements, still held by a pipeline on its way down, find it
    // shut and play nothing more.
    if (m_stream)
        m_stream->shutdown();
    const quint64 generation = ++m_generation;
    m_openedOn = m_device;
    m_status = m_shutDown ? Status::failed : Status::opening;
    // Called on the sound server's client thread, never once shutdown() has returned, which
    // happens before this object goes; a call still queued then is dropped with the object.
    auto listener = [self = QPointer<PulseFollowedOutput>(this), generation](PulsePlaybackStream::Event event,
                                                                              const QString &detail) {
        const bool failure = event != PulsePlaybackStream::Event::ready;
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, failure, detail] {
                if (self)
                    self->onEvent(generation, failure, detail);
            },
            Qt::QueuedConnection);
    };
    // Past its bound a stream that never opened counts as refused, and the next source opens another.
    m_stream = std::make_shared<PulsePlaybackStream>(
        m_device, m_mediaRole, std::move(listener), PulsePlaybackStream::Placement::following,
        std::chrono::duration_cast<std::chrono::milliseconds>(m_openBound));
    if (m_shutDown) {
        m_stream->shutdown();
        return;
    }
    if (m_group)
        m_stream->setGroup(m_group);
}

void PulseFollowedOutput::onEvent(quint64 generation, bool failure, const QString &detail)
{
    if (m_shutDown || generation != m_generation || m_status == Status::failed)
        return;
    if (!failure) {
        m_status = Status::ready;
        return;
    }
    m_status = Status::failed;
    Q_EMIT failed(detail);
}

} // namespace qavi
