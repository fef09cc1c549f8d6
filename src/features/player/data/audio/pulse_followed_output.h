#pragma once

// The single player's output on the event loop: a stream of the player's own on the sound server,
// on the output the system uses (or the one named as a preference), which the server moves along
// with its default. The stream outlives the sources played through it; once the server refused or
// ended it, the next pipeline gets a new one. Unlike GStreamer's own sound-server element, none
// of its waits can hold the event loop: a stalled server holds only the streaming thread, every
// state change interrupts that wait, and the bound on the opening runs on the client's own thread.

#include "core/async/clock.h"

#include <QObject>
#include <QString>

#include <memory>

typedef struct _GstElement GstElement;

namespace qavi {

class PulsePlaybackStream;
class PulseStreamGroup;

class PulseFollowedOutput final : public QObject {
    Q_OBJECT
public:
    // `openBound`: how long the server may take to open a stream before it counts as refused.
    PulseFollowedOutput(QString device, QString mediaRole, Duration openBound, QObject *parent = nullptr);
    ~PulseFollowedOutput() override;

    // Whether the pipeline's output element must be replaced before the next source: its stream
    // failed, or the preferred device changed since it was opened.
    bool needsNewElement() const;
    // A new output element (a floating reference) over the current stream, opening a new stream
    // first when the last one cannot be played on.
    GstElement *createElement();
    // The sink name the next stream is opened on; empty for the system's default output.
    void setDevice(const QString &device);
    // The output's streams play where `group`'s music is as they start (see PulseStreamGroup).
    void setGroup(std::shared_ptr<PulseStreamGroup> group);
    // Ends the stream; nothing is reported afterwards.
    void shutdown();

Q_SIGNALS:
    // The current stream failed (refused, not opened in time, or ended by the server).
    void failed(const QString &message);

private:
    enum class Status { none, opening, ready, failed };
    void openStream();
    void onEvent(quint64 generation, bool failure, const QString &detail);

    QString m_device;
    QString m_openedOn;
    QString m_mediaRole;
    Duration m_openBound;
    std::shared_ptr<PulseStreamGroup> m_group;
    // Shared with the output elements over it, which may outlive this object's interest in it.
    std::shared_ptr<PulsePlaybackStream> m_stream;
    Status m_status = Status::none;
    // Raised with each new stream; reports of an older one are dropped.
    quint64 m_generation = 0;
    bool m_shutDown = false;
};

} // namespace qavi
