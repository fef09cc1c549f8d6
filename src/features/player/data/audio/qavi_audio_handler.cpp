/*
 * Connects the players of several devices to one set of system media controls. Publications go
 * from a device's binding to the handler and pass only if that binding is the selected one;
 * commands go the other way, through selectedBinding() to the binding's action stream or seek
 * handler. The handler keeps the state last shown and signals only when it really changes.
 * Bindings are held weakly, so their lifetime belongs to whoever called bind(), and dispose()
 * frees the device id for a new binding.
 */
#include "features/player/data/audio/qavi_audio_handler.h"

#include "core/utils/argument_error.h"

#include <QMetaObject>
#include <QPointer>

namespace qavi {

// One device's end of the handler. The handler is held through a QPointer, so a session that
// outlives it finds null and publishes nothing. Shared ownership is required: queued actions and
// running seeks get their references from the session itself.
class BoundDeviceMediaSession final : public DeviceMediaSession,
                                      public std::enable_shared_from_this<BoundDeviceMediaSession> {
public:
    BoundDeviceMediaSession(QaviAudioHandler *handler, QString deviceId)
        : m_handler(handler), m_deviceId(std::move(deviceId))
    {
    }

    QString deviceId() const override { return m_deviceId; }

    void setNowPlaying(const MediaItem &item) override
    {
        if (isDisposed() || !m_handler || !m_handler->isSelected(this))
            return;
        m_handler->publishItem(item);
    }

    void publishTransport(const MediaTransport &transport) override
    {
        if (isDisposed())
            return;
        // Stored even while another device is selected, because seek() checks it once this device
        // is the one that receives commands.
        m_seekAllowed = transport.seekAllowed;
        if (m_handler && m_handler->isSelected(this))
            m_handler->publishTransport(transport);
    }

    void publishAvailableActions(const MediaActionAvailability &actions) override
    {
        if (isDisposed())
            return;
        m_available = actions;
        if (m_handler && m_handler->isSelected(this))
            m_handler->publishActions(actions);
    }

    const MediaActionAvailability &available() const { return m_available; }

    EventStream<PlayerMediaAction> actions() const override { return m_actions.stream(); }
    void setSeekHandler(SeekHandler handler) override { m_seekHandler = std::move(handler); }
    bool isDisposed() const override { return m_disposed; }
    bool seekAllowed() const { return m_seekAllowed; }

    Task<> dispose() override
    {
        if (!m_disposed) {
            // Set before forget(), so selectedBinding() no longer returns this session, and a
            // second dispose() does nothing.
            m_disposed = true;
            if (m_handler)
                m_handler->forget(m_deviceId, this);
            m_actions.close();
            m_seekHandler = {};
        }
        co_return;
    }

    // Delivery on a later turn of the event loop, as the system's calls may come from within a
    // D-Bus dispatch that the listener should not run inside.
    void emitAction(PlayerMediaAction action)
    {
        if (m_disposed || m_actions.isClosed())
            return;
        // A weak reference keeps a queued action from prolonging the session's life. Disposal is
        // checked again on delivery, since the session may be disposed between the two turns.
        std::weak_ptr<BoundDeviceMediaSession> weak = weak_from_this();
        QMetaObject::invokeMethod(
            m_handler.data(),
            [weak, action] {
                if (auto self = weak.lock(); self && !self->m_disposed)
                    self->m_actions.add(action);
            },
            Qt::QueuedConnection);
    }

    Task<> seek(Duration position)
    {
        if (m_disposed || !m_seekAllowed || !m_seekHandler)
            co_return;
        // The copy keeps the callable alive while it is awaited; dispose() may clear the member in
        // the meantime.
        auto handler = m_seekHandler;
        co_await handler(position);
    }

private:
    QPointer<QaviAudioHandler> m_handler;
    const QString m_deviceId;
    Broadcast<PlayerMediaAction> m_actions;
    SeekHandler m_seekHandler;
    bool m_seekAllowed = true;
    MediaActionAvailability m_available;
    bool m_disposed = false;
};

QaviAudioHandler::QaviAudioHandler(QObject *parent) : QObject(parent) {}
QaviAudioHandler::~QaviAudioHandler() = default;

std::shared_ptr<DeviceMediaSession> QaviAudioHandler::bind(const QString &deviceId)
{
    if (deviceId.isEmpty())
        throw ArgumentError(QStringLiteral("deviceId"), QStringLiteral("must not be empty"));
    // Only a live session blocks the id. One that was dropped without dispose() leaves an expired
    // entry, which the new binding overwrites.
    if (auto it = m_bindings.find(deviceId); it != m_bindings.end() && !it->second.expired())
        throw StateError(QStringLiteral("A media session is already bound for Device ") + deviceId);
    auto binding = std::make_shared<BoundDeviceMediaSession>(this, deviceId);
    m_bindings[deviceId] = binding;
    return binding;
}

void QaviAudioHandler::selectDevice(const std::optional<QString> &deviceId)
{
    if (deviceId && deviceId->isEmpty())
        throw ArgumentError(QStringLiteral("deviceId"), QStringLiteral("must not be empty"));
    // Only the id is stored and it is looked up on each use, so a device selected before it is
    // bound receives commands as soon as bind() has run.
    m_selectedDeviceId = deviceId;
}

bool QaviAudioHandler::isSelected(const BoundDeviceMediaSession *binding) const
{
    // Compares the object, not the device id, so an earlier session of the same device does not
    // pass for the current one.
    return binding && selectedBinding() == binding;
}

BoundDeviceMediaSession *QaviAudioHandler::selectedBinding() const
{
    if (!m_selectedDeviceId)
        return nullptr;
    auto it = m_bindings.find(*m_selectedDeviceId);
    if (it == m_bindings.end())
        return nullptr;
    // The lock ends on return, so the raw pointer is valid only while its owner holds the session.
    // Callers use it at once or take shared ownership, as seek() does.
    auto binding = it->second.lock();
    return binding && !binding->isDisposed() ? binding.get() : nullptr;
}

void QaviAudioHandler::emitAction(PlayerMediaAction action)
{
    if (auto *binding = selectedBinding())
        binding->emitAction(action);
}

void QaviAudioHandler::play() { emitAction(PlayerMediaAction::play); }
void QaviAudioHandler::pause() { emitAction(PlayerMediaAction::pause); }
void QaviAudioHandler::skipToNext() { emitAction(PlayerMediaAction::next); }
void QaviAudioHandler::skipToPrevious() { emitAction(PlayerMediaAction::previous); }

void QaviAudioHandler::stop()
{
    // The player gets a pause, while the idle state is shown without waiting for its answer.
    // Position and available actions stay as they were. A repeated stop sends the pause again but
    // signals no change.
    emitAction(PlayerMediaAction::pause);
    // The service's standard stop: nothing is playing any more.
    PublishedPlaybackState state = m_playbackState;
    state.processingState = MediaProcessingState::idle;
    state.playing = false;
    state.controls = {MediaControl::skipToPrevious, MediaControl::play, MediaControl::skipToNext};
    if (state != m_playbackState) {
        m_playbackState = state;
        Q_EMIT playbackStateChanged();
    }
}

Task<> QaviAudioHandler::seek(Duration position)
{
    auto *selected = selectedBinding();
    if (!selected)
        co_return;
    // Holds the session until the seek ends, even if its owner lets it go while the handler is
    // awaited.
    auto keep = selected->shared_from_this();
    co_await keep->seek(position);
}

void QaviAudioHandler::publishItem(const MediaItem &item)
{
    if (m_mediaItem == item)
        return;
    m_mediaItem = item;
    Q_EMIT mediaItemChanged();
}

void QaviAudioHandler::publishTransport(const MediaTransport &transport)
{
    PublishedPlaybackState state;
    state.controls = {MediaControl::skipToPrevious, transport.playing ? MediaControl::pause : MediaControl::play,
                      MediaControl::skipToNext};
    state.seekAction = transport.seekAllowed;
    state.processingState = transport.processingState;
    state.playing = transport.playing;
    state.updatePosition = transport.position;
    state.bufferedPosition = transport.bufferedPosition;
    // The state is built from scratch and a transport carries no availability, so it is taken over
    // here; otherwise each transport update would reset what publishActions() set.
    state.actions = m_playbackState.actions;
    if (state == m_playbackState)
        return;
    m_playbackState = state;
    Q_EMIT playbackStateChanged();
}

void QaviAudioHandler::publishActions(const MediaActionAvailability &actions)
{
    if (m_playbackState.actions == actions)
        return;
    m_playbackState.actions = actions;
    Q_EMIT playbackStateChanged();
}

void QaviAudioHandler::forget(const QString &deviceId, const BoundDeviceMediaSession *binding)
{
    auto it = m_bindings.find(deviceId);
    if (it == m_bindings.end())
        return;
    // The entry goes if its session has expired or is the caller; one that belongs to another live
    // session stays.
    auto held = it->second.lock();
    if (!held || held.get() == binding) {
        // The id passed in is the session's own member, not the map's key, so it can still be
        // compared after the erase.
        m_bindings.erase(it);
        // The selected device's player is gone: nothing can act on the system's commands.
        if (m_selectedDeviceId == deviceId)
            publishActions({});
    }
}

} // namespace qavi
