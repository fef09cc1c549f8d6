/*
 * Translates between the audio handler and the session bus. Commands arriving through the adaptors
 * go to the handler, and reads are computed from its current state. In the other direction, the
 * handler's change signals are compared with the last seen values and only differences are sent as
 * PropertiesChanged. Nothing is sent unless registration succeeded, but the last seen values are
 * kept up to date regardless.
 */
#include "features/player/data/audio/mpris_service.h"

#include "core/async/spawn.h"
#include "features/player/data/audio/mpris_adaptors.h"
#include "features/player/data/audio/qavi_audio_handler.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <chrono>

namespace qavi {

namespace {
const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
// The path MPRIS reserves for "no current track", so the track id entry is present even without an
// item.
const QString noTrackPath = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");

// Converts to whole microseconds, the unit MPRIS uses for positions and lengths; any finer
// fraction is cut off.
qlonglong toMicroseconds(Duration duration)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}
} // namespace

MprisService::MprisService(QaviAudioHandler *handler, MprisRootActions rootActions, QObject *parent)
    : QObject(parent), m_handler(handler), m_rootActions(std::move(rootActions))
{
    // Neither pointer is kept: as children of this object the adaptors are deleted with it, and
    // ExportAdaptors finds them when the object is registered.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
    // The timer has to run before a position is read, since its elapsed time is meaningless until
    // it is started.
    m_sinceUpdate.start();
    // Seeding the last seen values from the current state, before connecting, makes the first
    // notification report only real differences.
    m_lastStatus = playbackStatus();
    m_lastCanSeek = canSeek();
    m_lastActions = m_handler->playbackState().actions;
    connect(handler, &QaviAudioHandler::playbackStateChanged, this, &MprisService::onPlaybackStateChanged);
    connect(handler, &QaviAudioHandler::mediaItemChanged, this, &MprisService::onMediaItemChanged);
}

// Leaves the bus while the members are still alive, since unregistering needs the stored name.
MprisService::~MprisService() { unregister(); }

bool MprisService::registerOnSessionBus(const QString &busNameSuffix)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QString name = QStringLiteral("org.mpris.MediaPlayer2.") + busNameSuffix;
    // The object goes up before the name is claimed, so a client that sees the name appear can
    // already call the object.
    if (!bus.registerObject(objectPath, this, QDBusConnection::ExportAdaptors))
        return false;
    if (!bus.registerService(name)) {
        // Undoes the first step when the name is refused; otherwise the path would stay occupied
        // and a second try under another name would fail.
        bus.unregisterObject(objectPath);
        return false;
    }
    m_busName = name;
    m_registered = true;
    return true;
}

void MprisService::unregister()
{
    // Makes repeated calls harmless, including the one from the destructor after an explicit
    // unregister.
    if (!m_registered)
        return;
    auto bus = QDBusConnection::sessionBus();
    bus.unregisterService(m_busName);
    bus.unregisterObject(objectPath);
    // From here on, announcements and the signal of a seek still in progress are suppressed.
    m_registered = false;
}

void MprisService::raise()
{
    // With this object as the context, a queued call is dropped if the service is destroyed before
    // the event loop reaches it.
    if (m_rootActions.raise)
        QMetaObject::invokeMethod(this, [this] { m_rootActions.raise(); }, Qt::QueuedConnection);
}

void MprisService::quit()
{
    if (m_rootActions.quit)
        QMetaObject::invokeMethod(this, [this] { m_rootActions.quit(); }, Qt::QueuedConnection);
}

// Maps id "a1" to bytes 61 31 and so to ".../track/t6131". The leading "t" keeps the last element
// non-empty even for an empty id. setPosition compares against this same mapping, so both uses
// must change together.
QString MprisService::trackObjectPath(const QString &trackId)
{
    // Track ids come from the service; hex keeps every one a valid path element.
    return QStringLiteral("/co/qavi/bgm/track/t") + QString::fromLatin1(trackId.toUtf8().toHex());
}

QString MprisService::playbackStatus() const
{
    const auto &state = m_handler->playbackState();
    // The playing flag wins over the processing state, so a player that is set to play but still
    // preparing reads as "Playing". Idle counts as "Stopped" only when that flag is off.
    if (state.playing)
        return QStringLiteral("Playing");
    if (state.processingState == MediaProcessingState::idle)
        return QStringLiteral("Stopped");
    return QStringLiteral("Paused");
}

QVariantMap MprisService::metadata() const
{
    QVariantMap map;
    const auto &item = m_handler->mediaItem();
    if (!item) {
        map.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(noTrackPath)));
        return map;
    }
    map.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackObjectPath(item->id))));
    map.insert(QStringLiteral("xesam:title"), item->title);
    map.insert(QStringLiteral("xesam:album"), item->album);
    // Sent as a list because xesam:artist is defined as a list of strings, even for a single
    // artist.
    map.insert(QStringLiteral("xesam:artist"), QStringList{item->artist});
    // Desktop controls read the length as a 64-bit count of microseconds ("x"), and only a
    // usable address as the art.
    if (item->duration > Duration::zero())
        map.insert(QStringLiteral("mpris:length"), qlonglong(toMicroseconds(item->duration)));
    // A bare "cover.jpg" parses as a valid relative URL but has no scheme, so it is left out.
    const QUrl art(item->artUri);
    if (!item->artUri.isEmpty() && art.isValid() && !art.scheme().isEmpty())
        map.insert(QStringLiteral("mpris:artUrl"), art.toString());
    return map;
}

// Extrapolates from the last published position, because the handler does not publish
// continuously. With an update at 10 s and 2.5 s elapsed, the result is 12,500,000. While paused
// or not ready the clock is ignored and the published position stands.
qlonglong MprisService::positionMicroseconds() const
{
    const auto &state = m_handler->playbackState();
    qlonglong position = toMicroseconds(state.updatePosition);
    if (state.playing && state.processingState == MediaProcessingState::ready)
        position += m_sinceUpdate.nsecsElapsed() / 1000;
    return position;
}

bool MprisService::canSeek() const { return m_handler->playbackState().seekAction; }

void MprisService::play() { m_handler->play(); }
void MprisService::pause() { m_handler->pause(); }
void MprisService::playPause()
{
    if (m_handler->playbackState().playing)
        m_handler->pause();
    else
        m_handler->play();
}
void MprisService::stop() { m_handler->stop(); }
void MprisService::next() { m_handler->skipToNext(); }
void MprisService::previous() { m_handler->skipToPrevious(); }

// The offset is relative to the extrapolated position and may be negative. At 3 s, an offset of
// -5,000,000 is clamped to 0.
void MprisService::seekBy(qlonglong offsetMicroseconds)
{
    if (!canSeek())
        return;
    seekTo(std::max<qlonglong>(0, positionMicroseconds() + offsetMicroseconds));
}

void MprisService::setPosition(const QString &trackPath, qlonglong positionMicroseconds)
{
    const auto &item = m_handler->mediaItem();
    // A path that does not match the current item comes from a client still looking at an earlier
    // track; acting on it would move the wrong one. Negative positions are ignored rather than
    // clamped, unlike in seekBy.
    if (!canSeek() || !item || trackPath != trackObjectPath(item->id) || positionMicroseconds < 0)
        return;
    seekTo(positionMicroseconds);
}

void MprisService::seekTo(qlonglong positionMicroseconds)
{
    // The seek may outlast this object, so the coroutine holds a QPointer, which turns null on
    // destruction, instead of a plain this.
    QPointer<MprisService> self(this);
    auto run = [self, positionMicroseconds]() -> Task<> {
        if (!self)
            co_return;
        co_await self->m_handler->seek(std::chrono::microseconds(positionMicroseconds));
        // Checked again after the suspension, as the service may have been destroyed or taken off
        // the bus meanwhile. A seek that throws never gets here, so no Seeked goes out for it.
        if (!self || !self->m_registered)
            co_return;
        auto message = QDBusMessage::createSignal(objectPath, playerInterface, QStringLiteral("Seeked"));
        // Carries the requested target, not a position read back from the handler.
        message << qlonglong(positionMicroseconds);
        QDBusConnection::sessionBus().send(message);
    };
    spawn(coInvoke(std::move(run)), QStringLiteral("player.media_session"));
}

void MprisService::onPlaybackStateChanged()
{
    // Restarted on every notification, even if nothing below differs, because the elapsed time
    // must count from the newest published position. Otherwise time already included in that
    // position would be added twice.
    m_sinceUpdate.restart();
    QVariantMap changed;
    const QString status = playbackStatus();
    if (status != m_lastStatus) {
        m_lastStatus = status;
        changed.insert(QStringLiteral("PlaybackStatus"), status);
    }
    if (canSeek() != m_lastCanSeek) {
        m_lastCanSeek = canSeek();
        changed.insert(QStringLiteral("CanSeek"), m_lastCanSeek);
    }
    const MediaActionAvailability actions = m_handler->playbackState().actions;
    if (actions != m_lastActions) {
        const auto note = [&changed](const QString &name, bool now, bool before) {
            if (now != before)
                changed.insert(name, now);
        };
        // Compares the same combined value that canPlay and canPause report. When a player goes
        // from "can play" to "can pause", the combined value is true before and after, so neither
        // property is announced.
        const bool controllable = actions.canPlay || actions.canPause;
        const bool wasControllable = m_lastActions.canPlay || m_lastActions.canPause;
        note(QStringLiteral("CanPlay"), controllable, wasControllable);
        note(QStringLiteral("CanPause"), controllable, wasControllable);
        note(QStringLiteral("CanGoNext"), actions.canGoNext, m_lastActions.canGoNext);
        note(QStringLiteral("CanGoPrevious"), actions.canGoPrevious, m_lastActions.canGoPrevious);
        // Stored even when nothing was noted, so the next comparison starts from the current
        // actions.
        m_lastActions = actions;
    }
    if (!changed.isEmpty())
        announce(changed);
}

// The player offers play while paused and pause while playing; the system asks instead whether
// either can be used at all (a toggle that reads "cannot play" while playing shows no track, and
// command-line clients refuse to read the metadata of such a player).
bool MprisService::canPlay() const { return transportControllable(); }
bool MprisService::canPause() const { return transportControllable(); }

bool MprisService::transportControllable() const
{
    const auto &actions = m_handler->playbackState().actions;
    return actions.canPlay || actions.canPause;
}
bool MprisService::canGoNext() const { return m_handler->playbackState().actions.canGoNext; }
bool MprisService::canGoPrevious() const { return m_handler->playbackState().actions.canGoPrevious; }

void MprisService::onMediaItemChanged()
{
    QVariantMap changed;
    // Metadata is a single property, so the whole map is resent; with no item it holds just the
    // "no track" path.
    changed.insert(QStringLiteral("Metadata"), metadata());
    announce(changed);
}

void MprisService::announce(const QVariantMap &changed)
{
    if (!m_registered)
        return;
    auto message = QDBusMessage::createSignal(objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("PropertiesChanged"));
    // The arguments are the interface, the changed values and the names of invalidated properties.
    // The last list is empty because each change travels with its new value. Only the player
    // interface is announced here.
    message << playerInterface << changed << QStringList();
    QDBusConnection::sessionBus().send(message);
}

} // namespace qavi
